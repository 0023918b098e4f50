// The resource manager's power management: which nodes may be suspended,
// the admission of suspend and wake requests (258, policy windows, idle
// nodes), carrying them out through the power program, the wait for woken
// nodes, the power policies with their queue and check timer, and the
// power start-up and reconfiguration. It is the PowerManagementEngine the
// daemon installs; it reaches the daemon only through PowerHost.
//
// Nodes are changed one machine at a time under the machine's own lock; no
// machine lock, policy lock or list lock is held while the power program
// runs or while woken nodes are awaited, so queries, reports and SIGHUP go
// on meanwhile. Nodes admitted by a request that then stops are put back
// in their old state.
//
// Thread-safety: every member may be called from any thread. Lock order:
// the policy list, a policy, a machine; chk_lock_ and all_lock_ are taken
// alone.
#ifndef MORV_RESMGR_POWER_MANAGER_H
#define MORV_RESMGR_POWER_MANAGER_H

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/job/power_management.h"
#include "resmgr/policy_timer_queue.h"
#include "resmgr/power_control.h"
#include "resmgr/power_policy.h"

class EnergyTagStore;
class MvMachine;

// What the power management needs of its daemon.
class PowerHost {
 public:
  virtual ~PowerHost() {}
  virtual time_t now() = 0;
  // Sleeps (the wake-up wait, the delays); tests make it advance a clock.
  virtual void sleepSeconds(int seconds) = 0;
  // Whether a job step runs on the machine; the caller holds its lock.
  virtual int hasRunningJob(MvMachine* m) = 0;
  // The names of every machine a running job step uses, from one walk of
  // the steps (so that admitting many nodes is not a walk per node); false
  // when the host has no such walk (then hasRunningJob is asked per node).
  virtual bool busyMachines(std::set<std::string>* /*out*/) { return false; }
  // Queues a 259 to the central manager (one state per node).
  virtual void reportStates(const std::vector<std::string>& nodes, const std::vector<int>& states) = 0;
  struct Group {
    std::string name;
    std::vector<std::string> members;
  };
  // The machine groups in name order with their member names.
  virtual std::vector<Group> machineGroups() = 0;
  // The configured power policy text of a node ("off" when none).
  virtual std::string policyOf(const std::string& node) = 0;
  // The manager hosts no node of which may be suspended.
  struct Managers {
    std::string primary_cm, primary_resd;
    std::vector<std::string> cms, resds, regmgrs;
  };
  virtual Managers managers() = 0;
  // Whether the configuration runs a startd and a schedd on the node (what
  // a report says does not count); false when it does not say, and then
  // the machine object's fields decide.
  virtual bool configuredDaemons(const std::string& /*node*/, bool* /*startd*/, bool* /*schedd*/) { return false; }
  // Asks the daemon to send the startd information to the schedds again.
  virtual void setNeedUpdate() = 0;
};

struct PowerSettings {
  PowerControlSettings control;
  // Accept a power program that fails the version probe. Honoured only in
  // a build made with MORV_POWER_TEST_OVERRIDE; never makes a manager host
  // suspendable.
  bool version_check_override = false;
  int wake_wait_seconds = 180;  // the wait for woken nodes
  int wake_poll_seconds = 5;
  int suspend_wait_seconds = 60;  // SUSPEND_WAIT: before woken nodes are offered again
  int init_delay_seconds = 0;     // POWERINIT
  int last_check_seconds = 600;   // POWER_LAST_CHECK
  int check_interval_seconds = 60;
  // The environment's values of SUSPEND_WAIT, POWERINIT and POWER_LAST_CHECK
  // applied to 'base'.
  static PowerSettings fromEnvironment(PowerSettings base);
};

class PowerManager : public PowerManagementEngine {
 public:
  // Neither argument is owned; 'pm' holds the suspension support flag and
  // the policy check list.
  PowerManager(PowerHost* host, PowerCommandRunner* runner, ResMgrPowerManagement* pm, const PowerSettings& s);
  ~PowerManager() override;

  void configure(const PowerSettings& s);
  PowerSettings settings() const;
  // Runs threads inline (tests): policy threads, the re-offer of woken nodes.
  void setSynchronous(bool on) { synchronous_ = on; }

  // Whether the toolkit daemon runs (check_ktopod of the process table);
  // the version check's override of a test build counts as running too.
  // Nothing in the power flows depends on it.
  int check_ktopod();

