// Starting, watching and restarting one daemon of the node.

#include "master/daemon_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "lib/thread/thread.h"
#include "lib/util/dprintf.h"
#include "master/error_log.h"

namespace {

// The name of each daemon: argument 0 of its child and its thread's name.
const char* const kDaemonNames[] = {
    "Morv_CM",        "Morv_schedd",       "Morv_startd",    "Morv_kbdd",
    "Morv_region_mgr", "Morv_resource_mgr", "Morv_qryhelper", "Morv_starter",
};

// Adds two things to the base class: validation also covers the starter, and each read of the
// settings picks up the drain flag that becomes "-d" in the argument vector.
class StartdProcess : public DaemonProcess {
 public:
  StartdProcess(int index, DaemonHost* host) : DaemonProcess(index, host) {}
  int validate() override {
    int rc = DaemonProcess::validate();
    if (rc != 1) return rc;
    // The startd cannot run without its starter.
    DaemonProcess* starter = DaemonProcess::allocateDaemonProcess(STARTER, _host);
    rc = starter->validate();
    // Deleted directly because no reference was ever taken: rel_ref() would lower the count from 0
    // to -1 and delete nothing.
    delete starter;
    return rc;
  }

 protected:
  // Reached through the virtual call in DaemonProcess::validate(), so a revalidation refreshes the
  // drain flag too; a running child keeps its old arguments until the next spawn().
  void configParms() override {
    DaemonProcess::configParms();
    _start_drained = _host->drainStartd();
  }
};

}  // namespace

DaemonProcess* DaemonProcess::allocateDaemonProcess(int index, DaemonHost* host) {
  // Keeps the index inside kDaemonNames, which the constructor reads unchecked: STARTER (7) is its
  // last entry.
  if (index < 0 || index > STARTER || host == nullptr) return nullptr;
  if (index == STARTD) return new StartdProcess(index, host);
  return new DaemonProcess(index, host);
}

DaemonProcess::DaemonProcess(int index, DaemonHost* host)
    : _host(host), _index(index), _name(kDaemonNames[index]), _lock(1, 0, SEM_DEFAULT) {}

DaemonProcess::~DaemonProcess() {
  // A waiter of a daemon that is going away is not left blocked.
  postEnded();
}

// The place of "-C" depends on the daemon, and 'drained' counts for the startd alone. A drained
// startd with "/cores" and "/comm" gets "-f -d -C /cores -c /comm"; a schedd with the same values
// gets "-f -c /comm -C /cores".
std::vector<string> DaemonProcess::argumentVector(int index, const string& name, const string& comm,
                                                  const string& coredump_dir, int drained) {
  std::vector<string> v;
  v.push_back(name);
  v.push_back(string("-f"));
  if (index == STARTD) {
    if (drained) v.push_back(string("-d"));
    if (coredump_dir.length() > 0) {
      v.push_back(string("-C"));
      v.push_back(coredump_dir);
    }
    v.push_back(string("-c"));
    v.push_back(comm);
  } else {
    v.push_back(string("-c"));
    v.push_back(comm);
    if (coredump_dir.length() > 0) {
      v.push_back(string("-C"));
      v.push_back(coredump_dir);
    }
  }
  return v;
}

// Overwrites every setting, including the "/tmp" default of _coredumpdir. New values reach a child
// at its next start, while a new restart budget already counts at the next end.
void DaemonProcess::configParms() {
  _comm_directory = _host->daemonCommDirectory();
  _restarts_per_hour = _host->restartsPerHour();
  DaemonSettings s = _host->daemonSettings(_index);
  _executable = s.program;
  _log = s.log;
  _coredumpdir = s.coredump_dir;
}

