// mvrctl -g against the real resource manager: the machines of the
// cluster come from the resource manager, and each one's master (a
// stand-in on the machine's loopback address) gets the request.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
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
    masters.emplace_back(new StandInMaster("127.0.0.1"));
    ASSERT_TRUE(masters[0]->ok());
    for (const char* a : {"127.0.0.2", "127.0.0.3"}) {
      masters.emplace_back(new StandInMaster(a, masters[0]->port()));
      ASSERT_TRUE(masters.back()->ok());
    }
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
  ProgramResult r = run({"-g", "drain", "schedd"});
  EXPECT_EQ(0, r.status) << r.output << rm.log();
  for (const char* host : {"rm1", "node1", "node2"})
    EXPECT_NE(std::string::npos, r.output.find(std::string("Sent drain command to host ") + host)) << r.output;
  for (auto& m : masters) {
    ASSERT_TRUE(m->waitArrivals(1, kWait));
    std::vector<StandInMaster::Arrival> got;
    for (const StandInMaster::Arrival& a : m->arrivals())
      if (a.number == 71) got.push_back(a);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(DRAINSCHEDD, got[0].type);
  }
}

TEST_F(MvrCtlClusterTest, StartOnTheClusterStartsHereAndReachesTheOthers) {
  ProgramResult r = run({"-g", "-q", "start"});
  EXPECT_EQ(0, r.status) << r.output;
  std::string log;
  std::ifstream in(rm.dir() + "/argv.log");
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  std::vector<std::string> want = {"-q",  // the local master
                                   "node1|-n|/usr/bin/mvrctl|-q|start", "node2|-n|/usr/bin/mvrctl|-q|start"};
  std::sort(lines.begin(), lines.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, lines);  // "-g" is not forwarded
}

}  // namespace
