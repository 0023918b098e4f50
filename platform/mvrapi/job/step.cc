// Bodies of the step of the job model (lib/job/step.h).
#include "lib/job/step.h"

#include <cstdlib>
#include <cstring>

#include "lib/config/mv_machine.h"
#include "lib/job/mv_cluster_attribute.h"
#include "lib/job/mv_mcluster.h"
#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"
#include "lib/util/dprintf.h"

namespace {

// Indexed directly by state number, so the order must follow Step::state_code. A surplus name
// fails to compile, but a missing one leaves a null pointer at the end without any message.
const char* const kStateNames[Step::STATE_CODE_COUNT] = {
    "Idle",           "Pending",         "Starting",        "Running",
    "Complete Pending", "Reject Pending", "Remove Pending",  "Vacate Pending",
    "Completed",      "Rejected",        "Removed",         "Vacated",
    "Canceled",       "Not Run",         "Terminated",      "Unexpanded",
    "Submission Error", "Hold",          "Deferred",        "Not Queued",
    "Preempted",      "Preempt Pending", "Resume Pending",  "Migrate Pending",
    "Migrate Running", "Migrate Paused", "Migrate Terminating"};

// refreshMachineList takes its machine references under this label and clearMachines releases them
// under the same one, whoever calls it.
const char kRefLabel[] = "void Step::refreshMachineList()";

// The usage record travels as one buffer of 18 big-endian 64-bit values:
// user and system time (seconds, microseconds), then the 14 counters.
enum { kUsageValues = 18 };

// Fills from the last byte back, so the most significant byte lands in p[0]. For 258, p[7] becomes
// 2, p[6] becomes 1 and the rest 0. Shifting an unsigned copy keeps negative values well defined:
// -1 gives eight 0xff bytes.
void put64(unsigned char* p, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(u & 0xff);
    u >>= 8;
  }
}

// The inverse of put64: each step moves the bytes read so far up by eight bits and adds the next
// one below them.
int64_t get64(const unsigned char* p) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
  return static_cast<int64_t>(u);
}

// The 14 counters of a usage record in their order on the wire.
void counterFields(rusage64& u, int64_t* (&fields)[14]) {
  // Hands out pointers rather than values so that packing and unpacking share this one list.
  // Reordering it changes the wire format, and a peer with the old order would put counters into
  // the wrong fields.
  int64_t* f[14] = {&u.ru_maxrss, &u.ru_ixrss,  &u.ru_idrss,  &u.ru_isrss,  &u.ru_minflt,
                    &u.ru_majflt, &u.ru_nswap,  &u.ru_inblock, &u.ru_oublock, &u.ru_msgsnd,
                    &u.ru_msgrcv, &u.ru_nsignals, &u.ru_nvcsw, &u.ru_nivcsw};
  for (int i = 0; i < 14; ++i) fields[i] = f[i];
}


// Guards the cast to the enum for numbers from the stream. do_insert passes the current state as
// the fallback, so a value such as -1 leaves the state as it was instead of failing the step.
Step::state_code checkedState(int v, Step::state_code fallback) {
  if (v < 0 || v >= Step::STATE_CODE_COUNT) return fallback;
  return static_cast<Step::state_code>(v);
}

}  // namespace

Step::Step(const string& id) : step_id(id), step_lock(1, 0, SEM_DEFAULT) {}

// Machines, statuses, clusters and variables are reference counted and only released here; the
// settings and the assignment entries belong to the step alone and are deleted.
Step::~Step() {
  clearMachines();
  clearStatusAndClusters();
  stepVars(nullptr);
  delete settings_;
  for (int i = 0; i < assignments.size(); ++i) delete assignments[i];
  assignments.clear();
}

string Step::stepLockName() const {
  string name("Lock for Step ");
  name += step_id;
  // The prefix takes 14 characters, so an id is cut after 113. Two longer ids that agree in their
  // first 113 characters get the same lock name.
  if (name.length() > 127) name = substr(name, 0, 127);
  return name;
}

// Idle counts here along with starting, running and the pending transitions listed. What is not
// listed, including a number outside the enum, gives false.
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
  // For a data staging step the completion code doubles as the exit code; other steps keep the
  // exit code they have.
  if (data_staging) exit_code = completion_code;
}

// Stores the names only. The machine list does not change until refreshMachineList runs, and the
// limit on the number of entries is applied by do_insert, not here.
void Step::addAssignment(const Vector<string>& machine_names) {
  StepAssignment* a = new StepAssignment;
  a->machine_names = machine_names;
  assignments.insert(a);
}

void Step::clearMachines() {
  while (machines.size() > 0) {
    // The machine leaves the list before its reference is given up, so the list never holds a
    // pointer whose reference is gone.
    MvMachine* m = machines.delete_first();
    if (m != nullptr) m->rel_ref(kRefLabel);
  }
}

// Rebuilds the list from the names in the assignments. A name already listed is skipped before the
// lookup, so each machine is held by one reference: entries {n1, n2} and {n2} give n1, n2. Names
// the lookup does not find are left out silently, so the list can be shorter than the assignments.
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

