// The resource manager's power management as a process: the stand-in
// remote power program, a schedd and an administrator asking for suspends
// and wakes (258), the stand-in central manager receiving the power states
// (259), a region manager asking for its nodes' states (266), a node
// reporting it works again (257), and a reconfiguration that switches a
// node's policy off.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "lib/fwork/route_flag.h"
#include "testing/power/power_peers.h"
#include "testing/standins/collector_peers.h"
#include "testing/standins/resmgr_harness.h"
#include "testing/standins/standin_peer.h"
#include "testing/standins/standin_reports.h"

namespace {

constexpr int kWait = 20000;

class PowerTransactionsTest : public ::testing::Test {
 protected:
  PowerTransactionsTest() : rm(MORV_RESMGR_BINARY), master("127.0.0.1", rm.masterPort()) {}

  void SetUp() override {
    ASSERT_TRUE(master.ok());
    char tmpl[] = "/tmp/morv-power-it-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    setenv("RPOWER_STANDIN_DIR", dir.c_str(), 1);
  }
  void TearDown() override {
    if (rm.running()) {
      rm.signal(SIGTERM);
      EXPECT_EQ(rm.waitExit(kWait), 0) << rm.log();
    }
    unsetenv("RPOWER_STANDIN_DIR");
    for (const char* f : {"/argv.log", "/control", "/states", "/states.tmp"}) unlink((dir + f).c_str());
    rmdir(dir.c_str());
  }

