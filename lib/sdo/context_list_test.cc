/*
 * Encodes lists of test items and decodes the bytes again, in the fast path, the counted layout
 * for older peers and the element form. g_peer feeds the lookup that picks the layout, so it is
 * set before a stream is written or read. In the fixture, fill builds a list, send carries it into
 * another through memory, and contents turns the result into text for comparison. TestItem::live
 * counts the items in existence; tear-down expects zero, so a reference that a list or a decoder
 * fails to drop fails the test that leaked it.
 */
#include "lib/sdo/context_list.h"

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/sdo/test_objects.h"
#include "lib/util/printer.h"

namespace {

// Version reported for the peer: -1 selects the current layout, 150 the counted one, and 99 the
// counted one without Locate.
int g_peer = -1;
int peerOfThread() { return g_peer; }

// The end marker as a string element: kind, length 21, text, padding.
const char* kEndMarker = "00000037 00000015 2e656e64206f6620636f6e74657874206c6973742e000000";

class ContextListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestItem::live = 0;
    TestItem::match_by_name = 1;
    g_peer = -1;
    set_peer_version_lookup(peerOfThread);
  }
  // Runs after the lists local to the test body are destroyed, so an item still alive here has
  // lost its holder.
  void TearDown() override {
    set_peer_version_lookup(nullptr);
    EXPECT_EQ(0, TestItem::live);
  }

  // Clears both settings, so a list sent with its own values writes 0 for Locate and Owner. With
  // notOwner the list releases its items instead of deleting them.
  static void fill(TestItemList& l, std::vector<std::pair<const char*, int>> items) {
    l.notOwner();
    l.donotLocate();
    for (auto& i : items) l.insert_last(new TestItem(i.first, i.second));
  }
  // Gives name=value pairs, each followed by a space. A null member ends this walk just as the end
  // of the list does, so use it on lists without nulls.
  static std::string contents(TestItemList& l) {
    std::string out;
    TestItemList::cursor_t c = nullptr;
    for (TestItem* i = l.next(c); i != nullptr; i = l.next(c))
      out += std::string(i->name.c_str()) + "=" + std::to_string(i->value) + " ";
    return out;
  }

  // Writes 'from' (fast path or element form) under 'rule' and reads it
  // into 'into' from memory.
  static int send(TestItemList& from, TestItemList& into, refresh_values rule, bool fast) {
    std::string bytes = memoryRecord([&](MvStream& s) {
      s.refreshRoute(rule);
      return fast ? from.routeFastPath(s) : s.route(static_cast<Element*>(&from));
    });
    // The datum points into the string without copying, so the string has to outlive the stream
    // that reads it.
    datum in;
    in.dptr = const_cast<char*>(bytes.data());
    in.dsize = static_cast<int>(bytes.size());
    MvStream r(in, XDR_DECODE);
    if (fast) return into.routeFastPath(r);
    return r.route(static_cast<Element*>(&into));
  }

  RegisterTestObjects registered;
};

