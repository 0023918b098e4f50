// The cluster: the settings of the configuration's global statements, the
// lists of managers, administrators and machines, and the regions. The
// process's cluster object is MvConfig::this_cluster; a reading of the
// configuration builds a new one (mv_model_load.h) and swaps it in under
// the configuration lock held for write, so readers hold that lock for
// read while they use it.
#ifndef MORV_LIB_CONFIG_MV_CLUSTER_H
#define MORV_LIB_CONFIG_MV_CLUSTER_H

#include <cstdint>

#include "lib/config/mv_config.h"
#include "lib/fwork/trans_action.h"
#include "lib/util/datum.h"
#include "lib/util/vector.h"

class MvRegion;
class MvCoEfficients;

// The consumable resources the cluster holds to what the startds report
// (bits of MvCluster::resource_enforcement).
enum : unsigned {
  MV_ENFORCE_CPUS = 0x1,                // ConsumableCpus
  MV_ENFORCE_MEMORY = 0x2,              // ConsumableMemory
  MV_ENFORCE_VIRTUAL_MEMORY = 0x4,      // ConsumableVirtualMemory
  MV_ENFORCE_LARGE_PAGE_MEMORY = 0x8,   // ConsumableLargePageMemory
  MV_ENFORCE_ALL = 0xF,
};

class MvCluster : public MvConfig {
 public:
  MvCluster();
  ~MvCluster() override;

  MV_Type type() const override { return MV_ContextType; }
  MV_Type sub_type() const override { return MV_ClusterType; }
  const char* type_name() const override { return "MvCluster"; }
  static Context* createNew() { return new MvCluster(); }

  int encode(MvStream& s) override;
  int decode(MV_Specification spec, MvStream& s) override;
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;
  void init_default() override;
  int default_is_initialized() override { return 1; }

  // Regions, each held with a reference of the cluster's.
  void addRegion(MvRegion* r);
  // The region of that name, or null; valid while the cluster is.
  MvRegion* getRegion(const string& region_name);
  int regionCount() const { return regions.size(); }
  MvRegion* regionAt(int i) { return i >= 0 && i < regions.size() ? regions[i] : nullptr; }

  // Managers, administrators, machines. The first entry of a manager list
  // is the primary; an empty list gives the empty text.
  string get_primary_cm() const;
  string get_primary_resd() const;
  Vector<string>& get_cm_list() { return cm_list; }
  Vector<string>& get_resd_list() { return resd_list; }
  Vector<string>* get_machine_list() { return &machine_list; }
  Vector<string>* get_submit_only_machine_list() { return &submit_only_list; }
  Vector<string>& get_administrator_list() { return administrator_list; }
  const string& get_sec_enablement() const { return sec_enablement; }
  const string& get_sec_admin_group() const { return sec_admin_group; }
  // Non-zero when the job queries answer only users of the resource
  // manager's host (CM_CHECK_USERID).
  int get_cm_check_userid() const { return cm_check_userid; }
  int get_master_config_port() const { return master_config_port; }
  SocketFamily internalDaemonSocketFamily() const { return static_cast<SocketFamily>(socket_family); }

  // Energy.
  int get_energy_aware_enabled() const { return energy_aware_enabled; }
  void set_energy_aware_enabled(int v) { energy_aware_enabled = v; }
  MvCoEfficients* get_daem_energy_coeffs() { return daem_energy_coeffs; }
  int get_stale_energy_tag_cleanup() const { return stale_energy_tag_cleanup; }
  Vector<datum>& get_energy_coeffs() { return energy_coeffs; }
  // Replaces the coefficients with copies of 'coeffs' (one datum of seven
  // doubles each: frequency, factors a to f); the caller keeps its own.
  void set_energy_coeffs(const Vector<datum>& coeffs);
  // The coefficients on a stream: int n, then per frequency seven doubles
  // (the frequency, factors a to f). Decoding replaces the cluster's set;
  // a count outside 0..4096 or a short record fails and keeps the old set.
  // Non-zero on success.
  int route_energy_coeffs(MvStream& s);

  // Consumable resource enforcement (CONSUMABLE_RESOURCES_ENFORCED,
  // CONSUMABLE_MEMORY_BASIS). get_resource_enforcement: non-zero when any
  // resource is enforced. enforces_resource: non-zero when the resource
  // of that name (letter case ignored) is enforced. enforce_total_memory:
  // non-zero when memory is held to the total real memory (real memory
  // plus large-page memory) rather than the real memory.
  int get_resource_enforcement() const { return resource_enforcement != 0; }
  int enforces_resource(const char* resource_name) const;
  int enforce_total_memory() const { return memory_basis_total; }
  // The MV_ENFORCE_* bit of a resource name (letter case ignored), 0 for a
  // name that cannot be enforced.
  static unsigned enforcedResourceBit(const char* resource_name);

