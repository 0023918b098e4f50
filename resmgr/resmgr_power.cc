// The power-management timers of the resource manager (see resmgr_power.h).

#include "resmgr/resmgr_power.h"

#include "lib/util/dprintf.h"
#include "resmgr/resmgr_daemon.h"

ENERGYTagTimer::~ENERGYTagTimer() {
  update_interval(0);
  wait_till_inactive();
}

void ENERGYTagTimer::IntervalAction() {
  ResMgrPowerManagement* pm = ResMgrDaemon::theResMgr;
  if (pm != nullptr) pm->manage_stale_tag();
}
