/*
 * Starts real child processes and checks what their owner learns when they end. spawnv() returns
 * the process id at once; later the reaper calls terminated(), wakes Process::wait() and posts the
 * optional event, in that order. The tests rely on this order when they read the hook counter
 * right after a wait. Starts refused in the parent are told apart from children that fail after
 * the fork.
 */
#include "lib/thread/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "lib/thread/sync_event.h"
#include "lib/thread/thread.h"
#include "testing/eventually.h"

namespace {

// Counts the hook calls.
class CountingProcess : public Process {
 public:
  void terminated() override { ++terminated_calls; }
  void init_failure() override { ++init_failures; }
  // Atomic because terminated() runs on the reaping thread while the test reads the count.
  // init_failure() runs in the parent during the start, so a plain int does for it.
  std::atomic<int> terminated_calls{0};
  int init_failures = 0;
};

TEST(ProcessTest, NewProcessHasNoChild) {
  Process p;
  EXPECT_EQ(-1, p.getpid());
  EXPECT_EQ(nullptr, p.args());
  // With no child started, wait() returns at once instead of blocking.
  EXPECT_EQ(-1, p.wait());
}

TEST(ProcessTest, ChildIsReapedAndItsEventPosted) {
  struct Case {
    const char* path;
    int exit_code;
  } cases[] = {
      {"/bin/true", 0},
      {"/bin/false", 1},
      {"/nonexistent/program", 127},  // exec failed in the child
  };
  // The missing program still yields a valid process id, because the fork succeeds and only the
  // exec in the child fails. That shows as exit status 127, not as a failed start.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CountingProcess p;
    Event ended;
    char* argv[] = {const_cast<char*>(c.path), nullptr};
    int pid = p.spawnv(&ended, c.path, argv);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(pid, p.getpid());
    EXPECT_EQ(pid, p.args()->spawnReturn());
    // The event is posted last, so after this the hook has run and the status can be collected.
    EXPECT_EQ(0, ended.wait());
    int status = p.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(c.exit_code, WEXITSTATUS(status));
    EXPECT_EQ(1, p.terminated_calls.load());
  }
}

TEST(ProcessTest, SecondSpawnReplacesTheArguments) {
  CountingProcess p;
  char* a1[] = {const_cast<char*>("/bin/false"), nullptr};
  char* a2[] = {const_cast<char*>("/bin/true"), nullptr};
  ASSERT_GT(p.spawnv("/bin/false", a1), 0);
  // Look at this record only before the next spawnv(), which replaces the arguments that the
  // process owns.
  ProcessArgs* first = p.args();
  EXPECT_EQ(SPAWNV, first->spawnType());
  EXPECT_EQ(-1, first->descriptorCount());
  EXPECT_EQ(nullptr, first->syncEvent());
  EXPECT_EQ(1, WEXITSTATUS(p.wait()));
  ASSERT_GT(p.spawnv("/bin/true", a2), 0);
  EXPECT_STREQ("/bin/true", p.args()->command());
  EXPECT_EQ(a2, p.args()->argArray());
  EXPECT_EQ(0, WEXITSTATUS(p.wait()));
  EXPECT_EQ(2, p.terminated_calls.load());
}

TEST(ProcessTest, RunningChildIsNotReplaced) {
  CountingProcess p;
  Event ended;
  char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("60"), nullptr};
  int pid = p.spawnv(&ended, "/bin/sleep", argv);
  ASSERT_GT(pid, 0);
  char* other[] = {const_cast<char*>("/bin/true"), nullptr};
  // The refused start must leave the running child's arguments alone, so argArray() still gives
  // the first vector.
  EXPECT_EQ(-1, p.spawnv("/bin/true", other));
  EXPECT_EQ(argv, p.args()->argArray());
  kill(pid, SIGTERM);
  EXPECT_EQ(0, ended.wait());
  int status = p.wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(SIGTERM, WTERMSIG(status));
}

// An empty handler differs from SIG_IGN: exec resets a caught signal to its default action but
// leaves an ignored one ignored. With SIG_IGN the sleeping program would not die of the signal.
void ignoreSignal(int) {}

// A child signalled the moment its start returns dies of the signal, even
// though the parent catches it: between fork and exec the child must not
// run the parent's handlers (which would swallow the signal and leave the
// program running).
TEST(ProcessTest, SignalRightAfterTheStartReachesTheChild) {
  ASSERT_EQ(0, Thread::register_signal_handler(SIGTERM, ignoreSignal));
  ASSERT_EQ(0, Thread::register_signal_handler(SIGHUP, ignoreSignal));
  for (int sig : {SIGTERM, SIGHUP}) {
    // Repeated so that the signal lands at different points between fork and exec.
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(testing::Message() << "signal " << sig << " round " << round);
      CountingProcess p;
      char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("60"), nullptr};
      int pid = p.spawnv("/bin/sleep", argv);
      ASSERT_GT(pid, 0);
      kill(pid, sig);
      bool ended = eventually([&] { return p.terminated_calls.load() == 1; });
      // If the signal was lost, SIGKILL ends the child, so the wait() below returns without
      // sitting out the 60 seconds. The assertion comes only after the child is reaped.
      if (!ended) kill(pid, SIGKILL);
      int status = p.wait();
      ASSERT_TRUE(ended) << "the child ran on after the signal";
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(sig, WTERMSIG(status));
    }
  }
}

// These starts fail in the parent: no child is made, init_failure() runs once and the process id
// stays -1. The last case has a good path but a null argument vector.
TEST(ProcessTest, RefusesWhatIsNotAnAbsoluteProgram) {
  struct Case {
    const char* path;
    bool with_argv;
  } cases[] = {{"true", true}, {"bin/true", true}, {"", true}, {"/bin/true", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CountingProcess p;
    char* argv[] = {const_cast<char*>(c.path), nullptr};
    EXPECT_EQ(-1, p.spawnv(c.path, c.with_argv ? argv : nullptr));
    EXPECT_EQ(-1, p.getpid());
    EXPECT_EQ(1, p.init_failures);
    EXPECT_EQ(-1, p.args()->spawnReturn());
  }
}

TEST(ProcessTest, CredentialsChangeInTheChildOnly) {
  uid_t before = getuid();
  CountingProcess p;
  const gid_t groups[] = {65534};
  // Succeeds even without the right to change user, since the ids are only stored here and applied
  // in the child.
  ASSERT_EQ(0, p.set_credentials(65534, 65534, groups, 1));
  // The child checks its own user id; the shell is only this test's probe.
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                  const_cast<char*>("test \"$(id -u)\" = 65534 && test \"$(id -g)\" = 65534"),
                  nullptr};
  ASSERT_GT(p.spawnv("/bin/sh", argv), 0);
  int status = p.wait();
  ASSERT_TRUE(WIFEXITED(status));
  // Without the right to change user the child ends with 127 and runs nothing.
  EXPECT_EQ(before == 0 ? 0 : 127, WEXITSTATUS(status));
  EXPECT_EQ(before, getuid());
  // One group is announced but no array is given, so the call is refused.
  EXPECT_EQ(-1, p.set_credentials(0, 0, nullptr, 1));
}

TEST(ProcessTest, ManagerDefaults) {
  // Constructing a manager registers no signal handler; only init() does, and it is not called
  // here.
  ProcessMgr m;
  EXPECT_EQ(0, m.initial_code());
  ASSERT_NE(nullptr, ProcessQueuedInterrupt::process_manager);
}

}  // namespace
