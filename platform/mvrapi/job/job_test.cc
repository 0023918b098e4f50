/*
 * Checks that jobs and steps survive being written to a stream and read back, and that bad input
 * is refused. Most round trips build a job, encode it into memory, decode a second object from the
 * bytes and compare the two through their accessors. The refusal tests write the items by hand
 * instead, because the setters are not the way such values arrive. The fixture registers the job
 * allocators before each test, which decoding needs to create objects. Jobs are reference counted:
 * a test takes a reference on the job it builds and on the one it decodes, and gives both back at
 * the end.
 */
#include "lib/job/job.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"
#include "testing/decode_written.h"

namespace {

// Encodes 'e' into memory and decodes a new element from the bytes.
Element* roundTrip(Element* e) {
  // The expectation does not stop the test, so callers assert again before they cast the result.
  Element* got = testing_support::roundTrip(e);
  EXPECT_NE(nullptr, got);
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
  // A negative value shows that the sign survives the stream.
  s->eligibilityTime(-3);
  s->usage().ru_maxrss = 1 << 20;
  s->usage().ru_stime.tv_usec = 250;
  Vector<string> names;
  names.insert("node1");
  names.insert("node2");
  s->addAssignment(names);
  job->stepList().addStep(s);
  // A second step makes the order of the list visible after decoding.
  job->stepList().addStep(new Step("host.1.1"));

  Element* e = roundTrip(job);
  ASSERT_NE(nullptr, e);
  // Checked before the static_cast below, which would be undefined for an object of another type.
  ASSERT_EQ(MV_JobType, e->sub_type());
  Job* got = static_cast<Job*>(e);
  got->get_ref("test");
  EXPECT_EQ(string("host.1"), got->id());
  EXPECT_EQ(string("schedd.example"), got->jobManager());
  ASSERT_EQ(2, got->stepList().size());
  // The cursor starts null; getFirstJobStep() sets it and getNextJobStep() moves it on.
  StepList::cursor_t c = nullptr;
  Step* first = got->getFirstJobStep(c);
  EXPECT_EQ(string("host.1.0"), first->id());
  // The step must point at the decoded job, not at the one it was encoded from.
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
  // This reference keeps the step alive after the job is gone, so that it can still be examined.
  s->get_ref("test");
  {
    Job* job = new Job("a");
    job->get_ref("test");
    job->stepList().addStep(s);
    EXPECT_EQ(job, s->getJob());
    // One reference is the test's, the other belongs to the step list.
    EXPECT_EQ(2, s->display_ref());
    // Drops the job's only reference. The list must then release the step and clear its link to
    // the job, or getJob() would return a dangling pointer.
    job->rel_ref("test");
  }
  EXPECT_EQ(nullptr, s->getJob());
  EXPECT_EQ(1, s->display_ref());
  s->rel_ref("test");
}

TEST_F(JobModelTest, StateNamesAndInterfaceStates) {
  EXPECT_STREQ("Running", Step::stateName(Step::STATE_RUNNING));
  // Numbers just outside the known states, on either side, must give a name and not read past a
  // table.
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
  // Without the data staging mark the call must leave the exit code at 0, even though a completion
  // code is set.
  EXPECT_EQ(0, s.exitCode());
  s.isDataStaging(1);
  s.setExitCodeForDstgSteps();
  EXPECT_EQ(9, s.exitCode());
}

// The bytes of one job object written item by item: 'items' pairs an item
// number with the element it carries, then the end of the object.
datum handWritten(const std::vector<std::pair<int, Element*>>& items) {
  datum bytes;
  MvStream out(bytes, XDR_ENCODE);
  out.encode();
  // A default job is built only to learn the kind number that opens an encoded object.
  Job kind_of;
  int kind = kind_of.wire_kind();
  EXPECT_TRUE(out.route(kind));
  for (const auto& it : items) {
    int tag = it.first;
    EXPECT_TRUE(out.route(tag));
    EXPECT_TRUE(out.route(it.second));
    // The function takes over the elements and discards them once written, so a caller must not
    // use one again.
    Element::discard(it.second);
  }
  // A 0 in place of an item number ends the object.
  int end = 0;
  EXPECT_TRUE(out.route(end));
  // Flushed before the stream goes away, so that the bytes are complete. The caller frees their
  // buffer.
  EXPECT_EQ(1, xdrbuf_flush(out));
  return bytes;
}

TEST_F(JobModelTest, EveryFieldOfTheTreeTravels) {
  struct Case {
    const char* what;
    const char* owner;
    uid_t uid;
    time_t queued;
    Step::step_mode mode;
    Step::step_kind kind;
    int flags;
  } cases[] = {
      {"plain", "alice", 1001, 1700000000, Step::MODE_SERIAL, Step::KIND_BATCH, 0},
      {"parallel held", "bob", 0, 1, Step::MODE_PARALLEL, Step::KIND_INTERACTIVE, Step::FLAG_USER_HOLD},
      {"pvm, large ids", "", 0xfffffffeu, 0, Step::MODE_PVM, Step::KIND_BATCH,
       Step::FLAG_SYSTEM_HOLD | Step::FLAG_MOVE_JOB_HOLD},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Job* job = new Job("sub.example.3");
    job->get_ref("test");
    job->jobManager("sched.example");
    job->name("nightly");
    job->owner(k.owner);
    job->uid(k.uid);
    job->unixGroup("staff");
    // Half the uid gives a gid that differs from it unless both are 0, so mixing up the two would
    // show: 1001 gives 500.
    job->gid(k.uid / 2);
    job->submitHost("sub.example");
    job->queueDate(k.queued);
    Step* s = new Step("sub.example.3.0");
    s->name("step0");
    s->stepClass("short");
    s->group("research");
    s->account("acct9");
    s->comment("a comment");
    s->flags(k.flags);
    s->mode(k.mode);
    s->kind(k.kind);
    s->dispatchTime(k.queued + 5);
    s->startCount(2);
    job->stepList().addStep(s);

    Element* e = roundTrip(job);
    ASSERT_NE(nullptr, e);
    ASSERT_EQ(MV_JobType, e->sub_type());
    Job* got = static_cast<Job*>(e);
    got->get_ref("test");
    EXPECT_EQ(string("nightly"), got->name());
    EXPECT_EQ(string(k.owner), got->owner());
    EXPECT_EQ(k.uid, got->uid());
    EXPECT_EQ(string("staff"), got->unixGroup());
    EXPECT_EQ(k.uid / 2, got->gid());
    EXPECT_EQ(string("sub.example"), got->submitHost());
    EXPECT_EQ(k.queued, got->queueDate());
    StepList::cursor_t c = nullptr;
    Step* gs = got->getFirstJobStep(c);
    ASSERT_NE(nullptr, gs);
    EXPECT_EQ(string("step0"), gs->name());
    EXPECT_EQ(string("short"), gs->stepClass());
    EXPECT_EQ(string("research"), gs->group());
    EXPECT_EQ(string("acct9"), gs->account());
    EXPECT_EQ(string("a comment"), gs->comment());
    EXPECT_EQ(k.flags, gs->flags());
    EXPECT_EQ(k.mode, gs->mode());
    EXPECT_EQ(k.kind, gs->kind());
    EXPECT_EQ(k.queued + 5, gs->dispatchTime());
    EXPECT_EQ(2, gs->startCount());
    got->rel_ref("test");
    job->rel_ref("test");
  }
}

TEST_F(JobModelTest, ValuesOutsideTheirRangeFailTheWholeJob) {
  struct Case {
    const char* what;
    int item;
    Element* value;
  } cases[] = {
      {"negative uid", MV_VarJobUid, Element::allocate_int64(-1)},
      {"uid above 32 bits", MV_VarJobUid, Element::allocate_int64(0x100000000LL)},
      {"gid not a number", MV_VarJobGid, Element::allocate_string("staff")},
      {"queue date not a number", MV_VarJobQueueDate, Element::allocate_string("today")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A valid id comes first, so the refusal has to come from the second item. handWritten() also
    // discards k.value, which is why each table entry is used once.
    datum bytes = handWritten({{MV_VarJobId, Element::allocate_string("a.1")}, {k.item, k.value}});
    MvStream in(bytes, XDR_DECODE);
    in.decode();
    Element* got = nullptr;
    // Either a failed read or a null result counts as a refusal.
    EXPECT_FALSE(Element::route_decode(in, got) && got != nullptr);
    free(bytes.dptr);
  }
}

TEST_F(JobModelTest, StepValuesOutsideTheirRangeFailTheStep) {
  struct Case {
    const char* what;
    int item;
    int value;
  } cases[] = {
      {"mode 6", MV_VarStepMode, 6},
      {"mode -1", MV_VarStepMode, -1},
      {"kind 2", MV_VarStepKind, 2},
      {"negative start count", MV_VarStepStartCount, -4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Element* got = testing_support::decodeWritten([&k](MvStream& out) {
      // The stream is laid out as in handWritten(): kind, item number, element, then 0 as the end.
      int kind = Step().wire_kind();
      int tag = k.item;
      Element* v = Element::allocate_int(k.value);
      int end = 0;
      bool ok = out.route(kind) && out.route(tag) && out.route(v) && out.route(end);
      Element::discard(v);
      return ok;
    });
    EXPECT_EQ(nullptr, got);
    // Reached with an object only when the expectation above has failed; it is then discarded so
    // that the failure does not leak as well.
    if (got != nullptr) Element::discard(got);
  }
}

TEST_F(JobModelTest, EncodingCarriesTheSelectedStepsOnly) {
  Job* job = new Job("h.2");
  job->get_ref("test");
  for (const char* id : {"h.2.0", "h.2.1", "h.2.2"}) job->stepList().addStep(new Step(id));
  datum bytes;
  {
    MvStream out(bytes, XDR_ENCODE);
    out.encode();
    // The predicate leaves out the middle step, so the result shows both the selection and that
    // the remaining order is kept.
    EXPECT_TRUE(job->routeSelected(out, [](Step* s) { return s->id() != string("h.2.1"); }));
    EXPECT_EQ(1, xdrbuf_flush(out));
  }
  Element* e = nullptr;
  {
    MvStream in(bytes, XDR_DECODE);
    in.decode();
    EXPECT_TRUE(Element::route_decode(in, e));
  }
  free(bytes.dptr);
  ASSERT_NE(nullptr, e);
  Job* got = static_cast<Job*>(e);
  got->get_ref("test");
  ASSERT_EQ(2, got->stepList().size());
  StepList::cursor_t c = nullptr;
  EXPECT_EQ(string("h.2.0"), got->getFirstJobStep(c)->id());
  EXPECT_EQ(string("h.2.2"), got->getNextJobStep(c)->id());
  got->rel_ref("test");
  job->rel_ref("test");
}

}  // namespace
