// The region's machines and their startds' updates (see regmgr_machine.h).

#include "regmgr/regmgr_machine.h"

#include <cstdlib>

#include "lib/config/mv_adapter.h"
#include "lib/config/mv_machine_group.h"
#include "lib/sdo/mv_stream.h"
#include "lib/thread/thread.h"
#include "lib/util/dprintf.h"
#include "lib/util/ras.h"
#include "regmgr/adapter_cmds.h"
#include "regmgr/regmgr_daemon.h"
#include "regmgr/regmgr_flags.h"

namespace {

// Calls 'f' for every adapter of 'm' that stands for an interface: the
// members of an aggregate instead of the aggregate.
template <class F>
void forEachInterface(MvMachine* m, F f) {
  // The two loops keep separate cursors, so walking the members of an aggregate does not disturb
  // the place in the machine's own list.
  int cursor = 0;
  for (MvAdapter* a = m->getFirstAdapter(cursor); a != nullptr; a = m->getNextAdapter(cursor)) {
    MvAggregateAdapter* agg = dynamic_cast<MvAggregateAdapter*>(a);
    if (agg == nullptr) {
      f(a);
      continue;
    }
    int c2 = 0;
    for (MvAdapter* member = agg->getFirstManagedAdapter(c2); member != nullptr;
         member = agg->getNextManagedAdapter(c2))
      f(member);
  }
}

}  // namespace

// Null when the calling thread runs no transaction, so callers test the result before using it.
TransAction* regmgr_current_transaction() { return static_cast<TransAction*>(Thread::txPtr()); }

// Decides whether this machine goes into the stream being written. During a forward, recognised by
// the route flag of the thread's transaction, a machine without change bits or without
// REGMGR_STARTD_UPDATED returns 0 and is left out. For example, a machine with changed settings
// whose startd has not yet reported is held back. Other transactions, and threads without one, get
// the base class's answer.
int RegMgrMachine::enableRoute() {
  TransAction* tx = regmgr_current_transaction();
  if (tx != nullptr && tx->routeFlag() == kForwardStartdInfoWord) {
    if (changeBits().isEmpty() || (state_flags & REGMGR_STARTD_UPDATED) != REGMGR_STARTD_UPDATED) return 0;
  }
  return MvMachine::enableRoute();
}

// Family 10 selects the IPv6 address and netmask; any other value, the daemon's default 2
// included, selects IPv4. No lock is taken here.
std::vector<WatchedInterface> RegMgrMachine::interfaces(int family) {
  std::vector<WatchedInterface> out;
  SocketFamily f = family == 10 ? AfInet6 : AfInet;
  forEachInterface(this, [&](MvAdapter* a) {
    WatchedInterface w;
    w.address = a->interfaceAddress(f).c_str();
    w.netmask = a->interfaceNetmask(f).c_str();
    w.interface_name = a->interfaceName().c_str();
    w.machine = getName().c_str();
    dprintfx(D_REGMGR, "HB: Received adapter from %s:\n\t name(%s)\n\t address(%s)\n\t netmask (%s)\n",
             getName().c_str(), w.interface_name.c_str(), w.address.c_str(), w.netmask.c_str());
    out.push_back(w);
  });
  return out;
}

// Matches on the exact address text for the family. If several interfaces carry the address, each
// gets the status; if none does, nothing changes and nothing is reported.
void RegMgrMachine::setAdapterStatus(const std::string& address, HeartbeatStatus_t status, int family) {
  SocketFamily f = family == 10 ? AfInet6 : AfInet;
  forEachInterface(this, [&](MvAdapter* a) {
    if (address == a->interfaceAddress(f).c_str()) a->setAdapterHeartbeatStatusValue(status);
  });
}

