// Bodies of the step of the job model (lib/job/step.h).
#include "lib/job/step.h"

#include <cstring>

#include "lib/config/mv_machine.h"
#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"

namespace {

const char* const kStateNames[Step::STATE_CODE_COUNT] = {
    "Idle",           "Pending",         "Starting",        "Running",
    "Complete Pending", "Reject Pending", "Remove Pending",  "Vacate Pending",
    "Completed",      "Rejected",        "Removed",         "Vacated",
    "Canceled",       "Not Run",         "Terminated",      "Unexpanded",
    "Submission Error", "Hold",          "Deferred",        "Not Queued",
    "Preempted",      "Preempt Pending", "Resume Pending",  "Migrate Pending",
    "Migrate Running", "Migrate Paused", "Migrate Terminating"};

const char kRefLabel[] = "void Step::refreshMachineList()";

// The usage record travels as one buffer of 18 big-endian 64-bit values:
// user and system time (seconds, microseconds), then the 14 counters.
enum { kUsageValues = 18 };

void put64(unsigned char* p, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(u & 0xff);
    u >>= 8;
  }
}

int64_t get64(const unsigned char* p) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
  return static_cast<int64_t>(u);
}

int64_t* counters(rusage64& u, int i) {
  int64_t* fields[14] = {&u.ru_maxrss, &u.ru_ixrss,  &u.ru_idrss,  &u.ru_isrss,  &u.ru_minflt,
                         &u.ru_majflt, &u.ru_nswap,  &u.ru_inblock, &u.ru_oublock, &u.ru_msgsnd,
                         &u.ru_msgrcv, &u.ru_nsignals, &u.ru_nvcsw, &u.ru_nivcsw};
  return fields[i];
}

Step::state_code checkedState(int v, Step::state_code fallback) {
  if (v < 0 || v >= Step::STATE_CODE_COUNT) return fallback;
  return static_cast<Step::state_code>(v);
}

}  // namespace

Step::Step(const string& id) : step_id(id), step_lock(1, 0, SEM_DEFAULT) {}

Step::~Step() {
  clearMachines();
  for (int i = 0; i < assignments.size(); ++i) delete assignments[i];
  assignments.clear();
}

string Step::stepLockName() const {
  string name("Lock for Step ");
  name += step_id;
  if (name.length() > 127) name = substr(name, 0, 127);
  return name;
}

bool Step::isRunningLikeState(int s) {
  switch (s) {
    case STATE_IDLE:
    case STATE_STARTING:
    case STATE_RUNNING:
    case STATE_COMPLETE_PENDING:
    case STATE_REJECT_PENDING:
    case STATE_REMOVE_PENDING:
    case STATE_VACATE_PENDING:
    case STATE_PREEMPT_PENDING:
    case STATE_RESUME_PENDING:
      return true;
    default:
      return false;
  }
}

const char* Step::stateName(int s) {
  if (s < 0 || s >= STATE_CODE_COUNT) return "Unknown";
  return kStateNames[s];
}

void Step::setExitCodeForDstgSteps() {
  if (data_staging) exit_code = completion_code;
}

void Step::addAssignment(const Vector<string>& machine_names) {
  StepAssignment* a = new StepAssignment;
  a->machine_names = machine_names;
  assignments.insert(a);
}

void Step::clearMachines() {
  while (machines.size() > 0) {
    MvMachine* m = machines.delete_first();
    if (m != nullptr) m->rel_ref(kRefLabel);
  }
}

void Step::refreshMachineList() {
  clearMachines();
  for (int i = 0; i < assignments.size(); ++i) {
    Vector<string>& names = assignments[i]->machine_names;
    for (int j = 0; j < names.size(); ++j) {
      if (machineNamed(names[j]) != nullptr) continue;
      MvMachine* m = MvMachine::find_machine(names[j].c_str(), kRefLabel);
      if (m != nullptr) machines.insert_last(m);
    }
  }
}

MvMachine* Step::getFirstMachine(UiList<MvMachine>::cursor_t& cursor) {
  cursor = nullptr;
  return machines.next(cursor);
}

