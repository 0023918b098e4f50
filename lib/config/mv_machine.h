// A machine of the cluster model: the framework's peer record (name,
// address, queues, last known protocol version) joined with the routable
// configuration object that every daemon keeps for a host. Every setter
// stores nothing and marks nothing when the value is unchanged, and marks
// the item's change bit otherwise; an encoder sends every item the peer
// understands, or only the marked ones (setRouteChangesOnly).
//
// The process keeps one table of machines by name, guarded by MachineSync;
// every machine object is made by _allocFcn, so a daemon that derives its
// own machine class installs its create function there once at start-up.
//
// Thread-safety: the fields are guarded by the machine lock ("lock for
// machine %s"), which the caller takes around a group of reads or changes;
// the reference count has its own lock. Lock order: MachineSync before any
// machine's lock.
#ifndef MORV_LIB_CONFIG_MV_MACHINE_H
#define MORV_LIB_CONFIG_MV_MACHINE_H

#include <cstdint>

#include "lib/config/mv_bit_vector.h"
#include "lib/config/mv_config.h"
#include "lib/fwork/machine.h"
#include "lib/thread/sync_event.h"
#include "lib/util/ui_list.h"
#include "lib/util/vector.h"

class MvAdapter;
class MvMachineGroupInstance;
class MvRunpolicy;
class CpuManager;
class McmManager;
class OutboundTransAction;

// What the heartbeat monitor last concluded about a machine or an adapter.
enum HeartbeatStatus_t { HB_UNKNOWN = 0, HB_UP = 1, HB_DOWN = 2, HB_REGION_DOWN = 3 };

// The power state of a node as the resource manager records it.
enum PowerStates {
  PowerWorking = 1,
  PowerAutoS3 = 2,
  PowerManualS3 = 4,
  PowerStateW2S = 8,
  PowerStateS2W = 16,
  PowerError = 32,
  PowerOff = 64,
  PowerUnknown = 128
};

// The schedd's state as its reports give it.
enum ScheddState { SCHEDD_UNKNOWN = 0, SCHEDD_AVAILABLE = 1, SCHEDD_DRAINING = 2, SCHEDD_DRAINED = 3, SCHEDD_DOWN = 4 };
enum RSetSupportType { RSET_NONE = 0, RSET_MCM_AFFINITY = 1, RSET_CONSUMABLE_CPUS = 2, RSET_USER_DEFINED = 3 };
enum SmtStateType { SMT_DISABLED = 0, SMT_ENABLED = 1, SMT_NOT_SUPPORT = 2 };

// One consumable resource of a machine.
struct MvResource {
  string name;
  int64_t total = 0;
  int64_t available = 0;
};

class MvMachine : public Machine, public MvConfig {
 public:
  // 'name' is the host name, 'address' its numeric address (empty for a
  // machine decoded from a stream, which has no queues of its own).
  explicit MvMachine(const string& name = string(), const string& address = string());
  ~MvMachine() override;

  using ConfigContext::name;
  using Machine::nameCompare;
  // The model's name of the machine (the framework's name is the one it
  // was created with; they differ only for a machine decoded from a stream).
  const string& getName() const { return ConfigContext::name; }

  MV_Type type() const override { return MV_ContextType; }
  MV_Type sub_type() const override { return MV_MachineType; }
  const char* type_name() const override { return "MvMachine"; }

  // Routing.
  int encode(MvStream& s) override;
  int decode(MV_Specification spec, MvStream& s) override;
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;
  void init_default() override;
  int default_is_initialized() override { return default_initialized; }
  // Marks the machine as filled from the configuration (reInit may run).
  void default_initialized_from_config() { default_initialized = 1; }
  Element* key() override { return Element::allocate_string(name); }
  int matches(Element* e) override;
  // With 'on', encode() sends only the items whose change bit is set (and
  // the items that have no bit); otherwise every item. Items a peer's
  // protocol version does not know are never sent to it.
  void setRouteChangesOnly(int on) { route_changes_only = on; }
  int routeChangesOnly() const { return route_changes_only; }
  // The lowest peer version that understands item 'spec'.
  static int itemVersion(MV_Specification spec);

  // References. The release that reaches 0 deletes the machine; a count
  // below 0 is fatal. Both return the new count.
  int get_ref(const char* label) override;
  int rel_ref(const char* label) override;

  // The machine lock and its trace name.
  Semaphore& machineLock() { return machine_lock; }
  string lockName() const;

