// Heartbeat status from region managers, verification requests, the
// registered host list and disabled event queues.

#include "resmgr/heartbeat_status_cmds.h"

#include "lib/config/config_reader.h"
#include "resmgr/collector_test_fixture.h"

namespace {

using collector_test::CollectorTest;
using collector_test::makeBuffer;

// The fixture makes rm1 the only manager of region east, so a report from rm1 counts for machines
// placed there and for no others.
class HeartbeatStatusTest : public CollectorTest {
 protected:
  void SetUp() override {
    CollectorTest::SetUp();
    region("east", {"rm1"});
    rm1 = machine("rm1", RESD_REGION_MANAGER, "east");
  }
  // A heartbeat report naming each machine with the startd state given.
  static datum* report(std::vector<std::pair<const char*, const char*> > entries) {
    // The buffer is written in the order in which do_command reads it: the count, then a name and
    // a machine for each entry. The entries are captured by value, so the lambda does not depend
    // on the parameter's lifetime.
    return makeBuffer([entries](MvStream& s) {
      int n = static_cast<int>(entries.size());
      bool ok = s.route(n) != 0;
      for (auto& e : entries) {
        string name(e.first);
        MvMachine* m = new MvMachine();
        m->get_ref("report");
        m->init(name);
        m->set_startd_state(string(e.second));
        Element* el = m;
        // The first failed route stops further encoding through the short circuit, while the
        // temporary machine is still released on every round.
        ok = ok && s.route(name) && s.route(el);
        m->rel_ref("report");
      }
      return ok;
    });
  }
  // The transaction runs directly on the test's thread, without the local queue, so its effects
  // can be checked as soon as this returns. It takes over the buffer, so callers must not free it.
  void apply(datum* d) {
    HeartbeatStatusLocalTransaction tx(rm1, d);
    tx.do_command();
  }
  // The power state is set under the same machine lock that the report takes when it reads it.
  void setPower(ResMgrMachine* m, PowerStates p) {
    string ml = m->lockName();
    MV_WRITE_LOCK(m->machineLock(), ml.c_str());
    m->PowerFlags(p);
    MV_RELEASE_LOCK(m->machineLock(), ml.c_str());
  }
  ResMgrMachine* rm1 = nullptr;
};

TEST_F(HeartbeatStatusTest, ReportIsAcknowledgedWithOne) {
  datum* d = report({});
  std::unique_ptr<MvStream> answer = run<HeartbeatStatusInboundTransaction>(rm1, [d](MvStream& s) {
    return s.route(*d) != 0;
  });
  int ack = 0;
  ASSERT_TRUE(readInt(*answer, ack));
  EXPECT_EQ(1, ack);
  // The inbound transaction works on the copy it read from the stream; this buffer still belongs
  // to the test. Its bytes and its record are released separately, with free and delete.
  free(d->dptr);
  delete d;
}

TEST_F(HeartbeatStatusTest, ReportOutlivesItsOriginsMachineObject) {
  // The origin's machine object goes (a reconfiguration, the daemon's end)
  // before its queued report runs: the report still applies by the name.
  ResMgrMachine* n = machine("n1", RESD_STARTD_UP, "east");
  // This is a second object that merely bears the name rm1. Its release leaves the fixture's
  // machine alone, and the report must get by with the name it copied when it was built.
  MvMachine* origin = new MvMachine();
  origin->get_ref("test");
  origin->init(string("rm1"));
  HeartbeatStatusLocalTransaction tx(origin, report({{"n1", "Down"}}));
  origin->rel_ref("test");  // freed
  tx.do_command();
  EXPECT_EQ(0, n->resd_state & RESD_STARTD_UP);
  EXPECT_EQ(std::vector<int>{MVR_MACHINE_DOWN_EVENT}, eventKinds());
}

TEST_F(HeartbeatStatusTest, ReportFromAHostThatManagesNoRegionIsRefused) {
  // This machine has no region and is on no manager list, so the report is answered with -1
  // although its buffer is well formed.
  ResMgrMachine* other = machine("other");
  datum* d = report({});
  int ack = 0;
  ASSERT_TRUE(readInt(*run<HeartbeatStatusInboundTransaction>(other, [d](MvStream& s) { return s.route(*d) != 0; }),
                      ack));
  EXPECT_EQ(-1, ack);
  free(d->dptr);
  delete d;
}

TEST_F(HeartbeatStatusTest, DownStartdsGoDownUnlessTheNodeSleeps) {
  struct Case {
    PowerStates power;
    bool stays_up;
  } cases[] = {{PowerAutoS3, true},  {PowerManualS3, true}, {PowerStateW2S, true}, {PowerStateS2W, true},
               {PowerWorking, false}, {PowerError, false},   {PowerUnknown, false}};
  // Every round sets the up bit again and empties the event list, so no case depends on the one
  // before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.power);
    clearEvents();
    ResMgrMachine* n = machine("n1", RESD_STARTD_UP, "east");
    setPower(n, c.power);
    apply(report({{"n1", "Down"}}));
    EXPECT_EQ(c.stays_up, (n->resd_state & RESD_STARTD_UP) != 0);
    if (c.stays_up) {
      // The report said "Down"; finding "Idle" shows that the state was put back to match the up
      // bit.
      EXPECT_EQ(string("Idle"), n->get_startd_state());
      EXPECT_TRUE(eventKinds().empty());
    } else {
      EXPECT_EQ(std::vector<int>{MVR_MACHINE_DOWN_EVENT}, eventKinds());
    }
  }
}

