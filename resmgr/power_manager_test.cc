/*
 * Drives a PowerManager through suspend and wake requests, start-up, policy windows, idle checks
 * and reconfiguration, with the daemon and the power program replaced by in-memory fakes. A
 * request passes from admission through the fake program to machine states, and the tests compare
 * the reply, the command lines, the reports to the central manager and the states left on the
 * machines. Time is a plain number that moves when a test sets it or the manager sleeps, so waits
 * of minutes finish at once. Machines live in a process-wide table, which is why each test fills
 * it at the start and clears it at the end.
 */
#include "resmgr/power_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <set>

#include "lib/config/mv_machine.h"
#include "lib/fwork/route_flag.h"

namespace {

// Midnight makes the sums in the tests readable: kMonday + 22 * 3600 is 22:00 the same day, the
// start of the policy window used below.
const time_t kMonday = 1767571200;  // 2026-01-05 00:00 UTC, a Monday

// Stands in for the daemon. Tests set its public fields to choose the answers and read the
// recorded reports and counters afterwards.
class FakeHost : public PowerHost {
 public:
  time_t now() override { return clock; }
  // The clock moves before the hook runs, so whatever the hook does already sees the later time. A
  // wait loop that sleeps in steps therefore reaches its deadline without real delay.
  void sleepSeconds(int s) override {
    clock += s;
    if (on_sleep) on_sleep();
  }
  int hasRunningJob(MvMachine* m) override {
    ++job_asks;
    return busy.count(m->getName().c_str()) ? 1 : 0;
  }
  // Returning false makes the manager fall back to hasRunningJob for each node, which is the
  // default here. Both paths read the same busy set and differ only in the counter they raise.
  bool busyMachines(std::set<std::string>* out) override {
    if (!snapshot) return false;
    ++snapshots;
    *out = busy;
    return true;
  }
  // Turns one report into one string such as "n1=8 n2=8", so a test checks the states, the order
  // of nodes and how they were grouped into calls together.
  void reportStates(const std::vector<std::string>& n, const std::vector<int>& s) override {
    std::string r;
    for (size_t i = 0; i < n.size(); ++i) r += (i ? " " : "") + n[i] + "=" + std::to_string(s[i]);
    reports.push_back(r);
  }
  std::vector<Group> machineGroups() override { return groups; }
  std::string policyOf(const std::string& n) override {
    auto it = policy.find(n);
    return it == policy.end() ? "off" : it->second;
  }
  Managers managers() override { return mgrs; }
  void setNeedUpdate() override { ++need_update; }

