// The master daemon's process object. One Master per process, reached by
// transactions and timers through Master::theMaster. The framework drives
// it through its hooks: initialize (options, command table), config
// (environment, parameters, start-up report, log), set_sigs, startThreads
// (listeners, then the daemons). Each daemon of the node is a
// DaemonProcess in the daemon table, supervised from its own thread;
// signals stop, restart and reconfigure them (master_signals.cc).
//
// Thread-safety: hooks run on the main thread, signal work on threads of
// its own, supervision on one thread per daemon. Lock order:
// shutting_down_lock, then daemon_list_lock, then a daemon's own _lock;
// settings_lock and reconfig_lock are never held while waiting for a child.
#ifndef MORV_MASTER_MASTER_H
#define MORV_MASTER_MASTER_H

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <mutex>
#include <vector>

#include "lib/fwork/listen_info.h"
#include "lib/fwork/machine.h"
#include "lib/fwork/net_process.h"
#include "lib/thread/sync_event.h"
#include "lib/util/mvstring.h"
#include "master/config_service.h"
#include "master/daemon_process.h"
#include "master/host_registration.h"
#include "master/master_settings.h"
#include "master/master_tools.h"
#include "master/restart_timer.h"
#include "master/schedd_hosts.h"

class ConfigData;
class NetRecordStream;
struct MasterConfigData;
class MasterFailover;
class CtlParms;
class FileSystemIntervalTimer;
class FsActions;
class InboundTransAction;
class Machine;

class Master : public MvNetProcess, public DaemonHost, public RestartBudget, public ConfigServiceHost {
 public:
  typedef DaemonIndex daemon_index;
  enum Shutdown_t { SHUTDOWN_NOT_ACTIVE = 0, SHUTDOWN_ACTIVE = 1 };

  Master();
  ~Master() override;

  static Master* theMaster;
  // 0 when the first argument begins with "-f": the master stays in the
  // foreground.
  static int background;
  // Runs the master detached unless its first argument begins with "-f":
  // forks before any thread exists; the parent waits until the child
  // serves (0) or ends (its exit status, 1 when it was killed) and returns
  // that; the child returns -1 and goes on. In the foreground -1 at once.
  static int detach(int argc, char** argv);

  // Framework hooks.
  int main(int argc, char** argv) override;
  void startThreads() override;
  void exit(int rc) override;
  int initialize(int argc, char** argv) override;
  int config() override;
  void set_sigs() override;
  void usage() override;
  const char* netprocessService() override { return "Morv_master"; }
  int netprocessStreamPort() override;
  int netprocessDgramPort() override;
  void wakeUpListenSockets() override;
  void waitForListenSockets() override;
  const char* myName() override { return "Morv_master"; }
  const char* myDebugName() override { return "master_debug"; }
  const char* myDCEName() override { return "Morv_master_DCE"; }
  void handleOpenReturn(int rc) override;
  Machine* findPeerMachine(const string& address) override;
  void init_printer(int reconfig) override;
  void form_logfilename(string& name) override;
  const char* get_debugflags() override;
  int get_max_log_size() override;
  int get_max_logbuffer_size() override;
  int get_trunc_on_open() override;
  int init_params() override;
  unsigned transactionOrigin() override { return MV_XactMaster; }
  const string& commDirectory() override;
  void set_dynamic_adapters() override { dynamic_adapters = 1; }
  void clear_dynamic_adapters() override { dynamic_adapters = 0; }
  int get_dynamic_adapters() override { return dynamic_adapters; }
  void handleSigquit() override;
  void handleSigint() override;
  void handleSigterm() override;
  void handleSighup() override;
  void handleSigusr2() override;

  // DaemonHost.
  DaemonSettings daemonSettings(int index) override;
  string daemonCommDirectory() override { return commDirectory(); }
  int restartsPerHour() override { return RestartsPerHour; }
  int drainStartd() override { return drain_startd; }
  const string& machineName() override { return my_machine; }
  void obituary(int status, const string& name, const string& program, const string& log) override;
  void mail_exceeded_restarts_per_hour(const char* name) override;
  void daemonGaveUp(const string& name, daemon_term_rc rc) override;

  // RestartBudget: one restart back for every daemon of the table.
  void decrementRestartCounts() override;

  // The daemon table (master_daemons.cc).
  void runnableDaemons(int runs[MAX_DAEMON_COUNT]);
  int validateRunnableDaemons();
  int startStopReconfig(const int runs[MAX_DAEMON_COUNT], std::vector<DaemonProcess*>& stopped);
  int moveDaemons();
  void terminateDaemons();
  // The daemon of a slot with a reference for the caller, or null.
  DaemonProcess* daemonAt(int index);

  // Administrator mail (master_mail.cc): 'text' and, with 'lines' above 0,
  // the end of the master's log, to every administrator.
  void mail_to_admin(const char* subject, const char* text, int lines);

  // Signals, shutdown, recycle, reconfiguration (master_signals.cc).
  // Starts the orderly shutdown once, ending with status 'rc'.
  void sigShutdown(int rc = 0);
  void shutdownCmd();
  void restart_master();
  void reconfigCmd();
  void stopTimers();
  int shuttingDown();

