// The master's file-system monitor on the real file system of the test's
// folder: bounds above any free space suspend at once (the startd is
// drained and the administrators mailed); a reconfiguration to bounds
// below the free space resumes it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "lib/fwork/all_commands.h"
#include "testing/master/master_harness.h"
#include "testing/standins/standin_peer.h"

namespace {

TEST(MasterFsMonitorTest, SuspendDrainsAndAReconfigurationResumes) {
  if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
  MasterHarness m(MORV_MASTER_BINARY, MORV_MASTER_STANDINS);
  int startd_port;
  {
    StandInPeer probe(m.address(), 0);
    startd_port = probe.port();
  }
  ASSERT_GT(startd_port, 0);
  std::string common = "STARTD_STREAM_PORT = " + std::to_string(startd_port) + "\nFS_INTERVAL = 60\nEXECUTE = " +
                       m.dir() + "/spool\n";
  m.configure("   startd_runs_here = true\n", common + "FS_SUSPEND = 4611686018427387904 4611686018427387905\n");
  ASSERT_TRUE(m.start({"-f"}));
  ASSERT_TRUE(m.waitLog("Serving on port", 1, 20000)) << m.log();
  StandInPeer startd(m.address(), startd_port);
  ASSERT_TRUE(startd.ok());
  EXPECT_TRUE(startd.waitCount(DrainCmd, 1, 20000)) << m.log();
  ASSERT_TRUE(m.waitMails(1, 20000)) << m.log();
  EXPECT_NE(std::string::npos, m.mails()[0].find("Startd is being drained"));
  EXPECT_NE(std::string::npos, m.mails()[0].find("Morvane logs are being stopped"));
  // New bounds below the free space: the new set resumes what the old one
  // suspended.
  m.configure("   startd_runs_here = true\n", common + "FS_SUSPEND = 0 1\n");
  m.signal(SIGHUP);
  EXPECT_TRUE(startd.waitCount(ResumeCmd, 1, 20000)) << [&] {
    std::string got;
    for (const auto& a : startd.arrivals()) got += std::to_string(a.number) + " ";
    return got;
  }();
  ASSERT_TRUE(m.waitMails(2, 20000)) << m.log();
  EXPECT_NE(std::string::npos, m.mails()[1].find("Startd is being resumed"));
  EXPECT_EQ(1, startd.count(DrainCmd));
  m.signal(SIGTERM);
  EXPECT_EQ(0, m.waitExit(30000));
}

}  // namespace
