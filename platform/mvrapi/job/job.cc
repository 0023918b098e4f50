// Bodies of the job and the step list of the job model (lib/job/job.h).
#include "lib/job/job.h"

#include "lib/job/job_fields.h"

#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "lib/thread/sync_event.h"
#include "lib/util/dprintf.h"

namespace {
// The label goes with the reference taken in addStep() and with both places that release it.
const char kListLabel[] = "StepList";
}  // namespace

StepList::~StepList() {
  while (steps.size() > 0) {
    Step* s = steps.delete_first();
    if (s == nullptr) continue;
    // A step that someone else still holds outlives the list, so its pointer to the job must not
    // stay behind. A step that has since been given to another job keeps its new pointer.
    if (s->getJob() == job) s->setJob(nullptr);
    s->rel_ref(kListLabel);
  }
}

// The list holds its own reference, so the caller may drop his after the call. Null is ignored.
// Duplicates aren't looked for: a step added twice is listed twice and holds two references.
void StepList::addStep(Step* step) {
  if (step == nullptr) return;
  step->get_ref(kListLabel);
  step->setJob(job);
  steps.insert_last(step);
}

// Returns -1 for null or for a step that isn't in the list, and changes nothing then.
int StepList::removeStep(Step* step) {
  UiList<Step>::cursor_t c = nullptr;
  if (step == nullptr || steps.delete_elem(step, c) == nullptr) return -1;
  if (step->getJob() == job) step->setJob(nullptr);
  // Released last, because this may delete the step and the line above still uses it.
  step->rel_ref(kListLabel);
  return 0;
}

Job::Job(const string& id) : job_id(id), steps(this), job_lock(1, 0, SEM_DEFAULT) {}

string Job::jobLockName() const {
  string name("Lock for Job ");
  name += job_id;
  // The prefix takes 13 characters, so at most 114 of the job id remain in the name.
  if (name.length() > 127) name = substr(name, 0, 127);
  return name;
}

// An empty selection stands for all steps.
int Job::encode(MvStream& s) { return encode(s, StepSelection()); }

// Writes the job's own items first and then one tagged entry for each chosen step. The first
// failure ends it with 0, and what was already routed is not taken back.
int Job::encode(MvStream& s, const StepSelection& select) {
  // The items in their order on the wire, each in the kind fetch() gives.
  int ok = route_item(s, MV_VarJobId, job_id) && route_item(s, MV_VarJobManager, job_manager) &&
           route_item(s, MV_VarJobName, job_name) && route_item(s, MV_VarJobOwner, owner_name) &&
           route_item(s, MV_VarJobUid, static_cast<int64_t>(owner_uid)) &&
           route_item(s, MV_VarJobGroup, group_name) && route_item(s, MV_VarJobGid, static_cast<int64_t>(owner_gid)) &&
           route_item(s, MV_VarJobSubmitHost, submit_host) &&
           route_item(s, MV_VarJobQueueDate, static_cast<int64_t>(queue_date));
  if (!ok) return 0;
  StepList::cursor_t c = nullptr;
  for (Step* step = steps.first(c); step != nullptr; step = steps.next(c)) {
    if (select && !select(step)) continue;
    int tag = MV_VarJobStep;
    Element* e = step;
    // The lock's name is made only for a trace that prints it.
    bool traced = dprintf_flag_is_set(D_LOCK) || dprintf_flag_is_set(D_LOCK_HISTORY);
    string sl = traced ? step->stepLockName() : string();
    const char* name = traced ? sl.c_str() : "Lock for Step";
    // The read lock covers just the writing of this one step. The result is kept in a variable so
    // that the lock is released before a failure returns.
    MV_READ_LOCK(step->stepLock(), name);
    int ok = s.route(tag) && s.route(e);
    MV_RELEASE_LOCK(step->stepLock(), name);
    if (!ok) return 0;
  }
  return 1;
}

// Frames the contents as an object: the kind in front and the end mark behind. The two numbers are
// locals because route() takes references.
int Job::routeSelected(MvStream& s, const StepSelection& select) {
  int kind = wire_kind();
  int end = MV_VarEndOfObject;
  return s.route(kind) && encode(s, select) && s.route(end);
}

int Job::decode(MV_Specification spec, MvStream& s) {
  if (job_fields::unkept(spec)) return job_fields::decodeUnkept(*this, spec, s);
  // Stays null for the ids and the queue date; below, that is what tells number items from text
  // items.
  string* text = nullptr;
  switch (static_cast<int>(spec)) {
    case MV_VarJobId: text = &job_id; break;
    case MV_VarJobManager: text = &job_manager; break;
    case MV_VarJobName: text = &job_name; break;
    case MV_VarJobOwner: text = &owner_name; break;
    case MV_VarJobGroup: text = &group_name; break;
    case MV_VarJobSubmitHost: text = &submit_host; break;
    case MV_VarJobUid:
    case MV_VarJobGid:
    case MV_VarJobQueueDate: break;
    default: return Context::decode(spec, s);
  }
  // The kind is read from the stream just once, so it is handed on to route_decode_kind() if
  // neither short way fits.
  int kind = 0;
  if (!s.isDecoding() || !s.route(kind)) return 0;
  // The two short ways read the expected kind without allocating an element. A uid sent as a
  // 64-bit integer goes straight to do_insert() and its range check; a uid of another kind is
  // first built as an element and passed to insertDecoded().
  if (text != nullptr && kind == MV_StringType) return s.route(*text) ? 1 : 0;
  if (text == nullptr && kind == MV_Integer64Type) {
    Integer64Element e;
    return e.route(s) ? do_insert(spec, &e) : 0;
  }
  Element* e = nullptr;
  if (!Element::route_decode_kind(s, kind, e)) return 0;
  return insertDecoded(spec, e);
}

