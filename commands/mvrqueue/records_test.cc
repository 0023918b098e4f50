#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/mvrqueue/mvrqueue_testing.h"
#include "lib/config/mv_machine.h"
#include "lib/job/job.h"
#include "lib/job/step.h"
#include "lib/util/vector.h"

namespace {

using namespace mvrqueue_testing;

class RecordsTest : public MvqTest {
 protected:
  void SetUp() override {
    MvqTest::SetUp();
    register_job_allocators();
    MvMachine::clear_machines();
    for (const char* n : {"node1.cl.net", "node2.cl.net"}) {
      MvMachine* m = MvMachine::get_machine(n, "", "test");
      if (m != nullptr) m->rel_ref("test");
    }
  }
  void TearDown() override {
    MvMachine::clear_machines();
    MvqTest::TearDown();
  }

  // A job with one step per state, each on both machines.
  Job* makeLibraryJob(const char* id, std::initializer_list<Step::state_code> states) {
    Job* job = new Job(id);
    job->get_ref("test");
    job->jobManager("sched1.cl.net");
    int i = 0;
    for (Step::state_code st : states) {
      Step* s = new Step(string(id) + "." + string(i++));
      s->state(st);
      s->completionCode(3);
      Vector<string> names;
      names.insert("node1.cl.net");
      names.insert("node2.cl.net");
      s->addAssignment(names);
      s->refreshMachineList();
      job->stepList().addStep(s);
    }
    return job;
  }
};

TEST_F(RecordsTest, JobTreeCopiesIdentityStatesAndMachines) {
  Job* job = makeLibraryJob("sched1.cl.net.42", {Step::STATE_RUNNING, Step::STATE_IDLE});
  MVQ_JOB* rec = Create_MVQ_JOB(job, 0);
  ASSERT_NE(nullptr, rec);
  EXPECT_EQ(10, rec->version);
  EXPECT_EQ(42, rec->number);
  EXPECT_STREQ("sched1.cl.net", rec->schedd_host);
  EXPECT_EQ(MVQJ_SERIAL, rec->job_type);
  EXPECT_EQ(2, job->display_ref());  // the test's and the record's
  ASSERT_EQ(2, rec->step_count);
  EXPECT_EQ(nullptr, rec->step[2]);
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    MVQ_STEP* s = rec->step[i];
    EXPECT_STREQ("sched1.cl.net", s->id.from_host);
    EXPECT_EQ(42, s->id.cluster);
    EXPECT_EQ(i, s->id.proc);
    EXPECT_EQ(rec, s->p_job);
    EXPECT_EQ(3, s->completion_code);
    ASSERT_EQ(2, s->machine_count);
    EXPECT_STREQ("node1.cl.net", s->machine[0]->name);
    EXPECT_EQ(nullptr, s->machine[0]->status);  // built without a step
    EXPECT_STREQ("node2.cl.net", s->machine[1]->name);
    EXPECT_EQ(MVQS_BATCH | MVQS_SERIAL | MVQS_NO_RESTART | MVQS_SHARED, s->flags);
    EXPECT_EQ(nullptr, s->blocking);  // no step variables
    EXPECT_EQ(nullptr, s->limits);
  }
  EXPECT_EQ(StepStates::STATE_RUNNING, rec->step[0]->status);
  EXPECT_EQ(StepStates::STATE_IDLE, rec->step[1]->status);
  Free_MVQ_JOB(rec);
  free(rec);
  EXPECT_EQ(1, job->display_ref());
  job->rel_ref("test");
}

TEST_F(RecordsTest, MediumListingBuildsNoMachines) {
  Job* job = makeLibraryJob("h.7", {Step::STATE_RUNNING});
  MVQ_JOB* rec = Create_MVQ_JOB(job, 1);
  ASSERT_EQ(1, rec->step_count);
  EXPECT_EQ(2, rec->step[0]->machine_count);
  EXPECT_EQ(nullptr, rec->step[0]->machine);
  EXPECT_STREQ("h", rec->step[0]->id.from_host);
  Free_MVQ_JOB(rec);
  free(rec);
  job->rel_ref("test");
}

TEST_F(RecordsTest, JobWithoutStepsAndIdentifierWithoutDot) {
  Job* job = new Job("17");
  job->get_ref("test");
  MVQ_JOB* rec = Create_MVQ_JOB(job, 0);
  EXPECT_EQ(nullptr, rec->step);
  EXPECT_EQ(0, rec->step_count);
  EXPECT_EQ(MVQJ_SERIAL, rec->job_type);
  EXPECT_EQ(17, rec->number);
  Free_MVQ_JOB(rec);
  free(rec);
  EXPECT_EQ(nullptr, Create_MVQ_JOB(nullptr, 0));
  job->rel_ref("test");
}

