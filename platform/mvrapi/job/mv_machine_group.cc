// Machine groups, their member traversals, the group table, and the
// machines' group instances.
#include "lib/config/mv_machine_group.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <map>
#include <string>

#include "lib/config/mv_machine_router.h"
#include "lib/fwork/all_commands.h"
#include "lib/fwork/route_flag.h"
#include "lib/fwork/trans_action.h"
#include "lib/sdo/item_encoder.h"
#include "lib/sdo/mv_stream.h"
#include "lib/thread/thread.h"
#include "lib/util/dprintf.h"

namespace {

// Key of a group in the table: the lower-cased name, so "GroupA" and "GROUPA" share one entry. A
// null name gives the empty key. The cast to unsigned char is needed because tolower() is
// undefined for negative char values.
std::string tableKey(const char* n) {
  std::string k = n ? n : "";
  for (char& c : k) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return k;
}

// Guarded by MvMachineGroup::MvMachineGroupSync.
std::map<std::string, MvMachineGroup*>& groupTable() {
  // A function-local static is built on the first call, so code that runs during static
  // initialization already finds a usable table.
  static std::map<std::string, MvMachineGroup*> table;
  return table;
}

// Labels for reference counting and locking. A reference taken under one of the first two labels
// is released under the same one, so each get_ref can be matched with its rel_ref.
const char kMemberLabel[] = "MvMachineGroup member";
const char kInstanceLabel[] = "MvMachineGroup instance table";
const char kInstancesLock[] = "machine group instances";
const char kMemberMachinesLock[] = "memberMachinesLock";

// Whether machines are routed with their group: under a word of startd
// information (228), the stream's or the calling thread's transaction's.
bool routesMachines(MvStream& s) {
  if (routeFlagNumber(s.routeFlag()) == ForwardStartdInfoTransaction) return true;
  // The calling thread may have no transaction at all; then only the stream's own flag decides.
  TransAction* tx = static_cast<TransAction*>(Thread::txPtr());
  return tx != nullptr && routeFlagNumber(tx->routeFlag()) == ForwardStartdInfoTransaction;
}

// Adds a machine's count to a sum, stopping at the largest int.
void addCount(int& sum, int v) {
  // Zero and negative counts are ignored, which also keeps INT_MAX - v from overflowing. The limit
  // is tested by subtraction, before adding: with sum at INT_MAX - 2 and v = 5, sum is above
  // INT_MAX - 5 and becomes INT_MAX.
  if (v <= 0) return;
  sum = sum > INT_MAX - v ? INT_MAX : sum + v;
}

int sameState(const string& s, const char* state) { return strcasecmp(s.c_str(), state) == 0; }

}  // namespace

// Adds one machine to the totals. The state counts depend on whether the schedd or startd runs on
// the machine, but the step counts and running_tasks are added regardless. The caller holds the
// machine's lock, as consolidate_machine_info does, so that all the values belong to one moment.
void MvMachineGroupSummary::add(const MvMachine& m) {
  if (m.get_schedd_runs_here()) {
    addCount(schedd_total, 1);
    switch (m.get_schedd_state()) {
      case SCHEDD_AVAILABLE: addCount(schedd_running, 1); break;
      case SCHEDD_DRAINED: addCount(schedd_drained, 1); break;
      case SCHEDD_DRAINING: addCount(schedd_draining, 1); break;
      case SCHEDD_DOWN: addCount(schedd_down, 1); break;
      default: break;
    }
    // Available means anything but down: a draining schedd adds one to schedd_total,
    // schedd_draining and schedd_avail. A state the switch does not know still counts in the total
    // and as available.
    if (m.get_schedd_state() != SCHEDD_DOWN) addCount(schedd_avail, 1);
  }
  addCount(steps_total, m.get_schedd_totaljobs());
  addCount(steps_starting, m.get_schedd_starting());
  addCount(steps_idle, m.get_schedd_idle());
  addCount(steps_held, m.get_schedd_held());
  addCount(steps_pending, m.get_schedd_pending());
  addCount(steps_remove_pending, m.get_schedd_removepending());
  addCount(steps_unexpanded, m.get_schedd_unexpanded());
  addCount(steps_removed, m.get_schedd_removed());
  addCount(steps_completed, m.get_schedd_completed());
  addCount(steps_running, m.get_schedd_running());
  if (m.get_startd_runs_here()) {
    addCount(startd_total, 1);
    string st = m.get_startd_state();
    // Down and available split startd_total between them; the states below are a finer count
    // within it. A startd in state "Busy" adds one to startd_total, startd_avail and startd_busy,
    // and a state matching none of these words still counts as available.
    addCount(sameState(st, "Down") ? startd_down : startd_avail, 1);
    if (sameState(st, "Suspend")) addCount(startd_suspend, 1);
    if (sameState(st, "Idle")) addCount(startd_idle, 1);
    if (sameState(st, "Running")) addCount(startd_running, 1);
    if (sameState(st, "Busy")) addCount(startd_busy, 1);
  }
  addCount(running_tasks, m.get_startd_running());
}

