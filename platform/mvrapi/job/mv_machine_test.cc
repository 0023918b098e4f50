#include "lib/config/mv_machine.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/config/mv_adapter.h"
#include "lib/config/mv_cpu_manager.h"
#include "lib/config/mv_mcm.h"
#include "lib/config/mv_machine_group.h"
#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "lib/sdo/net_record_stream.h"
#include "lib/util/datum.h"
#include "lib/util/dprintf.h"
#include "lib/util/printer.h"
#include "testing/record_fragments.h"

namespace {

// A machine class of a daemon, made through _allocFcn.
int made_by_test_alloc = 0;
MvMachine* testAlloc(const string& n, const string& a) {
  ++made_by_test_alloc;
  return new MvMachine(n, a);
}

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MvMachine::register_allocators();
    saved = MvMachine::_allocFcn;
    MvMachine::_allocFcn = &testAlloc;
    made_by_test_alloc = 0;
  }
  void TearDown() override {
    MvMachine::clear_machines();
    MvMachine::_allocFcn = saved;
  }

  // Routes 'm' over a socket pair to a peer of 'peer_version' (-1: current)
  // and returns what the peer rebuilt, with one reference for the caller.
  MvMachine* routeOverSocketPair(MvMachine* m, int peer_version) {
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    MvMachine* out = nullptr;
    {
      MvStream w(fds[0], NetRecordStream::SocketStream);
      MvStream r(fds[1], NetRecordStream::SocketStream);
      w.setOwnsFd(1);
      r.setOwnsFd(1);
      w.setPeerVersion(peer_version);
      w.encode();
      Element* e = m;
      EXPECT_TRUE(w.route(e));
      EXPECT_TRUE(w.endofrecord(TRUE));
      r.decode();
      Element* got = nullptr;
      EXPECT_TRUE(Element::route_decode(r, got));
      out = dynamic_cast<MvMachine*>(got);
      EXPECT_NE(nullptr, out);
      if (out != nullptr) out->get_ref("test");
    }
    return out;
  }

  MvMachine* (*saved)(const string&, const string&) = nullptr;
};

