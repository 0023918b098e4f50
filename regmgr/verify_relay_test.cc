#include "regmgr/verify_relay.h"

#include <gtest/gtest.h>

namespace {

TEST(VerifyBatchTest, FirstBatchWaitsOneGapAndForwardsAreMoreThanFourSecondsApart) {
  VerifyBatch b;
  EXPECT_TRUE(b.take(100).empty());  // nothing waits: the clock does not start
  b.add("n1");
  b.add("n1");                       // waiting already: once
  EXPECT_TRUE(b.take(101).empty());  // first tick that sees names starts the clock
  EXPECT_TRUE(b.take(105).empty());  // 4 s: not yet
  EXPECT_EQ(std::vector<std::string>{"n1"}, b.take(106));
  b.add("n2");
  EXPECT_TRUE(b.take(110).empty());
  EXPECT_EQ(std::vector<std::string>{"n2"}, b.take(111));
  EXPECT_EQ(0u, b.waiting());
}

}  // namespace
