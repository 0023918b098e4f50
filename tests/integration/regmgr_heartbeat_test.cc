// Adapter heartbeats through the real region manager on loopback: the
// heartbeat map a startd gets, interfaces raised by datagrams, lowered when
// they stop, the machine and subnet going down with one mail, and junk
// datagrams logged with a bound.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "testing/regmgr/regmgr_standins.h"
#include "testing/standins/resmgr_harness.h"

namespace {

const int kWait = 15000;

class RegmgrHeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.configure({{"nodeA1", "127.0.0.3"}, {"nodeB2", "127.0.0.4"}}, 1, 2);
    resd.reset(new StandInManager("127.0.0.10", harness.resdPort()));
    cm.reset(new StandInManager("127.0.0.10", harness.cmPort()));
    startdA.reset(new StandInManager("127.0.0.3", harness.startdPort()));
    ASSERT_TRUE(resd->ok() && cm->ok() && startdA->ok());
    ASSERT_TRUE(harness.start());
    ASSERT_TRUE(resd->waitCount(208, 1, kWait)) << harness.log();
    a.name = "nodeA1";
    a.address = "127.0.0.3";
    a.regmgr_port = harness.port();
  }
  bool beat(const std::string& from, const std::string& bytes = "MV_HB\nrest of it") {
    return StandInStartd::datagram(from, "127.0.0.2", harness.hbPort(), bytes);
  }

  RegmgrHarness harness{MORV_REGMGR_BINARY};
  std::unique_ptr<StandInManager> resd, cm, startdA;
  StandInStartd a;
};

TEST_F(RegmgrHeartbeatTest, AdapterListGetsItsHeartbeatPairs) {
  ASSERT_TRUE(a.sendAllAdapters());
  ASSERT_TRUE(startdA->waitCount(190, 1, kWait)) << harness.log();
  EXPECT_EQ("127.0.0.3>127.0.0.1;", startdA->arrivals()[0].body);
}

TEST_F(RegmgrHeartbeatTest, HeartbeatsRaiseSilenceLowersAndOneMailTellsTheSubnet) {
  ASSERT_TRUE(a.sendAllAdapters());
  ASSERT_TRUE(startdA->waitCount(190, 1, kWait));
  ASSERT_TRUE(beat("127.0.0.3"));
  ASSERT_TRUE(harness.waitLog("Queuing machine nodeA1, ip addr 127.0.0.3", 1, kWait)) << harness.log();
  ASSERT_TRUE(resd->waitCount(206, 1, kWait)) << harness.log();
  ASSERT_TRUE(cm->waitCount(206, 1, kWait));
  EXPECT_EQ(0xBC0000CEu, resd->arrivals().back().word);
  EXPECT_EQ(0xB30000CEu, cm->arrivals().back().word);
  // Silence: the interface, the machine and the subnet go down.
  ASSERT_TRUE(harness.waitLog("HB: Setting machine nodeA1 to HB_DOWN state", 1, kWait)) << harness.log();
  ASSERT_TRUE(resd->waitCount(206, 2, kWait));
  ASSERT_TRUE(cm->waitCount(206, 2, kWait));
  ASSERT_TRUE(resd->waitCount(228, 1, kWait));
  // The host's own interfaces that lack a carrier are mailed about too:
  // only the subnet's mail is counted here.
  auto subnetMails = [&] {
    std::vector<std::string> found;
    for (const std::string& m : harness.mails())
      if (m.find("The subnet 127.0.0.0 is down.") != std::string::npos) found.push_back(m);
    return found;
  };
  ASSERT_TRUE(waitFor([&] { return !subnetMails().empty(); }, kWait)) << harness.log();
  std::vector<std::string> mails = subnetMails();
  ASSERT_EQ(1u, mails.size());
  EXPECT_NE(std::string::npos, mails[0].find("-oi\nadmin1\nadmin2\n"));
  EXPECT_NE(std::string::npos, mails[0].find("Subject: Morv Region Notification"));
  EXPECT_NE(std::string::npos, mails[0].find("Failure report from region manager daemon on machine: rg1"));
  // Back again: up within one batch.
  ASSERT_TRUE(beat("127.0.0.3"));
  ASSERT_TRUE(harness.waitLog("Queuing machine nodeA1, ip addr 127.0.0.3", 2, kWait));
  EXPECT_EQ(1u, subnetMails().size());
}

