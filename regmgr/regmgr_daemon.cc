// The region manager's process object: construction, configuration and
// parameters, peers, listeners and the start-up handshake, the
// announcement, signals, dumps and shutdown.

#include "regmgr/regmgr_daemon.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "lib/config/config_data.h"
#include "lib/config/master_config.h"
#include "lib/config/mv_cluster.h"
#include "lib/config/mv_machine.h"
#include "lib/config/mv_model_load.h"
#include "lib/config/mv_region.h"
#include "lib/config/node_config.h"
#include "lib/fwork/machine_queue.h"
#include "lib/thread/thread.h"
#include "lib/util/dprintf.h"
#include "lib/util/printer.h"
#include "lib/util/ras.h"
#include "lib/util/root_override.h"
#include "regmgr/registration.h"
#include "regmgr/regmgr_flags.h"
#include "regmgr/regmgr_machine.h"

namespace {

// Appended to the COMM directory by netprocessUnixPath.
const char* const kUnixStreamFileName = "region_mgr_stream";

// The debug flags of the setting: the shared words, and "D_REGMGR" for the
// region manager's own trace bit.
DebugFlags_t regmgrDebugFlags(const string& text) {
  std::string t(text.c_str());
  // Each D_REGMGR becomes a number that the shared parser can read: "D_ALWAYS D_REGMGR" turns into
  // "D_ALWAYS 0x100000". The replacement does not contain the searched word, so the loop ends.
  for (size_t p = t.find("D_REGMGR"); p != std::string::npos; p = t.find("D_REGMGR"))
    t.replace(p, 8, "0x100000");
  return parseDebugFlags(string(t.c_str()));
}

// The timers take plain functions, so these reach the daemon through theRegMgr. The null check
// covers a tick at a time when no daemon is registered.
void timerMonitor() {
  if (RegMgrDaemon::theRegMgr != nullptr) RegMgrDaemon::theRegMgr->monitorMachines();
}
void timerForward() {
  if (RegMgrDaemon::theRegMgr != nullptr) RegMgrDaemon::theRegMgr->forwardTick();
}
void timerRegionUpdate() {
  if (RegMgrDaemon::theRegMgr != nullptr) RegMgrDaemon::theRegMgr->updateRegionInfo();
}
void timerStatus() {
  if (RegMgrDaemon::theRegMgr != nullptr) RegMgrDaemon::theRegMgr->statusTick();
}
void timerRas() {
  RASModule* ras = RASModule::getDefRASModule();
  if (ras != nullptr) ras->flush();
}

}  // namespace

// Setting the interval to 0 comes first, so that no new round is scheduled while the destructor
// waits for a running one; the action must not run on a timer that is gone.
RegMgrTimer::~RegMgrTimer() {
  update_interval(0);
  wait_till_inactive();
}

void RegMgrTimer::IntervalAction() { action(); }

RegMgrDaemon* RegMgrDaemon::theRegMgr = nullptr;

// Only sets things up: the timers get their functions here but are started in config, and the
// listeners open in startThreads.
RegMgrDaemon::RegMgrDaemon()
    : monitor_thread(&timerMonitor),
      forward_startd_update_thread(&timerForward),
      update_timer(&timerRegionUpdate),
      status_mgt_timer(&timerStatus),
      ras_timer(&timerRas),
      stream_listener(SockStream, AfInet) {
  theRegMgr = this;
  // Must be set before any model is loaded: loadConfiguration casts this host's machine to
  // RegMgrMachine, which works only for machines made by this allocator.
  MvMachine::_allocFcn = &RegMgrDaemon::allocRegMgrMachine;
  MvMachine::register_allocators();
  // In milliseconds, so the RAS log is flushed every 10 seconds.
  ras_timer.update_interval(10000);
}

