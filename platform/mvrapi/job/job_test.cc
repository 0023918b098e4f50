#include "lib/job/job.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"

namespace {

// Encodes 'e' into memory and decodes a new element from the bytes.
Element* roundTrip(Element* e) {
  datum bytes;
  {
    MvStream out(bytes, XDR_ENCODE);
    out.encode();
    EXPECT_TRUE(out.route(e));
    EXPECT_EQ(1, xdrbuf_flush(out));
  }
  Element* got = nullptr;
  {
    MvStream in(bytes, XDR_DECODE);
    in.decode();
    EXPECT_TRUE(Element::route_decode(in, got));
  }
  free(bytes.dptr);
  return got;
}

class JobModelTest : public ::testing::Test {
 protected:
  void SetUp() override { register_job_allocators(); }
};

TEST_F(JobModelTest, JobTravelsWithItsSteps) {
  Job* job = new Job("host.1");
  job->get_ref("test");
  job->jobManager("schedd.example");
  Step* s = new Step("host.1.0");
  s->state(Step::STATE_RUNNING);
  s->previousState(Step::STATE_STARTING);
  s->completionCode(7);
  s->eligibilityTime(-3);
  s->usage().ru_maxrss = 1 << 20;
  s->usage().ru_stime.tv_usec = 250;
  Vector<string> names;
  names.insert("node1");
  names.insert("node2");
  s->addAssignment(names);
  job->stepList().addStep(s);
  job->stepList().addStep(new Step("host.1.1"));

  Element* e = roundTrip(job);
  ASSERT_NE(nullptr, e);
  ASSERT_EQ(MV_JobType, e->sub_type());
  Job* got = static_cast<Job*>(e);
  got->get_ref("test");
  EXPECT_EQ(string("host.1"), got->id());
  EXPECT_EQ(string("schedd.example"), got->jobManager());
  ASSERT_EQ(2, got->stepList().size());
  StepList::cursor_t c = nullptr;
  Step* first = got->getFirstJobStep(c);
  EXPECT_EQ(string("host.1.0"), first->id());
  EXPECT_EQ(got, first->getJob());
  EXPECT_EQ(Step::STATE_RUNNING, first->state());
  EXPECT_EQ(Step::STATE_STARTING, first->previousState());
  EXPECT_EQ(7, first->completionCode());
  EXPECT_EQ(-3, first->eligibilityTime());
  EXPECT_EQ(1 << 20, first->usage().ru_maxrss);
  EXPECT_EQ(250, first->usage().ru_stime.tv_usec);
  ASSERT_EQ(1, first->assignmentCount());
  EXPECT_EQ(2, first->assignmentAt(0)->machine_names.size());
  EXPECT_EQ(string("host.1.1"), got->getNextJobStep(c)->id());
  got->rel_ref("test");
  job->rel_ref("test");
}

TEST_F(JobModelTest, StepListLetsGoOfItsSteps) {
  Step* s = new Step("a.0");
  s->get_ref("test");
  {
    Job* job = new Job("a");
    job->get_ref("test");
    job->stepList().addStep(s);
    EXPECT_EQ(job, s->getJob());
    EXPECT_EQ(2, s->display_ref());
    job->rel_ref("test");
  }
  EXPECT_EQ(nullptr, s->getJob());
  EXPECT_EQ(1, s->display_ref());
  s->rel_ref("test");
}

TEST_F(JobModelTest, StateNamesAndInterfaceStates) {
  EXPECT_STREQ("Running", Step::stateName(Step::STATE_RUNNING));
  EXPECT_STREQ("Unknown", Step::stateName(27));
  EXPECT_STREQ("Unknown", Step::stateName(-1));
  EXPECT_EQ(Step::STATE_HOLD, state_to_rm_step_state(17));
  EXPECT_EQ(-1, state_to_rm_step_state(27));
  EXPECT_EQ(-1, state_to_rm_step_state(-4));
}

TEST_F(JobModelTest, DataStagingStepTakesItsCompletionCodeAsExitCode) {
  Step s("d.0");
  s.completionCode(9);
  s.setExitCodeForDstgSteps();
  EXPECT_EQ(0, s.exitCode());
  s.isDataStaging(1);
  s.setExitCodeForDstgSteps();
  EXPECT_EQ(9, s.exitCode());
}

}  // namespace
