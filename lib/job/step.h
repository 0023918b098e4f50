// One step of a job as the resource manager keeps it: its id, its state and
// the state history the registry writes, its completion, usage and
// eligibility time, the machines it was assigned and its status on each,
// its step variables (files, settings and limits), its nodes with their
// tasks, its consumable, adapter and network requirements, and for a
// scale-across step the clusters it spans with its status on their machines. A step is reference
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

#include "lib/job/adapter_req.h"
#include "lib/job/network_usage.h"
#include "lib/job/node.h"
#include "lib/job/resource_req.h"
#include "lib/job/step_state.h"
#include "lib/job/step_vars.h"
#include "lib/sdo/context.h"
#include "lib/thread/sync_event.h"
#include "lib/util/mvstring.h"
#include "lib/util/ui_list.h"
#include "lib/util/vector.h"

class Job;
class MvMachine;
class MvMCluster;
class MvClusterAttribute;
class Status;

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
MV_STEP_ITEM(MV_VarStepVars, 153023);
MV_STEP_ITEM(MV_VarStepNode, 153024);
MV_STEP_ITEM(MV_VarStepResourceReq, 153025);
MV_STEP_ITEM(MV_VarStepNetworkUsage, 153026);
MV_STEP_ITEM(MV_VarStepAdapterReq, 153027);
MV_STEP_ITEM(MV_VarStepMachineStatus, 153028);
MV_STEP_ITEM(MV_VarStepScaleAcross, 153029);
MV_STEP_ITEM(MV_VarStepDependency, 153030);
MV_STEP_ITEM(MV_VarStepTaskGeometry, 153031);
MV_STEP_ITEM(MV_VarStepTracker, 153032);
MV_STEP_ITEM(MV_VarStepTrackerArgs, 153033);
MV_STEP_ITEM(MV_VarStepSharing, 153034);
MV_STEP_ITEM(MV_VarStepPreemptable, 153035);
MV_STEP_ITEM(MV_VarStepTrace, 153036);
MV_STEP_ITEM(MV_VarStepFanOut, 153037);
MV_STEP_ITEM(MV_VarStepCpusPerCore, 153038);
MV_STEP_ITEM(MV_VarStepParallelThreads, 153039);
MV_STEP_ITEM(MV_VarStepTopologyGroup, 153040);
MV_STEP_ITEM(MV_VarStepTopologyRequire, 153041);
MV_STEP_ITEM(MV_VarStepUmask, 153042);
MV_STEP_ITEM(MV_VarStepRSetType, 153043);
MV_STEP_ITEM(MV_VarStepRSetName, 153044);
MV_STEP_ITEM(MV_VarStepMcmMemory, 153045);
MV_STEP_ITEM(MV_VarStepMcmAdapter, 153046);
MV_STEP_ITEM(MV_VarStepMcmTasks, 153047);
MV_STEP_ITEM(MV_VarStepTaskAffinityKind, 153048);
MV_STEP_ITEM(MV_VarStepTaskAffinityCount, 153049);
MV_STEP_ITEM(MV_VarStepEnergyFlags, 153050);
MV_STEP_ITEM(MV_VarStepPowerPolicyTag, 153051);
MV_STEP_ITEM(MV_VarStepCpuFrequency, 153052);
MV_STEP_ITEM(MV_VarStepPerfDegradation, 153053);
MV_STEP_ITEM(MV_VarStepEnergySaving, 153054);
MV_STEP_ITEM(MV_VarStepEstimatedTime, 153055);
MV_STEP_ITEM(MV_VarStepEstimatedPower, 153056);
MV_STEP_ITEM(MV_VarStepPreemptId, 153057);
MV_STEP_ITEM(MV_VarStepCheckpointing, 153058);
MV_STEP_ITEM(MV_VarStepIslandCount, 153059);
MV_STEP_ITEM(MV_VarStepPreemptWait, 153060);
MV_STEP_ITEM(MV_VarStepTypeMAX, 153061);
#undef MV_STEP_ITEM

// The most assignment entries, and machines per entry, a decoded step takes;
// the most island counts and steps a step waits to preempt.
enum {
  MV_MAX_STEP_ASSIGNMENTS = 4096,
  MV_MAX_ASSIGNMENT_MACHINES = 1 << 16,
  MV_MAX_STEP_ISLAND_COUNTS = 16,
  MV_MAX_STEP_PREEMPT_WAIT = 1 << 16
};

