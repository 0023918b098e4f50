// Synchronisation objects of the system: the abstract base that timers and
// child processes post, the read/write lock Semaphore, the one-shot Event,
// and the lock-trace wrappers that every lock site of the system goes
// through. The lock bodies live in the framework library.
#ifndef MORV_LIB_THREAD_SYNC_EVENT_H
#define MORV_LIB_THREAD_SYNC_EVENT_H

#include <pthread.h>

#include <cstdint>
#include <string>

#include "lib/thread/thread_annotations.h"

class Thread;
class SemInternal;
struct EventWaiter;

// Something a timer, a child process or a stream can post when it is ready.
class SynchronizationEvent {
 public:
  virtual ~SynchronizationEvent() {}
  virtual void post_ready() = 0;
};

// Kind of a semaphore. Every lock the system's own code creates is a free
// read/write lock, (1, 0, SEM_DEFAULT); the other kinds behave the same.
enum sem_type {
  SEM_DEFAULT = 0,
  SEM_TALLY = 1,
  SEM_NOCONFIG = 2,
  SEM_SINGLE = 3,
  SEM_MULTI = 4,
  SEM_ABORT = 5
};

// Event kinds of the lock history.
enum LockState { LOCK_REQUEST = 0, LOCK_REQ_XMOTE = 1, LOCK_HOLD = 2, LOCK_RELEASE = 3 };
enum LockingType_t { NONE = 0, READ = 1, WRITE = 2 };

// A read/write lock. Read locks are shared, write locks exclusive; a writer
// that waits holds off new readers, so writers are not starved (a thread
// must therefore not take a second read lock while a writer may be queued).
// Any thread may release a hold, so a Semaphore built held, (0, 0), serves
// as a signal that a timer or a child process posts with v().
// Thread-safe.
class CAPABILITY("semaphore") Semaphore : public SynchronizationEvent {
 public:
  // value > 0 and readers 0: free. readers > 0: held for read by that many
  // readers, freed by as many v() calls. value <= 0 and readers 0: held for
  // write by the creator.
  explicit Semaphore(int value = 1, int readers = 0, sem_type kind = SEM_DEFAULT);
  ~Semaphore() override;
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // A post releases a hold that another thread took (the signal form).
  void post_ready() override NO_THREAD_SAFETY_ANALYSIS { v(); }

  virtual void p() ACQUIRE();          // write lock
  virtual void pr() ACQUIRE_SHARED();  // read lock
  virtual void v() RELEASE_GENERIC();  // releases one hold of either kind; no-op when free
  virtual void p(Thread* t) ACQUIRE();
  virtual void pr(Thread* t) ACQUIRE_SHARED();
  virtual void v(Thread* t) RELEASE_GENERIC();
  // Turns a held read lock into a write lock. Returns 1 when no other thread
  // held the lock in between, 0 when another holder was already promoting:
  // then the read lock was released before the write lock was taken, and
  // whatever the caller read under it must be read again.
  virtual int pr_promote();
  // Turns a held read lock into a write lock without letting any other
  // thread in. Returns 0 on success; -1 at once, still holding the read
  // lock, when another holder is already promoting (both waiting for the
  // other would deadlock).
  virtual int promote();
  // Turns the held write lock into a read lock; no writer gets in between.
  virtual void demote();

  // Text of the current state for traces: "Unlocked", "Shared Lock" or
  // "Locked Exclusive". May be stale by the time it is printed.
  const char* state() const;
  // Number of read holders now.
  int reader_count() const;
  // Lock number, unique in the process.
  unsigned int lock_id() const { return id; }

 protected:
  SemInternal* internal_sem;  // owned
  unsigned int id;

  static pthread_mutex_t lock_id_mtx;  // guards next_lock_id
  static int next_lock_id;
};

// A one-shot event: waiters block until it is posted with a code; once
// posted it stays posted (later waits return at once) until reset. Waiters
// never touch the event after they are woken, so it may be destroyed while
// they are returning; destroying an unposted event wakes every waiter with
// code -1. Thread-safe.
class Event : public SynchronizationEvent {
 public:
  Event();
  ~Event() override;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Posts code 0 unless already posted.
  void post_ready() override;

  // Blocks until the event is posted; returns the posted code.
  int wait();
  // The same, for callers that need no code.
  void simple_wait();
  // Posts 'c' and wakes every waiter. Posting a posted event replaces the
  // code for later waits.
  void post(int c);
  // Makes the event unposted again, with code 'c'.
  void reset(int c);
  int is_posted();
  // Number of threads blocked in wait() now.
  int waiting_count();

 protected:
  // Caller holds event_sem for write.
  void do_post(int c);

  Semaphore event_sem;  // guards the fields below
  int code GUARDED_BY(event_sem);
  int posted GUARDED_BY(event_sem);
  EventWaiter* waiting GUARDED_BY(event_sem);  // waiters, each on its own thread's stack
  int waiter_count GUARDED_BY(event_sem);
};

