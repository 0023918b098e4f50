// The simulated users' jobs: owners and classes in turn from the table,
// queue dates as given, and steps that wait, run on their machine and
// complete the way a schedd reports them.
#include "bench/cluster_sim/sim_workload.h"

#include <set>
#include <string>

#include "gtest/gtest.h"
#include "lib/job/job.h"
#include "lib/job/step.h"
#include "lib/job/step_vars.h"
#include "lib/util/attributed_set.h"

namespace {

// Checks the builders by reading back what they set through the library's own accessors. One test
// builds a job for each row of the user table and walks its steps; the other builds single steps
// in three states from a table of cases. Expected owners, groups and classes come from simUser, so
// editing a row's text does not break those comparisons. Each object is released under this label,
// which repeats the text the builders use.
const char kLabel[] = "cluster_sim workload";

TEST(SimWorkloadTest, JobsTakeTheirOwnersAndClassesInTurnAndTheirQueueDate) {
  std::set<std::string> owners, classes;
  for (int n = 0; n < simUserCount(); ++n) {
    SCOPED_TRACE(n);
    // Numbers from 100 on, one per row, visit the whole table once but start inside it: with six
    // rows, 100 falls on row 4 and 102 wraps round to row 0.
    Job* job = simJob("sched1", 100 + n, 2, 1700000000 + n);
    const SimUser& u = simUser(100 + n);
    EXPECT_EQ(string("sched1.") + string(100 + n), job->id());
    EXPECT_EQ(string("sched1"), job->jobManager());
    EXPECT_EQ(string(u.owner), job->owner());
    EXPECT_EQ(string(u.unix_group), job->unixGroup());
    EXPECT_EQ(1700000000 + n, job->queueDate());
    ASSERT_EQ(2, job->stepList().size());
    // The cursor carries the position in the list between the two calls, and the index counts
    // along with it, so the identifiers also prove that steps come back in the order they were
    // added.
    StepList::cursor_t c = nullptr;
    int index = 0;
    for (Step* s = job->getFirstJobStep(c); s != nullptr; s = job->getNextJobStep(c), ++index) {
      EXPECT_EQ(string("sched1.") + string(100 + n) + "." + string(index), s->id());
      EXPECT_EQ(Step::STATE_IDLE, s->state());
      EXPECT_EQ(string(u.step_class), s->stepClass());
      EXPECT_EQ(string(u.account), s->account());
      EXPECT_EQ(0, s->assignmentCount());
    }
    owners.insert(u.owner);
    classes.insert(u.step_class);
    job->rel_ref(kLabel);
  }
  // Neighbouring jobs belong to different users, and the table has a few
  // owners and classes.
  EXPECT_NE(std::string(simUser(7).owner), simUser(8).owner);
  // Compares the pointers and not the text, which holds because 3 and 9 both lead to the same
  // table row.
  EXPECT_EQ(simUser(3).owner, simUser(3 + simUserCount()).owner);
  // Lower bounds, not exact counts: the sets drop repeats, and the table now has six owners and
  // four classes.
  EXPECT_GE(owners.size(), 4u);
  EXPECT_GE(classes.size(), 3u);
}

TEST(SimWorkloadTest, StepsWaitRunOnTheirMachineAndComplete) {
  // One state to build and what the step must then show; the expected count of assignments also
  // decides whether the assignment is looked at.
  struct Case {
    const char* what;
    SimStepState st;
    int assigned;
    const char* machine_state;  // null: none held
    int start_count;
    time_t completed;
  } cases[] = {
      {"idle", {Step::STATE_IDLE, "", 0, 0}, 0, nullptr, 0, 0},
      {"running", {Step::STATE_RUNNING, "sim0007", 1700000100, 0}, 1, "RUNNING", 1, 0},
      {"completed", {Step::STATE_COMPLETED, "sim0007", 1700000100, 1700000400}, 1, "COMPLETED", 1, 1700000400},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Step* s = simStep("sched2", 5, 1, k.st);
    EXPECT_EQ(string("sched2.5.1"), s->id());
    EXPECT_EQ(k.st.state, s->state());
    EXPECT_EQ(string(simUser(5).step_class), s->stepClass());
    EXPECT_EQ(k.assigned, s->assignmentCount());
    if (k.assigned > 0) {
      // Ends the test on a wrong count, since the next line reads the first name.
      ASSERT_EQ(1, s->assignmentAt(0)->machine_names.size());
      EXPECT_EQ(string("sim0007"), s->assignmentAt(0)->machine_names[0]);
      EXPECT_EQ(k.st.dispatched, s->dispatchTime());
    }
    if (k.machine_state == nullptr) {
      // An idle step must hold no status even for the machine the other cases use.
      EXPECT_EQ(nullptr, s->machineStatus(string("sim0007")));
    } else {
      ASSERT_NE(nullptr, s->machineStatus(string("sim0007")));
      EXPECT_EQ(string(k.machine_state), s->machineStatus(string("sim0007"))->stateName());
    }
    EXPECT_EQ(k.start_count, s->startCount());
    // For the idle and running cases this expects the zero of a new step, as simStep sets the date
    // only on completion.
    EXPECT_EQ(k.completed, s->completionDate());
    ASSERT_NE(nullptr, s->stepVars());
    EXPECT_EQ(string("/home/") + string(simUser(5).owner), s->stepVars()->iwd);
    s->rel_ref(kLabel);
  }
}

}  // namespace
