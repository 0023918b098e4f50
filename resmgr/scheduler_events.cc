// Scheduler events into the registry (see scheduler_events.h).

#include "resmgr/scheduler_events.h"

#include <cstdlib>
#include <cstring>

#include "lib/config/mv_machine.h"
#include "lib/job/job.h"
#include "lib/job/rm_event.h"
#include "lib/job/step.h"
#include "lib/sdo/context.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"
#include "resmgr/resmgr_daemon.h"
#include "resmgr/resmgr_machine.h"

namespace {

const char kFn[] = "virtual void RmdEventInboundTransaction::do_command()";

// Whether the peer may report job events: a host of the configuration that
// runs a schedd or is a schedd host.
bool isScheddHost(Machine* peer) {
  // The cast yields null both for a null peer and for a Machine that is not an MvMachine, so
  // either is refused without touching the lock. The two flags are read under one read lock, so
  // the answer comes from a single state of the machine.
  MvMachine* m = dynamic_cast<MvMachine*>(peer);
  if (m == nullptr) return false;
  string ml = m->lockName();
  MV_READ_LOCK(m->machineLock(), ml.c_str());
  bool ok = m->get_schedd_runs_here() != 0 || m->get_schedd_host() != 0;
  MV_RELEASE_LOCK(m->machineLock(), ml.c_str());
  return ok;
}

// The event record takes plain char pointers, so each string gets a heap copy that the caller must
// release with free().
char* copyText(const string& s) { return strdup(s.c_str()); }

}  // namespace

int resd_is_event_object_kind(int kind) {
  for (int t = 0; t < MVR_EVENT_TYPE_COUNT; ++t) {
    if (rm_event_object_kind(t) == kind) return 1;
  }
  return 0;
}

void resd_apply_job_event(ResMgrDaemon* d, RmEvent* event) {
  if (event == nullptr || d == nullptr) return;
  // Each case's static_cast relies on the event type matching the event's class. The object
  // carried inside is another matter: it comes from the peer, so a dynamic_cast checks it, and one
  // of another class is ignored.
  switch (event->eventType()) {
    case MVR_JOB_ADD_EVENT: {
      Job* job = dynamic_cast<Job*>(static_cast<ObjectRmEvent*>(event)->object());
      if (job != nullptr) d->addJob(job);
      break;
    }
    case MVR_JOB_DELETE_EVENT: {
      string id = static_cast<StringRmEvent*>(event)->value();
      // The registry keys jobs by the id without its manager: "schedd1.5@schedd1" becomes
      // "schedd1.5".
      id.strtrunc('@');
      d->deleteJob(id);
      break;
    }
    case MVR_JOB_STEP_STATE_CHANGE_EVENT: {
      JobStateChangeRmEvent* e = static_cast<JobStateChangeRmEvent*>(event);
      // Zero-initialised, so fields not assigned below reach the registry as 0 or null. The two
      // string copies live only until the call returns.
      mvr_state_change_event_data data{};
      data.job_step_state = e->new_state;
      data.job_step_state_flags = static_cast<unsigned>(e->job_state_flag);
      data.job_step_id = copyText(e->step_id);
      data.rejecting_machine = copyText(e->rejecting_machine);
      d->changeStepState(&data);
      free(data.job_step_id);
      free(data.rejecting_machine);
      break;
    }
    case MVR_ALL_JOBS_EVENT: {
      Vector<Context*>& jobs = static_cast<AllJobsRmEvent*>(event)->jobs();
      for (int i = 0; i < jobs.size(); ++i) {
        // An entry that is not a Job is skipped and the rest are still applied; jobs absent from
        // the array are not touched here.
        Job* job = dynamic_cast<Job*>(jobs[i]);
        if (job != nullptr) d->updateJob(job);
      }
      break;
    }
    case MVR_JOB_STEP_UPDATE_EVENT: {
      Step* step = dynamic_cast<Step*>(static_cast<ObjectRmEvent*>(event)->object());
      if (step != nullptr) d->updateStep(step);
      break;
    }
    case MVR_JOB_ID_CHANGE_EVENT: {
      JobIdChangedRmEvent* e = static_cast<JobIdChangedRmEvent*>(event);
      string old_id = e->old_job_id;
      old_id.strtrunc('@');
      string mgr = e->new_job_mgr;
      d->changeJobMgr(old_id, mgr);
      break;
    }
    default:
      break;  // acknowledged and dropped
  }
}

void RmdEventInboundTransaction::do_command() {
  dprintfx(D_DAEMON, "Receiving RM API event\n");
  if (!isScheddHost(peer)) {
    dprintfx(D_ALWAYS, "%s: refused from %s: only a schedd host reports job events.\n", kFn,
             peer != nullptr ? peer->getName().c_str() : "");
    // Nothing has been read yet, so the status is simply whether the refusal was sent. The later
    // refusals set it to 0 whatever send_ack returns, because the request was not read to its end.
    streamStatus = send_ack(-1);
    return;
  }
  stream->decode();
  int kind = 0;
  if (!stream->route(kind)) {
    dprintfx(D_ALWAYS, "%s: unable to receive event type\n", kFn);
    send_ack(-1);
    streamStatus = 0;
    return;
  }
  if (!resd_is_event_object_kind(kind)) {
    dprintfx(D_ALWAYS, "%s: object kind %d is not an event kind; refused.\n", kFn, kind);
    send_ack(-1);
    streamStatus = 0;
    return;
  }
  RmEvent* event = dynamic_cast<RmEvent*>(Context::allocate_context(kind));
  if (event == nullptr) {
    dprintfx(D_ALWAYS, "%s: unable to receive event data\n", kFn);
    send_ack(-1);
    streamStatus = 0;
    return;
  }
  // From here on each return path has to drop this reference.
  event->get_ref(kFn);
  if (!event->routeFastPath(*stream)) {
    dprintfx(D_ALWAYS, "%s: unable to receive event data\n", kFn);
    event->rel_ref(kFn);
    send_ack(-1);
    streamStatus = 0;
    return;
  }
  // The 0 means that the event was received, not that the registry accepted it. It goes out before
  // the event is applied, and if it cannot be sent the event is dropped unapplied.
  streamStatus = send_ack(0);
  if (!streamStatus) {
    dprintfx(D_DAEMON, "%s: unable to send the ack for the resource manager event data\n", kFn);
    event->rel_ref(kFn);
    return;
  }
  resd_apply_job_event(ResMgrDaemon::of(*this), event);
  dprintfx(D_DAEMON, "%s: received event %s\n", kFn, mvr_event_type_name(event->eventType()));
  event->rel_ref(kFn);
}
