// The thread manager: starting named threads, per-thread context, the
// process-wide thread control and the signal thread.
#include "lib/thread/thread.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "lib/util/dprintf.h"

namespace {

// A thread the manager did not start: main before there is an origin, or a
// library's thread.
class ForeignThread : public Thread {
 public:
  // The id -1 sets it apart from the origin, 0, and from started threads, which count from 1.
  ForeignThread() : Thread(-1, "foreign", 0) {}
};

// The calling thread's object; 'owned' when it must be freed at thread end.
struct SelfHolder {
  Thread* self = nullptr;
  bool owned = false;
  // Runs at thread end and frees an object made by self_thread(). Started threads are deleted by
  // run() and the origin is kept.
  ~SelfHolder() {
    if (owned) delete self;
  }
};
thread_local SelfHolder tl_self;

std::mutex origin_mtx;  // guards the creation of the origin thread
std::atomic<int> next_thread_id{1};
pthread_mutex_t control_mtx = PTHREAD_MUTEX_INITIALIZER;  // the thread control

}  // namespace

// Friend-free access to the calling thread's object, created on first use.
static Thread* self_thread();

Thread* Thread::origin_thread = nullptr;
ThreadAttrs Thread::default_attrs;
ThreadList Thread::active_thread_list;
int Thread::thread_limit = 0;

ThreadAttrs::ThreadAttrs() : flags(0) {
  pthread_attr_init(&attr);
  // No one joins these threads; detached, they give back their resources when they end.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
}

ThreadAttrs::~ThreadAttrs() { pthread_attr_destroy(&attr); }

int ThreadList::count() const {
  pthread_mutex_lock(&mtx_);
  int n = count_;
  pthread_mutex_unlock(&mtx_);
  return n;
}

void ThreadList::insert(Thread* t) {
  Link* l = new Link{t, nullptr};
  pthread_mutex_lock(&mtx_);
  l->next = head_;
  head_ = l;
  ++count_;
  pthread_mutex_unlock(&mtx_);
}

// Walks the links by the address of the pointer to each, so the head needs no special case. A
// thread not on the list changes nothing.
void ThreadList::remove(Thread* t) {
  Link* gone = nullptr;
  pthread_mutex_lock(&mtx_);
  for (Link** p = &head_; *p != nullptr; p = &(*p)->next) {
    if ((*p)->t == t) {
      gone = *p;
      *p = gone->next;
      --count_;
      break;
    }
  }
  pthread_mutex_unlock(&mtx_);
  delete gone;
}

Thread::Thread(int id, const char* name, int flags) : id_(id), flags_(flags) {
  if (name == nullptr) name = "";
  strncpy(name_, name, sizeof name_ - 1);
  name_[sizeof name_ - 1] = '\0';
}

Thread::~Thread() {}

static Thread* self_thread() {
  if (tl_self.self == nullptr) {
    tl_self.self = new ForeignThread;
    tl_self.owned = true;
  }
  return tl_self.self;
}

// Makes the calling thread the origin, once; later calls return at the check.
void Thread::initOrigin() {
  std::lock_guard<std::mutex> l(origin_mtx);
  if (__atomic_load_n(&origin_thread, __ATOMIC_ACQUIRE) != nullptr) return;
  Thread* o = new Thread(0, "origin", 0);
  if (tl_self.self != nullptr) {  // keep what the thread set before
    o->tx_ptr_ = tl_self.self->tx_ptr_;
    o->remote_machine_ = tl_self.self->remote_machine_;
    // The thread may hold the control already. Without the flag the new object could not release
    // it, and gainControl() would block on a mutex its own thread has locked.
    o->has_control_ = tl_self.self->has_control_;
    if (tl_self.owned) delete tl_self.self;
  }
  tl_self.self = o;
  tl_self.owned = false;
  // The release store pairs with the acquire loads, so a thread that sees the pointer also sees
  // the finished object.
  __atomic_store_n(&origin_thread, o, __ATOMIC_RELEASE);
}

static Thread* origin() {
  Thread* o = __atomic_load_n(&Thread::origin_thread, __ATOMIC_ACQUIRE);
  if (o == nullptr) {
    Thread::initOrigin();
    o = __atomic_load_n(&Thread::origin_thread, __ATOMIC_ACQUIRE);
  }
  return o;
}