bool RegMgrMachine::hasUpInterface(int family) {
  SocketFamily f = family == 10 ? AfInet6 : AfInet;
  bool up = false;
  forEachInterface(this, [&](MvAdapter* a) {
    // The walk cannot be broken off from inside the callback, so once an interface is found up the
    // remaining ones fall through here.
    if (up) return;
    // An interface lacking a usable address or netmask does not count, even if its stored status
    // is HB_UP.
    if (!usableText(a->interfaceAddress(f).c_str()) || !usableText(a->interfaceNetmask(f).c_str())) return;
    dprintfx(D_REGMGR, "HB: checking status of %s\n", a->interfaceAddress(f).c_str());
    if (a->adapterHeartbeatStatusValue() == HB_UP) {
      dprintfx(D_REGMGR, "HB: Machine (%s) is HB_UP since Interface(%s) is HB_UP\n", getName().c_str(),
               a->interfaceName().c_str());
      up = true;
    }
  });
  return up;
}

// Decodes the group part of a report into a separate instance, filed in place of the current one
// after the whole decode has succeeded. A failed decode therefore leaves the machine's filed
// instance as it was, and 0 goes back to the caller.
int RegMgrMachine::receive_machine_group_instance(MvStream& s) {
  const char* fn = "int RegMgrMachine::receive_machine_group_instance(MvStream&)";
  MvMachineGroup* g = nullptr;
  if (group_instance != nullptr && group_instance->groupName().length() > 0)
    g = MvMachineGroup::find_machine_group(group_instance->groupName().c_str(), fn);
  if (g == nullptr) {
    g = MvMachineGroup::unlisted_group();
    // Balances the rel_ref at the end, which runs whichever way the group was found.
    g->get_ref(fn);
  }
  MvMachineGroupInstance* current = get_machine_group_instance(fn);
  MvMachineGroupInstance* received =
      current != nullptr ? current->copySettings() : new MvMachineGroupInstance();
  received->get_ref(fn);
  s.decode();
  Element& target = *received;
  int rc = s.route(target);
  if (!rc) {
    dprintfx(D_ALWAYS, "Cannot receive MvMachineGroupInstance update info from startd at %s\n", name.c_str());
  } else {
    // A positive swap space belongs to the machine: it moves there and the instance is left with
    // -1. This happens before decodeSelf runs, so the moved value is what decodeSelf saves as its
    // fallback.
    if (received->get_swap_space() > 0) {
      set_swap_space(received->get_swap_space());
      received->set_swap_space(-1);
    }
    refile_machine_group_instance(g, received, fn);
  }
  received->rel_ref(fn);
  if (current != nullptr) current->rel_ref(fn);
  g->rel_ref(fn);
  return rc;
}

// The decode writes straight into this object, so the saved values are put back before the result
// is looked at, after a failed decode as well. The caller holds the machine's write lock.
int RegMgrMachine::decodeSelf(MvStream& s) {
  // What the configuration owns stays: a report is about the machine it
  // came from, whatever it calls itself, and does not move it to another
  // region or address.
  string own = ConfigContext::name;
  SharedText own_region = region;
  string own_address = get_machine_address();
  int64_t own_swap = swap_space;
  s.decode();
  Element& self = *this;
  int rc = s.route(self);
  // A decoded value of zero or less does not replace a known one: with 4096 before, a decoded 0
  // ends as 4096, while a decoded 8192 stands.
  if (swap_space <= 0) swap_space = own_swap;
  ConfigContext::name = own;
  region = own_region;
  // Put back without a mark of its own: the decode's mark stays as it is.
  const int address_marked = isChanged(MV_VarMachineAddress);
  set_machine_address(own_address);
  if (!address_marked) resetChangeBit(MV_VarMachineAddress);
  return rc;
}

