// The cluster simulator against the real resource manager: a few dozen
// machines in groups and two regions report their startds, schedds and
// region managers, the schedds submit jobs, and the daemon is seen to have
// taken each of them.
#include <signal.h>
#include <sys/stat.h>

#include <set>
#include <sstream>
#include <string>

#include "bench/cluster_sim/sim_cluster.h"
#include "bench/cluster_sim/sim_daemon.h"
#include "bench/cluster_sim/sim_layout.h"
#include "gtest/gtest.h"
#include "bench/cluster_sim/sim_workload.h"
#include "testing/run_program.h"
#include "testing/standins/resmgr_harness.h"
#include "testing/standins/standin_reports.h"

namespace {

const int kWait = 30000;

TEST(ClusterSimTest, DaemonTakesEveryMachineRegionManagerAndScheddOfTheSimulatedCluster) {
  ResmgrHarness rm(MORV_RESMGR_BINARY);
  SimLayout layout;
  layout.dir = rm.dir();
  layout.machines = 36;
  layout.groups = 4;
  layout.regions = 2;
  layout.schedds = 3;
  layout.port = rm.port();
  layout.master_port = rm.masterPort();
  layout.schedd_port = freeLoopbackPort();
  layout.admin = ResmgrHarness::userName();
  layout.debug = "D_DAEMON";
  std::string why;
  ASSERT_TRUE(layout.write(&why)) << why;
  ASSERT_TRUE(rm.start());
  ASSERT_TRUE(rm.waitLog("Serving on port", 1, kWait)) << rm.log();

  ClusterSim sim;
  ASSERT_TRUE(sim.load(rm.dir() + "/Morv_config", &why)) << why;
  EXPECT_EQ(sim.machines(), layout.machines);
  EXPECT_EQ(sim.schedds(), layout.schedds);
  EXPECT_EQ(sim.regionManagers(), layout.regions);
  SimRates rates;
  rates.startd_interval = 2;
  rates.schedd_interval = 2;
  rates.regmgr_interval = 2;
  rates.job_rate = 20;
  rates.job_wait = 600;  // the jobs stay in the queue
  rates.max_jobs = 6;
  rates.ramp = 0.5;
  sim.start(rates);

  for (int i = 0; i < layout.machines; ++i) {
    std::string name = simMachineName(i);
    SCOPED_TRACE(name);
    EXPECT_TRUE(rm.waitLog("Marking startd available in machine object for " + name + "\n", 1, kWait))
        << rm.log();
  }
  EXPECT_TRUE(rm.waitLog("is now UP.", layout.regions, kWait)) << rm.log();
  EXPECT_TRUE(rm.waitLog("Schedd on machine", layout.schedds, kWait)) << rm.log();
  std::vector<std::string> jobs;
  int ending = 0;
  EXPECT_TRUE(waitFor(
      [&] {
        jobs = queryJobs(rm.unixPath(), ResmgrHarness::userName(), &ending);
        return static_cast<int>(jobs.size()) >= rates.max_jobs;
      },
      kWait))
      << rm.log();
  // What the daemon tells the schedds reaches their listeners.
  EXPECT_TRUE(waitFor([&] { return sim.counts().schedd_connections > 0; }, kWait)) << rm.log();
  sim.stop();

  // Each job is its schedd's, numbered from the key range the schedd got.
  std::set<std::string> schedds;
  for (const std::string& j : jobs) schedds.insert(j.substr(0, j.find('.')));
  EXPECT_EQ(static_cast<int>(schedds.size()), layout.schedds);
  SimCounts c = sim.counts();
  for (int k = 0; k < SIM_KINDS; ++k) {
    SCOPED_TRACE(simKindName(k));
    EXPECT_GT(c.sent[k], 0);
    EXPECT_EQ(c.failed[k], 0);
  }
  // Nothing the simulator sent was refused (the daemon's own connections
  // to schedds and a master that nobody plays may be).
  for (const char* refusal : {"refused from", ") refused", " refused:"}) {
    SCOPED_TRACE(refusal);
    EXPECT_EQ(rm.logCount(refusal), 0) << rm.log();
  }
  rm.signal(SIGTERM);
  EXPECT_EQ(rm.waitExit(kWait), 0) << rm.log();
}

// The schedds play a workload: the table's owners and classes, steps that
// wait, run on named machines of the cluster and complete, as mvrqueue and
// mvrstatus show them.
TEST(ClusterSimTest, WorkloadShowsIdleRunningAndCompletedStepsOnNamedMachines) {
  ResmgrHarness rm(MORV_RESMGR_BINARY);
  SimLayout layout;
  layout.dir = rm.dir();
  layout.machines = 12;
  layout.groups = 2;
  layout.regions = 1;
  layout.schedds = 2;
  layout.port = rm.port();
  layout.master_port = rm.masterPort();
  layout.schedd_port = freeLoopbackPort();
  layout.admin = ResmgrHarness::userName();
  std::string why;
  ASSERT_TRUE(layout.write(&why)) << why;
  ASSERT_TRUE(rm.start());
  ASSERT_TRUE(rm.waitLog("Serving on port", 1, kWait)) << rm.log();

  ClusterSim sim;
  ASSERT_TRUE(sim.load(rm.dir() + "/Morv_config", &why)) << why;
  SimRates rates;
  // The startds report at start and when their work changes; the region
  // manager's heartbeat status, every second, must tell the same.
  rates.startd_interval = 600;
  rates.schedd_interval = 1;
  rates.regmgr_interval = 1;
  rates.job_rate = 2;
  rates.job_wait = 600;  // what is submitted now stays idle
  rates.job_run = 600;   // what runs keeps running
  rates.job_keep = 600;  // what completed stays in the queue
  rates.backlog = 3;     // one completed, one running, one idle per schedd
  rates.max_jobs = 10;
  rates.ramp = 0.5;
  sim.start(rates);

  const ProgramEnv env = {{"MORV_MASTER_CONFIG", rm.dir() + "/Morv.cfg"}, {"TZ", "UTC"}};
  ProgramResult q;
  auto has = [&](const std::string& text) { return q.output.find(text) != std::string::npos; };
  EXPECT_TRUE(waitFor(
      [&] {
        q = runProgram(MVRQUEUE_BINARY, {}, env, kWait);
        return q.status == 0 && has(" R ") && has(" C ") && has(" I ") &&
               sim.counts().jobs_submitted >= rates.max_jobs;
      },
      kWait))
      << q.output << rm.log();
  // Owners and classes of the table, no step without either.
  int owners = 0;
  for (int i = 0; i < simUserCount(); ++i) owners += has(std::string(" ") + simUser(i).owner + " ");
  EXPECT_GE(owners, 3) << q.output;
  EXPECT_FALSE(has("1/1 00:00")) << q.output;  // queue dates come from the clock
  // Each running step names the machine it runs on.
  std::istringstream lines(q.output);
  int running = 0;
  std::set<std::string> busy;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" R ") == std::string::npos) continue;
    ++running;
    bool named = false;
    for (int i = 0; i < layout.machines && !named; ++i) {
      named = line.find(" " + simMachineName(i)) != std::string::npos;
      if (named) busy.insert(simMachineName(i));
    }
    EXPECT_TRUE(named) << line;
  }
  EXPECT_EQ(running, 2 * layout.schedds) << q.output;  // the two steps of each schedd's running job

  // The cluster counts those steps as its running tasks, and the machines
  // that run them say so.
  const std::string tasks = std::to_string(running) + " running tasks";
  ProgramResult st, machines;
  EXPECT_TRUE(waitFor(
      [&] {
        st = runProgram(MVRSTATUS_BINARY, {}, env, kWait);
        return st.status == 0 && st.output.find(tasks) != std::string::npos;
      },
      kWait))
      << st.output;
  long long heartbeats = sim.counts().sent[SIM_HBSTATUS];
  EXPECT_TRUE(waitFor([&] { return sim.counts().sent[SIM_HBSTATUS] >= heartbeats + 2; }, kWait));
  machines = runProgram(MVRSTATUS_BINARY, {"-L", "machine"}, env, kWait);
  std::istringstream rows(machines.output);
  int shown_running = 0;
  for (std::string row; std::getline(rows, row);) {
    std::string name = row.substr(0, row.find(' '));
    if (busy.count(name) == 0) continue;
    ++shown_running;
    EXPECT_NE(std::string::npos, row.find(" Run ")) << row;
  }
  EXPECT_EQ(shown_running, static_cast<int>(busy.size())) << machines.output;
  sim.stop();
  rm.signal(SIGTERM);
  EXPECT_EQ(rm.waitExit(kWait), 0) << rm.log();
}

