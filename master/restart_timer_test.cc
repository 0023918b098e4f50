#include "master/restart_timer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "testing/eventually.h"

namespace {

class CountingBudget : public RestartBudget {
 public:
  void decrementRestartCounts() override { ++calls; }
  std::atomic<int> calls{0};
};

TEST(RestartTimerTest, EveryPeriodGivesOneRestartBackUntilStopped) {
  CountingBudget budget;
  {
    RestartTimer timer(&budget);
    ASSERT_EQ(0, timer.start("RestartTimer"));
    timer.update_interval(5);
    EXPECT_TRUE(eventually([&] { return budget.calls.load() >= 3; }));
    timer.update_interval(0);
    timer.wait_till_inactive();
    int stopped_at = budget.calls.load();
    // A stopped timer gives nothing back; a new period starts it again.
    timer.update_interval(5);
    EXPECT_TRUE(eventually([&] { return budget.calls.load() > stopped_at; }));
  }  // the destructor stops the timer and waits for its action
}

}  // namespace
