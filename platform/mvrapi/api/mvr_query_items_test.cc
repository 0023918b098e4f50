// The items of mvr_get_data for machines, machine groups and the cluster,
// and the open/close cycle of the interface (run under the sanitizers, so
// anything the close leaves behind shows as a leak).
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "h/mvr_api.h"
#include "h/mvr_api_process.h"
#include "lib/api/common/mv_error.h"
#include "lib/config/config_data.h"
#include "lib/config/mv_cluster.h"
#include "lib/config/mv_machine.h"
#include "lib/config/mv_machine_group.h"
#include "platform/mvrapi/api/mvr_query_internal.h"

namespace {

// Tag for the references the tests hold themselves. A reference taken under it, by get_ref or by
// one of the find calls, is given back with rel_ref under the same tag.
const char kRef[] = "test";

// Gives each test its own configuration directory and, once open() is called, a live handle.
// Machines are placed straight into the handle's list, so the items can be checked without asking
// a resource manager. What a test leaves in made_, group_ and handle_ is released by TearDown.
class MvrItemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/morv_items.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    // Must be set before open(), which finds the rest from here: Morv.cfg names Morv_config, and
    // that names Morv_admin.
    setenv("MORV_MASTER_CONFIG", (dir_ + "/Morv.cfg").c_str(), 1);
    write("Morv.cfg", "MorvUserid = morv\nMorvConfig = " + dir_ + "/Morv_config\n");
    write("Morv_config", "RESOURCE_MGR_LIST = rm1\nADMIN_FILE = Morv_admin\n");
    // The expected values lean on these stanzas: rm1 is a machine outside the group, sub is
    // submit-only, and blue supplies the features and the starter limit that no test sets on a
    // group object.
    write("Morv_admin",
          "rm1: type = machine\n  address = 127.0.0.1\n"
          "n1: type = machine\n  address = 127.0.0.2\n"
          "n2: type = machine\n  address = 127.0.0.3\n"
          "n3: type = machine\n  address = 127.0.0.4\n"
          "sub: type = machine\n  address = 127.0.0.5\n  submit_only = true\n"
          "blue: type = machine_group\n  machine_list = n1 n2 n3\n  feature = fast big\n  max_starters = 4\n");
  }
  void TearDown() override {
    // The fixture's own references go first; the machines in the handle's list keep the handle's
    // reference until mvr_free_resmgr drops it.
    for (MvMachine* m : made_) m->rel_ref(kRef);
    if (group_ != nullptr) group_->rel_ref(kRef);
    // Null when the test never opened the interface or has closed it already, as the open/close
    // test does.
    if (handle_ != nullptr) mvr_free_resmgr(&handle_, nullptr);
    unsetenv("MORV_MASTER_CONFIG");
    ASSERT_EQ(0, system(("rm -rf '" + dir_ + "'").c_str()));
  }
  // The stream is a temporary, so the file is flushed and closed before the function returns and
  // can be read at once by open().
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }

  void open() {
    mvr_element_t* err = nullptr;
    ASSERT_EQ(MVR_API_OK, mvr_init_resmgr(MVR_API_VERSION, &handle_, &err));
    ASSERT_EQ(nullptr, err);
  }
  // A machine as a machines query returns it, counted as reported.
  MvMachine* reported(const char* name, int schedd, ScheddState sstate, int startd, const char* state, int running,
                      int jobs) {
    // Two references are taken on each machine: one for the fixture, dropped through made_, and
    // one for the handle's list. With only one, TearDown and mvr_free_resmgr would both release
    // the same reference.
    MvMachine* m = new MvMachine(string(name));
    m->get_ref(kRef);
    m->set_schedd_runs_here(schedd);
    m->set_schedd_state(sstate);
    m->set_startd_runs_here(startd);
    m->set_startd_state(string(state));
    m->set_startd_running(running);
    m->set_schedd_totaljobs(jobs);
    // The same for each reported machine, so a group's pending count equals the number of its
    // members that reported: 2 for n1 and n2.
    m->set_schedd_pending(1);
    made_.push_back(m);
    m->get_ref("mvr_resmgr_handle live machines");  // the handle's, released by mvr_free_resmgr
    handle_->live.push_back(m);
    return m;
  }
  int intItem(void* object, int spec) {
    // No case expects -99, so a call that reports success without storing a value still fails the
    // comparison. -1 would not do, since it is the expected answer for an unknown schedd state.
    int v = -99;
    mvr_element_t* err = nullptr;
    // EXPECT and not ASSERT, because the fatal macros return without a value and cannot be used in
    // a function that returns one.
    EXPECT_EQ(MVR_API_OK, mvr_get_data(handle_, object, spec, &v, &err)) << spec;
    delete static_cast<MvError*>(err);
    return v;
  }
  std::string textItem(void* object, int spec) {
    char* v = nullptr;
    EXPECT_EQ(MVR_API_OK, mvr_get_data(handle_, object, spec, &v, nullptr)) << spec;
    // Keeps a null result apart from an empty string, and avoids building a std::string from a
    // null pointer.
    std::string out = v != nullptr ? v : "(null)";
    free(v);
    return out;
  }
  // Flattens a null-terminated array into one comparable string, each entry followed by a
  // semicolon: n1, n2, n3 become "n1;n2;n3;". The caller owns both the entries and the array, so
  // both are freed. A null array and an empty one both give "".
  std::string listItem(void* object, int spec) {
    char** v = nullptr;
    EXPECT_EQ(MVR_API_OK, mvr_get_data(handle_, object, spec, &v, nullptr)) << spec;
    std::string out;
    for (char** p = v; p != nullptr && *p != nullptr; ++p) {
      out += *p;
      out += ";";
      free(*p);
    }
    free(v);
    return out;
  }

  std::string dir_;
  mvr_resmgr_handle_t* handle_ = nullptr;
  std::vector<MvMachine*> made_;
  MvMachineGroup* group_ = nullptr;
};

