// mvrqueue as a process against the real resource manager: a stand-in
// schedd fills the job registry through a job event, and the command's
// listings are compared whole.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "lib/job/job.h"
#include "lib/job/rm_event.h"
#include "lib/job/step.h"
#include "lib/util/vector.h"
#include "testing/run_program.h"
#include "testing/standins/resmgr_harness.h"
#include "testing/standins/standin_peer.h"
#include "testing/standins/standin_reports.h"

namespace {

const int kWait = 20000;

using Result = ProgramResult;

class MvrqueueTest : public ::testing::Test {
 protected:
  MvrqueueTest() : rm(MORV_RESMGR_BINARY), master("127.0.0.1") {}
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
  // A job of node1's schedd with one step per state, added through a job
  // event; waits until the registry answers with it.
  void addJob(const char* running_on = nullptr) {
    // alice's job of class "short", queued 2023-11-14 22:13:20 UTC.
    Job* job = standInJob("node1", 7, "alice", "short", 1700000000,
                          {Step::STATE_IDLE, Step::STATE_RUNNING, Step::STATE_COMPLETED, Step::STATE_HOLD,
                           Step::STATE_PREEMPTED, Step::STATE_PENDING},
                          running_on != nullptr ? running_on : "");
    AddJobRmEvent* add = new AddJobRmEvent();
    add->get_ref("test");
    add->object(job);
    job->rel_ref("standInJob");
    ASSERT_EQ(0, host("node1", "127.0.0.2").jobEvent(add));
    add->rel_ref("test");
    int ending = 0;
    ASSERT_TRUE(waitFor([&] { return !queryJobs(rm.unixPath(), ResmgrHarness::userName(), &ending).empty(); },
                        kWait))
        << rm.log();
  }
  // Runs mvrqueue on the daemon's configuration in UTC; standard output
  // and error together. A child that outlives the bound is killed.
  Result run(const std::vector<std::string>& args) {
    return runProgram(MVRQUEUE_BINARY, args, {{"MORV_MASTER_CONFIG", rm.dir() + "/Morv.cfg"}, {"TZ", "UTC"}}, kWait);
  }