// Stops at the first failing check, so one problem is reported per call. The settings just read
// stay in the object even when the result is -1.
int DaemonProcess::validate() {
  configParms();
  char text[1024];
  if (_executable.length() == 0) {
    snprintf(text, sizeof text, "%s not specified in config file.", _name.c_str());
    masterErrorLog(kErrorLogConfig, text);
    dprintfx(D_ALWAYS, "%s\n", text);
    return -1;
  }
  errno = 0;
  int rc = access(_executable.c_str(), X_OK);
  // A relative path is refused even if access() found it; errno is then still the 0 set above, and
  // the trace shows rc as -1.
  if (rc != 0 || _executable.c_str()[0] != '/') {
    // Saved at once, since the formatting and logging below may change errno.
    int err = errno;
    snprintf(text, sizeof text, "%s=%s: cannot execute.", _name.c_str(), _executable.c_str());
    masterErrorLog(kErrorLogConfig, text);
    dprintfx(D_ALWAYS, "%s accessx rc = %d, errno = %d\n", text, rc != 0 ? rc : -1, err);
    return -1;
  }
  if (_log.length() == 0) {
    snprintf(text, sizeof text, "%s log not specified in config file.", _name.c_str());
    masterErrorLog(kErrorLogConfig, text);
    dprintfx(D_ALWAYS, "%s\n", text);
    return -1;
  }
  return 1;
}

int DaemonProcess::spawn() {
  argv_text = argumentVector(_index, _name, _comm_directory, _coredumpdir, _start_drained);
  argv_ptrs.clear();
  // These pointers refer to the strings in argv_text, so that vector must not change until the
  // child has used them; both are members for that reason.
  for (string& a : argv_text) argv_ptrs.push_back(const_cast<char*>(a.c_str()));
  argv_ptrs.push_back(nullptr);
  int rc = spawnv(_executable.c_str(), argv_ptrs.data());
  if (rc >= 0) _starts.fetch_add(1);
  return rc;
}