// Lock history: the lock operations made under debug bit D_LOCK_HISTORY.
// 'type' is 0 read, 1 write, 2 release.
void loglock(Semaphore* lock, LockState state, int type, const char* function, int line,
             const char* name);

// One record of the lock history.
struct LockRecord {
  unsigned int lock_id;
  LockState state;
  int type;
  unsigned long thread;  // system thread id
  int line;
  char function[128];
  char name[64];
};
// Copies up to 'max' of the most recent records, oldest first; returns how
// many were copied.
int lock_history_records(LockRecord* out, int max);
// Number of records made since the process started.
unsigned long lock_history_total();
// Prints every lock some thread requests or holds now, at D_ALWAYS.
void lock_history_print();

// Hold timing, for benchmarks: while on, every traced lock that one thread
// takes and releases is timed, and the longest hold is kept with the
// lock's trace name. Turning it on clears what was kept. Off (the default)
// it costs one relaxed atomic read per operation.
void lock_hold_timing(bool on);
// The longest hold in nanoseconds since timing was turned on (0: none),
// its lock's trace name in '*name' when 'name' is not null.
int64_t lock_hold_longest(std::string* name);

// The traced lock operations. 'name' is the lock's trace name; null stands
// for the function text. Use them through the macros below, which pass the
// calling function's signature and line.
void traced_read_lock(Semaphore& lock, const char* function, int line, const char* name) ACQUIRE_SHARED(lock);
void traced_write_lock(Semaphore& lock, const char* function, int line, const char* name) ACQUIRE(lock);
void traced_release(Semaphore& lock, const char* function, int line, const char* name) RELEASE_GENERIC(lock);

#define MV_READ_LOCK(sem, name) traced_read_lock((sem), __PRETTY_FUNCTION__, __LINE__, (name))
#define MV_WRITE_LOCK(sem, name) traced_write_lock((sem), __PRETTY_FUNCTION__, __LINE__, (name))
#define MV_RELEASE_LOCK(sem, name) traced_release((sem), __PRETTY_FUNCTION__, __LINE__, (name))

// Scoped holds over the traced operations: the lock is taken (and traced)
// where the guard is made and released (and traced, with the line that took
// it) where its scope ends, on every path out. Prefer them to the macro
// pairs above; use the pairs only where a hold crosses scopes.
class SCOPED_CAPABILITY ReadLockGuard {
 public:
  ReadLockGuard(Semaphore& lock, const char* function, int line, const char* name) ACQUIRE_SHARED(lock)
      : lock_(lock), function_(function), line_(line), name_(name) {
    traced_read_lock(lock_, function_, line_, name_);
  }
  ~ReadLockGuard() RELEASE() { traced_release(lock_, function_, line_, name_); }
  ReadLockGuard(const ReadLockGuard&) = delete;
  ReadLockGuard& operator=(const ReadLockGuard&) = delete;

 private:
  Semaphore& lock_;
  const char* function_;
  int line_;
  const char* name_;
};

class SCOPED_CAPABILITY WriteLockGuard {
 public:
  WriteLockGuard(Semaphore& lock, const char* function, int line, const char* name) ACQUIRE(lock)
      : lock_(lock), function_(function), line_(line), name_(name) {
    traced_write_lock(lock_, function_, line_, name_);
  }
  ~WriteLockGuard() RELEASE() { traced_release(lock_, function_, line_, name_); }
  WriteLockGuard(const WriteLockGuard&) = delete;
  WriteLockGuard& operator=(const WriteLockGuard&) = delete;

 private:
  Semaphore& lock_;
  const char* function_;
  int line_;
  const char* name_;
};

#define MORV_GUARD_CAT2(a, b) a##b
#define MORV_GUARD_CAT(a, b) MORV_GUARD_CAT2(a, b)
// Holds 'sem' for read (write) to the end of the enclosing scope.
#define MV_READ_GUARD(sem, name) \
  ReadLockGuard MORV_GUARD_CAT(read_guard_, __LINE__)((sem), __PRETTY_FUNCTION__, __LINE__, (name))
#define MV_WRITE_GUARD(sem, name) \
  WriteLockGuard MORV_GUARD_CAT(write_guard_, __LINE__)((sem), __PRETTY_FUNCTION__, __LINE__, (name))

// The shorter trace of the process-wide configuration lock ("Configuration"),
// for the configuration layer's lock calls; 'function' is the caller's.
void traced_config_write_lock(Semaphore& lock, const char* function) ACQUIRE(lock);
void traced_config_read_lock(Semaphore& lock, const char* function) ACQUIRE_SHARED(lock);
void traced_config_release(Semaphore& lock, const char* function) RELEASE_GENERIC(lock);

#endif  // MORV_LIB_THREAD_SYNC_EVENT_H
