#include "commands/mvrctl/control_command.h"

#include <gtest/gtest.h>

namespace {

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

}  // namespace
