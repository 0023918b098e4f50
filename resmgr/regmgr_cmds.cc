// Region manager, central manager and master transactions (see
// regmgr_cmds.h).

#include "resmgr/regmgr_cmds.h"

#include <cerrno>
#include <ctime>
#include <mutex>

#include "lib/config/mv_adapter.h"
#include "lib/config/mv_cluster.h"
#include "lib/config/mv_machine.h"
#include "lib/config/mv_region.h"
#include "lib/fwork/net_process.h"
#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "lib/sdo/protocol_versions.h"
#include "lib/util/dprintf.h"
#include "lib/config/config_data.h"
#include "resmgr/resmgr_daemon.h"
#include "resmgr/resmgr_machine.h"

namespace {

// Keeps the resource manager's picture of its region managers, its central manager and the running
// schedds in step with what peers send. Each inbound transaction first settles who the sender is,
// then decodes, then changes shared state. A registration sets a region's active manager and the
// sender's RESD_REGION_MANAGER bit, and later keep-alives are judged against both. The central
// manager's name lives in one variable that the master's transaction sets through resd_cm_change
// and resd_central_manager reads. Region data is touched under region_config_lock, and machine
// locks are taken inside it and held briefly.
std::mutex cm_lock;  // guards cm_name
string cm_name;      // set by a 67; empty: the configuration's first

// The central manager's collector and negotiator ports: the
// configuration's, else the defaults.
int centralManagerPort(const char* keyword, int fallback) {
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  // The shared pointer keeps this configuration alive while the port is read, even if the daemon
  // takes up a new one meanwhile. Without a daemon or a configuration the fallback is returned.
  std::shared_ptr<const ConfigData> cfg = d != nullptr ? d->configData() : nullptr;
  return cfg ? static_cast<int>(cfg->globalInt(keyword, fallback)) : fallback;
}

// Heard-from protocol version of a peer; our own while it is not known, so
// that a peer waiting for an answer gets one.
int peerVersion(InboundTransAction& tx, MvStream* s) {
  // The transaction's own version comes first and the stream's is asked only when that one is
  // negative, meaning not known. If both are negative, the caller sees MV_PROTOCOL_VERSION.
  int v = tx.remoteVersion();
  if (v < 0 && s != nullptr) v = s->peerVersion();
  return v < 0 ? MV_PROTOCOL_VERSION : v;
}

// Resets the adapter heartbeat of every adapter of 'm' that has an address
// and a netmask in 'family'. The caller holds the machine's lock.
void resetAdapters(MvMachine* m, SocketFamily family) {
  int cursor = 0;
  for (MvAdapter* a = m->getFirstAdapter(cursor); a != nullptr; a = m->getNextAdapter(cursor)) {
    // An adapter lacking either value in this family keeps its status, so an adapter configured
    // only for another family is passed over.
    if (a->interfaceAddress(family).length() == 0 || a->interfaceNetmask(family).length() == 0) continue;
    a->setAdapterHeartbeatStatusValue(HB_UNKNOWN);
    // The connection status is worked out again after the heartbeat is set, so that it follows
    // from HB_UNKNOWN and not from the value before.
    a->evaluateAdapterConnectionStatus();
  }
}

}  // namespace

int resd_on_region_manager_list(MvRegion* region, const string& host) {
  if (region == nullptr) return 0;
  Vector<string> list;
  region->get_region_mgr_list(list);
  for (int i = 0; i < list.size(); ++i) {
    // Machine::nameCompare gives 0 for a match, so hosts must not be compared here with plain
    // string equality.
    if (Machine::nameCompare(list[i], host) == 0) return 1;
  }
  return 0;
}

void resd_keep_region_managers(MvCluster* from, MvCluster* to) {
  // The same model on both sides has nothing to carry over, and a null 'from' is the normal case
  // at the first reading.
  if (from == nullptr || to == nullptr || from == to) return;
  for (int i = 0; i < to->regionCount(); ++i) {
    MvRegion* now = to->regionAt(i);
    if (now == nullptr) continue;
    string name;
    now->get_name(name);
    MvRegion* before = from->getRegion(name);
    if (before == nullptr) continue;
    string active;
    before->get_activeRegMgr(active);
    // The check uses the list of the new model, not the old one. If rm3 was active in west and the
    // new list holds only rm5, the region is skipped whole and keeps the interval, retries and
    // version it was just read with.
    if (active.length() == 0 || active == "None" || !resd_on_region_manager_list(now, active)) continue;
    now->set_activeRegMgr(active);
    // Interval and retries come from the old region because the manager announced them, while the
    // port stays the one just read from the configuration.
    now->set_adapterHeartbeat(before->get_adapterHeartbeatInterval(), before->get_adapterHeartbeatRetries(),
                              now->get_adapterHeartbeatPort());
    int version = before->oldestRegMgrVersion();
    // A negative version means none was recorded, and then the new region's own value is left as
    // it is.
    if (version >= 0) now->oldestRegMgrVersion(version);
    dprintfx(D_DAEMON, "%s: region %s keeps its active region manager %s.\n", __PRETTY_FUNCTION__, name.c_str(),
             active.c_str());
  }
}

