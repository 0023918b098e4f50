// Region manager registration and keep-alive, the master's requests and
// the central manager's naming.

#include "resmgr/regmgr_cmds.h"

#include "lib/config/mv_adapter.h"
#include "resmgr/collector_test_fixture.h"

namespace {

using collector_test::CollectorTest;

// Drives the transactions end to end against regions and machines built in memory. The helpers
// encode a request as a peer would, run the command for a chosen sender and hand back what was
// answered. Tests then check the region's active manager and settings, the sender's state bit and
// time stamp, or the reply. Most cases pair an accepted request with a near miss, so that each
// condition is seen to matter.
class RegMgrCmdsTest : public CollectorTest {
 protected:
  // 189 from 'sender' announcing 'region_name' with the given settings.
  void notify(ResMgrMachine* sender, const char* region_name, int interval, int retries) {
    run<RegMgrNotifyCommand>(sender, [&](MvStream& s) {
      MvRegion* r = new MvRegion();
      r->get_ref("request");
      r->init(string(region_name));
      r->set_adapterHeartbeat(interval, retries, 0);
      Element* e = r;
      bool ok = s.route(e) != 0;
      r->rel_ref("request");
      return ok;
    });
  }
  // 208 from 'sender'; true and the answer in 'ack' when one came.
  bool keepAlive(ResMgrMachine* sender, int version, int& ack) {
    sender->setLastKnownVersion(version);
    std::unique_ptr<MvStream> answer = run<RegMgrInfoInboundTransaction>(sender, [](MvStream&) { return true; });
    return readInt(*answer, ack);
  }
  string active(MvRegion* r) {
    string a;
    r->get_activeRegMgr(a);
    return a;
  }
};

// The region starts at 15 and 3. The announced 0 and -1 both differ from that and are not
// positive, so the defaults 30 and 2 replace them rather than the old values staying.
TEST_F(RegMgrCmdsTest, RegistrationMarksTheSenderAndTakesDefaultsForBadSettings) {
  MvRegion* east = region("east", {"rm1", "rm2"});
  east->set_adapterHeartbeat(15, 3, 0);
  ResMgrMachine* rm1 = machine("rm1");
  notify(rm1, "east", 0, -1);
  EXPECT_EQ(30, east->get_adapterHeartbeatInterval());
  EXPECT_EQ(2, east->get_adapterHeartbeatRetries());
  EXPECT_EQ(string("rm1"), active(east));
  EXPECT_NE(0u, rm1->resd_state & RESD_REGION_MANAGER);
  EXPECT_GT(rm1->get_regmgr_time_stamp(), 0);
}

// Builds a second model by hand and carries the announcements over, with one region for each
// outcome: kept, manager no longer listed, none announced, and new.
TEST_F(RegMgrCmdsTest, ReadingTheConfigurationAgainKeepsTheAnnouncedManagers) {
  MvRegion* east = region("east", {"rm1", "rm2"});
  MvRegion* west = region("west", {"rm3"});
  MvRegion* north = region("north", {"rm4"});
  notify(machine("rm2"), "east", 20, 4);
  notify(machine("rm3"), "west", 20, 4);
  east->oldestRegMgrVersion(233);
  // The literal "None" must count as no manager, just as an empty name does, even though the
  // region exists in both models.
  north->set_activeRegMgr(string("None"));
  (void)west;

  // The configuration read again: west loses its manager, south is new.
  struct Case {
    const char* region;
    std::vector<const char*> managers;
    const char* active;
    int interval;
    int version;
  } cases[] = {
      {"east", {"rm1", "rm2"}, "rm2", 20, 233},  // kept with what rm2 announced
      {"west", {"rm5"}, "None", 15, -1},         // rm3 is no manager of west any more
      {"north", {"rm4"}, "None", 15, -1},        // none had announced itself
      {"south", {"rm6"}, "None", 15, -1},        // a new region
  };
  MvCluster* again = new MvCluster();
  again->get_ref("test");
  for (const Case& c : cases) {
    MvRegion* r = new MvRegion();
    r->init(string(c.region));
    Vector<string> list;
    for (const char* m : c.managers) list.insert(string(m));
    r->set_region_mgr_list(list);
    // The new model starts at 15 and 3, so an interval of 20 afterwards can only have come from
    // the announcement.
    r->set_adapterHeartbeat(15, 3, 0);
    r->set_activeRegMgr(string("None"));
    again->addRegion(r);
  }
  resd_keep_region_managers(nullptr, again);  // the first reading: nothing to keep
  // For east, rm2 is still listed, so 20 and version 233 move across. For west, rm3 is gone from
  // the list and the 20 it announced is dropped with it.
  resd_keep_region_managers(cluster, again);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    MvRegion* r = again->getRegion(string(c.region));
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(string(c.active), active(r));
    EXPECT_EQ(c.interval, r->get_adapterHeartbeatInterval());
    EXPECT_EQ(c.version, r->oldestRegMgrVersion());
  }
  again->rel_ref("test");
}