  time_t clock = kMonday;
  std::function<void()> on_sleep;
  std::set<std::string> busy;
  std::vector<std::string> reports;
  std::vector<Group> groups;
  std::map<std::string, std::string> policy;
  Managers mgrs;
  int need_update = 0;
  bool snapshot = false;
  int snapshots = 0, job_asks = 0;
};

// Plays the power program by answering one line per node in the form "name: result". Each call is
// recorded as a joined command line, so tests can check that several nodes share one run.
class FakeRunner : public PowerCommandRunner {
 public:
  int run(const std::vector<std::string>& argv, bool, int, std::string& output) override {
    std::string line;
    for (size_t i = 0; i < argv.size(); ++i) line += (i ? " " : "") + argv[i];
    runs.push_back(line);
    // The version probe has two arguments and no node list, so it must be answered before argv[2]
    // is read below.
    if (argv.size() == 2 && argv[1] == "-v") {
      output = "rpower 2.8.1\n";
      return 0;
    }
    output.clear();
    int rc = whole_failure ? 1 : 0;
    // A whole failure names no node in its output. That separates it from a failure of single
    // nodes, where the others still succeed.
    if (whole_failure) {
      output = "control point unreachable\n";
      return 1;
    }
    size_t b = 0;
    const std::string& list = argv[1];
    // Walks the comma-separated list, the last name having no comma after it. With n2 in fail,
    // "n1,n2 suspend" gives "n1: suspend", then an error line for n2, and returns 1 although n1
    // went through.
    for (;;) {
      size_t e = list.find(',', b);
      std::string n = list.substr(b, e == std::string::npos ? std::string::npos : e - b);
      if (fail.count(n)) {
        output += n + ": Error: no answer\n";
        rc = 1;
      } else {
        output += n + ": " + (argv[2] == "state" ? (state.count(n) ? state[n] : "on") : argv[2]) + "\n";
      }
      if (e == std::string::npos) break;
      b = e + 1;
    }
    return rc;
  }
  std::vector<std::string> runs;
  std::set<std::string> fail;
  std::map<std::string, std::string> state;
  bool whole_failure = false;
};

// Gives each test a fresh manager and four working machines, and holds the helpers that set and
// read a machine's power state.
class PowerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Policy times such as 22:00 are compared with UTC sums from kMonday, so the zone of the
    // machine running the tests must not shift them.
    setenv("TZ", "UTC", 1);
    tzset();
    // Set directly instead of through the version probe, which keeps the probe's command out of
    // the recorded runs.
    pm._s3_support = true;
    PowerSettings s;
    s.control.program = "/opt/p/rpower";
    mgr.reset(new PowerManager(&host, &runner, &pm, s));
    // Without this, work handed to a thread could still be running when a test reads the states.
    mgr->setSynchronous(true);
    for (const char* n : {"n1", "n2", "n3", "sched"}) node(n, PowerWorking);
    MvMachine* s1 = MvMachine::find_machine("sched", "test");
    s1->set_schedd_runs_here(1);
    s1->rel_ref("test");
  }
  void TearDown() override {
    // The manager goes before the machines it works on are cleared.
    mgr.reset();
    MvMachine::clear_machines();
  }
  // Creates the machine or puts an existing one into the given state, so tests also call it to
  // override what SetUp made. The pending flag is cleared so that the node starts out settled, not
  // in transition.
  void node(const char* name, PowerStates state, const char* startd = "Idle") {
    MvMachine* m = MvMachine::get_machine(name, "", "test");
    m->set_startd_runs_here(1);
    m->set_startd_state(string(startd));
    m->PowerFlags(state);
    m->PendingState(false);
    m->rel_ref("test");
  }
  PowerStates state(const char* name) {
    MvMachine* m = MvMachine::find_machine(name, "test");
    // The value is copied out before the reference is released, as the machine should not be
    // touched after that.
    PowerStates s = m->PowerFlags();
    m->rel_ref("test");
    return s;
  }
  bool pending(const char* name) {
    MvMachine* m = MvMachine::find_machine(name, "test");
    bool p = m->PendingState();
    m->rel_ref("test");
    return p;
  }
  // Answers a wake as the startds do: working again when the wait sleeps.
  void startdsReportAfterWake(std::set<std::string> silent = {}) {
    // The reports arrive from inside the manager's own sleep. Nodes that are not being woken are
    // unaffected, so naming all three is harmless even when a test wakes fewer.
    host.on_sleep = [this, silent] {
      for (const char* n : {"n1", "n2", "n3"})
        if (!silent.count(n)) mgr->nodeWorkingAgain(n);
    };
  }

  // The manager keeps pointers to these three objects and owns none of them. It is declared last
  // so that it is destroyed first.
  FakeHost host;
  FakeRunner runner;
  ResMgrPowerManagement pm;
  std::unique_ptr<PowerManager> mgr;
};

// S3Capable refuses central managers, resource managers, region managers and schedd hosts alike,
// and refuses every node once suspension support is off.
TEST_F(PowerManagerTest, ManagerHostsAreNeverSuspendable) {
  host.mgrs.primary_cm = "cm1";
  host.mgrs.resds = {"n2"};
  host.mgrs.regmgrs = {"n3"};
  node("cm1", PowerWorking);
  node("n3.example.org", PowerWorking);
  EXPECT_TRUE(mgr->S3Capable(string("n1"), nullptr));
  EXPECT_FALSE(mgr->S3Capable(string("cm1"), nullptr));
  EXPECT_FALSE(mgr->S3Capable(string("n2"), nullptr));
  EXPECT_FALSE(mgr->S3Capable(string("n3.example.org"), nullptr));  // its short name manages a region
  EXPECT_FALSE(mgr->S3Capable(string("sched"), nullptr));           // runs a schedd
  pm._s3_support = false;
  EXPECT_FALSE(mgr->S3Capable(string("n1"), nullptr));
}

