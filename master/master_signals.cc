// The master's signals and the commands that do the same: the orderly
// shutdown (SIGTERM, SIGQUIT), stopping and restarting every daemon
// (SIGINT), rereading the configuration (SIGHUP), passing SIGUSR2 on,
// recycling the master by executing it again, and the process's end.
// Signal hooks run on the framework's signal thread, which also reaps the
// children, so every hook that waits for children hands its work to a
// thread of its own.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/thread/thread.h"
#include "lib/util/dprintf.h"
#include "lib/util/printer.h"
#include "master/failover_host.h"
#include "master/master.h"

void Master::set_sigs() {
  registerSignal(SIGHUP);
  registerSignal(SIGINT);
  registerSignal(SIGQUIT);
  registerSignal(SIGTERM);
  registerSignal(SIGUSR2);
  Thread::ignore_signal(SIGPIPE);
}

void Master::handleSigterm() {
  dprintfx(D_ALWAYS, "Received SIGTERM, shutting down master...\n");
  sigShutdown(0);
}

void Master::handleSigquit() {
  dprintfx(D_ALWAYS, "Received SIGQUIT, shutting down master...\n");
  sigShutdown(0);
}

void Master::shutdownCmd() {
  dprintfx(D_ALWAYS, "Master shutting down now.\n");
  sigShutdown(0);
}

void Master::handleSigint() {
  dprintfx(D_ALWAYS, "Received SIGINT. Killing and restarting all daemons...\n");
  int rc = Thread::start(&Master::sigintShutdownRestart, this, 1, "shutdown-restart");
  if (rc < 0) {
    dprintfx(D_ALWAYS, "Cannot start new shutdown-restart thread. rc = %d\n", rc);
    ::_exit(1);
  }
}

void Master::handleSighup() {
  dprintfx(D_ALWAYS, "Received SIGHUP. Rereading configuration files...\n");
  int rc = Thread::start(&Master::reconfigThread, this, 1, "reconfig");
  if (rc < 0) {
    dprintfx(D_ALWAYS, "Cannot start new reconfiguration thread. rc = %d\n", rc);
    ::_exit(1);
  }
}

void Master::handleSigusr2() {
  MvNetProcess::handleSigusr2();
  MV_READ_LOCK(daemon_list_lock, "daemon_list_lock");
  for (DaemonProcess* d : daemon_processes) {
    if (d != nullptr) d->signal(SIGUSR2);
  }
  MV_RELEASE_LOCK(daemon_list_lock, "daemon_list_lock");
}

int Master::shuttingDown() {
  MV_READ_LOCK(shutting_down_lock, "shutting_down_lock");
  int s = shutting_down;
  MV_RELEASE_LOCK(shutting_down_lock, "shutting_down_lock");
  return s;
}

void Master::sigShutdown(int rc) {
  MV_WRITE_LOCK(shutting_down_lock, "shutting_down_lock");
  const bool first = shutting_down == SHUTDOWN_NOT_ACTIVE;
  if (first) {
    shutdown_rc = rc;
    shutting_down = SHUTDOWN_ACTIVE;
  }
  MV_RELEASE_LOCK(shutting_down_lock, "shutting_down_lock");
  if (!first) return;  // one shutdown; later requests change nothing
  int trc = Thread::start(&Master::startShutdown, this, 1, "shutdown");
  if (trc < 0) {
    dprintfx(D_ALWAYS, "Cannot start new shutdown thread. rc = %d\n", trc);
    ::_exit(1);
  }
}

void Master::startShutdown(void* self) {
  Master* m = static_cast<Master*>(self);
  std::lock_guard<std::mutex> hold(m->reconfig_lock);  // a restart of all daemons finishes first
  m->stopTimers();
  m->modifyTCPreuse();
  m->terminateDaemons();
  m->terminateUserProcesses();
  m->waitForUserProcesses();
  m->shutdown();
}

void Master::sigintShutdownRestart(void* self) {
  Master* m = static_cast<Master*>(self);
  std::lock_guard<std::mutex> hold(m->reconfig_lock);
  if (m->shuttingDown()) return;
  m->modifyTCPreuse();
  m->terminateDaemons();
  m->restoreTCPreuse();
  m->terminateUserProcesses();
  m->moveDaemons();
}