  // Change bits.
  virtual void setChangeBit(MV_Specification spec) { change_bits.set(spec); }
  void resetChangeBit(MV_Specification spec) { change_bits.reset(spec); }
  void setAllChangeBits() { change_bits.setAll(); }
  void resetAllChangeBits() { change_bits.resetAll(); }
  int isChanged(MV_Specification spec) const { return change_bits.test(spec); }
  BitVector& changeBits() { return change_bits; }

  virtual int reInit() override;

  virtual void assign_machine_group(MvMachineGroupInstance* instance);
  MvMachineGroupInstance* get_machine_group_instance() { return group_instance; }

  // Setters (see the class comment).
  virtual void set_architecture(const string& v) { setField(architecture, v, MV_VarArchitecture); }
  virtual void set_feature_list(Element* list);
  virtual void set_machine_speed(double v) { setField(machine_speed, v, MV_VarMachineSpeed); }
  virtual void set_pool_list(Element* list);
  virtual void set_cpus(int v) { setField(cpus, v, MV_VarCpus); }
  virtual void set_large_page_size(int64_t v) { setField(large_page_size, v, MV_VarLargePageSize); }
  virtual void set_large_page_count(int64_t v) { setField(large_page_count, v, MV_VarLargePageCount); }
  virtual void set_large_page_real_memory(int64_t v) {
    setField(large_page_real_memory, v, MV_VarLargePageRealMemory);
  }
  virtual void set_total_real_memory(int64_t v) { setField(total_real_memory, v, MV_VarTotalRealMemory); }
  virtual void set_real_memory(int64_t v) { setField(real_memory, v, MV_VarRealMemory); }
  virtual void set_subnet(const string& v) { setField(subnet, v, MV_VarSubnet); }
  virtual void set_custom_metric(int v) { setField(custom_metric, v, MV_VarCustomMetric); }
  virtual void set_disk(int64_t v) { setField(disk, v, MV_VarDisk); }
  virtual void set_free_real_memory(int64_t v) { setField(free_real_memory, v, MV_VarFreeRealMemory); }
  virtual void set_swap_space(int64_t v) { setField(swap_space, v, MV_VarSwapSpace); }
  virtual void set_large_page_free(int64_t v) { setField(large_page_free, v, MV_VarLargePageFree); }
  virtual void set_load_average(double v) { setField(load_average, v, MV_VarLoadAverage); }
  virtual void set_master_node_exclusive(int v) {
    setField(master_node_exclusive, v, MV_VarMasterNodeExclusive);
  }
  virtual void set_opsys(const string& v) { setField(opsys, v, MV_VarOpSys); }
  virtual void set_super_node(int v) { setField(super_node, v, MV_VarSuperNode); }
  virtual void set_super_segment(int v) { setField(super_segment, v, MV_VarSuperSegment); }
  virtual void set_shuffle_exchange_segment(int v) {
    setField(shuffle_exchange_segment, v, MV_VarShuffleExchangeSegment);
  }
  virtual void set_sector(int v) { setField(sector, v, MV_VarSector); }
  virtual void set_pages_freed(int64_t v) { setField(pages_freed, v, MV_VarPagesFreed); }
  virtual void set_pages_paged_in(int64_t v) { setField(pages_paged_in, v, MV_VarPagesPagedIn); }
  virtual void set_pages_paged_out(int64_t v) { setField(pages_paged_out, v, MV_VarPagesPagedOut); }
  virtual void set_pages_scanned(int64_t v) { setField(pages_scanned, v, MV_VarPagesScanned); }
  virtual Vector<string>& get_reservation_list() { return reservation_list; }
  virtual void set_startd_configtime(int v) { setField(startd_configtime, v, MV_VarStartdConfigTime); }
  virtual void set_startd_microsec_time(int v) {
    setField(startd_microsec_time, v, MV_VarStartdMicroSecTime);
  }
  virtual void set_startd_enteredstate(int v) {
    setField(startd_enteredstate, v, MV_VarStartdEnteredCurrentState);
  }
  virtual void set_startd_running(int v) { setField(startd_running, v, MV_VarStartdRunning); }
  virtual void set_startd_state(const string& v) { setField(startd_state, v, MV_VarStartdState); }
  virtual void set_keyboard_idle(int v) { setField(keyboard_idle, v, MV_VarKeyboardIdle); }
  virtual void set_tmp(int64_t v) { setField(tmp, v, MV_VarMachineTmp); }
  // A value not above 0 is stored as 0.
  virtual void set_hierarchical_level_delay(double v) {
    setField(level_delay, v > 0 ? v : 0.0, MV_VarMachineLevelDelay);
  }
  virtual void setCurrentRunpolicy(MvRunpolicy* p) { current_runpolicy = p; }
  virtual void addCurrentRunpolicy(MvRunpolicy* p) { current_runpolicy = p; }
  // Empties the step-name list, then takes the strings of 'list' (may be null).
  virtual void set_step_list(Element* list);
  virtual void append_step_list(Element* list);
  virtual void append_step(const string& step) { step_list.insert(step); }
  virtual HeartbeatStatus_t machineHeartbeatStatusValue();
  virtual void setMachineHeartbeatStatusValue(HeartbeatStatus_t state);
  // The base machine has no view of its own on its heartbeat: it keeps
  // the state it was given.
  virtual HeartbeatStatus_t evaluateMachineStatus() { return heartbeat; }
  virtual void initAdapters() {}
  virtual void cancelTransactions() {}

