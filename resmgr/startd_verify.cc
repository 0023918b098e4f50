// Startd verification (startd_verify.h) and the daemon's verification
// operations, which run it on the daemon's members.
#include "resmgr/startd_verify.h"

#include <vector>

#include "lib/config/mv_cluster.h"
#include "lib/config/mv_machine.h"
#include "lib/config/mv_region.h"
#include "lib/sdo/mv_stream.h"
#include "lib/sdo/protocol_versions.h"
#include "lib/thread/thread.h"
#include "lib/util/dprintf.h"
#include "resmgr/regmgr_cmds.h"
#include "resmgr/resmgr_daemon.h"
#include "resmgr/resmgr_machine.h"

namespace {

const char kAddOne[] = "virtual void ResMgrDaemon::addStartdToVerify(String&)";
const char kAddList[] =
    "virtual int ResMgrDaemon::addStartdListToVerify(RefcountedHashtable<string, string, hashfunction<string>, "
    "std::equal_to<string> >*, String&)";
const char kForward[] = "void ResMgrDaemon::forwardStartdVerificationRequests()";
const char kProcess[] = "static void ResMgrDaemon::processVerifyStartds(void*)";
const char kHostListCtor[] = "HostListOutboundTransaction::HostListOutboundTransaction()";
const char kHostListDtor[] = "HostListOutboundTransaction::~HostListOutboundTransaction()";

// Copies the keys out, so callers can walk the names while inserting into this or another table. A
// null table gives an empty list, which lets callers pass one without checking.
std::vector<string> namesOf(StartdHostTable* t) {
  std::vector<string> out;
  if (t == nullptr) return out;
  for (auto it = t->begin(); it != t->end(); ++it) out.push_back(it->_key);
  return out;
}

}  // namespace

// The table comes back with one reference held for the caller, who must drop it with
// hashtable_trace_rel_ref.
StartdHostTable* newStartdHostTable(const char* label) {
  StartdHostTable* t = new StartdHostTable();
  hashtable_trace_get_ref(t, label);
  return t;
}

// The wire form is a count followed by that many names. Both come from one snapshot, so the count
// always matches the names that follow. A null table is sent as a count of 0, and the first failed
// route ends the call with 0.
int routeStartdHostTable(MvStream& s, StartdHostTable* table) {
  std::vector<string> names = namesOf(table);
  int count = static_cast<int>(names.size());
  if (!s.route(count)) return 0;
  for (string& n : names)
    if (!s.route(n)) return 0;
  return 1;
}

// ---------------------------------------------------------------------------
// StartdVerifier

StartdVerifier::StartdVerifier(StartdVerifyHost& h, StartdHostTable*& hosts, Semaphore& lock, int& last_time,
                               int& regmgr_requests)
    : host(h),
      startd_verify_lock(lock),
      startd_hosts_to_verify(hosts),
      last_startd_verification_time(last_time),
      verify_requests_from_regmgrs(regmgr_requests),
      region_lock(1, 0, SEM_DEFAULT) {}

// Tables still in the map were never collected by getStartdsToVerify, so the reference taken when
// each was stored is dropped here.
StartdVerifier::~StartdVerifier() {
  for (auto it = region_tables.begin(); it != region_tables.end(); ++it)
    hashtable_trace_rel_ref(it->_value, "StartdVerifier::~StartdVerifier()");
  region_tables.clear();
}

void StartdVerifier::addStartdToVerify(string& name) {
  dprintfx(D_DAEMON, "%s: Adding startd host, %s, to list requesting verification.\n", kAddOne, name.c_str());
  MV_WRITE_GUARD(startd_verify_lock, kAddOne);
  // A null pointer means no startd has asked since the last forwarding. The table is created under
  // the lock because forwardStartdVerificationRequests takes it away and nulls the pointer under
  // the same lock.
  if (startd_hosts_to_verify == nullptr) startd_hosts_to_verify = newStartdHostTable(kAddOne);
  startd_hosts_to_verify->insert(name, name);
}

