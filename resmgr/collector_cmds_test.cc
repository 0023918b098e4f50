// The startd and schedd transactions: a schedd's reset and its key range,
// the move-spool answers, and the startd updates, shutdowns and adapter
// lists applied on the machine's queue.

#include "resmgr/collector_cmds.h"

#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "lib/fwork/command_driver.h"
#include "lib/job/job.h"
#include "resmgr/collector_test_fixture.h"
#include "testing/eventually.h"

namespace {

using collector_test::CollectorTest;
using collector_test::makeBuffer;

class CollectorCmdsTest : public CollectorTest {
 protected:
  // A startd update: the group instance, then the machine object.
  static datum* startdReport(const char* state, int config_time) {
    return makeBuffer([state, config_time](MvStream& s) {
      MvMachineGroupInstance* inst = new MvMachineGroupInstance();
      inst->get_ref("report");
      inst->set_group_name(string("g1"));
      Element* ie = inst;
      bool ok = s.route(ie) != 0;
      inst->rel_ref("report");
      MvMachine* m = new MvMachine();
      m->get_ref("report");
      m->set_startd_state(string(state));
      m->set_startd_configtime(config_time);
      m->set_cpus(8);
      Element* me = m;
      ok = ok && s.route(me) != 0;
      m->rel_ref("report");
      return ok;
    });
  }
  void applyStartd(ResMgrMachine* m, const char* state, int config_time) {
    StartdInfoLocalTransaction tx(m, startdReport(state, config_time), daemon);
    tx.do_command();
  }
};

TEST_F(CollectorCmdsTest, ScheddResetGetsItsKeyRangeAndComesUp) {
  ResMgrMachine* m = machine("schedA");
  std::unique_ptr<MvStream> answer = run<ScheddResetCommand>(m, [](MvStream&) { return true; }, 22);
  int start = 0;
  ASSERT_TRUE(readInt(*answer, start));
  EXPECT_GT(start, 0);
  EXPECT_EQ(0, start % 0x10000);
  EXPECT_EQ(RESD_CONNECTED | RESD_SCHEDD_UP, m->resd_state & (RESD_CONNECTED | RESD_SCHEDD_UP));
  EXPECT_EQ(std::vector<int>{MVR_JOB_MGR_UP_EVENT}, eventKinds());

  // The same schedd asking again keeps its range.
  ResMgrMachine* other = machine("schedB");
  int second = 0;
  ASSERT_TRUE(readInt(*run<ScheddResetCommand>(other, [](MvStream&) { return true; }, 22), second));
  EXPECT_NE(start, second);
  int again = 0;
  ASSERT_TRUE(readInt(*run<ScheddResetCommand>(m, [](MvStream&) { return true; }, 22), again));
  EXPECT_EQ(start, again);
}

TEST_F(CollectorCmdsTest, FencedScheddResetIsAnsweredMinusOneAndChangesNothing) {
  ResMgrMachine* m = machine("fenced");
  m->schedd_fenced = 1;
  int v = 0;
  ASSERT_TRUE(readInt(*run<ScheddResetCommand>(m, [](MvStream&) { return true; }, 22), v));
  EXPECT_EQ(-1, v);
  EXPECT_EQ(0u, m->resd_state);
  EXPECT_TRUE(eventKinds().empty());
}

TEST_F(CollectorCmdsTest, MoveSpoolAnswersFollowTheTable) {
  machine("open");                           // not fenced
  machine("closed")->schedd_fenced = 1;      // fenced
  machine("target");                         // not fenced
  machine("target_fenced")->schedd_fenced = 1;
  Job* job = new Job();
  job->id(string("c1.1"));
  daemon->addJob(job);
  struct Case {
    const char* job;
    const char* orig;
    const char* target;
    int ack;
  } cases[] = {
      {"c1.1", "open", "nowhere", 4},      // the former schedd is alive: the target is not looked at
      {"c1.1", "closed", "nowhere", 3},    // no machine for the target
      {"c1.1", "gone", "nowhere", 3},      // no machine for the former schedd either
      {"c1.1", "closed", "target_fenced", 5},
      {"c1.1", "closed", "target", 1},
      {"c9.9", "closed", "target", 2},
  };
  ResMgrMachine* sender = machine("sender");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.orig) + " -> " + c.target + " " + c.job);
    std::unique_ptr<MvStream> answer = run<MoveSpoolJobsInboundTransaction>(sender, [&c](MvStream& s) {
      string j(c.job), o(c.orig), t(c.target);
      return s.route(j) && s.route(o) && s.route(t);
    });
    int ack = 0;
    ASSERT_TRUE(readInt(*answer, ack));
    EXPECT_EQ(c.ack, ack);
  }
}

