// Forwarding the region's startd changes (see startd_forward.h) and the
// forward tick.

#include "regmgr/startd_forward.h"

#include <cstdlib>

#include "lib/config/mv_machine_group.h"
#include "lib/sdo/mv_stream.h"
#include "lib/thread/thread.h"
#include "lib/util/dprintf.h"
#include "regmgr/regmgr_daemon.h"
#include "regmgr/regmgr_flags.h"
#include "regmgr/regmgr_machine.h"
#include "regmgr/verify_relay.h"

namespace {

// Makes 'tx' the thread's current transaction while it lives.
class CurrentTransaction {
 public:
  // Relies on txPtr handing back the pointer it replaces, so the destructor can restore it on each
  // return path and when such objects nest.
  explicit CurrentTransaction(TransAction* tx) : previous(Thread::txPtr(tx)) {}
  ~CurrentTransaction() { Thread::txPtr(previous); }

 private:
  void* previous;
};

}  // namespace

ForwardStartdInfoOutboundTransaction::ForwardStartdInfoOutboundTransaction()
    : OutboundTransAction(ForwardStartdInfoTransaction, SockStream) {
  origin(MV_XactRegMgr);
  destination(MV_XactResd);
}

ForwardStartdInfoOutboundTransaction::~ForwardStartdInfoOutboundTransaction() { free(data.dptr); }

// Collects referenced groups first, then encodes those whose region matches the daemon's, routing
// nothing more after the first failure. Machines enter 'written' before their group is routed, so
// a false result can still leave entries there, and the caller must release them in both cases.
bool ForwardStartdInfoOutboundTransaction::build(std::vector<MvMachine*>* written) {
  const char* fn = "ForwardStartdInfoOutboundTransaction::build";
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  std::string region = d != nullptr ? d->regionName() : std::string();
  free(data.dptr);
  // Cleared after the free so that neither a second build nor the destructor frees the same buffer
  // again.
  data.dptr = nullptr;
  data.dsize = 0;
  dprintfx(D_REGMGR, "FORWARD_STARTD_INFO: Preparing startd info buffer to send to resource manager.\n");
  CurrentTransaction current(this);
  UiList<MvMachineGroup> groups;
  MvMachineGroup::machine_group_list(groups, fn);
  bool ok = true;
  {
    MvStream buf(data, XDR_ENCODE);
    buf.setRouteFlag(routeFlag());
    buf.encode();
    MV_READ_LOCK(MvMachineGroup::MvMachineGroupSync, "MvMachineGroupSync");
    // A failure turns ok off but does not leave the loop, since the remaining groups still have to
    // give back the reference they came with.
    for (MvMachineGroup* g = groups.delete_first(); g != nullptr; g = groups.delete_first()) {
      if (ok && region == g->get_region().c_str()) {
        string name = g->getName();
        if (!buf.route(name)) {
          dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to buffer machine group name.\n");
          ok = false;
        } else {
          dprintfx(D_DAEMON, "FORWARD_STARTD_INFO: Buffer machine group name %s success.\n", name.c_str());
          // The members this encoding writes, for clearing their changes.
          MachineListFunctor members;
          g->traverseMemberMachines(members, READ);
          for (MvMachine* m = members.machine_list.delete_first(); m != nullptr;
               m = members.machine_list.delete_first()) {
            string ln = m->lockName();
            MV_READ_LOCK(m->machineLock(), ln.c_str());
            // Asks ahead of the group's encoding whether this machine will be written. The machine
            // lock covers this question alone and is released before the group is routed.
            int keep = m->enableRoute();
            MV_RELEASE_LOCK(m->machineLock(), ln.c_str());
            // A kept machine's reference passes to 'written' and is dropped by do_command;
            // otherwise it is dropped here.
            if (keep && written != nullptr) {
              written->push_back(m);
            } else {
              m->rel_ref("void MachineListFunctor::operator()(MvMachine*)");
            }
          }
          Element* e = g;
          if (!buf.route(e)) {
            dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to buffer MvMachineGroup.\n");
            ok = false;
          }
        }
      }
      g->rel_ref(fn);
    }
    MV_RELEASE_LOCK(MvMachineGroup::MvMachineGroupSync, "MvMachineGroupSync");
    // No count precedes the groups, so a reader needs this string to know that the list is over.
    string end("END");
    if (ok && !buf.route(end)) {
      dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to buffer END.\n");
      ok = false;
    }
    ok = ok && xdrbuf_flush(buf);
    buf.setRouteFlag(0);
  }
  return ok;
}