// The result is 1 whether or not the region is known; for an unknown region nothing is recorded. A
// null table still counts as a request, so the next forwarding pass can be triggered without any
// names.
int StartdVerifier::addStartdListToVerify(StartdHostTable* table, string& region) {
  if (!host.regionExists(region)) {
    dprintfx(D_ALWAYS, "%s: No region object found for region %s.\n", kAddList, region.c_str());
    return 1;
  }
  dprintfx(D_DAEMON, "%s: Region %s requested startd verifications.\n", kAddList, region.c_str());
  if (table != nullptr) {
    MV_WRITE_GUARD(region_lock, "region startd tables");
    StartdHostTable** held = region_tables.find(region);
    if (held == nullptr) {
      // The first table for a region is kept by reference, not copied, and names from later
      // requests are added to it. A caller must therefore not go on changing a table it has passed
      // in. Being handed the very same table again needs no merge.
      hashtable_trace_get_ref(table, kAddList);
      region_tables.insert(region, table);
    } else if (*held != table) {
      for (const string& n : namesOf(table)) (*held)->insert(n, n);
    }
  }
  // The region lock is already released here, so the two locks are not held together. The counter
  // is raised after the names are stored, so a pass that sees the request can also find its table.
  MV_WRITE_LOCK(startd_verify_lock, kAddList);
  ++verify_requests_from_regmgrs;
  MV_RELEASE_LOCK(startd_verify_lock, kAddList);
  return 1;
}

// Removes the table from the map and hands its reference to the caller, who must drop it. A
// request arriving later starts a new table. The result is null when the region has nothing
// waiting.
StartdHostTable* StartdVerifier::getStartdsToVerify(const string& region) {
  MV_WRITE_LOCK(region_lock, "region startd tables");
  StartdHostTable* t = nullptr;
  StartdHostTable** held = region_tables.find(region);
  if (held != nullptr) {
    t = *held;
    region_tables.erase(region);
  }
  MV_RELEASE_LOCK(region_lock, "region startd tables");
  return t;
}

// Works in two stages: under the lock it decides whether to go ahead and detaches the pending
// requests, then with the lock released it merges, forwards and acknowledges. Requests can keep
// arriving during the second stage and wait for the next pass.
void StartdVerifier::forwardStartdVerificationRequests() {
  bool go = false;
  StartdHostTable* merged = nullptr;
  MV_WRITE_LOCK(startd_verify_lock, kForward);
  if (startd_hosts_to_verify != nullptr || verify_requests_from_regmgrs >= 1) {
    int now = static_cast<int>(host.now());
    // A time of -1 means no pass has been timed yet, so the first call with work pending only
    // starts the clock. If that call comes at second 100, calls up to 104 still wait, and one at
    // 105 goes ahead because the difference, 5, exceeds 4. This lets requests gather into one
    // batch.
    if (last_startd_verification_time == -1) {
      dprintfx(D_DAEMON,
               "%s: Wait for threshhold to be  met before forwarding first startd verification requests to "
               "schedds.\n",
               kForward);
      last_startd_verification_time = now;
    } else if (now - last_startd_verification_time <= 4) {
      dprintfx(D_DAEMON, "%s: Threshhold not met for forwarding startd verification requests to schedds.\n",
               kForward);
    } else {
      dprintfx(D_DAEMON, "%s: Threshhold met for forwarding startd verification requests to schedds.\n", kForward);
      last_startd_verification_time = now;
      // The table's reference moves to the local variable, which makes this call responsible for
      // releasing it. Nulling the shared pointer makes the next addStartdToVerify start a fresh
      // table.
      merged = startd_hosts_to_verify;
      startd_hosts_to_verify = nullptr;
      go = merged != nullptr;
      if (verify_requests_from_regmgrs > 0) {
        verify_requests_from_regmgrs = 0;
        go = true;
      }
    }
  }
  MV_RELEASE_LOCK(startd_verify_lock, kForward);
  if (!go) return;

  Vector<string> schedds;
  host.activeSchedds(schedds);
  if (schedds.size() == 0) {
    if (merged != nullptr) hashtable_trace_rel_ref(merged, kForward);
    return;
  }
  // These names are taken before the region tables are merged in. Only startds that asked for
  // themselves are acknowledged individually; the others are answered through their region.
  std::vector<string> startds;
  if (merged == nullptr) merged = newStartdHostTable(kForward);
  else startds = namesOf(merged);

  Vector<string> region_names;
  host.regionNames(region_names);
  std::vector<std::pair<string, StartdHostTable*> > regions;
  for (int i = 0; i < region_names.size(); ++i) {
    StartdHostTable* t = getStartdsToVerify(region_names[i]);
    if (t == nullptr) continue;
    // The names are copied into the merged list while the region's own table stays as it was,
    // because it is passed along with that region's acknowledgment below.
    for (const string& n : namesOf(t)) merged->insert(n, n);
    regions.push_back(std::make_pair(region_names[i], t));
  }
  // A region may have asked with an empty table. Then there is nothing to forward, but the region
  // is still acknowledged.
  if (merged->size() > 0) {
    for (int i = 0; i < schedds.size(); ++i) {
      dprintfx(D_DAEMON, "%s: Forwarding startd verification requests to schedd on machine %s.\n", kForward,
               schedds[i].c_str());
      host.forwardToSchedd(schedds[i], merged);
    }
  }
  // The forwarding transactions take their own references in the constructor, so the table lives
  // on until the last of them is destroyed.
  hashtable_trace_rel_ref(merged, kForward);
  for (const string& s : startds) {
    dprintfx(D_DAEMON, "%s: Queuing verification acknowledgment to startd on machine %s.\n", kForward, s.c_str());
    host.ackStartd(s);
  }
  for (auto& r : regions) {
    dprintfx(D_DAEMON, "%s: Queuing verification acknowledgment to region manager for region %s.\n", kForward,
             r.first.c_str());
    host.ackRegionManager(r.first, r.second);
    hashtable_trace_rel_ref(r.second, kForward);
  }
}