TEST_F(MachineTest, SettersMarkOnlyRealChanges) {
  struct Case {
    const char* what;
    MV_Specification item;
    std::function<void(MvMachine&)> set_first;
    std::function<void(MvMachine&)> set_again;
  };
  const Case cases[] = {
      {"architecture", MV_VarArchitecture, [](MvMachine& m) { m.set_architecture("x86_64"); },
       [](MvMachine& m) { m.set_architecture("x86_64"); }},
      {"opsys", MV_VarOpSys, [](MvMachine& m) { m.set_opsys("Linux"); }, [](MvMachine& m) { m.set_opsys("Linux"); }},
      {"startd state", MV_VarStartdState, [](MvMachine& m) { m.set_startd_state("Idle"); },
       [](MvMachine& m) { m.set_startd_state("Idle"); }},
      {"custom metric", MV_VarCustomMetric, [](MvMachine& m) { m.set_custom_metric(7); },
       [](MvMachine& m) { m.set_custom_metric(7); }},
      {"startd running", MV_VarStartdRunning, [](MvMachine& m) { m.set_startd_running(3); },
       [](MvMachine& m) { m.set_startd_running(3); }},
      {"super node", MV_VarSuperNode, [](MvMachine& m) { m.set_super_node(2); },
       [](MvMachine& m) { m.set_super_node(2); }},
      {"disk", MV_VarDisk, [](MvMachine& m) { m.set_disk(1LL << 40); },
       [](MvMachine& m) { m.set_disk(1LL << 40); }},
      {"free memory", MV_VarFreeRealMemory, [](MvMachine& m) { m.set_free_real_memory(5); },
       [](MvMachine& m) { m.set_free_real_memory(5); }},
      {"tmp", MV_VarMachineTmp, [](MvMachine& m) { m.set_tmp(9); }, [](MvMachine& m) { m.set_tmp(9); }},
      {"load average", MV_VarLoadAverage, [](MvMachine& m) { m.set_load_average(0.5); },
       [](MvMachine& m) { m.set_load_average(0.5); }},
      {"level delay", MV_VarMachineLevelDelay, [](MvMachine& m) { m.set_hierarchical_level_delay(2.5); },
       [](MvMachine& m) { m.set_hierarchical_level_delay(2.5); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MvMachine m("node1");
    c.set_first(m);
    EXPECT_EQ(1, m.isChanged(c.item));
    EXPECT_EQ(1, m.changeBits().count());
    m.resetAllChangeBits();
    c.set_again(m);
    EXPECT_EQ(0, m.isChanged(c.item));
    EXPECT_TRUE(m.changeBits().isEmpty());
  }
}

TEST_F(MachineTest, ItemOutsideTheBitRangeIsStoredWithoutABit) {
  MvMachine m("node1");
  m.set_pages_scanned(1234);
  EXPECT_EQ(1234, m.get_pages_scanned());
  EXPECT_TRUE(m.changeBits().isEmpty());
  m.setChangeBit(static_cast<MV_Specification>(MV_MvMachineORIGIN));
  m.setChangeBit(MV_MvMachineMAX);
  EXPECT_TRUE(m.changeBits().isEmpty());
}

TEST_F(MachineTest, NegativeLevelDelayIsStoredAsZero) {
  MvMachine m("node1");
  m.set_hierarchical_level_delay(-3.5);  // 0 already: nothing changes
  EXPECT_EQ(0.0, m.get_hierarchical_level_delay());
  EXPECT_EQ(0, m.isChanged(MV_VarMachineLevelDelay));
  m.set_hierarchical_level_delay(4.0);
  m.resetAllChangeBits();
  m.set_hierarchical_level_delay(-3.5);
  EXPECT_EQ(0.0, m.get_hierarchical_level_delay());
  EXPECT_EQ(1, m.isChanged(MV_VarMachineLevelDelay));
}

TEST_F(MachineTest, FeatureListAlwaysMarks) {
  MvMachine m("node1");
  StringListElement list;
  list.values = {string("gpu"), string("ssd")};
  m.set_feature_list(&list);
  ASSERT_EQ(2, m.get_feature_list().size());
  EXPECT_TRUE(MvConfig::is_known_string(MV_FeatureType, string("gpu")));
  m.resetAllChangeBits();
  m.set_feature_list(nullptr);
  EXPECT_EQ(0, m.get_feature_list().size());
  EXPECT_EQ(1, m.isChanged(MV_VarFeatureList));
}

TEST_F(MachineTest, StepListsAndHeartbeat) {
  MvMachine m("node1");
  StringListElement list;
  list.values = {string("a.1.0"), string("a.2.0")};
  m.append_step(string("old"));
  m.set_step_list(&list);
  EXPECT_EQ(2, m.get_step_list().size());
  m.append_step_list(&list);
  m.append_step(string("b.1.0"));
  EXPECT_EQ(5, m.get_step_list().size());
  m.set_step_list(nullptr);
  EXPECT_EQ(0, m.get_step_list().size());

  EXPECT_EQ(HB_UNKNOWN, m.machineHeartbeatStatusValue());
  m.setMachineHeartbeatStatusValue(HB_DOWN);
  m.setMachineHeartbeatStatusValue(HB_DOWN);
  EXPECT_EQ(HB_DOWN, m.machineHeartbeatStatusValue());
}

TEST_F(MachineTest, PowerFlagsKeepThePreviousState) {
  MvMachine m("node1");
  m.PowerFlags(PowerWorking);
  m.PowerFlags(PowerManualS3);
  EXPECT_EQ(PowerManualS3, m.PowerFlags());
  EXPECT_EQ(PowerWorking, m.PreviousPowerFlags());
  m.PowerFlags(PowerManualS3);  // equal: nothing changes
  EXPECT_EQ(PowerWorking, m.PreviousPowerFlags());
}

TEST_F(MachineTest, ReferencesDeleteAtZero) {
  MvMachine* m = MvMachine::_allocFcn(string("node1"), string("127.0.0.1"));
  EXPECT_EQ(1, m->get_ref("a"));
  EXPECT_EQ(2, m->get_ref("b"));
  EXPECT_EQ(1, m->rel_ref("a"));
  EXPECT_EQ(0, m->rel_ref("b"));  // deleted here; the sanitizer build checks it
}

TEST_F(MachineTest, CountBelowZeroIsFatal) {
  EXPECT_EXIT(
      {
        MvMachine* m = new MvMachine(string("node1"));
        m->get_ref("a");
        m->rel_ref("a");  // deleted at 0; a fresh one below 0:
        MvMachine* n = new MvMachine(string("node2"));
        n->rel_ref("b");
      },
      ::testing::ExitedWithCode(1), "");
}

TEST_F(MachineTest, ReInitNeedsInitialisedDefaults) {
  MvMachine m("node1");
  EXPECT_EQ(0, m.reInit());
  m.init_default();
  EXPECT_EQ(1, m.reInit());
  EXPECT_EQ(string("node1"), m.getMyName());
}

TEST_F(MachineTest, MachineTableLookupsGiveReferencesBack) {
  MvMachine* a = MvMachine::get_machine("nodeA.example.org", "127.0.0.2", "test");
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(1, made_by_test_alloc);
  EXPECT_EQ(2, a->display_ref());  // the table's and ours
  MvMachine* again = MvMachine::get_machine("NODEA.example.org", "", "test");
  EXPECT_EQ(a, again);
  EXPECT_EQ(1, made_by_test_alloc);
  MvMachine* short_name = MvMachine::find_machine("nodeA", "test");
  EXPECT_EQ(a, short_name);
  EXPECT_EQ(nullptr, MvMachine::find_machine("nodeB", "test"));
  EXPECT_EQ(nullptr, MvMachine::find_machine("nodeA.other.org", "test"));
  EXPECT_EQ(4, a->display_ref());
  again->rel_ref("test");
  short_name->rel_ref("test");

  MvMachine* b = MvMachine::get_machine("nodeB", "127.0.0.3", "test");
  MvMachine* b_qualified = MvMachine::find_machine("nodeB.example.org", "test");
  EXPECT_EQ(b, b_qualified);  // a short machine name matches its qualified form
  b_qualified->rel_ref("test");
  UiList<MvMachine> list;
  MvMachine::machine_list(list, "list");
  EXPECT_EQ(2, list.size());
  EXPECT_EQ(3, a->display_ref());  // the table's, ours and the list's
  while (MvMachine* m = list.delete_first()) m->rel_ref("list");
  EXPECT_EQ(2, a->display_ref());
  EXPECT_EQ(2, b->display_ref());

  int visited = 0;
  MvMachine::walk_machines([](MvMachine*, void* n) { ++*static_cast<int*>(n); }, &visited);
  EXPECT_EQ(2, visited);

  EXPECT_EQ(0, MvMachine::remove_machine("nodeB"));
  EXPECT_EQ(1, b->display_ref());
  b->rel_ref("test");
  a->rel_ref("test");
  EXPECT_EQ(1, MvMachine::machine_count());
}

TEST_F(MachineTest, RoutedMachineIsRebuiltWithTheSameFields) {
  MvMachine m("node7", "127.0.0.7");
  m.set_architecture("x86_64");
  m.set_opsys("Linux");
  m.set_startd_state("Busy");
  m.set_cpus(16);
  m.set_disk(1LL << 41);
  m.set_load_average(1.25);
  m.set_pages_freed(77);
  m.set_hierarchical_level_delay(3.0);
  m.set_energy_aware_enabled(1);
  m.set_super_node(4);
  StringListElement features;
  features.values = {string("gpu")};
  m.set_feature_list(&features);
  m.get_reservation_list().insert(string("r.1"));
  MvAdapter* a = new MvAdapter();
  a->name = "node7/eth0";
  a->setAdapterName("eth0");
  a->setInterfaceAddress("10.0.0.7");
  a->setInterfaceAddress("fe80::7");
  m.addAdapter(a);
  MvMachineGroup g;
  g.name = "rack1";
  g.set_region("east");
  MvMachineGroupInstance* inst = MvMachineGroupInstance::createFor(&g, 3);
  m.assign_machine_group(inst);

  made_by_test_alloc = 0;
  MvMachine* got = routeOverSocketPair(&m, -1);
  ASSERT_NE(nullptr, got);
  EXPECT_EQ(1, made_by_test_alloc);
  EXPECT_EQ(string("node7"), got->name);
  EXPECT_EQ(string("x86_64"), got->get_architecture());
  EXPECT_EQ(string("Linux"), got->get_opsys());
  EXPECT_EQ(string("Busy"), got->get_startd_state());
  EXPECT_EQ(16, got->get_cpus());
  EXPECT_EQ(1LL << 41, got->get_disk());
  EXPECT_EQ(1.25, got->get_load_average());
  EXPECT_EQ(77, got->get_pages_freed());
  EXPECT_EQ(3.0, got->get_hierarchical_level_delay());
  EXPECT_EQ(1, got->get_energy_aware_enabled());
  EXPECT_EQ(4, got->get_super_node());
  EXPECT_EQ(-1, got->get_sector());
  EXPECT_EQ(string("127.0.0.7"), got->get_machine_address());
  ASSERT_EQ(1, got->get_feature_list().size());
  EXPECT_EQ(string("gpu"), got->get_feature_list()[0]);
  ASSERT_EQ(1, got->get_reservation_list().size());
  ASSERT_EQ(1, got->adapterCount());
  int cur = 0;
  MvAdapter* ga = got->getFirstAdapter(cur);
  EXPECT_EQ(string("10.0.0.7"), ga->interfaceAddress(AfInet));
  EXPECT_EQ(string("fe80::7"), ga->interfaceAddress(AfInet6));
  EXPECT_EQ(got, ga->machine());
  ASSERT_NE(nullptr, got->get_machine_group_instance());
  EXPECT_EQ(string("east"), got->get_machine_group_instance()->get_region());
  EXPECT_EQ(3, got->get_machine_group_instance()->instanceNumber());
  EXPECT_EQ(1, got->instanceChanged);
  EXPECT_EQ(1, got->refreshAdapterList);
  got->rel_ref("test");
}

// What a peer at each protocol version receives, with every item marked and
// with only some marked: the change bits choose the items, the peer's
// version removes those it does not know.
TEST_F(MachineTest, OlderPeersGetOnlyTheItemsTheyKnow) {
  struct Case {
    int peer_version;
    int changes_only;
    bool expect_delay;
    bool expect_energy;
    bool expect_opsys;
  };
  const Case cases[] = {
      {-1, 0, true, true, true},   {234, 0, true, true, true},  {229, 0, true, false, true},
      {219, 0, false, false, true}, {234, 1, true, true, false}, {219, 1, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "peer " << c.peer_version << " changes only " << c.changes_only);
    MvMachine m("node8");
    m.set_opsys("Linux");
    m.set_hierarchical_level_delay(2.0);
    m.set_energy_aware_enabled(1);
    m.set_pages_scanned(5);
    m.resetAllChangeBits();
    m.setChangeBit(MV_VarMachineLevelDelay);
    m.setChangeBit(MV_VarMachineEnergyAwareEnabled);
    m.setRouteChangesOnly(c.changes_only);
    MvMachine* got = routeOverSocketPair(&m, c.peer_version);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(c.expect_delay ? 2.0 : 0.0, got->get_hierarchical_level_delay());
    EXPECT_EQ(c.expect_energy ? 1 : 0, got->get_energy_aware_enabled());
    EXPECT_EQ(c.expect_opsys ? string("Linux") : string(), got->get_opsys());
    EXPECT_EQ(string("node8"), got->name);    // no bit: always sent
    EXPECT_EQ(5, got->get_pages_scanned());   // no bit: always sent
    got->rel_ref("test");
  }
}

TEST_F(MachineTest, MalformedAdapterCountFailsTheRead) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  MvStream w(fds[0], NetRecordStream::SocketStream);
  MvStream r(fds[1], NetRecordStream::SocketStream);
  w.setOwnsFd(1);
  r.setOwnsFd(1);
  w.encode();
  int kind = MV_MachineType, tag = MV_VarMachineAdapterList, count = 1 << 30;
  ASSERT_TRUE(w.route(kind) && w.route(tag) && w.route(count));
  ASSERT_TRUE(w.endofrecord(TRUE));
  r.decode();
  Element* got = nullptr;
  EXPECT_FALSE(Element::route_decode(r, got));
  EXPECT_EQ(nullptr, got);
}

TEST_F(MachineTest, ResourcesStartTimeAndIndicatorsTravelWithTheMachine) {
  MvMachine m("node9");
  m.addResource(string("ConsumableCpus"), 0, MVRES_FLAG_GET_RESOURCES_FROM_STARTD);
  MvResource* mem = m.addResource(string("ConsumableMemory"), 4096);
  mem->set_available(1024);
  mem->setFlag(MVRES_FLAG_RESOURCES_FROM_STARTD);
  m.set_startd_up_time(1700000000);
  m.set_consumable_cpus(1);
  m.set_enforce_resources(1);
  MvMachine* got = routeOverSocketPair(&m, -1);
  ASSERT_NE(nullptr, got);
  EXPECT_EQ(1700000000, got->get_startd_up_time());
  EXPECT_EQ(1, got->get_consumable_cpus());
  EXPECT_EQ(1, got->get_enforce_resources());
  ASSERT_EQ(2, got->resourceCount());
  int cursor = 0;
  MvResource* r = got->getFirstResource(cursor);
  EXPECT_EQ(string("ConsumableCpus"), r->getName());
  EXPECT_EQ(static_cast<unsigned>(MVRES_FLAG_GET_RESOURCES_FROM_STARTD), r->getFlags());
  r = got->getNextResource(cursor);
  EXPECT_EQ(4096, r->initial());
  EXPECT_EQ(1024, r->get_available());
  EXPECT_EQ(1, r->isFlagSet(MVRES_FLAG_RESOURCES_FROM_STARTD));
  EXPECT_EQ(nullptr, got->getNextResource(cursor));
  EXPECT_EQ(r, got->getResource(string("consumablememory")));  // letter case ignored
  EXPECT_EQ(nullptr, got->getResource(string("consumablememory"), 1));
  got->rel_ref("test");
}

TEST_F(MachineTest, ResourceDisplayShowsAmountsAndWhereTheyCameFrom) {
  struct Case {
    const char* name;
    int64_t initial, available;
    unsigned flags;
    const char* text;
    int bits;
  } cases[] = {
      {"ConsumableCpus", 8, 6, 0, "ConsumableCpus(6,8)", 0},
      {"ConsumableCpus", 4, 4, MVRES_FLAG_RESOURCES_FROM_STARTD, "ConsumableCpus(4,4)", 2},
      {"ConsumableMemory", 4096, 1536, 0, "ConsumableMemory(1536mb,4gb)", 0},
      {"consumablevirtualmemory", 1 << 20, 0, 0, "consumablevirtualmemory(0mb,1tb)", 0},
      {"Licenses", 3, 1, MVRES_FLAG_GET_RESOURCES_FROM_STARTD, "Licenses(1,3)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MvResource r(string(c.name), c.initial);
    r.set_available(c.available);
    r.setFlag(c.flags);
    string text;
    EXPECT_EQ(c.bits, r.display(text, nullptr, 0));
    EXPECT_EQ(string(c.text), text);
  }
}

TEST_F(MachineTest, ResourceSetSupportTypeKeepsItsValuesAndRefusesOthers) {
  struct Case {
    int value;
    bool accepted;
    const char* text;
  } cases[] = {
      {RSET_MCM_AFFINITY, true, "RSET_MCM_AFFINITY"}, {RSET_CONS_CPUS, true, "RSET_CONS_CPUS"},
      {RSET_USER_DEFINED, true, "RSET_USER_DEFINED"}, {RSET_NONE, true, "RSET_NONE"},
      {4, false, "RSET_NONE"},                        {-1, false, "RSET_NONE"},
  };
  EXPECT_EQ(0, RSET_MCM_AFFINITY);
  EXPECT_EQ(1, RSET_CONS_CPUS);
  EXPECT_EQ(2, RSET_USER_DEFINED);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    MvMachine m("node10");
    IntegerElement* e = new IntegerElement(c.value);
    EXPECT_EQ(c.accepted ? 1 : 0, m.do_insert(MV_VarMachineRSetSupportType, e));
    e->deallocate();
    if (c.accepted) {
      EXPECT_EQ(c.value, static_cast<int>(m.get_rset_support_type()));
      EXPECT_STREQ(c.text, enum_to_string(static_cast<RSetSupportType>(c.value)));
    } else {
      EXPECT_EQ(RSET_NONE, m.get_rset_support_type());  // left as it was
    }
  }
  EXPECT_EQ(RSET_NONE, MvMachine("fresh").get_rset_support_type());
}

TEST_F(MachineTest, MalformedResourceCountFailsTheRead) {
  for (int count : {-1, 1025, 1 << 30}) {
    SCOPED_TRACE(count);
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    MvStream w(fds[0], NetRecordStream::SocketStream);
    MvStream r(fds[1], NetRecordStream::SocketStream);
    w.setOwnsFd(1);
    r.setOwnsFd(1);
    w.encode();
    int kind = MV_MachineType, tag = MV_VarMachineResourceList;
    ASSERT_TRUE(w.route(kind) && w.route(tag) && w.route(count));
    ASSERT_TRUE(w.endofrecord(TRUE));
    r.decode();
    Element* got = nullptr;
    EXPECT_FALSE(Element::route_decode(r, got));
    EXPECT_EQ(nullptr, got);
  }
}

TEST_F(MachineTest, ProcessorAndModuleManagersTravelOnlyWhenTheMachineHasThem) {
  MvMachine bare("bare");
  EXPECT_EQ(nullptr, bare.getCpuManager());
  MvMachine* got = routeOverSocketPair(&bare, -1);
  ASSERT_NE(nullptr, got);
  EXPECT_EQ(nullptr, got->getCpuManager());
  EXPECT_EQ(nullptr, got->getMcmManager());
  got->rel_ref("test");

  MvMachine m("smp");
  CpuManager* cpus = new CpuManager();
  cpus->setCpuCount(8);
  cpus->setCpuUsed(2, 1);
  m.setCpuManager(cpus);
  McmManager* mcms = new McmManager();
  MvMcm* module = new MvMcm(1);
  module->addCpu(0);
  module->addCpu(1);
  mcms->addMCM(module);
  m.setMcmManager(mcms);
  EXPECT_EQ(1, cpus->display_ref());  // the machine's
  got = routeOverSocketPair(&m, -1);
  ASSERT_NE(nullptr, got);
  ASSERT_NE(nullptr, got->getCpuManager());
  EXPECT_EQ(8, got->getCpuManager()->cpuCount());
  EXPECT_EQ(1, got->getCpuManager()->isCpuUsed(2));
  EXPECT_EQ(7, got->getCpuManager()->availCpuCount());
  ASSERT_NE(nullptr, got->getMcmManager());
  EXPECT_EQ(1, got->getMcmManager()->mcmCount());
  got->rel_ref("test");  // frees its managers with it (the sanitizer run checks)
}

}  // namespace

