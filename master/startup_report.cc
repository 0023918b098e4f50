// The master's start-up report: what the master says on the starting
// terminal before its log takes over.

#include "master/startup_report.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/api/common/version.h"
#include "lib/util/dprintf.h"
#include "master/error_log.h"
#include "master/master.h"

// posix_spawn takes the environment explicitly; passing this one gives the child the master's own.
extern char** environ;

namespace {

bool firstLine(const char* path, std::string* out) {
  out->clear();
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[8192];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n <= 0) return false;
  out->assign(buf, static_cast<size_t>(n));
  size_t nl = out->find('\n');
  if (nl != std::string::npos) out->resize(nl);
  return !out->empty();
}

}  // namespace

int versionFilesDiffer(const char* scheduler_file, const char* resmgr_file, std::string* scheduler,
                       std::string* resmgr) {
  // When the first file gives no line, the second is not read and 'resmgr' keeps what the caller
  // had in it.
  if (!firstLine(scheduler_file, scheduler) || !firstLine(resmgr_file, resmgr)) return 0;
  return *scheduler != *resmgr ? 1 : 0;
}

bool portInUse(const std::string& address, int port) {
  // Binding port 0 asks the kernel for some free port, so it would say nothing about a particular
  // one.
  if (port <= 0) return false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  // Without this, connections of an earlier run still in TIME_WAIT could make the bind fail. A
  // socket that is listening on the port still does.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Text that is not a numeric IPv4 address is treated like an empty one: every local address is
  // tried.
  if (address.empty() || inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) a.sin_addr.s_addr = htonl(INADDR_ANY);
  // Other bind errors do not count as taken, for example EADDRNOTAVAIL for an address this machine
  // does not have. The result is settled before close can change errno.
  bool busy = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  close(fd);
  return busy;
}

