// A periodic action on a thread of its own. A subclass gives IntervalAction
// and sets the period with update_interval (0 stops it). The timer posts
// this object when the period expires; post_ready releases the "interval
// timer synch" semaphore, on which the timer thread waits, and the thread
// runs the action once and arms the timer again. With lock_needed() the
// action runs holding the process-wide thread control.
// Thread-safety: update_interval, wakeup and wait_till_inactive may be
// called from any thread; the action runs only on the timer thread. A
// subclass's destructor stops the timer first (update_interval(0), then
// wait_till_inactive()), so that no action runs on a half-destroyed object.
#ifndef MORV_LIB_FWORK_INTERVAL_TIMER_H
#define MORV_LIB_FWORK_INTERVAL_TIMER_H

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "lib/thread/sync_event.h"
#include "lib/thread/timer.h"

class IntervalTimer : public SynchronizationEvent {
 public:
  IntervalTimer();
  IntervalTimer(const IntervalTimer&) = delete;
  IntervalTimer& operator=(const IntervalTimer&) = delete;
  // Stops the timer, waits until the action is not running, deletes the
  // auxiliary object and ends the thread.
  ~IntervalTimer() override;

  void post_ready() override;
  // The period in ms; 0 stops the timer, a new period starts at once.
  virtual void update_interval(int ms);
  virtual int lock_needed() { return 0; }
  virtual void IntervalAction() = 0;

  // Starts the timer thread named 'name'; 0, or -1.
  int start(const char* name);
  // Runs the action now (outside the period), once. Wakeups that come
  // while one waits for the action to start are that one: a producer may
  // wake the timer for every item without a queue of actions building up.
  void wakeup();
  // Waits until the action is not running.
  void wait_till_inactive();
  int interval();

 protected:
  // Owned; deleted by the destructor. What it is belongs to the subclass.
  class Auxiliary {
   public:
    virtual ~Auxiliary() {}
  };
  Auxiliary* aux = nullptr;

 private:
  void run();

  // Guarded by 'lock'.
  int period = 0;        // ms, 0 stopped
  int actions = 0;       // actions run so far
  bool wakeRequested = false;  // wakeup() asked for an action
  [[maybe_unused]] int threadNumber = -1;  // in the documented layout; not used
  Semaphore lock;        // guards the members above and the timer's setting
  // Set by wakeup() until the thread takes the wakeup; lets the later ones
  // return without the lock.
  std::atomic<bool> wakePending{false};
  Timer timer;
  Semaphore synch;       // "interval timer synch": released by post_ready

  std::mutex stateLock;  // guards active, stop and ended
  std::condition_variable stateChanged;
  bool active = false;
  bool stop = false;
  bool started = false;
  bool ended = false;
};

// A timer that releases queued items at their time.
class TimeDelayQueue : public IntervalTimer {
 public:
  int lock_needed() override { return 1; }
};

#endif  // MORV_LIB_FWORK_INTERVAL_TIMER_H
