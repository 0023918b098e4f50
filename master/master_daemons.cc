// The daemon table: which daemons run on this node, starting, stopping and
// reconfiguring them to match, stopping all of them, and the restart
// budget's refill.

#include <unistd.h>

#include <cstdlib>

#include "lib/util/dprintf.h"
#include "master/master.h"

namespace {

// Keeps the node's table of daemon records in step with the settings. runnableDaemons sets a flag
// for each slot that should run, and startStopReconfig compares those flags with the table under
// daemon_list_lock, starting, stopping or reconfiguring slot by slot. A record taken out of the
// table moves with its reference into a vector, and stopChildrenWait waits for it and drops that
// reference once the lock is free. moveDaemons runs the whole sequence, taking shutting_down_lock
// before daemon_list_lock.
bool qryhelperEnabled() {
  const char* v = getenv("QRYHELPER_ENABLED");
  return v != nullptr && atoi(v) == 1;
}

}  // namespace

// Without settings the flags are all cleared and the *_runs_here members keep their former values.
void Master::runnableDaemons(int runs[MAX_DAEMON_COUNT]) {
  std::shared_ptr<const MasterSettings> s = settings();
  if (!s) {
    for (int i = 0; i < MAX_DAEMON_COUNT; ++i) runs[i] = 0;
    return;
  }
  ::runnableDaemons(*s, qryhelperEnabled(), runs);
  const char* f = __PRETTY_FUNCTION__;
  if (runs[CM]) dprintfx(D_DAEMON, "%s - CM_runs_here = true\n", f);
  if (runs[QRYHELPER]) dprintfx(D_DAEMON, "%s - Qryhelper_runs_here = true\n", f);
  if (runs[RESD]) dprintfx(D_DAEMON, "%s - RESD_runs_here = true\n", f);
  dprintfx(D_DAEMON, "%s - Startd_runs_here = %s\n", f, runs[STARTD] ? "true" : "false");
  dprintfx(D_DAEMON, "%s - Schedd_runs_here = %s\n", f, runs[SCHEDD] ? "true" : "false");
  dprintfx(D_DAEMON, "%s - Kbdd_runs_here = %s\n", f, runs[KBDD] ? "true" : "false");
  dprintfx(D_DAEMON, "%s - RegMgr_runs_here = %s\n", f, runs[REGMGR] ? "true" : "false");
  CentralManager_runs_here = runs[CM];
  ResourceManager_runs_here = runs[RESD];
  RegMgr_runs_here = runs[REGMGR];
}

// Checks the wanted daemons on temporary records and leaves the table alone. The first result
// other than 1 is kept: 1, -1, 0 gives -1.
int Master::validateRunnableDaemons() {
  int runs[MAX_DAEMON_COUNT];
  runnableDaemons(runs);
  int rc = 1;
  for (int i = 0; i < MAX_DAEMON_COUNT; ++i) {
    if (!runs[i]) continue;
    DaemonProcess* d = DaemonProcess::allocateDaemonProcess(i, this);
    d->get_ref("Master::validateRunnableDaemons");
    int v = d->validate();
    d->rel_ref("Master::validateRunnableDaemons");
    if (rc == 1) rc = v;
  }
  return rc;
}