// Takes one report under the machine's write lock. The group instance comes first in the stream
// and the machine after it, so the two decodes cannot change places. Returns 1 when both
// succeeded, otherwise 0.
int RegMgrMachine::startdInfo(MvStream& s, time_t now) {
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  dprintfx(D_DAEMON, "STARTD update for \"%s\"\n", name.c_str());
  string ln = lockName();
  MV_WRITE_GUARD(machineLock(), ln.c_str());
  if (!receive_machine_group_instance(s)) return 0;
  // Cleared before the decode so that a non-zero value afterwards comes from this report and not
  // from an earlier one.
  refreshAdapterList = 0;
  instanceChanged = 0;
  if (!decodeSelf(s)) {
    dprintfx(D_ALWAYS, "Cannot receive update info from startd at %s\n", name.c_str());
    if (d != nullptr) d->forward_policy.updateArrived(now);
    return 0;
  }
  bool full_adapter_list = refreshAdapterList != 0;
  // monitorMachines measures the startd's silence from this stamp.
  set_time_stamp(static_cast<int>(now));
  if ((state_flags & REGMGR_STARTD_AVAILABLE) == 0) {
    state_flags |= REGMGR_STARTD_AVAILABLE;
    dprintfx(D_ALWAYS, "Marking startd available in machine object for %s\n", name.c_str());
  }
  // Together with the change bits set below, this lets enableRoute pass the machine in a forward.
  state_flags |= REGMGR_STARTD_UPDATED;
  // The update is the startd's whole state: all of it goes with the next
  // forward.
  setAllChangeBits();
  if (d != nullptr) d->forward_policy.updateArrived(now);
  if (full_adapter_list) {
    setChangeBit(MV_VarMachineAdapterList);
    dprintfx(D_DAEMON, "This is startd update with full adapter list.\n");
    queueLocal(new SendAllAdaptersLocalTransaction(this, nullptr));
  }
  return 1;
}

// The caller holds the machine's write lock. Clearing REGMGR_STARTD_AVAILABLE keeps later monitor
// passes from reporting the machine again until startdInfo sets the flag anew.
void RegMgrMachine::startd_down(time_t now) {
  set_time_stamp(static_cast<int>(now));
  if (state_flags & REGMGR_STARTD_AVAILABLE) {
    state_flags &= ~static_cast<unsigned>(REGMGR_STARTD_AVAILABLE);
    set_startd_state(string("Down"));
    set_startd_running(0);
    dprintfx(D_ALWAYS, "Startd on machine %s is down\n", name.c_str());
  }
  RASModule* ras = RASModule::getDefRASModule();
  // The state change above is already complete here; without RAS just the event is skipped.
  if (ras == nullptr || !ras->isEnvEnabled()) return;
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  RegMgrMachine* mine = d != nullptr ? d->localMachine() : nullptr;
  char text[512];
  snprintf(text, sizeof text, "Morv_startd on machine %s is down.\n", name.c_str());
  RASMsg* msg = new RASMsg(RAS_ERROR, "Morv_startd", name.c_str(), "", text);
  msg->setReporter("%s:%s", mine != nullptr ? mine->name.c_str() : "", "Morv_region_mgr");
  msg->setEventId("MV001001");
  ras->printOSKEMsg(msg);
  delete msg;
}

// ---------------------------------------------------------------------------
// 20 and 27.

void StartdInfoInboundTransaction::do_command() {
  // The report is read off the connection here, but decoded later by a local transaction on the
  // machine's queue.
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  RegMgrMachine* m = dynamic_cast<RegMgrMachine*>(peer);
  if (d == nullptr || m == nullptr || !d->peerInRegion(peer, "StartdInfo")) {
    return;
  }
  datum* data =
      read_report_buffer(*stream, "Cannot receive context buffer from startd at %s\n", m->name.c_str());
  if (data == nullptr) {
    // Marks the stream as failed, since the report could not be read in full.
    streamStatus = 0;
    return;
  }
  dprintfx(D_TRANSACTION, "@@@ StartdInfo machine %s\n", m->name.c_str());
  // The local transaction takes over the buffer and frees it.
  m->queueLocal(new StartdInfoLocalTransaction(m, data));
}

StartdInfoLocalTransaction::StartdInfoLocalTransaction(RegMgrMachine* m, datum* d)
    : OutboundTransAction(StartdInfoTransaction, SockStream), regmgr_machine(m), data(d) {}

StartdInfoLocalTransaction::~StartdInfoLocalTransaction() { free_report_buffer(data); }

