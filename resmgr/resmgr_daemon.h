// The resource manager daemon's process object. All of the daemon's state
// hangs off the one ResMgrDaemon and lives as long as it: the transactions
// it accepts reach it as their parm (ResMgrDaemon::of, the command table's
// context), its timers and its verification and forwarding services hold
// it from construction. The framework drives it through its hooks:
// initialize (command table), config (configuration, registries, banner),
// set_sigs, startThreads (listener, announcement); SIGHUP runs reconfig,
// SIGINT/SIGTERM/SIGQUIT run shutdown.
//
// Thread-safety: the members are shared by the listener, transaction,
// machine queue and timer threads; each group is guarded by the lock named
// beside it. Lock order: the configuration lock, then MvMachine::MachineSync,
// then globalTopologyPath_lock, then one machine's lock; Queues, then
// region_config_lock, then a machine's lock, then "scheduler_registrations"
// or forward_version_startd_list_lock.
#ifndef MORV_RESMGR_RESMGR_DAEMON_H
#define MORV_RESMGR_RESMGR_DAEMON_H

#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "lib/fwork/interval_timer.h"
#include "lib/fwork/listen_info.h"
#include "lib/fwork/net_process.h"
#include "lib/job/power_management.h"
#include "lib/job/job.h"
#include "lib/job/step.h"
#include "lib/thread/sync_event.h"
#include "lib/util/btree.h"
#include "lib/util/datum.h"
#include "lib/util/hashtable.h"
#include "lib/util/mvstring.h"
#include "lib/util/ui_list.h"
#include "lib/util/vector.h"
#include "resmgr/heartbeat_monitor.h"
#include "resmgr/job_key_sets.h"
#include "resmgr/resmgr_machine.h"
#include "resmgr/resmgr_power.h"
#include "resmgr/scheduler_registrations.h"

class ConfigData;
class ResMgrDaemon;
class StartdForwardHost;
class StartdUpdateForwarder;
class StartdVerifier;
class StartdVerifyHost;
class InboundTransAction;
class QuerySource;
class MvCluster;
class MvMachine;
class MvStream;
class SchedulerRegistration;
class UserCommand;
struct mvr_state_change_event_data;

// The 1-second startd update forwarding timer of 'owner'.
class ForwardStartdUpdateTimer : public IntervalTimer {
 public:
  explicit ForwardStartdUpdateTimer(ResMgrDaemon& owner) : owner(owner) {}
  ~ForwardStartdUpdateTimer() override;
  void IntervalAction() override;

 private:
  ResMgrDaemon& owner;
};

// Flushes the default RAS module every period.
class RASModuleTimer : public IntervalTimer {
 public:
  ~RASModuleTimer() override;
  void IntervalAction() override;
};

// Puts the list's own cursor before its first machine and returns that
// machine; continue the walk with list.next().
inline MvMachine* walkStart(UiList<MvMachine>& list) {
  list.reset();
  return list.next();
}

// Tree orders of the registries: the element's id against a key text.
int job_id_compare(void* element, void* key);
int step_id_compare(void* element, void* key);
// Topology trees: machines in name order.
int machine_prio_compare(void* a, void* b);

class ResMgrDaemon : public MvNetProcess, public ResMgrPowerManagement {
 public:
  typedef Hashtable<int, BTreeManager<ResMgrMachine, ResMgrMachine>*> TopologyTable;
  typedef RefcountedHashtable<string, string> HostTable;

  ResMgrDaemon();
  ~ResMgrDaemon() override;

