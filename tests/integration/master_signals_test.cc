// The master's signals with stand-in daemons: shutdown, stopping and
// restarting every daemon, reconfiguration and SIGUSR2.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/eventually.h"
#include "testing/master/master_harness.h"

namespace {

// The bound of a wait for what a daemon does: generous, for a loaded
// machine; a wait still ends as soon as its condition holds.
const int kWait = 30000;

const char* const kDaemons[] = {"Morv_schedd", "Morv_startd", "Morv_CM", "Morv_resource_mgr"};

// Whether process 'pid' catches 'sig' (its handler is installed).
bool catches(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 7, "SigCgt:") == 0) return (std::strtoull(line.c_str() + 7, nullptr, 16) >> (sig - 1)) & 1;
  }
  return false;
}

class MasterSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
  }
  void TearDown() override {
    if (m.pid() > 0) {
      m.signal(SIGTERM);
      m.waitExit(30000);
    }
  }
  void startAll(const std::string& globals = std::string()) {
    m.configure(kNode, globals);
    ASSERT_TRUE(m.start({"-f"}));
    for (const char* d : kDaemons) ASSERT_TRUE(m.waitStarts(d, 1, kWait)) << d;
  }
  static constexpr const char* kNode = "   schedd_runs_here = true\n   startd_runs_here = true\n";

  MasterHarness m{MORV_MASTER_BINARY, MORV_MASTER_STANDINS};
};

TEST_F(MasterSignalsTest, SigtermTwiceGivesOneShutdown) {
  startAll();
  m.signal(SIGTERM);
  m.signal(SIGTERM);
  EXPECT_EQ(0, m.waitExit(30000));
  for (const char* d : kDaemons) {
    SCOPED_TRACE(d);
    pid_t p = m.starts(d)[0];
    EXPECT_TRUE(m.waitSignal(d, p, "TERM", kWait));
    EXPECT_FALSE(MasterHarness::alive(p));
    EXPECT_EQ(1u, m.starts(d).size());  // nothing restarted
  }
  EXPECT_EQ(1, m.logCount("Shutting down (status 0)"));
  EXPECT_TRUE(m.mails().empty());
}

// SIGTERM at any moment of the start, even while the daemons are being
// forked, stops the master at once and cleanly: every daemon it started
// gets the signal and ends, none needs the stop wait's SIGKILL, and none
// outlives the master.
TEST_F(MasterSignalsTest, SigtermWhileTheDaemonsStartEndsCleanly) {
  struct Moment {
    const char* name;
    std::function<bool(MasterHarness&)> reached;
  } moments[] = {
      {"the master catches SIGTERM", [](MasterHarness& h) { return catches(h.pid(), SIGTERM); }},
      {"the master serves", [](MasterHarness& h) { return h.logCount("Serving on port") > 0; }},
      {"the first daemon is forked", [](MasterHarness& h) { return h.logCount(" started, pid = ") > 0; }},
      {"the first stand-in runs",
       [](MasterHarness& h) {
         for (const char* d : kDaemons)
           if (!h.starts(d).empty()) return true;
         return false;
       }},
      {"every stand-in runs",
       [](MasterHarness& h) {
         for (const char* d : kDaemons)
           if (h.starts(d).empty()) return false;
         return true;
       }},
  };
  for (const Moment& at : moments) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(testing::Message() << "SIGTERM when " << at.name << ", round " << round);
      auto h = std::make_unique<MasterHarness>(MORV_MASTER_BINARY, MORV_MASTER_STANDINS);
      h->configure(kNode);
      ASSERT_TRUE(h->start({"-f"}));
      ASSERT_TRUE(eventually([&] { return at.reached(*h); })) << h->log();
      h->signal(SIGTERM);
      // The default stop wait is 30 seconds: a daemon that missed its
      // SIGTERM would hold the master that long and then be killed.
      EXPECT_EQ(0, h->waitExit(60000)) << h->log();
      EXPECT_EQ(0, h->logCount("did not end within")) << h->log();
      EXPECT_EQ(1, h->logCount("Shutting down (status 0)")) << h->log();
      for (const char* d : kDaemons) {
        SCOPED_TRACE(d);
        EXPECT_LE(h->starts(d).size(), 1u);  // nothing restarted
      }
      // The master has been reaped: whatever is left was orphaned.
      EXPECT_TRUE(eventually([&] { return h->processes().empty(); }));
    }
  }
}

// A master killed with SIGKILL leaves its daemons running; the harness
// kills them when it goes, so that no test leaves a daemon behind.
TEST_F(MasterSignalsTest, HarnessKillsTheDaemonsOfAKilledMaster) {
  auto h = std::make_unique<MasterHarness>(MORV_MASTER_BINARY, MORV_MASTER_STANDINS);
  h->configure(kNode);
  ASSERT_TRUE(h->start({"-f"}));
  std::vector<pid_t> daemons;
  for (const char* d : kDaemons) {
    ASSERT_TRUE(h->waitStarts(d, 1, kWait)) << d;
    daemons.push_back(h->starts(d)[0]);
  }
  ::kill(h->pid(), SIGKILL);
  EXPECT_EQ(-2, h->waitExit(10000));
  for (pid_t p : daemons) EXPECT_TRUE(MasterHarness::alive(p));
  h.reset();
  for (pid_t p : daemons) EXPECT_TRUE(eventually([&] { return !MasterHarness::alive(p); })) << p;
}

