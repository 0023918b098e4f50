// A manager change told to the cluster by the real master of the manager's
// machine: ten recording stand-in masters in two regions, with protocol
// versions 219, 225 and 231, and two of them unreachable. Each change
// reaches exactly the masters it must (the version gates of the resource
// manager hosts and of each region decide who is told directly), and every
// wait ends: unreachable masters are dropped after their retry.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/fwork/all_commands.h"
#include "lib/fwork/route_flag.h"
#include "lib/sdo/mv_stream.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "testing/failover/recording_masters.h"
#include "testing/master/master_harness.h"

namespace {

// The bound of a wait for what a daemon does: generous, for a loaded
// machine; a wait still ends as soon as its condition holds.
const int kWait = 30000;

// The master runs for m02: primary of both manager lists, in region east.
//   CENTRAL_MANAGER_LIST = m02 m00, RESOURCE_MGR_LIST = m02 m03
//   east: m00 m01 m02 m04 m05 m06, region managers m04 m05
//   west: m03 m07 m08 m09 m10, region managers m07 m08
const char* const kEast[] = {"m00", "m01", "m02", "m04", "m05", "m06"};

struct Case {
  const char* what;
  int number;  // the announcement: CMnotifyCmd or RESDnotifyCmd
  int m03_version;
  std::vector<std::string> told;  // every master queued a notice ("Notifying" lines), sorted
  std::vector<std::string> unreachable;
  bool through_regions;  // one task per region ran
};

class MasterNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
  }
  void TearDown() override {
    if (master && master->pid() > 0) {
      master->signal(SIGTERM);
      master->waitExit(30000);
    }
  }

  std::string address(int i) const {
    unsigned p = static_cast<unsigned>(getpid());
    return "127.94." + std::to_string((p >> 8) & 255) + "." + std::to_string(((p & 255) % 16) * 12 + 10 + i);
  }

  // Starts the master of m02 on the ten machines' configuration.
  void startMaster() {
    std::string stanzas;
    for (int i = 0; i <= 10; ++i) {
      char name[8];
      snprintf(name, sizeof name, "m%02d", i);
      bool east = std::find_if(std::begin(kEast), std::end(kEast), [&](const char* e) { return std::string(e) == name; }) !=
                  std::end(kEast);
      stanzas += std::string(name) + ": type = machine\n   address = " + address(i) + "\n   region = " +
                 (east ? "east" : "west") + "\n   startd_runs_here = false\n   schedd_runs_here = false\n";
    }
    stanzas += "east: type = region\n   region_mgr_list = m04 m05\n";
    stanzas += "west: type = region\n   region_mgr_list = m07 m08\n";
    master.reset(new MasterHarness(MORV_MASTER_BINARY, MORV_MASTER_STANDINS));
    const int port = master->port();
    master->setAddress(address(2), port);
    master->setMachine("m02");
    master->setMachineStanzas(stanzas);
    master->configure("", "CENTRAL_MANAGER_LIST = m02 m00\nRESOURCE_MGR_LIST = m02 m03\n"
                          "FAILOVER_NOTIFY_WAIT = 120\n");
    ASSERT_TRUE(master->start({"-f"}));
    ASSERT_TRUE(master->waitLog("Serving on port", 1, kWait)) << master->log();
  }

  void run(const Case& c) {
    const int port = master->port();
    RecordingMasters standins;
    for (int i = 0; i <= 10; ++i) {
      char name[8];
      snprintf(name, sizeof name, "m%02d", i);
      if (i == 2 || std::count(c.unreachable.begin(), c.unreachable.end(), name) > 0) continue;
      ASSERT_TRUE(standins.add(name, address(i), port)) << name;
    }
    standins.start();
    // Each stand-in's master has spoken to this one with its version.
    const std::map<std::string, int> versions = {{"m03", c.m03_version}, {"m04", 219}, {"m05", 225},
                                                 {"m07", 231}, {"m08", 225}, {"m09", 219}};
    for (const auto& v : versions) {
      int i = std::stoi(v.first.substr(1));
      ASSERT_TRUE(RecordingMasters::tellVersion(address(i), address(2), port, v.second)) << v.first;
    }
    // The local manager daemon announces itself.
    ASSERT_TRUE(announce(c.number, port));
    const bool cm = c.number == CMnotifyCmd;
    ASSERT_TRUE(master->waitLog(cm ? "sendCMnotifications end" : "sendRESDnotifications end", 1, 60000))
        << master->log();
    // The region tasks (both regions when the change goes through them).
    if (c.through_regions) {
      ASSERT_TRUE(master->waitLog(" done, oldest region manager version", 2, 60000)) << master->log();
    }
    EXPECT_EQ(0, master->logCount("timed out")) << master->log();

    // Queued: the "Notifying" lines of the log.
    std::vector<std::string> queued;
    std::istringstream lines(master->log());
    std::string line;
    while (std::getline(lines, line)) {
      size_t at = line.find("Notifying m");
      if (at == std::string::npos) continue;
      queued.push_back(line.substr(at + 10, 3));
    }
    std::sort(queued.begin(), queued.end());
    EXPECT_EQ(c.told, queued);

    // Delivered: the reachable ones, each once, with the manager's name.
    std::vector<std::string> expect;
    for (const std::string& t : c.told) {
      if (std::count(c.unreachable.begin(), c.unreachable.end(), t) == 0) expect.push_back(t);
    }
    ASSERT_TRUE(standins.waitCount(expect.size(), 30000));
    std::vector<std::string> got;
    for (const MasterRecord& r : standins.records()) {
      if (r.number != c.number) continue;
      EXPECT_EQ("m02", r.name) << r.machine;
      got.push_back(r.machine);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(expect, got);
    standins.stop();
  }

  // The empty record of a manager daemon on the master's own machine.
  bool announce(int number, int port) { return send(2, number, port, nullptr); }

  // A notice from machine 'from': empty, or carrying 'name'.
  bool send(int from, int number, int port, const char* name) {
    int fd = -1;
    {
      sockaddr_in src{}, dst{};
      src.sin_family = dst.sin_family = AF_INET;
      inet_pton(AF_INET, address(from).c_str(), &src.sin_addr);
      inet_pton(AF_INET, address(2).c_str(), &dst.sin_addr);
      dst.sin_port = htons(static_cast<uint16_t>(port));
      fd = fwork::connectPrivileged(reinterpret_cast<sockaddr*>(&dst), sizeof dst, reinterpret_cast<sockaddr*>(&src),
                                    sizeof src);
    }
    if (fd < 0) return false;
    bool ok;
    {
      MvStream s(fd, NetRecordStream::SocketStream);
      unsigned kind = name != nullptr ? MV_XactMaster : number == CMnotifyCmd ? MV_XactCM : MV_XactResd;
      ok = fwork::writeHeader(s, makeRouteFlag(kind, MV_XactMaster, number));
      if (name != nullptr) {
        string n(name);
        ok = ok && s.route(n);
      }
      ok = ok && s.endofrecord(TRUE);
    }
    close(fd);
    return ok;
  }

  std::unique_ptr<MasterHarness> master;
};

