/*
 * Exercises machine groups through their reference counts, the process-wide group table, the
 * instances that like members share, and what is left after encoding and decoding. The fixture
 * puts one group in that table and files machines on its default instance; the summary fixture
 * adds daemon states and counts on top. Tables outlive a single test, so tests that insert into
 * them clear them again, either themselves or in TearDown. The stream tests write an object into a
 * heap buffer, read it into a second object and compare the two. Reference counts are checked as
 * exact numbers, so one holder too many or too few shows up at once.
 */
#include "lib/config/mv_machine_group.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "lib/config/mv_machine.h"
#include "lib/config/mv_machine_router.h"
#include "lib/sdo/mv_stream.h"

namespace {

// Follows one machine's count through each holder: 1 for the test, 2 once the group has it, 3
// while the functor's list has it, then back down to 1. Adding "A" again with no machine must not
// drop the machine already there, which is why the count stays at 2.
TEST(MachineGroupTest, MembersWithAndWithoutMachines) {
  MvMachine* a = new MvMachine(string("A"));
  // Taken before the group gets the machine, so that the object is still there to be asked for its
  // count after the group has gone.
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

  // The name walk also visits members that have no machine, so it gives two names where the
  // machine walk gave one machine.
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

// A member's name is its own whatever machine it has: the machine's name
// (borrowed while the two are the same text), another spelling, or none.
TEST(MachineGroupTest, MemberNamesOutliveTheMachinesTheyNamed) {
  MvMachineGroup g;
  std::vector<std::string> want;
  for (int i = 0; i < 200; ++i) {  // enough for the index to grow a few times
    // The members cycle through three kinds: node0 has a machine of the same text, node1 has a
    // machine spelled NODE1, and node2 has none.
    want.push_back("node" + std::to_string(i));
    MvMachine* m =
        i % 3 == 2
            ? nullptr
            : new MvMachine(string(i % 3 == 0 ? want.back().c_str() : ("NODE" + std::to_string(i)).c_str()));
    g.addMember(string(want.back().c_str()), m);
  }
  g.addMember(string("node7"), nullptr);  // already a member
  // Machines come and go: the last holder of each lent name goes first.
  for (int i = 0; i < 200; i += 4) {
    // Multiples of 8 get a fresh machine of the same text, the other multiples of 4 lose theirs.
    // So node0 swaps one equal name for another, node4 drops its machine NODE4, and node8, which
    // had none, gains one. The member's text must come through each of these.
    MvMachine* again = i % 8 == 0 ? new MvMachine(string(want[i].c_str())) : nullptr;
    EXPECT_EQ(0, g.setMemberMachine(string(want[i].c_str()), again));
  }
  // An unknown name is refused with -1 and is not added as a side effect: the count below is still
  // 200, which also shows that the repeated node7 was not counted twice.
  EXPECT_EQ(-1, g.setMemberMachine(string("nodeX"), nullptr));
  EXPECT_EQ(200, g.memberCount());
  MachineNameListPowerPoicyFunctor names;
  g.traverseMemberMachineNames(names);
  ASSERT_EQ(200, names.machine_list.size());
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(want[i]);
    EXPECT_STREQ(want[i].c_str(), names.machine_list[i].c_str());
    EXPECT_TRUE(g.isMember(string(want[i].c_str())));
  }
  // The member node1 does have a machine called NODE1, so this fails if the lookup ignores letter
  // case or goes by the machine's name.
  EXPECT_FALSE(g.isMember(string("NODE1")));  // a machine's spelling is not the member's
}

// Members are added as n1, n2, n3, and the list comes back with n3 first and n1 last. Code that
// takes machines from the front of the list therefore sees the latest visited one first.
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
  // The list's references have to go before the counts are checked: each machine stands at 3 here
  // (test, group, list), drops to 2 now, and to 1 when its member is set to no machine.
  f.release_all();
  for (int i = 0; i < 3; ++i) {
    g.setMemberMachine(string(names[i]), nullptr);
    EXPECT_EQ(1, m[i]->display_ref());
    m[i]->rel_ref("test");
  }
}

