// Telling the cluster that a manager moved. The master of the machine
// where a new manager daemon announced itself tells the masters of the
// other candidates and of the resource manager hosts, and its own daemons;
// the rest of the cluster hears it region by region: the master of the
// active resource manager runs one task per region, which tells the
// region's manager candidates and learns their oldest protocol version;
// below 220 it tells the region's machines itself, otherwise the master of
// the region's active region manager does when the notice reaches it. The
// central manager change first learns the oldest version among the
// resource manager hosts' masters and, below 220, tells every machine
// directly.
//
// Every fan-out and every region task runs on the bounded NoticeWorkers,
// never on a listener thread; each wait for the version-recording
// notifications is bounded by a setting and its time-out is logged, and no
// wait holds the configuration lock or a role's lock. The machines and
// queues are the host's, so the recipients are tested without a network.
//
// Thread-safety: every operation may be called from any thread; the
// cluster snapshot is swapped whole under lock_, each region's oldest
// version has its own lock.
#ifndef MORV_MASTER_MANAGER_NOTIFIER_H
#define MORV_MASTER_MANAGER_NOTIFIER_H

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/util/mvstring.h"
#include "master/failover_role.h"

class Machine;
class NoticeWorkers;

// The oldest protocol version learned from a set of masters; -1 while none
// is. lower() keeps the smaller of the stored and the given version and
// ignores -1. Thread-safe.
class OldestVersion {
 public:
  int get() const;
  void lower(int v);

 private:
  mutable std::mutex lock_;  // guards value_
  int value_ = -1;
};

// The holds of the notifications one fan-out waits for: each notification
// releases its hold once when it ends, sent or dropped. Thread-safe.
class NoticeSync {
 public:
  explicit NoticeSync(int holds) : holds_(holds) {}
  void release();
  // True when every hold was released within 'seconds'; false after the
  // time-out or a cancel().
  bool wait(int seconds);
  void cancel();

 private:
  std::mutex lock_;  // guards holds_ and cancelled_
  std::condition_variable done_;
  int holds_;
  bool cancelled_ = false;
};

// What the fan-outs read of the cluster configuration in force.
struct NoticeRegion {
  string name;
  std::vector<string> managers;  // region manager candidates, highest first
};
struct NoticeCluster {
  std::vector<string> cm_list;
  std::vector<string> resd_list;
  std::vector<string> machines;        // the cluster's machine list, configuration order
  std::vector<string> machine_region;  // the region of machines[i]; "" for none
  std::vector<NoticeRegion> regions;   // configuration order
  string my_region;                    // this machine's region; "" for none
  const NoticeRegion* region(const string& name) const;
};

// What the fan-outs need of the master.
class NoticeHost {
 public:
  enum Recording { RecordNothing, RecordResdVersion, RecordRegionVersion };
  virtual ~NoticeHost() {}
  // The machine of that name, or null (the host logs the skip).
  virtual Machine* machineNamed(const string& name) = 0;
  virtual Machine* localMachine() = 0;
  // Queues a notification of role 'k' naming 'manager' to the master of
  // 'm'. With 'version', the notification lowers it with the peer master's
  // protocol version once sent ('how' names the class); with 'sync', it
  // releases one hold when it ends, sent or dropped, and also when it
  // could not be queued. Never waits.
  virtual void queueMaster(RoleKind k, Machine* m, const string& manager, Recording how,
                           std::shared_ptr<OldestVersion> version, std::shared_ptr<NoticeSync> sync) = 0;
  // Tells this machine's daemons. Never waits.
  virtual void notifyLocalDaemons(RoleKind k, const string& manager) = 0;
  virtual int roleState(RoleKind k) = 0;
  virtual int roleIndex(RoleKind k) = 0;
};

class ManagerNotifier {
 public:
  typedef std::vector<Machine*> MachineSet;  // sorted by address, no duplicates

  static constexpr int kForwardVersion = 220;  // lowest version that forwards
  static constexpr int kOwnVersion = 234;

  ManagerNotifier(NoticeHost* host, NoticeWorkers* workers);
  ManagerNotifier(const ManagerNotifier&) = delete;
  ManagerNotifier& operator=(const ManagerNotifier&) = delete;

  void setCluster(std::shared_ptr<const NoticeCluster> c);
  // Seconds a fan-out waits for the version-recording notifications.
  void setWaitSeconds(int s);

  // Entry points, from listener, timer or role code: each queues its work
  // on the workers and returns at once. announce: the local manager
  // daemon of role 'k' announced itself, the full fan-out. forward:
  // another master's notification was applied here.
  void announce(RoleKind k, const string& manager);
  void forward(RoleKind k, const string& manager);
  // Cancels every running wait (shutdown); the waits then end at once.
  void stop();

  // The steps, each run on a worker (public for tests).
  void sendCMnotifications(const string& cm);
  void sendRESDnotifications(const string& resd);
  void sendRegMgrnotifications(const string& regmgr);
  void forwardCMnotifications(const string& cm);
  void forwardRESDnotifications(const string& resd);
  void forwardCMnotifyToAllRegions(const string& cm);
  void forwardCMnotifyToRegion(std::shared_ptr<const NoticeCluster> c, const NoticeRegion& r, const string& cm);
  void sendRESDNotifyToRegion(std::shared_ptr<const NoticeCluster> c, const NoticeRegion& r, const string& resd);
  // Tells the region's manager candidates that are not among 'hosts' (the
  // manager hosts already told), waits for their versions when the region's
  // oldest is not known (with none to ask, a resource manager change counts
  // this master's own version when 'own_version_when_none'), and when the
  // oldest is below the forwarding version tells every machine of the
  // region itself. 'fn' names the step in the log.
  void notifyRegion(RoleKind k, std::shared_ptr<const NoticeCluster> c, const NoticeRegion& r, const string& manager,
                    MachineSet hosts, bool own_version_when_none, const char* fn);
  // Tells the master of every machine of the machine list outside
  // 'exclusion', only those of region 'r' when it is given.
  void sendNotifyToRegionNodes(RoleKind k, const NoticeCluster& c, const MachineSet& exclusion,
                               const NoticeRegion* r, const string& manager);

  int oldestRESDVersion() const { return oldest_resd_->get(); }
  void oldestRESDVersion(int v) { oldest_resd_->lower(v); }
  int oldestRegMgrVersion(const string& region);
  // Waits that ended by their time-out (for tests and benchmarks).
  int waitTimeouts() const;

  static void sortUnique(MachineSet& s);
  static bool contains(const MachineSet& s, Machine* m);

 private:
  std::shared_ptr<const NoticeCluster> cluster() const;
  std::shared_ptr<OldestVersion> regionVersion(const string& name);
  void collect(const std::vector<string>& names, MachineSet& out);
  // Waits on 'sync' within the setting; false after a logged time-out.
  bool waitFor(const std::shared_ptr<NoticeSync>& sync, const char* what);
  bool simulator() const;
  void startRegionTasks(RoleKind k, const string& manager);

  // Constant after construction.
  NoticeHost* const host_;
  NoticeWorkers* const workers_;
  const std::shared_ptr<OldestVersion> oldest_resd_ = std::make_shared<OldestVersion>();

  mutable std::mutex lock_;  // guards everything below
  std::shared_ptr<const NoticeCluster> cluster_;
  std::map<std::string, std::shared_ptr<OldestVersion>> region_versions_;
  std::set<std::shared_ptr<NoticeSync>> waits_;
  int wait_seconds_ = 60;
  int wait_timeouts_ = 0;
  bool stopped_ = false;
};

#endif  // MORV_MASTER_MANAGER_NOTIFIER_H
