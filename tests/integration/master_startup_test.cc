// The master's start: the report on the terminal, the version listings,
// and what the starting command returns.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "testing/master/master_harness.h"

namespace {

class MasterStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
  }
  void TearDown() override {
    if (listener >= 0) close(listener);
    if (m.pid() > 0) {
      m.signal(SIGTERM);
      m.waitExit(30000);
    }
    // A detached master is not our child: stop it through its log's pid.
    if (detached > 0) {
      kill(detached, SIGTERM);
    }
  }
  // Listens on a free port of the test's address; returns the port.
  int listenSomewhere() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    inet_pton(AF_INET, m.address().c_str(), &a.sin_addr);
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0) return 0;
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  MasterHarness m{MORV_MASTER_BINARY, MORV_MASTER_STANDINS};
  int listener = -1;
  pid_t detached = -1;
};

TEST_F(MasterStartupTest, BannerOnTheTerminal) {
  m.configure("   startd_runs_here = false\n");
  ASSERT_TRUE(m.start({"-f"}));
  ASSERT_TRUE(m.waitStarts("Morv_resource_mgr", 1, 10000));
  std::string t = m.terminal();
  EXPECT_EQ(0u, t.find("Morv_master      "));
  EXPECT_NE(std::string::npos, t.find("ResourceManager = n1\n"));
}

TEST_F(MasterStartupTest, QuietStartPrintsNoBanner) {
  m.configure("   startd_runs_here = false\n");
  ASSERT_TRUE(m.start({"-f", "-q"}));
  ASSERT_TRUE(m.waitStarts("Morv_resource_mgr", 1, 10000));
  EXPECT_EQ(std::string::npos, m.terminal().find("ResourceManager ="));
}

TEST_F(MasterStartupTest, BusyDaemonPortsAreListedAndTheMasterExitsOne) {
  int port = listenSomewhere();
  ASSERT_GT(port, 0);
  m.configure("   startd_runs_here = false\n",
              "SCHEDD_STREAM_PORT = " + std::to_string(port) + "\nRESOURCE_MGR_STREAM_PORT = " + std::to_string(port) +
                  "\n");
  ASSERT_TRUE(m.start({"-f"}));
  EXPECT_EQ(1, m.waitExit(30000));
  std::string t = m.terminal();
  EXPECT_NE(std::string::npos,
            t.find("Morvane daemons are already running on this machine or the ports they require are already in "
                   "use.\nThe following daemons must be killed, or the corresponding ports made available, before "
                   "startup can continue:\n\tMorv_schedd, port " +
                   std::to_string(port) + "\n\tMorv_resource_mgr, port " + std::to_string(port) +
                   "\nMorvane not started.\n"))
      << t;
  EXPECT_TRUE(m.starts("Morv_resource_mgr").empty());
}