namespace {

// A machine that writes one item only (the route filter of an item).
class OneItemMachine : public MvMachine {
 public:
  explicit OneItemMachine(const string& n) : MvMachine(n) {}
  int enableRoute(int spec) override { return spec == only; }
  using MvMachine::enableRoute;
  int only = 0;
};

// The bytes 'write' puts on a memory stream, or "failed".
std::string streamBytes(const std::function<int(MvStream&)>& write) {
  datum d{};
  std::string out = "failed";
  {
    MvStream s(d, XDR_ENCODE);
    if (write(s) && xdrbuf_flush(s)) out.clear();
  }
  if (out.empty()) out.assign(static_cast<char*>(d.dptr), static_cast<size_t>(d.dsize));
  free(d.dptr);
  return out;
}

// A stream that reads 'bytes' (which must outlive it).
struct ReadStream {
  explicit ReadStream(const std::string& bytes) : d(over(bytes)), s(d, XDR_DECODE) {}
  static datum over(const std::string& bytes) {
    datum d{};
    d.dptr = const_cast<char*>(bytes.data());
    d.dsize = static_cast<int>(bytes.size());
    return d;
  }
  datum d;
  MvStream s;
};

// Every plain item set to a value other than its default.
void fillPlainItems(MvMachine& m) {
  m.set_architecture("ppc64le");
  m.set_opsys("Linux");
  m.set_startd_state("Running");
  StringListElement features;
  features.values = {string("gpu"), string(""), string("fast")};
  m.set_feature_list(&features);
  m.set_custom_metric(-3);
  m.set_master_node_exclusive(1);
  m.set_keyboard_idle(120);
  m.set_startd_running(1);
  m.set_startd_enteredstate(1700000001);
  m.set_startd_microsec_time(999999);
  m.set_startd_configtime(1700000002);
  m.set_super_node(5);
  m.set_super_segment(6);
  m.set_shuffle_exchange_segment(7);
  m.set_sector(8);
  m.set_disk(int64_t(1) << 42);
  m.set_free_real_memory(int64_t(3) << 33);
  m.set_large_page_free(11);
  m.set_tmp(-12);
  m.set_load_average(3.75);
  m.set_hierarchical_level_delay(0.5);
  m.set_machine_speed(2.25);
  StringListElement pools;
  pools.values = {string("1"), string("7")};
  m.set_pool_list(&pools);
  m.set_cpus(128);
  m.set_large_page_size(int64_t(16) << 20);
  m.set_large_page_count(64);
  m.set_large_page_real_memory(int64_t(1) << 30);
  m.set_total_real_memory(int64_t(1) << 37);
  m.set_real_memory(int64_t(1) << 36);
  m.set_subnet("10.1.0.0");
  m.set_swap_space(int64_t(5) << 31);
  StringListElement steps;
  steps.values = {string("sched1.4.0"), string("sched1.5.0")};
  m.set_step_list(&steps);
  m.get_reservation_list().insert(string("sched1.r.3"));
  m.set_schedd_state(SCHEDD_DRAINING);
  m.set_schedd_totaljobs(40);
  m.set_schedd_running(41);
  m.set_schedd_pending(42);
  m.set_schedd_starting(43);
  m.set_schedd_idle(44);
  m.set_schedd_unexpanded(45);
  m.set_schedd_held(46);
  m.set_schedd_removed(47);
  m.set_schedd_removepending(48);
  m.set_schedd_completed(49);
  m.set_startd_runs_here(1);
  m.set_schedd_runs_here(1);
  m.set_schedd_host(1);
  m.set_submit_only(1);
  m.set_region("west");
  m.set_machine_address("192.0.2.9");
  m.set_time_stamp(1700000003);
  m.set_energy_aware_enabled(1);
  m.set_power_frequency(2400);
  Vector<int> freqs;
  freqs.insert(1200);
  freqs.insert(2400);
  freqs.insert(-1);
  m.set_supported_freqs(freqs);
  m.PowerFlags(static_cast<PowerStates>(3));
  m.set_smt_state(SMT_ENABLED);
  m.set_rset_support_type(RSET_CONS_CPUS);
  m.set_startd_up_time(1700000004);
  m.set_consumable_cpus(96);
  m.set_enforce_resources(1);
  m.set_pages_freed(int64_t(1) << 40);
  m.set_pages_paged_in(21);
  m.set_pages_paged_out(22);
  m.set_pages_scanned(23);
}

std::string listText(const Vector<string>& v) {
  std::string t;
  for (int i = 0; i < v.size(); ++i) t += std::string(i ? "," : "") + v[i].c_str();
  return t;
}

// Every plain item of a machine as text, item by item.
std::vector<std::pair<std::string, std::string>> plainItems(MvMachine& m) {
  auto num = [](double v) {
    char b[40];
    snprintf(b, sizeof b, "%.17g", v);
    return std::string(b);
  };
  std::string freqs;
  for (int i = 0; i < m.get_supported_freqs().size(); ++i)
    freqs += std::string(i ? "," : "") + std::to_string(m.get_supported_freqs()[i]);
  return {
      {"name", m.name.c_str()},
      {"architecture", m.get_architecture().c_str()},
      {"opsys", m.get_opsys().c_str()},
      {"startd state", m.get_startd_state().c_str()},
      {"features", listText(m.get_feature_list())},
      {"custom metric", std::to_string(m.get_custom_metric())},
      {"master node exclusive", std::to_string(m.get_master_node_exclusive())},
      {"keyboard idle", std::to_string(m.get_keyboard_idle())},
      {"startd running", std::to_string(m.get_startd_running())},
      {"entered state", std::to_string(m.get_startd_enteredstate())},
      {"microseconds", std::to_string(m.get_startd_microsec_time())},
      {"config time", std::to_string(m.get_startd_configtime())},
      {"super node", std::to_string(m.get_super_node())},
      {"super segment", std::to_string(m.get_super_segment())},
      {"shuffle segment", std::to_string(m.get_shuffle_exchange_segment())},
      {"sector", std::to_string(m.get_sector())},
      {"disk", std::to_string(m.get_disk())},
      {"free real memory", std::to_string(m.get_free_real_memory())},
      {"large page free", std::to_string(m.get_large_page_free())},
      {"tmp", std::to_string(m.get_tmp())},
      {"load average", num(m.get_load_average())},
      {"level delay", num(m.get_hierarchical_level_delay())},
      {"speed", num(m.get_machine_speed())},
      {"pools", listText(m.get_pool_list())},
      {"cpus", std::to_string(m.get_cpus())},
      {"large page size", std::to_string(m.get_large_page_size())},
      {"large page count", std::to_string(m.get_large_page_count())},
      {"large page memory", std::to_string(m.get_large_page_real_memory())},
      {"total real memory", std::to_string(m.get_total_real_memory())},
      {"real memory", std::to_string(m.get_real_memory())},
      {"subnet", m.get_subnet().c_str()},
      {"swap space", std::to_string(m.get_swap_space())},
      {"steps", listText(m.get_step_list())},
      {"reservations", listText(m.get_reservation_list())},
      {"schedd state", std::to_string(m.get_schedd_state())},
      {"schedd jobs", std::to_string(m.get_schedd_totaljobs())},
      {"schedd running", std::to_string(m.get_schedd_running())},
      {"schedd pending", std::to_string(m.get_schedd_pending())},
      {"schedd starting", std::to_string(m.get_schedd_starting())},
      {"schedd idle", std::to_string(m.get_schedd_idle())},
      {"schedd unexpanded", std::to_string(m.get_schedd_unexpanded())},
      {"schedd held", std::to_string(m.get_schedd_held())},
      {"schedd removed", std::to_string(m.get_schedd_removed())},
      {"schedd remove pending", std::to_string(m.get_schedd_removepending())},
      {"schedd completed", std::to_string(m.get_schedd_completed())},
      {"startd runs here", std::to_string(m.get_startd_runs_here())},
      {"schedd runs here", std::to_string(m.get_schedd_runs_here())},
      {"schedd host", std::to_string(m.get_schedd_host())},
      {"submit only", std::to_string(m.get_submit_only())},
      {"region", m.get_region().c_str()},
      {"address", m.get_machine_address().c_str()},
      {"time stamp", std::to_string(m.get_time_stamp())},
      {"energy aware", std::to_string(m.get_energy_aware_enabled())},
      {"power frequency", std::to_string(m.get_power_frequency())},
      {"supported frequencies", freqs},
      {"power flags", std::to_string(static_cast<int>(m.PowerFlags()))},
      {"smt state", std::to_string(m.get_smt_state())},
      {"rset support", std::to_string(m.get_rset_support_type())},
      {"startd up time", std::to_string(m.get_startd_up_time())},
      {"consumable cpus", std::to_string(m.get_consumable_cpus())},
      {"enforce resources", std::to_string(m.get_enforce_resources())},
      {"pages freed", std::to_string(m.get_pages_freed())},
      {"pages in", std::to_string(m.get_pages_paged_in())},
      {"pages out", std::to_string(m.get_pages_paged_out())},
      {"pages scanned", std::to_string(m.get_pages_scanned())},
  };
}

void expectSamePlainItems(MvMachine& want, MvMachine& got) {
  auto a = plainItems(want);
  auto b = plainItems(got);
  ASSERT_EQ(a.size(), b.size());
  for (size_t k = 0; k < a.size(); ++k) EXPECT_EQ(a[k].second, b[k].second) << a[k].first;
}

}  // namespace

