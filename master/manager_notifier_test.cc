/*
 * Checks which masters are told when a manager role changes hands, how the oldest version among a
 * group of candidates is learned, and how waits for answers end. The notifier tests set roles and
 * versions on a fake host, start a change on a ten-machine cluster and drain or stop the worker
 * pool before reading results. The fan-out runs on that pool and hands each notification to the
 * fake, which logs the recipient at once and normally answers from a delivery thread through a
 * shared version holder and sync object. The last test exercises the pool alone.
 */
#include "master/manager_notifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <set>
#include <thread>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/fwork/machine.h"
#include "master/notice_workers.h"

namespace {

// Ten machines in two regions:
//   central manager candidates m00, m01; resource manager candidates m02, m03;
//   region east: m00 m01 m02 m04 m05 m06, managers m04, m05;
//   region west: m03 m07 m08 m09, managers m07, m08.
std::shared_ptr<NoticeCluster> tenMachines(const std::string& me, bool regions = true) {
  auto c = std::make_shared<NoticeCluster>();
  c->cm_list = {"m00", "m01"};
  c->resd_list = {"m02", "m03"};
  const char* region[10] = {"east", "east", "east", "west", "east", "east", "east", "west", "west", "west"};
  // machines and machine_region are parallel lists: both grow in the same pass, so entry i of one
  // describes entry i of the other.
  for (int i = 0; i < 10; ++i) {
    char name[8];
    snprintf(name, sizeof name, "m%02d", i);
    c->machines.push_back(name);
    c->machine_region.push_back(regions ? region[i] : "");
    // my_region keeps its default when regions are off or when 'me' is none of the ten names.
    if (regions && me == name) c->my_region = region[i];
  }
  if (regions) c->regions = {{"east", {"m04", "m05"}}, {"west", {"m07", "m08"}}};
  return c;
}

// The queues of a fake master: each notification is recorded by the name
// of its machine, and delivered later on a thread of its own: a reachable
// master's version is recorded, then the hold is released; an unreachable
// one only releases (the transaction was dropped).
class FakeMasters : public NoticeHost {
 public:
  FakeMasters() {
    for (int i = 0; i < 10; ++i) {
      char name[8];
      snprintf(name, sizeof name, "m%02d", i);
      machines[name].reset(new Machine(name, "127.0.0.1"));
    }
  }
  // Queued deliveries carry raw Machine pointers, so the thread is stopped here, before the
  // machines map that owns them is destroyed.
  ~FakeMasters() override { delivery.stop(); }

  Machine* machineNamed(const string& name) override {
    auto it = machines.find(name.c_str());
    return it == machines.end() ? nullptr : it->second.get();
  }
  Machine* localMachine() override { return machineNamed(string(me.c_str())); }
  void queueMaster(RoleKind k, Machine* m, const string& manager, Recording how, std::shared_ptr<OldestVersion> version,
                   std::shared_ptr<NoticeSync> sync) override {
    {
      std::lock_guard<std::mutex> hold(lock);
      // Recorded before reachability is looked at, so an unreachable master still counts as told;
      // the expected lists include such machines.
      told[k].push_back(m->getName().c_str());
      // Only notifications that carry a version holder are counted, which lets a test prove that a
      // later change asked no one.
      if (version) ++recording;
      if (how != RecordNothing) ++version_classes;
      EXPECT_STREQ(names[k], manager.c_str());
    }
    // Keeping the sync object without releasing it leaves the fan-out waiting, so that only its
    // time limit or stop() can end the wait.
    if (hold_all) {
      std::lock_guard<std::mutex> hold(lock);
      held.push_back(sync);
      return;
    }
    // Decided on the calling thread and captured by value, so the delivery thread never reads the
    // unreachable set.
    bool reach = unreachable.count(m->getName().c_str()) == 0;
    // The shared pointers are copied into the task, so the version holder and sync object stay
    // alive even if the waiting side has already given up.
    delivery.run([m, version, sync, reach] {
      // The version must be lowered before the release below: the release can wake the fan-out,
      // which would otherwise read a value still lacking this answer.
      if (reach && version) version->lower(m->getLastKnownVersion());
      if (sync) sync->release();
    });
  }
  void notifyLocalDaemons(RoleKind k, const string&) override {
    std::lock_guard<std::mutex> hold(lock);
    ++local[k];
  }
  int roleState(RoleKind k) override { return state[k]; }
  int roleIndex(RoleKind k) override { return index[k]; }

