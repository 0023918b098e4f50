// The region manager daemon's process object. It watches one region: it
// keeps a model of the region's startds and forwards their changes to the
// resource manager (regmgr_machine.h, startd_forward.h), registers with
// its local master and the resource manager and relays energy and power
// data (registration.h), and follows every network adapter of the region
// by heartbeat datagrams (adapter_registry.h, heartbeat_receiver.h,
// status_manager.h, status_reporter.h).
//
// All state hangs off the one RegMgrDaemon, reached through
// RegMgrDaemon::theRegMgr by transactions, timers and threads; each part
// is an object with its own lock. The framework drives the hooks:
// initialize (configuration, command table), config (parameters, banner),
// set_sigs, startThreads (listeners, heartbeat threads, announcement).
// SIGHUP runs reconfig; SIGINT, SIGTERM and SIGQUIT run shutdown.
//
// Lock order: the configuration lock, then MvMachine::MachineSync, then a
// machine's lock, then the adapter registry, then the subnet accounting.
// The status change queue's lock is taken alone.
#ifndef MORV_REGMGR_REGMGR_DAEMON_H
#define MORV_REGMGR_REGMGR_DAEMON_H

#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/fwork/interval_timer.h"
#include "lib/fwork/listen_info.h"
#include "lib/fwork/net_process.h"
#include "lib/util/mvstring.h"
#include "regmgr/adapter_registry.h"
#include "regmgr/admin_mailer.h"
#include "regmgr/energy_relay.h"
#include "regmgr/forward_policy.h"
#include "regmgr/heartbeat_receiver.h"
#include "regmgr/status_reporter.h"
#include "regmgr/subnet_accounting.h"
#include "regmgr/verify_relay.h"

class ConfigData;
class MvMachine;
class RegMgrMachine;

// A timer whose action is one member function of the daemon.
class RegMgrTimer : public IntervalTimer {
 public:
  typedef void (*Action)();
  explicit RegMgrTimer(Action a) : action(a) {}
  ~RegMgrTimer() override;
  void IntervalAction() override;

 private:
  Action action;
};

class RegMgrDaemon : public MvNetProcess {
 public:
  RegMgrDaemon();
  ~RegMgrDaemon() override;

  static RegMgrDaemon* theRegMgr;
  // The machine factory: every machine of the process is a RegMgrMachine.
  static MvMachine* allocRegMgrMachine(const string& name, const string& address);

  // Framework hooks.
  int initialize(int argc, char** argv) override;
  int config() override;
  void set_sigs() override;
  void startThreads() override;
  const char* netprocessService() override { return "Morv_region_mgr"; }
  int netprocessStreamPort() override { return stream_port; }
  const char* netprocessUnixPath() override;
  void wakeUpListenSockets() override;
  void waitForListenSockets() override;
  const char* myName() override { return "Morv_region_mgr"; }
  const char* myDebugName() override { return "regm_debug"; }
  // Gives back a listener's read share of the start-up barrier, which
  // startThreads created held for read: not a hold this thread took.
  void handleOpenReturn(int rc) override NO_THREAD_SAFETY_ANALYSIS;
  Machine* findPeerMachine(const string& address) override;
  const string& commDirectory() override { return comm_directory; }
  const char* get_debugflags() override { return debug_flags.c_str(); }
  int get_max_log_size() override { return max_log_size; }
  unsigned transactionOrigin() override { return MV_XactRegMgr; }
  void form_logfilename(string& name) override { name = log_file; }
  int init_params() override;
  void handleSigquit() override;
  void handleSigint() override;
  void handleSigterm() override;
  void handleSighup() override;
  void handleSigusr2() override;

  void reconfig();
  // Ends the daemon (once); 'rc' non-zero after a failed start.
  void shutdown(int rc = 0);

  // The daemon's own machine, the resource manager's, the region's name.
  RegMgrMachine* localMachine() const { return my_machine.load(); }
  std::string regionName() const;
  std::string resourceManagerName() const;
  // Whether 'peer' is a machine of this region (startd transactions), the
  // local host (193), the resource manager (50, 264). Refusals are logged.
  bool peerInRegion(Machine* peer, const char* what);
  bool peerIsLocal(Machine* peer, const char* what);
  bool peerIsResourceManager(Machine* peer, const char* what);
  // Makes 'name' the resource manager: its queue, registration again.
  int resdChange(const std::string& name);