// Locate is forced to 1, Owner is the list's own 0 and the merge rule is 1, so the fast path
// starts 1, 0, 1. Version 150 ends with a count of 0 instead of the marker; version 99 also loses
// the leading Locate.
TEST_F(ContextListTest, EmptyListBytesInEveryLayout) {
  struct Case {
    const char* name;
    int peer;
    bool fast;
    std::string hex;
  } cases[] = {
      {"fast path, current", -1, true, std::string("00000001 00000000 00000001") + kEndMarker},
      {"fast path, version 200", 200, true, std::string("00000001 00000000 00000001") + kEndMarker},
      {"counted, version 150", 150, true, "00000001 00000000 00000001 00000000"},
      {"counted, version 99, no Locate", 99, true, "00000000 00000001 00000000"},
      {"element form", -1, false,
       std::string("00000011"                       // kind: context
                   "0000138c 0000001d 00000001"     // 5004 Locate: 1
                   "0000138b 0000001d 00000000"     // 5003 Owner: the list's own (0)
                   "0000138a 0000001d 00000001"     // 5002 RefreshRoute: 1
                   "00001389") +                    // 5001 items
           kEndMarker + "00000000"},                // end of object
      {"element form, version 99", 99, false,
       std::string("00000011 0000138b 0000001d 00000000 0000138a 0000001d 00000001 00001389") +
           kEndMarker + "00000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_peer = c.peer;
    TestItemList list;
    list.notOwner();
    std::string bytes = memoryRecord([&](MvStream& s) {
      s.routeListLocate(1);
      s.routeListOwner(2);
      return c.fast ? list.routeFastPath(s) : s.route(static_cast<Element*>(&list));
    });
    // The record's first four bytes are skipped; the expected text starts at the first routed
    // value.
    EXPECT_EQ(compact(c.hex), toHex(bytes.substr(4)));
  }
}

TEST_F(ContextListTest, MembersRoundTripInEveryLayout) {
  struct Case {
    const char* name;
    int peer;
    bool fast;
  } cases[] = {{"fast path", -1, true},        {"counted with Locate", 150, true},
               {"counted without Locate", 99, true}, {"element form", -1, false},
               {"element form, version 99", 99, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_peer = c.peer;
    TestItemList from, into;
    fill(from, {{"a", 1}, {"skipped", 2}, {"c", 3}});
    from.first()->routable = 1;
    TestItemList::cursor_t cur = nullptr;
    from.next(cur);
    // The first next stops on a, so this one returns the middle item. The counted layouts must
    // then announce 2 members, not 3, or the reader would run past the end.
    from.next(cur)->routable = 0;
    into.notOwner();
    into.donotLocate();
    ASSERT_TRUE(send(from, into, UPDATE_OR_APPEND, c.fast));
    EXPECT_EQ("a=1 c=3 ", contents(into));
    // The one reference is the list's own, taken by insert_last; the decoder keeps none.
    EXPECT_EQ(1, into.first()->display_ref());
  }
}

TEST_F(ContextListTest, OldPeerDecoderDoesNotReadTheLocateItWasNotSent) {
  g_peer = 99;
  TestItemList from, into;
  fill(from, {{"a", 1}});
  into.notOwner();
  std::string bytes = memoryRecord([&](MvStream& s) {
    // Sends 1 although the list's own value is 0, so the owner read back must come from the
    // stream. A reader that expected Locate first would take this 1 for it and shift the later
    // fields by one.
    s.routeListOwner(1);
    return from.routeFastPath(s);
  });
  datum in;
  in.dptr = const_cast<char*>(bytes.data());
  in.dsize = static_cast<int>(bytes.size());
  MvStream r(in, XDR_DECODE);
  ASSERT_TRUE(into.routeFastPath(r));
  EXPECT_EQ(1, into.isOwner());
  EXPECT_EQ(UPDATE_OR_APPEND, r.refreshRoute());
  EXPECT_EQ("a=1 ", contents(into));
  // The decoded setting made the list an owner; this puts it back to releasing its item rather
  // than deleting it on destruction.
  into.notOwner();
}

// The incoming b=20, c=30 meets a=1, b=2. A match is updated in place, so b keeps its position.
// Under update only, c is still decoded to move the stream past it, then discarded. With matching
// off, b is appended a second time.
TEST_F(ContextListTest, MergeRulesOnDecoding) {
  struct Case {
    const char* name;
    refresh_values rule;
    int match;
    const char* want;
  } cases[] = {
      {"update or append", UPDATE_OR_APPEND, 1, "a=1 b=20 c=30 "},
      {"update only", UPDATE_ONLY, 1, "a=1 b=20 "},
      {"clear list", CLEAR_LIST, 1, "b=20 c=30 "},
      {"no member matches", UPDATE_OR_APPEND, 0, "a=1 b=2 b=20 c=30 "},
  };
  for (bool fast : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fast ? ", fast path" : ", element form"));
      TestItem::match_by_name = c.match;
      TestItemList from, into;
      fill(from, {{"b", 20}, {"c", 30}});
      fill(into, {{"a", 1}, {"b", 2}});
      ASSERT_TRUE(send(from, into, c.rule, fast));
      EXPECT_EQ(c.want, contents(into));
    }
  }
}

TEST_F(ContextListTest, ElementFormKeepsTheEnclosingMergeRule) {
  TestItemList from, into;
  fill(from, {{"a", 1}});
  std::string bytes = memoryRecord([&](MvStream& s) {
    s.refreshRoute(CLEAR_LIST);
    return s.route(static_cast<Element*>(&from));
  });
  datum in;
  in.dptr = const_cast<char*>(bytes.data());
  in.dsize = static_cast<int>(bytes.size());
  MvStream r(in, XDR_DECODE);
  // Differs from the rule in the record. Had the list been decoded under this one, the unmatched
  // item would have been dropped and the list left empty.
  r.refreshRoute(UPDATE_ONLY);
  into.notOwner();
  ASSERT_TRUE(r.route(static_cast<Element*>(&into)));
  EXPECT_EQ(UPDATE_ONLY, r.refreshRoute());
  EXPECT_EQ("a=1 ", contents(into));
}

