// Machine groups, their member traversals, the group table, and the
// machines' group instances.
#include "lib/config/mv_machine_group.h"

#include <cctype>
#include <map>
#include <string>

#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"

namespace {

std::string tableKey(const char* n) {
  std::string k = n ? n : "";
  for (char& c : k) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return k;
}

// Guarded by MvMachineGroup::MvMachineGroupSync.
std::map<std::string, MvMachineGroup*>& groupTable() {
  static std::map<std::string, MvMachineGroup*> table;
  return table;
}

const char kMemberLabel[] = "MvMachineGroup member";

}  // namespace

Semaphore MvMachineGroup::MvMachineGroupSync(1, 0, SEM_DEFAULT);

MvMachineGroup::MvMachineGroup() : member_lock(1, 0, SEM_DEFAULT), lock_name("machine group members") {}

MvMachineGroup::~MvMachineGroup() {
  for (auto it = members.begin(); it != members.end(); ++it) {
    MvMachineGroupMember* rec = it->_value;
    if (rec->machine != nullptr) rec->machine->rel_ref(kMemberLabel);
    delete rec;
  }
  members.clear();
}

void MvMachineGroup::addMember(const string& member, MvMachine* m) {
  MV_WRITE_LOCK(member_lock, lock_name.c_str());
  MvMachineGroupMember** found = members.find(member);
  if (found == nullptr) {
    MvMachineGroupMember* rec = new MvMachineGroupMember();
    rec->name = member;
    rec->machine = m;
    if (m != nullptr) m->get_ref(kMemberLabel);
    members.insert(member, rec);
    member_order.insert(member);
  }
  MV_RELEASE_LOCK(member_lock, lock_name.c_str());
}

int MvMachineGroup::setMemberMachine(const string& member, MvMachine* m) {
  MvMachine* old = nullptr;
  int rc = -1;
  MV_WRITE_LOCK(member_lock, lock_name.c_str());
  MvMachineGroupMember** found = members.find(member);
  if (found != nullptr) {
    old = (*found)->machine;
    if (m != nullptr) m->get_ref(kMemberLabel);
    (*found)->machine = m;
    rc = 0;
  }
  MV_RELEASE_LOCK(member_lock, lock_name.c_str());
  // Released outside the group lock: the release may delete the machine.
  if (old != nullptr) old->rel_ref(kMemberLabel);
  return rc;
}

int MvMachineGroup::isMember(const string& member) const {
  MV_READ_LOCK(member_lock, lock_name.c_str());
  int rc = const_cast<Hashtable<string, MvMachineGroupMember*>&>(members).find(member) != nullptr;
  MV_RELEASE_LOCK(member_lock, lock_name.c_str());
  return rc;
}

int MvMachineGroup::memberCount() const {
  MV_READ_LOCK(member_lock, lock_name.c_str());
  int n = member_order.size();
  MV_RELEASE_LOCK(member_lock, lock_name.c_str());
  return n;
}

void MvMachineGroup::traverseMemberMachines(MachineListFunctor& f, LockingType_t locking) const {
  if (locking == WRITE) {
    MV_WRITE_LOCK(member_lock, lock_name.c_str());
  } else if (locking == READ) {
    MV_READ_LOCK(member_lock, lock_name.c_str());
  }
  auto& table = const_cast<Hashtable<string, MvMachineGroupMember*>&>(members);
  for (int i = 0; i < member_order.size(); ++i) {
    MvMachineGroupMember** rec = table.find(member_order[i]);
    if (rec != nullptr && (*rec)->machine != nullptr) f((*rec)->machine);
  }
  if (locking != NONE) MV_RELEASE_LOCK(member_lock, lock_name.c_str());
}

int MvMachineGroup::encode(MvStream& s) {
  return route_variable(s, MV_VarConfigName) && route_variable(s, MV_VarMachineGroupMemberNames) &&
         route_variable(s, MV_VarMachineGroupRegion) && route_variable(s, MV_VarMachineGroupPowerPolicy);
}

Element* MvMachineGroup::fetch(MV_Specification spec) {
  switch (static_cast<int>(spec)) {
    case MV_VarConfigName: return Element::allocate_string(name);
    case MV_VarMachineGroupMemberNames: {
      MV_READ_LOCK(member_lock, lock_name.c_str());
      Element* e = make_string_list(member_order);
      MV_RELEASE_LOCK(member_lock, lock_name.c_str());
      return e;
    }
    case MV_VarMachineGroupRegion: return Element::allocate_string(region);
    case MV_VarMachineGroupPowerPolicy: return Element::allocate_string(power_policy);
    default: return nullptr;
  }
}

int MvMachineGroup::do_insert(MV_Specification spec, Element* e) {
  switch (static_cast<int>(spec)) {
    case MV_VarConfigName:
      return read_string(e, name);
    case MV_VarMachineGroupMemberNames: {
      Vector<string> names;
      if (!read_string_list(e, names)) return 0;
      for (int i = 0; i < names.size(); ++i) addMember(names[i], nullptr);
      return 1;
    }
    case MV_VarMachineGroupRegion:
      return read_string(e, region);
    case MV_VarMachineGroupPowerPolicy:
      return read_string(e, power_policy);
    default:
      return Context::do_insert(spec, e);
  }
}

MvMachineGroup* MvMachineGroup::find_machine_group(const char* group_name, const char* label) {
  if (group_name == nullptr) return nullptr;
  MV_READ_LOCK(MvMachineGroupSync, "MvMachineGroupSync");
  MvMachineGroup* g = nullptr;
  auto it = groupTable().find(tableKey(group_name));
  if (it != groupTable().end()) {
    g = it->second;
    g->get_ref(label);
  }
  MV_RELEASE_LOCK(MvMachineGroupSync, "MvMachineGroupSync");
  return g;
}