// Takes over the caller's reference to hosts and drops it on both paths that use the table. When
// this daemon has no region every startd is contacted directly; otherwise the names are grouped by
// region and each group goes through its region manager where possible.
void StartdVerifier::processVerifyStartds(StartdHostTable* hosts) {
  if (hosts == nullptr) {
    dprintfx(D_ALWAYS, "%s: Recieved NULL hosts.\n", kProcess);
    return;
  }
  if (host.ownRegion().length() == 0) {
    host.verifyStartdsDirectly(hosts);
    hashtable_trace_rel_ref(hosts, kProcess);
    return;
  }
  std::vector<std::pair<string, StartdHostTable*> > by_region;
  for (const string& name : namesOf(hosts)) {
    string region;
    // A host that is not a known machine, or whose region is not configured, joins no group, so
    // nothing is queued for it.
    if (!host.machineRegion(name, region)) continue;
    StartdHostTable* t = nullptr;
    for (auto& r : by_region)
      if (r.first == region) t = r.second;
    if (t == nullptr) {
      t = newStartdHostTable(kProcess);
      by_region.push_back(std::make_pair(region, t));
    }
    dprintfx(D_DAEMON, "%s: Send verify for machine %s to region %s.\n", kProcess, name.c_str(), region.c_str());
    t->insert(name, name);
  }
  for (auto& r : by_region) {
    const string& region = r.first;
    string mgr = host.activeRegionManager(region);
    // Direct contact is the default. It is given up only when a manager is active, its machine is
    // known and its version is at least kFirstVersionRegMgrVerify; the -1 below stands until a
    // version has been read.
    bool direct = true;
    int version = -1;
    if (mgr.length() == 0 || mgr == "None") {
      dprintfx(D_ALWAYS, "%s: No region manager is active for region %s.\n", kProcess, region.c_str());
    } else if (!host.machineVersion(mgr, version)) {
      dprintfx(D_ALWAYS, "%s: Unable to get machine %s for region %s.\n", kProcess, mgr.c_str(), region.c_str());
    } else if (version < kFirstVersionRegMgrVerify) {
      dprintfx(D_DAEMON, "%s: Machine %s for region %s is on an earlier protocol version.\n", kProcess, mgr.c_str(),
               region.c_str());
    } else {
      direct = false;
    }
    if (direct) {
      dprintfx(D_DAEMON, "%s: Queueing verify transactions directly to the Startds of region %s.\n", kProcess,
               region.c_str());
      host.verifyStartdsDirectly(r.second);
    } else {
      dprintfx(D_DAEMON, "%s: Queueing verify to region %s.\n", kProcess, region.c_str());
      host.verifyToRegionManager(region, r.second);
    }
    hashtable_trace_rel_ref(r.second, kProcess);
  }
  hashtable_trace_rel_ref(hosts, kProcess);
}

