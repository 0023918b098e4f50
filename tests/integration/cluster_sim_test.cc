// The cluster simulator against the real resource manager: a few dozen
// machines in groups and two regions report their startds, schedds and
// region managers, the schedds submit jobs, and the daemon is seen to have
// taken each of them.
#include <signal.h>

#include <set>
#include <string>

#include "bench/cluster_sim/sim_cluster.h"
#include "bench/cluster_sim/sim_layout.h"
#include "gtest/gtest.h"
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

}  // namespace
