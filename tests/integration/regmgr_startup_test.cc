// The region manager's start-up, forwarding and registration against
// stand-in managers and startds on loopback addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "testing/regmgr/regmgr_standins.h"
#include "testing/standins/resmgr_harness.h"

namespace {

const int kWait = 15000;

class RegmgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.configure({{"nodeA1", "127.0.0.3"}, {"nodeB2", "127.0.0.4"}, {"stranger9", "127.0.0.9", "west"}},
                      30, 3);
    resd.reset(new StandInManager("127.0.0.10", harness.resdPort()));
    resd2.reset(new StandInManager("127.0.0.11", harness.resdPort()));
    master.reset(new StandInManager("127.0.0.2", harness.masterPort()));
    ASSERT_TRUE(resd->ok() && resd2->ok() && master->ok());
  }
  void startDaemon() {
    ASSERT_TRUE(harness.start());
    ASSERT_TRUE(resd->waitCount(208, 1, kWait)) << harness.log();
  }
  StandInStartd startd(const std::string& name, const std::string& address) { return harness.startd(name, address); }
  // The 228s that carry a machine object whose address (or an adapter's)
  // is 'machine'; the groups' member lists carry names only.
  static int forwardsIn(const std::vector<StandInManager::Arrival>& v, const std::string& machine) {
    int n = 0;
    for (const auto& a : v) n += a.number == 228 && a.body.find(machine) != std::string::npos;
    return n;
  }
  int forwardsOf(const std::string& machine) { return forwardsIn(resd->arrivals(), machine); }
  bool waitForwards(const std::string& machine, int n) {
    return resd->waitUntil(
        [&](const std::vector<StandInManager::Arrival>& v) { return forwardsIn(v, machine) >= n; }, kWait);
  }

  RegmgrHarness harness{MORV_REGMGR_BINARY};
  std::unique_ptr<StandInManager> resd, resd2, master;
};

TEST_F(RegmgrTest, StartUpRegistersWithMasterThenResourceManager) {
  startDaemon();
  ASSERT_TRUE(master->waitCount(189, 1, kWait));
  std::vector<int> to_resd = resd->numbers();
  ASSERT_GE(to_resd.size(), 2u);
  EXPECT_EQ(189, to_resd[0]);
  EXPECT_EQ(208, to_resd[1]);
  EXPECT_EQ(0xBC0000BDu, resd->arrivals()[0].word);  // region manager to resource manager, 189
  harness.signal(SIGTERM);
  EXPECT_EQ(0, harness.waitExit(kWait)) << harness.log();
  EXPECT_EQ(1, harness.logCount("Killed by SIGTERM"));
}

TEST_F(RegmgrTest, HeartbeatPortTakenExitsNonZeroWithoutAnnouncing) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(harness.hbPort()));
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_TRUE(harness.start());
  EXPECT_EQ(1, harness.waitExit(kWait)) << harness.log();
  EXPECT_EQ(0, resd->count(189));
  EXPECT_EQ(0, master->count(189));
  close(fd);
}

TEST_F(RegmgrTest, StartdUpdateLeavesInOneForwardOnAQuietTick) {
  startDaemon();
  StandInStartd a = startd("nodeA1", "127.0.0.3");
  StandInStartd b = startd("nodeB2", "127.0.0.4");
  ASSERT_TRUE(a.startdInfo());
  ASSERT_TRUE(b.startdInfo());
  ASSERT_TRUE(waitForwards("127.0.0.4", 1)) << harness.log();
  EXPECT_EQ(1, forwardsOf("127.0.0.3"));
  EXPECT_EQ(1, forwardsOf("127.0.0.4"));
  EXPECT_EQ(1, harness.logCount("Marking startd available in machine object for nodeA1"));
  // Nothing changed since: the next forward (a shutdown) carries only B.
  ASSERT_TRUE(b.startdShutdown());
  ASSERT_TRUE(waitForwards("127.0.0.4", 2)) << harness.log();
  EXPECT_EQ(1, forwardsOf("127.0.0.3"));
}

