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

#include "testing/eventually.h"
#include "testing/master/master_harness.h"

namespace {

// The bound of a wait for what a daemon does: generous, for a loaded
// machine; a wait still ends as soon as its condition holds.
const int kWait = 30000;

class MasterStartupTest : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp keeps the test body from running, so the tests need no root check of their
  // own. TearDown still runs after a skip, with nothing started, which is why each of its steps is
  // guarded.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
  }
  void TearDown() override {
    if (listener >= 0) close(listener);
    // Also reached when a failed ASSERT has left the test body early with the master still
    // running.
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
    // Kept in the fixture rather than closed here: the port has to stay busy for as long as the
    // master under test looks at it.
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    // The zeroed sin_port makes bind() take a free port of the kernel's choice, so no fixed number
    // can collide with another program.
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    inet_pton(AF_INET, m.address().c_str(), &a.sin_addr);
    // 0 is never a port that was really bound, so it serves as the failure value; the caller
    // asserts that the result is above 0.
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0) return 0;
    socklen_t len = sizeof a;
    // Reads back the port the kernel chose. It arrives in network byte order, hence the ntohs()
    // below.
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  MasterHarness m{MORV_MASTER_BINARY, MORV_MASTER_STANDINS};
  // -1 when the test listens nowhere. 0 is a valid descriptor, so the guard in TearDown is >= 0.
  int listener = -1;
  // Pid of a master that left the foreground, or -1. A test sets it as soon as it knows the pid
  // and puts back -1 after waiting for the shutdown, so that TearDown does not signal a number the
  // kernel may have given to another process.
  pid_t detached = -1;
};

TEST_F(MasterStartupTest, BannerOnTheTerminal) {
  m.configure("   startd_runs_here = false\n");
  ASSERT_TRUE(m.start({"-f"}));
  ASSERT_TRUE(m.waitStarts("Morv_resource_mgr", 1, kWait));
  std::string t = m.terminal();
  // Position 0, not merely found: the version line has to be the first thing on the terminal.
  EXPECT_EQ(0u, t.find("Morv_master      "));
  EXPECT_NE(std::string::npos, t.find("ResourceManager = n1\n"));
}

TEST_F(MasterStartupTest, QuietStartPrintsNoBanner) {
  m.configure("   startd_runs_here = false\n");
  ASSERT_TRUE(m.start({"-f", "-q"}));
  // The wait gives the next check its meaning: once a daemon has started, the point where the
  // report would have been printed is past.
  ASSERT_TRUE(m.waitStarts("Morv_resource_mgr", 1, kWait));
  EXPECT_EQ(std::string::npos, m.terminal().find("ResourceManager ="));
}