MvMachine* Step::getNextMachine(UiList<MvMachine>::cursor_t& cursor) { return machines.next(cursor); }

MvMachine* Step::machineNamed(const string& name) {
  UiList<MvMachine>::cursor_t c = nullptr;
  for (MvMachine* m = machines.next(c); m != nullptr; m = machines.next(c))
    if (m->Machine::getName() == name) return m;
  return nullptr;
}

int Step::encode(MvStream& s) {
  static const char where[] = "virtual int Step::encode(MvStream&)";
  const MV_Specification plain[] = {MV_VarStepId,           MV_VarStepState,          MV_VarStepPreviousState,
                                    MV_VarStepStateChangeTime, MV_VarStepReportedState, MV_VarStepCompletionDate,
                                    MV_VarStepCompletionCode, MV_VarStepEligibilityTime, MV_VarStepExitCode,
                                    MV_VarStepDataStaging,    MV_VarStepUsage,          MV_VarStepName,
                                    MV_VarStepClass,          MV_VarStepGroup,          MV_VarStepAccount,
                                    MV_VarStepComment,        MV_VarStepFlags,          MV_VarStepMode,
                                    MV_VarStepKind,           MV_VarStepDispatchTime,   MV_VarStepStartCount};
  for (MV_Specification spec : plain)
    if (!route_variable(s, spec, where)) return 0;
  for (int i = 0; i < assignments.size(); ++i) {
    int tag = MV_VarStepAssignment;
    StringListElement list;
    Vector<string>& names = assignments[i]->machine_names;
    for (int j = 0; j < names.size(); ++j) list.values.push_back(names[j]);
    Element* e = &list;
    if (!s.route(tag) || !s.route(e)) return 0;
  }
  return 1;
}

Element* Step::fetch(MV_Specification spec) {
  switch (static_cast<int>(spec)) {
    case MV_VarStepId: return Element::allocate_string(step_id);
    case MV_VarStepState: return Element::allocate_int(state_);
    case MV_VarStepPreviousState: return Element::allocate_int(previous_state);
    case MV_VarStepReportedState: return Element::allocate_int(reported_state);
    case MV_VarStepStateChangeTime: return Element::allocate_int64(state_change_time);
    case MV_VarStepCompletionDate: return Element::allocate_int64(completion_date);
    case MV_VarStepCompletionCode: return Element::allocate_int(completion_code);
    case MV_VarStepEligibilityTime: return Element::allocate_int64(eligibility_time);
    case MV_VarStepExitCode: return Element::allocate_int(exit_code);
    case MV_VarStepDataStaging: return Element::allocate_int(data_staging);
    case MV_VarStepName: return Element::allocate_string(step_name);
    case MV_VarStepClass: return Element::allocate_string(step_class);
    case MV_VarStepGroup: return Element::allocate_string(step_group);
    case MV_VarStepAccount: return Element::allocate_string(step_account);
    case MV_VarStepComment: return Element::allocate_string(step_comment);
    case MV_VarStepFlags: return Element::allocate_int(step_flags);
    case MV_VarStepMode: return Element::allocate_int(mode_);
    case MV_VarStepKind: return Element::allocate_int(kind_);
    case MV_VarStepDispatchTime: return Element::allocate_int64(dispatch_time);
    case MV_VarStepStartCount: return Element::allocate_int(start_count);
    case MV_VarStepUsage: {
      unsigned char buf[kUsageValues * 8];
      put64(buf, step_usage.ru_utime.tv_sec);
      put64(buf + 8, step_usage.ru_utime.tv_usec);
      put64(buf + 16, step_usage.ru_stime.tv_sec);
      put64(buf + 24, step_usage.ru_stime.tv_usec);
      for (int i = 0; i < 14; ++i) put64(buf + 32 + 8 * i, *counters(step_usage, i));
      return new DatumElement(buf, sizeof buf);
    }
    default: return Context::fetch(spec);
  }
}

