// Power policy windows of the resource manager as a process: a window
// that opens in the next minute suspends its idle nodes and wakes them when
// it closes, and a start-up inside an open window suspends them at once.
// Minutes are the schedules' unit, so these tests take a few minutes.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/power/power_peers.h"
#include "testing/standins/resmgr_harness.h"
#include "testing/standins/standin_peer.h"
#include "testing/standins/standin_reports.h"

namespace {

constexpr int kWait = 20000;
constexpr int kWindowWait = 150000;

class PowerPolicyWindowsTest : public ::testing::Test {
 protected:
  PowerPolicyWindowsTest() : rm(MORV_RESMGR_BINARY), master("127.0.0.1", rm.masterPort()) {}

  void SetUp() override {
    ASSERT_TRUE(master.ok());
    char tmpl[] = "/tmp/morv-power-win-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    setenv("RPOWER_STANDIN_DIR", dir.c_str(), 1);
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (rm.running()) {
      rm.signal(SIGTERM);
      EXPECT_EQ(rm.waitExit(kWait), 0) << rm.log();
    }
    unsetenv("RPOWER_STANDIN_DIR");
    unsetenv("POWERINIT");
    for (const char* f : {"/argv.log", "/control", "/states", "/states.tmp"}) unlink((dir + f).c_str());
    rmdir(dir.c_str());
  }
  // "M H * * * duration" for the minute 'offset' minutes from now.
  static std::string schedule(int offset, int duration) {
    time_t t = time(nullptr) + 60 * offset;
    struct tm u;
    gmtime_r(&t, &u);
    return std::to_string(u.tm_min) + " " + std::to_string(u.tm_hour) + " * * * " + std::to_string(duration);
  }
  void start(const std::string& policy) {
    rm.configure({{"n1", "127.0.81.3", "   schedd_runs_here = false\n"}},
                 std::string("POWER_PROGRAM = ") + MORV_RPOWER_STANDIN + "\n",
                 "g1: type = machine_group\n   machine_list = n1\n   machine_power_management_policy = " + policy +
                     "\n\n");
    int before = rm.logCount("Serving on port");
    ASSERT_TRUE(rm.start());
    ASSERT_TRUE(rm.waitLog("Serving on port", before + 1, kWait)) << rm.log();
  }
  void startdUp() {
    Reporter r;
    r.from = "127.0.81.3";
    r.name = "n1";
    r.port = rm.port();
    r.version = 234;
    ASSERT_TRUE(r.startdInfo("Idle"));
  }
  std::string argvLog() const {
    std::ifstream in(dir + "/argv.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool ran(const std::string& op) const { return argvLog().find("\tn1\t" + op + "\t") != std::string::npos; }

  ResmgrHarness rm;
  StandInPeer master;
  std::string dir;
};

TEST_F(PowerPolicyWindowsTest, AWindowOfTheNextMinuteSuspendsAndThenWakes) {
  // A start less than ten seconds away might pass before the daemon reads it.
  if (time(nullptr) % 60 > 50) sleep(12);
  start(schedule(1, 1));
  startdUp();
  ASSERT_TRUE(waitFor([&] { return ran("suspend"); }, kWindowWait)) << argvLog() << rm.log();
  ASSERT_TRUE(waitFor([&] { return ran("wake"); }, kWindowWait)) << argvLog() << rm.log();
  PowerPeer node;
  node.from = "127.0.81.3";
  node.name = "n1";
  node.port = rm.port();
  ASSERT_TRUE(node.sendPowerMode("n1"));
  EXPECT_TRUE(rm.waitLog("All node were recovered", 1, kWait)) << rm.log();
}

TEST_F(PowerPolicyWindowsTest, StartUpInsideAnOpenWindowSuspendsAtOnce) {
  // The window began a minute ago and lasts half an hour; the start-up
  // waits POWERINIT minutes before it acts, time for the startd to report.
  setenv("POWERINIT", "1", 1);
  start(schedule(-1, 30));
  EXPECT_TRUE(waitFor([&] { return argvLog().find("\tn1\tstate\t") != std::string::npos; }, kWait)) << rm.log();
  startdUp();
  EXPECT_TRUE(waitFor([&] { return ran("suspend"); }, 90000)) << argvLog() << rm.log();
  EXPECT_FALSE(ran("wake"));
}

}  // namespace