void MvMachineGroup::insert_machine_group(MvMachineGroup* g) {
  if (g == nullptr) return;
  g->get_ref("machine group table");
  MvMachineGroup* old = nullptr;
  MV_WRITE_LOCK(MvMachineGroupSync, "MvMachineGroupSync");
  MvMachineGroup*& slot = groupTable()[tableKey(g->getName().c_str())];
  old = slot;
  slot = g;
  MV_RELEASE_LOCK(MvMachineGroupSync, "MvMachineGroupSync");
  if (old != nullptr && old != g) old->rel_ref("machine group table");
  if (old == g) g->rel_ref("machine group table");
}

void MvMachineGroup::clear_machine_groups() {
  std::map<std::string, MvMachineGroup*> old;
  MV_WRITE_LOCK(MvMachineGroupSync, "MvMachineGroupSync");
  old.swap(groupTable());
  MV_RELEASE_LOCK(MvMachineGroupSync, "MvMachineGroupSync");
  for (auto& entry : old) entry.second->rel_ref("machine group table");
}

void MvMachineGroup::walk_machine_groups(void (*fn)(MvMachineGroup*, void*), void* arg) {
  MV_READ_LOCK(MvMachineGroupSync, "MvMachineGroupSync");
  for (auto& entry : groupTable()) fn(entry.second, arg);
  MV_RELEASE_LOCK(MvMachineGroupSync, "MvMachineGroupSync");
}

void MvMachineGroup::machine_group_list(UiList<MvMachineGroup>& out, const char* label) {
  MV_READ_LOCK(MvMachineGroupSync, "MvMachineGroupSync");
  for (auto& entry : groupTable()) {
    entry.second->get_ref(label);
    out.insert_last(entry.second);
  }
  MV_RELEASE_LOCK(MvMachineGroupSync, "MvMachineGroupSync");
}

int MvMachineGroup::machine_group_count() {
  MV_READ_LOCK(MvMachineGroupSync, "MvMachineGroupSync");
  int n = static_cast<int>(groupTable().size());
  MV_RELEASE_LOCK(MvMachineGroupSync, "MvMachineGroupSync");
  return n;
}

// Instances.

MvMachineGroupInstance::MvMachineGroupInstance()
    : change_bits(MV_MvMachineGroupInstanceORIGIN,
                  MV_MvMachineGroupInstanceMAX - MV_MvMachineGroupInstanceORIGIN - 1) {}

MvMachineGroupInstance* MvMachineGroupInstance::createFor(MvMachineGroup* group, int number) {
  MvMachineGroupInstance* i = new MvMachineGroupInstance();
  if (group != nullptr) {
    i->name = group->getName();
    i->group_name = group->getName();
    i->region = group->get_region();
    i->power_policy = group->get_power_policy();
  }
  i->instance_number = number;
  return i;
}

int MvMachineGroupInstance::sameAs(const MvMachineGroupInstance& o) const {
  return group_name == o.group_name && instance_number == o.instance_number && region == o.region &&
         power_policy == o.power_policy;
}

void MvMachineGroupInstance::set_group_name(const string& v) {
  if (group_name == v) return;
  group_name = v;
  setChangeBit(MV_VarInstanceGroupName);
}
void MvMachineGroupInstance::set_instance_number(int v) {
  if (instance_number == v) return;
  instance_number = v;
  setChangeBit(MV_VarInstanceNumber);
}
void MvMachineGroupInstance::set_region(const string& v) {
  if (region == v) return;
  region = v;
  setChangeBit(MV_VarInstanceRegion);
}
void MvMachineGroupInstance::set_power_policy(const string& v) {
  if (power_policy == v) return;
  power_policy = v;
  setChangeBit(MV_VarInstancePowerPolicy);
}

int MvMachineGroupInstance::encode(MvStream& s) {
  return route_variable(s, MV_VarConfigName) && route_variable(s, MV_VarInstanceGroupName) &&
         route_variable(s, MV_VarInstanceNumber) && route_variable(s, MV_VarInstanceRegion) &&
         route_variable(s, MV_VarInstancePowerPolicy);
}

Element* MvMachineGroupInstance::fetch(MV_Specification spec) {
  switch (static_cast<int>(spec)) {
    case MV_VarConfigName: return Element::allocate_string(name);
    case MV_VarInstanceGroupName: return Element::allocate_string(group_name);
    case MV_VarInstanceNumber: return Element::allocate_int(instance_number);
    case MV_VarInstanceRegion: return Element::allocate_string(region);
    case MV_VarInstancePowerPolicy: return Element::allocate_string(power_policy);
    default: return nullptr;
  }
}

int MvMachineGroupInstance::do_insert(MV_Specification spec, Element* e) {
  string t;
  int n = 0;
  switch (static_cast<int>(spec)) {
    case MV_VarConfigName:
      return read_string(e, name);
    case MV_VarInstanceGroupName:
      if (!read_string(e, t)) return 0;
      set_group_name(t);
      return 1;
    case MV_VarInstanceNumber:
      if (!read_int(e, n)) return 0;
      set_instance_number(n);
      return 1;
    case MV_VarInstanceRegion:
      if (!read_string(e, t)) return 0;
      set_region(t);
      return 1;
    case MV_VarInstancePowerPolicy:
      if (!read_string(e, t)) return 0;
      set_power_policy(t);
      return 1;
    default:
      return Context::do_insert(spec, e);
  }
}