  // The daemon that accepted 'tx' (its parm, the command table's context);
  // null for a transaction run outside a daemon (tests of one transaction).
  static ResMgrDaemon* of(const InboundTransAction& tx);
  // The daemon in being, for the machine model's callbacks (state changes,
  // events, RAS records), which have no transaction to carry it. Set by the
  // constructor, cleared by the destructor.
  static ResMgrDaemon* theResMgr;
  // Unless the arguments hold "-f", runs the daemon detached: forks before
  // any thread exists; the parent waits until the child serves or ends and
  // returns its exit status (0 once the child serves), the child returns
  // -1 and goes on. In the foreground it returns -1 at once.
  static int detach(int argc, char** argv);
  // When the arguments hold "-v", prints the version line on standard
  // output and returns true: the program then ends with status 0, before
  // it detaches, reads a configuration or opens a port.
  static bool answerVersion(int argc, char** argv);
  // The machine factory of the framework: every machine is a ResMgrMachine.
  static MvMachine* allocResMgrMachine(const string& name, const string& address);

  // Framework hooks.
  // Waits on listening_count, which the listener threads release.
  void startThreads() override NO_THREAD_SAFETY_ANALYSIS;
  int initialize(int argc, char** argv) override;
  int config() override;
  void set_sigs() override;
  const char* netprocessService() override;
  int netprocessStreamPort() override;
  const char* netprocessUnixPath() override;
  void wakeUpListenSockets() override;
  void waitForListenSockets() override;
  const char* myName() override;
  const char* myDebugName() override { return "resd_debug"; }
  void handleOpenReturn(int rc) override NO_THREAD_SAFETY_ANALYSIS;
  Machine* findPeerMachine(const string& address) override;
  // The daemon keeps no peer table of its own (the configuration's index
  // of addresses finds a peer): a reset reaches every machine of that name
  // that has an address.
  void protocolReset(const string& host, int version) override;
  const string& commDirectory() override;
  const char* get_debugflags() override;
  int get_max_log_size() override;
  int get_max_logbuffer_size() override;
  int get_trunc_on_open() override;
  unsigned transactionOrigin() override { return MV_XactResd; }
  void handleSigquit() override;
  void handleSigint() override;
  void handleSigterm() override;
  void handleSighup() override;

  void form_logfilename(string& name) override;
  // Makes the daemon's own machine heard from.
  void init_resd() override;
  int init_params() override;
  // Makes sure the spool directory exists; 0, or -1 (logged).
  int init_spool() override;

  // Start-up and reconfiguration (resmgr_config.cc).
  void reconfig();
  // Ends the daemon: down event, listeners, RAS log, exit status 0. Returns
  // to the caller, which must do nothing more; main() then returns.
  void shutdown();
  // Reads the node's configuration and builds the machine and cluster
  // model from it. 0, or -1 (logged) when the configuration cannot be read.
  int loadConfiguration();
  // Files one current machine into the topology index; the caller holds
  // globalTopologyPath_lock for write and the machine's lock. 'where' names
  // the fatal message's operation ("config" or "reconfig").
  void indexTopology(ResMgrMachine* m, const char* where) REQUIRES(globalTopologyPath_lock, m->machineLock());

  // The queues lock, taken around every change of a machine's daemon states.
  void lockQueues(const char* caller) ACQUIRE(Queues);
  void unlockQueues(const char* caller) RELEASE(Queues);

  // One monitoring pass (heartbeat_monitor.cc); 'interval' in seconds.
  void monitor_machines(int interval);
  // The clock of the monitor, seconds since the epoch; tests replace it.
  time_t (*monitor_clock)() = &defaultClock;

  // The registration that describes this resource manager, with a
  // reference for the caller.
  SchedulerRegistration* getMySchedulerRegistration();
  // Hands 'event' to the registered schedulers (no lock needed).
  void queueRmEvent(RmEvent* event);
  // Encodes 'event' once for every scheduler it will go to, when any is
  // registered (RmEvent::encodeOnce), before it is raised. The caller holds
  // no machine lock: a machine event takes its machines' read locks.
  void prepareRmEvent(RmEvent* event);
  // The daemon's own machine (the process's machine of the configuration).
  ResMgrMachine* getmyMvMachine() { return my_machine.load(); }
  const string& myHostName() const { return my_host_name; }
  // The configuration in force (for the peer check and the settings the
  // cluster object does not carry); never null after a successful config.
  std::shared_ptr<const ConfigData> configData();
  // Whether the configuration came from the database (the segment of a
  // node whose master configuration file names one).
  int configFromDatabase() const { return config_from_db; }
  // The data source of that database; empty otherwise.
  const string& configDatabase() const { return db_dsn; }
  const string& spoolDirectory() const { return spool_directory; }
  int machineAuthentication() const { return machine_authenticate; }
  int resmgrStreamPort() const { return stream_port; }
  const string& rasPath() const { return ras_path; }
  int topologyScheduling() const { return topology_scheduling; }

