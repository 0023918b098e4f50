// The lock state machine behind Semaphore: one mutex, a shared condition,
// the holders and the waiters. Writers that wait hold off new readers; a
// promotion in progress holds off everyone else.
#ifndef MORV_PLATFORM_MVRAPI_THREAD_SEM_INTERNAL_H
#define MORV_PLATFORM_MVRAPI_THREAD_SEM_INTERNAL_H

#include <condition_variable>
#include <mutex>

class Thread;

class SemInternal {
 public:
  SemInternal(int value, int readers);
  virtual ~SemInternal() {}

  virtual void p();
  virtual void pr();
  virtual void v();
  virtual void p(Thread*) { p(); }
  virtual void pr(Thread*) { pr(); }
  virtual void v(Thread*) { v(); }
  virtual int pr_promote();
  virtual int promote();
  virtual void demote();

  const char* state() const;
  int readers() const;
  // 'value' read under the lock.
  int current_value() const;

  // 1 when free, 0 when held, minus the number of waiters (a pending
  // promotion counts as one).
  int value;
  int reader_count;

 private:
  void update_value();  // caller holds mtx_
  void wake();          // caller holds mtx_; wakes the waiters, if any

  // Signalled on any change of holders. One of a small process-wide set,
  // picked by this object's address and shared with other locks: a
  // daemon holds several of these for every machine of its cluster, and a
  // condition of its own would double their size. A waiter woken for
  // another lock sees its own condition unchanged and waits again.
  std::condition_variable_any& cv() const;

  mutable std::mutex mtx_;       // guards everything below and the two above
  bool writer_ = false;
  int writers_waiting_ = 0;
  int readers_waiting_ = 0;
  bool promoting_ = false;
};

#endif  // MORV_PLATFORM_MVRAPI_THREAD_SEM_INTERNAL_H
