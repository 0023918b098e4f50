// One step of a job as the resource manager keeps it: its id, its state and
// the state history the registry writes, its completion, usage and
// eligibility time, and the machines it was assigned. A step is reference
// counted (labelled get_ref / rel_ref) and travels as a context of kind
// MV_StepType inside its job (doc/job-model.md).
//
// Thread-safety: the fields are guarded by the step's own lock (stepLock(),
// traced "Lock for Step %s"), which callers take around a group of reads or
// changes; the reference count has its own lock. Lock order: the job's
// lock, then the step's lock.
#ifndef MORV_LIB_JOB_STEP_H
#define MORV_LIB_JOB_STEP_H

#include <sys/time.h>

#include <cstdint>
#include <ctime>

#include "lib/job/step_state.h"
#include "lib/sdo/context.h"
#include "lib/thread/sync_event.h"
#include "lib/util/mvstring.h"
#include "lib/util/ui_list.h"
#include "lib/util/vector.h"

class Job;
class MvMachine;

// The resource usage record copied whole into a step.
struct rusage64 {
  struct timeval ru_utime;
  struct timeval ru_stime;
  int64_t ru_maxrss;
  int64_t ru_ixrss;
  int64_t ru_idrss;
  int64_t ru_isrss;
  int64_t ru_minflt;
  int64_t ru_majflt;
  int64_t ru_nswap;
  int64_t ru_inblock;
  int64_t ru_oublock;
  int64_t ru_msgsnd;
  int64_t ru_msgrcv;
  int64_t ru_nsignals;
  int64_t ru_nvcsw;
  int64_t ru_nivcsw;
};

// Data items of a step (MV_StepType).
#define MV_STEP_ITEM(name, value) constexpr MV_Specification name = static_cast<MV_Specification>(value)
MV_STEP_ITEM(MV_VarStepTypeORIGIN, 153000);
MV_STEP_ITEM(MV_VarStepId, 153001);
MV_STEP_ITEM(MV_VarStepState, 153002);
MV_STEP_ITEM(MV_VarStepPreviousState, 153003);
MV_STEP_ITEM(MV_VarStepStateChangeTime, 153004);
MV_STEP_ITEM(MV_VarStepReportedState, 153005);
MV_STEP_ITEM(MV_VarStepCompletionDate, 153006);
MV_STEP_ITEM(MV_VarStepCompletionCode, 153007);
MV_STEP_ITEM(MV_VarStepEligibilityTime, 153008);
MV_STEP_ITEM(MV_VarStepExitCode, 153009);
MV_STEP_ITEM(MV_VarStepAssignment, 153010);
MV_STEP_ITEM(MV_VarStepUsage, 153011);
MV_STEP_ITEM(MV_VarStepDataStaging, 153012);
MV_STEP_ITEM(MV_VarStepName, 153013);
MV_STEP_ITEM(MV_VarStepClass, 153014);
MV_STEP_ITEM(MV_VarStepGroup, 153015);
MV_STEP_ITEM(MV_VarStepAccount, 153016);
MV_STEP_ITEM(MV_VarStepComment, 153017);
MV_STEP_ITEM(MV_VarStepFlags, 153018);
MV_STEP_ITEM(MV_VarStepMode, 153019);
MV_STEP_ITEM(MV_VarStepKind, 153020);
MV_STEP_ITEM(MV_VarStepDispatchTime, 153021);
MV_STEP_ITEM(MV_VarStepStartCount, 153022);
MV_STEP_ITEM(MV_VarStepTypeMAX, 153023);
#undef MV_STEP_ITEM

// The most assignment entries, and machines per entry, a decoded step takes.
enum { MV_MAX_STEP_ASSIGNMENTS = 4096, MV_MAX_ASSIGNMENT_MACHINES = 1 << 16 };

// One assignment entry of a step: the machines one task group of the step
// runs on, by name, in order.
struct StepAssignment {
  Vector<string> machine_names;
};

class Step : public Context, public StepStates {
 public:
  // How the step's tasks run. Values travel on the wire.
  enum step_mode { MODE_SERIAL = 0, MODE_PARALLEL = 1, MODE_PVM = 2 };
  // Batch or interactive. Values travel on the wire.
  enum step_kind { KIND_BATCH = 0, KIND_INTERACTIVE = 1 };
  // Bits of the step's flag word.
  enum {
    FLAG_MOVE_JOB_HOLD = 2,
    FLAG_SYSTEM_HOLD = 8,
    FLAG_USER_HOLD = 16,
    FLAG_MODIFY_HOLD = 32768
  };

  explicit Step(const string& id = string());
  // Releases the machines it resolved and frees its assignment entries.
  ~Step() override;
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

  MV_Type type() const override { return MV_ContextType; }
  MV_Type sub_type() const override { return MV_StepType; }
  const char* type_name() const override { return "Step"; }
  static Context* createNew() { return new Step(); }

  int encode(MvStream& s) override;
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;

  // The step id as the step reports it.
  const string& id() const { return step_id; }
  void id(const string& v) { step_id = v; }
  // The job the step belongs to (not referenced: the job's step list holds
  // the step, and clears this pointer when it lets the step go).
  Job* getJob() const { return job; }
  void setJob(Job* j) { job = j; }