// The test takes no reference of its own on the new group, so the table's is the first and the
// lookup's the second. "Rack2" is found as "rack2", so lookup ignores letter case. A failed lookup
// gives null and leaves nothing to release.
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
  // Drops the table's reference, the last one left on the group, so neither g nor found may be
  // used after this.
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
  // Names compare as text, not as numbers: rack10 comes before rack2 because '1' sorts before '2'.
  // With letter case counted, Beta would come ahead of alpha.
  const char* want[] = {"alpha", "Beta", "rack10", "rack2"};  // letter case ignored

  std::vector<std::string> walked;
  // The callback captures nothing; the vector reaches it through the void pointer, so the cast
  // inside must match the type of the address passed as the last argument.
  MvMachineGroup::walk_machine_groups(
      [](MvMachineGroup* g, void* arg) {
        static_cast<std::vector<std::string>*>(arg)->push_back(g->getName().c_str());
        EXPECT_EQ(1, g->display_ref());  // the table's reference only
      },
      &walked);
  ASSERT_EQ(4u, walked.size());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(want[i], walked[i]) << i;

  UiList<MvMachineGroup> list;
  // Each listed group gains a reference under the given label, which makes 2 with the table's. The
  // caller has to give these back, as the second loop does.
  MvMachineGroup::machine_group_list(list, "test");
  UiList<MvMachineGroup>::cursor_t c = nullptr;
  int i = 0;
  for (MvMachineGroup* g = list.next(c); g != nullptr; g = list.next(c), ++i) {
    // Stops the test before want is indexed past its four entries, should the list hold more
    // groups than were inserted.
    ASSERT_LT(i, 4);
    EXPECT_STREQ(want[i], g->getName().c_str());
    EXPECT_EQ(2, g->display_ref());
  }
  EXPECT_EQ(4, i);
  MvMachineGroup::clear_machine_groups();  // the list's references keep them alive
  // A null cursor starts from the front again; after the first loop it stands at the end of the
  // list.
  c = nullptr;
  for (MvMachineGroup* g = list.next(c); g != nullptr; g = list.next(c)) {
    EXPECT_EQ(1, g->display_ref());
    g->rel_ref("test");
  }

  // The vector still holds the four names of the first walk, so without this the check for an
  // empty table would fail.
  walked.clear();
  MvMachineGroup::walk_machine_groups(
      [](MvMachineGroup* g, void* arg) { static_cast<std::vector<std::string>*>(arg)->push_back(g->getName().c_str()); },
      &walked);
  EXPECT_TRUE(walked.empty());
}

TEST(MachineGroupTest, InstanceSettersMarkChanges) {
  // The group is given its region before the instance is created, because createFor is what hands
  // the region on.
  MvMachineGroup g;
  g.name = "rack";
  g.set_region("west");
  MvMachineGroupInstance* i = MvMachineGroupInstance::createFor(&g, 1);
  i->get_ref("test");
  EXPECT_EQ(string("west"), i->get_region());
  i->set_region("west");
  // Setting the value it already has leaves no mark. The whole set of bits is checked, so this
  // also shows that createFor leaves a new instance unmarked.
  EXPECT_TRUE(i->changeBits().isEmpty());
  i->set_region("east");
  EXPECT_EQ(1, i->changeBits().test(MV_VarInstanceRegion));
  i->rel_ref("test");
}

}  // namespace

namespace {

// A machine whose whole-machine route filter the test sets.
class FilteredMachine : public MvMachine {
 public:
  explicit FilteredMachine(const char* n) : MvMachine(string(n)) {}
  int enableRoute() override { return routed; }
  // Nonzero lets the machine be sent and 0 leaves it out; machines are sent unless a test changes
  // this.
  int routed = 1;
};

// Gives each test a group in the group table and machines in the machine table, because the code
// under test finds both by name. TearDown gives back the test's own references and then empties
// the two tables, so the next test starts with neither.
class GroupInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g = new MvMachineGroup();
    g->name = "rack";
    g->set_region("west");
    MvMachineGroup::insert_machine_group(g);
  }
  void TearDown() override {
    for (MvMachine* m : made) m->rel_ref("test");
    MvMachine::clear_machines();
    MvMachineGroup::clear_machine_groups();
  }
  // A machine of the table, member of the group, on the group's default
  // instance.
  MvMachine* member(const char* n) {
    // This reference is recorded in made and released by TearDown; callers of member() must not
    // release the machine themselves.
    MvMachine* m = MvMachine::get_machine(n, "", "test");
    made.push_back(m);
    g->addMember(string(n), m);
    // The lookup hands out a reference for the duration of the filing. It is given back two lines
    // on, and the machine stays on the instance without it.
    MvMachineGroupInstance* inst = g->default_machine_group_instance("test");
    m->assign_machine_group(inst);
    inst->rel_ref("test");
    return m;
  }
  // What a startd would send: an instance with the given power policy.
  static MvMachineGroupInstance* reported(const char* policy) {
    // The caller owns the one reference on the returned instance. No group name or region is set
    // here, so when a filed instance shows them, they came from the group.
    MvMachineGroupInstance* i = new MvMachineGroupInstance();
    i->get_ref("test");
    i->set_power_policy(string(policy));
    return i;
  }
  void refile(MvMachine* m, const char* policy) {
    MvMachineGroupInstance* r = reported(policy);
    m->refile_machine_group_instance(g, r, "test");
    r->rel_ref("test");
  }

  // Held by the table's reference and not by one of the fixture's, so the pointer is good until
  // TearDown clears the group table.
  MvMachineGroup* g = nullptr;
  std::vector<MvMachine*> made;
};

}  // namespace

