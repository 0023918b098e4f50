// The power-management timers of the resource manager while no
// power-control program is configured: they are built stopped and stay so,
// except the stale energy-tag clean-up, whose period the configuration
// gives and which has nothing to clean without a database.
#ifndef MORV_RESMGR_RESMGR_POWER_H
#define MORV_RESMGR_RESMGR_POWER_H

#include "lib/fwork/interval_timer.h"

// Time-ordered power-policy windows; never armed without power management.
class PowerPolicyQueue : public TimeDelayQueue {
 public:
  ~PowerPolicyQueue() override;
  void IntervalAction() override {}
};

// The power-policy check timer.
class PowerPolicyChkTimer : public IntervalTimer {
 public:
  ~PowerPolicyChkTimer() override;
  void IntervalAction() override {}
};

// The stale energy-tag clean-up timer.
class ENERGYTagTimer : public IntervalTimer {
 public:
  ~ENERGYTagTimer() override;
  void IntervalAction() override;
};

#endif  // MORV_RESMGR_RESMGR_POWER_H
