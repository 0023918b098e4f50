/*
 * Runs real child processes, small shell scripts in a temporary directory, under DaemonProcess and
 * checks what it starts, counts and reports. Each script appends its process id to a file, which
 * gives the number of starts independently of the class, while FakeHost supplies the settings and
 * records the calls made to the master. Some tests call runDaemon() directly and get its result on
 * the test's own thread; the stop tests use startDaemonThread() and wait for the child to be ready
 * first. Tests that need a changed budget set it before validate(), which copies the settings into
 * the daemon.
 */
#include "master/daemon_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The master as a daemon sees it: settings per slot, and what it was told.
class FakeHost : public DaemonHost {
 public:
  DaemonSettings daemonSettings(int index) override {
    std::lock_guard<std::mutex> hold(lock);
    return settings[index];
  }
  string daemonCommDirectory() override { return string("/comm"); }
  int restartsPerHour() override { return budget; }
  int drainStartd() override { return drained; }
  const string& machineName() override { return machine; }
  void obituary(int status, const string& name, const string&, const string&) override {
    // With startDaemonThread() the reports arrive on the supervising thread, so the records are
    // changed under the lock.
    std::lock_guard<std::mutex> hold(lock);
    obituaries.push_back(status);
    (void)name;
  }
  void mail_exceeded_restarts_per_hour(const char*) override {
    std::lock_guard<std::mutex> hold(lock);
    ++help_mails;
  }
  // Called from startDaemon() and not from runDaemon(), so tests that run the loop directly leave
  // gave_up empty and help_mails at 0.
  void daemonGaveUp(const string&, daemon_term_rc rc) override {
    std::lock_guard<std::mutex> hold(lock);
    gave_up.push_back(rc);
  }

  std::mutex lock;
  // One entry more than STARTER (7), so that the starter's own index is valid.
  DaemonSettings settings[STARTER + 1];
  int budget = 2;
  int drained = 0;
  string machine = string("n1");
  std::vector<int> obituaries;
  int help_mails = 0;
  std::vector<daemon_term_rc> gave_up;
};

class DaemonProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp() replaces the X characters in place.
    char tmpl[] = "/tmp/daemon_process_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

  // A program that runs the shell lines 'body'; each start appends its
  // process id to "<dir>/starts".
  std::string script(const std::string& name, const std::string& body) {
    std::string path = dir + "/" + name;
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before anything executes it.
    std::ofstream(path) << "#!/bin/sh\necho $$ >> " << dir << "/starts\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }
  void configure(int index, const std::string& program) {
    host.settings[index].program = string(program.c_str());
    host.settings[index].log = string((dir + "/log").c_str());
    host.settings[index].coredump_dir = string();
  }
  // Counts scripts that really ran: a child whose exec failed adds no line, and a missing file
  // gives 0.
  int starts() {
    std::ifstream in(dir + "/starts");
    std::string l;
    int n = 0;
    while (std::getline(in, l)) ++n;
    return n;
  }

  FakeHost host;
  std::string dir;
};

