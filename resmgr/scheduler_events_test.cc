// Job events from the job managers into the registry (203).

#include "resmgr/scheduler_events.h"

#include "lib/job/job.h"
#include "resmgr/collector_test_fixture.h"

namespace {

using collector_test::CollectorTest;

class SchedulerEventsTest : public CollectorTest {
 protected:
  void SetUp() override {
    CollectorTest::SetUp();
    schedd = machine("schedd1");
    schedd->set_schedd_runs_here(1);
  }
  // Sends 'event' (its kind, then its fast path, or 'kind' when given) and
  // returns the acknowledgement, or 99 when none came.
  int send(Machine* from, RmEvent* event, int kind = 0) {
    // The reference keeps the event alive through the exchange, and releasing it afterwards lets
    // the tests pass a fresh event without deleting it.
    event->get_ref("test");
    // A nonzero 'kind' replaces only the announced number; the record that follows is still the
    // event's own.
    int k = kind != 0 ? kind : event->sub_type();
    std::unique_ptr<MvStream> answer = run<RmdEventInboundTransaction>(from, [&](MvStream& s) {
      return s.route(k) && event->routeFastPath(s);
    });
    event->rel_ref("test");
    // 99 is neither 0 nor -1, so an answer that never came fails both kinds of expectation.
    int ack = 99;
    readInt(*answer, ack);
    return ack;
  }
  bool hasJob(const char* id) {
    string key(id);
    Job* j = daemon->jobpath.find(&key);
    // The lookup's reference is given back at once; after that the pointer is only compared with
    // null.
    if (j != nullptr) j->rel_ref(nullptr);
    return j != nullptr;
  }
  ResMgrMachine* schedd = nullptr;
};

TEST_F(SchedulerEventsTest, AddThenDeleteByTheIdBeforeTheAtSign) {
  AddJobRmEvent* add = new AddJobRmEvent();
  Job* job = new Job();
  job->id(string("schedd1.5"));
  add->object(job);
  EXPECT_EQ(0, send(schedd, add));
  EXPECT_TRUE(hasJob("schedd1.5"));
  DeleteJobRmEvent* del = new DeleteJobRmEvent();
  // The job was added as "schedd1.5", so this delete works only if the part from '@' on is cut off
  // first.
  del->jobId(string("schedd1.5@schedd1"));
  EXPECT_EQ(0, send(schedd, del));
  EXPECT_FALSE(hasJob("schedd1.5"));
}

TEST_F(SchedulerEventsTest, KindsTheRegistryDoesNotUseAreAcknowledgedAndDropped) {
  MachineDownRmEvent* down = new MachineDownRmEvent();
  down->machineName(string("n1"));
  EXPECT_EQ(0, send(schedd, down));
  EXPECT_EQ(0, send(schedd, new AllJobsRmEvent()));  // an empty array changes nothing
  EXPECT_EQ(0, static_cast<int>(daemon->jobpath.Path.size()));
}

TEST_F(SchedulerEventsTest, ObjectKindThatIsNoEventIsRefused) {
  // The record is a valid event, so the refusal can come only from the announced kind.
  EXPECT_EQ(-1, send(schedd, new MachineDownRmEvent(), MV_MachineType));
}

TEST_F(SchedulerEventsTest, OnlyAScheddHostMayReportJobs) {
  // Unlike schedd1, this machine gets no schedd flag, and the last check shows that the refused
  // event left the registry unchanged.
  ResMgrMachine* other = machine("plainhost");
  AddJobRmEvent* add = new AddJobRmEvent();
  Job* job = new Job();
  job->id(string("x.1"));
  add->object(job);
  EXPECT_EQ(-1, send(other, add));
  EXPECT_FALSE(hasJob("x.1"));
}

}  // namespace
