// The power-management timers of the resource manager (see resmgr_power.h).

#include "resmgr/resmgr_power.h"

#include "lib/util/dprintf.h"

PowerPolicyQueue::~PowerPolicyQueue() {
  update_interval(0);
  wait_till_inactive();
}

PowerPolicyChkTimer::~PowerPolicyChkTimer() {
  update_interval(0);
  wait_till_inactive();
}

ENERGYTagTimer::~ENERGYTagTimer() {
  update_interval(0);
  wait_till_inactive();
}

void ENERGYTagTimer::IntervalAction() {
  dprintfx(D_DAEMON, "%s: No energy tags are kept without a database; nothing to clean.\n", __PRETTY_FUNCTION__);
}