TEST_F(HeartbeatStatusTest, RunningStartdsGetTheAdapterEventAndStrangersAreSkipped) {
  machine("n1", RESD_STARTD_UP, "east");
  ResMgrMachine* far = machine("far", RESD_STARTD_UP, "west");  // not rm1's
  // The second and third entries are skipped, one as unknown and one because far lies in region
  // west. The last entry decodes properly only if the skipped machines were read through to their
  // end, and it accounts for the second of the two events.
  apply(report({{"n1", "Busy"}, {"unknown", "Busy"}, {"far", "Down"}, {"n1", "Idle"}}));
  EXPECT_EQ((std::vector<int>{MVR_MACHINE_UPDATE_ADAPTER_EVENT, MVR_MACHINE_UPDATE_ADAPTER_EVENT}), eventKinds());
  EXPECT_NE(0u, far->resd_state & RESD_STARTD_UP);
}

TEST_F(HeartbeatStatusTest, CountOutOfBoundsAppliesNothing) {
  // The two values lie just outside the accepted range of 0 to 200000. The buffer holds nothing
  // but the count.
  for (int n : {-1, static_cast<int>(kMaxHeartbeatMachines) + 1}) {
    SCOPED_TRACE(n);
    apply(makeBuffer([n](MvStream& s) {
      int v = n;
      return s.route(v) != 0;
    }));
    EXPECT_TRUE(eventKinds().empty());
  }
}

TEST_F(HeartbeatStatusTest, VerificationWithNoNamesEndsAtOnce) {
  cluster->cm_list.insert(string("cm"));
  ResMgrMachine* cm = machine("cm");
  // The value starts as the opposite of what is expected, so the test passes only if the run
  // really reports success.
  int rc = 0;
  run<VerifyStartdsInboundTransaction>(cm, [](MvStream& s) {
    int n = 0;
    return s.route(n) != 0;
  }, 0, &rc);
  EXPECT_EQ(1, rc);
}

TEST_F(HeartbeatStatusTest, VerificationFromAnotherHostIsRefused) {
  // The list of central managers is left without this host, so the request is refused although its
  // count and name are valid.
  ResMgrMachine* other = machine("notcm");
  int rc = 1;
  run<VerifyStartdsInboundTransaction>(other, [](MvStream& s) {
    int n = 1;
    string a("a");
    return s.route(n) && s.route(a);
  }, 0, &rc);
  EXPECT_EQ(0, rc);
}