// Stops whatever can call back into the daemon before releasing what those callbacks use: first
// the heartbeat and reporter threads, whose functions hold this pointer, then the timers, then the
// listeners, the own machine and the model.
RegMgrDaemon::~RegMgrDaemon() {
  heartbeats.stop();
  reporter.stop();
  RegMgrTimer* timers[] = {&monitor_thread, &forward_startd_update_thread, &update_timer, &status_mgt_timer,
                           &ras_timer};
  for (RegMgrTimer* t : timers) {
    t->update_interval(0);
    t->wait_till_inactive();
  }
  delete listening_count;
  delete unix_listener;
  // The pointer is cleared before its reference is given back, so that later loads of my_machine
  // find null, not a released machine.
  RegMgrMachine* mine = my_machine.exchange(nullptr);
  if (mine != nullptr) mine->rel_ref("RegMgrDaemon my machine");
  // The model goes with the daemon that loaded it (unloading takes the
  // configuration lock, so no share of it may be held here).
  if (holds_config_read) {
    holds_config_read = false;
    MvNetProcess::unlockConfig(__PRETTY_FUNCTION__);
  }
  mv_unload_model();
  // Cleared only if it still names this object, so that a daemon constructed later stays
  // registered.
  if (theRegMgr == this) theRegMgr = nullptr;
}

MvMachine* RegMgrDaemon::allocRegMgrMachine(const string& name, const string& address) {
  return new RegMgrMachine(name, address);
}

// Built on first use and then kept: COMM "/var/morv" gives "/var/morv/region_mgr_stream". Null
// when COMM is empty, in which case startThreads opens no Unix listener.
const char* RegMgrDaemon::netprocessUnixPath() {
  if (unix_path.length() == 0 && comm_directory.length() > 0)
    unix_path = comm_directory + "/" + kUnixStreamFileName;
  return unix_path.length() > 0 ? unix_path.c_str() : nullptr;
}

// Returns a copy made under the lock, so the caller can go on using it while a reconfiguration
// replaces the name. The caller must not hold config_lock, which is not recursive.
std::string RegMgrDaemon::regionName() const {
  std::lock_guard<std::mutex> hold(config_lock);
  return region;
}

std::string RegMgrDaemon::resourceManagerName() const {
  std::lock_guard<std::mutex> hold(config_lock);
  return resd_name;
}

// ---------------------------------------------------------------------------
// Configuration.

