// mvrunproxy: runs a command inside a running job step, as the step's user
// and with the step's environment, which the step's starter gives (242).
//   mvrunproxy -s <step> <command words...>
#include <getopt.h>
#include <stdlib.h>
#include <string.h>
#include <pwd.h>

#include <string>
#include <vector>

#include "h/mv_user.h"
#include "lib/api/common/command_printer.h"
#include "lib/api/common/version.h"
#include "lib/util/dprintf.h"
#include "lib/util/mvstring.h"
#include "starter/query_user_env.h"

int main(int argc, char** argv) {
  const char* slash = strrchr(argv[0], '/');
  const char* prog = slash != nullptr ? slash + 1 : argv[0];
  install_command_printer(prog);
  if (argc > 1 && strcmp(argv[1], "-v") == 0) {
    printVersionLine(prog);
    return 0;
  }
  // At least the step option and its value, or a command.
  if (argc < 3) {
    dprintfx(D_ALWAYS, "%s: Not enough arguments specified.  Cannot continue!\n", prog);
    return 1;
  }
  // Options end with the first step identifier: every later word belongs
  // to the command, even one that begins with "-".
  std::string step;
  opterr = 0;
  int c;
  while (step.empty() && (c = getopt(argc, argv, "+s:")) != -1) {
    if (c != 's') {
      dprintfx(D_ALWAYS, "%s: Error processing arguments.  Cannot continue!\n", prog);
      return 255;
    }
    dprintfx(D_ALWAYS, "%s: -s specified, with value = %s.\n", prog, optarg != nullptr ? optarg : "No value specified");
    step = optarg != nullptr ? optarg : "";
  }
  std::string command;
  for (int i = optind; i < argc; ++i) command += std::string(argv[i]) + " ";
  dprintfx(D_ALWAYS, "%s: stepid: %s COMMAND: %s\n", prog, step.c_str(), command.c_str());

  string user;
  char** env = fetch_user_env(step.c_str(), user);
  if (env == nullptr) {
    dprintfx(D_ALWAYS, "%s: Failed to fetch job step environment variables to run \"%s\".\n", prog, command.c_str());
    return 255;
  }
  std::string shell = get_user_shell(user.c_str());
  std::vector<std::string> args = shellArguments(shell, command);
  std::vector<char*> argv_out;
  for (std::string& a : args) argv_out.push_back(&a[0]);
  argv_out.push_back(nullptr);
  if (getenv("MV_COMMAND_DEBUG") != nullptr) {
    dprintfx(D_ALWAYS, "%s:\n", prog);
    for (size_t i = 0; i < args.size(); ++i) dprintfx(D_ALWAYS, "arguments[%d]=%s ", static_cast<int>(i), args[i].c_str());
    dprintfx(D_ALWAYS, "\n");
  }
  struct passwd pw;
  char buf[1024];
  if (getpwnam_mv(user.c_str(), &pw, buf, sizeof buf) != 0) {
    dprintfx(D_ALWAYS, "%s: exec of \"%s\" failed.\n", prog, command.c_str());
    return 255;
  }
  mvsetpenv(user.c_str(), &pw, 9, env, argv_out.data());
  dprintfx(D_ALWAYS, "%s: exec of \"%s\" failed.\n", prog, command.c_str());
  return 255;
}