  // Failover, directories, files.
  int get_failover_heartbeat_interval() const { return failover_heartbeat_interval; }
  int get_failover_heartbeat_retries() const { return failover_heartbeat_retries; }
  int get_machine_update_interval() const { return machine_update_interval; }
  const string& get_comm_directory() const { return comm_directory; }
  const string& get_log_directory() const { return log_directory; }
  const string& get_spool_directory() const { return spool_directory; }
  const string& get_execute_directory() const { return execute_directory; }
  const string& get_history_file() const { return history_file; }
  const string& get_reservation_history_file() const { return reservation_history_file; }
  const string& get_starter_executable() const { return starter_executable; }
  // The save-log directory while saving logs is enabled, else empty.
  string get_savelogs() const { return savelogs_enabled ? savelogs : string(); }
  void enableSavelogs(int on) { savelogs_enabled = on; }

  // File-system monitor bounds.
  int filesystemInterval() const { return fs_interval; }
  int64_t filesystemNotifyLow() const { return fs_notify[0]; }
  int64_t filesystemNotifyHigh() const { return fs_notify[1]; }
  int64_t filesystemSuspendLow() const { return fs_suspend[0]; }
  int64_t filesystemSuspendHigh() const { return fs_suspend[1]; }
  int64_t filesystemTerminateLow() const { return fs_terminate[0]; }
  int64_t filesystemTerminateHigh() const { return fs_terminate[1]; }
  int64_t inodeNotifyLow() const { return inode_notify[0]; }
  int64_t inodeNotifyHigh() const { return inode_notify[1]; }
  int64_t inodeSuspendLow() const { return inode_suspend[0]; }
  int64_t inodeSuspendHigh() const { return inode_suspend[1]; }
  int64_t inodeTerminateLow() const { return inode_terminate[0]; }
  int64_t inodeTerminateHigh() const { return inode_terminate[1]; }

  // Keyboard daemon and user proxy settings.
  int get_polls_per_update() const { return polls_per_update; }
  int get_polling_frequency() const { return polling_frequency; }
  const string& get_kbdd_log() const { return kbdd_log; }
  const string& get_kbdd_debug() const { return kbdd_debug; }
  int get_max_kbdd_log() const { return max_kbdd_log; }
  int get_max_kbdd_logbuffer() const { return max_kbdd_logbuffer; }
  int get_trunc_kbdd_log_on_open() const { return trunc_kbdd_log_on_open; }
  const string& get_mvuserproxy_debug() const { return mvuserproxy_debug; }

  // Filled by the loader (and by tests).
  Vector<string> cm_list;
  Vector<string> resd_list;
  Vector<string> administrator_list;
  Vector<string> machine_list;
  Vector<string> submit_only_list;
  string sec_enablement;
  string sec_admin_group;
  int cm_check_userid = 1;
  int master_config_port = MasterConfigPort;
  int socket_family = AfInet;
  int energy_aware_enabled = 0;
  int stale_energy_tag_cleanup = 0;
  unsigned resource_enforcement = 0;  // MV_ENFORCE_* bits
  int memory_basis_total = 0;         // 1: total real memory, 0: real memory
  int failover_heartbeat_interval = 0;
  int failover_heartbeat_retries = 0;
  int machine_update_interval = 0;
  string comm_directory;
  string log_directory;
  string spool_directory;
  string execute_directory;
  string history_file;
  string reservation_history_file;
  string starter_executable;
  string savelogs;
  int savelogs_enabled = 0;
  int fs_interval = 0;
  int64_t fs_notify[2] = {0, 0};
  int64_t fs_suspend[2] = {0, 0};
  int64_t fs_terminate[2] = {0, 0};
  int64_t inode_notify[2] = {0, 0};
  int64_t inode_suspend[2] = {0, 0};
  int64_t inode_terminate[2] = {0, 0};
  int polls_per_update = 0;
  int polling_frequency = 0;
  string kbdd_log;
  string kbdd_debug;
  int max_kbdd_log = 0;
  int max_kbdd_logbuffer = 0;
  int trunc_kbdd_log_on_open = 0;
  string mvuserproxy_debug;

 protected:
  Vector<MvRegion*> regions;         // referenced
  MvCoEfficients* daem_energy_coeffs = nullptr;  // none without power management
  Vector<datum> energy_coeffs;       // empty without power management
};

// The region of that name of the process's cluster object, or null (also
// before a configuration was read). The caller holds the configuration
// lock for read while it uses the region.
MvRegion* getRegion(const string& region_name);

#endif  // MORV_LIB_CONFIG_MV_CLUSTER_H
