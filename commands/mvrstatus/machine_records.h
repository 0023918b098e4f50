// The machine records of the machine status command: what each machine
// listing prints, copied from the machine object into plain records whose
// texts are malloc copies the record owns (a creator frees what a field
// holds before replacing it, so a record can be refilled). Also the value
// functions the listings share, the column-width flags and the machine
// summary that follows the standard listing of the whole cluster.
//
// Single-threaded, like the command.
#ifndef MORV_COMMANDS_MVRSTATUS_MACHINE_RECORDS_H
#define MORV_COMMANDS_MVRSTATUS_MACHINE_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "commands/mvrstatus/status_common.h"
#include "lib/util/vector.h"

class MvCluster;
class MvMachine;
class MvRegion;

namespace mvrstatus {

struct MACH_STATUS_SHORT {
  char* name;
  int schedd_avail;
  int startd_avail;
  char* schedd_state;
  int schedd_jobq;
  int jobs_scheduled;
  char* startd_state;
  int startd_jobs_running;
  double load_avg;
  int kbd_idle;
  char* arch;
  char* op_sys;
  int f_switch_windows;
  int64_t virt_mem;
  int64_t real_mem;
  int64_t exe_disk;
  int max_tasks;
  int cpus;
  int custom_metric;
  char* consumable_res;
  char* cluster_name;
  char* mcms;
  char* rset_sup_type;
  int supernode;
  int arrival;  // the record's place in the reply, for the lines made as it is read
};

struct MACH_STATUS_LONG {
  char* name;
  int startd_jobs_running;
  int schedd_avail;
  int startd_avail;
  char* startd_state;
  char* op_sys;
  char* arch;
  int f_switch_windows;
  char* full_name;
  char* start_expr;
  char* suspend_expr;
  char* continue_expr;
  char* vacate_expr;
  char* kill_expr;
  char* machine_mode;
  char* mach_prio;
  char* sys_prio;
  int64_t virt_mem;
  int entered_cur_state;
  int64_t exe_disk;
  int kbd_idle;
  int64_t tmp;
  double load_avg;
  int64_t free_real_memory;
  int64_t pages_freed;
  int64_t pages_scanned;
  int64_t pages_paged_in;
  int64_t pages_paged_out;
  int64_t large_page_size;
  int64_t large_page_count;
  int64_t large_page_free;
  int64_t total_real_mem;
  char* config_classes;
  char* avail_classes;
  char* draining_classes;
  char* drained_classes;
  char* pool_list;
  char* switchConnectivity;
  char* adapter_list;
  char* feature_list;
  char* consumable_res;
  char* mcms;
  char* rset_sup_type;
  int64_t real_mem;
  int max_tasks;
  int max_dstg_tasks;
  int prestarted_starters;
  int config_time_stamp;
  int cpus;
  double speed;
  char* subnet;
  double master_mach_prio;
  int custom_metric;
  int schedd_running;
  int schedd_pending;
  int schedd_starting;
  int schedd_idle;
  int schedd_unexpanded;
  int schedd_held;
  int schedd_removed;
  int schedd_removed_pending;
  int schedd_completed;
  int dependent_notrun;
  int schedd_jobq;
  char* schedd_state;
  int time_stamp;
  char* step_ids;
  char* cluster_name;
  char* smt_state;
  int adapter_heartbeat_interval;
  int adapter_heartbeat_retries;
  char* region;
  char* machine_group;
  int collective_groups;
  char* topology_group;
  char* island;
  char* supported_power_frequency;
  int current_power_frequency;
  int energy_aware_enabled;
  char* power_state;
  char* power_policy;
};

struct ADAPTER_STATUS_LONG {
  char* name;
  char* adapter_list;
};

struct MVSTATUS_MACH_CONN {
  uint64_t network_id;
  int connect_status;
};

struct MACH_STATUS_SUMMARY {
  char* name;
  int schedd_avail;
  int startd_avail;
  int submit_only;
  int schedd_jobq;
  int startd_jobs_running;
  int resd_present;
};

struct ARCH_OPSYS_SUMMARY {
  char* arch_opsys;
  int machine_total;
  int schedd_jobq_total;
  int startd_jobs_running_total;
};

void CreateMachStatusShort(MvMachine* machine, MACH_STATUS_SHORT* status, string cluster_name);

// The owner of a listing's records and their texts in a few large blocks:
// a listing of tens of thousands of machines is given back block by block
// when it ends, not record by record and text by text. Not thread-safe,
// but for populate().
class RecordArena {
 public:
  RecordArena() = default;
  ~RecordArena();
  RecordArena(const RecordArena&) = delete;
  RecordArena& operator=(const RecordArena&) = delete;
  // 'n' zeroed bytes, aligned for any record, owned by the arena.
  void* allocate(size_t n);
  // A copy of 's' owned by the arena; null for null.
  char* copy(const char* s);
  // copy(), or the text of the last copy made for the same 'slot' (one of
  // kSharedSlots) when it is the same: the texts most records share (their
  // states, architecture, system) are held once. The records never change
  // their texts.
  static const int kSharedSlots = 5;
  char* copyShared(int slot, const char* s);
  // Makes the next 'bytes' of records and texts one piece, for populate().
  void reserve(size_t bytes);
  // Makes the pages of the reserved piece present at once (nothing else
  // changes), so that filling it takes no page fault a page; another
  // thread may call it while this one fills the piece.
  void populate();

