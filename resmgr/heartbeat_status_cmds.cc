// Heartbeat status, verification requests, registered hosts and disabled
// event queues (see heartbeat_status_cmds.h).

#include "resmgr/heartbeat_status_cmds.h"

#include <cerrno>
#include <cstdlib>

#include "lib/config/mv_cluster.h"
#include "lib/config/mv_machine.h"
#include "lib/config/mv_region.h"
#include "lib/job/rm_event.h"
#include "lib/sdo/mv_stream.h"
#include "lib/thread/thread.h"
#include "lib/util/dprintf.h"
#include "resmgr/regmgr_cmds.h"
#include "resmgr/resmgr_daemon.h"
#include "resmgr/resmgr_machine.h"
#include "resmgr/startd_verify.h"

namespace {

// In these four states a startd that does not answer is expected, so a report of "Down" must not
// be taken as a failure.
bool sleepingOrChanging(int power) {
  return power == PowerAutoS3 || power == PowerManualS3 || power == PowerStateW2S || power == PowerStateS2W;
}

// Whether 'sender' manages the region of machine 'm' (read under its lock).
bool managesMachine(const string& sender, MvMachine* m) {
  MvCluster* c = MvConfig::this_cluster;
  if (c == nullptr || sender.length() == 0) return false;
  // The region name is copied under the read lock and looked up after its release, so the machine
  // lock is held only briefly. The lock is taken here, so a caller must not already hold it for
  // write; the report loop calls this before its own write lock.
  string ml = m->lockName();
  MV_READ_LOCK(m->machineLock(), ml.c_str());
  string region = m->get_region();
  MV_RELEASE_LOCK(m->machineLock(), ml.c_str());
  return resd_on_region_manager_list(c->getRegion(region), sender) != 0;
}

// A missing cluster or peer counts as no match, so a request is refused while no configuration is
// in place.
bool isCentralManagerHost(Machine* peer) {
  MvCluster* c = MvConfig::this_cluster;
  if (c == nullptr || peer == nullptr) return false;
  Vector<string>& cms = c->get_cm_list();
  for (int i = 0; i < cms.size(); ++i) {
    if (Machine::nameCompare(cms[i], peer->getName()) == 0) return true;
  }
  return false;
}

// This accepts a host listed for at least one region. Whether it may speak for a particular
// machine is decided later, entry by entry, by managesMachine.
bool isAnyRegionManagerHost(const string& host) {
  MvCluster* c = MvConfig::this_cluster;
  if (c == nullptr) return false;
  for (int i = 0; i < c->regionCount(); ++i) {
    if (resd_on_region_manager_list(c->regionAt(i), host)) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// 206.

void HeartbeatStatusInboundTransaction::do_command() {
  // The report is read, then the sender is checked, then the ack goes out, and only then is the
  // work queued. An answer of 1 therefore means received, not applied: errors inside the buffer
  // turn up later and are only logged.
  ResMgrMachine* m = resd_peer_machine(peer, "HeartbeatStatus");
  if (m == nullptr) {
    send_ack(-1);
    streamStatus = 0;
    return;
  }
  dprintfx(D_TRANSACTION, "@@@ Heartbeat status from regional manager %s\n", m->name.c_str());
  datum* d = read_report_buffer(
      *stream, "HeartbeatStatusInboundTransaction: Cannot receive machine context buffer from regional manager at %s\n",
      m->name.c_str());
  if (d == nullptr) {
    send_ack(-1);
    streamStatus = 0;
    return;
  }
  if (!isAnyRegionManagerHost(m->name)) {
    dprintfx(D_ALWAYS, "HeartbeatStatus: %s is no region manager host; its report is dropped.\n", m->name.c_str());
    free_report_buffer(d);
    // The buffer has been read in full at this point, so the status follows the result of sending
    // the refusal instead of being forced to 0 as in the two exits above.
    streamStatus = send_ack(-1);
    return;
  }
  streamStatus = send_ack(1);
  // Without a delivered ack the report is dropped. No transaction owns the buffer yet, so it has
  // to be freed here.
  if (!streamStatus) {
    dprintfx(D_ALWAYS, "Could not send ack after receiving heartbeat status data, errno=%d.\n", errno);
    free_report_buffer(d);
    return;
  }
  // The buffer passes to the local transaction, which frees it; it must not be touched here
  // afterwards.
  m->queueLocal(new HeartbeatStatusLocalTransaction(m, d));
}

// The report runs on its origin machine's local queue, which may outlive
// the machine object by the report it is running (a machine released by a
// reconfiguration or at the end of the daemon waits in its destructor for
// that report): the report keeps the origin's name, taken while the machine
// is whole, and never uses the machine object itself.
HeartbeatStatusLocalTransaction::HeartbeatStatusLocalTransaction(MvMachine* origin, datum* d)
    : OutboundTransAction(SendHeartbeatStatusCmd, SockStream),
      origin_name(origin != nullptr ? origin->getName() : string()),
      data(d) {}

// This covers a report that is destroyed without having run.
HeartbeatStatusLocalTransaction::~HeartbeatStatusLocalTransaction() { free_report_buffer(data); }

void HeartbeatStatusLocalTransaction::do_command() {
  const char* fn = "virtual void HeartbeatStatusLocalTransaction::do_command()";
  // Success is set before any exit, so a malformed report is logged and dropped without counting
  // as a stream failure.
  streamStatus = 1;
  if (data == nullptr) return;
  const char* origin = origin_name.c_str();
  dprintfx(D_TRANSACTION, "@@@ Heartbeat status local transaction %s\n", origin);
  MvStream s(*data, XDR_DECODE);
  int n = 0;
  // The count comes from the sender and is bounded before it drives the loop. Zero is valid and
  // applies nothing; -1 or 200001 drops the whole report.
  if (!s.route(n) || n < 0 || n > kMaxHeartbeatMachines) {
    dprintfx(D_ALWAYS,
             "HeartbeatStatusInboundTransaction: Failed to decode number of machines from regional manager at %s.\n",
             origin);
    free_report_buffer(data);
    return;
  }
  dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Routed machine count(%d) from regional manager at %s.\n", n,
           origin);
  // Entries follow one another without a length in front, so after a failed decode the start of
  // the next one is unknown and the loop ends. Entries handled before that stay applied.
  for (int i = 0; i < n; ++i) {
    string name;
    if (!s.route(name)) {
      dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Failed to extract machine name(%d) from buffer.\n", i);
      break;
    }
    // The lookup returns a referenced machine or null. Every path through the loop body gives that
    // reference back under the same label, including the one where the machine exists but is not a
    // ResMgrMachine.
    MvMachine* mm = MvMachine::find_machine(name.c_str(), fn);
    ResMgrMachine* m = dynamic_cast<ResMgrMachine*>(mm);
    dprintfx(D_TRANSACTION, "@@@ Heartbeat status for machine %s\n", name.c_str());
    if (m == nullptr || !managesMachine(origin_name, m)) {
      // Read into a scratch machine so that the rest of the buffer stays in step.
      dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: machine %s is not one %s reports for; skipped.\n",
               name.c_str(), origin);
      MvMachine* scratch = new MvMachine();
      // The scratch machine starts with this reference, so the matching rel_ref frees it together
      // with whatever was decoded into it.
      scratch->get_ref(fn);
      Element& e = *scratch;
      // The result is kept until both machines are released, so the failing and the succeeding
      // path share one cleanup.
      int ok = s.route(e);
      scratch->rel_ref(fn);
      if (mm != nullptr) mm->rel_ref(fn);
      if (!ok) {
        dprintfx(D_ALWAYS,
                 "HeartbeatStatusLocalTransaction: Failed to buffer machine context %d from regional manager %s. "
                 "Number of machines %d\n",
                 i, origin, n);
        break;
      }
      continue;
    }
    string ml = m->lockName();
    // The write lock covers the decode and the decision based on it, so no other thread sees the
    // reported state before the up bit has been brought into line with it.
    MV_WRITE_LOCK(m->machineLock(), ml.c_str());
    if (!m->decodeSelf(s, "heartbeat status")) {
      dprintfx(D_ALWAYS,
               "HeartbeatStatusLocalTransaction: Failed to buffer machine context %d from regional manager %s. Number "
               "of machines %d\n",
               i, origin, n);
      MV_RELEASE_LOCK(m->machineLock(), ml.c_str());
      m->rel_ref(fn);
      break;
    }
    dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Routed machine context for %s.\n", name.c_str());
    // decodeSelf has just stored the reported state in the machine, so this tests what the region
    // manager said and not what was known before.
    if (m->get_startd_state() != "Down") {
      dprintfx(D_DAEMON, "Send MVR_MACHINE_UPDATE_ADAPTER_EVENT for machine %s to all registered processes.\n",
               name.c_str());
      MachineUpdateAdapterRmEvent* event = new MachineUpdateAdapterRmEvent();
      event->machineRouter().addHost(m);
      resd_raise_event(event);
    } else {
      int power = m->powerFlagsLocked();
      if (sleepingOrChanging(power)) {
        // The decode has already written "Down" into the state while the up bit is still set. For
        // a sleeping node the state goes back to "Idle" so that both agree: with PowerAutoS3 and
        // the bit set, "Down" becomes "Idle" and no event is raised. A startd that was not up
        // stays "Down".
        if (m->resd_state & RESD_STARTD_UP) {
          dprintfx(D_DAEMON, "Energy: %s: leave %s status as STARTD_UP with power state %d.\n", fn, name.c_str(),
                   power);
          m->set_startd_state(string("Idle"));
        }
      } else {
        m->startd_down();
      }
    }
    MV_RELEASE_LOCK(m->machineLock(), ml.c_str());
    m->rel_ref(fn);
  }
  free_report_buffer(data);
}

// ---------------------------------------------------------------------------
// 50.

void VerifyStartdsInboundTransaction::do_command() {
  const char* fn = "virtual void VerifyStartdsInboundTransaction::do_command()";
  const char* from = peer != nullptr ? peer->getName().c_str() : "";
  // The sender is checked before anything is read. A refusal leaves the request in the stream,
  // which is why the status is set to 0.
  if (!isCentralManagerHost(peer)) {
    dprintfx(D_ALWAYS, "%s: refused from %s: only a central manager asks for startd verification.\n", fn, from);
    streamStatus = 0;
    return;
  }
  int n = 0;
  stream->decode();
  streamStatus = stream->route(n);
  if (!streamStatus) {
    dprintfx(D_ALWAYS, "%s: Cannot receive host list count from %s.\n", fn, from);
    return;
  }
  // An empty request is no error: the status stays at the successful read of the count and no
  // thread is started.
  if (n < 1) return;
  // The names of an oversized request are left unread, so the stream cannot be used further and
  // the status becomes 0.
  if (n > kMaxVerifyStartds) {
    dprintfx(D_ALWAYS, "%s: %d startd names from %s refused.\n", fn, n, from);
    streamStatus = 0;
    return;
  }
  // The table comes with a reference under this method's label. It is given back when a name
  // cannot be read and again at the normal end.
  StartdHostTable* table = newStartdHostTable(fn);
  dprintfx(D_DAEMON, "%s: Receiving %d startd names from CM.\n", fn, n);
  string text;
  for (int i = 0; i < n; ++i) {
    string name;
    streamStatus = stream->route(name);
    if (!streamStatus) {
      dprintfx(D_ALWAYS, "%s: Cannot receive startd host name.\n", fn);
      hashtable_trace_rel_ref(table, fn);
      return;
    }
    table->insert(name, name);
    if (text.length() > 0) text += ", ";
    text += name;
  }
  dprintfx(D_DAEMON, "%s: Received list of startd names from CM: %s\n", fn, text.c_str());
  // The thread's reference is taken before the start, because the thread could finish and release
  // the table before this method goes on. If the start fails, nobody else will return that
  // reference, so it is dropped below in addition to the method's own.
  hashtable_trace_get_ref(table, fn);  // the thread's
  ResMgrDaemon* d = ResMgrDaemon::of(*this);
  if (d == nullptr || d->startStartdVerification(table) < 0) {
    dprintfx(D_ALWAYS, "Cannot start thread for processVerifyStartds.\n");
    hashtable_trace_rel_ref(table, fn);
  }
  hashtable_trace_rel_ref(table, fn);
}

// ---------------------------------------------------------------------------
// 223.

void QueryRegisteredHostsInboundTransaction::do_command() {
  const char* fn = "virtual void QueryRegisteredHostsInboundTransaction::do_command()";
  const char* from = peer != nullptr ? peer->getName().c_str() : "";
  dprintfx(D_TRANSACTION, "@@@ QueryRegisteredHosts transaction received from %s\n", from);
  stream->encode();
  ResMgrDaemon* d = ResMgrDaemon::of(*this);
  if (d == nullptr || !d->configFromDatabase()) {
    // No registered host list to give; the asker, who waits for an
    // answer, is told so with -1.
    dprintfx(D_ALWAYS, "%s: Configuration host %s queried registered machine list but config database is not in use\n",
             fn, from);
    streamStatus = send_ack(-1);
    return;
  }
  Vector<string> hosts;
  // A failed read is only logged. The answer then consists of whatever the list holds plus the
  // configured machines.
  if (MvConfig::getRegisteredHostList(hosts) < 0)
    dprintfx(D_ALWAYS, "%s: The registered hosts cannot be read from the configuration database.\n", fn);
  // The shared pointer keeps this configuration alive during the merge, even if the daemon
  // switches to another one meanwhile.
  std::shared_ptr<const ConfigData> cfg = d->configData();
  if (cfg) {
    std::vector<string> configured = configuredGroupMembers(*cfg);
    for (const string& m : configured) {
      int known = 0;
      // The size is read afresh for each member, so names merged earlier are compared too.
      // Registered a, b and configured b, c give a, b, c and a count of 3.
      for (int i = 0; i < hosts.size() && !known; ++i) known = hosts[i] == m;
      if (known) continue;
      dprintfx(D_DATABASE, "Merging configured host %s to registered hosts\n", m.c_str());
      hosts.insert(m);
    }
  }
  dprintfx(D_DATABASE, "Registered hostlist size =%d\n", hosts.size());
  for (int i = 0; i < hosts.size(); ++i) dprintfx(D_DATABASE, "Found registered host[%d]=%s in list\n", i, hosts[i].c_str());
  // The count is taken after the merge, since the receiver reads exactly that many names.
  int n = hosts.size();
  int ok = stream->route(n);
  for (int i = 0; ok && i < n; ++i) ok = stream->route(hosts[i]);
  if (!ok) {
    dprintfx(D_ALWAYS, "%s: unable to send the registered host list to %s\n", fn, from);
    streamStatus = 0;
    return;
  }
  streamStatus = stream->endofrecord(TRUE);
  if (!streamStatus) dprintfx(D_DAEMON, "%s: unable to send endofrecord\n", fn);
}

std::vector<string> configuredGroupMembers(const ConfigData& config) {
  std::vector<string> out;
  for (const ConfigStanza* g : config.stanzas(CFG_MACHINE_GROUP)) {
    const ConfigValue* members = g->own("machine_list");
    // A group without a member list of its own adds nothing.
    if (members == nullptr) continue;
    for (const string& m : members->asList()) {
      if (config.find(CFG_MACHINE, m.c_str()) == nullptr) continue;  // not a machine of the configuration
      int seen = 0;
      // The comparison binds tighter than the assignment, so this collects whether any earlier
      // name equals the member. The first occurrence fixes a machine's place in the result.
      for (const string& o : out) seen |= o == m;
      if (!seen) out.push_back(m);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// 225.

void EventQueueDisabledInboundTransaction::do_command() {
  const char* fn = "EventQueueDisabledInboundTransaction::do_command()";
  const char* from = peer != nullptr ? peer->getName().c_str() : "";
  dprintfx(D_TRANSACTION, "@@@ EventQueueDisabledInboundTransaction transaction received from %s\n", from);
  stream->decode();
  streamStatus = _scheduler_registration.routeFastPath(*stream);
  if (!streamStatus) {
    dprintfx(D_ALWAYS, "%s: unable to receive scheduler_registration data\n", fn);
    return;
  }
  ResMgrDaemon* d = ResMgrDaemon::of(*this);
  if (d == nullptr) return;
  const string& id = _scheduler_registration.schedulerId();
  // The guard lasts to the end of the method because the registration found below is used through
  // a plain pointer, which is good only while the manager's lock is held.
  MV_WRITE_GUARD(d->_scheduler_registrations.lock(), SchedulerRegistrationManager::lockName());
  SchedulerRegistration* stored = d->_scheduler_registrations.getSchedulerRegistration(id);
  if (stored == nullptr && id.length() > 0) {
    dprintfx(D_ALWAYS,
             "ERROR: EventQueueDisabledInboundTransaction::do_command(): Scheduler registration \"%s\" is not found in "
             "RMD. Possibly, RMD spool is not on NFS.\n",
             id.c_str());
  }
  if (stored != nullptr && peer != nullptr && Machine::nameCompare(stored->schedulerHostname(), peer->getName()) != 0 &&
      !resd_peer_is_local(peer)) {
    // Clearing the pointer turns the refusal into the same silent end as an unknown scheduler: no
    // event is raised and the flag stays.
    dprintfx(D_ALWAYS, "%s: %s is not the host of scheduler %s; refused.\n", fn, from, id.c_str());
    stored = nullptr;
  }
  // A request older than the stored registration speaks of a queue that has since been registered
  // anew: 99 against a stored 100 is ignored, 100 is accepted. The enabled test makes repeated
  // reports harmless, as the first one clears the flag.
  if (stored != nullptr && _scheduler_registration.registrationTime() >= stored->registrationTime() &&
      stored->queueEnabled()) {
    dprintfx(D_ALWAYS,
             "EventQueueDisabledInboundTransaction::do_command(): Starting ResourceMananagerUpRmEvent to re-establish "
             "contact.\n");
    ResourceManagerUpRmEvent* event = new ResourceManagerUpRmEvent();
    event->schedulerId(id);
    // This reference keeps the event alive across the handover, whatever the receiver does with
    // it, until the matching rel_ref.
    event->get_ref(fn);
    // An installed sink receives the event in place of the scheduler's queue.
    if (resd_event_sink != nullptr) {
      resd_event_sink(event);
    } else {
      stored->queueEvent(event, &d->_scheduler_registrations);
    }
    event->rel_ref(fn);
    // The flag is cleared after the handover, so the event is queued while the queue still counts
    // as enabled.
    stored->queueEnabled(0);
    dprintfx(D_ALWAYS,
             "EventQueueDisabledInboundTransaction::do_command(): Event queue for scheduler %s on %s has been "
             "disabled.\n",
             id.c_str(), stored->schedulerHostname().c_str());
  }
}
