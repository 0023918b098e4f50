/*
 * Checks the exact text of job listings, and the helpers that build it, against strings written
 * out by hand. In the table tests, makeJob and addStep build records, slots passes them to
 * DisplayJobRecords, and text() or out.lines() gives back what was printed. The expected text
 * comes from kHeader, kSeparator and row, which share the column widths set by pad. Option globals
 * such as W_option, Cmd_Debug and query_all_jobs change the output, so a test sets them before the
 * call it checks, and loops clear the captured output between cases. The last two tests drive
 * HeldRowOrder directly, without printing, and compare its row order with std::stable_sort.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "commands/mvrqueue/mvrqueue_testing.h"

namespace {

using namespace mvrqueue_testing;

// Gives exactly width characters: substr cuts a longer text and resize fills a shorter one with
// blanks. Cutting here is silent, so an expected value wider than its column loses its end.
std::string pad(const std::string& s, int width) {
  std::string out = s.substr(0, static_cast<size_t>(width));
  out.resize(static_cast<size_t>(width), ' ');
  return out;
}

// Column widths are 24, 10, 11, 2, 12 and 11 with one blank between them. The trailing blank after
// "Running On" fills the eleventh place of the last column, so it must stay.
const std::string kHeader = pad("Id", 24) + " " + pad("Owner", 10) + " " + pad("Submitted", 11) + " ST " +
                            pad("Class", 12) + " Running On \n";
const std::string kSeparator = std::string(24, '-') + " " + std::string(10, '-') + " " + std::string(11, '-') +
                               " -- " + std::string(12, '-') + " " + std::string(11, '-') + "\n";

// Builds one expected table row. submitted is the only field not padded, so callers must pass
// exactly 11 characters: " 5/3  09:05" has the month right-aligned and the day left-aligned, in
// two places each.
std::string row(const std::string& id, const std::string& owner, const std::string& submitted, const std::string& st,
                const std::string& cls, const std::string& on) {
  return pad(id, 24) + " " + pad(owner, 10) + " " + submitted + " " + pad(st, 2) + " " + pad(cls, 12) + " " +
         pad(on, 11) + "\n";
}

using ListingTest = MvqTest;

// The jobs are made in an order that matches neither date nor state. The running step comes first,
// then the two idle ones with the older date (4/29) ahead of 5/1, then the completed one, although
// it was queued before two of the others.
TEST_F(ListingTest, StandardTableSortsByStateWeightThenQueueDate) {
  MVQ_JOB* idle_new = makeJob(1, "sched1", "alice", utc(2026, 5, 1, 10, 0));
  addStep(idle_new, 0, StepStates::STATE_IDLE, "sched1.cl.net", "small");
  MVQ_JOB* running = makeJob(2, "sched1", "bob", utc(2026, 5, 3, 9, 5));
  addStep(running, 0, StepStates::STATE_RUNNING, "sched1.cl.net", "large", "node1.cl.net");
  MVQ_JOB* done = makeJob(3, "sched1", "carol", utc(2026, 4, 30, 8, 0));
  addStep(done, 0, StepStates::STATE_COMPLETED, "sched1.cl.net", "small", "node2.cl.net");
  MVQ_JOB* idle_old = makeJob(4, "sched1", "dave", utc(2026, 4, 29, 7, 0));
  addStep(idle_old, 0, StepStates::STATE_IDLE, "sched1.cl.net", "small");

  // The null pointer and 0 stand where UserChosenColumns passes its column codes and their count;
  // without codes the standard columns are printed.
  DisplayJobRecords(slots({idle_new, running, done, idle_old}), 4, nullptr, 0, QRY_STD, QRY_REGULAR);

  // The completed step has a row but is not counted, hence 3 in queue out of 4 rows. Its machine
  // node2 is not shown either; only the running step fills the last column.
  EXPECT_EQ(kHeader + kSeparator + row("sched1.2.0@sched1", "bob", " 5/3  09:05", "R", "large", "node1") +
                row("sched1.4.0@sched1", "dave", " 4/29 07:00", "I", "small", "") +
                row("sched1.1.0@sched1", "alice", " 5/1  10:00", "I", "small", "") +
                row("sched1.3.0@sched1", "carol", " 4/30 08:00", "C", "small", "") + "\n" +
                "3 job step(s) in queue, 2 waiting, 0 pending, 1 running, 0 held, 0 preempted\n",
            text());
}

// One step per case, so the count line shows which counter its state feeds. A deferred step counts
// as held, and a removed one keeps its row while the total stays 0.
TEST_F(ListingTest, CountsAndCodesByState) {
  struct Case {
    int status;
    int flags;
    const char* code;
    const char* count_line;
  };
  const Case cases[] = {
      {StepStates::STATE_IDLE, MVQS_USER_HOLD | MVQS_SYSTEM_HOLD, "HS",
       "1 job step(s) in query, 0 waiting, 0 pending, 0 running, 1 held, 0 preempted\n"},
      {StepStates::STATE_IDLE, 0, "I",
       "1 job step(s) in query, 1 waiting, 0 pending, 0 running, 0 held, 0 preempted\n"},
      {StepStates::STATE_PENDING, 0, "P",
       "1 job step(s) in query, 0 waiting, 1 pending, 0 running, 0 held, 0 preempted\n"},
      {StepStates::STATE_PREEMPTED, 0, "E",
       "1 job step(s) in query, 0 waiting, 0 pending, 0 running, 0 held, 1 preempted\n"},
      {StepStates::STATE_DEFERRED, 0, "D",
       "1 job step(s) in query, 0 waiting, 0 pending, 0 running, 1 held, 0 preempted\n"},
      {StepStates::STATE_REMOVED, 0, "RM",
       "0 job step(s) in query, 0 waiting, 0 pending, 0 running, 0 held, 0 preempted\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    out.clear();
    // With this at 0 the count line says "in query"; the tests that leave it alone expect "in
    // queue".
    query_all_jobs = 0;
    MVQ_JOB* j = makeJob(7, "s1", "u", utc(2026, 1, 2, 3, 4));
    // The flags are or-ed in, so whatever addStep has set remains. Job 7, step 1 then reads as
    // s1.7.1@s1: host, job number, step number and schedd.
    addStep(j, 1, c.status, "s1", "c")->flags |= c.flags;
    DisplayJobRecords(slots({j}), 1, nullptr, 0, QRY_STD, QRY_REGULAR);
    EXPECT_EQ(kHeader + kSeparator + row("s1.7.1@s1", "u", " 1/2  03:04", c.code, "c", "") + "\n" + c.count_line,
              text());
    FreeQueryStatusLines();
  }
}

// The steps are added in exactly the reverse of the expected order and share one queue date, so
// only the state weight can bring them into place.
TEST_F(ListingTest, PreemptedSortsBelowIdleAboveRemoved) {
  MVQ_JOB* j = makeJob(1, "s", "u", utc(2026, 1, 1, 0, 0));
  addStep(j, 0, StepStates::STATE_REMOVED, "s", "c");
  addStep(j, 1, StepStates::STATE_PREEMPTED, "s", "c");
  addStep(j, 2, StepStates::STATE_HOLD, "s", "c");
  DisplayJobRecords(slots({j}), 1, nullptr, 0, QRY_STD, QRY_REGULAR);
  std::string t = text();
  size_t held = t.find("s.1.2@s"), preempted = t.find("s.1.1@s"), removed = t.find("s.1.0@s");
  // find gives npos, the largest size_t, for a missing text, so a missing removed row would let
  // the last comparison pass. Once this one is known to be found, the two less-than checks also
  // prove that the other two are present.
  ASSERT_NE(std::string::npos, removed);
  EXPECT_LT(held, preempted);
  EXPECT_LT(preempted, removed);
}

TEST_F(ListingTest, UnshowableStateIsLeftOutAndReportedOnlyWithDebug) {
  for (int debug : {0, 1}) {
    SCOPED_TRACE(debug);
    out.clear();
    Cmd_Debug = debug;
    MVQ_JOB* j = makeJob(9, "sched9", "u", utc(2026, 1, 1, 0, 0));
    addStep(j, 0, StepStates::STATE_MIGRATE_PENDING, "host9", "c");
    DisplayJobRecords(slots({j}), 1, nullptr, 0, QRY_STD, QRY_REGULAR);
    // With no row to show, the header and separator are left out too, and the step is missing from
    // the total. The debug message, when asked for, comes before this text.
    std::string expected = "\n0 job step(s) in queue, 0 waiting, 0 pending, 0 running, 0 held, 0 preempted\n";
    if (debug) expected = "Status of job step host9.9.0@sched9 can not be determined. Status = 23\n" + expected;
    EXPECT_EQ(expected, text());
  }
}

// A pending or running step shows its machine without the domain, while idle and held ones stay
// blank even with a machine set. The SCALE_ACROSS option takes the place of the machine name and
// is shown in lower case.
TEST_F(ListingTest, RunningOnColumn) {
  struct Case {
    int status;
    const char* machine;
    const char* cluster_option;
    const char* shown;
  };
  const Case cases[] = {
      {StepStates::STATE_PENDING, "node7.cl.net", nullptr, "node7"},
      {StepStates::STATE_IDLE, "node7.cl.net", nullptr, ""},
      {StepStates::STATE_HOLD, "node7.cl.net", nullptr, ""},
      {StepStates::STATE_RUNNING, "node7.cl.net", "SCALE_ACROSS", "scale_across"},
      {StepStates::STATE_RUNNING, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    out.clear();
    MVQ_JOB* j = makeJob(1, "s", "u", utc(2026, 1, 1, 0, 0));
    MVQ_STEP* s = addStep(j, 0, c.status, "s", "c", c.machine);
    if (c.cluster_option != nullptr) s->cluster_option = strdup(c.cluster_option);
    DisplayJobRecords(slots({j}), 1, nullptr, 0, QRY_STD, QRY_REGULAR);
    const std::vector<std::string>& lines = out.lines();
    ASSERT_GE(lines.size(), 3u);
    // The last column pads to 11 and never cuts.
    std::string shown = c.shown;
    // row() is not used here because its pad would cut "scale_across", which has 12 characters, to
    // 11.
    if (shown.size() < 11) shown.resize(11, ' ');
    std::string tail = " " + shown + "\n";
    EXPECT_EQ(tail, lines[2].substr(lines[2].size() - tail.size()));
    // Called between listings made within one test. The loop over the unshowable state, which
    // yields no row, does without it.
    FreeQueryStatusLines();
  }
}

TEST_F(ListingTest, IdentifierIsCutWithoutWideColumns) {
  MVQ_JOB* j = makeJob(123456789, "schedd.example", "u", 0);
  MVQ_STEP* s = addStep(j, 12, StepStates::STATE_IDLE, "host66.cl.net", "c");
  // Host "host66" (6) and tail "123456789.12@schedd.example" (27).
  EXPECT_EQ(std::string("host66.123456789.12@sch-"), CreateIdString(s, 24, 18, 10));
  // The wide form is not cut, yet the host still loses its domain while the schedd name keeps its
  // own.
  W_option = 1;
  EXPECT_EQ(std::string("host66.123456789.12@schedd.example"), CreateIdString(s, 24, 18, 10));
  // Back to the narrow form, which the cases below depend on.
  W_option = 0;

  struct Case {
    const char* from_host;
    int number;
    const char* schedd;
    const char* id;
  };
  // The host gets at most 18 characters, dash included, and the tail is never squeezed below 10.
  // Two long parts therefore give 18 + 1 + 10 = 29, more than the 24 asked for. A short host
  // leaves its room to the tail: "h" and the dot take 2, so the tail may have 22.
  const Case cases[] = {
      {"abcdefghijklmnopqrstu", 12345, "schedhost1", "abcdefghijklmnopq-.12345.0@s-"},  // both long
      {"abcdefghijklmnopqrstu", 1, "s", "abcdefghijklmnopq-.1.0@s"},           // short tail
      {"s1", 5, "s1", "s1.5.0@s1"},                                           // fits
      {"10.0.0.1", 7, "s", "10.0.0.1.7.0@s"},                                 // a numeric host whole
      {"", 7, "s", ".7.0@s"},                                                 // no host
      {"abcdefghijklmnopqrstuvwxyz.dom", 3, "schedd.example.net", "abcdefghijklmnopq-.3.0@sched-"},
      {"h.dom", 3, "a-very-long-schedd-name.example.net", "h.3.0@a-very-long-sched-"},  // long tail
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    MVQ_JOB* k = makeJob(c.number, c.schedd, "u", 0);
    MVQ_STEP* t = addStep(k, 0, StepStates::STATE_IDLE, c.from_host, "c");
    EXPECT_EQ(std::string(c.id), CreateIdString(t, 24, 18, 10));
    // These jobs are not handed to DisplayJobRecords, so the test releases them itself.
    // Free_MVQ_JOB leaves the job record standing, and the free after it must come second.
    Free_MVQ_JOB(k);
    free(k);
  }
  Free_MVQ_JOB(j);
  free(j);
}

TEST_F(ListingTest, WideOptionGrowsIdentifierColumn) {
  W_option = 1;
  MVQ_JOB* j = makeJob(123456789, "schedd.example", "u", utc(2026, 1, 1, 0, 0));
  addStep(j, 12, StepStates::STATE_IDLE, "host66.cl.net", "c");
  DisplayJobRecords(slots({j}), 1, nullptr, 0, QRY_STD, QRY_REGULAR);
  const std::vector<std::string>& lines = out.lines();
  ASSERT_GE(lines.size(), 3u);
  // The column widens to the identifier: 6 for the host, 1 for the dot and 27 for the tail make
  // 34. The header has to grow with the rows or the columns would no longer line up.
  EXPECT_EQ(pad("Id", 34) + " ", lines[0].substr(0, 35));
  EXPECT_EQ("host66.123456789.12@schedd.example u", lines[2].substr(0, 36));
}

// Hold flags win over the state: an idle step with a user hold reads "User Hold". A move-job hold
// shares the system hold's code S, and both kinds of hold together give HS. For a preempted step
// an empty psid means user-initiated, while a filled one is named in the text; the preempt-pending
// text leaves the name out.
TEST_F(ListingTest, StatusTexts) {
  struct Case {
    int status;
    int flags;
    const char* psid;
    const char* long_text;
    const char* code;
  };
  const Case cases[] = {
      {StepStates::STATE_IDLE, 0, "", "Idle", "I"},
      {StepStates::STATE_IDLE, MVQS_USER_HOLD, "", "User Hold", "H"},
      {StepStates::STATE_UNEXPANDED, MVQS_SYSTEM_HOLD, "", "System Hold", "S"},
      {StepStates::STATE_HOLD, MVQS_MOVE_JOB_HOLD, "", "System Hold (MoveJob)", "S"},
      {StepStates::STATE_HOLD, MVQS_USER_HOLD | MVQS_MOVE_JOB_HOLD, "", "User & System Hold (Move Job)",
       "HS"},
      {StepStates::STATE_HOLD, MVQS_USER_HOLD | MVQS_SYSTEM_HOLD, "", "User & System Hold", "HS"},
      {StepStates::STATE_HOLD, 0, "", "Hold", "H"},
      {StepStates::STATE_RUNNING, MVQS_CHECKPOINTING, "", "Checkpointing", "CK"},
      {StepStates::STATE_RUNNING, 0, "", "Running", "R"},
      {StepStates::STATE_STARTING, 0, "", "Starting", "ST"},
      {StepStates::STATE_TERMINATED, 0, "", "Terminated", "TX"},
      {StepStates::STATE_PREEMPTED, 0, "", "Preempted (user-initiated)", "E"},
      {StepStates::STATE_PREEMPTED, 0, "p7", "Preempted (system-initiated-p7)", "E"},
      {StepStates::STATE_PREEMPT_PENDING, 0, "p7", "Preempt Pending (system-initiated)", "EP"},
      {StepStates::STATE_RESUME_PENDING, 0, "", "Resume Pending", "MP"},
      {StepStates::STATE_MIGRATE_PENDING, 0, "", "Unknown", "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.long_text);
    string psid(c.psid);
    // The third argument picks the form: 1 gives the long text, 2 the short code used in the ST
    // column.
    EXPECT_EQ(std::string(c.long_text), GetStepStatus(c.status, c.flags, 1, nullptr, nullptr, psid));
    EXPECT_EQ(std::string(c.code), GetStepStatus(c.status, c.flags, 2, nullptr, nullptr, psid));
  }
  // A long preemption text is cut so that the closing parenthesis stays.
  string longid(std::string(200, 'x').c_str());
  std::string t = GetStepStatus(StepStates::STATE_PREEMPTED, 0, 1, nullptr, nullptr, longid);
  EXPECT_EQ(63u, t.size());
  EXPECT_EQ(')', t.back());
}

// Columns come out in the order of the codes, each with its own heading and width. The window
// column is blank for this step, which is why six blanks follow the job name's field: one
// separator, four of the column, one separator.
TEST_F(ListingTest, UserChosenColumns) {
  int codes[] = {QRY_JOB_NAME, QRY_NUM_USER_WIN_ALLOC, QRY_VIRT_IM_SIZE, QRY_COMPLETION_CODE};
  MVQ_JOB* j = makeJob(4, "s", "u", utc(2026, 1, 1, 0, 0));
  j->name = strdup("myjob");
  MVQ_STEP* s = addStep(j, 0, StepStates::STATE_COMPLETED, "s", "c");
  // Twelve digits do not fit the 11-character size column, so the table falls back to 1.235e+11.
  // RawFields uses the same value and gets every digit.
  s->image_size = 123456789012LL;
  // Too wide for the three-character column, so it is shown as 999, the same ceiling that
  // SmallTexts checks in z_imax.
  s->completion_code = 5000;
  DisplayJobRecords(slots({j}), 1, codes, 4, QRY_FF, QRY_REGULAR);
  EXPECT_EQ(pad("Job Name", 20) + " NW   " + pad("Im.Size", 11) + " CC \n" + std::string(20, '-') + " ---- " +
                std::string(11, '-') + " ---\n" + pad("myjob", 20) + "      1.235e+11   999\n" + "\n" +
                "0 job step(s) in queue, 0 waiting, 0 pending, 0 running, 0 held, 0 preempted\n",
            text());
}

// Raw output has no header and no count line, and it keeps domains, all digits and the four-digit
// year. Fields are separated by "!"; the one at the end of the line stands before the eighth
// field, which is empty here.
TEST_F(ListingTest, RawFields) {
  int codes[] = {QRY_STEP_ID, QRY_STATUS, QRY_VIRT_IM_SIZE, QRY_JOB_TYPE, QRY_NUM_HOSTS_ALLOC, QRY_HOST_NAME,
                 QRY_QUEUE_DATE, QRY_NUM_USER_WIN_ALLOC};
  MVQ_JOB* j = makeJob(4, "sched.cl.net", "u", utc(2026, 2, 3, 4, 5));
  MVQ_STEP* s = addStep(j, 1, StepStates::STATE_RUNNING, "sched.cl.net", "c", "node3.cl.net");
  s->image_size = 123456789012LL;
  s->step_mode = PARALLEL;
  // Together with the PARALLEL mode this gives "MPICH Parallel" in the job type field.
  s->mpich_job = 1;
  DisplayJobRecords(slots({j}), 1, codes, 8, QRY_RAW, QRY_REGULAR);
  EXPECT_EQ("sched.cl.net.4.1@sched.cl.net!R!123456789012!MPICH Parallel!1!node3.cl.net!02/03/2026 04:05!\n",
            text());
}

TEST_F(ListingTest, EmptyReplyPrintsOnlyTheCountLine) {
  DisplayJobRecords(slots({}), 0, nullptr, 0, QRY_STD, QRY_REGULAR);
  EXPECT_EQ("\n0 job step(s) in queue, 0 waiting, 0 pending, 0 running, 0 held, 0 preempted\n", text());
}

TEST_F(ListingTest, SmallTexts) {
  // Any limit aside, a negative number comes back as -1 rather than as itself; larger ones are
  // capped at the second argument.
  EXPECT_EQ(-1, z_imax(-5, 999));
  EXPECT_EQ(999, z_imax(5000, 999));
  EXPECT_EQ(7, z_imax(7, 999));
  const char* shortText = "abc";
  EXPECT_EQ(shortText, trunc_string(shortText, 4));
  EXPECT_EQ(std::string("ab"), trunc_string("abc", 2));
  time_t t = utc(2026, 12, 1, 23, 59);
  // The second argument adds the year when it is 1.
  EXPECT_EQ(std::string("12/01 23:59"), CreateTimeString(&t, 0));
  EXPECT_EQ(std::string("12/01/2026 23:59"), CreateTimeString(&t, 1));
  // Times are shown in local time, so five hours west of UTC turns 23:59 into 18:59. tzset makes
  // the C library take up the new value.
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(std::string("12/01 18:59"), CreateTimeString(&t, 0));
  // TZ belongs to the whole process, so it must go back to UTC: other tests compare listed times
  // with values built from utc().
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(std::string("node1"), std::string(trim_domain("node1.cl.net").c_str()));
  // The dots of a numeric address do not begin a domain, so it stays whole.
  EXPECT_EQ(std::string("10.0.0.1"), std::string(trim_domain("10.0.0.1").c_str()));
}

}  // namespace

namespace {

// A table longer than one printed piece comes out whole and in order.
TEST_F(ListingTest, LongTableComesOutWholeAndInOrder) {
  const int n = 3000;  // about 240 KB of rows
  std::vector<MVQ_JOB*> jobs;
  std::string expected = kHeader + kSeparator;
  for (int i = 0; i < n; i++) {
    // Queue dates rise by one minute per job, from 5/1 10:00 to 5/3 11:59, so the sorted order is
    // the order made and the expected text can be built in the same loop.
    MVQ_JOB* j = makeJob(i + 1, "sched1", "alice", utc(2026, 5, 1, 10, 0) + 60 * i);
    addStep(j, 0, StepStates::STATE_IDLE, "sched1.cl.net", "small");
    jobs.push_back(j);
    char submitted[64];
    time_t t = utc(2026, 5, 1, 10, 0) + 60 * i;
    struct tm tmv;
    gmtime_r(&t, &tmv);
    // Always 11 characters for these dates, as row() requires: two for the month, a slash, two for
    // the day, a blank and five for the time.
    snprintf(submitted, sizeof submitted, "%2d/%-2d %02d:%02d", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min);
    expected += row("sched1." + std::to_string(i + 1) + ".0@sched1", "alice", submitted, "I", "small", "");
  }
  DisplayJobRecords(slots(jobs), n, nullptr, 0, QRY_STD, QRY_REGULAR);
  expected += "\n" + std::to_string(n) + " job step(s) in queue, " + std::to_string(n) +
              " waiting, 0 pending, 0 running, 0 held, 0 preempted\n";
  EXPECT_EQ(expected, text());
}

}  // namespace

namespace {

// The held rows' order: that of a stable sort by state weight (high first)
// then queue date, for keys in the patterns a listing gives and some it
// does not; rows of equal keys keep the order they were made in.
TEST(HeldRowOrderTest, GivesTheStableSortsOrder) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, long>> keys;  // weight, queue date, in the order made
  };
  std::vector<Case> cases = {
      {"one row", {{12, 5}}},
      {"in order", {{12, 1}, {12, 2}, {12, 2}, {12, 9}}},
      {"two managers' runs", {{12, 3}, {12, 5}, {12, 8}, {12, 1}, {12, 5}, {12, 9}}},
      {"falling", {{12, 9}, {12, 7}, {12, 7}, {12, 3}, {12, 1}}},
      {"weights mixed", {{12, 4}, {15, 2}, {12, 1}, {6, 7}, {15, 2}, {6, 1}, {0, 3}, {63, 8}}},
  };
  Case scattered{"scattered, many equal keys", {}};
  // A fixed seed gives the same keys on every run, and unsigned arithmetic wraps without undefined
  // behaviour. Three weights times 50 dates make at most 150 different keys for 3000 rows, so ties
  // are certain.
  unsigned seed = 7;
  for (int i = 0; i < 3000; i++) {
    seed = seed * 1103515245u + 12345u;
    scattered.keys.push_back({static_cast<int>((seed >> 16) % 3) * 6, static_cast<long>((seed >> 8) % 50)});
  }
  cases.push_back(scattered);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Sized once and never grown, because order and want hold pointers into it that a reallocation
    // would leave dangling.
    std::vector<MVQ_STATUS_LINE> rows(k.keys.size());
    HeldRowOrder order;
    for (size_t i = 0; i < rows.size(); i++) {
      rows[i].sort_key1 = k.keys[i].first;
      rows[i].sort_key2 = k.keys[i].second;
      order.add(&rows[i]);
    }
    // Starts in the order made, so stable_sort leaves ties that way. For "weights mixed" the
    // result, by index, is 7, 1, 4, 2, 0, 5, 3, 6: the two rows with keys 15 and 2 stay as 1
    // before 4.
    std::vector<MVQ_STATUS_LINE*> want;
    for (MVQ_STATUS_LINE& r : rows) want.push_back(&r);
    std::stable_sort(want.begin(), want.end(), [](const MVQ_STATUS_LINE* x, const MVQ_STATUS_LINE* y) {
      return x->sort_key1 != y->sort_key1 ? x->sort_key1 > y->sort_key1 : x->sort_key2 < y->sort_key2;
    });
    std::vector<MVQ_STATUS_LINE*> got(rows.size());
    ASSERT_TRUE(order.order(got.data(), got.size()));
    // Compares pointers, not keys, so two rows of equal keys that changed places would fail.
    EXPECT_EQ(want, got);
  }
}

// Rows it cannot place are left to the listing's own sort.
TEST(HeldRowOrderTest, RefusesRowsNotAllHeldOrOfAnUnknownWeight) {
  MVQ_STATUS_LINE rows[2] = {};
  rows[0].sort_key1 = 12;
  // One more than 63, the highest weight the test above has accepted.
  rows[1].sort_key1 = 64;
  HeldRowOrder order;
  MVQ_STATUS_LINE* out[2];
  order.add(&rows[0]);
  // One row has been added but two are asked for, so the count alone brings the refusal.
  EXPECT_FALSE(order.order(out, 2));
  order.add(&rows[1]);
  // Now the count matches, and the weight of 64 is what is refused.
  EXPECT_FALSE(order.order(out, 2));
  // Clearing drops both the rows and the effect of the unknown weight, so the same object can
  // place a row again.
  order.clear();
  order.add(&rows[0]);
  EXPECT_TRUE(order.order(out, 1));
  EXPECT_EQ(&rows[0], out[0]);
}

}  // namespace
