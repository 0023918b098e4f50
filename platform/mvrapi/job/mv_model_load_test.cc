/*
 * Checks how configuration text, read by ConfigReader into a ConfigData, turns into cluster,
 * region, group and machine objects, and what reloading and unloading do to them. The loading
 * tests pass the data to mv_load_model(), install the resulting cluster and then look up machines
 * and groups by name. The model is process-wide state, so it has to be emptied between tests, by
 * the fixture or by mv_unload_model(). A lookup by name takes a reference under the label "test",
 * which the test gives back. The last test stands apart and checks the allocator of a daemon's
 * default configuration object.
 */
#include "lib/config/mv_model_load.h"

#include <gtest/gtest.h>

#include "lib/config/config_reader.h"
#include "lib/config/mv_adapter.h"
#include "lib/config/mv_cluster.h"
#include "lib/config/mv_machine.h"
#include "lib/config/mv_machine_group.h"
#include "lib/config/mv_region.h"
#include "lib/fwork/net_process.h"

namespace {

// Several checks hang on what is left out here: "ghost" is listed by rack1 but has no stanza,
// nodeA names no region of its own, and neither machine sets startd_runs_here.
const char kConfig[] =
    "CENTRAL_MANAGER_LIST = nodeA nodeB\n"
    "RESOURCE_MGR_LIST = nodeB\n"
    "MORV_ADMIN = root, admin\n"
    "STARTD_STREAM_PORT = 19611\n"
    "MACHINE_UPDATE_INTERVAL = 300\n"
    "\n"
    "east: type = region\n"
    "region_mgr_list = nodeA nodeB\n"
    "adapter_heartbeat_interval = 15\n"
    "adapter_heartbeat_retries = 3\n"
    "\n"
    "rack1: type = machine_group\n"
    "machine_list = nodeA nodeB ghost\n"
    "region = east\n"
    "\n"
    "nodeA: type = machine\n"
    "address = 127.0.0.11\n"
    "schedd_runs_here = true\n"
    "adapter_stanzas = nodeA-eth0\n"
    "feature = gpu\n"
    "\n"
    "nodeB: type = machine\n"
    "address = 127.0.0.12\n"
    "submit_only = true\n"
    "\n"
    "nodeA-eth0: type = adapter\n"
    "adapter_name = eth0\n"
    "network_type = ethernet\n"
    "interface_name = nodeA-eth0\n"
    "interface_address = 10.0.0.11\n"
    "interface_netmask = 255.255.255.0\n";

class ModelLoadTest : public ::testing::Test {
 protected:
  // Runs also when an ASSERT has ended the test early, so the next test starts with empty tables.
  // Groups go before machines because they hold references on their members.
  void TearDown() override {
    mv_install_cluster(nullptr);
    MvMachineGroup::clear_machine_groups();
    MvMachine::clear_machines();
  }
};

TEST_F(ModelLoadTest, ConfigurationLoadsIntoTheModel) {
  ConfigReader reader;
  std::unique_ptr<ConfigData> cfg = reader.readText("test.cfg", string(kConfig));
  // Reported before the ASSERT below, so that a text which is refused fails with the reader's
  // reasons and not just with a null pointer.
  for (const ConfigError& e : reader.errors()) ADD_FAILURE() << e.text().c_str();
  ASSERT_NE(nullptr, cfg.get());

  MvCluster* cluster = mv_load_model(cfg.get());
  ASSERT_NE(nullptr, cluster);
  // Hands the load's reference over to the global pointer; from here on the test need not release
  // the cluster.
  mv_install_cluster(cluster);
  ASSERT_EQ(cluster, MvConfig::this_cluster);
  // The primary is the first name of its list, here "nodeA nodeB".
  EXPECT_EQ(string("nodeA"), cluster->get_primary_cm());
  EXPECT_EQ(string("nodeB"), cluster->get_primary_resd());
  EXPECT_EQ(2, cluster->get_administrator_list().size());
  EXPECT_EQ(300, cluster->get_machine_update_interval());
  EXPECT_EQ(1, cluster->get_cm_check_userid());  // on unless the configuration turns it off
  // Only nodeA and nodeB count; "ghost", known from the group's list alone, is not among the
  // cluster's machines.
  EXPECT_EQ(2, cluster->get_machine_list()->size());
  ASSERT_EQ(1, cluster->get_submit_only_machine_list()->size());
  EXPECT_EQ(string("nodeB"), (*cluster->get_submit_only_machine_list())[0]);
  EXPECT_TRUE(cluster->isCurrent());

  MvRegion* east = cluster->getRegion(string("east"));
  ASSERT_NE(nullptr, east);
  EXPECT_EQ(15, east->get_adapterHeartbeatInterval());
  EXPECT_EQ(3, east->get_adapterHeartbeatRetries());
  Vector<string> mgrs;
  east->get_region_mgr_list(mgrs);
  ASSERT_EQ(2, mgrs.size());
  EXPECT_EQ(string("nodeA"), mgrs[0]);

  MvMachine* a = MvMachine::find_machine("nodeA", "test");
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(string("127.0.0.11"), a->get_machine_address());
  EXPECT_EQ(string("127.0.0.11"), a->getAddress());
  EXPECT_EQ(1, a->get_schedd_runs_here());
  // The stanza says nothing about the startd, so this is the loader's default of 1.
  EXPECT_EQ(1, a->get_startd_runs_here());
  EXPECT_EQ(string("east"), a->get_region());  // from its group
  ASSERT_EQ(1, a->get_feature_list().size());
  ASSERT_EQ(1, a->adapterCount());
  int cur = 0;
  MvAdapter* eth0 = a->getFirstAdapter(cur);
  EXPECT_EQ(string("eth0"), eth0->adapterName());
  EXPECT_EQ(string("10.0.0.11"), eth0->interfaceAddress(AfInet));
  EXPECT_EQ(string("255.255.255.0"), eth0->interfaceNetmask(AfInet));
  ASSERT_NE(nullptr, a->get_machine_group_instance());
  EXPECT_EQ(string("rack1"), a->get_machine_group_instance()->groupName());
  EXPECT_TRUE(a->isCurrent());
  // The load ran many setters on this machine, yet none of them may leave a change mark.
  EXPECT_TRUE(a->changeBits().isEmpty());

  MvMachineGroup* rack = MvMachineGroup::find_machine_group("rack1", "test");
  ASSERT_NE(nullptr, rack);
  MachineListFunctor members;
  rack->traverseMemberMachines(members, READ);
  EXPECT_EQ(2, members.machine_list.size());  // "ghost" has no machine
  // The functor keeps hold of the machines it collected until this call.
  members.release_all();
  MachineNameListStartdInfoFunctor names;
  rack->traverseMemberMachineNames(names);
  // By name the group has all three members: "ghost" was added with a null machine, so it shows up
  // here but not in the traversal of machines above.
  EXPECT_EQ(3, names.machine_list.size());
  rack->rel_ref("test");
  a->rel_ref("test");
}

TEST_F(ModelLoadTest, MachinesStartWithTheChangeMarksOfTheirStanza) {
  ConfigReader reader;
  std::unique_ptr<ConfigData> cfg = reader.readText("test.cfg", string(kConfig));
  ASSERT_NE(nullptr, cfg.get());
  // The marks are set on the stanza after reading and before loading, since mv_load_model() copies
  // them to the machine.
  ASSERT_EQ(0, cfg->setChangeMark("nodeB", MV_VarScheddRunning, 1));
  ASSERT_EQ(0, cfg->setChangeMark("nodeB", MV_VarStartdRunning, 1));
  mv_install_cluster(mv_load_model(cfg.get()));
  struct Case {
    const char* machine;
    int marked;
  } cases[] = {{"nodeA", 0}, {"nodeB", 2}};
  // nodeA is the control without marks. As nodeB has both marks and nodeA neither, "marked != 0"
  // is the right expectation for each of the two fields.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    MvMachine* m = MvMachine::find_machine(c.machine, "test");
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(c.marked, m->changeBits().count());
    EXPECT_EQ(c.marked != 0, m->isChanged(MV_VarScheddRunning) != 0);
    EXPECT_EQ(c.marked != 0, m->isChanged(MV_VarStartdRunning) != 0);
    m->rel_ref("test");
  }
}