TEST_F(MasterStartupTest, BusyDaemonPortsAreListedAndTheMasterExitsOne) {
  int port = listenSomewhere();
  ASSERT_GT(port, 0);
  // Both daemons get the same busy port, so a single listener has to produce two lines in the
  // list, one for each daemon.
  m.configure("   startd_runs_here = false\n",
              "SCHEDD_STREAM_PORT = " + std::to_string(port) + "\nRESOURCE_MGR_STREAM_PORT = " + std::to_string(port) +
                  "\n");
  ASSERT_TRUE(m.start({"-f"}));
  // The terminal is read only after the exit, when the whole message has been written.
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
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the master starts.
    if (c.scheduler != nullptr) std::ofstream(h.dir() + "/scheduler.vrmf") << c.scheduler;
    std::ofstream(h.dir() + "/resmgr.vrmf") << c.resmgr;
    ASSERT_TRUE(h.start({"-f"}));
    if (c.starts) {
      EXPECT_TRUE(h.waitStarts("Morv_resource_mgr", 1, kWait));
      h.signal(SIGTERM);
      EXPECT_EQ(0, h.waitExit(30000)) << h.log() << h.terminal();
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

// Three masters: -E with a resource manager command directory, -V to show the central manager that
// -E leaves out, and -E with a directory that does not exist.
TEST_F(MasterStartupTest, VersionListings) {
  std::string resmgr_bin = m.dir() + "/resmgr_bin";
  mkdir(resmgr_bin.c_str(), 0755);
  // One command of the resource manager package, a copy of a stand-in.
  std::string mvrstatus = resmgr_bin + "/mvrstatus";
  // The script prints its first argument, so finding "mvrstatus version -v" below proves both that
  // the master ran the command and that it passed -v.
  std::ofstream(mvrstatus) << "#!/bin/sh\necho \"mvrstatus version $1\"\n";
  // A file made by ofstream has no execute permission; without this the master could not run the
  // script.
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
  // A version listing ends with status 0 without having started the daemon.
  EXPECT_TRUE(m.starts("Morv_resource_mgr").empty());

  MasterHarness v(MORV_MASTER_BINARY, MORV_MASTER_STANDINS);
  v.configure("   startd_runs_here = false\n");
  ASSERT_TRUE(v.start({"-f", "-V"}));
  EXPECT_EQ(0, v.waitExit(30000));
  // The counterpart of the -E check above: the same text does appear with -V, so its absence there
  // is not just a matter of spelling.
  EXPECT_NE(std::string::npos, v.terminal().find("Morv_CM          stand-in"));

  MasterHarness missing(MORV_MASTER_BINARY, MORV_MASTER_STANDINS);
  // The directory "none" is never created, which makes the listing end with status 1 instead of 0.
  missing.configure("   startd_runs_here = false\n", "RESOURCE_MGR_BIN = " + missing.dir() + "/none\n");
  ASSERT_TRUE(missing.start({"-f", "-E"}));
  EXPECT_EQ(1, missing.waitExit(30000));
  EXPECT_NE(std::string::npos, missing.terminal().find("/none does not exist; version option cannot complete."));
}

TEST_F(MasterStartupTest, CommandLineErrorsAndTheVersionLine) {
  m.configure("");
  // The third row uses only options that the usage line itself lists, so it is their combination
  // that is refused, not an unknown letter. The last row is the one that succeeds: -v prints the
  // version and ends with 0.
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
    // Names the case by its second argument, so each row needs at least two.
    SCOPED_TRACE(c.args[1]);
    MasterHarness h(MORV_MASTER_BINARY, MORV_MASTER_STANDINS);
    h.configure("");
    ASSERT_TRUE(h.start(c.args));
    EXPECT_EQ(c.status, h.waitExit(30000));
    EXPECT_NE(std::string::npos, h.terminal().find(c.text)) << h.terminal();
    // Nothing of the configuration is read: no report, no daemon.
    EXPECT_EQ(std::string::npos, h.terminal().find("ResourceManager = ")) << h.terminal();
    EXPECT_TRUE(h.starts("Morv_resource_mgr").empty());
  }
}

// Without -f the starting command returns the detached master's outcome:
// 0 once it serves, non-zero with the reason when it could not start.
TEST_F(MasterStartupTest, StartingCommandReturnsTheRealOutcome) {
  m.configure("   startd_runs_here = false\n");
  // With no arguments there is no -f: the process the harness started is the starting command, and
  // the status waited for next is that command's, not the detached master's.
  ASSERT_TRUE(m.start({}));
  EXPECT_EQ(0, m.waitExit(30000));
  ASSERT_TRUE(m.waitLog("Serving on port", 1, kWait));
  ASSERT_TRUE(m.waitStarts("Morv_resource_mgr", 1, kWait));
  // The detached master runs on; find it through its child's parent.
  pid_t rm = m.starts("Morv_resource_mgr")[0];
  // The line reads "pid (name) state ppid ...". The parent of a daemon is the master that forked
  // it.
  std::ifstream stat("/proc/" + std::to_string(rm) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Searches from the end because the name in parentheses may itself contain a ')'.
  size_t paren = s.rfind(')');
  ASSERT_NE(std::string::npos, paren);
  // From the ')' come a blank, the state letter and another blank, so the parent's pid begins 4
  // characters on. In "812 (x) S 790 812" that is the 7, and atoi stops at the next blank, giving
  // 790.
  detached = atoi(s.substr(paren + 4).c_str());
  // A parent of 1 would mean that the master had already gone and init had adopted the daemon.
  ASSERT_GT(detached, 1);
  kill(detached, SIGTERM);
  // The detached master is no child of this process and cannot be waited for, so its end is read
  // from the log.
  EXPECT_TRUE(m.waitLog("Shutting down (status 0)", 1, 30000));
  detached = -1;

  // In the first two rows the keyword is present but has no value, which is to be reported like a
  // missing one.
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
    // Started without -f again: the failure arises in the detached master, yet status and reason
    // have to reach the starting command and its terminal.
    ASSERT_TRUE(h.start({}));
    EXPECT_EQ(1, h.waitExit(30000));
    EXPECT_NE(std::string::npos, h.terminal().find(c.reason)) << h.terminal();
    EXPECT_TRUE(h.starts("Morv_resource_mgr").empty());
  }
}

// Every check of the parameter step stops the master before any daemon
// starts, with status 1 and the reason on the terminal.
TEST_F(MasterStartupTest, ParameterChecksStopTheStart) {
  // A null env, user or machine leaves the harness's setting alone; any other value is passed on.
  // Each row spoils one thing only, so the reason found belongs to that check.
  const struct {
    const char* what;
    std::string globals;
    const char* env;  // NAME=value for the master, or null
    const char* user;
    const char* machine;
    const char* reason;
  } cases[] = {
      {"MALLOCTYPE", "", "MALLOCTYPE=debug", nullptr, nullptr,
       "Morvane daemons cannot be run with environment variable MALLOCTYPE set."},
      {"large pages", "", "LDR_CNTRL=LARGE_PAGE_DATA=Y", nullptr, nullptr,
       "Morvane daemons cannot be run with large pages enabled."},
      {"security", "SEC_ENABLEMENT = TRELVO\n", nullptr, nullptr, nullptr,
       "2512-047 Version 2.3.4.0 of Morvane for Linux does not support TRELVO security."},
      {"product user", "", nullptr, "no_such_user_here", nullptr,
       "2512-712 Morvane daemons cannot be run while MorvUserid \"no_such_user_here\" is not in /etc/passwd file."},
      {"master program", "MASTER = /nonexistent/Morv_master\n", nullptr, nullptr, nullptr,
       "MASTER=/nonexistent/Morv_master: cannot execute, accessx rc = -1, errno = 2"},
      // Without a machine the port check takes every address: no port.
      {"machine list", "MACHINE_AUTHENTICATE = true\nMASTER_STREAM_PORT = 0\nMASTER_DGRAM_PORT = 0\n", nullptr,
       nullptr, "",
       "Morvane cannot continue; this host not in machine list"},
      {"no primary resource manager", "RESOURCE_MGR_LIST =\n", nullptr, nullptr, nullptr,
       "Cannot get name of Primary Resource Manager. Cannot continue."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MasterHarness h(MORV_MASTER_BINARY, MORV_MASTER_STANDINS);
    if (c.user != nullptr) h.setProductUser(c.user);
    if (c.machine != nullptr) h.setMachine(c.machine);
    h.configure("   startd_runs_here = false\n", c.globals);
    std::string name, value;
    if (c.env != nullptr) {
      std::string e = c.env;
      // Splits at the first '=' only: "LDR_CNTRL=LARGE_PAGE_DATA=Y" gives the name LDR_CNTRL and
      // the value "LARGE_PAGE_DATA=Y".
      name = e.substr(0, e.find('='));
      value = e.substr(e.find('=') + 1);
      // Set in the test's own environment, from which the master inherits it.
      setenv(name.c_str(), value.c_str(), 1);
    }
    ASSERT_TRUE(h.start({"-f"}));
    // The running master keeps its own copy; removing the variable here keeps it from reaching the
    // masters of the following rows.
    if (c.env != nullptr) unsetenv(name.c_str());
    EXPECT_EQ(1, h.waitExit(30000));
    // Terminal and log are joined because the reason is accepted in either.
    std::string said = h.terminal() + h.log();
    EXPECT_NE(std::string::npos, said.find(c.reason)) << said;
    EXPECT_TRUE(h.starts("Morv_resource_mgr").empty());
    EXPECT_TRUE(h.starts("Morv_CM").empty());
  }
}

TEST_F(MasterStartupTest, CommunicationDirectoryNotOpenToAllIsMailedAndStops) {
  m.configure("   startd_runs_here = false\n");
  // 0755 takes write permission from everyone but the owner, which is what the mail has to
  // complain about.
  chmod((m.dir() + "/comm").c_str(), 0755);
  ASSERT_TRUE(m.start({"-f"}));
  EXPECT_EQ(1, m.waitExit(30000));
  // The mail is waited for separately, as its delivery need not be finished when the master has
  // exited.
  ASSERT_TRUE(m.waitMails(1, kWait));
  std::string mail = m.mails()[0];
  EXPECT_NE(std::string::npos, mail.find("Access is not permitted for all users to the communication directory " +
                                         m.dir() + "/comm specified by the COMM configuration keyword."));
  EXPECT_NE(std::string::npos, mail.find("The \"COMM\" keyword in the configuration file must be changed on n1"));
  EXPECT_TRUE(m.starts("Morv_resource_mgr").empty());
}

TEST_F(MasterStartupTest, ListenerThatCannotOpenStopsTheMaster) {
  // The datagram port is taken; the report checks stream ports only.
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  // The number of the master's own port, but for UDP. TCP and UDP ports are separate, so the
  // stream port of that number stays free and the start gets as far as opening the listeners.
  a.sin_port = htons(static_cast<uint16_t>(m.port()));
  inet_pton(AF_INET, m.address().c_str(), &a.sin_addr);
  // If this bind failed, the port would not be held by the test and the master's failure would
  // prove nothing.
  ASSERT_EQ(0, bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a));
  m.configure("   startd_runs_here = false\n");
  ASSERT_TRUE(m.start({"-f"}));
  EXPECT_EQ(1, m.waitExit(30000)) << m.log() << m.terminal();
  EXPECT_NE(std::string::npos, m.log().find("could not be opened; Morvane will be terminated."));
  EXPECT_TRUE(m.starts("Morv_resource_mgr").empty());
  close(u);
}

// With MV_ENABLE_TCP_REUSE=yes the kernel's TIME_WAIT recycling is on
// while the daemons stop, and off again at the end.
TEST_F(MasterStartupTest, TcpReuseToggleAroundTheShutdown) {
  // A plain file stands in for the kernel's setting, so the test neither needs nor changes the
  // real one.
  std::string toggle = m.dir() + "/tcp_tw_recycle";
  std::ofstream(toggle) << "0\n";
  // Holds the shutdown open: the daemon survives SIGTERM until the stop wait of 2 seconds is over,
  // and that is the time in which the "1" can be read. A daemon that ended at once could let the
  // master write the "0" first.
  m.setDo("Morv_resource_mgr", {"ignore-term"});
  m.configure("   startd_runs_here = false\n", "TCP_TW_RECYCLE_FILE = " + toggle + "\nMASTER_STOP_WAIT = 2\n");
  setenv("MV_ENABLE_TCP_REUSE", "Yes", 1);
  ASSERT_TRUE(m.start({"-f"}));
  unsetenv("MV_ENABLE_TCP_REUSE");
  ASSERT_TRUE(m.waitStarts("Morv_resource_mgr", 1, kWait));
  m.signal(SIGTERM);
  // Once the daemon has seen SIGTERM the master is in the middle of stopping, so the toggle must
  // already be on.
  ASSERT_TRUE(m.waitSignal("Morv_resource_mgr", m.starts("Morv_resource_mgr")[0], "TERM", kWait));
  // Opens the file anew at each call, because the master rewrites it between the two reads.
  auto read = [&] {
    std::ifstream in(toggle);
    std::string l;
    std::getline(in, l);
    return l;
  };
  EXPECT_EQ("1", read());  // while the resource manager ignores SIGTERM
  EXPECT_EQ(0, m.waitExit(30000));
  EXPECT_EQ("0", read());

  // Without the variable the setting is never touched.
  MasterHarness h(MORV_MASTER_BINARY, MORV_MASTER_STANDINS);
  std::string other = h.dir() + "/tcp_tw_recycle";
  std::ofstream(other) << "0\n";
  h.setDo("Morv_resource_mgr", {"ignore-term"});
  // The toggle file is configured here as well, so the variable is the only thing that decides
  // whether it is used.
  h.configure("   startd_runs_here = false\n", "TCP_TW_RECYCLE_FILE = " + other + "\nMASTER_STOP_WAIT = 1\n");
  ASSERT_TRUE(h.start({"-f"}));
  ASSERT_TRUE(h.waitStarts("Morv_resource_mgr", 1, kWait));
  h.signal(SIGTERM);
  ASSERT_TRUE(h.waitSignal("Morv_resource_mgr", h.starts("Morv_resource_mgr")[0], "TERM", kWait));
  std::ifstream in(other);
  std::string l;
  std::getline(in, l);
  // Read at the same moment as the "1" above, while the daemon is still ignoring SIGTERM; after
  // the exit a "0" would not tell an untouched file from one that was set back.
  EXPECT_EQ("0", l);
  EXPECT_EQ(0, h.waitExit(30000));
}

// -c checks the configuration and ends: 0 when it is good, 1 when the
// check found problems (each listed); no daemon is started either way.
TEST_F(MasterStartupTest, ConfigurationCheck) {
  const struct {
    const char* what;
    std::string globals;
    int status;
  } cases[] = {
      {"good", "", 0},
      {"unknown keyword", "NO_SUCH_KEYWORD = 1\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MasterHarness h(MORV_MASTER_BINARY, MORV_MASTER_STANDINS);
    h.configure("   startd_runs_here = false\n", c.globals);
    ASSERT_TRUE(h.start({"-f", "-c"}));
    EXPECT_EQ(c.status, h.waitExit(30000)) << h.terminal();
    // Only the failing row has a text to look for, and it is that row's keyword; another failing
    // row would need a text of its own.
    if (c.status != 0) {
      EXPECT_NE(std::string::npos, h.terminal().find("NO_SUCH_KEYWORD")) << h.terminal();
    }
    EXPECT_TRUE(h.starts("Morv_resource_mgr").empty());
  }
}

TEST_F(MasterStartupTest, TerminalLogWithMinusT) {
  m.configure("   startd_runs_here = false\n");
  ASSERT_TRUE(m.start({"-f", "-t"}));
  ASSERT_TRUE(m.waitStarts("Morv_resource_mgr", 1, kWait));
  // The log stays on the terminal; no log file is written.
  EXPECT_TRUE(eventually([&] { return m.terminal().find("Morv_resource_mgr started, pid = ") != std::string::npos; }))
      << m.terminal();
  // Checked after a log line has shown up on the terminal, so the log is empty because it went
  // elsewhere and not because nothing had been logged yet.
  EXPECT_EQ("", m.log());
}

// Only a first argument beginning with "-f" keeps the master in the
// foreground: "-q -f" detaches, and the starting command returns once the
// master serves.
TEST_F(MasterStartupTest, MinusFLaterOnTheLineStillDetaches) {
  m.configure("   startd_runs_here = false\n");
  ASSERT_TRUE(m.start({"-q", "-f"}));
  // This is the exit of the starting command; the master itself runs on.
  EXPECT_EQ(0, m.waitExit(30000));
  ASSERT_TRUE(m.waitStarts("Morv_resource_mgr", 1, kWait));
  pid_t rm = m.starts("Morv_resource_mgr")[0];
  std::ifstream stat("/proc/" + std::to_string(rm) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The daemon's parent is found as in StartingCommandReturnsTheRealOutcome: the pid 4 characters
  // after the last ')'.
  size_t paren = s.rfind(')');
  ASSERT_NE(std::string::npos, paren);
  detached = atoi(s.substr(paren + 4).c_str());
  ASSERT_GT(detached, 1);
  // Shows that the master has outlived the command that started it, so it really did detach
  // although -f was given.
  EXPECT_TRUE(MasterHarness::alive(detached));
  kill(detached, SIGTERM);
  EXPECT_TRUE(m.waitLog("Shutting down (status 0)", 1, 30000));
  detached = -1;
}

TEST_F(MasterStartupTest, NotStartingDaemonsWithMinusN) {
  m.configure("   startd_runs_here = false\n");
  ASSERT_TRUE(m.start({"-f", "-n"}));
  // Waits for the second of these messages before looking at the starts; empty lists read earlier
  // could just mean that the master had not got that far. The master stays up with -n, and
  // TearDown stops it.
  ASSERT_TRUE(m.waitLog("because the -n option was specified.", 2, kWait));
  EXPECT_TRUE(m.starts("Morv_resource_mgr").empty());
  EXPECT_TRUE(m.starts("Morv_CM").empty());
}

}  // namespace
