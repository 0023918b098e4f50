// The resource manager's machine: construction, preparation at each reading
// of the configuration, the route filter, the region manager's member list,
// and the helpers every transaction of the machine model shares (RAS
// records, events, the current transaction). The state transitions are in
// machine_states.cc, the startd updates in startd_update.cc.

#include "resmgr/resmgr_machine.h"

#include <atomic>

#include "lib/config/mv_adapter.h"
#include "lib/fwork/trans_action.h"
#include "lib/job/rm_event.h"
#include "lib/thread/thread.h"
#include "lib/util/dprintf.h"
#include "lib/util/ras.h"
#include "resmgr/resmgr_daemon.h"

namespace {
// Builds machines with their daemons down and refreshes the administrator's CPU amount at each
// configuration reading. What gets encoded depends on the calling thread's current transaction,
// which enableRoute looks up. Region members sit in a record made on first use, under a lock
// separate from the machine lock. Events go to the test sink if one is set, else to the daemon's
// queue, else they are freed. A process-wide count of running schedds lets the schedd walk be
// skipped.
const char* const kListLock = "machine_list_of_this_region_lock";
}  // namespace

ResMgrMachine::ResMgrMachine(const string& n, const string& a) : MvMachine(n, a) {
  resd_state = 0;
  schedd_state = scheddDown;  // stored without a change bit
  set_startd_state(string("Down"));
  my_region_manager = nullptr;
  start_time_stamp = 0;
  dprintfx(D_ALWAYS, "ResMgrMachine constructor \n");
}

// The list holds links, so the members themselves are left alone. A machine that never had a
// member has no record to free.
ResMgrMachine::~ResMgrMachine() {
  RegionMembers* r = region_members.load();
  if (r == nullptr) return;
  {
    // The inner block ends the guard before the record is deleted, because the lock lives inside
    // that record.
    MV_WRITE_GUARD(r->lock, kListLock);
    r->list.destroy();
  }
  delete r;
}

