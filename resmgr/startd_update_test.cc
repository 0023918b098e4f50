// Startd updates into the machine model: the consumable resources held to
// what the startd reports, CPUs taken from the startd where the
// administrator wrote ALL, the swap space and the group instance carried at
// the head of an update, and the startd's start time.

#include "resmgr/collector_cmds.h"

#include "resmgr/collector_test_fixture.h"

namespace {

using collector_test::CollectorTest;
using collector_test::makeBuffer;

// What one startd update reports.
struct Report {
  int cpus = 8;
  int64_t real = 2048;          // megabytes
  int64_t total = 3072;         // real plus large-page memory, megabytes
  int64_t swap = 0;             // kilobytes, carried by the group instance
  int64_t lp_size = 0;          // bytes
  int64_t lp_count = 0;
  int up_time = 1000;
  const char* power_policy = "";
};

class StartdUpdateTest : public CollectorTest {
 protected:
  // The update is written in the order the transaction reads it: the group instance first, then
  // the machine. Each object gets a reference before it is routed and loses it afterwards, so the
  // lambda leaves nothing behind. The Report is captured by value, so the lambda does not depend
  // on the caller's copy.
  static datum* startdReport(const Report& r) {
    return makeBuffer([r](MvStream& s) {
      MvMachineGroupInstance* inst = new MvMachineGroupInstance();
      inst->get_ref("report");
      // A swap of 0 in the Report goes out as -1, the "not reported" value, so a test can tell an
      // absent figure from a real one.
      inst->set_swap_space(r.swap > 0 ? r.swap : -1);
      inst->set_power_policy(string(r.power_policy));
      Element* ie = inst;
      bool ok = s.route(ie) != 0;
      inst->rel_ref("report");
      MvMachine* m = new MvMachine();
      m->get_ref("report");
      m->set_startd_state(string("Idle"));
      m->set_cpus(r.cpus);
      m->set_real_memory(r.real);
      m->set_total_real_memory(r.total);
      m->set_large_page_size(r.lp_size);
      m->set_large_page_count(r.lp_count);
      m->set_startd_up_time(r.up_time);
      Element* me = m;
      ok = ok && s.route(me) != 0;
      m->rel_ref("report");
      return ok;
    });
  }
  // Runs one complete update on the calling thread, so a test can check the machine as soon as
  // this returns.
  void apply(ResMgrMachine* m, const Report& r) {
    StartdInfoLocalTransaction tx(m, startdReport(r), nullptr);
    tx.do_command();
  }
  // A machine with one configured resource.
  ResMgrMachine* withResource(const char* machine_name, const char* resource, int64_t amount,
                              unsigned flags = 0) {
    ResMgrMachine* m = machine(machine_name);
    m->addResource(string(resource), amount, flags);
    // The CPU indicator is derived from the resource name, compared without regard to case. Tests
    // that need another combination overwrite it, or the enforcement indicator set below, after
    // this helper returns and before they apply a report.
    m->set_consumable_cpus(strcasecmp(resource, "ConsumableCpus") == 0);
    m->set_enforce_resources(1);
    m->resdInit(m->name);
    return m;
  }
};

TEST_F(StartdUpdateTest, EnforcedResourcesAreHeldToWhatTheStartdReports) {
  struct Case {
    const char* what;
    unsigned enforced;  // MV_ENFORCE_* bits of the cluster
    int total_basis;
    bool indicator;     // the machine's enforcement indicator
    const char* resource;
    int64_t configured;
    Report report;
    // The two amounts are kept apart because they need not move together. With 4096 MB of memory
    // configured and 2048 MB real, initial drops to 2048 while available stays at 4096; for CPUs
    // both drop.
    int64_t initial, available;
    bool from_startd;
  };
  Report plain;
  Report swap = plain;
  // Swap is reported in kilobytes but the resource is counted in megabytes: 2048 * 1024 KB is 2048
  // MB. Added to the 3072 MB of total memory this gives the 5120 expected below for virtual
  // memory.
  swap.swap = 2048 * 1024;  // 2048 MB
  Report large_pages = plain;
  // The page size is in bytes: 16 << 20 is 16 MB, and 10 such pages make the 160 MB expected of
  // the large page case.
  large_pages.lp_size = 16 << 20;
  large_pages.lp_count = 10;
  // The rule behind the rows is that an enforced resource gets the smaller of the configured and
  // the reported amount, and the from-startd flag is set only when the report was the smaller.
  // With 8 CPUs reported, 16 configured become 8 with the flag, while 4 configured stay 4 without
  // it.
  const Case cases[] = {
      {"enforcement off", 0, 0, true, "ConsumableCpus", 16, plain, 16, 16, false},
      {"machine not enforced", MV_ENFORCE_ALL, 0, false, "ConsumableCpus", 16, plain, 16, 16, false},
      {"fewer CPUs than configured", MV_ENFORCE_CPUS, 0, true, "ConsumableCpus", 16, plain, 8, 8, true},
      {"more CPUs than configured", MV_ENFORCE_CPUS, 0, true, "ConsumableCpus", 4, plain, 4, 4, false},
      {"CPUs not among the enforced", MV_ENFORCE_MEMORY, 0, true, "ConsumableCpus", 16, plain, 16, 16, false},
      {"memory above real", MV_ENFORCE_MEMORY, 0, true, "ConsumableMemory", 4096, plain, 2048, 4096, true},
      {"memory above total", MV_ENFORCE_MEMORY, 1, true, "ConsumableMemory", 4096, plain, 3072, 4096, true},
      {"memory within", MV_ENFORCE_MEMORY, 0, true, "ConsumableMemory", 1024, plain, 1024, 1024, false},
      {"virtual memory without swap", MV_ENFORCE_VIRTUAL_MEMORY, 0, true, "ConsumableVirtualMemory", 8192, plain,
       3072, 8192, true},
      {"virtual memory with swap", MV_ENFORCE_VIRTUAL_MEMORY, 0, true, "ConsumableVirtualMemory", 8192, swap,
       5120, 8192, true},
      {"virtual memory within", MV_ENFORCE_VIRTUAL_MEMORY, 0, true, "ConsumableVirtualMemory", 5120, swap, 5120,
       5120, false},
      {"large pages", MV_ENFORCE_LARGE_PAGE_MEMORY, 0, true, "ConsumableLargePageMemory", 1024, large_pages, 160,
       1024, true},
      {"no large pages", MV_ENFORCE_LARGE_PAGE_MEMORY, 0, true, "ConsumableLargePageMemory", 1024, plain, 0, 1024,
       true},
      {"a resource no switch names", MV_ENFORCE_ALL, 0, true, "Licenses", 3, plain, 3, 3, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cluster->resource_enforcement = c.enforced;
    cluster->memory_basis_total = c.total_basis;
    // A new name for each case gives it a machine of its own, so amounts and flags from an earlier
    // row cannot leak into the next.
    std::string machine_name = "node" + std::to_string(++n);
    ResMgrMachine* m = withResource(machine_name.c_str(), c.resource, c.configured);
    // This replaces the value 1 set by withResource and has to come before the update is applied,
    // since the second row depends on it being off.
    m->set_enforce_resources(c.indicator);
    apply(m, c.report);
    MvResource* r = m->getResource(string(c.resource));
    // The pointer is dereferenced below, so a missing resource has to end the test here.
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(c.initial, r->initial());
    EXPECT_EQ(c.available, r->get_available());
    EXPECT_EQ(c.from_startd, r->isFlagSet(MVRES_FLAG_RESOURCES_FROM_STARTD) != 0);
  }
}

TEST_F(StartdUpdateTest, AllTakesTheCpusFromTheStartd) {
  struct Case {
    const char* what;
    unsigned flags;
    bool indicator;
    unsigned enforced;
    int64_t initial;
    unsigned admin;
  } cases[] = {
      {"ALL", MVRES_FLAG_GET_RESOURCES_FROM_STARTD, true, 0, 8, 8},
      {"ALL and enforced", MVRES_FLAG_GET_RESOURCES_FROM_STARTD, true, MV_ENFORCE_ALL, 8, 8},
      {"ALL without the indicator", MVRES_FLAG_GET_RESOURCES_FROM_STARTD, false, 0, 0, 0},
      {"an amount", 0, true, 0, 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cluster->resource_enforcement = c.enforced;
    std::string machine_name = "all" + std::to_string(++n);
    ResMgrMachine* m = withResource(machine_name.c_str(), "ConsumableCpus", 0, c.flags);
    // withResource has already turned the indicator on for ConsumableCpus; the third row needs it
    // off.
    m->set_consumable_cpus(c.indicator);
    // The administrator's figure starts at zero, so the 8 expected afterwards can only have come
    // from the update.
    EXPECT_EQ(0u, m->admin_consumable_cpu);
    apply(m, Report());
    MvResource* r = m->getResource(string("ConsumableCpus"));
    EXPECT_EQ(c.initial, r->initial());
    EXPECT_EQ(c.initial, r->get_available());
    EXPECT_EQ(c.admin, m->admin_consumable_cpu);
    // In these rows the configured amount is 0, so a nonzero initial amount must come from the
    // startd and must carry the flag.
    EXPECT_EQ(c.initial != 0, r->isFlagSet(MVRES_FLAG_RESOURCES_FROM_STARTD) != 0);
  }
}

TEST_F(StartdUpdateTest, SwapSpaceOfTheInstanceGoesToTheMachine) {
  ResMgrMachine* m = machine("swapper");
  Report r;
  r.swap = 4096;
  apply(m, r);
  EXPECT_EQ(4096, m->get_swap_space());
  ASSERT_NE(nullptr, m->get_machine_group_instance());
  // The swap figure is moved, not copied: the instance the machine ends up with reads -1, even
  // though the report carried 4096.
  EXPECT_EQ(-1, m->get_machine_group_instance()->get_swap_space());
  r.swap = 0;  // not reported: the machine keeps what it had
  apply(m, r);
  EXPECT_EQ(4096, m->get_swap_space());
}

TEST_F(StartdUpdateTest, StartTimeFollowsTheStartd) {
  ResMgrMachine* m = machine("restarted");
  Report r;
  r.up_time = 5000;
  apply(m, r);
  EXPECT_EQ(5000, m->start_time_stamp);
  r.up_time = 6000;  // the startd was restarted
  apply(m, r);
  EXPECT_EQ(6000, m->start_time_stamp);
}

TEST_F(StartdUpdateTest, StartdReportLeavesWhatTheScheddReported) {
  ResMgrMachine* m = machine("both");
  m->set_schedd_state(scheddRunning);
  m->set_schedd_totaljobs(5);
  m->set_schedd_idle(3);
  apply(m, Report());  // the startd's object knows nothing of the schedd
  EXPECT_EQ("Idle", std::string(m->get_startd_state().c_str()));
  EXPECT_EQ(scheddRunning, m->get_schedd_state());
  EXPECT_EQ(5, m->get_schedd_totaljobs());
  EXPECT_EQ(3, m->get_schedd_idle());
}

TEST_F(StartdUpdateTest, MachinesOfLikeReportsShareAnInstanceAndAMoveMarksIt) {
  MvMachineGroup* g = new MvMachineGroup();
  g->init(string("rack"));
  MvMachineGroup::insert_machine_group(g);
  ResMgrMachine* a = machine("a");
  ResMgrMachine* b = machine("b");
  for (ResMgrMachine* m : {a, b}) {
    g->addMember(m->name, m);
    // The call hands back the instance with a reference labelled "test". It is dropped once the
    // machine has been assigned, leaving the instance to its other holders.
    MvMachineGroupInstance* inst = g->default_machine_group_instance("test");
    m->assign_machine_group(inst);
    inst->rel_ref("test");
  }
  apply(a, Report());
  apply(b, Report());
  EXPECT_EQ(a->get_machine_group_instance(), b->get_machine_group_instance());
  EXPECT_EQ(0, a->instanceChanged);
  EXPECT_EQ(string("rack"), a->get_machine_group_instance()->groupName());

  Report policy;
  // Only machine a reports a different policy. It must leave the shared instance for another one
  // while b stays, which is why the group then counts two instances.
  policy.power_policy = "all";
  apply(a, policy);
  MvMachineGroupInstance* moved = a->get_machine_group_instance();
  EXPECT_NE(moved, b->get_machine_group_instance());
  EXPECT_EQ(2, g->machine_group_instance_count());
  EXPECT_EQ(0, a->instanceChanged);  // passed on: the instance is marked changed
  EXPECT_EQ(1, moved->changeBits().test(MV_VarInstancePowerPolicy));
  EXPECT_EQ(1, moved->changeBits().test(MV_VarInstanceGroupName));
  EXPECT_EQ(0, moved->changeBits().test(MV_VarMachineGroupInstanceSwapSpace));
  // The group table is static and outlives the test, so "rack" is removed here to keep it from
  // later tests.
  MvMachineGroup::clear_machine_groups();
}

}  // namespace
