// The resource manager as a process, with stand-in peers on loopback
// addresses: start-up and its announcement, the peer check, the heartbeat
// monitor taking silent daemons down, events to a registered external
// scheduler, reconfiguration and the ways the daemon ends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "lib/api/common/version.h"
#include "lib/job/job.h"
#include "lib/job/rm_event.h"
#include "lib/job/step.h"
#include "testing/standins/resmgr_harness.h"
#include "testing/standins/standin_peer.h"
#include "testing/run_program.h"
#include "testing/standins/standin_reports.h"

namespace {

// One shared limit for the waits on log lines, exits and arriving messages, so a daemon that hangs
// fails the test instead of blocking the run.
constexpr int kWait = 20000;

class ResmgrTest : public ::testing::Test {
 protected:
  ResmgrTest() : rm(MORV_RESMGR_BINARY), master("127.0.0.1", rm.masterPort()) {}

  // A fatal failure in SetUp keeps the test body from running, so no test starts a daemon whose
  // master could not open its port.
  void SetUp() override { ASSERT_TRUE(master.ok()); }

  // Starts the daemon on the configuration and waits for its listener.
  void startDaemon() {
    // The count is taken before the start because a test may start the daemon more than once. With
    // one line left by an earlier run, before is 1 and the wait is for a second line; waiting for
    // 1 would succeed at once on the old one. A failed ASSERT here leaves only this helper, and
    // the calling test runs on.
    int before = rm.logCount("Serving on port");
    ASSERT_TRUE(rm.start());
    ASSERT_TRUE(rm.waitLog("Serving on port", before + 1, kWait)) << rm.log();
  }
  // Waiting for the exit as well as signalling means that log counts read afterwards include what
  // the daemon wrote while shutting down.
  void stopDaemon() {
    rm.signal(SIGTERM);
    EXPECT_EQ(rm.waitExit(kWait), 0) << rm.log();
  }
  // The address becomes the reporter's source and the name is what it claims to be, so a test can
  // pair them freely, as with "stranger" from 127.0.0.9.
  Reporter host(const char* name, const char* address) const {
    Reporter r;
    r.from = address;
    r.name = name;
    r.port = rm.port();
    return r;
  }
  // A scheduler registered by the administrator over the local socket.
  void registerScheduler(StandInPeer& scheduler, const char* id) {
    // The leading :: is needed: the member function of the same name hides the free one inside
    // this class.
    ASSERT_EQ(::registerScheduler(rm.unixPath(), ResmgrHarness::userName(), id, scheduler.address(),
                                  scheduler.port()),
              0)
        << rm.log();
  }

  // Must stay declared before master. Members are built in declaration order, and master's
  // constructor asks rm for its port.
  ResmgrHarness rm;
  StandInPeer master;
  const std::vector<ResmgrHarness::Host> two = {{"node1", "127.0.0.2", ""}, {"node2", "127.0.0.3", ""}};
};

TEST_F(ResmgrTest, StartAnnouncesToTheMasterOnceAndSigtermEndsWithStatusZero) {
  rm.configure(two);
  startDaemon();
  EXPECT_TRUE(master.waitCount(193, 1, kWait)) << rm.log();
  EXPECT_EQ(rm.logCount("MORV_RESOURCE_MANAGER_DAEMON STARTING UP"), 1);
  stopDaemon();
  EXPECT_EQ(rm.logCount("Killed by SIGTERM"), 1);
  EXPECT_EQ(rm.logCount("Send MVR_RESOURCE_MGR_DOWN_EVENT to all registered processes."), 1);
  // Counted again after the exit, so an announcement repeated during shutdown would show up as 2.
  EXPECT_EQ(master.count(193), 1);
  auto a = master.arrivals();
  ASSERT_FALSE(a.empty());
  // 193 is 0xC1, so the full word expected is 0xC90000C1; the comparison covers the high bits as
  // well as the message number.
  EXPECT_EQ(a[0].word, 0xC9000000u | 193u);  // from a resource manager to a master
}

TEST_F(ResmgrTest, EveryStopSignalEndsWithStatusZero) {
  struct Case {
    int sig;
    // Each signal has its own log line, so the expected count stays 1 although the loop runs three
    // daemons in turn.
    const char* line;
  } cases[] = {{SIGINT, "Killed by SIGINT"}, {SIGQUIT, "Killed by SIGQUIT"}, {SIGTERM, "Killed by SIGTERM"}};
  rm.configure(two);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    startDaemon();
    rm.signal(c.sig);
    EXPECT_EQ(rm.waitExit(kWait), 0) << rm.log();
    EXPECT_EQ(rm.logCount(c.line), 1);
  }
}

