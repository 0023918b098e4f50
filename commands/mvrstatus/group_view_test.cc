/*
 * Checks the group and supernode views from input to printed text. Fake items stand behind the
 * data reads for a group, while the test for ungrouped machines sets up real machine objects. The
 * records are then built and compared field by field, and except in that test also displayed and
 * compared with the captured output. The column tables are shared state, so they are set up before
 * each display, and the supernode test switches them between its two layouts. Records start
 * zeroed, because the create functions free or keep what they find.
 */
#include "commands/mvrstatus/group_view.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/mvrstatus/status_testing.h"
#include "lib/config/mv_machine.h"
#include "lib/config/mv_machine_group.h"

namespace mvrstatus {
namespace {

using cmdutil_testing::CapturedOutput;
using status_testing::FakeItems;

class GroupViewTest : public ::testing::Test {
 protected:
  // The column widths live in the shared dispRecs table, so each test starts from the
  // machine-group defaults rather than from what an earlier test left.
  void SetUp() override { init_default_machine_group_disp_recs(); }
  FakeItems items_;
  CapturedOutput out_;
};

TEST_F(GroupViewTest, ShortLineShowsPairsAndClampedCounts) {
  MvMachineGroup g;
  items_.setText(&g, MVR_MachineGroupName, "blue");
  items_.setInt(&g, MVR_MachineGroupScheddAvail, 3);
  items_.setInt(&g, MVR_MachineGroupScheddTotal, 4);
  // Above the six-digit limit, so the line shows 999999.
  items_.setInt(&g, MVR_MachineGroupScheddTotalJobSteps, 1234567);
  items_.setInt(&g, MVR_MachineGroupScheddStepPending, 1);
  items_.setInt(&g, MVR_MachineGroupScheddStepRemovePending, 2);
  items_.setInt(&g, MVR_MachineGroupScheddStepStarting, 3);
  items_.setInt(&g, MVR_MachineGroupScheddRunningJobs, 4);
  items_.setInt(&g, MVR_MachineGroupStartdAvail, 2);
  items_.setInt(&g, MVR_MachineGroupStartdTotal, 5);
  // Below zero, so the line shows 0.
  items_.setInt(&g, MVR_MachineGroupStartdTotalRunningTasks, -3);
  items_.setInt(&g, MVR_MachineGroupNumMachs, 5);
  MACHINE_GROUP_STATUS_SHORT s = {};
  CreateMachineGroupStatusShort(&g, &s, nullptr);
  // Pending 1, remove pending 2, starting 3 and running 4 add up to 10.
  EXPECT_EQ(10, s.jobs_scheduled);
  DisplayMachineGroupShortFormat(SHOW_HEADER, nullptr);
  DisplayMachineGroupShortFormat(SHOW_INFO, &s);
  // The header ends with a blank because one follows each heading; the data line ends with the
  // padding of its last column.
  EXPECT_EQ(
      "GROUP_NAME                   Schedd     InQ    Act       Startd     Run    NMachs \n"
      "blue                           3/4      999999 10          2/5      0      5     \n",
      out_.text());
  free(s.machine_group_name);
}

TEST_F(GroupViewTest, OthersRecordCountsMachinesOfNoGroup) {
  MvMachine a(string("a")), b(string("b")), c(string("c"));
  a.set_schedd_runs_here(1);
  a.set_schedd_state(SCHEDD_AVAILABLE);
  a.set_schedd_totaljobs(4);
  a.set_schedd_pending(1);
  a.set_schedd_running(2);
  a.set_startd_runs_here(1);
  a.set_startd_state(string("Busy"));
  a.set_startd_running(3);
  b.set_schedd_runs_here(1);
  b.set_schedd_state(SCHEDD_DOWN);
  b.set_startd_runs_here(1);
  // Lower case on purpose: the startd state is compared without regard to case, so b is not
  // available.
  b.set_startd_state(string("down"));
  // c runs neither daemon: its schedd counts as available, its startd
  // ("Down" while not running) does not.
  Vector<MvMachine*> others(0, 5);
  others.insert(&a);
  others.insert(&b);
  others.insert(&c);
  MACHINE_GROUP_STATUS_SHORT s = {};
  CreateMachineGroupStatusShort(others, &s, nullptr);
  EXPECT_STREQ("OTHERS", s.machine_group_name);
  EXPECT_EQ(3, s.number_of_machines);
  // Machines a and c; only b has the down state.
  EXPECT_EQ(2, s.schedd_avail);
  EXPECT_EQ(2, s.schedd_total);
  EXPECT_EQ(4, s.schedd_total_job_steps);
  // Pending 1 plus running 2 of machine a; the other machines add nothing.
  EXPECT_EQ(3, s.jobs_scheduled);
  EXPECT_EQ(1, s.startd_avail);
  EXPECT_EQ(2, s.startd_total);
  EXPECT_EQ(3, s.startd_total_running_tasks);
  free(s.machine_group_name);
}

TEST_F(GroupViewTest, LongBlockJoinsListsAndBuildsStateTexts) {
  MvMachineGroup g;
  items_.setText(&g, MVR_MachineGroupName, "blue");
  items_.setText(&g, MVR_MachineGroupRange, "n[1-4]");
  items_.setList(&g, MVR_MachineGroupConfiguredClassList, {"small", "big"});
  items_.setInt(&g, MVR_MachineGroupPoolListSize, 2);
  items_.setInts(&g, MVR_MachineGroupPoolList, {1, 7});
  // An empty list that can be read must give an empty text, not null.
  items_.setList(&g, MVR_MachineGroupFeatureList, {});
  items_.setInt(&g, MVR_MachineGroupStartdDown, 2);
  items_.setInt(&g, MVR_MachineGroupStartdRunning, 5);
  items_.setInt(&g, MVR_MachineGroupScheddDrained, 1);
  items_.setInt(&g, MVR_MachineGroupReservationPermitted, 1);
  items_.setDouble(&g, MVR_MachineGroupMachineSpeed, 1.5);
  MACHINE_GROUP_STATUS_LONG s = {};
  CreateMachineGroupStatusLong(&g, &s, nullptr);
  EXPECT_STREQ("small big ", s.configured_classes);
  EXPECT_STREQ("1 7 ", s.pool);
  EXPECT_STREQ("", s.feature);
  EXPECT_STREQ("Down(2) Running(5) ", s.state);
  EXPECT_STREQ("Drained(1) ", s.schedd_state);
  DisplayMachineGroupLongFormat(nullptr);
  DisplayMachineGroupLongFormat(&s);
  std::string text = out_.text();
  // Position 0 shows that the null call printed its separator of 79 signs first.
  EXPECT_EQ(0u, text.find(std::string(79, '=') + "\nName                = blue\nMachine List        = n[1-4]\n"));
  EXPECT_NE(std::string::npos, text.find("Speed               = 1.500000\nReservationPermitted= T\n"));
  EXPECT_NE(std::string::npos, text.find("Explicitly Defined  = \n"));
  EXPECT_NE(std::string::npos, text.find("TotalJobs           = 0\n"));
  // All eleven texts are malloc copies owned by the test.
  char** texts[] = {&s.name,         &s.machine_list, &s.configured_classes, &s.pool,   &s.feature, &s.state,
                    &s.schedd_state, &s.machine_mode, &s.region,             &s.island, &s.explicitly_defined};
  for (char** t : texts) free(*t);
}

TEST_F(GroupViewTest, SupernodeCountingStaysInsideItsTables) {
  SUPER_STATUS* nodes[SUPER_NODE_SLOTS] = {nullptr};
  // Number 7 comes three times with only one exact "Idle", which gives 3 machines and 1 idle. 511
  // and 512 lie on either side of the upper bound, and -1 (no number) is set against -2 (invalid).
  const struct {
    int number;
    const char* state;
    int rc;
  } cases[] = {{7, "Idle", 0}, {7, "idle", 0}, {7, "Idle ", 0}, {-1, "Idle", 0}, {511, "Busy", 0},
               {512, "Idle", -1}, {-2, "Idle", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(c.rc, CountSupernode(nodes, c.number, c.state));
  }
  ASSERT_NE(nullptr, nodes[7]);
  EXPECT_STREQ("supernode_007", nodes[7]->group);
  EXPECT_EQ(3, nodes[7]->machs_num);
  EXPECT_EQ(1, nodes[7]->idle_machs);
  init_default_supernode_disp_recs();
  DisplaySuperFormat(SHOW_HEADER, nullptr);
  DisplaySuperFormat(SHOW_INFO, nodes[7]);
  EXPECT_EQ(
      "Supernode            NMachs      Idle  \n"
      "supernode_007        3           1     \n",
      out_.text());

  // Rows are segment, shuffle and sector, so across[1][2] is shuffle 2.
  SUPER_STATUS* across[ACROSS_SUPER_ROWS][ACROSS_SUPER_SLOTS] = {{nullptr}};
  EXPECT_EQ(0, CountAcrossSupernode(across, 1, -1, 5, "Idle"));
  EXPECT_EQ(-1, CountAcrossSupernode(across, 6, 2, -1, "Busy"));  // segment 6 is outside; shuffle 2 counted
  EXPECT_STREQ("segment_001", across[0][1]->group);
  EXPECT_STREQ("shuffle_002", across[1][2]->group);
  EXPECT_STREQ("sector_005", across[2][5]->group);
  out_.clear();
  // The across layout has its own column set, which must be in place before its header is printed.
  init_default_across_supernode_disp_recs();
  DisplayAcrossSuperFormat(SHOW_HEADER, nullptr, 1);
  DisplayAcrossSuperFormat(SHOW_INFO, across[1][2], 1);
  // Row 3 does not exist, so this call must add nothing to the expected text.
  DisplayAcrossSuperFormat(SHOW_INFO, across[1][2], 3);
  EXPECT_EQ(
      "ShuffleExSegment     NMachs      Idle  \n"
      "shuffle_002          1           0     \n",
      out_.text());
  for (SUPER_STATUS* s : nodes) {
    // The check is needed to reach the group text; free itself accepts the null of an unused slot.
    if (s != nullptr) free(s->group);
    free(s);
  }
  for (auto& row : across) {
    for (SUPER_STATUS* s : row) {
      if (s != nullptr) free(s->group);
      free(s);
    }
  }
}

}  // namespace
}  // namespace mvrstatus