int RegMgrDaemon::loadConfiguration() {
  // Reads the configuration, builds the model and finds out which machine and region this daemon
  // serves. Used at start-up and by reconfig. Every check that can fail comes before
  // mv_install_cluster, so a return of -1 installs no new cluster and leaves my_machine, the
  // region name and the queue destinations as they were. Once the cluster exists, each failing
  // return must first give back its reference.
  MasterConfigData master;
  std::vector<string> errors;
  std::unique_ptr<ConfigData> read = readNodeConfig(&master, &errors);
  if (!read) {
    for (const string& e : errors) dprintfx(D_ALWAYS, "%s: %s\n", myName(), e.c_str());
    dprintfx(D_ALWAYS, "%s: The configuration could not be read.\n", myName());
    return -1;
  }
  // Shared and const, because findPeerMachine reads it from other threads: one that took the old
  // configuration keeps it alive until its lookup is done.
  std::shared_ptr<const ConfigData> cfg(read.release());
  // Who proves a daemon on this daemon's connections (doc/security.md).
  setPrivilegedPortsFromOtherHosts(cfg->globalBool("DAEMON_PRIVILEGED_PORTS", 1) != 0);
  setProcessUidName(master.userid.length() > 0 ? master.userid : string("morv"));
  stream_port = static_cast<int>(cfg->globalInt("REGION_MGR_STREAM_PORT", 9680));
  resd_port = static_cast<int>(cfg->globalInt("RESOURCE_MGR_STREAM_PORT", 9618));
  negotiator_port = static_cast<int>(cfg->globalInt("NEGOTIATOR_STREAM_PORT", 9614));
  comm_directory = cfg->globalString("COMM");
  log_file = cfg->globalString("REGION_MGR_LOG");
  debug_flags = cfg->globalString("REGION_MGR_DEBUG");
  max_log_size = static_cast<int>(cfg->globalInt("MAX_REGION_MGR_LOG", 65536));
  machine_update_interval = static_cast<int>(cfg->globalInt("MACHINE_UPDATE_INTERVAL", 300));
  // 0 or a negative value falls back to 300 seconds; an interval of 0 would switch the timer off.
  if (machine_update_interval < 1) machine_update_interval = 300;
  region_update_interval = 60;
  string ras_dir = cfg->globalString("RAS_DIR");
  // Without RAS_DIR the file goes to the LOG directory: "/var/log" gives "/var/log/RegionMgr.RAS".
  if (ras_dir.length() == 0) ras_dir = cfg->globalString("LOG");
  ras_path = ras_dir + "/RegionMgr.RAS";

  MvCluster* cluster = mv_load_model(cfg.get());
  if (cluster == nullptr) return -1;
  cluster->init(string(ConfigData::kClusterName));

  // This host: the machine MORV_MACHINE names (as the master that started
  // it was told); else the machine named by the host name; else the
  // primary manager of the first region that has one.
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  const char* forced = rootOverride("MORV_MACHINE");
  string own;
  // A forced name that the configuration does not know is an error and does not fall back to the
  // host name, which could make this daemon act for another machine.
  if (forced != nullptr) {
    const ConfigStanza* st = cfg->machineByName(forced);
    if (st == nullptr) {
      dprintfx(D_ALWAYS, "%s: MORV_MACHINE names %s, which is no machine of the configuration.\n", myName(),
               forced);
      cluster->rel_ref("RegMgrDaemon::loadConfiguration");
      return -1;
    }
    own = st->name();
  }
  // Does two jobs in one pass: registers each machine that has an address as a peer, and looks for
  // this host. The loop therefore does not stop at a match. The first match wins, and a name
  // forced above is kept because own is no longer empty.
  for (const string& name : cfg->machineNames()) {
    MvMachine* m = MvMachine::find_machine(name.c_str(), "RegMgrDaemon::loadConfiguration");
    if (m == nullptr) continue;
    if (cfg->getString(CFG_MACHINE, name.c_str(), "address").length() > 0) registerPeer(m);
    m->rel_ref("RegMgrDaemon::loadConfiguration");
    if (own.length() == 0 && Machine::nameCompare(name, string(host)) == 0) own = name;
  }
  if (own.length() == 0) {
    for (const ConfigStanza* r : cfg->stanzas(CFG_REGION)) {
      // Only the first manager in a region's list is considered. A region with an empty list, or
      // whose first manager is no configured machine, is passed over.
      std::vector<string> mgrs = cfg->getList(CFG_REGION, r->name().c_str(), "region_mgr_list");
      if (!mgrs.empty() && cfg->machineByName(mgrs[0].c_str()) != nullptr) {
        own = cfg->machineByName(mgrs[0].c_str())->name();
        break;
      }
    }
  }
  // A machine without a region is as useless here as no machine at all: heartbeat settings, peer
  // checks and registration all go by the region.
  string own_region = own.length() > 0 ? cfg->getString(CFG_MACHINE, own.c_str(), "region") : string();
  if (own.length() == 0 || own_region.length() == 0) {
    dprintfx(D_ALWAYS, "%s: This host is no machine of a region; there is nothing to manage.\n", myName());
    cluster->rel_ref("RegMgrDaemon::loadConfiguration");
    return -1;
  }
  // The defaults of 30 seconds, 3 retries and port 9681 apply only when the cluster has no object
  // for the region.
  MvRegion* r = cluster->getRegion(own_region);
  int interval = r != nullptr ? r->get_adapterHeartbeatInterval() : 30;
  int retries = r != nullptr ? r->get_adapterHeartbeatRetries() : 3;
  int port = r != nullptr ? r->get_adapterHeartbeatPort() : 9681;
  if (interval < 1) {
    // A zero interval would make every tick count a miss at once.
    dprintfx(D_ALWAYS, "%s: adapter_heartbeat_interval of region %s must be at least 1 second (%d given).\n",
             myName(), own_region.c_str(), interval);
    cluster->rel_ref("RegMgrDaemon::loadConfiguration");
    return -1;
  }
  // Several simulated hosts on one machine (MORV_MACHINE): this one listens
  // and speaks on its own machine's address only, so that its peers tell it
  // from the others.
  if (!listening_started) {
    // Fixed once listening has begun, since the sockets are bound to it. Without MORV_MACHINE it
    // is empty and the listeners take any address.
    own_address = forced != nullptr ? cfg->getString(CFG_MACHINE, own.c_str(), "address") : string();
  }
  // Kept as the plain number of the address family on Linux, 10 for AF_INET6 and 2 for AF_INET;
  // other methods compare it with 10.
  family = cluster->internalDaemonSocketFamily() == AfInet6 ? 10 : 2;
  adapters.setFamily(family == 10 ? AF_INET6 : AF_INET);
  mv_install_cluster(cluster);

  // The reference taken here passes to my_machine. A machine of another class is not kept, so its
  // reference goes back at once and my_machine becomes null.
  MvMachine* found = MvMachine::find_machine(own.c_str(), "RegMgrDaemon my machine");
  RegMgrMachine* mine = dynamic_cast<RegMgrMachine*>(found);
  if (found != nullptr && mine == nullptr) found->rel_ref("RegMgrDaemon my machine");
  // The new machine is in place before the old one's reference is dropped, so that readers of
  // my_machine do not get a pointer already given back.
  RegMgrMachine* previous = my_machine.exchange(mine);
  if (previous != nullptr) previous->rel_ref("RegMgrDaemon my machine");
  setLocalMachine(mine);

  std::vector<string> resd = cfg->globalList("RESOURCE_MGR_LIST");
  std::vector<string> cms = cfg->globalList("CENTRAL_MANAGER_LIST");
  {
    // One lock for all three values, so that a reader does not meet a half-made change.
    std::lock_guard<std::mutex> hold(config_lock);
    config_data = cfg;
    region = own_region.c_str();
    // Only an empty name is filled in. A resource manager learned through RESDnotify thus survives
    // a reconfiguration, even if RESOURCE_MGR_LIST names another.
    if (resd_name.empty() && !resd.empty()) resd_name = resd[0].c_str();
  }
  hb_interval = interval;
  hb_retries = retries;
  if (!listening_started) hb_port = port;  // a reconfiguration keeps the port in use
  SocketFamily f = family == 10 ? AfInet6 : AfInet;
  // resourceManagerName takes config_lock itself, so this must stay outside the block above. If
  // the name is no known machine, the queue keeps its former destination.
  MvMachine* rm = MvMachine::find_machine(resourceManagerName().c_str(), "RegMgrDaemon resd");
  if (rm != nullptr) {
    setQueueDestination(RESD_QUEUE, rm, f, resd_port);
    rm->rel_ref("RegMgrDaemon resd");
  }
  MvMachine* cm = !cms.empty() ? MvMachine::find_machine(cms[0].c_str(), "RegMgrDaemon cm") : nullptr;
  if (cm != nullptr) {
    setQueueDestination(NEGOTIATOR_QUEUE, cm, f, negotiator_port);
    cm->rel_ref("RegMgrDaemon cm");
  }
  std::vector<std::string> admins;
  for (const string& a : cfg->globalList("MORV_ADMIN")) admins.push_back(a.c_str());
  mailer.configure(cfg->globalString("MAIL").c_str(), admins);
  return 0;
}

