/*
 * Checks the lock state machine directly, with real threads that block in it. Each threaded test
 * first waits for a certain current_value(), which drops by one for each waiter, and so knows that
 * the other thread is blocked before it takes the next step. Where order matters, the threads note
 * their progress in a Journal that is compared at the end.
 */
#include "platform/mvrapi/thread/sem_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/eventually.h"
#include "testing/journal.h"

namespace {

TEST(SemInternalTest, StateTextsAndValue) {
  struct Case {
    int value, readers;
    const char* state;
    int reader_count, sem_value;
  } cases[] = {
      {1, 0, "Unlocked", 0, 1},
      {0, 0, "Locked Exclusive", 0, 0},
      {0, 3, "Shared Lock", 3, 0},
      {5, 2, "Shared Lock", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + "," + std::to_string(c.readers));
    SemInternal s(c.value, c.readers);
    EXPECT_STREQ(c.state, s.state());
    EXPECT_EQ(c.reader_count, s.readers());
    EXPECT_EQ(c.sem_value, s.current_value());
  }
}

TEST(SemInternalTest, PromotionWaitsForOtherReadersAndHoldsOffNewOnes) {
  SemInternal s(1, 0);
  Journal j;
  s.pr();  // the other reader, held by the test
  int promoted = -2;
  std::thread promoter([&] {
    s.pr();
    promoted = s.promote();
    j.add("promoted");
    s.demote();
    j.add("demoted");
    s.v();
  });
  // Two readers make the lock held, 1 - 1 = 0, and the pending promotion takes one more: -1.
  ASSERT_TRUE(eventually([&] { return s.readers() == 2 && s.current_value() == -1; }));
  std::thread late_reader([&] {
    s.pr();
    j.add("late reader in");
    s.v();
  });
  ASSERT_TRUE(eventually([&] { return s.current_value() == -2; }));  // blocked behind the promotion
  EXPECT_TRUE(j.get().empty());
  // Leaves the promoter as the last reader, which is what promote() waits for.
  s.v();
  promoter.join();
  late_reader.join();
  EXPECT_EQ(0, promoted);
  std::vector<std::string> got = j.get();
  ASSERT_EQ(3u, got.size());
  // Only the first entry is fixed: after demote() the late reader and the "demoted" note may come
  // in either order.
  EXPECT_EQ("promoted", got[0]);  // the late reader came in after the write lock
  EXPECT_STREQ("Unlocked", s.state());
}

TEST(SemInternalTest, SecondPromoterIsRefusedInsteadOfDeadlocking) {
  SemInternal s(1, 0);
  s.pr();
  int first = -2;
  std::thread promoter([&] {
    s.pr();
    first = s.promote();
    s.v();
  });
  ASSERT_TRUE(eventually([&] { return s.readers() == 2 && s.current_value() == -1; }));
  // Two promoters would each wait for the other's read lock to go away.
  EXPECT_EQ(-1, s.promote());   // still holding the read lock
  EXPECT_EQ(0, s.pr_promote()); // released in between, so the promoter went first
  promoter.join();
  EXPECT_EQ(0, first);
  EXPECT_STREQ("Locked Exclusive", s.state());
  s.v();
  EXPECT_STREQ("Unlocked", s.state());
}

TEST(SemInternalTest, DemoteAdmitsReadersButKeepsWritersOut) {
  SemInternal s(1, 0);
  Journal j;
  s.p();
  std::thread reader([&] {
    s.pr();
    j.add("reader in");
    s.v();
  });
  ASSERT_TRUE(eventually([&] { return s.current_value() == -1; }));
  s.demote();
  reader.join();  // got in beside the demoted holder
  std::thread writer([&] {
    s.p();
    j.add("writer in");
    s.v();
  });
  // The demoted holder still counts as a reader, so the value is 1 - 1 - 1 = -1 with the writer
  // waiting.
  ASSERT_TRUE(eventually([&] { return s.current_value() == -1; }));
  j.add("holder releases");
  s.v();
  writer.join();
  std::vector<std::string> want = {"reader in", "holder releases", "writer in"};
  EXPECT_EQ(want, j.get());
}

TEST(SemInternalTest, WaitingWriterHoldsOffNewReaders) {
  SemInternal s(1, 0);
  Journal j;
  s.pr();
  std::thread writer([&] {
    s.p();
    j.add("writer");
    s.v();
  });
  ASSERT_TRUE(eventually([&] { return s.current_value() == -1; }));
  std::thread reader([&] {
    s.pr();
    j.add("reader");
    s.v();
  });
  // The reader waits although the lock is only shared, because a writer is queued before it.
  ASSERT_TRUE(eventually([&] { return s.current_value() == -2; }));
  s.v();
  writer.join();
  reader.join();
  std::vector<std::string> want = {"writer", "reader"};
  EXPECT_EQ(want, j.get());
}

TEST(SemInternalTest, ReleasingAFreeLockChangesNothing) {
  SemInternal s(1, 0);
  s.v();
  EXPECT_STREQ("Unlocked", s.state());
  s.p();
  EXPECT_STREQ("Locked Exclusive", s.state());
  s.v();
  EXPECT_EQ(1, s.current_value());
}

}  // namespace
