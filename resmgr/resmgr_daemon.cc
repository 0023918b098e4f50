// The resource manager's process object: construction, the framework hooks
// that are not configuration, the listener and its start-up handshake, the
// announcement to the local master, signals and shutdown.

#include "resmgr/resmgr_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/api/common/version.h"
#include "lib/config/config_data.h"
#include "lib/config/mv_cluster.h"
#include "lib/config/mv_machine.h"
#include "lib/config/mv_machine_group.h"
#include "lib/config/semaphore_config.h"
#include "lib/fwork/machine_queue.h"
#include "lib/job/job.h"
#include "lib/job/rm_event.h"
#include "lib/job/scheduler_registration.h"
#include "lib/sdo/context.h"
#include "lib/sdo/mv_stream.h"
#include "lib/thread/thread.h"
#include "lib/util/dprintf.h"
#include "lib/util/printer.h"
#include "lib/util/ras.h"
#include "resmgr/query_service.h"
#include "resmgr/regmgr_cmds.h"
#include "resmgr/scheduler_registrations.h"
#include "resmgr/startd_forward.h"
#include "resmgr/startd_verify.h"

namespace {

const char* const kResourceManagerService = "Morv_resource_mgr";
const char* const kResourceManagerUnixStreamFileName = "resource_mgr_stream";
const char* const kResdName = "Morv_resource_mgr";
// How long shutdown waits for the down event to reach the schedulers.
const int kShutdownEventWaitMs = 5000;

}  // namespace

ResMgrDaemon* ResMgrDaemon::theResMgr = nullptr;
int ResMgrDaemon::start_report_fd = -1;

bool ResMgrDaemon::answerVersion(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-v") == 0) {
      fputs(versionLine("Morv_resource_mgr").c_str(), stdout);
      fflush(stdout);
      return true;
    }
  }
  return false;
}

int ResMgrDaemon::detach(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-f") == 0) return -1;
  }
  int p[2];
  if (pipe(p) != 0) {
    perror("Morv_resource_mgr: cannot detach");
    return 1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    perror("Morv_resource_mgr: cannot detach");
    return 1;
  }
  if (pid == 0) {
    close(p[0]);
    fcntl(p[1], F_SETFD, FD_CLOEXEC);
    setsid();
    start_report_fd = p[1];
    return -1;
  }
  close(p[1]);
  char c = 0;
  ssize_t n;
  do {
    n = read(p[0], &c, 1);
  } while (n < 0 && errno == EINTR);
  close(p[0]);
  if (n == 1) return 0;
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return WEXITSTATUS(status);
  return 1;
}

void ResMgrDaemon::reportStarted() {
  if (start_report_fd < 0) return;
  char c = 1;
  if (write(start_report_fd, &c, 1) != 1) {
    // The parent has gone; nothing waits for the news.
  }
  close(start_report_fd);
  start_report_fd = -1;
}

// Static text of the energy and power management: the remote power command.
string RPOWER("rpower");