  // Registration (registration.cc): 189 to the master, 189 and 208 to the
  // resource manager, in this order.
  void announce();
  void updateRegionInfo();

  // Startd tracking and forwarding (regmgr_machine.cc, startd_forward.cc).
  void monitorMachines();
  void forwardTick();
  void forwardStartdUpdateInfo();
  void refreshStartdInfo();
  // Wakes the forward timer.
  void wakeForward();

  // Adapters (adapter_cmds.cc): the usable interfaces of this machine.
  std::vector<WatchedInterface> localInterfaces();
  // Registers the adapters of 'm' (its lock not held) and queues its 190.
  void registerAdapters(RegMgrMachine* m);
  void addRegionMachine(const std::string& name);
  void removeRegionMachine(const std::string& name);
  std::vector<std::string> regionMachineNames();

  // Heartbeats (status_manager.cc): a batch of arrivals; one status tick.
  void applyHeartbeats(const std::vector<HeartbeatArrival>& batch);
  void statusTick();
  // The status sender's work: the own-interface check, then 206 to both
  // managers.
  void sendStatusBatch(const StatusChanges& batch);

  // The clock of the ticks, seconds since the epoch; tests replace it.
  time_t (*clock)() = &defaultClock;
  time_t now() const { return clock(); }

  int heartbeatInterval() const { return hb_interval.load(); }
  int heartbeatRetries() const { return hb_retries.load(); }
  int heartbeatPort() const { return hb_port; }
  int socketFamily() const { return family; }

  // Parts with a lifetime of their own.
  ForwardPolicy forward_policy{5};
  SubnetAccounting subnets;
  AdapterRegistry adapters{subnets, 2};
  VerifyBatch verify_batch;
  EnergyRelay energy;
  AdminMailer mailer;
  StatusReporter reporter;
  HeartbeatReceiver heartbeats;

 private:
  static time_t defaultClock() { return time(nullptr); }
  int loadConfiguration();
  void fillCommandTable();
  void setUpLog();
  void printConfig();
  void dumpState();

  RegMgrTimer monitor_thread;
  RegMgrTimer forward_startd_update_thread;
  RegMgrTimer update_timer;
  RegMgrTimer status_mgt_timer;
  RegMgrTimer ras_timer;

  InetListenInfo stream_listener;
  UnixListenInfo* unix_listener = nullptr;
  Semaphore* listening_count = nullptr;

  std::mutex local_down_lock;  // guards the next three
  time_t local_down_check = 0;
  std::vector<std::string> local_down;    // own interfaces reported down
  std::vector<std::string> to_mail_down;  // "name address subnet" to mail about

  std::mutex region_names_lock;  // guards region_machine_names
  std::vector<std::string> region_machine_names;

  // Settings of the configuration in force; written under the
  // configuration lock held for write.
  mutable std::mutex config_lock;  // guards config_data, region, resd_name
  std::shared_ptr<const ConfigData> config_data;
  std::string region;
  std::string resd_name;
  std::atomic<RegMgrMachine*> my_machine{nullptr};
  string comm_directory, log_file, debug_flags, ras_path, unix_path;
  // The address the listeners bind and connections come from; "" for any
  // (settled before the listeners open).
  string own_address;
  int max_log_size = 65536;
  int stream_port = 9680;
  int resd_port = 9618;
  int negotiator_port = 9614;
  int machine_update_interval = 300;
  int region_update_interval = 60;
  std::atomic<int> hb_interval{30};
  std::atomic<int> hb_retries{3};
  int hb_port = 9681;
  int family = 2;
  bool holds_config_read = false;
  bool listening_started = false;
  std::atomic<bool> failed_start{false};
  std::mutex shutdown_lock;  // guards shutting_down
  bool shutting_down = false;
};

#endif  // MORV_REGMGR_REGMGR_DAEMON_H
