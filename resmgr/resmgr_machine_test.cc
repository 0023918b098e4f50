// The resource manager's machine: its initial state, the route filter of
// startd information for the central manager, the schedd check, the region
// member list, and the state transitions with their events and RAS records.

#include "resmgr/resmgr_machine.h"

#include "resmgr/collector_test_fixture.h"

namespace {

using collector_test::AsCurrent;
using collector_test::CollectorTest;
using collector_test::makeBuffer;
using collector_test::WordTransaction;

// Puts single machines through reports and direct transitions, then checks three traces: the bits
// of resd_state, the events collected by the fixture and the number of RAS records per identifier.
// Schedd reports are not faked by setting fields; a separate machine object is encoded into a
// buffer and decoded by scheddInfo, as a received one would be. Tests that start from a daemon
// already up hand its bits to machine().
class ResMgrMachineTest : public CollectorTest {
 protected:
  // A schedd report: the machine object with the schedd state given.
  datum* scheddReport(int state) {
    return makeBuffer([state](MvStream& s) {
      MvMachine* m = new MvMachine();
      // The reference is taken before the object is used, and dropping it below frees the object.
      // The route result is saved first because the lambda returns it after that.
      m->get_ref("report");
      m->init(string("whatever"));  // a name inside a report never renames the machine
      m->set_schedd_state(state);
      Element* e = m;
      bool ok = s.route(e) != 0;
      m->rel_ref("report");
      return ok;
    });
  }
  int applyScheddReport(ResMgrMachine* m, int state) {
    datum* d = scheddReport(state);
    MvStream in(*d, XDR_DECODE);
    // The stream reads from the buffer of 'd', so the buffer can be freed only after this call.
    // The result is kept because callers check it: non-zero for a decoded report, 0 for a broken
    // one.
    int rc = m->scheddInfo(in);
    free(d->dptr);
    delete d;
    return rc;
  }
};

TEST_F(ResMgrMachineTest, NewMachineHasNoDaemonsUp) {
  ResMgrMachine* m = machine("fresh");
  EXPECT_EQ(0u, m->resd_state);
  EXPECT_EQ(scheddDown, m->scheddStateValue());
  EXPECT_EQ(string("Down"), m->get_startd_state());
  EXPECT_EQ(0, m->start_time_stamp);
  EXPECT_EQ(nullptr, m->my_region_manager);
  EXPECT_EQ(0u, m->admin_consumable_cpu);  // no ConsumableCpus resource
}

// The resource is added after the machine exists, so the amount has to come from resdInit reading
// the resources again.
TEST_F(ResMgrMachineTest, ConsumableCpusComesFromTheAdministratorsAmount) {
  ResMgrMachine* m = machine("cpus");
  m->addResource(string("ConsumableCpus"), 12);
  m->resdInit(m->name);
  EXPECT_EQ(12u, m->admin_consumable_cpu);
}

// The first three rows each lack one of the conditions and are left out; the fourth meets them
// all. The last row meets none, yet is routed because its word is not the one for the central
// manager.
TEST_F(ResMgrMachineTest, StartdInformationForTheCentralManagerLeavesOutUnchangedOrUnreportedMachines) {
  struct Case {
    const char* what;
    RouteFlag_t word;
    bool changed;
    unsigned bits;
    int routed;
  } cases[] = {
      {"unchanged with both bits", kStartdInfoToCmWord, false, RESD_HEARD_FROM | RESD_STARTD_INFO, 0},
      {"changed, heard from only", kStartdInfoToCmWord, true, RESD_HEARD_FROM, 0},
      {"changed, startd info only", kStartdInfoToCmWord, true, RESD_STARTD_INFO, 0},
      {"changed with both bits", kStartdInfoToCmWord, true, RESD_HEARD_FROM | RESD_STARTD_INFO, 1},
      {"another word", kStartdInfoFromRegMgrWord, false, 0, 1},
  };
  ResMgrMachine* m = machine("routed");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All rows share one machine, so the change bit of the row before has to be cleared first.
    m->resetAllChangeBits();
    if (c.changed) m->setChangeBit(MV_VarCpus);
    m->resd_state = c.bits;
    WordTransaction tx(c.word);
    // Declared after the transaction and so destroyed before it: the thread never points at a
    // transaction that has ended.
    AsCurrent current(&tx);
    EXPECT_EQ(c.routed, m->enableRoute());
  }
  // The last row left the machine without change bits and with resd_state 0, which the filter
  // would refuse, so the 1 comes from the absence of a transaction.
  EXPECT_EQ(1, m->enableRoute());  // no current transaction
}

