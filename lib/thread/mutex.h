// Thin wrappers of the system mutex and condition variable, for code that
// waits for a state change (a child process ending, a queue filling).
// Thread-safe as the primitives they wrap.
#ifndef MORV_LIB_THREAD_MUTEX_H
#define MORV_LIB_THREAD_MUTEX_H

class MutexInternal;
class ConditionInternal;

// A non-recursive mutex.
class Mutex {
 public:
  Mutex();
  virtual ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // 0 on success, else the system error number.
  int lock();
  int unlock();
  // The framework's mutex object, for Condition.
  MutexInternal* mutex() const { return internal_mtx; }

 protected:
  MutexInternal* internal_mtx;  // owned
};

// A condition over one Mutex: wait() releases the mutex while it waits and
// holds it again when it returns. Wake-ups may be spurious, so callers wait
// in a loop over their own predicate.
class Condition {
 public:
  explicit Condition(Mutex& m);
  virtual ~Condition();
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  // The caller holds the mutex. 0 when woken.
  int wait();
  // As wait(), for at most 'ms' milliseconds: 0 when woken, -1 when the time
  // ran out.
  int timed_wait(unsigned long ms);
  int signal();
  int broadcast();

 protected:
  ConditionInternal* internal_cnd;  // owned
  Mutex* mtx;                       // not owned; outlives the condition
};

#endif  // MORV_LIB_THREAD_MUTEX_H
