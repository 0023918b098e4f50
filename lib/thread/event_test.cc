/*
 * Checks Event and Condition with real threads. An Event keeps its posted state and code until
 * reset, so a waiter gets the code whether it comes before or after the post. Tests that need
 * threads to be blocked first poll waiting_count() before they act.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "lib/thread/mutex.h"
#include "lib/thread/sync_event.h"
#include "testing/eventually.h"

namespace {

// Starts 'n' threads waiting on 'ev', each storing its code.
std::vector<std::thread> waiters(Event& ev, std::vector<int>& codes) {
  // Each thread writes its own slot of 'codes', so the slots need no lock. Both references must
  // stay valid until the caller has joined the threads.
  std::vector<std::thread> ts;
  for (size_t i = 0; i < codes.size(); ++i) ts.emplace_back([&ev, &codes, i] { codes[i] = ev.wait(); });
  return ts;
}

TEST(EventTest, PostWakesEveryWaiterWithTheCode) {
  Event ev;
  // -7 is never posted, so a slot that no waiter filled would show.
  std::vector<int> codes(3, -7);
  auto ts = waiters(ev, codes);
  ASSERT_TRUE(eventually([&] { return ev.waiting_count() == 3; }));
  ev.post(5);
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::vector<int>(3, 5), codes);
  EXPECT_EQ(0, ev.waiting_count());
}

TEST(EventTest, StaysPostedUntilReset) {
  Event ev;
  EXPECT_FALSE(ev.is_posted());
  ev.post(3);
  EXPECT_TRUE(ev.is_posted());
  EXPECT_EQ(3, ev.wait());
  EXPECT_EQ(3, ev.wait());
  ev.post_ready();  // already posted: the code stays
  EXPECT_EQ(3, ev.wait());
  ev.reset(0);
  EXPECT_FALSE(ev.is_posted());
  ev.post_ready();
  EXPECT_EQ(0, ev.wait());
}

TEST(EventTest, DestroyingAnUnpostedEventWakesWaitersWithMinusOne) {
  Event* ev = new Event;
  std::vector<int> codes(4, 7);
  auto ts = waiters(*ev, codes);
  // All four must be inside wait() before the delete, as a thread arriving later would use a
  // destroyed event.
  ASSERT_TRUE(eventually([&] { return ev->waiting_count() == 4; }));
  delete ev;  // the waiters return without touching it again
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::vector<int>(4, -1), codes);
}

// The waiters are not awaited first, so over 50 rounds they may arrive before, between or after
// the two posts. The result is 0 in each order, because the second post finds the event already
// posted.
TEST(EventTest, PostsFromManyThreadsWakeOnce) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    Event ev;
    std::vector<int> codes(2, -7);
    auto ts = waiters(ev, codes);
    std::thread a([&] { ev.post_ready(); });
    std::thread b([&] { ev.post_ready(); });
    a.join();
    b.join();
    for (auto& t : ts) t.join();
    EXPECT_EQ(std::vector<int>(2, 0), codes);
  }
}

TEST(ConditionTest, WaitReleasesTheMutexAndTimedWaitEnds) {
  Mutex m;
  Condition c(m);
  bool ready = false;
  std::thread t([&] {
    m.lock();
    ready = true;
    c.signal();
    m.unlock();
  });
  m.lock();
  while (!ready) c.wait();
  // The thread sets 'ready' and signals within one hold of the mutex, so once 'ready' is seen here
  // its only signal has passed.
  EXPECT_EQ(-1, c.timed_wait(1));  // nobody signals again
  m.unlock();
  t.join();
}

}  // namespace