void RegMgrDaemon::setUpLog() {
  DebugFlags_t flags = regmgrDebugFlags(debug_flags);
  // Without a configured log file the default log stays as it is.
  if (log_file.length() > 0) {
    Printer* p = Printer::setDefLog(log_file.c_str(), flags, max_log_size, false);
    if (p != nullptr) p->setTimeStamps(true);
  }
  dprintf_set_command(myName());
}

// The order matters: the log's name, flags and size come from the configuration, so setUpLog
// follows loadConfiguration, and errors in loading go to the log that was there before.
int RegMgrDaemon::initialize(int argc, char** argv) {
  int rc = MvNetProcess::initialize(argc, argv);
  if (rc != 0) return rc;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-f") == 0) continue;
    // The option's value is skipped along with it. A "-c" at the very end has no value and is
    // reported as unknown.
    if ((strcmp(argv[i], "-c") == 0 || strcmp(argv[i], "-C") == 0) && i + 1 < argc) {
      ++i;
      continue;
    }
    dprintfx(D_ALWAYS, "%s: Unknown argument \"%s\" ignored.\n", myName(), argv[i]);
  }
  if (loadConfiguration() != 0) return -1;
  setUpLog();
  fillCommandTable();
  return 0;
}

// Entered with a share of the configuration lock, which is given back, taken for write while the
// parameters are set, and then taken again for read. That share stays held on return, also on
// failure; holds_config_read records it, so that startThreads, shutdown or the destructor,
// whichever comes first, gives it back exactly once.
int RegMgrDaemon::config() {
  MvNetProcess::unlockConfig(__PRETTY_FUNCTION__);
  MvNetProcess::lockConfigWrite(__PRETTY_FUNCTION__);
  int rc = init_params();
  dprintfx(D_ALWAYS, "**************************************************************\n");
  dprintfx(D_ALWAYS, "***       MORV_REGION_MANAGER_DAEMON STARTING UP        ***\n");
  dprintfx(D_ALWAYS, "**************************************************************\n");
  dprintfx(D_ALWAYS, "\n");
  MvNetProcess::unlockConfig(__PRETTY_FUNCTION__);
  MvNetProcess::lockConfigRead(__PRETTY_FUNCTION__);
  holds_config_read = true;
  if (rc != 0) return rc;
  // Started after init_params has set the intervals. status_mgt_timer is the exception: its
  // interval is set in startThreads, once the heartbeat listener is open.
  monitor_thread.start("monitor_machines");
  forward_startd_update_thread.start("forward_startd_update");
  update_timer.start("region_update");
  status_mgt_timer.start("status_management");
  ras_timer.start("RAS timer");
  return 0;
}

