// The master's side of manager failover: the three roles built at each
// parameter step, the hand-back of an active alternate's role at a
// reconfiguration, and what the roles ask of the master.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/config/config_data.h"
#include "lib/fwork/machine.h"
#include "lib/fwork/machine_queue.h"
#include "lib/util/dprintf.h"
#include "lib/util/ras.h"
#include "master/error_log.h"
#include "master/failover_host.h"
#include "master/failover_transactions.h"
#include "master/master.h"

namespace {

// Carries out for the three manager roles what they need from the master: starting and stopping
// the manager daemon, sending heartbeats, requests and notices, and recording the last known
// manager in a file. A role's build passes it the host list and heartbeat times of the current
// settings and returns bits for MachineType; the central manager's build also refreshes the peer
// index and the notice cluster that the roles share. The role kind is the index into the slots,
// record files, roles and timers. The daemon table is the master's own, so access to it here takes
// the same locks in the same order as the master's code.
const int kSlot[RoleKinds] = {CM, RESD, REGMGR};
const char* const kRecordFile[RoleKinds] = {"Morv_CM", "Morv_RESD", "Morv_RegMgr"};

time_t wallClock() { return time(nullptr); }

}  // namespace

MasterFailover* Master::failover() {
  if (failover_ == nullptr) failover_ = new MasterFailover(this);
  return failover_;
}

// Only sets flags and clears none. An alternate that is active as resource manager gets runs[RESD]
// = 1 even where the settings gave 0; with a 0 there, startStopReconfig would stop the daemon it
// has taken over.
void Master::failoverDaemons(int runs[MAX_DAEMON_COUNT]) {
  for (int k = 0; k < RoleKinds; ++k) {
    if (failover()->role(static_cast<RoleKind>(k)).state() == RoleActive) runs[kSlot[k]] = 1;
  }
}

void Master::cmr_init() {
  // The bits are ORed in, so the three init steps add to one another in MachineType. The state
  // copied next is kept current between builds by roleStateChanged.
  MachineType |= failover()->build(CentralManagerRole);
  CM_state = failover()->role(CentralManagerRole).state();
}
void Master::resdr_init() {
  MachineType |= failover()->build(ResourceManagerRole);
  RESD_state = failover()->role(ResourceManagerRole).state();
}
void Master::regmgrr_init() {
  MachineType |= failover()->build(RegionManagerRole);
  RegMgr_state = failover()->role(RegionManagerRole).state();
}

// At a reconfiguration an active alternate yields to the primary, but only
// to one that has been heard within the time-out.
void Master::exit_CM_state(int i) { failover()->role(CentralManagerRole).yieldTo(i, true); }
void Master::exit_RESD_state(int i) { failover()->role(ResourceManagerRole).yieldTo(i, true); }
void Master::exit_RegMgr_state(int i) { failover()->role(RegionManagerRole).yieldTo(i, true); }

// Roles are created before their timers because each timer keeps a plain pointer to its role. The
// timers are not started here but in the first build.
MasterFailover::MasterFailover(Master* m) : master(m) {
  for (int k = 0; k < RoleKinds; ++k) {
    roles[k].reset(new FailoverRole(static_cast<RoleKind>(k), this, wallClock));
    timers[k].reset(new FailoverTimer(roles[k].get()));
  }
}

MasterFailover::~MasterFailover() {
  // Timers go first, since they point at the roles; the notifier and the workers are stopped next,
  // before the queue references are dropped.
  for (auto& t : timers) t.reset();
  notifier_.stop();
  workers_.stop();
  for (MachineQueue*& q : local_queues) {
    if (q != nullptr) q->rel_ref("MasterFailover");
    q = nullptr;
  }
}

namespace {

// Gives 0 for a program without a configured port, which queueLocalDaemon takes as a reason not to
// send.
int daemonPort(const MasterSettings& s, const char* program) {
  for (const MasterSettings::Port& p : s.daemon_ports) {
    if (std::strcmp(p.daemon, program) == 0) return p.port;
  }
  return 0;
}

}  // namespace