TEST_F(ResmgrTest, VersionOptionPrintsTheVersionLineAndStartsNothing) {
  rm.configure(two);
  const std::vector<std::vector<std::string>> cases = {{"-v"}, {"-f", "-v"}, {"-v", "-f"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size() == 1 ? args[0] : args[0] + " " + args[1]);
    ProgramResult r = runProgram(MORV_RESMGR_BINARY, args, {}, kWait);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, std::string(versionLine("Morv_resource_mgr").c_str()));
    // Independent of versionLine, which supplies the expectation above: the output must begin, at
    // offset 0, with the program name and a space.
    EXPECT_EQ(r.output.find("Morv_resource_mgr "), 0u);
  }
  EXPECT_EQ(master.count(193), 0);  // no daemon came up
}

TEST_F(ResmgrTest, ListenerThatCannotOpenFailsTheStart) {
  rm.configure(two);
  // The port is taken before the daemon starts. SOCK_CLOEXEC keeps the descriptor from being
  // inherited by the daemon program.
  int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(rm.port()));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  // Launching the process still succeeds; the failed listener shows only in the exit status and
  // the log.
  ASSERT_TRUE(rm.start());
  EXPECT_EQ(rm.waitExit(kWait), 1) << rm.log();
  EXPECT_GE(rm.logCount("could not be opened"), 1);
  // Held until the daemon has exited, since an earlier close could free the port while it was
  // still trying to open it.
  close(blocker);
}

TEST_F(ResmgrTest, DetachedDaemonReportsItsStartToTheProcessThatStartedIt) {
  rm.configure(two);
  ASSERT_TRUE(rm.start(false));
  EXPECT_EQ(rm.waitExit(kWait), 0) << rm.log();  // returns once the daemon serves
  EXPECT_EQ(rm.logCount("Serving on port"), 1);
  // The process just waited for was the starter, so the surviving daemon's pid has to be obtained
  // through its socket.
  pid_t daemon = rm.daemonPidFromSocket();
  ASSERT_GT(daemon, 0);
  EXPECT_TRUE(master.waitCount(193, 1, kWait));
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  // The daemon is not the process that waitExit follows. Signal 0 delivers nothing and only probes
  // the pid; kill returns nonzero once that process is gone.
  EXPECT_TRUE(waitFor([&] { return kill(daemon, 0) != 0; }, kWait));
  EXPECT_EQ(rm.logCount("Killed by SIGTERM"), 1);
}

TEST_F(ResmgrTest, DetachedDaemonThatCannotStartFailsItsStarter) {
  rm.configure(two);
  // The spool directory is a plain file: the start fails.
  ASSERT_EQ(rmdir(rm.spool().c_str()), 0);
  // The temporary stream is closed at the end of this statement, so the file is in place before
  // the daemon starts.
  std::ofstream(rm.spool()) << "not a directory\n";
  ASSERT_TRUE(rm.start(false));
  EXPECT_NE(rm.waitExit(kWait), 0) << rm.log();
  EXPECT_GE(rm.logCount("is not a directory"), 1) << rm.log();
}

TEST_F(ResmgrTest, HostOutsideTheConfigurationIsRefused) {
  rm.configure(two);
  startDaemon();
  EXPECT_TRUE(host("stranger", "127.0.0.9").refused());
  EXPECT_TRUE(rm.waitLog("Connection from 127.0.0.9 refused", 1, kWait)) << rm.log();
  // A configured host is still accepted after the refusal, which shows that the check is selective
  // and the daemon keeps serving.
  EXPECT_TRUE(host("node1", "127.0.0.2").scheddInfo(0));
  EXPECT_TRUE(rm.waitLog("Schedd on machine node1 is up", 1, kWait)) << rm.log();
  stopDaemon();
}