  // Manager failover (master_failover.cc): the manager roles of this host,
  // built at each parameter step; the exits give an active alternate's
  // role back at a reconfiguration. failover() is built on first use.
  MasterFailover* failover();
  // Marks runnable the daemons of the roles this host runs as alternate.
  void failoverDaemons(int runs[MAX_DAEMON_COUNT]);
  void cmr_init();
  void resdr_init();
  void regmgrr_init();
  void exit_CM_state(int i);
  void exit_RESD_state(int i);
  void exit_RegMgr_state(int i);

  // Control requests and relays to the node's daemons and the managers
  // (master_control.cc). 'who': 1 the schedd, 2 the startd, 3 both. A
  // relay goes only to a daemon of the table, except the flush, which
  // always goes to the central manager.
  void sendDrainCommand(int who);
  void sendResumeCommand(int who);
  void sendSuspendCommand();
  void sendFlushCommand();
  void sendDrainClassCommand(int who, CtlParms* parms);
  void sendResumeClassCommand(int who, CtlParms* parms);
  void sendAcctEventCommand(CtlParms* parms);
  void sendDumplogsCommand();
  void sendDumplocksCommand();
  // Turns logging on or off here and on the daemons; 1 when the master's
  // log was on before the call.
  int enableLogs(int on);
  void enableSavelogs(int on);
  void enableAccounting(int on);
  void enableReservationAccounting(int on);
  void reset_protocol(const string& name, int number);
  // Runs an accepted control request; 'from' names the requester's host.
  void controlAction(CtlParms* parms, const char* from);
  // Whether 'user', who sent a control request over 's', is an
  // administrator: on the administrator list in force, or, when the
  // security enablement is TRELVO, as the connection's credential says (a
  // connection with no credential proves no one).
  bool isAdministrator(const string& user, const NetRecordStream& s);
  // Points the ports of the node's daemons at the configuration just read.
  void setRelayDestinations();
  // The port of the manager daemon that 'role's queue reaches, from the
  // configuration in force (its default when unset); 0 without one.
  int managerQueuePort(QueueRole role);

  // The file-system monitor (master_fs.cc): rebuilt from the configuration
  // in force; the suspensions of the set it replaces are handed over.
  // stop_fs_monitor ends it.
  void start_fs_monitor();
  void stop_fs_monitor();
  void fs_first_pass();  // at start-up, once the daemons are started
  std::mutex fs_lock;  // guards fs_timer and fs_actions
  FileSystemIntervalTimer* fs_timer = nullptr;
  FsActions* fs_actions = nullptr;

  // The active schedd list (schedd_hosts.cc). scheddHostOf fills 'out'
  // for a machine of the configuration in force and answers whether there
  // is one. armScheddHostTimer: while this node holds the active resource
  // manager role the timer runs from 5000 ms ('now': with a first request
  // at once); otherwise it is stopped.
  ActiveScheddList active_schedds;
  ScheddHostTimer theScheddHostTimer{[this](OutboundTransAction* tx) { queueResourceManager(tx); }};
  bool scheddHostOf(const string& name, ScheddHost& out);
  void armScheddHostTimer(bool now);

  // The checkpoint, migration and resume tools that run for jobs' owners
  // (master_tools.cc). terminateUserProcesses sends each SIGTERM.
  UserProcessList user_processes;
  MasterToolHost tool_host{this};
  UserToolHost& toolHost() { return tool_host; }
  void terminateUserProcesses();
  // At the end of a shutdown: waits (bounded) until the tools' threads end.
  void waitForUserProcesses();

  // The configuration service of a configuration host (master_config_service.cc):
  // only while the configuration comes from the database, started once at
  // start-up after the other listeners.
  void startConfigConnectionThread();
  void startGetConfigFromDBThread();
  // The check of the change-check thread: reconfigures the master when the
  // master configuration file or the configuration in the database changed.
  void checkConfigChange();
  bool dbConfigured() override { return db_configured.load(); }
  MvConfigDBStats* configStats() override;
  std::shared_ptr<const RawConfigBuffers> rawConfigBuffers() override;
  void awaitConfigCheck() override;
  void requestHostRegistration(const string& host) override;
  void requestHostDeregistration(const string& host) override;
  InetListenInfo configStreamListenInfo;

  // The master that accepted 'tx' (the command table's context).
  static Master* of(const InboundTransAction& tx);

  // A resource manager said it serves (193); 'host' is its machine.
  void resourceManagerNotice(const string& host);
  string lastKnownResd();

  // The settings in force (never null after a successful config).
  std::shared_ptr<const MasterSettings> settings();
  // The configuration those settings were read from.
  std::shared_ptr<const ConfigData> configData();