// The machine writes its plain items straight from its fields: each item
// must be the very bytes of the element fetch() gives for it.
TEST_F(MachineTest, EachItemIsTheBytesOfItsFetchedElement) {
  OneItemMachine m("node9.example");
  fillPlainItems(m);
  MvMachineGroup g;
  g.name = "rack2";
  MvMachineGroupInstance* inst = MvMachineGroupInstance::createFor(&g, 1);
  m.assign_machine_group(inst);
  std::vector<int> specs = {MV_VarConfigName};
  for (int spec = MV_MvMachineORIGIN + 1; spec < MV_MvMachineMAX; ++spec) specs.push_back(spec);
  for (int spec = MV_VarPagesFreed; spec <= MV_VarPagesScanned; ++spec) specs.push_back(spec);
  specs.push_back(MV_VarMachineGroupInstance);
  for (int spec : specs) {
    // The lists of adapters and resources have forms of their own.
    if (spec == MV_VarMachineAdapterList || spec == MV_VarMachineResourceList) continue;
    SCOPED_TRACE(spec);
    m.only = spec;
    std::string direct = streamBytes([&](MvStream& s) { return m.encode(s); });
    std::string fetched = streamBytes(
        [&](MvStream& s) { return m.route_variable(s, static_cast<MV_Specification>(spec)); });
    EXPECT_NE("failed", direct);
    EXPECT_GT(direct.size(), 8u);
    EXPECT_EQ(fetched, direct);
  }
}

