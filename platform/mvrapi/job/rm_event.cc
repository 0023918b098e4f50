// Resource-manager events: routing of each kind, the factory, and the
// interface form.
#include "lib/job/rm_event.h"

#include <cstdlib>

#include "lib/config/mv_config.h"
#include "lib/fwork/all_commands.h"
#include "lib/fwork/route_flag.h"
#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "lib/thread/thread.h"
#include "lib/util/dprintf.h"

namespace {

// One label serves both taking and giving back a reference to a payload object, so the two sides
// of a payload's reference count carry the same name.
const char kObjectLabel[] = "RmEvent payload";

// The printable name of an event kind next to the context kind under which the factory builds it
// when it is decoded.
struct KindInfo {
  const char* name;
  int object_kind;
};

// Indexed directly by event type, so the rows must stand in the order of the MVR_* values. A new
// kind needs a row here, a case in create_rm_event and a line in register_rm_event_allocators. A
// row missing at the end would compile, but be filled with zeros and give a null name.
const KindInfo kKinds[MVR_EVENT_TYPE_COUNT] = {
    {"MVR_JOB_ADD_EVENT", MV_ResourceManagerAddJobEventType},
    {"MVR_JOB_DELETE_EVENT", MV_ResourceManagerDeleteJobEventType},
    {"MVR_JOB_STEP_STATE_CHANGE_EVENT", MV_ResourceManagerJobStateChangeEventType},
    {"MVR_MACHINE_CONFIG_EVENT", MV_ResourceManagerMachineConfigEventType},
    {"MVR_MACHINE_UPDATE_EVENT", MV_ResourceManagerMachineUpdateEventType},
    {"MVR_MACHINE_DOWN_EVENT", MV_ResourceManagerMachineDownEventType},
    {"MVR_RESOURCE_MGR_UP_EVENT", MV_ResourceManagerUpEventType},
    {"MVR_RESOURCE_MGR_DOWN_EVENT", MV_ResourceManagerDownEventType},
    {"MVR_JOB_MGR_UP_EVENT", MV_ResourceManagerJobMgrUpEventType},
    {"MVR_JOB_MGR_DOWN_EVENT", MV_ResourceManagerJobMgrDownEventType},
    {"MVR_ALL_JOBS_EVENT", MV_ResourceManagerAllJobsEventType},
    {"MVR_ALL_MACHINES_EVENT", MV_ResourceManagerAllMachinesEventType},
    {"MVR_JOB_STEP_UPDATE_EVENT", MV_ResourceManagerUpdateStepEventType},
    {"MVR_JOB_ID_CHANGE_EVENT", MV_ResourceManagerJobIdChangeEventType},
    {"MVR_MACHINE_UPDATE_ADAPTER_EVENT", MV_ResourceManagerUpdateAdapterEventType},
};

// Both helpers give 0 for a null element as well as for one that does not convert, so a do_insert
// can return their result as it is.
int toString(Element* e, string& out) { return e != nullptr && e->to_string(out); }
int toInt(Element* e, int& out) { return e != nullptr && e->to_int(out); }

}  // namespace

// An unknown type gets a fixed text instead of null, because callers pass the result straight to a
// %s of the log. Type 99, for example, gives MVR_UNKNOWN_EVENT.
const char* mvr_event_type_name(int type) {
  if (type < 0 || type >= MVR_EVENT_TYPE_COUNT) return "MVR_UNKNOWN_EVENT";
  return kKinds[type].name;
}

// Gives -1 for a type outside the table, the same range test as for the name.
int rm_event_object_kind(int type) {
  if (type < 0 || type >= MVR_EVENT_TYPE_COUNT) return -1;
  return kKinds[type].object_kind;
}

// RmEvent.

int RmEvent::encode(MvStream& s) {
  // The kind goes out ahead of the payload, so a receiver compares it in do_insert before it reads
  // the payload items. If the kind cannot be routed, no payload follows.
  return route_variable(s, MV_VarResourceManagerEvent_event_type) && encodePayload(s);
}

// Event classes that read part of their payload straight from the stream handle their own tag
// first and hand every other tag down to here.
int RmEvent::decode(MV_Specification spec, MvStream& s) { return Context::decode(spec, s); }

// The last stop for the fetch of the payload classes: a tag that neither they nor this class know
// gives null.
Element* RmEvent::fetch(MV_Specification spec) {
  if (spec == MV_VarResourceManagerEvent_event_type) return Element::allocate_int(event_type);
  return nullptr;
}