TEST_F(RegmgrTest, SteadyUpdatesStillForwardAtTheBound) {
  startDaemon();
  StandInStartd a = startd("nodeA1", "127.0.0.3");
  auto start = std::chrono::steady_clock::now();
  // An update every 300 ms for 12 s never leaves a quiet second.
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(12)) {
    ASSERT_TRUE(a.startdInfo());
    usleep(300000);
  }
  std::vector<long long> at;
  for (const auto& x : resd->arrivals())
    if (x.number == 228) at.push_back(x.at_ms);
  ASSERT_GE(at.size(), 2u) << harness.log();
  for (size_t i = 1; i < at.size(); ++i) EXPECT_LE(at[i] - at[i - 1], 7000);
}

TEST_F(RegmgrTest, UnknownOrForeignHostsAreRefused) {
  startDaemon();
  StandInStartd outsider = startd("nobody", "127.0.0.99");  // no machine of the configuration
  outsider.startdInfo();                                    // refused before anything is read
  StandInStartd stranger = startd("stranger9", "127.0.0.9");
  stranger.startdInfo();
  ASSERT_TRUE(harness.waitLog("stranger9 is not a machine of region east", 1, kWait)) << harness.log();
  StandInStartd a = startd("nodeA1", "127.0.0.3");
  ASSERT_TRUE(a.startdInfo());
  ASSERT_TRUE(waitForwards("127.0.0.3", 1)) << harness.log();
  EXPECT_EQ(0, harness.logCount("Marking startd available in machine object for stranger9"));
  // 193 from a startd is not the local master's.
  EXPECT_TRUE(a.resdNotify("rm2"));
  ASSERT_TRUE(harness.waitLog("accepted only from the local master", 1, kWait));
  EXPECT_EQ(0, resd2->count(189));
}

