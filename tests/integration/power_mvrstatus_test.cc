// mvrstatus as a process against the resource manager with power
// management on: the long machine listing shows each node's power policy,
// its power state after a suspend, and its energy awareness; the cluster's
// energy view shows the coefficients read from the database.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "lib/fwork/route_flag.h"
#include "platform/mvrdbapi/db_test_support.h"
#include "platform/mvrdbapi/mvrdbapi.h"
#include "testing/power/power_peers.h"
#include "testing/run_program.h"
#include "testing/standins/resmgr_harness.h"
#include "testing/standins/standin_peer.h"
#include "testing/standins/standin_reports.h"

namespace {

constexpr int kWait = 20000;

// SetUp prepares all that the daemon and the power program need, but starts nothing: the test
// calls configure and start itself, since the configuration text includes the scratch database's
// DSN.
class PowerMvrstatusTest : public ::testing::Test {
 protected:
  // The master port comes from rm, which works because rm is declared before master and members
  // are initialised in declaration order.
  PowerMvrstatusTest() : rm(MORV_RESMGR_BINARY), master("127.0.0.1", rm.masterPort()) {}

  void SetUp() override {
    ASSERT_TRUE(master.ok());
    MORV_OPEN_SCRATCH_DB(db_, dbtest::SQLITE);
    conn_.reset(new DBConnection(db_.dsn(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(db_ok(conn_->connect()));
    TxObject tx(conn_.get());
    TMV_Cluster c;
    c.useAllColumns();
    c.clusterID(1);
    c.name("somecluster");
    ASSERT_TRUE(db_ok(tx.insert(&c)));
    // Each row holds a frequency, then the six factors, so r[i + 1] feeds factor i. The first row
    // becomes 2400000 with factor 0 = 1.5, which the energy view prints as 2.40 GHZ and A = 1.50.
    const double rows[2][7] = {{2400000, 1.5, 2, 3, 4, 5, 6}, {1200000, 0.25, 0.5, 0.75, 1, 1.25, 1.5}};
    for (const auto& r : rows) {
      TMVR_EnergyCoEfficients k;
      k.useAllColumns();
      k.clusterID(1);
      k.frequency(static_cast<int>(r[0]));
      for (int i = 0; i < 6; ++i) k.factor(i, r[i + 1]);
      ASSERT_TRUE(db_ok(tx.insert(&k)));
    }
    // The daemon is another process with its own connection, so it can read these rows only once
    // they are committed.
    ASSERT_TRUE(db_ok(tx.commit()));
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/morv-power-st-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    // A child process gets the environment as it is when it starts, so this has to come before
    // rm.start().
    setenv("RPOWER_STANDIN_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (rm.running()) {
      rm.signal(SIGTERM);
      EXPECT_EQ(rm.waitExit(kWait), 0) << rm.log();
    }
    unsetenv("RPOWER_STANDIN_DIR");
    for (const char* f : {"/argv.log", "/control", "/states", "/states.tmp"}) unlink((dir_ + f).c_str());
    // rmdir removes only an empty directory, so any file not unlinked above would leave it behind.
    rmdir(dir_.c_str());
  }

  // The machine listings need the machine level; the energy view is the
  // cluster level's, the default.
  ProgramResult status(const std::vector<std::string>& args) {
    std::optional<std::string> level;
    // The first argument picks the level, so args must not be empty and -e must come first.
    // Without a value, MORV_STATUS_LEVEL is left unset.
    if (args[0] != "-e") level = "machine";
    return runProgram(MVRSTATUS_BINARY, args,
                      {{"MORV_MASTER_CONFIG", rm.dir() + "/Morv.cfg"}, {"MORV_STATUS_LEVEL", level}}, kWait);
  }
  // Runs the command until its output holds every one of 'texts'.
  bool shows(const std::vector<std::string>& args, const std::vector<std::string>& texts, std::string* last) {
    // Each try is a new run that overwrites *last, and all the texts must appear in that one
    // output. After a timeout, *last holds the final attempt for the failure message.
    return waitFor(
        [&] {
          *last = status(args).output;
          for (const std::string& t : texts)
            if (last->find(t) == std::string::npos) return false;
          return true;
        },
        kWait);
  }

  dbtest::ScratchDatabase db_;
  std::unique_ptr<DBConnection> conn_;
  ResmgrHarness rm;
  StandInPeer master;
  std::string dir_;
};

TEST_F(PowerMvrstatusTest, ListingsShowPowerStatesAndEnergyFigures) {
  const char node[] = "   schedd_runs_here = false\n";
  rm.configure({{"n1", "127.0.81.3", node}, {"n2", "127.0.81.4", node}},
               std::string("POWER_PROGRAM = ") + MORV_RPOWER_STANDIN + "\nENERGY_DATABASE = " + db_.dsn() + "\n",
               "g1: type = machine_group\n   machine_list = n1 n2\n   machine_power_management_policy = off\n\n");
  // Counting first makes the wait below look for a new line: with none logged yet, it waits for
  // the first.
  int before = rm.logCount("Serving on port");
  ASSERT_TRUE(rm.start());
  ASSERT_TRUE(rm.waitLog("Serving on port", before + 1, kWait)) << rm.log();
  ASSERT_TRUE(rm.waitLog("Energy: S3 function is enabled on this cluster", 1, kWait)) << rm.log();
  for (const auto& h : {std::make_pair("n1", "127.0.81.3"), std::make_pair("n2", "127.0.81.4")}) {
    Reporter r;
    r.from = h.second;
    r.name = h.first;
    r.port = rm.port();
    r.version = 234;
    // An energy-aware startd: it has the coefficients (249) and reports
    // its frequencies.
    r.energy_aware = 1;
    r.power_frequency = 2400000;
    r.supported_freqs = {2400000, 1200000};
    r.power_policy = "off";
    ASSERT_TRUE(r.startdInfo("Idle"));
  }
  // n2 reports last. The listing poll that follows covers n1.
  ASSERT_TRUE(rm.waitLog("Marking startd available in machine object for n2", 1, kWait)) << rm.log();
  std::string out;
  // Seeing Working before the suspend shows that a later Standby comes from the request.
  ASSERT_TRUE(shows({"-l", "-h", "n1"}, {"Power State         = Working\n"}, &out)) << out << rm.log();

  // An administrator (over the Unix-domain socket) suspends n1.
  PowerPeer admin;
  admin.name = "rm1";
  admin.unix_path = rm.unixPath();
  std::vector<std::string> reply;
  ASSERT_TRUE(admin.changePowerMode(MV_XactAPI, 0, {"n1"}, &reply)) << rm.log();
  // One node was named, so exactly one entry is expected, and it must be empty.
  ASSERT_EQ((std::vector<std::string>{""}), reply) << rm.log();

  // The n2 case checks that suspending n1 left the other node working. Each energy text joins a
  // frequency to its coefficients, so a listing that paired them wrongly would not match.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> lines;
  } cases[] = {
      {"suspended node",
       {"-l", "-h", "n1"},
       {"Power Policy        = off\n", "Power State         = Standby\n",
        "Current Frequency   = 2.40 GHZ\n", "Supported Freq. List= 2.40 GHZ,1.20 GHZ\n"}},
      {"working node", {"-l", "-h", "n2"}, {"Power State         = Working\n"}},
      {"energy coefficients",
       {"-e"},
       {"Frequency: 2.40 GHZ\n"
        "Coefficients: A = 1.50  B = 2.00  C = 3.00  D = 4.00  E = 5.00  F = 6.00\n",
        "Frequency: 1.20 GHZ\n"
        "Coefficients: A = 0.25  B = 0.50  C = 0.75  D = 1.00  E = 1.25  F = 1.50\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Polling allows for a listing that does not yet show the new state when the reply arrives.
    EXPECT_TRUE(shows(c.args, c.lines, &out)) << out;
  }
}

}  // namespace
