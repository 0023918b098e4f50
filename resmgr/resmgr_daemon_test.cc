// The resource manager's process object without its threads: what
// construction installs, the command table, the configuration read from
// files, the topology index and the RAS log of the parameter step.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "lib/config/mv_cluster.h"
#include "lib/fwork/command_table.h"
#include "lib/job/rm_event.h"
#include "lib/sdo/context.h"
#include "lib/util/ras.h"
#include "resmgr/resmgr_daemon.h"

namespace {

// Drives one real daemon object per test against configuration files in a private temporary
// directory. A test writes the files with writeConfig, has the daemon load them, then checks
// getters, machine objects or topology trees. The cluster, the machine table and the environment
// variable are process-wide, so TearDown resets them before the next test. init_params is called
// after loadConfiguration, since it files the machines that the load created.
class DaemonTest : public ::testing::Test {
 protected:
  // mkdtemp overwrites the X characters in place, so the template has to be a writable array. Only
  // the log directory is made; the spool and RAS directories that some configurations name do not
  // exist on disk.
  void SetUp() override {
    char tmpl[] = "/tmp/resmgr_daemon_test_XXXXXX";
    dir = mkdtemp(tmpl);
    mkdir((dir + "/log").c_str(), 0755);
    daemon = new ResMgrDaemon();
  }
  // The global cluster pointer is cleared before its reference is dropped, so nothing can reach
  // the cluster through it while it goes away. The daemon's topology trees hold machine pointers,
  // which is why the daemon is deleted before the machine table is emptied.
  void TearDown() override {
    if (MvConfig::this_cluster != nullptr) {
      MvCluster* c = MvConfig::this_cluster;
      MvConfig::this_cluster = nullptr;
      c->rel_ref("mv_load_model");
    }
    delete daemon;
    MvMachine::clear_machines();
    // Without this a later test that writes no configuration would still be pointed at a directory
    // that is about to be removed.
    unsetenv("MORV_MASTER_CONFIG");
    std::string cmd = "rm -rf " + dir;
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
  }

  // Writes a configuration with 'globals' and the machine stanzas
  // 'machines' and points the master configuration file at it.
  void writeConfig(const std::string& globals, const std::string& machines) {
    // Each stream is a temporary that closes at the end of its statement, so the file is complete
    // before the next one is written. Opening truncates, so a second call replaces the whole
    // configuration. 'globals' must end in a newline or it would run into the ADMIN_FILE line.
    std::ofstream(dir + "/Morv_config") << "LOG = " << dir << "/log\nSPOOL = " << dir << "/spool\n"
                                        << "RESOURCE_MGR_LIST = rm1\n" << globals << "ADMIN_FILE = Morv_admin\n";
    // The rm1 stanza is written for every configuration because RESOURCE_MGR_LIST names it;
    // 'machines' adds to it.
    std::ofstream(dir + "/Morv_admin") << "rm1: type = machine\n   address = 127.0.0.1\n" << machines;
    std::ofstream(dir + "/Morv.cfg") << "MorvDB = none\nMorvConfig = " << dir << "/Morv_config\n";
    setenv("MORV_MASTER_CONFIG", (dir + "/Morv.cfg").c_str(), 1);
  }
  // The reference from the lookup is given back at once, so the result is borrowed: it is good
  // only as long as something else keeps the machine. An unknown name gives null, and so does a
  // machine of another class.
  ResMgrMachine* machine(const char* name) {
    MvMachine* m = MvMachine::find_machine(name, "test");
    if (m != nullptr) m->rel_ref("test");
    return dynamic_cast<ResMgrMachine*>(m);
  }
  // The machines filed under 'index' of 'table', in tree order.
  std::string filed(ResMgrDaemon::TopologyTable& table, int index) {
    // "-" means that no tree exists for the index, which keeps it apart from the empty string of a
    // tree without machines.
    auto** tree = table.find(index);
    if (tree == nullptr) return "-";
    std::string out;
    BT_Path::Cursor_t c(0, 5);
    for (ResMgrMachine* m = (*tree)->first(c); m != nullptr; m = (*tree)->next(c)) {
      out += std::string(out.empty() ? "" : " ") + m->name.c_str();
    }
    return out;
  }