ResMgrDaemon::ResMgrDaemon()
    : globalTopologyPath_lock(1, 0, SEM_DEFAULT),
      global_steppath(step_id_compare),
      jobpath(job_id_compare),
      monitor_thread(*this),
      forward_startd_update_thread(*this),
      region_config_lock(1, 0, SEM_DEFAULT),
      Queues(1, 0, SEM_DEFAULT),
      resdCollectorStreamListenInfo(SockStream, AfInet),
      active_region_manager_list_lock(1, 0, SEM_DEFAULT),
      forward_version_startd_list_lock(1, 0, SEM_DEFAULT),
      startd_verify_lock(1, 0, SEM_DEFAULT) {
  theResMgr = this;
  verify_host = newDaemonVerifyHost(*this);
  startd_verifier.reset(new StartdVerifier(*verify_host, startd_hosts_to_verify, startd_verify_lock,
                                           last_startd_verification_time, verify_requests_from_regmgrs));
  forward_host = newDaemonForwardHost(*this);
  startd_forwarder.reset(
      new StartdUpdateForwarder(*forward_host, forward_version_startd_list_lock, forward_version_startd_list,
                                active_region_manager_list_lock, active_region_manager_list));
  registration_host = newDaemonRegistrationHost(*this);
  query_source = newResMgrQuerySource(*this);
  MvMachine::_allocFcn = &ResMgrDaemon::allocResMgrMachine;

  MvMachine::register_allocators();
  register_job_allocators();
  ContextFactory& f = context_factory();
  f.add_context_allocator(MV_SchedulerRegistrationType, SchedulerRegistration::createNew);
  f.add_context_allocator(MV_JobKeySetType, JobKeySet::createNew);
  f.add_context_allocator(MV_ResourceManagerAddJobEventType, AddJobRmEvent::createNew);
  f.add_context_allocator(MV_ResourceManagerDeleteJobEventType, DeleteJobRmEvent::createNew);
  f.add_context_allocator(MV_ResourceManagerJobStateChangeEventType, JobStateChangeRmEvent::createNew);
  f.add_context_allocator(MV_ResourceManagerMachineConfigEventType, MachineConfigRmEvent::createNew);
  f.add_context_allocator(MV_ResourceManagerMachineUpdateEventType, MachineUpdateRmEvent::createNew);
  f.add_context_allocator(MV_ResourceManagerMachineDownEventType, MachineDownRmEvent::createNew);
  f.add_context_allocator(MV_ResourceManagerUpEventType, ResourceManagerUpRmEvent::createNew);
  f.add_context_allocator(MV_ResourceManagerDownEventType, ResourceManagerDownRmEvent::createNew);
  f.add_context_allocator(MV_ResourceManagerJobMgrUpEventType, JobMgrUpRmEvent::createNew);
  f.add_context_allocator(MV_ResourceManagerJobMgrDownEventType, JobMgrDownRmEvent::createNew);
  f.add_context_allocator(MV_ResourceManagerAllJobsEventType, AllJobsRmEvent::createNew);
  f.add_context_allocator(MV_ResourceManagerAllMachinesEventType, AllMachinesRmEvent::createNew);
  f.add_context_allocator(MV_ResourceManagerUpdateStepEventType, UpdateStepRmEvent::createNew);
  f.add_context_allocator(MV_ResourceManagerJobIdChangeEventType, JobIdChangedRmEvent::createNew);
  f.add_context_allocator(MV_ResourceManagerUpdateAdapterEventType, MachineUpdateAdapterRmEvent::createNew);

  _ras_timer.update_interval(10000);
  _s3_support = false;
  resd_start_time = time(nullptr);
}

ResMgrDaemon::~ResMgrDaemon() {
  monitor_thread.update_interval(0);
  monitor_thread.wait_till_inactive();
  forward_startd_update_thread.update_interval(0);
  forward_startd_update_thread.wait_till_inactive();
  delete listening_count;
  listening_count = nullptr;
  delete resdUnixStreamListenInfo;
  resdUnixStreamListenInfo = nullptr;
  if (startd_hosts_to_verify != nullptr) startd_hosts_to_verify->rel_ref("ResMgrDaemon::~ResMgrDaemon");
  startd_hosts_to_verify = nullptr;
  TopologyTable* tables[] = {&globalSuperNodePath, &globalSuperSegmentPath, &globalShuffleSegmentPath,
                             &globalSectorPath};
  for (TopologyTable* t : tables) {
    for (auto it = t->begin(); it != t->end(); ++it) delete it->_value;
    t->clear();
  }
  ResMgrMachine* mine = my_machine.exchange(nullptr);
  if (mine != nullptr) mine->rel_ref("ResMgrDaemon my machine");
  // The machine groups the configuration filed (at start-up and at each
  // reconfiguration) go with the daemon; a holder elsewhere keeps its own
  // reference.
  MvMachineGroup::clear_machine_groups();
  // Then the machine table gives its references back, so the machines go
  // too, each with its queues and its share of a group instance (left in
  // the table, nothing would ever free them). A machine still held
  // elsewhere (a transaction in a queue) goes when its holder lets go.
  MvMachine::clear_machines();
  if (QuerySource::current() == query_source.get()) QuerySource::install(nullptr);
  query_source.reset();
  registration_host.reset();
  startd_forwarder.reset();
  forward_host.reset();
  startd_verifier.reset();
  verify_host.reset();
  if (theResMgr == this) theResMgr = nullptr;
}

