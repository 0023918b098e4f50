// Who the simulator plays of a written cluster: with played region
// managers it plays each region's manager and sends every startd report to
// the resource manager; with real ones it plays none and sends each
// region's startd reports to that region's manager.
#include "bench/cluster_sim/sim_cluster.h"

#include <stdlib.h>

#include <string>

#include "bench/cluster_sim/sim_layout.h"
#include "gtest/gtest.h"

namespace {

TEST(SimClusterTest, RealRegionManagersTakeTheirRegionsStartdReports) {
  char tmpl[] = "/tmp/sim_cluster_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  SimLayout l;
  l.dir = dir;
  l.machines = 12;
  l.groups = 4;
  l.regions = 2;
  l.schedds = 1;
  std::string why;
  ASSERT_TRUE(l.write(&why)) << why;
  struct Case {
    bool real;
    int managers_played;
    int region_startds;
  } cases[] = {{false, 2, 0}, {true, 0, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.real ? "real" : "played");
    ClusterSim sim;
    sim.realRegionManagers(c.real);
    ASSERT_TRUE(sim.load(dir + "/Morv_config", &why)) << why;
    EXPECT_EQ(12, sim.machines());
    EXPECT_EQ(c.managers_played, sim.regionManagers());
    EXPECT_EQ(c.region_startds, sim.regionStartds());
  }
  std::string cmd = "rm -rf '" + dir + "'";
  if (system(cmd.c_str()) != 0) {
  }
}

}  // namespace
