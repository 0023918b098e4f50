/*
 * Hands each tick to the restart budget and works out the tick's period.
 */
#include "master/restart_timer.h"

#include "lib/util/dprintf.h"

RestartTimer::~RestartTimer() {
  // Disarm first, then wait: an action still running would use a destroyed object.
  update_interval(0);
  wait_till_inactive();
}

void RestartTimer::IntervalAction() {
  dprintfx(D_DAEMON, "Entering RestartTimer::IntervalAction \n");
  budget_->decrementRestartCounts();
}

int restartIntervalMs(int restarts_per_hour, int* effective) {
  int n = restarts_per_hour;
  if (n > 120) {
    n = 120;
    dprintfx(D_DAEMON, "Reduced RESTARTS_PER_HOUR to %d\n", n);
  }
  if (n < 0) n = 0;
  if (effective != nullptr) *effective = n;
  return n == 0 ? 32767 : 3600000 / n;
}
