// Three masters of one cluster on loopback addresses of their own, with the
// stand-in resource manager: the primary's master killed makes position 1
// take the role over within the detection bound while position 2 stays in
// stand-by; the primary back makes position 1 yield; forged heartbeats
// from a host off the list change nothing.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/fwork/all_commands.h"
#include "lib/fwork/route_flag.h"
#include "lib/sdo/mv_stream.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "testing/eventually.h"
#include "testing/master/master_harness.h"
#include "testing/standins/standin_reports.h"

namespace {

// I = 1 s, R = 3: the time-out T is 3 s.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string globals(const std::string& list) {
  return "RESOURCE_MGR_LIST = " + list +
         "\nCENTRAL_MANAGER_LIST = m0\nFAILOVER_HEARTBEAT_INTERVAL = 1\nFAILOVER_HEARTBEAT_RETRIES = 3\n";
}

class MasterFailoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
  }

  // Machines m0 to m4; masters on the first 'n'; 'list' the resource
  // manager's candidates.
  void make(int n, const std::string& list = "m0 m1 m2") {
    // Addresses no other process has: the process id's low 15 bits spread
    // over the address, five addresses each (two ids 50 apart shared
    // them when only its last 8 bits counted).
    unsigned p = static_cast<unsigned>(getpid());
    std::string prefix = "127." + std::to_string(96 + ((p >> 13) & 3)) + "." + std::to_string((p >> 5) & 255) + ".";
    std::string stanzas;
    int port = 0;
    for (int i = 0; i < 5; ++i) {
      addresses.push_back(prefix + std::to_string((p & 31) * 8 + 2 + i));
      stanzas += "m" + std::to_string(i) + ": type = machine\n   address = " + addresses.back() +
                 "\n   startd_runs_here = false\n   schedd_runs_here = false\n";
    }
    for (int i = 0; i < n; ++i) {
      masters.emplace_back(new MasterHarness(MORV_MASTER_BINARY, MORV_MASTER_STANDINS));
      if (i == 0) port = masters[0]->port();
      masters[i]->setAddress(addresses[i], port);
      masters[i]->setMachine("m" + std::to_string(i));
      masters[i]->setMachineStanzas(stanzas);
      masters[i]->configure("", globals(list));
    }
  }

  void startAll() {
    for (auto& m : masters) ASSERT_TRUE(m->start({"-f"}));
    for (auto& m : masters) ASSERT_TRUE(m->waitLog("Serving on port", 1, 10000)) << m->log();
    ASSERT_TRUE(masters[0]->waitStarts("Morv_resource_mgr", 1, 10000));
    // Position 1 has heard the primary.
    ASSERT_TRUE(masters[1]->waitLog("Received heartbeat from machine = m0", 1, 10000)) << masters[1]->log();
  }

  void TearDown() override {
    for (auto& m : masters) {
      if (m->pid() > 0) m->signal(SIGTERM);
    }
    for (auto& m : masters) {
      if (m->pid() > 0) m->waitExit(30000);
    }
  }

  std::vector<std::string> addresses;  // m0 to m4
  std::vector<std::unique_ptr<MasterHarness>> masters;
};

// Sends an empty 193 from 'from' to the master 'm'; true when written.
bool sendNotice(const std::string& from, const MasterHarness& m) {
  int fd = connectFrom(from, m.address(), m.port());
  if (fd < 0) return false;
  MvStream s(fd, NetRecordStream::SocketStream);
  return fwork::writeHeader(s, makeRouteFlag(MV_XactResd, MV_XactMaster, RESDnotifyCmd)) && s.endofrecord(TRUE);
}

