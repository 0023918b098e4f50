// The restart budget's clock: every RestartInterval ms each daemon of the
// table gets one restart back (RestartBudget::decrementRestartCounts), so a
// daemon may end RESTARTS_PER_HOUR times in a burst and one more time per
// interval after that.
// Thread-safety: the action runs on the timer's own thread.
#ifndef MORV_MASTER_RESTART_TIMER_H
#define MORV_MASTER_RESTART_TIMER_H

#include "lib/fwork/interval_timer.h"

// What the timer lowers.
class RestartBudget {
 public:
  virtual ~RestartBudget() {}
  virtual void decrementRestartCounts() = 0;
};

class RestartTimer : public IntervalTimer {
 public:
  explicit RestartTimer(RestartBudget* budget) : budget_(budget) {}
  ~RestartTimer() override;
  void IntervalAction() override;

 private:
  RestartBudget* const budget_;  // outlives the timer
};

// The timer's period for a budget of 'restarts_per_hour' restarts: 3600000
// / restarts ms, rounded down, or 32767 ms for a budget of 0. The budget
// is first lowered to 120 (*effective receives the budget used).
int restartIntervalMs(int restarts_per_hour, int* effective);

#endif  // MORV_MASTER_RESTART_TIMER_H