// The kinds must agree with those encode() writes: text for names, 64-bit integers for the ids and
// the queue date.
Element* Job::fetch(MV_Specification spec) {
  switch (static_cast<int>(spec)) {
    case MV_VarJobId: return Element::allocate_string(job_id);
    case MV_VarJobManager: return Element::allocate_string(job_manager);
    case MV_VarJobName: return Element::allocate_string(job_name);
    case MV_VarJobOwner: return Element::allocate_string(owner_name);
    case MV_VarJobUid: return Element::allocate_int64(static_cast<int64>(owner_uid));
    case MV_VarJobGroup: return Element::allocate_string(group_name);
    case MV_VarJobGid: return Element::allocate_int64(static_cast<int64>(owner_gid));
    case MV_VarJobSubmitHost: return Element::allocate_string(submit_host);
    case MV_VarJobQueueDate: return Element::allocate_int64(static_cast<int64>(queue_date));
    default: return Context::fetch(spec);
  }
}

int Job::do_insert(MV_Specification spec, Element* e) {
  // A null element counts as success and leaves the field as it was.
  if (e == nullptr) return 1;
  switch (static_cast<int>(spec)) {
    case MV_VarJobId: e->to_string(job_id); return 1;
    case MV_VarJobManager: e->to_string(job_manager); return 1;
    case MV_VarJobName: e->to_string(job_name); return 1;
    case MV_VarJobOwner: e->to_string(owner_name); return 1;
    case MV_VarJobGroup: e->to_string(group_name); return 1;
    case MV_VarJobSubmitHost: e->to_string(submit_host); return 1;
    case MV_VarJobUid:
    case MV_VarJobGid: {
      // Ids are unsigned 32-bit values; anything else fails the job.
      int64 w = 0;
      // 4294967295 is accepted; 4294967296 and -1 are refused, since the cast below would silently
      // turn them into other ids.
      if (!e->to_int64(w) || w < 0 || w > 0xffffffffLL) return 0;
      if (spec == MV_VarJobUid) owner_uid = static_cast<uid_t>(w);
      else owner_gid = static_cast<gid_t>(w);
      return 1;
    }
    case MV_VarJobQueueDate: {
      int64 w = 0;
      if (!e->to_int64(w)) return 0;
      queue_date = static_cast<time_t>(w);
      return 1;
    }
    case MV_VarJobStep: {
      Step* step = nullptr;
      // Both the element type and the context's sub type are checked before the cast; otherwise a
      // node or a task, say, would be used as a step.
      if (e->type() == MV_ContextType && static_cast<Context*>(e)->sub_type() == MV_StepType)
        step = static_cast<Step*>(e);
      if (step == nullptr) return 0;
      // Tested before adding, so input from a stream can't take the list past the limit.
      if (steps.size() >= MV_MAX_JOB_STEPS) {
        dprintfx(D_ALWAYS, "Job %s: more than %d steps refused.\n", job_id.c_str(),
                 static_cast<int>(MV_MAX_JOB_STEPS));
        Element::discard(step);
        return 0;
      }
      steps.addStep(step);
      return 1;
    }
    default: return Context::do_insert(spec, e);
  }
}

// Must run before jobs are decoded, because the factory creates each nested object from its type
// number. A new type inside a job needs its own entry here.
void register_job_allocators() {
  context_factory().add_context_allocator(MV_JobType, &Job::createNew);
  context_factory().add_context_allocator(MV_StepType, &Step::createNew);
  context_factory().add_context_allocator(MV_StepVarsType, &StepVars::createNew);
  context_factory().add_context_allocator(MV_NodeType, &Node::createNew);
  context_factory().add_context_allocator(MV_TaskType, &Task::createNew);
  context_factory().add_context_allocator(MV_TaskInstanceType, &TaskInstance::createNew);
  context_factory().add_context_allocator(MV_ResourceReqType, &MvResourceReq::createNew);
  context_factory().add_context_allocator(MV_AdapterReqType, &AdapterReq::createNew);
  context_factory().add_context_allocator(MV_NetworkUsageType, &MvNetworkUsage::createNew);
  context_factory().add_context_allocator(MV_NodeMachineUsageType, &NodeMachineUsage::createNew);
}