// Covers both sides of the spurious test. First rm2 registers while rm1 is up: the active name
// differs from the primary, so rm2 is marked. Then rm1, the primary and already up, registers and
// is not marked again.
TEST_F(RegMgrCmdsTest, BackupRegistersWhileThePrimaryIsUpAndThePrimaryAgainIsSpurious) {
  MvRegion* east = region("east", {"rm1", "rm2"});
  ResMgrMachine* rm1 = machine("rm1", RESD_REGION_MANAGER);
  ResMgrMachine* rm2 = machine("rm2");
  notify(rm2, "east", 10, 3);
  EXPECT_NE(0u, rm2->resd_state & RESD_REGION_MANAGER);
  EXPECT_EQ(string("rm2"), active(east));
  // A stamp of 7 cannot be mistaken for the current time, so finding it unchanged proves that the
  // marking branch was not run.
  rm1->set_regmgr_time_stamp(7);
  notify(rm1, "east", 10, 3);
  EXPECT_EQ(string("rm1"), active(east));  // still the sender
  EXPECT_EQ(7, rm1->get_regmgr_time_stamp());  // spurious: the sender is not marked again
}

// An empty active name afterwards shows that the refusal came before the region was changed, not
// merely before the sender was marked.
TEST_F(RegMgrCmdsTest, RegistrationFromAHostOffTheManagerListIsRefused) {
  MvRegion* east = region("east", {"rm1"});
  ResMgrMachine* intruder = machine("intruder");
  notify(intruder, "east", 10, 3);
  EXPECT_EQ(0u, intruder->resd_state & RESD_REGION_MANAGER);
  EXPECT_EQ(string(""), active(east));
}

// Three adapters start as HB_DOWN and only one may change: the one with address and netmask on a
// machine of east. The others fail one condition each, the region or the address.
TEST_F(RegMgrCmdsTest, RegistrationResetsTheRegionsAdapters) {
  region("east", {"rm1"});
  ResMgrMachine* node = machine("node", 0, "east");
  ResMgrMachine* elsewhere = machine("far", 0, "west");
  MvAdapter* a = new MvAdapter();
  a->setInterfaceAddress(string("10.0.0.5"));
  a->setInterfaceNetmask(string("255.255.255.0"));
  a->setAdapterHeartbeatStatusValue(HB_DOWN);
  node->addAdapter(a);
  MvAdapter* b = new MvAdapter();
  b->setInterfaceAddress(string("10.0.1.5"));
  b->setInterfaceNetmask(string("255.255.255.0"));
  b->setAdapterHeartbeatStatusValue(HB_DOWN);
  elsewhere->addAdapter(b);
  MvAdapter* bare = new MvAdapter();  // no address: left alone
  bare->setAdapterHeartbeatStatusValue(HB_DOWN);
  node->addAdapter(bare);
  notify(machine("rm1"), "east", 10, 3);
  EXPECT_EQ(HB_UNKNOWN, a->adapterHeartbeatStatusValue());
  EXPECT_EQ(HB_DOWN, bare->adapterHeartbeatStatusValue());
  EXPECT_EQ(HB_DOWN, b->adapterHeartbeatStatusValue());
}

