/*
 * Runs real scripts through runStartupScript and judges them by the files they leave behind. Each
 * test gets its own temporary directory, and the fixture skips the tests without root because the
 * child could not change its identity.
 */
#include "master/startup_script.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class StartupScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "changing the identity needs root";
    char tmpl[] = "/tmp/startup_script_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    // mkdtemp makes the directory with mode 0700; the script's user must be able to enter it and
    // create files there.
    chmod(dir.c_str(), 0777);
  }
  void TearDown() override {
    // 'dir' is still empty when SetUp skipped the test.
    if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
  }
  std::string file(const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    // Execute permission is needed even without an interpreter line, since execv is tried before
    // the shell.
    chmod(path.c_str(), 0755);
    return path;
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir;
};

TEST_F(StartupScriptTest, RunsWithTheUsersIdentityNotRoot) {
  const uid_t nobody = 65534;
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"interpreter line", "#!/bin/sh\nid -u > " + dir + "/who_a\nid -g >> " + dir + "/who_a\n"},
      {"no interpreter line", "id -u > " + dir + "/who_b\nid -g >> " + dir + "/who_b\n"},
  };
  const char* outs[] = {"who_a", "who_b"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(cases[i].what);
    std::string path = file(std::string(".mvrc") + char('a' + i), cases[i].text);
    int status = runStartupScript(path, nobody, nobody, nullptr, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    // Both scripts write the user id and then the group id, so each line must be 65534.
    EXPECT_EQ("65534\n65534\n", read(outs[i]));
  }
}

TEST_F(StartupScriptTest, PathIsNeverACommandLine) {
  // A name with blanks and a semicolon is one file, not a command.
  std::string path = file("a b;touch " + std::string("x"), "#!/bin/sh\necho ran > " + dir + "/ran\n");
  int status = runStartupScript(path, 0, 0, nullptr, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  // The output shows that the oddly named file itself was executed.
  EXPECT_EQ("ran\n", read("ran"));
  EXPECT_NE(0, access((dir + "/x").c_str(), F_OK));
  // A missing file runs nothing.
  status = runStartupScript(dir + "/none", 0, 0, nullptr, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // execv fails with ENOENT, which does not lead to the shell, so the child ends with 127.
  EXPECT_EQ(127, WEXITSTATUS(status));
}

}  // namespace
