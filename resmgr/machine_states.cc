// The state transitions of a machine's schedd, startd and region manager:
// a schedd report compared with the schedd's own view of its state, the
// schedd coming up (reset) or going down, a startd going down, and a region
// manager going down with its machines' startds. Each transition changes
// resd_state, raises the event that registered schedulers receive, and the
// down transitions write an operator-visible RAS record.

#include <ctime>

#include "lib/job/rm_event.h"
#include "lib/job/scheduler_registration.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"
#include "resmgr/resmgr_daemon.h"
#include "resmgr/resmgr_machine.h"
#include "resmgr/scheduler_registrations.h"

namespace {

int now() { return static_cast<int>(time(nullptr)); }

// The daemon's Queues lock, when there is a daemon (the analysis cannot
// follow a lock taken only on one branch).
void lockQueues(const char* caller) NO_THREAD_SAFETY_ANALYSIS {
  if (ResMgrDaemon::theResMgr != nullptr) ResMgrDaemon::theResMgr->lockQueues(caller);
}
// Tests the pointer again, so a lock and its unlock pair up only while theResMgr stays the same
// between them.
void unlockQueues(const char* caller) NO_THREAD_SAFETY_ANALYSIS {
  if (ResMgrDaemon::theResMgr != nullptr) ResMgrDaemon::theResMgr->unlockQueues(caller);
}

}  // namespace

// Decodes a schedd's report into this machine and brings RESD_SCHEDD_UP into line with it. Returns
// the decode result: 0 when the read failed, in which case neither time stamp nor state changes
// here, and nonzero also for a fenced schedd whose report was read and dropped.
int ResMgrMachine::scheddInfo(MvStream& s) {
  const char* fn = "int ResMgrMachine::scheddInfo(MvStream&)";
  dprintfx(D_DAEMON, "SCHEDD update for \"%s\"\n", name.c_str());
  string lock_name = lockName();
  MV_WRITE_LOCK(machineLock(), lock_name.c_str());
  s.decode();
  int rc;
  bool fenced = schedd_fenced != 0;
  if (fenced) {
    // Read and thrown away, so that the stream stays in step.
    MvMachine* scratch = new MvMachine();
    scratch->get_ref(fn);
    rc = s.route(*static_cast<Element*>(scratch));
    scratch->rel_ref(fn);
  } else {
    rc = decodeSelf(s, "schedd");
  }
  if (!rc) {
    dprintfx(D_ALWAYS, "Cannot receive machine from schedd\n");
  } else if (fenced) {
    dprintfx(D_ALWAYS, "SCHEDD update for \"%s\" discarded. Schedd has been fenced.\n", name.c_str());
  } else {
    set_time_stamp(now());
    set_connected(1);
    // 'running' is the schedd's state after the decode, 'up' is what the resource manager last
    // recorded. When they agree there is no transition, and the Queues lock is not needed.
    bool running = scheddStateValue() == scheddRunning;
    bool up = (resd_state & RESD_SCHEDD_UP) != 0;
    if (running != up) {
      // Queues comes before the machine lock: let go, take both, decide
      // again on what is there now.
      MV_RELEASE_LOCK(machineLock(), lock_name.c_str());
      lockQueues("ScheddInfoCommand::do_command");
      MV_WRITE_LOCK(machineLock(), lock_name.c_str());
      // Another thread may have made the transition while the machine lock was free. Then both
      // values agree and neither branch runs, so the event is not raised twice.
      running = scheddStateValue() == scheddRunning;
      up = (resd_state & RESD_SCHEDD_UP) != 0;
      if (!running && up) {
        // This also clears the connected mark set above, so a schedd that reports itself as not
        // running ends up disconnected.
        schedd_down();
      } else if (running && !up) {
        schedd_reset(22);
      }
      unlockQueues("ScheddInfoCommand::do_command");
    }
  }
  MV_RELEASE_LOCK(machineLock(), lock_name.c_str());
  return rc;
}

