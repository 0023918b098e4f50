/*
 * Exercises the registry together with a real SubnetAccounting, so each status change can be
 * checked in the entry and in the counts of its subnet. Time is passed in as plain numbers, which
 * lets a test place a tick exactly on or one second past a limit without waiting. The free
 * functions for subnets, pairing and power states are tested first, without the fixture. The
 * registry tests then follow one pattern: fill it with replaceMachine, drive it with heartbeat and
 * tick, and read the result back through the fixture's two helpers.
 */
#include "regmgr/adapter_registry.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace {

WatchedInterface iface(const std::string& address, const std::string& netmask = "255.255.255.0") {
  WatchedInterface w;
  w.address = address;
  w.netmask = netmask;
  w.interface_name = "eth" + address.substr(address.size() - 1);
  return w;
}

class AdapterRegistryTest : public ::testing::Test {
 protected:
  SubnetAccounting subnets;
  // The registry keeps a reference to the accounting, so subnets has to stay declared above it:
  // members are built in this order and destroyed in reverse.
  AdapterRegistry registry{subnets, AF_INET};

  // Uses EXPECT because the ASSERT macros need a function returning void. After a failure the test
  // goes on with whatever the counts start with.
  SubnetAccounting::Counts counts(const std::string& subnet) {
    SubnetAccounting::Counts c;
    EXPECT_TRUE(subnets.counts(subnet, &c)) << subnet;
    return c;
  }
  HeartbeatStatus_t status(const std::string& address) {
    WatchedInterface w;
    EXPECT_TRUE(registry.find(address, &w)) << address;
    return w.status;
  }
};

// The IPv6 mask ffff:ffff:: keeps the first 32 bits, so fd00:1::5 becomes fd00:1::. Text that does
// not parse yields an empty subnet.
TEST(SubnetOfTest, MasksTheAddress) {
  EXPECT_EQ("10.1.2.0", subnetOf("10.1.2.77", "255.255.255.0", AF_INET));
  EXPECT_EQ("10.0.0.0", subnetOf("10.1.2.77", "255.0.0.0", AF_INET));
  EXPECT_EQ("fd00:1::", subnetOf("fd00:1::5", "ffff:ffff::", AF_INET6));
  EXPECT_EQ("", subnetOf("junk", "255.0.0.0", AF_INET));
}

TEST(PairInterfacesTest, EachStartdInterfaceMeetsEveryLocalOneOnItsSubnet) {
  std::vector<WatchedInterface> local = {iface("10.0.1.1"), iface("10.0.2.1"), iface("10.0.1.2"),
                                         iface("0.0.0.0")};
  std::vector<WatchedInterface> startd = {iface("10.0.1.9"), iface("10.0.3.9"), iface("10.0.2.9"),
                                          iface("10.0.2.8", "")};
  std::vector<std::string> unpaired;
  auto pairs = pairInterfaces(startd, local, AF_INET, &unpaired);
  std::vector<std::pair<std::string, std::string> > want = {
      {"10.0.1.9", "10.0.1.1"}, {"10.0.1.9", "10.0.1.2"}, {"10.0.2.9", "10.0.2.1"}};
  EXPECT_EQ(want, pairs);
  EXPECT_EQ(std::vector<std::string>{"10.0.3.9"}, unpaired);
}

// PowerError, PowerOff and PowerUnknown still count misses: only the two S3 states and the two
// transitions between working and sleeping suspend the count.
TEST(PowerStateTest, OnlySleepingOrChangingNodesStopCountingMisses) {
  struct Case {
    int state;
    bool counts;
  };
  const Case cases[] = {{0, true},
                        {PowerWorking, true},
                        {PowerAutoS3, false},
                        {PowerManualS3, false},
                        {PowerStateW2S, false},
                        {PowerStateS2W, false},
                        {PowerError, true},
                        {PowerOff, true},
                        {PowerUnknown, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(c.counts, powerStateCountsMisses(c.state));
  }
}

TEST_F(AdapterRegistryTest, NewListReplacesTheMachinesEntries) {
  EXPECT_EQ(2, registry.replaceMachine("n1", {iface("10.0.1.5"), iface("10.0.2.5")}, 100));
  std::string m;
  EXPECT_TRUE(registry.heartbeat("10.0.1.5", 101, &m));
  EXPECT_EQ("n1", m);
  EXPECT_EQ(1, registry.replaceMachine("n1", {iface("10.0.1.5"), iface("0.0.0.0")}, 200));
  EXPECT_EQ(1u, registry.size());
  EXPECT_EQ(HB_UNKNOWN, status("10.0.1.5"));
  EXPECT_EQ(1, counts("10.0.1.0").unknown);
  SubnetAccounting::Counts gone;
  EXPECT_FALSE(subnets.counts("10.0.2.0", &gone));
}

// The second call returns 0 because n1 already holds the address, and the subnet total stays at 1.
TEST_F(AdapterRegistryTest, AddressOfAnotherMachineIsNotCountedTwice) {
  registry.replaceMachine("n1", {iface("10.0.1.5")}, 100);
  EXPECT_EQ(0, registry.replaceMachine("n2", {iface("10.0.1.5")}, 100));
  EXPECT_EQ(1, counts("10.0.1.0").total);
}

// Interval 30 s, 3 retries, last heartbeat at 1000, ticks every 30 s.
TEST_F(AdapterRegistryTest, InterfaceGoesDownAtTheTickOfTheLastAllowedMiss) {
  registry.replaceMachine("n1", {iface("10.0.1.5")}, 1000);
  struct Step {
    time_t now;
    int missed;
    bool down;
  };
  // At 1030 exactly one interval has passed, which is not yet overdue; 1031 counts the first miss.
  // The third miss at 1091 reaches the limit and reports the interface. At 1121 it is already
  // down, so the count stays at 3 and it is not reported again.
  const Step steps[] = {
      {1030, 0, false}, {1031, 1, false}, {1061, 2, false}, {1091, 3, true}, {1121, 3, false}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.now);
    auto downed = registry.tick(s.now, 30, 3, nullptr);
    EXPECT_EQ(s.down ? 1u : 0u, downed.size());
    WatchedInterface w;
    registry.find("10.0.1.5", &w);
    EXPECT_EQ(s.missed, w.missed);
  }
  EXPECT_EQ(HB_DOWN, status("10.0.1.5"));
}