// A whole machine read back from the stream, and the same items stored from
// the elements fetch() makes, give the machine that was written.
TEST_F(MachineTest, EveryPlainItemComesBackFromTheStreamAndFromElements) {
  MvMachine m("node10.example");
  fillPlainItems(m);
  std::string bytes = streamBytes([&](MvStream& s) {
    Element* e = &m;
    return s.route(e);
  });
  ASSERT_NE("failed", bytes);
  ReadStream in(bytes);
  Element* got = nullptr;
  ASSERT_TRUE(Element::route_decode(in.s, got));
  MvMachine* decoded = dynamic_cast<MvMachine*>(got);
  ASSERT_NE(nullptr, decoded);
  decoded->get_ref("test");
  expectSamePlainItems(m, *decoded);
  decoded->rel_ref("test");

  MvMachine stored("other");
  for (const MV_Specification spec : {MV_VarConfigName, MV_VarArchitecture, MV_VarStartdState,
                                      MV_VarFeatureList, MV_VarCpus, MV_VarDisk, MV_VarLoadAverage,
                                      MV_VarMachineSupportedFreqs, MV_VarMachinePowerFlags}) {
    SCOPED_TRACE(static_cast<int>(spec));
    EXPECT_EQ(1, stored.insert(spec, m.fetch(spec)));
  }
  EXPECT_EQ(string("node10.example"), stored.name);
  EXPECT_EQ(string("Running"), stored.get_startd_state());
  EXPECT_EQ("gpu,,fast", listText(stored.get_feature_list()));
  EXPECT_EQ(128, stored.get_cpus());
  EXPECT_EQ(int64_t(1) << 42, stored.get_disk());
  EXPECT_EQ(3.75, stored.get_load_average());
  ASSERT_EQ(3, stored.get_supported_freqs().size());
  EXPECT_EQ(-1, stored.get_supported_freqs()[2]);
  EXPECT_EQ(3, static_cast<int>(stored.PowerFlags()));
}

// An update read into a machine marks only the items whose value changed.
TEST_F(MachineTest, DecodedUpdateMarksOnlyChangedItems) {
  MvMachine m("node11");
  fillPlainItems(m);
  auto encoded = [&]() {
    return streamBytes([&](MvStream& s) {
      Element* e = &m;
      return s.route(e);
    });
  };
  std::string first = encoded();
  MvMachine target("node11");
  {
    ReadStream in(first);
    int type = 0;
    ASSERT_TRUE(in.s.route(type));  // the kind, read by the decoder of elements
    ASSERT_TRUE(target.route(in.s));
  }
  target.resetAllChangeBits();
  m.set_cpus(64);
  m.set_disk(5);
  m.set_load_average(0.25);
  m.set_opsys("AIX");
  std::string second = encoded();
  ReadStream in(second);
  int type = 0;
  ASSERT_TRUE(in.s.route(type));
  ASSERT_TRUE(target.route(in.s));
  expectSamePlainItems(m, target);
  const MV_Specification changed[] = {MV_VarCpus, MV_VarDisk, MV_VarLoadAverage, MV_VarOpSys};
  // Lists are replaced whole and always marked (the resources even when
  // empty); every other item that kept
  // its value stays unmarked.
  const MV_Specification always[] = {MV_VarFeatureList, MV_VarStepList, MV_VarReservationList,
                                     MV_VarMachineResourceList};
  for (int spec = MV_MvMachineORIGIN + 1; spec < MV_MvMachineMAX; ++spec) {
    SCOPED_TRACE(spec);
    bool expect = false;
    for (MV_Specification c : changed) expect = expect || c == spec;
    for (MV_Specification c : always) expect = expect || c == spec;
    EXPECT_EQ(expect, target.isChanged(static_cast<MV_Specification>(spec)) != 0);
  }
}

