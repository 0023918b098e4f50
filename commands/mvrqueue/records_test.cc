/*
 * Tests how library Job, Step and Node objects become the C-style MVQ_JOB record tree that the
 * queue listings print. The fixture puts two machines into the shared MvMachine table, helpers
 * build jobs on top of them, and the tests compare the record fields with the values that were
 * set. A job built here carries a reference labelled "test" that the test gives back at the end. A
 * record is released in two steps, Free_MVQ_JOB for what it holds and then free for the struct
 * itself. The lean standard records and the copy they can be built from are checked against the
 * full records.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <cstring>
#include <string>

#include "commands/mvrqueue/mvrqueue_testing.h"
#include "lib/config/mv_machine.h"
#include "lib/job/job.h"
#include "lib/job/node.h"
#include "lib/job/step.h"
#include "lib/job/task.h"
#include "lib/util/attributed_set.h"
#include "lib/util/vector.h"

namespace {

using namespace mvrqueue_testing;

// The machine table is static and outlives a test, so it is cleared on both sides of each one;
// otherwise machines left by one test would be found by the next.
class RecordsTest : public MvqTest {
 protected:
  void SetUp() override {
    MvqTest::SetUp();
    // The allocators are registered and the table is emptied before the first machine is made,
    // since the steps later bind their machine names to what this loop puts there.
    register_job_allocators();
    MvMachine::clear_machines();
    for (const char* n : {"node1.cl.net", "node2.cl.net"}) {
      MvMachine* m = MvMachine::get_machine(n, "", "test");
      // get_machine hands out a reference under the label "test". It is given back at once, so the
      // tests do not have to track machine references.
      if (m != nullptr) m->rel_ref("test");
    }
  }
  void TearDown() override {
    // Machines go before the base class is torn down, the reverse of the order in SetUp.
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
      // Step ids are the job id plus a running index: job "h.7" gets steps "h.7.0", "h.7.1" and so
      // on. The records later read cluster and proc out of these parts.
      Step* s = new Step(string(id) + "." + string(i++));
      s->state(st);
      // A value other than zero, so that a completion code that was not copied shows up in the
      // record.
      s->completionCode(3);
      Vector<string> names;
      names.insert("node1.cl.net");
      names.insert("node2.cl.net");
      s->addAssignment(names);
      // addAssignment stores names only. This call binds them to the machines the fixture made, so
      // it has to follow the assignment.
      s->refreshMachineList();
      job->stepList().addStep(s);
    }
    return job;
  }
};

TEST_F(RecordsTest, JobTreeCopiesIdentityStatesAndMachines) {
  // The id is split from the right: "sched1.cl.net.42" gives host "sched1.cl.net" and number 42,
  // although the host part has dots of its own. The steps add one more part, so
  // "sched1.cl.net.42.1" reads as cluster 42 and proc 1.
  Job* job = makeLibraryJob("sched1.cl.net.42", {Step::STATE_RUNNING, Step::STATE_IDLE});
  MVQ_JOB* rec = Create_MVQ_JOB(job, 0);
  ASSERT_NE(nullptr, rec);
  EXPECT_EQ(10, rec->version);
  EXPECT_EQ(42, rec->number);
  EXPECT_STREQ("sched1.cl.net", rec->schedd_host);
  EXPECT_EQ(MVQJ_SERIAL, rec->job_type);
  EXPECT_EQ(2, job->display_ref());  // the test's and the record's
  ASSERT_EQ(2, rec->step_count);
  // The step array ends with a null pointer after step_count entries, so code may walk it by count
  // or up to the null.
  EXPECT_EQ(nullptr, rec->step[2]);
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    MVQ_STEP* s = rec->step[i];
    EXPECT_STREQ("sched1.cl.net", s->id.from_host);
    EXPECT_EQ(42, s->id.cluster);
    EXPECT_EQ(i, s->id.proc);
    // Steps point back at their job record, which therefore has to stay in place as long as they
    // are used.
    EXPECT_EQ(rec, s->p_job);
    EXPECT_EQ(3, s->completion_code);
    ASSERT_EQ(2, s->machine_count);
    EXPECT_STREQ("node1.cl.net", s->machine[0]->name);
    EXPECT_EQ(nullptr, s->machine[0]->status);  // built without a step
    EXPECT_STREQ("node2.cl.net", s->machine[1]->name);
    // Without step variables there is no restart flag to read, and the step counts as not
    // restartable. Sharing is the default setting of a new step.
    EXPECT_EQ(MVQS_BATCH | MVQS_SERIAL | MVQS_NO_RESTART | MVQS_SHARED, s->flags);
    EXPECT_EQ(nullptr, s->blocking);  // no step variables
    EXPECT_EQ(nullptr, s->limits);
  }
  EXPECT_EQ(StepStates::STATE_RUNNING, rec->step[0]->status);
  EXPECT_EQ(StepStates::STATE_IDLE, rec->step[1]->status);
  // Free_MVQ_JOB gives back the record's reference to the job, which is why the count falls from 2
  // to 1 below. The struct itself is left to the caller's free.
  Free_MVQ_JOB(rec);
  free(rec);
  EXPECT_EQ(1, job->display_ref());
  job->rel_ref("test");
}

TEST_F(RecordsTest, MediumListingBuildsNoMachines) {
  Job* job = makeLibraryJob("h.7", {Step::STATE_RUNNING});
  MVQ_JOB* rec = Create_MVQ_JOB(job, 1);
  ASSERT_EQ(1, rec->step_count);
  // A second argument of 1 keeps the count of machines but leaves the array null. Code that loops
  // up to machine_count must check the pointer first.
  EXPECT_EQ(2, rec->step[0]->machine_count);
  EXPECT_EQ(nullptr, rec->step[0]->machine);
  EXPECT_STREQ("h", rec->step[0]->id.from_host);
  Free_MVQ_JOB(rec);
  free(rec);
  job->rel_ref("test");
}

// With no dot in the id the whole text is the number, so "17" gives 17. A job without steps has a
// null step array, not an empty one, and falls back to the serial type.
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
  // A null job gives a null record, so there is nothing to free in that case.
  EXPECT_EQ(nullptr, Create_MVQ_JOB(nullptr, 0));
  job->rel_ref("test");
}

// The values differ from one another, so a field filled from the wrong source is caught. The
// strings are compared by content, while the step is changed before the record is made, because
// the record is built from the state at that moment.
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
  // The cursor must start as null; the step returned is the job's own object, so the setters below
  // act on what Create_MVQ_JOB will read.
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

// One row per setting or group of settings. Each row changes a fresh running step through its
// function and lists what the record must then show, with the first row pinning the defaults.
TEST_F(RecordsTest, PlacementPreemptionCheckpointingAndEnergyReachTheStepRecord) {
  struct Case {
    const char* what;
    // Runs on the step before the record is made; the fields after it are the expected results.
    std::function<void(Step*)> set;
    const char* rset;
    const char* mcm;
    const char* affinity;
    // A single island count fills both places, so 4 gives {4, 4}. With 1, 3 and 5 only the first
    // two are kept, giving {1, 3}.
    int islands[2];
    int wait_count;
    const char* psid;
    bool checkpointing;
    // Energy fields are filled only for a step that does not share its machines and has
    // STEP_ENERGY_DATA set. Without either condition this is 0 and the policy tag stays null.
    int energy_on;
    int estimated_time;
    // The step's power figure applies to one machine and the record multiplies it by machines and
    // time: 2 * 50.0 * 100 = 10000. With STEP_ENERGY_NO_ESTIMATE both estimates read as 0 although
    // the settings hold values.
    double estimated_power;
  } cases[] = {
      {"defaults", [](Step*) {}, "RSET_NONE", "MCM_TASKS_PACKED MCM_MEMORY_NONE MCM_ADAPTER_NONE", "", {0, 0}, 0, "",
       false, 0, 0, 0},
      {"MCM affinity, cores, one island count",
       [](Step* s) {
         Step::Settings& st = s->editSettings();
         // This kind appears in the record by its own name, while a user-defined set appears under
         // the name in rset_name, such as "rs01".
         st.rset_type = RSET_MCM_AFFINITY;
         st.mcm_memory = MCM_MEMORY_REQUIRED;
         st.mcm_adapter = MCM_ADAPTER_PREFERRED;
         st.mcm_tasks = MCM_TASKS_SPREAD;
         st.task_affinity_kind = TASK_AFFINITY_CORE;
         // Kind and count are joined into one text, here "core(2)".
         st.task_affinity_count = 2;
         s->addIslandCount(4);
       },
       "RSET_MCM_AFFINITY", "MCM_TASKS_SPREAD MCM_MEMORY_REQUIRED MCM_ADAPTER_PREFERRED", "core(2)", {4, 4}, 0, "",
       false, 0, 0, 0},
      {"user-defined set by name, preempted and checkpointing",
       [](Step* s) {
         Step::Settings& st = s->editSettings();
         st.rset_type = RSET_USER_DEFINED;
         st.rset_name = "rs01";
         st.preempt_id = "sched1.cl.net.9.0";
         st.checkpointing = 1;
         s->addIslandCount(1);
         s->addIslandCount(3);
         // A third count, to show that the record's two places are not overrun.
         s->addIslandCount(5);
         s->preemptWaitList().insert("sched1.cl.net.7.0");
         s->preemptWaitList().insert("sched1.cl.net.8.0");
       },
       "rs01", "MCM_TASKS_PACKED MCM_MEMORY_NONE MCM_ADAPTER_NONE", "", {1, 3}, 2, "sched1.cl.net.9.0", true, 0, 0,
       0},
      {"energy data of a step with its machines to itself",
       [](Step* s) {
         Step::Settings& st = s->editSettings();
         st.sharing = Step::NOT_SHARED;
         st.energy_flags = STEP_ENERGY_DATA;
         st.power_policy_tag = "eco";
         st.estimated_time = 100;
         st.estimated_power = 50.0;
       },
       "RSET_NONE", "MCM_TASKS_PACKED MCM_MEMORY_NONE MCM_ADAPTER_NONE", "", {0, 0}, 0, "", false, 1, 100,
       2 * 50.0 * 100},  // two machines
      {"energy data without an estimate",
       [](Step* s) {
         Step::Settings& st = s->editSettings();
         st.sharing = Step::NOT_SHARED;
         st.energy_flags = STEP_ENERGY_DATA | STEP_ENERGY_NO_ESTIMATE;
         st.estimated_time = 100;
         st.estimated_power = 50.0;
       },
       "RSET_NONE", "MCM_TASKS_PACKED MCM_MEMORY_NONE MCM_ADAPTER_NONE", "", {0, 0}, 0, "", false, 1, 0, 0},
      {"energy data of a shared step",
       [](Step* s) {
         // The step keeps its default sharing, so neither the energy flag nor the tag "eco" may
         // reach the record.
         s->editSettings().energy_flags = STEP_ENERGY_DATA;
         s->editSettings().power_policy_tag = "eco";
       },
       "RSET_NONE", "MCM_TASKS_PACKED MCM_MEMORY_NONE MCM_ADAPTER_NONE", "", {0, 0}, 0, "", false, 0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The rows get a new job each time, since the settings of one row would otherwise carry over
    // into the next.
    Job* job = makeLibraryJob("sched1.cl.net.6", {Step::STATE_RUNNING});
    StepList::cursor_t c = nullptr;
    Step* s = job->getFirstJobStep(c);
    k.set(s);
    MVQ_JOB* rec = Create_MVQ_JOB(job, 0);
    MVQ_STEP* st = rec->step[0];
    EXPECT_STREQ(k.rset, st->rset);
    EXPECT_STREQ(k.mcm, st->mcm_affinity_options);
    EXPECT_STREQ(k.affinity, st->task_affinity != nullptr ? st->task_affinity : "");  // none: no text
    EXPECT_EQ(k.islands[0], st->island_count[0]);
    EXPECT_EQ(k.islands[1], st->island_count[1]);
    EXPECT_EQ(k.wait_count, st->preempt_wait_count);
    // Because the pointer leads into the step, the list may be read only while the job is alive.
    // The record's own reference to the job covers the time until Free_MVQ_JOB.
    EXPECT_EQ(&s->preemptWaitList(), st->preempt_wait_list);  // the step's own list, not a copy
    EXPECT_STREQ(k.psid, st->psid != nullptr ? st->psid->c_str() : "");
    EXPECT_EQ(k.checkpointing, (st->flags & MVQS_CHECKPOINTING) != 0);
    EXPECT_EQ(k.energy_on, st->energy_on);
    EXPECT_EQ(k.estimated_time, st->estimated_time);
    EXPECT_DOUBLE_EQ(k.estimated_power, st->estimated_power);
    if (k.energy_on == 0) {
      EXPECT_EQ(nullptr, st->power_policy_tag);
    }
    Free_MVQ_JOB(rec);
    free(rec);
    job->rel_ref("test");
  }
}

// The job type follows the first step that is not serial: serial, PVM, parallel gives PVM, while
// parallel, PVM, serial gives parallel. Only three serial steps give a serial job.
TEST_F(RecordsTest, StepFlagsAndJobTypeFollowTheSteps) {
  struct Case {
    const char* what;
    Step::step_mode modes[3];
    Step::step_kind kind;
    int step_flags;
    int job_type;
    // Move and modify holds both show as a system hold. A move hold sets its own flag as well, a
    // modify hold does not.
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
    // The step's place in the list picks its mode, so the job needs exactly as many steps as a row
    // has modes. Kind and flags are set on the first step alone, the one whose record flags are
    // compared.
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

// The standard table's records hold what the full records give for every
// field the table and its count line read, and so do the records made of
// the copy of a job after the job is gone.
TEST_F(RecordsTest, StandardRecordsHoldWhatTheTableReads) {
  struct Case {
    const char* what;
    Step::state_code state;
    int step_flags;
    int checkpointing;
    const char* preempt_id;
    // Null means that the step gets no StepVars at all, which is a different case from step
    // variables with an empty option.
    const char* cluster_option;
    int medium;
  } cases[] = {
      {"idle", Step::STATE_IDLE, 0, 0, "", nullptr, 0},
      {"user and system hold", Step::STATE_HOLD, Step::FLAG_USER_HOLD | Step::FLAG_SYSTEM_HOLD, 0, "", "", 0},
      {"moved, modified", Step::STATE_IDLE, Step::FLAG_MOVE_JOB_HOLD | Step::FLAG_MODIFY_HOLD, 0, "", nullptr, 1},
      {"checkpointing", Step::STATE_RUNNING, Step::FLAG_BULKXFER, 1, "", "scale_across", 0},
      {"preempted", Step::STATE_PREEMPTED, 0, 0, "p-7", "", 0},
      {"running, medium", Step::STATE_RUNNING, 0, 0, "", nullptr, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Job* job = makeLibraryJob("sched1.cl.net.7", {k.state, Step::STATE_IDLE});
    StepList::cursor_t c = nullptr;
    Step* s = job->getFirstJobStep(c);
    s->flags(k.step_flags);
    s->stepClass("long");
    s->mode(Step::MODE_PARALLEL);
    s->editSettings().checkpointing = k.checkpointing;
    s->editSettings().preempt_id = k.preempt_id;
    if (k.cluster_option != nullptr) {
      StepVars* v = new StepVars();
      v->cluster_option = k.cluster_option;
      s->stepVars(v);
    }
    // The full record is the reference. The third argument asks for the lean kind, which must
    // agree with it on the fields compared below.
    MVQ_JOB* full = Create_MVQ_JOB(job, k.medium);
    MVQ_JOB* lean = Create_MVQ_JOB(job, k.medium, 1);
    // The copy another thread makes the records of outlives the job.
    RecordArena* arena = MakeRecordArena();
    // The copy is made while the job is still alive and lives in the arena, so the arena must not
    // be freed until the last record has been built from it.
    StandardJob* copy = CaptureStandardJob(job, k.medium, arena);
    // The lean records need to agree only on these flags. Others, such as restart or sharing, are
    // masked out of the comparison.
    const int shown = MVQS_USER_HOLD | MVQS_SYSTEM_HOLD | MVQS_MOVE_JOB_HOLD | MVQS_CHECKPOINTING;
    // A failed ASSERT in here returns from the lambda only, so the test goes on to its clean-up
    // below.
    auto expectSame = [&](MVQ_JOB* want, MVQ_JOB* got) {
      EXPECT_EQ(want->number, got->number);
      EXPECT_EQ(want->q_date, got->q_date);
      EXPECT_STREQ(want->uname, got->uname);
      EXPECT_STREQ(want->schedd_host, got->schedd_host);
      EXPECT_EQ(want->job_type, got->job_type);
      // Without a job pointer the record holds no reference, and so it can outlive the job. The
      // same goes for step_obj further down.
      EXPECT_EQ(nullptr, got->job_obj);
      ASSERT_EQ(want->step_count, got->step_count);
      for (int i = 0; i < want->step_count; i++) {
        MVQ_STEP* f = want->step[i];
        MVQ_STEP* l = got->step[i];
        EXPECT_EQ(f->status, l->status);
        EXPECT_EQ(f->id.cluster, l->id.cluster);
        EXPECT_EQ(f->id.proc, l->id.proc);
        EXPECT_STREQ(f->id.from_host, l->id.from_host);
        EXPECT_STREQ(f->jobclass, l->jobclass);
        EXPECT_STREQ(f->cluster_option, l->cluster_option);
        EXPECT_EQ(f->flags & shown, l->flags & shown);
        EXPECT_EQ(f->psid != nullptr, l->psid != nullptr);
        // The EXPECT above does not stop the function, so both pointers are checked again before
        // they are read.
        if (f->psid != nullptr && l->psid != nullptr) {
          EXPECT_EQ(*f->psid, *l->psid);
        }
        EXPECT_EQ(got, l->p_job);
        EXPECT_EQ(nullptr, l->step_obj);
        ASSERT_EQ(f->machine_count, l->machine_count);
        ASSERT_EQ(f->machine != nullptr, l->machine != nullptr);
        // With medium set both arrays are null while the counts are still 2, hence the pointer
        // test in the loop condition.
        for (int m = 0; f->machine != nullptr && m < f->machine_count; m++)
          EXPECT_STREQ(f->machine[m]->name, l->machine[m]->name);
      }
    };
    {
      SCOPED_TRACE("standard records");
      expectSame(full, lean);
    }
    // The full record holds a reference to the job, so it has to go as well before the job can
    // really be given back.
    Free_MVQ_JOB(full);
    free(full);
    job->rel_ref("test");
    {
      SCOPED_TRACE("made of the copy after the job was given back");
      MVQ_JOB* built = BuildStandardJob(copy);
      // The lean record now serves as the expected value, since the full one is gone. Reading it
      // here also shows that it does not lean on the released job.
      expectSame(lean, built);
      Free_MVQ_JOB(built);
      free(built);
    }
    // Freed after the built record, once nothing more is made from the copy.
    FreeRecordArena(arena);
    Free_MVQ_JOB(lean);
    free(lean);
  }
}

TEST_F(RecordsTest, ListHelpers) {
  Vector<string> v;
  // The joined text is a fresh allocation that the caller frees, even when the vector is empty and
  // the text is "". Only a null vector gives a null result.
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
  // The address of the list is passed, so the caller must go on with the pointer found there
  // afterwards. A string already in the list and a null string are both ignored, which leaves "x"
  // and "y" from four calls.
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

// A running parallel step on node1 and node2 with its variables, a node,
// a master task and a worker task of two instances.
Step* parallelStep(Job* job) {
  StepList::cursor_t c = nullptr;
  Step* s = job->getFirstJobStep(c);
  s->mode(Step::MODE_PARALLEL);
  s->sharing(Step::NOT_SHARED);
  s->flags(Step::FLAG_BULKXFER);
  // Only node1 gets a status, so node2 shows what the record falls back to.
  s->setMachineStatus("node1.cl.net", "RUNNING");
  StepVars* v = new StepVars();
  v->flags = STEPVARS_FLAG_RESTART | STEPVARS_FLAG_MPICHJOB | STEPVARS_FLAG_VELKOR_JOB | STEPVARS_FLAG_STAGE_OUT_STEP;
  v->blocking_kind = StepVars::BLOCKING_FACTOR;
  v->blocking_factor = 4;
  v->image_size = -5;
  v->ckpt_dir = "/ckpt/";
  // The trailing letter makes the whole id invalid: the record gives -1, not 12.
  v->velkor_job_id = "12x";
  v->checkpoint = 3;
  v->environment.insert("A=1");
  v->environment.insert("B=2");
  v->limit(StepVars::LIMIT_WALL_CLOCK).hard = 100;
  v->limit(StepVars::LIMIT_WALL_CLOCK).soft = 200;
  v->limit(StepVars::LIMIT_CKPT_TIME).hard = 5000000000LL;  // beyond 32 bits: no limit
  s->stepVars(v);
  Node* n = new Node();
  n->name("n0");
  // The same requirement is added twice to tell two readers apart. The record lists
  // ConsumableCpus(2) once, while the long listing prints both entries and the accounting total
  // adds them up.
  n->resourceReqs().add(new MvResourceReq("ConsumableCpus", 2));
  n->resourceReqs().add(new MvResourceReq("ConsumableCpus", 2));
  n->resourceReqs().add(new MvResourceReq("ConsumableMemory", 10));
  for (const char* m : {"node1.cl.net", "node2.cl.net"}) {
    NodeMachineUsage* u = new NodeMachineUsage(m);
    u->virtualAddress("10.0.0.9");
    CpuUsage* cpus = new CpuUsage();
    parse_cpu_list("0-1", *cpus);
    u->addCpuUsage(cpus);
    n->machineUsages().add(u);
  }
  Task* master = new Task();
  master->parallelType(Task::TASK_MASTER);
  Task* worker = new Task();
  worker->resourceReqs().add(new MvResourceReq("ConsumableMemory", 1536));
  worker->resourceReqs().add(new MvResourceReq("ConsumableMemory", 1536));
  worker->resourceReqs().add(new MvResourceReq("ConsumableCpus", 1));
  for (int i = 0; i < 2; i++) {
    TaskInstance* ti = new TaskInstance();
    ti->id(i);
    ti->stateName("Running");
    // The second instance has no machine name, which is the case of a task that has not been
    // placed.
    ti->machineName(i == 0 ? "node1.cl.net" : "");
    worker->taskInstances().add(ti);
  }
  n->taskList().add(master);
  n->taskList().add(worker);
  s->nodeList().add(n);
  AdapterReq* a = new AdapterReq();
  a->name("sn_all");
  a->rcxtBlocks(2);
  a->rcxtExtra(1);
  s->adapterReqs().add(a);
  return s;
}

TEST_F(RecordsTest, StepTreeCarriesVariablesNodesTasksAndMachineStatus) {
  Job* job = makeLibraryJob("sched1.cl.net.9", {Step::STATE_RUNNING});
  parallelStep(job);
  MVQ_JOB* rec = Create_MVQ_JOB(job, 0);
  MVQ_STEP* st = rec->step[0];
  EXPECT_EQ(MVQJ_PARALLEL, rec->job_type);
  EXPECT_EQ(MVQS_BATCH | MVQS_PARALLEL | MVQS_CHECKPOINT_YES | MVQS_RESTART | MVQS_NOT_SHARED | MVQS_STAGE_OUT_STEP,
            st->flags);
  EXPECT_STREQ("4", st->blocking);
  EXPECT_EQ(0, st->image_size);  // negative sizes read as 0
  EXPECT_STREQ("/ckpt", st->ckpt_dir);
  // Environment entries are joined with single spaces, in the order they were added.
  EXPECT_STREQ("A=1 B=2", st->env);
  EXPECT_EQ(1, st->mpich_job);
  EXPECT_EQ(1, st->velkor_job);
  EXPECT_EQ(-1, st->velkor_jobID);  // not a number
  ASSERT_NE(nullptr, st->limits);
  // Hard 100 and soft 200 were set. A soft limit may not exceed the hard one, so both come out as
  // 100.
  EXPECT_EQ(100, st->limits->hard_wall_clock_limit);
  EXPECT_EQ(100, st->limits->soft_wall_clock_limit);  // brought down to the hard limit
  EXPECT_EQ(-1, st->limits->ckpt_time_hard_limit);
  ASSERT_EQ(1, st->adapter_req_count);
  EXPECT_EQ(3, st->adapter_req[0]->rcxtblocks);  // the count plus the one the indicator adds
  EXPECT_EQ(1, st->bulkxfer);
  EXPECT_EQ(0, st->userxfer);

  ASSERT_EQ(1, st->node_count);
  MVQ_NODE* n = st->node[0];
  // The doubled requirement appears once here, and an amount below 1024 is printed as it stands.
  EXPECT_STREQ("ConsumableCpus(2) ConsumableMemory(10)", n->consumable_res_req);
  ASSERT_EQ(2, n->machine_count);
  // Node machines carry the step's status on them: IDLE where it holds none.
  EXPECT_STREQ("RUNNING", n->machine[0]->status);
  EXPECT_STREQ("IDLE", n->machine[1]->status);
  ASSERT_EQ(1, n->machine[0]->task_cpu_count);
  EXPECT_STREQ("0-1", n->machine[0]->task_cpu[0]->cpu_usage_string);
  EXPECT_STREQ("10.0.0.9", n->machine[0]->virtual_addr);  // checkpoint/restart jobs only
  ASSERT_EQ(2, n->task_count);
  EXPECT_EQ(MASTER, n->task[0]->parallel_type);
  MVQ_TASK* w = n->task[1];
  // 1536 is 1.5 * 1024 and prints as 1.5K.
  EXPECT_STREQ("ConsumableMemory(1.5K) ConsumableCpus(1)", w->consumable_res_req);
  ASSERT_EQ(2, w->task_inst_count);
  ASSERT_NE(nullptr, w->task_inst[0]->machine);
  EXPECT_STREQ("node1.cl.net", w->task_inst[0]->machine->name);
  EXPECT_EQ(nullptr, w->task_inst[0]->machine->status);  // built without a step
  EXPECT_EQ(nullptr, w->task_inst[1]->machine);          // not placed
  EXPECT_EQ(1, w->task_inst[1]->task_cpu_count);
  // The text starts with the machine name cut at its first dot, followed by the instance id. An
  // instance without a machine has "null" in place of the name.
  EXPECT_STREQ("node1:0:,", FormatTaskInstance(w->task_inst[0]));
  EXPECT_STREQ("null:1:,", FormatTaskInstance(w->task_inst[1]));
  Free_MVQ_JOB(rec);
  free(rec);
  job->rel_ref("test");
}

// The records are zeroed apart from node_obj, so the comparison has to work from the node's
// initiator count. Counts of 1, 4, 0, 4 must come out as 4, 4, 1, 0.
TEST_F(RecordsTest, NodesSortByInitiatorCountLargestFirst) {
  const int counts[] = {1, 4, 0, 4};
  Node* nodes[4];
  MVQ_NODE recs[4];
  MVQ_NODE* order[4];
  for (int i = 0; i < 4; i++) {
    nodes[i] = new Node();
    nodes[i]->get_ref("test");
    nodes[i]->setInitiatorCount(counts[i]);
    memset(&recs[i], 0, sizeof recs[i]);
    recs[i].node_obj = nodes[i];
    order[i] = &recs[i];
  }
  // The array holds pointers, so the comparison function receives pointers to MVQ_NODE pointers.
  // qsort promises no order among equals, and the test checks counts, not which of the two nodes
  // with 4 comes first.
  qsort(order, 4, sizeof(MVQ_NODE*), Comp_MVQ_NODE);
  int got[4];
  for (int i = 0; i < 4; i++) got[i] = order[i]->node_obj->initiatorCount(0);
  EXPECT_EQ(4, got[0]);
  EXPECT_EQ(4, got[1]);
  EXPECT_EQ(1, got[2]);
  EXPECT_EQ(0, got[3]);
  for (Node* n : nodes) n->rel_ref("test");
}

// These functions read the Step directly and need no MVQ record. They also format differently:
// repeated requirements stay, and a small amount of memory carries a unit, as in 10b.
TEST_F(RecordsTest, LongListingReadsRequirementsTotalsAndNetworks) {
  Job* job = makeLibraryJob("sched1.cl.net.9", {Step::STATE_RUNNING});
  Step* s = parallelStep(job);
  s->resourceReqs().add(new MvResourceReq("LicenseA", 3));
  MvNetworkUsage* a = new MvNetworkUsage();
  a->setNetworkId(7);
  a->setInstances(2);
  a->setProtocols("MPI,LAPI");
  a->setUS(true);
  a->setNumberOfWindows(4);
  a->setAdapterMemory(8192);
  s->networkUsages().add(a);
  MvNetworkUsage* b = new MvNetworkUsage();
  b->setNetworkId(8);
  b->setProtocols("MPI");
  s->networkUsages().add(b);
  // The program's string is a type of its own, so the texts are converted to std::string for the
  // comparison.
  EXPECT_EQ("LicenseA(3)", std::string(StepResourcesText(s).c_str()));
  EXPECT_EQ("ConsumableCpus(2) ConsumableCpus(2) ConsumableMemory(10b)", std::string(NodeResourcesText(s).c_str()));
  // A parallel step shows a task that is not the master task.
  EXPECT_EQ("ConsumableMemory(1.5K) ConsumableMemory(1.5K) ConsumableCpus(1)",
            std::string(TaskResourcesText(s).c_str()));
  string net;
  FormatNetworkUsage(s, net);
  // An entry is the network id and then, in brackets, instances, protocols, US or IP, windows and
  // memory. The second network sets neither instances nor US, so it shows 0 and IP, and it is
  // indented because it follows the first.
  EXPECT_EQ(
      "7(2,MPI,LAPI,US,4,8192,0,0,0),\n"
      "                     8(0,MPI,IP,0,0,0,0,0),\n",
      std::string(net.c_str()));
  // ConsumableCpus: the node's 2 + 2 and the worker's 1 for each of its two instances.
  EXPECT_EQ(6u, s->accountingTotalConsumableUsed("ConsumableCpus"));
  job->rel_ref("test");
}

}  // namespace