// Maps an item number to the summary field that holds it, so encode, decode, fetch and do_insert
// share one table instead of a switch each. The first item gives schedd_total, the third (first +
// 2) schedd_down. Numbers outside the range give null, which the callers take as "not a summary
// item".
int MvMachineGroupSummary::*MvMachineGroupSummary::field(int spec) {
  // In item order, from MV_VarMachineGroupSummaryFirst.
  static int MvMachineGroupSummary::*const fields[] = {
      &MvMachineGroupSummary::schedd_total,     &MvMachineGroupSummary::schedd_avail,
      &MvMachineGroupSummary::schedd_down,      &MvMachineGroupSummary::schedd_drained,
      &MvMachineGroupSummary::schedd_draining,  &MvMachineGroupSummary::schedd_running,
      &MvMachineGroupSummary::steps_total,      &MvMachineGroupSummary::steps_starting,
      &MvMachineGroupSummary::steps_idle,       &MvMachineGroupSummary::steps_held,
      &MvMachineGroupSummary::steps_pending,    &MvMachineGroupSummary::steps_remove_pending,
      &MvMachineGroupSummary::steps_unexpanded, &MvMachineGroupSummary::steps_removed,
      &MvMachineGroupSummary::steps_completed,  &MvMachineGroupSummary::steps_running,
      &MvMachineGroupSummary::startd_total,     &MvMachineGroupSummary::startd_avail,
      &MvMachineGroupSummary::startd_down,      &MvMachineGroupSummary::startd_suspend,
      &MvMachineGroupSummary::startd_idle,      &MvMachineGroupSummary::startd_running,
      &MvMachineGroupSummary::startd_busy,      &MvMachineGroupSummary::running_tasks,
  };
  // Catches an item added to the range without a field, or the reverse. It checks the count only;
  // the order of the entries must be kept by hand, since a swapped pair would still compile.
  static_assert(sizeof(fields) / sizeof(fields[0]) ==
                    MV_VarMachineGroupSummaryLast - MV_VarMachineGroupSummaryFirst + 1,
                "one field per summary item");
  if (spec < MV_VarMachineGroupSummaryFirst || spec > MV_VarMachineGroupSummaryLast) return nullptr;
  return fields[spec - MV_VarMachineGroupSummaryFirst];
}

Semaphore MvMachineGroup::MvMachineGroupSync(1, 0, SEM_DEFAULT);

MvMachineGroup::MvMachineGroup()
    : member_lock(1, 0, SEM_DEFAULT), lock_name("machine group members"), instances_lock(1, 0, SEM_DEFAULT) {}

// Gives back the references the group holds on its instances and machines. No lock is taken, so no
// other thread may still be using the group when its last reference goes.
MvMachineGroup::~MvMachineGroup() {
  for (int i = 0; i < instances.size(); ++i) instances[i]->rel_ref(kInstanceLabel);
  instances.clear();
  member_slots.clear();
  for (MvMachineGroupMember& rec : member_order) {
    if (rec.machine != nullptr) rec.machine->rel_ref(kMemberLabel);
    // Null for a member whose name is lent by its machine; deleting null does nothing.
    delete rec.own_name;
  }
  member_order.clear();
}