struct IntCase {
  int spec;
  int expected;
};

TEST_F(MvrItemsTest, MachineItems) {
  open();
  MvMachine* m = reported("n1", 1, SCHEDD_DRAINING, 1, "Busy", 3, 7);
  // Values that differ from each other and from the 3 and 7 above, so an item that reads the wrong
  // one of these counters shows up.
  m->set_schedd_running(2);
  m->set_schedd_starting(5);
  m->set_schedd_removepending(6);
  const IntCase cases[] = {
      {MVR_MachineScheddState, MVR_JOB_MGR_DRAINING},
      {MVR_MachineScheddTotalJobs, 7},
      {MVR_MachineStartdRunningJobs, 3},
      {MVR_MachineScheddRunsHere, 1},
      {MVR_MachineStartdRunsHere, 1},
      {MVR_MachineScheddStepPending, 1},
      {MVR_MachineScheddStepRemovePending, 6},
      {MVR_MachineScheddStepStarting, 5},
      {MVR_MachineScheddStepRunning, 2},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.spec);
    // The object travels as void*, which loses its type, so it is converted to Element* first; a
    // direct conversion from the derived pointer could yield another address.
    EXPECT_EQ(c.expected, intItem(static_cast<Element*>(m), c.spec));
  }
  EXPECT_EQ("n1", textItem(static_cast<Element*>(m), MVR_MachineName));
  EXPECT_EQ("Busy", textItem(static_cast<Element*>(m), MVR_MachineStartdState));
  // The group comes from the configuration when the machine carries none.
  EXPECT_EQ("blue", textItem(static_cast<Element*>(m), MVR_MachineMachineGroupName));
  const struct {
    ScheddState state;
    int expected;
  } states[] = {{SCHEDD_AVAILABLE, MVR_JOB_MGR_RUNING},
                {SCHEDD_DRAINED, MVR_JOB_MGR_DRAINED},
                {SCHEDD_DOWN, MVR_JOB_MGR_DOWN},
                {SCHEDD_UNKNOWN, -1}};
  // An unknown state is still a successful query: intItem expects MVR_API_OK and the value is -1.
  for (const auto& s : states) {
    SCOPED_TRACE(s.state);
    m->set_schedd_state(s.state);
    EXPECT_EQ(s.expected, intItem(static_cast<Element*>(m), MVR_MachineScheddState));
  }
  mvr_element_t* err = nullptr;
  int v = 0;
  // A job summary item asked of a machine is refused, and the error object handed back belongs to
  // the caller.
  EXPECT_EQ(MVR_API_ERROR, mvr_get_data(handle_, static_cast<Element*>(m), MVR_JobSummaryName, &v, &err));
  ASSERT_NE(nullptr, err);
  delete static_cast<MvError*>(err);
}

