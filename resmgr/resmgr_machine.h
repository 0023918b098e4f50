// A machine as the resource manager sees it: the cluster model's machine
// with the word of daemon states (resd_state) that the heartbeat monitor,
// the collector transactions and reconfiguration read and change, the
// startd's last start time, the administrator's consumable CPU amount, the
// time of the last region manager report, and the member list kept on a
// machine that serves as a region manager (a record of its own, made when
// the first member is added).
//
// Every machine object of the resource manager is one of these: the daemon
// installs ResMgrDaemon::allocResMgrMachine as MvMachine::_allocFcn.
//
// Thread-safety: resd_state, the time stamps and the flags are guarded by
// the machine lock (machineLock(), "lock for machine %s"), which the caller
// takes for write around every change; the member list has its own lock,
// taken for write only, and may be held while a member's machine lock is
// taken, never the other way round.
// Lock order: the daemon's Queues lock, then the machine lock, then the
// "scheduler_registrations" lock or forward_version_startd_list_lock.
#ifndef MORV_RESMGR_RESMGR_MACHINE_H
#define MORV_RESMGR_RESMGR_MACHINE_H

#include <atomic>

#include "lib/config/mv_machine.h"
#include "lib/fwork/all_commands.h"
#include "lib/fwork/route_flag.h"
#include "lib/thread/sync_event.h"
#include "lib/util/ui_list.h"

class MvStream;
class RmEvent;
class TransAction;

// Bits of resd_state.
enum ResdStateBits : unsigned {
  RESD_CONNECTED = 0x1,
  RESD_SCHEDD_UP = 0x2,
  RESD_STARTD_UP = 0x4,
  RESD_REGION_MANAGER = 0x10,
  RESD_SEND_ALL_ACTIVE = 0x20,
  RESD_HEARD_FROM = 0x200,
  RESD_STARTD_INFO = 0x1000,
};

// The schedd states as the resource manager records them: the model's
// ScheddState (lib/config/mv_machine.h).
typedef ScheddState ResdScheddState;

// The transaction word of startd information sent by the resource manager
// to the central manager (228, origin 12, destination 3), and of startd
// information forwarded by a region manager (228, origin 11, destination 12).
constexpr RouteFlag_t kStartdInfoToCmWord =
    makeRouteFlag(MV_XactResd, MV_XactCM, ForwardStartdInfoTransaction);
constexpr RouteFlag_t kStartdInfoFromRegMgrWord =
    makeRouteFlag(MV_XactRegMgr, MV_XactResd, ForwardStartdInfoTransaction);
static_assert(kStartdInfoToCmWord == 0xC30000E4u && kStartdInfoFromRegMgrWord == 0xBC0000E4u,
              "the words the peers expect");

class ResMgrMachine : public MvMachine {
 public:
  ResMgrMachine(const string& name = string(), const string& address = string());
  ~ResMgrMachine() override;

  // Names the machine and takes the administrator's consumable CPU amount.
  void init(const string& name) override;
  // Prepares the machine for the resource manager at every reading of the
  // configuration: logs its adapters and takes the administrator's
  // consumable CPU amount.
  void resdInit(const string& machine_name);

  // Non-zero sets RESD_CONNECTED, zero clears it; the caller holds the lock.
  void set_connected(int on);
  // 1 when the schedd is up; otherwise clears RESD_SEND_ALL_ACTIVE and
  // answers 0. Takes the machine lock itself.
  int check_schedd();

  // The route filter of a machine about to be encoded: under the word of
  // startd information to the central manager (the calling thread's
  // current transaction's) a machine is left out (0) unless it has a change
  // bit set and both RESD_HEARD_FROM and RESD_STARTD_INFO; otherwise 1.
  using MvMachine::enableRoute;
  int enableRoute() override;
  // Inside startd information from a region manager (the current
  // transaction is its local 228), a machine takes the update only when
  // the sender is on the manager list of the machine's region.
  int acceptRoutedUpdate() override;
  // Such an update is decoded as a startd's report (decodeSelf).
  int decodeRoutedUpdate(MvStream& s) override;
  // The object model's check after decoding: for a machine decoded out of
  // startd information forwarded by a region manager (the current
  // transaction carries 228), applies the update and keeps the machine's
  // region manager membership. Returns MvMachine's result.
  int verify_content() override;

  // A schedd's report (19), decoded from 's' into this machine (or thrown
  // away for a fenced schedd); the schedd state received brings the schedd
  // up or down. Takes the locks itself. Returns the decode result.
  int scheddInfo(MvStream& s);
  // The state transitions. The caller holds the machine lock for write,
  // except schedd_up, which takes it itself (no transaction calls it).
  // schedd_reset marks the schedd up and sends it the registrations and
  // the job manager up event ('cmd' names the cause, 22 from every caller);
  // the down forms raise their event and write their RAS record, and do
  // nothing when the daemon is already down.
  void schedd_reset(int cmd);
  void schedd_up();
  void schedd_down();
  void startd_down();
  // Called on a region manager's machine with no machine lock held: takes
  // every member's startd down. The member list is kept.
  void this_region_manager_down();

