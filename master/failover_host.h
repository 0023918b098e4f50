// The master's side of manager failover: the three roles, their timers and
// everything a role asks of the master (the daemon table, the machine
// queues, mail, the error log, RAS, the last-known record files). Built on
// the master's first parameter reading, after the process has detached, so
// that the timer threads start in the process that serves.
// Thread-safety: the roles lock themselves. Lock order: a role's lock,
// then shutting_down_lock, then daemon_list_lock, then a daemon's own
// lock; the master's daemon selection reads a role's state without its
// lock. A stop waits for the child with none of them held.
#ifndef MORV_MASTER_FAILOVER_HOST_H
#define MORV_MASTER_FAILOVER_HOST_H

#include <ctime>
#include <memory>
#include <mutex>

#include "lib/fwork/trans_action.h"
#include "master/daemon_process.h"

#include "lib/fwork/interval_timer.h"
#include "master/failover_role.h"
#include "master/machine_name_index.h"
#include "master/manager_notifier.h"
#include "master/notice_workers.h"

class Machine;
class MachineQueue;
class Master;

// A role's interval timer: each expiry is one tick of the role.
class FailoverTimer : public IntervalTimer {
 public:
  explicit FailoverTimer(FailoverRole* r) : role(r) {}
  ~FailoverTimer() override {
    update_interval(0);
    wait_till_inactive();
  }
  void IntervalAction() override { role->tick(); }

 private:
  FailoverRole* const role;
};

class MasterFailover : public FailoverRoleHost, public NoticeHost {
 public:
  explicit MasterFailover(Master* m);
  ~MasterFailover() override;

  FailoverRole& role(RoleKind k) { return *roles[k]; }
  // Builds role 'k' from the settings in force; the MachineType bits.
  int build(RoleKind k);
  // Stops every timer and cancels the notification waits (shutdown).
  void stopTimers();
  ManagerNotifier& notifier() { return notifier_; }
  NoticeWorkers& workers() { return workers_; }

  // The record file of role 'k' in 'dir'.
  static string recordPath(const string& dir, RoleKind k);
  // Rewrites it whole (temporary file, fsync, rename); 0 or -1.
  static int writeRecord(const string& dir, RoleKind k, const string& name);

  // The machine of the configuration named 'name', or null (logged).
  Machine* machineNamed(const string& name) override;

  // NoticeHost.
  Machine* localMachine() override;
  void queueMaster(RoleKind k, Machine* m, const string& manager, Recording how,
                   std::shared_ptr<OldestVersion> version, std::shared_ptr<NoticeSync> sync) override;
  int roleState(RoleKind k) override { return roles[k]->state(); }
  int roleIndex(RoleKind k) override { return roles[k]->myIndex(); }

  // FailoverRoleHost.
  bool sameHost(RoleKind k, const string& a, const string& b) override;
  int validateDaemon(RoleKind k) override;
  int startDaemon(RoleKind k) override;
  void stopDaemon(RoleKind k) override;
  bool daemonRecordPresent(RoleKind k) override;
  void sendHeartbeat(RoleKind k, const string& host) override;
  void sendRequest(RoleKind k, const string& host) override;
  void sendRetiring(RoleKind k, const string& host) override;
  void sendNotify(RoleKind k, const string& host, const string& manager) override;
  void lastKnownChanged(RoleKind k, const string& name) override;
  void pointManagerQueue(RoleKind k, const string& manager) override;
  void notifyLocalDaemons(RoleKind k, const string& manager) override;
  void forwardNotifications(RoleKind k, const string& manager) override;
  void announceNotifications(RoleKind k, const string& manager) override;
  bool forwardsNotices(RoleKind k, const string& sender) override;
  void runLater(std::function<void()> work) override;
  void mail(const char* subject, const string& text, int lines) override;
  void errorLog(unsigned id, const string& text) override;
  void rasDown(RoleKind k, const string& host) override;
  void setTimerPeriod(RoleKind k, int ms) override;
  void setScheddHostTimer(int ms) override;
  void roleStateChanged(RoleKind k, int state) override;

 private:
  // Rebuilds the fan-outs' view of the cluster from the configuration.
  void buildNoticeCluster();
  // Rebuilds the name index from the peer table (at each configuration,
  // after the master registered its peers).
  void indexPeers();
  // The peer 'name' names, or null; logs nothing.
  Machine* findMachine(const string& name);

  Master* const master;
  std::unique_ptr<FailoverRole> roles[RoleKinds];
  std::unique_ptr<FailoverTimer> timers[RoleKinds];
  // Declared after the roles: the destructor joins the workers, whose
  // tasks use the roles, before the roles go.
  NoticeWorkers workers_;
  ManagerNotifier notifier_{this, &workers_};
  // Sends 'tx' to the local daemon of program 'program' when its slot
  // holds a daemon and its port is configured.
  void queueLocalDaemon(int slot, const char* program, OutboundTransAction* tx);

  std::mutex names_lock;  // guards names (a leaf: nothing is taken under it)
  MachineNameIndex names;
  std::mutex local_lock;                       // guards local_queues
  MachineQueue* local_queues[MAX_DAEMON_COUNT] = {};  // one reference each
  bool timers_started = false;  // main thread only
  bool ras_ready = false;       // main thread only
};

#endif  // MORV_MASTER_FAILOVER_HOST_H