ResMgrDaemon* ResMgrDaemon::of(const InboundTransAction& tx) {
  return static_cast<ResMgrDaemon*>(tx.getParm());
}

MvMachine* ResMgrDaemon::allocResMgrMachine(const string& name, const string& address) {
  return new ResMgrMachine(name, address);
}

const char* ResMgrDaemon::netprocessService() { return kResourceManagerService; }

int ResMgrDaemon::netprocessStreamPort() { return MvConfig::this_cluster != nullptr ? stream_port : 9618; }

const char* ResMgrDaemon::netprocessUnixPath() {
  if (resource_manager_unix_stream_path.length() == 0) {
    resource_manager_unix_stream_path = commDirectory() + "/" + kResourceManagerUnixStreamFileName;
  }
  return resource_manager_unix_stream_path.c_str();
}

const string& ResMgrDaemon::commDirectory() { return comm_directory; }

const char* ResMgrDaemon::myName() { return kResdName; }

void ResMgrDaemon::form_logfilename(string& name) { name = log_file; }
const char* ResMgrDaemon::get_debugflags() { return debug_flags.c_str(); }
int ResMgrDaemon::get_max_log_size() { return max_log_size; }
int ResMgrDaemon::get_max_logbuffer_size() { return max_logbuffer_size; }
int ResMgrDaemon::get_trunc_on_open() { return trunc_on_open; }

void ResMgrDaemon::init_resd() {
  ResMgrMachine* mine = my_machine.load();
  if (mine != nullptr) {
    string lock_name = mine->lockName();
    MV_WRITE_GUARD(mine->machineLock(), lock_name.c_str());
    mine->resd_state |= RESD_HEARD_FROM;
  }
}

std::shared_ptr<const ConfigData> ResMgrDaemon::configData() {
  std::lock_guard<std::mutex> hold(config_data_lock);
  return config_data;
}

// Loopback is the local machine; any other address must be the address of a
// machine of the configuration in force, else the connection is refused.
Machine* ResMgrDaemon::findPeerMachine(const string& address) {
  if (address == "127.0.0.1" || address == "::1" || address == "local") return my_machine.load();
  std::shared_ptr<const ConfigData> cfg = configData();
  if (!cfg) return nullptr;
  const ConfigStanza* st = cfg->machineByAddress(address.c_str());
  if (st == nullptr) return nullptr;
  MvMachine* m = MvMachine::find_machine(st->name().c_str(), "ResMgrDaemon::findPeerMachine");
  if (m == nullptr) return nullptr;
  // The machine table keeps its own reference for the life of the process.
  m->rel_ref("ResMgrDaemon::findPeerMachine");
  return m;
}

void ResMgrDaemon::protocolReset(const string& host, int version) {
  dprintfx(D_ALWAYS, "%s: Protocol reset for %s (version %d).\n", myName(), host.c_str(), version);
  struct Reset {
    const string& host;
    int version;
  } reset{host, version};
  MvMachine::walk_machines(
      [](MvMachine* m, void* arg) {
        const Reset& r = *static_cast<const Reset*>(arg);
        if (m->getAddress().length() > 0 && m->nameCompare(r.host) == 0) m->setLastKnownVersion(r.version);
      },
      &reset);
}

void ResMgrDaemon::lockQueues(const char* caller) {
  char name[128];
  snprintf(name, sizeof name, "Queues lock in %s", caller != nullptr ? caller : "");
  MV_WRITE_LOCK(Queues, name);
}

void ResMgrDaemon::unlockQueues(const char* caller) {
  char name[128];
  snprintf(name, sizeof name, "Queues lock in %s", caller != nullptr ? caller : "");
  MV_RELEASE_LOCK(Queues, name);
}

void ResMgrDaemon::prepareRmEvent(RmEvent* event) {
  if (event != nullptr && _scheduler_registrations.mayDeliver()) event->encodeOnce();
}

