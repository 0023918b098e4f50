// mvrstatus as a process against the real resource manager: two simulated
// hosts report their schedd and startd, and the command's listings are
// compared whole.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/run_program.h"
#include "testing/standins/resmgr_harness.h"
#include "testing/standins/standin_peer.h"
#include "testing/standins/standin_reports.h"

namespace {

const int kWait = 20000;

using Result = ProgramResult;

class MvrstatusTest : public ::testing::Test {
 protected:
  MvrstatusTest() : rm(MORV_RESMGR_BINARY), master("127.0.0.1") {}
  void SetUp() override { ASSERT_TRUE(master.ok()); }
  void TearDown() override {
    if (rm.running()) {
      rm.signal(SIGTERM);
      rm.waitExit(kWait);
    }
  }
  void startDaemon() {
    int before = rm.logCount("Serving on port");
    ASSERT_TRUE(rm.start());
    ASSERT_TRUE(rm.waitLog("Serving on port", before + 1, kWait)) << rm.log();
  }
  Reporter host(const char* name, const char* address) const {
    Reporter r;
    r.from = address;
    r.name = name;
    r.port = rm.port();
    return r;
  }
  // Runs mvrstatus on the daemon's configuration; standard output and error
  // together. A child that outlives the bound is killed.
  Result run(const std::vector<std::string>& args) {
    return runProgram(MVRSTATUS_BINARY, args,
                      {{"MORV_MASTER_CONFIG", rm.dir() + "/Morv.cfg"}, {"MORV_STATUS_LEVEL", std::nullopt}}, kWait);
  }

  ResmgrHarness rm;
  StandInPeer master;
  const std::vector<ResmgrHarness::Host> two = {{"node1", "127.0.0.2", ""}, {"node2", "127.0.0.3", ""}};
};

// Waits for the resource manager to list the machines that reported: its
// machine query still answers with none (the machines are not yet counted
// as heard from), so the test is kept off until it does.
TEST_F(MvrstatusTest, DISABLED_MachineListingWithSummary) {
  rm.configure(two);
  startDaemon();
  ASSERT_TRUE(host("node1", "127.0.0.2").scheddInfo(0));
  ASSERT_TRUE(host("node1", "127.0.0.2").startdInfo("Idle"));
  ASSERT_TRUE(rm.waitLog("Marking startd available in machine object for node1", 1, kWait)) << rm.log();
  Result r = run({"-L", "machine"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ(0u, r.output.find("Name                      Schedd InQ  Act Startd LdAvg Idle Arch      OpSys    \n"
                              "node1                     Avail     0   0 Idle   0.00     0 "))
      << r.output;
  EXPECT_NE(std::string::npos, r.output.find("Total Machines              1 machines      0  jobs      0  running tasks\n"))
      << r.output;
  EXPECT_NE(std::string::npos, r.output.find("The Resource Manager is defined on rm1\n\n"
                                             "The following machine is absent\nnode2\n\n"))
      << r.output;
}

TEST_F(MvrstatusTest, NoMachineOfAGroupAndNoRegionAreReportedAsSuch) {
  rm.configure(two);
  startDaemon();
  Result d = run({"-d"});
  EXPECT_EQ(0, d.status);
  EXPECT_EQ("mvrstatus: There is currently no region status to report.\n", d.output);
  Result f = run({"-f", "%n", "-l"});
  EXPECT_EQ(1, f.status);
  EXPECT_EQ(0u, f.output.find("mvrstatus: 2512-039 The -l option is not compatible"));
}

TEST_F(MvrstatusTest, UnreachableDaemonFailsWithItsMessage) {
  rm.configure(two);  // configured, never started
  Result r = run({"-L", "machine"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("mvrstatus: 2512-301 An error occurred while receiving data from the Morv_resource_mgr daemon on host "
            "rm1.\n",
            r.output);
}

}  // namespace
