// The machine heartbeat timer of the resource manager: on every expiry it
// runs one monitoring pass (ResMgrDaemon::monitor_machines), which takes
// down the schedds, startds and region managers that have been silent for
// longer than the machine update interval.
// Thread-safety: the action runs only on the timer's own thread.
#ifndef MORV_RESMGR_HEARTBEAT_MONITOR_H
#define MORV_RESMGR_HEARTBEAT_MONITOR_H

#include "lib/fwork/interval_timer.h"

class ResMgrDaemon;

class MonitorMachines : public IntervalTimer {
 public:
  explicit MonitorMachines(ResMgrDaemon& owner) : owner(owner) {}
  // Stops the timer and waits for a running pass before the object goes.
  ~MonitorMachines() override;
  int lock_needed() override { return 0; }
  // check_orphan, then one pass with the interval in whole seconds.
  void IntervalAction() override;

 private:
  ResMgrDaemon& owner;
};

#endif  // MORV_RESMGR_HEARTBEAT_MONITOR_H
