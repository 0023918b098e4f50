// Machine objects: routing item by item, references, heartbeat state,
// power state, lists, and the process's machine table.
#include "lib/config/mv_machine.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include "lib/config/mv_adapter.h"
#include "lib/config/mv_cluster.h"
#include "lib/config/mv_cpu_manager.h"
#include "lib/config/mv_machine_group.h"
#include "lib/config/mv_mcm.h"
#include "lib/config/mv_region.h"
#include "lib/sdo/item_encoder.h"
#include "lib/sdo/mv_stream.h"
#include "lib/sdo/peer_version.h"
#include "lib/util/dprintf.h"

namespace {

// The objects and lists of a machine, in their order on the stream after
// its plain items (MvMachine::encode).
const MV_Specification kMachineObjectItems[] = {MV_VarMachineGroupInstance, MV_VarMachineAdapterList,
                                                MV_VarMachineResourceList, MV_VarMachineCpuManager,
                                                MV_VarMachineMcmManager};

// Most adapters and consumable resources a decoded machine accepts.
const int kMaxAdapters = 4096;
const int kMaxResources = 1024;
const char kInstanceLabel[] = "MvMachine group instance";
const char kManagerLabel[] = "MvMachine manager";

std::string tableKey(const char* n) {
  std::string k = n ? n : "";
  for (char& c : k) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return k;
}

// The name up to its first ".", in lower case.
std::string shortKey(const char* n) {
  std::string k = tableKey(n);
  size_t dot = k.find('.');
  return dot == std::string::npos ? k : k.substr(0, dot);
}

// The order of the machine table: names compared ignoring letter case, as
// their lower-case forms compare. A machine's key is the name it was made
// with (constant), so the table keeps no copy of it.
struct ByLowerName {
  using is_transparent = void;
  // The programs run in the "C" locale, where tolower changes only A to Z:
  // folded here without a call per letter (every update looks its machine
  // up a few times).
  static unsigned char fold(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
  }
  static int compare(const char* a, const char* b) {
    for (;; ++a, ++b) {
      unsigned char x = fold(*a);
      unsigned char y = fold(*b);
      if (x != y) return x < y ? -1 : 1;
      if (x == 0) return 0;
    }
  }
  static const char* key(const MvMachine* m) { return m->Machine::getName().c_str(); }
  bool operator()(const MvMachine* a, const MvMachine* b) const { return compare(key(a), key(b)) < 0; }
  bool operator()(const char* a, const MvMachine* b) const { return compare(a, key(b)) < 0; }
  bool operator()(const MvMachine* a, const char* b) const { return compare(key(a), b) < 0; }
};
// The machines in that order, one pointer each in a sorted array rather
// than a tree node a machine. The configuration gives its machines in name
// order, so an insertion nearly always goes at the end.
class MachineTable {
 public:
  typedef std::vector<MvMachine*>::iterator iterator;
  iterator begin() { return machines_.begin(); }
  iterator end() { return machines_.end(); }
  size_t size() const { return machines_.size(); }
  iterator find(const char* n) {
    auto it = std::lower_bound(machines_.begin(), machines_.end(), n, ByLowerName());
    return it != machines_.end() && !ByLowerName()(n, *it) ? it : machines_.end();
  }
  // A machine whose name is there already is not added.
  void insert(MvMachine* m) {
    const char* k = ByLowerName::key(m);
    auto it = machines_.empty() || ByLowerName()(machines_.back(), k)
                  ? machines_.end()
                  : std::lower_bound(machines_.begin(), machines_.end(), k, ByLowerName());
    if (it != machines_.end() && !ByLowerName()(k, *it)) return;
    machines_.insert(it, m);
  }
  void erase(iterator it) { machines_.erase(it); }
  void swap(MachineTable& o) { machines_.swap(o.machines_); }