// A host's address proves the host only: the region manager's
// transactions come from daemons, so a connection from an ordinary port
// (any program of that host) is refused before the body is read, whoever
// the host is.
TEST_F(RegmgrTest, DaemonOnlyTransactionsNeedAConnectionThatProvesADaemon) {
  StandInManager startdA("127.0.0.3", harness.startdPort());
  ASSERT_TRUE(startdA.ok());
  startDaemon();
  struct Case {
    const char* what;
    const char* name;
    const char* address;
    int number;
    const char* slot;
  } cases[] = {
      {"a startd's update", "nodeA1", "127.0.0.3", 20, "StartdInfo"},
      {"the local master's new resource manager", "rg1", "127.0.0.2", 193, "RESDnotify"},
      {"the resource manager's verification", "rm1", "127.0.0.10", 264, "StartdVerifyAck"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StandInStartd forger = startd(c.name, c.address);
    forger.privileged = false;
    if (c.number == 20) forger.startdInfo();
    if (c.number == 193) forger.resdNotify("rm2");
    if (c.number == 264) {
      EXPECT_EQ(-100, forger.namesFromResd(264, {"nodeA1"}));
    }
    std::string refused = "transaction " + std::to_string(c.number) + " (" + c.slot + ") comes only from a daemon";
    EXPECT_TRUE(harness.waitLog(refused, 1, kWait)) << harness.log();
  }
  EXPECT_EQ(0, forwardsOf("127.0.0.3"));
  EXPECT_EQ(0, resd2->count(189));
  EXPECT_EQ(0, startdA.count(264));
  // The same requests from a daemon's port are served.
  ASSERT_TRUE(startd("nodeA1", "127.0.0.3").startdInfo());
  EXPECT_TRUE(waitForwards("127.0.0.3", 1)) << harness.log();
  EXPECT_EQ(1, startd("rm1", "127.0.0.10").namesFromResd(264, {"nodeA1"}));
  EXPECT_TRUE(startdA.waitCount(264, 1, kWait)) << harness.log();
  ASSERT_TRUE(startd("rg1", "127.0.0.2").resdNotify("rm2"));
  EXPECT_TRUE(resd2->waitCount(189, 1, kWait)) << harness.log();
}

TEST_F(RegmgrTest, NegativeAckCausesOneReRegistration) {
  resd->setAck208(-1);
  startDaemon();
  ASSERT_TRUE(resd->waitCount(189, 2, kWait)) << harness.log();
  EXPECT_EQ(1, harness.logCount("does not recognize this region manager"));
}

TEST_F(RegmgrTest, NewResourceManagerGetsRegistrationAndAdaptersStartAfresh) {
  startDaemon();
  StandInStartd local = startd("rg1", "127.0.0.2");  // the local master's host
  ASSERT_TRUE(local.resdNotify("rm2"));
  ASSERT_TRUE(resd2->waitCount(208, 1, kWait)) << harness.log();
  std::vector<int> n = resd2->numbers();
  EXPECT_EQ(189, n[0]);  // the coefficient request (249) that 189 starts may come before the 208
  // Forwards go to the new manager from now on.
  StandInStartd a = startd("nodeA1", "127.0.0.3");
  ASSERT_TRUE(a.startdInfo());
  EXPECT_TRUE(resd2->waitCount(228, 1, kWait));
  // A reconfiguration afterwards still gets the configuration lock, and
  // keeps the resource manager the master named.
  harness.signal(SIGHUP);
  ASSERT_TRUE(resd2->waitCount(189, 2, kWait)) << harness.log();
}

TEST_F(RegmgrTest, SighupRegistersAgainAndKeepsServing) {
  startDaemon();
  ASSERT_TRUE(master->waitCount(189, 1, kWait));
  harness.signal(SIGHUP);
  ASSERT_TRUE(master->waitCount(189, 2, kWait)) << harness.log();
  ASSERT_TRUE(resd->waitCount(208, 2, kWait));
  EXPECT_GE(resd->count(189), 2);
  EXPECT_EQ(1, harness.logCount("Signalled by SIGHUP"));
  // The listeners stay: a startd is still heard.
  StandInStartd a = startd("nodeA1", "127.0.0.3");
  ASSERT_TRUE(a.startdInfo());
  EXPECT_TRUE(waitForwards("127.0.0.3", 1)) << harness.log();
}

TEST_F(RegmgrTest, VerificationIsRelayedOnlyFromTheResourceManager) {
  StandInManager startdA("127.0.0.3", harness.startdPort());
  ASSERT_TRUE(startdA.ok());
  startDaemon();
  StandInStartd a = startd("nodeA1", "127.0.0.3");
  // A 264 from a startd's host is refused; from the resource manager it is
  // answered and reaches the startd named.
  EXPECT_EQ(-1, a.namesFromResd(264, {"nodeA1"}));
  StandInStartd rm = startd("rm1", "127.0.0.10");
  EXPECT_EQ(1, rm.namesFromResd(264, {"nodeA1", "nosuchnode"}));
  ASSERT_TRUE(startdA.waitCount(264, 1, kWait)) << harness.log();
  rm.namesFromResd(50, {"nodeA1"});
  ASSERT_TRUE(startdA.waitCount(50, 1, kWait)) << harness.log();
  // A startd's own request goes to the resource manager in a batch, after
  // the first gap.
  ASSERT_TRUE(a.verifyNeeded({"nodeA1"}));
  ASSERT_TRUE(resd->waitCount(263, 1, kWait)) << harness.log();
}

TEST_F(RegmgrTest, StartdGetsTheCoefficientStateOnceTheResourceManagerAnswered) {
  startDaemon();
  ASSERT_TRUE(resd->waitCount(249, 1, kWait));
  StandInStartd a = startd("nodeA1", "127.0.0.3");
  // The stand-in resource manager has no coefficients: the energy
  // function is off.
  EXPECT_TRUE(waitFor([&] { return a.coefficients() == 0; }, kWait));
}

TEST(RegmgrConfigTest, MachineNamedByTheEnvironmentMustBeInTheConfiguration) {
  RegmgrHarness harness(MORV_REGMGR_BINARY);
  harness.setMachine("nosuch");
  harness.configure({{"nodeA1", "127.0.0.3"}}, 30, 3);
  ASSERT_TRUE(harness.start());
  EXPECT_NE(0, harness.waitExit(kWait));
  EXPECT_EQ(1, harness.logCount("MORV_MACHINE names nosuch, which is no machine of the configuration"))
      << harness.log();
}

TEST(RegmgrConfigTest, ZeroHeartbeatIntervalIsRefused) {
  RegmgrHarness harness(MORV_REGMGR_BINARY);
  harness.configure({{"nodeA1", "127.0.0.3"}}, 0, 3);
  ASSERT_TRUE(harness.start());
  EXPECT_EQ(1, harness.waitExit(kWait));
  EXPECT_EQ(1, harness.logCount("adapter_heartbeat_interval of region east must be at least 1 second"));
}

}  // namespace