  // The step's name as submitted, its class, its group (of the
  // scheduler's groups), account and comment.
  const string& name() const { return step_name; }
  void name(const string& v) { step_name = v; }
  const string& stepClass() const { return step_class; }
  void stepClass(const string& v) { step_class = v; }
  const string& group() const { return step_group; }
  void group(const string& v) { step_group = v; }
  const string& account() const { return step_account; }
  void account(const string& v) { step_account = v; }
  const string& comment() const { return step_comment; }
  void comment(const string& v) { step_comment = v; }
  // The flag word (FLAG_* bits).
  int flags() const { return step_flags; }
  void flags(int v) { step_flags = v; }
  step_mode mode() const { return mode_; }
  void mode(step_mode m) { mode_ = m; }
  step_kind kind() const { return kind_; }
  void kind(step_kind k) { kind_ = k; }
  // When the step was last dispatched (0 never), and how often it started.
  time_t dispatchTime() const { return dispatch_time; }
  void dispatchTime(time_t t) { dispatch_time = t; }
  int startCount() const { return start_count; }
  void startCount(int n) { start_count = n; }

  state_code state() const { return state_; }
  void state(state_code s) { state_ = s; }
  state_code previousState() const { return previous_state; }
  void previousState(state_code s) { previous_state = s; }
  // The state last reported by the job manager.
  state_code reportedState() const { return reported_state; }
  void reportedState(state_code s) { reported_state = s; }
  time_t stateChangeTime() const { return state_change_time; }
  void stateChangeTime(time_t t) { state_change_time = t; }
  time_t completionDate() const { return completion_date; }
  void completionDate(time_t t) { completion_date = t; }
  int completionCode() const { return completion_code; }
  void completionCode(int c) { completion_code = c; }
  time_t eligibilityTime() const { return eligibility_time; }
  void eligibilityTime(time_t t) { eligibility_time = t; }
  int exitCode() const { return exit_code; }
  // A data-staging step reports its completion code as its exit code.
  int isDataStaging() const { return data_staging; }
  void isDataStaging(int v) { data_staging = v; }
  rusage64& usage() { return step_usage; }
  const rusage64& usage() const { return step_usage; }

  // The step lock; callers trace it with stepLockName().
  Semaphore& stepLock() { return step_lock; }
  // "Lock for Step <id>", at most 127 characters.
  string stepLockName() const;

  // True for the states in which a step still holds (or is about to hold)
  // its machines: idle, starting, running and the pending states that
  // precede a release (complete, reject, remove, vacate, preempt, resume).
  bool isRunningLike() const { return isRunningLikeState(state_); }
  static bool isRunningLikeState(int s);
  // "Running", "Idle", ...; "Unknown" for a value outside the states.
  const char* stateName() const { return stateName(state_); }
  static const char* stateName(int s);

  // Copies the completion code to the exit code of a data-staging step.
  void setExitCodeForDstgSteps();

  // Assignment entries, owned by the step, in order.
  int assignmentCount() const { return assignments.size(); }
  StepAssignment* assignmentAt(int i) { return i >= 0 && i < assignments.size() ? assignments[i] : nullptr; }
  // Appends an entry with these machine names.
  void addAssignment(const Vector<string>& machine_names);

  // Rebuilds the machine list from the assignment entries: every named
  // machine of the process's machine table, each once, in assignment order,
  // held with a reference. Names the table does not hold are skipped.
  void refreshMachineList();
  // The machine list walk; null at the end.
  MvMachine* getFirstMachine(UiList<MvMachine>::cursor_t& cursor);
  MvMachine* getNextMachine(UiList<MvMachine>::cursor_t& cursor);
  // The resolved machine of that name in the machine list, or null.
  MvMachine* machineNamed(const string& name);

 private:
  void clearMachines();

  string step_id;
  Job* job = nullptr;
  string step_name;
  string step_class;
  string step_group;
  string step_account;
  string step_comment;
  int step_flags = 0;
  step_mode mode_ = MODE_SERIAL;
  step_kind kind_ = KIND_BATCH;
  time_t dispatch_time = 0;
  int start_count = 0;
  state_code state_ = STATE_IDLE;
  state_code previous_state = STATE_IDLE;
  state_code reported_state = STATE_IDLE;
  time_t state_change_time = 0;
  time_t completion_date = 0;
  int completion_code = 0;
  time_t eligibility_time = 0;
  int exit_code = 0;
  int data_staging = 0;
  rusage64 step_usage{};
  Vector<StepAssignment*> assignments;  // owned
  UiList<MvMachine> machines;           // referenced
  Semaphore step_lock;
};

// Vectors of its pointers can be sent (lib/sdo/vector_route.h).
MV_ROUTE_ELEMENT_POINTERS(Step);

// Converts the state of the resource-manager interface into a step state.
// The interface numbers its states as the step does; a value outside them
// gives -1.
int state_to_rm_step_state(int interface_state);

#endif  // MORV_LIB_JOB_STEP_H