int resd_peer_is_local(Machine* peer) {
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  // Identity is decided by the machine object, not by name: the peer must be the very object the
  // daemon holds for itself. A null peer or a missing daemon counts as not local.
  return peer != nullptr && d != nullptr && peer == d->getmyMvMachine();
}

MvMachine* resd_central_manager(const char* label) {
  string name;
  {
    // The name is copied under the lock and looked up after it is released, so cm_lock is never
    // held while the machine table is searched.
    std::lock_guard<std::mutex> hold(cm_lock);
    name = cm_name;
  }
  if (name.length() == 0 && MvConfig::this_cluster != nullptr) name = MvConfig::this_cluster->get_primary_cm();
  if (name.length() == 0) return nullptr;
  return MvMachine::find_machine(name.c_str(), label);
}

int resd_cm_change(const string& name) {
  // The lookup comes before any change, so an unknown name returns -1 with both the stored name
  // and the queue destinations untouched.
  MvMachine* m = MvMachine::find_machine(name.c_str(), "resd_cm_change");
  if (m == nullptr) return -1;
  {
    std::lock_guard<std::mutex> hold(cm_lock);
    cm_name = name;
  }
  MvNetProcess* p = MvNetProcess::theMvNetProcess;
  if (p != nullptr) {
    SocketFamily family = MvConfig::this_cluster != nullptr ? MvConfig::this_cluster->internalDaemonSocketFamily()
                                                            : AfInet;
    // Both queues are moved together to the same machine and family and differ only in port.
    // Leaving one out would split collector and negotiator traffic between two hosts.
    p->setQueueDestination(MvNetProcess::COLLECTOR_QUEUE, m, family,
                           centralManagerPort("COLLECTOR_STREAM_PORT", NegotiatorCollectorStreamPort));
    p->setQueueDestination(MvNetProcess::NEGOTIATOR_QUEUE, m, family,
                           centralManagerPort("NEGOTIATOR_STREAM_PORT", NegotiatorPort));
  }
  m->rel_ref("resd_cm_change");  // the table keeps the machine
  return 0;
}

// ---------------------------------------------------------------------------
// 189: a region manager registers for its region.

