// mvrunproxy against a stand-in starter on the step's socket: the command
// runs as the step's user with the step's environment; the command line,
// the step identifier and a silent starter fail as they should.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "starter/query_user_env.h"
#include "testing/proxy/standin_starter.h"
#include "testing/run_program.h"
#include "testing/test_user.h"

namespace {

// Overlapping matches count too, since the search resumes one character further: "aa" is found
// twice in "aaa".
int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class RunProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/morv-runproxy-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    chmod(dir.c_str(), 0755);
    mkdir((dir + "/comm").c_str(), 0755);
    // The files form a chain: run names Morv.cfg, which names Morv_config, which names Morv_admin.
    // COMM must match the directory socketFor uses.
    std::ofstream(dir + "/Morv_config") << "COMM = " << dir << "/comm\nLOG = " << dir << "\nSPOOL = " << dir
                                         << "\nADMIN_FILE = Morv_admin\n";
    std::ofstream(dir + "/Morv_admin") << "node1: type = machine\n   address = 127.0.0.1\n";
    std::ofstream(dir + "/Morv.cfg") << "MorvDB = none\nMorvConfig = " << dir << "/Morv_config\n";
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

  ProgramResult run(const std::vector<std::string>& args, int wait_ms = 30000) {
    return runProgram(MVRUNPROXY_BINARY, args, {{"MORV_MASTER_CONFIG", dir + "/Morv.cfg"}}, wait_ms);
  }
  std::string socketFor(const char* step) { return starterSocketPath(dir + "/comm", step); }

  std::string dir;
};

TEST_F(RunProxyTest, CommandRunsAsTheStepsUserWithTheStepsEnvironment) {
  struct passwd user;
  if (!ensureTestUser(&user)) GTEST_SKIP() << "needs root and a test user";
  StandinStarter starter(socketFor("12.3"), testUserName(), {"PATH=/usr/bin:/bin", "STEP_MARK=from-the-step"});
  ASSERT_TRUE(starter.listening());
  ProgramResult r = run({"-s", "12.3", "/usr/bin/env"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("STEP_MARK=from-the-step")) << r.output;
  // run sets this variable for the proxy, so its absence shows that the step's environment
  // replaces the proxy's instead of being added to it.
  EXPECT_EQ(std::string::npos, r.output.find("MORV_MASTER_CONFIG=")) << "the proxy's own environment leaked";
  EXPECT_EQ(0x150000F2u, starter.lastWord());  // from a command (1) to a starter (5), 242

  r = run({"-s", "12.3", "/usr/bin/id", "-u"});
  // The newline keeps a longer number that only begins with the user's ID from matching.
  EXPECT_NE(std::string::npos, r.output.find(std::to_string(user.pw_uid) + "\n")) << r.output;
}

TEST_F(RunProxyTest, WordsAfterTheStepBelongToTheCommand) {
  struct passwd user;
  if (!ensureTestUser(&user)) GTEST_SKIP() << "needs root and a test user";
  StandinStarter starter(socketFor("12.3"), testUserName(), {"PATH=/usr/bin:/bin"});
  // getopt would reject -l as unknown if parsing went on after the step. The expected text has a
  // space after -l because the proxy adds one after each command word.
  ProgramResult r = run({"-s", "12.3", "-l"});
  EXPECT_NE(std::string::npos, r.output.find("stepid: 12.3 COMMAND: -l \n")) << r.output;
  EXPECT_EQ(1, starter.answered());
}

// No starter is needed: the first two cases stop at the command line, and validStepId refuses the
// third before a socket is tried.
TEST_F(RunProxyTest, BadCommandLinesAndStepIdentifiersFail) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;
  } cases[] = {
      {{"-s"}, 1, "Not enough arguments specified.  Cannot continue!"},
      {{"-x", "-s", "12.3", "date"}, 255, "Error processing arguments.  Cannot continue!"},
      {{"-s", "../../etc/x", "date"}, 255, "Failed to fetch job step environment variables to run \"date \"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ProgramResult r = run(c.args);
    EXPECT_EQ(c.status, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(c.text)) << r.output;
  }
  ProgramResult v = run({"-v"});
  EXPECT_EQ(0, v.status);
  EXPECT_NE(std::string::npos, v.output.find("mvrunproxy"));
}

TEST_F(RunProxyTest, SilentStarterIsTriedFourTimes) {
  ProgramResult r = run({"-s", "99.1", "date"}, 60000);
  EXPECT_EQ(255, r.status);
  for (int n = 1; n <= 4; ++n) {
    EXPECT_EQ(1, countOf(r.output, "Tranaction failed " + std::to_string(n) + " times. ")) << r.output;
  }
  // The first three failures retry and the fourth gives up, as the default retry_max is 3.
  EXPECT_EQ(3, countOf(r.output, " Retrying."));
  EXPECT_EQ(1, countOf(r.output, " Giving up."));
  EXPECT_NE(std::string::npos, r.output.find("Failed to fetch job step environment variables to run \"date \"."));
}

}  // namespace
