/*
 * Checks the building blocks the control command uses to run programs and to keep the local
 * machine's configuration count. Quoting and program starts are tested as plain functions, without
 * a configuration. The count test builds a ControlCommand from a scratch configuration found
 * through environment variables, so the files and variables must be in place before the object is
 * made.
 */
#include "commands/mvrctl/control_command.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "lib/config/mv_machine.h"

namespace {

// Plain words stay bare. A word the shell would split or interpret gets single quotes, and an
// empty word becomes '' so that it still counts as an argument. For it's, the quote is closed, an
// escaped quote is added and a new quote is opened: 'it'\''s'.
TEST(RemoteShellQuotingTest, WordsReachTheRemoteProgramUnchanged) {
  struct Case {
    const char* word;
    const char* quoted;
  } cases[] = {
      {"start", "start"},
      {"/opt/morv/bin/mvrctl", "/opt/morv/bin/mvrctl"},
      {"LANG=en_US.UTF-8", "LANG=en_US.UTF-8"},
      {"", "''"},
      {"two words", "'two words'"},
      {"a;reboot", "'a;reboot'"},
      {"$(id)", "'$(id)'"},
      {"`id`", "'`id`'"},
      {"it's", "'it'\\''s'"},
      {"x|y&z>w", "'x|y&z>w'"},
      {"new\nline", "'new\nline'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(c.quoted, quoteForRemoteShell(c.word));
  }
}

TEST(RunProgramTest, ExitStatusOrMinusOneWhenItCannotStart) {
  EXPECT_EQ(0, runProgram({"/bin/true"}));
  EXPECT_EQ(1, runProgram({"/bin/false"}));
  EXPECT_EQ(-1, runProgram({"/no/such/program"}));
  EXPECT_EQ(-1, runProgram({"relative/path"}));  // never looked up through PATH
  EXPECT_EQ(-1, runProgram({}));
}

// A reconfiguration on a host outside the machine list of a cluster that
// authenticates its machines sets the local machine's configuration count
// to 0; otherwise the count stays.
TEST(ResetLocalConfigCountTest, OnlyAnUnlistedHostOfAnAuthenticatingCluster) {
  char tmpl[] = "/tmp/morv_ctlcount_test.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  std::string dir = tmpl;
  std::ofstream(dir + "/Morv.cfg") << "MorvConfig = " << dir << "/cfg\n";
  struct Case {
    const char* what;
    const char* authenticate;
    const char* host;
    int reset;
  } cases[] = {
      {"unlisted host, authenticating", "true", "stranger", 1},
      {"listed host, authenticating", "true", "nodeA", 0},
      {"unlisted host, not authenticating", "false", "stranger", 0},
  };
  setenv("MORV_MASTER_CONFIG", (dir + "/Morv.cfg").c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // ControlCommand reads it.
    std::ofstream(dir + "/cfg") << "MORV_ADMIN = root\nMACHINE_AUTHENTICATE = " << c.authenticate << "\n"
                                << "nodeA: type = machine\n  address = 127.0.0.2\n";
    setenv("MORV_LOCAL_HOST", c.host, 1);
    ControlCommand cc("mvrctl");
    ASSERT_NE(nullptr, cc.localMachine());
    // Starts from a nonzero count so that a reset to 0 can be told from a count left alone.
    cc.localMachine()->set_config_count(5);
    EXPECT_EQ(c.reset, cc.resetLocalConfigCount());
    EXPECT_EQ(c.reset ? 0 : 5, cc.localMachine()->get_config_count());
  }
  MvMachine::clear_machines();
  unsetenv("MORV_MASTER_CONFIG");
  unsetenv("MORV_LOCAL_HOST");
  ASSERT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
}

}  // namespace
