// The accounting merge command.
#include <getopt.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "commands/cmdutil.h"
#include "commands/cmdutil_platform.h"
#include "commands/mvracctmrg/acct_mrg_command.h"
#include "commands/mvracctmrg/mvracctmrg.h"
#include "lib/api/common/mv_error.h"
#include "lib/api/common/version.h"
#include "lib/util/dprintf.h"
#include "lib/util/printer.h"

namespace mvracctmrg {

namespace {

const char kProgram[] = "mvracctmrg";
const DebugFlags_t kMsg = 0x83;

// kProgram fills %1$s in this text and in the other messages here.
const char kUsage[] = "%1$s: Usage: mvracctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n";
const char kHelp[] =
    "%1$s: Usage: mvracctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>]\n\nOptions:\n\n -?  Provides a "
    "short usage message.\n\n -H  Provides extended help information.\n\n -v  Outputs the name of the command, "
    "release number, service level,\n     service level date, and operating system used to build the command.\n\n "
    "-R  Collect reservation history rather than job history.\n\n -h  <hostlist>\n\n     Specifies a blank "
    "delimited list of machines from which to collect data.\n     The default is all machines in the Morvane "
    "cluster.\n\n -d  <directory>\n\n     Specifies the directory to hold the new global history file. If not\n     "
    "specified, the directory specified in the GLOBAL_HISTORY keyword in the\n     configuration file is used.\n\n"
    "mvracctmrg merges individual machine history files together into a single\nhistory file named "
    "globalhist.YYYYMMDDHHmm or, if -R is used,\nreservation_globalhist.YYYYMMDDHHmm. By default, it collects data "
    "from\nall the machines identified in the administration file. To override the\ndefault, specify a machine or a "
    "list of machines using the -h flag.\n\n";

// Prints without ending the command; the callers choose the status, 0 for a requested "-?" and 1
// for a wrong command line.
void usage() { dprintfx(D_ALWAYS | D_CATALOG, 3, 1, kUsage, kProgram); }

// Turns the code that sendTransaction left in 'cmd' into messages for one host. It must run before
// the next transfer, which overwrites the code and the byte count.
void outcome(AcctMrgCommand& cmd, const std::string& host) {
  const char* h = host.c_str();
  switch (cmd.transactionReturnCode) {
    case 1:
      // bytesXfer is a uint64_t, so it is cast to match the %ld of the format.
      dprintfx(kMsg, 3, 9, "%1$s: History transferred successfully from %2$s (%3$ld bytes)\n", kProgram, h,
               static_cast<long>(cmd.bytesXfer));
      break;
    case -1:
      dprintfx(kMsg, 1, 13, "%1$s: 2512-017 Command transmission to Morv_schedd on host %2$s failed.\n", kProgram, h);
      break;
    case -2:
      dprintfx(kMsg, 3, 5, "%1$s: 2512-150 Not enough available filesystem space for %2$s. Transfer from %3$s aborted.\n",
               kProgram, cmd.historyFile.c_str(), h);
      break;
    case -3:
      dprintfx(kMsg, 3, 3, "%1$s: History file has a length of 0 on host %2$s.\n", kProgram, h);
      break;
    case -4:
      dprintfx(kMsg, 3, 2, "%1$s: No history file is available on host %2$s.\n", kProgram, h);
      break;
    case -5:
      dprintfx(kMsg, 3, 6, "%1$s: Error receiving history file from %2$s.\n", kProgram, h);
      break;
    case -6:
      // Prints the same line as -5 and then a second message that gives the reason, with the group
      // read from the configuration.
      dprintfx(kMsg, 3, 6, "%1$s: Error receiving history file from %2$s.\n", kProgram, h);
      dprintfx(kMsg, 8, 35,
               "%1$s: 2512-193 %2$s is enabled for this Morvane cluster. Only members of the %3$s group %4$s are "
               "permitted to issue this command.\n",
               kProgram, "TRELVO", "TRELVO", cmd.control().setting("SEC_ADMIN_GROUP").c_str());
      break;
    // Takes in 0, the value sendTransaction starts from and leaves in place when it gets no
    // connection.
    default:
      dprintfx(kMsg, 1, 16, "%1$s: 2512-021 Cannot connect to Morv_schedd on host %2$s.\n", kProgram, h);
  }
}

// Checks run from cheap to costly: the words themselves, the options, the configuration, the
// permission, the directory and the host list. The first failure prints its message and returns 1,
// so no history is requested until they have passed.
int run(int argc, char** argv, Printer* out, Printer* null_printer) {
  if (!CommandLineIsAscii(argc, argv, kProgram, kMsg)) {
    return 1;
  }
  for (int i = 0; i < argc; ++i) {
    // Searched for ahead of getopt, so "-?" wins wherever it stands, even after a wrong option.
    // Two characters are compared, so "-?x" counts as well.
    if (strncmp(argv[i], "-?", 2) == 0) {
      usage();
      return 0;
    }
  }
  bool reservation = false;
  std::vector<std::string> hosts;
  bool have_hosts = false;
  const char* dir = nullptr;
  // Silences getopt's own messages; usage() is printed instead.
  opterr = 0;
  int c;
  // getopt also returns '?' for an unknown option or a missing value, and that goes to the default
  // case. "-R?" slips past the scan above and ends there too, with status 1.
  while ((c = getopt(argc, argv, "H?vRh:d:")) != -1) {
    switch (c) {
      case 'H':
        dprintfx(D_ALWAYS | D_CATALOG, 3, 8, kHelp, kProgram);
        return 0;
      case 'v':
        printVersionLine(kProgram);
        return 0;
      case 'R':
        reservation = true;
        break;
      case 'h':
        have_hosts = true;
        // getopt delivers one value per option, so the loop below takes the following words itself
        // and moves optind past them. With "-h n1 n2 -R" it collects n1 and n2 and stops at "-R".
        // An empty word also ends the list and is then left over.
        hosts.push_back(optarg);
        while (optind < argc && argv[optind][0] != '-' && argv[optind][0] != '\0') hosts.push_back(argv[optind++]);
        break;
      case 'd':
        dir = optarg;
        break;
      default:
        usage();
        return 1;
    }
  }
  // Words that belong to no option are an error, for example a host name given without -h.
  if (optind < argc) {
    usage();
    return 1;
  }

  AcctMrgCommand* cmd = nullptr;
  // While the configuration is read, messages to the default printer go to the null printer. Both
  // the normal path and the handler must switch back, or later messages would be lost.
  Printer::setDefPrinter(null_printer);
  try {
    cmd = new AcctMrgCommand(kProgram, reservation);
  } catch (MvError* e) {
    // The printer is restored before explain so that the error is seen. The handler owns the
    // exception object and deletes it; the command was not constructed, so there is nothing else
    // to free.
    Printer::setDefPrinter(out);
    e->explain(D_ALWAYS);
    delete e;
    return 1;
  }
  Printer::setDefPrinter(out);
  // Takes ownership after the try block, so the returns below release the command.
  std::unique_ptr<AcctMrgCommand> owner(cmd);
  ControlCommand& cc = cmd->control();
  bool trelvo = strcasecmp(cc.setting("SEC_ENABLEMENT").c_str(), "TRELVO") == 0;
  // A missing group is reported here, before verifyConfig runs, with a message naming the keyword
  // to set.
  if (trelvo && cc.setting("SEC_ADMIN_GROUP").empty()) {
    dprintfx(kMsg, 8, 34,
             "%1$s: 2512-191 %2$s is enabled for this Morvane cluster. The %3$s keyword of the configuration file must "
             "be assigned a value.\n",
             kProgram, "TRELVO", "SEC_ADMIN_GROUP");
    return 1;
  }
  // The listed codes end the command with their own message; other values go on.
  switch (cmd->verifyConfig()) {
    case -3:
      dprintfx(kMsg, 1, 19, "%1$s: 2512-025 Only the Morvane administrator is permitted to issue this command.\n", kProgram);
      return 1;
    case -2:
      dprintfx(kMsg, 1, 8,
               "%1$s: 2512-007 MORV_ADMIN not specified in configuration file!\nNo administrator commands are "
               "permitted.\n",
               kProgram);
      return 1;
    case -1:
    case -8:
      dprintfx(kMsg, 1, 17, "%1$s: 2512-023 Could not obtain configuration data.\n", kProgram);
      return 1;
    case -4:
      dprintfx(kMsg, 8, 35,
               "%1$s: 2512-193 %2$s is enabled for this Morvane cluster. Only members of the %3$s group %4$s are "
               "permitted to issue this command.\n",
               kProgram, "DCE", "DCE", trelvo ? cc.setting("SEC_ADMIN_GROUP").c_str() : "");
      return 1;
    default:
      break;
  }
  // -d replaces the configured directory before the test for an empty one, so a missing
  // GLOBAL_HISTORY does not matter when -d is given, while -d with an empty word is refused.
  if (dir != nullptr) cmd->directory = dir;
  if (cmd->directory.empty()) {
    dprintfx(kMsg, 3, 7,
             "%1$s: 2512-152 GLOBAL_HISTORY is not specified in config file\nand user did not specify output "
             "directory.\n",
             kProgram);
    return 1;
  }
  // Without -h the names come from the cluster and are used as they arrive; names typed by the
  // user are first completed to full host names.
  if (!have_hosts) {
    if (cc.getClusterMachineNamesFromResd(&hosts) < 0) {
      dprintfx(kMsg, 1, 18, "%1$s: 2512-024 Error occurred getting cluster hostnames.\n", kProgram);
      return 1;
    }
  } else {
    for (std::string& h : hosts) h = cc.formFullHostname(h);
  }
  // Named once, before the loop, so that the hosts share one file even if the run passes into
  // another minute.
  cmd->buildFileName();
  // Hosts are handled one after the other. A failed one is reported and the next is still tried,
  // and the status is 0 either way; an empty list simply sends nothing.
  for (const std::string& h : hosts) {
    cmd->sendTransaction(MV_SCHEDD, h);
    outcome(*cmd, h);
  }
  return 0;
}

}  // namespace

// Supplies the /dev/null printer that run() makes the default while the configuration is read.
// RunWithPrinters hands both printers to the lambda, and its return value becomes the exit status.
int MvrAcctMrgMain(int argc, char** argv) {
  Printer* null_printer = new Printer("/dev/null", 0, false, 1);
  null_printer->get_ref(kProgram);
  return RunWithPrinters(kProgram, null_printer,
                         [&](Printer* out, Printer* null_out) { return run(argc, argv, out, null_out); });
}

}  // namespace mvracctmrg