namespace {

// FNV-1a over the text: the member index's hash.
uint64_t memberHash(const char* p) {
  uint64_t h = 1469598103934665603ULL;
  for (; p != nullptr && *p != '\0'; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ULL;
  return h;
}

}  // namespace

// Looks a name up by open addressing with linear probing. A slot holds the record's position plus
// one, and 0 marks an empty slot, which ends the search. The slot count is a power of two, so the
// mask replaces a modulo: with 16 slots the search goes from slot 15 on to slot 0. The caller
// holds member_lock, and uses the returned record only while it does.
MvMachineGroupMember* MvMachineGroup::findMember(const string& member) const {
  if (member_slots.empty()) return nullptr;
  const size_t mask = member_slots.size() - 1;
  // This loop has no other bound than an empty slot. It ends because indexLastMember keeps at
  // least half of the slots empty.
  for (size_t i = memberHash(member.c_str()) & mask;; i = (i + 1) & mask) {
    const uint32_t slot = member_slots[i];
    if (slot == 0) return nullptr;
    const MvMachineGroupMember& rec = member_order[slot - 1];
    if (rec.name() == member) return const_cast<MvMachineGroupMember*>(&rec);
  }
}

// Files the record just appended to member_order. The record's name must be in place before the
// call, since the name is what gets hashed. Slots store positions and not pointers, so they stay
// right when member_order grows. The caller holds member_lock for writing.
void MvMachineGroup::indexLastMember() {
  const size_t n = member_order.size();
  // Grows before the table is more than half full. The first member finds no slots (2 > 0) and
  // gets 16; the ninth (18 > 16) doubles them to 32.
  if (n * 2 > member_slots.size()) {
    // Twice the slots, and every record filed again.
    std::vector<uint32_t> grown(member_slots.empty() ? 16 : member_slots.size() * 2, 0);
    member_slots.swap(grown);
    // Stops short of the last record, which is filed below whether or not the table has grown.
    // Filing it here as well would give it two slots.
    for (size_t pos = 0; pos + 1 < n; ++pos) {
      const size_t mask = member_slots.size() - 1;
      size_t i = memberHash(member_order[pos].name().c_str()) & mask;
      while (member_slots[i] != 0) i = (i + 1) & mask;
      member_slots[i] = static_cast<uint32_t>(pos + 1);
    }
  }
  const size_t mask = member_slots.size() - 1;
  size_t i = memberHash(member_order[n - 1].name().c_str()) & mask;
  while (member_slots[i] != 0) i = (i + 1) & mask;
  member_slots[i] = static_cast<uint32_t>(n);
}

// Appends a member, with or without a machine, and takes a reference on the machine. A name that
// is already a member is left as it is, even if m differs from its machine; setMemberMachine is
// the call that changes the machine.
void MvMachineGroup::addMember(const string& member, MvMachine* m) {
  MV_WRITE_LOCK(member_lock, lock_name.c_str());
  if (findMember(member) == nullptr) {
    member_order.emplace_back();
    MvMachineGroupMember& rec = member_order.back();
    rec.machine = m;
    if (m != nullptr) m->get_ref(kMemberLabel);
    // The record keeps a copy of the name only when the machine cannot lend it: there is no
    // machine, or its name differs. This must come before indexLastMember, which reads the name.
    if (m == nullptr || !(static_cast<const Machine*>(m)->getName() == member))
      rec.own_name = new string(member);
    indexLastMember();
  }
  MV_RELEASE_LOCK(member_lock, lock_name.c_str());
}

// Replaces the machine of an existing member and returns 0, or -1 if the name is not a member. A
// null m detaches the machine and keeps the member. The member's name is the same before and
// after, so its slot in the index stays valid.
int MvMachineGroup::setMemberMachine(const string& member, MvMachine* m) {
  MvMachine* old = nullptr;
  int rc = -1;
  MV_WRITE_LOCK(member_lock, lock_name.c_str());
  MvMachineGroupMember* found = findMember(member);
  if (found != nullptr) {
    old = found->machine;
    // The new reference is taken before the old one is given back below, so setting the machine
    // the member already has cannot drop its count to zero in between.
    if (m != nullptr) m->get_ref(kMemberLabel);
    // The name stays the member's: copied before the machine that lent it
    // goes, given back when the new machine has the same one.
    const bool same = m != nullptr && static_cast<const Machine*>(m)->getName() == found->name();
    if (!same && found->own_name == nullptr) {
      found->own_name = new string(found->name());
    } else if (same && found->own_name != nullptr) {
      delete found->own_name;
      found->own_name = nullptr;
    }
    found->machine = m;
    rc = 0;
  }
  MV_RELEASE_LOCK(member_lock, lock_name.c_str());
  // Released outside the group lock: the release may delete the machine.
  if (old != nullptr) old->rel_ref(kMemberLabel);
  return rc;
}

// The answer holds for the moment of the call only, as the lock is given back before it is used.
int MvMachineGroup::isMember(const string& member) const {
  MV_READ_LOCK(member_lock, lock_name.c_str());
  int rc = findMember(member) != nullptr;
  MV_RELEASE_LOCK(member_lock, lock_name.c_str());
  return rc;
}

int MvMachineGroup::memberCount() const {
  MV_READ_LOCK(member_lock, lock_name.c_str());
  int n = static_cast<int>(member_order.size());
  MV_RELEASE_LOCK(member_lock, lock_name.c_str());
  return n;
}

// Calls f for each member that has a machine, in the order the members were added. With NONE no
// lock is taken and the caller must already hold member_lock. With READ or WRITE f runs under the
// lock, so it must not ask for member_lock itself.
void MvMachineGroup::traverseMemberMachines(MachineListFunctor& f, LockingType_t locking) const {
  if (locking == WRITE) {
    MV_WRITE_LOCK(member_lock, lock_name.c_str());
  } else if (locking == READ) {
    MV_READ_LOCK(member_lock, lock_name.c_str());
  }
  for (const MvMachineGroupMember& rec : member_order) {
    if (rec.machine != nullptr) f(rec.machine);
  }
  if (locking != NONE) MV_RELEASE_LOCK(member_lock, lock_name.c_str());
}

// Recounts the summary from the member machines. A machine counts if the callback says so or,
// without a callback, if isCurrent() does. The sum is built in a local and stored in one step
// under the write lock, so machine_summary never returns a half-made count. It is marked valid
// even if no machine was counted.
void MvMachineGroup::consolidate_machine_info(int (*counted)(MvMachine*, void*), void* arg) {
  MvMachineGroupSummary sum;
  sum.valid = 1;
  MV_WRITE_LOCK(member_lock, lock_name.c_str());
  for (const MvMachineGroupMember& rec : member_order) {
    if (rec.machine == nullptr) continue;
    MvMachine* m = rec.machine;
    string ln = m->lockName();
    // Machine locks are taken one at a time inside member_lock. A thread that holds one of these
    // machine locks for writing must therefore not wait for member_lock, or the two would block
    // each other. The callback runs under both locks.
    MV_READ_LOCK(m->machineLock(), ln.c_str());
    if (counted != nullptr ? counted(m, arg) : m->isCurrent()) sum.add(*m);
    MV_RELEASE_LOCK(m->machineLock(), ln.c_str());
  }
  summary = sum;
  MV_RELEASE_LOCK(member_lock, lock_name.c_str());
}

// Returns a copy, so the caller can route or read the counts without holding member_lock during
// stream work.
MvMachineGroupSummary MvMachineGroup::machine_summary() const {
  MV_READ_LOCK(member_lock, lock_name.c_str());
  MvMachineGroupSummary copy = summary;
  MV_RELEASE_LOCK(member_lock, lock_name.c_str());
  return copy;
}

// Writes the settings, then the summary if there is one, then the machines if this transaction
// carries them. Returns 0 at the first item that fails. The member names go out before the
// machines because decodeMachines applies an update only to a name that is already a member.
int MvMachineGroup::encode(MvStream& s) {
  if (!(route_variable(s, MV_VarConfigName) && route_variable(s, MV_VarMachineGroupMemberNames) &&
        route_variable(s, MV_VarMachineGroupRegion) && route_variable(s, MV_VarMachineGroupPowerPolicy)))
    return 0;
  // The summary, once counted.
  MvMachineGroupSummary sum = machine_summary();
  for (int spec = MV_VarMachineGroupSummaryFirst; sum.valid && spec <= MV_VarMachineGroupSummaryLast; ++spec) {
    if (!route_item(s, static_cast<MV_Specification>(spec), sum.*MvMachineGroupSummary::field(spec))) return 0;
  }
  if (!routesMachines(s)) return 1;
  // The tag is written by hand because the machines are not a single element: encodeMachines
  // writes its own count and pairs behind it, and decode hands this tag to decodeMachines.
  int tag = MV_VarMachineGroupMachines;
  return s.route(tag) && encodeMachines(s);
}

int MvMachineGroup::decode(MV_Specification spec, MvStream& s) {
  if (spec == MV_VarMachineGroupMachines) return decodeMachines(s);
  // A null pointer to member means the item is no summary count. The first field tests as non-null
  // as well, even at offset 0, so it is not mistaken for a miss.
  if (int MvMachineGroupSummary::*f = MvMachineGroupSummary::field(spec)) {
    int v = 0;
    if (!decode_item(s, v)) return 0;
    return storeSummaryItem(f, v);
  }
  return Context::decode(spec, s);
}

// A count of the summary as a peer sent it; a negative count fails the
// read.
int MvMachineGroup::storeSummaryItem(int MvMachineGroupSummary::*f, int v) {
  if (v < 0) {
    dprintfx(D_ALWAYS, "%s: negative member count %d refused for machine group %s.\n", __PRETTY_FUNCTION__, v,
             name.c_str());
    return 0;
  }
  MV_WRITE_LOCK(member_lock, lock_name.c_str());
  // Items arrive one by one, and the first one already makes the summary valid. Counts that have
  // not arrived, or that the peer does not send, keep the values they had.
  summary.*f = v;
  summary.valid = 1;
  MV_RELEASE_LOCK(member_lock, lock_name.c_str());
  return 1;
}

// The member machines that pass their route filter: an int n, then n times
// the member's name and the machine. The members are collected with
// references under the member lock, which is given back before any machine
// lock is taken; each machine is filtered and written under its read lock.
int MvMachineGroup::encodeMachines(MvStream& s) {
  MachineListFunctor f;
  traverseMemberMachines(f, READ);
  Vector<MvMachine*> routed;
  // The functor's list is in reverse visiting order.
  Vector<MvMachine*> all;
  while (MvMachine* m = f.machine_list.delete_first()) all.insert(m);
  // Walks backwards to undo the reversed list, so the machines go out in member order.
  for (int i = all.size() - 1; i >= 0; --i) {
    MvMachine* m = all[i];
    string ln = m->lockName();
    MV_READ_LOCK(m->machineLock(), ln.c_str());
    // The filter runs over all machines before anything is written, because the count has to
    // precede the first pair. The results are kept in routed, so the number of pairs always
    // matches n on success even if a machine's answer changes meanwhile.
    int keep = m->enableRoute();
    MV_RELEASE_LOCK(m->machineLock(), ln.c_str());
    if (keep) routed.insert(m);
  }
  int n = routed.size();
  int rc = s.route(n);
  for (int i = 0; rc && i < n; ++i) {
    MvMachine* m = routed[i];
    string ln = m->lockName();
    MV_READ_LOCK(m->machineLock(), ln.c_str());
    string member = m->getName();
    Element* e = m;
    rc = s.route(member) && s.route(e);
    MV_RELEASE_LOCK(m->machineLock(), ln.c_str());
  }
  // Reached on failure too, and it covers the machines the filter left out: every reference the
  // traversal took is given back here. The label is the one the functor used when it took them.
  for (int i = 0; i < all.size(); ++i) all[i]->rel_ref("void MachineListFunctor::operator()(MvMachine*)");
  return rc;
}

// Applies each routed member to the machine of its name: decoded under the
// machine's write lock, then checked with verify_content (no lock held, so
// that the check may take the locks it needs). A name that is not a member
// of this group or has no machine, or a machine that refuses the update,
// is read into a scratch machine and dropped, so the stream stays in step.
int MvMachineGroup::decodeMachines(MvStream& s) {
  int n = 0;
  if (!s.route(n)) return 0;
  // The count comes from the stream, so it is limited before it drives the loop. Zero is valid and
  // reads nothing more.
  if (n < 0 || n > MachineRouter::MAX_MACHINES) {
    dprintfx(D_ALWAYS, "%s: %d member machines refused for machine group %s.\n", __PRETTY_FUNCTION__, n,
             name.c_str());
    return 0;
  }
  const char* label = "int MvMachineGroup::decodeMachines(MvStream&)";
  for (int i = 0; i < n; ++i) {
    string member;
    if (!s.route(member)) return 0;
    // A machine that exists but is not a member of this group is treated like an unknown one. A
    // machine that is found comes with a reference under label, which each path below gives back.
    MvMachine* m = isMember(member) ? MvMachine::find_machine(member.c_str(), label) : nullptr;
    if (m != nullptr && !m->acceptRoutedUpdate()) {
      dprintfx(D_ALWAYS, "%s: the update of machine %s in machine group %s is not accepted.\n",
               __PRETTY_FUNCTION__, member.c_str(), name.c_str());
      m->rel_ref(label);
      // From here a refused machine takes the same path as an unknown one, so its data is still
      // read off the stream.
      m = nullptr;
    }
    int rc;
    if (m == nullptr) {
      if (dprintf_flag_is_set(D_MACHINE_GROUPS))
        dprintfx(D_MACHINE_GROUPS, "%s: machine %s of machine group %s is not known; skipped.\n",
                 __PRETTY_FUNCTION__, member.c_str(), name.c_str());
      // The scratch machine is never entered anywhere; its only reference is taken here and
      // dropped after the read. Without this read the next member name would be taken from the
      // middle of this machine's data.
      MvMachine* scratch = new MvMachine();
      scratch->get_ref(label);
      Element& e = *scratch;
      rc = s.route(e);
      scratch->rel_ref(label);
    } else {
      string ln = m->lockName();
      MV_WRITE_LOCK(m->machineLock(), ln.c_str());
      rc = m->decodeRoutedUpdate(s);
      MV_RELEASE_LOCK(m->machineLock(), ln.c_str());
      // The reference taken by find_machine is kept until after this check, since the write lock
      // that was held during decoding is already gone. The check is skipped if decoding failed.
      if (rc) rc = m->verify_content();
      m->rel_ref(label);
    }
    // A failure ends the whole read, as the position in the stream can no longer be relied on.
    // Machines handled in earlier rounds keep their updates.
    if (!rc) {
      dprintfx(D_ALWAYS, "%s: unable to decode machine %s of machine group %s.\n", __PRETTY_FUNCTION__,
               member.c_str(), name.c_str());
      return 0;
    }
  }
  return 1;
}

// The instance table.

MvMachineGroupInstance* MvMachineGroup::find_similar_machine_group_instance(MvMachineGroupInstance* inst,
                                                                            const char* label) {
  // Returns the first table entry whose settings match inst, with a reference under label, or
  // null. Only the entries are locked for the comparison, not inst, so the caller must keep inst
  // from changing meanwhile.
  if (inst == nullptr) return nullptr;
  MvMachineGroupInstance* found = nullptr;
  MV_READ_LOCK(instances_lock, kInstancesLock);
  for (int i = 0; i < instances.size() && found == nullptr; ++i) {
    MvMachineGroupInstance* c = instances[i];
    // An instance always matches itself; skipping it lets the caller ask about one that is already
    // in the table.
    if (c == inst) continue;
    MV_READ_LOCK(c->instanceLock(), c->name.c_str());
    if (c->similar_machine_group_instance(*inst)) found = c;
    MV_RELEASE_LOCK(c->instanceLock(), c->name.c_str());
  }
  // Taken while the table is still locked. Otherwise delete_machine_group_instance in another
  // thread could release the last reference before the caller had its own.
  if (found != nullptr) found->get_ref(label);
  MV_RELEASE_LOCK(instances_lock, kInstancesLock);
  return found;
}

// Builds group name, dot and serial number, skipping names in use: with instance_serial at 4 and a
// group "batch" it tries "batch.5", and if that is taken "batch.6". The serial advances under the
// write lock, so two callers get different names even before either has added its instance.
string MvMachineGroup::generate_machine_group_instance_name() {
  MV_WRITE_LOCK(instances_lock, kInstancesLock);
  string n;
  for (;;) {
    n = name;
    n += ".";
    n += string(++instance_serial);
    bool used = false;
    for (int i = 0; i < instances.size() && !used; ++i) used = instances[i]->name == n;
    if (!used) break;
  }
  MV_RELEASE_LOCK(instances_lock, kInstancesLock);
  return n;
}

void MvMachineGroup::add_machine_group_instance(MvMachineGroupInstance* inst) {
  if (inst == nullptr) return;
  MV_WRITE_LOCK(instances_lock, kInstancesLock);
  // The table holds one reference for an instance however often it is added; the destructor and
  // delete_machine_group_instance each release one.
  if (!instances.find(inst)) {
    inst->get_ref(kInstanceLabel);
    instances.insert(inst);
  }
  MV_RELEASE_LOCK(instances_lock, kInstancesLock);
}

// Takes the named instance out of the table and returns 0, or -1 if there is none. Others holding
// a reference can go on using the instance.
int MvMachineGroup::delete_machine_group_instance(const string& instance_name) {
  MvMachineGroupInstance* gone = nullptr;
  MV_WRITE_LOCK(instances_lock, kInstancesLock);
  for (int i = 0; i < instances.size(); ++i) {
    if (instances[i]->name == instance_name) {
      gone = instances[i];
      instances.remove(i);
      break;
    }
  }
  MV_RELEASE_LOCK(instances_lock, kInstancesLock);
  if (gone == nullptr) return -1;
  // Released after the lock is given back, since this may be the last reference and would then
  // delete the instance.
  gone->rel_ref(kInstanceLabel);
  return 0;
}

int MvMachineGroup::machine_group_instance_count() const {
  MV_READ_LOCK(instances_lock, kInstancesLock);
  int n = instances.size();
  MV_RELEASE_LOCK(instances_lock, kInstancesLock);
  return n;
}

// Finds an instance by its exact name, or returns null. As in the search for a similar one, the
// reference is taken before the table is unlocked.
MvMachineGroupInstance* MvMachineGroup::get_machine_group_instance(const string& instance_name, const char* label) {
  MvMachineGroupInstance* found = nullptr;
  MV_READ_LOCK(instances_lock, kInstancesLock);
  for (int i = 0; i < instances.size() && found == nullptr; ++i)
    if (instances[i]->name == instance_name) found = instances[i];
  if (found != nullptr) found->get_ref(label);
  MV_RELEASE_LOCK(instances_lock, kInstancesLock);
  return found;
}

// Returns an instance that carries the group's current settings, reusing a table entry where one
// matches. Either way the caller ends up with one reference under label: the one taken by the
// search, or the one taken on the new instance.
MvMachineGroupInstance* MvMachineGroup::default_machine_group_instance(const char* label) {
  MvMachineGroupInstance* own = MvMachineGroupInstance::createFor(this, 0);
  own->get_ref(label);
  MvMachineGroupInstance* similar = find_similar_machine_group_instance(own, label);
  if (similar != nullptr) {
    // Drops the only reference to the candidate, which was never put in the table.
    own->rel_ref(label);
    return similar;
  }
  // The candidate gets its final name only now, so that a discarded one uses up no serial number.
  // Name and change bits are settled before the instance enters the table, where other threads can
  // find it.
  own->name = generate_machine_group_instance_name();
  own->changeBits().resetAll();
  add_machine_group_instance(own);
  return own;
}

MvMachineGroup* MvMachineGroup::unlisted_group() {
  // Made once and never freed: machines of any thread may hold it.
  static MvMachineGroup* g = [] {
    MvMachineGroup* made = new MvMachineGroup();
    // No release matches this reference, so balanced use by others cannot bring the count to zero.
    made->get_ref("unlisted machine group");
    return made;
  }();
  return g;
}

Element* MvMachineGroup::fetch(MV_Specification spec) {
  switch (static_cast<int>(spec)) {
    case MV_VarConfigName: return Element::allocate_string(name);
    case MV_VarMachineGroupMemberNames: {
      // The names are read from the records, and a name may be lent by a machine that
      // setMemberMachine is about to replace; the lock keeps both in place until the list is made.
      MV_READ_LOCK(member_lock, lock_name.c_str());
      Vector<string> names;
      for (const MvMachineGroupMember& rec : member_order) names.insert(rec.name());
      Element* e = make_string_list(names);
      MV_RELEASE_LOCK(member_lock, lock_name.c_str());
      return e;
    }
    case MV_VarMachineGroupRegion: return Element::allocate_string(region);
    case MV_VarMachineGroupPowerPolicy: return Element::allocate_string(power_policy);
    default: {
      int MvMachineGroupSummary::*f = MvMachineGroupSummary::field(spec);
      if (f == nullptr) return nullptr;
      MvMachineGroupSummary sum = machine_summary();
      // Null here means nothing has been counted or received yet, which differs from a count of 0.
      return sum.valid ? Element::allocate_int(sum.*f) : nullptr;
    }
  }
}

int MvMachineGroup::do_insert(MV_Specification spec, Element* e) {
  switch (static_cast<int>(spec)) {
    case MV_VarConfigName:
      return read_string(e, name);
    case MV_VarMachineGroupMemberNames: {
      Vector<string> names;
      if (!read_string_list(e, names)) return 0;
      // The list only adds: members already known keep their machines, and members missing from
      // the list stay. New ones start without a machine, so their records hold the name themselves
      // until setMemberMachine attaches one.
      for (int i = 0; i < names.size(); ++i) addMember(names[i], nullptr);
      return 1;
    }
    case MV_VarMachineGroupRegion:
      return read_string(e, region);
    case MV_VarMachineGroupPowerPolicy:
      return read_string(e, power_policy);
    default: {
      int MvMachineGroupSummary::*f = MvMachineGroupSummary::field(spec);
      if (f == nullptr) return Context::do_insert(spec, e);
      int v = 0;
      return read_int(e, v) && storeSummaryItem(f, v);
    }
  }
}

// Looks a group up without regard to case. The reference is taken under the table lock, so the
// group cannot be released by a concurrent replacement or clearing before the caller holds it.
// Returns null for an unknown or null name.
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

// Enters the group under its name, replacing any group of the same key. The key is taken from the
// name at this moment and does not follow later changes, so the name must be set before this call.
void MvMachineGroup::insert_machine_group(MvMachineGroup* g) {
  if (g == nullptr) return;
  g->get_ref("machine group table");
  MvMachineGroup* old = nullptr;
  MV_WRITE_LOCK(MvMachineGroupSync, "MvMachineGroupSync");
  MvMachineGroup*& slot = groupTable()[tableKey(g->getName().c_str())];
  // A new key yields a null slot, so old stays null when there is nothing to replace.
  old = slot;
  slot = g;
  MV_RELEASE_LOCK(MvMachineGroupSync, "MvMachineGroupSync");
  // The replaced group is released outside the lock, as this may delete it. If g was already in
  // the table, the table keeps its earlier reference and the extra one taken above is given back.
  if (old != nullptr && old != g) old->rel_ref("machine group table");
  if (old == g) g->rel_ref("machine group table");
}

void MvMachineGroup::clear_machine_groups() {
  std::map<std::string, MvMachineGroup*> old;
  MV_WRITE_LOCK(MvMachineGroupSync, "MvMachineGroupSync");
  // The swap empties the table in one step under the lock. The releases follow without it, because
  // each may run a group's destructor, which in turn releases machines and instances.
  old.swap(groupTable());
  MV_RELEASE_LOCK(MvMachineGroupSync, "MvMachineGroupSync");
  for (auto& entry : old) entry.second->rel_ref("machine group table");
}

// Calls fn for each group in order of the lower-cased names, under the table's read lock. So fn
// must not insert or clear groups, which need the write lock, and must take its own reference to
// keep a group beyond the call.
void MvMachineGroup::walk_machine_groups(void (*fn)(MvMachineGroup*, void*), void* arg) {
  MV_READ_LOCK(MvMachineGroupSync, "MvMachineGroupSync");
  for (auto& entry : groupTable()) fn(entry.second, arg);
  MV_RELEASE_LOCK(MvMachineGroupSync, "MvMachineGroupSync");
}

// For callers that want to work on the groups without holding the table lock: each group is listed
// with its own reference under label, which the caller has to release.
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
                  MV_MvMachineGroupInstanceMAX - MV_MvMachineGroupInstanceORIGIN - 1),
      instance_lock(1, 0, SEM_DEFAULT),
      member_machines_lock(1, 0, SEM_DEFAULT) {}

