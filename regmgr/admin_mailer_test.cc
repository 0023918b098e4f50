/*
 * Runs the mailer class against a shell script in a temporary directory, which stands in for the
 * mail program and writes its arguments and input to a file. Each test configures the mailer,
 * sends, and checks the return value; the first also reads that file back.
 */
#include "regmgr/admin_mailer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace {

class AdminMailerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/mailer_test_XXXXXX";
    dir = mkdtemp(tmpl);
    script = dir + "/mailer";
    // Records its arguments and its input: proves no shell takes the words.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do echo \"arg:$a\"; done > " << dir
                          << "/out\ncat >> " << dir << "/out\n";
    chmod(script.c_str(), 0755);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  std::string out() {
    std::ifstream in(dir + "/out");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir, script;
  AdminMailer mailer;
};

TEST_F(AdminMailerTest, RecipientsAreArgumentsAndTheMessageIsTheInput) {
  // Two of the four recipients survive. The one with a semicolon must arrive as a single argument,
  // which shows that no shell split it.
  mailer.configure(script, {"alice", "-oQ/tmp/x", "bob;rm -rf /", ""});
  ASSERT_EQ(0, mailer.send("Morv Region Notification", {"line one\n", "line two\n"}));
  std::string text = out();
  EXPECT_NE(std::string::npos, text.find("arg:-oi\narg:alice\narg:bob;rm -rf /\n"));
  EXPECT_EQ(std::string::npos, text.find("-oQ"));
  EXPECT_NE(std::string::npos, text.find("Subject: Morv Region Notification\n\nline one\nline two\n"));
}

TEST_F(AdminMailerTest, RelativeMailerOrNoRecipientSendsNothing) {
  mailer.configure("mailer", {"alice"});
  EXPECT_EQ(-1, mailer.send("s", {"x\n"}));
  mailer.configure(script, {});
  EXPECT_EQ(-1, mailer.send("s", {"x\n"}));
}

TEST_F(AdminMailerTest, HungMailerIsStoppedAtTheBound) {
  // Rewriting the existing script keeps its execute permission. With exec, sleep takes over the
  // script's process, so the kill reaches the sleeper itself.
  std::ofstream(script) << "#!/bin/sh\nexec sleep 30\n";
  mailer.configure(script, {"alice"});
  mailer.setWaitBound(200);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, mailer.send("s", {"x\n"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