// Lists through a socket pair and a file, both forms.
TEST_F(ContextListTest, RoundTripOverSocketAndFile) {
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast path" : "element form");
    TestItemList from;
    fill(from, {{"s1", 1}, {"s2", 2}});
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    {
      MvStream a(sv[0], NetRecordStream::SocketStream), b(sv[1], NetRecordStream::SocketStream);
      a.setOwnsFd(1);
      b.setOwnsFd(1);
      // Writing in a second thread means the test does not depend on the socket buffer holding the
      // whole record.
      std::thread writer([&] {
        EXPECT_TRUE(fast ? from.routeFastPath(a) : a.route(static_cast<Element*>(&from)));
        EXPECT_TRUE(a.endofrecord(TRUE));
      });
      TestItemList into;
      into.notOwner();
      b.decode();
      // Expectations rather than assertions are used until the join: an early return would destroy
      // a joinable thread, which terminates the program.
      EXPECT_TRUE(fast ? into.routeFastPath(b) : b.route(static_cast<Element*>(&into)));
      writer.join();
      EXPECT_EQ("s1=1 s2=2 ", contents(into));
    }

    char path[] = "/tmp/sdo_list_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The open descriptor keeps the file usable, and no name is left behind if a later assertion
    // ends the test.
    unlink(path);
    g_peer = 99;  // a file never takes the peer's layout
    MvStream f(fd, NetRecordStream::FileStream);
    f.setOwnsFd(1);
    int version = 234;
    ASSERT_TRUE(f.route(version));
    ASSERT_TRUE(fast ? from.routeFastPath(f) : f.route(static_cast<Element*>(&from)));
    ASSERT_TRUE(f.endofrecord(TRUE));
    g_peer = -1;
    ASSERT_EQ(0, f.rewind());
    f.decode();
    TestItemList into;
    into.notOwner();
    ASSERT_TRUE(f.route(version));
    ASSERT_TRUE(fast ? into.routeFastPath(f) : f.route(static_cast<Element*>(&into)));
    EXPECT_EQ("s1=1 s2=2 ", contents(into));
    // The registry layout: Locate and Owner are the list's own (2), then
    // the merge rule, then the members and the end marker.
    ASSERT_EQ(0, f.rewind());
    unsigned char head[24];
    // pread takes its own offset and leaves the descriptor's position alone.
    ASSERT_EQ(24, pread(fd, head, sizeof head, 0));
    if (fast) {
      // After the four-byte prefix come version 234 (hex ea), Locate 0, Owner 0 and rule 1. The
      // version 99 layout would have had no Locate here.
      EXPECT_EQ(compact("000000ea 00000000 00000000 00000001"),
                toHex(std::string(reinterpret_cast<char*>(head) + 4, 16)));
    }
  }
}

TEST_F(ContextListTest, ClearListReleasesEveryMemberPastANull) {
  TestItemList list;
  list.notOwner();
  list.insert_last(new TestItem("a"));
  list.insert_last(nullptr);
  list.insert_last(new TestItem("b"));
  EXPECT_EQ(3, list.size());
  // delete_first returns null both for an empty list and for a null member, so the loop in
  // clearList goes by size.
  list.clearList();
  EXPECT_EQ(0, list.size());
  EXPECT_EQ(0, TestItem::live);
}

TEST_F(ContextListTest, EncodersSkipANullMember) {
  TestItemList from, into;
  from.notOwner();
  from.insert_last(new TestItem("a", 1));
  from.insert_last(nullptr);
  from.insert_last(new TestItem("b", 2));
  into.notOwner();
  ASSERT_TRUE(send(from, into, UPDATE_OR_APPEND, true));
  EXPECT_EQ("a=1 b=2 ", contents(into));
}

TEST_F(ContextListTest, OwningListDeletesItsMembers) {
  TestItemList* list = new TestItemList();
  list->insert_last(new TestItem("a"));
  // A new list is an owner, so its destructor deletes the item directly, whatever its reference
  // count.
  delete list;
  EXPECT_EQ(0, TestItem::live);
}

TEST_F(ContextListTest, TransferMovesTheReferences) {
  TestItemList from, to;
  fill(from, {{"a", 1}, {"b", 2}});
  fill(to, {{"old", 0}});
  TestItem* old = to.first();
  // Keeps the old item alive once clearList drops the list's reference. The clearing comes before
  // transfer because transfer drops links without releasing their members.
  old->get_ref("test");
  to.clearList();
  to.transfer(from);
  EXPECT_EQ(0, from.size());
  EXPECT_EQ("a=1 b=2 ", contents(to));
  // Still one: the reference moved along with the link and was not taken again.
  EXPECT_EQ(1, to.first()->display_ref());
  old->rel_ref("test");
}