// Makes an instance from the group's settings. The instance is not in any table and no reference
// has been taken, so the caller does that. The fields are assigned directly and not through the
// setters, so no change bits are raised. A null group leaves only the number set.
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

// Copies the settings under the read lock. Neither the member machines nor the change bits are
// copied; copyWithChangeBits adds the latter.
MvMachineGroupInstance* MvMachineGroupInstance::copySettings() const {
  MvMachineGroupInstance* i = new MvMachineGroupInstance();
  MV_READ_LOCK(instance_lock, name.c_str());
  i->name = name;
  i->group_name = group_name;
  i->instance_number = instance_number;
  i->region = region;
  i->power_policy = power_policy;
  i->swap_space = swap_space;
  MV_RELEASE_LOCK(instance_lock, name.c_str());
  return i;
}

// Overwrites out with the settings of from, or with blank ones (number 0, swap space -1) when from
// is null, and clears its change bits in both cases. Only from is locked, so the caller must see
// to it that nobody else uses out meanwhile.
void MvMachineGroupInstance::resetSettings(MvMachineGroupInstance& out, const MvMachineGroupInstance* from) {
  out.change_bits.resetAll();
  if (from == nullptr) {
    out.name = string();
    out.group_name = string();
    out.instance_number = 0;
    out.region = string();
    out.power_policy = string();
    out.swap_space = -1;
    return;
  }
  MV_READ_LOCK(from->instance_lock, from->name.c_str());
  out.name = from->name;
  out.group_name = from->group_name;
  out.instance_number = from->instance_number;
  out.region = from->region;
  out.power_policy = from->power_policy;
  out.swap_space = from->swap_space;
  MV_RELEASE_LOCK(from->instance_lock, from->name.c_str());
}

