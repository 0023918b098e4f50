/*
 * Checks the option parser through a helper that builds an argv from a list of strings. A table
 * covers the argument limit and the malformed options; two further tests cover the matching by
 * second character and the options that end the scan at once.
 */
#include "master/master_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
  std::vector<std::string> args;
  int result;
  const char* what;
};

int parse(const std::vector<std::string>& args, MasterOptions* o) {
  // The pointers refer to the strings in args, which outlive the call. No closing null is added
  // because the parser is bounded by argc.
  std::vector<char*> argv{const_cast<char*>("Morv_master")};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  return parseMasterOptions(static_cast<int>(argv.size()), argv.data(), o);
}

TEST(MasterOptionsTest, UsageErrors) {
  const Case cases[] = {
      {{"-f", "-n", "-t", "-d", "-q", "-V"}, OPTIONS_USAGE, "six options"},
      {{"f"}, OPTIONS_USAGE, "no leading dash"},
      {{"-x"}, OPTIONS_USAGE, "unknown letter"},
      {{"-"}, OPTIONS_USAGE, "dash alone"},
      {{"-C"}, OPTIONS_USAGE, "-C without its directory"},
      {{"-f", "-n", "-t", "-d", "-q"}, OPTIONS_OK, "five options"},
      {{}, OPTIONS_OK, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh object for each case keeps the counted options from adding up.
    MasterOptions o;
    EXPECT_EQ(c.result, parse(c.args, &o));
  }
}

TEST(MasterOptionsTest, OnlyTheSecondCharacterCounts) {
  MasterOptions o;
  // Five arguments plus the program name make argc 6, the largest value accepted.
  ASSERT_EQ(OPTIONS_OK, parse({"-foreground", "-nothing", "-drained", "-C", "/cores"}, &o));
  EXPECT_EQ(1, o.foreground);
  EXPECT_EQ(1, o.not_start);
  EXPECT_EQ(1, o.drain_startd);
  EXPECT_STREQ("/cores", o.core_dir.c_str());
}

TEST(MasterOptionsTest, VersionModesAndImmediateOptions) {
  MasterOptions v;
  ASSERT_EQ(OPTIONS_OK, parse({"-V"}, &v));
  EXPECT_EQ(1, v.full_version);
  MasterOptions e;
  ASSERT_EQ(OPTIONS_OK, parse({"-E", "-q", "-r"}, &e));
  EXPECT_EQ(2, e.full_version);
  EXPECT_EQ(1, e.quiet);
  EXPECT_EQ(1, e.recycle);
  // -v acts at once: a bad option after it is never read.
  MasterOptions once;
  ASSERT_EQ(OPTIONS_OK, parse({"-v", "bogus"}, &once));
  EXPECT_EQ(1, once.version);
  MasterOptions check;
  // "-x" alone is a usage error, so OPTIONS_OK shows that the scan ended at -c.
  ASSERT_EQ(OPTIONS_OK, parse({"-c", "-x"}, &check));
  EXPECT_EQ(1, check.check);
}

}  // namespace
