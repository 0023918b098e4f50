// One-shot timers. A Timer posts its synchronisation event when it expires;
// all timers of the process share one engine thread that sleeps until the
// earliest expiry. The timer manager supplies the time of day, so a test can
// drive the engine with a clock of its own.
#ifndef MORV_LIB_THREAD_TIMER_H
#define MORV_LIB_THREAD_TIMER_H

#include <sys/time.h>

#include <atomic>

class SynchronizationEvent;

// Hooks of the timer engine. The base reads the real time of day.
class TimerMgr {
 public:
  TimerMgr() : did_init(0) {}
  virtual ~TimerMgr() {}
  virtual void init() {}
  virtual void lock() {}
  virtual void unlock() {}
  // Sets Timer::select_timer to the address of Timer::window_time.
  virtual void ready();
  // Reads the time of day into Timer::tod.
  virtual void refetchTod();
  virtual void cancelPost(SynchronizationEvent*) {}

 protected:
  int did_init;
};

// Class-wide access to the timer manager.
class TimerQueuedInterrupt {
 public:
  virtual ~TimerQueuedInterrupt() {}
  static std::atomic<TimerMgr*> timer_manager;  // never null; tests swap in a clock of their own
};

// A one-shot timer. Thread-safe: any thread may arm or cancel it. Once
// cancel() or the destructor has returned, the engine no longer touches the
// timer or its event.
class Timer : public TimerQueuedInterrupt {
 public:
  enum Status { NOTSET = -1, EXPIRED = 0, TIMER_ACTIVE = 1, CANCELED = 2, SUSPENDED = 3 };

  Timer();
  ~Timer() override;  // cancels
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer to post 'event' (not owned; it must outlive the timer's
  // activity) 'ms' milliseconds from now, replacing an earlier arming.
  // 0, or -1 for a negative time or a null event.
  int enable(long ms, SynchronizationEvent* event);
  // Stops an active or suspended timer: 0, now CANCELED; -1 when it was not
  // active (already expired, cancelled or never armed).
  int cancel();
  // Stops the countdown of an active timer, keeping what is left of it:
  // 0, now SUSPENDED; -1 when it was not active.
  int suspend();
  // Restarts a suspended timer with what was left: 0, or -1.
  int resume();
  Status status() const;

  // Makes the engine look at the time again at once; for a timer manager
  // whose clock has moved.
  static void recheck();

  // Guarded by the engine's lock.
  timeval tod_value;          // expiry time of day (time left while suspended)
  Timer* next;                // unused by this engine; kept for subclasses
  SynchronizationEvent* sync; // posted on expiry
  Status flag;

  static timeval window_time;
  static timeval default_time;
  static timeval select_time;
  static timeval tod;          // the time of day the engine last read
  static timeval* select_timer;
};

#endif  // MORV_LIB_THREAD_TIMER_H