TEST_F(RegmgrHeartbeatTest, JunkAndStrangersAreDroppedAndJunkIsLoggedWithABound) {
  ASSERT_TRUE(a.sendAllAdapters());
  ASSERT_TRUE(startdA->waitCount(190, 1, kWait));
  struct Case {
    const char* bytes;
    size_t length;
  };
  const Case junk[] = {{"MV_HB", 5}, {"", 0}, {"MV_HBX", 6}, {"\x01\x02garbage", 9}};
  for (const Case& c : junk) {
    SCOPED_TRACE(c.length);
    ASSERT_TRUE(beat("127.0.0.3", std::string(c.bytes, c.length)));
  }
  ASSERT_TRUE(beat("127.0.0.77"));  // a heartbeat from an address nobody registered
  ASSERT_TRUE(harness.waitLog("unknown interface 127.0.0.77", 1, kWait)) << harness.log();
  // One line per source and minute, however many junk datagrams came.
  EXPECT_EQ(1, harness.logCount("Unknown string"));
  // A 200-byte heartbeat counts by its first six bytes.
  ASSERT_TRUE(beat("127.0.0.3", "MV_HB\n" + std::string(194, 'x')));
  ASSERT_TRUE(harness.waitLog("Queuing machine nodeA1, ip addr 127.0.0.3", 1, kWait)) << harness.log();
}

TEST_F(RegmgrHeartbeatTest, EndOfMonitoringStopsWatchingTheMachine) {
  ASSERT_TRUE(a.sendAllAdapters());
  ASSERT_TRUE(startdA->waitCount(190, 1, kWait));
  ASSERT_TRUE(a.removeMonitoring());
  ASSERT_TRUE(waitFor(
      [&] {
        beat("127.0.0.3");
        return harness.logCount("unknown interface 127.0.0.3") > 0;
      },
      kWait))
      << harness.log();
  EXPECT_EQ(0, harness.logCount("Queuing machine nodeA1"));
}

// A region manager told its machine (MORV_MACHINE, as its master passes
// it on when several simulated hosts share one machine) listens on that
// machine's address only, and pairs its startds' interfaces with it.
TEST(RegmgrOwnMachineTest, ToldItsMachineItListensAndIsPairedOnItsAddress) {
  RegmgrHarness harness(MORV_REGMGR_BINARY);
  harness.setMachine("rg1");
  harness.configure({{"nodeA1", "127.0.0.3"}}, 1, 2);
  StandInManager resd("127.0.0.10", harness.resdPort());
  StandInManager startdA("127.0.0.3", harness.startdPort());
  ASSERT_TRUE(resd.ok() && startdA.ok());
  ASSERT_TRUE(harness.start());
  ASSERT_TRUE(resd.waitCount(208, 1, kWait)) << harness.log();
  StandInStartd a = harness.startd("nodeA1", "127.0.0.3");
  ASSERT_TRUE(a.sendAllAdapters());
  ASSERT_TRUE(startdA.waitCount(190, 1, kWait)) << harness.log();
  EXPECT_EQ("127.0.0.3>127.0.0.2;", startdA.arrivals()[0].body);
  ASSERT_TRUE(StandInStartd::datagram("127.0.0.3", "127.0.0.2", harness.hbPort(), "MV_HB\n"));
  EXPECT_TRUE(harness.waitLog("Queuing machine nodeA1, ip addr 127.0.0.3", 1, kWait)) << harness.log();
  // Another address of the machine does not reach it.
  StandInStartd elsewhere = a;
  elsewhere.regmgr_address = "127.0.0.1";
  EXPECT_FALSE(elsewhere.startdInfo());
}

}  // namespace
