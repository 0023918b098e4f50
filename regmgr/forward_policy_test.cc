#include "regmgr/forward_policy.h"

#include <gtest/gtest.h>

namespace {

TEST(ForwardPolicyTest, QuietTickSendsOneForwardCarryingAllChanges) {
  ForwardPolicy p(5);
  p.updateArrived(100);
  EXPECT_FALSE(p.tick(101));  // the second had an update
  EXPECT_TRUE(p.tick(102));   // quiet second: one forward
  EXPECT_FALSE(p.tick(103));  // nothing pending
  EXPECT_FALSE(p.needUpdate());
}

TEST(ForwardPolicyTest, TickWithNothingPendingSetsCanUpdateOnly) {
  ForwardPolicy p(5);
  EXPECT_FALSE(p.tick(10));
  EXPECT_TRUE(p.canUpdate());
  EXPECT_FALSE(p.needUpdate());
}

TEST(ForwardPolicyTest, ShutdownNoticeLeavesWithNextTickThatFindsCanUpdate) {
  ForwardPolicy p(5);
  EXPECT_FALSE(p.tick(10));  // can_update set
  p.changePending(10);
  EXPECT_TRUE(p.tick(11));
}

// Updates arriving every half second never leave a quiet second; the wait
// is bounded all the same.
TEST(ForwardPolicyTest, SteadyUpdatesForwardAtTheBound) {
  struct Case {
    int max_wait;
    int first_forward;  // seconds after the first update
  };
  const Case cases[] = {{1, 1}, {3, 3}, {5, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_wait);
    ForwardPolicy p(c.max_wait);
    int forwards = 0, first = -1;
    for (int half = 0; half < 40; ++half) {
      time_t now = 1000 + half / 2;
      p.updateArrived(now);
      if (half % 2 == 1 && p.tick(now + 1)) {
        ++forwards;
        if (first < 0) first = static_cast<int>(now + 1 - 1000);
      }
    }
    EXPECT_EQ(c.first_forward, first);
    EXPECT_GE(forwards, 20 / c.max_wait - 1);
  }
}

}  // namespace
