/*
 * Checks the contract of the power policy code with times counted from one fixed Monday instead of
 * the clock. Policy text is parsed into an MV_crontab_time, and the schedule and window tests work
 * on that record. The last two tests go through PowerPolicyManager and the list that lets nodes
 * with equal schedules share one. The fixture fixes the time zone before each test and supplies
 * the parsing helper.
 */
#include "resmgr/power_policy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

// 2026-01-05 00:00:00 UTC, a Monday.
const time_t kMonday = 1767571200;
const time_t kHour = 3600, kDay = 86400;

class PolicyTest : public ::testing::Test {
 protected:
  // Expected values are offsets from midnight UTC, so the zone is fixed first; on a host in
  // another zone 22:00 would otherwise fall at a different second.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // A failed parse is recorded but does not stop the test, because a fatal assertion cannot be
  // used in a function that returns a value.
  static MV_crontab_time cron(const std::string& text, int* duration = nullptr) {
    MV_crontab_time c;
    int d = 0;
    EXPECT_EQ(0, parsePowerManagementPolicy(text, &c, &d)) << text;
    if (duration) *duration = d;
    return c;
  }
};

TEST_F(PolicyTest, PolicyTextParses) {
  MV_crontab_time c;
  int d = 0;
  ASSERT_EQ(0, parsePowerManagementPolicy("0,30 22 * * 1-5 480", &c, &d));
  EXPECT_EQ((std::vector<int>{0, 30}), c.minutes);
  EXPECT_EQ((std::vector<int>{22}), c.hours);
  EXPECT_TRUE(c.dom.empty());
  EXPECT_TRUE(c.months.empty());
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5}), c.dow);
  EXPECT_EQ(480, d);
  // The same record is parsed into again, so this also shows that old lists are replaced: 0-6/3
  // gives 0, 3, 6 and the earlier hour 22 is gone.
  ASSERT_EQ(0, parsePowerManagementPolicy("*/15 0-6/3 1 1,12 * 5", &c, &d));
  EXPECT_EQ((std::vector<int>{0, 15, 30, 45}), c.minutes);
  EXPECT_EQ((std::vector<int>{0, 3, 6}), c.hours);
  EXPECT_EQ((std::vector<int>{1, 12}), c.months);
  // Covers a missing or zero duration, values one step outside their range, a reversed range, an
  // empty list item, a zero step and trailing text.
  const char* bad[] = {"",          "all",          "off",         "0 22 * * *",      "0 22 * * * 0",
                       "60 * * * * 5", "* 24 * * * 5", "* * 0 * * 5", "* * 32 * * 5",   "* * * 0 * 5",
                       "* * * 13 * 5", "* * * * 7 5",  "* * * * * -5", "* * * * * x",   "5-1 * * * * 5",
                       "1,,2 * * * * 5", "*/0 * * * * 5", "0 22 * * * 480 extra", "-1 * * * * 5"};
  for (const char* t : bad) {
    SCOPED_TRACE(t);
    std::string why;
    EXPECT_EQ(-1, parsePowerManagementPolicy(t, &c, &d, &why));
    EXPECT_FALSE(why.empty());
  }
}

TEST_F(PolicyTest, ValidationOfRecords) {
  EXPECT_EQ(1, PrintCrontabTime(nullptr));
  MV_crontab_time c;
  EXPECT_EQ(2, PrintCrontabTime(&c));
  struct Case {
    std::vector<int> MV_crontab_time::*field;
    int value;
  } out[] = {{&MV_crontab_time::minutes, 60}, {&MV_crontab_time::hours, 24}, {&MV_crontab_time::dom, 0},
             {&MV_crontab_time::dom, 32},     {&MV_crontab_time::months, 0}, {&MV_crontab_time::months, 13},
             {&MV_crontab_time::dow, 7},      {&MV_crontab_time::minutes, -1}};
  for (const Case& k : out) {
    SCOPED_TRACE(k.value);
    MV_crontab_time r;
    // A valid minute stands beside the bad value, so result 3 comes from the field under test; the
    // minute cases overwrite it.
    r.minutes = {0};
    (r.*k.field) = {k.value};
    EXPECT_EQ(3, PrintCrontabTime(&r));
  }
  // The assignment yields an lvalue whose address can be taken, which the helper's temporary
  // result does not allow.
  EXPECT_EQ(0, PrintCrontabTime(&(c = cron("0 22 * * 1 60"))));
}

