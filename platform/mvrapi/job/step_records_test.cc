// The records a step carries (step variables, nodes, tasks and their
// instances, requirements, network usages, per-machine and scale-across
// status) cross a stream whole, and malformed or oversized ones fail the
// step instead of being half kept.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/job/job.h"
#include "lib/job/mv_cluster_attribute.h"
#include "lib/job/mv_mcluster.h"
#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/attributed_set.h"
#include "lib/util/datum.h"
#include "lib/util/printer.h"
#include "testing/decode_written.h"

namespace {

// A null result means the record did not survive the trip. The tests of limits on counts use it
// that way, so they need no decoding of their own.
Element* roundTrip(Element* e) { return testing_support::roundTrip(e); }

MvResourceReq* req(const char* name, uint64_t amount) { return new MvResourceReq(string(name), amount); }

// A parallel step on two machines with one node, a master task and a
// worker task of two instances.
Step* richStep() {
  // The step is returned without a reference taken here. A caller either takes one with get_ref
  // and drops it with rel_ref, or hands the step to a job's step list.
  Step* s = new Step("sched.4.0");
  s->mode(Step::MODE_PARALLEL);
  s->state(Step::STATE_RUNNING);
  s->dependency("step0 == 0");
  s->fanOut(3);
  s->sharing(Step::NOT_SHARED);
  StepVars* v = new StepVars();
  v->flags = STEPVARS_FLAG_RESTART | STEPVARS_FLAG_SCALE_ACROSS;
  v->iwd = "/home/alice";
  v->environment.insert("A=1");
  v->environment.insert("B=2");
  // Hard and soft differ, so a trip that swapped the pair would show. LIMIT_CPU is deliberately
  // given no value, because the reader checks that an unset limit still comes back as -1.
  v->limit(StepVars::LIMIT_WALL_CLOCK).hard = 3600;
  v->limit(StepVars::LIMIT_WALL_CLOCK).soft = 1800;
  v->limit(StepVars::LIMIT_RSS).hard = 1 << 30;
  s->stepVars(v);

  Node* n = new Node();
  n->name("n0");
  n->minInstances(2);
  n->maxInstances(4);
  n->requirements("(Arch == \"x86_64\")");
  // The two CPUs count once in the step's total, although minInstances is 2: the expected sum is 1
  // from the step plus 2 from here, which is 3.
  n->resourceReqs().add(req("ConsumableCpus", 2));
  Task* master = new Task();
  master->parallelType(Task::TASK_MASTER);
  master->taskVars().executable = "/bin/mpirun";
  Task* worker = new Task();
  worker->taskVars().executable = "/bin/a.out";
  // This amount is per task instance. With the two instances added below, the step's total for it
  // must be 2 << 20.
  worker->resourceReqs().add(req("ConsumableMemory", 1 << 20));
  for (int i = 0; i < 2; ++i) {
    TaskInstance* ti = new TaskInstance();
    ti->id(i);
    ti->stateName("Running");
    ti->machineName(i == 0 ? "node1" : "node2");
    // One instance gets a range and the other two separate CPUs, so both forms of the list are
    // carried. EXPECT is used because an ASSERT would not compile in a function that returns a
    // value.
    EXPECT_EQ(1, parse_cpu_list(i == 0 ? "0-3" : "4+6", ti->cpuUsage()));
    worker->taskInstances().add(ti);
  }
  n->taskList().add(master);
  n->taskList().add(worker);
  for (const char* m : {"node1", "node2"}) {
    // The usage is stored under the short machine name. The reader later looks it up as
    // "node2.cl.net", so the lookup has to match across the domain part.
    NodeMachineUsage* u = new NodeMachineUsage(m);
    CpuUsage* cu = new CpuUsage();
    parse_cpu_list("0-1", *cu);
    u->addCpuUsage(cu);
    n->machineUsages().add(u);
  }
  s->nodeList().add(n);
  s->resourceReqs().add(req("ConsumableCpus", 1));
  MvNetworkUsage* nu = new MvNetworkUsage();
  // The id needs 40 bits, so cutting it to 32 on the way would change it. The windows and the
  // adapter memory below sit at or near the top of 16 and 32 unsigned bits for the same reason.
  nu->setNetworkId(0xfedcba9876ULL);
  nu->setInstances(2);
  nu->setProtocols("MPI");
  nu->setUS(true);
  nu->setNumberOfWindows(65535);
  nu->setAdapterMemory(0xfffffff0u);
  nu->endPoints(4);
  s->networkUsages().add(nu);
  AdapterReq* a = new AdapterReq();
  // Only the name, the protocol and the two rcxt numbers are set. The "shared", "LOW" and
  // "instances=1" in the text expected later are therefore defaults that must survive as well.
  a->name("sn_all");
  a->comm("MPI");
  a->rcxtBlocks(3);
  a->rcxtExtra(1);
  s->adapterReqs().add(a);
  s->setMachineStatus("node1", "RUNNING");
  s->setMachineStatus("node2", "SOME_RUNNING");
  // Names and states are parallel: entry i of one belongs to entry i of the other. Two empty
  // vectors give a cluster with no machines, which must still arrive as a cluster and not vanish.
  Vector<string> names, states;
  names.insert("far1");
  states.insert("RUNNING");
  s->addScaleAcrossCluster("remote", names, states);
  s->addScaleAcrossCluster("silent", Vector<string>(), Vector<string>());
  return s;
}

class StepRecordsTest : public ::testing::Test {
 protected:
  // This runs before each test in the fixture, so the registration is repeated within one process
  // and has to tolerate that.
  void SetUp() override { register_job_allocators(); }
};

TEST_F(StepRecordsTest, EveryRecordOfAStepTravels) {
  Step* s = richStep();
  // The original and the decoded copy each get a reference of their own. The two rel_ref calls at
  // the end balance them, and neither object may be used after that.
  s->get_ref("test");
  Element* e = roundTrip(s);
  ASSERT_NE(nullptr, e);
  Step* got = static_cast<Step*>(e);
  got->get_ref("test");

  EXPECT_EQ(Step::MODE_PARALLEL, got->mode());
  EXPECT_EQ(string("step0 == 0"), got->dependency());
  EXPECT_EQ(3, got->fanOut());
  EXPECT_EQ(Step::NOT_SHARED, got->sharing());
  ASSERT_NE(nullptr, got->stepVars());
  EXPECT_EQ(1, got->scaleAcross());
  EXPECT_EQ(string("/home/alice"), got->stepVars()->iwd);
  // The size is asserted before the index is used, so a short list ends the test here instead of
  // reading past its end.
  ASSERT_EQ(2, got->stepVars()->environment.size());
  EXPECT_EQ(string("B=2"), got->stepVars()->environment[1]);
  EXPECT_EQ(3600, got->stepVars()->limit(StepVars::LIMIT_WALL_CLOCK).hard);
  EXPECT_EQ(1800, got->stepVars()->limit(StepVars::LIMIT_WALL_CLOCK).soft);
  EXPECT_EQ(-1, got->stepVars()->limit(StepVars::LIMIT_CPU).hard);

  Node* n = got->getFirstNode();
  ASSERT_NE(nullptr, n);
  EXPECT_EQ(string("n0"), n->name());
  EXPECT_EQ(4, n->maxInstances());
  // This one cursor serves the resource, network usage and adapter lookups in turn. It is not
  // reset between them because each lookup starts again with a getFirst call.
  int c = 0;
  ASSERT_NE(nullptr, n->getFirstResourceReq(c));
  EXPECT_EQ(2u, n->getFirstResourceReq(c)->amount());
  ASSERT_EQ(2, n->taskList().size());
  EXPECT_EQ(Task::TASK_MASTER, got->masterTask()->parallelType());
  Task* worker = got->getAnyNonMasterTask();
  ASSERT_NE(nullptr, worker);
  EXPECT_EQ(string("/bin/a.out"), worker->taskVars().executable);
  ASSERT_EQ(2, worker->taskInstances().size());
  // Position 1 is the second instance added, so this also checks that the instances keep their
  // order and that each keeps its own machine and CPUs.
  TaskInstance* ti = worker->taskInstances().at(1);
  EXPECT_EQ(string("node2"), ti->machineName());
  EXPECT_EQ(string("4+6"), static_cast<string>(ti->cpuUsage()));
  NodeMachineUsage* u = n->machineUsage("node2.cl.net");
  ASSERT_NE(nullptr, u);
  ASSERT_EQ(1, u->cpuUsageCount());
  EXPECT_EQ(string("0-1"), static_cast<string>(*u->cpuUsage(0)));

  MvNetworkUsage* nu = got->getFirstNetworkUsage(c);
  ASSERT_NE(nullptr, nu);
  EXPECT_EQ(0xfedcba9876ULL, nu->getNetworkId());
  EXPECT_EQ(65535, nu->getNumberOfWindows());
  EXPECT_EQ(0xfffffff0u, nu->getAdapterMemory());
  EXPECT_TRUE(nu->isUS());
  EXPECT_EQ(4, nu->endPoints());
  AdapterReq* a = got->getFirstAdapterReq(c);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(string("(sn_all,MPI,shared,LOW,instances=1)"), a->format());
  EXPECT_EQ(1, a->rcxtExtra());

  // ConsumableCpus: the step's 1 plus the node's 2.
  EXPECT_EQ(3u, got->accountingTotalConsumableUsed("ConsumableCpus"));
  // ConsumableMemory: 1 MiB for each of the worker's two instances.
  EXPECT_EQ(2u << 20, got->accountingTotalConsumableUsed("ConsumableMemory"));

  ASSERT_NE(nullptr, got->machineStatus("node1"));
  // The status was stored for "node1". Finding it as "NODE1.cl.net" shows that the lookup ignores
  // both case and domain, while the unknown node3 gives null.
  EXPECT_EQ(string("RUNNING"), got->machineStatus("NODE1.cl.net")->stateName());
  EXPECT_EQ(string("SOME_RUNNING"), got->machineStatus("node2")->stateName());
  EXPECT_EQ(nullptr, got->machineStatus("node3"));

  // Clusters and their attributes are walked with two separate cursors. Both must be advanced
  // together, or a cluster would be paired with the machine states of another.
  int cc = 0, ac = 0;
  MvMCluster* cl = got->getFirstScaleAcrossCluster(cc);
  MvClusterAttribute* attr = got->getFirstScaleAcrossClusterAttribute(ac);
  ASSERT_NE(nullptr, cl);
  ASSERT_NE(nullptr, attr);
  EXPECT_EQ(string("remote"), cl->get_name());
  ASSERT_EQ(1, attr->machineSet().size());
  MvClusterAttribute::MachineStatusSet::cursor_t mc = nullptr;
  MvMachine* far = attr->machineSet().next(mc);
  ASSERT_NE(nullptr, far);
  // The set holds the machine and its state as a pair, so the state is asked for through the
  // machine that the cursor returned.
  EXPECT_EQ(string("RUNNING"), attr->machineSet().attribute(*far)->stateName());
  cl = got->getNextScaleAcrossCluster(cc);
  attr = got->getNextScaleAcrossClusterAttribute(ac);
  ASSERT_NE(nullptr, cl);
  EXPECT_EQ(string("silent"), cl->get_name());
  EXPECT_EQ(0, attr->machineSet().size());
  // After the two clusters the walk ends with null, which also shows that the cluster without
  // machines did not produce an extra entry.
  EXPECT_EQ(nullptr, got->getNextScaleAcrossCluster(cc));

  got->rel_ref("test");
  s->rel_ref("test");
}

// Bytes of a step with one item of kind 'item' carrying 'value'.
datum stepWith(int item, Element* value) {
  datum bytes;
  MvStream out(bytes, XDR_ENCODE);
  out.encode();
  Step kind_of;
  // The kind is asked of a throwaway step instead of being written as a number, so these bytes
  // follow the class if its kind changes.
  int kind = kind_of.wire_kind();
  int tag = item;
  int end = 0;
  EXPECT_TRUE(out.route(kind) && out.route(tag) && out.route(value) && out.route(end));
  Element::discard(value);
  // The words written so far may still sit in the stream's buffer. Without the flush the returned
  // datum could be incomplete, and a decoding failure would then prove nothing about the item.
  EXPECT_EQ(1, xdrbuf_flush(out));
  return bytes;
}

StringListElement* list(std::vector<const char*> texts) {
  StringListElement* l = new StringListElement();
  for (const char* t : texts) l->values.push_back(string(t));
  return l;
}

TEST_F(StepRecordsTest, MalformedRecordsFailTheStep) {
  // Each element in the table is allocated once and released by stepWith, so a row can be used for
  // one encoding only. A status list is flat pairs of machine and state, so three texts leave
  // node2 without a state. A scale-across list is one cluster name followed by such pairs, which
  // makes valid lengths 1, 3, 5 and so on; 0 and 2 are refused.
  struct Case {
    const char* what;
    int item;
    Element* value;
  } cases[] = {
      {"status list of odd length", MV_VarStepMachineStatus, list({"node1", "RUNNING", "node2"})},
      {"scale-across list without a cluster", MV_VarStepScaleAcross, list({})},
      {"scale-across list of even length", MV_VarStepScaleAcross, list({"c", "m"})},
      {"a node item holding a task", MV_VarStepNode, new Task()},
      {"a requirement item holding text", MV_VarStepResourceReq, Element::allocate_string("ConsumableCpus")},
      {"step variables of the wrong kind", MV_VarStepVars, new Node()},
      {"fan-out as text", MV_VarStepFanOut, Element::allocate_string("3")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    datum bytes = stepWith(k.item, k.value);
    MvStream in(bytes, XDR_DECODE);
    in.decode();
    Element* got = nullptr;
    // Refusal may show either as a failed call or as no element. The check fails only if the call
    // succeeds and also yields an object.
    EXPECT_FALSE(Element::route_decode(in, got) && got != nullptr);
    free(bytes.dptr);
  }
}

TEST_F(StepRecordsTest, PlacementPreemptionAndEnergyFiguresTravel) {
  Step* s = new Step("sched.9.0");
  s->get_ref("test");
  Step::Settings& set = s->editSettings();
  set.rset_type = 2;  // user defined
  set.rset_name = "myset";
  set.mcm_memory = MCM_MEMORY_PREFERRED;
  set.mcm_adapter = MCM_ADAPTER_REQUIRED;
  set.mcm_tasks = MCM_TASKS_SPREAD;
  // Kind and count are two separate items on the stream and become one text afterwards: the CPU
  // kind with a count of 4 reads as "cpu(4)".
  set.task_affinity_kind = TASK_AFFINITY_CPU;
  set.task_affinity_count = 4;
  set.energy_flags = STEP_ENERGY_DATA | STEP_ENERGY_NO_ESTIMATE;
  set.power_policy_tag = "eco";
  set.cpu_frequency = 2100000;
  set.perf_degradation = 3;
  set.energy_saving = 12;
  set.estimated_time = 600;
  // This value is a sum of powers of two and so is exact in binary. A difference after the trip
  // would be damage, not rounding.
  set.estimated_power = 87.5;
  set.preempt_id = "sched.3.0";
  set.checkpointing = 1;
  // The two counts differ so that their order can be checked at index 1. The wait list below is
  // checked in the same way.
  s->addIslandCount(2);
  s->addIslandCount(3);
  s->preemptWaitList().insert("sched.1.0");
  s->preemptWaitList().insert("sched.2.0");
  Element* e = roundTrip(s);
  ASSERT_NE(nullptr, e);
  Step* got = static_cast<Step*>(e);
  got->get_ref("test");
  const Step::Settings& g = got->settings();
  EXPECT_EQ(2, g.rset_type);
  EXPECT_EQ(string("myset"), g.rset_name);
  EXPECT_EQ(MCM_MEMORY_PREFERRED, g.mcm_memory);
  EXPECT_EQ(MCM_ADAPTER_REQUIRED, g.mcm_adapter);
  EXPECT_EQ(MCM_TASKS_SPREAD, g.mcm_tasks);
  EXPECT_EQ(string("cpu(4)"), got->taskAffinityText());
  EXPECT_EQ(STEP_ENERGY_DATA | STEP_ENERGY_NO_ESTIMATE, g.energy_flags);
  EXPECT_EQ(string("eco"), g.power_policy_tag);
  EXPECT_EQ(2100000, g.cpu_frequency);
  EXPECT_EQ(3, g.perf_degradation);
  EXPECT_EQ(12, g.energy_saving);
  EXPECT_EQ(600, g.estimated_time);
  EXPECT_DOUBLE_EQ(87.5, g.estimated_power);
  EXPECT_EQ(string("sched.3.0"), g.preempt_id);
  EXPECT_EQ(1, g.checkpointing);
  ASSERT_EQ(2, got->islandCounts().size());
  EXPECT_EQ(3, got->islandCounts()[1]);
  ASSERT_EQ(2, got->preemptWaitList().size());
  EXPECT_EQ(string("sched.2.0"), got->preemptWaitList()[1]);
  got->rel_ref("test");
  s->rel_ref("test");

  // A step that sets none of them reads the defaults.
  Step plain("sched.9.1");
  // The default 3 is also the highest type that decoding takes, since the range test below sends 4
  // and expects a refusal.
  EXPECT_EQ(3, plain.settings().rset_type);  // RSET_NONE
  EXPECT_EQ(string(), plain.taskAffinityText());
  EXPECT_EQ(0, plain.islandCounts().size());
}

TEST_F(StepRecordsTest, PlacementAndEnergyValuesOutsideTheirRangeFailTheStep) {
  StringListElement* too_long = new StringListElement();
  // The list is exactly one entry longer than the limit, so an off-by-one in the bound would let
  // it through.
  for (int i = 0; i < MV_MAX_STEP_PREEMPT_WAIT + 1; ++i) too_long->values.push_back(string("s"));
  // The rows fail for two different reasons: a value just outside its range, such as 4 or -1 for
  // the resource set type, or an element of the wrong kind. An estimated power sent as the integer
  // 10 is refused although 10 would be a valid figure, so integers are not converted for it.
  struct Case {
    const char* what;
    int item;
    Element* value;
  } cases[] = {
      {"resource set type beyond the types", MV_VarStepRSetType, Element::allocate_int(4)},
      {"negative resource set type", MV_VarStepRSetType, Element::allocate_int(-1)},
      {"memory affinity beyond the options", MV_VarStepMcmMemory, Element::allocate_int(3)},
      {"task placement beyond the options", MV_VarStepMcmTasks, Element::allocate_int(2)},
      {"task affinity kind beyond the kinds", MV_VarStepTaskAffinityKind, Element::allocate_int(3)},
      {"negative task affinity count", MV_VarStepTaskAffinityCount, Element::allocate_int(-2)},
      {"unknown energy indicator bit", MV_VarStepEnergyFlags, Element::allocate_int(4)},
      {"negative estimated time", MV_VarStepEstimatedTime, Element::allocate_int(-1)},
      {"estimated power as an integer", MV_VarStepEstimatedPower, Element::allocate_int(10)},
      {"negative estimated power", MV_VarStepEstimatedPower, Element::allocate_float(-1.0)},
      {"preemption id as an integer", MV_VarStepPreemptId, Element::allocate_int(7)},
      {"negative island count", MV_VarStepIslandCount, Element::allocate_int(-1)},
      {"island count as text", MV_VarStepIslandCount, Element::allocate_string("2")},
      {"preempt wait list as text", MV_VarStepPreemptWait, Element::allocate_string("s")},
      {"preempt wait list too long", MV_VarStepPreemptWait, too_long},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    datum bytes = stepWith(k.item, k.value);
    MvStream in(bytes, XDR_DECODE);
    in.decode();
    Element* got = nullptr;
    EXPECT_FALSE(Element::route_decode(in, got) && got != nullptr);
    free(bytes.dptr);
  }

  // More island counts than a step takes.
  Step* s = new Step("sched.9.2");
  s->get_ref("test");
  // The <= makes the loop add one count more than the limit. Adding them is not what is expected
  // to fail; the excess shows as a null result of the round trip.
  for (int i = 0; i <= MV_MAX_STEP_ISLAND_COUNTS; ++i) s->addIslandCount(1);
  EXPECT_EQ(nullptr, roundTrip(s));
  s->rel_ref("test");
}

TEST_F(StepRecordsTest, ValuesOutsideTheirWidthFailTheRecord) {
  struct Case {
    const char* what;
    int item;
    // The value is sent as a 64-bit integer whatever the width of its field. That is how 65536 can
    // reach a 16-bit field at all, where the decoder must refuse it instead of cutting it down to
    // 0.
    int64_t value;
    bool kept;
  } cases[] = {
      {"instances at the top", MV_VarNetworkUsageInstances, 65535, true},
      {"instances beyond 16 bits", MV_VarNetworkUsageInstances, 65536, false},
      {"negative windows", MV_VarNetworkUsageWindows, -1, false},
      {"adapter memory at the top", MV_VarNetworkUsageAdapterMemory, 0xffffffffLL, true},
      {"adapter memory beyond 32 bits", MV_VarNetworkUsageAdapterMemory, 0x100000000LL, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The lambda writes the raw record itself, because the setters of the class take values of the
    // field's own width. It holds k by reference, which is valid since it is used within this one
    // call.
    Element* got = testing_support::decodeWritten([&k](MvStream& out) {
      int kind = MvNetworkUsage().wire_kind();
      int tag = k.item;
      Element* v = Element::allocate_int64(k.value);
      int end = 0;
      bool ok = out.route(kind) && out.route(tag) && out.route(v) && out.route(end);
      // The element is released whether or not the writes succeeded, so the result is kept in ok
      // first.
      Element::discard(v);
      return ok;
    });
    EXPECT_EQ(k.kept, got != nullptr);
    if (got != nullptr) Element::discard(got);
  }
}

TEST_F(StepRecordsTest, CpuListTexts) {
  // An empty text is valid and means no CPUs. Neighbouring numbers are joined on output, so
  // "1+2+3" comes back as "1-3", while "0-3+8" keeps its gap. Reversed ranges, a dangling sign,
  // letters, a comma and numbers that are too large are refused.
  struct Case {
    const char* text;
    int ok;
    const char* back;
  } cases[] = {
      {"", 1, ""},          {"0-3+8", 1, "0-3+8"}, {"5", 1, "5"},     {"1+2+3", 1, "1-3"},
      {"3-1", 0, ""},       {"0-", 0, ""},         {"1+", 0, ""},     {"a", 0, ""},
      {"0-5000", 0, ""},    {"2000000", 0, ""},    {"1,2", 0, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    CpuUsage u;
    EXPECT_EQ(k.ok, parse_cpu_list(string(k.text), u));
    // The text is compared only for accepted lists. What a refused list leaves in u is not
    // promised here.
    if (k.ok) {
      EXPECT_EQ(string(k.back), static_cast<string>(u));
    }
  }
}

TEST_F(StepRecordsTest, RequirementFormsAndByteSizes) {
  // The unit comes from the requirement's name, matched without regard to case, while the name is
  // printed as it was given: "consumablememory" with 1536 gives 1536 / 1024 = 1.5K. Other names,
  // such as LicenseA, print the plain number up to the largest 64-bit value.
  struct Case {
    const char* name;
    uint64_t amount;
    const char* text;
  } cases[] = {
      {"ConsumableCpus", 4, " ConsumableCpus(4)"},
      {"ConsumableMemory", 512, " ConsumableMemory(512b)"},
      {"consumablememory", 1536, " consumablememory(1.5K)"},
      {"ConsumableVirtualMemory", 2ULL << 30, " ConsumableVirtualMemory(2G)"},
      {"ConsumableLargePageMemory", 3ULL << 20, " ConsumableLargePageMemory(3M)"},
      {"LicenseA", 18446744073709551615ULL, " LicenseA(18446744073709551615)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MvResourceReq r{string(k.name), k.amount};
    string out;
    // The same text is expected from format's return value; its leading space belongs to it.
    EXPECT_EQ(string(k.text), r.format(out));
  }
  EXPECT_EQ(string("0b"), AbbreviatedByteFormat3(0));
  EXPECT_EQ(string("1023b"), AbbreviatedByteFormat3(1023));
  EXPECT_EQ(string("1K"), AbbreviatedByteFormat3(1024));
  // 1394606 / 1048576 is about 1.3299999, so the second decimal must be rounded and not cut off,
  // which would give 1.32.
  EXPECT_EQ(string("1.33M"), AbbreviatedByteFormat3(1394606));
  // The largest 64-bit value is one byte short of 16 times 2^60, and rounding takes it to 16. The
  // scaling must get there without overflowing.
  EXPECT_EQ(string("16E"), AbbreviatedByteFormat3(18446744073709551615ULL));
}

TEST_F(StepRecordsTest, SoftLimitsFollowTheirHardLimits) {
  // A soft limit above its hard limit is brought down to it, so 100 and 200 show 100. A value of
  // -1 acts as unlimited: with a hard limit of 100 it becomes 100, and under a hard limit of -1 a
  // soft limit of 50 stays as it is.
  struct Case {
    int64_t hard, soft, shown;
  } cases[] = {
      {100, 50, 50}, {100, 200, 100}, {100, -1, 100}, {-1, 50, 50}, {-1, -1, -1},
  };
  for (const Case& k : cases) {
    // The sum labels a row with one number, for example 100050 for a hard limit of 100 and a soft
    // limit of 50. It differs for each row of the table.
    SCOPED_TRACE(k.hard * 1000 + k.soft);
    int64_t h = k.hard, s = k.soft;
    AdjustSoftLimit64(&h, &s);
    EXPECT_EQ(k.shown, s);
    // Both limits are passed by pointer, but only the soft one may change.
    EXPECT_EQ(k.hard, h);
    // The table's values fit in an int, so the 32-bit variant is held to the same results.
    int h32 = static_cast<int>(k.hard), s32 = static_cast<int>(k.soft);
    AdjustSoftLimit32(&h32, &s32);
    EXPECT_EQ(k.shown, s32);
  }
}

}  // namespace

namespace {

// Every cut of a whole job's bytes, and every byte of it turned over, is
// read without a crash or a leak (the sanitizer runs see to the latter);
// the whole bytes give the job back.
TEST_F(StepRecordsTest, CutAndCorruptedJobsAreReadSafely) {
  Job* job = new Job("sched.4");
  job->get_ref("test");
  // The step list is given the only handle on this step. The test keeps no reference to it and
  // releases just the job.
  job->stepList().addStep(richStep());
  datum bytes;
  {
    MvStream out(bytes, XDR_ENCODE);
    out.encode();
    // The stream's route takes its argument by reference, so the job has to go through a variable
    // of the base pointer type.
    Element* e = job;
    ASSERT_TRUE(out.route(e));
    ASSERT_EQ(1, xdrbuf_flush(out));
  }
  // The bytes are copied into a vector so that the encoder's buffer can be freed at once and each
  // trial below can work on its own altered copy.
  std::vector<unsigned char> whole(static_cast<unsigned char*>(static_cast<void*>(bytes.dptr)),
                                   static_cast<unsigned char*>(static_cast<void*>(bytes.dptr)) + bytes.dsize);
  free(bytes.dptr);
  // The vector is taken by value because the stream gets a writable pointer into it. The copy
  // lives until the lambda returns, which is longer than the stream needs it.
  auto decode = [](std::vector<unsigned char> b) {
    datum in;
    in.dptr = reinterpret_cast<char*>(b.data());
    in.dsize = static_cast<int>(b.size());
    MvStream s(in, XDR_DECODE);
    s.decode();
    Element* e = nullptr;
    bool ok = Element::route_decode(s, e) && e != nullptr;
    // A failed decode may still have handed back an element, so the release depends on the pointer
    // and not on the result.
    if (e != nullptr) Element::discard(e);
    return ok;
  };
  EXPECT_TRUE(decode(whole));
  // The cuts fall on the 4-byte units of XDR: 0, 4, 8 and so on, starting with empty input. n
  // stays below the full size, so each piece lacks its end and must be refused.
  for (size_t n = 0; n < whole.size(); n += 4) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(decode(std::vector<unsigned char>(whole.begin(), whole.begin() + n)));
  }
  for (size_t i = 0; i < whole.size(); ++i) {
    // Starting again from the whole bytes keeps the damage to one position per trial.
    std::vector<unsigned char> b = whole;
    b[i] ^= 0xff;
    // The result is not checked. A changed byte inside a text or a number can still give a
    // well-formed job, so only surviving the decode is required.
    decode(b);
  }
  job->rel_ref("test");
}

}  // namespace

namespace {

// A node whose tasks hold more instances together than one task may is
// refused on decoding, however they are spread over its tasks.
TEST_F(StepRecordsTest, InstancesOverAllTasksOfANodeAreBounded) {
  // With an even limit the first row holds exactly the limit over both tasks and the second holds
  // two more. With an odd one the integer division gives one below and one above. No single task
  // exceeds the limit in the second row, so only a count over the whole node can refuse it.
  struct Case {
    int tasks;
    int per_task;
    bool kept;
  } cases[] = {
      {2, MV_MAX_TASK_INSTANCES / 2, true},
      {2, MV_MAX_TASK_INSTANCES / 2 + 1, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.per_task);
    Node* n = new Node();
    n->get_ref("test");
    for (int t = 0; t < k.tasks; ++t) {
      Task* task = new Task();
      for (int i = 0; i < k.per_task; ++i) task->taskInstances().add(new TaskInstance());
      n->taskList().add(task);
    }
    Element* got = roundTrip(n);
    EXPECT_EQ(k.kept, got != nullptr);
    if (got != nullptr) Element::discard(got);
    n->rel_ref("test");
  }
}

}  // namespace

namespace {

// Bytes of step variables carrying 'items' (item number and element each).
datum stepVarsWith(const std::vector<std::pair<int, Element*>>& items) {
  datum bytes;
  MvStream out(bytes, XDR_ENCODE);
  out.encode();
  StepVars kind_of;
  int kind = kind_of.wire_kind();
  EXPECT_TRUE(out.route(kind));
  for (const auto& it : items) {
    int tag = it.first;
    Element* value = it.second;
    EXPECT_TRUE(out.route(tag) && out.route(value));
    Element::discard(value);
  }
  int end = 0;
  EXPECT_TRUE(out.route(end));
  EXPECT_EQ(1, xdrbuf_flush(out));
  return bytes;
}

// Plain fields are read into place whatever their position; a value sent
// in another kind that converts is still taken, one that does not fails
// the record, and an item that is not theirs is read past.
TEST_F(StepRecordsTest, StepVariablesReadEachFieldOfEveryKind) {
  // Each limit uses two neighbouring item numbers, the hard one first. Limit 0 has origin + 1 and
  // origin + 2, limit 1 has origin + 3 and origin + 4, and so on.
  const int wall_hard = MV_VarStepVarsLimitORIGIN + 1 + 2 * StepVars::LIMIT_WALL_CLOCK;
  const int rss_soft = MV_VarStepVarsLimitORIGIN + 2 + 2 * StepVars::LIMIT_RSS;
  // The fan-out belongs to a step and not to step variables, so it must be skipped without
  // upsetting the image size that follows it. One limit is sent as a 64-bit integer and the other
  // as an int, and both must be taken.
  datum bytes = stepVarsWith({
      {MV_VarStepVarsVelkorJobId, Element::allocate_string("v-1")},
      {MV_VarStepVarsIwd, Element::allocate_string("/home/bob")},
      {MV_VarStepFanOut, Element::allocate_int(9)},
      {MV_VarStepVarsImageSize, Element::allocate_int64(int64_t(1) << 40)},
      {MV_VarStepVarsFlags, Element::allocate_int64(7)},
      {wall_hard, Element::allocate_int64(7200)},
      {rss_soft, Element::allocate_int(4096)},
      {MV_VarStepVarsEnvironment, list({"X=1"})},
      {MV_VarStepVarsHold, Element::allocate_int(2)},
  });
  MvStream in(bytes, XDR_DECODE);
  in.decode();
  Element* e = nullptr;
  ASSERT_TRUE(Element::route_decode(in, e));
  // The bytes are freed before the values are checked, so a field that still pointed into the
  // input would show up in a run with a memory checker.
  free(bytes.dptr);
  // The cast checks the type at run time, so an object of another kind gives null and stops the
  // test at the next line.
  StepVars* v = dynamic_cast<StepVars*>(e);
  ASSERT_NE(nullptr, v);
  v->get_ref("test");
  EXPECT_EQ(string("v-1"), v->velkor_job_id);
  EXPECT_EQ(string("/home/bob"), v->iwd);
  EXPECT_EQ(int64_t(1) << 40, v->image_size);
  EXPECT_EQ(7, v->flags);
  EXPECT_EQ(7200, v->limit(StepVars::LIMIT_WALL_CLOCK).hard);
  EXPECT_EQ(4096, v->limit(StepVars::LIMIT_RSS).soft);
  // Only the soft RSS limit was sent. Its hard partner has an item number of its own and must stay
  // at the default.
  EXPECT_EQ(-1, v->limit(StepVars::LIMIT_RSS).hard);
  ASSERT_EQ(1, v->environment.size());
  EXPECT_EQ(2, v->hold);
  EXPECT_EQ(2, v->checkpoint);  // not sent: the default
  v->rel_ref("test");

  // A number may change its width on the way, but no conversion is made between text and number,
  // not even for the text "2", which would read as a valid hold value.
  struct Case {
    const char* what;
    int item;
    Element* value;
  } bad[] = {
      {"a text field sent as a number", MV_VarStepVarsIwd, Element::allocate_int(3)},
      {"a number field sent as text", MV_VarStepVarsHold, Element::allocate_string("2")},
      {"a 64-bit field sent as text", MV_VarStepVarsImageSize, Element::allocate_string("1")},
  };
  for (const Case& k : bad) {
    SCOPED_TRACE(k.what);
    // A valid field comes first, so the failure happens when part of the record has already been
    // filled in.
    datum b = stepVarsWith({{MV_VarStepVarsOut, Element::allocate_string("o")}, {k.item, k.value}});
    MvStream bin(b, XDR_DECODE);
    bin.decode();
    Element* got = nullptr;
    EXPECT_FALSE(Element::route_decode(bin, got) && got != nullptr);
    free(b.dptr);
  }
}

// The item numbers of a record's plain fields, in their order.
struct FieldSpecs {
  std::vector<MV_Specification> all;
  // The overloads ignore the field itself and note only its number. A non-const reference takes no
  // conversion from another arithmetic type, so each type of field that visitFields passes needs
  // its own overload here.
  void operator()(MV_Specification s, string&) { all.push_back(s); }
  void operator()(MV_Specification s, int&) { all.push_back(s); }
  void operator()(MV_Specification s, int64_t&) { all.push_back(s); }
  void operator()(MV_Specification s, double&) { all.push_back(s); }
  void operator()(MV_Specification s, uint64_t&) { all.push_back(s); }
  void operator()(MV_Specification s, U16Field) { all.push_back(s); }
  void operator()(MV_Specification s, U32Field) { all.push_back(s); }
};

// The record's fields written by encodeFields and, item by item, as their
// elements, after 'prefix' words, so that the record crosses the end of
// the stream's buffer at each place: the same bytes, record marks and all.
template <class R>
void expectFieldsWrittenAsElements(R& r) {
  FieldSpecs specs;
  r.visitFields(specs);
  // Without this, a visitor that was shown no fields would let two empty encodings compare as
  // equal.
  ASSERT_GT(specs.all.size(), 5u);
  // A word is 4 bytes, so these prefixes reach from 2800 bytes to 4092, one word short of 4 KiB.
  // They are closer together near the end, where a tag, a kind and its value can be split from one
  // another.
  for (int prefix : {0, 700, 750, 800, 850, 900, 990, 1001, 1010, 1019, 1023}) {
    SCOPED_TRACE("after " + std::to_string(prefix) + " words");
    datum fast, slow;
    {
      MvStream out(fast, XDR_ENCODE);
      out.encode();
      for (int i = 0; i < prefix; ++i) ASSERT_TRUE(out.route(i));
      ASSERT_EQ(1, job_fields::encodeFields(r, out));
      int end = MV_VarEndOfObject;
      ASSERT_TRUE(out.route(end));
      EXPECT_EQ(1, xdrbuf_flush(out));
    }
    {
      MvStream out(slow, XDR_ENCODE);
      out.encode();
      for (int i = 0; i < prefix; ++i) ASSERT_TRUE(out.route(i));
      for (MV_Specification sp : specs.all) {
        int tag = sp;
        // The element is made for this one field and must be given back after it is written.
        Element* e = job_fields::fetchField(r, sp);
        ASSERT_NE(nullptr, e);
        EXPECT_TRUE(out.route(tag) && out.route(e));
        e->deallocate();
      }
      int end = MV_VarEndOfObject;
      ASSERT_TRUE(out.route(end));
      EXPECT_EQ(1, xdrbuf_flush(out));
    }
    // Equal sizes are asserted first, since the comparison below reads the same number of bytes
    // from both.
    ASSERT_EQ(slow.dsize, fast.dsize);
    EXPECT_EQ(0, memcmp(slow.dptr, fast.dptr, fast.dsize));
    free(fast.dptr);
    free(slow.dptr);
  }
}

// The plain fields are written without elements, in the very bytes their
// elements would give: item number, kind, value, in the fields' order.
TEST_F(StepRecordsTest, PlainFieldsAreWrittenAsTheirElements) {
  StepVars v;
  v.flags = 5;
  v.iwd = "/home/carol";
  // The value is 25769803776, beyond 32 bits, so a writer that used the narrow form would give
  // different bytes.
  v.image_size = int64_t(3) << 33;
  v.limit(StepVars::LIMIT_CPU).soft = 77;
  v.shell = string(std::string(300, 's').c_str());     // a long text
  v.out = string(std::string(5000, 'o').c_str());      // longer than the buffers
  v.err = "e";
  expectFieldsWrittenAsElements(v);
  // One that fits the stream's buffer, written in one piece where the
  // buffer has room for it.
  v.out = "o";
  // The second pass is needed because the 5000-character text of the first one never lets the
  // record fit in one piece. With it shortened, small prefixes leave room and large ones do not,
  // so both ways of writing are taken.
  expectFieldsWrittenAsElements(v);

  MvNetworkUsage n;
  // The value is above the largest signed 32-bit integer, 2147483647, so treating it as signed
  // would change what is written.
  n.setAdapterMemory(4000000000u);
  n.setProtocols("MPI,LAPI");
  expectFieldsWrittenAsElements(n);

  Step::Settings st;
  st.estimated_power = 2.75;
  st.tracker = "trk";
  expectFieldsWrittenAsElements(st);
}

}  // namespace

namespace {

// A step and a job that read every item through an element, as the
// classes did before they read their plain items in place.
class ElementPathStep : public Step {
 public:
  // Naming the base class bypasses Step's own decode. The override is reached through the virtual
  // call made while the items are read, so the rest of Step's reading stays in use.
  int decode(MV_Specification spec, MvStream& s) override { return Context::decode(spec, s); }
};

class ElementPathJob : public Job {
 public:
  int decode(MV_Specification spec, MvStream& s) override { return Context::decode(spec, s); }
};

// A step with a value in every plain item (texts, numbers, times, the
// usage record), settings of each kind, assignments, island counts and the
// lists of machine states and steps to preempt.
Step* everyKindStep() {
  Step* s = new Step("sched.9.1");
  s->name("build");
  s->stepClass("long");
  s->group("devs");
  s->account("acct-7");
  s->comment("a comment");
  s->state(Step::STATE_RUNNING);
  s->previousState(Step::STATE_STARTING);
  s->reportedState(Step::STATE_PENDING);
  s->stateChangeTime(int64_t(1) << 33);
  s->completionDate(1700000000);
  s->completionCode(-3);
  s->eligibilityTime(1699999999);
  s->isDataStaging(1);
  // This follows the completion code and the data staging mark. After the trip the exit code is
  // expected to be -3, the same value as the completion code above.
  s->setExitCodeForDstgSteps();
  s->flags(Step::FLAG_USER_HOLD | Step::FLAG_BULKXFER);
  s->mode(Step::MODE_MPICH);
  s->kind(Step::KIND_INTERACTIVE);
  s->dispatchTime(1700000100);
  s->startCount(4);
  s->usage().ru_utime.tv_sec = 12;
  s->usage().ru_stime.tv_usec = 345;
  // The usage record gets a value beyond 32 bits, a negative one, and times with only the seconds
  // or only the microseconds set, so a narrowed, unsigned or swapped member would be noticed.
  s->usage().ru_maxrss = int64_t(5) << 40;
  s->usage().ru_nivcsw = -1;
  s->dependency("step0 == 0");
  s->fanOut(3);
  s->sharing(Step::NOT_SHARED);
  Step::Settings& st = s->editSettings();
  st.rset_type = 1;
  st.rset_name = "set1";
  st.estimated_power = 123.5;
  st.energy_flags = STEP_ENERGY_DATA;
  st.preempt_id = "p-1";
  Vector<string> names;
  names.insert("node1");
  names.insert("node2");
  s->addAssignment(names);
  // An assignment without machines still counts. The reader expects two assignments, so an empty
  // list must be written as an item and not skipped.
  s->addAssignment(Vector<string>());
  s->addIslandCount(2);
  s->addIslandCount(5);
  s->preemptWaitList().insert("sched.8.0");
  s->setMachineStatus("node1", "RUNNING");
  return s;
}

// The callback returns 1 when its writes succeeded. No kind is written here, so what a context's
// route gives is its items alone. The caller frees the bytes.
datum written(const std::function<int(MvStream&)>& write) {
  datum bytes;
  MvStream out(bytes, XDR_ENCODE);
  out.encode();
  EXPECT_EQ(1, write(out));
  EXPECT_EQ(1, xdrbuf_flush(out));
  return bytes;
}

bool sameBytes(const datum& a, const datum& b) {
  // The sizes are compared first, which keeps memcmp within both buffers.
  return a.dsize == b.dsize && memcmp(a.dptr, b.dptr, a.dsize) == 0;
}

// Item 'spec' as its number and the element fetch() gives.
int writeFetched(MvStream& out, Context& c, MV_Specification spec) {
  int tag = spec;
  Element* e = c.fetch(spec);
  int ok = e != nullptr && out.route(tag) && out.route(e);
  if (e != nullptr) e->deallocate();
  return ok;
}

// Decodes 'bytes' (a context's items, without its kind) into 'into'.
int readInto(const datum& bytes, Context& into) {
  // Only the pointer and the size are copied. The bytes are shared and remain the caller's, which
  // is why the same datum can be read twice below.
  datum copy = bytes;
  MvStream in(copy, XDR_DECODE);
  in.decode();
  return into.route(in);
}

// The step and the job write the bytes their elements gave, and read back
// the same values as through elements.
TEST_F(StepRecordsTest, StepAndJobItemsTravelAsTheirElementsWould) {
  Step* s = everyKindStep();
  s->get_ref("test");
  datum fast = written([&](MvStream& out) { return s->route(out); });
  datum slow = written([&](MvStream& out) -> int {
    // The order of this table is part of the check: the encodings are compared byte for byte, so
    // it has to follow the order in which the step writes its items.
    const MV_Specification plain[] = {
        MV_VarStepId,           MV_VarStepState,      MV_VarStepPreviousState,   MV_VarStepStateChangeTime,
        MV_VarStepReportedState, MV_VarStepCompletionDate, MV_VarStepCompletionCode, MV_VarStepEligibilityTime,
        MV_VarStepExitCode,     MV_VarStepDataStaging, MV_VarStepUsage,           MV_VarStepName,
        MV_VarStepClass,        MV_VarStepGroup,      MV_VarStepAccount,         MV_VarStepComment,
        MV_VarStepFlags,        MV_VarStepMode,       MV_VarStepKind,            MV_VarStepDispatchTime,
        MV_VarStepStartCount};
    for (MV_Specification spec : plain)
      if (!writeFetched(out, *s, spec)) return 0;
    // Each assignment is an item of its own under the same number. The second one has no names and
    // becomes an empty list.
    for (int i = 0; i < s->assignmentCount(); ++i) {
      StringListElement list;
      Vector<string>& names = s->assignmentAt(i)->machine_names;
      for (int j = 0; j < names.size(); ++j) list.values.push_back(names[j]);
      int tag = MV_VarStepAssignment;
      Element* e = &list;
      if (!out.route(tag) || !out.route(e)) return 0;
    }
    // The loop relies on the item numbers from the dependency to the checkpointing setting being
    // consecutive, with fetch giving an element for each. A number put between them that fetch
    // does not serve would end the encoding with 0.
    for (int spec = MV_VarStepDependency; spec <= MV_VarStepCheckpointing; ++spec)
      if (!writeFetched(out, *s, static_cast<MV_Specification>(spec))) return 0;
    StringListElement status;
    status.values = {string("node1"), string("RUNNING")};
    int tag = MV_VarStepMachineStatus;
    Element* e = &status;
    if (!out.route(tag) || !out.route(e)) return 0;
    // Island counts travel as one integer item each, here 2 and then 5, while the wait list below
    // goes as a single list.
    for (int i = 0; i < s->islandCounts().size(); ++i) {
      IntegerElement n(s->islandCounts()[i]);
      tag = MV_VarStepIslandCount;
      e = &n;
      if (!out.route(tag) || !out.route(e)) return 0;
    }
    StringListElement wait;
    wait.values = {string("sched.8.0")};
    tag = MV_VarStepPreemptWait;
    e = &wait;
    int end = MV_VarEndOfObject;
    return out.route(tag) && out.route(e) && out.route(end);
  });
  EXPECT_TRUE(sameBytes(slow, fast));

  Step direct;
  ElementPathStep through;
  // Both readers get the same bytes. One fills its plain fields in place and the other goes
  // through elements, so a difference between the two ways shows when they are written again.
  ASSERT_EQ(1, readInto(fast, direct));
  ASSERT_EQ(1, readInto(fast, through));
  EXPECT_EQ(string("sched.9.1"), direct.id());
  EXPECT_EQ(string("a comment"), direct.comment());
  EXPECT_EQ(Step::STATE_PENDING, direct.reportedState());
  EXPECT_EQ(int64_t(1) << 33, static_cast<int64_t>(direct.stateChangeTime()));
  EXPECT_EQ(-3, direct.exitCode());
  EXPECT_EQ(Step::MODE_MPICH, direct.mode());
  EXPECT_EQ(int64_t(5) << 40, direct.usage().ru_maxrss);
  EXPECT_EQ(-1, direct.usage().ru_nivcsw);
  EXPECT_EQ(345, direct.usage().ru_stime.tv_usec);
  EXPECT_EQ(string("set1"), direct.settings().rset_name);
  EXPECT_EQ(123.5, direct.settings().estimated_power);
  EXPECT_EQ(2, direct.assignmentCount());
  // Writing the decoded step again and comparing the bytes covers the items that have no check of
  // their own above.
  datum again = written([&](MvStream& out) { return direct.route(out); });
  datum again_through = written([&](MvStream& out) { return through.route(out); });
  EXPECT_TRUE(sameBytes(fast, again));
  EXPECT_TRUE(sameBytes(fast, again_through));
  free(again.dptr);
  free(again_through.dptr);

  Job* j = new Job("sched.9");
  j->get_ref("test");
  j->jobManager("sched");
  j->name("nightly");
  j->owner("alice");
  j->uid(4000000000u);
  j->unixGroup("staff");
  j->gid(20);
  j->submitHost("login1");
  j->queueDate(1700000000);
  // The job now holds the step as well as the test. The step is written separately further down,
  // so the test's own reference must last until the end.
  j->stepList().addStep(s);
  datum job_fast = written([&](MvStream& out) { return j->route(out); });
  datum job_slow = written([&](MvStream& out) -> int {
    const MV_Specification items[] = {MV_VarJobId,  MV_VarJobManager, MV_VarJobName,       MV_VarJobOwner,
                                      MV_VarJobUid, MV_VarJobGroup,   MV_VarJobGid,        MV_VarJobSubmitHost,
                                      MV_VarJobQueueDate};
    for (MV_Specification spec : items)
      if (!writeFetched(out, *j, spec)) return 0;
    int tag = MV_VarJobStep;
    // The step goes out as an element, with its kind in front, unlike the bare items compared
    // above. That is how a job carries its steps.
    Element* e = s;
    int end = MV_VarEndOfObject;
    return out.route(tag) && out.route(e) && out.route(end);
  });
  EXPECT_TRUE(sameBytes(job_slow, job_fast));
  Job job_direct;
  ElementPathJob job_through;
  ASSERT_EQ(1, readInto(job_fast, job_direct));
  ASSERT_EQ(1, readInto(job_fast, job_through));
  EXPECT_EQ(4000000000u, job_direct.uid());
  EXPECT_EQ(string("login1"), job_direct.submitHost());
  EXPECT_EQ(1, job_direct.stepList().size());
  datum job_again = written([&](MvStream& out) { return job_direct.route(out); });
  datum job_again_through = written([&](MvStream& out) { return job_through.route(out); });
  EXPECT_TRUE(sameBytes(job_fast, job_again));
  EXPECT_TRUE(sameBytes(job_fast, job_again_through));
  for (datum* d : {&fast, &slow, &job_fast, &job_slow, &job_again, &job_again_through}) free(d->dptr);
  j->rel_ref("test");
  s->rel_ref("test");
}

}  // namespace

// Bytes of one record: 'filler' words, then the step, through a stream of
// blocks of 4 KiB, the step's items beginning at every word of the last
// 900 bytes of the first block.
std::string stepAfter(Step& s, int filler) {
  datum bytes;
  int ok;
  {
    MvStream out(bytes, XDR_ENCODE);
    // The block sizes are set before encoding starts, so that the filler words count against a
    // block of known size.
    out.setBlockSizes(4096, 4096);
    out.encode();
    ok = 1;
    for (int i = 0; ok && i < filler; ++i) {
      // The stream gets a copy, so the loop counter is not handed over by reference.
      int w = i;
      ok = out.route(w);
    }
    ok = ok && s.route(out) && xdrbuf_flush(out);
  }
  // A failed write gives an empty string. The caller checks for that, because two failures would
  // otherwise compare as equal.
  std::string b = ok ? std::string(static_cast<char*>(bytes.dptr), bytes.dsize) : std::string();
  free(bytes.dptr);
  return b;
}

// Untraced, the step's own items go to the stream in one piece where the
// block has room and item by item where it has not; traced, always item
// by item. Either way the same bytes, and the same record fragments.
TEST_F(StepRecordsTest, OwnItemsWrittenInOnePieceOrItemByItemAreTheSameBytes) {
  Step* s = everyKindStep();
  s->get_ref("test");
  s->comment(string(std::string(300, 'c').c_str()));  // a text longer than the short ones
  std::vector<std::string> untraced;
  // The filler runs from 3200 to 4092 bytes. Early values leave 896 bytes in the block for the
  // items, and later ones leave too little, down to a single word.
  for (int filler = 800; filler < 1024; ++filler) untraced.push_back(stepAfter(*s, filler));
  // mkstemp writes the final name into this array, so it cannot be a string literal. The
  // descriptor is closed at once because only the name is needed.
  char path[] = "/tmp/step_route_trace_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The present printer is kept with a reference, so it can be put back after the default has been
  // replaced by one that traces routing to the file.
  Printer* old = Printer::acquireDefPrinter();
  Printer::setDefLog(path, D_ALWAYS | D_ROUTE, 0, true);
  std::vector<std::string> traced;
  for (int filler = 800; filler < 1024; ++filler) traced.push_back(stepAfter(*s, filler));
  // The old printer is restored before its reference is dropped and the trace file removed, so
  // nothing after this point logs to that file.
  Printer::setDefPrinter(old);
  if (old != nullptr) old->rel_ref();
  unlink(path);
  for (size_t i = 0; i < untraced.size(); ++i) {
    // The trace shows the filler count and not the index: entry 0 was written after 800 words.
    SCOPED_TRACE(800 + i);
    EXPECT_FALSE(untraced[i].empty());
    EXPECT_TRUE(untraced[i] == traced[i]);
  }
  s->rel_ref("test");
}

// A listing that keeps a few items of each step: those arrive as always,
// the plain items left out keep their defaults, and the lists, objects and
// the steps after them are read as without the filter.
TEST_F(StepRecordsTest, StepsKeepTheItemsAListingReads) {
  Job* job = new Job(string("sched.9"));
  job->get_ref("test");
  job->owner(string("alice"));
  job->queueDate(1700000000);
  Step* a = everyKindStep();
  StepVars* v = new StepVars();
  v->iwd = "/home/alice";
  v->cluster_option = "scale_across";
  v->environment.insert("A=1");
  a->stepVars(v);
  a->editSettings().checkpointing = 1;
  job->stepList().addStep(a);
  Step* b = new Step("sched.9.2");
  b->stepClass("short");
  b->name("second");
  job->stepList().addStep(b);

  // These two are set but not listed below, so they must come back empty. A value that was never
  // set could not show that the filter works.
  job->name(string("left out"));
  job->submitHost(string("left.out"));
  // The list mixes item numbers of the job, the step, its settings and its step variables. One
  // filter therefore has to reach the nested records as well as the job itself.
  const int items[] = {MV_VarJobOwner,      MV_VarJobQueueDate,      MV_VarStepId,
                       MV_VarStepState,     MV_VarStepClass,         MV_VarStepPreemptId,
                       MV_VarStepCheckpointing, MV_VarStepVarsClusterOption};
  job_fields::DecodeItems keep(items, static_cast<int>(sizeof items / sizeof items[0]));
  Element* e = nullptr;
  {
    // The filter is in force only while this object lives. The block ends it right after the trip,
    // and the check below confirms that the pointer is null again, since a filter left behind
    // would thin out later decodes too.
    job_fields::DecodeOnly only(&keep);
    e = roundTrip(job);
  }
  EXPECT_EQ(nullptr, job_fields::decode_items);
  ASSERT_NE(nullptr, e);
  Job* got = static_cast<Job*>(e);
  got->get_ref("test");
  EXPECT_EQ(string("alice"), got->owner());
  EXPECT_EQ(1700000000, got->queueDate());
  EXPECT_EQ(string(""), got->name());
  EXPECT_EQ(string(""), got->submitHost());
  ASSERT_EQ(2, got->stepList().size());
  StepList::cursor_t c = nullptr;
  Step* ga = got->getFirstJobStep(c);
  Step* gb = got->getNextJobStep(c);
  ASSERT_NE(nullptr, ga);
  ASSERT_NE(nullptr, gb);
  // Kept.
  EXPECT_EQ(string("sched.9.1"), ga->id());
  EXPECT_EQ(Step::STATE_RUNNING, ga->state());
  EXPECT_EQ(string("long"), ga->stepClass());
  EXPECT_EQ(string("p-1"), ga->settings().preempt_id);
  EXPECT_EQ(1, ga->settings().checkpointing);
  ASSERT_NE(nullptr, ga->stepVars());
  EXPECT_EQ(string("scale_across"), ga->stepVars()->cluster_option);
  // Lists and objects.
  ASSERT_EQ(2, ga->assignmentCount());
  EXPECT_EQ(2, ga->assignmentAt(0)->machine_names.size());
  EXPECT_EQ(1, ga->preemptWaitList().size());
  EXPECT_EQ(1, ga->stepVars()->environment.size());
  // Left out.
  EXPECT_EQ(string(""), ga->name());
  EXPECT_EQ(string(""), ga->group());
  EXPECT_EQ(0, ga->startCount());
  // Island counts are sent as separate integers, so they are dropped like other plain items, while
  // the wait list, sent as one list, is kept.
  EXPECT_EQ(0, ga->islandCounts().size());
  EXPECT_EQ(string(""), ga->settings().rset_name);
  EXPECT_EQ(string(""), ga->stepVars()->iwd);
  // The next step.
  EXPECT_EQ(string("sched.9.2"), gb->id());
  EXPECT_EQ(string("short"), gb->stepClass());
  EXPECT_EQ(string(""), gb->name());
  got->rel_ref("test");
  job->rel_ref("test");
}