TEST_F(ContextListTest, SettingsThroughFetchAndInsert) {
  TestItemList list;
  Element* e = list.fetch(MV_VarContextListOwner);
  int v = 0;
  ASSERT_TRUE(e->to_int(v));
  EXPECT_EQ(1, v);
  e->deallocate();
  EXPECT_EQ(1, list.insert(MV_VarContextListLocate, Element::allocate_int(0)));
  EXPECT_EQ(0, list.doLocate());
  EXPECT_EQ(nullptr, list.fetch(MV_VarContextListRefreshRoute));
  // An unknown specification is logged, yet insert still frees the value and returns 1.
  EXPECT_EQ(1, list.insert(static_cast<MV_Specification>(77), Element::allocate_int(0)));
}

// Most payloads start with Locate 1, Owner 0 and rule 1, then the key x, which does not match
// kept, so the decoder tries to make a new member. A null key is refused here, whereas the element
// form takes it as the end of the list.
TEST_F(ContextListTest, BadInputFailsAndKeepsWhatWasThere) {
  struct Case {
    const char* name;
    int peer;
    std::string payload;
    const char* want = "kept=1 ";
  } cases[] = {
      {"member kind unknown", -1, "00000001 00000000 00000001 00000037 00000001 78000000 000003e7"},
      {"member kind of another class", -1,
       "00000001 00000000 00000001 00000037 00000001 78000000 000000ba 00000000 00000000"},
      {"member kind negative", -1, "00000001 00000000 00000001 00000037 00000001 78000000 80000000"},
      {"merge rule unknown", -1, "00000001 00000000 00000007"},
      {"count beyond the bound", 150, "00000001 00000000 00000001 7fffffff"},
      {"no end marker", -1,
       "00000001 00000000 00000001 00000037 00000001 78000000 000000cd 00000001 79000000 00000005",
       "kept=1 y=5 "},  // what was appended before the failure stays
      {"truncated member", -1, "00000001 00000000 00000001 00000037 00000001 78000000 000000cd 0000"},
      {"null key", -1, "00000001 00000000 00000001 ffffffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_peer = c.peer;
    TestItemList list;
    fill(list, {{"kept", 1}});
    std::string rec = asRecord(fromHex(c.payload));
    datum in;
    in.dptr = const_cast<char*>(rec.data());
    in.dsize = static_cast<int>(rec.size());
    MvStream r(in, XDR_DECODE);
    EXPECT_FALSE(list.routeFastPath(r));
    EXPECT_EQ(c.want, contents(list));
    // Equal numbers show that an item built before the failure was either appended or freed.
    EXPECT_EQ(list.size(), TestItem::live);
  }
}

TEST_F(ContextListTest, ElementFormRefusesAMemberOfAnotherClass) {
  TestItemList list;
  fill(list, {{"kept", 1}});
  // Items of a list, then a string key and a holder object as the member.
  std::string rec = asRecord(fromHex(
      "00000011 00001389 00000037 00000001 78000000 000000ba 00000000 00000000"));
  datum in;
  in.dptr = const_cast<char*>(rec.data());
  in.dsize = static_cast<int>(rec.size());
  MvStream r(in, XDR_DECODE);
  // No merge rule is in the record, so the stream's current one applies. The object is built,
  // found to be of another class and discarded.
  EXPECT_FALSE(r.route(static_cast<Element*>(&list)));
  EXPECT_EQ("kept=1 ", contents(list));
}

TEST_F(ContextListTest, ReferencesAreTracedUnderTheReferenceBit) {
  char path[] = "/tmp/sdo_ref_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the unique name is needed, since the printer is given the path.
  close(fd);
  Printer* old = Printer::acquireDefPrinter();
  Printer::setDefLog(path, D_ALWAYS | D_REFCOUNT, 0, true);
  {
    // The scope ends before the old printer returns, so the destructor's release is logged too.
    TestItemList list;
    list.notOwner();
    list.insert_last(new TestItem("a"));
  }
  Printer::setDefPrinter(old);
  // Gives back the reference obtained with acquireDefPrinter.
  if (old != nullptr) old->rel_ref();
  std::string log = readFile(path);
  unlink(path);
  // The class in the label comes from the item's sub_type, not from its C++ name.
  EXPECT_NE(std::string::npos,
            log.find("count incremented to 1, label void ContextList<Object>::insert_last(Object*, "
                     "typename UiList<Element>::cursor_t&) [with Object = JobKeySet]."))
      << log;
  EXPECT_NE(std::string::npos,
            log.find("count decremented to 0, label void ContextList<Object>::clearList() "
                     "[with Object = JobKeySet]."))
      << log;
}

}  // namespace
