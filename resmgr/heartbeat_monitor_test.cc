// The machine monitor's decisions: which silent daemons go down, at which
// boundary, and what a region manager's failure takes with it. The pass
// runs with a fixed clock on machines of a hand-built configuration.

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "lib/config/mv_adapter.h"
#include "lib/config/mv_cluster.h"
#include "lib/config/mv_region.h"
#include "lib/util/ras.h"
#include "resmgr/resmgr_daemon.h"

namespace {

// The daemon reads this value through fixedClock, so a test moves time by assigning g_now. Nothing
// ages between the setup of a machine and the pass, which makes the one-second boundaries exact.
time_t g_now = 0;
time_t fixedClock() { return g_now; }

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon = new ResMgrDaemon();
    daemon->monitor_clock = &fixedClock;
    g_now = time(nullptr);
    // The pass looks only at machines stamped with the current configuration count. Raising the
    // count here and copying it in machine() makes the test's machines current, and leaves
    // anything stamped earlier out.
    ++MvConfig::global_config_count;
    cluster = new MvCluster();
    cluster->get_ref("test");
    MvConfig::this_cluster = cluster;
    // mkdtemp overwrites the XXXXXX in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/monitor_test_XXXXXX";
    dir = mkdtemp(tmpl);
    ras = new RASModule((dir + "/RM.RAS").c_str(), 10, 1000, "/usr/bin/mvrasmrg", "python", "w");
    RASModule::setDefRASModule(ras);
  }
  // The global cluster pointer is cleared before the reference from SetUp is given back, so it
  // never points at a released cluster. The machines are cleared while the daemon still exists.
  void TearDown() override {
    MvConfig::this_cluster = nullptr;
    cluster->rel_ref("test");
    MvMachine::clear_machines();
    delete daemon;
    std::string cmd = "rm -rf " + dir;
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
  }

  // A machine of the current configuration with the given state bits,
  // silent for 'silent' seconds.
  ResMgrMachine* machine(const char* name, unsigned bits, int silent, const char* region = "") {
    // get_machine hands out a reference, which is given back under the same label before
    // returning. The caller's pointer therefore holds no reference of its own and relies on the
    // machine staying in the table until TearDown clears it.
    MvMachine* m = MvMachine::get_machine(name, "", "test");
    ResMgrMachine* r = dynamic_cast<ResMgrMachine*>(m);
    EXPECT_NE(r, nullptr);
    r->set_config_count(MvConfig::global_config_count);
    r->resd_state = bits;
    r->set_time_stamp(static_cast<int>(g_now - silent));
    r->set_region(region);
    m->rel_ref("test");
    return r;
  }
  void addRegion(const char* name, const char* active) {
    MvRegion* r = new MvRegion();
    r->init(name);
    r->set_activeRegMgr(active);
    cluster->addRegion(r);
  }
  // The region must have been added with addRegion first, because the result of getRegion is used
  // without a null check.
  std::string activeOf(const char* region) {
    string out;
    cluster->getRegion(region)->get_activeRegMgr(out);
    return out.c_str();
  }
  // The module is flushed first because the count is taken from the file on disk. It counts
  // occurrences of the id in the text, not lines, so an id that appeared twice in one record would
  // count twice.
  int rasCount(const char* id) {
    ras->flush();
    std::ifstream in(dir + "/RM.RAS");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    int n = 0;
    for (size_t p = text.find(id); p != std::string::npos; p = text.find(id, p + 1)) ++n;
    return n;
  }

  ResMgrDaemon* daemon = nullptr;
  MvCluster* cluster = nullptr;
  RASModule* ras = nullptr;
  std::string dir;
};

// The limit is exclusive: with an interval of 60, a silence of 60 seconds keeps the schedd and 61
// takes it down.
TEST_F(MonitorTest, ScheddGoesDownOnlyAfterMoreThanTheInterval) {
  struct Case {
    int silent;
    bool down;
  } cases[] = {{0, false}, {59, false}, {60, false}, {61, true}, {3600, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.silent);
    ResMgrMachine* m = machine("schedA", RESD_CONNECTED | RESD_SCHEDD_UP, c.silent);
    daemon->monitor_machines(60);
    // This is true only when both bits are gone, so a pass that cleared just one of them would
    // fail the cases that expect the schedd down.
    EXPECT_EQ((m->resd_state & (RESD_CONNECTED | RESD_SCHEDD_UP)) == 0, c.down);
  }
  // The cases with 61 and 3600 seconds of silence each leave one record; the three others leave
  // none.
  EXPECT_EQ(rasCount("MV001000"), 2);
}

