/*
 * Checks the registry on two trees the fixture owns, without a daemon and with a fixed clock. Jobs
 * and steps are built by small helpers, enter through the registry with a temporary reference like
 * an event's, and are then looked up in the trees directly, so the checks do not rest on the
 * registry's own answers alone. Return codes are compared together with the ids left in both
 * trees, since a refused operation must leave them as they were. Tests of event and stream input
 * build the raw event data or the encoded body themselves.
 */
#include "resmgr/job_registry.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "lib/config/mv_machine.h"
#include "lib/job/rm_event.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"

namespace {

// A constant in place of time(nullptr), so that a stored state change time can be compared
// exactly.
time_t fixedClock() { return 1234567; }

// Power management that may suspend every node and remembers what it got.
class RecordingPower : public JobRegistryPower {
 public:
  // With both answers true, which nodes are handed over depends on the registry's walk alone.
  bool s3Support() override { return true; }
  bool S3Capable(const string&) override { return true; }
  // The override owns 'nodes' as the default does: the names are copied out first, then the vector
  // is deleted. Without the delete each call would leak it.
  void switchPowerState(Vector<string>* nodes) override {
    ++threads;
    for (int i = 0; i < nodes->size(); ++i) handed.push_back((*nodes)[i].c_str());
    delete nodes;
  }
  int threads = 0;
  std::vector<std::string> handed;
};

// Without machines no assignment is added at all, rather than an empty one. The helper takes no
// reference; whoever receives the step does.
Step* makeStep(const char* id, Step::state_code state, std::initializer_list<const char*> machines = {}) {
  Step* s = new Step(id);
  s->state(state);
  if (machines.size() > 0) {
    Vector<string> names;
    for (const char* m : machines) names.insert(m);
    s->addAssignment(names);
  }
  return s;
}

Job* makeJob(const char* id, std::initializer_list<Step*> steps) {
  Job* j = new Job(id);
  for (Step* s : steps) j->stepList().addStep(s);
  return j;
}

// The registry keeps references to the two trees, so they are declared before it: they are built
// first and destroyed after it. The null power argument means no power management; the one test
// that needs it builds a second registry over the same trees.
class JobRegistryTest : public ::testing::Test {
 protected:
  JobRegistryTest() : jobs(&job_id_compare), steps(&step_id_compare), reg(jobs, steps, nullptr, &fixedClock) {}

  // Hands a new job to the registry the way an event does: the event's
  // reference is dropped once the registry has taken its own.
  int add(Job* job) {
    // Taken before the call, so that the job is held whatever the registry does. A job refused
    // with -1 has no reference from the trees, so its pointer must not be used once this one is
    // dropped.
    job->get_ref("event");
    int rc = reg.addJob(job);
    job->rel_ref("event");
    return rc;
  }

  // The names go into a sorted set, so comparisons do not depend on the order of the tree walk.
  std::set<std::string> jobIds() {
    std::set<std::string> ids;
    JobRegistry::JobTree::Cursor_t c(0, 5);
    for (Job* j = jobs.first(c); j != nullptr; j = jobs.next(c)) ids.insert(j->id().c_str());
    return ids;
  }
  std::set<std::string> stepIds() {
    std::set<std::string> ids;
    JobRegistry::StepTree::Cursor_t c(0, 5);
    for (Step* s = steps.first(c); s != nullptr; s = steps.next(c)) ids.insert(s->id().c_str());
    return ids;
  }
  // find() returns the step with a reference, which is given back at once. The result is therefore
  // borrowed: it is good only while the tree or another holder keeps the step, and must not be
  // used after a delete or a replacement. Null when the id is not registered.
  Step* step(const char* id) {
    string k(id);
    Step* s = steps.find(&k);
    if (s != nullptr) s->rel_ref("test");  // the tree keeps it alive
    return s;
  }
  Job* job(const char* id) {
    string k(id);
    Job* j = jobs.find(&k);
    if (j != nullptr) j->rel_ref("test");
    return j;
  }