// The steps build on each other and cannot be reordered. The instance count goes 1, 2, 1, 2: a
// report equal to the present instance changes nothing, a differing one splits the machine off,
// and one equal to another member's instance joins it there.
TEST_F(GroupInstanceTest, LikeMembersShareOneInstanceAndMoveWhenTheyDiffer) {
  MvMachine* a = member("a");
  MvMachine* b = member("b");
  ASSERT_NE(nullptr, a->get_machine_group_instance());
  EXPECT_EQ(a->get_machine_group_instance(), b->get_machine_group_instance());
  EXPECT_EQ(1, g->machine_group_instance_count());
  EXPECT_EQ(2, a->get_machine_group_instance()->size());

  struct Step {
    const char* what;
    MvMachine* machine;
    const char* policy;
    int instances;    // in the group's table afterwards
    bool shares;      // a and b on the same instance afterwards
    int moved;        // the machine's group-instance flag
  } steps[] = {
      {"a like before: stays", a, "", 1, true, 0},
      {"a differs: a new instance", a, "all", 2, false, 1},
      {"b like a now: joins a's", b, "all", 1, true, 1},  // the emptied instance goes
      {"b back: a new one again", b, "", 2, false, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Cleared before each step so that the flag tells about this step's move and not an earlier
    // one.
    s.machine->instanceChanged = 0;
    refile(s.machine, s.policy);
    EXPECT_EQ(s.instances, g->machine_group_instance_count());
    EXPECT_EQ(s.shares, a->get_machine_group_instance() == b->get_machine_group_instance());
    EXPECT_EQ(s.moved, s.machine->instanceChanged);
    EXPECT_EQ(string(s.policy), s.machine->get_machine_group_instance()->get_power_policy());
    EXPECT_EQ(string("rack"), s.machine->get_machine_group_instance()->groupName());
    EXPECT_EQ(string("west"), s.machine->get_machine_group_instance()->get_region());  // the group's
  }
  // Two instances of one group must not end up with the same name, even though one was dropped and
  // another made along the way.
  EXPECT_NE(a->get_machine_group_instance()->getName(), b->get_machine_group_instance()->getName());
}

TEST_F(GroupInstanceTest, SetChangeBitsMarksEverythingButTheSwapSpace) {
  MvMachineGroupInstance* i = reported("");
  // The power policy setter in reported() may have marked a bit already; starting from none, what
  // is set afterwards comes from setChangeBits alone.
  i->changeBits().resetAll();
  i->setChangeBits();
  for (MV_Specification s : {MV_VarInstanceGroupName, MV_VarInstanceNumber, MV_VarInstanceRegion,
                             MV_VarInstancePowerPolicy}) {
    EXPECT_EQ(1, i->changeBits().test(s)) << s;
  }
  EXPECT_EQ(0, i->changeBits().test(MV_VarMachineGroupInstanceSwapSpace));
  i->rel_ref("test");
}

// An instance may be shared by several machines, while swap space belongs to one. So the 4096
// lands on machine a and the filed instance reads -1, while b stays on the old instance untouched.
TEST_F(GroupInstanceTest, DecodedInstanceIsFiledAndItsSwapSpaceGoesToTheMachine) {
  MvMachine* a = member("a");
  MvMachine* b = member("b");
  MvMachineGroupInstance* shared = a->get_machine_group_instance();
  // A decoded machine object carrying a differing instance with swap space.
  MvMachineGroupInstance* r = reported("all");
  r->set_swap_space(4096);
  // Inserting passes the swap space on at once but leaves the machine where it was; the move waits
  // for attach_machine_group_instance. Code that reads the instance between the two calls still
  // sees the old one.
  a->do_insert(MV_VarMachineGroupInstance, r);
  EXPECT_EQ(4096, a->get_swap_space());
  EXPECT_EQ(shared, a->get_machine_group_instance());  // not yet filed
  a->attach_machine_group_instance();
  EXPECT_NE(shared, a->get_machine_group_instance());
  EXPECT_EQ(string("all"), a->get_machine_group_instance()->get_power_policy());
  EXPECT_EQ(-1, a->get_machine_group_instance()->get_swap_space());
  EXPECT_EQ(shared, b->get_machine_group_instance());
  EXPECT_EQ(2, g->machine_group_instance_count());
  r->rel_ref("test");
}

// get_machine_group gives a reference in both cases, for the unlisted group as well as for a real
// one, so the caller releases without having to ask which it got. The unlisted group is not in the
// table, and a lookup by its name gives null.
TEST_F(GroupInstanceTest, MachineOfNoGroupBelongsToTheUnlistedGroup) {
  MvMachine* loose = MvMachine::get_machine("loose", "", "test");
  made.push_back(loose);
  MvMachineGroup* got = loose->get_machine_group("test");
  EXPECT_EQ(MvMachineGroup::unlisted_group(), got);
  EXPECT_EQ(string(""), got->getName());
  EXPECT_EQ(nullptr, MvMachineGroup::find_machine_group("", "test"));
  got->rel_ref("test");
  MvMachine* a = member("a");
  got = a->get_machine_group("test");
  EXPECT_EQ(g, got);
  got->rel_ref("test");
}

namespace {

// Encodes 'group' with the word 'word' and decodes it into 'into'.
bool roundTrip(MvMachineGroup* group, RouteFlag_t word, MvMachineGroup* into) {
  // Starts as a null buffer; flushing the encoder fills it in and free() below returns it. Freeing
  // null does nothing, so the failing path needs no special case.
  datum d = {nullptr, 0};
  bool ok;
  {
    // The writer has its own scope so that it is finished with the buffer before a reader is put
    // on it.
    MvStream out(d, XDR_ENCODE);
    out.setRouteFlag(word);
    out.encode();
    Element* e = group;
    ok = out.route(e) && xdrbuf_flush(out);
  }
  if (ok) {
    MvStream in(d, XDR_DECODE);
    // The encoder is given a pointer and the decoder a reference, so the result is read into the
    // caller's own object, which can then be inspected.
    Element& e = *into;
    ok = in.route(e) != 0;
  }
  free(d.dptr);
  return ok;
}

}  // namespace

// Two sets of machine objects carry the same names: those in the table receive, those made below
// send. That is why 8 processors on the sender's "a" can be seen arriving at the table's "a",
// which starts at 0.
TEST_F(GroupInstanceTest, StartdInformationCarriesTheMembersThatPassTheirFilter) {
  MvMachine* a = member("a");
  MvMachine* b = member("b");
  member("c");
  // The sending side: its own machine objects of the same names.
  MvMachineGroup* sender = new MvMachineGroup();
  sender->get_ref("test");
  sender->name = "rack";
  FilteredMachine* sa = new FilteredMachine("a");
  FilteredMachine* sb = new FilteredMachine("b");
  FilteredMachine* sx = new FilteredMachine("stranger");
  sa->set_cpus(8);
  sb->set_cpus(8);
  sx->set_cpus(8);
  sb->routed = 0;
  sender->addMember(string("a"), sa);
  sender->addMember(string("b"), sb);
  sender->addMember(string("stranger"), sx);  // not a member on the receiving side

  // The order matters: the first case expects 0 processors on a, and the second leaves 8 there, so
  // swapped they would fail.
  struct Case {
    const char* what;
    RouteFlag_t word;
    int cpus_a;
  } cases[] = {
      {"another transaction: no machines", 0xC8000020u, 0},
      {"startd information: the filtered members", 0xBC0000E4u, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MvMachineGroup* into = new MvMachineGroup();
    into->get_ref("test");
    ASSERT_TRUE(roundTrip(sender, c.word, into));
    EXPECT_EQ(c.cpus_a, a->get_cpus());
    EXPECT_EQ(0, b->get_cpus());  // left out by its filter
    // Membership travels apart from the machines: a, b and stranger are counted in both cases,
    // although b's machine is filtered out and stranger's is not known here.
    EXPECT_EQ(3, into->memberCount());
    into->rel_ref("test");
  }
  EXPECT_EQ(nullptr, MvMachine::find_machine("stranger", "test"));  // never made
  sender->rel_ref("test");
}

// The count is checked before it is used, since it comes from the stream. Each value is written by
// hand as a tag and a number, with nothing after it, because a group would not write such a count
// itself.
TEST_F(GroupInstanceTest, MemberCountOutOfBoundsFailsTheRead) {
  for (int n : {-1, 200001}) {
    SCOPED_TRACE(n);
    datum d = {nullptr, 0};
    {
      MvStream out(d, XDR_ENCODE);
      out.encode();
      int tag = MV_VarMachineGroupMachines;
      ASSERT_TRUE(out.route(tag) && out.route(n) && xdrbuf_flush(out));
    }
    MvStream in(d, XDR_DECODE);
    int tag = 0;
    // The tag has to be read first: decode() is told the item as an argument and expects the
    // stream to stand at the count.
    ASSERT_TRUE(in.route(tag));
    EXPECT_EQ(0, g->decode(MV_VarMachineGroupMachines, in));
    free(d.dptr);
  }
}

TEST_F(GroupInstanceTest, MachineRouterLeavesOutFilteredMachines) {
  // The reading router starts empty, so its machine has to be created during decoding; the
  // allocators must be registered before that.
  MvMachine::register_allocators();
  FilteredMachine* kept = new FilteredMachine("kept");
  FilteredMachine* left = new FilteredMachine("left");
  left->routed = 0;
  MachineRouter out;
  out.addHost(kept);
  out.addHost(left);
  datum d = {nullptr, 0};
  {
    MvStream w(d, XDR_ENCODE);
    w.encode();
    ASSERT_TRUE(out.route(w) && xdrbuf_flush(w));
  }
  MachineRouter in;
  {
    MvStream r(d, XDR_DECODE);
    r.decode();
    ASSERT_TRUE(in.route(r));
  }
  // The filtered machine is left out of the count as well, so the reader meets neither a gap nor
  // an empty entry.
  ASSERT_EQ(1, in.count());
  EXPECT_EQ(string("kept"), in.at(0)->getName());
  free(d.dptr);
}

namespace {

// One expected count of the summary. The pointer to member lets a single table drive the checks,
// read as s.*c.field, and serve both the counting test and the sending test.
struct SummaryCase {
  const char* what;
  int MvMachineGroupSummary::*field;
  int expected;
};

// Every count of the summary the reporting members below give; 'counted'
// leaves out "left".
const SummaryCase kMemberCounts[] = {
    {"schedds", &MvMachineGroupSummary::schedd_total, 3},
    {"schedds not down", &MvMachineGroupSummary::schedd_avail, 2},
    {"schedds down", &MvMachineGroupSummary::schedd_down, 1},
    {"schedds drained", &MvMachineGroupSummary::schedd_drained, 1},
    {"schedds draining", &MvMachineGroupSummary::schedd_draining, 0},
    {"schedds running", &MvMachineGroupSummary::schedd_running, 1},
    {"steps, stopping at the largest int", &MvMachineGroupSummary::steps_total, INT_MAX},
    {"steps pending", &MvMachineGroupSummary::steps_pending, 3},
    {"steps idle: a negative count is none", &MvMachineGroupSummary::steps_idle, 0},
    {"steps running", &MvMachineGroupSummary::steps_running, 2},
    {"steps held", &MvMachineGroupSummary::steps_held, 0},
    {"startds", &MvMachineGroupSummary::startd_total, 3},
    {"startds not down", &MvMachineGroupSummary::startd_avail, 2},
    {"startds down", &MvMachineGroupSummary::startd_down, 1},
    {"startds idle", &MvMachineGroupSummary::startd_idle, 1},
    {"startds busy", &MvMachineGroupSummary::startd_busy, 1},
    {"startds running", &MvMachineGroupSummary::startd_running, 0},
    {"startds suspended", &MvMachineGroupSummary::startd_suspend, 0},
    {"running tasks", &MvMachineGroupSummary::running_tasks, 4},
};

// Returns nonzero for a machine that is to be counted and 0 for "left". The counter goes up before
// the decision, so it tells how many machines were asked about, not how many were counted.
int countedUnlessLeft(MvMachine* m, void* seen) {
  ++*static_cast<int*>(seen);
  return !(m->getName() == "left");
}

// A group whose summary the test writes as a peer might send it.
class SentGroup : public MvMachineGroup {
 public:
  // Goes around the consolidation, so a test can send counts that counting members would not give,
  // such as a negative one.
  void setSummary(const MvMachineGroupSummary& s) { summary = s; }
};

}  // namespace

// The values are picked to add up to kMemberCounts: pending 2 + 1 = 3, running tasks 3 + 1 = 4,
// and schedds not down are a and the drained c, so 2. "Idle" and "busy" differ in their first
// letter's case, yet both are recognized.
class GroupSummaryTest : public GroupInstanceTest {
 protected:
  // Members a, b, c and left report; "absent" has no machine.
  void SetUp() override {
    // Must come first, since member() needs the group that the base fixture makes.
    GroupInstanceTest::SetUp();
    MvMachine::register_allocators();  // members travel under startd information
    MvMachine* a = member("a");
    a->set_schedd_runs_here(1);
    a->set_schedd_state(SCHEDD_AVAILABLE);
    a->set_schedd_totaljobs(5);
    a->set_schedd_pending(2);
    a->set_schedd_running(2);
    a->set_startd_runs_here(1);
    a->set_startd_state(string("Idle"));
    a->set_startd_running(3);
    MvMachine* b = member("b");
    b->set_schedd_runs_here(1);
    b->set_schedd_state(SCHEDD_DOWN);
    // Must add nothing: the idle total is expected to be 0, not -4.
    b->set_schedd_idle(-4);
    b->set_startd_runs_here(1);
    b->set_startd_state(string("Down"));
    MvMachine* c = member("c");
    c->set_schedd_runs_here(1);
    c->set_schedd_state(SCHEDD_DRAINED);
    // Together with a's 5 jobs this would run past the largest int; the total is expected to stop
    // there instead of wrapping round to a negative number.
    c->set_schedd_totaljobs(INT_MAX);
    c->set_schedd_pending(1);
    c->set_startd_runs_here(1);
    c->set_startd_state(string("busy"));
    c->set_startd_running(1);
    MvMachine* left = member("left");
    left->set_schedd_runs_here(1);
    left->set_startd_runs_here(1);
    // Makes a wrongly counted machine easy to see: the running tasks would be 54 instead of 4.
    left->set_startd_running(50);
    g->addMember(string("absent"), nullptr);
  }
};

TEST_F(GroupSummaryTest, ConsolidationCountsTheCountedMembers) {
  EXPECT_EQ(0, g->machine_summary().valid);  // never counted
  int seen = 0;
  g->consolidate_machine_info(countedUnlessLeft, &seen);
  // The fifth member, "absent", has no machine and so is not put to the callback.
  EXPECT_EQ(4, seen);  // every member with a machine was asked about
  MvMachineGroupSummary s = g->machine_summary();
  EXPECT_EQ(1, s.valid);
  for (const SummaryCase& c : kMemberCounts) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.expected, s.*c.field);
  }
  // A later count starts afresh.
  MvMachine* a = MvMachine::find_machine("a", "test");
  a->set_startd_state(string("Down"));
  a->rel_ref("test");
  g->consolidate_machine_info(countedUnlessLeft, &seen);
  // s is a copy, so it has to be fetched again after the second count. With a now down, the
  // startds split 1 and 2 over the same total of 3; had the counts been added to the old ones, the
  // total would be 6.
  s = g->machine_summary();
  EXPECT_EQ(1, s.startd_avail);
  EXPECT_EQ(2, s.startd_down);
  EXPECT_EQ(3, s.startd_total);
}