  // Names must be among m00 to m09: the index operator would insert a null entry for any other
  // name, and the call through it would then fail.
  void versions(const std::map<std::string, int>& v) {
    for (const auto& e : v) machines[e.first]->setLastKnownVersion(e.second);
  }
  std::vector<std::string> sortedTold(RoleKind k) {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<std::string> t = told[k];
    // Sorting makes the comparison independent of the order in which the notifier queues its
    // recipients.
    std::sort(t.begin(), t.end());
    return t;
  }

  std::map<std::string, std::unique_ptr<Machine>> machines;
  std::set<std::string> unreachable;
  std::string me = "m00";
  int state[RoleKinds] = {RoleNone, RoleNone, RoleNone};
  int index[RoleKinds] = {0, 0, 0};
  // The manager name expected with each role's notifications, indexed by RoleKind; queueMaster
  // checks it on every call.
  const char* names[RoleKinds] = {"m00", "m02", "m04"};
  bool hold_all = false;
  NoticeWorkers delivery{1};

  std::mutex lock;  // guards what follows
  std::vector<std::string> told[RoleKinds];
  int local[RoleKinds] = {0, 0, 0};
  int recording = 0;
  int version_classes = 0;
  std::vector<std::shared_ptr<NoticeSync>> held;
};

// Chooses the entry point a case drives. In the table, announcing also tells the local daemons,
// while forwarding does not.
enum Step { Announce, Forward };

struct Case {
  const char* what;
  const char* me;
  RoleKind role;
  Step step;
  int states[RoleKinds];  // this machine's role states
  int index;              // its place in the changed role's list
  std::map<std::string, int> versions;
  std::vector<std::string> unreachable;
  std::vector<std::string> told;  // every master told, sorted, duplicates kept
  bool local;                     // the local daemons are told
  bool regions;
  bool simulator;
};

TEST(ManagerNotifierRecipients, EachChangeReachesExactlyItsRecipients) {
  const std::map<std::string, int> mixed = {{"m02", 231}, {"m03", 225}, {"m04", 219}, {"m05", 225},
                                            {"m07", 231}, {"m08", 225}, {"m09", 219}};
  std::map<std::string, int> old_resd = mixed;
  // Brings the oldest resource manager host down from 225 to 219, that is min(231, 219). The table
  // expects forwarding at 225 and direct notices at 219.
  old_resd["m03"] = 219;
  // Example, resource manager announced on m02: m03 is the later candidate and m04, m05, m07, m08
  // are the region candidates. East's oldest is min(219, 225) = 219, so its remaining machines
  // m00, m01 and m06 are told directly. West's is min(231, 225) = 225, so m09 is left to its
  // region manager. With m07 and m08 unreachable, west's version stays unknown and m09 is again
  // left out.
  const Case cases[] = {
      {"central manager, resource manager hosts at 231 and 225: forwarded", "m00", CentralManagerRole, Announce,
       {RoleActive, RoleNone, RoleNone}, 0, mixed, {}, {"m01", "m02", "m03"}, true, true, false},
      {"central manager, a resource manager host at 219: every other machine directly", "m00", CentralManagerRole,
       Announce, {RoleActive, RoleNone, RoleNone}, 0, old_resd, {},
       {"m01", "m02", "m03", "m04", "m05", "m06", "m07", "m08", "m09"}, true, true, false},
      {"central manager, resource manager hosts unreachable: version unknown, forwarded", "m00", CentralManagerRole,
       Announce, {RoleActive, RoleNone, RoleNone}, 0, old_resd, {"m02", "m03"}, {"m01", "m02", "m03"}, true, true,
       false},
      {"central manager at position 1: position 0 is not told", "m01", CentralManagerRole, Announce,
       {RoleActive, RoleNone, RoleNone}, 1, mixed, {}, {"m02", "m03"}, true, true, false},
      {"central manager in simulation: no gate even at 219", "m00", CentralManagerRole, Announce,
       {RoleActive, RoleNone, RoleNone}, 0, old_resd, {}, {"m01", "m02", "m03"}, true, true, true},
      {"central manager forwarded by the resource manager's master: east at 219, west at 225", "m02",
       CentralManagerRole, Forward, {RoleNone, RoleActive, RoleNone}, 0, mixed, {},
       {"m04", "m05", "m06", "m07", "m08"}, false, true, false},
      {"central manager forwarded by the west region manager's master", "m07", CentralManagerRole, Forward,
       {RoleNone, RoleNone, RoleActive}, 0, mixed, {}, {"m09"}, false, true, false},
      {"central manager forwarded by a machine with no role: nothing", "m09", CentralManagerRole, Forward,
       {RoleNone, RoleNone, RoleNone}, 0, mixed, {}, {}, false, true, false},
      {"resource manager: lower candidate, region candidates, east at 219 told directly", "m02", ResourceManagerRole,
       Announce, {RoleNone, RoleActive, RoleNone}, 0, mixed, {},
       {"m00", "m01", "m03", "m04", "m05", "m06", "m07", "m08"}, true, true, false},
      {"resource manager, west candidates unreachable: west left alone", "m02", ResourceManagerRole, Announce,
       {RoleNone, RoleActive, RoleNone}, 0, mixed, {"m07", "m08"},
       {"m00", "m01", "m03", "m04", "m05", "m06", "m07", "m08"}, true, true, false},
      {"resource manager without regions: every machine but the candidates", "m02", ResourceManagerRole, Announce,
       {RoleNone, RoleActive, RoleNone}, 0, mixed, {},
       {"m00", "m01", "m03", "m04", "m05", "m06", "m07", "m08", "m09"}, true, false, false},
      {"resource manager forwarded by the east region manager's master", "m04", ResourceManagerRole, Forward,
       {RoleNone, RoleNone, RoleActive}, 0, mixed, {}, {"m00", "m01", "m06"}, false, true, false},
      {"region manager: the later candidate and the rest of its region", "m04", RegionManagerRole, Announce,
       {RoleNone, RoleNone, RoleActive}, 0, mixed, {}, {"m00", "m01", "m02", "m05", "m06"}, true, true, false},
      {"region manager at the last position: its region only", "m08", RegionManagerRole, Announce,
       {RoleNone, RoleNone, RoleActive}, 1, mixed, {}, {"m03", "m09"}, true, true, false},
      {"region manager in simulation: candidates only", "m07", RegionManagerRole, Announce,
       {RoleNone, RoleNone, RoleActive}, 0, mixed, {}, {"m08"}, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new host, pool and notifier for each case keep versions learned in one case from deciding
    // the next.
    FakeMasters host;
    host.me = c.me;
    for (int k = 0; k < RoleKinds; ++k) host.state[k] = c.states[k];
    host.index[c.role] = c.index;
    host.versions(c.versions);
    for (const std::string& u : c.unreachable) host.unreachable.insert(u);
    // The name depends on the role, not on c.me: the m07 and m08 region cases also announce m04.
    // Their recipients follow from c.me and the index.
    const char* manager = host.names[c.role];
    // Set before the notifier is built and cleared only after both drains, so the setting covers
    // the whole case and does not leak into the next.
    if (c.simulator) setenv("MV_SIMULATOR", "1", 1);
    NoticeWorkers workers(4);
    // Declared after the host and the pool, whose addresses it receives, so it is destroyed before
    // either of them.
    ManagerNotifier n(&host, &workers);
    n.setCluster(tenMachines(c.me, c.regions));
    if (c.step == Announce) {
      n.announce(c.role, string(manager));
    } else {
      n.forward(c.role, string(manager));
    }
    workers.drain();  // every wait has ended
    // Drained second because the fan-outs on the other pool are what queue deliveries here; in the
    // opposite order new ones could still arrive.
    host.delivery.drain();
    unsetenv("MV_SIMULATOR");
    // The whole list is compared, so a missing, extra or repeated recipient fails the case.
    EXPECT_EQ(c.told, host.sortedTold(c.role));
    EXPECT_EQ(c.local ? 1 : 0, host.local[c.role]);
    // Unreachable masters release their holds too, so even those cases must finish without running
    // into the time limit.
    EXPECT_EQ(0, n.waitTimeouts());
    for (int k = 0; k < RoleKinds; ++k) {
      if (k != c.role) {
        EXPECT_TRUE(host.sortedTold(static_cast<RoleKind>(k)).empty());
      }
    }
  }
}

TEST(ManagerNotifierVersions, LearnedOnceThenUsedWithoutWaiting) {
  FakeMasters host;
  host.state[CentralManagerRole] = RoleActive;
  host.versions({{"m02", 231}, {"m03", 225}});
  NoticeWorkers workers(2);
  ManagerNotifier n(&host, &workers);
  n.setCluster(tenMachines("m00"));
  // -1 stands for a version not yet learned.
  EXPECT_EQ(-1, n.oldestRESDVersion());
  n.announce(CentralManagerRole, string("m00"));
  workers.drain();
  EXPECT_EQ(225, n.oldestRESDVersion());
  // Only m02 and m03 are asked for a version; m01 is told as well but carries no version holder.
  EXPECT_EQ(2, host.recording);
  // The second change records nothing and does not wait.
  host.versions({{"m03", 219}});
  n.announce(CentralManagerRole, string("m00"));
  workers.drain();
  // m03 now reports 219, so asking again would have lowered the result; 225 shows that the stored
  // value was used.
  EXPECT_EQ(225, n.oldestRESDVersion());
  EXPECT_EQ(2, host.recording);
}

// -1 is ignored as an answer and replaced by the first real version, which a plain minimum would
// not do. For 225, 219, -1 the value goes 225, 219, 219; for -1, 240 it goes -1, 240.
TEST(ManagerNotifierVersions, LoweringRule) {
  const struct {
    std::vector<int> seen;
    int oldest;
  } cases[] = {{{}, -1}, {{-1}, -1}, {{225, 219, -1}, 219}, {{231, 234}, 231}, {{-1, 240}, 240}};
  for (const auto& c : cases) {
    OldestVersion v;
    for (int s : c.seen) v.lower(s);
    EXPECT_EQ(c.oldest, v.get());
  }
}

TEST(ManagerNotifierVersions, OnlyResourceManagerHostIsThisMachine) {
  FakeMasters host;
  host.me = "m02";
  host.state[CentralManagerRole] = RoleActive;
  NoticeWorkers workers(2);
  ManagerNotifier n(&host, &workers);
  auto c = tenMachines("m02");
  c->cm_list = {"m02", "m01"};
  // With this machine as the sole candidate there is no other master to ask, so the version is
  // settled without a recording notification.
  c->resd_list = {"m02"};
  n.setCluster(c);
  n.announce(CentralManagerRole, string("m00"));
  workers.drain();
  EXPECT_EQ(ManagerNotifier::kOwnVersion, n.oldestRESDVersion());
  EXPECT_EQ(0, host.recording);
  // m02 is skipped as the local machine although it is in both lists, and its own version does not
  // trigger direct notices to the rest.
  EXPECT_EQ((std::vector<std::string>{"m01"}), host.sortedTold(CentralManagerRole));
}

TEST(ManagerNotifierVersions, RegionWhoseOnlyCandidateIsAResourceManagerHost) {
  FakeMasters host;
  host.me = "m02";
  host.state[ResourceManagerRole] = RoleActive;
  NoticeWorkers workers(2);
  ManagerNotifier n(&host, &workers);
  auto c = tenMachines("m02");
  // Entry 1 is west in tenMachines. Its only candidate, m03, is now also in the resource manager
  // list.
  c->regions[1].managers = {"m03"};
  n.setCluster(c);
  n.announce(ResourceManagerRole, string("m02"));
  workers.drain();
  host.delivery.drain();
  EXPECT_EQ(ManagerNotifier::kOwnVersion, n.oldestRegMgrVersion(string("west")));
  // The central manager task queues nothing there and leaves its version.
  ManagerNotifier cm(&host, &workers);
  cm.setCluster(c);
  host.state[ResourceManagerRole] = RoleActive;
  cm.forward(CentralManagerRole, string("m00"));
  workers.drain();
  // A second notifier is used because the first has already learned west's version; -1 here shows
  // that this forward did not set one.
  EXPECT_EQ(-1, cm.oldestRegMgrVersion(string("west")));
}

TEST(ManagerNotifierWaits, AWaitThatGetsNoAnswerEndsAfterItsSetting) {
  FakeMasters host;
  host.hold_all = true;  // no notification ever ends
  host.state[CentralManagerRole] = RoleActive;
  // Had this 219 been taken into account, the change would have gone to every machine, so the
  // short recipient list below proves it was not.
  host.versions({{"m02", 219}});
  NoticeWorkers workers(2);
  ManagerNotifier n(&host, &workers);
  n.setCluster(tenMachines("m00"));
  n.setWaitSeconds(1);
  n.announce(CentralManagerRole, string("m00"));
  workers.drain();
  // The notifications to m02 and m03 share one wait, so two missing answers count as a single
  // timeout.
  EXPECT_EQ(1, n.waitTimeouts());
  EXPECT_EQ(-1, n.oldestRESDVersion());
  // Not learned: the change is forwarded, not told to every machine.
  EXPECT_EQ((std::vector<std::string>{"m01", "m02", "m03"}), host.sortedTold(CentralManagerRole));
  for (auto& s : host.held) {
    // The fake stores whatever sync object it is handed, null included, hence the test before
    // giving back each hold.
    if (s) s->release();
  }
}

TEST(ManagerNotifierWaits, StopEndsARunningWait) {
  FakeMasters host;
  host.hold_all = true;
  host.state[CentralManagerRole] = RoleActive;
  NoticeWorkers workers(2);
  ManagerNotifier n(&host, &workers);
  n.setCluster(tenMachines("m00"));
  // Far longer than the test should run, so in practice only stop() can end the wait.
  n.setWaitSeconds(3600);
  n.announce(CentralManagerRole, string("m00"));
  // The fan-out is waiting once both recording notifications are queued.
  for (;;) {
    {
      // The fan-out appends to held under this lock. The inner scope drops it before the yield, so
      // that the fan-out can get in.
      std::lock_guard<std::mutex> hold(host.lock);
      if (host.held.size() >= 2) break;
    }
    std::this_thread::yield();
  }
  // Must come before the pool is stopped: joining first would block on a fan-out still sitting in
  // its hour-long wait.
  n.stop();
  workers.stop();  // joins: the wait has ended
  // A wait cut short by stop() is not counted as a timeout.
  EXPECT_EQ(0, n.waitTimeouts());
}

TEST(NoticeWorkersTest, BoundedAndJoined) {
  NoticeWorkers w(3);
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  bool go = false;
  for (int i = 0; i < 10; ++i) {
    // Each task blocks until go is set, so the first three occupy all three threads and the other
    // seven stay queued.
    ASSERT_TRUE(w.run([&] {
      std::unique_lock<std::mutex> hold(m);
      ++started;
      cv.notify_all();
      cv.wait(hold, [&] { return go; });
    }));
  }
  {
    std::unique_lock<std::mutex> hold(m);
    // Waiting for three tasks to be inside at once makes the peak certain; tasks that ended
    // quickly could leave it to timing.
    cv.wait(hold, [&] { return started == 3; });
    // Changed under m, so a task that has just tested go cannot miss the wake-up. Tasks started
    // later find it true and pass straight through.
    go = true;
    cv.notify_all();
  }
  w.drain();
  // Read without m, which is sound because drain() has returned and no task is left to change it.
  EXPECT_EQ(10, started);
  EXPECT_EQ(3, w.peakThreads());
  w.stop();
  EXPECT_EQ(0, w.threads());
  // After stop() the pool refuses work, and the caller learns this from the false result.
  EXPECT_FALSE(w.run([] {}));
}

}  // namespace