 private:
  static constexpr size_t kBlock = 64 << 10;
  std::vector<char*> blocks_;
  char* next_ = nullptr;  // the free bytes of the current block
  char* end_ = nullptr;
  char* reserved_ = nullptr;
  size_t reserved_size_ = 0;
  char* shared_[kSharedSlots] = {};
};

// CreateMachStatusShort with the record's texts made in 'arena' (the record
// is a new zeroed one; it is not given to FreeMachStatusShort): its states,
// architecture, system and cluster name are shared with the record before
// when they are the same (copyShared).
void CreateMachStatusShort(MvMachine* machine, MACH_STATUS_SHORT* status, string cluster_name, RecordArena* arena);
void CreateMachStatusLong(MvMachine* machine, MACH_STATUS_LONG* status, string cluster_name, MvCluster* cluster,
                          MvRegion* region, void* rm_handle);
void CreateAdapterStatusLong(MvMachine* machine, ADAPTER_STATUS_LONG* status);
void MachineConnectivityInfo(MvMachine* machine, string& connect_info);
int isMachineHasIBswitchAdapters(MvMachine* machine);
int MachineHasAggregateAdapter(MvMachine* machine);

// A constant abbreviation of a state word ("(???)" for null or unknown).
const char* ShortenState(const char* state);
int p_imax(int value, int max);
int z_imax(int value, int max);
int64_t z_imax64(int64_t value, int64_t max);
double p_dmax(double value, double max);
const char* p_ndec(double value);
const char* DoubleToChar(double value);

void Set_ShortFormat_Flags(MACH_STATUS_SHORT** records, int count);
void Set_F_FORMAT_Flags(MACH_STATUS_SHORT** records, int count);

// The summary rows of the cluster's machine list (null-terminated).
MACH_STATUS_SUMMARY** CreateMachStatusSummary(MvCluster* cluster);
// The same where 'modelled' says whether the process holds machine objects
// (without one, the cluster-wide model, there is none to look up for each
// name).
MACH_STATUS_SUMMARY** CreateMachStatusSummary(MvCluster* cluster, bool modelled);
void UpdateMachStatusSummary(MACH_STATUS_SHORT* m_status, MACH_STATUS_SUMMARY** ms_summary,
                             Vector<string>& non_admin_machines);
int AppendToArchOpsysSummary(MvMachine* machine, ARCH_OPSYS_SUMMARY*** ao_summary);
// The same from the machine's record (its architecture, system, queued jobs
// and running tasks are the machine's).
int AppendToArchOpsysSummary(const MACH_STATUS_SHORT* record, ARCH_OPSYS_SUMMARY*** ao_summary);
void DisplaySummary(MACH_STATUS_SUMMARY** ms_summary, ARCH_OPSYS_SUMMARY** ao_summary,
                    Vector<string>& non_admin_machines, string& cluster_name, MvCluster* cluster);
// Frees both summaries (the arch/opsys rows among the first cur_len, then
// the machine rows) and resets the arch/opsys table for another run.
void FreeSummaries(MACH_STATUS_SUMMARY** ms_summary, ARCH_OPSYS_SUMMARY** ao_summary);

void FreeMachStatusShort(MACH_STATUS_SHORT* status);
// Frees the texts of an adapter record and clears them.
void FreeAdapterStatusLong(ADAPTER_STATUS_LONG* status);
// Frees the texts of a long record and clears them.
void FreeMachStatusLong(MACH_STATUS_LONG* status);

// The local time text of a time stamp, and the short form of a byte count.
string TimeText(int seconds);
string ShortByteSize(int64_t bytes);

}  // namespace mvrstatus

#endif  // MORV_COMMANDS_MVRSTATUS_MACHINE_RECORDS_H