// Each case is silent for 120 seconds against an interval of 60, so the power state alone decides.
// Suspended nodes and nodes on their way into or out of suspension keep the startd; the other four
// states lose it.
TEST_F(MonitorTest, SilentStartdKeepsItsStateWhileTheNodeSleeps) {
  struct Case {
    PowerStates power;
    bool down;
  } cases[] = {{PowerAutoS3, false},  {PowerManualS3, false}, {PowerStateW2S, false}, {PowerStateS2W, false},
               {PowerWorking, true},  {PowerError, true},     {PowerOff, true},       {PowerUnknown, true}};
  int expected_down = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.power));
    ResMgrMachine* m = machine("startdA", RESD_STARTD_UP, 120);
    m->PowerFlags(c.power);
    daemon->monitor_machines(60);
    EXPECT_EQ((m->resd_state & RESD_STARTD_UP) == 0, c.down);
    if (c.down) {
      ++expected_down;
      EXPECT_EQ(m->get_startd_state(), string("Down"));
    }
  }
  EXPECT_EQ(rasCount("MV001001"), expected_down);
}

// As soon as the cluster has a region, the pass leaves silent startds to the region managers. Even
// 100000 seconds of silence changes nothing here and writes no record.
TEST_F(MonitorTest, RegionManagersWatchTheStartdsOfAClusterWithRegions) {
  addRegion("east", "rmgr1");
  ResMgrMachine* m = machine("startdB", RESD_STARTD_UP, 100000, "east");
  daemon->monitor_machines(60);
  EXPECT_NE(m->resd_state & RESD_STARTD_UP, 0u);
  EXPECT_EQ(rasCount("MV001001"), 0);
}

// Taking the schedd down renews the machine's time stamp. The startd on the same machine, equally
// silent for 120 seconds, is then measured from the new stamp and survives the first pass.
TEST_F(MonitorTest, RenewedScheddTimeStampProtectsTheStartdForOneInterval) {
  ResMgrMachine* m = machine("both", RESD_CONNECTED | RESD_SCHEDD_UP | RESD_STARTD_UP, 120);
  m->PowerFlags(PowerWorking);
  daemon->monitor_machines(60);
  EXPECT_EQ(m->resd_state & RESD_SCHEDD_UP, 0u);
  EXPECT_NE(m->resd_state & RESD_STARTD_UP, 0u);
  // The clock is set from the stamp read back from the machine, so the silence is exactly 61
  // seconds whatever value the first pass stored.
  g_now = m->get_time_stamp() + 61;
  daemon->monitor_machines(60);
  EXPECT_EQ(m->resd_state & RESD_STARTD_UP, 0u);
}

TEST_F(MonitorTest, MachineNoLongerConfiguredIsNeverExamined) {
  ResMgrMachine* m = machine("gone", RESD_CONNECTED | RESD_SCHEDD_UP | RESD_STARTD_UP, 100000);
  // One below the current count is enough to keep the machine out of the pass, however long it has
  // been silent.
  m->set_config_count(MvConfig::global_config_count - 1);
  daemon->monitor_machines(60);
  EXPECT_EQ(m->resd_state, static_cast<unsigned>(RESD_CONNECTED | RESD_SCHEDD_UP | RESD_STARTD_UP));
}

