/*
 * Checks the restart period and heartbeat arithmetic against tables, then the master's settings
 * against real configuration text. The fixture gives each test a temporary directory; read()
 * writes the two files there and parses them, so the values pass through the reader,
 * readMasterSettings and, for the daemon table, runnableDaemons.
 */
#include "master/master_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "lib/config/config_reader.h"
#include "master/restart_timer.h"

namespace {

TEST(RestartIntervalTest, BudgetGivesPeriod) {
  // An hour of 3600000 ms is shared by the budget, rounded down: 7 restarts give 514285. Budgets
  // above 120 count as 120, hence 30000 for 500, and 0 has a fixed period of its own.
  const struct {
    int budget;
    int effective;
    int ms;
  } cases[] = {
      {500, 120, 30000}, {120, 120, 30000}, {7, 7, 514285}, {12, 12, 300000}, {1, 1, 3600000}, {0, 0, 32767},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    // Starts at a value no case expects, so a call that leaves it unwritten fails, even for budget
    // 0.
    int effective = -1;
    EXPECT_EQ(c.ms, restartIntervalMs(c.budget, &effective));
    EXPECT_EQ(c.effective, effective);
  }
}

TEST(FailoverHeartbeatTest, DefaultsForValuesNotPositive) {
  const struct {
    int interval, retries, want_interval, want_timeout;
  } cases[] = {
      {0, 6, 300, 1800}, {-5, 6, 300, 1800}, {20, 0, 20, 120}, {20, 3, 20, 60}, {0, 0, 300, 1800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.interval) + "/" + std::to_string(c.retries));
    Heartbeat h = failoverHeartbeat(c.interval, c.retries);
    EXPECT_EQ(c.want_interval, h.interval);
    EXPECT_EQ(c.want_timeout, h.timeout);
  }
}

class MasterSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/master_settings_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

  std::unique_ptr<ConfigData> read(const std::string& globals, const std::string& stanzas) {
    // Each stream is a temporary that closes at the end of its statement, so both files are
    // complete before the reader opens them.
    std::ofstream(dir + "/Morv_admin") << stanzas;
    std::ofstream(dir + "/Morv_config") << "ADMIN_FILE = Morv_admin\nBIN = /opt/bin\nLOG = /var/log/m\n" << globals;
    ConfigReader r;
    std::unique_ptr<ConfigData> d = r.read((dir + "/Morv_config").c_str());
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
    // callers must test the pointer before using it.
    EXPECT_TRUE(d != nullptr) << (r.errors().empty() ? std::string() : std::string(r.errors()[0].text().c_str()));
    return d;
  }

  std::string dir;
};

// The region lists n2 first, so its manager belongs on n2 although n1 is declared earlier. n3 sets
// neither a region nor a daemon flag and so shows the defaults.
const char kStanzas[] =
    "east: type = region\n   region_mgr_list = n2 n1\n"
    "n1: type = machine\n   address = 127.0.5.1\n   region = east\n   schedd_runs_here = true\n"
    "n2: type = machine\n   address = 127.0.5.2\n   region = east\n   startd_runs_here = false\n"
    "n3: type = machine\n   address = 127.0.5.3\n";

TEST_F(MasterSettingsTest, WhichDaemonsRunOnEachMachine) {
  // The two lists name the same machines in opposite order, so a mix-up of the lists would show.
  auto cfg = read("CENTRAL_MANAGER_LIST = n1 n2\nRESOURCE_MGR_LIST = n2 n1\nKBDD_RUNS_HERE = true\n", kStanzas);
  ASSERT_TRUE(cfg);
  const struct {
    const char* machine;
    bool qry;
    int runs[MAX_DAEMON_COUNT];  // CM SCHEDD STARTD KBDD REGMGR RESD QRYHELPER
  } cases[] = {
      {"n1", false, {1, 1, 1, 1, 0, 0, 0}},
      {"n1", true, {1, 1, 1, 1, 0, 0, 1}},
      {"n2", true, {0, 0, 0, 1, 1, 1, 0}},  // alternates never start their daemon here
      {"n3", false, {0, 0, 1, 1, 0, 0, 0}},  // in no region
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.machine) + (c.qry ? " with the query helper" : ""));
    MasterSettings s;
    readMasterSettings(*cfg, string(c.machine), string(), &s);
    int runs[MAX_DAEMON_COUNT];
    runnableDaemons(s, c.qry, runs);
    for (int i = 0; i < MAX_DAEMON_COUNT; ++i) EXPECT_EQ(c.runs[i], runs[i]) << "slot " << i;
  }
}

TEST_F(MasterSettingsTest, DaemonProgramsLogsAndTheQueryHelper) {
  // The empty SCHEDD_COREDUMP_DIR checks that a keyword set to nothing stays empty, while the
  // startd's unset one becomes /tmp.
  auto cfg = read("CM = /opt/cm/bin/Morv_CM\nCM_LOG = /var/log/m/CMLog\nSCHEDD_COREDUMP_DIR =\n", kStanzas);
  ASSERT_TRUE(cfg);
  MasterSettings s;
  readMasterSettings(*cfg, string("n1"), string(), &s);
  EXPECT_STREQ("/opt/bin/Morv_startd", s.daemons[STARTD].program.c_str());
  EXPECT_STREQ("/var/log/m/StartdLog", s.daemons[STARTD].log.c_str());
  EXPECT_STREQ("/tmp", s.daemons[STARTD].coredump_dir.c_str());
  EXPECT_STREQ("", s.daemons[SCHEDD].coredump_dir.c_str());
  EXPECT_STREQ("/opt/cm/bin/Morv_qryhelper", s.daemons[QRYHELPER].program.c_str());
  EXPECT_STREQ("/var/log/m/CMLog.qryhelper", s.daemons[QRYHELPER].log.c_str());
  EXPECT_STREQ("127.0.5.1", s.machine_address.c_str());

  MasterSettings q;
  readMasterSettings(*cfg, string("n1"), string("/usr/local/qh"), &q);
  EXPECT_STREQ("/usr/local/qh", q.daemons[QRYHELPER].program.c_str());
}

TEST_F(MasterSettingsTest, MachineOfTheMaster) {
  auto cfg = read("", kStanzas);
  ASSERT_TRUE(cfg);
  EXPECT_STREQ("n2", masterMachineName(*cfg, string("n2"), string("n1")).c_str());
  // n1 would match as the host, so "" proves that a wrong forced name is not replaced.
  EXPECT_STREQ("", masterMachineName(*cfg, string("n9"), string("n1")).c_str());
  EXPECT_STREQ("n1", masterMachineName(*cfg, string(), string("n1")).c_str());
  EXPECT_STREQ("", masterMachineName(*cfg, string(), string("elsewhere")).c_str());
}

}  // namespace
