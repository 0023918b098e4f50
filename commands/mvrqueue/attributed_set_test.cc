/*
 * Checks a set that pairs machines with status objects: membership by host name, the encoded
 * bytes, and reading a set into another under the three merge rules. The tests mostly go through
 * send(), which encodes one set to memory and decodes it into a second, in either the element form
 * or the fast form. CountedStatus counts its live objects, so the fixture can tell after each test
 * whether the sets destroyed their attributes.
 */
#include "lib/util/attributed_set.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/config/mv_machine.h"
#include "lib/sdo/test_objects.h"

namespace {

// A status that counts its live objects.
class CountedStatus : public Status {
 public:
  CountedStatus() { live++; }
  ~CountedStatus() override { live--; }
  static int live;
};
int CountedStatus::live = 0;

typedef AttributedSetX<MvMachine, CountedStatus> Set;

// ".end of attributed list." as a string element.
const char* kEndMarker = "00000037 00000018 2e656e64206f662061747472696275746564206c6973742e";

class AttributedSetTest : public ::testing::Test {
 protected:
  // Machines are kept per process, so they are cleared here to stop a name from an earlier test
  // being found by a later one.
  void SetUp() override {
    MvMachine::register_allocators();
    MvMachine::clear_machines();
    CountedStatus::live = 0;
  }
  // The sets are locals of the test body and are gone by now, so a count above 0 means an
  // attribute outlived its set.
  void TearDown() override {
    MvMachine::clear_machines();
    EXPECT_EQ(0, CountedStatus::live);
  }
  // Gives "name=state " for each member in set order, with a trailing blank. A member without an
  // attribute shows "?", one with an empty state shows nothing after the "=".
  static std::string names(Set& set) {
    std::string out;
    Set::cursor_t c = nullptr;
    for (MvMachine* m = set.next(c); m != nullptr; m = set.next(c)) {
      CountedStatus* st = set.attribute(*m);
      out += std::string(m->getName().c_str()) + "=" + (st ? st->stateName().c_str() : "?") + " ";
    }
    return out;
  }
  // Writes 'from' with the stream's Locate setting 'list_locate' and reads
  // it into 'into' under 'rule'; the decoding stream's own merge rule
  // before the read is UPDATE_ONLY.
  static int send(Set& from, Set& into, refresh_values rule, bool fast, int* rule_after = nullptr,
                  int list_locate = 0) {
    std::string bytes = memoryRecord([&](MvStream& s) {
      s.refreshRoute(rule);
      s.routeListLocate(list_locate);
      return fast ? from.routeFastPath(s) : s.route(static_cast<Element*>(&from));
    });
    datum in;
    // The stream reads straight from 'bytes', which therefore has to outlive it.
    in.dptr = const_cast<char*>(bytes.data());
    in.dsize = static_cast<int>(bytes.size());
    MvStream r(in, XDR_DECODE);
    // Differs from most rules the tests send, so a result that follows 'rule' shows that the rule
    // travelled with the data.
    r.refreshRoute(UPDATE_ONLY);
    int rc = fast ? into.routeFastPath(r) : r.route(static_cast<Element*>(&into));
    if (rule_after != nullptr) *rule_after = r.refreshRoute();
    return rc;
  }
};

TEST_F(AttributedSetTest, SameHostIsOneMember) {
  MvMachine* a = new MvMachine("node1.cl.net");
  MvMachine* b = new MvMachine("NODE1");
  // The test's own references keep both machines alive after the set lets go, so their counts can
  // still be read.
  a->get_ref("test");
  b->get_ref("test");
  {
    Set set;
    Set::cursor_t c = nullptr;
    EXPECT_TRUE(set.insert_last(*a, c));
    set.attribute(*a)->stateName("RUNNING");
    Set::cursor_t again = nullptr;
    EXPECT_FALSE(set.insert_last(*b, again));
    // A refused insert still moves the cursor, to the member already there.
    EXPECT_EQ(c, again);
    EXPECT_FALSE(set.insert_last(*a, again));
    EXPECT_EQ(1, set.size());
    EXPECT_EQ(1, CountedStatus::live);  // the refused attributes are gone
    // One reference from the test and one from the set make 2; the refused machine keeps just the
    // test's 1.
    EXPECT_EQ(2, a->display_ref());
    EXPECT_EQ(1, b->display_ref());
    EXPECT_EQ("RUNNING", std::string(set.attribute(*b)->stateName().c_str()));
    EXPECT_EQ(set.attribute(*a), set.lastAttribute());
  }
  // Destroying the set gave its reference back, 2 to 1.
  EXPECT_EQ(1, a->display_ref());
  a->rel_ref("test");
  b->rel_ref("test");
}

TEST_F(AttributedSetTest, EmptySetBytes) {
  Set set;
  std::string element = memoryRecord([&](MvStream& s) {
    s.routeListLocate(1);
    s.refreshRoute(UPDATE_OR_APPEND);
    return s.route(static_cast<Element*>(&set));
  });
  EXPECT_EQ(compact(std::string("00000011"
                                "000007d3 0000001d 00000001"  // 2003 Locate
                                "000007d2 0000001d 00000001"  // 2002 RefreshRoute
                                "000007d1") +                 // 2001 members
                    kEndMarker + "00000000"),
            toHex(element.substr(4)));
  // The fast form has no item numbers: two integers, then the end marker, without the closing zero
  // word of the element form.
  std::string fast = memoryRecord([&](MvStream& s) {
    s.routeListLocate(2);
    s.refreshRoute(CLEAR_LIST);
    set.donotLocate();
    return set.routeFastPath(s);
  });
  EXPECT_EQ(compact(std::string("00000000 00000000") + kEndMarker), toHex(fast.substr(4)));
}

TEST_F(AttributedSetTest, MembersRoundTripInBothForms) {
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast);
    Set from;
    for (const char* n : {"n1", "n2", "n3"}) {
      MvMachine* m = new MvMachine(n);
      Set::cursor_t c = nullptr;
      from.insert_last(*m, c);
      from.attribute(*m)->stateName(std::string(n) == "n2" ? "IDLE" : "RUNNING");
    }
    Set into;
    // These machines are not known to the process, so the set must not insist on locating them.
    into.donotLocate();
    int rule_after = -1;
    ASSERT_EQ(1, send(from, into, CLEAR_LIST, fast, &rule_after));
    EXPECT_EQ("n1=RUNNING n2=IDLE n3=RUNNING ", names(into));
    if (!fast) {
      EXPECT_EQ(UPDATE_ONLY, rule_after);  // restored after the set
    }