void ResMgrDaemon::queueRmEvent(RmEvent* event) {
  if (event == nullptr) return;
  // No registration lock: the manager hands the event to the registrations
  // of its last change, and every update raises one.
  _scheduler_registrations.queueEvent(event);
}

SchedulerRegistration* ResMgrDaemon::getMySchedulerRegistration() {
  SchedulerRegistration* r = new SchedulerRegistration();
  r->get_ref("SchedulerRegistration* ResMgrDaemon::getMySchedulerRegistration()");
  r->schedulerHostname(my_host_name);
  r->schedulerPort(resdCollectorStreamListenInfo.port());
  return r;
}

// ---------------------------------------------------------------------------
// Signals, threads and shutdown.

void ResMgrDaemon::set_sigs() {
  registerSignal(SIGINT);
  registerSignal(SIGHUP);
  registerSignal(SIGTERM);
  registerSignal(SIGQUIT);
  registerSignal(SIGUSR2);
  // A write to a closed connection fails instead of ending the daemon.
  Thread::ignore_signal(SIGPIPE);
}

void ResMgrDaemon::handleSigint() {
  dprintfx(D_ALWAYS, "Killed by SIGINT\n");
  shutdown();
}

void ResMgrDaemon::handleSigterm() {
  dprintfx(D_ALWAYS, "Killed by SIGTERM\n");
  shutdown();
}

void ResMgrDaemon::handleSigquit() {
  dprintfx(D_ALWAYS, "Killed by SIGQUIT\n");
  shutdown();
}

void ResMgrDaemon::handleSighup() {
  dprintfx(D_ALWAYS, "Killed by SIGHUP\n");
  reconfig();
}

void ResMgrDaemon::startResourceManagerConnectionThread() {
  resdCollectorStreamListenInfo.setService(MvConfig::this_cluster != nullptr ? stream_port : 9618,
                                           string(kResourceManagerService));
  // The daemon listens on its machine's address when it has one.
  ResMgrMachine* mine = my_machine.load();
  if (mine != nullptr && mine->getAddress().length() > 0) {
    resdCollectorStreamListenInfo.setBindAddress(mine->getAddress());
  }
  if (startStreamConnectionThread(&resdCollectorStreamListenInfo) != 0) {
    dprintfx(D_ALWAYS, "%s: Cannot start the listener thread.\n", myName());
    handleOpenReturn(-1);
  }
}

void ResMgrDaemon::startThreads() {
  // One read hold per listener; each listener's open result gives its hold
  // back, and the write request below waits for both.
  const bool with_unix = comm_directory.length() > 0;
  const int readers = with_unix ? 2 : 1;
  listening_count = new Semaphore(1, readers, SEM_DEFAULT);
  dprintfx(D_LOCK,
           "LOCK: (%s) Initialized lock listening_count as held for read by %d readers.  Current state is %s, %d "
           "shared locks\n",
           __PRETTY_FUNCTION__, readers, listening_count->state(), listening_count->reader_count());
  // Made before any listener thread starts: their open hooks look at it.
  if (with_unix) resdUnixStreamListenInfo = new UnixListenInfo(string(netprocessUnixPath()));
  startResourceManagerConnectionThread();
  if (with_unix) {
    if (startUnixConnectionThread(resdUnixStreamListenInfo) != 0) {
      dprintfx(D_ALWAYS, "%s: Cannot start the listener thread of %s.\n", myName(), netprocessUnixPath());
      MV_RELEASE_LOCK(*listening_count, "listening_count");
    }
  }
  MV_WRITE_LOCK(*listening_count, "listening_count");
  MV_RELEASE_LOCK(*listening_count, "listening_count");
  Semaphore* done = listening_count;
  listening_count = nullptr;
  delete done;
  if (stopping()) return;  // the listener could not open: shutdown is under way

  // The framework's main thread waits for the stop without holding the
  // configuration lock, so that a reconfiguration can take it for write.
  if (holds_config_read) {
    holds_config_read = false;
    MvNetProcess::unlockConfig(__PRETTY_FUNCTION__);
  }

  if (ResMgrMachine* mine = my_machine.load()) {
    RESDnotifyTxOut* tx = new RESDnotifyTxOut();
    tx->origin(transactionOrigin());
    tx->destination(MV_XactMaster);
    mine->queueStreamMaster(tx);
  } else {
    dprintfx(D_ALWAYS, "%s: No machine of the configuration is this host; the master is not notified.\n",
             myName());
  }
  dprintfx(D_DAEMON, "Send MVR_RESOURCE_MGR_UP_EVENT to all registered processes.\n");
  queueRmEvent(new ResourceManagerUpRmEvent());
  dprintfx(D_ALWAYS, "%s: Serving on port %d.\n", myName(), resdCollectorStreamListenInfo.boundPort());
  reportStarted();
}