TEST_F(RecordsTest, JobAndStepFieldsAreCopied) {
  Job* job = makeLibraryJob("sched1.cl.net.5", {Step::STATE_IDLE});
  job->name("nightly");
  job->owner("alice");
  job->uid(1001);
  job->unixGroup("staff");
  job->gid(20);
  job->submitHost("sub.cl.net");
  job->queueDate(1700000000);
  StepList::cursor_t c = nullptr;
  Step* s = job->getFirstJobStep(c);
  s->name("0");
  s->stepClass("short");
  s->group("research");
  s->account("acct9");
  s->comment("hello");
  s->dispatchTime(1700000100);
  s->startCount(3);
  MVQ_JOB* rec = Create_MVQ_JOB(job, 0);
  EXPECT_STREQ("nightly", rec->name);
  EXPECT_STREQ("alice", rec->uname);
  EXPECT_EQ(1001u, rec->uid);
  EXPECT_STREQ("staff", rec->gname);
  EXPECT_EQ(20u, rec->gid);
  EXPECT_STREQ("sub.cl.net", rec->submit_host);
  EXPECT_EQ(1700000000, rec->q_date);
  MVQ_STEP* st = rec->step[0];
  EXPECT_STREQ("0", st->name);
  EXPECT_STREQ("short", st->jobclass);
  EXPECT_STREQ("research", st->group_name);
  EXPECT_STREQ("acct9", st->account);
  EXPECT_STREQ("hello", st->comment);
  EXPECT_EQ(1700000100, st->dispatch_time);
  EXPECT_EQ(3, st->start_count);
  Free_MVQ_JOB(rec);
  free(rec);
  job->rel_ref("test");
}

TEST_F(RecordsTest, StepFlagsAndJobTypeFollowTheSteps) {
  struct Case {
    const char* what;
    Step::step_mode modes[3];
    Step::step_kind kind;
    int step_flags;
    int job_type;
    int flags;  // of the first step
  } cases[] = {
      {"serial batch", {Step::MODE_SERIAL, Step::MODE_SERIAL, Step::MODE_SERIAL}, Step::KIND_BATCH, 0, MVQJ_SERIAL,
       MVQS_BATCH | MVQS_SERIAL | MVQS_NO_RESTART | MVQS_SHARED},
      {"interactive parallel user hold", {Step::MODE_PARALLEL, Step::MODE_PVM, Step::MODE_SERIAL},
       Step::KIND_INTERACTIVE, Step::FLAG_USER_HOLD, MVQJ_PARALLEL,
       MVQS_INTERACTIVE | MVQS_PARALLEL | MVQS_USER_HOLD | MVQS_NO_RESTART | MVQS_SHARED},
      {"serial, pvm, parallel; moved", {Step::MODE_SERIAL, Step::MODE_PVM, Step::MODE_PARALLEL}, Step::KIND_BATCH,
       Step::FLAG_MOVE_JOB_HOLD, MVQJ_PVM,
       MVQS_BATCH | MVQS_SERIAL | MVQS_SYSTEM_HOLD | MVQS_MOVE_JOB_HOLD | MVQS_NO_RESTART | MVQS_SHARED},
      {"modify hold", {Step::MODE_SERIAL, Step::MODE_SERIAL, Step::MODE_SERIAL}, Step::KIND_BATCH,
       Step::FLAG_MODIFY_HOLD, MVQJ_SERIAL, MVQS_BATCH | MVQS_SERIAL | MVQS_SYSTEM_HOLD | MVQS_NO_RESTART | MVQS_SHARED},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Job* job = makeLibraryJob("h.1", {Step::STATE_IDLE, Step::STATE_IDLE, Step::STATE_IDLE});
    StepList::cursor_t c = nullptr;
    int i = 0;
    for (Step* s = job->getFirstJobStep(c); s != nullptr; s = job->getNextJobStep(c), i++) {
      s->mode(k.modes[i]);
      if (i == 0) {
        s->kind(k.kind);
        s->flags(k.step_flags);
      }
    }
    MVQ_JOB* rec = Create_MVQ_JOB(job, 1);
    EXPECT_EQ(k.job_type, rec->job_type);
    EXPECT_EQ(k.flags, rec->step[0]->flags);
    Free_MVQ_JOB(rec);
    free(rec);
    job->rel_ref("test");
  }
}

TEST_F(RecordsTest, ListHelpers) {
  Vector<string> v;
  char* empty = VectorStringToChar3(&v);
  EXPECT_STREQ("", empty);
  free(empty);
  v.insert("a");
  v.insert("bc");
  char* joined = VectorStringToChar3(&v);
  EXPECT_STREQ("a bc", joined);
  free(joined);
  EXPECT_EQ(nullptr, VectorStringToChar3(nullptr));

  char** list = create_new_list("x");
  add_string_to_list(&list, "y");
  add_string_to_list(&list, "x");
  add_string_to_list(&list, nullptr);
  ASSERT_EQ(2, size_of_list(reinterpret_cast<void**>(list)));
  EXPECT_STREQ("x", list[0]);
  EXPECT_STREQ("y", list[1]);
  EXPECT_EQ(nullptr, list[2]);
  FreeStrings(list);
  EXPECT_EQ(0, size_of_list(nullptr));
  EXPECT_EQ(nullptr, create_new_list(nullptr));
}

}  // namespace