// What the benchmarks rely on: a daemon started on a fresh cluster, every
// machine's first report applied, commands run against it with their output
// counted, the daemon's own figures sampled, and the folder gone after.
TEST(ClusterSimTest, BenchmarkDaemonIsFilledMeasuredAndCleanedUp) {
  std::string dir;
  {
    SimDaemon rm;
    std::string why;
    ASSERT_TRUE(rm.start(MORV_RESMGR_BINARY, SimDaemon::layoutFor(40), kWait / 1000.0, &why)) << why;
    dir = rm.layout().dir;
    EXPECT_GT(rm.startSeconds(), 0);
    EXPECT_GE(rm.fillOnce(2, kWait / 1000.0), 0);
    SimLogCounter applied(rm.logFile(), "Marking startd available in machine object for ");
    EXPECT_EQ(applied.count(), 40);

    SimCommandRun echo = rm.runCommand("/bin/sh", {"-c", "echo \"$MORV_MASTER_CONFIG\"; echo two"});
    EXPECT_GE(echo.seconds, 0);
    EXPECT_EQ(echo.lines, 2);
    EXPECT_EQ(echo.bytes, static_cast<long>(rm.masterFile().size() + 1 + 4));
    EXPECT_GT(echo.peak_kb, 0);
    EXPECT_LT(rm.runCommand("/bin/false", {}).seconds, 0);

    rm.stop();
    EXPECT_GT(rm.peakKb(), 0);
    EXPECT_GT(rm.mostThreads(), 1);
    struct stat st;
    EXPECT_EQ(stat(dir.c_str(), &st), 0);
  }
  struct stat st;
  EXPECT_NE(stat(dir.c_str(), &st), 0);  // removed with its object
}

}  // namespace