MvMachineGroupInstance* MvMachineGroupInstance::copyWithChangeBits() const {
  // copySettings takes and gives back the read lock itself, so it is called before the lock is
  // taken here and not under it.
  MvMachineGroupInstance* i = copySettings();
  MV_READ_LOCK(instance_lock, name.c_str());
  i->change_bits = change_bits;
  MV_RELEASE_LOCK(instance_lock, name.c_str());
  return i;
}

// Two instances are similar when group, region and power policy agree. Name, number and swap space
// do not matter, which is how a new candidate still bearing the plain group name can match an
// entry such as "batch.5". No lock is taken here.
int MvMachineGroupInstance::similar_machine_group_instance(const MvMachineGroupInstance& o) const {
  return group_name == o.group_name && region == o.region && power_policy == o.power_policy;
}

void MvMachineGroupInstance::setChangeBits() {
  change_bits.setAll();
  // The swap space bit ends up clear, even if it was set before the call.
  change_bits.reset(MV_VarMachineGroupInstanceSwapSpace);
}

// Adds the machine once; a second call with the same one changes nothing. Only the pointer is kept
// and no reference is taken, unlike in addMember, so the machine must be taken out with
// delete_machine before it goes away.
void MvMachineGroupInstance::add_machine(MvMachine* m) {
  if (m == nullptr) return;
  MV_WRITE_LOCK(member_machines_lock, kMemberMachinesLock);
  if (!member_machines.find(m)) member_machines.insert(m);
  MV_RELEASE_LOCK(member_machines_lock, kMemberMachinesLock);
}