void ResMgrDaemon::handleOpenReturn(int rc) {
  UnixListenInfo* u = resdUnixStreamListenInfo;
  const bool unix_listener = u != nullptr && pthread_equal(pthread_self(), u->threadId());
  Semaphore* l = listening_count;
  if (l != nullptr && l->reader_count() > 0) MV_RELEASE_LOCK(*l, "listening_count");
  if (rc == 0) return;
  if (unix_listener) {
    // Local administrators cannot reach the daemon; everyone else still can.
    dprintfx(D_ALWAYS, "%s: The listener on %s could not be opened.\n", myName(), netprocessUnixPath());
    return;
  }
  dprintfx(D_ALWAYS, "%s: The listener on port %d could not be opened; shutting down.\n", myName(),
           resdCollectorStreamListenInfo.port());
  failed_start = true;
  shutdown();
}

void ResMgrDaemon::wakeUpListenSockets() {
  NetProcess::wakeUpListenSockets();
  resdCollectorStreamListenInfo.wakeUpListenThread();
}

void ResMgrDaemon::waitForListenSockets() {
  NetProcess::waitForListenSockets();
  resdCollectorStreamListenInfo.waitTillInactive();
}

void ResMgrDaemon::shutdown() {
  {
    std::lock_guard<std::mutex> hold(shutdown_lock);
    if (shutting_down) return;  // one shutdown; later signals change nothing
    shutting_down = true;
  }
  dprintfx(D_DAEMON, "Send MVR_RESOURCE_MGR_DOWN_EVENT to all registered processes.\n");
  queueRmEvent(new ResourceManagerDownRmEvent());
  monitor_thread.update_interval(0);
  forward_startd_update_thread.update_interval(0);
  // A start that failed ends with a non-zero status; the first stop wins.
  if (failed_start) exit(1);
  // The down event reaches the schedulers that can be reached before the
  // process ends; one that cannot delays the exit by the bound only.
  if (_scheduler_registrations.drainEventQueues(kShutdownEventWaitMs) != 0)
    dprintfx(D_ALWAYS, "%s: MVR_RESOURCE_MGR_DOWN_EVENT was not delivered to every registered scheduler.\n",
             myName());
  wakeUpListenSockets();
  dprintfx(D_ALWAYS, "%s: Shutting down.\n", myName());
  RASModule* ras = RASModule::getDefRASModule();
  if (ras != nullptr) ras->finalize();
  if (holds_config_read) {
    holds_config_read = false;
    MvNetProcess::unlockConfig(__PRETTY_FUNCTION__);
    dprintfx(D_LOCK, "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n",
             __PRETTY_FUNCTION__, MvNetProcess::configState(), MvNetProcess::sharedCount());
  }
  // The framework drains the manager queues and ends main() with status 0;
  // main() then waits for the listener threads and deletes this object, so
  // nothing of it is touched after this call.
  MvNetProcess::shutdown();
}

// ---------------------------------------------------------------------------
// Timers and the forwarding flag.

RASModuleTimer::~RASModuleTimer() {
  update_interval(0);
  wait_till_inactive();
}

void RASModuleTimer::IntervalAction() {
  RASModule* ras = RASModule::getDefRASModule();
  if (ras != nullptr) ras->flush();
}

void ResMgrDaemon::setNeedUpdate(int v) {
  _need_update = v;
  dprintfx(D_DAEMON, "need_update flag is set to %d.\n", v);
}