// The resource manager's case passes drained as 1 and expects no "-d", since the flag belongs to
// the startd alone.
TEST(DaemonArgumentsTest, VectorsOfEachKind) {
  const struct {
    int index;
    const char* core;
    int drained;
    std::vector<std::string> want;
  } cases[] = {
      {SCHEDD, "", 0, {"Morv_schedd", "-f", "-c", "/comm"}},
      {SCHEDD, "/cores", 0, {"Morv_schedd", "-f", "-c", "/comm", "-C", "/cores"}},
      {RESD, "/cores", 1, {"Morv_resource_mgr", "-f", "-c", "/comm", "-C", "/cores"}},
      {STARTD, "", 0, {"Morv_startd", "-f", "-c", "/comm"}},
      {STARTD, "/cores", 1, {"Morv_startd", "-f", "-d", "-C", "/cores", "-c", "/comm"}},
      {STARTD, "", 1, {"Morv_startd", "-f", "-d", "-c", "/comm"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want[0] + " " + c.core);
    std::vector<string> v = DaemonProcess::argumentVector(c.index, string(c.want[0].c_str()), string("/comm"),
                                                          string(c.core), c.drained);
    ASSERT_EQ(c.want.size(), v.size());
    for (size_t i = 0; i < v.size(); ++i) EXPECT_STREQ(c.want[i].c_str(), v[i].c_str()) << i;
  }
}

// The starter's program is set in every case but matters only in the two startd cases; the last
// differs from the valid one in that field alone.
TEST_F(DaemonProcessTest, Validation) {
  std::string good = script("good", "exit 0");
  std::string plain = dir + "/plain";
  std::ofstream(plain) << "not a program\n";
  const struct {
    const char* what;
    std::string program;
    std::string log;
    std::string starter;
    int index;
    int want;
  } cases[] = {
      {"valid", good, "log", good, SCHEDD, 1},
      {"no program", "", "log", good, SCHEDD, -1},
      {"not executable", plain, "log", good, SCHEDD, -1},
      {"relative path", "good", "log", good, SCHEDD, -1},
      {"no log", good, "", good, SCHEDD, -1},
      {"startd with its starter", good, "log", good, STARTD, 1},
      {"startd without a starter", good, "log", "", STARTD, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host.settings[c.index].program = string(c.program.c_str());
    host.settings[c.index].log = string(c.log.c_str());
    host.settings[STARTER].program = string(c.starter.c_str());
    host.settings[STARTER].log = string("starterlog");
    DaemonProcess* d = DaemonProcess::allocateDaemonProcess(c.index, &host);
    // A new object has count 0; this reference makes it 1, so that the rel_ref() below reaches 0
    // and deletes the object.
    d->get_ref("test");
    EXPECT_EQ(c.want, d->validate());
    d->rel_ref("test");
  }
  // 8 is the first index past STARTER; 7 itself would be accepted.
  EXPECT_EQ(nullptr, DaemonProcess::allocateDaemonProcess(8, &host));
  EXPECT_EQ(nullptr, DaemonProcess::allocateDaemonProcess(-1, &host));
}

// A daemon that ends three times with a budget of 2: the first end is
// mailed, the later ones are not, and the third spends the budget.
TEST_F(DaemonProcessTest, BudgetOfTwoGivesUpAtTheThirdEnd) {
  configure(SCHEDD, script("schedd", "exit 3"));
  DaemonProcess* d = DaemonProcess::allocateDaemonProcess(SCHEDD, &host);
  d->get_ref("test");
  ASSERT_EQ(1, d->validate());
  EXPECT_EQ(RESTARTS_EXCEEDED, d->runDaemon());
  EXPECT_EQ(3, starts());
  ASSERT_EQ(1u, host.obituaries.size());
  EXPECT_TRUE(WIFEXITED(host.obituaries[0]));
  EXPECT_EQ(3, WEXITSTATUS(host.obituaries[0]));
  // The end that breaks the budget is counted as well, so the counter stands one above it.
  EXPECT_EQ(3, d->restarts());
  d->rel_ref("test");
}

// The first end raises the counter to 1, already above 0, so there is no restart.
TEST_F(DaemonProcessTest, BudgetOfZeroGivesUpAtTheFirstEnd) {
  host.budget = 0;
  configure(SCHEDD, script("schedd", "exit 1"));
  DaemonProcess* d = DaemonProcess::allocateDaemonProcess(SCHEDD, &host);
  d->get_ref("test");
  ASSERT_EQ(1, d->validate());
  EXPECT_EQ(RESTARTS_EXCEEDED, d->runDaemon());
  EXPECT_EQ(1, starts());
  d->rel_ref("test");
}

// The restart timer gives one restart back per period: a daemon whose
// counter drained between ends keeps being restarted, and a quiet period
// mails the next end again.
TEST_F(DaemonProcessTest, DrainedCounterRestartsAndMailsAgain) {
  host.budget = 1;
  configure(SCHEDD, script("schedd", "exit 4"));
  DaemonProcess* d = DaemonProcess::allocateDaemonProcess(SCHEDD, &host);
  d->get_ref("test");
  ASSERT_EQ(1, d->validate());
  EXPECT_EQ(RESTARTS_EXCEEDED, d->runDaemon());
  // Two ends: the counter reached 1, which the budget allows, and then 2, which it does not.
  EXPECT_EQ(2, d->restarts());
  d->decrementRestarts();
  d->decrementRestarts();
  d->decrementRestarts();  // never below zero
  EXPECT_EQ(0, d->restarts());
  // The same object can be supervised again because giving up leaves _runs_here at 1. Starting
  // from a counter of 0, this run adds two starts and one obituary, giving the totals of 4 and 2
  // below.
  EXPECT_EQ(RESTARTS_EXCEEDED, d->runDaemon());
  EXPECT_EQ(4, starts());
  EXPECT_EQ(2u, host.obituaries.size());
  d->rel_ref("test");
}

// The shell kills itself, so the wait status shows SIGKILL and no end is mailed. The budget counts
// these ends all the same: the second exceeds 1.
TEST_F(DaemonProcessTest, KilledBySigkillIsRestartedWithoutMail) {
  host.budget = 1;
  configure(SCHEDD, script("schedd", "kill -9 $$"));
  DaemonProcess* d = DaemonProcess::allocateDaemonProcess(SCHEDD, &host);
  d->get_ref("test");
  ASSERT_EQ(1, d->validate());
  EXPECT_EQ(RESTARTS_EXCEEDED, d->runDaemon());
  EXPECT_EQ(2, starts());
  EXPECT_TRUE(host.obituaries.empty());
  d->rel_ref("test");
}

TEST_F(DaemonProcessTest, StoppedDaemonEndsWithoutRestart) {
  // With exec, sleep takes over the shell's process id, so SIGTERM reaches it directly and no
  // separate sleep process is left behind.
  configure(SCHEDD, script("schedd", "echo ready > " + dir + "/ready\nexec sleep 30"));
  DaemonProcess* d = DaemonProcess::allocateDaemonProcess(SCHEDD, &host);
  d->get_ref("test");
  ASSERT_EQ(1, d->validate());
  ASSERT_EQ(0, d->startDaemonThread());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The child may be ready before the supervising thread, back from the
  // fork, has recorded it.
  while ((access((dir + "/ready").c_str(), F_OK) != 0 || d->runningPid() <= 0) &&
         std::chrono::steady_clock::now() < deadline)
    usleep(1000);
  // The loop above also ends at its deadline; this tells a started child from a timeout.
  ASSERT_GT(d->runningPid(), 0);
  d->stop();
  d->stopAndWait(10000);
  EXPECT_EQ(-1, d->runningPid());
  EXPECT_EQ(1, starts());
  // The flag is already 0 when the child ends, so the supervising thread neither mails nor
  // restarts.
  EXPECT_TRUE(host.obituaries.empty());
  // The supervising thread returns with a directed stop: nothing gave up.
  EXPECT_TRUE(d->waitSoleReference(10000));
  // What remains is the test's own reference, so the release below deletes the object.
  EXPECT_EQ(1, d->display_ref());
  EXPECT_TRUE(host.gave_up.empty());
  d->rel_ref("test");
}

TEST_F(DaemonProcessTest, ChildIgnoringSigtermIsKilledAfterTheWait) {
  // An ignored signal stays ignored across exec, so sleep inherits the shell's trap and survives
  // SIGTERM.
  configure(SCHEDD, script("schedd", "trap '' TERM\necho ready > " + dir + "/ready\nexec sleep 30"));
  DaemonProcess* d = DaemonProcess::allocateDaemonProcess(SCHEDD, &host);
  d->get_ref("test");
  ASSERT_EQ(1, d->validate());
  ASSERT_EQ(0, d->startDaemonThread());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The child may be ready before the supervising thread, back from the
  // fork, has recorded it.
  while ((access((dir + "/ready").c_str(), F_OK) != 0 || d->runningPid() <= 0) &&
         std::chrono::steady_clock::now() < deadline)
    usleep(1000);
  ASSERT_GT(d->runningPid(), 0);
  d->stop();
  // SIGTERM has no effect, so the 200 ms run out and SIGKILL ends the child long before its 30
  // seconds are over.
  d->stopAndWait(200);
  EXPECT_EQ(-1, d->runningPid());
  EXPECT_EQ(1, starts());
  // The supervising thread may still hold its reference here; whichever release comes last deletes
  // the object.
  d->rel_ref("test");
}

TEST_F(DaemonProcessTest, ProgramThatCannotStartGivesUp) {
  configure(SCHEDD, script("schedd", "exit 0"));
  DaemonProcess* d = DaemonProcess::allocateDaemonProcess(SCHEDD, &host);
  d->get_ref("test");
  ASSERT_EQ(1, d->validate());
  // Removed only after validate() has passed, as runDaemon() does not check the program again
  // before it starts it.
  unlink((dir + "/schedd").c_str());
  // The fork succeeds and the exec fails: the child ends with 127, which
  // the budget counts like any other end.
  EXPECT_EQ(RESTARTS_EXCEEDED, d->runDaemon());
  // Guards the element access below, which would be invalid on an empty list.
  ASSERT_FALSE(host.obituaries.empty());
  EXPECT_EQ(127, WEXITSTATUS(host.obituaries[0]));
  d->rel_ref("test");
}

}  // namespace