// Starting from 0x20 the mark is cleared and the answer is 0. Starting from 0x22 the schedd is up,
// so the mark stays and the answer is 1.
TEST_F(ResMgrMachineTest, CheckScheddClearsTheSendAllMarkOnlyWhileTheScheddIsDown) {
  ResMgrMachine* m = machine("checked", RESD_SEND_ALL_ACTIVE);
  EXPECT_EQ(0, m->check_schedd());
  EXPECT_EQ(0u, m->resd_state & RESD_SEND_ALL_ACTIVE);
  m->resd_state = RESD_SEND_ALL_ACTIVE | RESD_SCHEDD_UP;
  EXPECT_EQ(1, m->check_schedd());
  EXPECT_NE(0u, m->resd_state & RESD_SEND_ALL_ACTIVE);
}

// Removing b, which was never added, must not take a out in its place; the count and the
// membership check together show that.
TEST_F(ResMgrMachineTest, RegionMemberListAddsAndRemoves) {
  ResMgrMachine* mgr = machine("rmgr");
  ResMgrMachine* a = machine("a");
  ResMgrMachine* b = machine("b");
  mgr->add_to_machine_list_of_this_region(a);
  EXPECT_EQ(1, mgr->machine_list_of_this_region_count());
  mgr->remove_from_machine_list_of_this_region(b);  // not there: nothing changes
  EXPECT_EQ(1, mgr->machine_list_of_this_region_count());
  EXPECT_EQ(1, mgr->in_machine_list_of_this_region(a));
  mgr->remove_from_machine_list_of_this_region(a);
  EXPECT_EQ(0, mgr->machine_list_of_this_region_count());
}

// The machine starts with its schedd down, so one Running report has to set all three bits and
// raise one up event.
TEST_F(ResMgrMachineTest, RunningReportForADownScheddResetsIt) {
  ResMgrMachine* m = machine("schedA");
  EXPECT_NE(0, applyScheddReport(m, scheddRunning));
  EXPECT_EQ(RESD_CONNECTED | RESD_SCHEDD_UP | RESD_SEND_ALL_ACTIVE,
            m->resd_state & (RESD_CONNECTED | RESD_SCHEDD_UP | RESD_SEND_ALL_ACTIVE));
  EXPECT_EQ(std::vector<int>{MVR_JOB_MGR_UP_EVENT}, eventKinds());
  EXPECT_EQ(string("schedA"), m->name);  // the object's own name is not taken
  // The walk of the active schedds finds it (it is skipped while none is up).
  auto active = [] {
    std::vector<ResMgrMachine*> found;
    resd_for_each_active_schedd(
        [](ResMgrMachine* s, void* v) { static_cast<std::vector<ResMgrMachine*>*>(v)->push_back(s); }, &found);
    return found;
  };
  EXPECT_EQ(std::vector<ResMgrMachine*>{m}, active());

  // A second reset while a send-all is active still announces the schedd.
  string ml = m->lockName();
  // schedd_reset expects the caller to hold the machine lock for write; scheddInfo takes it
  // itself, so the report above needed no lock here.
  MV_WRITE_LOCK(m->machineLock(), ml.c_str());
  m->schedd_reset(22);
  MV_RELEASE_LOCK(m->machineLock(), ml.c_str());
  // eventKinds lists everything raised since the test began, so the first event is still there in
  // front of the second.
  EXPECT_EQ((std::vector<int>{MVR_JOB_MGR_UP_EVENT, MVR_JOB_MGR_UP_EVENT}), eventKinds());
  EXPECT_EQ(std::vector<ResMgrMachine*>{m}, active());
  // The Draining report clears RESD_SCHEDD_UP, so the walk no longer finds the machine, although
  // it was reset twice.
  EXPECT_NE(0, applyScheddReport(m, scheddDraining));
  EXPECT_TRUE(active().empty());
}