// Values outside an item's range are refused on the stream as from an
// element; a missing element leaves the item as it was.
TEST_F(MachineTest, StreamItemsAreCheckedLikeInsertedOnes) {
  struct Case {
    const char* what;
    MV_Specification spec;
    int value;
    int rc;
  } cases[] = {
      {"power state", MV_VarMachinePowerFlags, 7, 1},
      {"power state too large", MV_VarMachinePowerFlags, 300, 0},
      {"smt state below range", MV_VarMachineSmtState, -5, 0},
      {"resource set support above range", MV_VarMachineRSetSupportType, 99, 0},
      {"cpus", MV_VarCpus, 12, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MvMachine writer("w");
    std::string bytes = streamBytes([&](MvStream& s) { return writer.route_item(s, c.spec, c.value); });
    MvMachine fromStream("a");
    MvMachine fromElement("a");
    {
      ReadStream in(bytes);
      int tag = 0;
      ASSERT_TRUE(in.s.route(tag));
      EXPECT_EQ(c.rc, fromStream.decode(c.spec, in.s));
    }
    EXPECT_EQ(c.rc, fromElement.insert(c.spec, Element::allocate_int(c.value)));
    expectSamePlainItems(fromElement, fromStream);
  }
  // A missing element (a machine without a processor manager writes one
  // through route_variable) read as the processor count.
  MvMachine writer("w");
  std::string bytes = streamBytes([&](MvStream& s) { return writer.route_variable(s, MV_VarMachineCpuManager); });
  MvMachine m("m");
  m.set_cpus(4);
  ReadStream in(bytes);
  int tag = 0;
  ASSERT_TRUE(in.s.route(tag));
  EXPECT_EQ(1, m.decode(MV_VarCpus, in.s));
  EXPECT_EQ(4, m.get_cpus());
}

namespace {
// Keeps the items listed.
struct KeepOnly : MvMachine::DecodeFilter {
  std::vector<int> items;
  bool keeps(int spec) const override { return std::find(items.begin(), items.end(), spec) != items.end(); }
};
}  // namespace

// With a decode filter, a machine keeps only the plain items it names (the
// others stay as a new machine has them) and always keeps its objects; the
// reader stays in step, so the next object of the stream reads whole.
TEST_F(MachineTest, DecodeFilterKeepsTheNamedItemsAndEveryObject) {
  MvMachine m("node11");
  fillPlainItems(m);
  CpuManager* cpus = new CpuManager();
  cpus->setCpuCount(4);
  m.setCpuManager(cpus);
  MvMachine next("node12");
  fillPlainItems(next);
  std::string bytes = streamBytes([&](MvStream& s) {
    Element* a = &m;
    Element* b = &next;
    return s.route(a) && s.route(b);
  });
  ASSERT_NE("failed", bytes);
  KeepOnly keep;
  keep.items = {MV_VarConfigName, MV_VarCpus, MV_VarStartdState};
  ReadStream in(bytes);
  Element* got = nullptr;
  MvMachine::decode_filter = &keep;
  int ok = Element::route_decode(in.s, got);
  MvMachine::decode_filter = nullptr;
  ASSERT_TRUE(ok);
  MvMachine* filtered = dynamic_cast<MvMachine*>(got);
  ASSERT_NE(nullptr, filtered);
  filtered->get_ref("test");
  MvMachine fresh("fresh");
  EXPECT_STREQ("node11", filtered->getName().c_str());
  EXPECT_EQ(m.get_cpus(), filtered->get_cpus());
  EXPECT_EQ(m.get_startd_state(), filtered->get_startd_state());
  EXPECT_EQ(fresh.get_architecture(), filtered->get_architecture());  // skipped items
  EXPECT_EQ(fresh.get_disk(), filtered->get_disk());
  EXPECT_EQ(fresh.get_load_average(), filtered->get_load_average());
  ASSERT_NE(nullptr, filtered->getCpuManager());  // an object is kept
  EXPECT_EQ(4, filtered->getCpuManager()->cpuCount());
  filtered->rel_ref("test");

  Element* second = nullptr;
  ASSERT_TRUE(Element::route_decode(in.s, second));
  MvMachine* whole = dynamic_cast<MvMachine*>(second);
  ASSERT_NE(nullptr, whole);
  whole->get_ref("test");
  expectSamePlainItems(next, *whole);
  whole->rel_ref("test");
}

namespace {

// A machine that shows whether it has made its side record.
class SideRecordMachine : public MvMachine {
 public:
  explicit SideRecordMachine(const string& n) : MvMachine(n) {}
  bool hasSideRecord() const { return rare_ != nullptr; }
};

}  // namespace

// The rarely set items live in a side record made on the first value
// other than a default: a machine encodes the same bytes whether it has
// the record or not, and a decoded report of defaults makes none.
TEST_F(MachineTest, SideRecordIsMadeOnlyForValuesAndEncodesAsTheFieldsDid) {
  SideRecordMachine m("node3.example");
  m.set_cpus(8);
  m.set_architecture("x86_64");
  const std::string before = streamBytes([&](MvStream& s) { return m.encode(s); });
  ASSERT_NE("failed", before);

  // Defaults stored again (as every report's items are) make no record.
  m.set_schedd_held(0);
  m.set_super_node(-1);
  m.set_smt_state(SMT_NOT_SUPPORT);
  StringListElement none;
  m.set_feature_list(&none);
  m.set_step_list(&none);
  EXPECT_FALSE(m.hasSideRecord());
  {
    const std::string routed = streamBytes([&](MvStream& s) {
      Element* e = &m;
      return s.route(e);
    });
    SideRecordMachine copy("node3.example");
    ReadStream in(routed);
    Element& self = copy;
    in.s.decode();
    ASSERT_TRUE(in.s.route(self));
    EXPECT_FALSE(copy.hasSideRecord());
    EXPECT_EQ(before, streamBytes([&](MvStream& s) { return copy.encode(s); }));
  }

  // Set, then back to the defaults: the record stays, the bytes are those
  // of a machine without it.
  struct Case {
    const char* what;
    std::function<void(MvMachine&)> set, unset;
  };
  const std::vector<Case> cases = {
      {"schedd count", [](MvMachine& x) { x.set_schedd_held(5); }, [](MvMachine& x) { x.set_schedd_held(0); }},
      {"topology", [](MvMachine& x) { x.set_sector(3); }, [](MvMachine& x) { x.set_sector(-1); }},
      {"large pages", [](MvMachine& x) { x.set_large_page_count(64); },
       [](MvMachine& x) { x.set_large_page_count(0); }},
      {"level delay", [](MvMachine& x) { x.set_hierarchical_level_delay(2.5); },
       [](MvMachine& x) { x.set_hierarchical_level_delay(0); }},
      {"features",
       [](MvMachine& x) {
         StringListElement f;
         f.values = {string("gpu")};
         x.set_feature_list(&f);
       },
       [](MvMachine& x) {
         StringListElement f;
         x.set_feature_list(&f);
       }},
      {"resources", [](MvMachine& x) { x.addResource("ConsumableCpus", 8); },
       [](MvMachine& x) { x.clearResources(); }},
      {"address", [](MvMachine& x) { x.set_machine_address("10.9.9.9"); },
       [](MvMachine& x) { x.set_machine_address(""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.set(m);
    EXPECT_TRUE(m.hasSideRecord());
    EXPECT_NE(before, streamBytes([&](MvStream& s) { return m.encode(s); }));
    c.unset(m);
    EXPECT_EQ(before, streamBytes([&](MvStream& s) { return m.encode(s); }));
  }
}

// Repeated texts are kept once: machines of the same architecture share
// one pooled text, which leaves the pool with its last holder.
TEST_F(MachineTest, RepeatedTextsAreSharedAndLeaveWithTheirLastHolder) {
  const int pooled = SharedText::pooledCount();
  {
    MvMachine a("a1"), b("b1");
    a.set_architecture("arch-shared-by-test");
    b.set_architecture("arch-shared-by-test");
    EXPECT_EQ(pooled + 1, SharedText::pooledCount());
    EXPECT_EQ(a.get_architecture().c_str(), b.get_architecture().c_str());
    a.set_architecture("arch-of-a-alone");
    EXPECT_EQ(pooled + 2, SharedText::pooledCount());
    EXPECT_EQ(string("arch-shared-by-test"), b.get_architecture());
    b.set_architecture("");
    EXPECT_EQ(pooled + 1, SharedText::pooledCount());
    EXPECT_EQ(string(""), b.get_architecture());
  }
  EXPECT_EQ(pooled, SharedText::pooledCount());
}

namespace {

// Every item a machine writes, in the encoder's order (an item the
// encoder does not write is skipped where it is listed).
std::vector<int> everyMachineItem() {
  std::vector<int> specs = {MV_VarConfigName};
  for (int spec = MV_MvMachineORIGIN + 1; spec < MV_MvMachineMAX; ++spec) specs.push_back(spec);
  for (int spec = MV_VarPagesFreed; spec <= MV_VarPagesScanned; ++spec) specs.push_back(spec);
  for (int spec : {MV_VarMachineGroupInstance, MV_VarMachineAdapterList, MV_VarMachineResourceList,
                   MV_VarMachineCpuManager, MV_VarMachineMcmManager})
    if (std::find(specs.begin(), specs.end(), spec) == specs.end()) specs.push_back(spec);
  return specs;
}

// A machine that writes its items in the reverse of the encoder's order,
// one item at a time, so that a reader takes them item by item.
class ReversedMachine : public MvMachine {
 public:
  explicit ReversedMachine(const string& n) : MvMachine(n) {}
  int enableRoute(int spec) override { return only == 0 || spec == only; }
  using MvMachine::enableRoute;
  int encode(MvStream& s) override {
    std::vector<int> specs = everyMachineItem();
    int ok = 1;
    for (auto it = specs.rbegin(); ok && it != specs.rend(); ++it) {
      only = *it;
      ok = MvMachine::encode(s);
    }
    only = 0;
    return ok;
  }
  int only = 0;
};

// The objects and lists of a machine beside its plain items: consumable
// resources and an adapter.
void fillResourcesAndAdapter(MvMachine& m) {
  m.addResource(string("ConsumableCpus"), 12, MVRES_FLAG_RESOURCES_FROM_STARTD);
  MvResource* mem = m.addResource(string("ConsumableMemory"), 4096);
  mem->set_available(1024);
  MvAdapter* a = new MvAdapter();
  a->name = "node20/eth0";
  a->setAdapterName("eth0");
  a->setInterfaceAddress("10.0.0.20");
  m.addAdapter(a);
}

// The group instance and both managers.
void fillInstanceAndManagers(MvMachine& m) {
  MvMachineGroup g;
  g.name = "rack4";
  g.set_region("north");
  MvMachineGroupInstance* inst = MvMachineGroupInstance::createFor(&g, 2);
  m.assign_machine_group(inst);
  CpuManager* cpus = new CpuManager();
  cpus->setCpuCount(6);
  cpus->setCpuUsed(1, 1);
  m.setCpuManager(cpus);
  McmManager* mcms = new McmManager();
  MvMcm* module = new MvMcm(0);
  module->addCpu(0);
  mcms->addMCM(module);
  m.setMcmManager(mcms);
}

// The machine 'bytes' decode to, with a reference for the caller, or null.
MvMachine* decodeMachine(const std::string& bytes) {
  ReadStream in(bytes);
  Element* got = nullptr;
  if (!Element::route_decode(in.s, got)) return nullptr;
  MvMachine* m = dynamic_cast<MvMachine*>(got);
  if (m != nullptr) m->get_ref("test");
  return m;
}

std::string machineBytes(MvMachine& m) {
  return streamBytes([&](MvStream& s) {
    Element* e = &m;
    return s.route(e);
  });
}

}  // namespace

// A machine with every kind of item set (numbers, texts, text lists, the
// consumable resources, an adapter, the group instance and both managers)
// is read the same whether its items come in the encoder's order (read
// without a dispatch on each item) or in another order (item by item), and
// the same as when its items are stored from the elements fetch() gives:
// each writes back the very bytes of the original. A filtered read of
// either order keeps the same items.
TEST_F(MachineTest, EveryKindOfItemReadsTheSameInAnyOrderAndFromElements) {
  MvMachine m("node20.example");
  ReversedMachine reversed("node20.example");
  for (MvMachine* w : {static_cast<MvMachine*>(&m), static_cast<MvMachine*>(&reversed)}) {
    fillPlainItems(*w);
    fillResourcesAndAdapter(*w);
    fillInstanceAndManagers(*w);
  }
  const std::string ordered = machineBytes(m);
  const std::string other = machineBytes(reversed);
  ASSERT_NE("failed", ordered);
  ASSERT_NE("failed", other);
  ASSERT_NE(ordered, other);  // the same items, another order
  ASSERT_EQ(ordered.size(), other.size());

  MvMachine fromElements("node20.example");
  fillResourcesAndAdapter(fromElements);  // not items fetch() gives
  for (int spec : everyMachineItem()) {
    if (spec == MV_VarMachineAdapterList || spec == MV_VarMachineResourceList) continue;
    Element* e = m.fetch(static_cast<MV_Specification>(spec));
    if (e == nullptr) continue;
    SCOPED_TRACE(spec);
    EXPECT_EQ(1, fromElements.insert(static_cast<MV_Specification>(spec), e));
  }
  expectSamePlainItems(m, fromElements);
  EXPECT_EQ(ordered, machineBytes(fromElements));

  struct Case {
    const char* what;
    const std::string* bytes;
  } cases[] = {{"encoder's order", &ordered}, {"item by item", &other}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MvMachine* got = decodeMachine(*c.bytes);
    ASSERT_NE(nullptr, got);
    expectSamePlainItems(m, *got);
    EXPECT_EQ(2, got->resourceCount());
    EXPECT_EQ(1, got->adapterCount());
    ASSERT_NE(nullptr, got->get_machine_group_instance());
    EXPECT_EQ(string("rack4"), got->get_machine_group_instance()->groupName());
    EXPECT_EQ(ordered, machineBytes(*got));
    got->rel_ref("test");
  }

  KeepOnly keep;
  keep.items = {MV_VarConfigName, MV_VarCpus, MV_VarStartdState, MV_VarFeatureList, MV_VarMachinePowerFlags};
  std::string filtered[2];
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(cases[k].what);
    MvMachine::decode_filter = &keep;
    MvMachine* got = decodeMachine(*cases[k].bytes);
    MvMachine::decode_filter = nullptr;
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(m.get_cpus(), got->get_cpus());
    EXPECT_EQ(m.get_feature_list().size(), got->get_feature_list().size());
    EXPECT_EQ(string(), got->get_architecture());  // read past
    EXPECT_EQ(2, got->resourceCount());             // always kept
    filtered[k] = machineBytes(*got);
    got->rel_ref("test");
  }
  EXPECT_EQ(filtered[0], filtered[1]);
}

namespace {
// Keeps the items listed, with its verdicts by item number (as the query
// interface gives them).
struct KeepByNumber : MvMachine::DecodeFilter {
  explicit KeepByNumber(const std::vector<int>& items) {
    for (int k : items) {
      if (static_cast<size_t>(k) >= verdicts.size()) verdicts.resize(static_cast<size_t>(k) + 1, false);
      verdicts[static_cast<size_t>(k)] = true;
    }
    table = &verdicts;
  }
  bool keeps(int spec) const override {
    return spec >= 0 && static_cast<size_t>(spec) < verdicts.size() && verdicts[static_cast<size_t>(spec)];
  }
  std::vector<bool> verdicts;
};
}  // namespace

// The machines of one reply read one after the other into one machine: after
// each record the machine writes the bytes a machine made for that record
// and read under the same filter writes. The records come with and without
// objects (managers, resources, an adapter, a group instance whose swap
// space the machine takes), one lacks every item but its name, one gives
// its kept items as missing elements, one has a new machine's values.
TEST_F(MachineTest, RecordsReadIntoOneMachineAreEachAsReadIntoANewOne) {
  MvMachine full("node30");
  fillPlainItems(full);
  fillResourcesAndAdapter(full);
  fillInstanceAndManagers(full);
  full.get_machine_group_instance()->set_swap_space(4096);
  MvMachine plain("node31");
  fillPlainItems(plain);
  plain.set_swap_space(77);
  OneItemMachine lacking("node32");
  fillPlainItems(lacking);
  lacking.only = MV_VarConfigName;
  MvMachine empty("node33");
  struct Record {
    const char* what;
    MvMachine* m;
  } records[] = {{"every kind of item", &full}, {"kept items as missing elements", nullptr},
                 {"plain items", &plain},       {"the name alone", &lacking},
                 {"every kind again", &full},   {"new values", &empty},
                 {"plain again", &plain}};
  // A record (made by hand: no machine writes one) whose kept items, a
  // list among them, come as missing elements: they store nothing.
  auto missingItems = [](MvStream& s) {
    int kind = MV_MachineType;
    int ok = s.route(kind);
    int name_spec = MV_VarConfigName, text = MV_StringType;
    string name("node34");
    ok = ok && s.route(name_spec) && s.route(text) && s.route(name);
    for (int spec : {MV_VarCpus, MV_VarStartdState, MV_VarFeatureList, MV_VarLoadAverage, MV_VarStartdRunning,
                     MV_VarScheddRunsHere}) {
      int missing = MV_NullElementKind;
      ok = ok && s.route(spec) && s.route(missing);
    }
    int end = MV_VarEndOfObject;
    return ok && s.route(end);
  };
  std::string bytes = streamBytes([&](MvStream& s) {
    int ok = 1;
    for (const Record& r : records) {
      Element* e = r.m;
      ok = ok && (e != nullptr ? s.route(e) : missingItems(s));
    }
    return ok;
  });
  ASSERT_NE("failed", bytes);
  const std::vector<int> kept[] = {
      {MV_VarConfigName, MV_VarCpus, MV_VarStartdState, MV_VarSwapSpace, MV_VarFeatureList, MV_VarMachinePowerFlags,
       MV_VarLoadAverage, MV_VarMachineAddress, MV_VarMachineResourceList},
      {MV_VarStartdRunning, MV_VarScheddRunsHere},
  };
  for (const std::vector<int>& items : kept) {
    SCOPED_TRACE("kept items: " + std::to_string(items.size()));
    KeepByNumber keep(items);
    MvMachine::decode_filter = &keep;
    std::vector<std::string> want;
    {
      ReadStream in(bytes);
      for (const Record& r : records) {
        Element* got = nullptr;
        ASSERT_TRUE(Element::route_decode(in.s, got)) << r.what;
        MvMachine* m = dynamic_cast<MvMachine*>(got);
        ASSERT_NE(nullptr, m);
        m->get_ref("test");
        want.push_back(machineBytes(*m));
        m->rel_ref("test");
      }
    }
    MvMachine::RecordReader reader;
    ASSERT_TRUE(reader.usable());
    MvMachine* one = MvMachine::_allocFcn(string(), string());
    one->get_ref("test");
    ReadStream in(bytes);
    for (size_t i = 0; i < sizeof records / sizeof records[0]; ++i) {
      SCOPED_TRACE(records[i].what);
      int kind = 0;
      ASSERT_TRUE(in.s.route(kind));
      ASSERT_EQ(MV_MachineType, kind);
      ASSERT_TRUE(reader.read(in.s, *one));
      EXPECT_EQ(want[i], machineBytes(*one));
      EXPECT_EQ(nullptr, one->get_machine_group_instance());
    }
    one->rel_ref("test");
    MvMachine::decode_filter = nullptr;
  }
  // A filter that keeps the group instance, or none, reads no record so.
  KeepByNumber with_instance({MV_VarConfigName, MV_VarMachineGroupInstance});
  MvMachine::decode_filter = &with_instance;
  EXPECT_FALSE(MvMachine::RecordReader().usable());
  MvMachine::decode_filter = nullptr;
  EXPECT_FALSE(MvMachine::RecordReader().usable());
}


// Items read past where the record's fragments end (a text or a number
// split by a fragment mark, or the mark between two items) read as where
// the record is whole: a filtered read of machines, made for each record
// or one machine for all, gives the same machines for every cut.
TEST_F(MachineTest, ItemsReadPastAcrossFragmentMarksReadAsInAWholeRecord) {
  MvMachine a("node40");
  fillPlainItems(a);
  fillInstanceAndManagers(a);
  a.get_machine_group_instance()->set_swap_space(2048);
  MvMachine b("node41-with-a-longer-name");
  fillPlainItems(b);
  std::string body;
  {
    datum unused{};
    MvStream w(unused, XDR_ENCODE);
    Element* ea = &a;
    Element* eb = &b;
    ASSERT_TRUE(w.route(ea) && w.route(eb));
    ASSERT_TRUE(w.takeRecordBytes(body));
  }
  KeepByNumber keep({MV_VarConfigName, MV_VarStartdState, MV_VarLoadAverage, MV_VarSwapSpace, MV_VarCpus});
  MvMachine::decode_filter = &keep;
  // Reads both machines from 'record' both ways; their bytes, or "failed".
  auto readBoth = [&](const std::string& record) {
    std::vector<std::string> got;
    std::string copy = record;
    {
      datum d{};
      d.dptr = &copy[0];
      d.dsize = static_cast<int>(copy.size());
      MvStream s(d, XDR_DECODE);
      for (int i = 0; i < 2; ++i) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return std::vector<std::string>{"failed"};
        MvMachine* m = dynamic_cast<MvMachine*>(e);
        m->get_ref("test");
        got.push_back(machineBytes(*m));
        m->rel_ref("test");
      }
    }
    {
      datum d{};
      d.dptr = &copy[0];
      d.dsize = static_cast<int>(copy.size());
      MvStream s(d, XDR_DECODE);
      MvMachine::RecordReader reader;
      MvMachine* one = MvMachine::_allocFcn(string(), string());
      one->get_ref("test");
      for (int i = 0; i < 2; ++i) {
        int kind = 0;
        if (!s.route(kind) || kind != MV_MachineType || !reader.read(s, *one)) {
          one->rel_ref("test");
          return std::vector<std::string>{"failed"};
        }
        got.push_back(machineBytes(*one));
      }
      one->rel_ref("test");
    }
    return got;
  };
  std::vector<std::string> whole = readBoth(testing_support::recordFragments(body, 0, 0));
  ASSERT_EQ(4u, whole.size());
  EXPECT_EQ(whole[0], whole[2]);
  EXPECT_EQ(whole[1], whole[3]);
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, size_t{13}}) {
    SCOPED_TRACE("fragments of " + std::to_string(chunk));
    ASSERT_EQ(whole, readBoth(testing_support::recordFragments(body, 0, chunk)));
  }
  for (size_t cut = 1; cut < body.size(); ++cut) {
    SCOPED_TRACE("one fragment mark at " + std::to_string(cut));
    ASSERT_EQ(whole, readBoth(testing_support::recordFragments(body, cut, 0)));
  }
  MvMachine::decode_filter = nullptr;
}