TEST_F(ModelLoadTest, ReloadUpdatesMachinesInPlace) {
  ConfigReader reader;
  std::unique_ptr<ConfigData> cfg = reader.readText("test.cfg", string(kConfig));
  ASSERT_NE(nullptr, cfg.get());
  mv_install_cluster(mv_load_model(cfg.get()));
  MvMachine* a = MvMachine::find_machine("nodeA", "test");
  ASSERT_NE(nullptr, a);
  // Remembered before the reload, because 'a' may be updated in place and would then show only the
  // new number.
  int first = a->get_config_count();

  // Installing the second cluster releases the first, while the test still holds its reference on
  // nodeA.
  mv_install_cluster(mv_load_model(cfg.get()));
  MvMachine* again = MvMachine::find_machine("nodeA", "test");
  EXPECT_EQ(a, again);  // the holder's reference stays valid
  EXPECT_EQ(first + 1, a->get_config_count());
  EXPECT_TRUE(a->isCurrent());
  // A reload that made new machine objects beside the old ones would give 4.
  EXPECT_EQ(2, MvMachine::machine_count());
  again->rel_ref("test");
  a->rel_ref("test");
}

TEST_F(ModelLoadTest, ResourcesEnforcementAndSharedInstancesLoad) {
  const char kResources[] =
      "CONSUMABLE_RESOURCES_ENFORCED = ConsumableCpus ConsumableMemory\n"
      "CONSUMABLE_MEMORY_BASIS = TOTAL\n"
      "\n"
      "rack1: type = machine_group\n"
      "machine_list = n1 n2\n"
      "resources = ConsumableCpus(ALL) ConsumableMemory(2 gb)\n"
      "\n"
      "n1: type = machine\n"
      "n2: type = machine\n"
      "resources = ConsumableCpus(4) Licenses(2)\n"
      "loose1: type = machine\n"
      "loose2: type = machine\n";
  ConfigReader reader;
  std::unique_ptr<ConfigData> cfg = reader.readText("test.cfg", string(kResources));
  for (const ConfigError& e : reader.errors()) ADD_FAILURE() << e.text().c_str();
  ASSERT_NE(nullptr, cfg.get());
  MvCluster* cluster = mv_load_model(cfg.get());
  mv_install_cluster(cluster);
  // Two resources are enforced but the answer is 1: this getter says whether, not how many.
  EXPECT_EQ(1, cluster->get_resource_enforcement());
  // Lower case on purpose: the name must match whatever its case.
  EXPECT_EQ(1, cluster->enforces_resource("consumablecpus"));
  EXPECT_EQ(1, cluster->enforces_resource("ConsumableMemory"));
  EXPECT_EQ(0, cluster->enforces_resource("ConsumableVirtualMemory"));
  EXPECT_EQ(0, cluster->enforces_resource("Licenses"));
  EXPECT_EQ(1, cluster->enforce_total_memory());

  // One row for each machine and resource expected after the load. n1 has no list of its own and
  // takes the group's, where ALL gives amount 0 plus the startd flag and "2 gb" becomes 2048, so
  // memory is counted in megabytes.
  struct Want {
    const char* machine;
    const char* resource;
    int64_t amount;
    unsigned flags;
    int cpus_indicator;
  } wants[] = {
      {"n1", "ConsumableCpus", 0, MVRES_FLAG_GET_RESOURCES_FROM_STARTD, 1},  // from the group
      {"n1", "ConsumableMemory", 2048, 0, 1},
      {"n2", "ConsumableCpus", 4, 0, 1},
      {"n2", "Licenses", 2, 0, 1},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(std::string(w.machine) + " " + w.resource);
    MvMachine* m = MvMachine::find_machine(w.machine, "test");
    ASSERT_NE(nullptr, m);
    MvResource* r = m->getResource(string(w.resource));
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(w.amount, r->initial());
    // Nothing has used the resources yet, so what is available equals the initial amount.
    EXPECT_EQ(w.amount, r->get_available());
    EXPECT_EQ(w.flags, r->getFlags());
    EXPECT_EQ(w.cpus_indicator, m->get_consumable_cpus());
    EXPECT_EQ(1, m->get_enforce_resources());
    m->rel_ref("test");
  }
  // These four references are held together for the comparisons below and given back in the loop
  // at the end.
  MvMachine* n1 = MvMachine::find_machine("n1", "test");
  MvMachine* n2 = MvMachine::find_machine("n2", "test");
  MvMachine* l1 = MvMachine::find_machine("loose1", "test");
  MvMachine* l2 = MvMachine::find_machine("loose2", "test");
  EXPECT_EQ(2, n2->resourceCount());  // its own list replaces the group's
  EXPECT_EQ(0, l1->resourceCount());
  EXPECT_EQ(0, l1->get_enforce_resources());
  // Members of a group share one instance; machines of no group share the
  // unlisted group's, whose group name is empty.
  ASSERT_NE(nullptr, n1->get_machine_group_instance());
  EXPECT_EQ(n1->get_machine_group_instance(), n2->get_machine_group_instance());
  // n1 and n2 are the two members of the shared instance.
  EXPECT_EQ(2, n1->get_machine_group_instance()->size());
  ASSERT_NE(nullptr, l1->get_machine_group_instance());
  EXPECT_EQ(l1->get_machine_group_instance(), l2->get_machine_group_instance());
  EXPECT_EQ(string(""), l1->get_machine_group_instance()->groupName());
  MvMachineGroup* rack = MvMachineGroup::find_machine_group("rack1", "test");
  ASSERT_NE(nullptr, rack);
  // Both machines landed in the group's default instance, so no second one was made.
  EXPECT_EQ(1, rack->machine_group_instance_count());
  rack->rel_ref("test");
  for (MvMachine* m : {n1, n2, l1, l2}) m->rel_ref("test");
}

