// The region manager between the startds of its region and the resource
// manager for power management: a node's report that it works again (257)
// relayed from the startds that may send it, and the power states the
// status tick fetches (266) while S3 is on, which decide whose silence
// counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lib/config/mv_machine.h"
#include "testing/eventually.h"
#include "testing/regmgr/regmgr_standins.h"
#include "testing/standins/resmgr_harness.h"

namespace {

const int kWait = 30000;

class RegmgrPowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.configure({{"nodeA1", "127.0.0.3"},
                       {"nodeB2", "127.0.0.4"},
                       {"nodeC3", "127.0.0.5"},
                       {"stranger9", "127.0.0.9", "west"}},
                      1, 2);
    resd.reset(new StandInManager("127.0.0.10", harness.resdPort()));
    cm.reset(new StandInManager("127.0.0.10", harness.cmPort()));
    ASSERT_TRUE(resd->ok() && cm->ok());
  }
  void startDaemon() {
    ASSERT_TRUE(harness.start());
    ASSERT_TRUE(resd->waitCount(208, 1, kWait)) << harness.log();
  }
  StandInStartd startd(const std::string& name, const std::string& address) { return harness.startd(name, address); }
  std::vector<std::string> bodiesOf(int number) {
    std::vector<std::string> out;
    for (const auto& a : resd->arrivals())
      if (a.number == number) out.push_back(a.body);
    return out;
  }

  RegmgrHarness harness{MORV_REGMGR_BINARY};
  std::unique_ptr<StandInManager> resd, cm;
};

TEST_F(RegmgrPowerTest, WorkingAgainIsRelayedFromTheRegionsStartdsOfNewerVersions) {
  startDaemon();
  struct Case {
    const char* what;
    const char* name;
    const char* address;
    int version;
    bool privileged;
    bool relayed;
  } cases[] = {
      {"a startd of the region", "nodeA1", "127.0.0.3", 234, true, true},
      {"a startd of version 229", "nodeB2", "127.0.0.4", 229, true, false},
      {"a startd of another region", "stranger9", "127.0.0.9", 234, true, false},
      {"a program of a region host", "nodeC3", "127.0.0.5", 234, false, false},
      {"version 230, the first that sends it", "nodeB2", "127.0.0.4", 230, true, true},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StandInStartd s = startd(c.name, c.address);
    s.version = c.version;
    s.privileged = c.privileged;
    std::string node = std::string(c.name) + "-" + std::to_string(c.version);
    s.powerMode(node);
    if (c.relayed) {
      expected.push_back(node);
      // One queue to the resource manager: whatever came before is there.
      ASSERT_TRUE(resd->waitCount(257, static_cast<int>(expected.size()), kWait)) << harness.log();
    }
  }
  EXPECT_EQ(expected, bodiesOf(257));
  // Each report came on a connection of its own, served in no set order:
  // the refusal of the other region's startd may be logged after the last
  // relay.
  EXPECT_TRUE(harness.waitLog("stranger9 is not a machine of region east", 1, kWait)) << harness.log();
  EXPECT_EQ(1, harness.logCount("stranger9 is not a machine of region east"));
}

// With S3 on, each tick asks for the region's power states: a node the
// resource manager reports suspended (or changing) counts no misses, a
// working node or one it says nothing of goes down when silent.
TEST_F(RegmgrPowerTest, PowerStatesDecideWhoseSilenceCounts) {
  struct Case {
    const char* name;
    const char* address;
    int state;  // 0: not reported
    bool goes_down;
  } cases[] = {
      {"nodeA1", "127.0.0.3", PowerAutoS3, false},
      {"nodeB2", "127.0.0.4", PowerWorking, true},
      {"nodeC3", "127.0.0.5", 0, true},
  };
  std::vector<std::pair<std::string, int> > states;
  for (const Case& c : cases)
    if (c.state != 0) states.emplace_back(c.name, c.state);
  resd->setS3(1);
  resd->setPowerStates(states);
  startDaemon();
  ASSERT_TRUE(resd->waitCount(266, 1, kWait)) << harness.log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInStartd s = startd(c.name, c.address);
    ASSERT_TRUE(s.sendAllAdapters());
    // The adapter list is applied on the machine's own queue, after the
    // transaction is read: a heartbeat that comes first is from an unknown
    // interface and dropped. It beats until one is queued.
    const std::string queued = std::string("Queuing machine ") + c.name + ", ip addr " + c.address;
    ASSERT_TRUE(eventually([&] {
      return StandInStartd::datagram(c.address, "127.0.0.2", harness.hbPort(), "MV_HB\n") &&
             harness.waitLog(queued, 1, 100);
    })) << harness.log();
  }
  // Then all fall silent at once: the same ticks judge them.
  for (const Case& c : cases) {
    if (!c.goes_down) continue;
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(harness.waitLog(std::string("HB: Setting machine ") + c.name + " to HB_DOWN state", 1, kWait))
        << harness.log();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.goes_down ? 1 : 0, harness.logCount(std::string("HB: Setting machine ") + c.name + " to HB_DOWN"));
  }
  std::vector<std::string> regions = bodiesOf(266);
  ASSERT_FALSE(regions.empty());
  EXPECT_TRUE(std::all_of(regions.begin(), regions.end(), [](const std::string& r) { return r == "east"; }));
}

}  // namespace
