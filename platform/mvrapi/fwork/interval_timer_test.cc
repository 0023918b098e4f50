/*
 * Runs real timer threads against a subclass that counts its actions, and checks periodic running,
 * stopping, waking, thread control and destruction. The tests wait on the count under a condition
 * variable instead of sleeping, and let the timer become inactive before they compare exact
 * counts.
 */
#include "lib/fwork/interval_timer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "gtest/gtest.h"
#include "lib/thread/thread.h"

namespace {

class CountingTimer : public IntervalTimer {
 public:
  explicit CountingTimer(bool control = false) : control(control) {}
  ~CountingTimer() override {
    // The base destructor stops the timer too, but by then the members and overrides the action
    // uses are gone, so the action has to be finished here.
    update_interval(0);
    wait_till_inactive();
  }
  int lock_needed() override { return control ? 1 : 0; }
  void IntervalAction() override {
    // The count and heldControl change under one hold, so a waiter that sees the count sees the
    // matching heldControl.
    std::lock_guard<std::mutex> hold(mu);
    ++count;
    heldControl = Thread::hasControl();
    changed.notify_all();
  }
  bool waitCount(int n) {
    std::unique_lock<std::mutex> hold(mu);
    return changed.wait_for(hold, std::chrono::seconds(10), [&] { return count >= n; });
  }
  int get() {
    std::lock_guard<std::mutex> hold(mu);
    return count;
  }
  bool control;
  std::mutex mu;
  std::condition_variable changed;
  int count = 0;
  int heldControl = -1;
};

TEST(IntervalTimerTest, RunsPeriodicallyUntilStopped) {
  CountingTimer t;
  ASSERT_EQ(0, t.start("counting timer"));
  t.update_interval(5);
  EXPECT_TRUE(t.waitCount(3));
  t.update_interval(0);
  t.wait_till_inactive();
  EXPECT_EQ(0, t.interval());
  // Stable from here: the period is 0 and no action is running.
  int now = t.get();
  t.wakeup();  // a stopped timer still runs once when woken
  EXPECT_TRUE(t.waitCount(now + 1));
}

TEST(IntervalTimerTest, ThreadControlFollowsLockNeeded) {
  struct Case {
    bool control;
    int held;
  } cases[] = {{false, 0}, {true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    CountingTimer t(c.control);
    ASSERT_EQ(0, t.start("control timer"));
    t.wakeup();
    ASSERT_TRUE(t.waitCount(1));
    t.wait_till_inactive();
    EXPECT_EQ(c.held, t.heldControl);
  }
  // Overrides only the action, so lock_needed() gives the queue's own answer.
  struct Delay : TimeDelayQueue {
    void IntervalAction() override {}
  } d;
  EXPECT_EQ(1, d.lock_needed());
}

TEST(IntervalTimerTest, DestroyingARunningTimerEndsItsThread) {
  for (int i = 0; i < 20; ++i) {
    CountingTimer* t = new CountingTimer;
    ASSERT_EQ(0, t->start("short timer"));
    t->update_interval(1);
    t->waitCount(1);
    delete t;  // returns only once the thread is gone
  }
}

}  // namespace

// Holds its first action until 'open' is set.
class HeldTimer : public CountingTimer {
 public:
  void IntervalAction() override {
    {
      std::unique_lock<std::mutex> hold(mu);
      entered = true;
      changed.notify_all();
      changed.wait(hold, [&] { return open; });
    }
    // Called after the hold has ended, because the base action locks mu itself and a std::mutex
    // cannot be taken twice by one thread.
    CountingTimer::IntervalAction();
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> hold(mu);
    return changed.wait_for(hold, std::chrono::seconds(10), [&] { return entered; });
  }
  void release() {
    std::lock_guard<std::mutex> hold(mu);
    open = true;
    changed.notify_all();
  }
  bool entered = false;
  bool open = false;
};

// The thread clears the pending mark before it runs an action, so the first of the hundred wakeups
// queues one more and the other 99 return at once. The counts therefore go 1, 2 and, after the
// last wakeup, 3.
TEST(IntervalTimerTest, WakeupsWhileOneWaitsAreOneAction) {
  HeldTimer t;
  ASSERT_EQ(0, t.start("held timer"));
  t.wakeup();
  ASSERT_TRUE(t.waitEntered());
  // The action runs: these ask for one more, not a hundred.
  for (int i = 0; i < 100; ++i) t.wakeup();
  t.release();
  ASSERT_TRUE(t.waitCount(2));
  t.wait_till_inactive();
  t.wakeup();  // taken once the action ran: it runs again
  ASSERT_TRUE(t.waitCount(3));
  t.wait_till_inactive();
  EXPECT_EQ(3, t.get());
}