// Both nodes go out in one run and are reported as pending (8) before it. Afterwards n1 is in
// standby by policy (2) and n2 in error (32). A schedd's reply lists just the nodes it cannot use,
// here n2.
TEST_F(PowerManagerTest, ScheddSuspendReportsPendingThenFinalStates) {
  runner.fail = {"n2"};
  std::vector<std::string> reply = mgr->changePowerModeCore(MV_XactSchedd, POWER_SUSPEND, {"n1", "n2"});
  EXPECT_EQ((std::vector<std::string>{"/opt/p/rpower n1,n2 suspend -w 120"}), runner.runs);
  EXPECT_EQ(PowerAutoS3, state("n1"));
  EXPECT_EQ(PowerError, state("n2"));
  EXPECT_FALSE(pending("n1"));
  EXPECT_FALSE(pending("n2"));
  EXPECT_EQ((std::vector<std::string>{"n1=8 n2=8", "n1=2 n2=32"}), host.reports);
  EXPECT_EQ((std::vector<std::string>{"n2"}), reply);
}

// The reply for the query interface keeps the order and length of the request, with an empty
// string where there is nothing to say. An unknown machine also gets an empty string, so an empty
// entry does not prove that a node was changed.
TEST_F(PowerManagerTest, AdministratorRequestGetsOneReasonPerNode) {
  host.busy = {"n1"};
  node("n3", PowerWorking, "Down");
  std::vector<std::string> reply =
      mgr->changePowerModeCore(MV_XactAPI, POWER_SUSPEND, {"n1", "n2", "n3", "nosuch"});
  EXPECT_EQ((std::vector<std::string>{"has running jobs", "", "Morv_startd is down", ""}), reply);
  EXPECT_EQ(PowerWorking, state("n1"));
  EXPECT_EQ(PowerManualS3, state("n2"));  // by command
  EXPECT_EQ((std::vector<std::string>{"n2=8", "n2=4"}), host.reports);
  EXPECT_TRUE(mgr->changePowerModeCore(MV_XactAPI, POWER_WAKE, {}).empty());
  // With support off, the form of the reply depends on the sender: a reason per node for the query
  // interface, the node names for a schedd, and nothing for a startd.
  pm._s3_support = false;
  EXPECT_EQ((std::vector<std::string>{"S3 function is disabled.", "S3 function is disabled."}),
            mgr->changePowerModeCore(MV_XactAPI, POWER_WAKE, {"n1", "n2"}));
  EXPECT_EQ((std::vector<std::string>{"n1", "n2"}), mgr->changePowerModeCore(MV_XactSchedd, POWER_WAKE, {"n1", "n2"}));
  EXPECT_TRUE(mgr->changePowerModeCore(MV_XactStartd, POWER_WAKE, {"n1"}).empty());
}

TEST_F(PowerManagerTest, RunningStepsAreWalkedOncePerRequest) {
  host.snapshot = true;
  host.busy = {"n2"};
  std::vector<std::string> reply = mgr->changePowerModeCore(MV_XactAPI, POWER_SUSPEND, {"n1", "n2", "n3"});
  EXPECT_EQ((std::vector<std::string>{"", "has running jobs", ""}), reply);
  EXPECT_EQ(1, host.snapshots);
  EXPECT_EQ(0, host.job_asks);
}

// For a schedd, one node in error stops the whole wake. n1 had already been admitted and must
// return to standby with its pending flag cleared, without a program run or a report.
TEST_F(PowerManagerTest, ScheddWakeWithANodeInErrorPutsBackWhatItAdmitted) {
  node("n1", PowerAutoS3);
  node("n2", PowerError);
  std::vector<std::string> reply = mgr->changePowerModeCore(MV_XactSchedd, POWER_WAKE, {"n1", "n2"});
  EXPECT_EQ((std::vector<std::string>{"n2"}), reply);
  EXPECT_EQ(PowerAutoS3, state("n1"));  // admitted, then put back
  EXPECT_FALSE(pending("n1"));
  EXPECT_TRUE(runner.runs.empty());
  EXPECT_TRUE(host.reports.empty());
  EXPECT_TRUE(mgr->changePowerModeCore(MV_XactSchedd, POWER_WAKE, {"n3"}).empty());  // already working
}