void DaemonProcess::exec_failure() {
  // In the child of a threaded process: only async-signal-safe calls.
  char buf[512];
  int n = snprintf(buf, sizeof buf, "Error: exec of %s process failed, errno = %d.\n", _name.c_str(), errno);
  if (n > 0) {
    ssize_t w = write(2, buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
    (void)w;
  }
}

void DaemonProcess::terminated() { postEnded(); }

// The flag is set under the mutex, so a waiter about to block cannot miss it. It stays set until
// resetEnded(), and later waiters return at once.
void DaemonProcess::postEnded() {
  std::lock_guard<std::mutex> hold(end_mtx);
  ended = true;
  end_cv.notify_all();
}

void DaemonProcess::resetEnded() {
  std::lock_guard<std::mutex> hold(end_mtx);
  ended = false;
}

// Returns the flag itself, not whether time ran out: with 0 ms it merely polls the event.
bool DaemonProcess::waitEnded(int ms) {
  std::unique_lock<std::mutex> hold(end_mtx);
  return end_cv.wait_for(hold, std::chrono::milliseconds(ms), [this] { return ended; });
}

void DaemonProcess::waitEnded() {
  std::unique_lock<std::mutex> hold(end_mtx);
  end_cv.wait(hold, [this] { return ended; });
}

int DaemonProcess::get_ref(const char* label) {
  std::lock_guard<std::mutex> hold(ref_lock);
  int n = ++ref_count;
  dprintfx(D_REFCOUNT, "%s : %s reference count incremented to %d\n", label != nullptr ? label : "",
           _name.c_str(), n);
  return n;
}

// Whoever brings the count to 0 deletes the object, so a caller must not touch it after giving up
// its reference.
int DaemonProcess::rel_ref(const char* label) {
  int n;
  {
    // The trace reads the name: no other holder may delete the object
    // meanwhile.
    std::lock_guard<std::mutex> hold(ref_lock);
    n = --ref_count;
    dprintfx(D_REFCOUNT, "%s : %s reference count decremented to %d\n", label != nullptr ? label : "",
             _name.c_str(), n);
    // Notified while the lock is held: once it is released, another holder may drop the last
    // reference and destroy ref_cv.
    ref_cv.notify_all();
  }
  if (n == 0) delete this;
  return n;
}

// The caller must hold a reference of its own, or the object could be deleted during the wait.
bool DaemonProcess::waitSoleReference(int ms) {
  std::unique_lock<std::mutex> hold(ref_lock);
  return ref_cv.wait_for(hold, std::chrono::milliseconds(ms), [this] { return ref_count <= 1; });
}

int DaemonProcess::display_ref() {
  std::lock_guard<std::mutex> hold(ref_lock);
  return ref_count;
}

pid_t DaemonProcess::runningPid() {
  mtx.lock();
  pid_t p = running ? pid : -1;
  mtx.unlock();
  return p;
}

int DaemonProcess::signal(int sig) {
  // Only a child that has not been reaped is signalled: a reaped child's
  // process id may already belong to another process.
  mtx.lock();
  int rc = -1;
  // The test for a positive pid matters because kill() takes 0 and negative values as process
  // groups.
  if (running && pid > 0) rc = ::kill(pid, sig);
  mtx.unlock();
  return rc;
}

// Needs the write lock because validate() replaces strings that spawn() and runDaemon() read under
// _lock.
int DaemonProcess::revalidate() {
  MV_WRITE_LOCK(_lock, _name.c_str());
  int rc = validate();
  MV_RELEASE_LOCK(_lock, _name.c_str());
  return rc;
}

void DaemonProcess::reconfigDaemon() {
  MV_WRITE_LOCK(_lock, _name.c_str());
  signal(SIGHUP);
  MV_RELEASE_LOCK(_lock, _name.c_str());
}

// Clears the flag and signals under one lock, so the supervising thread cannot start a new child
// in between and sees 0 when this one ends. It does not wait, and no method sets the flag back to
// 1.
void DaemonProcess::stop() {
  MV_WRITE_LOCK(_lock, _name.c_str());
  _runs_here = 0;
  signal(SIGTERM);
  MV_RELEASE_LOCK(_lock, _name.c_str());
}

// Call stop() first: without it, the supervising thread would treat the end as a death and restart
// the child.
void DaemonProcess::stopAndWait(int ms) {
  if (waitEnded(ms > 0 ? ms : 0)) return;
  dprintfx(D_ALWAYS, "%s did not end within %d seconds of SIGTERM; sending SIGKILL.\n", _name.c_str(), ms / 1000);
  MV_WRITE_LOCK(_lock, _name.c_str());
  signal(SIGKILL);
  MV_RELEASE_LOCK(_lock, _name.c_str());
  // Waits without a limit, since a process cannot catch or ignore SIGKILL.
  waitEnded();
}

void DaemonProcess::decrementRestarts() {
  MV_WRITE_LOCK(_lock, _name.c_str());
  // Stops at 0, the value at which runDaemon() mails an obituary again.
  if (_restarts > 0) --_restarts;
  MV_RELEASE_LOCK(_lock, _name.c_str());
}

int DaemonProcess::restarts() {
  MV_READ_LOCK(_lock, _name.c_str());
  int n = _restarts;
  MV_RELEASE_LOCK(_lock, _name.c_str());
  return n;
}

int DaemonProcess::runsHere() {
  MV_READ_LOCK(_lock, _name.c_str());
  int n = _runs_here;
  MV_RELEASE_LOCK(_lock, _name.c_str());
  return n;
}

int DaemonProcess::startDaemonThread() {
  // Taken before the thread exists, so the object outlives the caller's reference; startDaemon()
  // gives it back.
  get_ref("DaemonProcess::startDaemonThread");
  int rc = Thread::start(&DaemonProcess::startDaemon, this, 0, _name.c_str());
  if (rc < 0) {
    dprintfx(D_ALWAYS, "Cannot start new %s thread. rc = %d\n", _name.c_str(), rc);
    // Comes after the trace, because this release may delete the object and its name.
    rel_ref("DaemonProcess::startDaemonThread");
    return -1;
  }
  return 0;
}

void DaemonProcess::startDaemon(void* self) {
  DaemonProcess* d = static_cast<DaemonProcess*>(self);
  daemon_term_rc rc = d->runDaemon();
  if (rc == RESTARTS_EXCEEDED) d->_host->mail_exceeded_restarts_per_hour(d->_name.c_str());
  if (rc != MASTER_DIRECTED_TERMINATION) d->_host->daemonGaveUp(d->_name, rc);
  // Must stay the last use of 'd', which may be deleted here.
  d->rel_ref("DaemonProcess::startDaemon");
}

// Each round starts a child under the write lock, waits for its end unlocked, then decides under
// the lock whether to go round again. The lock is still held when the loop returns to its top.
daemon_term_rc DaemonProcess::runDaemon() {
  dprintfx(D_DAEMON, "Entering %s\n", __PRETTY_FUNCTION__);
  MV_WRITE_LOCK(_lock, _name.c_str());
  for (;;) {
    if (_runs_here == 0) {
      postEnded();
      MV_RELEASE_LOCK(_lock, _name.c_str());
      dprintfx(D_DAEMON, "Leaving %s\n", __PRETTY_FUNCTION__);
      return MASTER_DIRECTED_TERMINATION;
    }
    // Reset before the start: a child that ends at once posts the event, and a later reset would
    // erase it and leave the wait below blocked.
    resetEnded();
    int rc = spawn();
    if (rc < 0) {
      dprintfx(D_ALWAYS, "Cannot spawn new %s Process\n", _name.c_str());
      // No child will post the event that was just reset, so a stopAndWait() would otherwise hang.
      postEnded();
      MV_RELEASE_LOCK(_lock, _name.c_str());
      dprintfx(D_DAEMON, "Leaving %s\n", __PRETTY_FUNCTION__);
      return INSUFFICIENT_MEMORY;
    }
    dprintfx(D_ALWAYS, "%s started, pid = %d\n", _name.c_str(), rc);
    char text[512];
    snprintf(text, sizeof text, "Started %s, pid and pgroup = %d", _name.c_str(), rc);
    masterErrorLog(kErrorLogStart, text);
    // Released for the whole life of the child, so that stop(), reconfigDaemon() and revalidate()
    // can get in.
    MV_RELEASE_LOCK(_lock, _name.c_str());

    waitEnded();
    int status = waitStatus();
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;

    MV_READ_LOCK(_lock, _name.c_str());
    // Decided before the counter rises, so only the first end of a series is mailed; a directed
    // stop or a SIGKILL mails nothing.
    const bool mail = _runs_here == 1 && !killed && _restarts == 0;
    // A reconfiguration may read the settings again meanwhile.
    const string program = _executable;
    const string log = _log;
    MV_RELEASE_LOCK(_lock, _name.c_str());
    if (mail) _host->obituary(status, _name, program, log);

    MV_WRITE_LOCK(_lock, _name.c_str());
    // Checked again, as a stop may have come during the mail; a directed stop uses none of the
    // budget.
    if (_runs_here == 0) {
      MV_RELEASE_LOCK(_lock, _name.c_str());
      dprintfx(D_DAEMON, "Leaving %s\n", __PRETTY_FUNCTION__);
      return MASTER_DIRECTED_TERMINATION;
    }
    if (WIFEXITED(status)) {
      dprintfx(D_ALWAYS, "\"%s (configured as %s)\" on \"%s\" exited with status %d, attempting to restart.\n",
               _name.c_str(), _executable.c_str(), _host->machineName().c_str(), WEXITSTATUS(status));
    } else {
      dprintfx(D_ALWAYS, "\"%s\" on \"%s\" died due to signal %d, attempting to restart\n", _name.c_str(),
               _host->machineName().c_str(), WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    snprintf(text, sizeof text, "The %s (process %d) died.\n", _name.c_str(), static_cast<int>(getpid()));
    masterErrorLog(kErrorLogDeath, text);
    _restarts += 1;
    // With a budget of 2 the counter goes 1, 2, 3 and the third end gives up, after three starts.
    if (_restarts > _restarts_per_hour) {
      MV_RELEASE_LOCK(_lock, _name.c_str());
      dprintfx(D_DAEMON, "Leaving %s\n", __PRETTY_FUNCTION__);
      return RESTARTS_EXCEEDED;
    }
  }
}