// ---------------------------------------------------------------------------
// Transactions

HostListOutboundTransaction::HostListOutboundTransaction(AllCommands number, int to, StartdHostTable* table,
                                                         const char* what, bool reply)
    : OutboundTransAction(number, SockStream), _table(table), _what(what), _reply(reply) {
  // The transaction holds its own reference, so whoever queues it can release the table at once,
  // and several transactions can share one table.
  if (_table != nullptr) hashtable_trace_get_ref(_table, kHostListCtor);
  origin(MV_XactResd);
  destination(to);
}

HostListOutboundTransaction::~HostListOutboundTransaction() {
  if (_table != nullptr) hashtable_trace_rel_ref(_table, kHostListDtor);
}

void HostListOutboundTransaction::set_thread_control() { Thread::loseControl(); }

// Sends the list as one record. Where a reply is expected, the stream is turned round and one
// integer is read; its value is not examined, only whether it arrived. The outcome becomes the
// stream status.
void HostListOutboundTransaction::do_command() {
  MvStream& s = *stream;
  s.encode();
  int ok = routeStartdHostTable(s, _table) && s.endofrecord(TRUE);
  if (ok && _reply) {
    int answer = 0;
    s.decode();
    ok = s.route(answer);
    s.skiprecord();
  }
  if (!ok) dprintfx(D_ALWAYS, "%s: unable to send %s\n", __PRETTY_FUNCTION__, _what);
  setStreamStatus(ok);
}

// The table decides the whole exchange. With one, the acknowledgment goes to a region manager and
// a reply is read; without one, it goes to a startd as an empty list and no reply is awaited.
StartdVerifyAckOutboundTransaction::StartdVerifyAckOutboundTransaction(StartdHostTable* table)
    : HostListOutboundTransaction(StartdVerifyAckCmd, table != nullptr ? MV_XactRegMgr : MV_XactStartd, table,
                                  "the startd verification acknowledgment", table != nullptr) {}

VerifyJobsOutboundTransaction::VerifyJobsOutboundTransaction(StartdHostTable* table)
    : HostListOutboundTransaction(VerifyStartdCmd, MV_XactRegMgr, table, "the startds to verify") {}

ForwardStartdVerifyOutboundTransaction::ForwardStartdVerifyOutboundTransaction(StartdHostTable* table)
    : HostListOutboundTransaction(StartdVerifyNeededCmd, MV_XactSchedd, table,
                                  "the startd verification requests") {}

// ---------------------------------------------------------------------------
// The daemon's verification operations.

namespace {

MvRegion* regionNamed(const string& name) {
  MvCluster* c = MvConfig::this_cluster;
  return c != nullptr ? c->getRegion(name) : nullptr;
}

// Connects StartdVerifier to the live daemon: regions come from the cluster configuration,
// machines from the machine table, and outgoing work goes to the machines' transaction queues. The
// verifier's own logic touches these only through this interface.
class DaemonVerifyHost : public StartdVerifyHost {
 public:
  explicit DaemonVerifyHost(ResMgrDaemon& daemon) : daemon(daemon) {}

  bool regionExists(const string& region) override { return regionNamed(region) != nullptr; }

  void regionNames(Vector<string>& out) override {
    MvCluster* c = MvConfig::this_cluster;
    for (int i = 0; c != nullptr && i < c->regionCount(); ++i) {
      string name;
      if (MvRegion* r = c->regionAt(i)) r->get_name(name);
      out.insert(name);
    }
  }

