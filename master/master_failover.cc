// The master's side of manager failover, as far as the rest of the master
// needs it: the role set-up at each parameter step and the hand-back of an
// active alternate's role at a reconfiguration. Until failover is built
// this host takes no role: every role state stays none, no heartbeat
// timer runs and no RAS log is written.

#include "master/master.h"

void Master::cmr_init() { CM_state = 0; }
void Master::resdr_init() { RESD_state = 0; }
void Master::regmgrr_init() { RegMgr_state = 0; }

void Master::exit_CM_state(int) {}
void Master::exit_RESD_state(int) {}
void Master::exit_RegMgr_state(int) {}