// Returns 0 if the machine was a member, -1 if not.
int MvMachineGroupInstance::delete_machine(MvMachine* m) {
  int rc = -1;
  MV_WRITE_LOCK(member_machines_lock, kMemberMachinesLock);
  int i = member_machines.locate(m);
  if (i >= 0) {
    // Order does not matter: the last member takes the freed place.
    int last = member_machines.size() - 1;
    // With members a, b, c, d and b to be removed, i is 1 and last is 3: d moves to place 1 and
    // the list becomes a, d, c. If the machine is the last one, this assigns it to itself.
    member_machines[i] = member_machines[last];
    member_machines.remove(last);
    rc = 0;
  }
  MV_RELEASE_LOCK(member_machines_lock, kMemberMachinesLock);
  return rc;
}

int MvMachineGroupInstance::size() const {
  MV_READ_LOCK(member_machines_lock, kMemberMachinesLock);
  int n = member_machines.size();
  MV_RELEASE_LOCK(member_machines_lock, kMemberMachinesLock);
  return n;
}

// Like the setters below, this raises the change bit only when the value really differs, so
// repeating the same value marks nothing as changed. The setters take no lock themselves.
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
void MvMachineGroupInstance::set_swap_space(int64_t v) {
  if (swap_space == v) return;
  swap_space = v;
  setChangeBit(MV_VarMachineGroupInstanceSwapSpace);
}