void ForwardStartdInfoOutboundTransaction::do_command() {
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  std::vector<MvMachine*> written;
  // The encoders write for the resource manager's protocol version.
  MvMachine* resd = d != nullptr ? MvMachine::find_machine(d->resourceManagerName().c_str(), "228") : nullptr;
  void* previous = Thread::remoteMachine(resd);
  bool ok = build(&written);
  // Restored before resd's reference is dropped, so the thread does not keep pointing at a machine
  // it no longer holds.
  Thread::remoteMachine(previous);
  if (resd != nullptr) resd->rel_ref("228");
  if (ok) {
    // Sent changes are no longer pending; a failure below marks them again.
    for (MvMachine* m : written) {
      string ln = m->lockName();
      {
        MV_WRITE_GUARD(m->machineLock(), ln.c_str());
        m->resetAllChangeBits();
      }
    }
  }
  for (MvMachine* m : written) m->rel_ref("void MachineListFunctor::operator()(MvMachine*)");
  if (!ok) {
    // Nothing half-built is sent: the record is ended empty-handed and the
    // attempt counts as failed.
    streamStatus = 0;
    return;
  }
  stream->encode();
  if (!(streamStatus = stream->route(data))) {
    dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send datum.\n");
  } else if (!(streamStatus = stream->endofrecord(TRUE))) {
    dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send endofrecord.\n");
  }
}

// Attempts 1 and 2 give RETRY, 3 gives DEQUEUE. The marking happens even when giving up, so
// changes that do_command cleared before sending become pending again for a later forward.
ReInitRC_t ForwardStartdInfoOutboundTransaction::reInit(int attempts) {
  if (RegMgrDaemon::theRegMgr != nullptr) RegMgrDaemon::theRegMgr->refreshStartdInfo();
  return attempts < 3 ? RETRY : DEQUEUE;
}

// ---------------------------------------------------------------------------
// The daemon's side.

void RegMgrDaemon::forwardStartdUpdateInfo() {
  dprintfx(D_REGMGR, "%s: Forwarding startd update info to resource manager daemon.\n", __PRETTY_FUNCTION__);
  queueResourceManager(new ForwardStartdInfoOutboundTransaction());
}

void RegMgrDaemon::refreshStartdInfo() {
  UiList<MvMachine> machines;
  MvMachine::machine_list(machines, "RegMgrDaemon::refreshStartdInfo");
  for (MvMachine* m = machines.delete_first(); m != nullptr; m = machines.delete_first()) {
    string ln = m->lockName();
    {
      // The guard's block ends before rel_ref, so the lock is released while the machine is still
      // held by its reference.
      MV_WRITE_GUARD(m->machineLock(), ln.c_str());
      m->setAllChangeBits();
    }
    m->rel_ref("RegMgrDaemon::refreshStartdInfo");
  }
}

// One clock reading serves both decisions: whether the policy lets a forward go now, and which
// verification names are taken from the batch. An empty name list queues nothing.
void RegMgrDaemon::forwardTick() {
  check_orphan();
  time_t t = now();
  if (forward_policy.tick(t)) forwardStartdUpdateInfo();
  std::vector<std::string> names = verify_batch.take(t);
  if (!names.empty()) {
    dprintfx(D_REGMGR, "%s: Forwarding startd verification requests to resource manager daemon.\n",
             __PRETTY_FUNCTION__);
    queueResourceManager(new NameListOutboundTransaction(StartdVerifyNeededCmd, MV_XactResd, names, false));
  }
}

// The wake-up carries no reason with it: forwardTick forwards only if the policy agrees, so a
// caller records its change first, as statusTick does with changePending.
void RegMgrDaemon::wakeForward() { forward_startd_update_thread.wakeup(); }
