// The master with the real region manager: a master whose machine is first
// on its region's manager list starts the region manager, which announces
// itself to that master from the machine's own address; one killed with
// SIGKILL is started again and announces itself again. A machine of the
// region that is not its first manager starts none.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "testing/master/master_harness.h"

namespace {

const char kAnnounced[] = "RegMgrnotifyCommandIn::do_command: Notification received from local RegMgr.";
const char kStarted[] = "Morv_region_mgr started, pid = ";

// The configuration of a master on n1, in region east whose managers are
// 'managers'.
void configure(MasterHarness& m, const std::string& managers) {
  // The region manager's ports: above the master's.
  const std::string stream = std::to_string(m.port() + 2), heartbeat = std::to_string(m.port() + 3);
  // n2: an address of this test's own range, where no master listens.
  const std::string n2 = m.address().substr(0, m.address().rfind('.')) + ".200";
  m.configure("   startd_runs_here = false\n   region = east\n",
              std::string("REGION_MGR = ") + MORV_REGMGR_BINARY + "\nREGION_MGR_STREAM_PORT = " + stream +
                  "\nREGION_MGR_LOG = " + m.dir() + "/log/RegionMgrLog\nREGION_MGR_DEBUG = D_DAEMON\n",
              "n2: type = machine\n   address = " + n2 + "\n   region = east\n\neast: type = region\n"
              "   region_mgr_list = " + managers + "\n   adapter_heartbeat_port = " + heartbeat + "\n\n");
}

pid_t lastStarted(const MasterHarness& m) {
  std::string log = m.log();
  size_t at = log.rfind(kStarted);
  return at == std::string::npos ? -1 : atoi(log.c_str() + at + strlen(kStarted));
}

TEST(MasterRegmgrTest, FirstManagerOfTheRegionStartsItAndRestartsItWhenKilled) {
  if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
  MasterHarness m(MORV_MASTER_BINARY, MORV_MASTER_STANDINS);
  configure(m, "n1 n2");
  ASSERT_TRUE(m.start({"-f"}));
  ASSERT_TRUE(m.waitLog(kAnnounced, 1, 20000)) << m.log();
  pid_t first = lastStarted(m);
  ASSERT_GT(first, 1);
  ASSERT_EQ(0, kill(first, SIGKILL));
  ASSERT_TRUE(m.waitLog(kStarted, 2, 20000)) << m.log();
  EXPECT_TRUE(m.waitLog(kAnnounced, 2, 20000)) << m.log();
  EXPECT_NE(first, lastStarted(m));
  ASSERT_TRUE(m.waitStarts("Morv_CM", 1, 20000)) << m.log();
  ASSERT_TRUE(m.waitStarts("Morv_resource_mgr", 1, 20000)) << m.log();
  m.signal(SIGTERM);
  EXPECT_EQ(0, m.waitExit(30000));
}

TEST(MasterRegmgrTest, OtherMachinesOfTheRegionStartNone) {
  if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
  MasterHarness m(MORV_MASTER_BINARY, MORV_MASTER_STANDINS);
  configure(m, "n2 n1");
  ASSERT_TRUE(m.start({"-f"}));
  ASSERT_TRUE(m.waitLog("RegMgr_runs_here = false", 1, 20000)) << m.log();
  // The daemons it does run (stand-ins) are up before it is stopped.
  ASSERT_TRUE(m.waitStarts("Morv_CM", 1, 20000)) << m.log();
  ASSERT_TRUE(m.waitStarts("Morv_resource_mgr", 1, 20000)) << m.log();
  m.signal(SIGTERM);
  EXPECT_EQ(0, m.waitExit(30000)) << m.log() << m.terminal();
  EXPECT_EQ(0, m.logCount(kStarted)) << m.log();
}

}  // namespace