TEST_F(MvrItemsTest, GroupItemsCountTheMembersThatReported) {
  open();
  reported("n1", 1, SCHEDD_AVAILABLE, 1, "Idle", 0, 4);
  reported("n2", 1, SCHEDD_DOWN, 1, "Down", 0, 0);
  // Its 9 jobs and 9 tasks would stand out if it were counted: the job steps would be 13 instead
  // of 4.
  reported("other", 1, SCHEDD_AVAILABLE, 1, "Running", 9, 9);  // not a member
  group_ = new MvMachineGroup();
  group_->get_ref(kRef);
  group_->name = string("blue");
  // Members are given by name alone, so their counts have to be found among the handle's machines.
  // n3 therefore counts in NumMachs (3) but not in the schedd and startd totals (2).
  for (const char* n : {"n1", "n2", "n3"}) group_->addMember(string(n), nullptr);  // n3 never reported
  group_->set_region(string("east"));
  void* g = static_cast<Element*>(group_);
  const IntCase cases[] = {
      {MVR_MachineGroupScheddAvail, 1},        {MVR_MachineGroupScheddDown, 1},
      {MVR_MachineGroupScheddRunning, 1},      {MVR_MachineGroupScheddTotal, 2},
      {MVR_MachineGroupScheddTotalJobSteps, 4}, {MVR_MachineGroupScheddStepPending, 2},
      {MVR_MachineGroupStartdAvail, 1},        {MVR_MachineGroupStartdDown, 1},
      {MVR_MachineGroupStartdIdle, 1},         {MVR_MachineGroupStartdRunning, 0},
      {MVR_MachineGroupStartdTotal, 2},        {MVR_MachineGroupStartdTotalRunningTasks, 0},
      {MVR_MachineGroupNumMachs, 3},           {MVR_MachineGroupMaxStarters, 4},
      {MVR_MachineGroupPoolListSize, 0},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.spec);
    EXPECT_EQ(c.expected, intItem(g, c.spec));
  }
  EXPECT_EQ("blue", textItem(g, MVR_MachineGroupName));
  EXPECT_EQ("n1 n2 n3", textItem(g, MVR_MachineGroupRange));
  EXPECT_EQ("east", textItem(g, MVR_MachineGroupRegion));
  EXPECT_EQ("fast;big;", listItem(g, MVR_MachineGroupFeatureList));
  EXPECT_EQ("n1;n2;n3;", listItem(g, MVR_MachineGroupExplicitlyDefinedMachines));
  EXPECT_EQ("", listItem(g, MVR_MachineGroupConfiguredClassList));
}

// A group the resource manager counted carries its summary: the counts
// come from it, not from whatever machines the handle holds.
TEST_F(MvrItemsTest, GroupItemsReadTheSummaryTheGroupCarries) {
  open();
  // Were this machine used, the group would show one schedd down and none available, the opposite
  // of what is expected below.
  reported("n1", 1, SCHEDD_DOWN, 1, "Down", 0, 0);  // the handle's view, stale
  group_ = new MvMachineGroup();
  group_->get_ref(kRef);
  group_->name = string("blue");
  // The resource manager's members: n1 and n2 report, n3 has no machine.
  struct Member {
    const char* name;
    ScheddState schedd;
    const char* startd;
    int tasks;
    int jobs;
  } members[] = {{"n1", SCHEDD_AVAILABLE, "Busy", 2, 3}, {"n2", SCHEDD_DRAINING, "Suspend", 1, 4}};
  for (const Member& m : members) {
    // Not put in the handle's list: these machines are reachable only through the group, and
    // TearDown drops the reference through made_.
    MvMachine* own = new MvMachine(string(m.name));
    own->get_ref(kRef);
    made_.push_back(own);
    own->set_schedd_runs_here(1);
    own->set_schedd_state(m.schedd);
    own->set_startd_runs_here(1);
    own->set_startd_state(string(m.startd));
    own->set_startd_running(m.tasks);
    own->set_schedd_totaljobs(m.jobs);
    group_->addMember(string(m.name), own);
  }
  group_->addMember(string("n3"), nullptr);
  // Comes after the last addMember and after the states are set, so that the summary covers them
  // all.
  group_->consolidate_machine_info();
  void* g = static_cast<Element*>(group_);
  // A draining schedd still counts as available: one running and one draining give 2. Likewise
  // Busy and Suspend give 2 startds available. The sums are 3 + 4 = 7 job steps and 2 + 1 = 3
  // tasks.
  const IntCase cases[] = {
      {MVR_MachineGroupScheddAvail, 2},        {MVR_MachineGroupScheddDown, 0},
      {MVR_MachineGroupScheddRunning, 1},      {MVR_MachineGroupScheddDraining, 1},
      {MVR_MachineGroupScheddTotal, 2},        {MVR_MachineGroupScheddTotalJobSteps, 7},
      {MVR_MachineGroupStartdAvail, 2},        {MVR_MachineGroupStartdDown, 0},
      {MVR_MachineGroupStartdBusy, 1},         {MVR_MachineGroupStartdSuspend, 1},
      {MVR_MachineGroupStartdTotal, 2},        {MVR_MachineGroupStartdTotalRunningTasks, 3},
      {MVR_MachineGroupNumMachs, 3},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.spec);
    EXPECT_EQ(c.expected, intItem(g, c.spec));
  }
}