TEST_F(CollectorCmdsTest, UnreadableMoveSpoolRequestIsAnsweredMinusOne) {
  ResMgrMachine* sender = machine("sender");
  int ack = 0;
  ASSERT_TRUE(readInt(*run<MoveSpoolJobsInboundTransaction>(sender, [](MvStream& s) {
    string j("only the job id");
    return s.route(j) != 0;
  }),
                      ack));
  EXPECT_EQ(-1, ack);
}

TEST_F(CollectorCmdsTest, StartdUpdatesRaiseConfigurationThenUpdateEvents) {
  ResMgrMachine* m = machine("startdA");
  applyStartd(m, "Idle", 100);
  EXPECT_EQ(RESD_STARTD_UP | RESD_STARTD_INFO, m->resd_state & (RESD_STARTD_UP | RESD_STARTD_INFO));
  EXPECT_EQ(8, m->get_cpus());
  EXPECT_EQ(string("startdA"), m->name);
  applyStartd(m, "Busy", 100);  // same configuration time
  applyStartd(m, "Busy", 101);  // the startd read its configuration again
  EXPECT_EQ((std::vector<int>{MVR_MACHINE_CONFIG_EVENT, MVR_MACHINE_UPDATE_EVENT, MVR_MACHINE_CONFIG_EVENT}),
            eventKinds());
  EXPECT_EQ(1, daemon->forward_version_startd_list.size());
  applyStartd(m, "Down", 101);
  EXPECT_EQ(0u, m->resd_state & RESD_STARTD_UP);
  EXPECT_EQ(MVR_MACHINE_DOWN_EVENT, eventKinds().back());
}

TEST_F(CollectorCmdsTest, PowerStateOfANodeThatCannotSleepIsReset) {
  ResMgrMachine* m = machine("plain");
  string ml = m->lockName();
  MV_WRITE_LOCK(m->machineLock(), ml.c_str());
  m->PowerFlags(PowerWorking);
  MV_RELEASE_LOCK(m->machineLock(), ml.c_str());
  applyStartd(m, "Idle", 1);
  EXPECT_EQ(PowerUnknown, m->PowerFlags());
}

TEST_F(CollectorCmdsTest, SleepingNodeReportingDownKeepsItsStartdUp) {
  ResMgrMachine* m = machine("sleeper");
  applyStartd(m, "Idle", 1);
  clearEvents();
  string ml = m->lockName();
  MV_WRITE_LOCK(m->machineLock(), ml.c_str());
  m->PowerFlags(PowerManualS3);
  MV_RELEASE_LOCK(m->machineLock(), ml.c_str());
  applyStartd(m, "Down", 1);
  EXPECT_NE(0u, m->resd_state & RESD_STARTD_UP);
  EXPECT_EQ(string("Idle"), m->get_startd_state());
  EXPECT_TRUE(eventKinds().empty());
}

TEST_F(CollectorCmdsTest, BrokenStartdUpdateChangesNothing) {
  ResMgrMachine* m = machine("broken");
  datum* d = makeBuffer([](MvStream& s) {
    int junk = 12345;
    return s.route(junk) != 0;
  });
  StartdInfoLocalTransaction tx(m, d, daemon);
  tx.do_command();
  EXPECT_EQ(0u, m->resd_state);
  EXPECT_TRUE(eventKinds().empty());
}

// Marks when the machine's local queue reaches it.
class Marker : public OutboundTransAction {
 public:
  explicit Marker(std::atomic<bool>& done) : OutboundTransAction(EOCMD, SockStream), done(done) {}
  void set_thread_control() override {}
  void do_command() override {
    streamStatus = 1;
    done = true;
  }
  ReInitRC_t reInit(int) override { return DEQUEUE; }

 private:
  std::atomic<bool>& done;
};