int runVersionOf(const std::string& program) {
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-v"), nullptr};
  pid_t pid = -1;
  // The child writes directly to the shared descriptor, so text still buffered here would
  // otherwise come out after the child's.
  fflush(stdout);
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal gives -1, the same as one that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Built on the first call and kept for the life of the process, so callers may hold the reference.
const std::vector<const char*>& schedulerCommands() {
  static const std::vector<const char*> kCommands = {
      "mvacctmrg", "mvacctval", "mvbind",     "mvcancel",  "mvcheckpriv",    "mvchres",       "mvclass",
      "mvclusterauth", "mvconfig", "mvctl",   "mvfavorjob", "mvfavoruser",   "mvfs",          "mvhold",
      "mvmkres",   "mvmodify",  "mvmovejob",  "mvmovespool", "mvpreempt",    "mvprio",        "mvq",
      "mvqres",    "mvrmres",   "mvrunscheduler", "mvspawn", "mvspawn.stdio", "mvstatus",     "mvsubmit",
      "mvsummary", "mvuserproxy"};
  return kCommands;
}

const std::vector<const char*>& resmgrCommands() {
  static const std::vector<const char*> kCommands = {"mvracctmrg", "mvrclusterauth", "mvrconfig", "mvrctl",
                                                     "mvrmovespool", "mvrq", "mvrstatus"};
  return kCommands;
}

// StartupError carries the state between calls: 0 is no conflict, 1 a conflict with the heading
// still due, 2 heading printed. The name "final" is reserved for the closing call, which ends the
// process; other names add one line to the list.
void Master::give_startup_errors(const char* name, int port) {
  if (StartupError == 1) {
    StartupError = 2;  // the heading once per process
    fprintf(stderr, "Morvane daemons are already running on this machine or the ports they require are already in "
                    "use.\n");
    fprintf(stderr, "The following daemons must be killed, or the corresponding ports made available, before "
                    "startup can continue:\n");
  }
  if (strcmp(name, "final") == 0) {
    fprintf(stderr, "Morvane not started.\n");
    fflush(stderr);
    dprintfx(D_ALWAYS, "Morvane not started: daemon ports are in use.\n");
    exit(1);
    return;
  }
  fprintf(stderr, "\t%s, port %d\n", name, port);
}

void Master::write_to_stderr() {
  // 1, 10: the starting command learns the outcome through its pipe when
  // the master serves (Master::detach); nothing is signalled here.
  if (reconfig_count != 0 || Master_Recycle || NotFlag) return;
  // Holding the pointer keeps this one set of settings alive, so the steps below judge the same
  // configuration throughout.
  std::shared_ptr<const MasterSettings> s = settings();
  if (!s) return;
  // 3.
  if (s->resd_list.empty() || s->resd_list[0].length() == 0) {
    startFailure(1, "Cannot get name of Primary Resource Manager. Cannot continue.\n");
    return;
  }
  const string& primary = s->resd_list[0];
  // 5: the version listings.
  if (FullVersion != 0) {
    printf("***********************************************\n");
    printf("%s\n", my_machine.c_str());
    printf("%s", versionLine(myName()).c_str());
    std::vector<std::string> programs;
    programs.push_back(std::string(s->bin.c_str()) + "/Morv_region_mgr");
    for (int i : {RESD, SCHEDD, STARTD, STARTER, KBDD}) programs.push_back(s->daemons[i].program.c_str());
    if (FullVersion == 1) programs.push_back(s->daemons[CM].program.c_str());
    // The results are ignored: a program that cannot be run leaves a gap and the listing goes on.
    for (const std::string& p : programs) runVersionOf(p);
    std::string dir;
    const std::vector<const char*>* list;
    if (FullVersion == 1) {
      MorvBin = s->bin;
      if (MorvBin.length() == 0) {
        fprintf(stderr, "BIN not specified in config file; version option cannot complete.\n");
        exit(1);
        return;
      }
      dir = MorvBin.c_str();
      list = &schedulerCommands();
    } else {
      MorvResmgrBin = s->resmgr_bin;
      struct stat st;
      if (stat(MorvResmgrBin.c_str(), &st) != 0) {
        fprintf(stderr, "%s does not exist; version option cannot complete.\n", MorvResmgrBin.c_str());
        exit(1);
        return;
      }
      dir = MorvResmgrBin.c_str();
      list = &resmgrCommands();
    }
    for (const char* c : *list) runVersionOf(dir + "/" + c);
    fflush(stdout);
    exit(0);
    return;
  }
  // 6: the two packages' versions agree.
  std::string sched, resmgr;
  if (versionFilesDiffer(s->scheduler_version_file.c_str(), s->resmgr_version_file.c_str(), &sched, &resmgr)) {
    // Each version line is at most 8192 bytes, so two of them (16384) and the fixed text fit.
    char why[20000];
    snprintf(why, sizeof why,
             "Morvane cannot start because different versions of the scheduler and resource manager are installed "
             "on this machine:\n\tScheduler version = %s\tResource manager version = %s\n",
             sched.c_str(), resmgr.c_str());
    fputs(why, stderr);
    startFailure(1, why);
    return;
  }
  // 7.
  if (validateRunnableDaemons() < 0) {
    fprintf(stderr, "Morvane will be terminated.\n");
    startFailure(1, "Morvane will be terminated.\n");
    return;
  }
  // 8: no daemon port in use here.
  StartupError = 0;
  // The loop does not stop at the first conflict, so the user sees the taken ports in one run.
  for (const MasterSettings::Port& p : s->daemon_ports) {
    if (portInUse(s->machine_address.c_str(), p.port)) {
      // Set only from 0. The call below moves it to 2, and setting 1 again would repeat the
      // heading for the next port.
      if (StartupError == 0) StartupError = 1;
      give_startup_errors(p.daemon, p.port);
    }
  }
  if (StartupError) {
    give_startup_errors("final", 0);
    return;
  }
  // 9: the banner.
  if (!quietmode) {
    printf("%s", versionLine(myName()).c_str());
    printf("ResourceManager = %s\n", primary.c_str());
  }
  // Must come before descriptor 1 is replaced, or a banner still in the buffer would go to
  // /dev/null.
  fflush(stdout);
  // 10: standard input and output leave the terminal.
  close(0);
  close(1);
  if (open("/dev/null", O_RDONLY) < 0)
    fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdin. Continuing.\n", errno);
  if (open("/dev/null", O_RDWR) < 0)
    fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdout. Continuing.\n", errno);
  // 11.
  if (!s->start_daemons) {
    // Reached only after the checks above have passed, so a configuration that starts no daemons
    // still gets its problems reported.
    masterErrorLog(kErrorLogStart, "START_DAEMONS flag was set to False. Exiting.");
    fprintf(stderr, "START_DAEMONS flag was set to False.  Exiting.\n");
    exit(1);
  }
}