// The report says Draining, but the state stored at the end is scheddDown: the transition has the
// last word over the decoded value. One event and one RAS record go with it.
TEST_F(ResMgrMachineTest, DrainingReportForAnUpScheddTakesItDown) {
  ResMgrMachine* m = machine("schedB", RESD_CONNECTED | RESD_SCHEDD_UP);
  m->set_schedd_state(scheddRunning);
  EXPECT_NE(0, applyScheddReport(m, scheddDraining));
  EXPECT_EQ(0u, m->resd_state & (RESD_CONNECTED | RESD_SCHEDD_UP));
  EXPECT_EQ(scheddDown, m->scheddStateValue());
  EXPECT_EQ(std::vector<int>{MVR_JOB_MGR_DOWN_EVENT}, eventKinds());
  EXPECT_EQ(1, rasCount("MV001000"));
}

TEST_F(ResMgrMachineTest, FencedScheddReportIsReadAndThrownAway) {
  ResMgrMachine* m = machine("fenced");
  m->schedd_fenced = 1;
  // The 5 is a marker: it would not survive if the fenced schedd's report were decoded into this
  // machine. The result is still non-zero because the bytes are read from the stream and
  // discarded.
  m->set_time_stamp(5);
  EXPECT_NE(0, applyScheddReport(m, scheddRunning));
  EXPECT_EQ(5, m->get_time_stamp());
  EXPECT_EQ(0u, m->resd_state);
  EXPECT_EQ(scheddDown, m->scheddStateValue());
  EXPECT_TRUE(eventKinds().empty());
}

TEST_F(ResMgrMachineTest, BrokenScheddReportChangesNothing) {
  ResMgrMachine* m = machine("broken");
  datum d;
  // Four bytes are too few for a machine object, so decoding fails and no transition runs. The
  // array is on the stack, so nothing is freed.
  char junk[] = {0, 0, 0, 7};
  d.dptr = junk;
  d.dsize = sizeof junk;
  MvStream in(d, XDR_DECODE);
  EXPECT_EQ(0, m->scheddInfo(in));
  EXPECT_EQ(0u, m->resd_state);
  EXPECT_TRUE(eventKinds().empty());
}

TEST_F(ResMgrMachineTest, StartdDownOnlyOnce) {
  ResMgrMachine* m = machine("startdA", RESD_STARTD_UP);
  m->set_startd_state(string("Busy"));
  m->startd_down();
  // RESD_STARTD_UP is already clear here, so this call adds neither an event nor a RAS record.
  m->startd_down();
  EXPECT_EQ(0u, m->resd_state & RESD_STARTD_UP);
  EXPECT_EQ(string("Down"), m->get_startd_state());
  EXPECT_EQ(std::vector<int>{MVR_MACHINE_DOWN_EVENT}, eventKinds());
  EXPECT_EQ(1, rasCount("MV001001"));
}

// Only n1 and n2 have a startd to take down, which gives two MV001001 records and two events; n3
// is a member but already down and adds nothing. MV001003 is written once, for the region manager.
// All three stay members.
TEST_F(ResMgrMachineTest, RegionManagerDownTakesItsMachinesDownAndKeepsThem) {
  ResMgrMachine* mgr = machine("rmgr", RESD_REGION_MANAGER);
  ResMgrMachine* up1 = machine("n1", RESD_STARTD_UP);
  ResMgrMachine* up2 = machine("n2", RESD_STARTD_UP);
  ResMgrMachine* down = machine("n3");
  for (ResMgrMachine* m : {up1, up2, down}) mgr->add_to_machine_list_of_this_region(m);
  mgr->this_region_manager_down();
  EXPECT_EQ(1, rasCount("MV001003"));
  EXPECT_EQ(2, rasCount("MV001001"));
  EXPECT_EQ((std::vector<int>{MVR_MACHINE_DOWN_EVENT, MVR_MACHINE_DOWN_EVENT}), eventKinds());
  EXPECT_EQ(3, mgr->machine_list_of_this_region_count());
}

TEST_F(ResMgrMachineTest, ScheddUpConnectsAndResetsARunningSchedd) {
  ResMgrMachine* m = machine("schedC");
  m->set_schedd_state(scheddRunning);
  // Called without the lock, because schedd_up takes it itself. The machine starts with no bits,
  // so the three checked below all come from this call. The Running state is stored beforehand, as
  // no report arrives to supply it.
  m->schedd_up();
  EXPECT_EQ(RESD_HEARD_FROM | RESD_CONNECTED | RESD_SCHEDD_UP,
            m->resd_state & (RESD_HEARD_FROM | RESD_CONNECTED | RESD_SCHEDD_UP));
  EXPECT_EQ(std::vector<int>{MVR_JOB_MGR_UP_EVENT}, eventKinds());
}

}  // namespace
