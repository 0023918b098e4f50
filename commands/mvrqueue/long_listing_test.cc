/*
 * Builds small job and step records by hand, or from library objects, prints them through the long
 * listing's functions and compares the captured text with literal expected output. Most tests make
 * a record tree, set the fields under test, call the display function, read text() and then
 * release the tree. Captured output accumulates, so a test that prints more than once calls
 * out.clear() in between. The host list, the fan-out and query_main are process-wide state that
 * the display code reads, so they have to be put back before another test runs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/mvrqueue/mvrqueue_testing.h"
#include "lib/job/adapter_req.h"
#include "lib/job/job.h"
#include "lib/job/node.h"

namespace {

using namespace mvrqueue_testing;

// Host trees are read from the process-wide step_all_machines and hic_fan_out instead of from
// arguments, so the fixture empties both after every test. The static helpers hand out calloc and
// strdup memory, the form the Free_ functions and the free() calls after them expect.
class LongListingTest : public MvqTest {
 protected:
  void TearDown() override {
    for (int i = 0; i < step_all_machines.size(); i++) {
      // Releasing a record takes two steps: Free_MVQ_MACH gives back what the record holds, then
      // free() gives back the record itself. The same pair ends the job trees in these tests.
      Free_MVQ_MACH(step_all_machines[i]);
      free(step_all_machines[i]);
    }
    step_all_machines.clear();
    hic_fan_out = 0;
    MvqTest::TearDown();
  }
  // The printed text cut into lines, each with its newline (a step's block
  // is printed as one message).
  std::vector<std::string> printedLines() const {
    std::vector<std::string> lines;
    std::string t = text();
    size_t at = 0;
    while (at < t.size()) {
      size_t nl = t.find('\n', at);
      // A last piece without a newline is kept as a line of its own. Since 'end' is greater than
      // 'at' on each pass, the loop ends.
      size_t end = nl == std::string::npos ? t.size() : nl + 1;
      lines.push_back(t.substr(at, end - at));
      at = end;
    }
    return lines;
  }
  // The printed line that begins with 'label', or "" when none does.
  std::string lineOf(const std::string& label) const {
    // Matching is by prefix, so a label must include the blanks that right-align it. A missing
    // line gives a text without a newline, which differs from a line printed with an empty value.
    for (const std::string& l : printedLines()) {
      if (l.compare(0, label.size(), label) == 0) return l;
    }
    return "";
  }
  // A null status stays null in the record, which stands for a machine built without a step. The
  // caller owns the result until it is stored in a list that gets freed.
  static MVQ_MACH* mach(const char* name, const char* status) {
    MVQ_MACH* m = static_cast<MVQ_MACH*>(calloc(1, sizeof(MVQ_MACH)));
    m->name = strdup(name);
    m->status = status != nullptr ? strdup(status) : nullptr;
    return m;
  }
  static MVQ_NODE* addNode(MVQ_STEP* s, const char* name, int min, int max) {
    // Two slots beyond the old count are needed: one for the new node and one for the null that
    // ends the array. With node_count 0 this asks for 2 slots, and with 1 it asks for 3. The new
    // node belongs to the step and goes when the job tree is freed.
    s->node = static_cast<MVQ_NODE**>(realloc(s->node, (s->node_count + 2) * sizeof(MVQ_NODE*)));
    MVQ_NODE* n = static_cast<MVQ_NODE*>(calloc(1, sizeof(MVQ_NODE)));
    s->node[s->node_count++] = n;
    s->node[s->node_count] = nullptr;
    n->name = strdup(name);
    n->min_instances = min;
    n->max_instances = max;
    n->p_step = s;
    return n;
  }
};

TEST_F(LongListingTest, HostTreeIsPrintedInPreorder) {
  // SOME_RUNNING is expected to print as RUNNING, and a null status as nothing after the colon.
  const char* status[] = {"RUNNING", "SOME_RUNNING", nullptr, "IDLE", "RUNNING", "RUNNING", "RUNNING"};
  for (int i = 0; i < 7; i++) {
    std::string name = "h" + std::to_string(i);
    step_all_machines[i] = mach(name.c_str(), status[i]);
  }
  hic_fan_out = 2;
  // The expected order shows how children are found: sub_root plus 1 to fan-out times level_size,
  // with level_size multiplied by the fan-out at each level down. Host 0 at size 1 has children 1
  // and 2; at size 2, host 1 has 1+2=3 and 1+4=5, and host 2 has 4 and 6. Depth does not change
  // the indentation.
  DisplayStepHTreePreorder(0, 0, 1, "east");
  EXPECT_EQ(
      "\nJob Step Status on Allocated Hosts, from cluster east\n"
      "    h0:RUNNING\n    h1:RUNNING\n    h3:IDLE\n    h5:RUNNING\n    h2:\n    h4:RUNNING\n    h6:RUNNING\n",
      text());
}

// Different counts print as a pair, equal counts as one number and zero counts as the bare word. A
// requirement other than island ignores the counts. The newline in each expected line matters:
// without it, the bare "island" would also match "island(2)".
TEST_F(LongListingTest, IslandTopologyRequirementShowsTheIslandCounts) {
  struct Case {
    const char* require;
    int first, second;
    const char* line;
  } cases[] = {
      {"island", 2, 3, "Topology Requirement: island(2,3)\n"},
      {"island", 2, 2, "Topology Requirement: island(2)\n"},
      {"island", 0, 0, "Topology Requirement: island\n"},
      {"supernode", 2, 3, "Topology Requirement: supernode\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    out.clear();
    MVQ_JOB* j = makeJob(1, "s", "u", 0);
    MVQ_STEP* s = addStep(j, 0, StepStates::STATE_IDLE, "s", "c");
    s->topology_require = strdup(k.require);
    s->island_count[0] = k.first;
    s->island_count[1] = k.second;
    DisplayStepLong(0, s, 0, nullptr);
    EXPECT_NE(std::string::npos, text().find(k.line)) << text();
    Free_MVQ_JOB(j);
    free(j);
  }
}

TEST_F(LongListingTest, EnergyLines) {
  MVQ_JOB* j = makeJob(1, "s", "u", 0);
  MVQ_STEP* s = addStep(j, 0, StepStates::STATE_RUNNING, "s", "c");
  s->power_policy_tag = strdup("tagA");
  s->perf_degradation = 5;
  s->power_cpu_freq = 2400000;
  // 7200000 joules divided by 3600000 joules per kilowatt-hour gives the 2.000000 KWH expected
  // below. The frequency 2400000 is in kilohertz, hence 2.40 GHZ.
  s->estimated_power = 7200000.0;
  // 3725 seconds is 1 hour (3600), 2 minutes (120) and 5 seconds.
  s->estimated_time = 3725;
  display_step_etag_info(s);
  EXPECT_EQ(
      "  Energy Policy Tag: tagA\n  Perf. Degradation: 5%\nReq. Energy Savings:\n      CPU Frequency: 2.40 GHZ\n"
      "Est. Power Consumed: 2.000000 KWH\nEst. Execution Time: 01:02:05 (3725 seconds)\n",
      text());
  out.clear();
  // Zero means no value: the labels are still printed, but with no number, unit or trailing blank
  // after the colon.
  s->estimated_time = 0;
  s->estimated_power = 0;
  s->power_cpu_freq = 0;
  display_step_etag_info(s);
  EXPECT_NE(std::string::npos, text().find("      CPU Frequency:\nEst. Power Consumed:\nEst. Execution Time:\n"));
  Free_MVQ_JOB(j);
  free(j);
}

// Each case stores both a date and a code, so a blank value in the output comes from the step's
// state and not from an empty field. Rejected and not-run steps show when they ended but no exit
// code, and a running step shows neither.
TEST_F(LongListingTest, CompletionDateAndCodeByState) {
  struct Case {
    int status;
    bool date;
    bool code;
  };
  const Case cases[] = {{StepStates::STATE_COMPLETED, true, true},
                        {StepStates::STATE_REJECTED, true, false},
                        {StepStates::STATE_NOTRUN, true, false},
                        {StepStates::STATE_RUNNING, false, false},
                        {StepStates::STATE_REMOVED, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    out.clear();
    MVQ_JOB* j = makeJob(3, "sched", "u", utc(2026, 3, 1, 12, 0));
    MVQ_STEP* s = addStep(j, 0, c.status, "sched", "c");
    // The listing prints local time, so the expected text holds only while the local zone is UTC.
    s->completion_date = utc(2026, 3, 2, 13, 14);
    s->completion_code = 9;
    DisplayStepLong(SHOW_INFO, s, QRY_REGULAR, nullptr);
    EXPECT_EQ(c.date ? "    Completion Date: Mon Mar 02 13:14:00 2026\n" : "    Completion Date: \n",
              lineOf("    Completion Date:"));
    EXPECT_EQ(c.code ? "    Completion Code: 9\n" : "    Completion Code: \n", lineOf("    Completion Code:"));
    Free_MVQ_JOB(j);
    free(j);
  }
}

TEST_F(LongListingTest, BlockHeadAndSerialHost) {
  MVQ_JOB* j = makeJob(5, "sched.cl.net", "alice", utc(2026, 6, 7, 8, 9));
  j->name = strdup("jobA");
  MVQ_STEP* s = addStep(j, 2, StepStates::STATE_RUNNING, "sched.cl.net", "batch", "node9.cl.net");
  s->name = strdup("step2");
  DisplayStepLong(SHOW_INFO, s, QRY_REGULAR, nullptr);
  const std::vector<std::string> l = printedLines();
  ASSERT_GE(l.size(), 8u);
  EXPECT_EQ("=============== Job Step sched.cl.net.5.2@sched.cl.net ===============\n", l[0]);
  EXPECT_EQ("        Job Step Id: sched.cl.net.5.2@sched.cl.net\n", l[1]);
  EXPECT_EQ("           Job Name: jobA\n", l[2]);
  EXPECT_EQ("          Step Name: step2\n", l[3]);
  EXPECT_EQ("  Structure Version: 10\n", l[4]);
  EXPECT_EQ("              Owner: alice\n", l[5]);
  EXPECT_EQ("         Queue Date: Sun Jun 07 08:09:00 2026\n", l[6]);
  EXPECT_EQ("             Status: Running\n", l[7]);
  EXPECT_EQ("     Allocated Host: node9.cl.net\n", lineOf("     Allocated Host:"));
  EXPECT_EQ("          Step Type: Serial\n", lineOf("          Step Type:"));
  EXPECT_EQ("              Class: batch\n", lineOf("              Class:"));
  EXPECT_EQ("     Cpu Hard Limit: \n", lineOf("     Cpu Hard Limit:"));  // no limits record
  EXPECT_EQ("    Monitor Program: \n", l.back());
  // The record keeps its machine, but an idle step must not show it: the host line depends on the
  // state, not on whether a host is stored.
  s->status = StepStates::STATE_IDLE;
  out.clear();
  DisplayStepLong(SHOW_INFO, s, QRY_REGULAR, nullptr);
  EXPECT_EQ("     Allocated Host: \n", lineOf("     Allocated Host:"));
  Free_MVQ_JOB(j);
  free(j);
}

TEST_F(LongListingTest, CheckpointFile) {
  struct Case {
    const char* dir;
    const char* file;
    const char* shown;
  };
  // A slash is added only when the directory does not already end in one, and an absolute file
  // name replaces the directory altogether.
  const Case cases[] = {{"/d", "f", "/d/f"}, {"/d/", "f", "/d/f"}, {"/d", "/abs/f", "/abs/f"}, {"", "f", "f"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    out.clear();
    MVQ_JOB* j = makeJob(1, "s", "u", 0);
    MVQ_STEP* s = addStep(j, 0, StepStates::STATE_IDLE, "s", "c");
    s->ckpt_dir = strdup(c.dir);
    s->ckpt_file = strdup(c.file);
    DisplayStepLong(SHOW_INFO, s, QRY_REGULAR, nullptr);
    EXPECT_EQ(std::string("    Checkpoint File: ") + c.shown + "\n", lineOf("    Checkpoint File:"));
    Free_MVQ_JOB(j);
    free(j);
  }
}

// Node blocks appear for a parallel step that is running. The expected text is searched for as one
// string from the first dashed rule to the last, so an extra, missing or reordered line inside the
// block fails the test.
TEST_F(LongListingTest, ParallelStepNodeBlocks) {
  MVQ_JOB* j = makeJob(1, "s", "u", 0);
  MVQ_STEP* s = addStep(j, 0, StepStates::STATE_RUNNING, "s", "c");
  s->step_mode = PARALLEL;
  MVQ_NODE* n = addNode(s, "nodeset", 2, 4);
  n->machine_count = 2;
  // Three slots for two machines: record arrays end in a null slot beyond their count. The
  // task_cpu array below likewise has 2 slots for 1 entry.
  n->machine = static_cast<MVQ_MACH**>(calloc(3, sizeof(MVQ_MACH*)));
  n->machine[0] = mach("m1", nullptr);
  n->machine[1] = mach("m2", nullptr);
  n->machine[0]->task_cpu_count = 1;
  n->machine[0]->task_cpu = static_cast<MVQ_TASK_CPU**>(calloc(2, sizeof(MVQ_TASK_CPU*)));
  n->machine[0]->task_cpu[0] = Create_MVQ_TASK_CPU("0-3");
  // UNSPECIFIED blocking prints the node minimum and maximum; a number prints the blocking and
  // total task lines in their place.
  for (const char* blocking : {"UNSPECIFIED", "4"}) {
    SCOPED_TRACE(blocking);
    // The step owns its blocking text, so the old copy is freed before it is replaced; free()
    // accepts null.
    free(s->blocking);
    s->blocking = strdup(blocking);
    out.clear();
    DisplayStepLong(SHOW_INFO, s, QRY_REGULAR, nullptr);
    std::string t = text();
    std::string dashes(80, '-');
    std::string head = dashes + "\nNode\n----\n\n   Name            : nodeset\n   Requirements    : \n"
                                "   Preferences     : \n";
    std::string counts = strcmp(blocking, "4") == 0 ? "   Blocking        : 4\n   Total Tasks     : 4\n"
                                                    : "   Node minimum    : 2\n   Node maximum    : 4\n";
    EXPECT_NE(std::string::npos, t.find(head + counts + "   Node actual     : 2\n   Allocated Hosts : m1::,0-3\n"
                                                        "                   + m2::\n" + dashes + "\n"))
        << t;
  }
  // The nodes and machines are still in the record, yet once the step is idle no node block may be
  // printed.
  s->status = StepStates::STATE_IDLE;
  out.clear();
  DisplayStepLong(SHOW_INFO, s, QRY_REGULAR, nullptr);
  EXPECT_EQ(std::string::npos, text().find("Node\n"));
  Free_MVQ_JOB(j);
  free(j);
}

TEST_F(LongListingTest, AdapterAndTaskInstanceTexts) {
  MVQ_ADAPTER_REQ* reqs[40];
  AdapterReq* lib[39];
  for (int i = 0; i < 39; i++) {
    lib[i] = new AdapterReq();
    // The record made below keeps a pointer to this requirement without owning it. The reference
    // taken here therefore stays until the record has been freed, and rel_ref at the end of the
    // loop below balances it.
    lib[i]->get_ref("test");
    lib[i]->name("sn_all");
    lib[i]->comm("MPI");
    lib[i]->instances(0);
    reqs[i] = Create_MVQ_ADAPTER_REQ(lib[i]);
  }
  reqs[39] = nullptr;
  std::string one = FormatAdapterReqList(reqs, 1);
  EXPECT_EQ("(sn_all,MPI,shared,LOW,instances=0)", one);
  std::string many = FormatAdapterReqList(reqs, 39);
  // One entry is 35 characters, so 39 of them need at least 1365 and have to be cut. The text
  // keeps 1019 characters and then takes the 4 of "...)", which makes 1023, or 1024 bytes with the
  // terminating null.
  EXPECT_EQ(1019u + 4u, many.size());
  EXPECT_EQ("...)", many.substr(many.size() - 4));
  EXPECT_EQ("", std::string(FormatAdapterReqList(nullptr, 3)));
  for (int i = 0; i < 39; i++) {
    Free_MVQ_ADAPTER_REQ(reqs[i]);
    free(reqs[i]);
    lib[i]->rel_ref("test");
  }

  MVQ_TASK_INST inst;
  // Zeroing leaves the machine pointer null and the CPU count 0, so the first check covers an
  // instance without a machine, whose name prints as "null".
  memset(&inst, 0, sizeof inst);
  inst.id = 3;
  EXPECT_EQ("null:3:", std::string(FormatTaskInstance(&inst)));
  std::string longname(50, 'a');
  inst.machine = mach((longname + ".cl.net").c_str(), nullptr);
  // The full name is 57 characters. It is cut to 48, made of the first 47 and a "-" that marks the
  // cut. The instance lives on the stack, so only its machine is freed afterwards.
  EXPECT_EQ(std::string(47, 'a') + "-:3:", std::string(FormatTaskInstance(&inst)));
  Free_MVQ_MACH(inst.machine);
  free(inst.machine);
  EXPECT_EQ("", std::string(FormatTaskInstance(nullptr)));
}

TEST_F(LongListingTest, DriverPrintsBlocksAndCountLine) {
  MVQ_JOB* j = makeJob(1, "s", "u", 0);
  addStep(j, 0, StepStates::STATE_IDLE, "s", "c");
  addStep(j, 1, StepStates::STATE_RUNNING, "s", "c");
  // The driver takes over the slot array and the job tree and frees them, so this test must not
  // free 'j' itself.
  DisplayJobRecords(slots({j}), 1, nullptr, 0, QRY_LONG, QRY_REGULAR);
  std::string t = text();
  size_t a = t.find("=============== Job Step s.1.0@s ===============\n");
  size_t b = t.find("=============== Job Step s.1.1@s ===============\n");
  ASSERT_NE(std::string::npos, a);
  ASSERT_NE(std::string::npos, b);
  // Blocks follow the order of the steps within the job. In the count line the idle step counts as
  // waiting, giving 2 = 1 waiting + 1 running.
  EXPECT_LT(a, b);
  EXPECT_NE(std::string::npos,
            t.find("\n\n2 job step(s) in queue, 1 waiting, 0 pending, 1 running, 0 held, 0 preempted\n"));
}

}  // namespace

namespace {

// A running parallel scale-across step of two clusters that sent hosts and
// one that sent none: with query_main set, the host status follows the node
// blocks, one tree per cluster, and the silent cluster is named.
TEST_F(LongListingTest, ScaleAcrossHostStatusPerCluster) {
  register_job_allocators();
  Job* job = new Job("sched1.cl.net.3");
  // Held until the record tree is freed, since the tree refers to the job and its steps. The last
  // two calls of the test keep that order: records first, then this reference.
  job->get_ref("test");
  job->jobManager("sched1.cl.net");
  Step* s = new Step("sched1.cl.net.3.0");
  s->state(Step::STATE_RUNNING);
  s->mode(Step::MODE_PARALLEL);
  s->fanOut(2);
  StepVars* v = new StepVars();
  v->flags = STEPVARS_FLAG_SCALE_ACROSS;
  s->stepVars(v);
  Node* n = new Node();
  n->name("n0");
  n->machineUsages().add(new NodeMachineUsage("far1"));
  s->nodeList().add(n);
  Vector<string> east, east_states, none;
  for (const char* m : {"e0", "e1", "e2", "e3", "e4", "e5", "e6"}) east.insert(m);
  for (const char* st : {"RUNNING", "SOME_RUNNING", "", "IDLE", "RUNNING", "RUNNING", "STARTING"})
    east_states.insert(st);
  s->addScaleAcrossCluster("east", east, east_states);
  // Added between the two clusters that have hosts, to show that its name is held back for the
  // closing line instead of interrupting the trees.
  s->addScaleAcrossCluster("silent", none, none);
  Vector<string> west, west_states;
  west.insert("w0");
  west_states.insert("RUNNING");
  s->addScaleAcrossCluster("west", west, west_states);
  job->stepList().addStep(s);

  MVQ_JOB* rec = Create_MVQ_JOB(job, 0);
  struct Case {
    int main_flag;
    const char* tail;
  } cases[] = {
      {1,
       "--------------------------------------------------------------------------------\n"
       "\nJob Step Status on Allocated Hosts, from cluster east\n"
       "    e0:RUNNING\n"
       "    e1:RUNNING\n"
       "    e3:IDLE\n"
       "    e5:RUNNING\n"
       "    e2:IDLE\n"
       "    e4:RUNNING\n"
       "    e6:STARTING\n"
       "\nJob Step Status on Allocated Hosts, from cluster west\n"
       "    w0:RUNNING\n"
       "\nNo hosts received from the following clusters: silent\n"},
      {0, "--------------------------------------------------------------------------------\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.main_flag);
    query_main = k.main_flag;
    out.clear();
    DisplayStepLong(SHOW_INFO, rec->step[0], QRY_REGULAR, job);
    std::string t = text();
    // Compares everything from the last allocated host to the end of the output, so nothing may
    // follow the expected tail. With query_main 0 only the closing rule of the node block remains.
    size_t at = t.rfind("   Allocated Hosts : far1::\n");
    ASSERT_NE(std::string::npos, at) << t;
    EXPECT_EQ(std::string("   Allocated Hosts : far1::\n") + k.tail, t.substr(at)) << t;
    // The host list is shared by all clusters, so the listing has to leave it empty; leftover
    // hosts from one cluster would show up in the next tree.
    EXPECT_EQ(0, step_all_machines.size());
  }
  // Process-wide, and this fixture's own TearDown does not reset it.
  query_main = 0;
  Free_MVQ_JOB(rec);
  free(rec);
  job->rel_ref("test");
}

}  // namespace