// The position lives in the caller's cursor, so separate walks do not disturb each other.
// Refreshing the list during a walk would leave the cursor pointing at a removed entry.
MvMachine* Step::getFirstMachine(UiList<MvMachine>::cursor_t& cursor) {
  cursor = nullptr;
  return machines.next(cursor);
}

MvMachine* Step::getNextMachine(UiList<MvMachine>::cursor_t& cursor) { return machines.next(cursor); }

// Compares names exactly, unlike the machine status entries, which use Machine::nameCompare. No
// reference is added for the caller, so the pointer is good only while the list keeps the machine.
MvMachine* Step::machineNamed(const string& name) {
  UiList<MvMachine>::cursor_t c = nullptr;
  for (MvMachine* m = machines.next(c); m != nullptr; m = machines.next(c))
    if (m->Machine::getName() == name) return m;
  return nullptr;
}

// Looks at the whole record, and is called after a value has been stored, so one field out of
// range refuses whichever item was just read. For the energy flags, any bit other than the two
// known ones fails the check.
int Step::Settings::inRange() const {
  return rset_type >= 0 && rset_type <= 3 && mcm_memory >= MCM_MEMORY_NONE && mcm_memory <= MCM_MEMORY_REQUIRED &&
         mcm_adapter >= MCM_ADAPTER_NONE && mcm_adapter <= MCM_ADAPTER_REQUIRED && mcm_tasks >= MCM_TASKS_PACKED &&
         mcm_tasks <= MCM_TASKS_SPREAD && task_affinity_kind >= TASK_AFFINITY_NONE &&
         task_affinity_kind <= TASK_AFFINITY_CPU && task_affinity_count >= 0 && cpu_frequency >= 0 &&
         estimated_time >= 0 && estimated_power >= 0 && (energy_flags & ~(STEP_ENERGY_DATA | STEP_ENERGY_NO_ESTIMATE)) == 0;
}

// A core affinity with a count of 4 gives "core(4)". Without an affinity the text is empty and the
// count is not shown.
string Step::taskAffinityText() const {
  const Settings& st = settings();
  if (st.task_affinity_kind == TASK_AFFINITY_CORE) return string("core(") + string(st.task_affinity_count) + ")";
  if (st.task_affinity_kind == TASK_AFFINITY_CPU) return string("cpu(") + string(st.task_affinity_count) + ")";
  return string();
}

// A value outside the enum is reported as the NONE name, so the result is never null.
const char* enum_to_string(McmMemoryAffinity v) {
  switch (v) {
    case MCM_MEMORY_PREFERRED: return "MCM_MEMORY_PREFERRED";
    case MCM_MEMORY_REQUIRED: return "MCM_MEMORY_REQUIRED";
    default: return "MCM_MEMORY_NONE";
  }
}

const char* enum_to_string(McmAdapterAffinity v) {
  switch (v) {
    case MCM_ADAPTER_PREFERRED: return "MCM_ADAPTER_PREFERRED";
    case MCM_ADAPTER_REQUIRED: return "MCM_ADAPTER_REQUIRED";
    default: return "MCM_ADAPTER_NONE";
  }
}

const char* enum_to_string(McmTaskPlacement v) {
  return v == MCM_TASKS_SPREAD ? "MCM_TASKS_SPREAD" : "MCM_TASKS_PACKED";
}

const job_fields::DecodeItems* job_fields::decode_items = nullptr;

// One constant record shared by all steps. Some callers cast the const away to look fields up, but
// a write through it would change the defaults for every step; changes go through editSettings.
const Step::Settings& Step::defaultSettings() {
  static const Settings none;
  return none;
}

// The record is created on the first change. Until then settings_ stays null, and encode writes no
// settings items for the step.
Step::Settings& Step::editSettings() {
  if (settings_ == nullptr) settings_ = new Settings();
  return *settings_;
}

void Step::stepVars(StepVars* v) {
  // The new reference is taken before the old one is dropped, so passing in the object already
  // held cannot free it in between. A null argument just clears the field.
  if (v != nullptr) v->get_ref("Step::stepVars");
  if (step_vars != nullptr) step_vars->rel_ref("Step::stepVars");
  step_vars = v;
}

void Step::clearStatusAndClusters() {
  // Each release uses the label under which setMachineStatus or addScaleAcrossCluster took the
  // reference.
  for (MachineState& m : machine_status) m.status->rel_ref("Step::machine_status");
  machine_status.clear();
  for (ScaleAcross& sa : scale_across) {
    sa.attribute->rel_ref("Step::scale_across");
    sa.cluster->rel_ref("Step::scale_across");
  }
  scale_across.clear();
}

// The first task marked as master wins, on whichever node it is. If there is none, the very first
// task met stands in for it; null comes back only when no node has a task.
Task* Step::masterTask() const {
  Task* first = nullptr;
  int nc = 0;
  for (Node* n = nodes.first(nc); n != nullptr; n = nodes.next(nc)) {
    int tc = 0;
    for (Task* t = n->getFirstTask(tc); t != nullptr; t = n->getNextTask(tc)) {
      if (t->parallelType() == Task::TASK_MASTER) return t;
      if (first == nullptr) first = t;
    }
  }
  return first;
}

