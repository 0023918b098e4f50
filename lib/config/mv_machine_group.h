// A machine group of the configuration: its member names, each with the
// member's machine object once one exists, the settings its members share
// (region, power policy), and its table of machine group instances. An
// instance is the shared description of like members: every member machine
// holds one (routed with the machine), and machines whose descriptions are
// similar share the same instance, so that a large group keeps one or a
// few instances rather than one per machine.
//
// Under a word of startd information (228) a group also routes its member
// machines, each after its name; decoding applies each to the machine of
// that name (doc/cluster-model.md).
//
// A group also carries a summary of its members (MvMachineGroupSummary),
// which the resource manager refreshes when it answers a group query.
//
// The process keeps its groups in a table guarded by MvMachineGroupSync.
// Lock order: MvMachineGroupSync, then a group's member lock, then a
// machine's lock; the group's instance table lock and an instance's locks
// are leaves, which a machine's lock holder may take.
#ifndef MORV_LIB_CONFIG_MV_MACHINE_GROUP_H
#define MORV_LIB_CONFIG_MV_MACHINE_GROUP_H

#include <cstdint>
#include <deque>
#include <vector>

#include "lib/config/mv_bit_vector.h"
#include "lib/config/mv_config.h"
#include "lib/config/mv_machine.h"
#include "lib/thread/sync_event.h"
#include "lib/util/hashtable.h"

class ItemEncoder;

// One member: its machine (null while none exists), held with a reference
// of the group's, and its name. The name is the machine's own (the
// framework's name of a machine never changes) when the two are the same
// text; only a member without a machine, or one whose machine goes by
// another spelling, keeps a copy.
struct MvMachineGroupMember {
  MvMachine* machine = nullptr;
  string* own_name = nullptr;  // owned; null while the machine's name is the member's
  const string& name() const {
    return own_name != nullptr ? *own_name : static_cast<const Machine*>(machine)->getName();
  }
};

// What a group's members amount to, as the resource manager last counted
// them (MvMachineGroup::consolidate_machine_info): the machines that run a
// schedd or a startd, by state, and the job steps and tasks they report.
// It travels with the group so that the machine status command shows the
// counts without the members. 'valid' is 0 until counted or received (a
// peer that does not send it leaves it so).
struct MvMachineGroupSummary {
  int valid = 0;
  int schedd_total = 0, schedd_avail = 0, schedd_down = 0, schedd_drained = 0, schedd_draining = 0,
      schedd_running = 0;
  int steps_total = 0, steps_starting = 0, steps_idle = 0, steps_held = 0, steps_pending = 0,
      steps_remove_pending = 0, steps_unexpanded = 0, steps_removed = 0, steps_completed = 0,
      steps_running = 0;
  int startd_total = 0, startd_avail = 0, startd_down = 0, startd_suspend = 0, startd_idle = 0,
      startd_running = 0, startd_busy = 0;
  int running_tasks = 0;

  // Counts one machine in (the caller holds its lock for read). Sums stop
  // at the largest int; a negative count of the machine counts as 0.
  void add(const MvMachine& m);
  // The field of a summary data item (MV_VarMachineGroupSummaryFirst to
  // ...Last), or null for another item.
  static int MvMachineGroupSummary::*field(int spec);
};

class MvMachineGroup : public MvConfig {
 public:
  MvMachineGroup();
  ~MvMachineGroup() override;

  MV_Type type() const override { return MV_ContextType; }
  MV_Type sub_type() const override { return MV_MachineGroupType; }
  const char* type_name() const override { return "MvMachineGroup"; }
  static Context* createNew() { return new MvMachineGroup(); }

  int encode(MvStream& s) override;
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;
  void init_default() override {}
  int default_is_initialized() override { return 1; }

  // Adds a member (a name already there is left alone); 'm' may be null.
  void addMember(const string& member, MvMachine* m);
  // Sets or clears the machine of a member; 0, or -1 for an unknown name.
  int setMemberMachine(const string& member, MvMachine* m);
  int isMember(const string& member) const;
  int memberCount() const;

