// Job events from the job managers (203): one resource-manager event per
// request, its object kind as an int and then its fast-path record,
// acknowledged with int 0 and applied to the job and step registry (add,
// delete, step state change, all jobs, step update, job id change; other
// kinds are acknowledged and dropped).
//
// Senders: only a schedd host (a machine configured to run a schedd or
// marked as a schedd host) may send one; an object kind that is not an
// event kind is refused before anything is built. A refused or unreadable
// request is answered with -1.
//
// Thread-safety: runs on the listener thread holding the process-wide
// thread control; the registry takes its own locks.
#ifndef MORV_RESMGR_SCHEDULER_EVENTS_H
#define MORV_RESMGR_SCHEDULER_EVENTS_H

#include "lib/fwork/trans_action.h"

class ResMgrDaemon;
class RmEvent;

class RmdEventInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// Whether 'kind' is the object kind of one of the event kinds.
int resd_is_event_object_kind(int kind);
// Applies a received event to the registry of 'daemon' by its kind; nothing
// for the kinds the registry does not consume, or without a daemon.
void resd_apply_job_event(ResMgrDaemon* daemon, RmEvent* event);

#endif  // MORV_RESMGR_SCHEDULER_EVENTS_H