TEST_F(MasterStartupTest, VersionFiles) {
  const struct {
    const char* what;
    const char* scheduler;
    const char* resmgr;
    bool starts;
  } cases[] = {
      {"same versions", "2.3.4.0\n", "2.3.4.0\n", true},
      {"different versions", "2.3.4.0\n", "2.3.5.0\n", false},
      {"a missing file", nullptr, "2.3.5.0\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MasterHarness h(MORV_MASTER_BINARY, MORV_MASTER_STANDINS);
    h.configure("   startd_runs_here = false\n");
    if (c.scheduler != nullptr) std::ofstream(h.dir() + "/scheduler.vrmf") << c.scheduler;
    std::ofstream(h.dir() + "/resmgr.vrmf") << c.resmgr;
    ASSERT_TRUE(h.start({"-f"}));
    if (c.starts) {
      EXPECT_TRUE(h.waitStarts("Morv_resource_mgr", 1, 10000));
      h.signal(SIGTERM);
      EXPECT_EQ(0, h.waitExit(30000));
    } else {
      EXPECT_EQ(1, h.waitExit(30000));
      EXPECT_NE(std::string::npos,
                h.terminal().find("Morvane cannot start because different versions of the scheduler and resource "
                                  "manager are installed on this machine:\n\tScheduler version = 2.3.4.0\tResource "
                                  "manager version = 2.3.5.0"));
      for (const char* d : {"Morv_CM", "Morv_resource_mgr"}) EXPECT_TRUE(h.starts(d).empty()) << d;
    }
  }
}

TEST_F(MasterStartupTest, VersionListings) {
  std::string resmgr_bin = m.dir() + "/resmgr_bin";
  mkdir(resmgr_bin.c_str(), 0755);
  // One command of the resource manager package, a copy of a stand-in.
  std::string mvrstatus = resmgr_bin + "/mvrstatus";
  std::ofstream(mvrstatus) << "#!/bin/sh\necho \"mvrstatus version $1\"\n";
  chmod(mvrstatus.c_str(), 0755);
  m.configure("   startd_runs_here = false\n", "RESOURCE_MGR_BIN = " + resmgr_bin + "\n");
  ASSERT_TRUE(m.start({"-f", "-E"}));
  EXPECT_EQ(0, m.waitExit(30000));
  std::string t = m.terminal();
  EXPECT_NE(std::string::npos, t.find("***********************************************\nn1\nMorv_master")) << t;
  EXPECT_NE(std::string::npos, t.find("Morv_resource_mgr stand-in"));
  EXPECT_NE(std::string::npos, t.find("Morv_schedd      stand-in"));
  EXPECT_NE(std::string::npos, t.find("mvrstatus version -v"));
  EXPECT_EQ(std::string::npos, t.find("Morv_CM          stand-in"));  // -E leaves out the central manager
  EXPECT_TRUE(m.starts("Morv_resource_mgr").empty());

  MasterHarness v(MORV_MASTER_BINARY, MORV_MASTER_STANDINS);
  v.configure("   startd_runs_here = false\n");
  ASSERT_TRUE(v.start({"-f", "-V"}));
  EXPECT_EQ(0, v.waitExit(30000));
  EXPECT_NE(std::string::npos, v.terminal().find("Morv_CM          stand-in"));

  MasterHarness missing(MORV_MASTER_BINARY, MORV_MASTER_STANDINS);
  missing.configure("   startd_runs_here = false\n", "RESOURCE_MGR_BIN = " + missing.dir() + "/none\n");
  ASSERT_TRUE(missing.start({"-f", "-E"}));
  EXPECT_EQ(1, missing.waitExit(30000));
  EXPECT_NE(std::string::npos, missing.terminal().find("/none does not exist; version option cannot complete."));
}

TEST_F(MasterStartupTest, CommandLineErrorsAndTheVersionLine) {
  m.configure("");
  const struct {
    std::vector<std::string> args;
    int status;
    const char* text;
  } cases[] = {
      {{"-f", "-x"}, 1, "Usage: Morv_master [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n"},
      {{"-f", "nodash"}, 1, "Usage: Morv_master"},
      {{"-f", "-n", "-t", "-d", "-q", "-V"}, 1, "Usage: Morv_master"},
      {{"-f", "-v"}, 0, "Morv_master      2.3.4.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    MasterHarness h(MORV_MASTER_BINARY, MORV_MASTER_STANDINS);
    h.configure("");
    ASSERT_TRUE(h.start(c.args));
    EXPECT_EQ(c.status, h.waitExit(30000));
    EXPECT_NE(std::string::npos, h.terminal().find(c.text)) << h.terminal();
    EXPECT_TRUE(h.starts("Morv_startd").empty());
  }
}

// Without -f the starting command returns the detached master's outcome:
// 0 once it serves, non-zero with the reason when it could not start.
TEST_F(MasterStartupTest, StartingCommandReturnsTheRealOutcome) {
  m.configure("   startd_runs_here = false\n");
  ASSERT_TRUE(m.start({}));
  EXPECT_EQ(0, m.waitExit(30000));
  ASSERT_TRUE(m.waitLog("Serving on port", 1, 10000));
  ASSERT_TRUE(m.waitStarts("Morv_resource_mgr", 1, 10000));
  // The detached master runs on; find it through its child's parent.
  pid_t rm = m.starts("Morv_resource_mgr")[0];
  std::ifstream stat("/proc/" + std::to_string(rm) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = s.rfind(')');
  ASSERT_NE(std::string::npos, paren);
  detached = atoi(s.substr(paren + 4).c_str());
  ASSERT_GT(detached, 1);
  kill(detached, SIGTERM);
  EXPECT_TRUE(m.waitLog("Shutting down (status 0)", 1, 30000));
  detached = -1;

  const struct {
    const char* what;
    std::string globals;
    const char* reason;
  } cases[] = {
      {"no administrators", "MORV_ADMIN =\n", "MORV_ADMIN not specified in config file"},
      {"no master log", "MASTER_LOG =\n", "MASTER_LOG not specified in config file."},
      {"START_DAEMONS false", "START_DAEMONS = false\n", "START_DAEMONS flag was set to False."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MasterHarness h(MORV_MASTER_BINARY, MORV_MASTER_STANDINS);
    h.configure("   startd_runs_here = false\n", c.globals);
    ASSERT_TRUE(h.start({}));
    EXPECT_EQ(1, h.waitExit(30000));
    EXPECT_NE(std::string::npos, h.terminal().find(c.reason)) << h.terminal();
    EXPECT_TRUE(h.starts("Morv_resource_mgr").empty());
  }
}

TEST_F(MasterStartupTest, NotStartingDaemonsWithMinusN) {
  m.configure("   startd_runs_here = false\n");
  ASSERT_TRUE(m.start({"-f", "-n"}));
  ASSERT_TRUE(m.waitLog("because the -n option was specified.", 2, 10000));
  EXPECT_TRUE(m.starts("Morv_resource_mgr").empty());
  EXPECT_TRUE(m.starts("Morv_CM").empty());
}

}  // namespace