// How a step wants its tasks placed on the multi-chip modules of a machine
// with MCM affinity: its memory near the tasks' module, its adapters on it,
// and its tasks packed onto few modules or spread over many.
enum McmMemoryAffinity { MCM_MEMORY_NONE = 0, MCM_MEMORY_PREFERRED = 1, MCM_MEMORY_REQUIRED = 2 };
enum McmAdapterAffinity { MCM_ADAPTER_NONE = 0, MCM_ADAPTER_PREFERRED = 1, MCM_ADAPTER_REQUIRED = 2 };
enum McmTaskPlacement { MCM_TASKS_PACKED = 0, MCM_TASKS_SPREAD = 1 };
// The enumerator's name ("MCM_MEMORY_NONE", ...); the first enumerator's
// name for a value outside the enumeration.
const char* enum_to_string(McmMemoryAffinity v);
const char* enum_to_string(McmAdapterAffinity v);
const char* enum_to_string(McmTaskPlacement v);

// The processors a task binds to: none asked, whole cores, or logical CPUs.
enum TaskAffinityKind { TASK_AFFINITY_NONE = 0, TASK_AFFINITY_CORE = 1, TASK_AFFINITY_CPU = 2 };

// Bits of a step's energy indicator word.
enum { STEP_ENERGY_DATA = 1, STEP_ENERGY_NO_ESTIMATE = 2 };

// One assignment entry of a step: the machines one task group of the step
// runs on, by name, in order.
struct StepAssignment {
  Vector<string> machine_names;
};

class Step : public Context, public StepStates {
 public:
  // How the step's tasks run (its parallel mode). Values travel on the wire.
  enum step_mode { MODE_SERIAL = 0, MODE_PARALLEL = 1, MODE_PVM = 2, MODE_NQS = 3, MODE_VOSSA_KIRN = 4, MODE_MPICH = 5 };
  // How the step shares its machines. Values travel on the wire.
  enum sharing_type { SHARED = 0, SHARED_STEP = 1, NOT_SHARED_STEP = 2, NOT_SHARED = 3, SLICE_NOT_SHARED = 4 };
  // Batch or interactive. Values travel on the wire.
  enum step_kind { KIND_BATCH = 0, KIND_INTERACTIVE = 1 };
  // Bits of the step's flag word.
  enum {
    FLAG_MOVE_JOB_HOLD = 2,
    FLAG_SYSTEM_HOLD = 8,
    FLAG_USER_HOLD = 16,
    FLAG_BULKXFER = 4096,    // the step's tasks use bulk transfer
    FLAG_USERXFER = 16384,   // the step's tasks use user-space transfer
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

  // The plain items and the settings are written straight from their
  // fields and read straight into them when they arrive in their own kind
  // (the same bytes, and the same checks, as through fetch and do_insert).
  int encode(MvStream& s) override;
  int decode(MV_Specification spec, MvStream& s) override;
  // Decoding reads the items as Context::route does, and reads past those
  // a listing leaves out (job_fields::decode_items) several at a time.
  int route(MvStream& s) override;
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;

  // The step id as the step reports it.
  const string& id() const { return step_id; }
  void id(const string& v) { step_id = v; }
  // The job the step belongs to (not referenced: the job's step list holds
  // the step, and clears this pointer when it lets the step go).
  Job* getJob() const { return job; }
  // Asks the processor for the lines a walk over the steps reads first
  // (the object's start and its job): a hint, nothing is read.
  void prefetchForListing() const {
    __builtin_prefetch(this);
    __builtin_prefetch(&job);
  }
  // Asks the processor for the first line of the step's job, to be
  // written (a walk takes a reference on it): a hint, nothing is read of
  // the job. The step's own line should have come already.
  void prefetchJobForListing() const {
    if (job != nullptr) __builtin_prefetch(job, 1);
  }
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
  int parallel_mode() const { return mode_; }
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

  // The step variables (owned; null when the job manager sent none).
  StepVars* stepVars() const { return step_vars; }
  // Takes a reference on 'v' (may be null) and lets the old one go.
  void stepVars(StepVars* v);
  // 1 when the step variables carry STEPVARS_FLAG_SCALE_ACROSS.
  int scaleAcross() const { return step_vars != nullptr && (step_vars->flags & STEPVARS_FLAG_SCALE_ACROSS) ? 1 : 0; }

