// mvrqueue as a process against the real resource manager: a stand-in
// schedd fills the job registry through a job event, and the command's
// listings are compared whole.
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "lib/job/job.h"
#include "lib/job/rm_event.h"
#include "lib/job/step.h"
#include "lib/util/vector.h"
#include "testing/run_program.h"
#include "testing/standins/resmgr_harness.h"
#include "testing/standins/standin_peer.h"
#include "testing/standins/standin_jobs.h"
#include "testing/standins/standin_reports.h"

namespace {

const int kWait = 30000;

using Result = ProgramResult;

// Holds the daemon and the helpers for its jobs. SetUp starts nothing, because the configuration
// differs between tests and has to be written before startDaemon.
class MvrqueueTest : public ::testing::Test {
 protected:
  MvrqueueTest() : rm(MORV_RESMGR_BINARY), master("127.0.0.1") {}
  void SetUp() override { ASSERT_TRUE(master.ok()); }
  // A test may never have started the daemon, or may have stopped early, so the signal is sent
  // only to a running one. Waiting for its exit keeps it from running into the next test.
  void TearDown() override {
    if (rm.running()) {
      rm.signal(SIGTERM);
      rm.waitExit(kWait);
    }
  }
  void startDaemon() {
    // The lines already in the log are counted before the start, so the wait is for a new one and
    // an older line cannot satisfy it.
    int before = rm.logCount("Serving on port");
    ASSERT_TRUE(rm.start());
    ASSERT_TRUE(rm.waitLog("Serving on port", before + 1, kWait)) << rm.log();
  }
  // The port is read from the daemon at the time of the call. The name and address should be a
  // pair from hosts below, as the daemon is configured with those.
  Reporter host(const char* name, const char* address) const {
    Reporter r;
    r.from = address;
    r.name = name;
    r.port = rm.port();
    return r;
  }
  // Sends 'job' from node1's schedd as a job event; the caller's reference,
  // taken as 'label', goes with it.
  void sendJob(Job* job, const char* label) {
    // The event is counted too: its reference "test" is taken before use and released after
    // sending, which ends its hold on the job.
    AddJobRmEvent* add = new AddJobRmEvent();
    add->get_ref("test");
    add->object(job);
    // Comes after object(), since from here on the event is what keeps the job alive while it is
    // sent. The label has to be the one under which the caller's reference was taken.
    job->rel_ref(label);
    ASSERT_EQ(0, host("node1", "127.0.0.2").jobEvent(add));
    add->rel_ref("test");
  }
  // Waits until the registry answers with at least 'n' jobs.
  void waitForJobs(size_t n) {
    // Filled by the query and not looked at; the number of jobs returned is what counts here.
    int ending = 0;
    // Sending the event does not by itself put the job into the replies, so the query is repeated
    // until it does. At least n is enough, which lets a test add jobs step by step.
    ASSERT_TRUE(waitFor([&] { return queryJobs(rm.unixPath(), ResmgrHarness::userName(), &ending).size() >= n; },
                        kWait))
        << rm.log();
  }
  // A job of node1's schedd with one step per state, added through a job
  // event; waits until the registry answers with it.
  void addJob(const char* running_on = nullptr) {
    // alice's job of class "short", queued 2023-11-14 22:13:20 UTC.
    Job* job = standInJob("node1", 7, "alice", "short", 1700000000,
                          {Step::STATE_IDLE, Step::STATE_RUNNING, Step::STATE_COMPLETED, Step::STATE_HOLD,
                           Step::STATE_PREEMPTED, Step::STATE_PENDING},
                          running_on != nullptr ? running_on : "");
    // An assertion in a helper leaves just that helper. The macro turns its failure into one here,
    // so there is no waiting for a job that was not sent. The position of a state in the list
    // above is the step number: the idle step is node1.7.0 and the pending one node1.7.5.
    ASSERT_NO_FATAL_FAILURE(sendJob(job, "standInJob"));
    ASSERT_NO_FATAL_FAILURE(waitForJobs(1));
  }
  // bob's job of node1's schedd with the whole step model: a step per
  // state class (standin_jobs.h), queued 2023-11-14 22:13:20 UTC.
  void addRichJob() {
    // The two names are the machines that the steps with hosts run on; the parallel step uses
    // both. Steps are numbered from 0 to 9 in the order of the returned list.
    Job* job = standInRichJob("node1", 8, "bob", "long", 1700000000, everyStateClass("node1", "node2"));
    ASSERT_NO_FATAL_FAILURE(sendJob(job, "standInRichJob"));
    ASSERT_NO_FATAL_FAILURE(waitForJobs(1));
  }
  // Runs mvrqueue on the daemon's configuration in UTC; standard output
  // and error together. A child that outlives the bound is killed.
  Result run(const std::vector<std::string>& args) {
    // The time zone is fixed because the expected texts contain dates: 1700000000 prints as 11/14
    // 22:13 in UTC and differently elsewhere.
    return runProgram(MVRQUEUE_BINARY, args, {{"MORV_MASTER_CONFIG", rm.dir() + "/Morv.cfg"}, {"TZ", "UTC"}}, kWait);
  }

