// The resource manager's collector transactions as a process with stand-in
// peers on loopback addresses: startds appearing, changing and going down
// as events at a registered external scheduler; a schedd's reset with its
// key range and registrations; a region manager registering, keeping alive,
// reporting heartbeat status and forwarding startd information on to the
// central manager; and the move-spool answers.

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "lib/fwork/all_commands.h"
#include "lib/fwork/route_flag.h"
#include "lib/sdo/mv_stream.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "lib/job/rm_event.h"
#include "testing/standins/collector_peers.h"
#include "testing/standins/resmgr_harness.h"
#include "testing/standins/standin_peer.h"
#include "testing/standins/standin_reports.h"

namespace {

constexpr int kWait = 30000;

class CollectorTransactionsTest : public ::testing::Test {
 protected:
  CollectorTransactionsTest() : rm(MORV_RESMGR_BINARY), master("127.0.0.1", rm.masterPort()) {}

  void SetUp() override { ASSERT_TRUE(master.ok()); }
  void TearDown() override {
    if (rm.running()) {
      rm.signal(SIGTERM);
      EXPECT_EQ(rm.waitExit(kWait), 0) << rm.log();
    }
  }

  void startDaemon() {
    int before = rm.logCount("Serving on port");
    ASSERT_TRUE(rm.start());
    ASSERT_TRUE(rm.waitLog("Serving on port", before + 1, kWait)) << rm.log();
  }
  Reporter reporter(const char* name, const char* address) const {
    Reporter r;
    r.from = address;
    r.name = name;
    r.port = rm.port();
    return r;
  }
  CollectorPeer peer(const char* name, const char* address) const {
    CollectorPeer p;
    p.from = address;
    p.name = name;
    p.port = rm.port();
    return p;
  }
  void registerScheduler(StandInPeer& scheduler) {
    ASSERT_TRUE(scheduler.ok());
    ASSERT_EQ(::registerScheduler(rm.unixPath(), ResmgrHarness::userName(), "sched1", scheduler.address(),
                                  scheduler.port()),
              0)
        << rm.log();
    ASSERT_TRUE(scheduler.waitEvent(MVR_ALL_MACHINES_EVENT, 1, kWait)) << rm.log();
  }

  // The configuration lines that send the daemon's schedd and startd
  // transactions to these stand-ins. They listen on ports of their own, not
  // on the well-known ones: another run of these tests, or another daemon
  // that sends to the same loopback addresses, must not reach them.
  static std::string daemonPorts(const StandInPeer* schedd, const StandInPeer* startd) {
    std::string g;
    if (schedd != nullptr) g += "SCHEDD_STREAM_PORT = " + std::to_string(schedd->port()) + "\n";
    if (startd != nullptr) g += "STARTD_STREAM_PORT = " + std::to_string(startd->port()) + "\n";
    return g;
  }

