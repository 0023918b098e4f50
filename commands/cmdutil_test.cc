/*
 * Tests the query-level parsing, the ASCII check of a command line and the reading and creation of
 * the Morv_CM file. One table of level words drives both the argument test and the environment
 * test, so the two are held to the same spelling rules. Argument vectors come from Args, which
 * supplies modifiable words and the closing null. Environment, umask and temporary directory are
 * changed for a test and then restored or removed.
 */
#include "commands/cmdutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/cmdutil_testing.h"

namespace {

using cmdutil_testing::Args;

// Sets MORV_STATUS_LEVEL (null: unset) for the lifetime of the object.
class StatusLevelEnv {
 public:
  explicit StatusLevelEnv(const char* value) {
    const char* old = getenv("MORV_STATUS_LEVEL");
    had_ = old != nullptr;
    // Copied into a string, because the setenv or unsetenv below may invalidate the pointer getenv
    // returned.
    if (had_) old_ = old;
    if (value != nullptr) {
      setenv("MORV_STATUS_LEVEL", value, 1);
    } else {
      unsetenv("MORV_STATUS_LEVEL");
    }
  }
  ~StatusLevelEnv() {
    if (had_) {
      setenv("MORV_STATUS_LEVEL", old_.c_str(), 1);
    } else {
      unsetenv("MORV_STATUS_LEVEL");
    }
  }

 private:
  bool had_;
  std::string old_;
};

// When is_level is false, 'level' is a filler that the tests do not compare.
struct LevelCase {
  const char* word;  // null: no word
  bool is_level;
  QueryLevel level;
};

// Case is ignored but the whole word must match: "across_SUPER" is accepted, while a plural, a
// trailing blank or a prefix is not.
const LevelCase kLevelCases[] = {
    {"CLUSTER", true, CLUSTER_LEVEL},   {"machine_group", true, MACHINE_GROUP_LEVEL},
    {"Machine", true, MACHINE_LEVEL},   {"across_SUPER", true, ACROSS_SUPER_LEVEL},
    {"super", true, SUPER_LEVEL},       {"MACHINES", false, CLUSTER_LEVEL},  // plural
    {"MACHINE ", false, CLUSTER_LEVEL}, {"MACH", false, CLUSTER_LEVEL},
    {"", false, CLUSTER_LEVEL},         {"-l", false, CLUSTER_LEVEL},
    {nullptr, false, CLUSTER_LEVEL},
};

TEST(QueryLevelTest, ParseLooksAtTheWordUnderTheCursor) {
  for (const LevelCase& c : kLevelCases) {
    SCOPED_TRACE(c.word != nullptr ? c.word : "(no word)");
    // Without a word the vector holds just its closing null, so the cursor stands on that.
    Args args(c.word != nullptr ? std::vector<std::string>{c.word, "next"} : std::vector<std::string>{});
    char** cursor = args.argv();
    QueryLevel level = SUPER_LEVEL;
    // The starting level must differ from the expected one, or a parse that returned 0 without
    // storing anything would pass.
    if (c.is_level && c.level == SUPER_LEVEL) level = CLUSTER_LEVEL;
    QueryLevel before = level;
    EXPECT_EQ(c.is_level ? 0 : 1, parseQueryLevel(&cursor, level));
    EXPECT_EQ(c.is_level ? c.level : before, level);
    EXPECT_EQ(0, args.at(cursor));  // never moved
  }
}

TEST(QueryLevelTest, ParseRefusesANullCursor) {
  QueryLevel level = MACHINE_LEVEL;
  EXPECT_EQ(1, parseQueryLevel(nullptr, level));
  // Two kinds of null are covered: no cursor at all, and a cursor that points to no vector.
  char** none = nullptr;
  EXPECT_EQ(1, parseQueryLevel(&none, level));
  EXPECT_EQ(MACHINE_LEVEL, level);
}

TEST(QueryLevelTest, EnvironmentSetsTheLevelOnlyWithALevelWord) {
  for (const LevelCase& c : kLevelCases) {
    SCOPED_TRACE(c.word != nullptr ? c.word : "(unset)");
    // Scoped to one round of the loop, so the variable is back to its earlier state before the
    // next row.
    StatusLevelEnv env(c.word);
    QueryLevel level = MACHINE_GROUP_LEVEL;
    // As in the parse test, the start is moved away from the expected level so that a missing
    // store shows.
    if (c.is_level && c.level == MACHINE_GROUP_LEVEL) level = SUPER_LEVEL;
    QueryLevel before = level;
    initialQueryLevel(level);
    EXPECT_EQ(c.is_level ? c.level : before, level);
  }
}

TEST(CommandLineCheckTest, ReturnsTheFirstFailure) {
  struct Case {
    std::vector<std::string> args;
    int rc;
  } cases[] = {
      {{}, 0},
      {{"mvrstatus", "-L", "machine", "node1"}, 0},
      {{"mvrstatus", "-h", "n\xc3\xa9ud"}, 1},  // UTF-8 e-acute
      {{"mvr\xffstatus"}, 1},                   // the program name too
      {{"mvrstatus", "\t~\x7f"}, 0},            // ASCII control characters pass
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Args args(c.args);
    EXPECT_EQ(c.rc, NLS_CommandLineCheck(args.argc(), args.argv(), "mvrstatus"));
  }
  // With argc 0 the null vector must not be read.
  EXPECT_EQ(0, NLS_CommandLineCheck(0, nullptr, "mvrstatus"));
}

// The bad word is argv[2]: an argc of 2 leaves it out and an argc of 3 takes it in.
TEST(CommandLineCheckTest, ChecksOnlyArgc) {
  Args args({"mvrq", "ok", "n\xc3\xa9"});
  EXPECT_EQ(0, NLS_CommandLineCheck(2, args.argv(), "mvrq"));
  EXPECT_EQ(1, NLS_CommandLineCheck(3, args.argv(), "mvrq"));
}

// Gives each test a fresh directory, with path() naming the record file inside it. The file is not
// created up front, which the missing-record test depends on.
class CmFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char tmpl[] = "/tmp/cmdutil_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    // The file goes first, since rmdir removes only empty directories. A test that wrote no file
    // makes unlink fail harmlessly.
    unlink(path().c_str());
    rmdir(dir_.c_str());
  }
  std::string path() const { return dir_ + "/Morv_CM"; }
  void write(const std::string& bytes) {
    // Mode "wb" truncates, so a shorter record leaves nothing of the previous row behind.
    FILE* fp = fopen(path().c_str(), "wb");
    ASSERT_NE(nullptr, fp);
    fwrite(bytes.data(), 1, bytes.size(), fp);
    fclose(fp);
  }

  std::string dir_;
};

