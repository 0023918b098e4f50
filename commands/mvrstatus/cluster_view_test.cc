/*
 * Runs the cluster, region and energy views on made-up clusters and compares the printed text in
 * full. The fixture's FakeItems supplies the values that the Create functions read, and
 * CapturedOutput collects what the Display functions print. Most cluster tests follow the same
 * path: set items on a cluster, create a record, display it, compare the text and free the
 * record's texts. The two text routines are tested on their own, without the fixture.
 */
#include "commands/mvrstatus/cluster_view.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/mvrstatus/status_testing.h"
#include "lib/config/mv_cluster.h"
#include "lib/config/mv_machine.h"
#include "lib/config/mv_region.h"

namespace mvrstatus {
namespace {

using cmdutil_testing::CapturedOutput;
using status_testing::FakeItems;

// The region comes back holding one reference under the label "test", which TearDown releases once
// the region has been put in regions_.
MvRegion* makeRegion(const char* name, std::vector<const char*> managers, const char* active) {
  MvRegion* r = new MvRegion();
  r->get_ref("test");
  r->init(name);
  Vector<string> list(0, 5);
  for (const char* m : managers) list.insert(string(m));
  r->set_region_mgr_list(list);
  r->set_activeRegMgr(string(active));
  return r;
}

class ClusterViewTest : public ::testing::Test {
 protected:
  // Both names start as "rm1", so the resource manager counts as usable unless a test changes the
  // host in use. The column records are set up anew because the sizing pass of one test may widen
  // them for the next.
  void SetUp() override {
    ResourceManager = "rm1";
    setActiveResd("rm1");
    init_default_cluster_disp_recs();
  }
  void TearDown() override {
    for (MvRegion* r : regions_) r->rel_ref("test");
    for (MvMachine* m : machines_) delete m;
  }
  // A cluster of 'total' configured machines.
  MvCluster* cluster(int total) {
    // Starts from a fresh list, so a second call replaces the machines instead of adding to them.
    cluster_.machine_list = Vector<string>(0, 5);
    for (int i = 0; i < total; i++) cluster_.machine_list.insert(string(formatted("n%02d", i)));
    return &cluster_;
  }
  // The machine stays owned by the fixture. The states are set even for a daemon that does not run
  // there, which lets the tests check that such states are ignored.
  MvMachine* unavailable(const char* name, int schedd_runs, int schedd_state, int startd_runs, const char* startd,
                         int running) {
    MvMachine* m = new MvMachine(string(name));
    machines_.push_back(m);
    items_.setInt(m, MVR_MachineScheddRunsHere, schedd_runs);
    items_.setInt(m, MVR_MachineScheddState, schedd_state);
    items_.setInt(m, MVR_MachineStartdRunsHere, startd_runs);
    items_.setText(m, MVR_MachineStartdState, startd);
    items_.setInt(m, MVR_MachineStartdRunningJobs, running);
    return m;
  }
  // Builds the null-terminated form that the views expect. The pointer refers to the fixture's
  // vector and is valid until the next call.
  MvRegion** regionArray() {
    region_array_.assign(regions_.begin(), regions_.end());
    region_array_.push_back(nullptr);
    return region_array_.data();
  }