  ResmgrHarness rm;
  StandInPeer master;
};

TEST_F(CollectorTransactionsTest, StartdAppearsChangesAndGoesDownAsEvents) {
  rm.configure({{"node1", "127.0.2.2", ""}});
  startDaemon();
  StandInPeer scheduler("127.0.0.1");
  registerScheduler(scheduler);

  ASSERT_TRUE(reporter("node1", "127.0.2.2").startdInfo("Idle"));
  EXPECT_TRUE(scheduler.waitEvent(MVR_MACHINE_CONFIG_EVENT, 1, kWait)) << rm.log();
  ASSERT_TRUE(reporter("node1", "127.0.2.2").startdInfo("Busy"));
  EXPECT_TRUE(scheduler.waitEvent(MVR_MACHINE_UPDATE_EVENT, 1, kWait)) << rm.log();
  ASSERT_TRUE(peer("node1", "127.0.2.2").startdShutdown());
  EXPECT_TRUE(scheduler.waitEvent(MVR_MACHINE_DOWN_EVENT, 1, kWait)) << rm.log();
  EXPECT_EQ(rm.rasCount("MV001001"), 0);  // an announced shutdown is no failure
}

TEST_F(CollectorTransactionsTest, ScheddResetGetsItsKeyRangeAndTheRegistrations) {
  StandInPeer schedd("127.0.3.2");
  ASSERT_TRUE(schedd.ok());
  rm.configure({{"node1", "127.0.3.2", ""}}, daemonPorts(&schedd, nullptr));
  startDaemon();
  int start = peer("node1", "127.0.3.2").scheddReset();
  EXPECT_GT(start, 0) << rm.log();
  EXPECT_EQ(start % 0x10000, 0);
  EXPECT_TRUE(schedd.waitCount(210, 1, kWait)) << rm.log();
  EXPECT_EQ(peer("node1", "127.0.3.2").scheddReset(), start);  // the range is kept
}

TEST_F(CollectorTransactionsTest, RegionManagerRegistersReportsAndForwardsToTheCentralManager) {
  // The central manager listens on its default collector port, on an
  // address of this process's own.
  const std::string cm_address = processLoopbackAddress(95);
  rm.configure({{"rmgr1", "127.0.4.2", "   region = east\n"},
                {"node1", "127.0.4.3", "   region = east\n"},
                {"cm1", cm_address, ""}},
               "", "east: type = region\n   region_mgr_list = rmgr1\n\ngrp1: type = machine_group\n"
                   "   machine_list = node1\n\n");
  startDaemon();
  StandInPeer scheduler("127.0.0.1");
  registerScheduler(scheduler);
  StandInPeer cm(cm_address, 9612);
  ASSERT_TRUE(cm.ok());

  CollectorPeer rmgr = peer("rmgr1", "127.0.4.2");
  ASSERT_TRUE(rmgr.regMgrNotify("east", 0, -1));
  EXPECT_TRUE(rm.waitLog("active region manager rmgr1 is now UP", 1, kWait)) << rm.log();
  EXPECT_EQ(rmgr.regMgrInfo(), 1) << rm.log();
  EXPECT_EQ(peer("node1", "127.0.4.3").regMgrInfo(), -1);  // not a manager of the region

  EXPECT_EQ(rmgr.heartbeatStatus({{"node1", "Busy"}}), 1) << rm.log();
  EXPECT_TRUE(scheduler.waitEvent(MVR_MACHINE_UPDATE_ADAPTER_EVENT, 1, kWait)) << rm.log();

  // The local master names the central manager, which speaks a version that
  // takes startd information.
  ASSERT_TRUE(peer("cm1", cm_address.c_str()).announceVersion());
  ASSERT_TRUE(peer("rm1", "127.0.0.1").cmNotify("cm1"));
  EXPECT_TRUE(rm.waitLog("CM_NOTIFY: Received new central manager cm1.", 1, kWait)) << rm.log();
  // The change is made after that line: forwarded reports reach cm1 once
  // the transaction is done.
  ASSERT_TRUE(rm.waitLog("@@@ Transaction 67 (CMnotifyResd) from rm1: done", 1, kWait)) << rm.log();
  ASSERT_TRUE(rmgr.forwardStartdInfo({{"grp1", "node1"}}));
  EXPECT_TRUE(cm.waitCount(228, 1, kWait)) << rm.log();
}

// With region managers configured, a startd's own report (20) is dropped:
// its updates come through its region manager (228) only.
TEST_F(CollectorTransactionsTest, DirectStartdReportIsDroppedWhileRegionManagersAreConfigured) {
  rm.own_stanza = "   region = east\n";
  rm.configure({{"rmgr1", "127.0.13.2", "   region = east\n"}, {"node1", "127.0.13.3", "   region = east\n"}},
               "",
               "east: type = region\n   region_mgr_list = rmgr1\n\n"
               "grp1: type = machine_group\n   machine_list = node1\n\n");
  startDaemon();
  StandInPeer scheduler("127.0.0.1");
  registerScheduler(scheduler);
  ASSERT_TRUE(reporter("node1", "127.0.13.3").startdInfo("Idle"));
  EXPECT_TRUE(rm.waitLog(
      "Startd update from machine node1 is ignored because there is region manager configured.", 1, kWait))
      << rm.log();
  // The same report through the region manager is the machine's first.
  CollectorPeer rmgr = peer("rmgr1", "127.0.13.2");
  ASSERT_TRUE(rmgr.regMgrNotify("east", 0, -1));
  EXPECT_TRUE(rm.waitLog("active region manager rmgr1 is now UP", 1, kWait)) << rm.log();
  ASSERT_TRUE(rmgr.forwardStartds("grp1", {"node1"}, "Idle", 4, 100));
  EXPECT_TRUE(scheduler.waitEvent(MVR_MACHINE_CONFIG_EVENT, 1, kWait)) << rm.log();
  EXPECT_EQ(0, scheduler.eventCount(MVR_MACHINE_UPDATE_EVENT));
}

TEST_F(CollectorTransactionsTest, SighupKeepsTheActiveRegionManager) {
  const std::vector<ResmgrHarness::Host> hosts = {{"rmgr1", "127.0.12.2", "   region = east\n"},
                                                  {"node1", "127.0.12.3", "   region = east\n"}};
  const std::string regions = "east: type = region\n   region_mgr_list = rmgr1\n\n";
  rm.configure(hosts, "", regions);
  startDaemon();
  CollectorPeer rmgr = peer("rmgr1", "127.0.12.2");
  ASSERT_TRUE(rmgr.regMgrNotify("east", 0, -1));
  ASSERT_TRUE(rm.waitLog("active region manager rmgr1 is now UP", 1, kWait)) << rm.log();
  ASSERT_EQ(rmgr.regMgrInfo(), 1) << rm.log();

  // Twice: the second reading keeps what the first kept.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    int read = rm.logCount("Machine Update Interval");
    rm.signal(SIGHUP);
    ASSERT_TRUE(rm.waitLog("Machine Update Interval", read + 1, kWait)) << rm.log();
    EXPECT_EQ(rmgr.regMgrInfo(), 1) << rm.log();  // still the active manager, not "None"
  }
  EXPECT_EQ(rm.logCount("but None is the active region manager"), 0) << rm.log();
}