// Sends a transaction to a daemon of this machine, provided the table has a record for its slot.
// The queue is kept per slot and reused by later calls. The table lock is released before
// local_lock is taken, so the two are not held together.
void MasterFailover::queueLocalDaemon(int slot, const char* program, OutboundTransAction* tx) {
  std::shared_ptr<const MasterSettings> s = master->settings();
  Machine* local = master->getLocalMachine();
  int port = s ? daemonPort(*s, program) : 0;
  MV_READ_LOCK(master->daemon_list_lock, "daemon_list_lock");
  bool runs = master->daemon_processes[slot] != nullptr;
  MV_RELEASE_LOCK(master->daemon_list_lock, "daemon_list_lock");
  if (!runs || port <= 0 || local == nullptr) {
    // Taking and dropping a reference gives up a transaction that will not be queued; the caller
    // passes it in without holding one.
    tx->get_ref();
    tx->rel_ref();
    return;
  }
  MachineQueue* q;
  {
    std::lock_guard<std::mutex> hold(local_lock);
    // A changed port needs a new queue: if the slot's queue was made for 5000 and the settings now
    // say 5001, the old one is released and another is made for 5001.
    if (local_queues[slot] == nullptr || local_queues[slot]->port() != port) {
      if (local_queues[slot] != nullptr) local_queues[slot]->rel_ref("MasterFailover");
      local_queues[slot] = new MachineQueue(AfInet, local->getAddress(), port, SockStream);
      local_queues[slot]->get_ref("MasterFailover");
    }
    q = local_queues[slot];
    // This extra reference keeps the queue alive after local_lock is released, when another thread
    // may replace it in the slot.
    q->get_ref("MasterFailover::queueLocalDaemon");
  }
  tx->get_ref();
  q->enqueue(tx, local);
  tx->rel_ref();
  q->rel_ref("MasterFailover::queueLocalDaemon");
}

// Leaves the workers running; the destructor stops them.
void MasterFailover::stopTimers() {
  for (auto& t : timers) t->update_interval(0);
  notifier_.stop();
}

// Fills a new NoticeCluster completely before handing it to the notifier, so that no half-filled
// list is seen. machines and machine_region run in parallel: entry i of both belongs to the same
// machine.
void MasterFailover::buildNoticeCluster() {
  std::shared_ptr<const ConfigData> cfg = master->configData();
  std::shared_ptr<const MasterSettings> s = master->settings();
  if (!cfg || !s) return;
  auto c = std::make_shared<NoticeCluster>();
  c->cm_list = s->cm_list;
  c->resd_list = s->resd_list;
  for (const string& name : cfg->machineNames()) {
    c->machines.push_back(name);
    c->machine_region.push_back(cfg->getString(CFG_MACHINE, name.c_str(), "region"));
  }
  for (const ConfigStanza* r : cfg->stanzas(CFG_REGION)) {
    // The default stanza supplies values for the others and is no region itself.
    if (std::strcmp(r->name().c_str(), ConfigData::kDefaultName) == 0) continue;
    NoticeRegion region;
    region.name = r->name();
    region.managers = cfg->getList(CFG_REGION, r->name().c_str(), "region_mgr_list");
    c->regions.push_back(region);
  }
  if (s->has_region) c->my_region = cfg->getString(CFG_MACHINE, s->machine.c_str(), "region");
  notifier_.setCluster(c);
  // Without these keywords the wait is 60 seconds and the limit 8 threads.
  notifier_.setWaitSeconds(static_cast<int>(cfg->globalInt("FAILOVER_NOTIFY_WAIT", 60)));
  workers_.setLimit(static_cast<int>(cfg->globalInt("FAILOVER_NOTIFY_THREADS", 8)));
}