  std::string dir;
  ResMgrDaemon* daemon = nullptr;
};

// No configuration is loaded here, so the class can only come from the allocation function the
// daemon's constructor installed.
TEST_F(DaemonTest, EveryMachineTheFrameworkMakesIsAResourceManagerMachine) {
  MvMachine* m = MvMachine::get_machine("peer9", "127.0.0.9", "test");
  EXPECT_NE(dynamic_cast<ResMgrMachine*>(m), nullptr);
  m->rel_ref("test");
}

TEST_F(DaemonTest, DecodedManagerEventsComeOutAsTheirClasses) {
  Context* up = Context::allocate_context(MV_ResourceManagerUpEventType);
  Context* down = Context::allocate_context(MV_ResourceManagerDownEventType);
  EXPECT_NE(dynamic_cast<ResourceManagerUpRmEvent*>(up), nullptr);
  EXPECT_NE(dynamic_cast<ResourceManagerDownRmEvent*>(down), nullptr);
  // A new context has no reference yet; taking one and dropping it frees the object.
  for (Context* c : {up, down}) {
    c->get_ref("test");
    c->rel_ref("test");
  }
}

// The first call fixes the path, so a directory set later has no effect on it. No configuration is
// loaded, so the port is the built-in 9618.
TEST_F(DaemonTest, UnixPathIsBuiltOnceAndPortDefaultsWithoutACluster) {
  daemon->setCommDirectory("/var/one");
  std::string first = daemon->netprocessUnixPath();
  daemon->setCommDirectory("/var/two");
  EXPECT_EQ(daemon->netprocessUnixPath(), first);
  EXPECT_EQ(daemon->netprocessStreamPort(), 9618);
}

TEST_F(DaemonTest, CommandTableHoldsTheTableNames) {
  writeConfig("", "");
  char arg0[] = "Morv_resource_mgr";
  char arg1[] = "-f";
  // The count passed below is 2; the closing null is not an argument.
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(daemon->initialize(2, argv), 0);
  CommandTable* t = daemon->commandTable();
  struct Case {
    int number;
    const char* name;
  } cases[] = {{208, "RegionMgrInfo"}, {67, "CMnotifyResd"},  {249, "GetNodeCoEfficients"},
               {202, "RegisterScheduler"}, {32, "QueryMachines"}, {19, "ScheddInfo"}, {20, "StartdInfo"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(std::string(t->name(c.number).c_str()), c.name);
  }
  EXPECT_TRUE(t->is_valid(32));
  EXPECT_FALSE(t->is_valid(193));  // sent by the daemon, never accepted
}

// One port setting feeds both getters and displaces the 9618 seen without a cluster. An address
// that no stanza carries answers null.
TEST_F(DaemonTest, ConfigurationGivesTheSettingsAndTheOwnMachine) {
  writeConfig("RESOURCE_MGR_STREAM_PORT = 19999\nMACHINE_UPDATE_INTERVAL = 42\n",
              "n1: type = machine\n   address = 127.0.0.2\n");
  ASSERT_EQ(daemon->loadConfiguration(), 0);
  EXPECT_EQ(daemon->resmgrStreamPort(), 19999);
  EXPECT_EQ(daemon->netprocessStreamPort(), 19999);
  ASSERT_NE(daemon->getmyMvMachine(), nullptr);
  EXPECT_EQ(std::string(daemon->getmyMvMachine()->name.c_str()), "rm1");
  EXPECT_EQ(daemon->findPeerMachine(string("127.0.0.2")), machine("n1"));
  EXPECT_EQ(daemon->findPeerMachine(string("127.0.0.1")), daemon->getmyMvMachine());
  EXPECT_EQ(daemon->findPeerMachine(string("127.0.0.77")), nullptr);
  EXPECT_EQ(MvConfig::this_cluster->get_machine_update_interval(), 42);
}

// A protocol reset names a host: every machine of that name (letter case
// ignored, a short name for a qualified one) with an address learns the
// version; machines of other names and machines without an address keep
// theirs.
TEST_F(DaemonTest, ProtocolResetReachesTheMachinesOfThatHost) {
  writeConfig("", "n1.example: type = machine\n   address = 127.0.0.2\nn2: type = machine\n   address = 127.0.0.3\n"
                  "n3: type = machine\n");
  ASSERT_EQ(daemon->loadConfiguration(), 0);
  struct Case {
    const char* host;
    int n1, n2, n3;
  } cases[] = {
      {"N1.example", 201, -1, -1},
      {"n1", 202, -1, -1},
      {"n2", 202, 203, -1},
      {"n3", 202, 203, -1},
      {"other", 202, 203, -1},
  };
  // Each row sends a version one higher, so a value tells which row wrote it last, and the
  // expectations build up. Row two moves n1 from 201 to 202, row three gives n2 203, and 204 and
  // 205 reach nobody. A machine never reached stays at -1.
  int version = 201;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    daemon->protocolReset(string(c.host), version++);
    EXPECT_EQ(c.n1, machine("n1.example")->getLastKnownVersion());
    EXPECT_EQ(c.n2, machine("n2")->getLastKnownVersion());
    EXPECT_EQ(c.n3, machine("n3")->getLastKnownVersion());
  }
}

// Both rows use the same daemon, so the second load must also drop the RAS_DIR of the first and
// fall back to LOG.
TEST_F(DaemonTest, RasLogLiesInTheRasDirectoryElseTheLogDirectory) {
  struct Case {
    std::string globals;
    std::string path;
  } cases[] = {{"RAS_DIR = " + dir + "/ras\n", dir + "/ras/RM.RAS"}, {"", dir + "/log/RM.RAS"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    writeConfig(c.globals, "");
    ASSERT_EQ(daemon->loadConfiguration(), 0);
    EXPECT_EQ(std::string(daemon->rasPath().c_str()), c.path);
  }
}

// zeta is written before alpha, so "alpha zeta" shows that the tree sorts by name and not by order
// in the file. plain has no index and must not turn up in a tree.
TEST_F(DaemonTest, MachinesWithTheSameSuperNodeShareOneTreeInNameOrder) {
  writeConfig("", "zeta: type = machine\n   address = 127.0.0.3\n   super_node = 4\n   sector = 9\n"
                  "alpha: type = machine\n   address = 127.0.0.2\n   super_node = 4\n"
                  "plain: type = machine\n   address = 127.0.0.4\n");
  ASSERT_EQ(daemon->loadConfiguration(), 0);
  ASSERT_EQ(daemon->init_params(), 0);
  EXPECT_EQ(filed(daemon->globalSuperNodePath, 4), "alpha zeta");
  EXPECT_EQ(filed(daemon->globalSectorPath, 9), "zeta");
  // No machine names a super segment, and none of them is filed under -1 for that.
  EXPECT_EQ(filed(daemon->globalSuperSegmentPath, -1), "-");
  // The flag follows the last machine in name order ("zeta").
  EXPECT_EQ(daemon->topologyScheduling(), 1);
  // Filing again changes nothing.
  ASSERT_EQ(daemon->init_params(), 0);
  EXPECT_EQ(filed(daemon->globalSuperNodePath, 4), "alpha zeta");
}

TEST_F(DaemonTest, NoTopologyIndexesFileNothing) {
  writeConfig("", "n1: type = machine\n   address = 127.0.0.2\n");
  ASSERT_EQ(daemon->loadConfiguration(), 0);
  ASSERT_EQ(daemon->init_params(), 0);
  EXPECT_EQ(daemon->topologyScheduling(), 0);
  EXPECT_EQ(daemon->globalSuperNodePath.size(), 0u);
  EXPECT_EQ(daemon->globalSectorPath.size(), 0u);
}

// The load accepts the stanza; it is init_params that refuses it. EXPECT_EXIT runs the call in a
// child process, so the exit with code 1 does not end the test program. The empty pattern accepts
// whatever is printed.
TEST_F(DaemonTest, SectorWithoutSuperNodeIsFatal) {
  writeConfig("", "n1: type = machine\n   address = 127.0.0.2\n   sector = 5\n");
  ASSERT_EQ(daemon->loadConfiguration(), 0);
  EXPECT_EXIT(daemon->init_params(), ::testing::ExitedWithCode(1), "");
}

TEST_F(DaemonTest, ReconfigurationTakesDownWhatLeftTheConfiguration) {
  // The four bits make 0x207. A fenced schedd that is kept loses RESD_CONNECTED and
  // RESD_SCHEDD_UP, which leaves 0x204. A removed machine drops to 0 only with authentication on
  // and RESD_HEARD_FROM set; otherwise its bits stay as they were.
  const unsigned kAll = RESD_HEARD_FROM | RESD_STARTD_UP | RESD_CONNECTED | RESD_SCHEDD_UP;
  struct Case {
    const char* what;
    const char* authenticate;
    unsigned bits;
    int fenced;
    bool keep_in_config;
    unsigned expected;
  } cases[] = {
      {"removed, authentication on", "true", kAll, 0, false, 0u},
      {"removed, authentication off", "false", kAll, 0, false, kAll},
      {"removed, not heard from", "true", kAll & ~RESD_HEARD_FROM, 0, false, kAll & ~RESD_HEARD_FROM},
      {"kept, fenced schedd", "false", kAll, 1, true, RESD_HEARD_FROM | RESD_STARTD_UP},
      {"kept, fenced schedd already down", "false", RESD_HEARD_FROM, 1, true, RESD_HEARD_FROM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string auth = std::string("MACHINE_AUTHENTICATE = ") + c.authenticate + "\n";
    const std::string n1 = "n1: type = machine\n   address = 127.0.0.2\n";
    const std::string n2 = "n2: type = machine\n   address = 127.0.0.3\n";
    // Every row starts with both stanzas, which brings n2 back after a row that removed it.
    writeConfig(auth, n1 + n2);
    ASSERT_EQ(daemon->loadConfiguration(), 0);
    // 'm' is read again after reconfig, even in the rows where n2 has left the configuration, so
    // the object has to outlive its stanza.
    ResMgrMachine* m = machine("n2");
    ASSERT_NE(m, nullptr);
    m->resd_state = c.bits;
    m->schedd_fenced = c.fenced;
    writeConfig(auth, c.keep_in_config ? n1 + n2 : n1);
    daemon->reconfig();
    // RESD_STARTD_INFO is masked out, so the rows make no statement about it.
    EXPECT_EQ(m->resd_state & ~static_cast<unsigned>(RESD_STARTD_INFO), c.expected);
    // The address lookup follows the configuration alone: in the second row n2 keeps its bits and
    // still can't be found.
    EXPECT_EQ(daemon->findPeerMachine(string("127.0.0.3")) != nullptr, c.keep_in_config);
  }
}

}  // namespace
