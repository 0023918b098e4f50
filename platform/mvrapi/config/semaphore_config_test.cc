/*
 * Exercises the process-wide configuration lock through its macros, with helper threads as second
 * reader and as writer. Both tests use the same lock, so a test must release what it took before
 * it ends.
 */
#include "lib/config/semaphore_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Waits up to ten seconds for 'cond'.
template <typename Cond>
bool waitFor(Cond cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(SemaphoreConfigTest, ReadersShareAndAWriterWaitsForThem) {
  MV_CONFIG_READ_LOCK();
  std::atomic<bool> second_reader_in{false};
  std::thread reader([&] {
    MV_CONFIG_READ_LOCK();
    second_reader_in = true;
    MV_CONFIG_UNLOCK();
  });
  ASSERT_TRUE(waitFor([&] { return second_reader_in.load(); }));
  reader.join();
  // The second reader has released its hold and been joined, which leaves the one this thread
  // took.
  EXPECT_EQ(1, SemaphoreConfig::sharedCount());

  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    MV_CONFIG_WRITE_LOCK();
    writer_in = true;
    MV_CONFIG_UNLOCK();
  });
  // The writer cannot get in while the read hold lasts.
  EXPECT_FALSE(writer_in.load());
  MV_CONFIG_UNLOCK();
  ASSERT_TRUE(waitFor([&] { return writer_in.load(); }));
  writer.join();
  EXPECT_STREQ("Unlocked", SemaphoreConfig::configState());
}

// The two holds are separate: another writer may get in between them, so whatever was read under
// the first must be read again under the second.
TEST(SemaphoreConfigTest, UpgradeIsReleaseThenWrite) {
  MV_CONFIG_READ_LOCK();
  MV_CONFIG_UNLOCK();
  MV_CONFIG_WRITE_LOCK();
  EXPECT_STREQ("Locked Exclusive", SemaphoreConfig::configState());
  MV_CONFIG_UNLOCK();
  EXPECT_EQ(0, SemaphoreConfig::sharedCount());
}

}  // namespace