// The program succeeds for both nodes, yet a wake counts as done only when the startd reports
// back. n1 does so at the first sleep; n2 stays silent through the default 180 seconds and ends in
// error.
TEST_F(PowerManagerTest, WakeWaitsForTheStartdsAndFailsTheSilentOnes) {
  node("n1", PowerAutoS3);
  node("n2", PowerManualS3);
  startdsReportAfterWake({"n2"});
  std::vector<std::string> reply = mgr->changePowerModeCore(MV_XactAPI, POWER_WAKE, {"n1", "n2"});
  EXPECT_EQ((std::vector<std::string>{"", "Failed to resume."}), reply);
  EXPECT_EQ(PowerWorking, state("n1"));
  EXPECT_EQ(PowerError, state("n2"));
  ASSERT_EQ(3u, host.reports.size());
  EXPECT_EQ("n1=16 n2=16", host.reports[0]);  // pending first
  EXPECT_EQ("n1=1", host.reports[1]);         // its startd reported back
  EXPECT_EQ("n2=32", host.reports[2]);        // the silent one, after the wait
  EXPECT_GE(host.clock - kMonday, 180);  // the whole wait went by
}

// When the program fails as a whole, the admitted node returns to its old state rather than to
// error, and its reason is the program's own output. n2 was refused at admission because it was
// already in standby, so it appears in neither report.
TEST_F(PowerManagerTest, AWholeFailureRestoresTheOldStates) {
  node("n2", PowerAutoS3);
  runner.whole_failure = true;
  std::vector<std::string> reply = mgr->changePowerModeCore(MV_XactAPI, POWER_SUSPEND, {"n1", "n2"});
  EXPECT_EQ("control point unreachable\n", reply[0]);
  EXPECT_EQ("in the standby state (by policy)", reply[1]);
  EXPECT_EQ(PowerWorking, state("n1"));
  EXPECT_FALSE(pending("n1"));
  EXPECT_EQ((std::vector<std::string>{"n1=8", "n1=1"}), host.reports);
}

// A startd report changes only a node that is being woken. Repeating it, or sending it for a
// suspended or unknown node, returns false and reports nothing.
TEST_F(PowerManagerTest, WorkingAgainOnlyAfterAWake) {
  node("n1", PowerStateS2W);
  node("n2", PowerAutoS3);
  EXPECT_TRUE(mgr->nodeWorkingAgain("n1"));
  EXPECT_EQ(PowerWorking, state("n1"));
  EXPECT_FALSE(mgr->nodeWorkingAgain("n1"));
  EXPECT_FALSE(mgr->nodeWorkingAgain("n2"));
  EXPECT_FALSE(mgr->nodeWorkingAgain("nosuch"));
  EXPECT_EQ((std::vector<std::string>{"n1=1"}), host.reports);
}

// An unreadable answer becomes an error state and an unknown machine is skipped. The whole map
// produces one report and one request to resend the startd information, not one for each node.
TEST_F(PowerManagerTest, StartupStatesBecomePowerStates) {
  std::map<string, string> st;
  st[string("n1")] = string("on");
  st[string("n2")] = string("suspend");
  st[string("n3")] = string("off");
  st[string("sched")] = string("??");
  st[string("nosuch")] = string("on");
  mgr->SetPowerStates(st);
  EXPECT_EQ(PowerWorking, state("n1"));
  EXPECT_EQ(PowerManualS3, state("n2"));
  EXPECT_EQ(PowerOff, state("n3"));
  EXPECT_EQ(PowerError, state("sched"));
  EXPECT_EQ((std::vector<std::string>{"n1=1 n2=4 n3=64 sched=32"}), host.reports);
  EXPECT_EQ(1, host.need_update);
}

// Adds one group in which n1 and n2 share a window from 22:00 lasting 60 minutes, while n3 has
// "all", which has no window. The helpers list the queued boundaries in queue order.
class PolicyFlowTest : public PowerManagerTest {
 protected:
  void SetUp() override {
    PowerManagerTest::SetUp();
    host.groups = {{"g1", {"n1", "n2", "n3"}}};
    host.policy = {{"n1", "0 22 * * * 60"}, {"n2", "0 22 * * * 60"}, {"n3", "all"}};
  }
  std::vector<int> phases() {
    std::vector<int> p;
    for (const PowerPolicyObject& e : mgr->policy_queue.entries()) p.push_back(e.power_management_phase);
    return p;
  }
  std::vector<time_t> times() {
    std::vector<time_t> t;
    for (const PowerPolicyObject& e : mgr->policy_queue.entries()) t.push_back(e.power_management_start_time);
    return t;
  }
};