TEST_F(MonitorTest, SilentActiveRegionManagerTakesItsStartdsDown) {
  addRegion("east", "rmgr1");
  ResMgrMachine* mgr = machine("rmgr1", RESD_REGION_MANAGER, 0, "east");
  // Region managers have a time stamp of their own. The machine's general stamp is current, so
  // only this one, 61 seconds old, can bring the manager down.
  mgr->set_regmgr_time_stamp(static_cast<int>(g_now - 61));
  // Both nodes reported just now. They go down because their region lost its active manager, not
  // through silence of their own.
  ResMgrMachine* a = machine("nodeA", RESD_STARTD_UP, 0, "east");
  ResMgrMachine* b = machine("nodeB", RESD_STARTD_UP, 0, "east");
  mgr->add_to_machine_list_of_this_region(a);
  mgr->add_to_machine_list_of_this_region(b);
  daemon->monitor_machines(60);
  EXPECT_EQ(mgr->resd_state & RESD_REGION_MANAGER, 0u);
  EXPECT_EQ(a->resd_state & RESD_STARTD_UP, 0u);
  EXPECT_EQ(b->resd_state & RESD_STARTD_UP, 0u);
  EXPECT_EQ(activeOf("east"), "None");
  // One record is for the region manager and two are for the startds that went with it.
  EXPECT_EQ(rasCount("MV001003"), 1);
  EXPECT_EQ(rasCount("MV001001"), 2);
}

TEST_F(MonitorTest, SilentRegionManagerThatNoLongerServesLeavesTheRegionAlone) {
  // The region is served by rmgr2, so the silent rmgr1 loses only its own bit. The active
  // manager's name and the node on rmgr1's list stay as they were, and no region manager record is
  // written.
  addRegion("east", "rmgr2");
  ResMgrMachine* mgr = machine("rmgr1", RESD_REGION_MANAGER, 0, "east");
  mgr->set_regmgr_time_stamp(static_cast<int>(g_now - 61));
  ResMgrMachine* a = machine("nodeA", RESD_STARTD_UP, 0, "east");
  mgr->add_to_machine_list_of_this_region(a);
  daemon->monitor_machines(60);
  EXPECT_EQ(mgr->resd_state & RESD_REGION_MANAGER, 0u);
  EXPECT_NE(a->resd_state & RESD_STARTD_UP, 0u);
  EXPECT_EQ(activeOf("east"), "rmgr2");
  EXPECT_EQ(rasCount("MV001003"), 0);
}

// The region manager limit is exclusive as well: 60 seconds of silence is still within the
// interval.
TEST_F(MonitorTest, RegionManagerSilentForExactlyTheIntervalStays) {
  addRegion("east", "rmgr1");
  ResMgrMachine* mgr = machine("rmgr1", RESD_REGION_MANAGER, 0, "east");
  mgr->set_regmgr_time_stamp(static_cast<int>(g_now - 60));
  daemon->monitor_machines(60);
  EXPECT_NE(mgr->resd_state & RESD_REGION_MANAGER, 0u);
  EXPECT_EQ(activeOf("east"), "rmgr1");
}

TEST_F(MonitorTest, RegionDownMarksTheMembersOfAnAggregateAdapter) {
  addRegion("east", "rmgr1");
  ResMgrMachine* mgr = machine("rmgr1", RESD_REGION_MANAGER, 0, "east");
  mgr->set_regmgr_time_stamp(static_cast<int>(g_now - 61));
  // This node is not put on rmgr1's machine list, and its adapters are expected to be marked all
  // the same.
  ResMgrMachine* a = machine("nodeA", RESD_STARTD_UP, 0, "east");
  MvAggregateAdapter* bond = new MvAggregateAdapter();
  bond->setInterfaceAddress(string("10.0.0.5"));
  MvAdapter* members[2];
  const char* addresses[2] = {"10.0.1.5", "10.0.2.5"};
  for (int i = 0; i < 2; ++i) {
    members[i] = new MvAdapter();
    members[i]->setInterfaceAddress(string(addresses[i]));
    // The members start as up, so finding them region-down afterwards shows that the marking went
    // through the aggregate to each adapter it manages.
    members[i]->setAdapterHeartbeatStatusValue(HB_UP);
    bond->addManagedAdapter(members[i]);
  }
  a->addAdapter(bond);
  daemon->monitor_machines(60);
  EXPECT_EQ(HB_REGION_DOWN, bond->adapterHeartbeatStatusValue());
  for (MvAdapter* m : members) {
    SCOPED_TRACE(m->interfaceAddressIpv4().c_str());
    EXPECT_EQ(HB_REGION_DOWN, m->adapterHeartbeatStatusValue());
  }
}

}  // namespace