TEST_F(MasterNotifyTest, EachChangeReachesExactlyItsRecipients) {
  const Case cases[] = {
      {"resource manager: east candidates at 219 and 225, told directly; west at 231 left to its manager",
       RESDnotifyCmd, 231, {"m00", "m01", "m03", "m04", "m05", "m06", "m07", "m08"}, {"m06", "m08"}, true},
      {"central manager, the other resource manager host at 219: every machine directly", CMnotifyCmd, 219,
       {"m00", "m01", "m03", "m04", "m05", "m06", "m07", "m08", "m09", "m10"}, {"m06", "m08"}, false},
      {"central manager, the other resource manager host at 231: through the regions", CMnotifyCmd, 231,
       {"m00", "m01", "m03", "m04", "m05", "m06", "m07", "m08"}, {"m06", "m08"}, true},
      {"central manager, the other resource manager host unreachable: version unknown, through the regions",
       CMnotifyCmd, 219, {"m00", "m01", "m03", "m04", "m05", "m06", "m07", "m08"}, {"m03", "m08"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    startMaster();
    if (HasFatalFailure()) return;
    run(c);
    TearDown();
    master.reset();
    if (HasFatalFailure()) return;
  }
}

TEST_F(MasterNotifyTest, RegionManagerNoticesFromOffTheRegionListAreRefused) {
  startMaster();
  const int port = master->port();
  // m02 manages no region: its own empty 189 starts nothing.
  ASSERT_TRUE(announce(RegMgrNotifyCmd, port));
  EXPECT_TRUE(master->waitLog("BAD_REGMGR_NOTIFY: Received a bad region manager notify from local RegMgr", 1, kWait))
      << master->log();
  // East's candidate m04 naming m07, a region manager of the other region.
  ASSERT_TRUE(send(4, RegMgrNotifyCmd, port, "m07"));
  EXPECT_TRUE(master->waitLog("BAD_REGMGR_NOTIFY: Received a bad region manager notify from machine m07", 1, kWait))
      << master->log();
  EXPECT_EQ(0, master->logCount("Notifying m"));
  EXPECT_EQ(0, master->logCount("Switching region manager"));
}

}  // namespace