// Runs for each role at a parameter step, so whatever may happen only once is guarded by a flag.
// Without settings it returns 0, which adds no bits to MachineType.
int MasterFailover::build(RoleKind k) {
  std::shared_ptr<const MasterSettings> s = master->settings();
  if (!s) return 0;
  // This host speaks from the address its peers know it by, so that they
  // can tell the masters of a simulation on one machine apart.
  if (s->machine_address.length() > 0) MachineQueue::setSourceAddress(s->machine_address);
  // The first call starts the timers of all three roles, whichever role it was made for; later
  // calls must not start them again.
  if (!timers_started) {
    timers_started = true;
    const char* names[RoleKinds] = {"CMRTimer", "RESDRTimer", "RegMgrRTimer"};
    for (int i = 0; i < RoleKinds; ++i) timers[i]->start(names[i]);
  }
  // The peer index and the notice cluster serve all roles, so they are rebuilt for one role only
  // and not three times.
  if (k == CentralManagerRole) {
    indexPeers();
    buildNoticeCluster();
  }
  // Removes the record left from before this build; the file then stays absent until
  // lastKnownChanged writes a name.
  unlink(recordPath(s->log_dir, k).c_str());
  const std::vector<string>& list = k == CentralManagerRole ? s->cm_list
                                    : k == ResourceManagerRole ? s->resd_list
                                                               : s->regmgr_list;
  // The last argument is true for the central and resource manager roles; for the region role it
  // depends on the machine having a region.
  int bits = roles[k]->build(list, s->machine, k != RegionManagerRole || s->has_region);
  Heartbeat h = failoverHeartbeat(s->heartbeat_interval, s->heartbeat_retries);
  roles[k]->setHeartbeat(h.interval, h.timeout);
  // Made once, when a role on this host first has a state other than RoleNone. It becomes the
  // default module that rasDown fetches, and its path keeps the log directory of that moment.
  if (roles[k]->state() != RoleNone && !ras_ready) {
    ras_ready = true;
    string dir = s->log_dir;
    string path = dir + "/MASTER.RAS";
    RASModule* ras = new RASModule(path.c_str(), 10, 0, "", "", "a");
    ras->setDefRASModule();
  }
  return bits;
}

string MasterFailover::recordPath(const string& dir, RoleKind k) {
  string p = dir;
  p += "/";
  p += kRecordFile[k];
  return p;
}

