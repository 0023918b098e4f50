// Startd and schedd transactions (see collector_cmds.h).

#include "resmgr/collector_cmds.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "lib/config/mv_machine.h"
#include "lib/config/mv_machine_group.h"
#include "lib/job/job.h"
#include "lib/job/rm_event.h"
#include "lib/sdo/mv_stream.h"
#include "lib/sdo/protocol_versions.h"
#include "lib/thread/thread.h"
#include "lib/util/dprintf.h"
#include "resmgr/job_key_sets.h"
#include "resmgr/regmgr_cmds.h"
#include "resmgr/resmgr_daemon.h"
#include "resmgr/resmgr_machine.h"

namespace {

const int kRemoteScheddResetCmd = 180;
// Longest a startd update waits for the schedulers' events to catch up.
const int kEventRoomWaitMs = 10000;

// A machine of the table as a resource manager machine, with a reference
// the caller releases; null when there is none.
ResMgrMachine* findMachine(const string& host, const char* label) {
  if (host.length() == 0) return nullptr;
  MvMachine* m = MvMachine::find_machine(host.c_str(), label);
  ResMgrMachine* r = dynamic_cast<ResMgrMachine*>(m);
  // An entry of another class still carries the reference from the lookup. The caller only sees
  // null and could not release it, so that happens here.
  if (r == nullptr && m != nullptr) m->rel_ref(label);
  return r;
}

// The machine a local transaction is for, held for it; null (logged) when
// the table no longer has one of that name.
ResMgrMachine* machineOfUpdate(const string& name, const char* what, const char* label) {
  ResMgrMachine* m = findMachine(name, label);
  if (m == nullptr)
    dprintfx(D_ALWAYS, "%s for machine %s is dropped: the machine is no longer known.\n", what, name.c_str());
  return m;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared pieces.

void InboundColTransAction::log_trans_start() {
  TransAction::log_trans_start();
  if (peer == nullptr) mvexcept("InboundColTransAction created with mvmachine NULL.");
  // A request with this number does not count as a sign of life from the machine; the others set
  // RESD_HEARD_FROM below.
  if (routeFlagNumber(routeFlag()) == kRemoteScheddResetCmd) return;
  ResMgrMachine* m = dynamic_cast<ResMgrMachine*>(peer);
  if (m == nullptr) return;
  // Setting a bit reads and writes the whole word, so without the lock a change to another bit
  // made at the same time could be lost.
  m->machineLock().p();
  m->resd_state |= RESD_HEARD_FROM;
  m->machineLock().v();
}

// The result is the peer itself under another type, with no reference taken, so callers must not
// release it. It is null for a null peer as well as for one of another class.
ResMgrMachine* resd_peer_machine(Machine* peer, const char* what) {
  ResMgrMachine* m = dynamic_cast<ResMgrMachine*>(peer);
  if (m == nullptr) dprintfx(D_ALWAYS, "%s: the sender has no machine object of the resource manager.\n", what);
  return m;
}

// ---------------------------------------------------------------------------
// 19: a schedd's machine object.

void ScheddInfoInboundTransaction::do_command() {
  ResMgrMachine* m = resd_peer_machine(peer, "ScheddInfo");
  if (m == nullptr) {
    streamStatus = 0;
    return;
  }
  datum* d = read_report_buffer(*stream, "Cannot receive context buffer from schedd at %s\n", m->name.c_str());
  if (d == nullptr) {
    streamStatus = 0;
    return;
  }
  dprintfx(D_TRANSACTION, "@@@ ScheddInfo %s\n", m->name.c_str());
  // The buffer now belongs to the local transaction, which frees it. The stream is finished with
  // at this point; decoding happens when the machine's queue runs the transaction.
  m->queueLocal(new ScheddInfoLocalTransaction(m, d));
}

// Only the name is kept, not the pointer: do_command looks the machine up again, so one that left
// the table in the meantime is noticed and the update dropped.
ScheddInfoLocalTransaction::ScheddInfoLocalTransaction(ResMgrMachine* m, datum* d)
    : OutboundTransAction(ScheddInfoTransaction, SockStream),
      machine_name(m != nullptr ? m->name : string()),
      data(d) {}

// Covers a transaction that never ran or that returned early. After a full run do_command has
// freed the buffer already, so this relies on free_report_buffer leaving a null pointer behind.
ScheddInfoLocalTransaction::~ScheddInfoLocalTransaction() { free_report_buffer(data); }

void ScheddInfoLocalTransaction::do_command() {
  const char* fn = "virtual void ScheddInfoLocalTransaction::do_command()";
  // Set ahead of the early returns, so that a dropped update counts as done and not as a failed
  // send.
  streamStatus = 1;
  if (data == nullptr) return;
  ResMgrMachine* m = machineOfUpdate(machine_name, "A schedd update", fn);
  if (m == nullptr) return;
  MvStream in(*data, XDR_DECODE);
  m->scheddInfo(in);
  free_report_buffer(data);
  m->rel_ref(fn);
}

// ---------------------------------------------------------------------------
// 20: a startd's machine group instance and machine object.

void StartdInfoInboundTransaction::do_command() {
  ResMgrMachine* m = resd_peer_machine(peer, "StartdInfo");
  if (m == nullptr) {
    streamStatus = 0;
    return;
  }
  datum* d = read_report_buffer(*stream, "Cannot receive context buffer from startd at %s\n", m->name.c_str());
  if (d == nullptr) {
    streamStatus = 0;
    return;
  }
  ResMgrDaemon* daemon = ResMgrDaemon::of(*this);
  ResMgrMachine* own = daemon != nullptr ? daemon->getmyMvMachine() : nullptr;
  // A configured region makes this path a no-op. The buffer has to be freed here because no local
  // transaction takes it over, and streamStatus is left alone, so the startd is not told of a
  // failure.
  if (own != nullptr && own->get_region().length() > 0) {
    // With region managers, startd updates arrive through them (228).
    dprintfx(D_ALWAYS, "Startd update from machine %s is ignored because there is region manager configured.\n",
             m->name.c_str());
    free_report_buffer(d);
    return;
  }
  dprintfx(D_TRANSACTION, "@@@ StartdInfo machine %s\n", m->name.c_str());
  // While a registered scheduler's events lag behind, the update waits
  // here, before it is applied, and the startd's connection with it.
  if (daemon != nullptr && daemon->_scheduler_registrations.mayDeliver() &&
      !daemon->_scheduler_registrations.waitForEventRoom(kEventRoomWaitMs))
    dprintfx(D_DAEMON, "The events for the schedulers are behind; the update of %s is applied all the same.\n",
             m->name.c_str());
  // Applied here when the machine has nothing else queued (no hand-off to
  // a sender), else behind what it has.
  m->runLocal(new StartdInfoLocalTransaction(m, d, daemon));
}

// Takes over the buffer as the schedd update does. The daemon pointer may be null, and do_command
// checks it before each use.
StartdInfoLocalTransaction::StartdInfoLocalTransaction(ResMgrMachine* m, datum* d, ResMgrDaemon* daemon)
    : OutboundTransAction(StartdInfoTransaction, SockStream),
      machine_name(m != nullptr ? m->name : string()),
      data(d),
      daemon(daemon) {}

StartdInfoLocalTransaction::~StartdInfoLocalTransaction() { free_report_buffer(data); }

void StartdInfoLocalTransaction::do_command() {
  const char* fn = "virtual void StartdInfoLocalTransaction::do_command()";
  streamStatus = 1;
  if (data == nullptr) return;
  ResMgrMachine* m = machineOfUpdate(machine_name, "A startd update", fn);
  if (m == nullptr) return;
  // Makes this machine the thread's remote machine while the update is applied. The former value
  // is put back at the end, so a return added in between would leave the wrong machine set.
  void* previous = Thread::remoteMachine(static_cast<Machine*>(m));

  const char* sim = getenv("MV_SIMULATOR");
  // In simulator mode one startd's report is applied to the other members of its machine group
  // too, before the sender's own machine is updated below.
  if (sim != nullptr && string(sim) == "1") {
    dprintfx(D_ALWAYS, "%s: MV_SIMILUTOR mode - propogate this Startd info to all machines.\n", fn);
    MvMachineGroupInstance* inst = nullptr;
    string group_name;
    string lock_name = m->lockName();
    // The group name is copied while the lock is held; the instance pointer is not used after the
    // release.
    MV_READ_LOCK(m->machineLock(), lock_name.c_str());
    inst = m->get_machine_group_instance();
    if (inst != nullptr) group_name = inst->groupName();
    MV_RELEASE_LOCK(m->machineLock(), lock_name.c_str());
    MachineNameListStartdInfoFunctor names;
    if (MvMachineGroup* g = MvMachineGroup::find_machine_group(group_name.c_str(), fn)) {
      // The names are collected first and the group is released before any member is looked up or
      // locked.
      g->traverseMemberMachineNames(names);
      g->rel_ref(fn);
    }
    for (int i = 0; i < names.machine_list.size(); ++i) {
      const string& other = names.machine_list[i];
      // The sender's own machine gets the report after this loop; without the test it would be
      // applied twice.
      if (other == m->name) continue;
      ResMgrMachine* o = findMachine(other, fn);
      if (o == nullptr) continue;
      string ol = o->lockName();
      MV_WRITE_LOCK(o->machineLock(), ol.c_str());
      // These machines sent nothing themselves, so log_trans_start did not set the bit for them.
      o->resd_state |= RESD_HEARD_FROM;
      MV_RELEASE_LOCK(o->machineLock(), ol.c_str());
      // A new stream for each machine, so that decoding starts at the first byte of the shared
      // buffer again.
      MvStream copy(*data, XDR_DECODE);
      // Called with the machine's lock released; the lock is taken again only for the flag below.
      o->startdInfo(copy);
      MV_WRITE_LOCK(o->machineLock(), ol.c_str());
      // The report describes the sender, which may have a schedd. The flag is cleared on the
      // copies so that they do not claim one as well.
      if (o->get_schedd_runs_here()) o->set_schedd_runs_here(0);
      MV_RELEASE_LOCK(o->machineLock(), ol.c_str());
      o->rel_ref(fn);
    }
  }

  {
    // The block ends the stream's life before the buffer under it is freed further down.
    ThreadMemoryStream in(*data, XDR_DECODE);
    m->startdInfo(*in);
  }

  ResMgrDaemon* d = daemon;
  if (d != nullptr) d->noteUpdateApplied();
  MvMachine* cm = resd_central_manager(fn);
  // A central manager whose last known version equals the constant gets nothing; it has to be
  // above it. The reference to it is released below, whether or not it qualified.
  if (d != nullptr && cm != nullptr && cm->getLastKnownVersion() > kLastVersionWithoutCmStartdInfo) {
    // The need is recorded before the wakeup, so the thread finds work when it looks.
    d->setNeedUpdate(1);
    if (d->_can_update) {
      d->_can_update = 0;
      dprintfx(D_DAEMON, "can_update flag is set to %d.\n", 0);
    }
    d->forward_startd_update_thread.wakeup();
  }
  if (cm != nullptr) cm->rel_ref(fn);
  free_report_buffer(data);
  Thread::remoteMachine(previous);
  m->rel_ref(fn);
}

// ---------------------------------------------------------------------------
// 120: a startd's machine object with its adapter list.

void SendAllAdaptersInboundTransaction::do_command() {
  ResMgrMachine* m = resd_peer_machine(peer, "SendAllAdapters");
  if (m == nullptr) {
    streamStatus = 0;
    return;
  }
  datum* d = read_report_buffer(*stream, "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n",
                              m->name.c_str());
  if (d == nullptr) {
    streamStatus = 0;
    return;
  }
  dprintfx(D_TRANSACTION, "@@@ SendAllAdapters machine %s\n", m->name.c_str());
  m->queueLocal(new SendAllAdaptersLocalTransaction(m, d));
}

SendAllAdaptersLocalTransaction::SendAllAdaptersLocalTransaction(ResMgrMachine* m, datum* d)
    : OutboundTransAction(SendAllAdapters, SockStream), machine_name(m != nullptr ? m->name : string()), data(d) {}

SendAllAdaptersLocalTransaction::~SendAllAdaptersLocalTransaction() { free_report_buffer(data); }

void SendAllAdaptersLocalTransaction::do_command() {
  const char* fn = "virtual void SendAllAdaptersLocalTransaction::do_command()";
  streamStatus = 1;
  ResMgrMachine* m = machineOfUpdate(machine_name, "An adapter list", fn);
  if (m == nullptr) return;
  dprintfx(D_TRANSACTION, "@@@ SendAllAdaptersLocalTransaction from %s\n", m->name.c_str());
  if (data != nullptr) {
    string lock_name = m->lockName();
    // The report is decoded straight into the machine object, so the write lock is held over the
    // whole decode and the repair of the name.
    MV_WRITE_LOCK(m->machineLock(), lock_name.c_str());
    MvStream in(*data, XDR_DECODE);
    string own = m->name;
    Element& self = *m;
    streamStatus = in.route(self);
    if (m->name != own) m->name = own;  // the report is about the peer, whatever it is called inside
    if (!streamStatus) {
      dprintfx(D_ALWAYS,
               "SendAllAdaptersInboundTransaction::do_command: Error receiving machine context from Startd at %s\n",
               m->name.c_str());
    }
    free_report_buffer(data);
    MV_RELEASE_LOCK(m->machineLock(), lock_name.c_str());
    streamStatus = 1;  // a local transaction is never tried again
  }
  // Reached after the lock is released, and also when there was no buffer or the decode failed:
  // the event goes out in each of these cases.
  dprintfx(D_DAEMON, "Send MVR_MACHINE_UPDATE_ADAPTER_EVENT for machine %s to all registered processes.\n",
           m->name.c_str());
  MachineUpdateAdapterRmEvent* event = new MachineUpdateAdapterRmEvent();
  // The event is built from m, so the reference is given up only after the event has been raised.
  event->machineRouter().addHost(m);
  resd_raise_event(event);
  m->rel_ref(fn);
}

// ---------------------------------------------------------------------------
// 27: a startd announces its shutdown.

void StartdShutdownCommand::do_command() {
  ResMgrMachine* m = resd_peer_machine(peer, "StartdShutdown");
  if (m == nullptr) {
    streamStatus = 0;
    return;
  }
  dprintfx(D_TRANSACTION | D_ALWAYS, "@@@ StartdShutdown machine %s\n", m->name.c_str());
  // The command has no body to read. It goes through the machine's queue, as the reports do,
  // instead of changing the machine here.
  m->queueLocal(new StartdShutdownLocalTransaction(m, ResMgrDaemon::of(*this)));
}

StartdShutdownLocalTransaction::StartdShutdownLocalTransaction(ResMgrMachine* m, ResMgrDaemon* daemon)
    : OutboundTransAction(StartdShutdownCmd, SockStream),
      machine_name(m != nullptr ? m->name : string()),
      daemon(daemon) {}

void StartdShutdownLocalTransaction::do_command() {
  const char* fn = "virtual void StartdShutdownLocalTransaction::do_command()";
  streamStatus = 1;
  ResMgrMachine* m = machineOfUpdate(machine_name, "A startd shutdown", fn);
  if (m == nullptr) return;
  dprintfx(D_TRANSACTION | D_ALWAYS, "@@@ StartdShutdownLocal machine %s\n", m->name.c_str());
  string lock_name = m->lockName();
  // The time stamp, the running flag, the state bit and the state text change under one lock, so a
  // reader holding it never sees half a shutdown.
  MV_WRITE_LOCK(m->machineLock(), lock_name.c_str());
  m->set_time_stamp(static_cast<int>(time(nullptr)));
  m->set_startd_running(0);
  // Clears this one bit and keeps the others, such as RESD_HEARD_FROM.
  m->resd_state &= ~static_cast<unsigned>(RESD_STARTD_UP);
  m->set_startd_state(string("Down"));
  MV_RELEASE_LOCK(m->machineLock(), lock_name.c_str());
  // Only notes that an update is needed; unlike a startd update, this does not wake the forwarding
  // thread itself.
  if (daemon != nullptr) daemon->setNeedUpdate(1);
  dprintfx(D_DAEMON, "Send MVR_MACHINE_DOWN_EVENT for machine %s to all registered processes.\n", m->name.c_str());
  MachineDownRmEvent* event = new MachineDownRmEvent();
  event->machineName(m->name);
  resd_raise_event(event);
  m->rel_ref(fn);
}

// ---------------------------------------------------------------------------
// 22: a schedd comes up and asks for its job key range.

void ScheddResetCommand::do_command() {
  ResMgrMachine* m = resd_peer_machine(peer, "ScheddReset");
  if (m == nullptr) {
    // The schedd waits for an int in any case, so each refusal sends -1 in place of a range start.
    send_ack(-1);
    streamStatus = 0;
    return;
  }
  dprintfx(D_DAEMON, "Got ScheddReset command from %s\n", m->name.c_str());
  dprintfx(D_TRANSACTION, "@@@ ScheddReset machine %s\n", m->name.c_str());
  if (m->schedd_fenced) {
    dprintfx(D_ALWAYS, "ScheddReset command for \"%s\" discarded. Schedd has been fenced.\n", m->name.c_str());
    // A fenced schedd is refused, but the exchange itself is in order: streamStatus only tells
    // whether the -1 was sent.
    streamStatus = send_ack(-1);
    return;
  }
  int number = static_cast<int>(routeFlagNumber(routeFlag()));
  if (number == 0) number = ScheddResetCmd;  // a stream without a word set is the request itself
  ResMgrDaemon* d = ResMgrDaemon::of(*this);
  // Stays negative without a daemon or without a key set for this machine, and the request is then
  // refused. Past that check d is therefore not null, which the code below depends on.
  int start = -1;
  if (d != nullptr) {
    // The guard ends with the block, so the key set lock is not held while the answer goes over
    // the network.
    MV_WRITE_GUARD(d->_job_key_set_manager.lock(), "job_keys");
    JobKeySet* set = d->_job_key_set_manager.getJobKeySet(m->name);
    if (set != nullptr) start = set->jobKeyRangeStart();
  }
  if (start < 0) {
    dprintfx(D_ALWAYS, "Request for job key range for %s failed.\n", m->name.c_str());
    streamStatus = send_ack(-1);
    return;
  }
  // The range start is sent before any state changes: if sending fails, the schedd is not marked
  // as running. No lock is held meanwhile.
  stream->encode();
  streamStatus = xdr_int(stream->xdrs(), &start) && stream->endofrecord(TRUE);
  if (!streamStatus) {
    dprintfx(D_ALWAYS, "Could not send job key range to job manager daemon on %s, errno=%d.\n", m->name.c_str(),
             errno);
    return;
  }
  // The Queues lock comes before the machine lock, as in ScheddShutdownCommand; taking them the
  // other way round in one place could deadlock the two.
  d->lockQueues("ScheddResetCommand::do_command");
  string lock_name = m->lockName();
  MV_WRITE_LOCK(m->machineLock(), lock_name.c_str());
  m->set_schedd_state(scheddRunning);
  // A reset under another command number puts the schedd in the running state but leaves the
  // connected flag as it was.
  if (number == ScheddResetCmd) m->set_connected(1);
  m->schedd_reset(number);
  d->unlockQueues("ScheddResetCommand::do_command");
  MV_RELEASE_LOCK(m->machineLock(), lock_name.c_str());

  // Both locks are released by now. The list has one entry, so the startd information goes to the
  // schedd that asked and to no other.
  Vector<ResMgrMachine*> only;
  only.insert(m);
  d->forwardStartdUpdateInfoToSchedd(only, 0);
}

// ---------------------------------------------------------------------------
// 24: a schedd announces its shutdown.

// The Queues lock is taken only when there is a daemon, which the lock
// analysis cannot follow.
void ScheddShutdownCommand::do_command() NO_THREAD_SAFETY_ANALYSIS {
  ResMgrMachine* m = resd_peer_machine(peer, "ScheddShutdown");
  if (m == nullptr) {
    streamStatus = 0;
    return;
  }
  dprintfx(D_TRANSACTION | D_ALWAYS, "@@@ ScheddShutdown machine %s\n", m->name.c_str());
  ResMgrDaemon* d = ResMgrDaemon::of(*this);
  // Applied right here and not through the machine's queue, so the handler takes both locks
  // itself, Queues first as in ScheddResetCommand.
  if (d != nullptr) d->lockQueues("ScheddShutdownCommand::do_command");
  string lock_name = m->lockName();
  // The guard lasts to the end of the function, so the machine lock is still held when the Queues
  // lock is given back.
  MV_WRITE_GUARD(m->machineLock(), lock_name.c_str());
  m->set_time_stamp(static_cast<int>(time(nullptr)));
  m->set_connected(0);
  // Skipped for a schedd that is not marked up; the time stamp and the connected flag are updated
  // regardless.
  if (m->resd_state & RESD_SCHEDD_UP) m->schedd_down();
  if (d != nullptr) d->unlockQueues("ScheddShutdownCommand::do_command");
}

// ---------------------------------------------------------------------------
// 234: a schedd asks for the startds' names and versions.

void QueryMachineVersionCommand::do_command() {
  const char* fn = "virtual void QueryMachineVersionCommand::do_command()";
  ResMgrMachine* m = resd_peer_machine(peer, "QueryMachineVersion");
  if (m == nullptr) {
    streamStatus = 0;
    return;
  }
  dprintfx(D_DAEMON, "Got QueryMachineVersion command from %s\n", m->name.c_str());
  // The request is empty; the listener skips what is left of its record
  // before the next request (skipping here as well would lose that one).
  streamStatus = 1;
  (void)fn;
  dprintfx(D_DAEMON, "calling forwardStartdUpdateInfoToSchedd to %s\n", m->name.c_str());
  // Without a daemon nothing is forwarded, yet the request still counts as received. Otherwise
  // only the asking schedd is served.
  if (ResMgrDaemon* d = ResMgrDaemon::of(*this)) {
    Vector<ResMgrMachine*> only;
    only.insert(m);
    d->forwardStartdUpdateInfoToSchedd(only, 0);
  }
}

// ---------------------------------------------------------------------------
// 235: a step's eligibility time.

void JobEligibleInboundTransaction::do_command() {
  // Nothing is read in this handler: the daemon gets the stream as it came and decodes the request
  // itself. Without a daemon the request fails unread.
  if (ResMgrDaemon::of(*this) == nullptr) {
    streamStatus = 0;
    return;
  }
  ResMgrDaemon::of(*this)->jobEligibleCommand(*stream);
}

// ---------------------------------------------------------------------------
// 156: may a job's spool move to another schedd?

void MoveSpoolJobsInboundTransaction::do_command() {
  const char* fn = "virtual void MoveSpoolJobsInboundTransaction::do_command()";
  const char* sender = peer != nullptr ? peer->getName().c_str() : "";
  dprintfx(D_SPOOL_MOVE, "MOVE_SPOOL: Receiving movespool from schedd on %s.\n", sender);
  dprintfx(D_TRANSACTION, "@@@ MoveSpoolJobsCmd machine %s\n", sender);

  string job_id, orig_host, target_host;
  stream->decode();
  // The fields are read in the sender's order: job, former host, target host. The chain stops at
  // the first failure, so just one error is logged.
  if (!(streamStatus = stream->route(job_id))) {
    dprintfx(D_ALWAYS, "%s: Error receiving job_id. \n", fn);
  } else if (!(streamStatus = stream->route(orig_host))) {
    dprintfx(D_ALWAYS, "%s: Error receiving orig_schedd_host. \n", fn);
  } else if (!(streamStatus = stream->route(target_host))) {
    dprintfx(D_ALWAYS, "%s: Error receiving schedd_host. \n", fn);
  }
  if (!streamStatus) {
    send_ack(-1);  // the sender waits for an answer
    return;
  }
  int ack;
  ResMgrMachine* orig = findMachine(orig_host, fn);
  // Only a former schedd that is known and not fenced blocks the move. One without a machine
  // object passes, as a fenced one does, and the checks go on to the target and then the job.
  if (orig != nullptr && !orig->schedd_fenced) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is not currently fenced.\n", fn, orig_host.c_str());
    ack = kMoveSpoolFormerNotFenced;
    dprintfx(D_SPOOL_MOVE, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", fn, ack);
  } else {
    // Looked up only once the former schedd has passed; the reference is released at the end of
    // this branch, whichever answer was chosen.
    ResMgrMachine* target = findMachine(target_host, fn);
    if (target == nullptr) {
      dprintfx(D_SPOOL_MOVE, "(MOVE_SPOOL_JOBS): Couldn't find machine object for %s, sending ack = 3.\n",
               target_host.c_str());
      ack = kMoveSpoolNoTargetMachine;
    } else if (target->schedd_fenced) {
      dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is currently fenced.\n", fn, target_host.c_str());
      ack = kMoveSpoolTargetFenced;
      dprintfx(D_SPOOL_MOVE, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", fn, ack);
    } else {
      Job* job =
          ResMgrDaemon::of(*this) != nullptr ? ResMgrDaemon::of(*this)->jobpath.find(&job_id) : nullptr;
      if (job != nullptr) {
        ack = kMoveSpoolJobFound;
        // Only the job's existence matters, so the reference from the lookup is given back at
        // once.
        job->rel_ref(fn);
      } else {
        dprintfx(D_SPOOL_MOVE, "(MOVE_SPOOL_JOBS): Couldn't find job %s. Sending ack = 2.\n", job_id.c_str());
        ack = kMoveSpoolNoSuchJob;
      }
    }
    if (target != nullptr) target->rel_ref(fn);
  }
  if (orig != nullptr) orig->rel_ref(fn);
  // The checks above only choose a value and none returns early, so both references are released
  // and exactly one answer is sent.
  streamStatus = send_ack(ack);
}
