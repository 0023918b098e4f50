// The master with the real resource manager: the resource manager's
// notice reaches the master, and a resource manager killed with SIGKILL is
// started again and announces itself again.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "lib/fwork/all_commands.h"
#include "lib/fwork/route_flag.h"
#include "lib/sdo/mv_stream.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "testing/master/master_harness.h"
#include "testing/standins/standin_reports.h"

namespace {

TEST(MasterResmgrTest, NoticeAndRestartOfTheResourceManager) {
  if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
  MasterHarness m(MORV_MASTER_BINARY, MORV_MASTER_STANDINS);
  // The resource manager listens one port above the master.
  int rm_port = m.port() + 1;
  m.configure("   startd_runs_here = false\n",
              std::string("RESOURCE_MGR = ") + MORV_RESMGR_BINARY + "\nRESOURCE_MGR_STREAM_PORT = " +
                  std::to_string(rm_port) + "\nRESOURCE_MGR_LOG = " + m.dir() + "/log/ResourceMgrLog\n");
  ASSERT_TRUE(m.start({"-f"}));
  ASSERT_TRUE(m.waitLog("RESD_NOTIFY: the resource manager on n1 serves.", 1, 20000)) << m.log();
  ASSERT_TRUE(m.waitLog("Morv_resource_mgr started, pid = ", 1, 1000));
  std::string log = m.log();
  size_t at = log.find("Morv_resource_mgr started, pid = ");
  pid_t rm = atoi(log.c_str() + at + strlen("Morv_resource_mgr started, pid = "));
  ASSERT_GT(rm, 1);
  ASSERT_EQ(0, kill(rm, SIGKILL));
  ASSERT_TRUE(m.waitLog("Morv_resource_mgr started, pid = ", 2, 20000));
  EXPECT_TRUE(m.waitLog("RESD_NOTIFY: the resource manager on n1 serves.", 2, 20000)) << m.log();
  EXPECT_TRUE(m.mails().empty());  // a SIGKILL is no obituary
  m.signal(SIGTERM);
  EXPECT_EQ(0, m.waitExit(30000));
}

// Sends an empty 193 from 'from' to the master; true when it was written.
bool sendNotice(const std::string& from, const MasterHarness& m) {
  int fd = connectFrom(from, m.address(), m.port());
  if (fd < 0) return false;
  bool ok;
  {
    MvStream s(fd, NetRecordStream::SocketStream);
    ok = fwork::writeHeader(s, makeRouteFlag(MV_XactResd, MV_XactMaster, RESDnotifyCmd)) && s.endofrecord(TRUE);
  }
  return ok;
}

TEST(MasterResmgrTest, NoticeOnlyFromTheMastersOwnMachine) {
  if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
  MasterHarness m(MORV_MASTER_BINARY, MORV_MASTER_STANDINS);
  std::string other = m.address().substr(0, m.address().rfind('.')) + ".200";
  m.configure("   startd_runs_here = false\n", "", "n2: type = machine\n   address = " + other + "\n");
  ASSERT_TRUE(m.start({"-f"}));
  ASSERT_TRUE(m.waitLog("Serving on port", 1, 10000));
  ASSERT_TRUE(sendNotice(other, m));
  EXPECT_TRUE(m.waitLog("RESD_NOTIFY: refused a notice from n2, which is not this master's machine.", 1, 10000))
      << m.log();
  ASSERT_TRUE(sendNotice(m.address(), m));
  EXPECT_TRUE(m.waitLog("RESD_NOTIFY: the resource manager on n1 serves.", 1, 10000)) << m.log();
  // A host outside the configuration is refused before any transaction.
  std::string stranger = m.address().substr(0, m.address().rfind('.')) + ".202";
  sendNotice(stranger, m);
  ASSERT_TRUE(sendNotice(m.address(), m));
  EXPECT_TRUE(m.waitLog("RESD_NOTIFY: the resource manager on n1 serves.", 2, 10000));
  EXPECT_EQ(0, m.logCount("RESD_NOTIFY: refused a notice from " + stranger));
  EXPECT_EQ(1, m.logCount("RESD_NOTIFY: refused"));
  m.signal(SIGTERM);
  EXPECT_EQ(0, m.waitExit(30000));
}

}  // namespace