  // Setters of the settings that the configuration and the schedd and
  // startd reports give.
  void set_schedd_state(int v) { setField(schedd_state, v, MV_VarScheddState); }
  void set_schedd_totaljobs(int v) { setField(schedd_totaljobs, v, MV_VarScheddTotalJobs); }
  void set_schedd_running(int v) { setField(schedd_running, v, MV_VarScheddRunning); }
  void set_schedd_pending(int v) { setField(schedd_pending, v, MV_VarScheddPending); }
  void set_schedd_starting(int v) { setField(schedd_starting, v, MV_VarScheddStarting); }
  void set_schedd_idle(int v) { setField(schedd_idle, v, MV_VarScheddIdle); }
  void set_schedd_unexpanded(int v) { setField(schedd_unexpanded, v, MV_VarScheddUnexpanded); }
  void set_schedd_held(int v) { setField(schedd_held, v, MV_VarScheddHeld); }
  void set_schedd_removed(int v) { setField(schedd_removed, v, MV_VarScheddRemoved); }
  void set_schedd_removepending(int v) { setField(schedd_removepending, v, MV_VarScheddRemovePending); }
  void set_schedd_completed(int v) { setField(schedd_completed, v, MV_VarScheddCompleted); }
  void set_startd_runs_here(int v) { setField(startd_runs_here, v, MV_VarStartdRunsHere); }
  void set_schedd_runs_here(int v) { setField(schedd_runs_here, v, MV_VarScheddRunsHere); }
  void set_schedd_host(int v) { setField(schedd_host, v, MV_VarScheddHost); }
  void set_submit_only(int v) { setField(submit_only, v, MV_VarSubmitOnly); }
  void set_region(const string& v) { setField(region, v, MV_VarMachineRegion); }
  void set_machine_address(const string& v) { setField(machine_address, v, MV_VarMachineAddress); }
  void set_time_stamp(int v) { setField(time_stamp, v, MV_VarMachineTimeStamp); }
  void set_energy_aware_enabled(int v) { energy_aware_enabled = v; }
  void set_power_frequency(int v) { setField(power_frequency, v, MV_VarMachinePowerFrequency); }
  void set_supported_freqs(const Vector<int>& v);
  void set_smt_state(SmtStateType v) { setField(smt_state, static_cast<int>(v), MV_VarMachineSmtState); }
  void set_rset_support_type(RSetSupportType v) {
    setField(rset_support_type, static_cast<int>(v), MV_VarMachineRSetSupportType);
  }

  // Power management. PowerFlags() reads under the machine lock, so the
  // caller must not hold it; the setter keeps the replaced value as the
  // previous state and runs under the caller's lock.
  PowerStates PowerFlags();
  void PowerFlags(PowerStates state);
  PowerStates PreviousPowerFlags() const { return previous_power; }
  void PendingState(bool flag) { pending_state = flag; }
  bool PendingState() const { return pending_state; }