int Step::do_insert(MV_Specification spec, Element* e) {
  if (e == nullptr) return 1;
  int v = 0;
  int64 w = 0;
  switch (static_cast<int>(spec)) {
    case MV_VarStepId: e->to_string(step_id); break;
    case MV_VarStepState: if (e->to_int(v)) state_ = checkedState(v, state_); break;
    case MV_VarStepPreviousState: if (e->to_int(v)) previous_state = checkedState(v, previous_state); break;
    case MV_VarStepReportedState: if (e->to_int(v)) reported_state = checkedState(v, reported_state); break;
    case MV_VarStepStateChangeTime: if (e->to_int64(w)) state_change_time = static_cast<time_t>(w); break;
    case MV_VarStepCompletionDate: if (e->to_int64(w)) completion_date = static_cast<time_t>(w); break;
    case MV_VarStepCompletionCode: if (e->to_int(v)) completion_code = v; break;
    case MV_VarStepEligibilityTime: if (e->to_int64(w)) eligibility_time = static_cast<time_t>(w); break;
    case MV_VarStepExitCode: if (e->to_int(v)) exit_code = v; break;
    case MV_VarStepDataStaging: if (e->to_int(v)) data_staging = v; break;
    case MV_VarStepName: e->to_string(step_name); break;
    case MV_VarStepClass: e->to_string(step_class); break;
    case MV_VarStepGroup: e->to_string(step_group); break;
    case MV_VarStepAccount: e->to_string(step_account); break;
    case MV_VarStepComment: e->to_string(step_comment); break;
    case MV_VarStepFlags:
      if (!e->to_int(v)) return 0;
      step_flags = v;
      break;
    case MV_VarStepMode:
      // A mode or kind outside its values fails the step.
      if (!e->to_int(v) || v < MODE_SERIAL || v > MODE_PVM) return 0;
      mode_ = static_cast<step_mode>(v);
      break;
    case MV_VarStepKind:
      if (!e->to_int(v) || v < KIND_BATCH || v > KIND_INTERACTIVE) return 0;
      kind_ = static_cast<step_kind>(v);
      break;
    case MV_VarStepDispatchTime:
      if (!e->to_int64(w)) return 0;
      dispatch_time = static_cast<time_t>(w);
      break;
    case MV_VarStepStartCount:
      if (!e->to_int(v) || v < 0) return 0;
      start_count = v;
      break;
    case MV_VarStepUsage: {
      DatumElement* d = e->type() == MV_DatumType ? static_cast<DatumElement*>(e) : nullptr;
      if (d == nullptr || d->bytes.size() != kUsageValues * 8) {
        dprintfx(D_ALWAYS, "Step %s: usage record of the wrong size refused.\n", step_id.c_str());
        return 0;
      }
      const unsigned char* p = d->bytes.data();
      step_usage.ru_utime.tv_sec = static_cast<time_t>(get64(p));
      step_usage.ru_utime.tv_usec = static_cast<suseconds_t>(get64(p + 8));
      step_usage.ru_stime.tv_sec = static_cast<time_t>(get64(p + 16));
      step_usage.ru_stime.tv_usec = static_cast<suseconds_t>(get64(p + 24));
      for (int i = 0; i < 14; ++i) *counters(step_usage, i) = get64(p + 32 + 8 * i);
      break;
    }
    case MV_VarStepAssignment: {
      if (assignments.size() >= MV_MAX_STEP_ASSIGNMENTS) {
        dprintfx(D_ALWAYS, "Step %s: more than %d assignment entries refused.\n", step_id.c_str(),
                 static_cast<int>(MV_MAX_STEP_ASSIGNMENTS));
        return 0;
      }
      Vector<string> names;
      if (!e->to_vector(names) || names.size() > MV_MAX_ASSIGNMENT_MACHINES) return 0;
      addAssignment(names);
      break;
    }
    default: return Context::do_insert(spec, e);
  }
  return 1;
}

int state_to_rm_step_state(int interface_state) {
  if (interface_state < 0 || interface_state >= Step::STATE_CODE_COUNT) return -1;
  return interface_state;
}