// Also run by reconfig, so that a changed interval reaches timers already running. Settings are in
// seconds and the timers take milliseconds: 300 becomes 300000. The forwarding tick is fixed at
// one second.
int RegMgrDaemon::init_params() {
  MvNetProcess::init_params();
  dprintfx(D_DAEMON, "Machine Update Interval = %d\n", machine_update_interval);
  monitor_thread.update_interval(machine_update_interval * 1000);
  dprintfx(D_DAEMON, "Region Manager Update Interval = %d\n", region_update_interval);
  update_timer.update_interval(region_update_interval * 1000);
  forward_startd_update_thread.update_interval(1000);
  if (MvConfig::this_cluster != nullptr && ras_path.length() > 0) {
    RASModule* ras = new RASModule(ras_path.c_str(), 10, 1000, "/usr/bin/mvrasmrg", "python", "w");
    RASModule::setDefRASModule(ras);
    ras->setEnable(true);
  }
  return 0;
}

void RegMgrDaemon::printConfig() {
  const DebugFlags_t f = D_DAEMON | D_REGMGR;
  dprintfx(f, "Dump the regional manager configuration:\n");
  dprintfx(f, "\tlog file name: %s\n", log_file.c_str());
  dprintfx(f, "\tdebug flags: %s\n", debug_flags.c_str());
  dprintfx(f, "\tmax log size: %d\n", max_log_size);
  dprintfx(f, "\tadapter_heartbeat_interval: %d\n", heartbeatInterval());
  dprintfx(f, "\tadapter_heartbeat_port: %d\n", heartbeatPort());
  dprintfx(f, "\tadapter_heartbeat_retries: %d\n", heartbeatRetries());
}

void RegMgrDaemon::dumpState() {
  adapters.dump();
  subnets.dump();
  dprintfx(D_REGMGR, "HB:dump: >>>>> Region machines >>>>>\n");
  std::vector<std::string> names = regionMachineNames();
  for (size_t i = 0; i < names.size(); ++i)
    dprintfx(D_REGMGR, "HB:dump: machine[%d]=%s\n", static_cast<int>(i), names[i].c_str());
  dprintfx(D_REGMGR, "HB:dump: <<<<< Region Machines <<<<<\n");
}

// ---------------------------------------------------------------------------
// Peers.