// Nodes with a schedule are filed under its policy object, "all" nodes go to a separate list, and
// "off" nodes are in neither.
TEST_F(PolicyFlowTest, GroupsAreFiledByPolicy) {
  host.policy["n2"] = "off";
  mgr->loopMachineGroups();
  ASSERT_EQ(1u, mgr->power_policies.size());
  EXPECT_EQ((std::vector<std::string>{"n1"}), mgr->power_policies.findMachinePMO("n1")->nodes());
  EXPECT_EQ(nullptr, mgr->power_policies.findMachinePMO("n2"));
  EXPECT_EQ((std::vector<std::string>{"n3"}), mgr->allNodes());
}

TEST_F(PolicyFlowTest, AWindowSuspendsAtItsStartAndWakesAtItsEnd) {
  host.busy = {"n2"};
  mgr->loopMachineGroups();
  mgr->init_power_management();
  const time_t start = kMonday + 22 * 3600;
  EXPECT_EQ((std::vector<time_t>{start}), times());
  host.clock = start + 30;  // processed late
  EXPECT_EQ(1, mgr->policy_queue.runDue());
  EXPECT_EQ(PowerAutoS3, state("n1"));
  EXPECT_EQ(PowerWorking, state("n2"));  // a job runs on it
  // Processing 30 seconds late moves the end to 23:00:30, so the window keeps its full hour.
  EXPECT_EQ((std::vector<time_t>{start + 30 + 3600}), times());  // the end counts from processing
  EXPECT_EQ((std::vector<int>{POWER_POLICY_END}), phases());
  startdsReportAfterWake();
  host.clock = start + 30 + 3600;
  EXPECT_EQ(1, mgr->policy_queue.runDue());
  EXPECT_EQ(PowerWorking, state("n1"));
  EXPECT_EQ((std::vector<int>{POWER_POLICY_START}), phases());
  // The next start comes from the schedule again, so the 30 seconds of delay do not carry over to
  // the following day.
  EXPECT_EQ(start + 86400, times()[0]);
  EXPECT_EQ((std::vector<std::string>{"/opt/p/rpower n1 suspend -w 120", "/opt/p/rpower n1 wake -w 120"}),
            runner.runs);
}

TEST_F(PolicyFlowTest, StartUpInsideAnOpenWindow) {
  // Times are seconds relative to 22:00. At 22:40 the start is queued at 0, already past and so
  // due at once, followed by the end at 3600 and the next day's start at 86400. At 22:55 too
  // little time is left and only the next start is queued.
  struct Case {
    const char* name;
    time_t now_after_start;
    std::vector<int> phases;
    std::vector<time_t> after_start;
  } cases[] = {
      {"20 minutes left", 40 * 60, {POWER_POLICY_LAST_START, POWER_POLICY_LAST_END, POWER_POLICY_START},
       {0, 3600, 86400}},
      // Too little left: the next start is the next occurrence, not a day later.
      {"5 minutes left", 55 * 60, {POWER_POLICY_START}, {86400}},
      {"no window open", -3600, {POWER_POLICY_START}, {0}},
  };
  const time_t start = kMonday + 22 * 3600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty queue and fresh machines. The fake host is not rebuilt, so its
    // clock carries over and has to be set again after SetUp.
    TearDown();
    SetUp();
    host.clock = start + c.now_after_start;
    mgr->loopMachineGroups();
    mgr->init_power_management();
    EXPECT_EQ(c.phases, phases());
    std::vector<time_t> rel;
    for (time_t t : times()) rel.push_back(t - start);
    EXPECT_EQ(c.after_start, rel);
  }
  // The open window's nodes are suspended at once.
  TearDown();
  SetUp();
  host.clock = start + 40 * 60;
  mgr->loopMachineGroups();
  mgr->init_power_management();
  mgr->policy_queue.runDue();
  EXPECT_EQ(PowerAutoS3, state("n1"));
  EXPECT_EQ(PowerAutoS3, state("n2"));
}