  // A startd update. receive_machine_group_instance decodes the machine
  // group instance at the head of an update and re-files the machine
  // (non-zero on success; the caller holds the machine lock). startdInfo
  // applies one update: read from 's' in normal mode, already decoded in
  // forwarded mode (the current transaction carries 228); non-zero when
  // the update was applied.
  int receive_machine_group_instance(MvStream& s);
  // The same with the machine's group 'g' already found (looked up before
  // the machine lock was taken).
  int receive_machine_group_instance(MvStream& s, MvMachineGroup* g);
  int startdInfo(MvStream& s);

  // The member list of a region manager machine; the list holds links,
  // not references. Neither call checks for duplicates.
  void add_to_machine_list_of_this_region(ResMgrMachine* m);
  void remove_from_machine_list_of_this_region(ResMgrMachine* m);
  int machine_list_of_this_region_count();
  // Whether 'm' is in the member list.
  int in_machine_list_of_this_region(ResMgrMachine* m);

  void set_my_region_manager(ResMgrMachine* m) { my_region_manager = m; }
  int get_regmgr_time_stamp() const { return regmgr_time_stamp; }
  void set_regmgr_time_stamp(int t) { regmgr_time_stamp = t; }
  // Decodes a machine object of a report from 's' into this machine,
  // keeping what the configuration and the power management own: the
  // machine's name (whatever name the object carries), region, address and
  // power state ('who' names the report in the log); with 'startd_report'
  // also what the schedd's own reports and the schedd transitions own (its
  // state and job counts). Non-zero on success. The caller holds the
  // machine lock for write.
  int decodeSelf(MvStream& s, const char* who, bool startd_report = false);
  // The power state; the caller holds the machine lock (PowerFlags()
  // takes it itself).
  int powerFlagsLocked() const { return power_flags; }
  // The schedd state as its integer value.
  int scheddStateValue() const { return schedd_state; }

  // Guarded by the machine lock.
  unsigned resd_state = 0;
  unsigned resd_flags2 = 0;        // bit 0 belongs to the framework; cleared on reconfiguration
  int schedd_fenced = 0;           // non-zero while the machine's schedd is fenced
  int start_time_stamp = 0;        // the startd's start time as last seen; 0 until its first update
  unsigned admin_consumable_cpu = 0;
  ResMgrMachine* my_region_manager = nullptr;  // the last forwarder; not counted

 private:
  void takeConsumableCpus();
  // The consumable resources after an applied startd update: CPUs from the
  // startd's count 'cpus' where the administrator wrote ALL, then the
  // cluster's enforcement. The caller holds the machine lock for write.
  void applyStartdResources(int cpus);

  int regmgr_time_stamp = 0;
  // The member list and its lock, made when a machine first serves as a
  // region manager: the thousands of other machines pay a pointer for it.
  struct RegionMembers {
    RegionMembers() : lock(1, 0, SEM_DEFAULT) {}
    Semaphore lock;  // guards the list
    UiList<ResMgrMachine> list GUARDED_BY(lock);
  };
  // The record; null while there is none and 'make' is false. Made once,
  // by whichever caller comes first; kept until the machine ends.
  RegionMembers* regionMembers(bool make);
  std::atomic<RegionMembers*> region_members{nullptr};
};

// Writes one RAS record of the resource manager (type RAS_ERROR, reporter
// "<own machine>:Morv_resource_mgr") when the default RAS module is enabled
// by its environment; 'node' is the machine the record is about.
void resd_ras_record(const char* event_id, const char* subject, const char* node, const char* message);

// Hands 'event' to the registered schedulers under the registration lock
// (the daemon's registration manager takes it over); without a daemon the
// event is freed. Tests may install a sink that receives every event
// instead (it takes a reference of its own to keep one); null restores
// delivery.
void resd_raise_event(RmEvent* event);
extern void (*resd_event_sink)(RmEvent* event);

// The calling thread's current transaction (null when there is none) and
// whether its word is startd information forwarded by a region manager
// (number 228).
TransAction* resd_current_transaction();
int resd_in_forwarded_startd_info();

// Calls 'fn' for each machine whose schedd is up (RESD_SCHEDD_UP, read
// under the machine's lock), in the machine table's order, during the walk
// of the table; 'fn' runs without the machine's lock. No walk at all while
// no machine has the bit (resd_note_schedd_up keeps the count).
void resd_for_each_active_schedd(void (*fn)(ResMgrMachine* m, void* arg), void* arg);
// A machine's RESD_SCHEDD_UP went from clear to set ('up') or back, under
// its lock.
void resd_note_schedd_up(bool up);

#endif  // MORV_RESMGR_RESMGR_MACHINE_H