Machine* RegMgrDaemon::findPeerMachine(const string& address) {
  // Local connections map to this host's own machine, the very pointer that peerIsLocal compares
  // with.
  if (address == "127.0.0.1" || address == "::1" || address == "local") return my_machine.load();
  std::shared_ptr<const ConfigData> cfg;
  {
    // Only the pointer is copied under the lock; the search runs on that copy, so a
    // reconfiguration is not held up by it.
    std::lock_guard<std::mutex> hold(config_lock);
    cfg = config_data;
  }
  if (!cfg) return nullptr;
  const ConfigStanza* st = cfg->machineByAddress(address.c_str());
  if (st == nullptr) return nullptr;
  MvMachine* m = MvMachine::find_machine(st->name().c_str(), "RegMgrDaemon::findPeerMachine");
  if (m == nullptr) return nullptr;
  m->rel_ref("RegMgrDaemon::findPeerMachine");  // the table keeps its own
  return m;
}

// The cast gives null for an unknown peer as well as for a machine of another class, and both are
// refused. The region name is read once, so the check and the message use the same value.
bool RegMgrDaemon::peerInRegion(Machine* peer, const char* what) {
  MvMachine* m = dynamic_cast<MvMachine*>(peer);
  std::string r = regionName();
  bool ok = m != nullptr && r == m->get_region().c_str();
  if (!ok) {
    dprintfx(D_ALWAYS, "%s: %s is not a machine of region %s; its request is refused.\n", what,
             peer != nullptr ? peer->getName().c_str() : "(unknown)", r.c_str());
  }
  return ok;
}

bool RegMgrDaemon::peerIsLocal(Machine* peer, const char* what) {
  // Compares objects, not names. The test for null comes first, so that an unknown peer does not
  // match when my_machine is null as well.
  bool ok = peer != nullptr && peer == my_machine.load();
  if (!ok) {
    dprintfx(D_ALWAYS, "%s: accepted only from the local master; %s is refused.\n", what,
             peer != nullptr ? peer->getName().c_str() : "(unknown)");
  }
  return ok;
}

bool RegMgrDaemon::peerIsResourceManager(Machine* peer, const char* what) {
  bool ok =
      peer != nullptr && Machine::nameCompare(peer->getName(), string(resourceManagerName().c_str())) == 0;
  if (!ok) {
    dprintfx(D_ALWAYS, "%s: accepted only from the resource manager %s; %s is refused.\n", what,
             resourceManagerName().c_str(), peer != nullptr ? peer->getName().c_str() : "(unknown)");
  }
  return ok;
}

int RegMgrDaemon::resdChange(const std::string& name) {
  // Transactions run without a share of the configuration lock: the change
  // is made under the lock held for write, so that no reconfiguration runs
  // meanwhile.
  MvNetProcess::lockConfigWrite(__PRETTY_FUNCTION__);
  // An unknown name gives -1 and changes nothing: the stored name and the queue's destination are
  // only ever changed together, under the write lock.
  MvMachine* rm = MvMachine::find_machine(name.c_str(), "RegMgrDaemon::resdChange");
  int rc = -1;
  if (rm == nullptr) {
    dprintfx(D_ALWAYS, "RESD_NOTIFY: %s is not a machine of the configuration.\n", name.c_str());
  } else {
    {
      // config_lock is taken inside the configuration lock, the same order as in reconfig; the
      // reverse order elsewhere could deadlock. It is let go before the queue is touched.
      std::lock_guard<std::mutex> hold(config_lock);
      resd_name = rm->getName().c_str();
    }
    setQueueDestination(RESD_QUEUE, rm, family == 10 ? AfInet6 : AfInet, resd_port);
    rm->rel_ref("RegMgrDaemon::resdChange");
    rc = 0;
  }
  MvNetProcess::unlockConfig(__PRETTY_FUNCTION__);
  return rc;
}

// ---------------------------------------------------------------------------
// Start-up.

