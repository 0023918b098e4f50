// A stand-in for a daemon the master starts (central manager, schedd,
// startd, starter, keyboard daemon, region manager, resource manager,
// query helper): one program, built once under each daemon's name. It
// records what it was started with and does what the test asks.
//
// In the folder named by MORV_STANDIN_DIR it writes, for each start,
//   <name>.<pid>.args   the argument vector, one argument a line
//   <name>.<pid>.env    the environment, one entry a line
// and appends "<pid>" to <name>.starts, one line to <name>.log, and
// "<pid> <signal name>" to <name>.signals for each SIGHUP, SIGUSR2 and
// SIGTERM it gets. What it does comes from <name>.do, one line per start
// (the last line holds for later starts): "run" (the default: until
// SIGTERM), "exit N" (at once, with status N), "crash" (abort), or
// "ignore-term" (runs on through SIGTERM). "-v" prints a version line.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

volatile sig_atomic_t got_term = 0;
volatile sig_atomic_t got_hup = 0;
volatile sig_atomic_t got_usr2 = 0;

void onSignal(int sig) {
  if (sig == SIGTERM) got_term = 1;
  if (sig == SIGHUP) got_hup = 1;
  if (sig == SIGUSR2) got_usr2 = 1;
}

std::string baseName(const char* path) {
  const char* s = strrchr(path, '/');
  return s != nullptr ? s + 1 : path;
}

void append(const std::string& path, const std::string& line) {
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

int countLines(const std::string& path) {
  std::ifstream in(path);
  std::string l;
  int n = 0;
  while (std::getline(in, l)) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  // The program's own name: argument 0 is the daemon's name the master
  // gives, but the build names each copy after its daemon too.
  std::string name = baseName(argc > 0 ? argv[0] : "standin");
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-v") == 0) {
      printf("%-16s stand-in\n", name.c_str());
      return 0;
    }
  }
  const char* dir_env = getenv("MORV_STANDIN_DIR");
  if (dir_env == nullptr || dir_env[0] == '\0') {
    fprintf(stderr, "%s: MORV_STANDIN_DIR is not set\n", name.c_str());
    return 2;
  }
  std::string dir = dir_env;
  std::string pid = std::to_string(getpid());
  std::string prefix = dir + "/" + name;

  // Which start this is decides the line of the .do file.
  int start = countLines(prefix + ".starts");
  std::vector<std::string> todo;
  {
    std::ifstream in(prefix + ".do");
    std::string l;
    while (std::getline(in, l)) todo.push_back(l);
  }
  std::string action = todo.empty() ? "run" : todo[start < static_cast<int>(todo.size()) ? start : todo.size() - 1];

  // The signals stay blocked except inside sigsuspend, so one that comes
  // between two checks is not lost; they are caught before the start is
  // recorded, so a test that signals a start it has seen finds the signal
  // recorded.
  sigset_t block, waiting;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  sigaddset(&block, SIGUSR2);
  sigprocmask(SIG_BLOCK, &block, &waiting);
  sigdelset(&waiting, SIGTERM);
  sigdelset(&waiting, SIGHUP);
  sigdelset(&waiting, SIGUSR2);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  sigaction(SIGUSR2, &sa, nullptr);
  {
    std::ofstream args(prefix + "." + pid + ".args.tmp");
    for (int i = 0; i < argc; ++i) args << argv[i] << "\n";
  }
  rename((prefix + "." + pid + ".args.tmp").c_str(), (prefix + "." + pid + ".args").c_str());
  {
    std::ofstream env(prefix + "." + pid + ".env.tmp");
    for (char** e = environ; *e != nullptr; ++e) env << *e << "\n";
  }
  rename((prefix + "." + pid + ".env.tmp").c_str(), (prefix + "." + pid + ".env").c_str());
  append(prefix + ".log", name + " stand-in " + pid + " started: " + action);
  append(prefix + ".starts", pid);

  if (action.compare(0, 5, "exit ") == 0) return atoi(action.c_str() + 5);
  if (action == "crash") abort();

  const bool ignore_term = action == "ignore-term";
  for (;;) {
    if (!got_hup && !got_usr2 && !got_term) sigsuspend(&waiting);
    if (got_hup) {
      got_hup = 0;
      append(prefix + ".signals", pid + " HUP");
    }
    if (got_usr2) {
      got_usr2 = 0;
      append(prefix + ".signals", pid + " USR2");
    }
    if (got_term) {
      got_term = 0;
      append(prefix + ".signals", pid + " TERM");
      if (!ignore_term) {
        append(prefix + ".log", name + " stand-in " + pid + " stopped by SIGTERM");
        return 0;
      }
    }
  }
}