 private:
  std::vector<MvMachine*> machines_;
};

// Guarded by MvMachine::MachineSync: the machines by name ignoring case,
// and the qualified ones also by their short name (the first of each), so
// that a short name finds its qualified machine without a walk of the
// table.
MachineTable& machineTable() {
  static MachineTable table;
  return table;
}
std::map<std::string, MvMachine*>& shortTable() {
  static std::map<std::string, MvMachine*> table;
  return table;
}

// The machine that 'n' names, or null; the caller holds MachineSync.
MvMachine* lookup(const char* n) {
  auto it = machineTable().find(n != nullptr ? n : "");
  if (it != machineTable().end()) return *it;
  std::string s = shortKey(n);
  MvMachine* candidates[2] = {nullptr, nullptr};
  auto exact = machineTable().find(s.c_str());
  if (exact != machineTable().end()) candidates[0] = *exact;
  auto byShort = shortTable().find(s);
  if (byShort != shortTable().end()) candidates[1] = byShort->second;
  for (MvMachine* m : candidates)
    if (m != nullptr && Machine::nameCompare(m->getName(), string(n)) == 0) return m;
  return nullptr;
}

int elementInt(Element* e, int& v) { return e != nullptr && e->to_int(v); }
int elementInt64(Element* e, int64_t& v) {
  int64 x = 0;
  if (e == nullptr || !e->to_int64(x)) return 0;
  v = x;
  return 1;
}
int elementDouble(Element* e, double& v) { return e != nullptr && e->to_float(v); }
int elementString(Element* e, string& v) { return e != nullptr && e->to_string(v); }

// Where a plain item's value comes from: an element already made (insert)
// or the stream itself (decode). get() gives 1 with the value set, 2 for a
// missing element (nothing to store), 0 when the value cannot be had.
struct ElementValue {
  Element* e;
  int get(int& v) { return elementInt(e, v); }
  int get(int64_t& v) { return elementInt64(e, v); }
  int get(double& v) { return elementDouble(e, v); }
  int get(string& v) { return elementString(e, v); }
};
// A big-endian word of the stream's bytes.
uint32_t wordAt(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
// A number of its item's own kind that the read window holds whole is
// taken from the window in place; anything else is read as decode_item
// reads it.
struct StreamValue {
  MvStream& s;
  int get(int& v) {
    if (s.windowSize() >= 8 && static_cast<int>(wordAt(s.windowData())) == MV_IntegerType) {
      v = static_cast<int>(wordAt(s.windowData() + 4));
      s.stepWindow(8);
      return 1;
    }
    return Context::decode_item(s, v);
  }
  int get(int64_t& v) {
    uint64_t u = 0;
    if (!wide(MV_Integer64Type, u)) return Context::decode_item(s, v);
    v = static_cast<int64_t>(u);
    return 1;
  }
  int get(double& v) {
    uint64_t u = 0;
    if (!wide(MV_FloatType, u)) return Context::decode_item(s, v);
    static_assert(sizeof u == sizeof v, "an IEEE double");
    memcpy(&v, &u, sizeof v);
    return 1;
  }
  int get(string& v) { return Context::decode_item(s, v); }
  // The two words of a value of 'kind' from the window, high first.
  bool wide(int kind, uint64_t& u) {
    if (s.windowSize() < 12 || static_cast<int>(wordAt(s.windowData())) != kind) return false;
    const unsigned char* p = s.windowData();
    u = (static_cast<uint64_t>(wordAt(p + 4)) << 32) | wordAt(p + 8);
    s.stepWindow(12);
    return true;
  }
};

// The checks and the store of every plain item of a machine, the same for
// both sources: 1 stored (or nothing to store), 0 refused, -1 for an item
// that is not plain (nothing taken from 'in'). The setters mark the items
// that really changed.
// Each case makes only the temporary of its own kind.
template <class Source>
int storePlain(MvMachine& m, MV_Specification spec, Source& in) {
  int rc = 0;
  switch (static_cast<int>(spec)) {
#define MV_SET_AS(T, item, setter)             \
  case item: {                                 \
    T v{};                                     \
    if ((rc = in.get(v)) != 1) return rc != 0; \
    m.setter(v);                               \
    return 1;                                  \
  }
#define MV_SET_STRING(item, setter) MV_SET_AS(string, item, setter)
#define MV_SET_INT(item, setter) MV_SET_AS(int, item, setter)
#define MV_SET_INT64(item, setter) MV_SET_AS(int64_t, item, setter)
#define MV_SET_DOUBLE(item, setter) MV_SET_AS(double, item, setter)
    case MV_VarConfigName: {
      string t;
      if ((rc = in.get(t)) != 1) return rc != 0;
      // A report names its own machine: the name, which other threads
      // read to name the machine's lock before they take it, is written
      // only when it differs.
      if (!(m.name == t)) m.name = t;
      return 1;
    }
    MV_SET_STRING(MV_VarArchitecture, set_architecture)
    MV_SET_STRING(MV_VarOpSys, set_opsys)
    MV_SET_STRING(MV_VarStartdState, set_startd_state)
    MV_SET_STRING(MV_VarSubnet, set_subnet)
    MV_SET_STRING(MV_VarMachineRegion, set_region)
    MV_SET_STRING(MV_VarMachineAddress, set_machine_address)
    MV_SET_INT(MV_VarCustomMetric, set_custom_metric)
    MV_SET_INT(MV_VarMasterNodeExclusive, set_master_node_exclusive)
    MV_SET_INT(MV_VarKeyboardIdle, set_keyboard_idle)
    MV_SET_INT(MV_VarStartdRunning, set_startd_running)
    MV_SET_INT(MV_VarStartdEnteredCurrentState, set_startd_enteredstate)
    MV_SET_INT(MV_VarStartdMicroSecTime, set_startd_microsec_time)
    MV_SET_INT(MV_VarStartdConfigTime, set_startd_configtime)
    MV_SET_INT(MV_VarSuperNode, set_super_node)
    MV_SET_INT(MV_VarSuperSegment, set_super_segment)
    MV_SET_INT(MV_VarShuffleExchangeSegment, set_shuffle_exchange_segment)
    MV_SET_INT(MV_VarSector, set_sector)
    MV_SET_INT(MV_VarCpus, set_cpus)
    MV_SET_INT(MV_VarScheddState, set_schedd_state)
    MV_SET_INT(MV_VarScheddTotalJobs, set_schedd_totaljobs)
    MV_SET_INT(MV_VarScheddRunning, set_schedd_running)
    MV_SET_INT(MV_VarScheddPending, set_schedd_pending)
    MV_SET_INT(MV_VarScheddStarting, set_schedd_starting)
    MV_SET_INT(MV_VarScheddIdle, set_schedd_idle)
    MV_SET_INT(MV_VarScheddUnexpanded, set_schedd_unexpanded)
    MV_SET_INT(MV_VarScheddHeld, set_schedd_held)
    MV_SET_INT(MV_VarScheddRemoved, set_schedd_removed)
    MV_SET_INT(MV_VarScheddRemovePending, set_schedd_removepending)
    MV_SET_INT(MV_VarScheddCompleted, set_schedd_completed)
    MV_SET_INT(MV_VarStartdRunsHere, set_startd_runs_here)
    MV_SET_INT(MV_VarScheddRunsHere, set_schedd_runs_here)
    MV_SET_INT(MV_VarScheddHost, set_schedd_host)
    MV_SET_INT(MV_VarSubmitOnly, set_submit_only)
    MV_SET_INT(MV_VarMachineTimeStamp, set_time_stamp)
    MV_SET_INT(MV_VarMachinePowerFrequency, set_power_frequency)
    MV_SET_INT(MV_VarStartdUpTime, set_startd_up_time)
    MV_SET_INT(MV_VarMachineConsumableCpus, set_consumable_cpus)
    MV_SET_INT(MV_VarMachineEnforceResources, set_enforce_resources)
    MV_SET_INT64(MV_VarDisk, set_disk)
    MV_SET_INT64(MV_VarFreeRealMemory, set_free_real_memory)
    MV_SET_INT64(MV_VarLargePageFree, set_large_page_free)
    MV_SET_INT64(MV_VarMachineTmp, set_tmp)
    MV_SET_INT64(MV_VarLargePageSize, set_large_page_size)
    MV_SET_INT64(MV_VarLargePageCount, set_large_page_count)
    MV_SET_INT64(MV_VarLargePageRealMemory, set_large_page_real_memory)
    MV_SET_INT64(MV_VarTotalRealMemory, set_total_real_memory)
    MV_SET_INT64(MV_VarRealMemory, set_real_memory)
    MV_SET_INT64(MV_VarSwapSpace, set_swap_space)
    MV_SET_INT64(MV_VarPagesFreed, set_pages_freed)
    MV_SET_INT64(MV_VarPagesPagedIn, set_pages_paged_in)
    MV_SET_INT64(MV_VarPagesPagedOut, set_pages_paged_out)
    MV_SET_INT64(MV_VarPagesScanned, set_pages_scanned)
    MV_SET_DOUBLE(MV_VarLoadAverage, set_load_average)
    MV_SET_DOUBLE(MV_VarMachineLevelDelay, set_hierarchical_level_delay)
    MV_SET_DOUBLE(MV_VarMachineSpeed, set_machine_speed)
#undef MV_SET_STRING
#undef MV_SET_INT
#undef MV_SET_INT64
#undef MV_SET_DOUBLE
#undef MV_SET_AS
    case MV_VarMachineEnergyAwareEnabled: {
      int i = 0;
      if ((rc = in.get(i)) != 1) return rc != 0;
      if (i != m.get_energy_aware_enabled()) {
        m.set_energy_aware_enabled(i);
        m.setChangeBit(MV_VarMachineEnergyAwareEnabled);
      }
      return 1;
    }
    case MV_VarMachinePowerFlags: {
      int i = 0;
      if ((rc = in.get(i)) != 1) return rc != 0;
      if (i < 0 || i > 255) return 0;  // not a power state
      m.PowerFlags(static_cast<PowerStates>(i));
      return 1;
    }
    case MV_VarMachineSmtState: {
      int i = 0;
      if ((rc = in.get(i)) != 1) return rc != 0;
      if (i < SMT_DISABLED || i > SMT_NOT_SUPPORT) return 0;
      m.set_smt_state(static_cast<SmtStateType>(i));
      return 1;
    }
    case MV_VarMachineRSetSupportType: {
      int i = 0;
      if ((rc = in.get(i)) != 1) return rc != 0;
      if (i < RSET_MCM_AFFINITY || i > RSET_NONE) return 0;
      m.set_rset_support_type(static_cast<RSetSupportType>(i));
      return 1;
    }
    default:
      return -1;
  }
}

Element* intVector(const Vector<int>& v) {
  StringListElement* e = new StringListElement();
  for (int i = 0; i < v.size(); ++i) e->values.push_back(string(v[i]));
  return e;
}

}  // namespace

Semaphore MvMachine::MachineSync(1, 0, SEM_DEFAULT);
MvMachine* (*MvMachine::_allocFcn)(const string&, const string&) = &MvMachine::defaultAlloc;

MvMachine* MvMachine::defaultAlloc(const string& n, const string& a) { return new MvMachine(n, a); }

MvMachine::MvMachine(const string& n, const string& a)
    : Machine(n, a),
      machine_lock(1, 0, SEM_DEFAULT),
      change_bits(MV_MvMachineORIGIN, MV_MvMachineMAX - MV_MvMachineORIGIN - 1) {
  ConfigContext::name = n;
}

void MvMachine::set_machine_address(const string& v) {
  if (get_machine_address() == v) return;
  if (v == Machine::getAddress()) {
    delete other_address;
    other_address = nullptr;
  } else if (other_address != nullptr) {
    *other_address = v;
  } else {
    other_address = new string(v);
  }
  setChangeBit(MV_VarMachineAddress);
}

MvMachine::~MvMachine() {
  clearAdapters();
  if (group_instance != nullptr) {
    group_instance->delete_machine(this);
    group_instance->rel_ref(kInstanceLabel);
  }
  if (pending_instance != nullptr) pending_instance->rel_ref(kInstanceLabel);
  setCpuManager(nullptr);
  setMcmManager(nullptr);
  clearResources();
  delete rare_;
  delete other_address;
}

const MvMachine::Rare& MvMachine::rareDefaults() {
  static const Rare* defaults = new Rare();  // never destroyed: machines may outlive static destructors
  return *defaults;
}

void MvMachine::getScheddCounts(int out[kScheddCounts]) const {
  const Rare& r = rare();
  const int in[kScheddCounts] = {r.schedd_totaljobs,  r.schedd_running, r.schedd_pending,
                                 r.schedd_starting,   r.schedd_idle,    r.schedd_unexpanded,
                                 r.schedd_held,       r.schedd_removed, r.schedd_removepending,
                                 r.schedd_completed};
  for (int i = 0; i < kScheddCounts; ++i) out[i] = in[i];
}

void MvMachine::putScheddCounts(const int in[kScheddCounts]) {
  int now[kScheddCounts];
  getScheddCounts(now);
  bool same = true;
  for (int i = 0; same && i < kScheddCounts; ++i) same = now[i] == in[i];
  if (same) return;
  Rare& r = rareMut();
  int* const out[kScheddCounts] = {&r.schedd_totaljobs,  &r.schedd_running, &r.schedd_pending,
                                   &r.schedd_starting,   &r.schedd_idle,    &r.schedd_unexpanded,
                                   &r.schedd_held,       &r.schedd_removed, &r.schedd_removepending,
                                   &r.schedd_completed};
  for (int i = 0; i < kScheddCounts; ++i) *out[i] = in[i];
}

Vector<MvResource*> MvMachine::takeResources() {
  Vector<MvResource*> out;
  if (rare_ != nullptr) {
    out = rare_->resources;
    rare_->resources.clear();
  }
  return out;
}

void MvMachine::putResources(const Vector<MvResource*>& kept) {
  clearResources();
  if (kept.size() > 0 || rare_ != nullptr) rareMut().resources = kept;
}

void MvMachine::setCpuManager(CpuManager* m) {
  if (m == rare().cpu_manager) return;
  if (m != nullptr) m->get_ref(kManagerLabel);
  if (rare().cpu_manager != nullptr) rare().cpu_manager->rel_ref(kManagerLabel);
  rareMut().cpu_manager = m;
}

void MvMachine::setMcmManager(McmManager* m) {
  if (m == rare().mcm_manager) return;
  if (m != nullptr) m->get_ref(kManagerLabel);
  if (rare().mcm_manager != nullptr) rare().mcm_manager->rel_ref(kManagerLabel);
  rareMut().mcm_manager = m;
}

string MvMachine::lockName() const {
  string s("lock for machine ");
  s += ConfigContext::name;
  return s;
}

const char* MvMachine::lockTraceName(string& full) const {
  if (!dprintf_flag_is_set(D_LOCK | D_LOCK_HISTORY)) return "machine lock";
  full = lockName();
  return full.c_str();
}

int MvMachine::itemVersion(MV_Specification spec) {
  switch (static_cast<int>(spec)) {
    case MV_VarMachineLevelDelay: return MV_VERSION_LEVEL_DELAY;
    case MV_VarMachineEnergyAwareEnabled:
    case MV_VarMachinePowerFrequency:
    case MV_VarMachineSupportedFreqs:
    case MV_VarMachinePowerFlags: return MV_VERSION_ENERGY;
    default: return 0;
  }
}

int MvMachine::encode(MvStream& s) {
  int peer = route_peer_version(s);
  const Rare& r = rare();
  // The filters of every item: the transaction's, the peer's version, and
  // the changed items alone when only those are routed.
  auto want = [&](MV_Specification spec) __attribute__((always_inline)) {
    if (!enableRoute(spec)) return false;
    if (peer >= 0 && itemVersion(spec) > peer) return false;
    return !(route_changes_only && change_bits.covers(spec) && !change_bits.test(spec));
  };
  // The supported frequencies travel as decimal texts, as the list element
  // carries them.
  auto freqTexts = [&r] {
    Vector<string> texts;
    for (int i = 0; i < r.supported_freqs.size(); ++i) texts.insert(string(r.supported_freqs[i]));
    return texts;
  };
  // The plain items in their order on the wire, straight from their fields
  // (the bytes route_variable() writes for the elements fetch() makes,
  // without making them: machines travel by the thousand), each handed to
  // 'put' with its value; false as soon as 'put' fails. The objects and
  // lists, kMachineObjectItems, follow them.
  auto plainItems = [&](auto&& put) __attribute__((always_inline)) -> bool {
    return put(MV_VarConfigName, ConfigContext::name) &&
           put(MV_VarArchitecture, architecture) &&
           put(MV_VarOpSys, opsys) &&
           put(MV_VarStartdState, startd_state) &&
           put(MV_VarFeatureList, r.feature_list) &&
           put(MV_VarCustomMetric, r.custom_metric) &&
           put(MV_VarMasterNodeExclusive, r.master_node_exclusive) &&
           put(MV_VarKeyboardIdle, keyboard_idle) &&
           put(MV_VarStartdRunning, startd_running) &&
           put(MV_VarStartdEnteredCurrentState, startd_enteredstate) &&
           put(MV_VarStartdMicroSecTime, r.startd_microsec_time) &&
           put(MV_VarStartdConfigTime, r.startd_configtime) &&
           put(MV_VarSuperNode, r.super_node) &&
           put(MV_VarSuperSegment, r.super_segment) &&
           put(MV_VarShuffleExchangeSegment, r.shuffle_exchange_segment) &&
           put(MV_VarSector, r.sector) &&
           put(MV_VarDisk, disk) &&
           put(MV_VarFreeRealMemory, free_real_memory) &&
           put(MV_VarLargePageFree, r.large_page_free) &&
           put(MV_VarMachineTmp, tmp) &&
           put(MV_VarLoadAverage, load_average) &&
           put(MV_VarMachineLevelDelay, r.level_delay) &&
           put(MV_VarMachineSpeed, machine_speed) &&
           put(MV_VarPoolList, r.pool_list) &&
           put(MV_VarCpus, cpus) &&
           put(MV_VarLargePageSize, r.large_page_size) &&
           put(MV_VarLargePageCount, r.large_page_count) &&
           put(MV_VarLargePageRealMemory, r.large_page_real_memory) &&
           put(MV_VarTotalRealMemory, total_real_memory) &&
           put(MV_VarRealMemory, real_memory) &&
           put(MV_VarSubnet, subnet) &&
           put(MV_VarSwapSpace, swap_space) &&
           put(MV_VarStepList, r.step_list) &&
           put(MV_VarReservationList, r.reservation_list) &&
           put(MV_VarScheddState, schedd_state) &&
           put(MV_VarScheddTotalJobs, r.schedd_totaljobs) &&
           put(MV_VarScheddRunning, r.schedd_running) &&
           put(MV_VarScheddPending, r.schedd_pending) &&
           put(MV_VarScheddStarting, r.schedd_starting) &&
           put(MV_VarScheddIdle, r.schedd_idle) &&
           put(MV_VarScheddUnexpanded, r.schedd_unexpanded) &&
           put(MV_VarScheddHeld, r.schedd_held) &&
           put(MV_VarScheddRemoved, r.schedd_removed) &&
           put(MV_VarScheddRemovePending, r.schedd_removepending) &&
           put(MV_VarScheddCompleted, r.schedd_completed) &&
           put(MV_VarStartdRunsHere, startd_runs_here) &&
           put(MV_VarScheddRunsHere, schedd_runs_here) &&
           put(MV_VarScheddHost, r.schedd_host) &&
           put(MV_VarSubmitOnly, r.submit_only) &&
           put(MV_VarMachineRegion, region) &&
           put(MV_VarMachineAddress, get_machine_address()) &&
           put(MV_VarMachineTimeStamp, time_stamp) &&
           put(MV_VarMachineEnergyAwareEnabled, r.energy_aware_enabled) &&
           put(MV_VarMachinePowerFrequency, r.power_frequency) &&
           (!want(MV_VarMachineSupportedFreqs) || put(MV_VarMachineSupportedFreqs, freqTexts())) &&
           put(MV_VarMachinePowerFlags, static_cast<int>(power_flags)) &&
           put(MV_VarMachineSmtState, r.smt_state) &&
           put(MV_VarMachineRSetSupportType, r.rset_support_type) &&
           put(MV_VarStartdUpTime, startd_up_time) &&
           put(MV_VarMachineConsumableCpus, consumable_cpus) &&
           put(MV_VarMachineEnforceResources, enforce_resources) &&
           put(MV_VarPagesFreed, r.pages_freed) &&
           put(MV_VarPagesPagedIn, r.pages_paged_in) &&
           put(MV_VarPagesPagedOut, r.pages_paged_out) &&
           put(MV_VarPagesScanned, r.pages_scanned);
  };
  // Without the item trace the items collect in a buffer and go to the
  // stream in a few pieces: the same bytes, the same failure lines, the
  // objects and the managers as before.
  if (!ItemEncoder::tracing()) {
    ItemEncoder w(s);
    plainItems([&](MV_Specification spec, const auto& v) __attribute__((always_inline)) {
      if (want(spec)) w.item(this, spec, v);
      return true;
    });
    for (MV_Specification spec : kMachineObjectItems) {
      if (!want(spec)) continue;
      switch (static_cast<int>(spec)) {
        case MV_VarMachineAdapterList: {
          int n = adapters.size();
          w.word(static_cast<uint32_t>(spec));
          w.word(static_cast<uint32_t>(n));
          for (int i = 0; i < n; ++i) {
            Element* a = adapters[i];
            if (!w.finish() || !s.route(a)) return 0;
          }
          continue;
        }
        case MV_VarMachineResourceList: {
          int n = r.resources.size();
          w.word(static_cast<uint32_t>(spec));
          w.word(static_cast<uint32_t>(n));
          for (int i = 0; i < n; ++i) {
            const MvResource* res = r.resources[i];
            w.text(res->name);
            w.word64(static_cast<uint64_t>(static_cast<int64_t>(res->total)));
            w.word64(static_cast<uint64_t>(static_cast<int64_t>(res->available)));
            w.word(static_cast<uint32_t>(res->flags));
          }
          continue;
        }
        case MV_VarMachineGroupInstance:
          // A plain instance goes into the buffer with the machine; any
          // other object as route_variable() writes it.
          if (group_instance == nullptr) {
            w.beginObject(spec, MV_NullElementKind, __PRETTY_FUNCTION__);
            w.endObject(0);
            continue;
          }
          if (typeid(*group_instance) == typeid(MvMachineGroupInstance)) {
            w.beginObject(spec, group_instance->wire_kind(), __PRETTY_FUNCTION__);
            group_instance->encodeItems(w);
            w.endObject(1);
            continue;
          }
          break;
        case MV_VarMachineCpuManager:
          if (r.cpu_manager == nullptr) continue;
          break;
        case MV_VarMachineMcmManager:
          if (r.mcm_manager == nullptr) continue;
          break;
        default:
          break;
      }
      if (!w.finish() || !route_variable(s, spec, __PRETTY_FUNCTION__)) return 0;
    }
    return w.finish();
  }
  if (!plainItems([&](MV_Specification spec, const auto& v) { return !want(spec) || route_item(s, spec, v); }))
    return 0;
  for (MV_Specification spec : kMachineObjectItems) {
    if (!want(spec)) continue;
    if (spec == MV_VarMachineAdapterList) {
      int tag = spec;
      int n = adapters.size();
      if (!s.route(tag) || !s.route(n)) return 0;
      for (int i = 0; i < n; ++i) {
        Element* a = adapters[i];
        if (!s.route(a)) return 0;
      }
      continue;
    }
    // The managers travel only when the machine has them.
    if (spec == MV_VarMachineCpuManager && r.cpu_manager == nullptr) continue;
    if (spec == MV_VarMachineMcmManager && r.mcm_manager == nullptr) continue;
    if (spec == MV_VarMachineResourceList) {
      int tag = spec;
      int n = r.resources.size();
      if (!s.route(tag) || !s.route(n)) return 0;
      for (int i = 0; i < n; ++i) {
        MvResource* res = r.resources[i];
        int64_t initial = res->total, available = res->available;
        unsigned flags = res->flags;
        if (!(s.route(res->name) && s.route(initial) && s.route(available) && s.route(flags))) return 0;
      }
      continue;
    }
    if (!route_variable(s, spec, __PRETTY_FUNCTION__)) return 0;
  }
  return 1;
}

int MvMachine::decodeResources(MvStream& s) {
  int n = 0;
  if (!s.route(n)) return 0;
  if (n < 0 || n > kMaxResources) {
    dprintfx(D_ALWAYS, "%s: %d consumable resources refused for machine %s.\n", __PRETTY_FUNCTION__, n,
             ConfigContext::name.c_str());
    return 0;
  }
  Vector<MvResource*> fresh;
  int rc = 1;
  for (int i = 0; rc && i < n; ++i) {
    MvResource* r = new MvResource();
    fresh.insert(r);
    rc = s.route(r->name) && s.route(r->total) && s.route(r->available) && s.route(r->flags);
  }
  if (!rc) {
    for (int i = 0; i < fresh.size(); ++i) delete fresh[i];
    return 0;
  }
  clearResources();
  if (fresh.size() > 0) rareMut().resources = fresh;
  setChangeBit(MV_VarMachineResourceList);
  return 1;
}

const MvMachine::DecodeFilter* MvMachine::decode_filter = nullptr;

namespace {

// Reads past the body of an element of plain kind 'kind' (a number, a text
// or a text list) without making it. -1 for any other kind (a byte buffer
// too: it is made and stored as always), else 1 or 0 as the read succeeded.
int skipPlainBody(MvStream& s, int kind) {
  if (kind == MV_DatumType) return -1;
  if (kind != MV_ArrayType) return Element::skip_plain(s, kind);
  int member = 0;
  unsigned n = 0;
  if (!s.route(member) || !s.route(n)) return 0;
  if (member != MV_StringType || n > MV_MAX_ARRAY_COUNT) return 0;
  for (unsigned i = 0; i < n; ++i)
    if (!s.skipText()) return 0;
  return 1;
}

}  // namespace

namespace {

// The function name the decoder's messages have always carried.
const char kDecodeFn[] = "virtual int MvMachine::decode(MV_Specification, MvStream&)";

// An item the decode filter does not keep: a plain one is read past; an
// object (a manager, the group instance) is kept as always. Out of line:
// only a command's filtered reply comes here.
// The bytes of the item at 'p' (its number, its element's kind and the
// element) when the 'n' bytes of the read window hold it whole and its
// element is a number, a text or missing that a read would take without
// fail (a text within the bounds, without a NUL byte); else 0, for the
// item to be read the usual way.
size_t plainItemBytes(const unsigned char* p, size_t n) {
  if (n < 8) return 0;
  switch (static_cast<int>(wordAt(p + 4))) {
    case MV_NullElementKind: return 8;
    case MV_IntegerType: return n >= 12 ? 12 : 0;
    case MV_Integer64Type:
    case MV_FloatType: return n >= 16 ? 16 : 0;
    case MV_StringType: {
      if (n < 12) return 0;
      uint32_t len = wordAt(p + 8);
      if (len > MV_MAX_STRING_LENGTH) return 0;
      size_t padded = (static_cast<size_t>(len) + 3) & ~size_t{3};
      if (n - 12 < padded) return 0;
      if (len > 0 && memchr(p + 12, '\0', len) != nullptr) return 0;
      return 12 + padded;
    }
    default: return 0;
  }
}

// The scratch group instance of filtered machines: its swap space is read
// as an instance reads it; its other items of the kinds an instance writes
// them in are stepped past in the read window (what it would store of them
// is not kept); anything else is read by the instance's own decoder, with
// its conversions and failures.
class SkimmedInstance : public MvMachineGroupInstance {
 public:
  int route(MvStream& s) override {
    if (!s.isDecoding()) return MvMachineGroupInstance::route(s);
    for (;;) {
      size_t n = s.windowSize();
      if (n >= 8) {
        const unsigned char* p = s.windowData();
        int spec = static_cast<int>(wordAt(p));
        int kind = static_cast<int>(wordAt(p + 4));
        int written = -2;
        switch (spec) {
          case MV_VarConfigName:
          case MV_VarInstanceGroupName:
          case MV_VarInstanceRegion:
          case MV_VarInstancePowerPolicy: written = MV_StringType; break;
          case MV_VarInstanceNumber: written = MV_IntegerType; break;
          default: break;
        }
        if (kind == written) {
          size_t b = plainItemBytes(p, n);
          if (b > 0) {
            s.stepWindow(b);
            continue;
          }
        }
      }
      int spec = 0;
      if (!s.route(spec)) return 0;
      if (spec == MV_VarEndOfObject) return 1;
      if (spec < 0) {
        dprintfx(D_ALWAYS, "%s: item number %d refused in %s.\n", "virtual int Context::route(MvStream&)", spec,
                 type_name());
        return 0;
      }
      if (!decode(static_cast<MV_Specification>(spec), s)) return 0;
    }
  }
};

// The group instance of a filtered machine, when the filter does not keep
// it: read into this scratch instance (no instance made, locked, filed and
// freed a machine), of which the machine takes only the swap space, as it
// does from an instance it keeps. Filters are installed by single-threaded
// commands only.
MvMachineGroupInstance& scratchInstance() {
  static MvMachineGroupInstance* scratch = [] {
    MvMachineGroupInstance* i = new SkimmedInstance();  // never given back
    i->get_ref("MvMachine scratch instance");
    return i;
  }();
  return *scratch;
}

// The object 'kind' of an item the filter does not keep; the group
// instance as above, any other kept as always.
__attribute__((noinline)) int decodeUnkeptObject(MvMachine& m, MV_Specification spec, MvStream& s, int kind) {
  if (spec == MV_VarMachineGroupInstance && kind == MV_MachineGroupInstanceType) {
    MvMachineGroupInstance& scratch = scratchInstance();
    MvMachineGroupInstance::resetSettings(scratch, nullptr);
    Element* e = &scratch;
    if (!Element::route_decode_kind(s, kind, e)) return 0;
    if (scratch.get_swap_space() > 0) m.set_swap_space(scratch.get_swap_space());
    return 1;
  }
  Element* e = nullptr;
  if (!Element::route_decode_kind(s, kind, e)) return 0;
  return m.insertDecoded(spec, e);
}

__attribute__((noinline)) int decodeUnkept(MvMachine& m, MV_Specification spec, MvStream& s) {
  int kind = 0;
  if (!s.route(kind)) return 0;
  int skipped = skipPlainBody(s, kind);
  if (skipped >= 0) return skipped;
  return decodeUnkeptObject(m, spec, s, kind);
}

// A text list item: a list of texts is read into a list element on the
// stack and stored from it, as from the element the decoder of elements
// would make and free; any other kind goes through that decoder.
__attribute__((noinline)) int decodeTextList(MvMachine& m, MV_Specification spec, MvStream& s) {
  int kind = 0;
  if (!s.route(kind)) return 0;
  if (kind == MV_ArrayType) {
    StringListElement list;
    Element* e = &list;
    if (!Element::route_decode_kind(s, kind, e)) return 0;
    return m.do_insert(spec, &list);
  }
  Element* e = nullptr;
  if (!Element::route_decode_kind(s, kind, e)) return 0;
  return m.insertDecoded(spec, e);
}

}  // namespace

namespace {

// The kept items a RecordReader's read has met, by their place in its
// list, and its places by item number; set for the one machine it reads.
uint64_t* reader_seen = nullptr;
const std::vector<unsigned char>* reader_ordinal = nullptr;

// A machine as the decoder of elements makes it, never read into: the
// values a RecordReader gives the kept items a record lacks.
MvMachine& newMachine() {
  static MvMachine* m = [] {
    MvMachine* made = MvMachine::_allocFcn(string(), string());  // never given back
    made->get_ref("MvMachine values of a new machine");
    return made;
  }();
  return *m;
}

// Gives kept item 'spec' of 'm' the value of a new machine; the objects,
// the lists of adapters and resources and the swap space, which a reader
// resets before each read, are left alone.
void giveNewValue(MvMachine& m, MV_Specification spec) {
  switch (static_cast<int>(spec)) {
    case MV_VarSwapSpace:
    case MV_VarMachineCpuManager:
    case MV_VarMachineMcmManager:
    case MV_VarMachineAdapterList:
    case MV_VarMachineResourceList: return;
    default: break;
  }
  Element* v = newMachine().fetch(spec);
  if (v == nullptr) return;
  m.do_insert(spec, v);
  v->deallocate();
}

}  // namespace

MvMachine::RecordReader::RecordReader() {
  const DecodeFilter* f = decode_filter;
  if (f == nullptr || f->table == nullptr || f->keepsItem(MV_VarMachineGroupInstance)) return;
  const std::vector<bool>& table = *f->table;
  ordinal_.assign(table.size(), 0);
  for (size_t i = 0; i < table.size(); ++i) {
    if (!table[i]) continue;
    if (kept_.size() == 64) return;  // more than the mask holds: not usable
    kept_.push_back(static_cast<int>(i));
    ordinal_[i] = static_cast<unsigned char>(kept_.size());
  }
  usable_ = true;
}

MvMachine::RecordReader::~RecordReader() {
  reader_seen = nullptr;
  reader_ordinal = nullptr;
}

int MvMachine::RecordReader::read(MvStream& s, MvMachine& m) {
  if (!usable_) return 0;
  // What a record's objects left in the machine goes first; the swap space
  // too, which the group instance may set.
  m.setCpuManager(nullptr);
  m.setMcmManager(nullptr);
  m.clearResources();
  m.clearAdapters();
  m.refreshAdapterList = 0;
  MvMachine& fresh = newMachine();
  m.set_swap_space(fresh.get_swap_space());
  uint64_t seen = 0;
  reader_seen = &seen;
  reader_ordinal = &ordinal_;
  Element* e = &m;
  int rc = Element::route_decode_kind(s, MV_MachineType, e);
  reader_seen = nullptr;
  if (!rc) return 0;
  const uint64_t all = kept_.size() == 64 ? ~uint64_t{0} : (uint64_t{1} << kept_.size()) - 1;
  if (seen == all) return 1;
  // A kept item the record lacks, or gives as a missing element: the value
  // of a new machine.
  for (size_t i = 0; i < kept_.size(); ++i) {
    if (!(seen & (uint64_t{1} << i))) giveNewValue(m, static_cast<MV_Specification>(kept_[i]));
  }
  return 1;
}

int MvMachine::route(MvStream& s) {
  // Without a filter (every daemon thread) nothing here is touched.
  const DecodeFilter* filter = decode_filter;
  if (filter == nullptr || !s.isDecoding()) return Context::route(s);
  uint64_t* seen = reader_seen;  // for this machine only, not one it holds
  reader_seen = nullptr;
  // A filtered read: the item's number, and an item the filter does not
  // keep read past here, by its kind, without a call per item.
  const std::vector<bool>* table = filter->table;
  // A reader's verdicts are a byte an item (the same as the filter's).
  const std::vector<unsigned char>* ordinal = seen != nullptr ? reader_ordinal : nullptr;
  auto kept = [&](int spec) -> bool {
    if (ordinal != nullptr) return static_cast<size_t>(spec) < ordinal->size() && (*ordinal)[static_cast<size_t>(spec)];
    if (table != nullptr) return static_cast<size_t>(spec) < table->size() && (*table)[static_cast<size_t>(spec)];
    return filter->keeps(spec);
  };
  for (;;) {
    // The items not kept that the read window holds whole are stepped past
    // in place; the first other one is read below.
    for (;;) {
      size_t n = s.windowSize();
      if (n < 8) break;
      const unsigned char* p = s.windowData();
      int spec = static_cast<int>(wordAt(p));
      if (spec <= 0 || spec == MV_VarMachineResourceList || spec == MV_VarMachineAdapterList || kept(spec)) break;
      size_t b = plainItemBytes(p, n);
      if (b == 0) break;
      s.stepWindow(b);
    }
    int spec = 0;
    if (!s.route(spec)) return 0;
    if (spec == MV_VarEndOfObject) return 1;
    if (spec < 0) {
      dprintfx(D_ALWAYS, "%s: item number %d refused in %s.\n", "virtual int Context::route(MvStream&)", spec,
               type_name());
      return 0;
    }
    const bool keep = kept(spec);
    if (keep || spec == MV_VarMachineResourceList || spec == MV_VarMachineAdapterList) {
      if (keep && ordinal != nullptr) {
        unsigned at = (*ordinal)[static_cast<size_t>(spec)];
        // Met only where the record gives the item a value: a missing
        // element stores nothing, and the item takes a new machine's value
        // after the read. Where the element's kind is not in the window
        // yet, the item takes that value first and is then read.
        if (at > 0) {
          if (s.windowSize() < 4) {
            giveNewValue(*this, static_cast<MV_Specification>(spec));
            *seen |= uint64_t{1} << (at - 1);
          } else if (static_cast<int>(wordAt(s.windowData())) != MV_NullElementKind) {
            *seen |= uint64_t{1} << (at - 1);
          }
        }
      }
      if (!decode(static_cast<MV_Specification>(spec), s)) return 0;
      continue;
    }
    int kind = 0;
    if (!s.route(kind)) return 0;
    int rc;
    switch (kind) {
      case -1: continue;  // a missing element
      case MV_IntegerType: rc = s.route(kind); break;
      case MV_Integer64Type:
      case MV_FloatType: {
        int64_t v = 0;
        rc = s.route(v);
        break;
      }
      case MV_StringType: rc = s.skipText(); break;
      default: {
        rc = skipPlainBody(s, kind);
        if (rc < 0) rc = decodeUnkeptObject(*this, static_cast<MV_Specification>(spec), s, kind);
        break;
      }
    }
    if (!rc) return 0;
  }
}

int MvMachine::decode(MV_Specification spec, MvStream& s) {
  if (decode_filter != nullptr && spec != MV_VarMachineResourceList && spec != MV_VarMachineAdapterList &&
      !decode_filter->keepsItem(spec))
    return decodeUnkept(*this, spec, s);
  if (spec == MV_VarMachineResourceList) return decodeResources(s);
  switch (static_cast<int>(spec)) {
    case MV_VarFeatureList:
    case MV_VarPoolList:
    case MV_VarStepList:
    case MV_VarReservationList:
    case MV_VarMachineSupportedFreqs: return decodeTextList(*this, spec, s);
    default: break;
  }
  if (spec != MV_VarMachineAdapterList) {
    // A plain item is read into its value without making an element.
    StreamValue in{s};
    int rc = storePlain(*this, spec, in);
    return rc >= 0 ? rc : Context::decode(spec, s);
  }
  int n = 0;
  if (!s.route(n)) return 0;
  if (n < 0 || n > kMaxAdapters) {
    dprintfx(D_ALWAYS, "%s: %d adapters refused for machine %s.\n", kDecodeFn, n,
             ConfigContext::name.c_str());
    return 0;
  }
  // An empty list carries no adapter information: the machine keeps its
  // own (the configuration's) and is not marked for a full refresh.
  if (n == 0) return 1;
  clearAdapters();
  for (int i = 0; i < n; ++i) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    MvAdapter* a = dynamic_cast<MvAdapter*>(e);
    if (a == nullptr) {
      if (e != nullptr) Element::discard(e);
      dprintfx(D_ALWAYS, "%s: an adapter of machine %s is not an adapter.\n", kDecodeFn,
               ConfigContext::name.c_str());
      return 0;
    }
    addAdapter(a);
  }
  refreshAdapterList = 1;
  setChangeBit(MV_VarMachineAdapterList);
  return 1;
}