TEST_F(CollectorTransactionsTest, ForwardedStartdsBecomeEventsOnlyForTheSendersRegion) {
  rm.configure({{"rmgr1", "127.0.9.2", "   region = east\n"},
                {"node1", "127.0.9.3", "   region = east\n"},
                {"node2", "127.0.9.4", "   region = west\n"}},
               "",
               "east: type = region\n   region_mgr_list = rmgr1\n\n"
               "west: type = region\n   region_mgr_list = node2\n\n"
               "grp1: type = machine_group\n   machine_list = node1 node2\n\n");
  startDaemon();
  StandInPeer scheduler("127.0.0.1");
  registerScheduler(scheduler);
  CollectorPeer rmgr = peer("rmgr1", "127.0.9.2");
  ASSERT_TRUE(rmgr.regMgrNotify("east", 0, -1));
  EXPECT_TRUE(rm.waitLog("active region manager rmgr1 is now UP", 1, kWait)) << rm.log();

  // node2 is in a region rmgr1 does not manage: read past, never applied.
  ASSERT_TRUE(rmgr.forwardStartds("grp1", {"node2", "node1"}, "Idle", 4, 100));
  EXPECT_TRUE(scheduler.waitEvent(MVR_MACHINE_CONFIG_EVENT, 1, kWait)) << rm.log();
  EXPECT_TRUE(rm.waitLog("Machine node1 is now under region manager rmgr1.", 1, kWait)) << rm.log();
  EXPECT_EQ(rm.logCount("Startd information from rmgr1 for node2 is dropped"), 1) << rm.log();
  ASSERT_TRUE(rmgr.forwardStartds("grp1", {"node1"}, "Busy", 4, 100));
  EXPECT_TRUE(scheduler.waitEvent(MVR_MACHINE_UPDATE_EVENT, 1, kWait)) << rm.log();
  EXPECT_EQ(rm.logCount("Machine node1 is now under region manager rmgr1."), 1);  // already its member
}

TEST_F(CollectorTransactionsTest, StartdReportsFillAllAndHoldEnforcedResources) {
  rm.configure({{"node1", "127.0.11.2", "   resources = ConsumableCpus(ALL) ConsumableMemory(4 gb)\n"}},
               "CONSUMABLE_RESOURCES_ENFORCED = ConsumableMemory\n");
  startDaemon();
  Reporter startd = reporter("node1", "127.0.11.2");
  startd.cpus = 6;
  startd.real_memory = 1024;
  startd.total_real_memory = 1024;
  ASSERT_TRUE(startd.startdInfo("Idle"));
  EXPECT_TRUE(rm.waitLog("WLM(startdInfo): ConsumableCpus(ALL) initial value= 0 , Startd Reported value =6", 1,
                         kWait))
      << rm.log();
  EXPECT_TRUE(rm.waitLog("WLM(startdInfo): ConsumableMemory initial value 4096 is greater than Startd reported "
                         "value. Resetting to 1024.",
                         1, kWait))
      << rm.log();
  ASSERT_TRUE(startd.startdInfo("Busy"));  // held already: nothing is reset again
  EXPECT_TRUE(rm.waitLog("STARTD update for \"node1\"", 2, kWait)) << rm.log();
  EXPECT_TRUE(rm.waitLog("Energy: recv startd start time 1000", 2, kWait)) << rm.log();
  EXPECT_EQ(rm.logCount("is greater than Startd reported value. Resetting"), 1) << rm.log();
}

