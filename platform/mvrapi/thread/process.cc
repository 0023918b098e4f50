// The process manager: forks and executes children, reaps them on SIGCHLD
// and tells their owners.
#include "lib/thread/process.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "lib/thread/sync_event.h"
#include "lib/thread/thread.h"
#include "lib/util/dprintf.h"

namespace {

// Guards Process::wait_list and the registration of children. Held across
// fork, so that a child that ends at once is already on the list when the
// reaper looks.
std::mutex list_mtx;
std::mutex init_mtx;  // guards ProcessMgr::did_init

thread_local bool on_reaper = false;  // the calling thread is telling owners

ProcessMgr default_process_manager;

constexpr int kMaxDescriptors = 256;

void sigchld_handler(int) { ProcessMgr::reap(); }

// In the child, before exec: only async-signal-safe calls.
void close_from(int first) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0) == 0) return;
#endif
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = first; fd < max; ++fd) close(fd);
}

int arrange_descriptors(int count, const int* from) {
  int tmp[kMaxDescriptors];
  for (int i = 0; i < count; ++i) {
    tmp[i] = -1;
    if (from[i] >= 0 && (tmp[i] = fcntl(from[i], F_DUPFD_CLOEXEC, count)) < 0) return -1;
  }
  for (int i = 0; i < count; ++i) {
    if (tmp[i] >= 0) {
      if (dup2(tmp[i], i) < 0) return -1;
    } else {
      close(i);
    }
  }
  close_from(count);
  return 0;
}

}  // namespace

ProcessMgr* ProcessQueuedInterrupt::process_manager = &default_process_manager;
Process* Process::wait_list = nullptr;

void ProcessMgr::init() {
  std::lock_guard<std::mutex> l(init_mtx);
  if (did_init) return;
  did_init = 1;
  Thread::register_signal_handler(SIGCHLD, sigchld_handler);
}

int ProcessMgr::spawn(Process* p) {
  lock();
  int rc = fork(p);
  unlock();
  return rc;
}

int ProcessMgr::fork(Process* p) {
  ProcessArgs* a = p->_args;
  if (a == nullptr || a->_command == nullptr || a->_command[0] != '/' || a->_arg_array == nullptr ||
      a->_descriptor_count > kMaxDescriptors ||
      (a->_descriptor_count > 0 && a->_descriptor_array == nullptr)) {
    dprintfx(D_ALWAYS, "%s: refusing to start \"%s\": an absolute program path and an argument "
             "vector are required\n", __PRETTY_FUNCTION__,
             a != nullptr && a->_command != nullptr ? a->_command : "");
    if (a != nullptr) a->_spawn_rc = -1;
    p->init_failure();
    return -1;
  }
  std::unique_lock<std::mutex> l(list_mtx);
  // The child starts with every signal blocked: one sent to it before
  // its handlers are the default ones (a stop right after the start) stays
  // pending and then has its default effect, instead of running the
  // parent's handler in the child and being lost there.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child: a copy of one thread of a threaded process, so nothing
    // here may allocate or take a lock.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) {
      if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (a->_descriptor_count >= 0 && arrange_descriptors(a->_descriptor_count, a->_descriptor_array) != 0)
      _exit(127);
    if (p->set_ids) {
      if (setgroups(static_cast<size_t>(p->child_ngroups), p->child_groups) != 0 ||
          setgid(p->child_gid) != 0 || setuid(p->child_uid) != 0)
        _exit(127);
    }
    p->initialize();
    p->execIt();
    p->exec_failure();
    _exit(127);
  }
  int err = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) {
    l.unlock();
    a->_spawn_rc = -1;
    char buf[128];
    dprintfx(D_ALWAYS, "%s: fork failed for \"%s\": %s\n", __PRETTY_FUNCTION__, a->_command,
             strerror_r(err, buf, sizeof buf));
    p->init_failure();
    return -1;
  }
  p->mtx.lock();
  p->pid = pid;
  p->running = 1;
  p->wait_status = 0;
  p->mtx.unlock();
  bool listed = false;
  for (Process* q = Process::wait_list; q != nullptr && !listed; q = q->wait_next) listed = q == p;
  if (!listed) {
    p->wait_next = Process::wait_list;
    Process::wait_list = p;
  }
  a->_spawn_rc = pid;
  return pid;
}

