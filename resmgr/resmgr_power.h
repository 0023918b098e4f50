// The stale energy-tag clean-up timer of the resource manager, whose period
// the configuration gives. The policy queue and the policy check timer are
// the power management's own (power_manager.h).
#ifndef MORV_RESMGR_RESMGR_POWER_H
#define MORV_RESMGR_RESMGR_POWER_H

#include "lib/fwork/interval_timer.h"

// The stale energy-tag clean-up timer.
class ENERGYTagTimer : public IntervalTimer {
 public:
  ~ENERGYTagTimer() override;
  void IntervalAction() override;
};

#endif  // MORV_RESMGR_RESMGR_POWER_H
