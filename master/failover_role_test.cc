/*
 * Drives FailoverRole through its election rules with no network, daemon or real time. A fake host
 * logs each call as a line of text, and the fixture's clock stands still until a test moves it. A
 * test builds a role, advances the clock, calls the role as a timer tick or a peer's message
 * would, then compares the role's state and the log. The log keeps calls in order, so a test can
 * also pin a sequence, but it has to be cleared between phases or an earlier call would satisfy a
 * later check.
 */
#include "master/failover_role.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Records every call the role makes; names compare exactly, and the
// region role only knows the names in 'known'.
class FakeHost : public FailoverRoleHost {
 public:
  // For the region role an unknown name does not match even itself, which is how a host can stand
  // on the list and still get no place in it.
  bool sameHost(RoleKind k, const string& a, const string& b) override {
    if (k == RegionManagerRole && (!known(a) || !known(b))) return false;
    return std::string(a.c_str()) == b.c_str();
  }
  int validateDaemon(RoleKind) override { return validates ? 1 : -1; }
  // The attempt is logged before its result is known, so "start" in the log does not prove that a
  // daemon runs; tests read the role's state for that.
  int startDaemon(RoleKind) override {
    calls.push_back("start");
    return starts ? 1 : -1;
  }
  void stopDaemon(RoleKind) override { calls.push_back("stop"); }
  bool daemonRecordPresent(RoleKind) override { return record; }
  void sendHeartbeat(RoleKind, const string& h) override { calls.push_back("heartbeat " + std::string(h.c_str())); }
  void sendRequest(RoleKind, const string& h) override { calls.push_back("request " + std::string(h.c_str())); }
  void sendRetiring(RoleKind, const string& h) override { calls.push_back("retiring " + std::string(h.c_str())); }
  void sendNotify(RoleKind, const string& h, const string& m) override {
    calls.push_back("notify " + std::string(h.c_str()) + " " + m.c_str());
  }
  void lastKnownChanged(RoleKind, const string& n) override { calls.push_back("last " + std::string(n.c_str())); }
  // Unlike the log, queued survives calls.clear() and holds the latest target per role. An empty
  // string means the role asked for no queue, while "unset" means it never called.
  void pointManagerQueue(RoleKind k, const string& n) override {
    queued[k] = n.c_str();
    calls.push_back("queue " + std::string(n.c_str()));
  }
  void notifyLocalDaemons(RoleKind, const string& m) override { calls.push_back("local " + std::string(m.c_str())); }
  void forwardNotifications(RoleKind, const string& m) override {
    calls.push_back("forward " + std::string(m.c_str()));
  }
  void announceNotifications(RoleKind, const string& m) override {
    calls.push_back("announce " + std::string(m.c_str()));
  }
  // The subject is dropped and the line count is appended to the text, so a test matches both in
  // one string, as in "mail ... took place 20".
  void mail(const char*, const string& text, int lines) override {
    calls.push_back("mail " + std::string(text.c_str()) + " " + std::to_string(lines));
  }
  void errorLog(unsigned id, const string&) override { calls.push_back("errorlog " + std::to_string(id)); }
  void rasDown(RoleKind, const string& h) override { calls.push_back("ras " + std::string(h.c_str())); }
  // Kept out of the log, so tests that compare the whole log need not list timer settings.
  void setTimerPeriod(RoleKind, int ms) override { period = ms; }
  void setScheddHostTimer(int ms) override { calls.push_back("schedd timer " + std::to_string(ms)); }