  // PowerManagementEngine (the transactions are in power_transactions.cc).
  int check_rpower() override;
  bool S3Capable(const string& name, MvMachine* machine) override;
  void switchPowerState(Vector<string>* nodes) override;
  void powerInit() override;
  int loopMachineGroups() override;
  void powerReconfig() override;
  void printPolicyManagerList() override { power_policies.printPolicyManagerList(); }
  void SetPowerStates(const std::map<string, string>& states) override;
  Vector<datum>* readCoeffsFromDB(int cluster_id) override;
  Vector<MvEnergyTag*> readAllETagsFromDB() override;
  Vector<MvEnergyTag*> readETagsFromDB(const Vector<string>& users, const Vector<string>& tags,
                                       const Vector<string>& ids) override;
  void changePowerMode(ChangePowerModeCmdInboundTransaction& t) override;
  void getPowerState(GetPowerStateInboundTransaction& t) override;
  void sendPowerMode(SendPowerModeCmdInboundTransaction& t) override;
  void deleteEnergyTag(RmDeleteETagCmdInboundTransaction& t) override;
  void getCoefficients(GetEnergyCoEfficientsCommand& t) override;

  // Where the energy operations go (energy_tags.h); not owned.
  void setEnergy(EnergyTagStore* energy) { energy_ = energy; }
  void manage_stale_tag() override;
  int configureEnergy(bool reconfig) override;

  bool s3() const { return pm_->_s3_support.load(); }

  // 258 without its stream: the reply list (reasons for the query
  // interface, unusable nodes for a schedd, empty otherwise).
  std::vector<std::string> changePowerModeCore(int from, int mode, const std::vector<std::string>& names);
  // 257 for a machine: a node being woken is working again. True when it
  // changed.
  bool nodeWorkingAgain(const std::string& node);
  // 266: the members of the region's groups with their states.
  void fill_node_ps_list(const std::string& region, std::vector<std::string>& names, std::vector<int>& states);

  // Sets every listed machine to 'state' (the transition flag with it).
  void chg_power_state(const std::vector<std::string>& nodes, PowerStates state);
  // Waits for the listed machines to reach PowerWorking; returns those that
  // did not and takes them off 'nodes'.
  std::vector<std::string> chk_wakeup_timeout(std::vector<std::string>& nodes);

  // The queue's processing of a due boundary, the policy thread, the
  // check of the check list.
  void process(const PowerPolicyObject& entry);
  void PowerPolicyThread(PolicyRef policy, int phase);
  void switchPowerStateNodes(const std::vector<std::string>& names);
  void check_power_policy();
  // Start-up and reconfiguration.
  void powerInitThread();
  void init_power_management();
  void initTimerForReconfig();
  void wakeUpNodesForReconfig(const std::vector<std::string>& names);
  // Offers woken nodes to the check again after the SUSPEND_WAIT delay.
  void AddPowerChkList(const std::vector<std::string>& nodes);

  std::vector<std::string> allNodes();
  PowerPolicyManagerList power_policies;
  PowerPolicyQueue policy_queue;

 private:
  // Admitted nodes with their old states.
  struct Admitted {
    std::vector<std::string> names;
    std::vector<int> old_states;
  };
  // The result of changing admitted nodes.
  struct Changed {
    std::vector<std::string> done;                     // suspended, or woken and back
    std::map<std::string, std::string> failed;        // now PowerError, with the reason
    std::vector<std::string> restored;                 // back in their old states
    std::string run_output;
  };
  // Admits a node under its lock (a code of the admission table, 0 when
  // admitted; then its state is pending). 'check_jobs' for a suspend.
  // 'busy', when given, holds the machines with running steps.
  int admit(MvMachine* m, int op, bool check_jobs, Admitted& a, int* state_out,
            const std::set<std::string>* busy = nullptr);
  // The machines with running steps, or null (then ask per node).
  std::unique_ptr<std::set<std::string>> busySnapshot();
  // Puts admitted nodes back in their old states.
  void restore(const Admitted& a, const std::vector<std::string>& which);
  // Runs the program for admitted nodes and records and reports the end
  // states ('final_suspend' the standby state of a suspend).
  Changed change(int op, const Admitted& a, PowerStates final_suspend, bool wait_for_wake);
  void startThread(std::function<void()> fn);
  void checkTimerLoop();

  PowerHost* host_;
  ResMgrPowerManagement* pm_;
  PowerControl control_;
  EnergyTagStore* energy_ = nullptr;
  mutable std::mutex settings_lock_;  // guards settings_
  PowerSettings settings_;
  std::atomic<bool> synchronous_{false};

  std::mutex all_lock_;  // guards policy_all_nodes_
  std::vector<std::string> policy_all_nodes_;

  std::mutex threads_lock_;  // guards active_threads_, stopping_
  std::condition_variable threads_cv_;
  int active_threads_ = 0;
  bool stopping_ = false;
  std::thread check_thread_;
};

// Installs the power management of the resource manager's process object
// (once, from initialize); the object lives as long as the process.
class ResMgrDaemon;
void installPowerManagement(ResMgrDaemon* daemon);

#endif  // MORV_RESMGR_POWER_MANAGER_H