  // Visits every member with a machine: adds the machine at the front of
  // the functor's list with a reference (so the list ends in reverse
  // visiting order). The member lock is held for 'locking' (READ by every
  // caller) for the whole walk.
  void traverseMemberMachines(MachineListFunctor& f, LockingType_t locking) const;
  // Hands every member's machine (members without one are passed over) to
  // the functor in visiting order, under the member lock held for read;
  // the functor takes whatever reference it needs.
  template <class F>
  void forEachMemberMachine(F& f) const {
    MV_READ_LOCK(member_lock, lock_name.c_str());
    for (const MvMachineGroupMember& rec : member_order)
      if (rec.machine != nullptr) f(rec.machine);
    MV_RELEASE_LOCK(member_lock, lock_name.c_str());
  }
  // Hands every member name, with or without a machine, to the functor in
  // visiting order, under the member lock held for read.
  template <class F>
  void traverseMemberMachineNames(F& f) const {
    MV_READ_LOCK(member_lock, lock_name.c_str());
    for (const MvMachineGroupMember& rec : member_order) f(rec.name());
    MV_RELEASE_LOCK(member_lock, lock_name.c_str());
  }

  // Refreshes the summary from the member machines: under the member lock
  // held for write, each member with a machine is read under its own read
  // lock and counted when 'counted' says so (null: when it is current).
  // 'counted' runs with the machine's lock held for read and must take no
  // group lock.
  void consolidate_machine_info(int (*counted)(MvMachine*, void*) = nullptr, void* arg = nullptr);
  // A copy of the summary, taken under the member lock.
  MvMachineGroupSummary machine_summary() const;

  const string& get_region() const { return region; }
  void set_region(const string& r) { region = r; }
  const string& get_power_policy() const { return power_policy; }
  void set_power_policy(const string& p) { power_policy = p; }

  // The instance table; every entry holds a reference of the group's.
  // find_similar_machine_group_instance: an instance of the table similar
  // to 'inst' (not 'inst' itself) with a reference for the caller
  // (rel_ref with the same label), or null.
  MvMachineGroupInstance* find_similar_machine_group_instance(MvMachineGroupInstance* inst,
                                                              const char* label);
  // A name not yet used in the table: the group's name, "." and a number.
  string generate_machine_group_instance_name();
  // Adds 'inst' with the table's reference (an instance already there is
  // left alone).
  void add_machine_group_instance(MvMachineGroupInstance* inst);
  // Drops the instance of that name from the table; 0, or -1 when none.
  int delete_machine_group_instance(const string& instance_name);
  int machine_group_instance_count() const;
  // The instance of that name with a reference for the caller, or null.
  MvMachineGroupInstance* get_machine_group_instance(const string& instance_name, const char* label);
  // The instance new members take: the first similar to the group's own
  // settings, made and added when there is none; referenced for the
  // caller.
  MvMachineGroupInstance* default_machine_group_instance(const char* label);

  // The group of the machines that belong to no configured group: empty
  // name, never in the group table, alive for the whole process.
  static MvMachineGroup* unlisted_group();

  // The group table. find_machine_group gives the group with a reference
  // for the caller (rel_ref with the same label), or null.
  static Semaphore MvMachineGroupSync;
  static MvMachineGroup* find_machine_group(const char* group_name,
                                            const char* label = "find_machine_group");
  // Puts 'g' in the table with the table's reference (replacing a group of
  // the same name, whose reference is released).
  static void insert_machine_group(MvMachineGroup* g);
  static void clear_machine_groups();
  static int machine_group_count();
  // Calls fn(group, arg) for every group in name order (letter case
  // ignored), under MvMachineGroupSync held for read. No reference is
  // taken, so 'fn' must not keep the group; it may take the group's member
  // lock (the lock order allows it) but must not change the table.
  static void walk_machine_groups(void (*fn)(MvMachineGroup*, void*), void* arg);
  // Appends every group, in the same order, to 'out' with a reference
  // labelled 'label' for the caller (rel_ref(label) each when done).
  static void machine_group_list(UiList<MvMachineGroup>& out, const char* label);

 protected:
  mutable Semaphore member_lock;  // guards the members
  string lock_name;               // its trace name
  // The member records in the order they were added (a record never moves
  // or goes while the group lives), and an index of them by name: open
  // addressing over the records' own names, a slot holding a record's
  // position + 1 (0: free), at most half the slots used.
  std::deque<MvMachineGroupMember> member_order;
  std::vector<uint32_t> member_slots;
  // The record of 'member', or null; the caller holds member_lock.
  MvMachineGroupMember* findMember(const string& member) const;
  // Files the last record of member_order in the index.
  void indexLastMember();
  string region;
  string power_policy;
  MvMachineGroupSummary summary;  // guarded by member_lock

