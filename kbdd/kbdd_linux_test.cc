// The probe's schedule and threshold, against a scripted X server.
#include "kbdd/kbdd_linux.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// What the scripted server does: whether a display opens, whether the
// idle query succeeds and what idle time it reports.
struct FakeX {
  bool display = true;
  bool query_ok = true;
  unsigned long idle_ms = 0;
  int opens = 0;
  int queries = 0;
  int open_displays = 0;
} fake;

int display_token;

const XCalls kFakeCalls = {
    [] {},
    [](const char*) -> void* {
      ++fake.opens;
      if (!fake.display) return nullptr;
      ++fake.open_displays;
      return &display_token;
    },
    [](void*) { --fake.open_displays; },
    [](void*) { return 1; },
    []() -> void* { return calloc(1, 64); },
    [](void*) { return 0; },
    [](void*, int) -> unsigned long { return 42; },
    [](void* p) { free(p); },
    [](void*, unsigned long, void*, unsigned long* idle) {
      ++fake.queries;
      if (!fake.query_ok) return 0;
      *idle = fake.idle_ms;
      return 1;
    },
};

class KbddLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override { fake = FakeX(); }
  KbddLinux probe{kFakeCalls};
};

TEST_F(KbddLinuxTest, ActiveExactlyWhenIdleIsBelowThePeriod) {
  struct Case {
    int period_ms;
    unsigned long idle_ms;
    int active;
  } cases[] = {{5000, 4999, 1}, {5000, 5000, 0}, {5000, 0, 1}, {2000, 2500, 0}, {5000, 4000000000UL, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.period_ms) + " ms period, idle " + std::to_string(c.idle_ms));
    fake.idle_ms = c.idle_ms;
    probe.setPollingFrequency(c.period_ms);
    EXPECT_EQ(c.active, probe.checkKeyboard());
    EXPECT_EQ(1, probe.monitorEnabled());
  }
  EXPECT_EQ(1, fake.opens);  // connected once, then only queried
}

TEST_F(KbddLinuxTest, MissingDisplayIsTriedOnTheFirstPollAndThenEveryPollsPerUpdate) {
  fake.display = false;
  probe.setPollsPerUpdate(0);  // the default
  EXPECT_EQ(24, probe.pollsPerUpdate());
  std::vector<int> tried_on;
  for (int poll = 1; poll <= 49; ++poll) {
    int before = fake.opens;
    EXPECT_EQ(0, probe.checkKeyboard());
    if (fake.opens > before) tried_on.push_back(poll);
  }
  EXPECT_EQ((std::vector<int>{1, 25, 49}), tried_on);
  EXPECT_EQ(0, fake.queries);
}

TEST_F(KbddLinuxTest, FailedQueryTurnsMonitoringOffUntilTheCounterComesRound) {
  probe.setPollsPerUpdate(3);
  fake.idle_ms = 10;
  EXPECT_EQ(1, probe.checkKeyboard());  // poll 1 connects (counter 1)
  fake.query_ok = false;
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, probe.checkKeyboard());  // counter still 1
  EXPECT_EQ("Display DOES NOT supports ScreenSaverExtension", testing::internal::GetCapturedStdout());
  EXPECT_EQ(0, probe.monitorEnabled());
  EXPECT_EQ(2147483647, probe.idle());
  fake.query_ok = true;
  EXPECT_EQ(0, probe.checkKeyboard());  // counter 2: no attempt
  EXPECT_EQ(0, probe.checkKeyboard());  // counter 3 -> 0: no attempt
  EXPECT_EQ(1, fake.opens);
  EXPECT_EQ(1, probe.checkKeyboard());  // counter 0: reconnects and queries
  EXPECT_EQ(2, fake.opens);
  EXPECT_EQ(1, fake.open_displays);  // the connection of the failed query was closed
}

}  // namespace