// Marks the schedd as up, raises the job manager up event and sends the schedd the full list of
// scheduler registrations. The callers here hold the Queues lock, when there is a daemon, and then
// the machine's write lock. Only the log line and the up note depend on the old state; the event
// and the transaction go out on every call.
void ResMgrMachine::schedd_reset(int /*cmd*/) {
  if ((resd_state & RESD_SCHEDD_UP) == 0) {
    dprintfx(D_ALWAYS, "Schedd on machine %s is up\n", name.c_str());
    resd_note_schedd_up(true);
  }
  schedd_state = scheddRunning;
  resd_state |= RESD_SCHEDD_UP;
  set_time_stamp(now());
  if (resd_state & RESD_SEND_ALL_ACTIVE) {
    dprintfx(D_ALWAYS, "New Send All Command not queued for machine %s because one is already active.\n",
             name.c_str());
  } else {
    resd_state |= RESD_SEND_ALL_ACTIVE;
  }

  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  SchedulerRegistrationOutboundTransaction* tx =
      new SchedulerRegistrationOutboundTransaction(SCHEDULER_REGISTRATION_REPLACE);
  if (d != nullptr) {
    // The getter hands out a reference, released once the registration has been added. Adding it
    // before the walk below is what puts it first in the list.
    SchedulerRegistration* mine = d->getMySchedulerRegistration();
    if (mine != nullptr) {
      tx->addSchedulerRegistration(mine);
      mine->rel_ref("SchedulerRegistration* ResMgrDaemon::getMySchedulerRegistration()");
    }
  }
  JobMgrUpRmEvent* event = new JobMgrUpRmEvent();
  event->machineName(name);
  if (d != nullptr) {
    // Held over both the walk and queueEvent, so the list sent to the schedd and the receivers of
    // the event are the same set of registrations.
    MV_WRITE_GUARD(d->_scheduler_registrations.lock(), SchedulerRegistrationManager::lockName());
    ContextList<SchedulerRegistration>& regs = d->_scheduler_registrations.list();
    ContextList<SchedulerRegistration>::cursor_t c = nullptr;
    for (SchedulerRegistration* r = regs.next(c); r != nullptr; r = regs.next(c)) tx->addSchedulerRegistration(r);
    dprintfx(D_DAEMON, "Send MVR_JOB_MGR_UP_EVENT to all registered processes.\n");
    if (resd_event_sink == nullptr) {
      d->_scheduler_registrations.queueEvent(event);
      // Null marks the event as handed over. With a sink installed, or without a daemon, it is
      // still set and is raised below, after the registrations lock has been released.
      event = nullptr;
    }
  } else {
    dprintfx(D_DAEMON, "Send MVR_JOB_MGR_UP_EVENT to all registered processes.\n");
  }
  if (event != nullptr) resd_raise_event(event);

  // The schedd receives the complete list, ours first, replacing its own.
  tx->origin(MV_XactResd);
  tx->destination(MV_XactSchedd);
  queueSchedd(tx);
}

// Notes that the schedd was heard from and connects the machine if it is not connected yet. Only a
// running schedd needs schedd_reset, and so the Queues lock; in the other cases the machine lock
// is enough.
void ResMgrMachine::schedd_up() {
  string lock_name = lockName();
  MV_WRITE_LOCK(machineLock(), lock_name.c_str());
  resd_state |= RESD_HEARD_FROM;
  if ((resd_state & RESD_CONNECTED) == 0) {
    if (scheddStateValue() != scheddRunning) {
      set_connected(1);
    } else {
      MV_RELEASE_LOCK(machineLock(), lock_name.c_str());
      lockQueues("schedd_up");
      MV_WRITE_LOCK(machineLock(), lock_name.c_str());
      // Both conditions are tested again because the machine lock was free in between. If another
      // thread has connected the machine, nothing is left to do; if the schedd stopped running, it
      // is connected without a reset.
      if ((resd_state & RESD_CONNECTED) == 0) {
        set_connected(1);
        if (scheddStateValue() == scheddRunning) schedd_reset(22);
      }
      unlockQueues("schedd_up");
    }
  }
  MV_RELEASE_LOCK(machineLock(), lock_name.c_str());
}