Element* MvMachine::fetch(MV_Specification spec) {
  switch (static_cast<int>(spec)) {
    case MV_VarConfigName: return Element::allocate_string(ConfigContext::name);
    case MV_VarArchitecture: return Element::allocate_string(architecture);
    case MV_VarOpSys: return Element::allocate_string(opsys);
    case MV_VarStartdState: return Element::allocate_string(startd_state);
    case MV_VarFeatureList: return make_string_list(rare().feature_list);
    case MV_VarCustomMetric: return Element::allocate_int(rare().custom_metric);
    case MV_VarMasterNodeExclusive: return Element::allocate_int(rare().master_node_exclusive);
    case MV_VarKeyboardIdle: return Element::allocate_int(keyboard_idle);
    case MV_VarStartdRunning: return Element::allocate_int(startd_running);
    case MV_VarStartdEnteredCurrentState: return Element::allocate_int(startd_enteredstate);
    case MV_VarStartdMicroSecTime: return Element::allocate_int(rare().startd_microsec_time);
    case MV_VarStartdConfigTime: return Element::allocate_int(rare().startd_configtime);
    case MV_VarSuperNode: return Element::allocate_int(rare().super_node);
    case MV_VarSuperSegment: return Element::allocate_int(rare().super_segment);
    case MV_VarShuffleExchangeSegment: return Element::allocate_int(rare().shuffle_exchange_segment);
    case MV_VarSector: return Element::allocate_int(rare().sector);
    case MV_VarDisk: return Element::allocate_int64(disk);
    case MV_VarFreeRealMemory: return Element::allocate_int64(free_real_memory);
    case MV_VarLargePageFree: return Element::allocate_int64(rare().large_page_free);
    case MV_VarMachineTmp: return Element::allocate_int64(tmp);
    case MV_VarLoadAverage: return Element::allocate_float(load_average);
    case MV_VarMachineLevelDelay: return Element::allocate_float(rare().level_delay);
    case MV_VarMachineSpeed: return Element::allocate_float(machine_speed);
    case MV_VarPoolList: return make_string_list(rare().pool_list);
    case MV_VarCpus: return Element::allocate_int(cpus);
    case MV_VarLargePageSize: return Element::allocate_int64(rare().large_page_size);
    case MV_VarLargePageCount: return Element::allocate_int64(rare().large_page_count);
    case MV_VarLargePageRealMemory: return Element::allocate_int64(rare().large_page_real_memory);
    case MV_VarTotalRealMemory: return Element::allocate_int64(total_real_memory);
    case MV_VarRealMemory: return Element::allocate_int64(real_memory);
    case MV_VarSubnet: return Element::allocate_string(subnet);
    case MV_VarSwapSpace: return Element::allocate_int64(swap_space);
    case MV_VarStepList: return make_string_list(rare().step_list);
    case MV_VarReservationList: return make_string_list(rare().reservation_list);
    case MV_VarScheddState: return Element::allocate_int(schedd_state);
    case MV_VarScheddTotalJobs: return Element::allocate_int(rare().schedd_totaljobs);
    case MV_VarScheddRunning: return Element::allocate_int(rare().schedd_running);
    case MV_VarScheddPending: return Element::allocate_int(rare().schedd_pending);
    case MV_VarScheddStarting: return Element::allocate_int(rare().schedd_starting);
    case MV_VarScheddIdle: return Element::allocate_int(rare().schedd_idle);
    case MV_VarScheddUnexpanded: return Element::allocate_int(rare().schedd_unexpanded);
    case MV_VarScheddHeld: return Element::allocate_int(rare().schedd_held);
    case MV_VarScheddRemoved: return Element::allocate_int(rare().schedd_removed);
    case MV_VarScheddRemovePending: return Element::allocate_int(rare().schedd_removepending);
    case MV_VarScheddCompleted: return Element::allocate_int(rare().schedd_completed);
    case MV_VarStartdRunsHere: return Element::allocate_int(startd_runs_here);
    case MV_VarScheddRunsHere: return Element::allocate_int(schedd_runs_here);
    case MV_VarScheddHost: return Element::allocate_int(rare().schedd_host);
    case MV_VarSubmitOnly: return Element::allocate_int(rare().submit_only);
    case MV_VarMachineRegion: return Element::allocate_string(region);
    case MV_VarMachineAddress: return Element::allocate_string(get_machine_address());
    case MV_VarMachineTimeStamp: return Element::allocate_int(time_stamp);
    case MV_VarMachineEnergyAwareEnabled: return Element::allocate_int(rare().energy_aware_enabled);
    case MV_VarMachinePowerFrequency: return Element::allocate_int(rare().power_frequency);
    case MV_VarMachineSupportedFreqs: return intVector(rare().supported_freqs);
    case MV_VarMachinePowerFlags: return Element::allocate_int(power_flags);
    case MV_VarMachineSmtState: return Element::allocate_int(rare().smt_state);
    case MV_VarMachineRSetSupportType: return Element::allocate_int(rare().rset_support_type);
    case MV_VarStartdUpTime: return Element::allocate_int(startd_up_time);
    case MV_VarMachineConsumableCpus: return Element::allocate_int(consumable_cpus);
    case MV_VarMachineEnforceResources: return Element::allocate_int(enforce_resources);
    case MV_VarPagesFreed: return Element::allocate_int64(rare().pages_freed);
    case MV_VarPagesPagedIn: return Element::allocate_int64(rare().pages_paged_in);
    case MV_VarPagesPagedOut: return Element::allocate_int64(rare().pages_paged_out);
    case MV_VarPagesScanned: return Element::allocate_int64(rare().pages_scanned);
    case MV_VarMachineGroupInstance: return group_instance;
    case MV_VarMachineCpuManager: return rare().cpu_manager;
    case MV_VarMachineMcmManager: return rare().mcm_manager;
    default: return nullptr;
  }
}