void RegMgrDaemon::startThreads() {
  // Opens the listeners, waits until each has reported, then starts heartbeats, status checks and
  // reports, and announces the daemon last, when its ports are open to those it has told. From
  // here on loadConfiguration keeps the address and heartbeat port in use.
  listening_started = true;
  const bool with_unix = netprocessUnixPath() != nullptr;
  const int readers = with_unix ? 2 : 1;
  // Starts with one read share per listener already counted, two with a Unix socket and one
  // without. Each call of handleOpenReturn gives one back.
  listening_count = new Semaphore(1, readers, SEM_DEFAULT);
  stream_listener.setService(stream_port, string(netprocessService()));
  if (own_address.length() > 0) {
    stream_listener.setBindAddress(own_address);
    MachineQueue::setSourceAddress(own_address);
  }
  // A listener thread that did not start cannot report for itself, so its share is given back
  // here; otherwise the write guard below would wait forever.
  if (startStreamConnectionThread(&stream_listener) != 0) handleOpenReturn(-1);
  if (with_unix) {
    unix_listener = new UnixListenInfo(string(netprocessUnixPath()));
    if (startUnixConnectionThread(unix_listener) != 0) handleOpenReturn(-1);
  }
  {
    // Granted once every listener has given back its read share.
    MV_WRITE_GUARD(*listening_count, "listening_count");
  }
  // The member is cleared before the semaphore is deleted, so that a later handleOpenReturn finds
  // null and leaves it alone.
  Semaphore* done = listening_count;
  listening_count = nullptr;
  delete done;
  if (!failed_start) {
    int fam = family == 10 ? AF_INET6 : AF_INET;
    if (heartbeats.start(
            heartbeatPort(), fam, [this](const std::vector<HeartbeatArrival>& b) { applyHeartbeats(b); },
            [this] { return now(); }, std::string(own_address.c_str())) != 0) {
      dprintfx(D_ALWAYS, "%s: The heartbeat listener on port %d could not be opened; shutting down.\n",
               myName(), heartbeatPort());
      failed_start = true;
    }
  }
  if (failed_start || stopping()) {
    shutdown(1);
    return;
  }
  // The share from config ends here. While it is held, resdChange and reconfig cannot get the lock
  // for write.
  if (holds_config_read) {
    holds_config_read = false;
    MvNetProcess::unlockConfig(__PRETTY_FUNCTION__);
  }
  // Set only now that heartbeats can be received; ticks before that would count misses against
  // adapters that had no chance to be heard. The wakeup makes the timer take up the new interval.
  status_mgt_timer.update_interval(heartbeatInterval() * 1000);
  status_mgt_timer.wakeup();
  reporter.start([this](const StatusChanges& b) { sendStatusBatch(b); });
  announce();
  printConfig();
  dprintfx(D_ALWAYS, "%s: Serving region %s on port %d, heartbeats on port %d.\n", myName(),
           regionName().c_str(), stream_listener.boundPort(), heartbeats.boundPort());
}

// Called once per listener with the outcome of its opening. Success and failure both give back a
// share, since startThreads waits for all of them; a failure also sets failed_start, which makes
// startThreads shut down.
void RegMgrDaemon::handleOpenReturn(int rc) {
  Semaphore* l = listening_count;
  if (l != nullptr && l->reader_count() > 0) MV_RELEASE_LOCK(*l, "listening_count");
  if (rc == 0) return;
  dprintfx(D_ALWAYS, "%s: A listener could not be opened; shutting down.\n", myName());
  failed_start = true;
}

// Used at start-up and after a reconfiguration. The registration is queued ahead of the 208, so
// that the resource manager knows this region manager when the 208 arrives. The local master is
// told only if this host's machine is known.
void RegMgrDaemon::announce() {
  RegMgrMachine* mine = localMachine();
  if (mine != nullptr) mine->queueStreamMaster(new RegMgrNotifyOutboundTransAction());
  queueResourceManager(new RegMgrnotifyRESDOutboundTransaction());
  queueResourceManager(new RegMgrInfoOutboundTransAction());
}

// Runs every 60 seconds. The 208 doubles as a check: a resource manager that has lost the
// registration answers -1, and RegMgrInfoOutboundTransAction then queues a new one.
void RegMgrDaemon::updateRegionInfo() {
  check_orphan();
  dprintfx(D_REGMGR, "%s: Sending region manager info to resource manager daemon.\n", __PRETTY_FUNCTION__);
  queueResourceManager(new RegMgrInfoOutboundTransAction());
}

