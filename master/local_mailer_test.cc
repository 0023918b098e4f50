/*
 * Checks LocalMailer by having it run a small shell script as its mail program. The script writes
 * its arguments and its standard input to two files in a fresh temporary directory, and the tests
 * compare them with the exact text expected. A refused mail shows as -1 and as no arguments
 * written. lastLogLines is run on short, empty, missing and long files in the same directory.
 */
#include "master/local_mailer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class LocalMailerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/local_mailer_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    mailer = dir + "/mailer";
    // Each argument goes on a line of its own, so one that was split or joined on the way would
    // show in the file.
    std::ofstream(mailer) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " << dir << "/args\ncat > " << dir
                          << "/message\n";
    chmod(mailer.c_str(), 0755);
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
  std::string file(const std::string& name) {
    std::ifstream in(dir + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir;
  std::string mailer;
};

TEST_F(LocalMailerTest, SendsHeadersAndBodyToEveryRecipient) {
  LocalMailer m(string(mailer.c_str()), {string("alice"), string("bob")}, string("Morvane Problem\n"));
  m.append_line("HELP!\n\n");
  m.append_line("The %s on [%s]\n", "daemon", "n1");
  ASSERT_EQ(0, m.send());
  EXPECT_EQ("-oi\nalice\nbob\n", file("args"));
  EXPECT_EQ("To: alice, bob\nSubject: Morvane Problem\n\nHELP!\n\nThe daemon on [n1]\n", file("message"));
}

TEST_F(LocalMailerTest, RefusesWhatWouldChangeTheCommand) {
  const struct {
    const char* what;
    std::string program;
    std::vector<string> to;
  } cases[] = {
      {"recipient taken as an option", mailer, {string("alice"), string("-bs")}},
      {"empty recipient", mailer, {string("")}},
      {"no recipient", mailer, {}},
      {"relative program", "mailer", {string("alice")}},
      {"missing program", dir + "/none", {string("alice")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LocalMailer m(string(c.program.c_str()), c.to, string("s"));
    EXPECT_EQ(-1, m.send());
  }
  // file() yields an empty string for a file that does not exist; a run of the script with even
  // one argument would have left text here.
  EXPECT_EQ("", file("args"));
}

TEST_F(LocalMailerTest, LastLinesOfALog) {
  // The last line has no newline, yet the expected texts end in one: asking for 2 lines gives
  // "three\nfour\n".
  std::ofstream(dir + "/log") << "one\ntwo\nthree\nfour";
  std::ofstream(dir + "/empty");
  const struct {
    const char* file;
    int n;
    const char* want;
  } cases[] = {
      {"log", 2, "three\nfour\n"}, {"log", 4, "one\ntwo\nthree\nfour\n"}, {"log", 10, "one\ntwo\nthree\nfour\n"},
      {"log", 0, ""},              {"empty", 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.n));
    std::string out;
    ASSERT_EQ(0, lastLogLines((dir + "/" + c.file).c_str(), c.n, &out));
    EXPECT_EQ(c.want, out);
  }
  std::string out;
  EXPECT_EQ(-1, lastLogLines((dir + "/missing").c_str(), 3, &out));

  // A long log: only the end is read.
  std::ofstream big(dir + "/big");
  for (int i = 0; i < 50000; ++i) big << "line " << i << "\n";
  big.close();
  ASSERT_EQ(0, lastLogLines((dir + "/big").c_str(), 2, &out));
  EXPECT_EQ("line 49998\nline 49999\n", out);
}

}  // namespace
