// The master's process object: construction, detaching from the starting
// command, the root check, the command line, the listeners and the hooks
// that give the framework the master's names, ports and log settings.

#include "master/master.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/api/common/version.h"
#include "lib/config/config_data.h"
#include "lib/config/node_config.h"
#include "lib/fwork/machine.h"
#include "lib/util/dprintf.h"
#include "lib/util/printer.h"
#include "master/error_log.h"
#include "master/failover_host.h"
#include "master/fs_monitor.h"
#include "master/master_options.h"

Master* Master::theMaster = nullptr;
int Master::background = 1;
int Master::start_report_fd = -1;
int Master::start_stderr_fd = -1;

Master::Master()
    : configStreamListenInfo(SockStream, AfInet),
      daemon_list_lock(1, 0, SEM_DEFAULT),
      theRestartTimer(this),
      shutting_down_lock(1, 0, SEM_DEFAULT),
      streamListenInfo(SockStream, AfInet),
      dgramListenInfo(SockDgram, AfInet) {
  theMaster = this;
}

Master::~Master() {
  theRestartTimer.update_interval(0);
  theRestartTimer.wait_till_inactive();
  theScheddHostTimer.update_interval(0);
  theScheddHostTimer.wait_till_inactive();
  stop_fs_monitor();
  delete fs_actions;
  fs_actions = nullptr;
  MV_WRITE_LOCK(daemon_list_lock, "daemon_list_lock");
  for (int i = 0; i < MAX_DAEMON_COUNT; ++i) {
    DaemonProcess* d = daemon_processes[i];
    daemon_processes[i] = nullptr;
    if (d != nullptr) d->rel_ref("Master::~Master");
  }
  MV_RELEASE_LOCK(daemon_list_lock, "daemon_list_lock");
  delete listening_count;
  listening_count = nullptr;
  delete failover_;
  failover_ = nullptr;
  delete config_check;  // stops the change check
  config_check = nullptr;
  delete registrar;  // waits for the registration thread
  registrar = nullptr;
  if (config_stats != nullptr) config_stats->rel_ref("Master");
  config_stats = nullptr;
  if (theMaster == this) theMaster = nullptr;
}

int Master::detach(int argc, char** argv) {
  if (argc > 1 && strncmp(argv[1], "-f", 2) == 0) {
    background = 0;
    return -1;
  }
  int p[2];
  if (pipe(p) != 0) {
    fprintf(stderr, "%s: 2539-477 Cannot fork child process. errno = %d\n", "Morv_master", errno);
    return 1;
  }
  // The parent's process id is this one, recorded before the fork: the
  // child reports to it through the pipe and never signals anyone else.
  pid_t pid = fork();
  if (pid < 0) {
    fprintf(stderr, "%s: 2539-477 Cannot fork child process. errno = %d\n", "Morv_master", errno);
    close(p[0]);
    close(p[1]);
    return 1;
  }
  if (pid == 0) {
    close(p[0]);
    fcntl(p[1], F_SETFD, FD_CLOEXEC);
    setsid();
    start_report_fd = p[1];
    start_stderr_fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
    return -1;
  }
  close(p[1]);
  char c = 0;
  ssize_t n;
  do {
    n = read(p[0], &c, 1);
  } while (n < 0 && errno == EINTR);
  close(p[0]);
  if (n == 1) return 0;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 1;
}

void Master::reportStarted() {
  if (start_report_fd >= 0) {
    char c = 1;
    if (write(start_report_fd, &c, 1) != 1) {
      // The starting command has gone; nothing waits for the news.
    }
    close(start_report_fd);
    start_report_fd = -1;
  }
  if (start_stderr_fd >= 0) {
    close(start_stderr_fd);
    start_stderr_fd = -1;
  }
}

