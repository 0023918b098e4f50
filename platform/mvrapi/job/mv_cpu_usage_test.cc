/*
 * Checks that processor lists print as runs, that a copy prints the same but starts with no
 * references, and that the last release deletes the object.
 */
#include <gtest/gtest.h>
#include <vector>

#include "lib/job/cpu_usage.h"

namespace {

TEST(CpuUsageTest, TextGivesRunsOfCpus) {
  struct Case {
    std::vector<int> cpus;
    // {5, 4} stays "5+4", because only rising neighbours join into a run.
    const char* want;
  } cases[] = {
      {{}, ""}, {{3}, "3"}, {{0, 1, 2, 3}, "0-3"}, {{0, 1, 2, 3, 8}, "0-3+8"}, {{5, 4}, "5+4"}, {{1, 3, 4}, "1+3-4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    CpuUsage u;
    for (int n : c.cpus) u.cpuList().insert(n);
    EXPECT_STREQ(c.want, string(u).c_str());
    CpuUsage* copy = u.copy();
    EXPECT_STREQ(c.want, string(*copy).c_str());
    EXPECT_EQ(0, copy->display_ref());
    delete copy;
  }
}

TEST(CpuUsageTest, LastReleaseDeletes) {
  CpuUsage* u = new CpuUsage();
  EXPECT_EQ(1, u->get_ref("a"));
  EXPECT_EQ(2, u->get_ref("b"));
  EXPECT_EQ(1, u->rel_ref("b"));
  EXPECT_EQ(0, u->rel_ref("a"));  // deleted; the sanitizer run shows no leak
}

}  // namespace
