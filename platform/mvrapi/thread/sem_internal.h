// The lock state machine behind Semaphore: one mutex, one condition, the
// holders and the waiters. Writers that wait hold off new readers; a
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

  mutable std::mutex mtx_;       // guards everything below and the two above
  std::condition_variable cv_;   // any change of holders
  bool writer_ = false;
  int writers_waiting_ = 0;
  int readers_waiting_ = 0;
  bool promoting_ = false;
};

#endif  // MORV_PLATFORM_MVRAPI_THREAD_SEM_INTERNAL_H