TEST_F(ResmgrTest, RegistrationFromAnUnprovenUserIsRefused) {
  rm.configure(two);
  startDaemon();
  StandInPeer scheduler("127.0.0.1");
  // Over TCP the user's name is only a claim: never an administrator.
  EXPECT_EQ(registerSchedulerTcp("127.0.0.1", rm.port(), ResmgrHarness::userName(), "sched1", "127.0.0.1",
                                 scheduler.port()),
            2);
  stopDaemon();
}

TEST_F(ResmgrTest, SilentScheddAndStartdAreTakenDownWithEventAndRasRecord) {
  // The short interval lets silence be noticed within the wait. Each host below reports once and
  // then stays quiet.
  rm.configure(two, "MACHINE_UPDATE_INTERVAL = 1\n");
  startDaemon();
  StandInPeer scheduler("127.0.0.1");
  registerScheduler(scheduler, "sched1");
  // Registration is confirmed before any host reports, so the scheduler is in place for the up
  // event.
  EXPECT_TRUE(scheduler.waitEvent(MVR_ALL_MACHINES_EVENT, 1, kWait));

  // node1 reports only a schedd and node2 only a startd, so the text of each down event tells
  // which daemon it concerns.
  EXPECT_TRUE(host("node1", "127.0.0.2").scheddInfo(0));
  EXPECT_TRUE(host("node2", "127.0.0.3").startdInfo("Idle"));
  EXPECT_TRUE(rm.waitLog("Schedd on machine node1 is up", 1, kWait)) << rm.log();
  EXPECT_TRUE(scheduler.waitEvent(MVR_JOB_MGR_UP_EVENT, 1, kWait));

  EXPECT_TRUE(rm.waitLog("Schedd on machine node1 is down", 1, kWait)) << rm.log();
  EXPECT_TRUE(rm.waitLog("Startd on machine node2 is down", 1, kWait)) << rm.log();
  EXPECT_TRUE(rm.waitRas("MV001000", 1, kWait)) << rm.ras();
  EXPECT_TRUE(rm.waitRas("MV001001", 1, kWait)) << rm.ras();
  EXPECT_TRUE(scheduler.waitEvent(MVR_JOB_MGR_DOWN_EVENT, 1, kWait));
  EXPECT_TRUE(scheduler.waitEvent(MVR_MACHINE_DOWN_EVENT, 1, kWait));
  // The waits above have established that both events arrived; without them this loop could pass
  // having compared nothing.
  for (const auto& a : scheduler.arrivals()) {
    if (a.event_type == MVR_JOB_MGR_DOWN_EVENT) {
      EXPECT_EQ(a.text, "node1");
    }
    if (a.event_type == MVR_MACHINE_DOWN_EVENT) {
      EXPECT_EQ(a.text, "node2");
    }
  }
  stopDaemon();
}

TEST_F(ResmgrTest, RegisteredSchedulerHearsTheDaemonComeUpAfterARestart) {
  rm.configure(two);
  startDaemon();
  // This peer outlives the restart, so the address and port in the stored registration still lead
  // to it.
  StandInPeer scheduler("127.0.0.1");
  registerScheduler(scheduler, "sched1");
  EXPECT_TRUE(scheduler.waitEvent(MVR_ALL_MACHINES_EVENT, 1, kWait));
  stopDaemon();
  EXPECT_TRUE(scheduler.waitEvent(MVR_RESOURCE_MGR_DOWN_EVENT, 1, kWait)) << rm.log();

  // The registration is kept in the spool directory.
  startDaemon();
  EXPECT_TRUE(scheduler.waitEvent(MVR_RESOURCE_MGR_UP_EVENT, 1, kWait)) << rm.log();
  // The master's count runs across both starts: one announcement each gives 2.
  EXPECT_TRUE(master.waitCount(193, 2, kWait));
  stopDaemon();
}