Task* Step::getAnyNonMasterTask() const {
  int nc = 0;
  for (Node* n = nodes.first(nc); n != nullptr; n = nodes.next(nc)) {
    int tc = 0;
    for (Task* t = n->getFirstTask(tc); t != nullptr; t = n->getNextTask(tc))
      if (t->parallelType() != Task::TASK_MASTER) return t;
  }
  return nullptr;
}

namespace {

// Requirements with the same name are added together, and a name that does not occur gives 0.
uint64_t sumOf(const ResourceReqList& list, const char* name) {
  uint64_t total = 0;
  int c = 0;
  for (MvResourceReq* r = list.first(c); r != nullptr; r = list.next(c))
    if (strcmpx(r->name().c_str(), name) == 0) total += r->amount();
  return total;
}

}  // namespace

// Adds the step's own amount, each node entry's amount once, and each task's amount times its
// instances. With 100 on the step, 50 on one node and a task of 4 with 3 instances, the total is
// 100 + 50 + 12 = 162. A null name gives 0.
uint64_t Step::accountingTotalConsumableUsed(const char* name) const {
  if (name == nullptr) return 0;
  uint64_t total = sumOf(reqs, name);
  int nc = 0;
  for (Node* n = nodes.first(nc); n != nullptr; n = nodes.next(nc)) {
    total += sumOf(n->resourceReqs(), name);
    int tc = 0;
    for (Task* t = n->getFirstTask(tc); t != nullptr; t = n->getNextTask(tc)) {
      uint64_t per = sumOf(t->resourceReqs(), name);
      uint64_t count = static_cast<uint64_t>(t->taskInstances().size());
      // A task with no instances yet still counts once, so its requirement does not vanish from
      // the total.
      total += per * (count > 0 ? count : 1);
    }
  }
  return total;
}

// Keeps one entry per machine: a second call for the same machine changes the state of the
// existing Status, so pointers handed out by machineStatus stay valid.
void Step::setMachineStatus(const string& machine, const string& state) {
  for (MachineState& m : machine_status) {
    if (Machine::nameCompare(m.machine, machine) == 0) {
      m.status->stateName(state);
      return;
    }
  }
  Status* st = new Status(state);
  st->get_ref("Step::machine_status");
  machine_status.push_back(MachineState{machine, st});
}

Status* Step::machineStatus(const string& machine) const {
  for (const MachineState& m : machine_status)
    if (Machine::nameCompare(m.machine, machine) == 0) return m.status;
  return nullptr;
}

// Builds a cluster and its attribute as a pair and appends it without looking for an earlier entry
// of the same name, so adding a cluster twice gives two entries. The references taken here are
// released by clearStatusAndClusters.
void Step::addScaleAcrossCluster(const string& cluster, const Vector<string>& machines_in,
                                 const Vector<string>& states) {
  static const char label[] = "Step::addScaleAcrossCluster";
  MvMCluster* mc = new MvMCluster(cluster);
  mc->get_ref("Step::scale_across");
  MvClusterAttribute* attr = new MvClusterAttribute();
  attr->get_ref("Step::scale_across");
  Vector<string>& names = const_cast<Vector<string>&>(machines_in);
  Vector<string>& st = const_cast<Vector<string>&>(states);
  for (int i = 0; i < names.size(); ++i) {
    // Machines of another cluster are not in this process's table: they get
    // an object of their own, held only by the attribute.
    MvMachine* m = MvMachine::find_machine(names[i].c_str(), label);
    if (m == nullptr) {
      m = new MvMachine(names[i]);
      m->get_ref(label);
    }
    MvClusterAttribute::MachineStatusSet::cursor_t c = nullptr;
    // States are matched to names by index. A states list that is shorter than the names, or holds
    // an empty text, leaves those machines with the status the set gave them.
    if (attr->machineSet().insert_last(*m, c) && i < st.size() && st[i].length() > 0) {
      Status* status = attr->machineSet().attribute(*m);
      if (status != nullptr) status->stateName(st[i]);
    }
    // Has to follow the insertion: for a machine created above, this is the reference that keeps
    // it alive until the set holds it.
    m->rel_ref(label);
  }
  scale_across.push_back(ScaleAcross{mc, attr});
}

// The cursor is a plain index into scale_across. The attribute walk below uses the same numbering,
// so at equal positions the two walks give the cluster and the attribute of one entry.
MvMCluster* Step::getFirstScaleAcrossCluster(int& c) const {
  c = 0;
  return scale_across.empty() ? nullptr : scale_across[0].cluster;
}

MvMCluster* Step::getNextScaleAcrossCluster(int& c) const {
  // Steps on before the bounds check. With two clusters the first call gives index 0, this one
  // index 1, and the next moves to 2 and gives null.
  ++c;
  return c >= 0 && c < static_cast<int>(scale_across.size()) ? scale_across[c].cluster : nullptr;
}

MvClusterAttribute* Step::getFirstScaleAcrossClusterAttribute(int& c) const {
  c = 0;
  return scale_across.empty() ? nullptr : scale_across[0].attribute;
}