  mutable Semaphore instances_lock;               // guards the two below
  Vector<MvMachineGroupInstance*> instances;      // referenced
  int instance_serial = 0;

 private:
  int encodeMachines(MvStream& s);
  int decodeMachines(MvStream& s);
  int storeSummaryItem(int MvMachineGroupSummary::*f, int v);

 public:
  int decode(MV_Specification spec, MvStream& s) override;
};

// The shared description of like members of a machine group: the group's
// name, the region and power policy, and the swap space a startd reports
// with it (taken by the machine, see MvMachine::set_swap_space). The
// instance knows its member machines (not counted: each member holds a
// reference on the instance and leaves it before it goes).
//
// Thread-safety: the settings are guarded by the instance lock (trace name:
// the instance's name); the members by "memberMachinesLock". Both are
// leaves.
class MvMachineGroupInstance : public MvConfig {
 public:
  MvMachineGroupInstance();
  ~MvMachineGroupInstance() override {}

  MV_Type type() const override { return MV_ContextType; }
  MV_Type sub_type() const override { return MV_MachineGroupInstanceType; }
  const char* type_name() const override { return "MvMachineGroupInstance"; }
  static Context* createNew() { return new MvMachineGroupInstance(); }
  // An instance of 'group' (its name and settings) numbered 'number'.
  static MvMachineGroupInstance* createFor(MvMachineGroup* group, int number);
  // A new instance holding the same settings and name as this one (no
  // members).
  MvMachineGroupInstance* copySettings() const;
  // Gives 'out' this instance's settings and name and clears its change
  // bits, as in a copySettings() copy; null gives it a new instance's.
  // 'out' keeps its members. For a report read into a scratch instance.
  static void resetSettings(MvMachineGroupInstance& out, const MvMachineGroupInstance* from);
  // A new instance with this one's settings, name and change bits (no
  // members).
  MvMachineGroupInstance* copyWithChangeBits() const;

  int encode(MvStream& s) override;
  // The items encode() writes, into a buffered writer (a machine writes
  // its instance into its own).
  void encodeItems(ItemEncoder& w) const;
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int decode(MV_Specification spec, MvStream& s) override;
  int do_insert(MV_Specification spec, Element* e) override;
  void init_default() override {}
  int default_is_initialized() override { return 1; }
  // 1 when both instances describe like machines: the same group, region
  // and power policy. The name, the number and the swap space do not count.
  int similar_machine_group_instance(const MvMachineGroupInstance& o) const;
  int sameAs(const MvMachineGroupInstance& o) const { return similar_machine_group_instance(o); }

  void setChangeBit(MV_Specification spec) { change_bits.set(spec); }
  // Marks every item changed except the swap space, which a startd sends
  // and the resource manager takes into the machine.
  void setChangeBits();
  BitVector& changeBits() { return change_bits; }

  // Members.
  void add_machine(MvMachine* m);
  // Removes 'm'; 0, or -1 when it is not a member.
  int delete_machine(MvMachine* m);
  int size() const;

  Semaphore& instanceLock() const { return instance_lock; }

  const string& groupName() const { return group_name; }
  int instanceNumber() const { return instance_number; }
  const string& get_region() const { return region; }
  const string& get_power_policy() const { return power_policy; }
  int64_t get_swap_space() const { return swap_space; }
  void set_group_name(const string& v);
  void set_instance_number(int v);
  void set_region(const string& v);
  void set_power_policy(const string& v);
  void set_swap_space(int64_t v);

 protected:
  BitVector change_bits;
  string group_name;
  int instance_number = 0;
  string region;
  string power_policy;
  int64_t swap_space = -1;  // -1: not reported
  mutable Semaphore instance_lock;
  mutable Semaphore member_machines_lock;  // "memberMachinesLock"
  Vector<MvMachine*> member_machines;      // not counted
};

#endif  // MORV_LIB_CONFIG_MV_MACHINE_GROUP_H