void Master::startFailure(int rc, const char* why) {
  dprintfx(D_ALWAYS, "%s", why);
  // Before the log file takes over the line is on the terminal already.
  if (!served && log_ready && start_stderr_fd >= 0) {
    std::string line = std::string("Morv_master: ") + why;
    if (write(start_stderr_fd, line.data(), line.size()) < 0) {
      // The starting command's terminal has gone.
    }
  }
  failed_start = true;
  sigShutdown(rc);
}

int Master::main(int argc, char** argv) {
  if (getuid() != 0 && geteuid() != 0) {
    dprintfx(D_ALWAYS, "The %s binary must be owned by root and have its set-user-id bit set.\n", myName());
    char text[512];
    snprintf(text, sizeof text, "%s owner must be root, and set-user-id bit set. Exiting.",
             argc > 0 && argv[0] != nullptr ? argv[0] : myName());
    masterErrorLog(kErrorLogConfig, text);
    return 1;
  }
  return MvNetProcess::main(argc, argv);
}

void Master::usage() {
  dprintfx(D_ALWAYS | D_CATALOG, 23, 4, "Usage: %s [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n", myName());
  NetProcess::exit(1);
}

int Master::initialize(int argc, char** argv) {
  int rc = MvNetProcess::initialize(argc, argv);
  if (rc != 0) return rc;
  dprintfx(D_DAEMON, "Entering Master::initialize\n");
  drain_startd = 0;
  MasterOptions o;
  if (parseMasterOptions(argc, argv, &o) != OPTIONS_OK) {
    usage();
    return 1;
  }
  if (o.version) {
    Printer::setDefPrinter(new MvPrinter(new PrinterToStdout()));
    printVersionLine(myName());
    NetProcess::exit(0);
    return 0;
  }
  if (o.check) {
    // Problems are listed one a line; a configuration with any fails.
    set_dynamic_adapters();
    int problems = checkConfig(nullptr);
    clear_dynamic_adapters();
    NetProcess::exit(problems == 0 ? 0 : 1);
    return problems == 0 ? 0 : 1;
  }
  core_dir = o.core_dir;
  FullVersion = o.full_version;
  drain_startd = o.drain_startd;
  NotFlag = o.not_start;
  Master_Recycle = o.recycle;
  TermLog = o.term_log;
  quietmode = o.quiet;
  fillCommandTable();
  dprintfx(D_DAEMON, "Leaving Master::initialize\n");
  return 0;
}

int Master::netprocessStreamPort() {
  std::shared_ptr<const MasterSettings> s = settings();
  return s ? s->stream_port : 9616;
}

int Master::netprocessDgramPort() {
  std::shared_ptr<const MasterSettings> s = settings();
  return s ? s->dgram_port : 9617;
}

std::shared_ptr<const MasterSettings> Master::settings() {
  std::lock_guard<std::mutex> hold(settings_lock);
  return settings_;
}

std::shared_ptr<const ConfigData> Master::configData() {
  std::lock_guard<std::mutex> hold(settings_lock);
  return config_data;
}

DaemonSettings Master::daemonSettings(int index) {
  std::shared_ptr<const MasterSettings> s = settings();
  if (!s || index < 0 || index > STARTER) return DaemonSettings();
  return s->daemons[index];
}

void Master::form_logfilename(string& name) { name = MasterLog; }
const char* Master::get_debugflags() { return debug_flags.c_str(); }
int Master::get_max_log_size() {
  std::shared_ptr<const MasterSettings> s = settings();
  return s ? s->max_log_size : 65536;
}
int Master::get_max_logbuffer_size() {
  std::shared_ptr<const MasterSettings> s = settings();
  return s ? s->max_logbuffer_size : 0;
}
int Master::get_trunc_on_open() {
  std::shared_ptr<const MasterSettings> s = settings();
  return s ? s->trunc_on_open : 0;
}