// The fixture keeps one registration, ext1 on host sched1 with registration time 100. The tests
// vary the sender and the time of the report against it.
class EventQueueDisabledTest : public CollectorTest {
 protected:
  void SetUp() override {
    CollectorTest::SetUp();
    host = machine("sched1");
    SchedulerRegistration* r = new SchedulerRegistration();
    r->schedulerId(string("ext1"));
    r->schedulerHostname(string("sched1"));
    r->schedulerPort(0);
    r->registrationTime(100);
    // The lock covers both the insertion and the lookup. The qualified call below picks the base
    // class version directly, passing over any override.
    MV_WRITE_LOCK(daemon->_scheduler_registrations.lock(), "scheduler_registrations");
    // In memory only: the spool file is not what this test is about.
    daemon->_scheduler_registrations.SchedulerRegistrationManager::addSchedulerRegistration(r);
    stored = daemon->_scheduler_registrations.getSchedulerRegistration(string("ext1"));
    MV_RELEASE_LOCK(daemon->_scheduler_registrations.lock(), "scheduler_registrations");
  }
  // The request differs from the stored registration only in its time, so 'when' alone decides
  // whether it counts as current.
  void disabled(Machine* from, long when) {
    run<EventQueueDisabledInboundTransaction>(from, [when](MvStream& s) {
      SchedulerRegistration r;
      r.schedulerId(string("ext1"));
      r.schedulerHostname(string("sched1"));
      r.registrationTime(when);
      return r.routeFastPath(s) != 0;
    });
  }
  ResMgrMachine* host = nullptr;
  SchedulerRegistration* stored = nullptr;
};

TEST_F(EventQueueDisabledTest, FirstReportDisablesTheQueueOnceAndAnnouncesTheResourceManager) {
  ASSERT_NE(nullptr, stored);
  disabled(host, 100);
  EXPECT_EQ(0, stored->queueEnabled());
  EXPECT_EQ(std::vector<int>{MVR_RESOURCE_MGR_UP_EVENT}, eventKinds());
  // The second report finds the queue already disabled. The event list was not cleared in between,
  // so a single entry means that no second event was raised.
  disabled(host, 100);
  EXPECT_EQ(std::vector<int>{MVR_RESOURCE_MGR_UP_EVENT}, eventKinds());
}

TEST_F(EventQueueDisabledTest, OlderRegistrationOrAnotherHostChangesNothing) {
  ASSERT_NE(nullptr, stored);
  // The first call fails on the time, 99 against 100. The second has a valid time but comes from a
  // host that is not sched1.
  disabled(host, 99);
  disabled(machine("elsewhere"), 100);
  EXPECT_EQ(1, stored->queueEnabled());
  EXPECT_TRUE(eventKinds().empty());
}

}  // namespace

namespace {

TEST_F(HeartbeatStatusTest, RegisteredHostsWithoutAConfigurationDatabaseAnswerMinusOne) {
  int answer = 0;
  // The request has no body, so the lambda writes nothing; the answer is the single integer -1
  // with no host names after it.
  ASSERT_TRUE(readInt(*run<QueryRegisteredHostsInboundTransaction>(rm1, [](MvStream&) { return true; }), answer));
  EXPECT_EQ(-1, answer);
}

TEST(ConfiguredGroupMembersTest, MachinesOfTheGroupsEachOnceInGroupOrder) {
  ConfigReader reader;
  std::unique_ptr<ConfigData> cfg = reader.readText(
      "/etc/morv/Morv_config",
      "zeta: type = machine_group\n  machine_list = nodeC nodeA\n"
      "alpha: type = machine_group\n  machine_list = nodeB nosuch nodeB\n"
      "empty: type = machine_group\n"
      "nodeA: type = machine\nnodeB: type = machine\nnodeC: type = machine\nnodeD: type = machine\n");
  ASSERT_NE(nullptr, cfg) << (reader.errors().empty() ? "" : reader.errors()[0].text().c_str());
  // Group alpha comes before zeta although it is written later in the text. It gives nodeB once,
  // since nosuch is no configured machine and the second nodeB is a repeat; zeta then adds nodeC
  // and nodeA in list order. The group without a list adds nothing, and nodeD belongs to no group.
  std::vector<string> got = configuredGroupMembers(*cfg);
  std::vector<std::string> names;
  for (const string& s : got) names.push_back(s.c_str());
  EXPECT_EQ((std::vector<std::string>{"nodeB", "nodeC", "nodeA"}), names);
}

}  // namespace