// Callers need no lock. If two of them both see null, each builds a record, one exchange wins, and
// the loser deletes its own and returns the winner's. The release and acquire ordering makes sure
// that whoever sees the pointer also sees a finished record.
ResMgrMachine::RegionMembers* ResMgrMachine::regionMembers(bool make) {
  RegionMembers* r = region_members.load(std::memory_order_acquire);
  if (r != nullptr || !make) return r;
  RegionMembers* fresh = new RegionMembers();
  if (region_members.compare_exchange_strong(r, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;  // another caller made it first: 'r' is that one
  return r;
}

// A machine without the resource gets 0, so an amount from an earlier reading does not linger.
void ResMgrMachine::takeConsumableCpus() {
  MvResource* r = getResource(string("ConsumableCpus"));
  admin_consumable_cpu = r != nullptr ? static_cast<unsigned>(r->total) : 0;
}

void ResMgrMachine::init(const string& n) {
  MvMachine::init(n);
  takeConsumableCpus();
}

void ResMgrMachine::resdInit(const string& machine_name) {
  dprintfx(D_DAEMON, "Machine adapter list size is %d\n", adapterCount());
  int cursor = 0;
  for (MvAdapter* a = getFirstAdapter(cursor); a != nullptr; a = getNextAdapter(cursor)) {
    dprintfx(D_DAEMON, "The adapter \"%s\" is in machine %s with type %s and isCurrent = %d\n",
             a->adapterName().c_str(), machine_name.c_str(), a->networkType().c_str(), a->isCurrent());
  }
  // Read again here because resources may have been added since init: a machine given 12
  // ConsumableCpus after its creation has 12 only from this call on.
  takeConsumableCpus();
}

void ResMgrMachine::set_connected(int on) {
  if (on) {
    resd_state |= RESD_CONNECTED;
  } else {
    resd_state &= ~static_cast<unsigned>(RESD_CONNECTED);
  }
}

// Test and clear happen under one write lock, so a schedd coming up in between can't lose a
// send-all mark that was just set for it.
int ResMgrMachine::check_schedd() {
  string lock_name = lockName();
  MV_WRITE_LOCK(machineLock(), lock_name.c_str());
  int up = (resd_state & RESD_SCHEDD_UP) != 0;
  if (!up) resd_state &= ~static_cast<unsigned>(RESD_SEND_ALL_ACTIVE);
  MV_RELEASE_LOCK(machineLock(), lock_name.c_str());
  return up;
}

int ResMgrMachine::enableRoute() {
  TransAction* tx = resd_current_transaction();
  if (tx != nullptr && tx->routeFlag() == kStartdInfoToCmWord) {
    const unsigned both = RESD_HEARD_FROM | RESD_STARTD_INFO;
    // Both bits together are 0x1200, and a machine with only 0x200 or only 0x1000 fails the
    // comparison. The whole word is matched above, so a forwarding with the same number 228 but
    // another origin is not filtered.
    if (changeBits().isEmpty() || (resd_state & both) != both) return 0;
  }
  return MvMachine::enableRoute();
}

void ResMgrMachine::add_to_machine_list_of_this_region(ResMgrMachine* m) {
  if (m == nullptr) return;
  dprintfx(D_ALWAYS, "%s: Adding machine %s to region manager %s\n",
           "void ResMgrMachine::add_to_machine_list_of_this_region(ResMgrMachine*)", m->name.c_str(),
           name.c_str());
  // Adding is the one operation that makes the record; removing, counting and searching take its
  // absence as an empty list.
  RegionMembers* r = regionMembers(true);
  MV_WRITE_GUARD(r->lock, kListLock);
  r->list.insert_last(m);
}

void ResMgrMachine::remove_from_machine_list_of_this_region(ResMgrMachine* m) {
  if (m == nullptr) return;
  dprintfx(D_ALWAYS, "%s: Removing machine %s from region manager %s\n",
           "void ResMgrMachine::remove_from_machine_list_of_this_region(ResMgrMachine*)", m->name.c_str(),
           name.c_str());
  RegionMembers* r = regionMembers(false);
  if (r == nullptr) return;
  MV_WRITE_GUARD(r->lock, kListLock);
  UiList<ResMgrMachine>::cursor_t c = nullptr;
  // The cursor is only there because the call needs one. A machine that is not in the list leaves
  // it unchanged.
  r->list.delete_elem(m, c);
}

int ResMgrMachine::machine_list_of_this_region_count() {
  RegionMembers* r = regionMembers(false);
  if (r == nullptr) return 0;
  MV_WRITE_GUARD(r->lock, kListLock);
  return r->list.size();
}

int ResMgrMachine::in_machine_list_of_this_region(ResMgrMachine* m) {
  RegionMembers* r = regionMembers(false);
  if (r == nullptr) return 0;
  int found = 0;
  MV_WRITE_GUARD(r->lock, kListLock);
  UiList<ResMgrMachine>::cursor_t c = nullptr;
  // Compares pointers, not names. A null 'm' is never found, since adding refuses null.
  for (ResMgrMachine* e = r->list.next(c); e != nullptr && !found; e = r->list.next(c)) found = e == m;
  return found;
}

void resd_ras_record(const char* event_id, const char* subject, const char* node, const char* message) {
  RASModule* ras = RASModule::getDefRASModule();
  if (ras == nullptr || !ras->isEnvEnabled()) return;
  const char* host = "";
  // Without a daemon the host stays empty and the reporter reads ":Morv_resource_mgr".
  if (ResMgrDaemon::theResMgr != nullptr) host = ResMgrDaemon::theResMgr->myHostName().c_str();
  RASMsg* m = new RASMsg(RAS_ERROR, subject, node, "", message);
  m->setReporter("%s:%s", host, "Morv_resource_mgr");
  m->setEventId(event_id);
  ras->printOSKEMsg(m);
  delete m;
}

void (*resd_event_sink)(RmEvent* event) = nullptr;

void resd_raise_event(RmEvent* event) {
  if (event == nullptr) return;
  if (resd_event_sink != nullptr) {
    // This reference keeps the event alive during the sink's call. Dropping it afterwards frees
    // the event unless the sink took its own.
    event->get_ref("resd_raise_event");
    resd_event_sink(event);
    event->rel_ref("resd_raise_event");
    return;
  }
  if (ResMgrDaemon::theResMgr != nullptr) {
    // The queue takes the event over, so it must not be touched after this call.
    ResMgrDaemon::theResMgr->queueRmEvent(event);
    return;
  }
  // Nobody wants the event: taking and dropping a reference frees it.
  event->get_ref("resd_raise_event");
  event->rel_ref("resd_raise_event");
}

// The cast is not checked at run time, so what the thread stores there must be a TransAction or
// null.
TransAction* resd_current_transaction() { return static_cast<TransAction*>(Thread::txPtr()); }

namespace {
// Machines whose RESD_SCHEDD_UP is set. A machine freed with the bit set
// leaves it counted: that only costs walks that find nothing.
std::atomic<int> schedds_up{0};
}  // namespace

// Call this only on a real change of the bit: reporting an up schedd twice would count it twice.
// Relaxed order is enough because the count only decides whether to walk; the bit itself is read
// under the machine lock.
void resd_note_schedd_up(bool up) { schedds_up.fetch_add(up ? 1 : -1, std::memory_order_relaxed); }

void resd_for_each_active_schedd(void (*fn)(ResMgrMachine* m, void* arg), void* arg) {
  // Every startd forwarding asks; with thousands of machines and no schedd
  // up the walk would find nothing.
  if (schedds_up.load(std::memory_order_relaxed) <= 0) return;
  // The walk passes on a single pointer, so the function and its argument travel together in this
  // struct.
  struct Call {
    void (*fn)(ResMgrMachine*, void*);
    void* arg;
  } call{fn, arg};
  MvMachine::walk_machines(
      [](MvMachine* m, void* c) {
        ResMgrMachine* rm = dynamic_cast<ResMgrMachine*>(m);
        if (rm == nullptr) return;
        rm->machineLock().pr();
        bool up = (rm->resd_state & RESD_SCHEDD_UP) != 0;
        // The lock is released before 'fn' runs, so 'fn' may take it itself. The bit can change in
        // between, and 'fn' must allow for that.
        rm->machineLock().v();
        Call& call = *static_cast<Call*>(c);
        if (up) call.fn(rm, call.arg);
      },
      &call);
}

int resd_in_forwarded_startd_info() {
  TransAction* tx = resd_current_transaction();
  // Only the number is compared, not origin or destination: 0xC30000E4 and 0xBC0000E4 both end in
  // 0xE4, which is 228.
  return tx != nullptr && routeFlagNumber(tx->routeFlag()) == ForwardStartdInfoTransaction;
}
