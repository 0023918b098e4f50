// The cluster authorisation command: makes the cluster's key pair,
// certificate and folder of authorized keys.
#include <getopt.h>
#include <string.h>

#include <string>

#include "commands/cmdutil.h"
#include "commands/cmdutil_platform.h"
#include "commands/mvrclusterauth/mvrclusterauth.h"
#include "h/mvr_admin_api.h"
#include "lib/api/common/version.h"
#include "lib/util/dprintf.h"
#include "lib/util/printer.h"

namespace mvrclusterauth {

namespace {

// Creates the cluster's key material through mvr_cluster_auth(), once the command line has proved
// to be exactly one -k. MvrClusterAuthMain() obtains the printers and passes them to run(), which
// handles the help options first, then makes the request and prints the messages it returned. Help
// texts are put together from catalogue pieces, with built-in English when there is no default
// printer.
const char kProgram[] = "mvrclusterauth";
const DebugFlags_t kMsg = 0x83;

// A catalogued piece of set 1.
std::string piece(int number, const char* text) {
  Printer* p = Printer::getDefPrinter();
  return p != nullptr ? p->msgText(1, number, text) : text;
}

std::string usageLine() {
  // With the built-in texts this gives "Usage: %1$s { -? | -H | -v | -k }". The placeholder stays
  // in the result, so it must be printed as a format with the program name as argument.
  return piece(42, "Usage: %1$s") + piece(45, " {") + piece(49, " -?") + piece(48, " |") + piece(47, " -H") +
         piece(48, " |") + piece(50, " -v") + piece(48, " |") + piece(131, " -k") + piece(46, " }") + "\n";
}

void usage() {
  std::string text = usageLine();
  dprintfx(D_ALWAYS, text.c_str(), kProgram);
}

void extendedHelp() {
  std::string text = usageLine() + "\n" + piece(62, "Options:") + "\n\n" +
                     piece(64, " -?  Provides a short usage message.") + "\n\n" +
                     piece(63, " -H  Provides extended help information.") + "\n\n" +
                     piece(120,
                           " -v  Outputs the name of the command, release number, service level,\n     service level "
                           "date, and operating system used to build the command.") +
                     "\n\n" + piece(131, " -k");
  Printer* p = Printer::getDefPrinter();
  text += p != nullptr ? p->msgText(56, 5,
                                    "  Creates a public and private key, a security certificate,\n     and a directory "
                                    "for authorized keys.")
                       : "";
  text += "\n\n";
  dprintfx(D_ALWAYS, text.c_str(), kProgram);
}

int run(int argc, char** argv, Printer* out, Printer* severe) {
  if (!CommandLineIsAscii(argc, argv, kProgram, kMsg)) {
    return 1;
  }
  // A "-?" anywhere wins before getopt sees the line, so "-k -?" shows the usage with status 0 and
  // makes no keys. getopt also returns '?' for an unknown option, which can then simply count as
  // an error.
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "-?", 2) == 0) {
      usage();
      return 0;
    }
  }
  int keys = 0;
  // Keeps getopt from printing its own error line ahead of the usage.
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, "v?Hk")) != -1) {
    switch (c) {
      case 'k':
        ++keys;
        break;
      case 'H':
        extendedHelp();
        return 0;
      case 'v':
        printVersionLine(kProgram);
        return 0;
      default:
        usage();
        return 1;
    }
  }
  // "-k -k" counts 2, and "-k extra" leaves optind below argc; both are refused.
  if (keys != 1 || optind < argc) {
    usage();
    return 1;
  }
  mvr_cluster_auth_param request = {MVR_CLUSTER_AUTH_GENKEY};
  mvr_cluster_auth_param* requests[] = {&request, nullptr};
  MvError* messages = nullptr;
  // The severe printer is the default only during the call. The normal one must be back before the
  // collected messages are printed.
  Printer::setDefPrinter(severe);
  int rc = mvr_cluster_auth(MVR_API_VERSION, requests, &messages);
  Printer::setDefPrinter(out);
  mvr_error(&messages, MVR_ERROR_PRINT_STDOUT);
  return rc == 0 ? 0 : 1;
}

}  // namespace

int MvrClusterAuthMain(int argc, char** argv) {
  return RunWithPrinters(kProgram, CommandPrinter(new PrinterToStderr(), 0x80000000ULL, kProgram),
                         [&](Printer* out, Printer* severe) { return run(argc, argv, out, severe); });
}

}  // namespace mvrclusterauth