TEST_F(MasterFailoverTest, PositionOneTakesOverWithinTheBound) {
  make(3);
  startAll();
  EXPECT_TRUE(masters[1]->starts("Morv_resource_mgr").empty());
  masters[0]->signal(SIGKILL);
  auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(-2, masters[0]->waitExit(5000));
  ASSERT_TRUE(masters[1]->waitLog("NOT receiving heartbeat from resource manager m0", 1, 10000)) << masters[1]->log();
  ASSERT_TRUE(masters[1]->waitStarts("Morv_resource_mgr", 1, 10000)) << masters[1]->log();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  // Detected between one and two time-outs after the last heartbeat (the
  // last one up to an interval before the kill), plus the start; the
  // margin is for a loaded test machine, not a speed goal.
  EXPECT_LT(took, 2 * 3 + 1 + 5);
  EXPECT_TRUE(masters[1]->waitLog("Alternate resource manager m1 will become an active resource manager", 1, 1000));
  EXPECT_TRUE(masters[1]->waitMails(1, 10000));
  EXPECT_EQ("m1", readAll(masters[1]->dir() + "/log/Morv_RESD"));
  EXPECT_TRUE(eventually([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polls the file, not the processor
    return readAll(masters[1]->dir() + "/log/MASTER.RAS").find("MV001004") != std::string::npos;
  }));
  // Position 2 hears the new manager and stays in stand-by. It either
  // switches its watch when m1's first heartbeat comes, or, when that
  // heartbeat came before its own check found m0 silent, moves past m0 at
  // that check.
  EXPECT_TRUE(masters[2]->waitLog("Switching resource manager to m1", 1, 10000) ||
              masters[2]->logCount("NOT receiving heartbeat from resource manager m0") >= 1)
      << masters[2]->log();
  ASSERT_TRUE(masters[2]->waitLog("Received heartbeat from machine = m1", 3, 10000));
  EXPECT_TRUE(masters[2]->starts("Morv_resource_mgr").empty()) << masters[2]->log();
  EXPECT_EQ(0, masters[2]->logCount("will become an active resource manager"));

  pid_t rm1 = masters[1]->starts("Morv_resource_mgr").at(0);
  // The new manager announces itself to its master, which tells the
  // others.
  ASSERT_TRUE(sendNotice(addresses[1], *masters[1]));
  EXPECT_TRUE(masters[2]->waitLog("RESD_NOTIFY: Received new resource manager: m1", 1, 10000)) << masters[2]->log();
  // Reconfigured while the primary is dead, position 1 keeps the role and
  // its daemon.
  masters[1]->signal(SIGHUP);
  EXPECT_TRUE(masters[1]->waitLog("The resource manager role stays active on m1", 1, 10000)) << masters[1]->log();
  EXPECT_TRUE(masters[1]->waitSignal("Morv_resource_mgr", rm1, "HUP", 10000));
  EXPECT_EQ(0, masters[1]->logCount("will return to stand-by state"));

  // The primary comes back: position 1 yields, sends the retiring notice
  // and stops its daemon.
  ASSERT_TRUE(masters[0]->start({"-f"}));
  ASSERT_TRUE(masters[1]->waitLog("Alternate resource manager m1 will return to stand-by state", 1, 15000))
      << masters[1]->log();
  EXPECT_TRUE(masters[1]->waitSignal("Morv_resource_mgr", rm1, "TERM", 10000));
  EXPECT_TRUE(masters[0]->waitLog("Received resd_retiring from machine = m1", 1, 10000)) << masters[0]->log();
  EXPECT_TRUE(masters[1]->waitMails(2, 10000));
  EXPECT_EQ(0, masters[2]->logCount("will become an active resource manager"));
}

// A datagram heartbeat (194) from 'from' to the master at 'to':'port'.
bool sendHeartbeat(const std::string& from, const std::string& to, int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  // From a privileged port, as a master running as root sends: only the
  // source address is forged.
  src.sin_port = htons(static_cast<uint16_t>(700 + getpid() % 200));
  inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
            connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
  if (ok) {
    MvStream s(fd, NetRecordStream::SocketStream);
    ok = fwork::writeHeader(s, makeRouteFlag(MV_XactMaster, MV_XactMaster, RESDheartbeatCmd)) && s.endofrecord(TRUE);
  } else {
    close(fd);
  }
  return ok;
}

