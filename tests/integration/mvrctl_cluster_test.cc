// mvrctl -g against the real resource manager: the machines of the
// cluster come from the resource manager, and each one's master (a
// stand-in on the machine's loopback address) gets the request.
#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lib/api/common/ctl_parms.h"
#include "testing/admin/standin_master.h"
#include "testing/run_program.h"
#include "testing/standins/resmgr_harness.h"
#include "testing/standins/standin_reports.h"

namespace {

const int kWait = 20000;

class MvrCtlClusterTest : public ::testing::Test {
 protected:
  MvrCtlClusterTest() : rm(MORV_RESMGR_BINARY) {}
  void SetUp() override {
    masters = StandInMaster::onOnePort({"127.0.0.1", "127.0.0.2", "127.0.0.3"});
    ASSERT_EQ(3u, masters.size());
    rm.setMasterPort(masters[0]->port());
    rm.configure({{"node1", "127.0.0.2", ""}, {"node2", "127.0.0.3", ""}},
                 std::string("MV_RSH_COMMAND = ") + MORV_ARGV_LOGGER + "\n" + "MASTER = " + MORV_ARGV_LOGGER + "\n");
    ASSERT_TRUE(rm.start());
    ASSERT_TRUE(rm.waitLog("Serving on port", 1, kWait)) << rm.log();
    // The machines the resource manager knows are those that reported.
    for (auto h : {std::make_pair("node1", "127.0.0.2"), std::make_pair("node2", "127.0.0.3")}) {
      Reporter r;
      r.from = h.second;
      r.name = h.first;
      r.port = rm.port();
      ASSERT_TRUE(r.scheddInfo(0));
      ASSERT_TRUE(rm.waitLog(std::string("Schedd on machine ") + h.first + " is up", 1, kWait)) << rm.log();
    }
  }
  void TearDown() override {
    if (rm.running()) {
      rm.signal(SIGTERM);
      rm.waitExit(kWait);
    }
  }
  ProgramResult run(const std::vector<std::string>& args) {
    return runProgram(MVRCTL_BINARY, args,
                      {{"MORV_MASTER_CONFIG", rm.dir() + "/Morv.cfg"},
                       {"MORV_LOCAL_HOST", std::string("rm1")},
                       {"MORV_ARGV_LOG", rm.dir() + "/argv.log"}},
                      kWait);
  }

  ResmgrHarness rm;
  std::vector<std::unique_ptr<StandInMaster>> masters;
};

TEST_F(MvrCtlClusterTest, EveryMachineOfTheClusterGetsTheRequest) {
  // The resource manager lists a machine once it has applied its report,
  // which may come a little after the log line: ask until it does.
  ProgramResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
  bool all = false;
  while (!all && std::chrono::steady_clock::now() < deadline) {
    r = run({"-g", "drain", "schedd"});
    all = true;
    for (const char* host : {"rm1", "node1", "node2"})
      all = all && r.output.find(std::string("Sent drain command to host ") + host) != std::string::npos;
    if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(0, r.status) << r.output << rm.log();
  EXPECT_TRUE(all) << r.output;
  for (auto& m : masters) {
    ASSERT_TRUE(m->waitArrivals(1, kWait));
    int requests = 0;
    for (const StandInMaster::Arrival& a : m->arrivals()) {
      if (a.number != 71) continue;
      ++requests;
      EXPECT_EQ(DRAINSCHEDD, a.type);
    }
    EXPECT_LE(1, requests);
  }
}

TEST_F(MvrCtlClusterTest, StartOnTheClusterStartsHereAndReachesTheOthers) {
  std::vector<std::string> want = {"-q",  // the local master
                                   "node1|-n|/usr/bin/mvrctl|-q|start", "node2|-n|/usr/bin/mvrctl|-q|start"};
  std::sort(want.begin(), want.end());
  std::vector<std::string> lines;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
  while (lines != want && std::chrono::steady_clock::now() < deadline) {
    unlink((rm.dir() + "/argv.log").c_str());
    ProgramResult r = run({"-g", "-q", "start"});
    EXPECT_EQ(0, r.status) << r.output;
    std::ifstream in(rm.dir() + "/argv.log");
    lines.clear();
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    if (lines != want) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(want, lines);  // "-g" is not forwarded
}

}  // namespace