MvClusterAttribute* Step::getNextScaleAcrossClusterAttribute(int& c) const {
  ++c;
  return c >= 0 && c < static_cast<int>(scale_across.size()) ? scale_across[c].attribute : nullptr;
}

namespace {

// Writes the item number and then the list as an element. The list is passed by address and may
// live on the caller's stack, as it does in encode.
int routeList(MvStream& s, MV_Specification spec, StringListElement& list) {
  int tag = spec;
  Element* e = &list;
  return s.route(tag) && s.route(e);
}

}  // namespace

namespace {

// Writes items into a piece of the stream's buffer taken whole: the item
// number, the kind and the value, as route_item writes them.
class InPlaceItems {
 public:
  // The bytes of a text item.
  static unsigned textSize(const string& x) { return 12 + ((static_cast<unsigned>(x.length()) + 3) & ~3u); }
  // Nothing here checks for the end of the buffer, so the piece passed in must be as large as the
  // items to be written; encodeOwnInPlace computes that size beforehand.
  explicit InPlaceItems(int32_t* p) : p_(reinterpret_cast<unsigned char*>(p)) {}
  void item(MV_Specification spec, int v) {
    head(spec, MV_IntegerType);
    word(static_cast<uint32_t>(v));
  }
  // The argument's type picks the overload, and with it the kind and the size on the wire: 16
  // bytes here against 12 for an int. That is why callers cast times and enums explicitly.
  void item(MV_Specification spec, int64_t v) {
    head(spec, MV_Integer64Type);
    put64(p_, v);
    p_ += 8;
  }
  // The text is padded with zeros to a multiple of 4. Five characters take 12 bytes for number,
  // kind and length, then 5 bytes and 3 zeros: 20, the same as textSize gives.
  void item(MV_Specification spec, const string& x) {
    unsigned n = static_cast<unsigned>(x.length());
    unsigned padded = (n + 3) & ~3u;
    head(spec, MV_StringType);
    word(n);
    if (n > 0) memcpy(p_, x.c_str(), n);
    memset(p_ + n, 0, padded - n);
    p_ += padded;
  }
  // An opaque item: its length and its bytes (a multiple of 4 here).
  void datum(MV_Specification spec, const unsigned char* b, unsigned n) {
    // No padding is added, so a length that is not a multiple of 4 would shift everything after
    // it; the 144 bytes of the usage record fit.
    head(spec, MV_DatumType);
    word(n);
    memcpy(p_, b, n);
    p_ += n;
  }
  unsigned char* at() const { return p_; }

 private:
  void head(MV_Specification spec, int kind) {
    word(static_cast<uint32_t>(spec));
    word(static_cast<uint32_t>(kind));
  }
  void word(uint32_t w) {
    // Written byte by byte, high byte first, so the result does not depend on the byte order of
    // the host.
    p_[0] = static_cast<unsigned char>(w >> 24);
    p_[1] = static_cast<unsigned char>(w >> 16);
    p_[2] = static_cast<unsigned char>(w >> 8);
    p_[3] = static_cast<unsigned char>(w);
    p_ += 4;
  }
  unsigned char* p_;
};

// Ten number items, four 64-bit ones and the usage record.
constexpr unsigned kFixedOwnBytes = 10 * 12 + 4 * 16 + 12 + kUsageValues * 8;

void packUsage(const rusage64& u, unsigned char* buf);

}  // namespace

// The sequence and kinds must stay the same as in encodeOwnInPlace, since either may produce the
// record. The chain stops at the first item that fails.
int Step::encodeOwnItems(MvStream& s) {
  return route_item(s, MV_VarStepId, step_id) && route_item(s, MV_VarStepState, static_cast<int>(state_)) &&
         route_item(s, MV_VarStepPreviousState, static_cast<int>(previous_state)) &&
         route_item(s, MV_VarStepStateChangeTime, static_cast<int64_t>(state_change_time)) &&
         route_item(s, MV_VarStepReportedState, static_cast<int>(reported_state)) &&
         route_item(s, MV_VarStepCompletionDate, static_cast<int64_t>(completion_date)) &&
         route_item(s, MV_VarStepCompletionCode, completion_code) &&
         route_item(s, MV_VarStepEligibilityTime, static_cast<int64_t>(eligibility_time)) &&
         route_item(s, MV_VarStepExitCode, exit_code) && route_item(s, MV_VarStepDataStaging, data_staging) &&
         encodeUsage(s) && route_item(s, MV_VarStepName, step_name) &&
         route_item(s, MV_VarStepClass, step_class) && route_item(s, MV_VarStepGroup, step_group) &&
         route_item(s, MV_VarStepAccount, step_account) && route_item(s, MV_VarStepComment, step_comment) &&
         route_item(s, MV_VarStepFlags, step_flags) && route_item(s, MV_VarStepMode, static_cast<int>(mode_)) &&
         route_item(s, MV_VarStepKind, static_cast<int>(kind_)) &&
         route_item(s, MV_VarStepDispatchTime, static_cast<int64_t>(dispatch_time)) &&
         route_item(s, MV_VarStepStartCount, start_count);
}