int Master::startStopReconfig(const int runs[MAX_DAEMON_COUNT], std::vector<DaemonProcess*>& stopped) {
  int rc = 1;
  MV_WRITE_LOCK(daemon_list_lock, "daemon_list_lock");
  for (int i = 0; i < MAX_DAEMON_COUNT; ++i) {
    DaemonProcess* d = daemon_processes[i];
    int v = 1;
    if (d == nullptr && runs[i]) {
      d = DaemonProcess::allocateDaemonProcess(i, this);
      d->get_ref("Master::startStopReconfig");
      v = d->validate();
      if (v == 1) {
        // The record enters the table only after it validated, and stays there under -n too, so
        // the next pass takes the revalidate branch for this slot.
        daemon_processes[i] = d;
        if (NotFlag) {
          dprintfx(D_ALWAYS, "NOT Starting \"%s\" because the -n option was specified.\n", d->executable().c_str());
        } else if (d->startDaemonThread() != 0) {
          // No thread for a daemon: the process cannot go on.
          MV_RELEASE_LOCK(daemon_list_lock, "daemon_list_lock");
          ::_exit(1);
        }
      } else {
        // Dropping the reference leaves the slot empty, so a later pass allocates and validates
        // afresh.
        d->rel_ref("Master::startStopReconfig");
      }
    } else if (d != nullptr && !runs[i]) {
      d->stop();
      stopped.push_back(d);
      // The table's reference now belongs to the vector; the caller must hand that to
      // stopChildrenWait.
      daemon_processes[i] = nullptr;
    } else if (d != nullptr) {
      v = d->revalidate();
      if (v == 1) d->reconfigDaemon();
    }
    if (rc == 1) rc = v;
  }
  MV_RELEASE_LOCK(daemon_list_lock, "daemon_list_lock");
  return rc;
}

void Master::stopChildrenWait(std::vector<DaemonProcess*>& stopped) {
  std::shared_ptr<const MasterSettings> s = settings();
  // stop_wait is in seconds: 10 gives 10000 ms, and missing settings give 30000 ms.
  const int wait_ms = (s ? s->stop_wait : 30) * 1000;
  for (DaemonProcess* d : stopped) {
    d->stopAndWait(wait_ms);
    // Its supervising thread returns at once after the end; a shutdown
    // lets it finish before the process goes.
    d->waitSoleReference(5000);
    d->rel_ref("Master::stopChildrenWait");
  }
  stopped.clear();
}

int Master::moveDaemons() {
  int rc = 1;
  std::vector<DaemonProcess*> stopped;
  // The communication directory is checked (and a bad one reported and
  // the master stopped) before any lock is taken.
  if (commDirectory().length() == 0) return -1;
  // Held over the whole pass, so that a writer of this lock cannot change the shutdown state
  // between the test and the table change.
  MV_READ_LOCK(shutting_down_lock, "shutting_down_lock");
  if (shutting_down == SHUTDOWN_NOT_ACTIVE) {
    int runs[MAX_DAEMON_COUNT];
    runnableDaemons(runs);
    rc = startStopReconfig(runs, stopped);
  }
  MV_RELEASE_LOCK(shutting_down_lock, "shutting_down_lock");
  // Waiting may take the full stop time for each daemon, so both locks are released first.
  stopChildrenWait(stopped);
  if (rc < 0) {
    dprintfx(D_ALWAYS, "Morvane will be terminated.\n");
    // Counts as a failed start only if the master has not served yet.
    failed_start = !served;
    sigShutdown(1);
  }
  return rc;
}

void Master::terminateDaemons() {
  std::vector<DaemonProcess*> stopped;
  MV_WRITE_LOCK(daemon_list_lock, "daemon_list_lock");
  for (int i = 0; i < MAX_DAEMON_COUNT; ++i) {
    DaemonProcess* d = daemon_processes[i];
    if (d == nullptr) continue;
    d->stop();
    stopped.push_back(d);
    daemon_processes[i] = nullptr;
  }
  MV_RELEASE_LOCK(daemon_list_lock, "daemon_list_lock");
  stopChildrenWait(stopped);
}

void Master::decrementRestartCounts() {
  MV_READ_LOCK(daemon_list_lock, "daemon_list_lock");
  for (DaemonProcess* d : daemon_processes) {
    if (d != nullptr) d->decrementRestarts();
  }
  MV_RELEASE_LOCK(daemon_list_lock, "daemon_list_lock");
}

DaemonProcess* Master::daemonAt(int index) {
  if (index < 0 || index >= MAX_DAEMON_COUNT) return nullptr;
  // The reference is taken under the lock, before another thread can empty the slot and drop the
  // table's own. The caller must release it.
  MV_READ_LOCK(daemon_list_lock, "daemon_list_lock");
  DaemonProcess* d = daemon_processes[index];
  if (d != nullptr) d->get_ref("Master::daemonAt");
  MV_RELEASE_LOCK(daemon_list_lock, "daemon_list_lock");
  return d;
}