  // Settings of the step itself, as the job manager reports them. They are
  // kept apart and made on the first change, since most steps set none.
  struct Settings {
    string dependency;
    string task_geometry;
    string tracker;
    string tracker_args;
    string umask;
    int sharing = SHARED;
    int preemptable = 0;
    int trace = 0;
    int fan_out = 0;  // width of the step's host tree (0: the cluster's default)
    int cpus_per_core = 0;
    int parallel_threads = 0;
    string topology_group;
    string topology_require;
    // Placement: the resource set (RSetSupportType of mv_machine.h, and
    // the set's name when user defined), the MCM affinity and the task
    // affinity.
    int rset_type = 3;  // RSET_NONE
    string rset_name;
    int mcm_memory = MCM_MEMORY_NONE;
    int mcm_adapter = MCM_ADAPTER_NONE;
    int mcm_tasks = MCM_TASKS_PACKED;
    int task_affinity_kind = TASK_AFFINITY_NONE;
    int task_affinity_count = 0;
    // Energy: the indicator word (STEP_ENERGY_*), the energy policy tag,
    // the CPU frequency chosen (kHz), the performance degradation and
    // energy saving (percent), the estimated run time (seconds) and the
    // estimated power of one machine (watts).
    int energy_flags = 0;
    string power_policy_tag;
    int cpu_frequency = 0;
    int perf_degradation = 0;
    int energy_saving = 0;
    int estimated_time = 0;
    double estimated_power = 0;
    // Preemption and checkpointing: the identifier a system-initiated
    // preemption records while it holds the step (empty otherwise), and 1
    // while the step is being checkpointed.
    string preempt_id;
    int checkpointing = 0;

    // 1 when every value lies in its range.
    int inRange() const;

    template <class V>
    void visitFields(V& v) {
      v(MV_VarStepDependency, dependency);
      v(MV_VarStepTaskGeometry, task_geometry);
      v(MV_VarStepTracker, tracker);
      v(MV_VarStepTrackerArgs, tracker_args);
      v(MV_VarStepSharing, sharing);
      v(MV_VarStepPreemptable, preemptable);
      v(MV_VarStepTrace, trace);
      v(MV_VarStepFanOut, fan_out);
      v(MV_VarStepCpusPerCore, cpus_per_core);
      v(MV_VarStepParallelThreads, parallel_threads);
      v(MV_VarStepTopologyGroup, topology_group);
      v(MV_VarStepTopologyRequire, topology_require);
      v(MV_VarStepUmask, umask);
      v(MV_VarStepRSetType, rset_type);
      v(MV_VarStepRSetName, rset_name);
      v(MV_VarStepMcmMemory, mcm_memory);
      v(MV_VarStepMcmAdapter, mcm_adapter);
      v(MV_VarStepMcmTasks, mcm_tasks);
      v(MV_VarStepTaskAffinityKind, task_affinity_kind);
      v(MV_VarStepTaskAffinityCount, task_affinity_count);
      v(MV_VarStepEnergyFlags, energy_flags);
      v(MV_VarStepPowerPolicyTag, power_policy_tag);
      v(MV_VarStepCpuFrequency, cpu_frequency);
      v(MV_VarStepPerfDegradation, perf_degradation);
      v(MV_VarStepEnergySaving, energy_saving);
      v(MV_VarStepEstimatedTime, estimated_time);
      v(MV_VarStepEstimatedPower, estimated_power);
      v(MV_VarStepPreemptId, preempt_id);
      v(MV_VarStepCheckpointing, checkpointing);
    }
  };
  // The settings as they stand (the defaults when none was set).
  const Settings& settings() const { return settings_ != nullptr ? *settings_ : defaultSettings(); }
  // The settings to change (made on first use).
  Settings& editSettings();
  const string& dependency() const { return settings().dependency; }
  void dependency(const string& v) { editSettings().dependency = v; }
  const string& taskGeometry() const { return settings().task_geometry; }
  void taskGeometry(const string& v) { editSettings().task_geometry = v; }
  const string& tracker() const { return settings().tracker; }
  void tracker(const string& v) { editSettings().tracker = v; }
  const string& trackerArgs() const { return settings().tracker_args; }
  void trackerArgs(const string& v) { editSettings().tracker_args = v; }
  const string& umask() const { return settings().umask; }
  void umask(const string& v) { editSettings().umask = v; }
  int sharing() const { return settings().sharing; }
  void sharing(int v) { editSettings().sharing = v; }
  int preemptable() const { return settings().preemptable; }
  void preemptable(int v) { editSettings().preemptable = v; }
  int trace() const { return settings().trace; }
  void trace(int v) { editSettings().trace = v; }
  int fanOut() const { return settings().fan_out; }
  void fanOut(int v) { editSettings().fan_out = v; }
  int cpusPerCore() const { return settings().cpus_per_core; }
  void cpusPerCore(int v) { editSettings().cpus_per_core = v; }
  int parallelThreads() const { return settings().parallel_threads; }
  void parallelThreads(int v) { editSettings().parallel_threads = v; }
  const string& topologyGroup() const { return settings().topology_group; }
  void topologyGroup(const string& v) { editSettings().topology_group = v; }
  const string& topologyRequire() const { return settings().topology_require; }
  void topologyRequire(const string& v) { editSettings().topology_require = v; }
  // The text of the task affinity: "core(<n>)", "cpu(<n>)", or empty when
  // none is asked.
  string taskAffinityText() const;