int Step::encodeOwnInPlace(MvStream& s) {
  // The fixed part is 120 + 64 + 12 + 144 = 340 bytes, and each of the six texts adds at least 12,
  // so a step with empty texts needs 412. An item added below needs its bytes added here or in
  // kFixedOwnBytes.
  unsigned n = kFixedOwnBytes + InPlaceItems::textSize(step_id) + InPlaceItems::textSize(step_name) +
               InPlaceItems::textSize(step_class) + InPlaceItems::textSize(step_group) +
               InPlaceItems::textSize(step_account) + InPlaceItems::textSize(step_comment);
  int32_t* p = xdr_inline(s.xdrs(), static_cast<int>(n));
  // A null pointer means the stream's buffer cannot give the whole piece. Nothing has been written
  // at that point, so encode can still send the items one by one.
  if (p == nullptr) return 0;
  InPlaceItems w(p);
  w.item(MV_VarStepId, step_id);
  w.item(MV_VarStepState, static_cast<int>(state_));
  w.item(MV_VarStepPreviousState, static_cast<int>(previous_state));
  w.item(MV_VarStepStateChangeTime, static_cast<int64_t>(state_change_time));
  w.item(MV_VarStepReportedState, static_cast<int>(reported_state));
  w.item(MV_VarStepCompletionDate, static_cast<int64_t>(completion_date));
  w.item(MV_VarStepCompletionCode, completion_code);
  w.item(MV_VarStepEligibilityTime, static_cast<int64_t>(eligibility_time));
  w.item(MV_VarStepExitCode, exit_code);
  w.item(MV_VarStepDataStaging, data_staging);
  unsigned char usage[kUsageValues * 8];
  packUsage(step_usage, usage);
  w.datum(MV_VarStepUsage, usage, static_cast<unsigned>(sizeof usage));
  w.item(MV_VarStepName, step_name);
  w.item(MV_VarStepClass, step_class);
  w.item(MV_VarStepGroup, step_group);
  w.item(MV_VarStepAccount, step_account);
  w.item(MV_VarStepComment, step_comment);
  w.item(MV_VarStepFlags, step_flags);
  w.item(MV_VarStepMode, static_cast<int>(mode_));
  w.item(MV_VarStepKind, static_cast<int>(kind_));
  w.item(MV_VarStepDispatchTime, static_cast<int64_t>(dispatch_time));
  w.item(MV_VarStepStartCount, start_count);
  // A mismatch would leave the reader out of step for the rest of the stream, or mean that bytes
  // beyond the piece were overwritten, so the process stops instead of sending it.
  if (w.at() != reinterpret_cast<unsigned char*>(p) + n) abort();  // the size above is the items' size
  return 1;
}

// The plain items in their order on the wire, each in the kind fetch()
// gives it. Untraced, they go in one piece while the stream's buffer has
// room for them (the same bytes); item by item otherwise, so that each is
// traced, and a failure names its item, as always.
int Step::encode(MvStream& s) {
  bool in_place = s.isEncoding() && !dprintf_flag_is_set(D_ROUTE) && encodeOwnInPlace(s);
  if (!in_place && !encodeOwnItems(s)) return 0;
  // Each assignment is an item of its own, and do_insert appends one entry per item, so the order
  // of the entries survives the trip.
  for (int i = 0; i < assignments.size(); ++i)
    if (!route_item(s, MV_VarStepAssignment, assignments[i]->machine_names)) return 0;
  if (settings_ != nullptr && !job_fields::encodeFields(*settings_, s)) return 0;
  if (step_vars != nullptr && !job_fields::encodeChild(s, MV_VarStepVars, step_vars)) return 0;
  if (!nodes.encode(s, MV_VarStepNode) || !reqs.encode(s, MV_VarStepResourceReq) ||
      !net_usages.encode(s, MV_VarStepNetworkUsage) || !adapter_reqs.encode(s, MV_VarStepAdapterReq))
    return 0;
  // The pairs go out as one flat list: n1 running and n2 idle become n1, Running, n2, Idle.
  // do_insert relies on the even length. An empty list writes no item at all.
  if (!machine_status.empty()) {
    StringListElement list;
    for (MachineState& m : machine_status) {
      list.values.push_back(m.machine);
      list.values.push_back(m.status->stateName());
    }
    if (!routeList(s, MV_VarStepMachineStatus, list)) return 0;
  }
  // One list per cluster, the cluster name first and then the pairs, so the length is always odd:
  // a cluster with two machines gives five strings.
  for (ScaleAcross& sa : scale_across) {
    StringListElement list;
    list.values.push_back(sa.cluster->get_name());
    MvClusterAttribute::MachineStatusSet& set = sa.attribute->machineSet();
    MvClusterAttribute::MachineStatusSet::cursor_t c = nullptr;
    for (MvMachine* m = set.next(c); m != nullptr; m = set.next(c)) {
      list.values.push_back(m->Machine::getName());
      Status* st = set.attribute(*m);
      // A machine without a status still gets an empty text, which keeps the pairs aligned;
      // addScaleAcrossCluster skips empty states on the other side.
      list.values.push_back(st != nullptr ? st->stateName() : string());
    }
    if (!routeList(s, MV_VarStepScaleAcross, list)) return 0;
  }
  for (int i = 0; i < island_counts.size(); ++i)
    if (!route_item(s, MV_VarStepIslandCount, island_counts[i])) return 0;
  if (preempt_wait.size() > 0) {
    StringListElement list;
    for (int i = 0; i < preempt_wait.size(); ++i) list.values.push_back(preempt_wait[i]);
    if (!routeList(s, MV_VarStepPreemptWait, list)) return 0;
  }
  return 1;
}