  int send_cluster_status(int (*fn)(MvMachine*, void*), void* arg) { return fn(nullptr, arg); }

  // Job and step registry (job_registry.cc).
  int addJob(Job* job);
  int updateJob(Job* job);
  int deleteJob(string& job_id);
  int updateStep(Step* step);
  int changeStepState(mvr_state_change_event_data* data);
  int changeJobMgr(string& job_id, string& job_mgr);
  void jobEligibleCommand(MvStream& stream);
  void scan_steps(Vector<Step*>* out, string* job_id, UserCommand* query);
  bool isRunningLike(Step* step);
  int hasRunningJob(MvMachine* machine);

  // Startd verification (startd_verify.cc).
  // (The framework's hooks of the same names stay visible beside these.)
  using MvNetProcess::addStartdListToVerify;
  using MvNetProcess::addStartdToVerify;
  virtual void addStartdToVerify(string& host);
  virtual int addStartdListToVerify(HostTable* table, string& region);
  void forwardStartdVerificationRequests();
  // Verifies the startds of 'hosts' (the central manager's 50) on a thread
  // of its own, which takes one reference of the table; -1 when the thread
  // cannot start (the reference stays with the caller).
  int startStartdVerification(HostTable* hosts);

  // Startd update forwarding (startd_forward.cc).
  // One tick of the forwarding timer. A tick that finds the updates
  // stopped for kReleaseQuietMs after a run of them also gives the memory
  // that the run freed back to the system (the buffers of thousands of
  // connections at once), so that the daemon at rest holds what its model
  // needs.
  void forwardStartdTick();
  // A startd update was applied (any thread).
  void noteUpdateApplied() { last_update_ms.store(nowMillisForRelease(), std::memory_order_relaxed); }
  static constexpr int64_t kReleaseQuietMs = 2000;
  void forwardStartdUpdateInfo();
  void forwardStartdUpdateInfoToSchedd(Vector<ResMgrMachine*>& schedds, int startd_flag);
  void refreshStartdInfo();
  void region_manager_update(ResMgrMachine* machine);

  // Spool registries: sets the managers' spool directory and loads both
  // files under their locks. A damaged file is reported with its path by
  // its manager and left as it is; the daemon runs on. Returns 0.
  int loadSpoolRegistries();

  // The forwarding flag of the startd information.
  void setNeedUpdate(int v) override;

  // What 202 needs of the daemon.
  SchedulerRegistrationHost* registrationHost() { return registration_host.get(); }
  // The query source over the daemon's machines and job registry.
  QuerySource* querySource() { return query_source.get(); }