  bool known(const string& n) const {
    for (const std::string& k : knownNames)
      if (k == n.c_str()) return true;
    return false;
  }
  // Matches by prefix, so count("heartbeat ") adds up heartbeats to whatever host, and a mail can
  // be matched without its trailing line count.
  int count(const std::string& prefix) const {
    int n = 0;
    for (const std::string& c : calls) n += c.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  // The whole line has to be equal, so the argument is checked as well: "last n0" is not met by
  // "last n1".
  bool has(const std::string& c) const {
    for (const std::string& x : calls)
      if (x == c) return true;
    return false;
  }

  // With defer off the work runs inside the call, and what it does is logged right after "later".
  // With defer on it waits until the test runs it, which opens a gap in which the role can change.
  void runLater(std::function<void()> work) override {
    calls.push_back("later");
    if (defer) {
      deferred.push_back(work);
    } else {
      work();
    }
  }

  bool forwardsNotices(RoleKind, const string& sender) override { return std::string(sender.c_str()) == "forwarder"; }

  bool defer = false;  // runLater keeps the work for the test to run
  std::vector<std::function<void()>> deferred;
  bool validates = true;
  bool starts = true;
  bool record = false;
  int period = -1;
  std::string queued[RoleKinds] = {"unset", "unset", "unset"};  // where each role's queue points
  std::vector<std::string> knownNames;
  std::vector<std::string> calls;
};

std::vector<string> names(std::initializer_list<const char*> l) {
  std::vector<string> v;
  for (const char* n : l) v.push_back(string(n));
  return v;
}

class FailoverRoleTest : public ::testing::Test {
 protected:
  // A role of 'kind' on 'me' with interval 10 s and time-out 30 s.
  void make(const char* me, std::vector<string> list = names({"n0", "n1", "n2", "n3"}),
            RoleKind kind = CentralManagerRole) {
    // The clock reads the fixture's now at each call, so adding to now is enough to age a role
    // already built. A second make() does not set now back; the new role starts from the time
    // reached so far.
    role.reset(new FailoverRole(kind, &host, [this] { return now; }));
    role->build(list, string(me));
    role->setHeartbeat(10, 30);
    // Drops what build() and setHeartbeat() logged, so that an empty or exact log in a test speaks
    // only of the test's own steps.
    host.calls.clear();
  }
  time_t now = 1000;
  FakeHost host;
  // Declared last, so it is destroyed first: the role keeps a pointer to host and a clock that
  // reads now.
  std::unique_ptr<FailoverRole> role;
};

TEST_F(FailoverRoleTest, BuildPlacesThisHost) {
  struct Case {
    const char* me;
    std::vector<string> list;
    int state, mine, type;
  } cases[] = {
      {"n0", names({"n0", "n1", "n2"}), RoleActive, 0, 0x1},
      {"n1", names({"n0", "n1", "n2"}), RoleStandBy, 1, 0x40},
      {"n2", names({"n0", "n1", "n2"}), RoleStandBy, 2, 0x40},
      {"n9", names({"n0", "n1", "n2"}), RoleNone, 0, 0},
      // Listed twice: an alternate by its first place, its own position the last.
      {"n1", names({"n0", "n1", "n2", "n1"}), RoleStandBy, 3, 0x40},
      {"n0", names({"n0"}), RoleActive, 0, 0x1},
      {"n0", names({}), RoleNone, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.me);
    FailoverRole r(CentralManagerRole, &host, [this] { return now; });
    r.build(c.list, string(c.me));
    EXPECT_EQ(c.state, r.state());
    EXPECT_EQ(c.mine, r.myIndex());
    EXPECT_EQ(0, r.activeIndex());
    EXPECT_EQ(c.type, r.machineType());
    // The count and the last-known name follow the list even without a role: n9 is not listed, yet
    // it counts 3 candidates and knows n0 as the manager.
    EXPECT_EQ(static_cast<int>(c.list.size()), r.count());
    EXPECT_STREQ(c.list.empty() ? "" : c.list[0].c_str(), r.lastKnown().c_str());
  }
}

TEST_F(FailoverRoleTest, HostThatCannotRunTheDaemonTakesNoRole) {
  host.validates = false;
  for (const char* me : {"n0", "n2"}) {
    SCOPED_TRACE(me);
    // Without this, the mail and the error log of the n0 round would satisfy the checks of the n2
    // round.
    host.calls.clear();
    FailoverRole r(CentralManagerRole, &host, [this] { return now; });
    EXPECT_EQ(0, r.build(names({"n0", "n1", "n2"}), string(me)));
    EXPECT_EQ(RoleNone, r.state());
    EXPECT_EQ(3, r.count());  // still follows the others
    EXPECT_TRUE(host.has("mail Machine is unable to serve as an alternate central manager 5"));
    EXPECT_TRUE(host.has("errorlog " + std::to_string(0xEF583C1Au)));
  }
}

TEST_F(FailoverRoleTest, RegionRoleMatchesKnownMachinesOnly) {
  host.knownNames = {"r0", "r2"};
  FailoverRole r(RegionManagerRole, &host, [this] { return now; });
  // An unknown r1 in the middle still takes up a place, so r2 comes out at position 2 rather than
  // 1.
  EXPECT_EQ(0x400, r.build(names({"r0", "r1", "r2"}), string("r2")));
  EXPECT_EQ(2, r.myIndex());
  // An unknown listed name matches no host.
  FailoverRole unknown(RegionManagerRole, &host, [this] { return now; });
  EXPECT_EQ(0, unknown.build(names({"r0", "r1"}), string("r1")));
  // No region: nothing changes but the state.
  EXPECT_EQ(0, r.build(names({"x"}), string("r2"), false));
  EXPECT_EQ(RoleNone, r.state());
  // Three candidates, not one: the list holding only "x" was not taken over.
  EXPECT_EQ(3, r.count());
}

TEST_F(FailoverRoleTest, HeartbeatSettingsDefault) {
  FailoverRole r(ResourceManagerRole, &host, [this] { return now; });
  // Zero selects the defaults for both values. The timer period is in milliseconds, so 300 s
  // becomes 300000.
  r.setHeartbeat(0, 0);
  EXPECT_EQ(300, r.heartbeatInterval());
  EXPECT_EQ(1800, r.timeoutSeconds());
  EXPECT_EQ(300000, host.period);
}

TEST_F(FailoverRoleTest, ActiveHostSendsToCandidatesBehindIt) {
  make("n0");
  role->tick();
  // Three for a list of four: the active host does not send to itself. The first tick sends at
  // once, without waiting for an interval to pass.
  EXPECT_EQ(3, host.count("heartbeat "));
  EXPECT_TRUE(host.has("heartbeat n1"));
  EXPECT_TRUE(host.has("heartbeat n3"));
  host.calls.clear();
  // The interval's end is inclusive. The first send was at 1000, so 1009 is too early and 1010,
  // exactly 10 s later, sends again.
  now += 9;
  role->tick();  // within the interval: nothing
  EXPECT_EQ(0, host.count("heartbeat "));
  now += 1;
  role->tick();
  EXPECT_EQ(3, host.count("heartbeat "));
  make("n0", names({"n0"}));
  role->tick();
  EXPECT_EQ(0, host.count("heartbeat "));
}

TEST_F(FailoverRoleTest, CascadeWatchesOnePositionPerCheck) {
  make("n3");
  // Although all three hosts ahead are silent from the start, each check moves the watch by one
  // place: position 1 at 1030, position 2 at 1060, and the take-over at 1090. This gives a nearer
  // alternate time to act before n3 does.
  now += 30;
  role->check(now);  // 0, 1, 2 silent: watch 1
  EXPECT_EQ(1, role->activeIndex());
  EXPECT_EQ(RoleStandBy, role->state());
  now += 30;
  role->check(now);
  EXPECT_EQ(2, role->activeIndex());
  EXPECT_EQ(RoleStandBy, role->state());
  now += 30;
  role->check(now);
  EXPECT_EQ(RoleActive, role->state());
  EXPECT_EQ(3, role->activeIndex());
  EXPECT_STREQ("n3", role->lastKnown().c_str());
  EXPECT_TRUE(host.has("start"));
  EXPECT_TRUE(host.has("last n3"));
  // The record names n2, the last host watched, and not the primary that fell silent first.
  EXPECT_TRUE(host.has("ras n2"));
  EXPECT_TRUE(host.has("mail Central manager recovery took place 20"));
  EXPECT_TRUE(host.has("schedd timer 5000"));
  EXPECT_EQ(0, host.count("heartbeat "));  // nobody behind position 3
}

TEST_F(FailoverRoleTest, HeartbeatsKeepStandByWaiting) {
  make("n1");
  for (int i = 0; i < 5; ++i) {
    // Each gap of 20 s stays below the 30 s time-out, though 100 s pass in all. What counts is the
    // time since n0 was last heard, not the age of the stand-by state.
    now += 20;
    role->heartbeat(string("n0"));
    role->tick();
  }
  EXPECT_EQ(RoleStandBy, role->state());
  EXPECT_EQ(0, host.count("start"));
  now += 30;
  role->tick();  // silent for the time-out: position 1 takes over
  EXPECT_EQ(RoleActive, role->state());
  EXPECT_TRUE(host.has("heartbeat n2"));
}

TEST_F(FailoverRoleTest, DaemonThatDoesNotStartKeepsStandBy) {
  make("n1");
  // The failed start comes before the outside effects: no heartbeat, RAS record or new manager
  // name may go out for a role that this host does not serve.
  host.starts = false;
  now += 30;
  role->check(now);
  EXPECT_EQ(RoleStandBy, role->state());
  EXPECT_EQ(0, host.count("heartbeat "));
  EXPECT_EQ(0, host.count("ras "));
  EXPECT_EQ(0, host.count("last "));
  host.starts = true;
  now += 30;
  role->check(now);  // the next check tries again
  EXPECT_EQ(RoleActive, role->state());
}

TEST_F(FailoverRoleTest, HeartbeatFromOutsideTheListChangesNothing) {
  make("n1");
  now += 30;
  // Sent at the very moment n0's time-out ends. Had it refreshed a candidate's time, the take-over
  // on the next line would not happen.
  role->heartbeat(string("intruder"));
  role->check(now);
  EXPECT_EQ(RoleActive, role->state());  // n0 stayed silent
  host.calls.clear();
  // Sent again while active, when a heartbeat from a candidate ahead would make the role give up.
  role->heartbeat(string("intruder"));
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(FailoverRoleTest, PrimaryHeardAgainTakesTheRoleBack) {
  make("n2");
  // Position 2 needs two checks, one to move the watch to n1 and one to take over.
  now += 30;
  role->check(now);
  now += 30;
  role->check(now);
  ASSERT_EQ(RoleActive, role->state());
  host.calls.clear();
  role->heartbeat(string("n3"));  // behind us: only liveness
  EXPECT_TRUE(host.calls.empty());
  // The fake runs deferred work in place here, so the stop is already in the log when heartbeat()
  // returns.
  role->heartbeat(string("n0"));
  EXPECT_EQ(RoleStandBy, role->state());
  EXPECT_EQ(0, role->activeIndex());
  EXPECT_TRUE(host.has("retiring n0"));
  EXPECT_TRUE(host.has("stop"));
  EXPECT_TRUE(host.has("last n0"));
  EXPECT_TRUE(host.has("schedd timer 0"));
  EXPECT_TRUE(host.has("mail Alternate central manager returned to stand-by state 20"));
  EXPECT_EQ("stop", host.calls.back());  // the wait comes last, after the lock
}

TEST_F(FailoverRoleTest, HeartbeatGiveUpStopsTheDaemonOffTheListenerThread) {
  const struct {
    const char* what;
    bool taken_over_again;  // before the deferred stop runs
    bool stopped;
  } cases[] = {{"stopped later", false, true}, {"taken over again first: the daemon stays", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make("n1");
    host.defer = true;
    host.deferred.clear();
    now += 30;
    role->check(now);
    ASSERT_EQ(RoleActive, role->state());
    role->heartbeat(string("n0"));
    EXPECT_EQ(RoleStandBy, role->state());
    EXPECT_TRUE(host.has("later"));
    EXPECT_FALSE(host.has("stop"));  // not on the heartbeat's thread
    if (c.taken_over_again) {
      now += 100;  // n0 silent again
      role->check(now);
      // check() takes its time as an argument, so this one runs 30 s ahead without moving the
      // clock.
      role->check(now + 30);
      ASSERT_EQ(RoleActive, role->state());
    }
    // One piece of work from the give-up, and none added by the second take-over.
    ASSERT_EQ(1u, host.deferred.size());
    // The work has to judge the role's state when it runs, not when it was queued; otherwise the
    // second case would stop the daemon of a role that is active again.
    host.deferred[0]();
    EXPECT_EQ(c.stopped, host.has("stop"));
    host.defer = false;
  }
}

// Each row meets an active n2 at position 2. "outsider" and "forwarder" are both off the list and
// differ only in forwardsNotices(), which lifts the check on the sender but not the one on the
// manager named.
TEST_F(FailoverRoleTest, NotifyRules) {
  struct Case {
    const char* sender;
    const char* manager;
    bool gives_up;
    bool switches;
  } cases[] = {
      {"n1", "n1", true, true},         // a candidate ahead: give up
      {"n3", "n3", false, false},       // behind us: ignored
      {"outsider", "n1", false, false},  // not a candidate: refused
      {"n1", "outsider", false, false},  // names no candidate: refused
      {"forwarder", "n1", true, true},   // a host that passes notices on
      {"forwarder", "outsider", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sender) + " " + c.manager);
    make("n2");
    now += 30;
    role->check(now);
    now += 30;
    role->check(now);
    ASSERT_EQ(RoleActive, role->state());
    host.calls.clear();
    role->notify(string(c.sender), string(c.manager));
    EXPECT_EQ(c.gives_up, role->state() == RoleStandBy);
    EXPECT_EQ(c.gives_up, host.has("retiring n1"));
    EXPECT_EQ(c.switches, host.has(std::string("last ") + c.manager));
    EXPECT_EQ(c.switches, host.has(std::string("local ") + c.manager));
  }
  // The primary ignores every notification.
  make("n0");
  role->notify(string("n1"), string("n1"));
  EXPECT_EQ(RoleActive, role->state());
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(FailoverRoleTest, RetiringRecyclesOnlyAfterAnInterval) {
  make("n1");
  now += 30;
  role->check(now);
  ASSERT_EQ(RoleActive, role->state());
  host.calls.clear();
  // No time has passed since the take-over, so the daemon is left alone. At 11 s, past the 10 s
  // interval, the same notice recycles it.
  role->retiring(string("n2"));
  EXPECT_EQ(0, host.count("stop"));
  now += 11;
  role->retiring(string("outsider"));
  EXPECT_EQ(0, host.count("stop"));
  role->retiring(string("n2"));
  // The exact log shows the order, stop before start, and also that no "later" was logged: this
  // stop runs in the caller's thread, unlike the one after a heartbeat.
  EXPECT_EQ((std::vector<std::string>{"stop", "start"}), host.calls);
}

TEST_F(FailoverRoleTest, TimeoutNotice) {
  make("n1");
  // The daemon tried a host that is not the known manager, so it is told the right name and no
  // candidate is asked.
  role->timeout(string("elsewhere"));
  EXPECT_EQ((std::vector<std::string>{"local n0"}), host.calls);
  host.calls.clear();
  role->timeout(string("n0"));
  // The known manager itself was unreachable, so the list is asked who serves: four requests for
  // four entries.
  EXPECT_EQ(4, host.count("request "));
  now += 30;
  role->check(now);
  host.calls.clear();
  // This host is now the manager and holds a daemon record, so asking others is pointless and a
  // mail reports the failed connection instead.
  host.record = true;
  role->timeout(string("n1"));
  EXPECT_EQ(0, host.count("request "));
  EXPECT_EQ(1, host.count("mail A local Morvane daemon was unable to connect to the central manager on n1."));
}

TEST_F(FailoverRoleTest, RequestAnsweredOnlyWhileActive) {
  make("n1");
  role->request(string("n3"));
  EXPECT_TRUE(host.calls.empty());
  make("n0");
  role->request(string("n3"));
  // The answer goes to the one who asked and names this host as the manager.
  EXPECT_EQ((std::vector<std::string>{"notify n3 n0"}), host.calls);
}

TEST_F(FailoverRoleTest, ActiveAlternateKeepsTheRoleAcrossAnUnchangedRebuild) {
  make("n1");
  now += 30;
  role->check(now);
  ASSERT_EQ(RoleActive, role->state());
  role->build(names({"n0", "n1", "n2", "n3"}), string("n1"));
  EXPECT_EQ(RoleActive, role->state());
  EXPECT_STREQ("n1", role->lastKnown().c_str());
  // A changed list builds the role afresh.
  role->build(names({"n0", "n2", "n1"}), string("n1"));
  EXPECT_EQ(RoleStandBy, role->state());
  EXPECT_EQ(2, role->myIndex());
}

TEST_F(FailoverRoleTest, ReconfigurationYieldsOnlyToALivePrimary) {
  make("n1");
  now += 30;
  role->check(now);
  ASSERT_EQ(RoleActive, role->state());
  role->yieldTo(0, true);  // n0 still silent
  EXPECT_EQ(RoleActive, role->state());
  role->heartbeat(string("n0"));  // heard again: gives up at once
  EXPECT_EQ(RoleStandBy, role->state());
}

// The master's queue to each role's manager follows every change of the
// active manager: the configuration's primary at a build, this host at its
// take-over, the host a candidate's master names, and this host again when
// a reconfiguration leaves its role active.
TEST_F(FailoverRoleTest, ManagerQueueFollowsEveryChangeOfTheManager) {
  const RoleKind kinds[] = {CentralManagerRole, ResourceManagerRole, RegionManagerRole};
  for (RoleKind k : kinds) {
    SCOPED_TRACE(roleTexts(k).role);
    // Needed for the region role, which would otherwise match no name; the other two kinds ignore
    // it.
    host.knownNames = {"n0", "n1", "n2", "n3"};
    FailoverRole r(k, &host, [this] { return now; });
    r.build(names({"n0", "n1", "n2", "n3"}), string("n2"));
    r.setHeartbeat(10, 30);
    EXPECT_EQ("n0", host.queued[k]);
    now += 30;
    r.check(now);  // n0 silent: n1 is watched next
    r.notify(string("n1"), string("n1"));
    EXPECT_EQ("n1", host.queued[k]);
    now += 30;
    r.check(now);  // n1 silent too: this host takes over
    ASSERT_EQ(RoleActive, r.state());
    EXPECT_EQ("n2", host.queued[k]);
    r.build(names({"n0", "n1", "n2", "n3"}), string("n2"));
    ASSERT_EQ(RoleActive, r.state());
    EXPECT_EQ("n2", host.queued[k]);
    // With false, n0 gets the role although it is still silent; with true the call would have left
    // this host active.
    r.yieldTo(0, false);
    ASSERT_EQ(RoleStandBy, r.state());
    EXPECT_EQ("n0", host.queued[k]);
    EXPECT_STREQ("n0", r.lastKnown().c_str());
    // A changed list starts from its primary again.
    r.build(names({"n3", "n2"}), string("n2"));
    EXPECT_EQ("n3", host.queued[k]);
  }
}

TEST_F(FailoverRoleTest, RegionRoleWithoutRegionLeavesNoQueue) {
  host.knownNames = {"n0", "n1"};
  make("n1", names({"n0", "n1"}), RegionManagerRole);
  role->build(names({"n0", "n1"}), string("n1"), false);
  // The build in make() had pointed the queue at a manager, so an empty value shows that the
  // second build cleared it.
  EXPECT_EQ("", host.queued[RegionManagerRole]);
}

}  // namespace
