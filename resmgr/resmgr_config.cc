// Configuration of the resource manager: reading the node's configuration
// into the machine and cluster model, the start-up configuration hook, the
// parameter initialisation (topology index, timers, database pool, RAS
// log) and reconfiguration on SIGHUP.

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/config/config_data.h"
#include "lib/config/master_config.h"
#include "lib/config/mv_cluster.h"
#include "lib/config/mv_model_load.h"
#include "lib/config/mv_region.h"
#include "lib/config/node_config.h"
#include "lib/thread/thread.h"
#include "lib/util/dprintf.h"
#include "lib/util/printer.h"
#include "lib/util/ras.h"
#include "lib/util/root_override.h"
#include "resmgr/query_service.h"
#include "resmgr/regmgr_cmds.h"
#include "resmgr/power_manager.h"
#include "resmgr/resmgr_daemon.h"

namespace {

// Whether 'machine' names this host (exactly, or its short name).
bool isThisHost(const string& machine, const char* host) {
  // nameCompare gives 0 for a match, as strcmp does, hence the comparison with 0.
  return Machine::nameCompare(machine, string(host)) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading the configuration into the model.

int ResMgrDaemon::loadConfiguration() {
  MasterConfigData master;
  std::vector<string> errors;
  std::unique_ptr<ConfigData> read = readNodeConfig(&master, &errors);
  // A failed read returns before any member is assigned, so on a reconfiguration the settings in
  // force stay as they were.
  if (!read) {
    for (const string& e : errors) dprintfx(D_ALWAYS, "%s: %s\n", myName(), e.c_str());
    dprintfx(D_ALWAYS, "%s: The configuration could not be read.\n", myName());
    return -1;
  }
  // Ownership passes from the unique_ptr to a shared, read-only pointer, so a reader holding the
  // previous configuration keeps it alive after config_data is replaced.
  std::shared_ptr<const ConfigData> cfg(read.release());

  // Reduced to a plain yes or no here; init_params opens the database pool only when it is set.
  config_from_db = (master._flags & SOURCE_IS_DB) != 0;
  db_dsn = master.odbc_stanza;
  stream_port = static_cast<int>(cfg->globalInt("RESOURCE_MGR_STREAM_PORT", 9618));
  master_port = static_cast<int>(cfg->globalInt("MASTER_STREAM_PORT", 9616));
  spool_directory = cfg->globalString("SPOOL");
  comm_directory = cfg->globalString("COMM");
  log_file = cfg->globalString("RESOURCE_MGR_LOG");
  debug_flags = cfg->globalString("RESOURCE_MGR_DEBUG");
  max_log_size = static_cast<int>(cfg->globalInt("MAX_RESOURCE_MGR_LOG", 65536));
  max_logbuffer_size = static_cast<int>(cfg->globalInt("MAX_RESOURCE_MGR_LOGBUFFER", 0));
  trunc_on_open = cfg->globalBool("TRUNC_RESOURCE_MGR_LOG_ON_OPEN", 0);
  // init_params multiplies this by 1000 for monitor_thread, so 300 becomes an interval of 300000.
  machine_update_interval = static_cast<int>(cfg->globalInt("MACHINE_UPDATE_INTERVAL", 300));
  // Any value below 1 makes init_params give the energy tag timer an interval of 0.
  stale_energy_tag_cleanup = static_cast<int>(cfg->globalInt("STALE_ENERGY_TAG_CLEANUP", 0));
  machine_authenticate = cfg->globalBool("MACHINE_AUTHENTICATE", 0);
  setPrivilegedPortsFromOtherHosts(cfg->globalBool("DAEMON_PRIVILEGED_PORTS", 1) != 0);
  setProcessUidName(master.userid.length() > 0 ? master.userid : string("morv"));
  string ras_dir = cfg->globalString("RAS_DIR");
  // LOG stands in when RAS_DIR is empty: with LOG set to /var/morv the path below becomes
  // /var/morv/RM.RAS.
  if (ras_dir.length() == 0) ras_dir = cfg->globalString("LOG");
  ras_path = ras_dir + "/RM.RAS";

  // The model (cluster, regions, machine groups, machines with their
  // adapters and group instances) comes from the shared loader; the daemon
  // adds what only it keeps.
  MvCluster* cluster = mv_load_model(cfg.get());
  // Returning here leaves the installed cluster, the own machine and config_data untouched,
  // because all three are replaced further down.
  if (cluster == nullptr) return -1;
  cluster->init(string(ConfigData::kClusterName));
  cluster->machine_update_interval = machine_update_interval;
  cluster->stale_energy_tag_cleanup = stale_energy_tag_cleanup;
  for (int i = 0; i < cluster->regionCount(); ++i) {
    MvRegion* r = cluster->regionAt(i);
    // A starting value for every region; it has to be set before resd_keep_region_managers, which
    // would otherwise have its carried-over names overwritten.
    if (r != nullptr) r->set_activeRegMgr(string("None"));
  }
  // A reading again keeps the active region managers the peers announced;
  // they announce themselves only once.
  MV_WRITE_LOCK(region_config_lock, "ResMgrDaemon::loadConfiguration");
  // Has to come before mv_install_cluster: this_cluster is still the model in force here, and the
  // names are taken from it into the new one.
  resd_keep_region_managers(MvConfig::this_cluster, cluster);
  MV_RELEASE_LOCK(region_config_lock, "ResMgrDaemon::loadConfiguration");

  char host[256] = "";
  // One byte less than the buffer is offered, so the zero fill leaves a terminator even if a long
  // name is cut short.
  gethostname(host, sizeof host - 1);
  string own;
  // The machine its master runs for (several simulated hosts on one
  // machine), honoured for root only, as the master honours it; it must
  // be a machine of the configuration.
  const char* forced = rootOverride("MORV_MACHINE");
  // The name is taken from the configuration's own entry and not from the variable. A forced name
  // the configuration lacks is ignored, and the search by host name below goes ahead.
  if (forced != nullptr && cfg->machineByName(forced) != nullptr)
    own = cfg->machineByName(forced)->name();
  // The first match wins, and a name forced above skips the whole list, since own is then no
  // longer empty.
  for (const string& name : cfg->machineNames()) {
    if (own.length() > 0 || !isThisHost(name, host)) continue;
    MvMachine* m = MvMachine::find_machine(name.c_str(), "ResMgrDaemon::loadConfiguration");
    if (m == nullptr) continue;
    // The lookup only proves that the machine exists; the reference it took is given back at once
    // under the same label.
    m->rel_ref("ResMgrDaemon::loadConfiguration");
    own = name;
  }
  // A host that is not named in the configuration by its host name runs
  // the resource manager as the configuration's primary candidate.
  if (own.length() == 0) {
    // Only the first entry counts. If the list is empty or its first entry is not a configured
    // machine, own stays empty and the plain host name is used below.
    std::vector<string> resd = cfg->globalList("RESOURCE_MGR_LIST");
    if (!resd.empty() && cfg->machineByName(resd[0].c_str()) != nullptr) own = cfg->machineByName(resd[0].c_str())->name();
  }

  // From here on the new model is in force; the error returns above all leave the old one
  // installed.
  mv_install_cluster(cluster);

  // The own machine and name change only when the configuration moves this
  // host; listener threads read them meanwhile.
  MvMachine* found = own.length() > 0 ? MvMachine::find_machine(own.c_str(), "ResMgrDaemon my machine") : nullptr;
  // The cast also yields null for a machine of another class; such a machine is not kept, so its
  // reference is returned on the next line.
  ResMgrMachine* mine = dynamic_cast<ResMgrMachine*>(found);
  if (found != nullptr && mine == nullptr) found->rel_ref("ResMgrDaemon my machine");
  if (mine != my_machine.load()) {
    // The reference from find_machine now belongs to my_machine. The previous machine's reference
    // is given back only after the pointer has been swapped out.
    ResMgrMachine* previous = my_machine.exchange(mine);
    if (previous != nullptr) previous->rel_ref("ResMgrDaemon my machine");
  } else if (mine != nullptr) {
    mine->rel_ref("ResMgrDaemon my machine");  // the daemon holds one already
  }
  // Without a configured machine the daemon still has a name, the one gethostname gave.
  string host_name = own.length() > 0 ? own : string(host);
  if (!(host_name == my_host_name)) my_host_name = host_name;
  setLocalMachine(my_machine.load());
  {
    // Published last, so config_data changes only when the whole load has succeeded; the lock
    // covers just the pointer assignment.
    std::lock_guard<std::mutex> hold(config_data_lock);
    config_data = cfg;
  }
  return 0;
}

// Needs loadConfiguration first, because the flags, file name, size and truncation setting are
// members it fills. With an empty log_file no log is installed, but the command name is still set.
void ResMgrDaemon::setUpLog() {
  DebugFlags_t flags = parseDebugFlags(debug_flags);
  if (log_file.length() > 0) {
    Printer* p = Printer::setDefLog(log_file.c_str(), flags, max_log_size, trunc_on_open != 0);
    if (p != nullptr) p->setTimeStamps(true);
  }
  dprintf_set_command(myName());
}

// ---------------------------------------------------------------------------
// Start-up.

int ResMgrDaemon::initialize(int argc, char** argv) {
  // The base class goes first, and its nonzero result is passed on unchanged.
  int rc = MvNetProcess::initialize(argc, argv);
  if (rc != 0) return rc;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-f") == 0) continue;
    // Takes the option together with its value. With "-f -c /tmp -x" only -x is reported; a -c as
    // the last argument has no value and is reported as unknown too.
    if ((strcmp(argv[i], "-c") == 0 || strcmp(argv[i], "-C") == 0) && i + 1 < argc) {
      ++i;  // the communication and core-dump directories come from the configuration
      continue;
    }
    dprintfx(D_ALWAYS, "%s: Unknown argument \"%s\" ignored.\n", myName(), argv[i]);
  }
  // The steps after this depend on it: the log needs the settings, and the remaining set-up works
  // on a daemon whose model is loaded.
  if (loadConfiguration() != 0) return -1;
  setUpLog();
  fillCommandTable();
  install_resmgr_query_source(*this);
  installPowerManagement(this);
  return 0;
}

// Trades the configuration lock held on entry for the write lock, sets up parameters, spool and
// registries under it, and returns 0 holding the read lock. If one of those steps fails it returns
// nonzero with the lock released and none of the periodic threads started.
int ResMgrDaemon::config() {
  if (theMvNetProcess != nullptr) {
    // The lock held so far is dropped first, since a thread asking for the write lock while
    // keeping its own shared hold would wait for itself.
    MvNetProcess::unlockConfig(__PRETTY_FUNCTION__);
    dprintfx(D_LOCK, "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n",
             __PRETTY_FUNCTION__, MvNetProcess::configState(), MvNetProcess::sharedCount());
    dprintfx(D_LOCK, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n",
             __PRETTY_FUNCTION__, MvNetProcess::configState());
    MvNetProcess::lockConfigWrite(__PRETTY_FUNCTION__);
    dprintfx(D_LOCK, "%s: Got Configuration write lock, (Current state is %s)\n", __PRETTY_FUNCTION__,
             MvNetProcess::configState());
  }
  // Must precede init_params, which sets up the power management groups only when _s3_support is
  // true.
  if (check_rpower() != 0) _s3_support = true;
  init_resd();
  int rc = init_params();
  // Each step runs only if the ones before it succeeded. The code from init_params is returned as
  // it is, while a failure of the later two becomes -1.
  if (rc == 0 && init_spool() != 0) rc = -1;
  if (rc == 0 && loadSpoolRegistries() != 0) rc = -1;
  if (rc != 0) {
    MvNetProcess::unlockConfig(__PRETTY_FUNCTION__);
    return rc;
  }
  // The collector and negotiator queues go to the configuration's primary
  // central manager until a 67 names another.
  {
    // Empty when there is no cluster or it names no primary; then no central manager is set here.
    // A name that resd_cm_change refuses is logged and start-up goes on.
    string cm = MvConfig::this_cluster != nullptr ? MvConfig::this_cluster->get_primary_cm() : string();
    if (cm.length() > 0 && resd_cm_change(cm) != 0)
      dprintfx(D_ALWAYS, "%s: The central manager %s is not a machine of the configuration.\n", myName(), cm.c_str());
  }

  dprintfx(D_ALWAYS, "**************************************************************\n");
  dprintfx(D_ALWAYS, "***       MORV_RESOURCE_MANAGER_DAEMON STARTING UP        ***\n");
  dprintfx(D_ALWAYS, "**************************************************************\n");
  dprintfx(D_ALWAYS, "\n");

  // The energy database (ENERGY_DATABASE, or the configuration's own):
  // cluster id, coefficients.
  configureEnergy(false);
  if (_s3_support) {
    dprintfx(D_DAEMON, "%s: Energy: S3 function is enabled on this cluster.\n", __PRETTY_FUNCTION__);
    Thread::start(Thread::default_attrs, &ResMgrPowerManagement::powerInitThread, 2, "powerInitThread");
  } else {
    dprintfx(D_DAEMON, "%s: Energy: S3 function is disabled on this cluster.\n", __PRETTY_FUNCTION__);
  }

  MvNetProcess::unlockConfig(__PRETTY_FUNCTION__);
  dprintfx(D_LOCK, "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n",
           __PRETTY_FUNCTION__, MvNetProcess::configState(), MvNetProcess::sharedCount());
  dprintfx(D_LOCK, "LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n",
           __PRETTY_FUNCTION__, MvNetProcess::configState());
  // The write lock is released and the read lock taken as two separate steps, so another thread
  // may hold the configuration in between.
  MvNetProcess::lockConfigRead(__PRETTY_FUNCTION__);
  holds_config_read = true;
  dprintfx(D_LOCK, "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n",
           __PRETTY_FUNCTION__, MvNetProcess::configState(), MvNetProcess::sharedCount());

  // Started last: init_params has by now given monitor_thread, forward_startd_update_thread and
  // _eng_timer their intervals, and the spool registries have been loaded.
  monitor_thread.start("monitor_machines");
  forward_startd_update_thread.start("forward_startd_update");
  _ras_timer.start("RAS timer");
  _eng_timer.start("energy tag timer");
  return 0;
}

// An unusable spool directory fails the start-up, whereas a communication directory that cannot be
// created is only logged.
int ResMgrDaemon::init_spool() {
  if (spool_directory.length() == 0) {
    dprintfx(D_ALWAYS, "%s: No spool directory is configured.\n", myName());
    return -1;
  }
  struct stat st;
  // mkdir is tried only when stat fails, and it creates just the last component: for
  // /var/spool/morv, /var/spool must already exist.
  if (stat(spool_directory.c_str(), &st) != 0 && mkdir(spool_directory.c_str(), 0755) != 0) {
    dprintfx(D_ALWAYS, "%s: Cannot create the spool directory %s: %s\n", myName(), spool_directory.c_str(),
             strerror(errno));
    return -1;
  }
  // Looks again because the first stat also succeeds for a plain file of that name.
  if (stat(spool_directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    dprintfx(D_ALWAYS, "%s: The spool directory %s is not a directory.\n", myName(), spool_directory.c_str());
    return -1;
  }
  // The communication directory holds the Unix-domain socket.
  if (comm_directory.length() > 0 && stat(comm_directory.c_str(), &st) != 0 &&
      mkdir(comm_directory.c_str(), 0755) != 0) {
    dprintfx(D_ALWAYS, "%s: Cannot create the communication directory %s: %s\n", myName(),
             comm_directory.c_str(), strerror(errno));
  }
  return 0;
}

// Returns 0 even when a registry cannot be loaded; that is logged, and the daemon starts all the
// same. The two registry locks are taken one after the other and not held together.
int ResMgrDaemon::loadSpoolRegistries() {
  MV_WRITE_LOCK(_job_key_set_manager.lock(), "job_key_set_manager");
  // The directory is set before the load, which reads from beneath it.
  _job_key_set_manager.spoolDirectory(spool_directory);
  if (_job_key_set_manager.loadJobKeySets() != 0) {
    dprintfx(D_ALWAYS, "%s: The job key sets of %s could not be loaded; no new key range is handed out.\n",
             myName(), _job_key_set_manager.path().c_str());
  }
  MV_RELEASE_LOCK(_job_key_set_manager.lock(), "job_key_set_manager");
  MV_WRITE_LOCK(_scheduler_registrations.lock(), SchedulerRegistrationManager::lockName());
  _scheduler_registrations.spoolDirectory(spool_directory);
  if (_scheduler_registrations.loadSchedulerRegistrations() != 0) {
    dprintfx(D_ALWAYS, "%s: The scheduler registrations of %s could not be loaded; they are kept as read.\n",
             myName(), _scheduler_registrations.path().c_str());
  }
  // The host names are copied while the lock is held, so the lookups after its release touch no
  // registration; a slow name service then holds up nobody waiting for the lock.
  std::vector<std::string> hosts;
  ContextList<SchedulerRegistration>& regs = _scheduler_registrations.list();
  ContextList<SchedulerRegistration>::cursor_t c = nullptr;
  for (SchedulerRegistration* r = regs.next(c); r != nullptr; r = regs.next(c))
    hosts.push_back(r->schedulerHostname().c_str());
  MV_RELEASE_LOCK(_scheduler_registrations.lock(), SchedulerRegistrationManager::lockName());
  // The schedulers' addresses, looked up outside the lock.
  for (const std::string& h : hosts) SchedulerRegistration::resolveHost(string(h.c_str()));
  return 0;
}

// Orders machines by name, whatever the function's own name suggests. The tree passes untyped
// pointers, so both must have been stored as ResMgrMachine pointers for these casts to hold.
int machine_prio_compare(void* a, void* b) {
  ResMgrMachine* x = static_cast<ResMgrMachine*>(a);
  ResMgrMachine* y = static_cast<ResMgrMachine*>(b);
  return strcmpx(x->name.c_str(), y->name.c_str());
}

// Puts a machine into the tree for one index of a topology table, creating the tree on first use:
// the first machine of super node 3 makes the tree, the second joins it. Both paths that lead here
// hold globalTopologyPath_lock for writing. The line argument is a format that must take two
// strings, the machine's name and the outcome.
void ResMgrDaemon::fileUnder(TopologyTable& table, int index, ResMgrMachine* m, const char* line) {
  BTreeManager<ResMgrMachine, ResMgrMachine>** slot = table.find(index);
  // find gives the address of the entry, or null when there is none; an entry holding null is
  // treated like a missing one.
  BTreeManager<ResMgrMachine, ResMgrMachine>* tree = slot != nullptr ? *slot : nullptr;
  if (tree == nullptr) {
    tree = new BTreeManager<ResMgrMachine, ResMgrMachine>(machine_prio_compare);
    table.insert(index, tree);
  }
  // The machine serves as both key and element. A result of 0 is logged as FAILED and not passed
  // on to the caller.
  int ok = tree->enqueue(m, m);
  dprintfx(D_TOPOLOGY, line, m->name.c_str(), ok ? "OK" : "FAILED");
}

// Files a machine under each topology index it has, where -1 means it has none. The caller holds
// the machine's lock and globalTopologyPath_lock.
void ResMgrDaemon::indexTopology(ResMgrMachine* m, const char* where) {
  int node = m->get_super_node();
  int segment = m->get_super_segment();
  int shuffle = m->get_shuffle_exchange_segment();
  int sector = m->get_sector();
  topology_scheduling = (node != -1 || segment != -1 || shuffle != -1 || sector != -1) ? 1 : 0;
  if (topology_scheduling) {
    // A super node is compulsory as soon as any index is given: super node 2 alone is accepted,
    // but sector 4 with super node -1 ends in mvexcept.
    if (node == -1) {
      // The lock's name is copied first, as it is needed for the release that comes before
      // mvexcept.
      string lock_name = m->lockName();
      MV_RELEASE_LOCK(m->machineLock(), lock_name.c_str());
      mvexcept("%s: The super node index for the resmgr machine is -1", where);
    }
    fileUnder(globalSuperNodePath, node, m,
              "RES supernode: ResMgrDaemon::reconfig: %s has been enqueued to BTreeManager (%s).\n");
  }
  if (segment != -1) {
    fileUnder(globalSuperSegmentPath, segment, m,
              "RES segment: ResMgrDaemon::reconfig: %s has been enqueued to BTreeManager (%s).\n");
  }
  if (shuffle != -1) {
    fileUnder(globalShuffleSegmentPath, shuffle, m,
              "RES shuffle: ResMgrDaemon::reconfig: %s has been enqueued to BTreeManager (%s).\n");
  }
  if (sector != -1) {
    fileUnder(globalSectorPath, sector, m,
              "RES sector: ResMgrDaemon::reconfig: %s has been enqueued to BTreeManager (%s).\n");
  }
}

// Shared by start-up, through config, and by reconfig; both call it with the configuration write
// lock requested beforehand.
int ResMgrDaemon::init_params() {
  // Set only by reconfig. At start-up initialize has already loaded the configuration, so it is
  // not read a second time here. The flag is cleared before the load, so one request causes one
  // reading even if that fails.
  if (reading_again) {
    reading_again = false;
    if (loadConfiguration() != 0) {
      dprintfx(D_ALWAYS, "%s: The configuration in force is kept.\n", myName());
    }
  }
  MvNetProcess::init_params();
  // The machines with a reference each, so that the walk needs no cursor
  // into the table while their locks are taken.
  UiList<MvMachine> machines;
  MvMachine::machine_list(machines, "ResMgrDaemon::init_params");
  // The order is MachineSync, then globalTopologyPath_lock, then one machine's lock at a time.
  // reconfig uses the same order; taking them the other way round could deadlock.
  MV_READ_LOCK(MvMachine::MachineSync, "MachineSync");
  MV_WRITE_LOCK(globalTopologyPath_lock, "globalTopologyPath_lock");
  for (MvMachine* mm = walkStart(machines); mm != nullptr; mm = machines.next()) {
    ResMgrMachine* m = dynamic_cast<ResMgrMachine*>(mm);
    // The table may still hold machines that are no longer in the configuration; these are passed
    // over.
    if (m == nullptr || !m->isCurrent()) continue;
    // Declared before the guard so that the string outlives it, since the guard is given a pointer
    // into it.
    string lock_name = m->lockName();
    MV_WRITE_GUARD(m->machineLock(), lock_name.c_str());
    m->resdInit(m->name);
    indexTopology(m, "config");
  }
  MV_RELEASE_LOCK(globalTopologyPath_lock, "globalTopologyPath_lock");
  MV_RELEASE_LOCK(MvMachine::MachineSync, "MachineSync");
  // The references from machine_list are returned one by one, after both locks are released; the
  // list is emptied only then.
  for (MvMachine* mm = walkStart(machines); mm != nullptr; mm = machines.next()) mm->rel_ref("ResMgrDaemon::init_params");
  machines.destroy();

  if (_s3_support) {
    // Fewer than two configurations counted means a first set-up of the machine groups; from the
    // second on the existing power set-up is reconfigured.
    if (MvConfig::global_config_count < 2) {
      loopMachineGroups();
    } else {
      powerReconfig();
    }
    printPolicyManagerList();
  }
  dprintfx(D_DAEMON, "Machine Update Interval = %d\n", machine_update_interval);
  monitor_thread.update_interval(machine_update_interval * 1000);
  forward_startd_update_thread.update_interval(1000);
  // The configured number only switches the timer on or off here: 0 gives an interval of 0, while
  // 5 and 50 both give 3600000, or 10000 if ENERGYTEST is set to anything.
  if (stale_energy_tag_cleanup < 1) {
    _eng_timer.update_interval(0);
  } else {
    _eng_timer.update_interval(getenv("ENERGYTEST") != nullptr ? 10000 : 3600000);
  }
  // The test short-circuits, so no pool is opened for a configuration that did not come from the
  // database.
  if (config_from_db && !MvConfig::initDBConnectionPool(db_dsn.c_str(), 2, 5)) {
    // The configuration came from the database (through the segment); a
    // daemon that cannot reach it stops, and says why.
    dprintfx(D_ALWAYS, "%s: The database connection pool for %s could not be opened.\n", myName(),
             db_dsn.c_str());
    failed_start = true;
    return -1;
  }
  if (MvConfig::this_cluster != nullptr && ras_path.length() > 0) {
    // Built on each pass, so a RAS path changed in the configuration takes effect.
    RASModule* ras = new RASModule(ras_path.c_str(), 10, 1000, "/usr/bin/mvrasmrg", "python", "w");
    RASModule::setDefRASModule(ras);
    ras->setEnable(true);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Reconfiguration.

void ResMgrDaemon::reconfig() {
  // Both lists are filled under the table locks and worked through after those are released. They
  // hold bare pointers, which stay valid because the references in machines are kept until the end
  // of the method.
  Vector<ResMgrMachine*> fenced;
  Vector<ResMgrMachine*> dropped;
  if (theMvNetProcess != nullptr) {
    dprintfx(D_LOCK, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n",
             __PRETTY_FUNCTION__, MvNetProcess::configState());
    MvNetProcess::lockConfigWrite(__PRETTY_FUNCTION__);
    dprintfx(D_LOCK, "%s: Got Configuration write lock, (Current state is %s)\n", __PRETTY_FUNCTION__,
             MvNetProcess::configState());
  }
  lockQueues("ResMgrDaemon::reconfig");
  dprintfx(D_ALWAYS, "Re reading config file\n");
  // Must be set before init_params, which otherwise would not read the configuration again.
  reading_again = true;
  init_params();

  int energy_aware = configureEnergy(true);

  UiList<MvMachine> machines;
  MvMachine::machine_list(machines, "ResMgrDaemon::reconfig");
  MV_READ_LOCK(MvMachine::MachineSync, "MachineSync");
  MV_WRITE_LOCK(globalTopologyPath_lock, "globalTopologyPath_lock");
  for (MvMachine* mm = walkStart(machines); mm != nullptr; mm = machines.next()) {
    ResMgrMachine* m = dynamic_cast<ResMgrMachine*>(mm);
    if (m == nullptr) continue;
    string lock_name = m->lockName();
    MV_WRITE_GUARD(m->machineLock(), lock_name.c_str());
    handle_mach_energy_aware(m, energy_aware);
    bool current = m->isCurrent() != 0;
    // With machine_authenticate on, a machine that was heard from but has left the configuration
    // loses that mark and is taken down below; with it off, such a machine is left alone.
    if (machine_authenticate && (m->resd_state & RESD_HEARD_FROM) && !current) {
      m->resd_state &= ~static_cast<unsigned>(RESD_HEARD_FROM);
      dropped.insert(m);
    }
    // Independent of the test above, so one machine can be in both lists.
    if (m->schedd_fenced) fenced.insert(m);
    m->resd_flags2 &= ~1u;
    if (current) indexTopology(m, "reconfig");
  }
  MV_RELEASE_LOCK(globalTopologyPath_lock, "globalTopologyPath_lock");
  MV_RELEASE_LOCK(MvMachine::MachineSync, "MachineSync");

  for (int i = 0; i < dropped.size(); ++i) {
    ResMgrMachine* m = dropped[i];
    string lock_name = m->lockName();
    MV_WRITE_GUARD(m->machineLock(), lock_name.c_str());
    // The state is tested again under the machine's lock, because that lock was let go after the
    // machine was listed.
    if (m->resd_state & RESD_STARTD_UP) m->startd_down();
    if (m->resd_state & RESD_CONNECTED) m->schedd_down();
  }
  for (int i = 0; i < fenced.size(); ++i) {
    ResMgrMachine* m = fenced[i];
    string lock_name = m->lockName();
    MV_WRITE_GUARD(m->machineLock(), lock_name.c_str());
    if (m->resd_state & RESD_SCHEDD_UP) m->schedd_down();
  }
  // Read only now, since init_params may have installed a new cluster.
  MvCluster* cluster = MvConfig::this_cluster;
  // The other daemons are told only when the setting differs, and the cluster is updated before
  // the forwarding starts.
  if (cluster != nullptr && cluster->get_energy_aware_enabled() != energy_aware) {
    cluster->set_energy_aware_enabled(energy_aware);
    forwardEnergyAwareInfo();
  }
  // Released in the reverse of the order taken: the queues first, then the configuration.
  unlockQueues("ResMgrDaemon::reconfig");
  if (theMvNetProcess != nullptr) {
    MvNetProcess::unlockConfig(__PRETTY_FUNCTION__);
    dprintfx(D_LOCK, "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n",
             __PRETTY_FUNCTION__, MvNetProcess::configState(), MvNetProcess::sharedCount());
  }
  // Has to follow the loops over dropped and fenced, whose pointers rely on these references.
  for (MvMachine* mm = walkStart(machines); mm != nullptr; mm = machines.next()) mm->rel_ref("ResMgrDaemon::reconfig");
  machines.destroy();
  fenced.clear();
  dropped.clear();
}
