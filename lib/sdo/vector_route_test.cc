/*
 * Encodes vectors into an in-memory record and decodes them back through Vector::route, checking
 * both the bytes and the rebuilt contents. memoryRecord runs an encoder and hands back its bytes,
 * and decodeInto feeds such bytes, or hand-written hex, to a decoder. The failing cases start from
 * a vector that already holds something where they can, since a failed read has to leave the old
 * contents in place.
 */
#include "lib/sdo/vector_route.h"

#include <gtest/gtest.h>

#include "lib/sdo/test_objects.h"

// An element class whose Element part does not start the object, as with
// classes that have another base first: the pointer must be converted, not
// reinterpreted.
struct Tagged {
  virtual ~Tagged() {}
  int tag = 7;
};
// Tagged stands first among the bases, so turning a LaterItem* into an Element* has to move the
// address.
class LaterItem : public Tagged, public TestItem {
 public:
  using TestItem::TestItem;
};
MV_ROUTE_ELEMENT_POINTERS(LaterItem);

// Declared only: an element class whose pointers were never announced.
class UnannouncedItem;

namespace {

// The stream reads straight from 'bytes' without a copy made here, so the string must outlive the
// call. The const_cast only satisfies the type of dptr.
template <class T>
int decodeInto(const std::string& bytes, Vector<T>& v) {
  datum in;
  in.dptr = const_cast<char*>(bytes.data());
  in.dsize = static_cast<int>(bytes.size());
  MvStream r(in, XDR_DECODE);
  return v.route(r);
}

TEST(VectorRoute, IntegersAreCountIncrementAndMembers) {
  Vector<int> v(0, 5);
  v.insert(7);
  v.insert(-1);
  std::string bytes = memoryRecord([&](MvStream& s) { return v.route(s); });
  // The first four bytes come before the routed data and are skipped. What follows is count 2,
  // increment 5, then 7 and -1 as one word each.
  EXPECT_EQ(compact("00000002 00000005 00000007 ffffffff"), toHex(bytes.substr(4)));
  // Starts with ten members and increment 0, so size, allocation and increment all have to be
  // replaced by the decoded ones.
  Vector<int> got(10, 0);
  ASSERT_TRUE(decodeInto(bytes, got));
  EXPECT_EQ(2, got.size());
  EXPECT_EQ(2, got.allocatedSize());
  EXPECT_EQ(5, got.getIncrement());
  EXPECT_EQ(-1, got[1]);
}

TEST(VectorRoute, StringsAndDatumsRoundTrip) {
  Vector<string> names;
  names.insert(string("alpha"));
  names.insert(string(""));
  std::string bytes = memoryRecord([&](MvStream& s) { return names.route(s); });
  Vector<string> got;
  ASSERT_TRUE(decodeInto(bytes, got));
  ASSERT_EQ(2, got.size());
  EXPECT_STREQ("alpha", got[0].c_str());

  Vector<datum> bufs;
  datum d;
  d.dptr = const_cast<char*>("xyz");
  d.dsize = 3;
  bufs.insert(d);
  bytes = memoryRecord([&](MvStream& s) { return bufs.route(s); });
  Vector<datum> back;
  ASSERT_TRUE(decodeInto(bytes, back));
  ASSERT_EQ(1, back.size());
  EXPECT_EQ(0, memcmp(back[0].dptr, "xyz", 3));
  // The decoder allocated this buffer and the receiver owns it after a successful read.
  free(back[0].dptr);
}

TEST(VectorRoute, ElementPointersAreMadeOnDecoding) {
  Vector<Element*> v;
  v.insert(Element::allocate_int(3));
  v.insert(Element::allocate_string("s"));
  std::string bytes = memoryRecord([&](MvStream& s) { return v.route(s); });
  Vector<Element*> got;
  ASSERT_TRUE(decodeInto(bytes, got));
  ASSERT_EQ(2, got.size());
  EXPECT_EQ(MV_IntegerType, got[0]->type());
  EXPECT_EQ(MV_StringType, got[1]->type());
  for (int i = 0; i < 2; ++i) {
    got[i]->deallocate();
    v[i]->deallocate();
  }
}

TEST(VectorRoute, BadInputLeavesTheVector) {
  struct Case {
    const char* name;
    const char* hex;
  } cases[] = {
      {"count -1", "ffffffff 00000005"},
      {"count beyond the bound", "7fffffff 00000005"},
      {"fewer members than counted", "00000003 00000005 00000001"},
      {"no increment", "00000001"},
  };
  // A count of -1 or 7fffffff is refused before the increment is read. With count 3 and a single
  // member, the second read fails and the collected members are dropped.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vector<int> v;
    v.insert(42);
    EXPECT_FALSE(decodeInto(asRecord(fromHex(c.hex)), v));
    EXPECT_EQ(1, v.size());
    EXPECT_EQ(42, v[0]);
  }
  // Elements made before the failure are freed.
  Vector<Element*> e;
  // The count promises two elements, but the bytes stop after the word that begins the second.
  EXPECT_FALSE(decodeInto(asRecord(fromHex("00000002 00000005 0000001d 00000001 0000001d")), e));
  EXPECT_EQ(0, e.size());
}

TEST(VectorRoute, ElementClassPointersAreSentAsTheirElements) {
  LaterItem a("first", 1), b("second", -2);
  Vector<LaterItem*> v(0, 3);
  v.insert(&a);
  v.insert(nullptr);
  v.insert(&b);
  int ok = 0;
  std::string bytes = memoryRecord([&](MvStream& s) { return v.route(s); }, &ok);
  EXPECT_TRUE(ok);
  // The same as the count, the increment, then each element routed alone.
  std::string expected = memoryRecord([&](MvStream& s) {
    int count = 3, increment = 3;
    // The compiler converts each LaterItem* to Element* here, which gives the addresses that the
    // announced conversion must also produce.
    Element* members[] = {&a, nullptr, &b};
    int rc = s.route(count) && s.route(increment);
    for (Element* e : members) rc = rc && s.route(e);
    return rc;
  });
  EXPECT_EQ(toHex(expected), toHex(bytes));
}

TEST(VectorRoute, ElementClassPointerVectorsAreNotReceived) {
  LaterItem a("first", 1);
  Vector<LaterItem*> sent;
  sent.insert(&a);
  std::string bytes = memoryRecord([&](MvStream& s) { return sent.route(s); });
  LaterItem keep("kept", 5);
  Vector<LaterItem*> got;
  got.insert(&keep);
  // Count and increment are read, then member() refuses the first pointer because the stream is
  // not encoding.
  EXPECT_FALSE(decodeInto(bytes, got));
  ASSERT_EQ(1, got.size());
  EXPECT_EQ(&keep, got[0]);
}

TEST(VectorRoute, UnannouncedPointersAreNotSent) {
  Vector<UnannouncedItem*> v;
  // The pointer must not be null: member() sends a null as a null Element before it looks for a
  // conversion, so the refusal would not be reached.
  v.insert(reinterpret_cast<UnannouncedItem*>(&v));  // never dereferenced
  int ok = 1;
  memoryRecord([&](MvStream& s) { return v.route(s); }, &ok);
  EXPECT_FALSE(ok);
}

}  // namespace