namespace {

// The four times take bytes 0 to 31 and the counters follow from byte 32; the last one starts at
// 32 + 8 * 13 = 136 and ends the 144-byte buffer exactly. The const is cast away only to share
// counterFields, and the record is not changed.
void packUsage(const rusage64& u, unsigned char* buf) {
  put64(buf, u.ru_utime.tv_sec);
  put64(buf + 8, u.ru_utime.tv_usec);
  put64(buf + 16, u.ru_stime.tv_sec);
  put64(buf + 24, u.ru_stime.tv_usec);
  int64_t* from[14];
  counterFields(const_cast<rusage64&>(u), from);
  for (int i = 0; i < 14; ++i) put64(buf + 32 + 8 * i, *from[i]);
}

// Reads the offsets packUsage writes. There is no length argument, so callers check for 144 bytes
// before they get here.
void unpackUsage(const unsigned char* p, rusage64& u) {
  u.ru_utime.tv_sec = static_cast<time_t>(get64(p));
  u.ru_utime.tv_usec = static_cast<suseconds_t>(get64(p + 8));
  u.ru_stime.tv_sec = static_cast<time_t>(get64(p + 16));
  u.ru_stime.tv_usec = static_cast<suseconds_t>(get64(p + 24));
  int64_t* to[14];
  counterFields(u, to);
  for (int i = 0; i < 14; ++i) *to[i] = get64(p + 32 + 8 * i);
}

// The step's own text items.
bool isTextItem(int spec) {
  // Has to agree with the choice of field in decode, where the comment field is the last resort:
  // an item added only here would have its text stored in step_comment.
  return spec == MV_VarStepId || spec == MV_VarStepName || spec == MV_VarStepClass || spec == MV_VarStepGroup ||
         spec == MV_VarStepAccount || spec == MV_VarStepComment;
}

// These are the items encodeOwnItems writes. An item missing here would not fail by itself but
// would take the way through Context::decode.
bool isPlainItem(int spec) {
  switch (spec) {
    case MV_VarStepId: case MV_VarStepState: case MV_VarStepPreviousState: case MV_VarStepReportedState:
    case MV_VarStepStateChangeTime: case MV_VarStepCompletionDate: case MV_VarStepCompletionCode:
    case MV_VarStepEligibilityTime: case MV_VarStepExitCode: case MV_VarStepDataStaging: case MV_VarStepName:
    case MV_VarStepClass: case MV_VarStepGroup: case MV_VarStepAccount: case MV_VarStepComment:
    case MV_VarStepFlags: case MV_VarStepMode: case MV_VarStepKind: case MV_VarStepDispatchTime:
    case MV_VarStepStartCount: case MV_VarStepUsage:
      return true;
    default:
      return false;
  }
}

}  // namespace

int Step::encodeUsage(MvStream& s) {
  unsigned char buf[kUsageValues * 8];
  packUsage(step_usage, buf);
  int tag = MV_VarStepUsage;
  int kind = MV_DatumType;
  datum d;
  // Points at the stack buffer, which is enough because the bytes are written before the function
  // ends.
  d.dptr = buf;
  d.dsize = static_cast<int>(sizeof buf);
  if (s.route(tag) && s.route(kind) && s.route(d)) return 1;
  dprintfx(D_ALWAYS, "Step %s: the usage record could not be written.\n", step_id.c_str());
  return 0;
}

int Step::decodeUsage(MvStream& s) {
  unsigned n = 0;
  if (!s.route(n)) return 0;
  // The length comes from the stream, so it is compared with 144 before anything is read into the
  // fixed buffer. By now decode has already taken the kind word.
  if (n != kUsageValues * 8) {
    dprintfx(D_ALWAYS, "Step %s: usage record of the wrong size refused.\n", step_id.c_str());
    return 0;
  }
  unsigned char buf[kUsageValues * 8];
  if (!s.readOpaque(buf, n)) return 0;
  unpackUsage(buf, step_usage);
  return 1;
}

// The general way for a value whose kind has been read but which has no direct route into a field:
// an element is built from the stream and then inserted.
int Step::decodeElement(MV_Specification spec, int kind, MvStream& s) {
  Element* e = nullptr;
  if (!Element::route_decode_kind(s, kind, e)) return 0;
  return insertDecoded(spec, e);
}

int Step::route(MvStream& s) {
  // Only reading is handled here, with decode called for the item numbers that come in; the other
  // directions go through the base class.
  if (!s.isDecoding()) return Context::route(s);
  return job_fields::routeItems(s, type_name(), [&](MV_Specification spec) { return decode(spec, s); });
}