// The received kind is only compared, never stored, since the class of the object already fixes
// its kind. A delete-job event that receives the kind of machine-down returns 0, which refuses it.
int RmEvent::do_insert(MV_Specification spec, Element* e) {
  if (spec != MV_VarResourceManagerEvent_event_type) return Context::do_insert(spec, e);
  int kind = -1;
  if (!toInt(e, kind)) return 0;
  if (kind != event_type) {
    dprintfx(D_ALWAYS, "%s: event kind %d received in a %s.\n", __PRETTY_FUNCTION__, kind, type_name());
    return 0;
  }
  return 1;
}

int RmEvent::routeFastPath(MvStream& s) { return Context::route(s); }

// Encodes the event a single time so that the transactions of all schedulers can send the same
// bytes. The payload must be complete before the call, as later changes do not reach encoded_.
// Returns 0 with encoded_ empty on failure, and a transaction that finds no bytes routes the event
// itself.
int RmEvent::encodeOnce() {
  encoded_.clear();
  // As a sender encodes it: for a scheduler of this build (no peer
  // version known, the default list settings), with the scheduler's
  // transaction word, and neither a current transaction nor a remote
  // machine on the thread whose route filters would see them.
  void* tx = Thread::txPtr(nullptr);
  // Both thread values are put back below on success and on failure alike. An early return added
  // between here and there would leave the thread without its transaction and remote machine.
  void* remote = Thread::remoteMachine(nullptr);
  // The stream's constructor asks for a datum, but the result is collected through takeRecordBytes
  // and not from here.
  datum unused{};
  ThreadMemoryStream mem(unused, XDR_ENCODE);
  // The same origin, destination and command that RmEventOutboundTransaction sets for itself. They
  // have to agree, or the stored bytes could differ from those of an event routed on the
  // scheduler's own stream.
  mem->setRouteFlag(makeRouteFlag(MV_XactResd, MV_XactAPI, RmApiEventCmd));
  mem->encode();
  Element* e = this;
  int ok = mem->route(e) && mem->takeRecordBytes(encoded_);
  if (ok) mem.allTaken();
  Thread::remoteMachine(remote);
  Thread::txPtr(tx);
  if (!ok) {
    // Removes whatever a failed attempt may have left, because any content in encoded_ counts as a
    // complete event.
    encoded_.clear();
    dprintfx(D_ALWAYS, "%s: %s could not be encoded; each scheduler's transaction encodes it.\n",
             __PRETTY_FUNCTION__, mvr_event_type_name(event_type));
  }
  return ok;
}

// Payload forms.

Element* StringRmEvent::fetch(MV_Specification spec) {
  // item_ is the tag under which this event carries its one text. The kind itself is answered by
  // RmEvent.
  if (spec == item_) return Element::allocate_string(value_);
  return RmEvent::fetch(spec);
}

int StringRmEvent::do_insert(MV_Specification spec, Element* e) {
  if (spec == item_) return toString(e, value_);
  return RmEvent::do_insert(spec, e);
}

// Replaces the payload object, and the event holds one reference to whatever it carries. Setting
// the same object again changes no count, and null just lets go of the present one.
void ObjectRmEvent::object(Context* c) {
  if (c == object_) return;
  // The new object is referenced before the old one is released, in case the old one holds the
  // last other reference to it.
  if (c != nullptr) c->get_ref(kObjectLabel);
  Context* old = object_;
  object_ = c;
  if (old != nullptr) old->rel_ref(kObjectLabel);
}

int ObjectRmEvent::encodePayload(MvStream& s) { return route_variable(s, item_); }

Element* ObjectRmEvent::fetch(MV_Specification spec) {
  if (spec == item_) return object_;  // a context: the stream routes it in place
  return RmEvent::fetch(spec);
}

int ObjectRmEvent::do_insert(MV_Specification spec, Element* e) {
  if (spec != item_) return RmEvent::do_insert(spec, e);
  // The element's type is tested before the cast, because only a context may be treated as one. A
  // null or other element returns 0 and leaves the present object in place.
  Context* c = e != nullptr && e->type() == MV_ContextType ? static_cast<Context*>(e) : nullptr;
  if (c == nullptr) return 0;
  object(c);
  return 1;
}

// The router is not fetched as an element, so the tag is written by hand and the router's own form
// follows it. The decode below must mirror this pair.
int MachineRmEvent::encodePayload(MvStream& s) {
  int tag = MV_VarResourceManagerEvent_machine;
  return s.route(tag) && router.route(s);
}