  // Accessors.
  int get_startd_runs_here() const { return startd_runs_here; }
  int get_schedd_runs_here() const { return schedd_runs_here; }
  int get_schedd_host() const { return schedd_host; }
  int get_submit_only() const { return submit_only; }
  ScheddState get_schedd_state() const { return static_cast<ScheddState>(schedd_state); }
  int get_schedd_totaljobs() const { return schedd_totaljobs; }
  int get_schedd_running() const { return schedd_running; }
  int get_schedd_pending() const { return schedd_pending; }
  int get_schedd_starting() const { return schedd_starting; }
  int get_schedd_idle() const { return schedd_idle; }
  int get_schedd_unexpanded() const { return schedd_unexpanded; }
  int get_schedd_held() const { return schedd_held; }
  int get_schedd_removed() const { return schedd_removed; }
  int get_schedd_removepending() const { return schedd_removepending; }
  int get_schedd_completed() const { return schedd_completed; }
  // "Down" while the startd is not running.
  string get_startd_state() const;
  int get_startd_running() const { return startd_running; }
  int get_startd_enteredstate() const { return startd_enteredstate; }
  int get_startd_configtime() const { return startd_configtime; }
  int get_startd_microsec_time() const { return startd_microsec_time; }
  const string& get_architecture() const { return architecture; }
  const string& get_opsys() const { return opsys; }
  double get_load_average() const { return load_average; }
  double get_hierarchical_level_delay() const { return level_delay; }
  int get_keyboard_idle() const { return keyboard_idle; }
  int64_t get_disk() const { return disk; }
  int64_t get_tmp() const { return tmp; }
  int64_t get_free_real_memory() const { return free_real_memory; }
  int64_t get_pages_freed() const { return pages_freed; }
  int64_t get_pages_scanned() const { return pages_scanned; }
  int64_t get_pages_paged_in() const { return pages_paged_in; }
  int64_t get_pages_paged_out() const { return pages_paged_out; }
  int64_t get_large_page_free() const { return large_page_free; }
  int64_t get_large_page_size() const { return large_page_size; }
  int64_t get_large_page_count() const { return large_page_count; }
  int64_t get_large_page_real_memory() const { return large_page_real_memory; }
  int64_t get_total_real_memory() const { return total_real_memory; }
  int64_t get_real_memory() const { return real_memory; }
  int64_t get_swap_space() const { return swap_space; }
  double get_machine_speed() const { return machine_speed; }
  int get_cpus() const { return cpus; }
  const string& get_subnet() const { return subnet; }
  int get_custom_metric() const { return custom_metric; }
  int get_master_node_exclusive() const { return master_node_exclusive; }
  Vector<string>& get_feature_list() { return feature_list; }
  Vector<string>& get_pool_list() { return pool_list; }
  Vector<string>& get_step_list() { return step_list; }
  RSetSupportType get_rset_support_type() const { return static_cast<RSetSupportType>(rset_support_type); }
  CpuManager* getCpuManager() { return nullptr; }
  McmManager* getMcmManager() { return nullptr; }
  MvRunpolicy* getCurrentRunpolicy() { return current_runpolicy; }
  int get_super_node() const { return super_node; }
  int get_super_segment() const { return super_segment; }
  int get_shuffle_exchange_segment() const { return shuffle_exchange_segment; }
  int get_sector() const { return sector; }
  SmtStateType get_smt_state() const { return static_cast<SmtStateType>(smt_state); }
  int get_time_stamp() const { return time_stamp; }
  int get_energy_aware_enabled() const { return energy_aware_enabled; }
  int get_power_frequency() const { return power_frequency; }
  Vector<int>& get_supported_freqs() { return supported_freqs; }
  const string& get_region() const { return region; }
  const string& get_machine_address() const { return machine_address; }

  // Consumable resources, owned by the machine.
  MvResource* getResource(const string& res_name);
  MvResource* getFirstResource(int& cursor);
  MvResource* getNextResource(int& cursor);
  void addResource(const string& res_name, int64_t total);

  // Adapters, each held with a reference. A walk ends at a null entry.
  void addAdapter(MvAdapter* a);
  void clearAdapters();
  int adapterCount() const { return adapters.size(); }
  MvAdapter* getFirstAdapter(int& cursor);
  MvAdapter* getNextAdapter(int& cursor);

  // Flags of the region manager and the resource manager.
  unsigned state_flags = 0;       // 0x4 startd available, 0x200 and 0x1000 after a startd update
  int refreshAdapterList = 0;     // the decoded update carried the full adapter list
  int instanceChanged = 0;        // the decoded update changed the group instance

  // The machine table. Every lookup takes MachineSync for read; changes
  // take it for write. A machine in the table holds one reference of the
  // table's.
  static Semaphore MachineSync;
  // Makes every new machine; the default makes an MvMachine.
  static MvMachine* (*_allocFcn)(const string& name, const string& address);
  // The machine of that name (exact, then ignoring letter case, then a
  // short name against a qualified one) with a reference for the caller,
  // who gives it back with rel_ref(label); null when there is none.
  static MvMachine* find_machine(const char* machine_name, const char* label = "find_machine");
  // The same, made through _allocFcn and put in the table when missing.
  static MvMachine* get_machine(const char* machine_name, const char* address = "",
                                const char* label = "get_machine");
  // Takes 'm' out of the table (releasing the table's reference); 0, or -1
  // when it is not there.
  static int remove_machine(const char* machine_name);
  // Empties the table.
  static void clear_machines();
  static int machine_count();
  // Calls fn(machine, arg) for every machine in name order, under
  // MachineSync held for read; no reference is taken, so 'fn' must not
  // keep the machine.
  static void walk_machines(void (*fn)(MvMachine*, void*), void* arg);
  // Every machine in name order with a reference labelled 'label'.
  static void machine_list(UiList<MvMachine>& out, const char* label);
  // The create function of decoded machines (kind MV_MachineType) and of
  // the whole model; called once at start-up.
  static void register_allocators();