    // Updating: a known member changes, a new one is appended.
    Set more;
    MvMachine* n2 = new MvMachine("n2");
    MvMachine* n4 = new MvMachine("n4");
    Set::cursor_t c = nullptr;
    more.insert_last(*n2, c);
    more.attribute(*n2)->stateName("RUNNING");
    more.insert_last(*n4, c);
    more.attribute(*n4)->stateName("IDLE");
    // n2 goes from IDLE to RUNNING in its old place, n4 joins at the end, and n1 and n3, which
    // were not sent, stay.
    ASSERT_EQ(1, send(more, into, UPDATE_OR_APPEND, fast));
    EXPECT_EQ("n1=RUNNING n2=RUNNING n3=RUNNING n4=IDLE ", names(into));

    // Update only: a key that is no member is read and dropped.
    Set other;
    MvMachine* n9 = new MvMachine("n9");
    other.insert_last(*n9, c);
    // Dropping the unknown key is not an error: the read still returns 1.
    ASSERT_EQ(1, send(other, into, UPDATE_ONLY, fast));
    EXPECT_EQ("n1=RUNNING n2=RUNNING n3=RUNNING n4=IDLE ", names(into));

    // Clearing: exactly the received members.
    ASSERT_EQ(1, send(other, into, CLEAR_LIST, fast));
    EXPECT_EQ("n9= ", names(into));
  }
}

TEST_F(AttributedSetTest, LocatedMembersAreTheProcessMachines) {
  MvMachine* known = MvMachine::get_machine("nodeA.cl.net", "", "test");
  ASSERT_NE(nullptr, known);
  Set from;
  MvMachine* a = new MvMachine("nodeA.cl.net");
  Set::cursor_t c = nullptr;
  from.insert_last(*a, c);
  Set into;  // locates by default
  ASSERT_EQ(1, send(from, into, CLEAR_LIST, false, nullptr, 1));
  c = nullptr;
  // Compares pointers: the member is the process's own machine object, not a new one of the same
  // name.
  EXPECT_EQ(known, into.next(c));

  Set unknown;
  MvMachine* b = new MvMachine("nodeB");
  unknown.insert_last(*b, c);
  Set strict;
  // A name the process does not know fails the whole read and leaves the set empty.
  EXPECT_EQ(0, send(unknown, strict, CLEAR_LIST, false, nullptr, 1));
  EXPECT_EQ(0, strict.size());
  into.clearList();
  known->rel_ref("test");
}

TEST_F(AttributedSetTest, LocateItem) {
  Set set;
  Element* e = set.fetch(MV_VarAttributedListLocate);
  int v = -1;
  ASSERT_NE(nullptr, e);
  EXPECT_TRUE(e->to_int(v));
  EXPECT_EQ(1, v);
  // The caller owns a fetched element and has to discard it.
  Element::discard(e);
  EXPECT_EQ(1, set.insert(MV_VarAttributedListLocate, Element::allocate_int(0)));
  EXPECT_EQ(0, set.locating());
  // The insert reports success, yet a fetch of the same item gives nothing.
  EXPECT_EQ(1, set.insert(MV_VarAttributedListItems, Element::allocate_int(5)));
  EXPECT_EQ(nullptr, set.fetch(MV_VarAttributedListItems));
}

}  // namespace

// A local object has no zeroed storage of its own, so these zeros have to come from the
// constructor.
TEST(StatusTest, NewStatusHasEmptyTextAndUsage) {
  Status s;
  EXPECT_EQ(0, s.stateName().length());
  EXPECT_EQ(0, s.accumulatedUsage().usage.ru_utime.tv_sec);
  EXPECT_EQ(0, s.accumulatedUsage().usage.ru_maxrss);
  EXPECT_EQ(0, s.starterUsage().usage.ru_stime.tv_usec);
  EXPECT_EQ(0, s.starterUsage().usage.ru_nvcsw);
}