TEST_F(PolicyTest, OccurrencesOfASchedule) {
  RecurringSchedule s;
  s.initialize(cron("0 22 * * 1-5 60"), kMonday);
  EXPECT_EQ(kMonday + 22 * kHour, s.getFirst());
  EXPECT_EQ(kMonday + 22 * kHour, s.atOrAfter(kMonday + 22 * kHour));
  // nextOccurrence is strict where atOrAfter is inclusive: given Monday 22:00 itself, it answers
  // Tuesday 22:00.
  EXPECT_EQ(kMonday + kDay + 22 * kHour, s.nextOccurrence(kMonday + 22 * kHour));
  // Friday's is followed by Monday's.
  EXPECT_EQ(kMonday + 7 * kDay + 22 * kHour, s.nextOccurrence(kMonday + 4 * kDay + 22 * kHour));
  EXPECT_EQ(kMonday + kDay + 22 * kHour, s.lastAtOrBefore(kMonday + 2 * kDay + 21 * kHour));
  EXPECT_EQ(-1, s.lastAtOrBefore(kMonday + 21 * kHour));  // before the first
  // Moving the first time back a week lets the search that just gave -1 reach the Friday before.
  s.setFirstTime(kMonday - 7 * kDay);
  EXPECT_EQ(kMonday - 3 * kDay + 22 * kHour, s.lastAtOrBefore(kMonday + 21 * kHour));  // last Friday
  RecurringSchedule never;
  never.initialize(cron("0 0 31 2 * 5"), kMonday);
  EXPECT_EQ(-1, never.getFirst());
}

TEST_F(PolicyTest, WindowThatHoldsATime) {
  MV_crontab_time c = cron("0 22 * * * 60");
  const time_t start = kMonday + 22 * kHour;
  // The window length is passed in seconds here, while the policy text gives it in minutes: 60
  // there is 3600 here.
  EXPECT_EQ(start, check_curr_timerange(c, 3600, start));
  EXPECT_EQ(start, check_curr_timerange(c, 3600, start + 3600));  // the end second belongs to it
  EXPECT_EQ(0, check_curr_timerange(c, 3600, start + 3601));
  EXPECT_EQ(start - kDay, check_curr_timerange(c, 3600, start - kDay + 1800));
  EXPECT_EQ(-1, check_curr_timerange(cron("0 0 31 2 * 5"), 300, kMonday));
}

TEST_F(PolicyTest, RemainingTimeOfAWindow) {
  PowerPolicyManager p("0 22 * * * 60", kMonday);
  const time_t start = kMonday + 22 * kHour;
  struct Case {
    // With 600 seconds needed, start + 3000 leaves exactly 600 and passes; one second later 599
    // remain and it fails.
    time_t t;
    int rc;
  } cases[] = {{start - 1, 0}, {start, 1}, {start + 3000, 1}, {start + 3001, 0}, {start + 3600, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.t - start);
    EXPECT_EQ(k.rc, check_in_time_range(&p, k.t, 600));
  }
  EXPECT_EQ(-1, check_in_time_range(nullptr, start, 600));
  PowerPolicyManager bad("nonsense", kMonday);
  EXPECT_EQ(-1, check_in_time_range(&bad, start, 600));
  EXPECT_EQ(nullptr, bad.crontab());
  EXPECT_EQ(0, bad.duration());
}

TEST_F(PolicyTest, PoliciesAreSharedBySchedule) {
  PowerPolicyManagerList list;
  EXPECT_EQ(0, list.addNode("n1", "0 22 * * 1,3,5 60", false, 0, kMonday));
  EXPECT_EQ(0, list.addNode("n2", "0 22 * * 1,2 60", false, 0, kMonday));      // differs later
  EXPECT_EQ(0, list.addNode("n3", "0 22 * * 5,3,1 60", false, 0, kMonday));    // same lists
  EXPECT_EQ(1, list.addNode("n1", "0 22 * * 1,3,5 60", false, 0, kMonday));    // already there
  EXPECT_EQ(0, list.addNode("n4", "0 22 * * 1,3,5 61", false, 0, kMonday));    // other duration
  EXPECT_EQ(0, list.addNode("n5", "garbage", false, 0, kMonday));
  EXPECT_EQ(0, list.addNode("n6", "garbage", false, 0, kMonday));              // each its own
  // Six nodes make five policies: n1 with n3, then n2, n4, n5 and n6 alone.
  EXPECT_EQ(5u, list.size());
  PolicyRef p = list.findMachinePMO("n3");
  ASSERT_NE(nullptr, p);
  EXPECT_EQ((std::vector<std::string>{"n1", "n3"}), p->nodes());
  EXPECT_EQ(p, list.findMachinePMO("n1"));
  EXPECT_EQ(nullptr, list.findMachinePMO("n9"));
  EXPECT_EQ(0, p->removeNode("n1"));
  EXPECT_EQ(-1, p->removeNode("n1"));
  list.clearPowerPolicyManagerList();
  EXPECT_EQ(0u, list.size());
  EXPECT_EQ((std::vector<std::string>{"n3"}), p->nodes());  // the reference kept it alive
}

}  // namespace