int MvMachineGroupInstance::encode(MvStream& s) {
  // Each item straight from its field: the bytes route_variable() writes
  // for the element fetch() makes, without making it (an instance travels
  // with every machine of a reply or an event); buffered while the item
  // trace is off.
  if (!ItemEncoder::tracing()) {
    ItemEncoder w(s);
    encodeItems(w);
    // encodeItems returns nothing, so the outcome of the whole write is known only here.
    return w.finish();
  }
  return route_item(s, MV_VarConfigName, name) && route_item(s, MV_VarInstanceGroupName, group_name) &&
         route_item(s, MV_VarInstanceNumber, instance_number) && route_item(s, MV_VarInstanceRegion, region) &&
         route_item(s, MV_VarInstancePowerPolicy, power_policy) &&
         route_item(s, MV_VarMachineGroupInstanceSwapSpace, swap_space);
}

// The items and their order must match the route_item chain in encode; otherwise the bytes sent
// would depend on whether the item trace is on.
void MvMachineGroupInstance::encodeItems(ItemEncoder& w) const {
  w.item(this, MV_VarConfigName, name);
  w.item(this, MV_VarInstanceGroupName, group_name);
  w.item(this, MV_VarInstanceNumber, instance_number);
  w.item(this, MV_VarInstanceRegion, region);
  w.item(this, MV_VarInstancePowerPolicy, power_policy);
  w.item(this, MV_VarMachineGroupInstanceSwapSpace, swap_space);
}