int MvMachine::do_insert(MV_Specification spec, Element* e) {
  ElementValue in{e};
  int rc = storePlain(*this, spec, in);
  if (rc >= 0) return rc;
  switch (static_cast<int>(spec)) {
    case MV_VarFeatureList:
      set_feature_list(e);
      return 1;
    case MV_VarPoolList:
      set_pool_list(e);
      return 1;
    case MV_VarStepList:
      set_step_list(e);
      setChangeBit(MV_VarStepList);
      return 1;
    case MV_VarReservationList:
      {
        Vector<string> fresh;
        if (!read_string_list(e, fresh)) return 0;
        if (fresh.size() > 0 || rare_ != nullptr) rareMut().reservation_list = fresh;
      }
      setChangeBit(MV_VarReservationList);
      return 1;
    case MV_VarMachineSupportedFreqs: {
      Vector<string> texts;
      if (!read_string_list(e, texts)) return 0;
      Vector<int> freqs;
      for (int k = 0; k < texts.size(); ++k) freqs.insert(texts[k].toint());
      set_supported_freqs(freqs);
      return 1;
    }
    case MV_VarMachineCpuManager: {
      CpuManager* c = dynamic_cast<CpuManager*>(e);
      if (e != nullptr && c == nullptr) return 0;
      setCpuManager(c);
      return 1;
    }
    case MV_VarMachineMcmManager: {
      McmManager* c = dynamic_cast<McmManager*>(e);
      if (e != nullptr && c == nullptr) return 0;
      setMcmManager(c);
      return 1;
    }
    case MV_VarMachineGroupInstance: {
      MvMachineGroupInstance* inst = dynamic_cast<MvMachineGroupInstance*>(e);
      if (inst == nullptr) return 0;
      // The swap space travels with the instance; the machine keeps it.
      if (inst->get_swap_space() > 0) {
        set_swap_space(inst->get_swap_space());
        inst->set_swap_space(-1);
      }
      if (group_instance == nullptr) {
        // A machine without an instance (a decoded copy) takes this one.
        instanceChanged = 1;
        setChangeBit(MV_VarMachineGroupInstance);
        assign_machine_group(inst);
      } else if (!group_instance->similar_machine_group_instance(*inst)) {
        // Shared with other members: filed by attach_machine_group_instance.
        inst->get_ref(kInstanceLabel);
        if (pending_instance != nullptr) pending_instance->rel_ref(kInstanceLabel);
        pending_instance = inst;
      }
      return 1;
    }
    default:
      return Context::do_insert(spec, e);
  }
}

