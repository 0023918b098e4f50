// A machine group of the configuration: its member names, each with the
// member's machine object once one exists, and the settings its members
// share (region, power policy). Each member machine carries a copy of the
// group's settings, its MvMachineGroupInstance, routed with the machine.
//
// The process keeps its groups in a table guarded by MvMachineGroupSync.
// Lock order: MvMachineGroupSync, then a group's member lock; no machine
// lock may be held while a group lock is taken.
#ifndef MORV_LIB_CONFIG_MV_MACHINE_GROUP_H
#define MORV_LIB_CONFIG_MV_MACHINE_GROUP_H

#include "lib/config/mv_bit_vector.h"
#include "lib/config/mv_config.h"
#include "lib/config/mv_machine.h"
#include "lib/thread/sync_event.h"
#include "lib/util/hashtable.h"

// One member: its name and its machine (null while none exists), held with
// a reference of the group's.
struct MvMachineGroupMember {
  string name;
  MvMachine* machine = nullptr;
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
  // Hands every member name, with or without a machine, to the functor in
  // visiting order, under the member lock held for read.
  template <class F>
  void traverseMemberMachineNames(F& f) const {
    MV_READ_LOCK(member_lock, lock_name.c_str());
    for (int i = 0; i < member_order.size(); ++i) f(member_order[i]);
    MV_RELEASE_LOCK(member_lock, lock_name.c_str());
  }

  const string& get_region() const { return region; }
  void set_region(const string& r) { region = r; }
  const string& get_power_policy() const { return power_policy; }
  void set_power_policy(const string& p) { power_policy = p; }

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
  Hashtable<string, MvMachineGroupMember*> members;  // owned records
  Vector<string> member_order;
  string region;
  string power_policy;
};

// A machine's copy of its group's settings.
class MvMachineGroupInstance : public MvConfig {
 public:
  MvMachineGroupInstance();
  ~MvMachineGroupInstance() override {}

  MV_Type type() const override { return MV_ContextType; }
  MV_Type sub_type() const override { return MV_MachineGroupInstanceType; }
  const char* type_name() const override { return "MvMachineGroupInstance"; }
  static Context* createNew() { return new MvMachineGroupInstance(); }
  // An instance of 'group' for a member.
  static MvMachineGroupInstance* createFor(MvMachineGroup* group, int number);

  int encode(MvStream& s) override;
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;
  void init_default() override {}
  int default_is_initialized() override { return 1; }
  // 1 when both instances hold the same settings.
  int sameAs(const MvMachineGroupInstance& o) const;

  void setChangeBit(MV_Specification spec) { change_bits.set(spec); }
  BitVector& changeBits() { return change_bits; }

  const string& groupName() const { return group_name; }
  int instanceNumber() const { return instance_number; }
  const string& get_region() const { return region; }
  const string& get_power_policy() const { return power_policy; }
  void set_group_name(const string& v);
  void set_instance_number(int v);
  void set_region(const string& v);
  void set_power_policy(const string& v);

 protected:
  BitVector change_bits;
  string group_name;
  int instance_number = 0;
  string region;
  string power_policy;
};

#endif  // MORV_LIB_CONFIG_MV_MACHINE_GROUP_H