// The rows sit on both sides of the limit: 256 bytes come back whole and 300 are cut to 256. An
// empty file gives an empty string, not null.
TEST_F(CmFileTest, ReadsTheRecordUpTo256Bytes) {
  struct Case {
    std::string bytes;
    std::string expect;
  } cases[] = {
      {"cm1.cl.net", "cm1.cl.net"},
      {"", ""},
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(300, 'b'), std::string(256, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes.size() << " bytes");
    write(c.bytes);
    char* rec = ReadCmRec(dir_.c_str());
    ASSERT_NE(nullptr, rec);
    EXPECT_EQ(c.expect, std::string(rec));
    free(rec);
  }
}

TEST_F(CmFileTest, MissingRecordOrDirectoryGivesNull) {
  EXPECT_EQ(nullptr, ReadCmRec(dir_.c_str()));
  EXPECT_EQ(nullptr, ReadCmRec(nullptr));
  EXPECT_EQ(nullptr, OpenCmFile(nullptr, "r"));
  EXPECT_EQ(nullptr, ReadCmRec((dir_ + "/absent").c_str()));
}

TEST_F(CmFileTest, CreatesUnderUmask022AndRestoresTheUmask) {
  // umask returns the previous mask. Setting 0 here makes the call's own mask visible: creation
  // with 0666 under 022 gives 0644, whereas 0 left in force would give 0666.
  mode_t old = umask(0);
  FILE* fp = OpenCmFile(dir_.c_str(), "w");
  // Puts the test's mask back and at the same time fetches the one the call left behind. It runs
  // before the assertion so that a failure there cannot leave the mask at 0.
  mode_t during_call_restored = umask(old);
  ASSERT_NE(nullptr, fp);
  fputs("cm2", fp);
  fclose(fp);
  EXPECT_EQ(0u, during_call_restored);  // the caller's umask is back
  struct stat st;
  ASSERT_EQ(0, stat(path().c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);
  char* rec = ReadCmRec(dir_.c_str());
  ASSERT_NE(nullptr, rec);
  EXPECT_STREQ("cm2", rec);
  free(rec);
}

}  // namespace