  // Members, in the order of construction (the power management members
  // are those of ResMgrPowerManagement).
  Semaphore globalTopologyPath_lock;  // guards the four tables and their trees
  TopologyTable globalSuperNodePath GUARDED_BY(globalTopologyPath_lock);
  TopologyTable globalSuperSegmentPath GUARDED_BY(globalTopologyPath_lock);
  TopologyTable globalShuffleSegmentPath GUARDED_BY(globalTopologyPath_lock);
  TopologyTable globalSectorPath GUARDED_BY(globalTopologyPath_lock);
  BTreeManager<Step, string> global_steppath;
  BTreeManager<Job, string> jobpath;
  MonitorMachines monitor_thread;
  ForwardStartdUpdateTimer forward_startd_update_thread;
  // Whether the forwarding timer may send; written by connection workers
  // and the timer.
  std::atomic<int> _can_update{0};
  // When the last startd update was applied (ms, steady clock); when the
  // forwarding timer last gave freed memory back (the timer's own).
  std::atomic<int64_t> last_update_ms{0};
  int64_t last_release_ms = 0;
  static int64_t nowMillisForRelease();
  Semaphore region_config_lock;
  Semaphore Queues;
  string resource_manager_unix_stream_path;
  Semaphore* listening_count = nullptr;
  InetListenInfo resdCollectorStreamListenInfo;
  // The Unix-domain listener at netprocessUnixPath(): the connection on
  // which a local user's name is proven by the kernel (administrators).
  UnixListenInfo* resdUnixStreamListenInfo = nullptr;
  Semaphore active_region_manager_list_lock;  // guards the next member
  UiList<ResMgrMachine> active_region_manager_list GUARDED_BY(active_region_manager_list_lock);
  rmdSchedulerRegistrationManager _scheduler_registrations;
  JobKeySetManager _job_key_set_manager;
  RASModuleTimer _ras_timer;
  ENERGYTagTimer _eng_timer;
  time_t resd_start_time = 0;
  Semaphore forward_version_startd_list_lock;  // guards the next member
  Vector<ResMgrMachine*> forward_version_startd_list GUARDED_BY(forward_version_startd_list_lock);
  Semaphore startd_verify_lock;  // guards the verification members
  HostTable* startd_hosts_to_verify GUARDED_BY(startd_verify_lock) = nullptr;
  int last_startd_verification_time GUARDED_BY(startd_verify_lock) = -1;
  int verify_requests_from_regmgrs GUARDED_BY(startd_verify_lock) = 0;

 private:
  // The verification and forwarding services over the members above,
  // made by the constructor and ended by the destructor after its timers.
  std::unique_ptr<StartdVerifyHost> verify_host;
  std::unique_ptr<StartdVerifier> startd_verifier;
  std::unique_ptr<StartdForwardHost> forward_host;
  std::unique_ptr<StartdUpdateForwarder> startd_forwarder;
  std::unique_ptr<SchedulerRegistrationHost> registration_host;
  std::unique_ptr<QuerySource> query_source;
  // The thread of startStartdVerification.
  static void processVerifyStartds(void* job);
  static time_t defaultClock() { return time(nullptr); }
  // Tells a waiting parent that the daemon serves (detach).
  static void reportStarted();
  static int start_report_fd;  // write end of the parent's pipe; -1 when none
  void fillCommandTable();
  void startResourceManagerConnectionThread();
  void fileUnder(TopologyTable& table, int index, ResMgrMachine* m, const char* line)
      REQUIRES(globalTopologyPath_lock);
  void setUpLog();

  // Settings of the configuration in force; written under the
  // configuration lock held for write, read under it held for read.
  std::mutex config_data_lock;  // guards config_data
  std::shared_ptr<const ConfigData> config_data;
  std::atomic<ResMgrMachine*> my_machine{nullptr};  // one reference while set
  string my_host_name;
  string spool_directory;
  string comm_directory;
  string log_file;
  string debug_flags;
  string ras_path;
  int max_log_size = 65536;
  int max_logbuffer_size = 0;
  int trunc_on_open = 0;
  int stream_port = 9618;
  int master_port = 9616;
  int machine_update_interval = 300;
  int stale_energy_tag_cleanup = 0;
  int machine_authenticate = 0;
  int config_from_db = 0;
  string db_dsn;
  bool holds_config_read = false;  // the read hold config() ends with
  int topology_scheduling = 0;     // the last machine walked has a topology index
  bool reading_again = false;      // init_params reads the configuration again (reconfig)
  bool failed_start = false;       // a listener or database pool could not be opened
  std::mutex shutdown_lock;        // guards shutting_down
  bool shutting_down = false;
};

#endif  // MORV_RESMGR_RESMGR_DAEMON_H