namespace {

// Sends the log (with 'flags') to a scratch file while it lives.
class ScratchLog {
 public:
  explicit ScratchLog(DebugFlags_t flags) {
    int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    old = Printer::acquireDefPrinter();
    Printer::setDefLog(path, flags, 0, true);
  }
  ~ScratchLog() {
    Printer::setDefPrinter(old);
    if (old != nullptr) old->rel_ref();
    unlink(path);
  }
  // The lines holding 'what' (from 'what' on) written since the last call.
  std::string linesWith(const char* what) {
    std::string out;
    FILE* f = fopen(path, "r");
    if (f == nullptr) return "no log";
    fseek(f, read_to, SEEK_SET);
    char buf[4096];
    while (fgets(buf, sizeof buf, f) != nullptr)
      if (strstr(buf, what) != nullptr) out += strstr(buf, what);
    read_to = ftell(f);
    fclose(f);
    return out;
  }
  char path[32] = "/tmp/machine_log_XXXXXX";
  Printer* old = nullptr;
  long read_to = 0;
};

// 'lead' words, then 'copies' records of 'm' on 's'; 0 at the first failure.
int leadAndMachines(MvStream& s, MvMachine& m, int lead, int copies) {
  for (int i = 0; i < lead; ++i) {
    int w = 0x1000 + i;
    if (!s.route(w)) return 0;
  }
  for (int c = 0; c < copies; ++c) {
    Element* e = &m;
    if (!s.route(e)) return 0;
  }
  return 1;
}

}  // namespace