// Chooses the way an item is read. Items that are not kept, and those that are neither plain nor
// settings, are handed on before the kind word is read, because the functions that take them
// expect it still in the stream.
int Step::decode(MV_Specification spec, MvStream& s) {
  if (job_fields::unkept(spec)) return job_fields::decodeUnkept(*this, spec, s);
  const bool plain = isPlainItem(spec);
  const bool setting = spec >= MV_VarStepDependency && spec <= MV_VarStepCheckpointing;
  if (!plain && !setting) return Context::decode(spec, s);
  int kind = 0;
  if (!s.isDecoding() || !s.route(kind)) return 0;
  if (plain) {
    // A number is read into an element on the stack and stored by
    // do_insert, with its checks; a text of the step's own straight into
    // its field.
    if (kind == MV_IntegerType) {
      IntegerElement e;
      return e.route(s) ? do_insert(spec, &e) : 0;
    }
    if (kind == MV_Integer64Type) {
      Integer64Element e;
      return e.route(s) ? do_insert(spec, &e) : 0;
    }
    if (kind == MV_StringType && isTextItem(spec)) {
      string* field = spec == MV_VarStepId      ? &step_id
                      : spec == MV_VarStepName  ? &step_name
                      : spec == MV_VarStepClass ? &step_class
                      : spec == MV_VarStepGroup ? &step_group
                      : spec == MV_VarStepAccount ? &step_account
                                                  : &step_comment;
      return s.route(*field) ? 1 : 0;
    }
    if (kind == MV_DatumType && spec == MV_VarStepUsage) return decodeUsage(s);
    // Reached when the kind is not one handled above for this item, such as text for a number;
    // do_insert then decides whether the value is usable.
    return decodeElement(spec, kind, s);
  }
  // The default record serves here only to find the field's slot by item number. The value itself
  // is read into the step's own record from editSettings.
  const job_fields::FieldTable& table = job_fields::fieldTable(const_cast<Settings&>(defaultSettings()));
  const job_fields::FieldTable::Slot* slot = table.usable() ? table.find(spec) : nullptr;
  if (slot != nullptr) {
    int rc = job_fields::FieldTable::readNative(editSettings(), *slot, kind, s);
    if (rc == 0) return 0;
    // 1 means the value was stored, so the ranges are checked now. Any result other than 0 or 1
    // falls through to decodeElement, which gets the kind that was already read.
    if (rc == 1) return settings().inRange() ? 1 : refused(spec, 0);
  }
  return decodeElement(spec, kind, s);
}

// Gives a newly allocated element for an item. Its kind must match what encodeOwnItems writes:
// 64-bit for the four times, int for states, codes and counts. Numbers not listed are tried as
// settings fields first and then left to the base class.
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
      // The buffer ends with this block, so the element must carry its own bytes.
      unsigned char buf[kUsageValues * 8];
      packUsage(step_usage, buf);
      return new DatumElement(buf, sizeof buf);
    }
    default: {
      Element* f = job_fields::fetchField(const_cast<Settings&>(settings()), spec);
      return f != nullptr ? f : Context::fetch(spec);
    }
  }
}

// Always gives 0, so a caller can log and fail in one return statement. Settings items pass a
// bound of 0, as no entry count applies to them.
int Step::refused(MV_Specification spec, int bound) const {
  dprintfx(D_ALWAYS, "Step %s: item %d refused (wrong kind, malformed, or more than %d entries).\n", step_id.c_str(),
           static_cast<int>(spec), bound);
  return 0;
}