void RegMgrNotifyCommand::do_command() {
  const char* fn = "virtual void RegMgrNotifyCommand::do_command()";
  dprintfx(D_TRANSACTION, "@@@ RegMgrNotifyCommand\n");
  ResMgrDaemon* d = ResMgrDaemon::of(*this);
  ResMgrMachine* sender = resd_peer_machine(peer, "RegMgrNotifyCmd");
  MvCluster* cluster = MvConfig::this_cluster;
  if (sender == nullptr || d == nullptr || cluster == nullptr) {
    // A zero streamStatus marks the transaction as failed before anything is read from the stream.
    streamStatus = 0;
    return;
  }
  SocketFamily family = cluster->internalDaemonSocketFamily();
  stream->decode();

  MvRegion* received = new MvRegion();
  received->get_ref(fn);
  // The decoder is given an existing region to fill, so the values arrive in 'received' itself.
  // Its reference is dropped on each way out below.
  Element* e = received;
  streamStatus = Element::route_decode(*stream, e);
  if (!streamStatus) {
    dprintfx(D_ALWAYS, "REGION_MGR_NOTIFY: Failed to received region object from machine %s.\n",
             sender->name.c_str());
    received->rel_ref(fn);
    return;
  }
  string region_name;
  received->get_name(region_name);
  dprintfx(D_DAEMON, "REGION_MGR_NOTIFY: Received new region manager %s for region %s.\n", sender->name.c_str(),
           region_name.c_str());

  // Held for write from the lookup until the sender is marked, so that no keep-alive sees the new
  // active manager without its mark, and the region is not swapped under this code. Each early
  // return below must release it.
  MV_WRITE_LOCK(d->region_config_lock, fn);
  MvRegion* region = cluster->getRegion(region_name);
  if (region == nullptr) {
    dprintfx(D_ALWAYS,
             "REGION_MGR_NOTIFY: bad state! Receive REGION_MGR_NOTIFY from machine %s, but there is no region "
             "definition for %s on Resource Manager machine.\n",
             sender->name.c_str(), region_name.c_str());
    MV_RELEASE_LOCK(d->region_config_lock, fn);
    received->rel_ref(fn);
    return;
  }
  // This stands before the first change to the region, so a refused host leaves settings, active
  // manager and state bits alone.
  if (!resd_on_region_manager_list(region, sender->name)) {
    dprintfx(D_ALWAYS, "REGION_MGR_NOTIFY: %s is not a region manager of region %s; the notification is refused.\n",
             sender->name.c_str(), region_name.c_str());
    MV_RELEASE_LOCK(d->region_config_lock, fn);
    received->rel_ref(fn);
    return;
  }

  int interval = received->get_adapterHeartbeatInterval();
  int retries = received->get_adapterHeartbeatRetries();
  dprintfx(D_DAEMON, "REGION_MGR_NOTIFY: region %s : adapter_heartbeat_interval is %d, adapter_heartbeat_retries is %d.\n",
           region_name.c_str(), interval, retries);
  int new_interval = region->get_adapterHeartbeatInterval();
  int new_retries = region->get_adapterHeartbeatRetries();
  // A value equal to the one in place is kept, and a different one is taken if positive, else
  // replaced by the default. With 15 and 3 in place, an announced 0 and -1 give 30 and 2, while 20
  // and 4 are taken as they are.
  if (interval != new_interval) new_interval = interval > 0 ? interval : 30;
  if (retries != new_retries) new_retries = retries > 0 ? retries : 2;
  region->set_adapterHeartbeat(new_interval, new_retries, region->get_adapterHeartbeatPort());

  // The sender becomes active even if another manager is up, so a backup can take over. The test
  // further down compares this new value with the primary, which amounts to asking whether the
  // sender is the primary.
  region->set_activeRegMgr(sender->name);
  string active;
  region->get_activeRegMgr(active);
  Vector<string> managers;
  region->get_region_mgr_list(managers);
  // The first host on the list counts as the primary. An empty list gives an empty name, and the
  // lookup is then skipped.
  string primary = managers.size() > 0 ? managers[0] : string();
  ResMgrMachine* primary_m = nullptr;
  if (primary.length() > 0) {
    MvMachine* pm = MvMachine::find_machine(primary.c_str(), fn);
    primary_m = dynamic_cast<ResMgrMachine*>(pm);
    // The lookup's reference is given back here when the machine is of another type. Otherwise it
    // is held until primary_m is released below.
    if (primary_m == nullptr && pm != nullptr) pm->rel_ref(fn);
  }
  bool primary_up = false;
  if (primary_m != nullptr) {
    string pl = primary_m->lockName();
    // The guard ends with this block. The primary may be the sender itself, whose lock is taken
    // for write below, and holding the read lock until then could block this thread on itself.
    MV_READ_GUARD(primary_m->machineLock(), pl.c_str());
    primary_up = (primary_m->resd_state & RESD_REGION_MANAGER) != 0;
  }
  dprintfx(D_DAEMON, "REGION_MGR_NOTIFY: mvregion(%s:%p) active region mgr(%s), primary region mgr(%s), primary status is %s\n",
           region_name.c_str(), static_cast<void*>(region), active.c_str(), primary.c_str(),
           primary_up ? "UP" : "DOWN");

  // Only a primary already marked up lands here. Its bit and time stamp stay as they are, though
  // the new heartbeat settings and the adapter reset still apply. A backup, or a primary marked
  // down, takes the other branch.
  if (primary_m != nullptr && Machine::nameCompare(active, primary) == 0 && primary_up) {
    dprintfx(D_DAEMON, "REGION_MGR_NOTIFY: region %s: Spurious notification received from %s while active region manager %s is UP.\n",
             region_name.c_str(), sender->name.c_str(), active.c_str());
  } else {
    string sl = sender->lockName();
    MV_WRITE_LOCK(sender->machineLock(), sl.c_str());
    // The bit and the time stamp change under one write lock, so a reader holding the lock never
    // finds a manager marked up with an old stamp.
    sender->resd_state |= RESD_REGION_MANAGER;
    sender->set_regmgr_time_stamp(static_cast<int>(time(nullptr)));
    MV_RELEASE_LOCK(sender->machineLock(), sl.c_str());
    region->set_activeRegMgr(sender->name);
    dprintfx(D_DAEMON,
             "REGION_MGR_NOTIFY: region (%s:%p) adapter_heartbeat_interval is %d, adapter_heartbeat_retries is %d, "
             "active region manager %s is now UP.\n",
             region_name.c_str(), static_cast<void*>(region), region->get_adapterHeartbeatInterval(),
             region->get_adapterHeartbeatRetries(), sender->name.c_str());
  }
  if (primary_m != nullptr) primary_m->rel_ref(fn);
  MV_RELEASE_LOCK(d->region_config_lock, fn);
  received->rel_ref(fn);

  // Every adapter of the region's current machines starts again unknown.
  UiList<MvMachine> machines;
  // The list holds a reference on each machine, dropped at the end of each turn, so machines can
  // be visited after region_config_lock is released.
  MvMachine::machine_list(machines, fn);
  for (MvMachine* m = machines.delete_first(); m != nullptr; m = machines.delete_first()) {
    if (m->isCurrent()) {
      string ml = m->lockName();
      // A read lock is enough to compare the region, so machines of other regions are never locked
      // for write.
      MV_READ_LOCK(m->machineLock(), ml.c_str());
      bool in_region = m->get_region() == region_name;
      MV_RELEASE_LOCK(m->machineLock(), ml.c_str());
      if (in_region) {
        MV_WRITE_GUARD(m->machineLock(), ml.c_str());
        resetAdapters(m, family);
      }
    }
    m->rel_ref(fn);
  }
}