// Null until the first start() or another call has created the origin; afterwards the calling
// thread's object, made on the spot for a foreign thread.
Thread* Thread::getThread() {
  Thread* o = __atomic_load_n(&origin_thread, __ATOMIC_ACQUIRE);
  return o == nullptr ? nullptr : o->current_thread();
}

Thread* Thread::current_thread() { return self_thread(); }

int Thread::report_start(int rc, const char* signature) {
  // Thread limit reached: passed on without a log line. Other negative values are negated errno
  // codes.
  if (rc == -99) return rc;
  if (rc < 0) {
    char buf[128];
    const char* reason = strerror_r(-rc, buf, sizeof buf);
    dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
             signature, active_thread_list.count(), reason);
  } else if (dprintf_flag_is_set(D_THREAD)) {
    dprintfx(D_THREAD, "%s: Allocated new thread, running thread count = %d\n", signature,
             active_thread_list.count());
  }
  return rc;
}

int Thread::start(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int flags, const char* name) {
  ThreadEntry e;
  e.fn1 = fn;
  e.arg1 = arg;
  return report_start(origin()->start_thread(attrs, e, flags, name),
                      "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)");
}

int Thread::start(ThreadAttrs& attrs, void (*fn)(void*, void*), void* arg1, void* arg2, int flags,
                  const char* name) {
  ThreadEntry e;
  e.fn2 = fn;
  e.arg1 = arg1;
  e.arg2 = arg2;
  return report_start(
      origin()->start_thread(attrs, e, flags, name),
      "static int Thread::start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, char*)");
}

int Thread::start(ThreadAttrs& attrs, void (*fn)(), int flags, const char* name) {
  ThreadEntry e;
  e.fn0 = fn;
  return report_start(origin()->start_thread(attrs, e, flags, name),
                      "static int Thread::start(ThreadAttrs&, void (*)(), int, char*)");
}

int Thread::start(void (*fn)(void*), void* arg, int flags, const char* name) {
  return start(default_attrs, fn, arg, flags, name);
}

int Thread::start(void (*fn)(void*, void*), void* arg1, void* arg2, int flags, const char* name) {
  return start(default_attrs, fn, arg1, arg2, flags, name);
}

int Thread::start(void (*fn)(), int flags, const char* name) {
  return start(default_attrs, fn, flags, name);
}

// Returns the new thread's id, -99 at the limit or a negated errno code. A thread_limit of 0 means
// no limit.
int Thread::start_thread(ThreadAttrs& attrs, const ThreadEntry& entry, int flags, const char* name) {
  if (thread_limit > 0 && active_thread_list.count() >= thread_limit) return -99;
  if (entry.fn0 == nullptr && entry.fn1 == nullptr && entry.fn2 == nullptr) return -EINVAL;
  int id = next_thread_id.fetch_add(1);
  Thread* t = new Thread(id, name, flags);
  t->entry_ = entry;
  // Listed before the thread exists, because a short one may run to its end, and take itself off
  // the list, before pthread_create() returns.
  active_thread_list.insert(t);
  pthread_t tid;
  int rc = pthread_create(&tid, &attrs.attr, &Thread::run, t);
  if (rc != 0) {
    active_thread_list.remove(t);
    delete t;
    return -rc;
  }
  return id;  // 't' may be gone by now
}

// Body of each started thread. It owns the object passed in and deletes it at the end, so no one
// else may keep the pointer beyond the thread's life.
void* Thread::run(void* arg) {
  Thread* t = static_cast<Thread*>(arg);
  tl_self.self = t;
  tl_self.owned = false;
  if (t->entry_.fn1 != nullptr) {
    t->entry_.fn1(t->entry_.arg1);
  } else if (t->entry_.fn2 != nullptr) {
    t->entry_.fn2(t->entry_.arg1, t->entry_.arg2);
  } else {
    t->entry_.fn0();
  }
  // A thread that ends holding the thread control would keep it forever.
  if (t->has_control_) loseControl();
  // Off the list and out of tl_self before it is freed, so neither is left pointing at a deleted
  // object.
  active_thread_list.remove(t);
  tl_self.self = nullptr;
  delete t;
  return nullptr;
}

void* Thread::txPtr() { return self_thread()->tx_ptr_; }

// Returns the previous value, so a caller can set its own and put the old one back later.
void* Thread::txPtr(void* tx) {
  Thread* t = self_thread();
  void* old = t->tx_ptr_;
  t->tx_ptr_ = tx;
  return old;
}

