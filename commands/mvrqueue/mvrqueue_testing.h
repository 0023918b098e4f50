// What the job queue command's tests share: record trees built by hand (as
// the builders would leave them), a fixture that resets the command's
// process-wide state, and the local time zone fixed to UTC.
#ifndef MORV_COMMANDS_MVRQUEUE_MVRQUEUE_TESTING_H
#define MORV_COMMANDS_MVRQUEUE_MVRQUEUE_TESTING_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "commands/cmdutil_testing.h"
#include "commands/mvrqueue/mvrqueue.h"
#include "lib/util/simple_vector.h"

namespace mvrqueue_testing {

using namespace mvrqueue;

// Seconds since the epoch of a UTC date.
inline time_t utc(int year, int month, int day, int hour, int minute) {
  struct tm t;
  memset(&t, 0, sizeof t);
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return timegm(&t);
}

inline MVQ_JOB* makeJob(int number, const char* schedd, const char* owner, time_t q_date) {
  MVQ_JOB* j = static_cast<MVQ_JOB*>(calloc(1, sizeof(MVQ_JOB)));
  j->version = 10;
  j->number = number;
  j->schedd_host = strdup(schedd);
  j->uname = owner != nullptr ? strdup(owner) : nullptr;
  j->q_date = q_date;
  j->job_type = MVQJ_SERIAL;
  return j;
}

// Appends a step in 'status' to 'job'; 'machine' names its first machine
// (null for none).
inline MVQ_STEP* addStep(MVQ_JOB* job, int proc, int status, const char* from_host, const char* jobclass,
                         const char* machine = nullptr) {
  job->step = static_cast<MVQ_STEP**>(realloc(job->step, (job->step_count + 2) * sizeof(MVQ_STEP*)));
  MVQ_STEP* s = static_cast<MVQ_STEP*>(calloc(1, sizeof(MVQ_STEP)));
  job->step[job->step_count++] = s;
  job->step[job->step_count] = nullptr;
  s->id.cluster = job->number;
  s->id.proc = proc;
  s->id.from_host = from_host != nullptr ? strdup(from_host) : nullptr;
  s->status = status;
  s->jobclass = jobclass != nullptr ? strdup(jobclass) : nullptr;
  s->p_job = job;
  s->flags = MVQS_BATCH | MVQS_SERIAL;
  s->psid = new string();
  s->preemptionlog = new string();
  s->blocking = strdup("UNSPECIFIED");
  if (machine != nullptr) {
    s->machine_count = 1;
    s->machine = static_cast<MVQ_MACH**>(calloc(2, sizeof(MVQ_MACH*)));
    s->machine[0] = static_cast<MVQ_MACH*>(calloc(1, sizeof(MVQ_MACH)));
    s->machine[0]->name = strdup(machine);
  }
  return s;
}

// A heap slot array of the jobs, as DisplayJobRecords takes it.
inline MVQ_JOB** slots(const std::vector<MVQ_JOB*>& jobs) {
  MVQ_JOB** a = static_cast<MVQ_JOB**>(calloc(jobs.size() + 1, sizeof(MVQ_JOB*)));
  for (size_t i = 0; i < jobs.size(); i++) a[i] = jobs[i];
  return a;
}

// Resets the command's state, fixes TZ to UTC and captures the output.
class MvqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    W_option = 0;
    Cmd_Debug = 0;
    query_all_jobs = 1;
    first_trip = 1;
    init_default_disp_recs();
  }
  void TearDown() override {
    FreeQueryStatusLines();
    W_option = 0;
    Cmd_Debug = 0;
    query_all_jobs = 1;
  }
  std::string text() const { return out.text(); }
  cmdutil_testing::CapturedOutput out;
};

}  // namespace mvrqueue_testing

#endif  // MORV_COMMANDS_MVRQUEUE_MVRQUEUE_TESTING_H
