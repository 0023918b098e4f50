/*
 * Checks the thread layer with real threads and, through a substitute origin whose start result is
 * fixed, the return values and log lines of start(). Entries are plain functions, so a test hands
 * them its events through namespace-level pointers, set before the start, or through their
 * arguments. A thread does its work and then signals; the test waits for that before it reads the
 * results, which mostly live on its own stack.
 */
#include "lib/thread/thread.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/thread/sync_event.h"
#include "lib/util/dprintf.h"
#include "lib/util/printer.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

namespace {

class ThreadTest : public LogCaptureTest {
 protected:
  ThreadTest() : LogCaptureTest("thread_test") {}
  // The log tests expect exact running thread counts, so a thread left over from an earlier test
  // would change their text.
  void SetUp() override {
    Thread::initOrigin();
    // Threads of earlier tests may still be on their way out.
    ASSERT_TRUE(eventually([] { return Thread::active_thread_list.count() == 0; }));
  }
};

// An origin thread whose start operation answers a fixed result.
class FixedOrigin : public Thread {
 public:
  explicit FixedOrigin(int rc) : Thread(0, "fixed", 0), rc_(rc) {}
  // Runs no entry and adds nothing to the thread list, so a test may pass null to entries that
  // would dereference it.
  int start_thread(ThreadAttrs&, const ThreadEntry&, int, const char*) override { return rc_; }

 private:
  int rc_;
};

// Installs 'o' as the origin thread for the scope.
class OriginSwap {
 public:
  // Declare the origin before the swap: the swap is then destroyed first, and the global pointer
  // never refers to a dead object.
  explicit OriginSwap(Thread* o) : saved_(Thread::origin_thread) { Thread::origin_thread = o; }
  ~OriginSwap() { Thread::origin_thread = saved_; }

