/*
 * Checks the records and summaries that the machine status command builds from machine objects.
 * The record tests fill an MvMachine by hand, turn it into a short or long record and compare the
 * texts and clamped numbers in it. The summary tests feed such records, one returned machine at a
 * time, into the per-machine and per-architecture tables and compare the printed report. Several
 * results live in process-wide variables (width flags, the startd footnote, the resource manager's
 * name, the machine table), so the tests that use them set or clear them around their checks.
 */
#include "commands/mvrstatus/machine_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/mvrstatus/status_common.h"
#include "commands/mvrstatus/status_testing.h"
#include "lib/config/mv_adapter.h"
#include "lib/config/mv_cluster.h"
#include "lib/config/mv_cpu_manager.h"
#include "lib/config/mv_mcm.h"
#include "lib/config/mv_machine.h"
#include "lib/config/mv_runpolicy.h"

namespace mvrstatus {
namespace {

using cmdutil_testing::CapturedOutput;
using status_testing::FakeItems;

// Only complete, exactly spelled state words have a short form. "Idle " with a trailing space and
// the bare "Drain" both give the unknown mark; a record turns "Drain" into "Drained" or "Draining"
// first, and those two are in the table. The question marks are escaped because two of them
// followed by a closing parenthesis would form a trigraph.
TEST(ShortenStateTest, Table) {
  const struct {
    const char* state;
    const char* word;
  } cases[] = {{nullptr, "(?\?\?)"}, {"Avail", "Avail"},     {"running", "Run"},   {"Suspend", "Suspnd"},
               {"Killed", "Kill"},  {"Checkpointing", "Ckpt"}, {"Drained", "Drned"}, {"Draining", "Drning"},
               {"Reserved", "Resrvd"}, {"Drain", "(?\?\?)"},   {"Idle ", "(?\?\?)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state != nullptr ? c.state : "null");
    EXPECT_STREQ(c.word, ShortenState(c.state));
  }
}

// The p_ functions raise a negative value to 0, while the z_ functions turn it into -1, so -3
// gives 0 from p_imax and -1 from z_imax. The second argument of the p_ functions is the ceiling:
// 11 with a limit of 10 gives 10.
TEST(ValueFunctionsTest, ClampsAndFormats) {
  EXPECT_EQ(0, p_imax(-3, 10));
  EXPECT_EQ(10, p_imax(11, 10));
  EXPECT_EQ(-1, z_imax(-3, 10));
  EXPECT_EQ(-1, z_imax64(-3, 10));
  EXPECT_EQ(7, z_imax64(7, 10));
  EXPECT_EQ(0.0, p_dmax(-1.5, 9.0));
  EXPECT_EQ(9.0, p_dmax(12.0, 9.0));
  // Decimals are dropped as the number grows: two up to 99.98, one from 99.99, none at 999.9. NAN
  // fails every ordered comparison, and the format without decimals is the one expected for it.
  const struct {
    double v;
    const char* fmt;
  } formats[] = {{1.5, "%.2f"}, {99.98, "%.2f"}, {99.99, "%.1f"}, {150.25, "%.1f"}, {999.9, "%.0f"}, {NAN, "%.0f"}};
  for (const auto& f : formats) {
    SCOPED_TRACE(f.v);
    EXPECT_STREQ(f.fmt, p_ndec(f.v));
  }
  EXPECT_STREQ("1.50", DoubleToChar(1.5));
  // The 26 digits before the point are the exact value of the double nearest to 1e25, so 1e30 has
  // been capped at 1e25 before it is formatted. That bounds the length of the text.
  EXPECT_STREQ("10000000000000000905969664.00", DoubleToChar(1e30));
}

// Tests fill s_ as often as they like and never free it themselves. TearDown releases the texts of
// the last fill and then empties the shared machine table.
class MachineRecordTest : public ::testing::Test {
 protected:
  void TearDown() override {
    FreeMachStatusShort(&s_);
    MvMachine::clear_machines();
  }
  // Has to start zeroed, because the first fill and TearDown may look at its text pointers even
  // when a test stops early.
  MACH_STATUS_SHORT s_ = {};
  FakeItems items_;
};

TEST_F(MachineRecordTest, ShortRecordCopiesAndResolvesStates) {
  MvMachine m(string("node1"));
  m.set_schedd_state(scheddDown);
  // "Drain" is not shown as it stands. With 2 tasks still running it becomes "Draining", and once
  // the running count is set to 0 further down the same state becomes "Drained".
  m.set_startd_state(string("Drain"));
  m.set_startd_running(2);
  m.set_schedd_totaljobs(5);
  m.set_schedd_starting(1);
  m.set_schedd_pending(-4);
  m.set_schedd_running(3);
  m.set_load_average(-1.0);
  m.set_keyboard_idle(12345);
  m.set_architecture(string("x86_64"));
  m.set_opsys(string("Linux"));
  // Larger than a 32-bit signed integer can hold, so virt_mem must carry the full 64-bit value
  // through.
  m.set_swap_space(3000000000LL);
  m.set_super_node(7);
  m.addResource(string("ConsumableMemory"), 100);
  m.addResource(string("RDMA"), 4);
  CreateMachStatusShort(&m, &s_, string("c1"));
  EXPECT_STREQ("node1", s_.name);
  EXPECT_EQ(0, s_.schedd_avail);
  EXPECT_EQ(1, s_.startd_avail);
  EXPECT_STREQ("Down", s_.schedd_state);
  EXPECT_STREQ("Draining", s_.startd_state);
  // Sum of starting, pending and running jobs with the negative pending count taken as 0: 1 + 0 +
  // 3 = 4. Adding -4 as it stands would give 0, and the total of 5 is not used here.
  EXPECT_EQ(4, s_.jobs_scheduled);
  EXPECT_EQ(0.0, s_.load_avg);
  // 12345 is cut to 9999, the largest idle value the record shows, just as the load of -1.0 above
  // is raised to 0.
  EXPECT_EQ(9999, s_.kbd_idle);
  EXPECT_EQ(3000000000LL, s_.virt_mem);
  EXPECT_EQ(7, s_.supernode);
  EXPECT_EQ(nullptr, s_.mcms);
  ASSERT_NE(nullptr, s_.consumable_res);
  // Each resource shows two numbers, equal here because nothing is in use. Only the memory
  // resource gets the mb unit.
  EXPECT_STREQ("ConsumableMemory(100mb,100mb) RDMA(4,4)", s_.consumable_res);

  m.set_startd_running(0);
  m.set_schedd_state(scheddRunning);
  CreateMachStatusShort(&m, &s_, string("c1"));  // refilled
  EXPECT_STREQ("Drained", s_.startd_state);
  EXPECT_STREQ("Avail", s_.schedd_state);
  EXPECT_EQ(1, s_.schedd_avail);
}

// A record made in an arena holds the same texts as one made with malloc
// copies, and every record of a listing that spans many blocks (and a text
// larger than a block's share) stays whole until the arena goes.
TEST_F(MachineRecordTest, ArenaRecordsHoldTheSameTextsAcrossBlocks) {
  MvMachine m(string("node1"));
  m.set_startd_state(string("Drain"));
  m.set_architecture(string("x86_64"));
  m.set_opsys(string("Linux"));
  m.addResource(string("ConsumableMemory"), 100);
  // This copy, made without an arena, is the reference that every arena record below is compared
  // with.
  CreateMachStatusShort(&m, &s_, string("c1"));
  std::vector<MACH_STATUS_SHORT*> made;
  {
    // The inner block sets the arena's lifetime. The pointers in made dangle once it closes, so
    // all comparisons have to happen before that.
    RecordArena arena;
    std::string wide(40000, 'w');  // more than a quarter of a block
    // The oversized cluster name comes in the middle, at 2500, so that ordinary records are
    // allocated both before and after it. A large text that disturbed the current block would show
    // up in its neighbours.
    for (int i = 0; i < 5000; ++i) {
      MACH_STATUS_SHORT* r = static_cast<MACH_STATUS_SHORT*>(arena.allocate(sizeof(MACH_STATUS_SHORT)));
      EXPECT_EQ(nullptr, r->name);  // zeroed
      CreateMachStatusShort(&m, r, i == 2500 ? string(wide.c_str()) : string("c1"), &arena);
      made.push_back(r);
    }
    for (size_t i = 0; i < made.size(); ++i) {
      SCOPED_TRACE(i);
      const MACH_STATUS_SHORT* r = made[i];
      EXPECT_STREQ(s_.name, r->name);
      EXPECT_STREQ(s_.startd_state, r->startd_state);
      EXPECT_STREQ(s_.schedd_state, r->schedd_state);
      EXPECT_STREQ(s_.arch, r->arch);
      EXPECT_STREQ(s_.op_sys, r->op_sys);
      EXPECT_STREQ(s_.consumable_res, r->consumable_res);
      EXPECT_STREQ(i == 2500 ? wide.c_str() : "c1", r->cluster_name);
      // One damaged block would spoil thousands of records, so the loop stops at the first bad
      // one.
      if (HasFailure()) break;
    }
  }
  // The malloc copies are still the caller's (TearDown frees them).
  EXPECT_STREQ("node1", s_.name);
}

// The kind of adapter decides, not its network type: a "switch" or "ethernet" adapter whose
// network type reads "InfiniBand" still keeps RDMA in the list. With either InfiniBand kind the
// RDMA resource disappears and the remaining one moves up without a leading space.
TEST_F(MachineRecordTest, RdmaIsLeftOutOnInfiniBandMachines) {
  const struct {
    const char* kind;
    const char* network_type;
    int has_ib;
    const char* res;
  } cases[] = {
      {"infiniband", "net", 1, "ConsumableCpus"},
      {"infiniband_port", "net", 1, "ConsumableCpus"},
      {"switch", "InfiniBand", 0, "RDMA(4,4) ConsumableCpus"},
      {"ethernet", "InfiniBand", 0, "RDMA(4,4) ConsumableCpus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    MvMachine m(string("node1"));
    MvAdapter* a = MvAdapter::createForKind(string(c.kind));
    a->setAdapterName(string("ib0"));
    a->setNetworkType(string(c.network_type));
    m.addAdapter(a);
    m.addResource(string("RDMA"), 4);
    m.addResource(string("ConsumableCpus"), 8);
    // With this type the processors are shown as a set rather than as counts. No CpuManager is
    // attached, so there is no set to print and the bare resource name is left.
    m.set_rset_support_type(RSET_CONS_CPUS);
    CreateMachStatusShort(&m, &s_, string());
    EXPECT_STREQ(c.res, s_.consumable_res);
    EXPECT_EQ(c.has_ib, isMachineHasIBswitchAdapters(&m));
  }
}

// Resource set types that bind processors show which ones are free, the others show plain counts.
// Of processors 0 to 3, number 2 is in use, which leaves "<0-1,3>"; the long record adds the whole
// set as "of <0-3>". The count form stays at (4,4) even though a processor is in use.
TEST_F(MachineRecordTest, ConsumableCpusShowTheProcessorSetByResourceSetType) {
  const struct {
    RSetSupportType rset;
    const char* short_res;
    const char* long_res;
  } cases[] = {
      {RSET_MCM_AFFINITY, "consumablecpus<0-1,3> ConsumableMemory(10mb,10mb)",
       "consumablecpus<0-1,3> of <0-3> ConsumableMemory(10mb,10mb)"},
      {RSET_CONS_CPUS, "consumablecpus<0-1,3> ConsumableMemory(10mb,10mb)",
       "consumablecpus<0-1,3> of <0-3> ConsumableMemory(10mb,10mb)"},
      {RSET_NONE, "consumablecpus(4,4) ConsumableMemory(10mb,10mb)",
       "consumablecpus(4,4) ConsumableMemory(10mb,10mb)"},
      {RSET_USER_DEFINED, "consumablecpus(4,4) ConsumableMemory(10mb,10mb)",
       "consumablecpus(4,4) ConsumableMemory(10mb,10mb)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(enum_to_string(c.rset));
    MvMachine m(string("node1"));
    CpuManager* cpus = new CpuManager();
    cpus->setCpuCount(4);
    cpus->setCpuUsed(2, 1);
    m.setCpuManager(cpus);
    m.addResource(string("consumablecpus"), 4);
    m.addResource(string("ConsumableMemory"), 10);
    m.set_rset_support_type(c.rset);
    CreateMachStatusShort(&m, &s_, string());
    // The name is matched in any letter case and shown as configured.
    EXPECT_STREQ(c.short_res, s_.consumable_res);
    // Unlike s_, the long record belongs to the loop body and must be released there in each
    // round.
    MACH_STATUS_LONG l = {};
    CreateMachStatusLong(&m, &l, string(), nullptr, nullptr, nullptr);
    EXPECT_STREQ(c.long_res, l.consumable_res);
    FreeMachStatusLong(&l);
  }
}

TEST_F(MachineRecordTest, ResourcesFromTheStartdRaiseTheirFootnote) {
  // A process-wide flag, so it is cleared here in case an earlier test raised it and again at the
  // end so that later tests start from 0.
  resources_from_startd = 0;
  MvMachine m(string("node1"));
  m.addResource(string("licences"), 3);
  CreateMachStatusShort(&m, &s_, string());
  EXPECT_EQ(0, resources_from_startd);
  // The flag on this one resource is what raises the footnote; "licences", added without it, left
  // the variable at 0.
  m.addResource(string("scratch"), 5, MVRES_FLAG_RESOURCES_FROM_STARTD);
  CreateMachStatusShort(&m, &s_, string());
  EXPECT_EQ(1, resources_from_startd);
  resources_from_startd = 0;
}

// The module text is built only for RSET_MCM_AFFINITY. For the other types the pointer stays null
// in both records, although the same modules are attached to the machine.
TEST_F(MachineRecordTest, ModuleTextOnlyForModuleAffinityWithItsMargins) {
  const struct {
    RSetSupportType rset;
    bool has_text;
  } cases[] = {{RSET_MCM_AFFINITY, true}, {RSET_CONS_CPUS, false}, {RSET_NONE, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(enum_to_string(c.rset));
    MvMachine m(string("node1"));
    McmManager* mcms = new McmManager();
    for (int id = 0; id < 2; ++id) {
      MvMcm* mcm = new MvMcm(id);
      // Module 0 gets processors 0 and 1, module 1 gets 2 and 3, which makes the expected ranges
      // <0-1> and <2-3>.
      mcm->addCpu(2 * id);
      mcm->addCpu(2 * id + 1);
      mcms->addMCM(mcm);
    }
    m.setMcmManager(mcms);
    m.set_rset_support_type(c.rset);
    CreateMachStatusShort(&m, &s_, string());
    MACH_STATUS_LONG l = {};
    CreateMachStatusLong(&m, &l, string(), nullptr, nullptr, nullptr);
    if (!c.has_text) {
      EXPECT_EQ(nullptr, s_.mcms);
      EXPECT_EQ(nullptr, l.mcms);
    } else {
      // Continuation lines are indented by 13 blanks in the short record and 22 in the long one.
      // The short text carries the margin on its first line too.
      const std::string m13(13, ' '), m22(22, ' ');
      EXPECT_EQ(m13 + "MCM0: Cpus <0-1>, Available <0-1>\n" + m13 + "MCM1: Cpus <2-3>, Available <2-3>", s_.mcms);
      // The long record is stripped: its first line starts at the label.
      EXPECT_EQ("MCM0: Cpus <0-1>, Available <0-1>\n" + m22 + "MCM1: Cpus <2-3>, Available <2-3>", l.mcms);
    }
    FreeMachStatusLong(&l);
  }
}

// A switch adapter on network 'id' whose links have 'states'.
MvSwitchAdapter* switchAdapter(const char* kind, const char* name, uint64_t id, std::vector<int> states) {
  // The cast is unchecked, so kind must name a class derived from MvSwitchAdapter; a plain kind
  // such as "ethernet" must not be passed.
  MvSwitchAdapter* a = static_cast<MvSwitchAdapter*>(MvAdapter::createForKind(string(kind)));
  a->setAdapterName(string(name));
  a->setNetworkId(id);
  for (int st : states) a->addConnectionState(st);
  return a;
}

TEST_F(MachineRecordTest, ConnectivityMergesNetworksAndSkipsStripedAndPlainAdapters) {
  MvMachine m(string("node1"));
  string text("unchanged");
  // Without a machine the output text is left as it was, whereas a machine without switch adapters
  // clears it.
  MachineConnectivityInfo(nullptr, text);
  EXPECT_EQ(string("unchanged"), text);
  MachineConnectivityInfo(&m, text);
  EXPECT_EQ(string(""), text);  // no switch adapter

  m.addAdapter(MvAdapter::createForKind(string("ethernet")));
  m.addAdapter(switchAdapter("switch", "sn0", 7, {0, 0}));
  m.addAdapter(switchAdapter("infiniband_port", "ib0", 9, {0}));
  m.addAdapter(switchAdapter("hfi", "hf0", 7, {0, 1}));
  m.addAdapter(switchAdapter("striped", "ml0", 11, {1}));
  MachineConnectivityInfo(&m, text);
  // Networks are merged and listed once each. Network 7 is reached by sn0 with links 0,0 and by
  // hf0 with links 0,1, and one link in state 1 is enough for "7:1". Network 9 has only a link in
  // state 0. The striped adapter's network 11 is missing although its link is in state 1.
  EXPECT_EQ(string("7:1,9:0"), text);
  EXPECT_EQ(0, MachineHasAggregateAdapter(&m));

  // With an aggregate, only the members of aggregates count.
  MvAggregateAdapter* bond = static_cast<MvAggregateAdapter*>(MvAdapter::createForKind(string("aggregate")));
  bond->setAdapterName(string("bond0"));
  bond->addManagedAdapter(switchAdapter("switch", "sn1", 12, {1}));
  // A striped adapter is skipped as a member too, so network 13 does not appear. Networks 7 and 9
  // also vanish, since their adapters belong to no aggregate.
  bond->addManagedAdapter(switchAdapter("striped", "ml1", 13, {1}));
  m.addAdapter(bond);
  EXPECT_EQ(1, MachineHasAggregateAdapter(&m));
  EXPECT_EQ(0, MachineHasAggregateAdapter(nullptr));
  MachineConnectivityInfo(&m, text);
  EXPECT_EQ(string("12:1"), text);
}

// Duplicates are recognised by their finished text, so the two identical eth0 adapters give one
// line. An aggregate names its members on its own line, and each member then follows with a full
// line.
TEST_F(MachineRecordTest, AdapterListingBlocksDropDuplicatesAndShowMembers) {
  MvMachine m(string("node1"));
  for (int i = 0; i < 2; ++i) {  // two adapters with the same text
    MvAdapter* a = MvAdapter::createForKind(string("ethernet"));
    a->setAdapterName(string("eth0"));
    a->setInterfaceAddress(string("10.0.0.2"));
    m.addAdapter(a);
  }
  m.addAdapter(MvAdapter::createForKind(string("ethernet")));  // no name: left out
  MvAggregateAdapter* bond = static_cast<MvAggregateAdapter*>(MvAdapter::createForKind(string("aggregate")));
  bond->setAdapterName(string("bond0"));
  bond->addManagedAdapter(switchAdapter("hfi", "hf0", 3, {1}));
  m.addAdapter(bond);

  ADAPTER_STATUS_LONG a = {};
  CreateAdapterStatusLong(&m, &a);
  EXPECT_STREQ("node1", a.name);
  // hf0 reads NOT READY although its link is in state 1, so the link states do not decide that
  // word.
  EXPECT_STREQ("eth0(Ethernet,,,10.0.0.2,NOT READY)\n"
               "bond0(Aggregate,,,,NOT READY,members hf0)\n"
               "hf0(HFI,,,,NOT READY,network 3,windows 0,memory 0,collective groups 0)\n",
               a.adapter_list);
  // No free function is used for this record; both texts are malloc memory that the caller
  // releases one by one.
  free(a.name);
  free(a.adapter_list);
}

TEST_F(MachineRecordTest, LongRecordAdaptersAndCollectiveGroups) {
  MvMachine m(string("node1"));
  MvAdapter* eth = MvAdapter::createForKind(string("ethernet"));
  eth->setAdapterName(string("eth0"));
  m.addAdapter(eth);
  MvHfiAdapter* hfi = static_cast<MvHfiAdapter*>(switchAdapter("hfi", "hf0", 5, {1}));
  hfi->setCollectiveGroups(4);
  m.addAdapter(hfi);
  MvHfiAdapter* second = static_cast<MvHfiAdapter*>(switchAdapter("hfi", "hf1", 5, {0}));
  second->setCollectiveGroups(9);
  m.addAdapter(second);
  MACH_STATUS_LONG l = {};
  CreateMachStatusLong(&m, &l, string("c1"), nullptr, nullptr, nullptr);
  // Taken from the first HFI adapter: 4, neither the larger 9 of hf1 nor the sum 13.
  EXPECT_EQ(4, l.collective_groups);
  EXPECT_STREQ("5:1", l.switchConnectivity);
  std::string list = l.adapter_list;
  // In the long record the adapters are joined by a newline and 22 blanks, with nothing after the
  // last one, while the separate adapter listing ends each line with a newline.
  std::string gap = "\n" + std::string(22, ' ');
  EXPECT_EQ("eth0(Ethernet,,,,NOT READY)" + gap +
                "hf0(HFI,,,,NOT READY,network 5,windows 0,memory 0,collective groups 4)" + gap +
                "hf1(HFI,,,,NOT READY,network 5,windows 0,memory 0,collective groups 9)",
            list);
  FreeMachStatusLong(&l);
}

// The comparison is case-sensitive: "down" counts as available, and only "Down" clears the flag.
TEST_F(MachineRecordTest, StartdDownOnlyForTheExactWord) {
  const struct {
    const char* state;
    int avail;
  } cases[] = {{"Down", 0}, {"down", 1}, {"Idle", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    MvMachine m(string("n"));
    m.set_startd_runs_here(1);
    m.set_startd_state(string(c.state));
    CreateMachStatusShort(&m, &s_, string());
    EXPECT_EQ(c.avail, s_.startd_avail);
  }
}

TEST_F(MachineRecordTest, LongRecordTopologyClassesAndPower) {
  MvMachine m(string("node1"));
  m.set_super_node(3);
  m.set_shuffle_exchange_segment(12);
  m.set_sector(0);
  m.set_startd_runs_here(1);
  MvRunpolicy policy;
  // Caps what each class may show: big is configured with 10 but appears as big(4), small keeps
  // its 2, and the class with 0 is left out. The list keeps a blank after its last entry.
  policy.max_tasks_per_machine = 4;
  policy.machine_mode = "general";
  MvRunclass* small = new MvRunclass(string("small"), 2);
  small->get_running_steps().insert(string("h.1.0"));
  small->get_running_steps().insert(string("h.2.0"));
  MvRunclass* big = new MvRunclass(string("big"), 10);
  // The same step also runs in the class small, yet step_ids lists h.1.0 once.
  big->get_running_steps().insert(string("h.1.0"));
  MvRunclass* none = new MvRunclass(string("none"), 0);
  policy.addRunclass(small);
  policy.addRunclass(big);
  policy.addRunclass(none);
  m.setCurrentRunpolicy(&policy);
  m.set_energy_aware_enabled(1);
  // Frequencies are held in kHz and shown in GHz with two decimals, so 2400000 becomes "2.40 GHZ".
  m.set_power_frequency(2400000);
  Vector<int> freqs(0, 5);
  freqs.insert(2400000);
  freqs.insert(1200000);
  m.set_supported_freqs(freqs);
  m.set_smt_state(SMT_DISABLED);

  MACH_STATUS_LONG l = {};
  CreateMachStatusLong(&m, &l, string(), nullptr, nullptr, nullptr);
  // Numbers are padded to three digits. Sector 0 is printed, so 0 counts as a real position and
  // not as unset.
  EXPECT_STREQ("supernode_003,shuffle_012,sector_000", l.topology_group);
  EXPECT_STREQ("small(2) big(4) ", l.config_classes);
  EXPECT_STREQ("h.1.0 h.2.0", l.step_ids);
  EXPECT_EQ(2147483647, l.max_dstg_tasks);
  EXPECT_STREQ("general", l.machine_mode);
  EXPECT_EQ(nullptr, l.start_expr);
  EXPECT_STREQ("Unknown", l.power_state);
  EXPECT_STREQ("2.40 GHZ,1.20 GHZ", l.supported_power_frequency);
  EXPECT_STREQ("Disabled", l.smt_state);
  EXPECT_EQ(-1, l.dependent_notrun);
  EXPECT_EQ(nullptr, l.region);

  m.set_startd_runs_here(0);  // no startd: no class can run
  CreateMachStatusLong(&m, &l, string(), nullptr, nullptr, nullptr);
  EXPECT_STREQ("", l.config_classes);
  // policy is declared after m and therefore destroyed before it. Detaching it keeps the machine
  // from holding a pointer to a dead object.
  m.setCurrentRunpolicy(nullptr);
  FreeMachStatusLong(&l);
}

// The flags are process-wide and widen a column for the whole listing as soon as one record needs
// it. They are cleared first so that the zeros checked below mean something.
TEST(WidthFlagsTest, SetFromRecords) {
  MACH_STATUS_SHORT a = {}, b = {};
  MACH_STATUS_SHORT* records[] = {&a, &b, nullptr};
  ShortFormat_wide = F_FORMAT_load_avg_large = F_FORMAT_virt_mem_64 = F_FORMAT_real_mem_64 = F_FORMAT_exe_disk_64 = 0;
  Set_ShortFormat_Flags(records, 0);
  b.schedd_jobq = 10000;
  // The count limits the scan: with 0 the wide value in b is not seen, although the array holds
  // it. The call with 2 finds it.
  Set_ShortFormat_Flags(records, 0);
  EXPECT_EQ(0, ShortFormat_wide);
  Set_ShortFormat_Flags(records, 2);
  EXPECT_EQ(1, ShortFormat_wide);
  b.load_avg = 2000;
  // 2147483648 is one more than the largest 32-bit signed value, the smallest number that needs
  // the 64-bit column.
  a.real_mem = 2147483648LL;
  Set_F_FORMAT_Flags(records, 2);
  EXPECT_EQ(1, F_FORMAT_load_avg_large);
  EXPECT_EQ(1, F_FORMAT_real_mem_64);
  EXPECT_EQ(0, F_FORMAT_virt_mem_64);
  ShortFormat_wide = F_FORMAT_load_avg_large = F_FORMAT_real_mem_64 = 0;
}

// Plays the part of a query: machine() puts an object in the table, and returned() reports it as
// answered. A machine that is created but not reported is known without having been returned,
// which is how the submit-only case is made.
class SummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResourceManager = "rm1";
    setActiveResd("rm1");
  }
  void TearDown() override {
    // FreeMachStatusShort releases the texts inside a record, delete the record itself; both are
    // needed, in this order.
    for (MACH_STATUS_SHORT* r : records_) {
      FreeMachStatusShort(r);
      delete r;
    }
    MvMachine::clear_machines();
  }
  // A machine of the table, with a short record when the query returns it.
  MvMachine* machine(const char* name, const char* arch, const char* opsys, int jobs, int running) {
    MvMachine* m = MvMachine::get_machine(name, "", "test");
    m->set_architecture(string(arch));
    m->set_opsys(string(opsys));
    m->set_schedd_totaljobs(jobs);
    m->set_startd_running(running);
    // The reference is given back before the pointer is handed out, so callers rely on the table
    // keeping the machine until clear_machines runs in TearDown.
    m->rel_ref("test");
    return m;
  }
  void returned(MvMachine* m, MACH_STATUS_SUMMARY** summary, ARCH_OPSYS_SUMMARY*** ao) {
    MACH_STATUS_SHORT* r = new MACH_STATUS_SHORT();
    CreateMachStatusShort(m, r, string());
    records_.push_back(r);
    UpdateMachStatusSummary(r, summary, non_admin_);
    // A fatal assertion leaves only this helper, which must return void for that; the calling test
    // carries on.
    ASSERT_EQ(0, AppendToArchOpsysSummary(m, ao));
  }
  std::vector<MACH_STATUS_SHORT*> records_;
  Vector<string> non_admin_{0, 5};
  CapturedOutput out_;
  FakeItems items_;
};

TEST_F(SummaryTest, ListsArchitecturesSubmitOnlyAbsentAndUnlistedMachines) {
  MvCluster cluster;
  const char* names[] = {"a1", "a2", "rm1", "s1", "gone1", "gone2"};
  for (const char* n : names) cluster.machine_list.insert(string(n));
  MvMachine* a1 = machine("a1", "x86_64", "Linux", 3, 1);
  // Listed as "a2" but known by its qualified name; the two must be matched, or a2 would be
  // reported as absent.
  MvMachine* a2 = machine("a2.cl.net", "ppc64", "AIX", 2, 2);
  MvMachine* rm = machine("rm1", "", "", 0, 0);
  machine("s1", "", "", 0, 0)->set_submit_only(1);
  MvMachine* extra = machine("extra", "x86_64", "Linux", 1, 0);

  MACH_STATUS_SUMMARY** summary = CreateMachStatusSummary(&cluster);
  ARCH_OPSYS_SUMMARY** ao = nullptr;
  returned(a1, summary, &ao);
  returned(a2, summary, &ao);
  returned(extra, summary, &ao);
  // rm1 has no architecture and is returned last, yet its "Unknown Arch" row is printed first. The
  // totals cover the four returned machines: 3 + 2 + 1 + 0 = 6 jobs and 1 + 2 + 0 + 0 = 3 running
  // tasks.
  returned(rm, summary, &ao);
  string cluster_name;
  DisplaySummary(summary, ao, non_admin_, cluster_name, &cluster);
  EXPECT_EQ(
      "Unknown Arch                1 machines      0  jobs      0  running tasks\n"
      "x86_64/Linux                2 machines      4  jobs      1  running tasks\n"
      "ppc64/AIX                   1 machines      2  jobs      2  running tasks\n"
      "Total Machines              4 machines      6  jobs      3  running tasks\n"
      "\n"
      "The Resource Manager is defined on rm1\n\n"
      "The following machine is marked SUBMIT_ONLY\n"
      "s1\n"
      "\n"
      "The following 2 machines are marked absent\n"
      "gone1\n"
      "gone2\n"
      "\n"
      "\n"
      "The following machine is present, but not on the machine_list.\n"
      "extra\n",
      out_.text());
  FreeSummaries(summary, ao);
}

TEST_F(SummaryTest, UnknownArchRowOnlyWhenUsedAndAllPresent) {
  MvCluster cluster;
  cluster.machine_list.insert(string("a1"));
  MvMachine* a1 = machine("a1", "x86_64", "Linux", 0, 0);
  MACH_STATUS_SUMMARY** summary = CreateMachStatusSummary(&cluster);
  ARCH_OPSYS_SUMMARY** ao = nullptr;
  returned(a1, summary, &ao);
  string cluster_name;
  // The host now serving differs from the configured rm1, which switches the message to the one
  // naming an alternate.
  items_.resmgr_host = "rm2";
  DisplaySummary(summary, ao, non_admin_, cluster_name, &cluster);
  EXPECT_EQ(
      "x86_64/Linux                1 machines      0  jobs      0  running tasks\n"
      "Total Machines              1 machines      0  jobs      0  running tasks\n"
      "\n"
      "The Resource Manager is defined on rm1, but is unusable\n"
      "Alternate Resource Manager is serving from rm2\n"
      "\n"
      "All machines on the machine_list are present.\n",
      out_.text());
  FreeSummaries(summary, ao);
}

TEST_F(SummaryTest, EachReturnedMachineMarksTheFirstRowThatNamesIt) {
  // Rows that share a first label, case, short and qualified forms, among
  // enough rows for buckets to be shared; each returned name must mark the
  // first row that names the same host, or be listed as not configured.
  std::vector<std::string> configured = {"n1", "N1.dom", "n1.other", "n2.dom", "x", "a.b.c", "a", "a.b"};
  for (int i = 0; i < 3000; i++) configured.push_back(formatted("h%04d%s", i, i % 3 == 0 ? ".d" : "").c_str());
  std::vector<std::string> returned = {"n1.dom", "N1", "n1.other", "n2", "n2.other", "X", "a.b", "A", "a.c",
                                       "", "y"};
  // Every seventh host is returned, odd ones in upper case and short, even ones with the ".d"
  // suffix, whatever form the list uses for them.
  for (int i = 0; i < 3000; i += 7) returned.push_back(formatted(i % 2 ? "H%04d" : "h%04d.d", i).c_str());
  MvCluster cluster;
  for (const std::string& n : configured) cluster.machine_list.insert(string(n.c_str()));
  MACH_STATUS_SUMMARY** summary = CreateMachStatusSummary(&cluster);
  std::vector<int> want(configured.size(), 0);
  std::vector<std::string> want_unlisted;
  for (size_t r = 0; r < returned.size(); r++) {
    MACH_STATUS_SHORT rec = {};
    // The record only borrows the string's buffer, so it must not be passed to
    // FreeMachStatusShort.
    rec.name = const_cast<char*>(returned[r].c_str());
    // The job count serves as a tag, starting at 1 so that 0 can mean an untouched row. When
    // several returned names fall on one row, the last one's number has to remain.
    rec.schedd_jobq = static_cast<int>(r) + 1;
    UpdateMachStatusSummary(&rec, summary, non_admin_);
    size_t i = 0;
    // A plain scan from the top gives the reference answer: the first row whose name compares
    // equal, or the end of the list for an unlisted machine.
    while (i < configured.size() &&
           Machine::nameCompare(string(configured[i].c_str()), string(returned[r].c_str())) != 0)
      i++;
    if (i < configured.size()) {
      want[i] = static_cast<int>(r) + 1;
    } else {
      want_unlisted.push_back(returned[r]);
    }
  }
  for (size_t i = 0; i < configured.size(); i++) {
    SCOPED_TRACE(configured[i]);
    EXPECT_EQ(want[i] != 0 ? 1 : 0, summary[i]->resd_present);
    EXPECT_EQ(want[i], summary[i]->schedd_jobq);
  }
  // Fatal, because the loop below indexes non_admin_ by the expected size. The order must be the
  // order of return.
  ASSERT_EQ(static_cast<int>(want_unlisted.size()), non_admin_.size());
  for (size_t i = 0; i < want_unlisted.size(); i++) EXPECT_STREQ(want_unlisted[i].c_str(), non_admin_[i].c_str());
  FreeSummaries(summary, nullptr);
}

TEST_F(SummaryTest, GrowsPastItsFirstRowsAndSurvivesMissingMachines) {
  MvCluster cluster;
  for (int i = 0; i < 200; i++) {
    string name(formatted("m%03d", i).c_str());
    cluster.machine_list.insert(name);
    if (i % 2 == 0) machine(name.c_str(), "x", "y", 0, 0);  // odd names have no machine object
  }
  MACH_STATUS_SUMMARY** summary = CreateMachStatusSummary(&cluster);
  int rows = 0;
  while (summary[rows] != nullptr) rows++;
  // The table ends with a null pointer, which is how its rows are counted. All 200 names get a
  // row, including m199, which has no machine object.
  EXPECT_EQ(200, rows);
  EXPECT_STREQ("m199", summary[199]->name);
  FreeSummaries(summary, nullptr);
}

}  // namespace
}  // namespace mvrstatus