void MvMachine::init_default() {
  architecture = "";
  opsys = "";
  machine_speed = 1.0;
  if (rare_ != nullptr) rare_->super_node = rare_->super_segment = rare_->shuffle_exchange_segment = rare_->sector = -1;
  default_initialized = 1;
}

int MvMachine::matches(Element* e) {
  string other;
  if (e == nullptr || !e->to_string(other)) return 0;
  return nameCompare(ConfigContext::name, other) == 0;
}

namespace {
// Whether the reference trace is on; only then is the machine's name copied
// for it (references are taken and given back for every machine a query or
// an update touches).
bool traceRefs() { return dprintf_flag_is_set(D_REFCOUNT) && dprintf_flag_is_set(D_MACHINE_GROUPS); }
}  // namespace

int MvMachine::get_ref(const char* label) {
  const bool trace = traceRefs();
  string copy;
  if (trace) copy = ConfigContext::name;
  int n = ref_count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (trace)
    dprintfx(D_ALWAYS, "+REF(MACHINE): %s: count incremented to %d, label %s.\n", copy.c_str(), n,
             label ? label : "NULL");
  return n;
}

int MvMachine::rel_ref(const char* label) {
  // The name is copied before the release: another holder's release may
  // delete the machine as soon as the count is down.
  const bool trace = traceRefs();
  string copy;
  if (trace) copy = ConfigContext::name;
  int n = ref_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (trace)
    dprintfx(D_ALWAYS, "-REF(MACHINE): %s: count decremented to %d, label %s.\n", copy.c_str(), n,
             label ? label : "NULL");
  if (n < 0)
    mvexcept("%s: reference count of machine %s is %d, label %s.\n", __PRETTY_FUNCTION__,
             trace ? copy.c_str() : ConfigContext::name.c_str(), n, label ? label : "NULL");
  if (n == 0) delete this;
  return n;
}