TEST_F(GroupSummaryTest, SummaryTravelsWithTheGroupOnceCounted) {
  int seen = 0;
  // The uncounted case has to come first: once g has been consolidated its summary stays valid,
  // and the later cases count it again.
  struct Case {
    const char* what;
    bool consolidate;
    RouteFlag_t word;
  } cases[] = {
      {"never counted: nothing sent", false, 0xC80000E6u},
      {"machine-group reply", true, 0xC80000E6u},
      {"startd information", true, 0xBC0000E4u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.consolidate) g->consolidate_machine_info(countedUnlessLeft, &seen);
    MvMachineGroup* into = new MvMachineGroup();
    into->get_ref("test");
    ASSERT_TRUE(roundTrip(g, c.word, into));
    MvMachineGroupSummary s = into->machine_summary();
    EXPECT_EQ(c.consolidate ? 1 : 0, s.valid);
    for (const SummaryCase& k : kMemberCounts) {
      SCOPED_TRACE(k.what);
      EXPECT_EQ(c.consolidate ? k.expected : 0, s.*k.field);
    }
    // The member without a machine travels too: a, b, c, left and absent.
    EXPECT_EQ(5, into->memberCount());
    into->rel_ref("test");
  }
}

TEST_F(GroupSummaryTest, NegativeCountFromAPeerFailsTheRead) {
  SentGroup* sender = new SentGroup();
  sender->get_ref("test");
  sender->name = "rack";
  MvMachineGroupSummary sent;
  // A summary that was never counted is not sent, so without this the negative count would not
  // reach the reader and the second case would pass the read.
  sent.valid = 1;
  sent.startd_idle = 2;
  struct Case {
    const char* what;
    int schedd_down;
    bool read;
  } cases[] = {
      {"counts as sent", 7, true},
      {"negative count", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sent.schedd_down = c.schedd_down;
    sender->setSummary(sent);
    MvMachineGroup* into = new MvMachineGroup();
    into->get_ref("test");
    EXPECT_EQ(c.read, roundTrip(sender, 0xC80000E6u, into));
    if (c.read) {
      EXPECT_EQ(7, into->machine_summary().schedd_down);
      EXPECT_EQ(2, into->machine_summary().startd_idle);
    }
    into->rel_ref("test");
  }
  sender->rel_ref("test");
}

namespace {

// An instance whose sender writes its items as the case says.
class WrittenInstance : public MvMachineGroupInstance {
 public:
  // The form picks what encode() writes: 0, 1, or anything else for the number that cannot be
  // converted.
  explicit WrittenInstance(int form) : form_(form) {}
  int encode(MvStream& s) override {
    switch (form_) {
      case 0:  // every item in its own kind
        return route_item(s, MV_VarConfigName, string("grpA")) && route_item(s, MV_VarInstanceGroupName, string("grpA")) &&
               route_item(s, MV_VarInstanceNumber, 3) && route_item(s, MV_VarInstanceRegion, string("east")) &&
               route_item(s, MV_VarInstancePowerPolicy, string("off")) &&
               route_item(s, MV_VarMachineGroupInstanceSwapSpace, static_cast<int64_t>(1 << 20));
      // The reader must turn the number 7 into the name "7", the 64-bit 12 into an int and the
      // 32-bit 4096 into a 64-bit size. The group name is left out here too.
      case 1:  // other kinds that convert, the region left out
        return route_item(s, MV_VarConfigName, 7) && route_item(s, MV_VarInstanceNumber, static_cast<int64_t>(12)) &&
               route_item(s, MV_VarInstancePowerPolicy, string("all")) &&
               route_item(s, MV_VarMachineGroupInstanceSwapSpace, 4096);
      default:  // a number that does not convert
        return route_item(s, MV_VarInstanceGroupName, string("grpB")) &&
               route_item(s, MV_VarInstanceNumber, string("twelve"));
    }
  }

 private:
  int form_;
};

// The element-by-element reading every context has.
class ElementWiseInstance : public MvMachineGroupInstance {
 public:
  // Skips the decoder of the group instance and goes to the one in Context, which gives the
  // comparison below a second, independent reading of the same bytes.
  int decode(MV_Specification spec, MvStream& s) override { return Context::decode(spec, s); }
};

// 'sent' encoded and decoded into 'into'; the decoder's result.
int decodeInto(MvMachineGroupInstance* sent, MvMachineGroupInstance* into) {
  // Works as roundTrip does, but for an instance and without setting a route word.
  datum d = {nullptr, 0};
  int ok;
  {
    MvStream out(d, XDR_ENCODE);
    out.encode();
    Element* e = sent;
    ok = out.route(e) && xdrbuf_flush(out);
  }
  if (ok) {
    MvStream in(d, XDR_DECODE);
    Element& e = *into;
    ok = in.route(e);
  }
  free(d.dptr);
  return ok;
}

}  // namespace

// Each form is decoded twice from the same sender, once by the instance's own decoder and once
// element by element, and the two must agree on the result, the fields and the change bits. A
// change to how either one converts or marks an item shows up here.
TEST(MachineGroupInstanceDecodeTest, ItemsAreReadAsTheElementsWouldGiveThem) {
  for (int form = 0; form < 3; ++form) {
    SCOPED_TRACE(form);
    WrittenInstance* sent = new WrittenInstance(form);
    sent->get_ref("test");
    MvMachineGroupInstance* fast = new MvMachineGroupInstance();
    ElementWiseInstance* slow = new ElementWiseInstance();
    fast->get_ref("test");
    slow->get_ref("test");
    for (MvMachineGroupInstance* i : {fast, static_cast<MvMachineGroupInstance*>(slow)}) {
      // Gives the region a value to lose, so an item missing from the stream can be told from one
      // read as blank. The bits are cleared next because this very call may mark the region as
      // changed.
      i->set_region(string("kept"));
      i->changeBits().resetAll();
    }
    // Compared as success or failure, since the two decoders may return different nonzero values.
    EXPECT_EQ(decodeInto(sent, slow) != 0, decodeInto(sent, fast) != 0);
    EXPECT_EQ(slow->name, fast->name);
    EXPECT_EQ(slow->groupName(), fast->groupName());
    EXPECT_EQ(slow->instanceNumber(), fast->instanceNumber());
    EXPECT_EQ(slow->get_region(), fast->get_region());
    EXPECT_EQ(slow->get_power_policy(), fast->get_power_policy());
    EXPECT_EQ(slow->get_swap_space(), fast->get_swap_space());
    for (MV_Specification spec : {MV_VarInstanceGroupName, MV_VarInstanceNumber, MV_VarInstanceRegion,
                                  MV_VarInstancePowerPolicy, MV_VarMachineGroupInstanceSwapSpace})
      EXPECT_EQ(slow->changeBits().test(spec), fast->changeBits().test(spec)) << spec;
    // Agreement alone would also hold if both decoders were wrong in the same way, so this form is
    // checked against fixed values as well.
    if (form == 1) {
      EXPECT_STREQ("7", fast->name.c_str());
      EXPECT_EQ(12, fast->instanceNumber());
      EXPECT_STREQ("kept", fast->get_region().c_str());
    }
    fast->rel_ref("test");
    slow->rel_ref("test");
    sent->rel_ref("test");
  }
}

namespace {

// A group instance that writes its items as their fetched elements.
class ElementInstance : public MvMachineGroupInstance {
 public:
  int encode(MvStream& s) override {
    // The order is part of the result: the bytes are compared as a whole, so this list has to
    // follow the order in which the instance's own encode() writes its items.
    for (MV_Specification spec : {MV_VarConfigName, MV_VarInstanceGroupName, MV_VarInstanceNumber,
                                  MV_VarInstanceRegion, MV_VarInstancePowerPolicy,
                                  MV_VarMachineGroupInstanceSwapSpace})
      if (!route_variable(s, spec)) return 0;
    return 1;
  }
};

std::string encodedBytes(Element* e) {
  datum d = {nullptr, 0};
  // Doubles as the failure mark: it is cleared once routing and flushing have both succeeded, and
  // otherwise returned as it is.
  std::string out = "failed";
  {
    MvStream w(d, XDR_ENCODE);
    if (w.route(e) && xdrbuf_flush(w)) out.clear();
  }
  // Copied by length and not as a C string, because encoded data can hold zero bytes. The copy has
  // to be made before the buffer is freed.
  if (out.empty()) out.assign(static_cast<char*>(d.dptr), static_cast<size_t>(d.dsize));
  free(d.dptr);
  return out;
}

}  // namespace

// An instance writes its items straight from its fields: the very bytes of
// the elements fetch() gives, item by item.
TEST(MachineGroupInstanceTest, ItemsAreTheBytesOfTheirFetchedElements) {
  MvMachineGroupInstance direct;
  ElementInstance elements;
  for (MvMachineGroupInstance* i : {&direct, static_cast<MvMachineGroupInstance*>(&elements)}) {
    i->name = "rack9.3";
    i->set_group_name(string("rack9"));
    i->set_instance_number(3);
    i->set_region(string("south"));
    i->set_power_policy(string("nightly"));
    // 3 << 33 is 25769803776, which does not fit in 32 bits, so an item written too narrow would
    // change the bytes.
    i->set_swap_space(int64_t(3) << 33);
  }
  std::string want = encodedBytes(&elements);
  // If both encodings failed, the two strings would be equal and the comparison below would pass
  // without having compared anything.
  ASSERT_NE("failed", want);
  EXPECT_EQ(want, encodedBytes(&direct));
}