// The tag has already been read when this is called and arrives as spec, so only the router's part
// is still on the stream.
int MachineRmEvent::decode(MV_Specification spec, MvStream& s) {
  if (spec == MV_VarResourceManagerEvent_machine) return router.route(s);
  return RmEvent::decode(spec, s);
}

// Four tagged items, ended by the first that fails. Each needs its case in both fetch and
// do_insert below, or it could not be sent or taken in.
int JobStateChangeRmEvent::encodePayload(MvStream& s) {
  return route_variable(s, MV_VarResourceManagerEvent_step_id) &&
         route_variable(s, MV_VarResourceManagerEvent_new_state) &&
         route_variable(s, MV_VarResourceManagerEvent_job_state_flag) &&
         route_variable(s, MV_VarResourceManagerEvent_rejecting_machine);
}

Element* JobStateChangeRmEvent::fetch(MV_Specification spec) {
  switch (static_cast<int>(spec)) {
    case MV_VarResourceManagerEvent_step_id: return Element::allocate_string(step_id);
    case MV_VarResourceManagerEvent_new_state: return Element::allocate_int(new_state);
    case MV_VarResourceManagerEvent_job_state_flag: return Element::allocate_int(job_state_flag);
    case MV_VarResourceManagerEvent_rejecting_machine: return Element::allocate_string(rejecting_machine);
    default: return RmEvent::fetch(spec);
  }
}

// The values are converted straight into the fields. A null element returns 0 and leaves its field
// as it was.
int JobStateChangeRmEvent::do_insert(MV_Specification spec, Element* e) {
  switch (static_cast<int>(spec)) {
    case MV_VarResourceManagerEvent_step_id: return toString(e, step_id);
    case MV_VarResourceManagerEvent_new_state: return toInt(e, new_state);
    case MV_VarResourceManagerEvent_job_state_flag: return toInt(e, job_state_flag);
    case MV_VarResourceManagerEvent_rejecting_machine: return toString(e, rejecting_machine);
    default: return RmEvent::do_insert(spec, e);
  }
}

// Each entry of the list owns one reference, which clearJobs gives back. A job added twice is
// therefore referenced and later released twice. Null is dropped here, so the encoding never meets
// an empty entry.
void AllJobsRmEvent::addJob(Context* job) {
  if (job == nullptr) return;
  job->get_ref(kObjectLabel);
  job_list.insert(job);
}

void AllJobsRmEvent::clearJobs() {
  // The references are given back while the list still names the jobs; clearing first would lose
  // the pointers.
  for (int i = 0; i < job_list.size(); ++i) job_list[i]->rel_ref(kObjectLabel);
  job_list.clear();
}

// Writes the tag, the count and then each job without a tag of its own: two jobs go out as tag, 2,
// job, job. The reader depends on the count to know where the list ends.
int AllJobsRmEvent::encodePayload(MvStream& s) {
  int tag = MV_VarResourceManagerEvent_object_count;
  int n = job_list.size();
  if (!s.route(tag) || !s.route(n)) return 0;
  for (int i = 0; i < n; ++i) {
    Element* e = job_list[i];
    if (!s.route(e)) return 0;
  }
  return 1;
}

int AllJobsRmEvent::decode(MV_Specification spec, MvStream& s) {
  if (spec != MV_VarResourceManagerEvent_object_count) return RmEvent::decode(spec, s);
  int n = 0;
  if (!s.route(n)) return 0;
  // Checked before clearJobs, so a refused count leaves the present list untouched.
  if (n < 0 || n > MAX_JOBS) {
    dprintfx(D_ALWAYS, "%s: a list of %d jobs refused.\n", __PRETTY_FUNCTION__, n);
    return 0;
  }
  // A decoded list replaces the old one instead of adding to it.
  clearJobs();
  for (int i = 0; i < n; ++i) {
    Element* e = nullptr;
    // A failure part-way returns 0 but keeps the jobs read so far in the list, each with its
    // reference.
    if (!Element::route_decode(s, e)) return 0;
    // An empty entry is passed over, so the list can end up shorter than the count on the stream.
    if (e == nullptr) continue;
    if (e->type() != MV_ContextType) {
      // The list has not taken this element, so it has to be disposed of here.
      Element::discard(e);
      return 0;
    }
    addJob(static_cast<Context*>(e));
  }
  return 1;
}

