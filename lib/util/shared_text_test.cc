#include "lib/util/shared_text.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Holders of equal texts share one pooled copy; the copy leaves the pool
// with its last holder, whichever way that holder lets go of it.
TEST(SharedTextTest, EqualTextsShareOneCopyThatLeavesWithItsLastHolder) {
  const int pooled = SharedText::pooledCount();
  {
    SharedText a(string("shared-text-test-a"));
    SharedText b;
    EXPECT_EQ(string(""), b.get());
    b = string("shared-text-test-a");
    EXPECT_EQ(a.c_str(), b.c_str());
    EXPECT_EQ(pooled + 1, SharedText::pooledCount());
    SharedText c(b);
    a = "shared-text-test-b";
    b = SharedText();
    EXPECT_EQ(string("shared-text-test-a"), c.get());
    EXPECT_EQ(pooled + 2, SharedText::pooledCount());
    c = a;
    EXPECT_EQ(pooled + 1, SharedText::pooledCount());
    EXPECT_EQ(string("shared-text-test-b"), c.get());
  }
  EXPECT_EQ(pooled, SharedText::pooledCount());
}

// Threads that take and drop the same few texts at once (the last holder
// of a text racing a new one) never see another text or a freed one.
TEST(SharedTextTest, ConcurrentHoldersOfTheSameTextsStayConsistent) {
  const int pooled = SharedText::pooledCount();
  const char* values[] = {"shared-race-Idle", "shared-race-Busy", "shared-race-Down"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&values, t] {
      SharedText mine;
      for (int i = 0; i < 20000; ++i) {
        const char* v = values[(i + t) % 3];
        mine = string(v);
        SharedText copy(mine);
        ASSERT_EQ(string(v), copy.get());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(pooled, SharedText::pooledCount());
}