void StartdInfoLocalTransaction::do_command() {
  // Set before the checks, so an early return also leaves 1; the result of startdInfo does not
  // alter it.
  streamStatus = 1;
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  if (data == nullptr || regmgr_machine == nullptr || d == nullptr) return;
  // The decode runs with this machine as the thread's remote machine; the previous one is put back
  // afterwards.
  void* previous = Thread::remoteMachine(regmgr_machine);
  {
    // The stream reads from the buffer, so the inner block ends its life before the buffer is
    // freed.
    MvStream in(*data, XDR_DECODE);
    regmgr_machine->startdInfo(in, d->now());
  }
  Thread::remoteMachine(previous);
  free_report_buffer(data);
}

void StartdShutdownCommand::do_command() {
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  RegMgrMachine* m = dynamic_cast<RegMgrMachine*>(peer);
  if (d == nullptr || m == nullptr || !d->peerInRegion(peer, "StartdShutdown")) return;
  dprintfx(D_ALWAYS, "@@@ StartdShutdown machine %s\n", m->name.c_str());
  // Uses the same queue as the machine's reports instead of changing its state from this thread.
  m->queueLocal(new StartdShutdownLocalTransaction(m));
}

StartdShutdownLocalTransaction::StartdShutdownLocalTransaction(RegMgrMachine* m)
    : OutboundTransAction(StartdShutdownCmd, SockStream), startd_machine(m) {}

// An announced shutdown makes the same state change as startd_down but raises no RAS event. With
// the available flag cleared, monitorMachines will not later report this machine as silent.
void StartdShutdownLocalTransaction::do_command() {
  streamStatus = 1;
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  if (d == nullptr || startd_machine == nullptr) return;
  dprintfx(D_ALWAYS, "@@@ StartdShutdownLocal machine %s\n", startd_machine->name.c_str());
  time_t now = d->now();
  string ln = startd_machine->lockName();
  {
    MV_WRITE_GUARD(startd_machine->machineLock(), ln.c_str());
    startd_machine->set_time_stamp(static_cast<int>(now));
    startd_machine->set_startd_running(0);
    // REGMGR_STARTD_UPDATED, which enableRoute tests, is left as it is.
    startd_machine->state_flags &= ~static_cast<unsigned>(REGMGR_STARTD_AVAILABLE);
    startd_machine->set_startd_state(string("Down"));
  }
  d->forward_policy.changePending(now);
}

// ---------------------------------------------------------------------------
// The machine monitor.

void RegMgrDaemon::monitorMachines() {
  check_orphan();
  // Read once, so the whole pass judges by one interval.
  int interval = machine_update_interval;
  dprintfx(D_DAEMON, "Entering Monitor Machines interval - %d secs \n", interval);
  time_t now = this->now();
  UiList<MvMachine> machines;
  MvMachine::machine_list(machines, "RegMgrDaemon::monitorMachines");
  int down = 0;
  for (MvMachine* mm = machines.delete_first(); mm != nullptr; mm = machines.delete_first()) {
    RegMgrMachine* m = dynamic_cast<RegMgrMachine*>(mm);
    // Machines that are not current are passed over but still reach the rel_ref below.
    if (m != nullptr && m->isCurrent()) {
      string ln = m->lockName();
      {
        MV_WRITE_GUARD(m->machineLock(), ln.c_str());
        if (m->state_flags & REGMGR_STARTD_AVAILABLE) {
          long age = static_cast<long>(now) - m->get_time_stamp();
          dprintfx(D_DAEMON, "DEBUG reg_machine %s current time - time_stamp %ld, update %d \n",
                   m->name.c_str(), age, interval);
          // Strictly greater: with an interval of 300 and a stamp of 1000, the startd still counts
          // as alive at 1300 and is down at 1301.
          if (age > interval) {
            dprintfx(D_ALWAYS, "reg_machine %s down\n", m->name.c_str());
            m->startd_down(now);
            ++down;
          }
        }
      }
    }
    // Gives back the list's reference after the guard's block has ended, so the machine's lock is
    // no longer held if this was the last one.
    mm->rel_ref("RegMgrDaemon::monitorMachines");
  }
  // One wake-up covers the whole pass, however many machines went down.
  if (down > 0) {
    forward_policy.changePending(now);
    wakeForward();
  }
}