  JobRegistry::JobTree jobs;
  JobRegistry::StepTree steps;
  JobRegistry reg;
};

TEST_F(JobRegistryTest, DuplicateJobIsRefusedAndDuplicateStepStaysWithItsJob) {
  ASSERT_EQ(0, add(makeJob("j1", {makeStep("j1.0", Step::STATE_IDLE)})));
  // The refused job carries a new step id, j1.9. Its absence from the tree shows that a duplicate
  // job is turned away before its steps are considered.
  EXPECT_EQ(-1, add(makeJob("j1", {makeStep("j1.9", Step::STATE_IDLE)})));
  EXPECT_EQ((std::set<std::string>{"j1.0"}), stepIds());
  // j1.0 is taken, j2.1 is free: the job is added with only the second step registered. The idle
  // state checked below proves that the first j1.0, not the held one, is still in the tree.
  ASSERT_EQ(0, add(makeJob("j2", {makeStep("j1.0", Step::STATE_HOLD), makeStep("j2.1", Step::STATE_IDLE)})));
  EXPECT_EQ((std::set<std::string>{"j1", "j2"}), jobIds());
  EXPECT_EQ((std::set<std::string>{"j1.0", "j2.1"}), stepIds());
  EXPECT_EQ(job("j1"), step("j1.0")->getJob());
  EXPECT_EQ(Step::STATE_IDLE, step("j1.0")->state());
}

TEST_F(JobRegistryTest, UpdateJobAddsOrReplacesWithItsSteps) {
  Job* fresh = makeJob("j1", {makeStep("j1.0", Step::STATE_IDLE)});
  fresh->get_ref("event");
  EXPECT_EQ(0, reg.updateJob(fresh));  // not registered: added
  fresh->rel_ref("event");
  // The old step j1.0 is idle, a state for which deleteJob answers -2, yet updateJob replaces the
  // job. The new step has another id, so finding only j1.1 shows that the old steps went too.
  Job* again = makeJob("j1", {makeStep("j1.1", Step::STATE_RUNNING)});
  again->get_ref("event");
  EXPECT_EQ(0, reg.updateJob(again));
  EXPECT_EQ(again, job("j1"));
  again->rel_ref("event");
  EXPECT_EQ((std::set<std::string>{"j1.1"}), stepIds());
}

TEST_F(JobRegistryTest, DeleteJobRemovesItUnlessAStepIsRunningLike) {
  struct Case {
    const char* what;
    Step::state_code state;
    int rc;
  } cases[] = {
      {"completed", Step::STATE_COMPLETED, 0},
      {"running", Step::STATE_RUNNING, -2},
      {"idle", Step::STATE_IDLE, -2},
      {"pending", Step::STATE_PENDING, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first step is always completed, so the second one decides the result and the walk has to
    // get past the first. Idle keeps the job, pending does not. After -2 both steps must still be
    // there, the completed one included.
    ASSERT_EQ(0, add(makeJob("j1", {makeStep("j1.0", Step::STATE_COMPLETED), makeStep("j1.1", c.state)})));
    string id("j1");
    EXPECT_EQ(c.rc, reg.deleteJob(id));
    if (c.rc == 0) {
      EXPECT_TRUE(jobIds().empty());
      EXPECT_TRUE(stepIds().empty());
    } else {
      EXPECT_EQ((std::set<std::string>{"j1"}), jobIds());
      EXPECT_EQ((std::set<std::string>{"j1.0", "j1.1"}), stepIds());
      // Ending the step lets the delete succeed, which frees the id j1 for the next row.
      step("j1.1")->state(Step::STATE_COMPLETED);
      EXPECT_EQ(0, reg.deleteJob(id));
    }
  }
  string missing("nope");
  EXPECT_EQ(-1, reg.deleteJob(missing));
}

TEST_F(JobRegistryTest, DeleteJobWhoseStepsAreNotRegisteredRemovesTheJob) {
  // Idle on purpose: if deleteJob judged j2 by whatever step is registered as j1.0, this state
  // would give -2 instead of 0.
  ASSERT_EQ(0, add(makeJob("j1", {makeStep("j1.0", Step::STATE_IDLE)})));
  // A second job whose only step id is taken: its own step never enters.
  ASSERT_EQ(0, add(makeJob("j2", {makeStep("j1.0", Step::STATE_COMPLETED)})));
  string id("j2");
  // The registered step of that id is j1's: it neither keeps j2 nor goes with it.
  EXPECT_EQ(0, reg.deleteJob(id));
  EXPECT_EQ((std::set<std::string>{"j1.0"}), stepIds());
  EXPECT_EQ(job("j1"), step("j1.0")->getJob());
  ASSERT_EQ(0, add(makeJob("j3", {makeStep("j3.0", Step::STATE_COMPLETED)})));
  string j3("j3");
  string j3step("j3.0");
  // Taken out behind the registry's back, so that j3 lists a step the tree no longer has. The
  // delete must still find and remove the job.
  steps.dequeue(&j3step);
  EXPECT_EQ(0, reg.deleteJob(j3));
  EXPECT_EQ((std::set<std::string>{"j1"}), jobIds());
}

TEST_F(JobRegistryTest, DeleteJobHandsCollectedNodesToThePowerManagement) {
  MvMachine* a = MvMachine::get_machine("nodeA", "", "test");
  MvMachine* b = MvMachine::get_machine("nodeB", "", "test");
  RecordingPower power;
  // Shares the fixture's trees, so a job added through 'reg' is visible to this registry.
  JobRegistry s3reg(jobs, steps, &power, &fixedClock);
  Step* done = makeStep("j1.0", Step::STATE_COMPLETED, {"nodeA"});
  Step* running = makeStep("j1.1", Step::STATE_RUNNING, {"nodeB", "nodeA"});
  Step* after = makeStep("j1.2", Step::STATE_COMPLETED, {"nodeC"});
  ASSERT_EQ(0, add(makeJob("j1", {done, running, after})));
  string id("j1");
  // The job is kept, yet the nodes collected up to and including the running step are handed over
  // in one call. j1.0 gives nodeA, j1.1 gives nodeB and nodeA again, which is not repeated; nodeC,
  // named only by the step after the running one, is not in the result.
  EXPECT_EQ(-2, s3reg.deleteJob(id));
  EXPECT_EQ(1, power.threads);
  EXPECT_EQ((std::vector<std::string>{"nodeA", "nodeB"}), power.handed);
  // The machines are reached through static functions, not through the fixture, so the test drops
  // its own references and clears them itself.
  a->rel_ref("test");
  b->rel_ref("test");
  MvMachine::clear_machines();
}

TEST_F(JobRegistryTest, UpdateStepReplacesTheStepInTreeAndJob) {
  ASSERT_EQ(0, add(makeJob("j1", {makeStep("j1.0", Step::STATE_IDLE), makeStep("j1.1", Step::STATE_IDLE)})));
  // Built without a job: the update has to link it to j1. A step list still of size 2 shows that
  // it took the old step's place and was not appended.
  Step* repl = makeStep("j1.1", Step::STATE_RUNNING);
  repl->get_ref("event");
  EXPECT_EQ(0, reg.updateStep(repl));
  EXPECT_EQ(repl, step("j1.1"));
  EXPECT_EQ(job("j1"), repl->getJob());
  EXPECT_EQ(2, job("j1")->stepList().size());
  repl->rel_ref("event");
  Step* stray = makeStep("j9.0", Step::STATE_RUNNING);
  stray->get_ref("event");
  EXPECT_EQ(-1, reg.updateStep(stray));
  stray->rel_ref("event");
}

TEST_F(JobRegistryTest, ChangeStepStateAppliesTheEvent) {
  ASSERT_EQ(0, add(makeJob("j1", {makeStep("j1.0", Step::STATE_PENDING)})));
  rusage64 usage{};
  usage.ru_maxrss = 4242;
  usage.ru_utime.tv_sec = 7;
  // The text from the '@' on is cut, so this names step j1.0.
  char id[] = "j1.0@host.example";
  mvr_state_change_event_data data{};
  data.job_step_id = id;
  data.job_step_state = Step::STATE_RUNNING;
  data.completion_date = 99;
  data.completion_code = 3;
  data.job_step_usage = &usage;
  EXPECT_EQ(0, reg.changeStepState(&data));
  Step* s = step("j1.0");
  EXPECT_EQ(Step::STATE_RUNNING, s->state());
  EXPECT_EQ(Step::STATE_PENDING, s->previousState());
  EXPECT_EQ(Step::STATE_RUNNING, s->reportedState());
  EXPECT_EQ(1234567, s->stateChangeTime());
  EXPECT_EQ(4242, s->usage().ru_maxrss);
  EXPECT_EQ(7, s->usage().ru_utime.tv_sec);

  // The same state again: history and time untouched, completion stored.
  s->stateChangeTime(5);
  data.completion_date = 100;
  data.completion_code = 4;
  // Null means no new usage: the 4242 of the first event has to survive.
  data.job_step_usage = nullptr;
  EXPECT_EQ(0, reg.changeStepState(&data));
  EXPECT_EQ(Step::STATE_PENDING, s->previousState());
  EXPECT_EQ(5, s->stateChangeTime());
  EXPECT_EQ(100, s->completionDate());
  EXPECT_EQ(4, s->completionCode());
  EXPECT_EQ(4242, s->usage().ru_maxrss);

  // A value that is no step state changes no state.
  data.job_step_state = 99;
  // The result says only whether the step was found, so it is 0 even though the state is rejected.
  EXPECT_EQ(0, reg.changeStepState(&data));
  EXPECT_EQ(Step::STATE_RUNNING, s->state());

  char other[] = "j7.0@host";
  data.job_step_id = other;
  EXPECT_EQ(-1, reg.changeStepState(&data));
}

TEST_F(JobRegistryTest, ChangeJobMgr) {
  ASSERT_EQ(0, add(makeJob("j1", {})));
  string id("j1"), mgr("schedd2"), missing("j2");
  EXPECT_EQ(0, reg.changeJobMgr(id, mgr));
  EXPECT_EQ(string("schedd2"), job("j1")->jobManager());
  EXPECT_EQ(-1, reg.changeJobMgr(missing, mgr));
}

// A decoding stream over the items that 'fill' writes.
class EligibleBody {
 public:
  // Encodes into 'bytes' and then opens a decoding stream on the same buffer. The flush has to
  // come before that, or buffered items could be missing from what is read.
  template <class Fill>
  explicit EligibleBody(Fill fill) {
    NetRecordStream out(bytes, XDR_ENCODE);
    out.encode();
    fill(out);
    xdrbuf_flush(out);
    in = new MvStream(bytes, XDR_DECODE);
  }
  // The stream reads from the buffer, so it goes first.
  ~EligibleBody() {
    delete in;
    free(bytes.dptr);
  }
  datum bytes;
  MvStream* in;
};

TEST_F(JobRegistryTest, JobEligibleCommandStoresTheTime) {
  ASSERT_EQ(0, add(makeJob("j1", {makeStep("j1.0", Step::STATE_IDLE)})));
  {
    EligibleBody body([](NetRecordStream& s) {
      string id("j1.0");
      // The body ends early. The command returns nothing, so the untouched time of 0 is the only
      // sign that the read failed.
      s.route(id);  // and no time
    });
    reg.jobEligibleCommand(*body.in);
    EXPECT_EQ(0, step("j1.0")->eligibilityTime());
  }
  {
    EligibleBody body([](NetRecordStream& s) {
      string id("j1.0");
      // A negative time is stored as it comes, without clamping.
      int when = -5;
      s.route(id);
      s.route(when);
    });
    reg.jobEligibleCommand(*body.in);
    EXPECT_EQ(-5, step("j1.0")->eligibilityTime());
  }
}

TEST_F(JobRegistryTest, ScanStepsKeepsWhatTheFilterAccepts) {
  ASSERT_EQ(0, add(makeJob("j1", {makeStep("j1.0", Step::STATE_IDLE), makeStep("j1.1", Step::STATE_HOLD)})));
  Vector<Step*> out;
  string id("j1");
  reg.scan_steps(&out, &id, [](Step* s, void*) { return s->state() == Step::STATE_HOLD ? 1 : 0; }, nullptr);
  ASSERT_EQ(1, out.size());
  EXPECT_EQ(string("j1.1"), out[0]->id());
  EXPECT_EQ(3, out[0]->display_ref());  // the tree, the job and the caller
  out[0]->rel_ref("test");
  string missing("j9");
  // The null filter is never reached, because the job is looked up first. 'out' is appended to,
  // not cleared, so it keeps its one entry; that step's reference is already released, so only the
  // size is checked.
  reg.scan_steps(&out, &missing, nullptr, nullptr);
  EXPECT_EQ(1, out.size());
}

TEST_F(JobRegistryTest, RunningLikeStates) {
  struct Case {
    Step::state_code state;
    bool running_like;
  } cases[] = {
      {Step::STATE_IDLE, true},           {Step::STATE_PENDING, false},       {Step::STATE_STARTING, true},
      {Step::STATE_RUNNING, true},        {Step::STATE_VACATE_PENDING, true}, {Step::STATE_COMPLETED, false},
      {Step::STATE_PREEMPTED, false},     {Step::STATE_PREEMPT_PENDING, true}, {Step::STATE_RESUME_PENDING, true},
      {Step::STATE_MIGRATE_RUNNING, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Step::stateName(c.state));
    Step* s = makeStep("x", c.state);
    // The step is in no tree and no job, so this reference alone holds it; the test needs nothing
    // but its state.
    s->get_ref("test");
    EXPECT_EQ(c.running_like, reg.isRunningLike(s));
    s->rel_ref("test");
  }
  EXPECT_FALSE(reg.isRunningLike(nullptr));
}

TEST_F(JobRegistryTest, HasRunningJobMatchesByObjectOrName) {
  // node2 is second in the list, so the search must look beyond a step's first machine.
  ASSERT_EQ(0, add(makeJob("j1", {makeStep("j1.0", Step::STATE_RUNNING, {"node1", "node2"}),
                                  makeStep("j1.1", Step::STATE_COMPLETED, {"node3"})})));
  MvMachine* node2 = new MvMachine("node2");  // another object than any the step knows
  MvMachine* node3 = new MvMachine("node3");
  node2->get_ref("test");
  node3->get_ref("test");
  EXPECT_EQ(1, reg.hasRunningJob(node2));
  EXPECT_EQ(0, reg.hasRunningJob(node3));  // only a completed step runs there
  node2->rel_ref("test");
  node3->rel_ref("test");
}

}  // namespace
