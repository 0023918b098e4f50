#include "lib/job/mv_cluster_attribute.h"

#include <gtest/gtest.h>

namespace {

TEST(ClusterAttributeTest, HoldsEachMachineOnceWithAFreshStatus) {
  MvMachine* a = new MvMachine(string("nodeA"));
  MvMachine* b = new MvMachine(string("nodeB"));
  a->get_ref("test");
  b->get_ref("test");
  Context* made = MvClusterAttribute::createNew();
  MvClusterAttribute* attr = dynamic_cast<MvClusterAttribute*>(made);
  ASSERT_NE(nullptr, attr);
  MvClusterAttribute::MachineStatusSet& set = attr->machineSet();
  EXPECT_EQ(0, set.size());

  MvClusterAttribute::MachineStatusSet::cursor_t c = nullptr;
  EXPECT_TRUE(set.insert_last(*a, c));
  EXPECT_TRUE(set.insert_last(*b, c));
  EXPECT_FALSE(set.insert_last(*a, c));  // already a member: its new status is released
  EXPECT_EQ(2, set.size());
  EXPECT_EQ(2, a->display_ref());
  Status* s = set.attribute(*a);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(0, s->stateName().length());
  EXPECT_EQ(1, s->display_ref());

  // The walk gives the machines in insertion order; the status is found by
  // host name, so another object naming the same host finds it too.
  MvClusterAttribute::MachineStatusSet::cursor_t w = nullptr;
  EXPECT_EQ(a, attr->getFirstMachine(w));
  EXPECT_EQ(b, attr->getNextMachine(w));
  EXPECT_EQ(nullptr, attr->getNextMachine(w));
  EXPECT_EQ(2, attr->machineCount());
  MvMachine same_host(string("nodeB"));
  EXPECT_EQ(set.attribute(*b), attr->machineStatus(same_host));
  MvMachine stranger(string("nodeC"));
  EXPECT_EQ(nullptr, attr->machineStatus(stranger));

  delete attr;  // gives back every machine and status
  EXPECT_EQ(1, a->display_ref());
  EXPECT_EQ(1, b->display_ref());
  a->rel_ref("test");
  b->rel_ref("test");
}

}  // namespace