void* Thread::remoteMachine() { return self_thread()->remote_machine_; }

void* Thread::remoteMachine(void* machine) {
  Thread* t = self_thread();
  void* old = t->remote_machine_;
  t->remote_machine_ = machine;
  return old;
}

// Returns 1 if this call took the control and 0 if the thread had it already. There is no nesting
// count: a nested user should call loseControl() only after a 1, or it takes the control from its
// caller.
int Thread::gainControl() {
  Thread* t = self_thread();
  if (t->has_control_) return 0;
  pthread_mutex_lock(&control_mtx);
  t->has_control_ = 1;
  return 1;
}

int Thread::loseControl() {
  Thread* t = self_thread();
  if (!t->has_control_) return 0;
  // The flag belongs to the calling thread, so only the thread that locked the mutex gets to
  // unlock it.
  t->has_control_ = 0;
  pthread_mutex_unlock(&control_mtx);
  return 1;
}

int Thread::hasControl() { return self_thread()->has_control_; }

// Signals. The handler proper only writes the signal number into a pipe;
// the signal thread reads it and runs the registered handler, where it may
// take locks and log.
namespace {

// Atomic because the signal thread reads an entry without taking signal_mtx.
std::atomic<void (*)(int)> handlers[NSIG];
// Set by the handler proper, cleared by the signal thread: a wake-up byte
// lost to a full pipe loses no signal, since every byte makes the thread
// look at all of them.
std::atomic<int> pending[NSIG];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free flags");
int signal_pipe[2] = {-1, -1};
std::once_flag signal_once;
std::mutex signal_mtx;  // serialises registrations

extern "C" void on_signal(int sig) {
  // The interrupted code may be about to read errno, which write() can change.
  int saved = errno;
  // Set before the byte is written, so the signal thread finds the flag when the byte wakes it.
  pending[sig].store(1);
  unsigned char b = static_cast<unsigned char>(sig);
  // A full pipe already holds a wake-up for the signal thread.
  ssize_t n = write(signal_pipe[1], &b, 1);
  (void)n;
  errno = saved;
}

// Runs the handlers one after another, so a slow one delays the rest. Signals are not counted:
// three SIGCHLD before it gets here leave one flag and cause one call, which is why
// ProcessMgr::reap() goes through all children.
void* signal_thread(void*) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);  // the handlers run on other threads
  for (;;) {
    unsigned char b[64];
    ssize_t n = read(signal_pipe[0], b, sizeof b);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    for (int sig = 1; sig < NSIG; ++sig) {
      // Cleared before the handler runs, so a signal that arrives meanwhile sets it again and is
      // handled in the next round.
      if (pending[sig].exchange(0) == 0) continue;
      void (*h)(int) = handlers[sig].load();
      if (h != nullptr) h(sig);
    }
  }
}

// Tried once per process; if the pipe or the thread cannot be made, this and later registrations
// fail.
bool start_signal_thread() {
  static bool ok = false;
  std::call_once(signal_once, [] {
    if (pipe2(signal_pipe, O_CLOEXEC) != 0) return;
    // Only the write end: the signal handler must not block, while the signal thread should sleep
    // in read().
    fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK);
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    ok = pthread_create(&tid, &a, signal_thread, nullptr) == 0;
    pthread_attr_destroy(&a);
  });
  return ok;
}

}  // namespace

int Thread::register_signal_handler(int sig, void (*handler)(int)) {
  if (sig <= 0 || sig >= NSIG || sig == SIGKILL || sig == SIGSTOP || handler == nullptr) return -1;
  if (!start_signal_thread()) return -1;
  std::lock_guard<std::mutex> l(signal_mtx);
  // Stored before sigaction(), so the first signal delivered already finds its handler.
  handlers[sig].store(handler);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // System calls interrupted in other threads are restarted where the system allows it, instead of
  // failing with EINTR.
  sa.sa_flags = SA_RESTART;
  // Only children that end are of interest, not those that stop.
  if (sig == SIGCHLD) sa.sa_flags |= SA_NOCLDSTOP;
  return sigaction(sig, &sa, nullptr) == 0 ? 0 : -1;
}

void Thread::ignore_signal(int sig) { origin()->do_ignore_signal(sig); }

// Replaces on_signal() as the signal's action but leaves its entry in handlers, so a signal
// already marked pending is still handled.
void Thread::do_ignore_signal(int sig) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}