TEST_F(MvrItemsTest, ClusterItemsAndTheUnavailableWalk) {
  open();
  reported("n1", 1, SCHEDD_AVAILABLE, 1, "Idle", 2, 5);
  MvMachine* down = reported("n2", 1, SCHEDD_DOWN, 1, "Down", 0, 0);
  MvMachine* drain = reported("rm1", 0, SCHEDD_UNKNOWN, 1, "Drain", 1, 0);
  MvCluster* c = new MvCluster();
  c->get_ref(kRef);
  void* cl = static_cast<Element*>(c);
  // rm1 runs no schedd, so there are 3 startds but 2 schedds. Its draining startd counts as
  // available beside n1, leaving only n2 out, and its task adds to the total: 2 + 0 + 1 = 3.
  const IntCase cases[] = {
      {MVR_ClusterStartdTotal, 3},     {MVR_ClusterStartdAvailable, 2}, {MVR_ClusterScheddTotal, 2},
      {MVR_ClusterScheddAvailable, 1}, {MVR_ClusterJobStepsInQueue, 5}, {MVR_ClusterTasksRunning, 3},
      {MVR_ClusterStartdStandbyTotal, 0},
  };
  for (const IntCase& k : cases) {
    SCOPED_TRACE(k.spec);
    EXPECT_EQ(k.expected, intItem(cl, k.spec));
  }
  EXPECT_EQ("rm1", textItem(cl, MVR_ClusterResourceManager));
  EXPECT_EQ("n3;", listItem(cl, MVR_ClusterMachineAbsentList));  // the submit-only machine is not counted

  // The cursor starts at -1 so that the check for 0 proves the query set it.
  mvr_data_list list = {nullptr, -1};
  ASSERT_EQ(MVR_API_OK, mvr_get_data(handle_, cl, MVR_ClusterGetUnavailableMachineList, &list, nullptr));
  EXPECT_EQ(0, list.cursor);
  std::vector<mvr_element_t*> walked;
  mvr_element_t* e = nullptr;
  ASSERT_EQ(MVR_API_OK, mvr_get_data(handle_, &list, MVR_ClusterGetFirstUnavailableMachine, &e, nullptr));
  // The position is kept in the list, so the same one is passed each time. The end is a null
  // element with a successful return code, not an error.
  while (e != nullptr) {
    walked.push_back(e);
    ASSERT_EQ(MVR_API_OK, mvr_get_data(handle_, &list, MVR_ClusterGetNextUnavailableMachine, &e, nullptr));
  }
  ASSERT_EQ(2u, walked.size());
  // The walk keeps the order of the handle's list. It includes the draining rm1, although the
  // startd count above takes that machine as available.
  EXPECT_EQ(static_cast<Element*>(down), walked[0]);
  EXPECT_EQ(static_cast<Element*>(drain), walked[1]);
  // Past the end the walk stays at the end.
  ASSERT_EQ(MVR_API_OK, mvr_get_data(handle_, &list, MVR_ClusterGetNextUnavailableMachine, &e, nullptr));
  EXPECT_EQ(nullptr, e);
  // Only the array is the caller's to free; the elements are the handle's machines themselves, as
  // the pointer comparisons show.
  free(list.data);
  c->rel_ref(kRef);
}