TEST_F(CollectorTransactionsTest, CentralManagerIsNamedOnlyByTheLocalMaster) {
  rm.configure({{"node1", "127.0.6.2", ""}, {"cm1", "127.0.6.4", ""}});
  startDaemon();
  ASSERT_TRUE(peer("node1", "127.0.6.2").cmNotify("cm1"));
  EXPECT_TRUE(rm.waitLog("CM_NOTIFY: refused from node1", 1, kWait)) << rm.log();
  EXPECT_EQ(rm.logCount("CM_NOTIFY: Received new central manager"), 0);
}

TEST_F(CollectorTransactionsTest, MoveSpoolAnswersFollowTheTable) {
  rm.configure({{"node1", "127.0.5.2", ""}, {"node2", "127.0.5.3", ""}});
  startDaemon();
  CollectorPeer schedd = peer("node1", "127.0.5.2");
  struct Case {
    const char* orig;
    const char* target;
    int ack;
  } cases[] = {{"node2", "nowhere", 4}, {"gone", "nowhere", 3}, {"gone", "node2", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.orig) + " -> " + c.target);
    EXPECT_EQ(schedd.moveSpool("node9.1", c.orig, c.target), c.ack) << rm.log();
  }
}

}  // namespace

namespace {

TEST_F(CollectorTransactionsTest, RegisteredSchedulerHearsTheDaemonGoDownBeforeItExits) {
  rm.configure({{"node1", "127.0.7.2", ""}});
  startDaemon();
  StandInPeer scheduler("127.0.0.1");
  registerScheduler(scheduler);
  rm.signal(SIGTERM);
  ASSERT_EQ(rm.waitExit(kWait), 0) << rm.log();
  // The daemon is gone: the event was sent before the exit, not after.
  EXPECT_TRUE(scheduler.waitEvent(MVR_RESOURCE_MGR_DOWN_EVENT, 1, kWait)) << rm.log();
}

}  // namespace

namespace {

TEST_F(CollectorTransactionsTest, StartdAskingForVerificationReachesTheScheddsAndIsAcknowledged) {
  StandInPeer schedd("127.0.8.3");
  StandInPeer startd("127.0.8.2");
  ASSERT_TRUE(schedd.ok());
  ASSERT_TRUE(startd.ok());
  rm.configure({{"node1", "127.0.8.2", ""}, {"node2", "127.0.8.3", ""}}, daemonPorts(&schedd, &startd));
  startDaemon();
  ASSERT_TRUE(reporter("node2", "127.0.8.3").scheddInfo(0));
  ASSERT_TRUE(rm.waitLog("Schedd on machine node2 is up", 1, kWait)) << rm.log();
  // The body names another startd: a startd is verified for itself only.
  ASSERT_TRUE(peer("node1", "127.0.8.2").startdVerifyNeeded({"node2"}));
  EXPECT_TRUE(schedd.waitCount(263, 1, kWait)) << rm.log();
  EXPECT_TRUE(startd.waitCount(264, 1, kWait)) << rm.log();
}

}  // namespace