  FakeItems items_;
  CapturedOutput out_;
  MvCluster cluster_;
  std::vector<MvMachine*> machines_;
  std::vector<MvRegion*> regions_;
  std::vector<MvRegion*> region_array_;
};

TEST_F(ClusterViewTest, ShortBlockPrintsCountsStatesAndManagers) {
  MvCluster* c = cluster(10);
  items_.setList(c, MVR_ClusterMachineAbsentList, {"n08", "n09"});
  items_.setInt(c, MVR_ClusterScheddTotal, 4);
  items_.setInt(c, MVR_ClusterScheddAvailable, 3);
  items_.setInt(c, MVR_ClusterJobStepsInQueue, 12);
  items_.setInt(c, MVR_ClusterStartdTotal, 8);
  items_.setInt(c, MVR_ClusterStartdAvailable, 6);
  // A negative count checks the clamping: it must be printed as 0 running tasks.
  items_.setInt(c, MVR_ClusterTasksRunning, -5);
  // Machine a is down in both daemons, with "down" in lower case to show that case is ignored.
  // Machine b has 3 running jobs, so its "drain" counts as draining, and its flushed schedd falls
  // in none of the counts. Machine d runs neither daemon and must add nothing.
  items_.setElements(c, MVR_ClusterGetUnavailableMachineList,
                     {unavailable("a", 1, MVR_JOB_MGR_DOWN, 1, "down", 0),
                      unavailable("b", 1, MVR_JOB_MGR_FLUSHED, 1, "drain", 3),
                      unavailable("c", 1, MVR_JOB_MGR_DRAINED, 1, "Suspend", 0),
                      unavailable("d", 0, MVR_JOB_MGR_DOWN, 0, "Down", 0)});
  // r1 is served by its first manager, r2 by an alternate and r3 by none. That makes 2 active, 2
  // down (r2 and r3) and 1 alternate.
  regions_.push_back(makeRegion("r1", {"m1", "m2"}, "m1"));
  regions_.push_back(makeRegion("r2", {"m3", "m4"}, "m4"));
  regions_.push_back(makeRegion("r3", {"m5"}, "None"));

  CLUSTER_STATUS_SHORT s;
  // The record needs no setup, as the call zeroes it. The handle can be null because the values
  // come from items_.
  CreateClusterStatusShort(c, &s, string(), regionArray(), nullptr);
  EXPECT_EQ(8, s.total_machine - s.absent_machine);
  EXPECT_EQ(1, s.startd_down);
  EXPECT_EQ(1, s.startd_draining);
  EXPECT_EQ(1, s.startd_suspend);
  EXPECT_EQ(1, s.schedd_down) << "the schedd of d does not run there";
  EXPECT_EQ(0, s.schedd_draining);
  EXPECT_EQ(1, s.schedd_drained);
  EXPECT_EQ(2, s.active_region_manager);
  EXPECT_EQ(2, s.region_manager_down);
  EXPECT_EQ(1, s.region_manager_alternate);

  // A show type other than SHOW_INFO must print nothing, here with a null record as well.
  DisplayClusterShortFormat(SHOW_HEADER, nullptr);
  EXPECT_EQ("", out_.text());
  DisplayClusterShortFormat(SHOW_INFO, &s);
  EXPECT_EQ(
      "Active            8/10\n"
      "Schedd            3/4                 12 job steps\n"
      "Startd            6/8                  0 running tasks\n"
      "RegionMgr         2/3\n"
      "The Resource Manager is defined on rm1\n"
      "\n"
      "\n"
      "Absent:            2\n"
      "Startd:         Down    Suspend\n"
      "                   1          1\n"
      "Schedd:         Down    Drained   Draining\n"
      "                   1          1          0\n"
      "RegionMgr:      Down  Alternate\n"
      "                   2          1\n"
      "\n",
      out_.text());
  FreeClusterStatusShort(&s);
}

TEST_F(ClusterViewTest, AnotherResourceManagerInUseIsReportedInBothBlocks) {
  // The display functions ask for the host just before printing, so this value replaces the "rm1"
  // from SetUp.
  items_.resmgr_host = "rm2";
  MvCluster* c = cluster(1);
  // The list must be readable even though it is empty: CreateClusterStatusLong would otherwise
  // exit and end the test program.
  items_.setList(c, MVR_ClusterMachineAbsentList, {});
  CLUSTER_STATUS_SHORT s;
  CreateClusterStatusShort(c, &s, string(), nullptr, nullptr);
  DisplayClusterShortFormat(SHOW_INFO, &s);
  EXPECT_NE(std::string::npos,
            out_.text().find("The Resource Manager is defined on rm1, but is unusable\n"
                             "Alternate Resource Manager is serving from rm2\n\n\n"));
  out_.clear();
  CLUSTER_STATUS_LONG l;
  CreateClusterStatusLong(c, &l, string(), nullptr);
  DisplayClusterLongFormat(SHOW_INFO, &l, nullptr);
  EXPECT_EQ(
      "The Resource Manager is defined on rm1, but is unusable\n"
      "Alternate Resource Manager is serving from rm2.\n"
      "\n\n\n",
      out_.text());
  FreeClusterStatusShort(&s);
  FreeClusterStatusLong(&l);
}

TEST_F(ClusterViewTest, LongBlockNamesUnavailableAbsentMachinesAndRegionManagers) {
  MvCluster* c = cluster(3);
  items_.setList(c, MVR_ClusterMachineAbsentList, {"n02"});
  // The first name has 28 characters, which sets the width of the name column. Its flushed state
  // has no word of its own and shows as Unknown. The schedd of b and the startd of c do not run
  // there, so both show NC in spite of the states set for them.
  items_.setElements(c, MVR_ClusterGetUnavailableMachineList,
                     {unavailable("a_machine_with_a_long_name_x", 1, MVR_JOB_MGR_FLUSHED, 1, "drain", 3),
                      unavailable("b", 0, MVR_JOB_MGR_DOWN, 1, "Drain", 0),
                      unavailable("c", 1, MVR_JOB_MGR_DOWN, 0, "Down", 0)});
  regions_.push_back(makeRegion("r1", {"m1", "m2"}, "m1"));
  regions_.push_back(makeRegion("r2", {"m3", "m4"}, "m4"));
  regions_.push_back(makeRegion("r3", {"m5"}, "None"));
  CLUSTER_STATUS_LONG l;
  CreateClusterStatusLong(c, &l, string(), nullptr);
  // The option is on for the sizing pass only, and is set back so that later tests do not see it.
  // The widened column remains for the SHOW_INFO call below.
  W_option = 1;
  DisplayClusterLongFormat(SHOW_SIZING, &l, regionArray());
  W_option = 0;
  EXPECT_EQ("", out_.text());
  DisplayClusterLongFormat(SHOW_INFO, &l, regionArray());
  EXPECT_EQ(
      "Name                         schedd   startd\n"
      "a_machine_with_a_long_name_x Unknown  Draining \n"
      "b                            NC       Drained  \n"
      "c                            Down     NC       \n"
      "\n"
      "1 machines are absent:\n"
      "    n02\n"
      "\n"
      "The Resource Manager is defined on rm1.\n"
      "\n\n\n"
      "The Region Manager for r1 is defined on m1.\n"
      "The Region Manager for r2 is defined on m3 but is unusable.\n"
      "Alternate Region Manager is serving from m4.\n"
      "The Region Manager for r3 is defined on m5 but is unusable.\n"
      "There is no Region Manager serving r3.\n"
      "\n",
      out_.text());
  FreeClusterStatusLong(&l);
}

TEST_F(ClusterViewTest, RegionLinesAndSeparator) {
  // Writable arrays, because the record's fields are not const. Nothing here is on the heap, so
  // the record is not freed.
  char name[] = "r1", mgr[] = "m1";
  REGION_STATUS r = {name, mgr};
  REGION_STATUS empty = {nullptr, nullptr};
  DisplayRegionFormat(&r);
  DisplayRegionFormat(&empty);
  DisplayRegionFormat(nullptr);
  EXPECT_EQ("r1: m1\n: \n" + std::string(79, '=') + "\n", out_.text());
}

TEST_F(ClusterViewTest, EnergyCoefficientsShowFrequencyInGigahertz) {
  // The first frequency has a fraction to be cut off, giving 2.40; the second would be 12 and is
  // capped at 9. The value 6.125 lies exactly halfway between two results and prints as 6.12,
  // since such ties round to the even digit.
  ENERGY_COEFFICIENTS sets[2] = {{2400000.7, 1, 2, 3, 4, 5, 6.125}, {12000000, 0, 0, 0, 0, 0, 0}};
  datum d[2];
  for (int i = 0; i < 2; i++) {
    // The datum points at the local array, and its size must cover a whole record or the set would
    // be refused.
    d[i].dptr = &sets[i];
    d[i].dsize = sizeof sets[i];
    cluster_.get_energy_coeffs().insert(d[i]);
  }
  ENERGY_COEFFS_STATUS status;
  CreateEnergyCoeffsStatusShort(&cluster_, &status, string());
  DisplayEnergyCoeffsStatusShort(SHOW_INFO, &status);
  EXPECT_EQ(
      "Frequency: 2.40 GHZ\n"
      "Coefficients: A = 1.00  B = 2.00  C = 3.00  D = 4.00  E = 5.00  F = 6.12\n"
      "\n"
      "Frequency: 9.00 GHZ\n"
      "Coefficients: A = 0.00  B = 0.00  C = 0.00  D = 0.00  E = 0.00  F = 0.00\n"
      "\n"
      "\n\n",
      out_.text());
  out_.clear();
  // Without sets, just the closing newline and the one added by printing remain.
  ENERGY_COEFFS_STATUS none;
  DisplayEnergyCoeffsStatusShort(SHOW_INFO, &none);
  EXPECT_EQ("\n\n", out_.text());
  // The cluster owns its coefficient buffers; these are the test's.
  cluster_.get_energy_coeffs().clear();
}

TEST(VectorStringToChar3Test, JoinsAndBoundsTheText) {
  Vector<string> v(0, 5);
  v.insert(string("a"));
  v.insert(string("b"));
  char* plain = VectorStringToChar3(&v, 0);
  char* delimited = VectorStringToChar3(&v, 1);
  EXPECT_STREQ("ab", plain);
  EXPECT_EQ("a\n" + std::string(22, ' ') + "b", std::string(delimited));
  free(plain);
  free(delimited);
  Vector<string> big(0, 5);
  // Together the strings are far over the limit. Eight of them and seven separators make 8161
  // characters, so the joining stops there.
  for (int i = 0; i < 20; i++) big.insert(string(std::string(1000, 'x').c_str()));
  char* bounded = VectorStringToChar3(&big, 1);
  EXPECT_LE(strlen(bounded), 8190u);
  free(bounded);
  EXPECT_EQ(nullptr, VectorStringToChar3(nullptr, 0));
}

TEST(TruncateStringTest, Cases) {
  char buf[16];
  // The buffer itself is returned on success, both when the text is cut and when it is shorter
  // than the limit.
  EXPECT_EQ(buf, truncate_string(buf, "abcdef", 3));
  EXPECT_STREQ("abc", buf);
  EXPECT_EQ(buf, truncate_string(buf, "ab", 3));
  EXPECT_STREQ("ab", buf);
  // A limit of 0 returns null but still empties the buffer, which held "ab" from the call before.
  EXPECT_EQ(nullptr, truncate_string(buf, "ab", 0));
  EXPECT_STREQ("", buf);
  EXPECT_EQ(nullptr, truncate_string(nullptr, "ab", 3));
}

}  // namespace
}  // namespace mvrstatus