int MvMachine::reInit() {
  if (MvConfig::isHybrid(sub_type())) return 1;
  if (!default_is_initialized()) return 0;
  init(ConfigContext::name);
  return 1;
}

void MvMachine::assign_machine_group(MvMachineGroupInstance* instance) {
  if (instance == group_instance) return;
  if (instance != nullptr) {
    instance->get_ref(kInstanceLabel);
    instance->add_machine(this);
  }
  MvMachineGroupInstance* old = group_instance;
  group_instance = instance;
  if (old != nullptr) {
    old->delete_machine(this);
    old->rel_ref(kInstanceLabel);
  }
}

MvMachineGroupInstance* MvMachine::get_machine_group_instance(const char* label) {
  if (group_instance != nullptr) group_instance->get_ref(label);
  return group_instance;
}

MvMachineGroup* MvMachine::get_machine_group(const char* label) {
  string group_name;
  string ln = lockName();
  MV_READ_LOCK(machine_lock, ln.c_str());
  if (group_instance != nullptr) group_name = group_instance->groupName();
  MV_RELEASE_LOCK(machine_lock, ln.c_str());
  MvMachineGroup* g = nullptr;
  if (group_name.length() > 0) g = MvMachineGroup::find_machine_group(group_name.c_str(), label);
  if (g == nullptr) {
    g = MvMachineGroup::unlisted_group();
    g->get_ref(label);
  }
  return g;
}