// The limit is the default of 600 seconds before the window ends: at 22:49 there are 660 left and
// n1 is suspended, at 22:51 there are 540 and n2 is not. n3 has "all" and needs no window.
TEST_F(PolicyFlowTest, IdleCheckSuspendsOnlyInsideAWindowWithTimeLeft) {
  mgr->loopMachineGroups();
  const time_t start = kMonday + 22 * 3600;
  host.clock = start + 49 * 60;  // 11 minutes left
  pm.addNodePolicyChkList(string("n1"));
  pm.addNodePolicyChkList(string("n3"));  // "all"
  mgr->check_power_policy();
  EXPECT_EQ(PowerAutoS3, state("n1"));
  EXPECT_EQ(PowerAutoS3, state("n3"));
  EXPECT_EQ(0, pm.policy_chk_nodes.size());
  host.clock = start + 51 * 60;  // 9 minutes left
  pm.addNodePolicyChkList(string("n2"));
  mgr->check_power_policy();
  EXPECT_EQ(PowerWorking, state("n2"));
  EXPECT_EQ(0, pm.policy_chk_nodes.size());  // examined and taken off all the same
  pm._s3_support = false;
  host.clock = start + 10 * 60;
  mgr->switchPowerStateNodes({"n2"});
  EXPECT_EQ(PowerWorking, state("n2"));
}

// Nodes that are switched off while suspended are woken together in one run, whether they came
// from a window or from "all". The manager does not wait for them here, so they are left and
// reported as unknown (128).
TEST_F(PolicyFlowTest, ReconfigurationMovesNodesAndWakesThoseSwitchedOff) {
  mgr->loopMachineGroups();
  node("n1", PowerAutoS3);
  node("n3", PowerAutoS3);
  host.policy["n1"] = "off";
  host.policy["n2"] = "30 1 * * * 10";  // a schedule no policy has
  host.policy["n3"] = "off";           // was "all"
  mgr->powerReconfig();
  EXPECT_EQ(nullptr, mgr->power_policies.findMachinePMO("n1"));
  PolicyRef p = mgr->power_policies.findMachinePMO("n2");
  ASSERT_NE(nullptr, p);
  EXPECT_EQ("30 1 * * * 10", p->policy());
  EXPECT_EQ(POWER_BY_RECONFIG | POWER_CRT_TIMER, p->power_flag);
  EXPECT_EQ(PowerUnknown, state("n1"));
  EXPECT_EQ(PowerUnknown, state("n3"));
  EXPECT_TRUE(mgr->allNodes().empty());
  EXPECT_EQ((std::vector<std::string>{"/opt/p/rpower n1,n3 wake -w 120"}), runner.runs);
  EXPECT_EQ((std::vector<std::string>{"n1=128 n3=128"}), host.reports);
  // Just the new policy of n2 gets a queue entry; the old 22:00 policy has lost both its nodes.
  EXPECT_EQ(1u, phases().size());
  mgr->powerReconfig();  // no second first entry
  EXPECT_EQ(1u, phases().size());
  EXPECT_EQ(2u, mgr->power_policies.size());  // the emptied policy stays
}

// At equal times the 30-minute policy goes ahead of the 60-minute one although it was queued
// second. Both starts are processed, but a policy without nodes queues no end, so the queue runs
// empty.
TEST_F(PolicyFlowTest, EqualTimesGoShorterFirstAndEmptyPoliciesEndTheirChain) {
  PolicyRef a = std::make_shared<PowerPolicyManager>("0 22 * * * 60", kMonday);
  PolicyRef b = std::make_shared<PowerPolicyManager>("0 22 * * * 30", kMonday);
  mgr->policy_queue.enqueue({a, kMonday + 10, POWER_POLICY_START});
  mgr->policy_queue.enqueue({b, kMonday + 10, POWER_POLICY_START});
  auto e = mgr->policy_queue.entries();
  EXPECT_EQ(b, e[0].power_mgm);
  host.clock = kMonday + 10;
  EXPECT_EQ(2, mgr->policy_queue.runDue());
  EXPECT_EQ(0u, mgr->policy_queue.size());  // no nodes: no follow-up
}

}  // namespace
