/*
 * Drives SubnetAccounting with a few interfaces and reads the effect back through counts. The
 * cases cover rejected subnet texts, a removal that does not re-evaluate the subnet, and the end
 * of an entry with its last interface.
 */
#include "regmgr/subnet_accounting.h"

#include <gtest/gtest.h>

namespace {

TEST(SubnetAccountingTest, InvalidSubnetTextsAreIgnored) {
  SubnetAccounting s;
  for (const char* t : {"", "0.0.0.0"}) {
    SCOPED_TRACE(t);
    s.addInterface(t, HB_UNKNOWN);
    EXPECT_EQ(-1, s.removeInterface(t, HB_UNKNOWN));
    SubnetAccounting::Counts c;
    EXPECT_FALSE(s.counts(t, &c));
  }
}

TEST(SubnetAccountingTest, RemovingTheUpInterfaceKeepsTheSubnetUpUntilTheNextChange) {
  SubnetAccounting s;
  s.addInterface("10.0.0.0", HB_UNKNOWN);
  s.addInterface("10.0.0.0", HB_UNKNOWN);
  s.statusChange("10.0.0.0", HB_UNKNOWN, HB_DOWN);
  s.statusChange("10.0.0.0", HB_UNKNOWN, HB_UP);
  // This leaves total 1 and down 1, yet the subnet still counts as up, since only statusChange
  // compares the two.
  s.removeInterface("10.0.0.0", HB_UP);
  SubnetAccounting::Counts c;
  ASSERT_TRUE(s.counts("10.0.0.0", &c));
  EXPECT_TRUE(c.subnet_up);
  s.statusChange("10.0.0.0", HB_DOWN, HB_DOWN);  // counts unchanged, all down now
  ASSERT_TRUE(s.counts("10.0.0.0", &c));
  EXPECT_EQ(1, c.down);
  EXPECT_FALSE(c.subnet_up);
}

TEST(SubnetAccountingTest, LastInterfaceTakesTheSubnetWithIt) {
  SubnetAccounting s;
  s.addInterface("10.0.0.0", HB_UNKNOWN);
  EXPECT_EQ(1, s.removeInterface("10.0.0.0", HB_UNKNOWN));
  SubnetAccounting::Counts c;
  EXPECT_FALSE(s.counts("10.0.0.0", &c));
  // The subnet is looked up and not created here, so a late change must not bring the entry back.
  s.statusChange("10.0.0.0", HB_UNKNOWN, HB_UP);  // logged, nothing else
  EXPECT_FALSE(s.counts("10.0.0.0", &c));
}

}  // namespace