Element* MvMachineGroupInstance::fetch(MV_Specification spec) {
  switch (static_cast<int>(spec)) {
    case MV_VarConfigName: return Element::allocate_string(name);
    case MV_VarInstanceGroupName: return Element::allocate_string(group_name);
    case MV_VarInstanceNumber: return Element::allocate_int(instance_number);
    case MV_VarInstanceRegion: return Element::allocate_string(region);
    case MV_VarInstancePowerPolicy: return Element::allocate_string(power_policy);
    case MV_VarMachineGroupInstanceSwapSpace: return Element::allocate_int64(swap_space);
    default: return nullptr;
  }
}

int MvMachineGroupInstance::decode(MV_Specification spec, MvStream& s) {
  // Each item is read into its value without an element of its own: an
  // instance heads every startd update. The same conversions and setters
  // as do_insert; a missing element leaves the value.
  string t;
  int n = 0;
  int64_t l = 0;
  // Result of decode_item: 1 means a value was read and is applied, 0 is a failure and is returned
  // as such, and anything else counts as success without touching the field.
  int rc;
  switch (static_cast<int>(spec)) {
    case MV_VarConfigName:
      // The name is assigned directly and has no change bit, unlike the items below, which go
      // through their setters.
      if ((rc = decode_item(s, t)) == 1) name = t;
      return rc != 0;
    case MV_VarInstanceGroupName:
      if ((rc = decode_item(s, t)) == 1) set_group_name(t);
      return rc != 0;
    case MV_VarInstanceNumber:
      if ((rc = decode_item(s, n)) == 1) set_instance_number(n);
      return rc != 0;
    case MV_VarInstanceRegion:
      if ((rc = decode_item(s, t)) == 1) set_region(t);
      return rc != 0;
    case MV_VarInstancePowerPolicy:
      if ((rc = decode_item(s, t)) == 1) set_power_policy(t);
      return rc != 0;
    case MV_VarMachineGroupInstanceSwapSpace:
      if ((rc = decode_item(s, l)) == 1) set_swap_space(l);
      return rc != 0;
    default:
      return Context::decode(spec, s);
  }
}

// Applies one item from an element. Values are first read into a local and then passed to the
// setter, so an element that cannot be read leaves the field and its change bit alone and returns
// 0.
int MvMachineGroupInstance::do_insert(MV_Specification spec, Element* e) {
  string t;
  int n = 0;
  int64 l = 0;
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
    case MV_VarMachineGroupInstanceSwapSpace:
      // The null test has to come first, as to_int64 is called on the element itself.
      if (e == nullptr || !e->to_int64(l)) return 0;
      set_swap_space(l);
      return 1;
    default:
      return Context::do_insert(spec, e);
  }
}