// A startd's report of up to 16 MiB is taken; one byte more is refused
// before anything is queued. The sender writes on a thread of its own, as
// the socket holds far less than the report.
TEST_F(CollectorCmdsTest, StartdReportIsBoundedToSixteenMebibytes) {
  signal(SIGPIPE, SIG_IGN);
  const struct {
    const char* what;
    int size;
    int result;
    bool applied;
  } cases[] = {
      {"at the bound", kMaxReportBuffer, 1, true},
      {"one byte over", kMaxReportBuffer + 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResMgrMachine* m = machine(c.applied ? "big" : "toobig");
    datum* report = startdReport("Idle", 100);
    ASSERT_LE(report->dsize, c.size);
    std::vector<char> body(static_cast<size_t>(c.size), '\0');
    memcpy(body.data(), report->dptr, static_cast<size_t>(report->dsize));
    free_report_buffer(report);
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    std::thread sender([&] {
      MvStream out(fds[0], NetRecordStream::SocketStream);
      out.setOwnsFd(1);
      out.encode();
      datum d;
      d.dptr = body.data();
      d.dsize = c.size;
      out.route(d) && out.endofrecord(TRUE);
      shutdown(fds[0], SHUT_WR);
    });
    int result = -1;
    {
      MvStream in(fds[1], NetRecordStream::SocketStream);
      in.setOwnsFd(1);
      in.setRouteFlag(makeRouteFlag(MV_XactStartd, MV_XactResd, StartdInfoTransaction));
      in.decode();
      result = CommandDriver<StartdInfoInboundTransaction>::run(in, m, daemon);
    }
    sender.join();
    EXPECT_EQ(c.result, result);
    // The machine's state, read under its lock: the local queue's thread
    // applies the report.
    auto startdBits = [m] {
      m->machineLock().pr();
      unsigned bits = m->resd_state & (RESD_STARTD_UP | RESD_STARTD_INFO);
      m->machineLock().v();
      return bits;
    };
    if (c.applied) {
      // The queue runs in order: once a marker behind the report has run,
      // the report has been applied and its transaction is done.
      std::atomic<bool> done{false};
      m->queueLocal(new Marker(done));
      EXPECT_TRUE(eventually([&] { return done.load(); }));
      EXPECT_NE(0u, startdBits() & RESD_STARTD_UP);
    } else {
      EXPECT_EQ(0u, startdBits());
    }
  }
}

TEST_F(CollectorCmdsTest, StartdShutdownTakesTheStartdDownWithoutRas) {
  ResMgrMachine* m = machine("leaving", RESD_STARTD_UP);
  daemon->setNeedUpdate(0);
  StartdShutdownLocalTransaction tx(m, daemon);
  tx.do_command();
  EXPECT_EQ(0u, m->resd_state & RESD_STARTD_UP);
  EXPECT_EQ(string("Down"), m->get_startd_state());
  EXPECT_EQ(1, daemon->needUpdate());
  EXPECT_EQ(std::vector<int>{MVR_MACHINE_DOWN_EVENT}, eventKinds());
  EXPECT_EQ(0, rasCount("MV001001"));
}

TEST_F(CollectorCmdsTest, ScheddShutdownDisconnectsAndTakesTheScheddDown) {
  ResMgrMachine* m = machine("schedD", RESD_CONNECTED | RESD_SCHEDD_UP);
  run<ScheddShutdownCommand>(m, [](MvStream&) { return true; });
  EXPECT_EQ(0u, m->resd_state & (RESD_CONNECTED | RESD_SCHEDD_UP));
  EXPECT_NE(0u, m->resd_state & RESD_HEARD_FROM);
  EXPECT_EQ(std::vector<int>{MVR_JOB_MGR_DOWN_EVENT}, eventKinds());
}

TEST_F(CollectorCmdsTest, AdapterListRaisesTheAdapterEventEvenWithoutABuffer) {
  ResMgrMachine* m = machine("adapters");
  SendAllAdaptersLocalTransaction tx(m, nullptr);
  tx.do_command();
  EXPECT_EQ(std::vector<int>{MVR_MACHINE_UPDATE_ADAPTER_EVENT}, eventKinds());
}

TEST_F(CollectorCmdsTest, QueuedUpdatesOutliveTheirMachineObject) {
  // The machine object updates were queued for goes (a reconfiguration, the
  // daemon's end) before they run: they apply by the name to the machine
  // the table has then, and are dropped while it has none.
  ResMgrMachine* gone = machine("leaving", RESD_STARTD_UP);
  gone->get_ref("test");
  StartdShutdownLocalTransaction early(gone, daemon);
  StartdShutdownLocalTransaction late(gone, daemon);
  SendAllAdaptersLocalTransaction adapters(gone, nullptr);
  EXPECT_EQ(0, MvMachine::remove_machine("leaving"));
  gone->rel_ref("test");  // freed

  early.do_command();
  adapters.do_command();
  EXPECT_TRUE(eventKinds().empty());

  ResMgrMachine* again = machine("leaving", RESD_STARTD_UP);
  late.do_command();
  EXPECT_EQ(0u, again->resd_state & RESD_STARTD_UP);
  EXPECT_EQ(std::vector<int>{MVR_MACHINE_DOWN_EVENT}, eventKinds());
}

}  // namespace