 private:
  Thread* saved_;
};

Event* one_done;
void one_arg(void* a) {
  *static_cast<int*>(a) = 1;
  one_done->post(0);
}
void two_args(void* a, void* b) {
  *static_cast<int*>(a) = 2;
  static_cast<Event*>(b)->post(0);
}
std::atomic<int> no_arg_runs{0};
Event* no_arg_done;
void no_arg() {
  ++no_arg_runs;
  no_arg_done->post(0);
}

TEST_F(ThreadTest, EachFormRunsItsEntry) {
  Event e1, e2, e0;
  one_done = &e1;
  no_arg_done = &e0;
  int a = 0, b = 0;
  EXPECT_GE(Thread::start(one_arg, &a, 0, "one"), 0);
  EXPECT_GE(Thread::start(Thread::default_attrs, two_args, &b, &e2, 0, "two"), 0);
  EXPECT_GE(Thread::start(no_arg, 0, "none"), 0);
  e1.wait();
  e2.wait();
  e0.wait();
  EXPECT_EQ(1, a);
  EXPECT_EQ(2, b);
  // The counter is never reset; 1 holds because the other tests hand no_arg only to a FixedOrigin,
  // which does not run it.
  EXPECT_EQ(1, no_arg_runs.load());
}

TEST_F(ThreadTest, StartResultsAndTheirTexts) {
  useFlags(D_ALWAYS | D_THREAD);
  const std::string sig1 = "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)";
  const std::string sig2 =
      "static int Thread::start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, char*)";
  const std::string sig0 = "static int Thread::start(ThreadAttrs&, void (*)(), int, char*)";
  struct Case {
    int rc;
    const char* line_tail;  // null: no line
  } cases[] = {
      {-99, nullptr},
      {-EAGAIN, ": Unable to allocate thread, running thread count = 0.  Reason is "},
      {-ENOMEM, ": Unable to allocate thread, running thread count = 0.  Reason is "},
      {7, ": Allocated new thread, running thread count = 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rc);
    FixedOrigin origin(c.rc);
    OriginSwap swap(&origin);
    size_t before = lines().size();
    EXPECT_EQ(c.rc, Thread::start(one_arg, nullptr, 0, "x"));
    EXPECT_EQ(c.rc, Thread::start(two_args, nullptr, nullptr, 0, "x"));
    EXPECT_EQ(c.rc, Thread::start(no_arg, 0, "x"));
    std::vector<std::string> got = lines();
    if (c.line_tail == nullptr) {
      EXPECT_EQ(before, got.size());
      continue;
    }
    std::string reason = c.rc < 0 ? strerror(-c.rc) : "";
    // Each overload logs under its own signature, in call order. With result 7 the reason is empty
    // and the first line is sig1 plus ": Allocated new thread, running thread count = 0"; with
    // -EAGAIN the system's text for EAGAIN follows the tail.
    std::vector<std::string> want = {sig1 + c.line_tail + reason, sig2 + c.line_tail + reason,
                                     sig0 + c.line_tail + reason};
    EXPECT_EQ(want, std::vector<std::string>(got.begin() + before, got.end()));
  }
}

TEST_F(ThreadTest, NoAllocationLineWithoutTheThreadBit) {
  useFlags(D_ALWAYS);
  FixedOrigin origin(3);
  OriginSwap swap(&origin);
  EXPECT_EQ(3, Thread::start(no_arg, 0, "x"));
  EXPECT_TRUE(lines().empty());
}

Event* gate;
void wait_gate(void*) { gate->wait(); }

TEST_F(ThreadTest, LimitGivesMinusNinetyNine) {
  useFlags(D_ALWAYS | D_THREAD);
  Event g;
  gate = &g;
  Thread::thread_limit = 1;
  EXPECT_GE(Thread::start(wait_gate, nullptr, 0, "first"), 0);
  EXPECT_EQ(-99, Thread::start(wait_gate, nullptr, 0, "second"));
  // Lifted before the first ASSERT, which could leave the test early with the process-wide limit
  // still set.
  Thread::thread_limit = 0;
  // Posting earlier could let the test end, and g with it, before the new thread had called wait()
  // on it.
  ASSERT_TRUE(eventually([&] { return g.waiting_count() == 1; }));
  g.post(0);
  std::vector<std::string> got = lines();
  ASSERT_EQ(1u, got.size());  // the first start only
  EXPECT_NE(std::string::npos, got[0].find("Allocated new thread, running thread count = 1"));
}

void set_context(void* a) {
  auto* seen = static_cast<std::vector<void*>*>(a);
  seen->push_back(Thread::txPtr());
  // The setter hands back the previous value, so a fresh thread records null twice before its own
  // pointer appears.
  void* old = Thread::txPtr(seen);
  seen->push_back(old);
  seen->push_back(Thread::txPtr());
  Thread::remoteMachine(seen);
  seen->push_back(Thread::remoteMachine());
  one_done->post(0);
}

TEST_F(ThreadTest, ContextIsPerThread) {
  int tx = 0, machine = 0;
  void* old_tx = Thread::txPtr(&tx);
  void* old_machine = Thread::remoteMachine(&machine);
  Event done;
  one_done = &done;
  std::vector<void*> seen;
  ASSERT_GE(Thread::start(set_context, &seen, 0, "context"), 0);
  done.wait();
  std::vector<void*> want = {nullptr, nullptr, &seen, &seen};
  EXPECT_EQ(want, seen);
  EXPECT_EQ(&tx, Thread::txPtr());
  EXPECT_EQ(&machine, Thread::remoteMachine());
  EXPECT_EQ(Thread::origin_thread, Thread::getThread());
  Thread::txPtr(old_tx);
  Thread::remoteMachine(old_machine);
}

struct Shared {
  long counter = 0;
  std::atomic<int> finished{0};
};
void count_under_control(void* a) {
  auto* s = static_cast<Shared*>(a);
  for (int i = 0; i < 1000; ++i) {
    Thread::gainControl();
    // The control does not nest: this second call takes nothing, and the single loseControl()
    // below gives it up.
    EXPECT_EQ(0, Thread::gainControl());  // already held
    ++s->counter;
    Thread::loseControl();
  }
  // Last touch of s, which lives on the test's stack; the test waits for four of these before it
  // goes on.
  ++s->finished;
}

TEST_F(ThreadTest, ControlExcludesOtherHolders) {
  Shared s;
  for (int i = 0; i < 4; ++i) ASSERT_GE(Thread::start(count_under_control, &s, 0, "count"), 0);
  ASSERT_TRUE(eventually([&] { return s.finished.load() == 4; }));
  Thread::gainControl();  // reads the counter as a holder
  EXPECT_EQ(4000, s.counter);
  EXPECT_EQ(1, Thread::loseControl());
  EXPECT_EQ(0, Thread::loseControl());
}

void end_holding_control(void*) {
  Thread::gainControl();
  one_done->post(0);
}

TEST_F(ThreadTest, ThreadEndingWithControlGivesItBack) {
  Event done;
  one_done = &done;
  ASSERT_GE(Thread::start(end_holding_control, nullptr, 0, "holder"), 0);
  done.wait();
  // The post comes before the thread has ended, so the event alone does not show that the control
  // was given back.
  ASSERT_TRUE(eventually([] { return Thread::active_thread_list.count() == 0; }));
  EXPECT_EQ(1, Thread::gainControl());
  Thread::loseControl();
}

std::atomic<int> handled_sig{0};
std::atomic<bool> handled_elsewhere{false};
pthread_t main_tid;
void on_usr1(int sig) {
  // Stored before handled_sig, which the test polls; the other way round the test could read this
  // flag too early.
  handled_elsewhere = !pthread_equal(pthread_self(), main_tid);
  handled_sig = sig;
}

TEST_F(ThreadTest, SignalHandlerRunsOnTheSignalThread) {
  main_tid = pthread_self();
  ASSERT_EQ(0, Thread::register_signal_handler(SIGUSR1, on_usr1));
  EXPECT_EQ(-1, Thread::register_signal_handler(SIGKILL, on_usr1));
  // raise() directs the signal at the calling thread, so a handler seen on another thread shows
  // the hand-over.
  raise(SIGUSR1);
  ASSERT_TRUE(eventually([] { return handled_sig.load() == SIGUSR1; }));
  EXPECT_TRUE(handled_elsewhere.load());
}

}  // namespace