  // Each test object has its own daemon, so jobs of one test are not seen by another.
  ResmgrHarness rm;
  StandInPeer master;
  const std::vector<ResmgrHarness::Host> hosts = {{"node1", "127.0.0.2", ""}, {"node2", "127.0.0.3", ""}};
};

// Compares three forms of the same six steps. They differ in order and frame as well as in
// columns, so each is checked as a whole.
TEST_F(MvrqueueTest, StandardRawAndChosenColumns) {
  rm.configure(hosts);
  startDaemon();
  addJob();

  // The rows are sorted by state, running first and completed last, not by step number: 1, 5, 0,
  // 3, 4, 2. The completed step has a row but is not counted, which is why six rows go with "5 job
  // step(s) in queue".
  Result std_listing = run({});
  EXPECT_EQ(0, std_listing.status) << std_listing.output;
  EXPECT_EQ(
      "Id                       Owner      Submitted   ST Class        Running On \n"
      "------------------------ ---------- ----------- -- ------------ -----------\n"
      "node1.7.1@node1          alice      11/14 22:13 R  short                   \n"
      "node1.7.5@node1          alice      11/14 22:13 P  short                   \n"
      "node1.7.0@node1          alice      11/14 22:13 I  short                   \n"
      "node1.7.3@node1          alice      11/14 22:13 H  short                   \n"
      "node1.7.4@node1          alice      11/14 22:13 E  short                   \n"
      "node1.7.2@node1          alice      11/14 22:13 C  short                   \n"
      "\n"
      "5 job step(s) in queue, 1 waiting, 1 pending, 1 running, 1 held, 1 preempted\n",
      std_listing.output);

  // The raw form has neither heading nor summary and keeps the order of the steps. Fields are
  // joined with "!" and not padded.
  Result raw = run({"-r", "%id", "%st", "%nh"});
  EXPECT_EQ(0, raw.status) << raw.output;
  EXPECT_EQ(
      "node1.7.0@node1!I!0\nnode1.7.1@node1!R!0\nnode1.7.2@node1!C!0\nnode1.7.3@node1!H!0\n"
      "node1.7.4@node1!E!0\nnode1.7.5@node1!P!0\n",
      raw.output);

  // Choosing a step changes the last line from "in queue" to "in query" and limits its counts to
  // the one step. The columns are padded, so "R" is followed by a blank.
  Result chosen = run({"-f", "%id", "%st", "-j", "node1.7.1"});
  EXPECT_EQ(0, chosen.status) << chosen.output;
  EXPECT_EQ(
      "Step Id                  ST\n"
      "------------------------ --\n"
      "node1.7.1@node1          R \n"
      "\n"
      "1 job step(s) in query, 0 waiting, 0 pending, 1 running, 0 held, 0 preempted\n",
      chosen.output);
}

// The expected table is built from the raw listing instead of being written out, so the test
// depends on the two orders being equal and not on what the order is.
TEST_F(MvrqueueTest, ManyJobsListEveryStepOnceInTheReplysOrder) {
  // The standard table's rows are made beside the reading, in batches of
  // jobs: with every step waiting and queued at the same time the sort
  // keeps the reply's order, which the raw listing prints as it reads.
  rm.configure(hosts);
  startDaemon();
  // Two steps for each of 150 jobs make 300 rows.
  const int kJobs = 150;
  for (int n = 0; n < kJobs; ++n) {
    // Job numbers start at 1000, so all ids have the same length. Owner, class, time and state are
    // equal, which leaves the id as the one part of a row that varies.
    Job* job = standInJob("node1", 1000 + n, "alice", "short", 1700000000, {Step::STATE_IDLE, Step::STATE_IDLE}, "");
    ASSERT_NO_FATAL_FAILURE(sendJob(job, "standInJob"));
  }
  // All jobs must be in before the first command runs; otherwise the two listings could be taken
  // from different queues.
  ASSERT_NO_FATAL_FAILURE(waitForJobs(kJobs));

  Result raw = run({"-r", "%id"});
  ASSERT_EQ(0, raw.status) << raw.output;
  Result std_listing = run({});
  ASSERT_EQ(0, std_listing.status) << std_listing.output;
  std::string expected =
      "Id                       Owner      Submitted   ST Class        Running On \n"
      "------------------------ ---------- ----------- -- ------------ -----------\n";
  size_t at = 0;
  int steps = 0;
  // Takes one line per turn without its newline and moves on to the character after it, counting
  // as it goes. The loop ends when no further newline is found.
  for (size_t nl; (nl = raw.output.find('\n', at)) != std::string::npos; at = nl + 1, ++steps) {
    std::string id = raw.output.substr(at, nl - at);
    // Pads the id to the 24 characters of its column. An id such as node1.1000.0@node1 has 18, so
    // nothing is cut.
    id.resize(24, ' ');
    expected += id + " alice      11/14 22:13 I  short                   \n";
  }
  // Without this count, a raw listing that lost steps would give an expected table with the same
  // gap, and only the summary line would show it.
  EXPECT_EQ(2 * kJobs, steps);
  expected += "\n300 job step(s) in queue, 300 waiting, 0 pending, 0 running, 0 held, 0 preempted\n";
  EXPECT_EQ(expected, std_listing.output);
}

// Looks at the long form of a completed step in pieces, then at the summaries. The rich tests
// below compare whole long listings.
TEST_F(MvrqueueTest, LongListingAndSummary) {
  rm.configure(hosts);
  startDaemon();
  addJob();
  Result l = run({"-l", "node1.7.2"});
  EXPECT_EQ(0, l.status) << l.output;
  // Position 0 means that nothing, not even a warning, stands before the heading, as both output
  // streams are captured together.
  EXPECT_EQ(0u, l.output.find("=============== Job Step node1.7.2@node1 ===============\n"
                              "        Job Step Id: node1.7.2@node1\n"
                              "           Job Name: node1.7\n"
                              "          Step Name: 2\n"
                              "  Structure Version: 10\n"
                              "              Owner: alice\n"
                              "         Queue Date: Tue Nov 14 22:13:20 2023\n"
                              "             Status: Completed\n"))
      << l.output;
  // Some pieces span two lines, so they also check that those lines follow each other directly.
  for (const char* line : {"    Submitting Host: node1\n        Schedd Host: node1\n",
                           "  Morvane Group: No_Group\n              Class: short\n",
                           "         Unix Group: staff\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(std::string::npos, l.output.find(line)) << l.output;
  }
  EXPECT_NE(std::string::npos, l.output.find("             Status: Completed\n")) << l.output;
  // A completed step falls in none of the counted states, so the listing shows the step and still
  // ends with zero in every count.
  EXPECT_NE(std::string::npos,
            l.output.find("    Monitor Program: \n\n0 job step(s) in query, 0 waiting, 0 pending, 0 running, 0 held, 0 preempted\n"))
      << l.output;

  // The summary leaves out the completed step as well: five of the six steps are counted.
  Result total = run({"-S", "total"});
  EXPECT_EQ(0, total.status) << total.output;
  EXPECT_EQ("Total: 5 job steps in queue, 1 waiting, 1 pending, 1 running, 1 held, 1 preempted.\n", total.output);

  // One line per user and then the total. With alice as the sole owner both lines carry the same
  // numbers.
  Result users = run({"-S", "user"});
  EXPECT_EQ(0, users.status) << users.output;
  EXPECT_EQ(
      "alice: 5 job steps in queue, 1 waiting, 1 pending, 1 running, 1 held, 1 preempted.\n"
      "Total: 5 job steps in queue, 1 waiting, 1 pending, 1 running, 1 held, 1 preempted.\n",
      users.output);
}

// Giving the job a machine fills the host fields that were empty before: %h becomes node2 and %nh
// goes from 0 to 1.
TEST_F(MvrqueueTest, RunningStepShowsItsMachineAndClassSummary) {
  rm.configure(hosts);
  startDaemon();
  addJob("node2");
  // The dates are full in this form: queued at 22:13 and dispatched one minute later. The option
  // -j comes last and picks one step out of the six.
  Result raw = run({"-r", "%id", "%o", "%gl", "%gu", "%dq", "%dd", "%h", "%nh", "-j", "node1.7.1"});
  EXPECT_EQ(0, raw.status) << raw.output;
  EXPECT_EQ("node1.7.1@node1!alice!No_Group!staff!11/14/2023 22:13!11/14/2023 22:14!node2!1\n", raw.output);

  Result classes = run({"-S", "class"});
  EXPECT_EQ(0, classes.status) << classes.output;
  EXPECT_EQ(
      "short: 5 job steps in queue, 1 waiting, 1 pending, 1 running, 1 held, 1 preempted.\n"
      "Total: 5 job steps in queue, 1 waiting, 1 pending, 1 running, 1 held, 1 preempted.\n",
      classes.output);

  // The job names no group of its own kind, so it is summed under "No_Group"; the Unix group
  // "staff" plays no part here.
  Result groups = run({"-S", "group"});
  EXPECT_EQ(0, groups.status) << groups.output;
  EXPECT_EQ(
      "No_Group: 5 job steps in queue, 1 waiting, 1 pending, 1 running, 1 held, 1 preempted.\n"
      "Total: 5 job steps in queue, 1 waiting, 1 pending, 1 running, 1 held, 1 preempted.\n",
      groups.output);
}

// Several names after -u widen the selection: with bob and alice, alice's steps are still found.
TEST_F(MvrqueueTest, SelectionByOwner) {
  rm.configure(hosts);
  startDaemon();
  addJob();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool found;
  } cases[] = {
      {"owner", {"-u", "alice"}, true},
      {"other owner", {"-u", "bob"}, false},
      {"either", {"-u", "bob", "alice"}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A copy, because the case is constant. The -r that follows also ends the list of names after
    // -u.
    std::vector<std::string> args = k.args;
    for (const char* a : {"-r", "%id"}) args.push_back(a);
    Result r = run(args);
    if (k.found) {
      EXPECT_EQ(0, r.status) << r.output;
      EXPECT_EQ(
          "node1.7.0@node1\nnode1.7.1@node1\nnode1.7.2@node1\nnode1.7.3@node1\nnode1.7.4@node1\n"
          "node1.7.5@node1\n",
          r.output);
    } else {
      // Where nothing matches, the test asks just that no step of the job is shown; status and
      // wording are left open.
      EXPECT_EQ(std::string::npos, r.output.find("node1.7.")) << r.output;
    }
  }
}

// The running step on node2 would have statistics to ask for, but the configuration does not
// enforce consumable resources, so the command prints its note and exits with 0.
TEST_F(MvrqueueTest, WorkloadStatisticsNeedEnforcedConsumables) {
  rm.configure(hosts);
  startDaemon();
  addJob("node2");
  Result r = run({"-w"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("mvrq: Consumable resources are not being enforced for this cluster.\n", r.output);
}

// Enforcement is on but no startd listens for node2. The heading of the step is printed before the
// failed request, the message follows it, and the exit status becomes 1.
TEST_F(MvrqueueTest, WorkloadStatisticsReportAnUnreachableStartd) {
  rm.configure(hosts, "CONSUMABLE_RESOURCES_ENFORCED = ALL\n");
  startDaemon();
  addJob("node2");
  Result r = run({"-w"});
  EXPECT_EQ(1, r.status) << r.output;
  EXPECT_EQ(
      "=============== Job Step node1.7.1 ===============\n"
      "mvrq: 2512-301 An error occurred while receiving data from the Morv_startd daemon on host node2.\n",
      r.output);
}

TEST_F(MvrqueueTest, UnreachableDaemonFailsWithItsMessage) {
  // The configuration has to exist because the command reads from it which host to ask; the
  // message then names that host.
  rm.configure(hosts);  // configured, never started
  Result r = run({});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("mvrq: 2512-301 An error occurred while receiving data from the Morv_resource_mgr daemon on host "
            "rm1.\n",
            r.output);
}

}  // namespace

namespace {

// The limit lines of every step of the rich job: the wall clock, CPU,
// data, file, stack, RSS and open-file limits it sets. A soft limit that is
// unset or above its hard limit shows as the hard limit (CPU, RSS); a soft
// limit without a hard one shows as itself (file).
const char kLimitLines[] =
    "    Ckpt Hard Limit: unlimited\n"
    "    Ckpt Soft Limit: unlimited\n"
    "     Cpu Hard Limit: 02:00:00 (7200 seconds)\n"
    "     Cpu Soft Limit: 02:00:00 (7200 seconds)\n"
    "    Data Hard Limit: 1.000 gb\n"
    "    Data Soft Limit: 512.000 mb\n"
    "      As Hard Limit: unlimited\n"
    "      As Soft Limit: unlimited\n"
    "   Nproc Hard Limit: unlimited\n"
    "   Nproc Soft Limit: unlimited\n"
    " Memlock Hard Limit: unlimited\n"
    " Memlock Soft Limit: unlimited\n"
    "   Locks Hard Limit: unlimited\n"
    "   Locks Soft Limit: unlimited\n"
    "  Nofile Hard Limit: 1024\n"
    "  Nofile Soft Limit: 1024\n"
    "    Core Hard Limit: 0 b\n"
    "    Core Soft Limit: 0 b\n"
    "    File Hard Limit: unlimited\n"
    "    File Soft Limit: 4.000 gb\n"
    "   Stack Hard Limit: 8.000 mb\n"
    "   Stack Soft Limit: 8.000 mb\n"
    "     Rss Hard Limit: 2.000 gb\n"
    "     Rss Soft Limit: 2.000 gb\n"
    "Step Cpu Hard Limit: unlimited\n"
    "Step Cpu Soft Limit: unlimited\n"
    "Wall Clk Hard Limit: 01:00:00 (3600 seconds)\n"
    "Wall Clk Soft Limit: 00:30:00 (1800 seconds)\n";

// The queue of every state class, listed in each form.
class MvrqueueRichTest : public MvrqueueTest {
 protected:
  // The base part runs first. After it the order is fixed: configuration, daemon, job, so each
  // test begins with the ten steps already in the registry.
  void SetUp() override {
    MvrqueueTest::SetUp();
    rm.configure(hosts);
    startDaemon();
    addRichJob();
  }
};

// Shows how ten states map to rows and counts. Seven steps are counted: one idle, one pending, two
// running, two held (H and S) and one preempted; those shown as X, RM and C are listed but left
// out.
TEST_F(MvrqueueRichTest, StandardChosenAndRawListings) {
  // Rows are grouped by state, so steps 3 and 4 come first. Step 4 runs on two machines, but this
  // column names the first one alone.
  Result std_listing = run({});
  EXPECT_EQ(0, std_listing.status) << std_listing.output;
  EXPECT_EQ(
      "Id                       Owner      Submitted   ST Class        Running On \n"
      "------------------------ ---------- ----------- -- ------------ -----------\n"
      "node1.8.3@node1          bob        11/14 22:13 R  long         node1      \n"
      "node1.8.4@node1          bob        11/14 22:13 R  long         node1      \n"
      "node1.8.2@node1          bob        11/14 22:13 P  long         node1      \n"
      "node1.8.0@node1          bob        11/14 22:13 I  long                    \n"
      "node1.8.1@node1          bob        11/14 22:13 H  long                    \n"
      "node1.8.5@node1          bob        11/14 22:13 S  long                    \n"
      "node1.8.6@node1          bob        11/14 22:13 E  long                    \n"
      "node1.8.9@node1          bob        11/14 22:13 X  long                    \n"
      "node1.8.8@node1          bob        11/14 22:13 RM long                    \n"
      "node1.8.7@node1          bob        11/14 22:13 C  long                    \n"
      "\n"
      "7 job step(s) in queue, 1 waiting, 1 pending, 2 running, 2 held, 1 preempted\n",
      std_listing.output);

  // With chosen columns the rows stay in step order, unlike the standard table. %nh shows the 2
  // machines of step 4 next to the single name in %h. The completion date falls on the next day
  // because the steps ended two hours after 22:13.
  Result chosen = run({"-f", "%id", "%o", "%st", "%jt", "%nh", "%h", "%dc", "%cc", "%a"});
  EXPECT_EQ(0, chosen.status) << chosen.output;
  EXPECT_EQ(
      "Step Id                  Owner       ST Type NM   Running On               Comp. Date  CC  Account \n"
      "------------------------ ----------- -- ---- ---- ------------------------ ----------- --- --------\n"
      "node1.8.0@node1          bob         I  SER  0                                             acct1   \n"
      "node1.8.1@node1          bob         H  SER  0                                             acct1   \n"
      "node1.8.2@node1          bob         P  SER  1    node1                                    acct1   \n"
      "node1.8.3@node1          bob         R  SER  1    node1                                    acct1   \n"
      "node1.8.4@node1          bob         R  PAR  2    node1                                    acct1   \n"
      "node1.8.5@node1          bob         S  SER  0                                             acct1   \n"
      "node1.8.6@node1          bob         E  SER  1                                             acct1   \n"
      "node1.8.7@node1          bob         C  SER  0                             11/15 00:13 0   acct1   \n"
      "node1.8.8@node1          bob         RM SER  0                             11/15 00:13 1   acct1   \n"
      "node1.8.9@node1          bob         X  SER  0                             11/15 00:13     acct1   \n"
      "\n"
      "7 job step(s) in queue, 1 waiting, 1 pending, 2 running, 2 held, 1 preempted\n",
      chosen.output);

  // An empty value leaves its two separators side by side, so the position of a field stays fixed:
  // step 9 has a completion date but no code and shows "!!" before the size. The size 2048 is what
  // the long listing prints as 2.000 mb.
  Result raw = run({"-r", "%id", "%st", "%jt", "%nh", "%h", "%dd", "%dc", "%cc", "%is"});
  EXPECT_EQ(0, raw.status) << raw.output;
  EXPECT_EQ(
      "node1.8.0@node1!I!Serial!0!!!!!2048\n"
      "node1.8.1@node1!H!Serial!0!!!!!2048\n"
      "node1.8.2@node1!P!Serial!1!node1!11/14/2023 22:14!!!2048\n"
      "node1.8.3@node1!R!Serial!1!node1!11/14/2023 22:14!!!2048\n"
      "node1.8.4@node1!R!General Parallel!2!node1!11/14/2023 22:14!!!2048\n"
      "node1.8.5@node1!S!Serial!0!!!!!2048\n"
      "node1.8.6@node1!E!Serial!1!!11/14/2023 22:14!!!2048\n"
      "node1.8.7@node1!C!Serial!0!!!11/15/2023 00:13!0!2048\n"
      "node1.8.8@node1!RM!Serial!0!!!11/15/2023 00:13!1!2048\n"
      "node1.8.9@node1!X!Serial!0!!!11/15/2023 00:13!!2048\n",
      raw.output);
}

// -h selects the jobs that the named hosts' schedds monitor.
TEST_F(MvrqueueRichTest, HostSelection) {
  // node2 yields nothing, with exit status 0, although step 4 also runs there: its schedd is
  // node1, and where a step runs does not matter to this form of -h.
  struct Case {
    const char* host;
    const char* expected;
  } cases[] = {
      {"node1",
       "node1.8.0@node1!I!\n"
       "node1.8.1@node1!H!\n"
       "node1.8.2@node1!P!node1\n"
       "node1.8.3@node1!R!node1\n"
       "node1.8.4@node1!R!node1\n"
       "node1.8.5@node1!S!\n"
       "node1.8.6@node1!E!\n"
       "node1.8.7@node1!C!\n"
       "node1.8.8@node1!RM!\n"
       "node1.8.9@node1!X!\n"},
      {"node2", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.host);
    Result r = run({"-h", k.host, "-r", "%id", "%st", "%h"});
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ(k.expected, r.output);
  }
}

// Compares the whole listing of the step with two machines. What a serial step shows among its
// first lines, the command, its arguments and the requirements, stands in the node block at the
// end here, once per node or task.
TEST_F(MvrqueueRichTest, LongListingOfAParallelStep) {
  Result l = run({"-l", "node1.8.4"});
  EXPECT_EQ(0, l.status) << l.output;
  // The first piece is a std::string because two character arrays cannot be added; the adjacent
  // literals are joined before that. Two tasks with ConsumableMemory(1G) go with a real memory of
  // 2G, where the serial step shows 1G. The execution time of 3725 seconds is one hour, two
  // minutes and five seconds.
  EXPECT_EQ(std::string("=============== Job Step node1.8.4@node1 ===============\n"
                        "        Job Step Id: node1.8.4@node1\n"
                        "           Job Name: node1.8\n"
                        "          Step Name: 4\n"
                        "  Structure Version: 10\n"
                        "              Owner: bob\n"
                        "         Queue Date: Tue Nov 14 22:13:20 2023\n"
                        "             Status: Running\n"
                        "   Eligibility Time: \n"
                        "      Dispatch Time: Tue Nov 14 22:14:20 2023\n"
                        "    Completion Date: \n"
                        "    Completion Code: \n"
                        "      Notifications: Error\n"
                        " Virtual Image Size: 2.000 mb\n"
                        "         Large Page: N\n"
                        "              Trace: no\n"
                        "         Coschedule: no\n"
                        "       SMT required: as_is\n"
                        "    VelKor Job: no\n"
                        "     Checkpointable: no\n"
                        "    Checkpoint File: \n"
                        "   Ckpt Execute Dir: \n"
                        "  Restart From Ckpt: no\n"
                        " Restart Same Nodes: no\n"
                        "            Restart: yes\n"
                        "        Preemptable: no\n"
                        " Preempt Wait Count: 1\n"
                        "     Hold Job Until: \n"
                        "               RSet: RSET_MCM_AFFINITY\n"
                        "Mcm Affinity Option: MCM_TASKS_SPREAD MCM_MEMORY_REQUIRED MCM_ADAPTER_PREFERRED\n"
                        "      Task Affinity: core(1)\n"
                        "      Cpus Per Core:  0\n"
                        "   Parallel Threads:  0\n"
                        "                Env: \n"
                        "                 In: /dev/null\n"
                        "                Out: /home/bob/job4.out\n"
                        "                Err: /home/bob/job4.err\n"
                        "Initial Working Dir: /home/bob\n"
                        "         Dependency: \n"
                        "Data Stg Dependency: \n"
                        "          Resources: ConsumableCpus(1) ConsumableMemory(1G)\n"
                        "     Node Resources: ConsumableCpus(2)\n"
                        "     Step Resources: LicenseA(1)\n"
                        "          Step Type: General Parallel\n"
                        "         Node Usage: not_shared\n"
                        "    Submitting Host: node1\n"
                        "        Schedd Host: node1\n"
                        "      Job Queue Key: \n"
                        "        Notify User: bob\n"
                        "              Shell: /bin/bash\n"
                        "  Morvane Group: No_Group\n"
                        "              Class: long\n") +
            kLimitLines +
            "            Comment: \n"
            "            Account: acct1\n"
            "         Unix Group: staff\n"
            "      Bulk Transfer: No\n"
            "Adapter Requirement: (sn_all,MPI,shared,LOW,instances=1)\n"
            "          Step Cpus: 4\n"
            "Step Virtual Memory: 0b\n"
            "   Step Real Memory: 2G\n"
            "Step Large Page Mem: 0b\n"
            "Topology Requirement: island(1,2)\n"
            "     Network Usages: 1(1,MPI,US,2,4096,1,2,1),\n"
            "\n"
            "       Scheduler ID: \n"
            "    Monitor Program: \n"
            "  Energy Policy Tag: eco\n"
            "  Perf. Degradation: 5%\n"
            "Req. Energy Savings: 10%\n"
            "      CPU Frequency: 2.40 GHZ\n"
            "Est. Power Consumed: 0.310417 KWH\n"
            "Est. Execution Time: 01:02:05 (3725 seconds)\n"
            "--------------------------------------------------------------------------------\n"
            "Node\n"
            "----\n"
            "\n"
            "   Name            : n0\n"
            "   Requirements    : (Arch == \"x86_64\") && (OpSys == \"Linux\")\n"
            "   Preferences     : \n"
            "   Node minimum    : 1\n"
            "   Node maximum    : 2\n"
            "   Node actual     : 2\n"
            "   Allocated Hosts : node1::,0-1\n"
            "                   + node2::,2-3\n"
            "\n"
            "   Master Task\n"
            "   -----------\n"
            "\n"
            "      Executable   : /usr/bin/mpirun\n"
            "      Exec Args    : -np 2\n"
            "      Num Task Inst: 0\n"
            "      Task Instance: \n"
            "\n"
            "   Task\n"
            "   ----\n"
            "\n"
            "      Num Task Inst: 2\n"
            "      Task Instance: node1:0:,0-1\n"
            "      Task Instance: node2:1:,2-3\n"
            "--------------------------------------------------------------------------------\n"
            "\n"
            "1 job step(s) in query, 0 waiting, 0 pending, 1 running, 0 held, 0 preempted\n",
            l.output);
}

// Lists one step in both forms, so the differences between -l and -m can be read from the two
// expected texts.
TEST_F(MvrqueueRichTest, LongAndMediumListingsOfASerialStep) {
  // Being serial, the step has no node block. Command, arguments, requirements, preferences and
  // the allocated host are lines of the main part.
  Result l = run({"-l", "node1.8.3"});
  EXPECT_EQ(0, l.status) << l.output;
  EXPECT_EQ(std::string("=============== Job Step node1.8.3@node1 ===============\n"
                        "        Job Step Id: node1.8.3@node1\n"
                        "           Job Name: node1.8\n"
                        "          Step Name: 3\n"
                        "  Structure Version: 10\n"
                        "              Owner: bob\n"
                        "         Queue Date: Tue Nov 14 22:13:20 2023\n"
                        "             Status: Running\n"
                        "   Eligibility Time: \n"
                        "      Dispatch Time: Tue Nov 14 22:14:20 2023\n"
                        "    Completion Date: \n"
                        "    Completion Code: \n"
                        "      Notifications: Error\n"
                        " Virtual Image Size: 2.000 mb\n"
                        "         Large Page: N\n"
                        "              Trace: no\n"
                        "         Coschedule: no\n"
                        "       SMT required: as_is\n"
                        "    VelKor Job: no\n"
                        "     Checkpointable: no\n"
                        "    Checkpoint File: \n"
                        "   Ckpt Execute Dir: \n"
                        "  Restart From Ckpt: no\n"
                        " Restart Same Nodes: no\n"
                        "            Restart: yes\n"
                        "        Preemptable: no\n"
                        " Preempt Wait Count: 0\n"
                        "     Hold Job Until: \n"
                        "               RSet: RSET_NONE\n"
                        "Mcm Affinity Option: MCM_TASKS_PACKED MCM_MEMORY_NONE MCM_ADAPTER_NONE\n"
                        "      Task Affinity: \n"
                        "      Cpus Per Core:  0\n"
                        "   Parallel Threads:  0\n"
                        "                Cmd: /home/bob/bin/app\n"
                        "               Args: --size 10\n"
                        "                Env: \n"
                        "                 In: /dev/null\n"
                        "                Out: /home/bob/job3.out\n"
                        "                Err: /home/bob/job3.err\n"
                        "Initial Working Dir: /home/bob\n"
                        "         Dependency: \n"
                        "Data Stg Dependency: \n"
                        "          Resources: ConsumableCpus(1) ConsumableMemory(1G)\n"
                        "     Node Resources: ConsumableCpus(2)\n"
                        "     Step Resources: LicenseA(1)\n"
                        "       Requirements: (Arch == \"x86_64\") && (OpSys == \"Linux\")\n"
                        "        Preferences: \n"
                        "          Step Type: Serial\n"
                        "     Min Processors: \n"
                        "     Max Processors: \n"
                        "     Allocated Host: node1\n"
                        "         Node Usage: shared\n"
                        "    Submitting Host: node1\n"
                        "        Schedd Host: node1\n"
                        "      Job Queue Key: \n"
                        "        Notify User: bob\n"
                        "              Shell: /bin/bash\n"
                        "  Morvane Group: No_Group\n"
                        "              Class: long\n") +
            kLimitLines +
            "            Comment: \n"
            "            Account: acct1\n"
            "         Unix Group: staff\n"
            "      Bulk Transfer: No\n"
            "Adapter Requirement: \n"
            "          Step Cpus: 3\n"
            "Step Virtual Memory: 0b\n"
            "   Step Real Memory: 1G\n"
            "Step Large Page Mem: 0b\n"
            "Topology Requirement: \n"
            "     Network Usages: \n"
            "       Scheduler ID: \n"
            "    Monitor Program: \n"
            "\n"
            "1 job step(s) in query, 0 waiting, 0 pending, 1 running, 0 held, 0 preempted\n",
            l.output);
  // The medium form drops the lines for the command, its arguments, the requirements and the
  // preferences. The allocated host keeps its line but has no value; the rest equals the long
  // form, so a change to a common line has to be made in both texts.
  Result m = run({"-m", "node1.8.3"});
  EXPECT_EQ(0, m.status) << m.output;
  EXPECT_EQ(std::string("=============== Job Step node1.8.3@node1 ===============\n"
                        "        Job Step Id: node1.8.3@node1\n"
                        "           Job Name: node1.8\n"
                        "          Step Name: 3\n"
                        "  Structure Version: 10\n"
                        "              Owner: bob\n"
                        "         Queue Date: Tue Nov 14 22:13:20 2023\n"
                        "             Status: Running\n"
                        "   Eligibility Time: \n"
                        "      Dispatch Time: Tue Nov 14 22:14:20 2023\n"
                        "    Completion Date: \n"
                        "    Completion Code: \n"
                        "      Notifications: Error\n"
                        " Virtual Image Size: 2.000 mb\n"
                        "         Large Page: N\n"
                        "              Trace: no\n"
                        "         Coschedule: no\n"
                        "       SMT required: as_is\n"
                        "    VelKor Job: no\n"
                        "     Checkpointable: no\n"
                        "    Checkpoint File: \n"
                        "   Ckpt Execute Dir: \n"
                        "  Restart From Ckpt: no\n"
                        " Restart Same Nodes: no\n"
                        "            Restart: yes\n"
                        "        Preemptable: no\n"
                        " Preempt Wait Count: 0\n"
                        "     Hold Job Until: \n"
                        "               RSet: RSET_NONE\n"
                        "Mcm Affinity Option: MCM_TASKS_PACKED MCM_MEMORY_NONE MCM_ADAPTER_NONE\n"
                        "      Task Affinity: \n"
                        "      Cpus Per Core:  0\n"
                        "   Parallel Threads:  0\n"
                        "                Env: \n"
                        "                 In: /dev/null\n"
                        "                Out: /home/bob/job3.out\n"
                        "                Err: /home/bob/job3.err\n"
                        "Initial Working Dir: /home/bob\n"
                        "         Dependency: \n"
                        "Data Stg Dependency: \n"
                        "          Resources: ConsumableCpus(1) ConsumableMemory(1G)\n"
                        "     Node Resources: ConsumableCpus(2)\n"
                        "     Step Resources: LicenseA(1)\n"
                        "          Step Type: Serial\n"
                        "     Min Processors: \n"
                        "     Max Processors: \n"
                        "     Allocated Host: \n"
                        "         Node Usage: shared\n"
                        "    Submitting Host: node1\n"
                        "        Schedd Host: node1\n"
                        "      Job Queue Key: \n"
                        "        Notify User: bob\n"
                        "              Shell: /bin/bash\n"
                        "  Morvane Group: No_Group\n"
                        "              Class: long\n") +
            kLimitLines +
            "            Comment: \n"
            "            Account: acct1\n"
            "         Unix Group: staff\n"
            "      Bulk Transfer: No\n"
            "Adapter Requirement: \n"
            "          Step Cpus: 3\n"
            "Step Virtual Memory: 0b\n"
            "   Step Real Memory: 1G\n"
            "Step Large Page Mem: 0b\n"
            "Topology Requirement: \n"
            "     Network Usages: \n"
            "       Scheduler ID: \n"
            "    Monitor Program: \n"
            "\n"
            "1 job step(s) in query, 0 waiting, 0 pending, 1 running, 0 held, 0 preempted\n",
            m.output);
}

// The resource manager makes the summary counts; it counts the user-held
// idle step as waiting, where the listings count it as held.
TEST_F(MvrqueueRichTest, Summaries) {
  // The sum stays at seven in either way of counting: here 2 waiting and 1 held, in the listings 1
  // and 2. One owner, one class and one group make each first line equal to the total, and "total"
  // prints that line alone.
  struct Case {
    const char* kind;
    const char* expected;
  } cases[] = {
      {"user", "bob: 7 job steps in queue, 2 waiting, 1 pending, 2 running, 1 held, 1 preempted.\n"
       "Total: 7 job steps in queue, 2 waiting, 1 pending, 2 running, 1 held, 1 preempted.\n"},
      {"class", "long: 7 job steps in queue, 2 waiting, 1 pending, 2 running, 1 held, 1 preempted.\n"
       "Total: 7 job steps in queue, 2 waiting, 1 pending, 2 running, 1 held, 1 preempted.\n"},
      {"group", "No_Group: 7 job steps in queue, 2 waiting, 1 pending, 2 running, 1 held, 1 preempted.\n"
       "Total: 7 job steps in queue, 2 waiting, 1 pending, 2 running, 1 held, 1 preempted.\n"},
      {"total", "Total: 7 job steps in queue, 2 waiting, 1 pending, 2 running, 1 held, 1 preempted.\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.kind);
    Result r = run({"-S", k.kind});
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ(k.expected, r.output);
  }
}

// -w with stand-in startds: one block per machine of each running step; a
// startd that does not answer gets its message, the others still print, and
// the command exits 1.
class MvrqueueStatisticsTest : public MvrqueueTest {
 protected:
  // Starts node1's startd but not the daemon, because the configuration needs the port that the
  // system picks here for port 0. The 100 is the base of its answers, which run from 101 to 107.
  void SetUp() override {
    MvrqueueTest::SetUp();
    node1.reset(new StandInStartd("127.0.0.2", 0, 100));
    ASSERT_TRUE(node1->ok());
    port = node1->port();
  }
  // Takes the rest of the setup, in this order: the second startd if wanted, then the
  // configuration, the daemon and the job.
  void startWith(bool node2_answers) {
    if (node2_answers) {
      // The configuration has one startd port for all hosts, so this one binds the number that
      // node1 got, on its own address. Base 200 makes its values differ, so the output shows which
      // machine answered.
      node2.reset(new StandInStartd("127.0.0.3", port, 200));
      ASSERT_TRUE(node2->ok());
    }
    // With node2 left out, the port is still configured and nothing listens at its address, which
    // is how a startd that does not answer is made.
    rm.configure(hosts, "CONSUMABLE_RESOURCES_ENFORCED = ConsumableCpus\nSTARTD_STREAM_PORT = " +
                            std::to_string(port) + "\n");
    startDaemon();
    addRichJob();
  }
  // The output without the query interface's notes on a missing MUNGE
  // credential, which depend on whether munged runs on the test host.
  static std::string withoutCredentialNotes(const std::string& text) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      // A last line without a newline ends at the end of the text. Otherwise the end lies behind
      // the newline, so kept lines are copied unchanged and each turn moves forward.
      size_t end = nl == std::string::npos ? text.size() : nl + 1;
      std::string line = text.substr(at, end - at);
      // Searching backwards from position 0 can match only at the start of the line, so a line
      // that has the words further on is kept.
      if (line.rfind("No MUNGE credential", 0) != 0) out += line;
      at = end;
    }
    return out;
  }
  std::unique_ptr<StandInStartd> node1, node2;
  // Set from node1 in SetUp and shared by both startds and the configuration.
  int port = 0;
};

// Steps 3 and 4 are the running ones. Step 3 has one block, for node1, and step 4 has two, node1
// before node2. The pending step 2 has a machine too but is not asked about.
TEST_F(MvrqueueStatisticsTest, EveryMachineOfEveryRunningStep) {
  startWith(true);
  Result r = run({"-w"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ(
      "=============== Job Step node1.8.3 ===============\n"
      "node1:\n"
      "\tResource: CPU\n"
      "\t\tsnapshot: 101\n"
      "\t\ttotal: 102\n"
      "\tResource: Real Memory\n"
      "\t\tsnapshot: 103\n"
      "\t\thigh water: 104\n"
      "\tResource: Virtual Memory\n"
      "\t\tsnapshot: 105\n"
      "\t\thigh water: 106\n"
      "\tResource: Large Page Memory\n"
      "\t\tsnapshot: 107\n"
      "=============== Job Step node1.8.4 ===============\n"
      "node1:\n"
      "\tResource: CPU\n"
      "\t\tsnapshot: 101\n"
      "\t\ttotal: 102\n"
      "\tResource: Real Memory\n"
      "\t\tsnapshot: 103\n"
      "\t\thigh water: 104\n"
      "\tResource: Virtual Memory\n"
      "\t\tsnapshot: 105\n"
      "\t\thigh water: 106\n"
      "\tResource: Large Page Memory\n"
      "\t\tsnapshot: 107\n"
      "node2:\n"
      "\tResource: CPU\n"
      "\t\tsnapshot: 201\n"
      "\t\ttotal: 202\n"
      "\tResource: Real Memory\n"
      "\t\tsnapshot: 203\n"
      "\t\thigh water: 204\n"
      "\tResource: Virtual Memory\n"
      "\t\tsnapshot: 205\n"
      "\t\thigh water: 206\n"
      "\tResource: Large Page Memory\n"
      "\t\tsnapshot: 207\n",
      withoutCredentialNotes(r.output));
}

// The failed machine is the last one asked. Both blocks of node1 are complete, the message takes
// the place of node2's block under the heading of step 4, and the exit status is 1 in spite of the
// output.
TEST_F(MvrqueueStatisticsTest, UnreachableStartdIsReportedAndTheRestPrints) {
  startWith(false);
  Result r = run({"-w"});
  EXPECT_EQ(1, r.status) << r.output;
  EXPECT_EQ(
      "=============== Job Step node1.8.3 ===============\n"
      "node1:\n"
      "\tResource: CPU\n"
      "\t\tsnapshot: 101\n"
      "\t\ttotal: 102\n"
      "\tResource: Real Memory\n"
      "\t\tsnapshot: 103\n"
      "\t\thigh water: 104\n"
      "\tResource: Virtual Memory\n"
      "\t\tsnapshot: 105\n"
      "\t\thigh water: 106\n"
      "\tResource: Large Page Memory\n"
      "\t\tsnapshot: 107\n"
      "=============== Job Step node1.8.4 ===============\n"
      "node1:\n"
      "\tResource: CPU\n"
      "\t\tsnapshot: 101\n"
      "\t\ttotal: 102\n"
      "\tResource: Real Memory\n"
      "\t\tsnapshot: 103\n"
      "\t\thigh water: 104\n"
      "\tResource: Virtual Memory\n"
      "\t\tsnapshot: 105\n"
      "\t\thigh water: 106\n"
      "\tResource: Large Page Memory\n"
      "\t\tsnapshot: 107\n"
      "mvrq: 2512-301 An error occurred while receiving data from the Morv_startd daemon on host node2.\n",
      withoutCredentialNotes(r.output));
}

// With -w the option -h chooses the machine whose startd is asked, not the schedd as in the
// listings. node1's block of the same step is left out, and the heading carries the machine behind
// the step id.
TEST_F(MvrqueueStatisticsTest, OneStepOnOneHost) {
  startWith(true);
  Result r = run({"-w", "-h", "node2", "node1.8.4"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ(
      "=============== Job Step node1.8.4@node2 ===============\n"
      "node2:\n"
      "\tResource: CPU\n"
      "\t\tsnapshot: 201\n"
      "\t\ttotal: 202\n"
      "\tResource: Real Memory\n"
      "\t\tsnapshot: 203\n"
      "\t\thigh water: 204\n"
      "\tResource: Virtual Memory\n"
      "\t\tsnapshot: 205\n"
      "\t\thigh water: 206\n"
      "\tResource: Large Page Memory\n"
      "\t\tsnapshot: 207\n",
      withoutCredentialNotes(r.output));
}

}  // namespace

namespace {

// A running scale-across step crosses the job event and the query whole:
// the standard table names it by its cluster option, and its long listing
// ends with the node block (the per-cluster host status is for the
// multicluster query only).
TEST_F(MvrqueueTest, ScaleAcrossStepCrossesTheDaemon) {
  rm.configure(hosts);
  startDaemon();
  StandInStep st;
  st.state = Step::STATE_RUNNING;
  st.mode = Step::MODE_PARALLEL;
  st.machines = {"node2"};
  st.machine_states = {"RUNNING"};
  st.clusters = {{"east", {"e1", "e2"}}, {"west", {}}};
  Job* job = standInRichJob("node1", 9, "carol", "wide", 1700000000, {st});
  ASSERT_NO_FATAL_FAILURE(sendJob(job, "standInRichJob"));
  ASSERT_NO_FATAL_FAILURE(waitForJobs(1));

  // The machine node2 is not named in this table, because the cluster option takes its column. The
  // text "scale_across" is one character wider than the column and is printed whole.
  Result r = run({});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ(
      "Id                       Owner      Submitted   ST Class        Running On \n"
      "------------------------ ---------- ----------- -- ------------ -----------\n"
      "node1.9.0@node1          carol      11/14 22:13 R  wide         scale_across\n"
      "\n"
      "1 job step(s) in queue, 0 waiting, 0 pending, 1 running, 0 held, 0 preempted\n",
      r.output);
  Result l = run({"-l", "node1.9.0"});
  EXPECT_EQ(0, l.status) << l.output;
  size_t at = l.output.find("   Allocated Hosts :");
  // Has to stop the test: with no match, substr would be called with a position past the end and
  // throw.
  ASSERT_NE(std::string::npos, at) << l.output;
  // Comparing from the host line to the end of the output shows that nothing about east or west
  // follows; the hosts e1 and e2 would appear there if it did.
  EXPECT_EQ(
      "   Allocated Hosts : node2::,0-1\n"
      "--------------------------------------------------------------------------------\n"
      "\n"
      "1 job step(s) in query, 0 waiting, 0 pending, 1 running, 0 held, 0 preempted\n",
      l.output.substr(at));
}

}  // namespace