// With no misses recorded the count already equals a limit of 0, yet the tick at 1030 takes
// nothing down: the limit matters only once the interface is overdue.
TEST_F(AdapterRegistryTest, RetryLimitZeroGoesDownAtTheFirstOverdueTick) {
  registry.replaceMachine("n1", {iface("10.0.1.5")}, 1000);
  EXPECT_TRUE(registry.tick(1030, 30, 0, nullptr).empty());
  EXPECT_EQ(1u, registry.tick(1031, 30, 0, nullptr).size());
}

// The loop makes 33 ticks, from 1031 to 1991, far beyond the 3 retries. The count must stay at 0,
// or the node would go down soon after waking.
TEST_F(AdapterRegistryTest, SleepingNodeKeepsItsMissedCount) {
  registry.replaceMachine("n1", {iface("10.0.1.5")}, 1000);
  auto asleep = [](const std::string&) { return false; };
  for (time_t t = 1031; t < 2000; t += 30) EXPECT_TRUE(registry.tick(t, 30, 3, asleep).empty());
  WatchedInterface w;
  registry.find("10.0.1.5", &w);
  EXPECT_EQ(0, w.missed);
}

TEST_F(AdapterRegistryTest, SubnetGoesDownWithItsLastInterfaceAndIsMailedOncePerOutage) {
  registry.replaceMachine("n1", {iface("10.0.1.5")}, 1000);
  registry.replaceMachine("n2", {iface("10.0.1.6")}, 1000);
  registry.replaceMachine("n3", {iface("10.0.1.7")}, 1000);
  std::string m;
  for (const char* a : {"10.0.1.5", "10.0.1.6"}) registry.heartbeat(a, 1100, &m);
  EXPECT_EQ(3u, registry.tick(1200, 30, 0, nullptr).size());
  EXPECT_FALSE(counts("10.0.1.0").subnet_up);
  EXPECT_EQ(std::vector<std::string>{"10.0.1.0"}, subnets.rebuildDownList());
  EXPECT_TRUE(subnets.rebuildDownList().empty());  // still down: mailed once
  // One returning interface is enough to bring the subnet up and to end the outage; without that,
  // the next rebuildDownList would stay empty.
  registry.heartbeat("10.0.1.6", 1300, &m);
  EXPECT_TRUE(counts("10.0.1.0").subnet_up);
  registry.tick(1400, 30, 0, nullptr);
  EXPECT_EQ(std::vector<std::string>{"10.0.1.0"}, subnets.rebuildDownList());  // a new outage
}

// The second entry starts with a last heartbeat of 5000, so at 1100 it cannot be overdue and stays
// HB_UNKNOWN.
TEST_F(AdapterRegistryTest, UnknownInterfaceKeepsSubnetUp) {
  registry.replaceMachine("n1", {iface("10.0.1.5")}, 1000);
  registry.replaceMachine("n2", {iface("10.0.1.6")}, 5000);
  std::string m;
  registry.heartbeat("10.0.1.5", 1000, &m);
  registry.tick(1100, 30, 0, nullptr);  // only 10.0.1.5 is overdue
  EXPECT_TRUE(counts("10.0.1.0").subnet_up);
  EXPECT_EQ(1, counts("10.0.1.0").down);
}

TEST_F(AdapterRegistryTest, ResetRebuildsCountsSoAnOutageIsReportedAgain) {
  registry.replaceMachine("n1", {iface("10.0.1.5")}, 1000);
  registry.tick(1100, 30, 0, nullptr);
  EXPECT_EQ(1u, subnets.rebuildDownList().size());
  registry.resetAll();
  SubnetAccounting::Counts c = counts("10.0.1.0");
  EXPECT_EQ(1, c.unknown);
  EXPECT_EQ(0, c.down);
  EXPECT_TRUE(c.subnet_up);
  // The interface was down before the reset. It can be set down and listed again only because
  // resetAll returned both its status and the subnet's record to the start.
  EXPECT_EQ(1u, registry.tick(1200, 30, 0, nullptr).size());
  EXPECT_EQ(1u, subnets.rebuildDownList().size());
}

TEST_F(AdapterRegistryTest, HeartbeatFromUnknownAddressChangesNothing) {
  registry.replaceMachine("n1", {iface("10.0.1.5")}, 1000);
  std::string m;
  EXPECT_FALSE(registry.heartbeat("10.0.1.50", 1001, &m));
  EXPECT_TRUE(m.empty());
  EXPECT_TRUE(registry.heartbeat("10.0.1.5", 1001, &m));
  EXPECT_FALSE(registry.heartbeat("10.0.1.5", 1002, &m));  // already up: one change only
}

TEST_F(AdapterRegistryTest, RemovingMachineUncountsItsSubnets) {
  registry.replaceMachine("n1", {iface("10.0.1.5"), iface("10.0.2.5")}, 1000);
  registry.replaceMachine("n2", {iface("10.0.1.6")}, 1000);
  EXPECT_EQ(2, registry.removeMachine("n1"));
  EXPECT_EQ(1, counts("10.0.1.0").total);
  EXPECT_EQ(0, registry.removeMachine("n1"));
}

}  // namespace