void MvMachine::refile_machine_group_instance(MvMachineGroup* g, MvMachineGroupInstance* received,
                                              const char* fn) {
  if (g == nullptr || received == nullptr) return;
  received->set_group_name(g->getName());
  received->set_region(g->get_region());
  MvMachineGroupInstance* current = group_instance;
  if (current != nullptr) current->get_ref(fn);
  if (current == received) {
    current->rel_ref(fn);
    return;
  }
  if (current != nullptr) {
    MV_READ_LOCK(current->instanceLock(), current->getName().c_str());
    int similar = current->similar_machine_group_instance(*received);
    MV_RELEASE_LOCK(current->instanceLock(), current->getName().c_str());
    if (similar) {
      // The machine stays where it is; an instance that is not in the table
      // yet (a machine that never was filed) joins it.
      MvMachineGroupInstance* held = g->get_machine_group_instance(current->getName(), fn);
      if (held != current) g->add_machine_group_instance(current);
      if (held != nullptr) held->rel_ref(fn);
      current->rel_ref(fn);
      return;
    }
  }
  MvMachineGroupInstance* similar = g->find_similar_machine_group_instance(received, fn);
  if (current != nullptr) {
    dprintfx(D_DAEMON | D_MACHINE_GROUPS, "%s: removing machine %s from cur_mgi %s.\n", fn,
             ConfigContext::name.c_str(), current->getName().c_str());
    group_instance = nullptr;
    current->delete_machine(this);
    if (current->size() == 0) g->delete_machine_group_instance(current->getName());
    current->rel_ref(kInstanceLabel);
  }
  if (similar != nullptr) {
    dprintfx(D_DAEMON | D_MACHINE_GROUPS, "%s: adding machine %s to similar_mgi %s.\n", fn,
             ConfigContext::name.c_str(), similar->getName().c_str());
    assign_machine_group(similar);
    similar->rel_ref(fn);
  } else {
    received->name = g->generate_machine_group_instance_name();
    dprintfx(D_DAEMON | D_MACHINE_GROUPS, "%s: adding machine %s to new_mgi %s.\n", fn,
             ConfigContext::name.c_str(), received->getName().c_str());
    g->add_machine_group_instance(received);
    assign_machine_group(received);
  }
  instanceChanged = 1;
  setChangeBit(MV_VarMachineGroupInstance);
  if (current != nullptr) current->rel_ref(fn);
}

void MvMachine::attach_machine_group_instance() {
  const char* fn = "void MvMachine::attach_machine_group_instance()";
  MvMachineGroup* g = get_machine_group(fn);
  string ln = lockName();
  MV_WRITE_LOCK(machine_lock, ln.c_str());
  MvMachineGroupInstance* received = pending_instance;
  pending_instance = nullptr;
  if (received == nullptr && group_instance != nullptr) {
    // An instance of the machine's own that the group does not hold yet.
    MvMachineGroupInstance* held = g->get_machine_group_instance(group_instance->getName(), fn);
    if (held != group_instance) {
      received = group_instance;
      received->get_ref(kInstanceLabel);
    }
    if (held != nullptr) held->rel_ref(fn);
  }
  if (received != nullptr) {
    refile_machine_group_instance(g, received, fn);
    received->rel_ref(kInstanceLabel);
  }
  MV_RELEASE_LOCK(machine_lock, ln.c_str());
  g->rel_ref(fn);
}

int MvMachine::decodeRoutedUpdate(MvStream& s) {
  s.decode();
  Element& self = *this;
  return s.route(self);
}

void MvMachine::set_feature_list(Element* list) {
  Vector<string> fresh;
  if (list != nullptr) {
    MvConfig::add_stringlist(list, MV_FeatureType);
    MvConfig::insert_stringlist(list, fresh);
  }
  if (fresh.size() > 0 || rare_ != nullptr) rareMut().feature_list = fresh;
  setChangeBit(MV_VarFeatureList);
}

void MvMachine::set_pool_list(Element* list) {
  Vector<string> fresh;
  if (list != nullptr) MvConfig::insert_stringlist(list, fresh);
  bool same = fresh.size() == rare().pool_list.size();
  for (int i = 0; same && i < fresh.size(); ++i) same = fresh[i] == rare().pool_list[i];
  if (same) return;
  rareMut().pool_list = fresh;
  setChangeBit(MV_VarPoolList);
}

void MvMachine::set_step_list(Element* list) {
  Vector<string> fresh;
  if (list != nullptr) MvConfig::insert_stringlist(list, fresh);
  if (fresh.size() > 0 || rare_ != nullptr) rareMut().step_list = fresh;
}

void MvMachine::append_step_list(Element* list) {
  Vector<string> more;
  if (list != nullptr) MvConfig::insert_stringlist(list, more);
  for (int i = 0; i < more.size(); ++i) rareMut().step_list.insert(more[i]);
}

void MvMachine::set_supported_freqs(const Vector<int>& v) {
  bool same = v.size() == rare().supported_freqs.size();
  for (int i = 0; same && i < v.size(); ++i) same = v[i] == rare().supported_freqs[i];
  if (same) return;
  rareMut().supported_freqs = v;
  setChangeBit(MV_VarMachineSupportedFreqs);
}

HeartbeatStatus_t MvMachine::machineHeartbeatStatusValue() {
  if (dprintf_flag_is_set(D_DAEMON))
    dprintfx(D_HEARTBEAT, "HB: %s: %s heartbeat state is %d\n", __PRETTY_FUNCTION__,
             ConfigContext::name.c_str(), static_cast<int>(heartbeat));
  return heartbeat;
}

void MvMachine::setMachineHeartbeatStatusValue(HeartbeatStatus_t state) {
  if (dprintf_flag_is_set(D_DAEMON))
    dprintfx(D_HEARTBEAT | D_DAEMON, "%s: %s heartbeat state is set to  %d\n",
             __PRETTY_FUNCTION__, ConfigContext::name.c_str(), static_cast<int>(state));
  heartbeat = state;
}

