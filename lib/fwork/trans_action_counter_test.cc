/*
 * Checks that a raise reaches only the counter it names, that a type outside the enum is ignored,
 * and that concurrent raises are not lost.
 */
#include "lib/fwork/trans_action_counter.h"

#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace {

TEST(TransActionCounterTest, EachTypeRaisesItsOwnCounter) {
  TransActionCounter c;
  const TransActionCounter::countType all[] = {
      TransActionCounter::TOTAL_CONNECTIONS,      TransActionCounter::FAILED_CONNECTIONS,
      TransActionCounter::TOTAL_IN_TRANSACTIONS,  TransActionCounter::FAILED_IN_TRANSACTIONS,
      TransActionCounter::TOTAL_OUT_TRANSACTIONS, TransActionCounter::FAILED_OUT_TRANSACTIONS};
  for (int i = 0; i < 6; ++i) {
    // Counter i gets i + 1 raises, so the totals 1 to 6 all differ and a mixed-up slot shows.
    for (int k = 0; k <= i; ++k) c.incrData(all[i]);
  }
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(i + 1, c.getData(all[i]));
  }
  c.incrData(static_cast<TransActionCounter::countType>(6));  // unknown: no change
  // The 0 comes from the range check; the array ends at index 5.
  EXPECT_EQ(0, c.getData(static_cast<TransActionCounter::countType>(6)));
}

TEST(TransActionCounterTest, ConcurrentRaisesAreAllCounted) {
  TransActionCounter c;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) c.incrData(TransActionCounter::TOTAL_IN_TRANSACTIONS);
    });
  }
  // Joining first makes all 4 x 10000 relaxed raises visible to the read below.
  for (auto& t : ts) t.join();
  EXPECT_EQ(40000, c.getData(TransActionCounter::TOTAL_IN_TRANSACTIONS));
}

}  // namespace
