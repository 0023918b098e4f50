/*
 * Compares the text printed by the job summary and statistics reports with exact expected output.
 * The fixture makes JobSummary objects, owns them until teardown and puts the return code back to
 * 0 around each test. A test that prints twice clears out in between, since text() would otherwise
 * still hold the earlier output.
 */
#include <gtest/gtest.h>

#include <string>

#include "commands/mvrqueue/mvrqueue_testing.h"
#include "h/mvr_query_objects.h"
#include "lib/job/job.h"
#include "lib/job/step.h"

namespace {

using namespace mvrqueue_testing;

class SummaryTest : public MvqTest {
 protected:
  void SetUp() override {
    MvqTest::SetUp();
    set_rc(0);
  }
  void TearDown() override {
    // The element arrays in the tests merely borrow these pointers, so the summaries are freed
    // here once the test body is done.
    for (JobSummary* s : made) delete s;
    set_rc(0);
    MvqTest::TearDown();
  }
  JobSummary* summary(const char* name, int running, int pending, int waiting, int held, int preempted) {
    JobSummary* s = new JobSummary(name);
    s->running = running;
    s->pending = pending;
    s->waiting = waiting;
    s->held = held;
    s->preempted = preempted;
    made.push_back(s);
    return s;
  }
  std::vector<JobSummary*> made;
};

TEST_F(SummaryTest, LinesPerElementAndTotal) {
  // The job step count is the sum of the five states: 1+2+3+4+5 = 15 for alice, plus 1 for bob,
  // gives a total of 16.
  mvr_element_t* elements[] = {summary("alice", 1, 2, 3, 4, 5), summary("bob", 0, 0, 1, 0, 0), nullptr};
  DisplayJobSummaryInfo(nullptr, elements, 2, QRY_USER);
  EXPECT_EQ(
      "alice: 15 job steps in queue, 3 waiting, 2 pending, 1 running, 4 held, 5 preempted.\n"
      "bob: 1 job steps in queue, 1 waiting, 0 pending, 0 running, 0 held, 0 preempted.\n"
      "Total: 16 job steps in queue, 4 waiting, 2 pending, 1 running, 4 held, 5 preempted.\n",
      text());
  out.clear();
  DisplayJobSummaryInfo(nullptr, elements, 2, QRY_TOTAL);
  EXPECT_EQ("Total: 16 job steps in queue, 4 waiting, 2 pending, 1 running, 4 held, 5 preempted.\n", text());
}

TEST_F(SummaryTest, AllZeroElementsEndWithNoJobStatus) {
  mvr_element_t* elements[] = {summary("small", 0, 0, 0, 0, 0), nullptr};
  // A total of zero replaces the Total line with the no-status message, while the element's own
  // line is still printed.
  DisplayJobSummaryInfo(nullptr, elements, 1, QRY_CLASSES);
  EXPECT_EQ(
      "small: 0 job steps in queue, 0 waiting, 0 pending, 0 running, 0 held, 0 preempted.\n"
      "tcmd: There is currently no job status to report.\n",
      text());
  out.clear();
  DisplayJobSummaryInfo(nullptr, elements, 1, QRY_TOTAL);
  EXPECT_EQ("tcmd: There is currently no job status to report.\n", text());
}

TEST_F(SummaryTest, StatisticsBlock) {
  WlmStat stat;
  stat.cpu_snapshot = 7;
  // Too large for 32 bits, so a narrowed total would show up in the text.
  stat.cpu_total = 123456789012LL;
  stat.real_mem_snapshot = 8;
  stat.real_mem_high_water = 9;
  stat.virt_mem_snapshot = 10;
  stat.virt_mem_high_water = 11;
  stat.large_page_snapshot = 12;
  EXPECT_EQ(0, DisplayWlmStatInfo("node1", nullptr, &stat));
  EXPECT_EQ(
      "node1:\n\tResource: CPU\n\t\tsnapshot: 7\n\t\ttotal: 123456789012\n\tResource: Real Memory\n"
      "\t\tsnapshot: 8\n\t\thigh water: 9\n\tResource: Virtual Memory\n\t\tsnapshot: 10\n\t\thigh water: 11\n"
      "\tResource: Large Page Memory\n\t\tsnapshot: 12\n",
      text());
  EXPECT_EQ(-1, DisplayWlmStatInfo("node1", nullptr, nullptr));
}

TEST_F(SummaryTest, StatisticsWithoutRunningSteps) {
  // A null job array is an error and sets the return code to 1. It is reset below so that the
  // later check sees what the next call leaves.
  EXPECT_EQ(-1, ProcessJobsForWlmStat(nullptr, nullptr));
  EXPECT_EQ(1, get_rc());
  set_rc(0);

  Job* job = new Job("h.1");
  job->get_ref("test");
  Step* idle = new Step("h.1.0");
  job->stepList().addStep(idle);
  Job* jobs[] = {job, nullptr};
  EXPECT_EQ(0, ProcessJobsForWlmStat(nullptr, jobs));
  EXPECT_EQ("tcmd: There is currently no job status to report.\n", text());
  EXPECT_EQ(0, get_rc());

  // An array holding just its terminator is a valid empty list, unlike the null array above.
  Job* none[] = {nullptr};
  out.clear();
  EXPECT_EQ(0, ProcessJobsForWlmStat(nullptr, none));
  EXPECT_EQ("tcmd: There is currently no job status to report.\n", text());
  job->rel_ref("test");
}

}  // namespace