// Stores one decoded item; 0 fails the step and a null element counts as done. decode passes
// elements from its own stack for numbers, so the number cases must neither keep nor free e. The
// states, codes and first three times ignore a value that does not convert and keep the old one,
// while flags, mode, kind, dispatch time and start count refuse it.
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
      if (!e->to_int(v) || v < MODE_SERIAL || v > MODE_MPICH) return 0;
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
      // The type is checked before the cast, and the size before unpackUsage, which reads 144
      // bytes without looking.
      DatumElement* d = e->type() == MV_DatumType ? static_cast<DatumElement*>(e) : nullptr;
      if (d == nullptr || d->bytes.size() != kUsageValues * 8) {
        dprintfx(D_ALWAYS, "Step %s: usage record of the wrong size refused.\n", step_id.c_str());
        return 0;
      }
      unpackUsage(d->bytes.data(), step_usage);
      break;
    }
    case MV_VarStepAssignment: {
      // Tested before the names are unpacked, so an entry over the limit costs no further work.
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
    case MV_VarStepVars: {
      Context* c = job_fields::contextOfKind(e, MV_StepVarsType);
      // Null stands for an element that is not of the wanted kind. Otherwise stepVars takes its
      // own reference and releases variables received earlier.
      if (c == nullptr) return 0;
      stepVars(static_cast<StepVars*>(c));
      break;
    }
    case MV_VarStepNode: {
      // Task instances and node machines over all the nodes are bounded too.
      Context* c = job_fields::contextOfKind(e, MV_NodeType);
      // Counted before take gets the element, and added to the running total only after take
      // succeeded, so a refused node uses up none of the allowance.
      int placed = c != nullptr ? static_cast<Node*>(c)->placementCount() : 0;
      if (decoded_placements + placed > MV_MAX_STEP_PLACEMENTS) return refused(spec, MV_MAX_STEP_PLACEMENTS);
      if (!nodes.take(e, MV_NodeType, MV_MAX_STEP_NODES)) return refused(spec, MV_MAX_STEP_NODES);
      decoded_placements += placed;
      break;
    }
    case MV_VarStepResourceReq:
      if (!reqs.take(e, MV_ResourceReqType, MV_MAX_RESOURCE_REQS)) return refused(spec, MV_MAX_RESOURCE_REQS);
      break;
    case MV_VarStepNetworkUsage:
      if (!net_usages.take(e, MV_NetworkUsageType, MV_MAX_NETWORK_USAGES))
        return refused(spec, MV_MAX_NETWORK_USAGES);
      break;
    case MV_VarStepAdapterReq:
      if (!adapter_reqs.take(e, MV_AdapterReqType, MV_MAX_ADAPTER_REQS)) return refused(spec, MV_MAX_ADAPTER_REQS);
      break;
    case MV_VarStepMachineStatus: {
      // Pairs of machine name and state.
      Vector<string> pairs;
      // An odd length cannot be pairs and is refused. Each incoming pair counts as a new entry
      // against the limit, even when its machine already has a status and would only be updated.
      if (!e->to_vector(pairs) || pairs.size() % 2 != 0 ||
          machine_status.size() + pairs.size() / 2 > static_cast<size_t>(MV_MAX_STEP_MACHINE_STATUS))
        return refused(spec, MV_MAX_STEP_MACHINE_STATUS);
      for (int i = 0; i + 1 < pairs.size(); i += 2) setMachineStatus(pairs[i], pairs[i + 1]);
      break;
    }
    case MV_VarStepScaleAcross: {
      // The cluster name, then pairs of machine name and state.
      // At most MV_MAX_SCALE_ACROSS_CLUSTERS clusters and
      // MV_MAX_STEP_MACHINE_STATUS machines over all of them.
      Vector<string> list;
      int held = 0;
      for (ScaleAcross& sa : scale_across) held += sa.attribute->machineSet().size();
      // The length must be odd: 5 strings are a cluster and 5 / 2 = 2 machines, and a single
      // string is a cluster without machines, which is accepted. The machine limit is shared with
      // the clusters already held.
      if (scale_across.size() >= static_cast<size_t>(MV_MAX_SCALE_ACROSS_CLUSTERS) || !e->to_vector(list) ||
          list.size() < 1 || list.size() % 2 != 1 || held + list.size() / 2 > MV_MAX_STEP_MACHINE_STATUS)
        return refused(spec, MV_MAX_SCALE_ACROSS_CLUSTERS);
      Vector<string> names, states;
      // Starts behind the cluster name. Both vectors grow together, so index i belongs to the same
      // machine in each, as addScaleAcrossCluster expects.
      for (int i = 1; i + 1 < list.size(); i += 2) {
        names.insert(list[i]);
        states.insert(list[i + 1]);
      }
      addScaleAcrossCluster(list[0], names, states);
      break;
    }
    case MV_VarStepIslandCount: {
      int v = -1;
      // Only a true integer element will do here; text that could be converted is refused, and so
      // is a negative count, while 0 is kept.
      if (e->type() != MV_IntegerType || !e->to_int(v) || v < 0 || island_counts.size() >= MV_MAX_STEP_ISLAND_COUNTS)
        return refused(spec, MV_MAX_STEP_ISLAND_COUNTS);
      island_counts.insert(v);
      break;
    }
    case MV_VarStepPreemptWait: {
      Vector<string> list;
      // The names are appended to those already there, so the limit applies to the sum over all
      // such items and is tested before the first one is added.
      if (!e->to_vector(list) || preempt_wait.size() + list.size() > MV_MAX_STEP_PREEMPT_WAIT)
        return refused(spec, MV_MAX_STEP_PREEMPT_WAIT);
      for (int i = 0; i < list.size(); ++i) preempt_wait.insert(list[i]);
      break;
    }
    default: {
      if (spec < MV_VarStepDependency || spec > MV_VarStepCheckpointing) return Context::do_insert(spec, e);
      // A negative result means this is not a settings field, and the base class gets the item. On
      // success the value is already in the record when inRange looks at it, so a refusal does not
      // bring the old value back.
      int rc = job_fields::insertField(editSettings(), spec, e);
      if (rc < 0) return Context::do_insert(spec, e);
      if (rc == 0 || !settings().inRange()) return refused(spec, 0);
      break;
    }
  }
  return 1;
}

// The numbers are passed on unchanged, so this works only while both sides number the states
// alike. Anything outside the enum becomes -1.
int state_to_rm_step_state(int interface_state) {
  if (interface_state < 0 || interface_state >= Step::STATE_CODE_COUNT) return -1;
  return interface_state;
}