TEST_F(MasterFailoverTest, ForgedHeartbeatsFromOffTheListChangeNothing) {
  make(3);
  startAll();
  // m3 is a machine of the cluster but no candidate.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sendHeartbeat(addresses[3], addresses[1], masters[1]->port()));
  EXPECT_TRUE(masters[1]->waitLog("dropped a heartbeat from m3, which is not on the resource manager list", 1, 10000))
      << masters[1]->log();
  // The primary's master dies: the forged source does not keep position 1
  // waiting.
  masters[0]->signal(SIGKILL);
  ASSERT_EQ(-2, masters[0]->waitExit(5000));
  for (int i = 0; i < 3; ++i) sendHeartbeat(addresses[3], addresses[1], masters[1]->port());
  EXPECT_TRUE(masters[1]->waitStarts("Morv_resource_mgr", 1, 12000)) << masters[1]->log();
}

TEST_F(MasterFailoverTest, DaemonKilledAloneIsRestartedWithoutFailover) {
  make(2, "m0 m1");
  startAll();
  pid_t rm = masters[0]->starts("Morv_resource_mgr").at(0);
  ASSERT_EQ(0, kill(rm, SIGKILL));
  ASSERT_TRUE(masters[0]->waitStarts("Morv_resource_mgr", 2, 15000)) << masters[0]->log();
  // Well over two time-outs of heartbeats later position 1 still waits.
  int heard = masters[1]->logCount("Received heartbeat from machine = m0");
  ASSERT_TRUE(masters[1]->waitLog("Received heartbeat from machine = m0", heard + 8, 20000));
  EXPECT_EQ(0, masters[1]->logCount("NOT receiving heartbeat"));
  EXPECT_TRUE(masters[1]->starts("Morv_resource_mgr").empty());
}

TEST_F(MasterFailoverTest, AfterAPauseLongerThanTheTimeOutOneHostStaysActive) {
  make(2, "m0 m1");
  startAll();
  // The primary's master stops answering, as in a partition, and comes
  // back after position 1 has taken over.
  masters[0]->signal(SIGSTOP);
  bool took_over = masters[1]->waitStarts("Morv_resource_mgr", 1, 15000);
  masters[0]->signal(SIGCONT);
  ASSERT_TRUE(took_over) << masters[1]->log();
  pid_t rm1 = masters[1]->starts("Morv_resource_mgr").at(0);
  ASSERT_TRUE(masters[1]->waitLog("Alternate resource manager m1 will return to stand-by state", 1, 15000))
      << masters[1]->log();
  EXPECT_TRUE(masters[1]->waitSignal("Morv_resource_mgr", rm1, "TERM", 10000));
  // The primary runs its daemon: the first one, or the one it recycled on
  // the retiring notice.
  EXPECT_TRUE(masters[0]->waitLog("Received resd_retiring from machine = m1", 1, 10000));
  EXPECT_TRUE(eventually([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return MasterHarness::alive(masters[0]->starts("Morv_resource_mgr").back());
  }));
  EXPECT_EQ(0, masters[0]->logCount("will return to stand-by state"));
}

TEST_F(MasterFailoverTest, CascadeReachesPositionThree) {
  make(4, "m0 m1 m2 m3");
  startAll();
  // Positions 0 to 2 die: position 3 watches 1 and 2 in turn, one per check.
  for (int i = 0; i < 3; ++i) masters[i]->signal(SIGKILL);
  auto killed = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(-2, masters[i]->waitExit(5000));
  ASSERT_TRUE(masters[3]->waitStarts("Morv_resource_mgr", 1, 25000)) << masters[3]->log();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  EXPECT_LT(took, 4 * 3 + 5);  // about k checks of T each, with a margin for load
  for (const char* n : {"m0", "m1", "m2"}) {
    EXPECT_EQ(1, masters[3]->logCount(std::string("NOT receiving heartbeat from resource manager ") + n)) << n;
  }
}

}  // namespace