  // Island counts (the topology requirement "island"), in order.
  const Vector<int>& islandCounts() const { return island_counts; }
  void addIslandCount(int n) { island_counts.insert(n); }
  // The steps this step waits to preempt.
  Vector<string>& preemptWaitList() { return preempt_wait; }

  // Nodes, in list order (index cursors; null at the end).
  Node* getFirstNode() const { return nodes.at(0); }
  Node* getFirstNode(int& c) const { return nodes.first(c); }
  Node* getNextNode(int& c) const { return nodes.next(c); }
  RecordList<Node>& nodeList() { return nodes; }
  // The master task of the step (the first task of parallel type master),
  // or, when there is none, the first task of the first node; null without tasks.
  Task* masterTask() const;
  // A task that is not the master task, or null.
  Task* getAnyNonMasterTask() const;
  // The step's own consumable requirements.
  MvResourceReq* getFirstResourceReq(int& c) const { return reqs.first(c); }
  MvResourceReq* getNextResourceReq(int& c) const { return reqs.next(c); }
  ResourceReqList& resourceReqs() { return reqs; }
  MvNetworkUsage* getFirstNetworkUsage(int& c) const { return net_usages.first(c); }
  MvNetworkUsage* getNextNetworkUsage(int& c) const { return net_usages.next(c); }
  RecordList<MvNetworkUsage>& networkUsages() { return net_usages; }
  AdapterReq* getFirstAdapterReq(int& c) const { return adapter_reqs.first(c); }
  AdapterReq* getNextAdapterReq(int& c) const { return adapter_reqs.next(c); }
  RecordList<AdapterReq>& adapterReqs() { return adapter_reqs; }
  // The sum of the amounts of resource 'name' over the step's own
  // requirements and, for each node, its requirements and each of its
  // tasks' requirements times the task's instance count.
  uint64_t accountingTotalConsumableUsed(const char* name) const;

  // The step's status per machine, keyed by machine name (names compared
  // with Machine::nameCompare). Setting a state for a machine already there
  // replaces its state.
  void setMachineStatus(const string& machine, const string& state);
  // The status held for 'machine', or null.
  Status* machineStatus(const string& machine) const;
  int machineStatusCount() const { return static_cast<int>(machine_status.size()); }

  // Scale-across clusters and their attributes (the step's machines there,
  // each with its status), side by side in the same order.
  // Adds a cluster; 'machines' and 'states' pair up by index (a missing
  // state reads as none held).
  void addScaleAcrossCluster(const string& cluster, const Vector<string>& machines, const Vector<string>& states);
  MvMCluster* getFirstScaleAcrossCluster(int& c) const;
  MvMCluster* getNextScaleAcrossCluster(int& c) const;
  MvClusterAttribute* getFirstScaleAcrossClusterAttribute(int& c) const;
  MvClusterAttribute* getNextScaleAcrossClusterAttribute(int& c) const;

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
  void clearStatusAndClusters();
  // Logs a refused item; returns 0.
  int refused(MV_Specification spec, int bound) const;
  // The usage record as one item, and read once its kind was read.
  int encodeUsage(MvStream& s);
  int decodeUsage(MvStream& s);
  // The plain items and the usage record, from the step id to the start
  // count, written item by item (each traced or its failure logged).
  int encodeOwnItems(MvStream& s);
  // The same bytes in one piece of the stream's buffer, when it has room
  // for all of them: nothing is sent, so nothing can fail. 0 when there
  // is no room (nothing written).
  int encodeOwnInPlace(MvStream& s);
  // Reads the element of item 'spec' whose kind was read, and inserts it.
  int decodeElement(MV_Specification spec, int kind, MvStream& s);

  static const Settings& defaultSettings();

 private:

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
  StepVars* step_vars = nullptr;  // one reference of ours
  Settings* settings_ = nullptr;   // owned; null until a setting is made
  RecordList<Node> nodes;
  int decoded_placements = 0;  // over the nodes do_insert took (Node::placementCount)
  ResourceReqList reqs;
  RecordList<MvNetworkUsage> net_usages;
  RecordList<AdapterReq> adapter_reqs;
  struct MachineState {
    string machine;
    Status* status;  // one reference of ours
  };
  std::vector<MachineState> machine_status;
  struct ScaleAcross {
    MvMCluster* cluster;         // one reference of ours
    MvClusterAttribute* attribute;  // one reference of ours
  };
  std::vector<ScaleAcross> scale_across;
  Vector<int> island_counts{0, 2};
  Vector<string> preempt_wait{0, 5};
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
