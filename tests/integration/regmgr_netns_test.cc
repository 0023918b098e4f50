// The region manager watching a startd's two interfaces on two subnets:
// the daemon and the startd each in a network namespace of the test's own,
// joined by two veth pairs; `ip link set down` on a startd interface cuts
// it. Needs root and the `ip` program; skipped otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "testing/regmgr/netns_lab.h"
#include "testing/regmgr/regmgr_standins.h"
#include "testing/standins/resmgr_harness.h"

namespace {

const int kWait = 15000;
const int kInterval = 1;  // seconds
const int kRetries = 2;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class RegmgrNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lab.reset(new NetnsLab(2));
    if (!lab->available()) GTEST_SKIP() << "network namespaces: " << lab->missing();
    harness.configure({{"nodeS", lab->startdAddress(0)}}, kInterval, kRetries);
    harness.setNetns(lab->daemonNs());
    ASSERT_TRUE(NetnsLab::runIn(lab->daemonNs(), [&] {
      resd.reset(new StandInManager("127.0.0.10", harness.resdPort()));
      cm.reset(new StandInManager("127.0.0.10", harness.cmPort()));
    }));
    ASSERT_TRUE(NetnsLab::runIn(lab->startdNs(), [&] {
      startd_listener.reset(new StandInManager(lab->startdAddress(0), harness.startdPort()));
    }));
    ASSERT_TRUE(resd->ok() && cm->ok() && startd_listener->ok());
    ASSERT_TRUE(harness.start());
    ASSERT_TRUE(resd->waitCount(208, 1, kWait)) << harness.log();
    sd.name = "nodeS";
    sd.address = lab->startdAddress(0);
    sd.regmgr_address = lab->daemonAddress(0);
    sd.regmgr_port = harness.port();
    sd.interfaces = {{lab->startdAddress(0), "255.255.255.0"}, {lab->startdAddress(1), "255.255.255.0"}};
  }
  void TearDown() override {
    stop = true;
    if (beats.joinable()) beats.join();
  }
  // Heartbeats from both startd interfaces every interval, from the
  // startd's namespace, until the test ends.
  void startHeartbeats() {
    beats = std::thread([this] {
      if (!NetnsLab::enter(lab->startdNs())) return;
      while (!stop) {
        for (int i = 0; i < 2; ++i)
          StandInStartd::datagram(lab->startdAddress(i), lab->daemonAddress(i), harness.hbPort(), "MV_HB\n");
        for (int k = 0; k < 10 * kInterval && !stop; ++k)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  int mailsWith(const std::string& text) {
    int n = 0;
    for (const std::string& m : harness.mails()) n += m.find(text) != std::string::npos;
    return n;
  }
  std::string subnet(int pair) {
    std::string a = lab->startdAddress(pair);
    return a.substr(0, a.rfind('.')) + ".0";
  }

  std::unique_ptr<NetnsLab> lab;
  RegmgrHarness harness{MORV_REGMGR_BINARY};
  std::unique_ptr<StandInManager> resd, cm, startd_listener;
  StandInStartd sd;
  std::thread beats;
  std::atomic<bool> stop{false};
};

TEST_F(RegmgrNetnsTest, InterfacesOnTwoSubnetsGoDownAndComeBackUp) {
  bool sent = false;
  ASSERT_TRUE(NetnsLab::runIn(lab->startdNs(), [&] { sent = sd.sendAllAdapters(); }));
  ASSERT_TRUE(sent);
  ASSERT_TRUE(startd_listener->waitCount(190, 1, kWait)) << harness.log();
  EXPECT_EQ(lab->startdAddress(0) + ">" + lab->daemonAddress(0) + ";" + lab->startdAddress(1) + ">" +
                lab->daemonAddress(1) + ";",
            startd_listener->arrivals()[0].body);

  startHeartbeats();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(harness.waitLog("Queuing machine nodeS, ip addr " + lab->startdAddress(i), 1, kWait))
        << harness.log();
  }

  // One interface cut: it goes down between and (R+1) intervals
  // after the cut (its last heartbeat came up to one interval before),
  // and its subnet with it; the machine stays up.
  auto cut = Clock::now();
  ASSERT_TRUE(lab->link(0, false));
  ASSERT_TRUE(waitFor([&] { return mailsWith("The subnet " + subnet(0) + " is down.") > 0; }, kWait))
      << harness.log();
  double took = secondsSince(cut);
  EXPECT_GE(took, (kRetries - 1) * kInterval - 0.2);
  EXPECT_LE(took, (kRetries + 1) * kInterval + 1.5);
  EXPECT_EQ(0, harness.logCount("Setting machine nodeS to HB_DOWN state"));

  // Both cut: the machine goes down, its startd with it (a forward), and
  // each manager hears of it.
  int reports_resd = resd->count(206), reports_cm = cm->count(206);
  ASSERT_TRUE(lab->link(1, false));
  ASSERT_TRUE(harness.waitLog("HB: Setting machine nodeS to HB_DOWN state", 1, kWait)) << harness.log();
  ASSERT_TRUE(resd->waitCount(228, 1, kWait));
  EXPECT_TRUE(resd->waitCount(206, reports_resd + 1, kWait));
  EXPECT_TRUE(cm->waitCount(206, reports_cm + 1, kWait));
  ASSERT_TRUE(waitFor([&] { return mailsWith("The subnet " + subnet(1) + " is down.") > 0; }, kWait));
  EXPECT_EQ(1, mailsWith("The subnet " + subnet(0) + " is down."));
  // The region manager's own ends of the cut links lost their carrier:
  // each is mailed about once.
  EXPECT_TRUE(waitFor([&] { return mailsWith("with IP address " + lab->daemonAddress(1)) > 0; }, kWait))
      << harness.log();
  EXPECT_EQ(1, mailsWith("with IP address " + lab->daemonAddress(0)));

  // Link up: UP again within one heartbeat and the consumer's batch.
  auto back = Clock::now();
  ASSERT_TRUE(lab->link(0, true));
  ASSERT_TRUE(harness.waitLog("Queuing machine nodeS, ip addr " + lab->startdAddress(0), 2, kWait))
      << harness.log();
  EXPECT_LE(secondsSince(back), kInterval + 0.1 + 1.0);
}

}  // namespace