void Master::reconfigThread(void* self) {
  Master* m = static_cast<Master*>(self);
  std::lock_guard<std::mutex> hold(m->reconfig_lock);
  if (m->shuttingDown()) return;
  m->reconfigCmd();
}

void Master::reconfigCmd() {
  reconfig_count += 1;
  if ((MachineType & 0x40) && CM_state == 2) exit_CM_state(0);
  if ((MachineType & 0x1000) && RESD_state == 2) exit_RESD_state(0);
  if ((MachineType & 0x400) && RegMgr_state == 2) exit_RegMgr_state(0);
  showMessageSaveDir = 1;
  comm_directory = string();  // checked again with the new configuration
  if (init_params() != 0) return;
  moveDaemons();
  armScheddHostTimer(false);
}

void Master::stopTimers() {
  theRestartTimer.update_interval(0);
  if (failover_ != nullptr) failover_->stopTimers();
  theScheddHostTimer.update_interval(0);
  stop_fs_monitor();
}

void Master::restart_master() {
  MV_WRITE_LOCK(shutting_down_lock, "shutting_down_lock");
  if (shutting_down != SHUTDOWN_NOT_ACTIVE) {
    MV_RELEASE_LOCK(shutting_down_lock, "shutting_down_lock");
    return;
  }
  shutting_down = SHUTDOWN_ACTIVE;
  MV_RELEASE_LOCK(shutting_down_lock, "shutting_down_lock");
  wakeUpListenSockets();
  waitForListenSockets();
  modifyTCPreuse();
  terminateDaemons();
  restoreTCPreuse();
  terminateUserProcesses();
  if (geteuid() == 0) {
    std::string exec(MasterExec.c_str());
    size_t slash = exec.rfind('/');
    std::string base = slash == std::string::npos ? exec : exec.substr(slash + 1);
    // A master kept in the foreground (by a supervisor or a test) stays
    // there: detaching would hand its work to a new process id.
    char* fg[] = {const_cast<char*>(base.c_str()), const_cast<char*>("-f"), const_cast<char*>("-r"), nullptr};
    char* bg[] = {const_cast<char*>(base.c_str()), const_cast<char*>("-r"), nullptr};
    execv(exec.c_str(), background == 0 ? fg : bg);
  }
  dprintfx(D_ALWAYS, "Error: Exec of \"%s\" on \"%s\" failed - errno = %d. Morvane will be terminated.\n", myName(),
           my_machine.c_str(), errno);
  MV_WRITE_LOCK(shutting_down_lock, "shutting_down_lock");
  shutting_down = SHUTDOWN_NOT_ACTIVE;
  MV_RELEASE_LOCK(shutting_down_lock, "shutting_down_lock");
  sigShutdown(1);
}

void Master::daemonGaveUp(const string& name, daemon_term_rc rc) {
  dprintfx(D_ALWAYS, "%s: supervision of %s ended (%d); Morvane will be terminated.\n", myName(), name.c_str(),
           static_cast<int>(rc));
  sigShutdown(1);
}

void Master::exit(int rc) {
  MV_WRITE_LOCK(shutting_down_lock, "shutting_down_lock");
  if (shutting_down != SHUTDOWN_NOT_ACTIVE) {
    MV_RELEASE_LOCK(shutting_down_lock, "shutting_down_lock");
    dprintfx(D_ALWAYS, "Master::exit() called during shutdown, exiting immediately.\n");
    ::_exit(1);
  }
  shutting_down = SHUTDOWN_ACTIVE;
  shutdown_rc = rc;
  MV_RELEASE_LOCK(shutting_down_lock, "shutting_down_lock");
  shutdown();
}

void Master::shutdown() {
  wakeUpListenSockets();
  restoreTCPreuse();
  Printer* p = Printer::getDefPrinter();
  if (p != nullptr && shutdown_rc != 0) p->dumpLogsToFile();
  dprintfx(D_ALWAYS, "%s: Shutting down (status %d).\n", myName(), shutdown_rc);
  // main() returns the status, then waits for the listener threads and
  // deletes this object: nothing of it is touched after this call.
  NetProcess::exit(shutdown_rc);
}
