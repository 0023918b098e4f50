// mvspawn's command line: the mode, the host among remote-shell options,
// and the command text.
#include "commands/mvspawn/spawn_args.h"

#include <gtest/gtest.h>

namespace {

typedef std::vector<std::string> Words;

// Directories before the last slash don't matter, and a name outside the three known ones is
// refused instead of falling back to a default mode.
TEST(SpawnArgsTest, ModeComesFromTheProgramName) {
  EXPECT_EQ(SPAWN_TASK, spawnMode("/opt/bin/mvspawn"));
  EXPECT_EQ(SPAWN_TASK_STDIO, spawnMode("mvspawn.stdio"));
  EXPECT_EQ(SPAWN_SSHD, spawnMode("./mvspawn.sshd"));
  EXPECT_EQ(SPAWN_BAD_NAME, spawnMode("rsh"));
}

// Feeds the rest from findHost into commandText, as main does, so options on either side of the
// host are covered: "-n node1 /bin/prog" leaves "-n /bin/prog" for the second call.
TEST(SpawnArgsTest, HostAndCommandFromRemoteShellStyleArguments) {
  struct Case {
    Words args;
    SpawnMode mode;
    bool found;
    std::string host, text;
    // Expected result of commandText; not looked at in rows without a host or in sshd mode.
    bool text_ok;
  } cases[] = {
      {{"node1", "-l", "bob", "-n", "/bin/prog", "a"}, SPAWN_TASK, true, "node1", "/bin/prog a ", true},
      {{"-n", "node1", "/bin/prog"}, SPAWN_TASK, true, "node1", "/bin/prog ", true},
      {{"-l", "bob", "-q", "node2", "x"}, SPAWN_TASK, true, "node2", "x ", true},
      {{"-nq", "node1", "date"}, SPAWN_TASK, true, "node1", "date ", true},
      {{"node1", "-z", "date"}, SPAWN_TASK, true, "node1", "", false},  // an option of no remote shell
      {{"-n", "-q", "-x", "-n", "node1"}, SPAWN_TASK, false, "", "", false},  // not among the first four
      {{"node1", "ignored"}, SPAWN_SSHD, true, "node1", "", true},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    SpawnLine line;
    // ASSERT rather than EXPECT, since the checks after it depend on this result.
    ASSERT_EQ(c.found, findHost(c.args, c.mode, &line));
    if (!c.found) continue;
    EXPECT_EQ(c.host, line.host);
    if (c.mode == SPAWN_SSHD) continue;
    std::string text;
    EXPECT_EQ(c.text_ok, commandText(line.rest, &text));
    // After a refusal the text is unspecified to the caller, so it is compared only on success.
    if (c.text_ok) {
      EXPECT_EQ(c.text, text);
    }
  }
}

TEST(SpawnArgsTest, SkippedOptionsAreNamedInTheLog) {
  SpawnLine line;
  ASSERT_TRUE(findHost({"-l", "bob", "-x", "node1"}, SPAWN_TASK, &line));
  // "-l" and its value share one log line. The parentheses around Words are needed because the
  // preprocessor would split the macro's arguments at the commas inside the braces.
  EXPECT_EQ((Words{"Skipping option \"-l bob\" while looking for target host.\n",
                   "Skipping option \"-x\" while looking for target host.\n"}),
            line.skipped);
}

// The match is on any part of a word, which is why "skill" counts too.
TEST(SpawnArgsTest, AnyWordWithKillStopsAndOverlongCommandsAreRefused) {
  EXPECT_TRUE(mentionsKill({"mvspawn", "node1", "-kill"}));
  EXPECT_TRUE(mentionsKill({"mvspawn", "node1", "skill"}));
  EXPECT_FALSE(mentionsKill({"mvspawn", "node1", "date"}));
  std::string text;
  // A single word of 8200 characters is over the limit at the first append, so the refusal doesn't
  // depend on several words adding up.
  EXPECT_FALSE(commandText({std::string(8200, 'a')}, &text));
}

}  // namespace