PowerStates MvMachine::PowerFlags() {
  string ln = lockName();
  MV_READ_LOCK(machine_lock, ln.c_str());
  PowerStates p = power_flags;
  MV_RELEASE_LOCK(machine_lock, ln.c_str());
  return p;
}

void MvMachine::PowerFlags(PowerStates state) {
  if (state == power_flags) return;
  previous_power = power_flags;
  power_flags = state;
  setChangeBit(MV_VarMachinePowerFlags);
}

string MvMachine::get_startd_state() const {
  if (startd_state.length() == 0) return string("Down");
  return startd_state;
}

MvResource* MvMachine::getResource(const string& res_name, int exact) {
  for (int i = 0; i < rare().resources.size(); ++i) {
    const string& n = rare().resources[i]->name;
    if (exact ? n == res_name : strcasecmp(n.c_str(), res_name.c_str()) == 0) return rare().resources[i];
  }
  return nullptr;
}

MvResource* MvMachine::getFirstResource(int& cursor) {
  cursor = 0;
  return rare().resources.size() > 0 ? rare().resources[0] : nullptr;
}

MvResource* MvMachine::getNextResource(int& cursor) {
  ++cursor;
  return cursor < rare().resources.size() ? rare().resources[cursor] : nullptr;
}

MvResource* MvMachine::addResource(const string& res_name, int64_t total, unsigned flags) {
  MvResource* r = getResource(res_name);
  if (r == nullptr) {
    r = new MvResource();
    r->name = res_name;
    rareMut().resources.insert(r);
  }
  r->total = total;
  r->available = total;
  r->flags = flags;
  setChangeBit(MV_VarMachineResourceList);
  return r;
}

void MvMachine::clearResources() {
  if (rare_ == nullptr) return;
  for (int i = 0; i < rare_->resources.size(); ++i) delete rare_->resources[i];
  rare_->resources.clear();
}

// Consumable resources.

int MvResource::isMemory() const {
  return strcasecmp(name.c_str(), "ConsumableMemory") == 0 ||
         strcasecmp(name.c_str(), "ConsumableVirtualMemory") == 0 ||
         strcasecmp(name.c_str(), "ConsumableLargePageMemory") == 0;
}

namespace {
// A memory amount in megabytes with the largest unit that keeps it whole.
string megabytes(int64_t mb) {
  static const char* const kUnits[] = {"mb", "gb", "tb", "pb"};
  int u = 0;
  while (u < 3 && mb != 0 && mb % 1024 == 0) {
    mb /= 1024;
    ++u;
  }
  string t(mb);
  t += kUnits[u];
  return t;
}
}  // namespace

int MvResource::display(string& text, const void*, int) const {
  text = name;
  text += "(";
  if (isMemory()) {
    text += megabytes(available);
    text += ",";
    text += megabytes(total);
  } else {
    text += string(available);
    text += ",";
    text += string(total);
  }
  text += ")";
  return (flags & MVRES_FLAG_RESOURCES_FROM_STARTD) ? 2 : 0;
}

const char* enum_to_string(RSetSupportType v) {
  switch (v) {
    case RSET_MCM_AFFINITY: return "RSET_MCM_AFFINITY";
    case RSET_CONS_CPUS: return "RSET_CONS_CPUS";
    case RSET_USER_DEFINED: return "RSET_USER_DEFINED";
    default: return "RSET_NONE";
  }
}

void MvMachine::addAdapter(MvAdapter* a) {
  if (a == nullptr) return;
  a->get_ref("MvMachine adapter");
  a->setMachine(this);
  adapters.insert(a);
}

void MvMachine::clearAdapters() {
  for (int i = 0; i < adapters.size(); ++i) {
    adapters[i]->setMachine(nullptr);
    adapters[i]->rel_ref("MvMachine adapter");
  }
  adapters.clear();
}

MvAdapter* MvMachine::getFirstAdapter(int& cursor) {
  cursor = 0;
  return adapters.size() > 0 ? adapters[0] : nullptr;
}

MvAdapter* MvMachine::getNextAdapter(int& cursor) {
  ++cursor;
  return cursor < adapters.size() ? adapters[cursor] : nullptr;
}

// The machine table.

MvMachine* MvMachine::find_machine(const char* machine_name, const char* label) {
  if (machine_name == nullptr) return nullptr;
  MV_READ_LOCK(MachineSync, "MachineSync");
  MvMachine* found = lookup(machine_name);
  if (found != nullptr) found->get_ref(label);
  MV_RELEASE_LOCK(MachineSync, "MachineSync");
  return found;
}

MvMachine* MvMachine::get_machine(const char* machine_name, const char* address, const char* label) {
  if (machine_name == nullptr || *machine_name == '\0') return nullptr;
  MvMachine* m = find_machine(machine_name, label);
  if (m != nullptr) return m;
  MV_WRITE_LOCK(MachineSync, "MachineSync");
  std::string k = tableKey(machine_name);
  auto it = machineTable().find(machine_name);
  if (it != machineTable().end()) {
    m = *it;
  } else {
    m = _allocFcn(string(machine_name), string(address ? address : ""));
    if (m != nullptr) {
      m->get_ref("machine table");
      machineTable().insert(m);
      std::string sk = shortKey(machine_name);
      if (sk != k && shortTable().count(sk) == 0) shortTable()[sk] = m;
    }
  }
  if (m != nullptr) m->get_ref(label);
  MV_RELEASE_LOCK(MachineSync, "MachineSync");
  return m;
}

int MvMachine::remove_machine(const char* machine_name) {
  MV_WRITE_LOCK(MachineSync, "MachineSync");
  MvMachine* m = nullptr;
  auto it = machineTable().find(machine_name != nullptr ? machine_name : "");
  if (it != machineTable().end()) {
    m = *it;
    machineTable().erase(it);
    auto s = shortTable().find(shortKey(machine_name));
    if (s != shortTable().end() && s->second == m) shortTable().erase(s);
  }
  MV_RELEASE_LOCK(MachineSync, "MachineSync");
  if (m == nullptr) return -1;
  m->rel_ref("machine table");
  return 0;
}

void MvMachine::clear_machines() {
  MachineTable old;
  MV_WRITE_LOCK(MachineSync, "MachineSync");
  old.swap(machineTable());
  shortTable().clear();
  MV_RELEASE_LOCK(MachineSync, "MachineSync");
  for (MvMachine* m : old) m->rel_ref("machine table");
}

int MvMachine::machine_count() {
  MV_READ_LOCK(MachineSync, "MachineSync");
  int n = static_cast<int>(machineTable().size());
  MV_RELEASE_LOCK(MachineSync, "MachineSync");
  return n;
}

void MvMachine::walk_machines(void (*fn)(MvMachine*, void*), void* arg) {
  MV_READ_LOCK(MachineSync, "MachineSync");
  for (MvMachine* m : machineTable()) fn(m, arg);
  MV_RELEASE_LOCK(MachineSync, "MachineSync");
}

void MvMachine::machine_list(UiList<MvMachine>& out, const char* label) {
  MV_READ_LOCK(MachineSync, "MachineSync");
  for (MvMachine* m : machineTable()) {
    m->get_ref(label);
    out.insert_last(m);
  }
  MV_RELEASE_LOCK(MachineSync, "MachineSync");
}

namespace {
Context* allocDecodedMachine() { return MvMachine::_allocFcn(string(), string()); }
}  // namespace

void MvMachine::register_allocators() {
  ContextFactory& f = context_factory();
  f.add_context_allocator(MV_MachineType, &allocDecodedMachine);
  f.add_context_allocator(MV_AdapterType, &MvAdapter::createNew);
  f.add_context_allocator(MV_MachineGroupType, &MvMachineGroup::createNew);
  f.add_context_allocator(MV_MachineGroupInstanceType, &MvMachineGroupInstance::createNew);
  f.add_context_allocator(MV_RegionType, &MvRegion::createNew);
  f.add_context_allocator(MV_ClusterType, &MvCluster::createNew);
  f.add_context_allocator(MV_ConfigStringContainerType, &ConfigStringContainer::createNew);
  // The adapter kinds and the processor and module managers a machine holds.
  MvAdapter::register_allocators();
}

// Functors.

void MachineListFunctor::operator()(MvMachine* m) {
  if (m == nullptr) return;
  m->get_ref("void MachineListFunctor::operator()(MvMachine*)");
  machine_list.insert_first(m);
}

void MachineListFunctor::release_all() {
  while (MvMachine* m = machine_list.delete_first())
    m->rel_ref("void MachineListFunctor::operator()(MvMachine*)");
}
