#include "lib/config/mv_machine_group.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/config/mv_machine.h"

namespace {

TEST(MachineGroupTest, MembersWithAndWithoutMachines) {
  MvMachine* a = new MvMachine(string("A"));
  a->get_ref("test");
  MvMachineGroup* g = new MvMachineGroup();
  g->get_ref("test");
  g->name = "rack";
  g->addMember(string("A"), a);
  g->addMember(string("B"), nullptr);
  g->addMember(string("A"), nullptr);  // already a member: unchanged
  EXPECT_EQ(2, g->memberCount());
  EXPECT_EQ(2, a->display_ref());  // ours and the group's

  MachineListFunctor machines;
  g->traverseMemberMachines(machines, READ);
  ASSERT_EQ(1, machines.machine_list.size());
  EXPECT_EQ(a, machines.machine_list.first());
  EXPECT_EQ(3, a->display_ref());
  machines.release_all();
  EXPECT_EQ(2, a->display_ref());

  MachineNameListPowerPoicyFunctor names;
  g->traverseMemberMachineNames(names);
  ASSERT_EQ(2, names.machine_list.size());
  EXPECT_EQ(string("A"), names.machine_list[0]);
  EXPECT_EQ(string("B"), names.machine_list[1]);

  MachineNameListStartdInfoFunctor startd_names;
  g->traverseMemberMachineNames(startd_names);
  EXPECT_EQ(2, startd_names.machine_list.size());

  g->rel_ref("test");  // the group gives its member reference back
  EXPECT_EQ(1, a->display_ref());
  a->rel_ref("test");
}

TEST(MachineGroupTest, MachineListEndsInReverseVisitingOrder) {
  MvMachineGroup g;
  MvMachine* m[3];
  const char* names[3] = {"n1", "n2", "n3"};
  for (int i = 0; i < 3; ++i) {
    m[i] = new MvMachine(string(names[i]));
    m[i]->get_ref("test");
    g.addMember(string(names[i]), m[i]);
  }
  MachineListFunctor f;
  g.traverseMemberMachines(f, READ);
  ASSERT_EQ(3, f.machine_list.size());
  EXPECT_EQ(m[2], f.machine_list.first());
  EXPECT_EQ(m[0], f.machine_list.last());
  f.release_all();
  for (int i = 0; i < 3; ++i) {
    g.setMemberMachine(string(names[i]), nullptr);
    EXPECT_EQ(1, m[i]->display_ref());
    m[i]->rel_ref("test");
  }
}

TEST(MachineGroupTest, GroupTableGivesReferences) {
  MvMachineGroup* g = new MvMachineGroup();
  g->name = "Rack2";
  MvMachineGroup::insert_machine_group(g);
  MvMachineGroup* found = MvMachineGroup::find_machine_group("rack2", "test");
  ASSERT_EQ(g, found);
  EXPECT_EQ(2, found->display_ref());
  found->rel_ref("test");
  EXPECT_EQ(nullptr, MvMachineGroup::find_machine_group("rack3", "test"));
  EXPECT_EQ(1, MvMachineGroup::machine_group_count());
  MvMachineGroup::clear_machine_groups();
  EXPECT_EQ(0, MvMachineGroup::machine_group_count());
}

TEST(MachineGroupTest, GroupTableWalksInNameOrder) {
  const char* inserted[] = {"rack10", "Beta", "alpha", "rack2"};
  for (const char* n : inserted) {
    MvMachineGroup* g = new MvMachineGroup();
    g->name = n;
    MvMachineGroup::insert_machine_group(g);
  }
  const char* want[] = {"alpha", "Beta", "rack10", "rack2"};  // letter case ignored

  std::vector<std::string> walked;
  MvMachineGroup::walk_machine_groups(
      [](MvMachineGroup* g, void* arg) {
        static_cast<std::vector<std::string>*>(arg)->push_back(g->getName().c_str());
        EXPECT_EQ(1, g->display_ref());  // the table's reference only
      },
      &walked);
  ASSERT_EQ(4u, walked.size());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(want[i], walked[i]) << i;

  UiList<MvMachineGroup> list;
  MvMachineGroup::machine_group_list(list, "test");
  UiList<MvMachineGroup>::cursor_t c = nullptr;
  int i = 0;
  for (MvMachineGroup* g = list.next(c); g != nullptr; g = list.next(c), ++i) {
    ASSERT_LT(i, 4);
    EXPECT_STREQ(want[i], g->getName().c_str());
    EXPECT_EQ(2, g->display_ref());
  }
  EXPECT_EQ(4, i);
  MvMachineGroup::clear_machine_groups();  // the list's references keep them alive
  c = nullptr;
  for (MvMachineGroup* g = list.next(c); g != nullptr; g = list.next(c)) {
    EXPECT_EQ(1, g->display_ref());
    g->rel_ref("test");
  }

  walked.clear();
  MvMachineGroup::walk_machine_groups(
      [](MvMachineGroup* g, void* arg) { static_cast<std::vector<std::string>*>(arg)->push_back(g->getName().c_str()); },
      &walked);
  EXPECT_TRUE(walked.empty());
}

TEST(MachineGroupTest, InstanceSettersMarkChanges) {
  MvMachineGroup g;
  g.name = "rack";
  g.set_region("west");
  MvMachineGroupInstance* i = MvMachineGroupInstance::createFor(&g, 1);
  i->get_ref("test");
  EXPECT_EQ(string("west"), i->get_region());
  i->set_region("west");
  EXPECT_TRUE(i->changeBits().isEmpty());
  i->set_region("east");
  EXPECT_EQ(1, i->changeBits().test(MV_VarInstanceRegion));
  i->rel_ref("test");
}

}  // namespace