// Loopback is the local machine; any other address must be a machine of
// the configuration in force.
Machine* Master::findPeerMachine(const string& address) {
  std::shared_ptr<const ConfigData> cfg;
  {
    std::lock_guard<std::mutex> hold(settings_lock);
    cfg = config_data;
  }
  if (address == "127.0.0.1" || address == "::1" || address == "local") {
    Machine* local = getLocalMachine();
    return local != nullptr ? local : NetProcess::findPeerMachine(address);
  }
  if (!cfg) return nullptr;
  const ConfigStanza* st = cfg->machineByAddress(address.c_str());
  if (st == nullptr) return nullptr;
  return NetProcess::findPeerMachine(address);
}

void Master::startThreads() {
  std::shared_ptr<const MasterSettings> s = settings();
  if (stopping() || !s) return;
  // One read hold per listener; each listener's open result gives its hold
  // back, and the write request below waits for both.
  // A configuration from the database adds the configuration service.
  bool db = dbConfigured();
  int listeners = db ? 3 : 2;
  listening_count = new Semaphore(1, listeners, SEM_DEFAULT);
  dprintfx(D_LOCK,
           "LOCK: (%s) Initialized lock listening_count as held for read by %d readers.  Current state is %s, %d "
           "shared locks\n",
           __PRETTY_FUNCTION__, listeners, listening_count->state(), listening_count->reader_count());
  streamListenInfo.setService(s->stream_port, string("Morv_master"));
  dgramListenInfo.setService(s->dgram_port, string("Morv_master"));
  // Several masters may share one machine in tests and simulations, each
  // on the address of its own machine.
  if (s->machine_address.length() > 0) {
    streamListenInfo.setBindAddress(s->machine_address);
    dgramListenInfo.setBindAddress(s->machine_address);
  }
  if (startStreamConnectionThread(&streamListenInfo) != 0) handleOpenReturn(-1);
  if (startDgramConnectionThread(&dgramListenInfo) != 0) handleOpenReturn(-1);
  if (db) {
    startConfigConnectionThread();
    startGetConfigFromDBThread();
  }
  MV_WRITE_LOCK(*listening_count, "listening_count");
  MV_RELEASE_LOCK(*listening_count, "listening_count");
  Semaphore* done = listening_count;
  listening_count = nullptr;
  delete done;
  if (stopping() || shuttingDown()) return;
  dprintfx(D_ALWAYS, "%s: Serving on port %d.\n", myName(), streamListenInfo.boundPort());

  // The restart budget's clock runs from the first start on.
  theRestartTimer.start("RestartTimer");
  theRestartTimer.update_interval(RestartInterval);
  armScheddHostTimer(false);
  moveDaemons();
  if (shuttingDown()) return;
  if (RESD_state == 2) theScheddHostTimer.wakeup();
  fs_first_pass();
  served = true;
  if (!NotFlag) reportStarted();
}

void Master::handleOpenReturn(int rc) {
  Semaphore* l = listening_count;
  if (rc != 0) {
    // The failure is recorded before the hold goes back, so that the start-up
    // waiting for every listener sees it and starts no daemon.
    char why[256];
    snprintf(why, sizeof why, "A listener on port %d could not be opened; Morvane will be terminated.\n",
             pthread_equal(pthread_self(), dgramListenInfo.threadId())          ? dgramListenInfo.port()
             : pthread_equal(pthread_self(), configStreamListenInfo.threadId()) ? configStreamListenInfo.port()
                                                                                : streamListenInfo.port());
    startFailure(1, why);
  }
  if (l != nullptr && l->reader_count() > 0) MV_RELEASE_LOCK(*l, "listening_count");
}

void Master::wakeUpListenSockets() {
  NetProcess::wakeUpListenSockets();
  streamListenInfo.wakeUpListenThread();
  dgramListenInfo.wakeUpListenThread();
  configStreamListenInfo.wakeUpListenThread();
}

void Master::waitForListenSockets() {
  NetProcess::waitForListenSockets();
  streamListenInfo.waitTillInactive();
  dgramListenInfo.waitTillInactive();
  configStreamListenInfo.waitTillInactive();
}