 protected:
  template <class T>
  void setField(T& field, const T& v, MV_Specification spec) {
    if (field == v) return;
    field = v;
    setChangeBit(spec);
  }
  void setField(string& field, const string& v, MV_Specification spec) {
    if (field == v) return;
    field = v;
    setChangeBit(spec);
  }

  static MvMachine* defaultAlloc(const string& name, const string& address);

  Semaphore machine_lock;
  BitVector change_bits;
  int route_changes_only = 0;
  int default_initialized = 0;
  HeartbeatStatus_t heartbeat = HB_UNKNOWN;

  string architecture;
  string opsys;
  string startd_state;
  string subnet;
  string region;
  string machine_address;
  Vector<string> step_list;
  Vector<string> feature_list;
  Vector<string> reservation_list;
  Vector<string> pool_list;
  Vector<int> supported_freqs;
  Vector<MvResource*> resources;     // owned
  Vector<MvAdapter*> adapters;       // referenced
  MvMachineGroupInstance* group_instance = nullptr;  // referenced
  MvRunpolicy* current_runpolicy = nullptr;          // not owned

  int custom_metric = 0;
  int master_node_exclusive = 0;
  int keyboard_idle = 0;
  int startd_running = 0;
  int startd_enteredstate = 0;
  int startd_microsec_time = 0;
  int startd_configtime = 0;
  int super_node = -1;
  int super_segment = -1;
  int shuffle_exchange_segment = -1;
  int sector = -1;
  int cpus = 0;
  int schedd_state = SCHEDD_UNKNOWN;
  int schedd_totaljobs = 0;
  int schedd_running = 0;
  int schedd_pending = 0;
  int schedd_starting = 0;
  int schedd_idle = 0;
  int schedd_unexpanded = 0;
  int schedd_held = 0;
  int schedd_removed = 0;
  int schedd_removepending = 0;
  int schedd_completed = 0;
  int startd_runs_here = 0;
  int schedd_runs_here = 0;
  int schedd_host = 0;
  int submit_only = 0;
  int time_stamp = 0;
  int energy_aware_enabled = 0;
  int power_frequency = 0;
  int smt_state = SMT_NOT_SUPPORT;
  int rset_support_type = RSET_NONE;
  int64_t disk = 0;
  int64_t free_real_memory = 0;
  int64_t large_page_free = 0;
  int64_t tmp = 0;
  int64_t pages_freed = 0;
  int64_t pages_paged_in = 0;
  int64_t pages_paged_out = 0;
  int64_t pages_scanned = 0;
  int64_t large_page_size = 0;
  int64_t large_page_count = 0;
  int64_t large_page_real_memory = 0;
  int64_t total_real_memory = 0;
  int64_t real_memory = 0;
  int64_t swap_space = 0;
  double load_average = 0;
  double level_delay = 0;
  double machine_speed = 1.0;
  PowerStates power_flags = PowerUnknown;
  PowerStates previous_power = PowerUnknown;
  bool pending_state = false;
};

// Vectors of its pointers can be sent (lib/sdo/vector_route.h).
MV_ROUTE_ELEMENT_POINTERS(MvMachine);

// Collects the machines of a group's members; each holds a reference
// labelled "void MachineListFunctor::operator()(MvMachine*)" that the user
// gives back (release_all).
class MachineListFunctor {
 public:
  ~MachineListFunctor() { machine_list.destroy(); }
  void operator()(MvMachine* m);
  // Gives every collected reference back and empties the list.
  void release_all();
  UiList<MvMachine> machine_list;
};

// Collect the member names of a group (for the startd information and for
// the power policies).
class MachineNameListStartdInfoFunctor {
 public:
  void operator()(const string& n) { machine_list.insert(n); }
  Vector<string> machine_list;
};
class MachineNameListPowerPoicyFunctor {
 public:
  void operator()(const string& n) { machine_list.insert(n); }
  Vector<string> machine_list;
};

#endif  // MORV_LIB_CONFIG_MV_MACHINE_H