TEST_F(MasterSignalsTest, SigquitShutsDownToo) {
  startAll();
  m.signal(SIGQUIT);
  EXPECT_EQ(0, m.waitExit(30000));
  EXPECT_EQ(1, m.logCount("Received SIGQUIT, shutting down master..."));
}

TEST_F(MasterSignalsTest, ChildIgnoringSigtermIsKilledAfterTheStopWait) {
  m.setDo("Morv_schedd", {"ignore-term"});
  startAll("MASTER_STOP_WAIT = 1\n");
  m.signal(SIGTERM);
  EXPECT_EQ(0, m.waitExit(30000));
  pid_t p = m.starts("Morv_schedd")[0];
  EXPECT_TRUE(m.waitSignal("Morv_schedd", p, "TERM", kWait));
  EXPECT_FALSE(MasterHarness::alive(p));
  EXPECT_EQ(1, m.logCount("Morv_schedd did not end within 1 seconds of SIGTERM; sending SIGKILL."));
}

// SIGINT stops every daemon, waits for all of them and starts them again
// as new objects: a daemon whose old object had spent restarts gets the
// whole budget back.
TEST_F(MasterSignalsTest, SigintStopsAndRestartsEveryDaemonWithFreshCounters) {
  startAll("RESTARTS_PER_HOUR = 1\n");
  pid_t killed = m.starts("Morv_schedd")[0];
  kill(killed, SIGKILL);  // one restart spent
  ASSERT_TRUE(m.waitStarts("Morv_schedd", 2, kWait));
  m.signal(SIGINT);
  for (const char* d : kDaemons) {
    SCOPED_TRACE(d);
    size_t before = std::string(d) == "Morv_schedd" ? 2 : 1;
    ASSERT_TRUE(m.waitStarts(d, before + 1, kWait));
    std::vector<pid_t> pids = m.starts(d);
    pid_t old = pids[before - 1];
    EXPECT_TRUE(m.waitSignal(d, old, "TERM", kWait));
    EXPECT_FALSE(MasterHarness::alive(old));  // reaped, not a zombie
    EXPECT_TRUE(MasterHarness::alive(pids[before]));
  }
  // A fresh counter: one more SIGKILL is within the budget of 1.
  std::vector<pid_t> pids = m.starts("Morv_schedd");
  kill(pids.back(), SIGKILL);
  ASSERT_TRUE(m.waitStarts("Morv_schedd", pids.size() + 1, kWait));
  EXPECT_GT(m.pid(), 0);
  EXPECT_TRUE(MasterHarness::alive(m.pid()));
}

TEST_F(MasterSignalsTest, SighupStopsWhatIsNoLongerConfiguredAndReconfiguresTheRest) {
  startAll();
  // This machine no longer runs a schedd.
  std::string admin = m.dir() + "/Morv_admin";
  std::ofstream(admin) << "n1: type = machine\n   address = " << m.address() << "\n   schedd_runs_here = false\n"
                       << "   startd_runs_here = true\n";
  m.signal(SIGHUP);
  pid_t schedd = m.starts("Morv_schedd")[0];
  EXPECT_TRUE(m.waitSignal("Morv_schedd", schedd, "TERM", kWait));
  for (const char* d : {"Morv_startd", "Morv_CM", "Morv_resource_mgr"}) {
    SCOPED_TRACE(d);
    EXPECT_TRUE(m.waitSignal(d, m.starts(d)[0], "HUP", kWait));
  }
  ASSERT_TRUE(m.waitLog("Received SIGHUP. Rereading configuration files...", 1, kWait));
  // The stopped schedd ends and is reaped (the others got SIGHUP first).
  EXPECT_TRUE(eventually([&] { return !MasterHarness::alive(schedd); }));
  EXPECT_EQ(1u, m.starts("Morv_schedd").size());  // not restarted
  EXPECT_TRUE(m.mails().empty());
  // And back: the schedd is started again.
  std::ofstream(admin) << "n1: type = machine\n   address = " << m.address() << "\n   schedd_runs_here = true\n"
                       << "   startd_runs_here = true\n";
  m.signal(SIGHUP);
  EXPECT_TRUE(m.waitStarts("Morv_schedd", 2, kWait));
}

TEST_F(MasterSignalsTest, Sigusr2ReachesEveryChild) {
  startAll();
  m.signal(SIGUSR2);
  for (const char* d : kDaemons) EXPECT_TRUE(m.waitSignal(d, m.starts(d)[0], "USR2", kWait)) << d;
  EXPECT_TRUE(MasterHarness::alive(m.pid()));
}

}  // namespace