// ---------------------------------------------------------------------------
// 208: a region manager's keep-alive.

void RegMgrInfoInboundTransaction::do_command() {
  const char* fn = "virtual void RegMgrInfoInboundTransaction::do_command()";
  ResMgrDaemon* d = ResMgrDaemon::of(*this);
  ResMgrMachine* sender = resd_peer_machine(peer, "RegionMgrInfo");
  // Refusal is the starting value, and a single path below turns it into 1. An unknown sender or a
  // missing daemon is therefore answered -1 as well.
  int ack = -1;
  if (sender != nullptr && d != nullptr) {
    dprintfx(D_TRANSACTION, "@@@ RegMgrInfo machine %s\n", sender->name.c_str());
    MV_WRITE_LOCK(d->region_config_lock, fn);
    string sl = sender->lockName();
    MV_WRITE_LOCK(sender->machineLock(), sl.c_str());
    // Copied while the machine is locked, because the region lookup happens after that lock is
    // released. A region's lock comes before a machine's in the lock order.
    string region_name = sender->get_region();
    bool marked_down = (sender->resd_state & RESD_REGION_MANAGER) == 0;
    if (marked_down) {
      dprintfx(D_ALWAYS, "REGION_MGR_UPDATE: bad state! the machine %s was marked DOWN. Will send negative ack to recover.\n",
               sender->name.c_str());
    } else {
      dprintfx(D_DAEMON, "REGION_MGR_UPDATE: update timestamp for region manager machine %s\n", sender->name.c_str());
      sender->set_regmgr_time_stamp(static_cast<int>(time(nullptr)));
    }
    MV_RELEASE_LOCK(sender->machineLock(), sl.c_str());
    MvRegion* region = MvConfig::this_cluster != nullptr ? MvConfig::this_cluster->getRegion(region_name) : nullptr;
    string active;
    bool listed = false;
    if (region != nullptr) {
      region->get_activeRegMgr(active);
      // What the decision needs is gathered under the lock, and the messages are written after its
      // release.
      listed = resd_on_region_manager_list(region, sender->name) != 0;
    }
    MV_RELEASE_LOCK(d->region_config_lock, fn);

    // The order decides only which reason is logged, since each of these branches leaves the
    // answer at -1. A null region must be ruled out first, as 'active' is then empty.
    if (region == nullptr || !listed) {
      dprintfx(D_ALWAYS, "%s: Received transaction from %s, which is no region manager of a region \"%s\".\n", fn,
               sender->name.c_str(), region_name.c_str());
    } else if (Machine::nameCompare(active, sender->name) != 0) {
      dprintfx(D_ALWAYS, "%s: Received transaction from %s, but %s is the active region manager for region %s.\n", fn,
               sender->name.c_str(), active.c_str(), region_name.c_str());
    } else if (marked_down) {
      dprintfx(D_ALWAYS,
               "%s: Received transaction from %s for region %s, but the region manager is marked down on that "
               "machine.\n",
               fn, sender->name.c_str(), region_name.c_str());
    } else {
      ack = 1;
    }
  }
  int v = peerVersion(*this, stream);
  // Some protocol versions do not wait for an answer, and for those a refusal shows only in the
  // log. Versions 222 and 230 get nothing, 223 and 232 get the acknowledgement.
  if (regMgrInfoWantsAck(v)) {
    streamStatus = send_ack(ack);
    if (!streamStatus) {
      dprintfx(D_ALWAYS, "%s: Could not send acknowledgement to region manager on %s, errno=%d.\n", fn,
               sender != nullptr ? sender->name.c_str() : "", errno);
    }
  }
}