// ---------------------------------------------------------------------------
// Signals and shutdown.

void RegMgrDaemon::set_sigs() {
  registerSignal(SIGINT);
  registerSignal(SIGHUP);
  registerSignal(SIGTERM);
  registerSignal(SIGQUIT);
  registerSignal(SIGUSR2);
  // Writing to a connection the peer has closed then fails with an error, where the signal would
  // end the process.
  Thread::ignore_signal(SIGPIPE);
}

void RegMgrDaemon::handleSigint() {
  dprintfx(D_ALWAYS, "Killed by SIGINT\n");
  shutdown();
}

void RegMgrDaemon::handleSigterm() {
  dprintfx(D_ALWAYS, "Killed by SIGTERM\n");
  shutdown();
}

void RegMgrDaemon::handleSigquit() {
  dprintfx(D_ALWAYS, "Killed by SIGQUIT\n");
  shutdown();
}

void RegMgrDaemon::handleSighup() {
  dprintfx(D_ALWAYS, "Signalled by SIGHUP\n");
  reconfig();
  printConfig();
}

void RegMgrDaemon::handleSigusr2() {
  dprintfx(D_ALWAYS, "~*~*~*~*~*~*~*~*~*~ SIGUSR2 ~*~*~*~*~*~*~*~*~*~*\n");
  printConfig();
  dumpState();
  MvNetProcess::handleSigusr2();
  dprintfx(D_ALWAYS, "~*~*~*~*~*~*~*~*~*~ SIGUSR2 ~*~*~*~*~*~*~*~*~*~*\n");
}

// Holds the configuration lock for write throughout, so that nobody reads a half-replaced model.
// If loading fails, the remaining steps still run, and the resource manager is told again of the
// region in force.
void RegMgrDaemon::reconfig() {
  MvNetProcess::lockConfigWrite(__PRETTY_FUNCTION__);
  if (loadConfiguration() != 0) dprintfx(D_ALWAYS, "%s: The configuration in force is kept.\n", myName());
  init_params();
  announce();
  dumpState();
  MvNetProcess::unlockConfig(__PRETTY_FUNCTION__);
}

// stream_listener is a member of this class, so it is woken here in addition to those the base
// class handles; waitForListenSockets does the same for the wait.
void RegMgrDaemon::wakeUpListenSockets() {
  NetProcess::wakeUpListenSockets();
  stream_listener.wakeUpListenThread();
}

void RegMgrDaemon::waitForListenSockets() {
  NetProcess::waitForListenSockets();
  stream_listener.waitTillInactive();
}

void RegMgrDaemon::shutdown(int rc) {
  {
    // The lock covers only the flag: the first caller goes on, later ones return at once, and the
    // work below runs without it.
    std::lock_guard<std::mutex> hold(shutdown_lock);
    if (shutting_down) return;
    shutting_down = true;
  }
  RegMgrTimer* timers[] = {&monitor_thread, &forward_startd_update_thread, &update_timer, &status_mgt_timer};
  // Only stops further rounds; waiting for a running one is left to the destructor, which also
  // stops ras_timer.
  for (RegMgrTimer* t : timers) t->update_interval(0);
  heartbeats.stop();
  // A failed start ends the process here with status 1, so main does not get to delete the daemon.
  // The lock share is given back first.
  if (rc != 0 || failed_start) {
    dprintfx(D_ALWAYS, "%s: Start-up failed; exiting.\n", myName());
    wakeUpListenSockets();
    if (holds_config_read) {
      holds_config_read = false;
      MvNetProcess::unlockConfig(__PRETTY_FUNCTION__);
    }
    exit(1);
    return;
  }
  wakeUpListenSockets();
  dprintfx(D_ALWAYS, "%s: Shutting down.\n", myName());
  RASModule* ras = RASModule::getDefRASModule();
  if (ras != nullptr) ras->finalize();
  // Still held if a signal came before startThreads released it; given back before the base class
  // shuts down.
  if (holds_config_read) {
    holds_config_read = false;
    MvNetProcess::unlockConfig(__PRETTY_FUNCTION__);
  }
  MvNetProcess::shutdown();
}
