/*
 * Drives the timer engine with a clock that moves only on request, so expiry order can be checked
 * without real delays. A test arms timers, advances the clock, which also makes the engine look
 * again, and waits until the journal holds the expected number of posts. Posts come from the
 * engine's thread, so the journal is compared only after that wait or after a join. One test at
 * the end uses the real clock.
 */
#include "lib/thread/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/thread/sync_event.h"
#include "testing/eventually.h"
#include "testing/journal.h"

namespace {

// An event that writes its name into a journal when posted.
class Named : public SynchronizationEvent {
 public:
  Named(Journal& j, const char* name) : j_(j), name_(name) {}
  void post_ready() override { j_.add(name_); }

 private:
  Journal& j_;
  const char* name_;
};

// A clock that moves only when the test moves it.
class FakeClock : public TimerMgr {
 public:
  void refetchTod() override {
    std::lock_guard<std::mutex> l(m_);
    Timer::tod = now_;
  }
  void advance_ms(long ms) {
    {
      std::lock_guard<std::mutex> l(m_);
      // Goes through total microseconds so that a carry reaches the seconds: 999 ms plus 2 ms ends
      // as one more second and 1000 us.
      long long us = static_cast<long long>(now_.tv_sec) * 1000000 + now_.tv_usec + ms * 1000LL;
      now_.tv_sec = us / 1000000;
      now_.tv_usec = us % 1000000;
    }
    // Called after m_ is released, because a look at the time takes m_ again in refetchTod().
    Timer::recheck();
  }

 private:
  std::mutex m_;
  timeval now_ = {1000000, 0};
};

class TimerTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = TimerQueuedInterrupt::timer_manager;
    TimerQueuedInterrupt::timer_manager = &clock_;
  }
  // The test body's local timers are destroyed, and so cancelled, before this runs; none is left
  // armed when the fake clock goes away with the fixture.
  void TearDown() override { TimerQueuedInterrupt::timer_manager = saved_; }

  FakeClock clock_;
  TimerMgr* saved_ = nullptr;
  Journal j_;
};

TEST_F(TimerTest, FiresInExpiryOrderOnceTheClockPasses) {
  Named a(j_, "a"), b(j_, "b"), c(j_, "c");
  Timer ta, tb, tc;
  ASSERT_EQ(0, ta.enable(200, &a));
  ASSERT_EQ(0, tb.enable(100, &b));
  ASSERT_EQ(0, tc.enable(300, &c));
  // Passes 100 and 200 but not 300; b comes first by expiry though it was armed second. The later
  // 50 brings the clock to exactly 300, which already counts as expired.
  clock_.advance_ms(250);
  ASSERT_TRUE(eventually([&] { return j_.size() == 2; }));
  EXPECT_EQ((std::vector<std::string>{"b", "a"}), j_.get());
  EXPECT_EQ(Timer::EXPIRED, ta.status());
  EXPECT_EQ(Timer::TIMER_ACTIVE, tc.status());  // its time has not come
  clock_.advance_ms(50);
  ASSERT_TRUE(eventually([&] { return j_.size() == 3; }));
  EXPECT_EQ(Timer::EXPIRED, tc.status());
}

TEST_F(TimerTest, CancelledTimerNeverFires) {
  Named a(j_, "a"), b(j_, "b");
  Timer ta, tb;
  ASSERT_EQ(0, ta.enable(100, &a));
  ASSERT_EQ(0, tb.enable(200, &b));
  EXPECT_EQ(0, ta.cancel());
  EXPECT_EQ(Timer::CANCELED, ta.status());
  clock_.advance_ms(200);
  ASSERT_TRUE(eventually([&] { return j_.size() == 1; }));
  EXPECT_EQ((std::vector<std::string>{"b"}), j_.get());  // 'a' was due first
  EXPECT_EQ(-1, tb.cancel());                            // already expired
  EXPECT_EQ(-1, ta.cancel());                            // already cancelled
}

