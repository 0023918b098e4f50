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
  void TearDown() override {
    mv_install_cluster(nullptr);
    MvMachineGroup::clear_machine_groups();
    MvMachine::clear_machines();
  }
};

TEST_F(ModelLoadTest, ConfigurationLoadsIntoTheModel) {
  ConfigReader reader;
  std::unique_ptr<ConfigData> cfg = reader.readText("test.cfg", string(kConfig));
  for (const ConfigError& e : reader.errors()) ADD_FAILURE() << e.text().c_str();
  ASSERT_NE(nullptr, cfg.get());

  MvCluster* cluster = mv_load_model(cfg.get());
  ASSERT_NE(nullptr, cluster);
  mv_install_cluster(cluster);
  ASSERT_EQ(cluster, MvConfig::this_cluster);
  EXPECT_EQ(string("nodeA"), cluster->get_primary_cm());
  EXPECT_EQ(string("nodeB"), cluster->get_primary_resd());
  EXPECT_EQ(2, cluster->get_administrator_list().size());
  EXPECT_EQ(300, cluster->get_machine_update_interval());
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
  EXPECT_TRUE(a->changeBits().isEmpty());

  MvMachineGroup* rack = MvMachineGroup::find_machine_group("rack1", "test");
  ASSERT_NE(nullptr, rack);
  MachineListFunctor members;
  rack->traverseMemberMachines(members, READ);
  EXPECT_EQ(2, members.machine_list.size());  // "ghost" has no machine
  members.release_all();
  MachineNameListStartdInfoFunctor names;
  rack->traverseMemberMachineNames(names);
  EXPECT_EQ(3, names.machine_list.size());
  rack->rel_ref("test");
  a->rel_ref("test");
}

TEST_F(ModelLoadTest, ReloadUpdatesMachinesInPlace) {
  ConfigReader reader;
  std::unique_ptr<ConfigData> cfg = reader.readText("test.cfg", string(kConfig));
  ASSERT_NE(nullptr, cfg.get());
  mv_install_cluster(mv_load_model(cfg.get()));
  MvMachine* a = MvMachine::find_machine("nodeA", "test");
  ASSERT_NE(nullptr, a);
  int first = a->get_config_count();

  mv_install_cluster(mv_load_model(cfg.get()));
  MvMachine* again = MvMachine::find_machine("nodeA", "test");
  EXPECT_EQ(a, again);  // the holder's reference stays valid
  EXPECT_EQ(first + 1, a->get_config_count());
  EXPECT_TRUE(a->isCurrent());
  EXPECT_EQ(2, MvMachine::machine_count());
  again->rel_ref("test");
  a->rel_ref("test");
}

TEST(ModelUnloadTest, RepeatedLoadsLeaveOneModelWhichUnloadFrees) {
  ConfigReader reader;
  std::unique_ptr<ConfigData> cfg = reader.readText("test.cfg", string(kConfig));
  ASSERT_NE(nullptr, cfg.get());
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
  EXPECT_EQ(1, held->display_ref());
  EXPECT_STREQ("nodeA", held->getName().c_str());
  held->rel_ref("test");

  mv_install_cluster(mv_load_model(cfg.get()));  // loads afresh
  EXPECT_EQ(2, MvMachine::machine_count());
  mv_unload_model();
}

}  // namespace

// A daemon's default configuration object is a plain configuration stanza
// once the cluster model is linked in.
TEST(PlainConfigTest, DaemonDefaultAllocatesAPlainStanza) {
  ASSERT_NE(nullptr, MvNetProcess::plainConfigAllocator);
  MvConfig* c = MvNetProcess::plainConfigAllocator();
  ASSERT_NE(nullptr, c);
  EXPECT_STREQ("MvConfig", c->type_name());
  EXPECT_EQ(1, c->default_is_initialized());
  delete c;
}