// Opening builds the configuration model; closing takes all of it away
// again, so a second cycle starts from nothing and nothing is leaked.
TEST_F(MvrItemsTest, InitAndFreeLeaveNothingBehind) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    open();
    ASSERT_NE(nullptr, ResourceManagerApiProcess::theResourceManagerApiProcess);
    MvMachine* m = MvMachine::find_machine("n1", kRef);
    ASSERT_NE(nullptr, m);
    // The lookup returned a counted reference; kept, it would hold the machine beyond the close.
    m->rel_ref(kRef);
    MvMachineGroup* g = MvMachineGroup::find_machine_group("blue", kRef);
    ASSERT_NE(nullptr, g);
    g->rel_ref(kRef);
    // Closed here and not in TearDown, so the state after it can be checked; the call also nulls
    // handle_, which lets the next round open again.
    ASSERT_EQ(MVR_API_OK, mvr_free_resmgr(&handle_, nullptr));
    EXPECT_EQ(nullptr, handle_);
    EXPECT_EQ(nullptr, ResourceManagerApiProcess::theResourceManagerApiProcess);
    EXPECT_EQ(nullptr, MvMachine::find_machine("n1", kRef));
    EXPECT_EQ(nullptr, MvMachineGroup::find_machine_group("blue", kRef));
  }
}

// A command that shows only what the resource manager reports opens the
// interface with the cluster-wide model: the cluster object names every
// configured machine and the submit-only ones, but no machine or group
// object is made for them; the scope is reset for the next opening.
TEST_F(MvrItemsTest, ClusterScopeNamesTheMachinesWithoutModellingThem) {
  // The scope is read while the interface opens, so it is set before open(). Setting it back
  // afterwards does not alter the model already built, as the checks below show.
  mvr_set_model_scope(MVR_MODEL_CLUSTER);
  open();
  mvr_set_model_scope(MVR_MODEL_FULL);
  ASSERT_NE(nullptr, MvConfig::this_cluster);
  Vector<string>* names = MvConfig::this_cluster->get_machine_list();
  std::vector<std::string> listed;
  for (int i = 0; i < names->size(); ++i) listed.push_back((*names)[i].c_str());
  // The expected order is not that of the admin file, where rm1 comes first. The outer parentheses
  // keep the macro from splitting the braced list at its commas.
  EXPECT_EQ((std::vector<std::string>{"n1", "n2", "n3", "rm1", "sub"}), listed);
  Vector<string>* submit_only = MvConfig::this_cluster->get_submit_only_machine_list();
  ASSERT_EQ(1, submit_only->size());
  EXPECT_STREQ("sub", (*submit_only)[0].c_str());
  EXPECT_EQ(nullptr, MvMachine::find_machine("n1", kRef));
  EXPECT_EQ(nullptr, MvMachineGroup::find_machine_group("blue", kRef));
  EXPECT_STREQ("rm1", handle_->resmgr_host.c_str());  // the interface itself still has what it needs
}

// The cluster counts are made once from the reported machines and then
// kept: a cluster query keeps only the unavailable machines, so the counts
// and names must not be made again from what is left.
TEST_F(MvrItemsTest, ClusterCountsSurviveKeepingOnlyTheUnavailableMachines) {
  open();
  reported("n1", 1, SCHEDD_AVAILABLE, 1, "Idle", 2, 5);
  MvMachine* down = reported("n2", 1, SCHEDD_DOWN, 1, "Down", 0, 0);
  MvCluster* c = new MvCluster();
  c->get_ref(kRef);
  void* cl = static_cast<Element*>(c);
  // This first query has to come before the list is cut down, since it is what makes the counts.
  EXPECT_EQ(2, intItem(cl, MVR_ClusterStartdTotal));
  // What a cluster query leaves: the unavailable machine alone.
  for (MvMachine* m : handle_->live)
    if (m != down) m->rel_ref("mvr_resmgr_handle live machines");
  // The kept machine still has its handle reference, so none is added here and mvr_free_resmgr
  // releases exactly one.
  handle_->live.assign(1, down);
  // Made again from n2 alone, these would give 1 startd and 0 job steps instead of 2 and 5.
  const IntCase cases[] = {
      {MVR_ClusterStartdTotal, 2},     {MVR_ClusterStartdAvailable, 1}, {MVR_ClusterScheddTotal, 2},
      {MVR_ClusterScheddAvailable, 1}, {MVR_ClusterJobStepsInQueue, 5}, {MVR_ClusterTasksRunning, 2},
  };
  for (const IntCase& k : cases) {
    SCOPED_TRACE(k.spec);
    EXPECT_EQ(k.expected, intItem(cl, k.spec));
  }
  EXPECT_EQ("n3;rm1;", listItem(cl, MVR_ClusterMachineAbsentList));  // n1 and n2 reported; sub is submit-only
  c->rel_ref(kRef);
}

}  // namespace