TEST_F(TimerTest, DestroyingAnArmedTimerCancelsIt) {
  Named a(j_, "a"), b(j_, "b");
  Timer tb;
  {
    Timer ta;
    ASSERT_EQ(0, ta.enable(100, &a));
  }
  ASSERT_EQ(0, tb.enable(150, &b));
  clock_.advance_ms(150);
  ASSERT_TRUE(eventually([&] { return j_.size() == 1; }));
  EXPECT_EQ((std::vector<std::string>{"b"}), j_.get());
}

TEST_F(TimerTest, RearmingReplacesTheEarlierTime) {
  Named a(j_, "a"), b(j_, "b");
  Timer ta, tb;
  ASSERT_EQ(0, ta.enable(100, &a));
  ASSERT_EQ(0, ta.enable(300, &a));
  // 200 lies between the two times given to a, so the order b, a shows that 300 replaced 100.
  ASSERT_EQ(0, tb.enable(200, &b));
  clock_.advance_ms(300);
  ASSERT_TRUE(eventually([&] { return j_.size() == 2; }));
  EXPECT_EQ((std::vector<std::string>{"b", "a"}), j_.get());
}

TEST_F(TimerTest, SuspendKeepsWhatIsLeft) {
  Named a(j_, "a"), b(j_, "b");
  Timer ta, tb;
  ASSERT_EQ(0, ta.enable(100, &a));
  clock_.advance_ms(40);
  ASSERT_EQ(0, ta.suspend());
  EXPECT_EQ(Timer::SUSPENDED, ta.status());
  clock_.advance_ms(1000);  // no time passes for a suspended timer
  // 100 - 40 leaves 60: resumed at 1040, a is due at 1100, and b, armed at the same moment, at
  // 1101.
  ASSERT_EQ(0, ta.resume());
  ASSERT_EQ(0, tb.enable(61, &b));
  clock_.advance_ms(61);  // 'a' has 60 left, 'b' 61
  ASSERT_TRUE(eventually([&] { return j_.size() == 2; }));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), j_.get());
  EXPECT_EQ(-1, ta.resume());
}

TEST_F(TimerTest, RefusesBadArguments) {
  Named a(j_, "a");
  Timer t;
  EXPECT_EQ(-1, t.enable(-1, &a));
  EXPECT_EQ(-1, t.enable(10, nullptr));
  EXPECT_EQ(Timer::NOTSET, t.status());
  EXPECT_EQ(-1, t.cancel());
}

// An event whose post blocks until the test lets it go.
class SlowPost : public SynchronizationEvent {
 public:
  explicit SlowPost(Journal& j) : j_(j) {}
  void post_ready() override {
    entered.post(0);
    release.wait();
    j_.add("post finished");
  }
  Event entered, release;

 private:
  Journal& j_;
};

TEST_F(TimerTest, CancelWaitsForAPostInProgress) {
  SlowPost slow(j_);
  Timer t;
  ASSERT_EQ(0, t.enable(10, &slow));
  clock_.advance_ms(10);
  slow.entered.wait();
  // The journal order holds whether cancel() is called before or after release is posted: it
  // either waits for the post or finds it finished.
  std::thread canceller([&] {
    EXPECT_EQ(-1, t.cancel());  // it expired; the post is under way
    j_.add("cancel returned");
  });
  slow.release.post(0);
  canceller.join();
  EXPECT_EQ((std::vector<std::string>{"post finished", "cancel returned"}), j_.get());
}

TEST(TimerRealClockTest, PostsAnEvent) {
  // Declared before t, so the timer is destroyed, and with that cancelled, before its event goes
  // away.
  Event done;
  Timer t;
  ASSERT_EQ(0, t.enable(5, &done));
  EXPECT_EQ(0, done.wait());
  EXPECT_EQ(Timer::EXPIRED, t.status());
}

TEST(TimerMgrTest, ReadyPointsTheSelectTimerAtTheWindow) {
  TimerMgr m;
  m.ready();
  EXPECT_EQ(&Timer::window_time, Timer::select_timer);
}

}  // namespace