TEST_F(ModelLoadTest, UserIdCheckOfTheJobQueriesCanBeTurnedOff) {
  ConfigReader reader;
  // The setting goes in front because a line placed after a stanza header belongs to that stanza;
  // at the end it would fall into the adapter's.
  std::unique_ptr<ConfigData> cfg = reader.readText("test.cfg", string("CM_CHECK_USERID = false\n") + kConfig);
  ASSERT_NE(nullptr, cfg.get());
  MvCluster* cluster = mv_load_model(cfg.get());
  ASSERT_NE(nullptr, cluster);
  mv_install_cluster(cluster);
  EXPECT_EQ(0, cluster->get_cm_check_userid());
}

// Uses no fixture: here mv_unload_model() itself must empty the model, with no TearDown() doing it
// afterwards.
TEST(ModelUnloadTest, RepeatedLoadsLeaveOneModelWhichUnloadFrees) {
  ConfigReader reader;
  std::unique_ptr<ConfigData> cfg = reader.readText("test.cfg", string(kConfig));
  ASSERT_NE(nullptr, cfg.get());
  // Each round installs a new cluster and releases the one before. The counts below must be those
  // of a single load: 2 machines, not 6, and 1 group, not 3.
  for (int i = 0; i < 3; ++i) mv_install_cluster(mv_load_model(cfg.get()));
  EXPECT_EQ(2, MvMachine::machine_count());
  EXPECT_EQ(1, MvMachineGroup::machine_group_count());

  // A holder's machine outlives the unload; the sanitizer run shows that
  // nothing else is left behind.
  MvMachine* held = MvMachine::find_machine("nodeA", "test");
  ASSERT_NE(nullptr, held);
  mv_unload_model();
  EXPECT_EQ(nullptr, MvConfig::this_cluster);
  EXPECT_EQ(0, MvMachine::machine_count());
  EXPECT_EQ(0, MvMachineGroup::machine_group_count());
  // The one reference left is the test's own, so the model has given up all of its references; the
  // name can still be read through it.
  EXPECT_EQ(1, held->display_ref());
  EXPECT_STREQ("nodeA", held->getName().c_str());
  held->rel_ref("test");

  mv_install_cluster(mv_load_model(cfg.get()));  // loads afresh
  // The emptied tables fill again to the same count, so an unload does not prevent a later load.
  EXPECT_EQ(2, MvMachine::machine_count());
  mv_unload_model();
}

}  // namespace

// A daemon's default configuration object is a plain configuration stanza
// once the cluster model is linked in.
TEST(PlainConfigTest, DaemonDefaultAllocatesAPlainStanza) {
  // The test does not set this pointer itself; it must be in place already when the test starts.
  ASSERT_NE(nullptr, MvNetProcess::plainConfigAllocator);
  MvConfig* c = MvNetProcess::plainConfigAllocator();
  ASSERT_NE(nullptr, c);
  EXPECT_STREQ("MvConfig", c->type_name());
  EXPECT_EQ(1, c->default_is_initialized());
  // The object comes straight from the allocator and is in no table, so the test deletes it
  // itself.
  delete c;
}