// The machine is listed, active and marked up, so the answer is 1 whenever there is one and only
// the version varies. The values sit on both sides of each boundary: 222 and 223, 229 and 230, 231
// and 232.
TEST_F(RegMgrCmdsTest, KeepAliveIsAnsweredByVersion) {
  MvRegion* east = region("east", {"rm1"});
  east->set_activeRegMgr(string("rm1"));
  ResMgrMachine* rm1 = machine("rm1", RESD_REGION_MANAGER, "east");
  struct Case {
    int version;
    bool answered;
  } cases[] = {{222, false}, {223, true}, {229, true}, {230, false}, {231, false}, {232, true}, {234, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    int ack = 0;
    EXPECT_EQ(c.answered, keepAlive(rm1, c.version, ack));
    if (c.answered) {
      EXPECT_EQ(1, ack);
    }
  }
}

// Each sender fails exactly one check: rm1 is active but not marked up, rm2 is up but not active,
// and stranger is up but not on the list. Version 234 is used because it gets an answer.
TEST_F(RegMgrCmdsTest, KeepAliveFromAManagerMarkedDownOrNotActiveGetsMinusOne) {
  MvRegion* east = region("east", {"rm1", "rm2"});
  east->set_activeRegMgr(string("rm1"));
  ResMgrMachine* rm1 = machine("rm1", 0, "east");  // marked down by the monitor
  ResMgrMachine* rm2 = machine("rm2", RESD_REGION_MANAGER, "east");
  ResMgrMachine* stranger = machine("stranger", RESD_REGION_MANAGER, "east");
  for (ResMgrMachine* m : {rm1, rm2, stranger}) {
    SCOPED_TRACE(m->name.c_str());
    int ack = 0;
    ASSERT_TRUE(keepAlive(m, 234, ack));
    EXPECT_EQ(-1, ack);
  }
  // A keep-alive from a manager marked down must not refresh its stamp.
  EXPECT_EQ(0, rm1->get_regmgr_time_stamp());
}

// The first element decoded is already the integer 2, so no name went out before it.
TEST_F(RegMgrCmdsTest, ActiveScheddsWithNoneRunningAnswerOnlyTheEndingInteger) {
  ResMgrMachine* master = machine("master");
  std::unique_ptr<MvStream> answer = run<GetActiveScheddsInboundTransaction>(master, [](MvStream&) { return true; });
  Element* e = nullptr;
  ASSERT_TRUE(Element::route_decode(*answer, e));
  int v = 0;
  ASSERT_TRUE(e != nullptr && e->to_int(v));
  EXPECT_EQ(2, v);
  Element::discard(e);
}

// The two modes look at different data: alpha has the configured host and state but no bit, gamma
// only the bit, so each appears in one list alone. Host setting without a running state leaves
// beta out of both.
TEST_F(RegMgrCmdsTest, ActiveScheddsListRunningScheddHostsOfTheConfiguration) {
  ResMgrMachine* a = machine("alpha");
  a->set_schedd_host(1);
  a->set_schedd_state(scheddRunning);
  ResMgrMachine* b = machine("beta");
  b->set_schedd_host(1);  // its schedd is down
  ResMgrMachine* c = machine("gamma", RESD_SCHEDD_UP);
  Vector<ResMgrMachine*> by_state, by_bit;
  get_active_schedds(by_state, 0);
  get_active_schedds(by_bit, 1);
  ASSERT_EQ(1, by_state.size());
  EXPECT_EQ(a, by_state[0]);
  ASSERT_EQ(1, by_bit.size());
  EXPECT_EQ(c, by_bit[0]);
}

TEST_F(RegMgrCmdsTest, CentralManagerIsNamedOnlyByTheLocalMaster) {
  ResMgrMachine* remote = machine("remote");
  // The named machine exists, so the null result below comes from the refusal and not from an
  // unknown name.
  machine("newcm");
  run<CMnotifyCommand>(remote, [](MvStream& s) {
    string n("newcm");
    return s.route(n) != 0;
  });
  MvMachine* cm = resd_central_manager("test");
  // Depends on no earlier 67 having been accepted in this process, since the name is kept in a
  // variable that outlives a single test.
  EXPECT_EQ(nullptr, cm);  // the configuration names none, and the remote host was refused
  if (cm != nullptr) cm->rel_ref("test");
}

}  // namespace