// Does nothing unless the schedd is recorded as up, so repeated calls give one event and one RAS
// record per outage. The flags and the state are changed before the event is raised. scheddInfo
// calls it with the machine's write lock held.
void ResMgrMachine::schedd_down() {
  if ((resd_state & RESD_SCHEDD_UP) == 0) return;
  dprintfx(D_ALWAYS, "Schedd on machine %s is down\n", name.c_str());
  resd_state &= ~static_cast<unsigned>(RESD_SCHEDD_UP);
  resd_note_schedd_up(false);
  set_connected(0);
  schedd_state = scheddDown;
  set_time_stamp(now());
  dprintfx(D_DAEMON, "Send MVR_JOB_MGR_DOWN_EVENT to all registered processes.\n");
  JobMgrDownRmEvent* event = new JobMgrDownRmEvent();
  event->machineName(name);
  resd_raise_event(event);
  string msg;
  dprintfToBuf(msg, D_ALWAYS, "Morv_schedd on machine %s is down.\n", name.c_str());
  resd_ras_record("MV001000", "Morv_schedd", name.c_str(), msg.c_str());
}

// Same pattern as schedd_down: the flag test makes a second call harmless. Unlike there, the
// connected mark and the time stamp are left alone, as they follow the schedd.
void ResMgrMachine::startd_down() {
  if ((resd_state & RESD_STARTD_UP) == 0) return;
  resd_state &= ~static_cast<unsigned>(RESD_STARTD_UP);
  set_startd_state(string("Down"));
  dprintfx(D_ALWAYS, "Startd on machine %s is down\n", name.c_str());
  dprintfx(D_DAEMON, "Send MVR_MACHINE_DOWN_EVENT for machine %s to all registered processes.\n", name.c_str());
  MachineDownRmEvent* event = new MachineDownRmEvent();
  event->value(name);
  resd_raise_event(event);
  string msg;
  dprintfToBuf(msg, D_ALWAYS, "Morv_startd on machine %s is down.\n", name.c_str());
  resd_ras_record("MV001001", "Morv_startd", name.c_str(), msg.c_str());
}

// The log line and the RAS record are written on every call, even when the region has no member
// list. Members whose startd is already down pass through startd_down without another event.
void ResMgrMachine::this_region_manager_down() {
  dprintfx(D_ALWAYS, "Region manager %s is down, mark all the machines reported by this region manager as down.\n",
           name.c_str());
  string msg;
  dprintfToBuf(msg, D_ALWAYS,
               "Region manager %s is down, marking all the machines reported by this region manager as down.\n",
               name.c_str());
  resd_ras_record("MV001003", "Morv_region_mgr", name.c_str(), msg.c_str());
  RegionMembers* r = regionMembers(false);
  if (r == nullptr) return;
  // The list lock is taken before any member's machine lock. Code that takes both must keep this
  // order, or two threads could block each other.
  MV_WRITE_LOCK(r->lock, "machine_list_of_this_region_lock");
  // Read under the list lock, so it stays valid for the whole walk; a null from the cursor ends
  // the walk early.
  int n = r->list.size();
  UiList<ResMgrMachine>::cursor_t c = nullptr;
  for (int i = 0; i < n; ++i) {
    ResMgrMachine* m = r->list.next(c);
    if (m == nullptr) break;
    string lock_name = m->lockName();
    // The guard ends with each pass, so the loop holds one member's lock at a time. startd_down
    // takes no machine lock itself and relies on this one.
    MV_WRITE_GUARD(m->machineLock(), lock_name.c_str());
    m->startd_down();
  }
  MV_RELEASE_LOCK(r->lock, "machine_list_of_this_region_lock");
}