  void activeSchedds(Vector<string>& out) override {
    // The lambda captures nothing, so the output vector travels through the untyped argument and
    // is cast back inside.
    resd_for_each_active_schedd(
        [](ResMgrMachine* m, void* v) { static_cast<Vector<string>*>(v)->insert(m->Machine::getName()); },
        &out);
  }

  void forwardToSchedd(const string& schedd, StartdHostTable* merged) override {
    queue(schedd, new ForwardStartdVerifyOutboundTransaction(merged), &Machine::queueSchedd);
  }

  void ackStartd(const string& host) override {
    queue(host, new StartdVerifyAckOutboundTransaction(nullptr), &Machine::queueStartd);
  }

  // The framework has no region manager queue yet: the acknowledgement is
  // logged and dropped.
  void ackRegionManager(const string& region, StartdHostTable*) override {
    dprintfx(D_ALWAYS, "%s: no region manager queue for region %s; acknowledgment dropped.\n", __PRETTY_FUNCTION__,
             region.c_str());
  }

  string ownRegion() override {
    ResMgrMachine* me = daemon.getmyMvMachine();
    // An empty name when the daemon has no machine record; processVerifyStartds treats it the same
    // as having no region.
    return me ? me->get_region() : string();
  }

  bool machineRegion(const string& host, string& region) override {
    MvMachine* m = MvMachine::find_machine(host.c_str(), kProcess);
    if (m == nullptr) return false;
    // The region is copied out before the reference from find_machine is dropped. It may be filled
    // in even when the result is false, so callers must go by the return value.
    region = m->get_region();
    m->rel_ref(kProcess);
    return regionNamed(region) != nullptr;
  }

  string activeRegionManager(const string& region) override {
    string mgr;
    if (MvRegion* r = regionNamed(region)) r->get_activeRegMgr(mgr);
    return mgr;
  }

  bool machineVersion(const string& machine, int& version) override {
    MvMachine* m = MvMachine::find_machine(machine.c_str(), kProcess);
    if (m == nullptr) return false;
    version = m->getLastKnownVersion();
    m->rel_ref(kProcess);
    return true;
  }

  void verifyToRegionManager(const string& region, StartdHostTable* table) override {
    dprintfx(D_ALWAYS, "%s: no region manager queue for region %s; its startds are verified directly.\n",
             __PRETTY_FUNCTION__, region.c_str());
    verifyStartdsDirectly(table);
  }

  // One verify command (50) naming the startd itself to each startd.
  void verifyStartdsDirectly(StartdHostTable* table) override {
    for (const string& name : namesOf(table)) {
      // Each startd gets a table holding only its own name, so it never receives the names of the
      // others.
      StartdHostTable* own = newStartdHostTable(kProcess);
      own->insert(name, name);
      VerifyJobsOutboundTransaction* tx = new VerifyJobsOutboundTransaction(own);
      // The constructor addresses the command to a region manager; here it goes to the startd
      // itself, so the destination is changed before queueing.
      tx->destination(MV_XactStartd);
      hashtable_trace_rel_ref(own, kProcess);
      queue(name, tx, &Machine::queueStartd);
    }
  }

 private:
  // The member pointer selects which of the machine's queues receives the transaction. The machine
  // is held by reference only for the duration of that call.
  void queue(const string& name, OutboundTransAction* tx, int (Machine::*how)(OutboundTransAction*)) {
    MvMachine* m = MvMachine::find_machine(name.c_str(), kForward);
    if (m == nullptr) {
      dprintfx(D_ALWAYS, "%s: no machine %s; transaction %d dropped.\n", __PRETTY_FUNCTION__, name.c_str(),
               tx->commandNumber());
      // The transaction is discarded through its reference count: one reference is taken and
      // dropped again, so it is not left behind when there is no queue to take it.
      tx->get_ref();
      tx->rel_ref();
      return;
    }
    (m->*how)(tx);
    m->rel_ref(kForward);
  }

  ResMgrDaemon& daemon;
};

// What the verification thread is given: the verifier and the table's
// reference.
struct VerifyJob {
  // Not owned by the job: the verifier belongs to the daemon and must outlive the thread.
  StartdVerifier* verifier;
  StartdHostTable* hosts;
};

}  // namespace