namespace {

// Transactions that only a daemon sends need a connection that proves one:
// a privileged source port (only root binds one), or, where the setting
// lets peers of other hosts off, their address; never for this host's
// loopback, where any local user can connect.
TEST_F(CollectorTransactionsTest, DaemonOnlyTransactionsNeedAConnectionThatProvesADaemon) {
  struct Case {
    const char* name;
    const char* globals;
    const char* from;
    bool privileged;
    bool served;
  } cases[] = {
      {"other host, privileged port", "", "127.0.9.2", true, true},
      {"other host, ordinary port", "", "127.0.9.2", false, false},
      {"other host, ordinary port, setting off", "DAEMON_PRIVILEGED_PORTS = false\n", "127.0.9.2", false, true},
      {"loopback, ordinary port, setting off", "DAEMON_PRIVILEGED_PORTS = false\n", "127.0.0.1", false, false},
      {"loopback, privileged port", "", "127.0.0.1", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rm.configure({{"node1", "127.0.9.2", ""}}, c.globals);
    startDaemon();
    CollectorPeer p = peer(std::string(c.from) == "127.0.0.1" ? "rm1" : "node1", c.from);
    p.privileged = c.privileged;
    const std::string refused = "transaction 22 (ScheddReset) comes only from a daemon";
    int before = rm.logCount(refused);  // the log goes on across the restarts
    int answer = p.scheddReset();
    if (c.served) {
      EXPECT_NE(answer, kNoAnswer) << rm.log();
      EXPECT_EQ(rm.logCount(refused), before) << rm.log();
    } else {
      EXPECT_EQ(answer, kNoAnswer) << rm.log();
      EXPECT_TRUE(rm.waitLog(refused, before + 1, kWait)) << rm.log();
    }
    rm.signal(SIGTERM);
    ASSERT_EQ(rm.waitExit(kWait), 0) << rm.log();
  }
}

}  // namespace

namespace {

// The central manager's collector port comes from the configuration; the
// default (9612) holds only where it gives none.
TEST_F(CollectorTransactionsTest, CentralManagerIsReachedOnTheConfiguredCollectorPort) {
  StandInPeer cm("127.0.13.4");
  ASSERT_TRUE(cm.ok());
  rm.configure({{"rmgr1", "127.0.13.2", "   region = east\n"},
                {"node1", "127.0.13.3", "   region = east\n"},
                {"cm1", "127.0.13.4", ""}},
               "COLLECTOR_STREAM_PORT = " + std::to_string(cm.port()) + "\n",
               "east: type = region\n   region_mgr_list = rmgr1\n\ngrp1: type = machine_group\n"
               "   machine_list = node1\n\n");
  startDaemon();
  CollectorPeer rmgr = peer("rmgr1", "127.0.13.2");
  ASSERT_TRUE(rmgr.regMgrNotify("east", 0, -1));
  ASSERT_TRUE(rm.waitLog("active region manager rmgr1 is now UP", 1, kWait)) << rm.log();
  ASSERT_TRUE(peer("cm1", "127.0.13.4").announceVersion());
  ASSERT_TRUE(peer("rm1", "127.0.0.1").cmNotify("cm1"));
  ASSERT_TRUE(rm.waitLog("CM_NOTIFY: Received new central manager cm1.", 1, kWait)) << rm.log();
  ASSERT_TRUE(rm.waitLog("@@@ Transaction 67 (CMnotifyResd) from rm1: done", 1, kWait)) << rm.log();
  ASSERT_TRUE(rmgr.forwardStartdInfo({{"grp1", "node1"}}));
  EXPECT_TRUE(cm.waitCount(228, 1, kWait)) << rm.log();
}

}  // namespace

namespace {

// Idle connections cost the daemon no worker: with many more of them open
// than it has workers, from a local user and from a configured host, a
// schedd's request is still answered at once.
TEST_F(CollectorTransactionsTest, IdleConnectionsDoNotStopService) {
  rm.configure({{"node1", "127.0.14.2", ""}, {"node2", "127.0.14.3", ""}});
  startDaemon();
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    int a = connectFromAnyPort("127.0.0.1", "127.0.0.1", rm.port());
    int b = connectFromAnyPort("127.0.14.3", "127.0.0.1", rm.port());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    idle.push_back(a);
    idle.push_back(b);
  }
  EXPECT_NE(peer("node1", "127.0.14.2").scheddReset(), kNoAnswer) << rm.log();
  for (int fd : idle) close(fd);
}

}  // namespace

namespace {

// Asks for a key range (22) over the daemon's Unix socket as 'uid' (in a
// child process): the answer, or kNoAnswer.
int scheddResetOverUnixSocketAs(const std::string& path, uid_t uid, gid_t gid) {
  pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(1);
    int fd = connectUnix(path);
    if (fd < 0) _exit(2);
    MvStream s(fd, NetRecordStream::SocketStream);
    s.encode();
    if (!fwork::writeHeader(s, makeRouteFlag(MV_XactSchedd, MV_XactResd, ScheddResetCmd)) || !s.endofrecord(TRUE))
      _exit(3);
    s.decode();
    int start = 0;
    _exit(s.route(start) ? 10 : 4);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return kNoAnswer - 1;
  return WEXITSTATUS(status) == 10 ? 0 : kNoAnswer;
}

// Over the Unix socket the peer credentials prove a daemon: root or the
// system's user may send what only daemons send, any other local user
// reaches the socket but not those transactions.
TEST_F(CollectorTransactionsTest, UnixSocketCredentialsProveADaemon) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  uid_t uid = nobody->pw_uid;
  gid_t gid = nobody->pw_gid;
  rm.configure({{"node1", "127.0.15.2", ""}});
  startDaemon();
  chmod(rm.dir().c_str(), 0755);
  EXPECT_EQ(0, scheddResetOverUnixSocketAs(rm.unixPath(), 0, 0)) << rm.log();
  EXPECT_EQ(kNoAnswer, scheddResetOverUnixSocketAs(rm.unixPath(), uid, gid)) << rm.log();
  EXPECT_TRUE(rm.waitLog("transaction 22 (ScheddReset) comes only from a daemon", 1, kWait)) << rm.log();
}

}  // namespace