  // Members, in the order of the daemon's data model.
  // The role states mirror the failover roles' (written by the role's
  // thread, read by signal, timer and listener threads).
  std::atomic<int> CM_state{0};
  int CM_timeout = 0, CM_heartbeat = 0;
  int reconfig_count = 0;
  std::atomic<int> RESD_state{0};
  int RESD_timeout = 0, RESD_heartbeat = 0;
  std::atomic<int> RegMgr_state{0};
  int RegMgr_timeout = 0, RegMgr_heartbeat = 0;
  DaemonProcess* daemon_processes[MAX_DAEMON_COUNT] = {};
  Semaphore daemon_list_lock;  // guards daemon_processes
  RestartTimer theRestartTimer;
  string MasterExec;
  string MasterLog;
  string MorvBin;
  string MorvResmgrBin;
  string LogDir;
  int cmrInterval = 0, resdrInterval = 0, regmgrrInterval = 0;
  int RestartInterval = 0;
  int MachineType = 0;
  int Machine_Authenticate = 0;
  int FullVersion = 0;
  int TermLog = 0;
  int NotFlag = 0;
  int CentralManager_runs_here = 0, ResourceManager_runs_here = 0, RegMgr_runs_here = 0;
  // Rewritten by a reconfiguration while supervising threads read them.
  std::atomic<int> PublishObituaries{0};
  std::atomic<int> RestartsPerHour{0};
  int drain_startd = 0;
  std::atomic<int> Lines{0};
  int StartupError = 0;
  int Master_Recycle = 0;
  std::atomic<int> showMessageSaveDir{1};  // 1: the next save-log failure notice is mailed
  int quietmode = 0;  // -q: no banner
  Semaphore* listening_count = nullptr;
  Semaphore shutting_down_lock;  // guards shutting_down and shutdown_rc
  Shutdown_t shutting_down = SHUTDOWN_NOT_ACTIVE;
  int shutdown_rc = 0;
  int dynamic_adapters = 0;
  bool tcp_reuse_env_var_set = false;
  bool tcp_reuse_setting_modified = false;

  // The start-up report (startup_report.cc): during the first
  // configuration read, the version listings (-V, -E) or the checks of
  // the version files, the daemons' settings and their ports, and the
  // banner.
  void write_to_stderr();
  void give_startup_errors(const char* name, int port);

  // TCP TIME_WAIT recycling toggle (master_params.cc).
  void modifyTCPreuse();
  void restoreTCPreuse();

 private:
  friend class StartupReport;

  void fillCommandTable();
  // For a configuration from the database: the pool, the change marks and
  // the raw buffers from the configurator, which also reloads the node's
  // segment; 'read' is then read again from it. 0, or -1 (logged).
  int readDatabaseConfiguration(MasterConfigData* master, std::unique_ptr<ConfigData>* read,
                                std::shared_ptr<const RawConfigBuffers>* raw, MvConfigDBStats** stats);
  // Reads the node's configuration into new settings; 0, or -1 (logged).
  int loadConfiguration();
  void init_environ();
  void run_morvrc();
  void setUpLog();
  // Stops the master while it starts: logs 'why', records it for the
  // starting command and shuts down with 'rc'.
  void startFailure(int rc, const char* why);
  // Tells the waiting starting command that the master serves.
  static void reportStarted();
  // The last step of every shutdown: listeners, log buffer, exit status.
  void shutdown();
  static void startShutdown(void* self);
  static void sigintShutdownRestart(void* self);
  static void reconfigThread(void* self);
  void stopChildrenWait(std::vector<DaemonProcess*>& stopped);

  static int start_report_fd;    // write end of the starting command's pipe; -1 when none
  static int start_stderr_fd;    // the starting command's standard error until the master serves
  // Set by the main thread, read by the listener, reconfiguration and
  // shutdown threads.
  std::atomic<bool> served{false};     // the listeners are open and the daemons started
  std::atomic<bool> log_ready{false};  // the log file has taken over from the terminal

  std::mutex settings_lock;  // guards settings_
  std::shared_ptr<const MasterSettings> settings_;
  std::shared_ptr<const ConfigData> config_data;  // guarded by settings_lock
  string my_machine;
  string comm_directory;  // checked COMM, cached
  string debug_flags;
  string core_dir;        // -C
  // The machines of the configurations read, for the peer check; kept for
  // the life of the process (connections may still hold one).
  std::map<std::string, std::unique_ptr<Machine>> peer_machines;  // by name and address; main thread and reconfig
  std::mutex notice_lock;  // guards Last_known_RESD
  string Last_known_RESD;
  std::mutex reconfig_lock;  // one reconfiguration or restart of all daemons at a time
  InetListenInfo streamListenInfo;
  InetListenInfo dgramListenInfo;
  std::atomic<bool> failed_start{false};
  MasterFailover* failover_ = nullptr;  // owned; built by failover()
  // The configuration service: whether the configuration in force comes
  // from the database, its raw buffers and statistics (guarded by
  // settings_lock; the statistics object holds one reference for the
  // master), the change check and the registration thread (made at
  // start-up, owned).
  std::atomic<bool> db_configured{false};
  std::shared_ptr<const RawConfigBuffers> raw_buffers;
  MvConfigDBStats* config_stats = nullptr;
  ConfigCheck* config_check = nullptr;
  PoolRegistrationStore registration_store;
  HostRegistrar* registrar = nullptr;
};

#endif  // MORV_MASTER_MASTER_H