// The ids and the new job manager come first, then the two step lists, which travel as string-list
// elements made in fetch and unpacked in do_insert.
int JobIdChangedRmEvent::encodePayload(MvStream& s) {
  return route_variable(s, MV_VarResourceManagerEvent_old_job_id) &&
         route_variable(s, MV_VarResourceManagerEvent_new_job_id) &&
         route_variable(s, MV_VarResourceManagerEvent_new_job_mgr) &&
         route_variable(s, MV_VarResourceManagerEvent_old_step_list) &&
         route_variable(s, MV_VarResourceManagerEvent_new_step_list);
}

Element* JobIdChangedRmEvent::fetch(MV_Specification spec) {
  switch (static_cast<int>(spec)) {
    case MV_VarResourceManagerEvent_old_job_id: return Element::allocate_string(old_job_id);
    case MV_VarResourceManagerEvent_new_job_id: return Element::allocate_string(new_job_id);
    case MV_VarResourceManagerEvent_new_job_mgr: return Element::allocate_string(new_job_mgr);
    case MV_VarResourceManagerEvent_old_step_list: return make_string_list(old_step_list);
    case MV_VarResourceManagerEvent_new_step_list: return make_string_list(new_step_list);
    default: return RmEvent::fetch(spec);
  }
}

int JobIdChangedRmEvent::do_insert(MV_Specification spec, Element* e) {
  switch (static_cast<int>(spec)) {
    case MV_VarResourceManagerEvent_old_job_id: return toString(e, old_job_id);
    case MV_VarResourceManagerEvent_new_job_id: return toString(e, new_job_id);
    case MV_VarResourceManagerEvent_new_job_mgr: return toString(e, new_job_mgr);
    case MV_VarResourceManagerEvent_old_step_list: return read_string_list(e, old_step_list);
    case MV_VarResourceManagerEvent_new_step_list: return read_string_list(e, new_step_list);
    default: return RmEvent::do_insert(spec, e);
  }
}

// The factory.

RmEvent* create_rm_event(int type) {
  // Gives a new event whose payload the caller still has to fill. No reference is taken here, so
  // the caller takes one with get_ref, and its rel_ref ends the event. Types outside the table,
  // such as -1 or 15, give null.
  switch (type) {
    case MVR_JOB_ADD_EVENT: return new AddJobRmEvent();
    case MVR_JOB_DELETE_EVENT: return new DeleteJobRmEvent();
    case MVR_JOB_STEP_STATE_CHANGE_EVENT: return new JobStateChangeRmEvent();
    case MVR_MACHINE_CONFIG_EVENT: return new MachineConfigRmEvent();
    case MVR_MACHINE_UPDATE_EVENT: return new MachineUpdateRmEvent();
    case MVR_MACHINE_DOWN_EVENT: return new MachineDownRmEvent();
    case MVR_RESOURCE_MGR_UP_EVENT: return new ResourceManagerUpRmEvent();
    case MVR_RESOURCE_MGR_DOWN_EVENT: return new ResourceManagerDownRmEvent();
    case MVR_JOB_MGR_UP_EVENT: return new JobMgrUpRmEvent();
    case MVR_JOB_MGR_DOWN_EVENT: return new JobMgrDownRmEvent();
    case MVR_ALL_JOBS_EVENT: return new AllJobsRmEvent();
    case MVR_ALL_MACHINES_EVENT: return new AllMachinesRmEvent();
    case MVR_JOB_STEP_UPDATE_EVENT: return new UpdateStepRmEvent();
    case MVR_JOB_ID_CHANGE_EVENT: return new JobIdChangedRmEvent();
    case MVR_MACHINE_UPDATE_ADAPTER_EVENT: return new MachineUpdateAdapterRmEvent();
    default: return nullptr;
  }
}