  ResmgrHarness rm;
  StandInPeer master;
  const std::vector<ResmgrHarness::Host> hosts = {{"node1", "127.0.0.2", ""}, {"node2", "127.0.0.3", ""}};
};

TEST_F(MvrqueueTest, StandardRawAndChosenColumns) {
  rm.configure(hosts);
  startDaemon();
  addJob();

  Result std_listing = run({});
  EXPECT_EQ(0, std_listing.status) << std_listing.output;
  EXPECT_EQ(
      "Id                       Owner      Submitted   ST Class        Running On \n"
      "------------------------ ---------- ----------- -- ------------ -----------\n"
      "node1.7.1@node1          alice      11/14 22:13 R  short                   \n"
      "node1.7.5@node1          alice      11/14 22:13 P  short                   \n"
      "node1.7.0@node1          alice      11/14 22:13 I  short                   \n"
      "node1.7.3@node1          alice      11/14 22:13 H  short                   \n"
      "node1.7.4@node1          alice      11/14 22:13 E  short                   \n"
      "node1.7.2@node1          alice      11/14 22:13 C  short                   \n"
      "\n"
      "5 job step(s) in queue, 1 waiting, 1 pending, 1 running, 1 held, 1 preempted\n",
      std_listing.output);

  Result raw = run({"-r", "%id", "%st", "%nh"});
  EXPECT_EQ(0, raw.status) << raw.output;
  EXPECT_EQ(
      "node1.7.0@node1!I!0\nnode1.7.1@node1!R!0\nnode1.7.2@node1!C!0\nnode1.7.3@node1!H!0\n"
      "node1.7.4@node1!E!0\nnode1.7.5@node1!P!0\n",
      raw.output);

  Result chosen = run({"-f", "%id", "%st", "-j", "node1.7.1"});
  EXPECT_EQ(0, chosen.status) << chosen.output;
  EXPECT_EQ(
      "Step Id                  ST\n"
      "------------------------ --\n"
      "node1.7.1@node1          R \n"
      "\n"
      "1 job step(s) in query, 0 waiting, 0 pending, 1 running, 0 held, 0 preempted\n",
      chosen.output);
}

TEST_F(MvrqueueTest, LongListingAndSummary) {
  rm.configure(hosts);
  startDaemon();
  addJob();
  Result l = run({"-l", "node1.7.2"});
  EXPECT_EQ(0, l.status) << l.output;
  EXPECT_EQ(0u, l.output.find("=============== Job Step node1.7.2@node1 ===============\n"
                              "        Job Step Id: node1.7.2@node1\n"
                              "           Job Name: node1.7\n"
                              "          Step Name: 2\n"
                              "  Structure Version: 10\n"
                              "              Owner: alice\n"
                              "         Queue Date: Tue Nov 14 22:13:20 2023\n"
                              "             Status: Completed\n"))
      << l.output;
  for (const char* line : {"    Submitting Host: node1\n        Schedd Host: node1\n",
                           "  Morvane Group: No_Group\n              Class: short\n",
                           "         Unix Group: staff\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(std::string::npos, l.output.find(line)) << l.output;
  }
  EXPECT_NE(std::string::npos, l.output.find("             Status: Completed\n")) << l.output;
  EXPECT_NE(std::string::npos,
            l.output.find("    Monitor Program: \n\n0 job step(s) in query, 0 waiting, 0 pending, 0 running, 0 held, 0 preempted\n"))
      << l.output;

  Result total = run({"-S", "total"});
  EXPECT_EQ(0, total.status) << total.output;
  EXPECT_EQ("Total: 5 job steps in queue, 1 waiting, 1 pending, 1 running, 1 held, 1 preempted.\n", total.output);

  Result users = run({"-S", "user"});
  EXPECT_EQ(0, users.status) << users.output;
  EXPECT_EQ(
      "alice: 5 job steps in queue, 1 waiting, 1 pending, 1 running, 1 held, 1 preempted.\n"
      "Total: 5 job steps in queue, 1 waiting, 1 pending, 1 running, 1 held, 1 preempted.\n",
      users.output);
}

TEST_F(MvrqueueTest, RunningStepShowsItsMachineAndClassSummary) {
  rm.configure(hosts);
  startDaemon();
  addJob("node2");
  Result raw = run({"-r", "%id", "%o", "%gl", "%gu", "%dq", "%dd", "%h", "%nh", "-j", "node1.7.1"});
  EXPECT_EQ(0, raw.status) << raw.output;
  EXPECT_EQ("node1.7.1@node1!alice!No_Group!staff!11/14/2023 22:13!11/14/2023 22:14!node2!1\n", raw.output);

  Result classes = run({"-S", "class"});
  EXPECT_EQ(0, classes.status) << classes.output;
  EXPECT_EQ(
      "short: 5 job steps in queue, 1 waiting, 1 pending, 1 running, 1 held, 1 preempted.\n"
      "Total: 5 job steps in queue, 1 waiting, 1 pending, 1 running, 1 held, 1 preempted.\n",
      classes.output);

  Result groups = run({"-S", "group"});
  EXPECT_EQ(0, groups.status) << groups.output;
  EXPECT_EQ(
      "No_Group: 5 job steps in queue, 1 waiting, 1 pending, 1 running, 1 held, 1 preempted.\n"
      "Total: 5 job steps in queue, 1 waiting, 1 pending, 1 running, 1 held, 1 preempted.\n",
      groups.output);
}

TEST_F(MvrqueueTest, SelectionByOwner) {
  rm.configure(hosts);
  startDaemon();
  addJob();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool found;
  } cases[] = {
      {"owner", {"-u", "alice"}, true},
      {"other owner", {"-u", "bob"}, false},
      {"either", {"-u", "bob", "alice"}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<std::string> args = k.args;
    for (const char* a : {"-r", "%id"}) args.push_back(a);
    Result r = run(args);
    if (k.found) {
      EXPECT_EQ(0, r.status) << r.output;
      EXPECT_EQ(
          "node1.7.0@node1\nnode1.7.1@node1\nnode1.7.2@node1\nnode1.7.3@node1\nnode1.7.4@node1\n"
          "node1.7.5@node1\n",
          r.output);
    } else {
      EXPECT_EQ(std::string::npos, r.output.find("node1.7.")) << r.output;
    }
  }
}

TEST_F(MvrqueueTest, WorkloadStatisticsNeedEnforcedConsumables) {
  rm.configure(hosts);
  startDaemon();
  addJob("node2");
  Result r = run({"-w"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("mvrq: Consumable resources are not being enforced for this cluster.\n", r.output);
}

// Kept off until the configuration reader knows the cluster keyword that
// says consumable resources are enforced (CONSUMABLE_RESOURCES_ENFORCED);
// without it the configuration is refused.
TEST_F(MvrqueueTest, DISABLED_WorkloadStatisticsReportAnUnreachableStartd) {
  rm.configure(hosts, "CONSUMABLE_RESOURCES_ENFORCED = true\n");
  startDaemon();
  addJob("node2");
  Result r = run({"-w"});
  EXPECT_EQ(1, r.status) << r.output;
  EXPECT_EQ(
      "=============== Job Step node1.7.1 ===============\n"
      "mvrq: 2512-301 An error occurred while receiving data from the Morv_startd daemon on host node2.\n",
      r.output);
}

TEST_F(MvrqueueTest, UnreachableDaemonFailsWithItsMessage) {
  rm.configure(hosts);  // configured, never started
  Result r = run({});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("mvrq: 2512-301 An error occurred while receiving data from the Morv_resource_mgr daemon on host "
            "rm1.\n",
            r.output);
}

}  // namespace