  void start(const std::vector<ResmgrHarness::Host>& hosts, const std::string& stanzas) {
    rm.configure(hosts, std::string("POWER_PROGRAM = ") + MORV_RPOWER_STANDIN + "\n", stanzas);
    int before = rm.logCount("Serving on port");
    ASSERT_TRUE(rm.start());
    ASSERT_TRUE(rm.waitLog("Serving on port", before + 1, kWait)) << rm.log();
    ASSERT_TRUE(rm.waitLog("Energy: S3 function is enabled on this cluster", 1, kWait)) << rm.log();
  }
  // Makes 'cm' at 'address' the central manager (67 from the local host).
  void centralManager(const char* cm) {
    CollectorPeer local;
    local.from = "127.0.0.1";
    local.name = "rm1";
    local.port = rm.port();
    // Reports sent before the daemon's queues point at the new central
    // manager go to the old one: wait until the change is done.
    const char kDone[] = "@@@ Transaction 67 (CMnotifyResd) from rm1: done";
    int before = rm.logCount(kDone);
    ASSERT_TRUE(local.cmNotify(cm));
    ASSERT_TRUE(rm.waitLog(kDone, before + 1, kWait)) << rm.log();
  }
  void startdUp(const char* name, const char* address) {
    Reporter r;
    r.from = address;
    r.name = name;
    r.port = rm.port();
    r.version = 234;
    ASSERT_TRUE(r.startdInfo("Idle"));
  }
  PowerPeer peer(const char* name, const char* address) const {
    PowerPeer p;
    p.from = address;
    p.name = name;
    p.port = rm.port();
    p.unix_path = rm.unixPath();
    return p;
  }
  std::string argvLog() const {
    std::ifstream in(dir + "/argv.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void control(const std::string& text) const { std::ofstream(dir + "/control") << text; }
  // The 259 bodies the central manager received, in order.
  static std::vector<std::string> states(const std::vector<StandInPeer::Arrival>& arrivals) {
    std::vector<std::string> out;
    for (const StandInPeer::Arrival& a : arrivals)
      if (a.number == 259) out.push_back(a.text);
    return out;
  }
  static std::vector<std::string> states(StandInPeer& cm) { return states(cm.arrivals()); }

  ResmgrHarness rm;
  StandInPeer master;
  std::string dir;
  // The central manager takes the power states on its well-known port, on
  // an address of this process's own.
  const std::string cm_address = processLoopbackAddress(94);
};

// A compute node: a startd, no schedd (the harness's default runs both).
const char kNode[] = "   schedd_runs_here = false\n";
const char kGroup[] =
    "g1: type = machine_group\n   machine_list = n1 n2\n   machine_power_management_policy = off\n\n";

TEST_F(PowerTransactionsTest, ScheddSuspendRunsTheProgramAndReportsEachStage) {
  StandInPeer cm(cm_address, 9614);
  ASSERT_TRUE(cm.ok());
  start({{"sched1", "127.0.77.2", "   startd_runs_here = false\n"},
         {"n1", "127.0.77.3", kNode},
         {"n2", "127.0.77.4", kNode},
         {"cm1", cm_address, ""}},
        kGroup);
  centralManager("cm1");
  startdUp("n1", "127.0.77.3");
  startdUp("n2", "127.0.77.4");
  ASSERT_TRUE(cm.waitUntil([](const std::vector<StandInPeer::Arrival>& v) {
    int n = 0;
    for (const auto& a : v) n += a.number == 259;
    return n >= 2;  // both first reports: working
  }, kWait)) << rm.log();
  size_t before = states(cm).size();

  control("fail n2\n");
  std::vector<std::string> reply;
  ASSERT_TRUE(peer("sched1", "127.0.77.2").changePowerMode(MV_XactSchedd, 0, {"n1", "n2"}, &reply)) << rm.log();
  EXPECT_EQ((std::vector<std::string>{"n2"}), reply);
  EXPECT_NE(std::string::npos,
            argvLog().find(std::string(MORV_RPOWER_STANDIN) + "\tn1,n2\tsuspend\t-w\t120\n"))
      << argvLog();
  ASSERT_TRUE(cm.waitUntil([&](const std::vector<StandInPeer::Arrival>& v) { return states(v).size() >= before + 2; },
                           kWait))
      << rm.log();
  std::vector<std::string> got = states(cm);
  EXPECT_EQ("n1=8 n2=8", got[before]);
  EXPECT_EQ("n1=2 n2=32", got[before + 1]);

  // The same request from a host that runs no schedd changes nothing.
  ASSERT_TRUE(peer("n1", "127.0.77.3").changePowerMode(MV_XactSchedd, 1, {"n1"}, &reply));
  EXPECT_EQ((std::vector<std::string>{"n1"}), reply);
  // An administrator's request over TCP is not proven: refused per node.
  ASSERT_TRUE(peer("sched1", "127.0.77.2").changePowerMode(MV_XactAPI, 1, {"n1"}, &reply));
  EXPECT_EQ((std::vector<std::string>{"Permission denied."}), reply);
  std::string log = argvLog();
  EXPECT_EQ(std::string::npos, log.find("\tn1\twake")) << log;
}

TEST_F(PowerTransactionsTest, AdministratorWakesAndTheNodeReportsBack) {
  StandInPeer cm(cm_address, 9614);
  ASSERT_TRUE(cm.ok());
  start({{"n1", "127.0.78.3", kNode}, {"n2", "127.0.78.4", kNode}, {"cm1", cm_address, ""}}, kGroup);
  centralManager("cm1");
  startdUp("n1", "127.0.78.3");
  ASSERT_TRUE(cm.waitUntil(
      [&](const std::vector<StandInPeer::Arrival>& v) {
        std::vector<std::string> s = states(v);
        return std::find(s.begin(), s.end(), "n1=1") != s.end();
      },
      kWait))
      << rm.log();
  PowerPeer admin = peer("rm1", "");  // the Unix-domain socket: the kernel proves the user
  std::vector<std::string> reply;
  ASSERT_TRUE(admin.changePowerMode(MV_XactAPI, 0, {"n1", "n2", "nosuch"}, &reply)) << rm.log();
  // n2 never reported: its state is unknown; no machine is named nosuch.
  EXPECT_EQ((std::vector<std::string>{"", "in the unknown state", ""}), reply);
  // A wake returns when the node's startd says it works again.
  std::thread node([&] {
    waitFor([&] { return argvLog().find("\twake\t") != std::string::npos; }, kWait);
    peer("n1", "127.0.78.3").sendPowerMode("n1");
  });
  ASSERT_TRUE(admin.changePowerMode(MV_XactAPI, 1, {"n1"}, &reply)) << rm.log();
  node.join();
  EXPECT_EQ((std::vector<std::string>{""}), reply) << rm.log();
  ASSERT_TRUE(cm.waitUntil(
      [&](const std::vector<StandInPeer::Arrival>& v) {
        std::vector<std::string> s = states(v);
        return std::count(s.begin(), s.end(), "n1=1") == 2;  // the first report, then the wake
      },
      kWait))
      << rm.log();
}

TEST_F(PowerTransactionsTest, RegionManagerGetsItsNodesStates) {
  start({{"rmgr1", "127.0.79.2", "   region = east\n   startd_runs_here = false\n   schedd_runs_here = false\n"},
         {"n1", "127.0.79.3", std::string(kNode) + "   region = east\n"},
         {"n2", "127.0.79.4", std::string(kNode) + "   region = west\n"}},
        std::string("east: type = region\n   region_mgr_list = rmgr1\n\nwest: type = region\n\n") + kGroup);
  std::vector<std::string> names;
  std::vector<int> st;
  ASSERT_TRUE(peer("rmgr1", "127.0.79.2").getPowerState("east", &names, &st)) << rm.log();
  EXPECT_EQ((std::vector<std::string>{"n1"}), names);
  ASSERT_EQ(1u, st.size());
  // Any other host gets no nodes.
  ASSERT_TRUE(peer("n2", "127.0.79.4").getPowerState("east", &names, &st));
  EXPECT_TRUE(names.empty());
}

TEST_F(PowerTransactionsTest, ReconfigurationToOffWakesASuspendedNode) {
  StandInPeer cm(cm_address, 9614);
  ASSERT_TRUE(cm.ok());
  std::string policy = "g1: type = machine_group\n   machine_list = n1\n   machine_power_management_policy = all\n\n";
  start({{"n1", "127.0.80.3", kNode}, {"cm1", cm_address, ""}}, policy);
  centralManager("cm1");
  startdUp("n1", "127.0.80.3");
  // Working, in either order: from the start-up's state query of the "all"
  // node and from its startd's first report.
  ASSERT_TRUE(rm.waitLog("powerInitThread(): Energy: ends.", 1, kWait)) << rm.log();
  ASSERT_TRUE(rm.waitLog("Marking startd available in machine object for n1", 1, kWait)) << rm.log();
  std::vector<std::string> reply;
  ASSERT_TRUE(peer("rm1", "").changePowerMode(MV_XactAPI, 0, {"n1"}, &reply)) << rm.log();
  ASSERT_EQ((std::vector<std::string>{""}), reply) << rm.log();
  rm.configure({{"n1", "127.0.80.3", kNode}, {"cm1", cm_address, ""}},
               std::string("POWER_PROGRAM = ") + MORV_RPOWER_STANDIN + "\n",
               "g1: type = machine_group\n   machine_list = n1\n   machine_power_management_policy = off\n\n");
  rm.signal(SIGHUP);
  ASSERT_TRUE(waitFor([&] { return argvLog().find("\tn1\twake\t") != std::string::npos; }, kWait))
      << argvLog() << rm.log();
  ASSERT_TRUE(cm.waitUntil(
      [&](const std::vector<StandInPeer::Arrival>& v) {
        std::vector<std::string> s = states(v);
        return std::find(s.begin(), s.end(), "n1=128") != s.end();
      },
      kWait))
      << rm.log();
}

}  // namespace
