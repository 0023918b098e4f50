// The master with stand-in daemons: what it starts, with which arguments,
// and how it restarts them within the restart budget.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/master/master_harness.h"

namespace {

class MasterDaemonsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
  }
  void TearDown() override {
    // Teardown also runs after a skip in SetUp or an early assertion failure, so there may be no
    // master to stop.
    if (m.pid() > 0) {
      m.signal(SIGTERM);
      m.waitExit(30000);
    }
  }
  std::string comm() const { return m.dir() + "/comm"; }

  // GoogleTest builds a new fixture object for each test, so no master, log or mail count carries
  // over from one test to the next.
  MasterHarness m{MORV_MASTER_BINARY, MORV_MASTER_STANDINS};
};

TEST_F(MasterDaemonsTest, StartsTheConfiguredDaemonsWithTheirArguments) {
  // The two empty settings matter: the central manager and the resource manager must then get no
  // -C argument at all, not one with an empty value.
  m.configure("   schedd_runs_here = true\n   startd_runs_here = true\n",
              "SCHEDD_COREDUMP_DIR = /var/cores\nSTARTD_COREDUMP_DIR = /var/cores\nCM_COREDUMP_DIR =\n"
              "RESOURCE_MGR_COREDUMP_DIR =\n");
  ASSERT_TRUE(m.start({"-f", "-d"}));
  for (const char* d : {"Morv_schedd", "Morv_startd", "Morv_CM", "Morv_resource_mgr"}) {
    SCOPED_TRACE(d);
    ASSERT_TRUE(m.waitStarts(d, 1, 10000));
  }
  const struct {
    const char* daemon;
    std::vector<std::string> want;
  } cases[] = {
      {"Morv_schedd", {"Morv_schedd", "-f", "-c", comm(), "-C", "/var/cores"}},
      {"Morv_startd", {"Morv_startd", "-f", "-d", "-C", "/var/cores", "-c", comm()}},
      {"Morv_CM", {"Morv_CM", "-f", "-c", comm()}},
      {"Morv_resource_mgr", {"Morv_resource_mgr", "-f", "-c", comm()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.daemon);
    std::vector<pid_t> pids = m.starts(c.daemon);
    // Must be fatal on a mismatch, since pids[0] is read next.
    ASSERT_EQ(1u, pids.size());
    // Compares order as well as content: the schedd gets -c before -C, the startd the reverse, and
    // only the startd is passed the master's -d.
    EXPECT_EQ(c.want, m.args(c.daemon, pids[0]));
    // The child inherits the master's environment, PATH included.
    std::vector<std::string> env = m.env(c.daemon, pids[0]);
    EXPECT_NE(env.end(), std::find_if(env.begin(), env.end(), [](const std::string& e) { return e.rfind("PATH=", 0) == 0; }));
  }
  // Neither the keyboard daemon nor the query helper is configured here.
  EXPECT_TRUE(m.starts("Morv_kbdd").empty());
  EXPECT_TRUE(m.starts("Morv_qryhelper").empty());
  m.signal(SIGTERM);
  EXPECT_EQ(0, m.waitExit(30000));
}

TEST_F(MasterDaemonsTest, NoRoleNoManagerDaemons) {
  // Both manager lists name n2, a different machine from n1, on which this master runs, so neither
  // manager role falls to it.
  m.configure("   startd_runs_here = false\n", "RESOURCE_MGR_LIST = n2\nCENTRAL_MANAGER_LIST = n2\n",
              "n2: type = machine\n   address = 127.0.0.2\n");
  ASSERT_TRUE(m.start({"-f"}));
  // Without this wait the checks for no starts could pass merely because the master had not got
  // that far.
  ASSERT_TRUE(m.waitLog("Serving on port", 1, 10000));
  for (const char* d : {"Morv_schedd", "Morv_startd", "Morv_CM", "Morv_resource_mgr"}) EXPECT_TRUE(m.starts(d).empty()) << d;
  EXPECT_EQ(1, m.logCount("Startd and Schedd are both configured to FALSE"));
  // No manager role on this host: no RAS log.
  EXPECT_NE(0, access((m.dir() + "/log/MASTER.RAS").c_str(), F_OK));
}

// SIGKILL is restarted at once with no mail; the first exit with a status
// mails one obituary with the end of the daemon's log; with a budget of 2
// the third end mails HELP! and the master stops everything, non-zero.
TEST_F(MasterDaemonsTest, RestartBudgetObituaryAndHelp) {
  m.configure("   schedd_runs_here = true\n   startd_runs_here = false\n",
              "RESTARTS_PER_HOUR = 2\nOBITUARY_LOG_LENGTH = 3\n");
  ASSERT_TRUE(m.start({"-f"}));
  ASSERT_TRUE(m.waitStarts("Morv_schedd", 1, 10000));
  // The managers must be up before the budget runs out, because the end of the test checks that
  // running children were stopped and indexes the central manager's first start.
  ASSERT_TRUE(m.waitStarts("Morv_CM", 1, 10000));
  ASSERT_TRUE(m.waitStarts("Morv_resource_mgr", 1, 10000));
  pid_t first = m.starts("Morv_schedd")[0];
  ASSERT_EQ(0, kill(first, SIGKILL));
  ASSERT_TRUE(m.waitStarts("Morv_schedd", 2, 10000));
  EXPECT_TRUE(m.mails().empty());
  EXPECT_EQ(1, m.logCount("died due to signal 9, attempting to restart"));

  // Ends with a status now; the counter is at 1, so no obituary yet.
  m.setDo("Morv_schedd", {"run", "run", "exit 3"});
  // The script has one entry per start, so it is set before this signal causes the third start.
  // With a budget of 2, the SIGKILL is end one, this SIGTERM end two, and the third start's exit 3
  // the end that exceeds it.
  pid_t second = m.starts("Morv_schedd")[1];
  ASSERT_EQ(0, kill(second, SIGTERM));
  // Status 1 sets this stop apart from an ordinary SIGTERM shutdown, which exits with 0.
  EXPECT_EQ(1, m.waitExit(30000)) << m.log();
  ASSERT_TRUE(m.waitMails(1, 5000));
  std::vector<std::string> mails = m.mails();
  ASSERT_EQ(1u, mails.size()) << mails[0];
  EXPECT_NE(std::string::npos, mails[0].find("alice\nbob\n--\n"));
  EXPECT_NE(std::string::npos, mails[0].find("Subject: Morvane Problem\n"));
  EXPECT_NE(std::string::npos, mails[0].find("HELP!"));
  EXPECT_NE(std::string::npos,
            mails[0].find("The Morv_master Daemon on [n1] has exceeded 2 restarts/hour for [Morv_schedd]"));
  // One original start plus the two restarts allowed; a fourth would mean the budget was overrun.
  EXPECT_EQ(3u, m.starts("Morv_schedd").size());
  // Every child was stopped, and none is left.
  for (const char* d : {"Morv_schedd", "Morv_CM", "Morv_resource_mgr"}) {
    for (pid_t p : m.starts(d)) EXPECT_FALSE(MasterHarness::alive(p)) << d << " " << p;
  }
  // Being gone is not enough: the central manager must have received SIGTERM.
  EXPECT_TRUE(m.waitSignal("Morv_CM", m.starts("Morv_CM")[0], "TERM", 1000));
}

TEST_F(MasterDaemonsTest, FirstExitAfterAQuietPeriodMailsAnObituaryWithTheLogTail) {
  m.configure("   schedd_runs_here = true\n   startd_runs_here = false\n", "OBITUARY_LOG_LENGTH = 2\n");
  m.setDo("Morv_schedd", {"exit 5", "run"});
  ASSERT_TRUE(m.start({"-f"}));
  // The script's first entry ends the first start with status 5 and its second keeps the restarted
  // daemon running, so only one end can cause mail.
  ASSERT_TRUE(m.waitStarts("Morv_schedd", 2, 10000));
  ASSERT_TRUE(m.waitMails(1, 10000));
  std::string mail = m.mails()[0];
  EXPECT_NE(std::string::npos, mail.find("\"Morv_schedd (configured as " + m.standins() +
                                         "/Morv_schedd)\" on \"n1\" exited with status 5."));
  EXPECT_NE(std::string::npos, mail.find("***** The last 2 lines of the \"Morv_schedd\" logfile follow: *****"));
  EXPECT_NE(std::string::npos, mail.find("started: exit 5"));
  EXPECT_NE(std::string::npos, mail.find("***** End of the last 2 lines of the \"Morv_schedd\" logfile *****"));
  // The second start runs on: no further mail.
  EXPECT_EQ(1u, m.mails().size());
}

TEST_F(MasterDaemonsTest, CrashIsReportedWithItsSignal) {
  m.configure("   schedd_runs_here = true\n   startd_runs_here = false\n");
  m.setDo("Morv_schedd", {"crash", "run"});
  ASSERT_TRUE(m.start({"-f"}));
  ASSERT_TRUE(m.waitStarts("Morv_schedd", 2, 10000));
  ASSERT_TRUE(m.waitMails(1, 10000));
  // Signal 6 is SIGABRT on Linux. Unlike the SIGKILL in the budget test, this death by signal does
  // send mail.
  EXPECT_NE(std::string::npos, m.mails()[0].find("\"Morv_schedd\" on \"n1\" died due to signal 6"));
}

TEST_F(MasterDaemonsTest, QueryHelperRunsWithTheCentralManagerWhenEnabled) {
  m.configure("   startd_runs_here = false\n");
  // Set in the test process so that the master inherits it at start, then removed so that masters
  // of later tests do not run the helper too.
  setenv("QRYHELPER_ENABLED", "1", 1);
  ASSERT_TRUE(m.start({"-f"}));
  unsetenv("QRYHELPER_ENABLED");
  ASSERT_TRUE(m.waitStarts("Morv_qryhelper", 1, 10000));
  pid_t p = m.starts("Morv_qryhelper")[0];
  EXPECT_EQ((std::vector<std::string>{"Morv_qryhelper", "-f", "-c", m.dir() + "/comm", "-C", "/tmp"}),
            m.args("Morv_qryhelper", p));
}

TEST_F(MasterDaemonsTest, WithoutTheStarterTheStartdIsNotStartedAndTheMasterStops) {
  m.configure("   startd_runs_here = true\n", "STARTER = " + m.dir() + "/no_starter\n");
  ASSERT_TRUE(m.start({"-f"}));
  // No signal is sent here: the master has to end by itself, with a failure status, once it finds
  // the configured starter path missing.
  EXPECT_EQ(1, m.waitExit(30000));
  EXPECT_TRUE(m.starts("Morv_startd").empty());
  EXPECT_NE(std::string::npos, m.terminal().find("Morvane will be terminated."));
}

}  // namespace