std::unique_ptr<StartdVerifyHost> newDaemonVerifyHost(ResMgrDaemon& daemon) {
  return std::unique_ptr<StartdVerifyHost>(new DaemonVerifyHost(daemon));
}

void ResMgrDaemon::addStartdToVerify(string& host) { startd_verifier->addStartdToVerify(host); }

int ResMgrDaemon::addStartdListToVerify(HostTable* table, string& region) {
  return startd_verifier->addStartdListToVerify(table, region);
}

void ResMgrDaemon::forwardStartdVerificationRequests() {
  startd_verifier->forwardStartdVerificationRequests();
}

// On success the job and the reference to hosts pass to the new thread. On failure the job is
// deleted and -1 returned, and the reference to hosts stays with the caller.
int ResMgrDaemon::startStartdVerification(HostTable* hosts) {
  VerifyJob* job = new VerifyJob{startd_verifier.get(), hosts};
  if (Thread::start(&ResMgrDaemon::processVerifyStartds, job, 0, "ResMgrDaemon::processVerifyStartds") < 0) {
    delete job;
    return -1;
  }
  return 0;
}

void ResMgrDaemon::processVerifyStartds(void* arg) {
  // The job is freed when this function returns; the table's reference is dropped separately,
  // inside the verifier.
  std::unique_ptr<VerifyJob> job(static_cast<VerifyJob*>(arg));
  job->verifier->processVerifyStartds(job->hosts);
}

// ---------------------------------------------------------------------------
// 263 in.

namespace {

const int kMaxVerifyNeeded = 200000;

// The region whose manager list names 'host', or an empty name.
string regionManagedBy(const string& host) {
  MvCluster* c = MvConfig::this_cluster;
  for (int i = 0; c != nullptr && i < c->regionCount(); ++i) {
    MvRegion* r = c->regionAt(i);
    // The first match in configuration order wins, so a host listed for several regions is taken
    // to speak for the earliest one.
    if (r == nullptr || !resd_on_region_manager_list(r, host)) continue;
    string name;
    r->get_name(name);
    return name;
  }
  return string();
}

}  // namespace

// Reads the whole list before deciding what it means. If the sender is on a region's manager list,
// the names are recorded for that region; otherwise they are ignored and only the sender's own
// name is recorded.
void StartdVerifyNeededInboundTransaction::do_command() {
  const char* fn = "virtual void StartdVerifyNeededInboundTransaction::do_command()";
  ResMgrDaemon* d = ResMgrDaemon::of(*this);
  if (peer == nullptr || d == nullptr) {
    streamStatus = 0;
    return;
  }
  string from = peer->getName();
  int n = 0;
  stream->decode();
  streamStatus = stream->route(n);
  // The count is checked before any name is read: -1 or 200001 is refused, while 0 is accepted and
  // gives an empty table.
  if (!streamStatus || n < 0 || n > kMaxVerifyNeeded) {
    dprintfx(D_ALWAYS, "%s: Cannot receive the startd list from %s.\n", fn, from.c_str());
    streamStatus = 0;
    return;
  }
  StartdHostTable* table = newStartdHostTable(fn);
  for (int i = 0; i < n; ++i) {
    string name;
    if (!stream->route(name)) {
      dprintfx(D_ALWAYS, "%s: Cannot receive startd host name from %s.\n", fn, from.c_str());
      // A list that breaks off part way is dropped as a whole, so no partial request reaches the
      // verifier.
      hashtable_trace_rel_ref(table, fn);
      streamStatus = 0;
      return;
    }
    table->insert(name, name);
  }
  stream->skiprecord();
  string region = regionManagedBy(from);
  if (region.length() > 0) {
    d->addStartdListToVerify(table, region);
  } else {
    // A startd is verified only for itself.
    d->addStartdToVerify(from);
  }
  // Drops only this function's reference. If addStartdListToVerify kept the table for a region, it
  // holds one of its own.
  hashtable_trace_rel_ref(table, fn);
}
