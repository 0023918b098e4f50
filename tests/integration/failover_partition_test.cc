// Two masters of one cluster, each in a network namespace of the test's
// own, joined by one veth pair: the primary resource manager's host and
// its alternate. Setting the alternate's end of the pair down partitions
// them: the alternate takes the role over while the primary keeps it; once
// the link is up again exactly one host is active, the primary. Needs root
// and the `ip` program; skipped otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/eventually.h"
#include "testing/master/master_harness.h"
#include "testing/regmgr/netns_lab.h"

namespace {

const int kWait = 15000;

class FailoverPartitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
    lab.reset(new NetnsLab(1));
    if (!lab->available()) GTEST_SKIP() << "network namespaces: " << lab->missing();
    // m0 in the lab's first namespace, m1 in its second; I = 1 s, R = 3.
    const std::string address[2] = {lab->daemonAddress(0), lab->startdAddress(0)};
    std::string stanzas;
    for (int i = 0; i < 2; ++i) {
      stanzas += "m" + std::to_string(i) + ": type = machine\n   address = " + address[i] +
                 "\n   startd_runs_here = false\n   schedd_runs_here = false\n";
    }
    int port = 0;
    for (int i = 0; i < 2; ++i) {
      masters.emplace_back(new MasterHarness(MORV_MASTER_BINARY, MORV_MASTER_STANDINS));
      if (i == 0) port = masters[0]->port();
      masters[i]->setAddress(address[i], port);
      masters[i]->setMachine("m" + std::to_string(i));
      masters[i]->setMachineStanzas(stanzas);
      masters[i]->configure("",
                            "RESOURCE_MGR_LIST = m0 m1\nCENTRAL_MANAGER_LIST = m0\n"
                            "FAILOVER_HEARTBEAT_INTERVAL = 1\nFAILOVER_HEARTBEAT_RETRIES = 3\n");
    }
  }
  void TearDown() override {
    for (auto& m : masters)
      if (m->pid() > 0) m->signal(SIGTERM);
    for (auto& m : masters)
      if (m->pid() > 0) m->waitExit(30000);
  }

  // Starts master 'i' inside its namespace: the child of a thread that
  // entered it is born there.
  bool start(int i) {
    bool started = false;
    bool entered = NetnsLab::runIn(i == 0 ? lab->daemonNs() : lab->startdNs(),
                                   [&] { started = masters[i]->start({"-f"}); });
    return entered && started;
  }
  // The newest resource manager daemon that master 'i' started, or -1.
  pid_t newestDaemon(int i) const {
    std::vector<pid_t> s = masters[i]->starts("Morv_resource_mgr");
    return s.empty() ? -1 : s.back();
  }

  std::unique_ptr<NetnsLab> lab;
  std::vector<std::unique_ptr<MasterHarness>> masters;
};

TEST_F(FailoverPartitionTest, AfterThePartitionHealsExactlyOneHostIsActive) {
  ASSERT_TRUE(start(0));
  ASSERT_TRUE(start(1));
  for (auto& m : masters) ASSERT_TRUE(m->waitLog("Serving on port", 1, kWait)) << m->log();
  ASSERT_TRUE(masters[0]->waitStarts("Morv_resource_mgr", 1, kWait)) << masters[0]->log();
  ASSERT_TRUE(masters[1]->waitLog("Received heartbeat from machine = m0", 1, kWait)) << masters[1]->log();
  EXPECT_TRUE(masters[1]->starts("Morv_resource_mgr").empty());

  // The partition: each side hears nothing of the other.
  ASSERT_TRUE(lab->link(0, false));
  ASSERT_TRUE(masters[1]->waitLog("NOT receiving heartbeat from resource manager m0", 1, kWait)) << masters[1]->log();
  ASSERT_TRUE(masters[1]->waitStarts("Morv_resource_mgr", 1, kWait)) << masters[1]->log();
  pid_t alternate = newestDaemon(1);
  // Both sides run a daemon while they are apart.
  EXPECT_TRUE(MasterHarness::alive(newestDaemon(0)));
  EXPECT_TRUE(MasterHarness::alive(alternate));

  // Healed: the alternate hears the primary again and yields.
  ASSERT_TRUE(lab->link(0, true));
  ASSERT_TRUE(masters[1]->waitLog("Alternate resource manager m1 will return to stand-by state", 1, kWait))
      << masters[1]->log();
  EXPECT_TRUE(masters[1]->waitSignal("Morv_resource_mgr", alternate, "TERM", kWait));
  EXPECT_TRUE(eventually([&] { return !MasterHarness::alive(alternate); }));
  EXPECT_TRUE(eventually([&] { return MasterHarness::alive(newestDaemon(0)); })) << masters[0]->log();
  EXPECT_EQ(0, masters[0]->logCount("will return to stand-by state"));
  EXPECT_EQ(0, masters[0]->logCount("will become an active resource manager"));
  // And it stays so: the primary keeps heartbeating, the alternate starts
  // no second daemon.
  int heard = masters[1]->logCount("Received heartbeat from machine = m0");
  ASSERT_TRUE(masters[1]->waitLog("Received heartbeat from machine = m0", heard + 4, kWait));
  EXPECT_EQ(1u, masters[1]->starts("Morv_resource_mgr").size());
  EXPECT_TRUE(MasterHarness::alive(newestDaemon(0)));
}

}  // namespace
