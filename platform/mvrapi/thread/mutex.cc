/*
 * Wraps pthread mutexes and condition variables in objects that the constructors allocate and the
 * destructors free. A Condition is tied to the Mutex it was built with, which must outlive it.
 * Waiting gives that mutex up and takes it again before returning, so the caller must hold it.
 */
#include "lib/thread/mutex.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

class MutexInternal {
 public:
  MutexInternal() { pthread_mutex_init(&m, nullptr); }
  ~MutexInternal() { pthread_mutex_destroy(&m); }
  pthread_mutex_t m;
};

class ConditionInternal {
 public:
  ConditionInternal() {
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);  // timed waits ignore clock changes
    pthread_cond_init(&c, &a);
    pthread_condattr_destroy(&a);
  }
  ~ConditionInternal() { pthread_cond_destroy(&c); }
  pthread_cond_t c;
};

Mutex::Mutex() : internal_mtx(new MutexInternal) {}

Mutex::~Mutex() {
  delete internal_mtx;
  internal_mtx = nullptr;
}

int Mutex::lock() { return pthread_mutex_lock(&internal_mtx->m); }
int Mutex::unlock() { return pthread_mutex_unlock(&internal_mtx->m); }

Condition::Condition(Mutex& m) : internal_cnd(new ConditionInternal), mtx(&m) {}

Condition::~Condition() {
  delete internal_cnd;
  internal_cnd = nullptr;
}

int Condition::wait() { return pthread_cond_wait(&internal_cnd->c, &mtx->mutex()->m); }

// Returns -1 on timeout, else 0, also for a spurious wake-up, so callers must check their
// condition again.
int Condition::timed_wait(unsigned long ms) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += static_cast<time_t>(ms / 1000);
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // Starting at 10.7 s, 1500 ms gives 11 s and 1200000000 ns, carried over to 12.2 s.
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  int rc = pthread_cond_timedwait(&internal_cnd->c, &mtx->mutex()->m, &ts);
  return rc == ETIMEDOUT ? -1 : 0;
}

int Condition::signal() { return pthread_cond_signal(&internal_cnd->c); }
int Condition::broadcast() { return pthread_cond_broadcast(&internal_cnd->c); }