// ---------------------------------------------------------------------------
// 67: the local master names the new central manager.

void CMnotifyCommand::do_command() {
  const char* fn = "virtual void CMnotifyCommand::do_command()";
  // Checked before decoding, so a name sent by another host is not even read.
  if (!resd_peer_is_local(peer)) {
    dprintfx(D_ALWAYS, "CM_NOTIFY: refused from %s: only the local master names the central manager.\n",
             peer != nullptr ? peer->getName().c_str() : "");
    streamStatus = 0;
    return;
  }
  stream->decode();
  int ok = stream->route(central_manager);
  // An empty name or one starting with a dash is treated like a failed receive, and no lock is
  // taken for it.
  if (ok && (central_manager.length() == 0 || central_manager.c_str()[0] == '-')) ok = 0;
  if (ok) {
    dprintfx(D_TRANSACTION, "@@@ CMnotifyResd cm %s\n", central_manager.c_str());
    dprintfx(D_ALWAYS, "CM_NOTIFY: Received new central manager %s.\n", central_manager.c_str());
    // The framework runs transactions without the configuration lock, so
    // the change takes it for write and gives it back.
    MvNetProcess::lockConfigWrite(fn);
    if (resd_cm_change(central_manager) != 0) {
      dprintfx(D_ALWAYS, "CM_NOTIFY: %s has no machine object; the central manager is unchanged.\n",
               central_manager.c_str());
    }
    MvNetProcess::unlockConfig(fn);
  } else {
    dprintfx(D_ALWAYS, "CM_NOTIFY: Can't receive CM name from master.\n");
  }
  // Reached whether or not the name was received and accepted, but not after a refused peer.
  if (ResMgrDaemon* d = ResMgrDaemon::of(*this)) d->forwardEnergyAwareInfo();
}

// ---------------------------------------------------------------------------
// 14: the running schedds.

void get_active_schedds(Vector<ResMgrMachine*>& out, int mode) {
  const char* fn = "void get_active_schedds(Vector<ResMgrMachine*>&, int)";
  UiList<MvMachine> machines;
  MvMachine::machine_list(machines, fn);
  for (MvMachine* mm = machines.delete_first(); mm != nullptr; mm = machines.delete_first()) {
    // Entries that are not ResMgrMachine objects are skipped, but their reference is still
    // released at the end of the turn.
    ResMgrMachine* m = dynamic_cast<ResMgrMachine*>(mm);
    if (m != nullptr) {
      string ml = m->lockName();
      MV_READ_LOCK(m->machineLock(), ml.c_str());
      bool take;
      if (mode == 0) {
        // All three conditions must hold: a configured host whose schedd is down is left out, and
        // so is a running schedd on a machine no longer in the configuration.
        take = m->isCurrent() && m->get_schedd_host() != 0 && m->scheddStateValue() == scheddRunning;
      } else {
        take = (m->resd_state & RESD_SCHEDD_UP) != 0;
        if (take) dprintfx(D_DAEMON, "%s, schedd daemon on machine %s is running\n", fn, m->name.c_str());
      }
      MV_RELEASE_LOCK(m->machineLock(), ml.c_str());
      if (take) out.insert(m);
    }
    mm->rel_ref(fn);
  }
}

void GetActiveScheddsInboundTransaction::do_command() {
  dprintfx(D_TRANSACTION, "@@@ GetActiveScheddsCmd\n");
  Vector<ResMgrMachine*> list;
  get_active_schedds(list, 0);
  stream->encode();
  for (int i = 0; i < list.size(); ++i) {
    ResMgrMachine* m = list[i];
    string ml = m->lockName();
    MV_READ_LOCK(m->machineLock(), ml.c_str());
    // The name is copied so that the machine's lock is not held while the stream may be waiting
    // for the peer.
    string n = m->name;
    MV_RELEASE_LOCK(m->machineLock(), ml.c_str());
    Element* e = Element::allocate_string(n);
    // A name that fails to go out is logged and the loop goes on, so the ending integer is still
    // attempted.
    if (!stream->route(e)) dprintfx(D_ALWAYS, "Cannot send schedd name %s\n", n.c_str());
    e->deallocate();
  }
  // Sent for an empty list too, which lets the peer tell "no schedds" from an answer still on its
  // way.
  send_ending_integer();
}

// ---------------------------------------------------------------------------
// 193.

void RESDnotifyTxOut::do_command() { streamStatus = stream != nullptr && stream->endofrecord(TRUE); }