void ProcessMgr::post(Process* p) {
  SynchronizationEvent* ev = p->_args != nullptr ? p->_args->_sync_event : nullptr;
  p->terminated();
  p->mtx.lock();
  p->posting = 0;
  p->cond.broadcast();
  p->mtx.unlock();
  // 'p' may be gone from here on.
  if (ev != nullptr) ev->post_ready();
}

void ProcessMgr::reap() {
  Process* ended = nullptr;
  {
    std::lock_guard<std::mutex> l(list_mtx);
    for (Process** q = &Process::wait_list; *q != nullptr;) {
      Process* p = *q;
      int status = 0;
      pid_t r = waitpid(p->pid, &status, WNOHANG);
      if (r == p->pid || (r < 0 && errno == ECHILD)) {
        // ECHILD: someone else reaped it; its owner must not wait forever.
        p->mtx.lock();
        p->wait_status = r == p->pid ? status : -1;
        p->running = 0;
        p->posting = 1;
        p->mtx.unlock();
        *q = p->wait_next;
        p->wait_next = ended;
        ended = p;
      } else {
        q = &p->wait_next;
      }
    }
  }
  // Oldest first is not promised; each owner is told once.
  on_reaper = true;
  while (ended != nullptr) {
    Process* p = ended;
    ended = p->wait_next;  // read before the owner may delete 'p'
    p->wait_next = nullptr;
    ProcessQueuedInterrupt::process_manager->post(p);
  }
  on_reaper = false;
}

Process::Process()
    : pid(-1), _args(nullptr), cond(mtx), running(0), wait_status(0), posting(0),
      code(process_manager->initial_code()), set_ids(0), child_uid(0), child_gid(0),
      child_ngroups(0), wait_next(nullptr) {}

Process::~Process() {
  {
    std::lock_guard<std::mutex> l(list_mtx);
    for (Process** q = &wait_list; *q != nullptr; q = &(*q)->wait_next) {
      if (*q == this) {
        *q = wait_next;
        break;
      }
    }
  }
  mtx.lock();
  while (posting && !on_reaper) cond.wait();
  mtx.unlock();
  delete _args;
}

int Process::spawnv(const char* path, char* const* argv) { return spawnv(nullptr, path, argv); }

int Process::spawnv(SynchronizationEvent* event, const char* path, char* const* argv) {
  mtx.lock();
  while (posting && !on_reaper) cond.wait();
  bool busy = running != 0;
  mtx.unlock();
  if (busy) return -1;  // one child at a time: the running one is still watched
  delete _args;
  _args = new ProcessArgs(SPAWNV, event, -1, nullptr, path, argv, nullptr);
  return process_manager->spawn(this);
}

int Process::set_credentials(uid_t uid, gid_t gid, const gid_t* groups, int ngroups) {
  if (ngroups < 0 || ngroups > static_cast<int>(sizeof child_groups / sizeof child_groups[0]) ||
      (ngroups > 0 && groups == nullptr))
    return -1;
  child_uid = uid;
  child_gid = gid;
  child_ngroups = ngroups;
  for (int i = 0; i < ngroups; ++i) child_groups[i] = groups[i];
  set_ids = 1;
  return 0;
}

int Process::wait() {
  mtx.lock();
  while (running || posting) cond.wait();
  int rc = pid < 0 ? -1 : wait_status;
  mtx.unlock();
  return rc;
}

void Process::execIt() {
  ProcessArgs* a = _args;
  switch (a->_spawn_type) {
    case SPAWNVE:
    case SPAWNPENV:
      if (a->_env_array != nullptr) {
        execve(a->_command, a->_arg_array, a->_env_array);
        return;
      }
      break;
    default:
      break;
  }
  // The path is absolute, so a path search would find the same program.
  execv(a->_command, a->_arg_array);
}