// Lets the context factory build the right event class from the kind found on a stream, so it has
// to run before any event is decoded. The kinds here must match those in kKinds.
void register_rm_event_allocators() {
  ContextFactory& f = context_factory();
  f.add_context_allocator(MV_ResourceManagerAddJobEventType, &AddJobRmEvent::createNew);
  f.add_context_allocator(MV_ResourceManagerDeleteJobEventType, &DeleteJobRmEvent::createNew);
  f.add_context_allocator(MV_ResourceManagerJobStateChangeEventType, &JobStateChangeRmEvent::createNew);
  f.add_context_allocator(MV_ResourceManagerMachineConfigEventType, &MachineConfigRmEvent::createNew);
  f.add_context_allocator(MV_ResourceManagerMachineUpdateEventType, &MachineUpdateRmEvent::createNew);
  f.add_context_allocator(MV_ResourceManagerMachineDownEventType, &MachineDownRmEvent::createNew);
  f.add_context_allocator(MV_ResourceManagerUpEventType, &ResourceManagerUpRmEvent::createNew);
  f.add_context_allocator(MV_ResourceManagerDownEventType, &ResourceManagerDownRmEvent::createNew);
  f.add_context_allocator(MV_ResourceManagerJobMgrUpEventType, &JobMgrUpRmEvent::createNew);
  f.add_context_allocator(MV_ResourceManagerJobMgrDownEventType, &JobMgrDownRmEvent::createNew);
  f.add_context_allocator(MV_ResourceManagerAllJobsEventType, &AllJobsRmEvent::createNew);
  f.add_context_allocator(MV_ResourceManagerAllMachinesEventType, &AllMachinesRmEvent::createNew);
  f.add_context_allocator(MV_ResourceManagerUpdateStepEventType, &UpdateStepRmEvent::createNew);
  f.add_context_allocator(MV_ResourceManagerJobIdChangeEventType, &JobIdChangedRmEvent::createNew);
  f.add_context_allocator(MV_ResourceManagerUpdateAdapterEventType, &MachineUpdateAdapterRmEvent::createNew);
}

// The interface form.

namespace {

// The list ends at its first null pointer. The texts and the array are separate malloc blocks, so
// the texts go first, while the array can still be read.
void freeTexts(char** list) {
  if (list == nullptr) return;
  for (char** p = list; *p != nullptr; ++p) free(*p);
  free(list);
}

// The pointer is read back as a Context*, so it must have been stored as one: a derived pointer
// turned into void* directly need not have the same address. The label is the one under which the
// reference was taken.
void releaseObject(void* p) {
  if (p != nullptr) static_cast<Context*>(p)->rel_ref("mvr_event");
}

}  // namespace

// Frees an event in its interface form. event_type alone decides how event_data is read, so the
// two must belong together. The caller's pointer is set to null, which makes a second call on it
// do nothing.
void freeEventData(mvr_event** event) {
  if (event == nullptr || *event == nullptr) return;
  mvr_event* ev = *event;
  void* data = ev->event_data;
  switch (ev->event_type) {
    // The data of these kinds is a single malloc'ed text, and free accepts null.
    case MVR_JOB_DELETE_EVENT:
    case MVR_MACHINE_DOWN_EVENT:
    case MVR_JOB_MGR_UP_EVENT:
    case MVR_JOB_MGR_DOWN_EVENT:
      free(data);
      break;
    case MVR_JOB_STEP_STATE_CHANGE_EVENT: {
      // The members are freed before the block that holds them, and a null block is passed over
      // because its members could not be read.
      mvr_state_change_event_data* d = static_cast<mvr_state_change_event_data*>(data);
      if (d != nullptr) {
        free(d->job_step_id);
        free(d->rejecting_machine);
        free(d->job_step_usage);
        free(d);
      }
      break;
    }
    case MVR_JOB_ID_CHANGE_EVENT: {
      mvr_jobid_change_event_data* d = static_cast<mvr_jobid_change_event_data*>(data);
      if (d != nullptr) {
        free(d->old_job_id);
        free(d->new_job_id);
        free(d->new_job_mgr);
        freeTexts(d->oldSteplist);
        freeTexts(d->newSteplist);
        free(d);
      }
      break;
    }
    case MVR_ALL_JOBS_EVENT: {
      // An array ended by a null pointer. Each job gives back one reference, while the array
      // itself is plain malloc memory.
      void** jobs = static_cast<void**>(data);
      if (jobs != nullptr) {
        for (void** p = jobs; *p != nullptr; ++p) releaseObject(*p);
        free(jobs);
      }
      break;
    }
    // These kinds carry no data, so there is only the event itself to free.
    case MVR_RESOURCE_MGR_UP_EVENT:
    case MVR_RESOURCE_MGR_DOWN_EVENT:
      break;
    // A kind without a case of its own also ends up here, so a new kind whose data is not a
    // context needs its own case above.
    default:
      // A job, a step or a machine, held with one reference.
      releaseObject(data);
      break;
  }
  free(ev);
  *event = nullptr;
}
