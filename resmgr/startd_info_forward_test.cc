// Startd information from region managers: applying a datum to the machine
// groups, repacking it for the central manager, the version gate of the
// central manager, and a forwarded machine's region manager membership.

#include "resmgr/startd_info_forward.h"

#include "resmgr/collector_test_fixture.h"

namespace {

using collector_test::AsCurrent;
using collector_test::CollectorTest;
using collector_test::makeBuffer;

// Fixture for datums in memory. Two listed groups, g1 and g2, exist during each test, startdInfo()
// builds what a region manager would send, and namesOf() reads back what was packed. Any other
// group name counts as unknown.
class StartdInfoForwardTest : public CollectorTest {
 protected:
  void SetUp() override {
    CollectorTest::SetUp();
    for (const char* n : {"g1", "g2"}) {
      MvMachineGroup* g = new MvMachineGroup();
      g->init(string(n));
      MvMachineGroup::insert_machine_group(g);
    }
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the groups go while the base fixture is still up.
    MvMachineGroup::clear_machine_groups();
    CollectorTest::TearDown();
  }
  // A region manager's datum: each group with the given member, then "END".
  static datum* startdInfo(std::vector<std::pair<const char*, const char*> > groups) {
    return makeBuffer([groups](MvStream& s) {
      // The word is set before the first item is routed, so the whole datum is encoded as one from
      // a region manager.
      s.setRouteFlag(kStartdInfoFromRegMgrWord);
      bool ok = true;
      for (auto& g : groups) {
        MvMachineGroup* mg = new MvMachineGroup();
        mg->get_ref("datum");
        mg->init(string(g.first));
        mg->addMember(string(g.second), nullptr);
        string n(g.first);
        Element* e = mg;
        // After a failed route the && skips further encoding, yet the loop still creates and
        // releases its groups, so nothing leaks.
        ok = ok && s.route(n) && s.route(e);
        mg->rel_ref("datum");
      }
      string end("END");
      return ok && s.route(end);
    });
  }
  // The group names of a packed datum, "END" included.
  static std::vector<std::string> namesOf(datum& d) {
    // A datum that breaks off gives a list without "END", so comparing with a list that ends in
    // "END" also proves the packing complete.
    std::vector<std::string> names;
    MvStream s(d, XDR_DECODE);
    for (;;) {
      string n;
      if (!s.route(n)) break;
      names.push_back(n.c_str());
      if (n == "END") break;
      // Only the name is wanted, but the group object behind it has to be decoded to reach the
      // next name.
      MvMachineGroup* g = new MvMachineGroup();
      g->get_ref("read");
      Element& e = *g;
      bool ok = s.route(e) != 0;
      g->rel_ref("read");
      if (!ok) break;
    }
    return names;
  }
  static bool isMember(const char* group, const char* member) {
    // The lookup hands back a reference, which is released below; an unlisted group counts as
    // having no such member.
    MvMachineGroup* g = MvMachineGroup::find_machine_group(group, "test");
    bool yes = g != nullptr && g->isMember(string(member));
    if (g != nullptr) g->rel_ref("test");
    return yes;
  }
  static void freeDatum(datum* d) {
    // The buffer and the datum struct are allocated separately: the bytes go back with free, the
    // struct with delete.
    free(d->dptr);
    delete d;
  }
};

TEST_F(StartdInfoForwardTest, OnlyEndAppliesNothingAndPacksOnlyEnd) {
  datum* d = startdInfo({});
  {
    MvStream s(*d, XDR_DECODE);
    EXPECT_EQ(1, forwardedstartdInfo(s));
  }
  // Decoding uses up a stream, so the second pass over the same bytes needs a new one.
  MvStream s(*d, XDR_DECODE);
  // Carries no datum: it serves only as the current transaction of the packing and is never
  // executed.
  ForwardStartdInfoOutboundTransaction t(nullptr);
  t.destination(MV_XactCM);
  datum out;
  ASSERT_EQ(1, forwardedstartdInfo(s, &t, out));
  EXPECT_EQ(std::vector<std::string>{"END"}, namesOf(out));
  free(out.dptr);
  freeDatum(d);
}

TEST_F(StartdInfoForwardTest, UnknownGroupIsReadAndThrownAwayAndLeftOutOfThePacking) {
  // The unknown group stands in the middle on purpose: "g2" can be read as the next name only if
  // the whole "nosuch" object was consumed.
  datum* d = startdInfo({{"g1", "a"}, {"nosuch", "x"}, {"g2", "b"}});
  MvStream s(*d, XDR_DECODE);
  ForwardStartdInfoOutboundTransaction t(nullptr);
  t.destination(MV_XactCM);
  datum out;
  ASSERT_EQ(1, forwardedstartdInfo(s, &t, out));
  EXPECT_TRUE(isMember("g1", "a"));
  EXPECT_TRUE(isMember("g2", "b"));
  EXPECT_EQ(nullptr, MvMachineGroup::find_machine_group("nosuch", "test"));
  EXPECT_EQ((std::vector<std::string>{"g1", "g2", "END"}), namesOf(out));
  free(out.dptr);
  freeDatum(d);
}

TEST_F(StartdInfoForwardTest, CutDatumStopsWithTheGroupsBeforeItApplied) {
  datum* d = startdInfo({{"g1", "a"}, {"g2", "b"}});
  // A shallow copy that shares the bytes of d, so only d is freed at the end.
  datum cut = *d;
  // As an XDR string "END" takes 8 bytes, 4 for the length and 3 letters padded to 4; the other 4
  // of the 12 come off g2.
  cut.dsize = d->dsize - 12;  // "END" and the end of g2 are gone
  MvStream s(cut, XDR_DECODE);
  EXPECT_EQ(0, forwardedstartdInfo(s));
  EXPECT_TRUE(isMember("g1", "a"));
  freeDatum(d);
}

TEST_F(StartdInfoForwardTest, CentralManagerBelowVersion220GetsNothing) {
  cluster->cm_list.insert(string("cm"));
  ResMgrMachine* cm = machine("cm");
  // The two sides of the limit: 219 must get nothing, 220 the datum.
  for (int version : {219, 220}) {
    SCOPED_TRACE(version);
    cm->setLastKnownVersion(version);
    datum* d = startdInfo({{"g1", "a"}});
    // Noted now because the transaction frees the datum when it runs.
    int size = d->dsize;
    ForwardStartdInfoOutboundTransaction* t = new ForwardStartdInfoOutboundTransaction(d);
    // The test's own reference keeps the transaction alive after the command, so that its data
    // pointer can still be looked at.
    t->get_ref("test");
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    {
      MvStream out(fds[1], NetRecordStream::SocketStream);
      // The stream closes the descriptor at the end of this block. With version 219 the reader
      // below then meets end of file instead of waiting forever.
      out.setOwnsFd(1);
      t->executeCommand(&out);
    }
    EXPECT_EQ(nullptr, t->data);  // freed whether sent or not
    t->rel_ref("test");
    MvStream in(fds[0], NetRecordStream::SocketStream);
    in.setOwnsFd(1);
    in.decode();
    datum got;
    int ok = in.route(got);
    EXPECT_EQ(version >= 220, ok != 0);
    if (ok) {
      EXPECT_EQ(size, got.dsize);
    }
    free(got.dptr);
  }
}

TEST_F(StartdInfoForwardTest, OwnGroupsArePackedForTheCentralManagerAndTriedThreeTimes) {
  cluster->cm_list.insert(string("cm"));
  machine("cm")->setLastKnownVersion(234);
  SendStartdInfoOutboundTransaction* t = new SendStartdInfoOutboundTransaction();
  t->get_ref("test");
  // The test sets neither origin nor destination, so the word has to be right from the constructor
  // on.
  EXPECT_EQ(kStartdInfoToCmWord, t->routeFlag());
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  {
    MvStream out(fds[1], NetRecordStream::SocketStream);
    out.setOwnsFd(1);
    EXPECT_NE(0, t->executeCommand(&out));
  }
  MvStream in(fds[0], NetRecordStream::SocketStream);
  in.setOwnsFd(1);
  in.decode();
  datum got;
  ASSERT_NE(0, in.route(got));
  // Neither group has a member here: empty groups are packed too.
  EXPECT_EQ((std::vector<std::string>{"g1", "g2", "END"}), namesOf(got));
  free(got.dptr);
  // The first attempt and two retries make three; the third call gives up.
  EXPECT_EQ(RETRY, t->reInit(1));
  EXPECT_EQ(RETRY, t->reInit(2));
  EXPECT_EQ(DEQUEUE, t->reInit(3));
  t->rel_ref("test");
}

TEST_F(StartdInfoForwardTest, ForwardedMachineMovesToItsNewRegionManager) {
  ResMgrMachine* old_mgr = machine("rm_old");
  ResMgrMachine* new_mgr = machine("rm_new");
  ResMgrMachine* node = machine("node");
  // With the state "Down", startdInfo() would take the startd_down() path instead of marking the
  // startd up.
  node->set_startd_state(string("Idle"));
  // Membership has two sides, the manager's list and the machine's pointer; both are set so that
  // the move has to correct both.
  old_mgr->add_to_machine_list_of_this_region(node);
  node->set_my_region_manager(old_mgr);
  ForwardStartdInfoLocalTransaction tx(new_mgr, nullptr, nullptr);
  {
    AsCurrent current(&tx);
    // verify_content() finds the sender by the name in the current transaction, sees that it
    // differs from rm_old, and changes the list and the pointer.
    EXPECT_EQ(1, node->verify_content());
  }
  EXPECT_EQ(new_mgr, node->my_region_manager);
  EXPECT_EQ(0, old_mgr->in_machine_list_of_this_region(node));
  EXPECT_EQ(1, new_mgr->in_machine_list_of_this_region(node));
  EXPECT_EQ(RESD_HEARD_FROM | RESD_STARTD_INFO | RESD_STARTD_UP,
            node->resd_state & (RESD_HEARD_FROM | RESD_STARTD_INFO | RESD_STARTD_UP));
  // A startd not yet marked up raises a configuration event; one already up with the same
  // configuration time would raise an update event.
  EXPECT_EQ(std::vector<int>{MVR_MACHINE_CONFIG_EVENT}, eventKinds());
}

TEST_F(StartdInfoForwardTest, MachineDecodedOutsideForwardingIsOnlyChecked) {
  ResMgrMachine* node = machine("node");
  // No forwarding transaction is current, so verify_content() returns right after the base class
  // check, before any state or event.
  EXPECT_EQ(1, node->verify_content());
  EXPECT_EQ(0u, node->resd_state);
  EXPECT_TRUE(eventKinds().empty());
}

// A region manager's datum holding one group whose members are the
// region manager's own machine objects: each reports its startd "Idle"
// with 'cpus' processors.
datum* forwardedStartds(const char* group, std::vector<const char*> members, int cpus) {
  return makeBuffer([=](MvStream& s) {
    s.setRouteFlag(kStartdInfoFromRegMgrWord);
    MvMachineGroup* mg = new MvMachineGroup();
    mg->get_ref("datum");
    mg->init(string(group));
    for (const char* n : members) {
      // A separate object with the same name as the receiver's machine; only its encoded values
      // reach the other side.
      MvMachine* m = new MvMachine(string(n));
      m->set_startd_state(string("Idle"));
      m->set_cpus(cpus);
      mg->addMember(string(n), m);
    }
    string name(group);
    Element* e = mg;
    bool ok = s.route(name) && s.route(e);
    mg->rel_ref("datum");
    string end("END");
    return ok && s.route(end);
  });
}

class ForwardedStartdsTest : public StartdInfoForwardTest {
 protected:
  void SetUp() override {
    // The base part comes first because member() looks up g1 and uses it without a null check.
    StartdInfoForwardTest::SetUp();
    // rmgr manages only east, so acceptRoutedUpdate() takes its reports for node and refuses those
    // for stranger.
    region("east", {"rmgr"});
    region("west", {"other"});
    rmgr = machine("rmgr");
    node = member("node", "east");
    stranger = member("stranger", "west");
  }
  ResMgrMachine* member(const char* n, const char* region_name) {
    ResMgrMachine* m = machine(n, 0, region_name);
    MvMachineGroup* g = MvMachineGroup::find_machine_group("g1", "test");
    g->addMember(string(n), m);
    g->rel_ref("test");
    return m;
  }
  ResMgrMachine* rmgr = nullptr;
  ResMgrMachine* node = nullptr;
  ResMgrMachine* stranger = nullptr;
};

TEST_F(ForwardedStartdsTest, ForwardedStartdsUpdateOnlyTheSendersMachines) {
  // The refused machine comes first: node gets its 8 processors only if stranger's object was read
  // past to its exact end.
  datum* d = forwardedStartds("g1", {"stranger", "node"}, 8);
  ForwardStartdInfoLocalTransaction tx(rmgr, nullptr, nullptr);
  {
    // The sender is known only through the current transaction; without it acceptRoutedUpdate()
    // would take stranger as well.
    AsCurrent current(&tx);
    MvStream s(*d, XDR_DECODE);
    EXPECT_EQ(1, forwardedstartdInfo(s));
  }
  EXPECT_EQ(8, node->get_cpus());
  EXPECT_EQ(string("Idle"), node->get_startd_state());
  EXPECT_EQ(RESD_HEARD_FROM | RESD_STARTD_INFO | RESD_STARTD_UP, node->resd_state);
  EXPECT_EQ(rmgr, node->my_region_manager);
  EXPECT_EQ(1, rmgr->in_machine_list_of_this_region(node));
  EXPECT_EQ(string("node"), node->name);
  // The reporting object was given no region; decodeSelf() puts back the receiver's own.
  EXPECT_EQ(string("east"), node->get_region());
  // rmgr does not manage west: read past, nothing applied.
  EXPECT_EQ(0, stranger->get_cpus());
  EXPECT_EQ(string("Down"), stranger->get_startd_state());
  EXPECT_EQ(0u, stranger->resd_state);
  EXPECT_EQ(std::vector<int>{MVR_MACHINE_CONFIG_EVENT}, eventKinds());
  freeDatum(d);
}

TEST_F(ForwardedStartdsTest, ForwardedStartdsOutliveTheSendersMachineObject) {
  // The sender's machine object goes (a reconfiguration, the daemon's end)
  // before its queued information runs: the information still applies,
  // by the sender's name, and the node joins the table's machine of it.
  ResMgrMachine* gone = new ResMgrMachine(string("rmgr"));
  gone->get_ref("test");
  datum* d = forwardedStartds("g1", {"node"}, 8);
  ForwardStartdInfoLocalTransaction tx(gone, nullptr, nullptr);
  gone->rel_ref("test");  // freed
  {
    AsCurrent current(&tx);
    MvStream s(*d, XDR_DECODE);
    EXPECT_EQ(1, forwardedstartdInfo(s));
  }
  EXPECT_EQ(8, node->get_cpus());
  // This is the table's machine named "rmgr", not the freed object the transaction was built from.
  EXPECT_EQ(rmgr, node->my_region_manager);
  EXPECT_EQ(1, rmgr->in_machine_list_of_this_region(node));
  EXPECT_EQ(std::vector<int>{MVR_MACHINE_CONFIG_EVENT}, eventKinds());
  freeDatum(d);
}

TEST_F(ForwardedStartdsTest, RepackingForTheCentralManagerConsultsEachMachinesFilter) {
  stranger->resd_state = RESD_HEARD_FROM;  // never sent startd information
  // Without this change the 0 expected at the end would prove nothing, as a stranger that did
  // travel would also show 0.
  stranger->set_cpus(4);                   // a change it would carry
  datum* d = forwardedStartds("g1", {"node"}, 8);
  ForwardStartdInfoLocalTransaction tx(rmgr, nullptr, nullptr);
  ForwardStartdInfoOutboundTransaction t(nullptr);
  t.origin(MV_XactResd);
  t.destination(MV_XactCM);
  ASSERT_EQ(kStartdInfoToCmWord, t.routeFlag());
  datum out;
  {
    AsCurrent current(&tx);
    MvStream s(*d, XDR_DECODE);
    // Two transactions take part: tx is current while the groups are applied, t only while each is
    // packed.
    ASSERT_EQ(1, forwardedstartdInfo(s, &t, out));
  }
  // What the central manager gets, read into fresh machines of the same
  // names: the updated machine travels, the one without startd information
  // does not.
  MvMachine::remove_machine("node");
  MvMachine::remove_machine("stranger");
  ResMgrMachine* fresh_node = machine("node", 0, "east");
  ResMgrMachine* fresh_stranger = machine("stranger", 0, "west");
  {
    MvStream s(out, XDR_DECODE);
    // Read with no current transaction, so the region check takes every machine. The fresh
    // stranger's 0 thus shows that it was left out of the packing, not refused on arrival.
    EXPECT_EQ(1, forwardedstartdInfo(s));
  }
  EXPECT_EQ(8, fresh_node->get_cpus());
  EXPECT_EQ(0, fresh_stranger->get_cpus());
  free(out.dptr);
  freeDatum(d);
}

}  // namespace