TEST_F(ResmgrTest, SighupTakesAMachineRemovedFromTheConfigurationDown) {
  rm.configure(two, "MACHINE_AUTHENTICATE = true\n");
  startDaemon();
  Reporter node2 = host("node2", "127.0.0.3");
  EXPECT_TRUE(node2.startdInfo("Idle"));
  EXPECT_TRUE(node2.scheddInfo(0));
  EXPECT_TRUE(rm.waitLog("Schedd on machine node2 is up", 1, kWait)) << rm.log();

  // Rewrites the configuration under the running daemon, which is told to read it by the SIGHUP
  // that follows.
  rm.configure({{"node1", "127.0.0.2", ""}}, "MACHINE_AUTHENTICATE = true\n");
  rm.signal(SIGHUP);
  EXPECT_TRUE(rm.waitLog("Schedd on machine node2 is down", 1, kWait)) << rm.log();
  // One snapshot, taken after the schedd line has appeared, so both offsets below come from the
  // same text and can be compared.
  std::string log = rm.log();
  EXPECT_NE(log.find("Killed by SIGHUP"), std::string::npos);
  EXPECT_NE(log.find("Re reading config file"), std::string::npos);
  size_t startd = log.find("Startd on machine node2 is down");
  size_t schedd = log.find("Schedd on machine node2 is down");
  // A missing line gives npos, the largest size_t; checking it first makes the failure say that
  // the line is absent rather than out of order.
  ASSERT_NE(startd, std::string::npos);
  EXPECT_LT(startd, schedd);
  // The removed host is a stranger now.
  EXPECT_TRUE(node2.refused());
  stopDaemon();
}

// Built with the sanitizers, the daemon reports what it leaks when it
// exits; the report fails the exit status and is looked for in its output.
TEST_F(ResmgrTest, ReconfiguredDaemonWithMachineGroupsExitsCleanly) {
  const std::string groups = "rack1: type = machine_group\n   machine_list = node1 node2\n\n";
  rm.configure(two, "", groups);
  startDaemon();
  EXPECT_TRUE(host("node1", "127.0.0.2").startdInfo("Idle"));
  for (int round = 1; round <= 2; ++round) {
    // Read before the signal. Taken afterwards, the count might already include the new line, and
    // the wait would then ask for one too many. Waiting inside the loop also keeps the second
    // SIGHUP from overtaking the first reread.
    int read = rm.logCount("Machine Update Interval");
    rm.signal(SIGHUP);
    ASSERT_TRUE(rm.waitLog("Machine Update Interval", read + 1, kWait)) << rm.log();
  }
  stopDaemon();
  EXPECT_EQ(rm.logCount("LeakSanitizer"), 0) << rm.log();
  EXPECT_EQ(rm.logCount("AddressSanitizer"), 0) << rm.log();
}

TEST_F(ResmgrTest, JobEventsFromAScheddBuildTheRegistryThatTheJobQueryReads) {
  // The submit host is configured but runs no schedd, so its rejected job event below is not
  // simply the refusal of an unknown host.
  rm.configure({{"node1", "127.0.0.2", ""}, {"submit", "127.0.0.4", "   schedd_runs_here = false\n"}});
  startDaemon();
  Job* job = new Job(string("node1.7"));
  job->jobManager(string("node1"));
  for (const char* id : {"node1.7.0", "node1.7.1"}) job->stepList().addStep(new Step(string(id)));
  AddJobRmEvent* add = new AddJobRmEvent();
  // The reference covers both sends of the same event object and is released only after the
  // second.
  add->get_ref("test");
  add->object(job);

  // Only a schedd host reports job events.
  EXPECT_EQ(host("submit", "127.0.0.4").jobEvent(add), -1);
  int ending = 0;
  // An empty answer shows that the rejected event left no job behind.
  EXPECT_TRUE(queryJobs(rm.unixPath(), ResmgrHarness::userName(), &ending).empty());

  EXPECT_EQ(host("node1", "127.0.0.2").jobEvent(add), 0);
  add->rel_ref("test");
  std::vector<std::string> jobs;
  // The query is repeated until a job appears, so the test does not assume that the registry is
  // already filled when jobEvent returns 0. Each query overwrites ending, and the value checked
  // below comes from the last one.
  EXPECT_TRUE(waitFor(
      [&] {
        jobs = queryJobs(rm.unixPath(), ResmgrHarness::userName(), &ending);
        return !jobs.empty();
      },
      kWait))
      << rm.log();
  ASSERT_EQ(jobs.size(), 1u);
  // The job id comes first, then a colon and its step ids in the order they were added, separated
  // by commas.
  EXPECT_EQ(jobs[0], "node1.7:node1.7.0,node1.7.1");
  EXPECT_EQ(ending, 1);  // the verified administrator
  stopDaemon();
}

}  // namespace
