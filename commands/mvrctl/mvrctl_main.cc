// The daemon control command: start, stop, recycle, reconfigure, drain,
// resume, flush, suspend, purge, capture, dump logs, show versions, check
// the configuration or remove the configuration segment, on this host,
// one host (-h) or every machine of the cluster (-g).
#include "commands/mvrctl/mvrctl.h"

#include <getopt.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "commands/cmdutil.h"
#include "commands/cmdutil_platform.h"
#include "commands/mvrctl/control_command.h"
#include "lib/api/common/ctl_parms.h"
#include "lib/api/common/mv_error.h"
#include "lib/api/common/version.h"
#include "lib/util/dprintf.h"
#include "lib/util/printer.h"

namespace mvrctl {

namespace {

const char cmdName[] = "mvrctl";
const DebugFlags_t kMsg = 0x83;
const char kConfigurator[] = "/usr/bin/Morv_configurator";

const char kShortUsage[] = "%1$s: Usage: mvrctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n";
const char kLongUsage[] =
    "%1$s: Usage: mvrctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n"
    "\t-H means \"display usage\"\n"
    "\t-v means \"display command version\"\n"
    "\t-q means \"display error messages only\"\n"
    "\t-g means \"send command to all machines in the cluster\"\n"
    "\t-h means \"send command to <hostname>\"\n"
    "\n"
    "\tWhere <keyword> is one of\n"
    "\t\t\"version\"\n"
    "\t\t\"start [drained]\"\n"
    "\t\t\"stop\"\n"
    "\t\t\"recycle\"\n"
    "\t\t\"reconfig\"\n"
    "\t\t\"dumplogs [buffer | locks]\"\n"
    "\t\t\"flush\"\n"
    "\t\t\"suspend\"\n"
    "\t\t\"drain [schedd | startd [<classlist> | allclasses]]\"\n"
    "\t\t\"resume [schedd | startd [<classlist> | allclasses]]\"\n"
    "\t\t\"purge <machinelist>\"\n"
    "\t\t\"capture <eventname>\"\n"
    "\t\t\"ckconfig\"\n"
    "\t\t\"rmshm\"\n";

// Process-wide state of the command.
struct State {
  // The first word after the options, without the words that follow it: for "start drained" this
  // is "start".
  std::string keyword;
  // Set by -q. Drops the long usage text, the progress lines and the notice about the resource
  // manager; error messages still appear.
  int silent = 0;
  // Stays empty without -q, and then adds no argument to the local master's command line.
  std::string quiet_word;
  // "-d" for a drained start, otherwise empty. Only a local start reads it; a remote start passes
  // on the keyword's own words.
  std::string drained_word;
  // Points into argv. Null means that no -h was given, which the check against -g relies on.
  const char* host = nullptr;
  int global = 0;
  // Used unless MV_RSH_COMMAND names another program.
  std::string rsh_cmd = "/usr/bin/rsh";
  std::vector<std::string> ptp_hostlist;
  // Hosts whose action failed. Any nonzero count becomes exit status 1.
  int errors = 0;
  std::vector<std::string> keyword_words;  // the keyword and the words after it
};

State st;
// Both are made at the start of MvrCtlMain. The stderr printer is the default only while the
// ControlCommand is being constructed.
Printer* out_printer = nullptr;
Printer* err_printer = nullptr;

void useOut() { Printer::setDefPrinter(out_printer); }

// The exit status keeps only the low 8 bits, so a -1 handed in here is seen by the caller of the
// command as 255.
[[noreturn]] void finish(int status) {
  fflush(stdout);
  fflush(stderr);
  exit(status);
}

// Prints nothing after -q. Options are handled in order, so "-q -H" is silent while "-H -q" shows
// the text.
[[noreturn]] void usage(int status) {
  if (!st.silent) dprintfx(D_ALWAYS | D_CATALOG, 8, 15, kLongUsage, cmdName);
  finish(status);
}

[[noreturn]] void short_usage(int status) {
  dprintfx(D_ALWAYS, kShortUsage, cmdName);
  finish(status);
}

// An empty handler rather than SIG_IGN: a caught signal returns to its default across exec, while
// an ignored one would stay ignored in the program that is started.
void sigint_handler(int) {}

void pause100ms() {
  struct timespec t = {0, 100 * 1000 * 1000};
  // An interrupt only cuts the pause short.
  nanosleep(&t, nullptr);
}

void sent(const std::string& host) {
  if (!st.silent)
    dprintfx(kMsg, 8, 3, "%1$s: Sent %2$s command to host %3$s\n", cmdName, st.keyword.c_str(), host.c_str());
}

// The remote shell's argument vector for 'host': refused (null result)
// for a host that would read as an option.
bool remoteHostOk(const std::string& host) {
  // An empty name is refused as well. The message is printed here, and what a refusal costs is
  // left to the caller: execCommand returns -1, startOn counts an error.
  if (!host.empty() && host[0] != '-') return true;
  dprintfx(D_ALWAYS, "%s: The host name \"%s\" is not valid.\n", cmdName, host.c_str());
  return false;
}

// Runs 'command' (the words of a configurator command) on 'host': here, or
// through the remote shell. The result is -1 when the program could not
// be started.
int execCommand(ControlCommand& cc, const std::string& host, const std::vector<std::string>& command) {
  if (host == cc.officialHostname()) {
    runProgram(command);
    sent(host);
    return 0;
  }
  if (!remoteHostOk(host)) return -1;
  // The host is an argument of the remote shell program itself, so it is checked above rather than
  // quoted. -n gives the remote command no standard input.
  std::vector<std::string> argv = {st.rsh_cmd, host, "-n"};
  std::string line;
  // Each word is kept in two forms: quoted in argv, because the remote side parses the command
  // line again, and plain in 'line', which serves only the debug message.
  for (const std::string& w : command) {
    argv.push_back(quoteForRemoteShell(w));
    line += (line.empty() ? "" : " ") + w;
  }
  dprintfx(D_DATABASE, "Sending %s(%s) command to node %s\n", st.keyword.c_str(), line.c_str(), host.c_str());
  int rc = runProgram(argv);
  useOut();
  // A remote side that fails counts as a failure too.
  if (rc != 0) {
    dprintfx(kMsg, 8, 6, "%s: Unable to reach host %s.\n", cmdName, host.c_str());
    return -1;
  }
  sent(host);
  return 0;
}

// Has the configurator do the work on a host instead of sending a request to its master.
// MvrCtlMain calls this for four types only, so the default branch stands for RMSHM. SHUTDOWN, for
// example, becomes "/usr/bin/Morv_configurator -u stop".
int reconfigureRegisteredHosts(ControlCommand& cc, CtlType type, int global, const std::string& host) {
  std::vector<std::string> command = {kConfigurator};
  switch (type) {
    case SHUTDOWN: command.insert(command.end(), {"-u", "stop"}); break;
    case RECYCLE: command.insert(command.end(), {"-u", "recycle"}); break;
    case REREAD_CONFIG: command.insert(command.end(), {"-u", "reconfig"}); break;
    default: command.push_back("-d"); break;
  }
  if (!global) return execCommand(cc, host, command);
  std::vector<std::string> hosts;
  int n = cc.getRegisteredHostNames(&hosts);
  if (n > 0)
    dprintfx(D_DATABASE, "%s Received %d registered hosts from the database\n", "reconfigureRegisteredHosts", n);
  else
    dprintfx(D_DATABASE, "%s No registered hosts were found in the database\n", "reconfigureRegisteredHosts");
  // A failing host does not end the loop, and a later success does not clear the result. With -1
  // from the first host and 0 from the second the result is -1. Without registered hosts it stays
  // 0.
  int result = 0;
  for (const std::string& h : hosts) {
    int rc = execCommand(cc, h, command);
    if (rc != 0) result = rc;
  }
  return result;
}

bool inMachineList(ControlCommand& cc, const std::string& host) { return cc.machine(host) != nullptr; }

// Starts by running a program, not by a transaction to the master. On this host that is the master
// executable; elsewhere it is mvrctl through the remote shell, without -h or -g, so that it acts
// on its own host.
void startOn(ControlCommand& cc, const std::string& host) {
  // Membership in the machine list matters only when the cluster authenticates its machines. An
  // unlisted host is counted as one error and skipped; the caller goes on with the next host.
  if (cc.settingIsTrue("MACHINE_AUTHENTICATE")) {
    if (!inMachineList(cc, host)) {
      dprintfx(kMsg, 8, 14, "%1$s: 2512-188 Error allocating machine object for %2$s.\n", cmdName, host.c_str());
      ++st.errors;
      dprintfx(kMsg, 8, 5, "%s: Host name %s not in machine list.\n", cmdName, host.c_str());
      dprintfx(kMsg, 8, 6, "%s: Not starting Morvane on %s.\n", cmdName, host.c_str());
      return;
    }
  }
  if (cc.nameCompare(host, cc.officialHostname()) == 0) {
    if (!st.silent)
      dprintfx(kMsg, 8, 2, "%1$s: Attempting to start Morvane on host %2$s\n", cmdName, host.c_str());
    std::vector<std::string> argv = {cc.masterExecutable};
    if (!st.quiet_word.empty()) argv.push_back(st.quiet_word);
    if (!st.drained_word.empty()) argv.push_back(st.drained_word);
    // An unset directory or "/tmp" adds no -C. With -q, a drained start and /var/tmp/cores the
    // arguments are -q -d -C /var/tmp/cores.
    std::string core = cc.setting("MASTER_COREDUMP_DIR");
    if (!core.empty() && core != "/tmp") {
      argv.push_back("-C");
      argv.push_back(core);
    }
    if (runProgram(argv) == -1) {
      dprintfx(kMsg, 8, 6, "%s: Not starting Morvane on %s.\n", cmdName, host.c_str());
      ++st.errors;
    }
    return;
  }
  if (!remoteHostOk(host)) {
    ++st.errors;
    return;
  }
  // The whole path is quoted as one word, since BIN comes from the configuration and the remote
  // shell parses it again.
  std::vector<std::string> argv = {st.rsh_cmd, host, "-n", quoteForRemoteShell(cc.setting("BIN") + "/mvrctl")};
  // Has to come before the keyword: option parsing stops there, and a later word that starts with
  // '-' ends the remote command with its usage text.
  if (st.silent) argv.push_back("-q");
  for (const std::string& w : st.keyword_words) argv.push_back(quoteForRemoteShell(w));
  if (runProgram(argv) == -1) {
    dprintfx(kMsg, 8, 6, "%s: Not starting Morvane on %s.\n", cmdName, host.c_str());
    ++st.errors;
  }
  // Spaces out remote starts when there are several hosts; a local start has returned before this.
  pause100ms();
}

// 'option' goes to the remote shell unquoted, so it must be a plain word such as the "-E" and "-c"
// that actOn passes.
void runMasterProgram(ControlCommand& cc, const std::string& host, const char* option) {
  if (host == cc.officialHostname()) {
    runProgram({cc.masterExecutable, option});
    return;
  }
  if (!remoteHostOk(host)) return;
  const char* lang = getenv("LANG");
  // A plain value leaves the word unquoted, so the remote shell reads LANG=en_US.UTF-8 as an
  // assignment for the master program that follows. "C" stands in when LANG is not set here.
  runProgram({st.rsh_cmd, host, "-n", quoteForRemoteShell(std::string("LANG=") + (lang != nullptr ? lang : "C")),
              quoteForRemoteShell(cc.masterExecutable), option});
}

void failedOn(const std::string& host) {
  dprintfx(kMsg, 8, 10, "%1$s: 2512-183 Error occurred sending %2$s command to %3$s\n", cmdName, st.keyword.c_str(),
           host.c_str());
}

// Carries out the command on one host. Starting, version, ckconfig and rmshm run programs; the
// other types send a transaction. A failed transaction is reported and counted here and not
// returned, so the loop over the hosts continues.
void actOn(ControlCommand& cc, CtlParms& parms, const std::string& host) {
  CtlType type = parms.getType();
  switch (type) {
    case BOOT:
    case BOOTDRAINED:
      startOn(cc, host);
      return;
    case VERSION:
    case CKCONFIG:
      runMasterProgram(cc, host, type == VERSION ? "-E" : "-c");
      return;
    case RMSHM:
      if (host == cc.officialHostname()) {
        runProgram({kConfigurator, "-d"});
      } else if (remoteHostOk(host)) {
        runProgram({st.rsh_cmd, host, kConfigurator, "-d"});
      }
      return;
    case PURGE: {
      // Purge goes to the schedd of the host, unlike the requests in the default branch, which go
      // to its master.
      int ok = cc.sendTransaction(parms, MV_SCHEDD, host);
      if (ok == 0 || cc.transactionReturnCode != 0) {
        failedOn(host);
        ++st.errors;
        // The return code lives in the ControlCommand shared by the whole host loop. Left set, it
        // would make the next host look failed even after a good transaction.
        cc.transactionReturnCode = 0;
      } else {
        sent(host);
      }
      return;
    }
    default: {
      int ok = cc.sendTransaction(parms, MV_MASTER, host);
      // -3 means that the request was delivered but the user may not issue it. It is tested before
      // the general failure, which would also match and give the less exact message.
      if (ok != 0 && cc.transactionReturnCode == -3) {
        if (strcasecmp(cc.setting("SEC_ENABLEMENT").c_str(), "TRELVO") == 0)
          dprintfx(kMsg, 8, 35,
                   "%1$s: 2512-193 %2$s is enabled for this Morvane cluster. Only members of the %3$s group %4$s are "
                   "permitted to issue this command.\n",
                   cmdName, "TRELVO", "UNIX", cc.setting("SEC_ADMIN_GROUP").c_str());
        else
          dprintfx(kMsg, 1, 19, "%1$s: 2512-025 Only the Morvane administrator is permitted to issue this command.\n",
                   cmdName);
        ++st.errors;
        cc.transactionReturnCode = 0;
      } else if (ok == 0 || cc.transactionReturnCode != 0) {
        failedOn(host);
        ++st.errors;
        cc.transactionReturnCode = 0;
      } else {
        sent(host);
      }
      // Follows failures as well as successes, so a recycle or reconfig of n hosts takes at least
      // n times 100 ms unless a signal cuts a pause short.
      if (type == RECYCLE || type == REREAD_CONFIG) pause100ms();
    }
  }
}

}  // namespace

// The order of the steps matters: options and keyword first, then the configuration and the user's
// rights, then the classes and the remote shell, and only then the hosts. A problem found in the
// early steps ends the command before any host is touched.
void MvrCtlMain(int argc, char** argv) {
  MyName = cmdName;
  out_printer = new Printer(new PrinterToStdout(), 1);
  out_printer->get_ref(cmdName);
  out_printer->catalog("morv.cat", cmdName, 0);
  err_printer = new Printer(new PrinterToStderr(), 1);
  err_printer->get_ref(cmdName);
  err_printer->catalog("morv.cat", cmdName, 0);
  useOut();

  if (!CommandLineIsAscii(argc, argv, cmdName, kMsg)) {
    finish(1);
  }

  // Options stop at the keyword: its words are the keyword's own.
  opterr = 0;
  int c;
  // The leading '+' stops getopt at the first word that is not an option. 'a' and 's' are listed
  // only to be answered with the long usage and status 1; an unknown option such as -x comes back
  // as '?' and gets the short usage with status 0.
  while ((c = getopt(argc, argv, "+h:avgqs?H")) != -1) {
    switch (c) {
      case 'q':
        st.silent = 1;
        st.quiet_word = "-q";
        break;
      case 'h':
        // The option that comes second finds the conflict, so the message for "-h a -g" names -g
        // first and the one for "-g -h a" names -h.
        if (st.global) {
          dprintfx(kMsg, 1, 32,
                   "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
                   cmdName, "-h", "-g");
          short_usage(1);
        }
        st.host = optarg;
        break;
      case 'g':
        if (st.host != nullptr) {
          dprintfx(kMsg, 1, 32,
                   "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
                   cmdName, "-g", "-h");
          short_usage(1);
        }
        st.global = 1;
        break;
      case 'H':
        usage(0);
      case 'v':
        printVersionLine(cmdName);
        finish(0);
      case 'a':
      case 's':
        usage(1);
      default:
        short_usage(0);
    }
  }
  if (optind < argc) {
    // A word starting with '-' is refused in any place after the options, so "stop -" ends with
    // the usage text too.
    if (strcmp(argv[optind], "-") == 0) usage(1);
    for (int i = optind; i < argc; ++i)
      if (argv[i][0] == '-') usage(1);
  }
  if (optind >= argc) usage(1);

  CtlParms* parms = new CtlParms(CMD_FROM_USER);
  st.keyword = argv[optind];
  for (int i = optind; i < argc; ++i) st.keyword_words.push_back(argv[i]);
  // Each refused result prints its own message and then ends in usage(1), which does not return,
  // so these cases need no break. After -q the message remains and the usage text is dropped.
  switch (parms->setCtlParms(argc, argv, optind)) {
    case 0: break;
    case -1:
      dprintfx(kMsg, 8, 8, "%1$s: 2512-181 No machinelist specified for purge. Command was not sent.\n", cmdName);
      usage(1);
    case -2:
      dprintfx(kMsg, 8, 9, "%1$s: 2512-182 The keyword %2$s is not valid.\n", cmdName, st.keyword.c_str());
      usage(1);
    case -3:
      dprintfx(kMsg, 8, 12, "%1$s: 2512-185 No event name specified for capture. Command was not sent.\n", cmdName);
      usage(1);
    case -4:
      dprintfx(kMsg, 1, 33, "%1$s: 2512-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n", cmdName,
               optind + 1 < argc ? argv[optind + 1] : "", "dumplogs");
      usage(1);
    default: break;
  }
  CtlType type = parms->getType();

  // Handled before the configuration is read, so the segment on this host can be removed even when
  // the configuration file is missing.
  if (type == RMSHM && !st.global && st.host == nullptr) {
    runProgram({kConfigurator, "-d"});
    finish(0);
  }

  ControlCommand* cc = nullptr;
  // Messages printed while the configuration is read go to stderr. Both ways out of the try block
  // switch back to stdout, the failing one before it explains the error.
  Printer::setDefPrinter(err_printer);
  try {
    cc = new ControlCommand(cmdName);
  } catch (MvError* e) {
    useOut();
    e->explain(D_ALWAYS);
    delete e;
    finish(1);
  }
  useOut();

  if (strcasecmp(cc->setting("SEC_ENABLEMENT").c_str(), "TRELVO") == 0) {
    // One missing keyword is named at a time: with both groups empty the message speaks of
    // SEC_ADMIN_GROUP only.
    const char* missing = cc->setting("SEC_ADMIN_GROUP").empty()      ? "SEC_ADMIN_GROUP"
                          : cc->setting("SEC_SERVICES_GROUP").empty() ? "SEC_SERVICES_GROUP"
                                                                      : nullptr;
    if (missing != nullptr) {
      dprintfx(kMsg, 8, 34,
               "%1$s: 2512-191 %2$s is enabled for this Morvane cluster. The %3$s keyword of the configuration file "
               "must be assigned a value.\n",
               cmdName, "TRELVO", missing);
      finish(1);
    }
  }

  int rc = cc->verifyConfig();
  // The keyword holds just the first word, so "start drained" passes here as well.
  if (rc == -3 && st.keyword == "start") rc = 0;  // any user may start the local daemons
  switch (rc) {
    case 0: break;
    case -3:
      dprintfx(kMsg, 1, 19, "%1$s: 2512-025 Only the Morvane administrator is permitted to issue this command.\n",
               cmdName);
      finish(1);
    case -2:
      dprintfx(kMsg, 1, 8,
               "%1$s: 2512-007 MORV_ADMIN not specified in configuration file!\nNo administrator commands are "
               "permitted.\n",
               cmdName);
      finish(1);
    case -1:
      dprintfx(kMsg, 1, 17, "%1$s: 2512-023 Could not obtain configuration data.\n", cmdName);
      finish(1);
    case -8:
      dprintfx(kMsg, 1, 27, "%1$s: 2512-034 File %2$s not found.\n", cmdName, cc->fileNotFound().c_str());
      finish(1);
    default:
      finish(1);
  }

  std::string target;
  if (st.host != nullptr) {
    target = cc->formFullHostname(st.host);
    st.ptp_hostlist = {target};
  } else {
    // The same name that the local checks compare with, so without -h the action takes the local
    // path.
    target = cc->officialHostname();
  }

  // A copy, so that ckconfig can fall back to one host. -g excludes -h, so that host is this one;
  // after the message the command carries on rather than ending.
  int global = st.global;
  if (global && type == CKCONFIG) {
    dprintfx(kMsg, 1, 33, "%1$s: 2512-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n", cmdName,
             "ckconfig", "-g");
    global = 0;
  }

  if ((type == DRAINCLASS || type == RESUMECLASS) &&
      !(parms->commandList().size() > 0 && strcmp(parms->commandList()[0].c_str(), "allclasses") == 0)) {
    // The classes are checked before anything is sent, and a refusal ends the command with status
    // 22. The check is skipped when the first word is "allclasses". Only a resume with -h passes 1
    // and the host list made from that option.
    int v;
    if (st.global)
      v = cc->verifyClasses(*parms, 0, {});
    else if (type == RESUMECLASS && st.host != nullptr)
      v = cc->verifyClasses(*parms, 1, st.ptp_hostlist);
    else
      v = cc->verifyClasses(*parms, 0, {target});
    if (v == 0 || v == -1 || v == -2) finish(22);
  }

  // A host outside the machine list that is told to reconfigure counts its
  // configuration afresh.
  if (type == REREAD_CONFIG) cc->resetLocalConfigCount();

  // An empty value or "default" keeps the built-in path. Another value must name an existing file
  // even if the command stays on this host, so a wrong path shows up before any request is sent.
  std::string rsh = cc->setting("MV_RSH_COMMAND");
  if (!rsh.empty() && strcasecmp(rsh.c_str(), "default") != 0) {
    struct stat sb;
    if (stat(rsh.c_str(), &sb) != 0) {
      dprintfx(kMsg, 28, 182,
               "%1$s: 2512-629 The configuration keyword %2$s is set to \"%3$s\".  However, \"%4$s\" is not found on "
               "the system.  Please verify that the full path name of the executable is specified.\n",
               cmdName, "MV_RSH_COMMAND", rsh.c_str(), rsh.c_str());
      finish(1);
    }
    st.rsh_cmd = rsh;
  }

  if ((type == SHUTDOWN || type == RECYCLE || type == REREAD_CONFIG || type == RMSHM) &&
      (cc->masterConfig()._flags & (SOURCE_IS_DB | SOURCE_IS_SERVER)) != 0)
    finish(reconfigureRegisteredHosts(*cc, type, global, target));

  std::vector<std::string> hosts;
  if (global) {
    // A cluster whose resource manager does not run (before "start", for
    // one) is still the machines of its configuration.
    if (cc->getClusterMachineNamesFromResd(&hosts) < 0) {
      if (!st.silent)
        dprintfx(D_ALWAYS, "%s: The resource manager cannot be asked for the machines of the cluster; the machines "
                           "of the configuration are used.\n", cmdName);
      for (const string& m : cc->config()->machineNames()) hosts.push_back(m.c_str());
    }
  } else {
    hosts.push_back(target);
  }

  if (type == BOOTDRAINED) st.drained_word = "-d";
  // From here on Ctrl-C does not end mvrctl between two hosts and leave the rest of the list
  // undone. Start, purge and version keep the default and can be interrupted.
  if (type != BOOT && type != BOOTDRAINED && type != PURGE && type != VERSION) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = sigint_handler;
    sigfillset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
  }
  if (hosts.empty()) finish(0);
  // One request object serves all hosts in turn, and a failing host does not keep the later ones
  // from their turn.
  for (const std::string& h : hosts) actOn(*cc, *parms, h);
  // The count is reduced to 0 or 1, so three failed hosts give the same status as one.
  finish(st.errors == 0 ? 0 : 1);
}

}  // namespace mvrctl