// Without the item trace a machine collects its items (its group instance's
// too) in a buffer and writes them in a few pieces. The stream must get the
// bytes of the item-by-item encoder, which runs while the trace is on: for
// machines with every kind of item, texts too long to hold, and records
// that cross the end of the stream's buffer at many places. A failed send
// must stop the machine at, and be logged for, the same item.
TEST_F(MachineTest, BufferedItemsAreTheBytesAndFailuresOfTheItemByItemEncoder) {
  MvMachine bare("node30");  // the defaults, no group instance
  MvMachine every("node31.example");
  fillPlainItems(every);
  fillResourcesAndAdapter(every);
  fillInstanceAndManagers(every);
  MvMachine texts("node32.example");
  fillInstanceAndManagers(texts);
  texts.set_opsys(string(std::string(300, 'o').c_str()));             // written by the handle's byte writes
  texts.set_startd_state(string(std::string(2100, 's').c_str()));     // too long for the buffer
  texts.addResource(string(std::string(257, 'r').c_str()), 3);        // a long plain text
  StringListElement features;
  features.values = {string("a"), string(std::string(1500, 'f').c_str()), string(std::string(700, 'g').c_str())};
  texts.set_feature_list(&features);  // a list too long for the buffer, ending in a long text
  MvMachine longTail("node33");
  StringListElement pools;
  pools.values = {string("p1"), string(std::string(400, 'p').c_str())};
  longTail.set_pool_list(&pools);  // a held list ending in a long text

  struct Case {
    const char* what;
    MvMachine* m;
  } cases[] = {{"defaults", &bare}, {"every kind of item", &every}, {"long texts", &texts}, {"long list", &longTail}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Bytes: 8 records after 0 to 15 words, so that record ends fall on
    // many places of the 4 KiB buffer.
    const int kLeads = 16, kCopies = 8;
    std::vector<std::string> itemByItem;
    {
      ScratchLog trace(D_ALWAYS | D_ROUTE);
      for (int lead = 0; lead < kLeads; ++lead)
        itemByItem.push_back(streamBytes([&](MvStream& s) { return leadAndMachines(s, *c.m, lead, kCopies); }));
      EXPECT_NE(std::string(), trace.linesWith("Routed"));
    }
    for (int lead = 0; lead < kLeads; ++lead) {
      SCOPED_TRACE(lead);
      ASSERT_NE("failed", itemByItem[lead]);
      EXPECT_EQ(itemByItem[lead], streamBytes([&](MvStream& s) { return leadAndMachines(s, *c.m, lead, kCopies); }));
    }

    // Failures: the peer is gone, so the first full buffer fails to go,
    // after every number of words that fits in it.
    const int kWords = 1024;
    std::vector<std::string> lines[2];
    for (int traced = 0; traced < 2; ++traced) {
      ScratchLog log(traced ? D_ALWAYS | D_ROUTE : D_ALWAYS);
      for (int lead = 0; lead < kWords; ++lead) {
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        close(fds[1]);
        {
          MvStream w(fds[0], NetRecordStream::SocketStream);
          w.setOwnsFd(1);
          w.encode();
          EXPECT_EQ(0, leadAndMachines(w, *c.m, lead, kCopies));
        }
        lines[traced].push_back(log.linesWith("Failed to route"));
      }
    }
    int logged = 0;
    for (int lead = 0; lead < kWords; ++lead) {
      EXPECT_EQ(lines[1][lead], lines[0][lead]) << "after " << lead << " words";
      if (!lines[0][lead].empty()) ++logged;
    }
    EXPECT_GT(logged, 0);
  }
}