// Writes the name to a temporary file and renames it over the record, so a reader finds either the
// old name or the new one in full. A short write counts as a failure; on failure the temporary
// file is removed and the old record stays.
int MasterFailover::writeRecord(const string& dir, RoleKind k, const string& name) {
  string path = recordPath(dir, k);
  string tmp = path + ".tmp";
  // O_TRUNC clears what an interrupted write may have left, and O_CLOEXEC closes the descriptor
  // when a child process executes its program.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  ssize_t n = write(fd, name.c_str(), name.length());
  // The data must reach the disk before the rename, or a crash could leave the record name on an
  // empty file.
  bool ok = n == static_cast<ssize_t>(name.length()) && fsync(fd) == 0;
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

// The index is filled without names_lock and then moved in under it, so lookups do not wait for
// the walk over the peers.
void MasterFailover::indexPeers() {
  MachineNameIndex fresh;
  master->forEachPeer([&](Machine* m) { fresh.add(m->getName(), m); });
  std::lock_guard<std::mutex> hold(names_lock);
  names = std::move(fresh);
}

Machine* MasterFailover::findMachine(const string& name) {
  {
    std::lock_guard<std::mutex> hold(names_lock);
    // The lock ends with this block because indexPeers takes names_lock itself, and a std::mutex
    // cannot be locked twice by one thread.
    if (!names.empty()) return names.find(name);
  }
  // Not built yet: the first configuration is still being read.
  indexPeers();
  std::lock_guard<std::mutex> hold(names_lock);
  return names.find(name);
}

// An empty name or one beginning with '-' gives null without a log line; an unknown name gives
// null with one. The send methods skip the message on null.
Machine* MasterFailover::machineNamed(const string& name) {
  if (name.length() == 0 || name.c_str()[0] == '-') return nullptr;
  Machine* found = findMachine(name);
  if (found == nullptr) dprintfx(D_ALWAYS, "FAILOVER: %s is no machine of the cluster; skipped.\n", name.c_str());
  return found;
}

bool MasterFailover::sameHost(RoleKind k, const string& a, const string& b) {
  if (k != RegionManagerRole) return Machine::nameCompare(a, b) == 0;
  // The region role compares machines: both names must be known.
  Machine* ma = findMachine(a);
  // The null test matters: two unknown names both give null and would otherwise compare as the
  // same host.
  return ma != nullptr && ma == findMachine(b);
}

int MasterFailover::validateDaemon(RoleKind k) {
  DaemonProcess* d = DaemonProcess::allocateDaemonProcess(kSlot[k], master);
  if (d == nullptr) return -1;
  d->get_ref("MasterFailover::validateDaemon");
  int v = d->validate();
  d->rel_ref("MasterFailover::validateDaemon");
  return v;
}

// Returns 1 when the daemon was started, or was already in the table and has been reconfigured; -1
// during a shutdown, after a failed validation or when no thread could be started.
// shutting_down_lock comes before daemon_list_lock, as in moveDaemons; the reverse order could
// deadlock.
int MasterFailover::startDaemon(RoleKind k) {
  const int slot = kSlot[k];
  int rc = -1;
  MV_READ_LOCK(master->shutting_down_lock, "shutting_down_lock");
  if (master->shutting_down == Master::SHUTDOWN_NOT_ACTIVE) {
    MV_WRITE_LOCK(master->daemon_list_lock, "daemon_list_lock");
    DaemonProcess* d = master->daemon_processes[slot];
    if (d == nullptr) {
      d = DaemonProcess::allocateDaemonProcess(slot, master);
      d->get_ref("MasterFailover::startDaemon");
      if (d->validate() < 1) {
        d->rel_ref("MasterFailover::startDaemon");
      } else {
        master->daemon_processes[slot] = d;
        if (d->startDaemonThread() == 0) {
          rc = 1;
        } else {
          // Undone under the same write lock, so other users of the table do not meet a record
          // without a thread. Here a failed thread start is reported to the caller, while
          // startStopReconfig ends the process.
          master->daemon_processes[slot] = nullptr;
          d->rel_ref("MasterFailover::startDaemon");
        }
      }
    } else if (d->revalidate() > 0) {
      d->reconfigDaemon();
      rc = 1;
    }
    MV_RELEASE_LOCK(master->daemon_list_lock, "daemon_list_lock");
  }
  MV_RELEASE_LOCK(master->shutting_down_lock, "shutting_down_lock");
  return rc;
}

// Empties the slot under the lock and waits after releasing it, so the table stays usable
// meanwhile. An empty slot is accepted and nothing is waited for.
void MasterFailover::stopDaemon(RoleKind k) {
  const int slot = kSlot[k];
  MV_WRITE_LOCK(master->daemon_list_lock, "daemon_list_lock");
  DaemonProcess* d = master->daemon_processes[slot];
  master->daemon_processes[slot] = nullptr;
  if (d != nullptr) d->stop();
  MV_RELEASE_LOCK(master->daemon_list_lock, "daemon_list_lock");
  if (d == nullptr) return;
  // Bounded: SIGTERM, then SIGKILL after the configured wait.
  std::shared_ptr<const MasterSettings> s = master->settings();
  d->stopAndWait((s ? s->stop_wait : 30) * 1000);
  if (!d->waitSoleReference(5000)) dprintfx(D_ALWAYS, "FAILOVER: the %s supervision did not end in time.\n", d->name().c_str());
  d->rel_ref("MasterFailover::stopDaemon");
}

// Tells whether the slot holds a record, not whether the process is up: stopDaemon empties the
// slot before the process has ended.
bool MasterFailover::daemonRecordPresent(RoleKind k) {
  MV_READ_LOCK(master->daemon_list_lock, "daemon_list_lock");
  bool present = master->daemon_processes[kSlot[k]] != nullptr;
  MV_RELEASE_LOCK(master->daemon_list_lock, "daemon_list_lock");
  return present;
}

void MasterFailover::sendHeartbeat(RoleKind k, const string& host) {
  Machine* m = machineNamed(host);
  // A heartbeat goes as a datagram, which may be lost without notice; requests, retiring messages
  // and notices go over a stream.
  if (m != nullptr) m->queueDgramMaster(new FailoverCommandOut(k, FailoverCommandOut::Heartbeat, SockDgram, m));
}

void MasterFailover::sendRequest(RoleKind k, const string& host) {
  Machine* m = machineNamed(host);
  if (m != nullptr) m->queueStreamMaster(new FailoverCommandOut(k, FailoverCommandOut::Request, SockStream, m));
}

void MasterFailover::sendRetiring(RoleKind k, const string& host) {
  Machine* m = machineNamed(host);
  if (m != nullptr) m->queueStreamMaster(new FailoverCommandOut(k, FailoverCommandOut::Retiring, SockStream, m));
}

void MasterFailover::sendNotify(RoleKind k, const string& host, const string& manager) {
  Machine* m = machineNamed(host);
  if (m != nullptr) m->queueStreamMaster(new NotifyCommandOut(k, manager));
}

// The master is told of a new resource manager even when there are no settings to give a log
// directory. A record that cannot be written is logged and the change still stands.
void MasterFailover::lastKnownChanged(RoleKind k, const string& name) {
  std::shared_ptr<const MasterSettings> s = master->settings();
  if (k == ResourceManagerRole) master->resourceManagerNotice(name);
  if (s && writeRecord(s->log_dir, k, name) != 0) {
    dprintfx(D_ALWAYS, "FAILOVER: %s could not be written (errno = %d).\n", recordPath(s->log_dir, k).c_str(), errno);
  }
}

void MasterFailover::pointManagerQueue(RoleKind k, const string& manager) {
  const MvNetProcess::QueueRole queue[RoleKinds] = {MvNetProcess::NEGOTIATOR_QUEUE, MvNetProcess::RESD_QUEUE,
                                                    MvNetProcess::REGMGR_QUEUE};
  // A name that is no machine of the cluster leaves no queue (logged):
  // transactions to the manager are then refused, never sent elsewhere.
  Machine* m = manager.length() > 0 ? machineNamed(manager) : nullptr;
  // A manager without a usable port is treated like an unknown one: the queue loses its
  // destination.
  int port = master->managerQueuePort(queue[k]);
  if (m == nullptr || port <= 0) {
    master->setQueueDestination(queue[k], nullptr, AfInet, 0);
    return;
  }
  master->setQueueDestination(queue[k], m, AfInet, port);
}

void MasterFailover::notifyLocalDaemons(RoleKind k, const string& manager) {
  // The daemons of this machine that follow the manager, in this order;
  // one without a daemon of the table here is skipped.
  queueLocalDaemon(STARTD, "Morv_startd", new NotifyCommandOut(k, manager));
  // A new region manager concerns only STARTD on this machine.
  if (k == RegionManagerRole) return;
  queueLocalDaemon(SCHEDD, "Morv_schedd", new NotifyCommandOut(k, manager));
  // The role's own daemon is left out: a central manager change goes to STARTD, SCHEDD and RESD, a
  // resource manager change to STARTD, SCHEDD, REGMGR and CM. Each gets a transaction of its own,
  // as each is put on a different queue.
  if (k == CentralManagerRole) {
    queueLocalDaemon(RESD, "Morv_resource_mgr", new NotifyCommandOut(k, manager));
  } else {
    queueLocalDaemon(REGMGR, "Morv_region_mgr", new NotifyCommandOut(k, manager));
    queueLocalDaemon(CM, "Morv_negotiator", new NotifyCommandOut(k, manager));
  }
}

void MasterFailover::forwardNotifications(RoleKind k, const string& manager) { notifier_.forward(k, manager); }

void MasterFailover::announceNotifications(RoleKind k, const string& manager) { notifier_.announce(k, manager); }

// Decides by the sender's name alone, against the configured lists; whether that host is the
// active manager plays no part.
bool MasterFailover::forwardsNotices(RoleKind k, const string& sender) {
  // The central manager and resource manager notices reach a machine from
  // the resource manager hosts' masters and from its region's managers.
  if (k == RegionManagerRole) return false;
  std::shared_ptr<const MasterSettings> s = master->settings();
  if (!s) return false;
  for (const string& n : s->resd_list) {
    if (Machine::nameCompare(n, sender) == 0) return true;
  }
  for (const string& n : s->regmgr_list) {
    if (Machine::nameCompare(n, sender) == 0) return true;
  }
  return false;
}

// The work may run on the calling thread, so a caller must not hold a lock that the work takes.
void MasterFailover::runLater(std::function<void()> work) {
  if (!workers_.run(work)) work();  // shutting down: no worker is left
}

Machine* MasterFailover::localMachine() { return master->getLocalMachine(); }

// The transaction type follows from how and, for region managers, from k: RecordRegionVersion
// gives CMnotifyRegMgrOut for the central manager role and RESDnotifyRegMgrOut otherwise. A plain
// notice carries neither version nor sync. The machine must not be null.
void MasterFailover::queueMaster(RoleKind k, Machine* m, const string& manager, Recording how,
                                 std::shared_ptr<OldestVersion> version, std::shared_ptr<NoticeSync> sync) {
  OutboundTransAction* tx;
  if (how == RecordResdVersion) {
    tx = new CMnotifyRESDOut(manager, m, std::move(version), std::move(sync));
  } else if (how == RecordRegionVersion && k == CentralManagerRole) {
    tx = new CMnotifyRegMgrOut(manager, m, std::move(version), std::move(sync));
  } else if (how == RecordRegionVersion) {
    tx = new RESDnotifyRegMgrOut(manager, m, std::move(version), std::move(sync));
  } else {
    tx = new NotifyCommandOut(k, manager);
  }
  m->queueStreamMaster(tx);
}

void MasterFailover::mail(const char* subject, const string& text, int lines) {
  master->mail_to_admin(subject, text.c_str(), lines);
}

void MasterFailover::errorLog(unsigned id, const string& text) {
  char ident[16];
  // Eight hex digits, padded with zeros: 0x1A2B becomes 00001A2B, which fits the buffer with its
  // end mark.
  snprintf(ident, sizeof ident, "%08X", id);
  masterErrorLog(ident, text.c_str());
}

void MasterFailover::rasDown(RoleKind k, const string& host) {
  RASModule* ras = RASModule::getDefRASModule();
  // Without a default module, or with reporting not enabled in the environment, nothing is
  // reported.
  if (ras == nullptr || !ras->isEnvEnabled()) return;
  const char* what[RoleKinds] = {"The central_manager on machine %s is down.\n",
                                 "The resource manager on machine %s is down.\n",
                                 "The region manager on machine %s is down.\n"};
  char text[512];
  // The chosen text serves as the format, so each entry must keep exactly one %s. A long host name
  // is cut at the buffer's end.
  snprintf(text, sizeof text, what[k], host.c_str());
  char reporter[300];
  snprintf(reporter, sizeof reporter, "%s:%s", host.c_str(), "Morv_master");
  RASMsg msg(RAS_ERROR, "Morv_negotiator", host.c_str(), reporter, text);
  msg.setEventId(roleTexts(k).ras_event);
  ras->printOSKEMsg(&msg);
}

void MasterFailover::setTimerPeriod(RoleKind k, int ms) { timers[k]->update_interval(ms); }

void MasterFailover::setScheddHostTimer(int ms) { master->theScheddHostTimer.update_interval(ms); }

// Copies a role's new state to the master's own field at once, so that code reading those fields
// need not wait for the next build.
void MasterFailover::roleStateChanged(RoleKind k, int state) {
  if (k == CentralManagerRole) master->CM_state = state;
  if (k == ResourceManagerRole) master->RESD_state = state;
  if (k == RegionManagerRole) master->RegMgr_state = state;
}
