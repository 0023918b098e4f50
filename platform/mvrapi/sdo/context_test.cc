/*
 * Checks how contexts are counted, built by kind and carried over streams. Most tests encode an
 * object into a record, decode it with Element::route_decode or Context::decode_item, and compare
 * fields, bytes or return codes. The ContextTest cases share the static counter TestItem::live,
 * which starts at zero and must be back at zero at teardown, so an item left behind fails the
 * test. Some of them also register kinds in the shared context_factory() and must remove them
 * again, because other tests expect those kinds to be absent.
 */
#include "lib/sdo/context.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "lib/sdo/test_objects.h"
#include "lib/util/datum.h"
#include "lib/util/vector.h"
#include "lib/util/printer.h"

namespace {

// A plain element that counts its instances, to see who frees it.
class CountedInt : public IntegerElement {
 public:
  static int live;
  explicit CountedInt(int v) : IntegerElement(v) { ++live; }
  ~CountedInt() override { --live; }
};
int CountedInt::live = 0;

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override { TestItem::live = 0; }
  // Runs after the test body has returned, so items on its stack are already destroyed and only
  // leaked ones still count.
  void TearDown() override { EXPECT_EQ(0, TestItem::live); }
  // As a member it is constructed before SetUp and destroyed after TearDown, so it spans the whole
  // test.
  RegisterTestObjects registered;
};

// A new context has no holder: the count starts at 0 and goes 1, 2, 1, 0 here. The release that
// reaches 0 deletes the item, so it must not be touched after that.
TEST_F(ContextTest, ReferencedOnceReleasedOnceIsDeleted) {
  TestItem* item = new TestItem("a", 1);
  EXPECT_EQ(0, item->display_ref());
  EXPECT_EQ(1, item->get_ref("first holder"));
  // The holder's label may be null and does not affect the counting.
  EXPECT_EQ(2, item->get_ref(nullptr));
  EXPECT_EQ(1, item->rel_ref(nullptr));
  EXPECT_EQ(1, TestItem::live);
  EXPECT_EQ(0, item->rel_ref("first holder"));
  EXPECT_EQ(0, TestItem::live);
}

// The statement runs in a child process, so the item it makes never enters this process's live
// count and TearDown still sees zero.
TEST_F(ContextTest, ReleaseBelowZeroAborts) {
  EXPECT_DEATH(
      {
        TestItem* item = new TestItem();
        item->rel_ref("nobody");
      },
      "");
}

TEST_F(ContextTest, DeallocateLeavesAContextAlive) {
  TestItem* item = new TestItem();
  item->deallocate();
  EXPECT_EQ(1, TestItem::live);
  // deallocate() frees plain elements but not contexts. Taking the count from 0 to 1 and back to 0
  // is what deletes the item here.
  item->get_ref(nullptr);
  item->rel_ref(nullptr);
}

TEST_F(ContextTest, InsertFreesAPlainElementAfterStoringIt) {
  // An item on the stack must not have its count released down to 0, since that would delete it.
  TestItem item;
  CountedInt::live = 0;
  // insert() takes the element over, so the caller must not use or free it afterwards; the value
  // has been read out before the element goes.
  EXPECT_EQ(1, item.insert(kItemValue, new CountedInt(9)));
  EXPECT_EQ(9, item.value);
  EXPECT_EQ(0, CountedInt::live);
}

TEST_F(ContextTest, FactoryBuildsOnlyRegisteredKinds) {
  Context* c = Context::allocate_context(MV_JobKeySetType);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(MV_JobKeySetType, c->sub_type());
  // Nobody has referenced the context, so its count is 0 and discard() deletes it.
  Element::discard(c);
  // An unregistered kind, a negative number and one past the highest kind all give null, so a kind
  // number read from a stream can be passed in unchecked.
  EXPECT_EQ(nullptr, Context::allocate_context(MV_MachineType));
  EXPECT_EQ(nullptr, Context::allocate_context(-3));
  EXPECT_EQ(nullptr, Context::allocate_context(MV_MaxType + 1));
  EXPECT_EQ(-1, context_factory().add_context_allocator(100000, TestItem::createNew));
}

// The create function makes a TestItem, whose own kind differs from the one asked for. The factory
// returns null for it, and the zero count at teardown shows that the mismatched item was freed
// too.
TEST_F(ContextTest, FactoryRefusesACreateFunctionOfAnotherKind) {
  context_factory().add_context_allocator(MV_MachineType, TestItem::createNew);
  EXPECT_EQ(nullptr, Context::allocate_context(MV_MachineType));
  // Other tests expect this kind to be unregistered, so the entry has to go again.
  context_factory().remove_context_allocator(MV_MachineType);
}

// A context whose making touches nothing shared.
class QuietItem : public Context {
 public:
  MV_Type sub_type() const override { return MV_RegionType; }
  static Context* createNew() { return new QuietItem(); }
};

// Decoding threads make contexts while another kind is registered and
// removed: the factory takes no lock, so each read sees a whole function.
TEST_F(ContextTest, FactoryServesDecodersWhileKindsAreRegistered) {
  context_factory().add_context_allocator(MV_RegionType, QuietItem::createNew);
  std::vector<std::thread> makers;
  // Each thread writes only its own slot and the slots are read after the joins, so the counts
  // need no lock.
  int made[4] = {};
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value; by reference, a thread could see the loop's later values.
    makers.emplace_back([&made, t] {
      for (int i = 0; i < 2000; ++i) {
        Context* c = Context::allocate_context(MV_RegionType);
        if (c != nullptr && c->sub_type() == MV_RegionType) ++made[t];
        Element::discard(c);
      }
    });
  }
  // No thread asks for this second kind, so no TestItem is made here. Only its table entry changes
  // while the makers read theirs, and each of them must still succeed 2000 times.
  for (int i = 0; i < 2000; ++i) {
    context_factory().add_context_allocator(MV_MachineType, TestItem::createNew);
    context_factory().remove_context_allocator(MV_MachineType);
  }
  // The joins come before the counts are read and before the makers' kind is removed; removing it
  // earlier would make their remaining calls return null.
  for (std::thread& m : makers) m.join();
  for (int n : made) EXPECT_EQ(2000, n);
  EXPECT_FALSE(context_factory().is_registered(MV_MachineType));
  context_factory().remove_context_allocator(MV_RegionType);
}

TEST_F(ContextTest, ObjectBytesAreKindItemsAndEndTag) {
  TestItem item("ab", 3);
  // The cast selects the overload taking an element pointer, which writes the kind ahead of the
  // object's items.
  std::string bytes = memoryRecord([&](MvStream& s) { return s.route(static_cast<Element*>(&item)); });
  // Each item is its number, the kind of its value and the value. For "ab" that is 0x249f1 =
  // 150001, kind 0x37 = 55, length 2, then 61 62 and two zero bytes to fill the word. The
  // comparison starts at offset 4 to leave out the record mark.
  EXPECT_EQ(compact("000000cd"                                 // kind 205
                    "000249f1 00000037 00000002 61620000"      // 150001: "ab"
                    "000249f2 0000001d 00000003"               // 150002: 3
                    "00000000"),                               // end of object
            toHex(bytes.substr(4)));
}

// Writes 'e' as one record through a memory buffer, a socket pair or a file
// and reads one element back.
Element* throughTransport(const char* transport, Element* e) {
  Element* back = nullptr;
  if (strcmp(transport, "memory") == 0) {
    std::string bytes = memoryRecord([&](MvStream& s) { return s.route(e); });
    // The datum only points into the string, so the string must outlive the stream reading from
    // it.
    datum in;
    in.dptr = const_cast<char*>(bytes.data());
    in.dsize = static_cast<int>(bytes.size());
    MvStream r(in, XDR_DECODE);
    EXPECT_TRUE(Element::route_decode(r, back));
  } else if (strcmp(transport, "socket") == 0) {
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    MvStream a(sv[0], NetRecordStream::SocketStream), b(sv[1], NetRecordStream::SocketStream);
    a.setOwnsFd(1);
    b.setOwnsFd(1);
    // Writing on a second thread lets the reader drain the socket meanwhile, so a record larger
    // than the socket buffer could not block both sides. The element must stay alive until the
    // join.
    std::thread writer([&] { EXPECT_TRUE(a.route(e) && a.endofrecord(TRUE)); });
    // route_decode returns 0 on a stream that is not in decode mode, so the direction is set
    // first.
    b.decode();
    EXPECT_TRUE(Element::route_decode(b, back));
    writer.join();
  } else {
    char path[] = "/tmp/sdo_obj_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    // The open descriptor keeps the file usable after its name is gone, so nothing stays in /tmp
    // however the test ends.
    unlink(path);
    MvStream f(fd, NetRecordStream::FileStream);
    f.setOwnsFd(1);
    // The record must be ended and sent out before the rewind, or the read below would not find it
    // complete in the file.
    EXPECT_TRUE(f.route(e) && f.endofrecord(TRUE));
    EXPECT_EQ(0, f.rewind());
    f.decode();
    EXPECT_TRUE(Element::route_decode(f, back));
  }
  // A decoded context comes back with no holder, so the caller has to reference or discard it.
  return back;
}

TEST_F(ContextTest, NestedContextsRoundTrip) {
  for (const char* transport : {"memory", "socket", "file"}) {
    SCOPED_TRACE(transport);
    TestHolder holder;
    // The holder takes the items over: nothing here releases them, yet teardown expects none
    // alive.
    holder.items.insert_last(new TestItem("x", 1));
    holder.items.insert_last(new TestItem("y", 2));
    holder.do_insert(kHolderInner, new TestItem("inner", 7));
    Element* e = throughTransport(transport, &holder);
    // A failed decode leaves a null pointer, which passes through both casts to the assertion
    // below.
    TestHolder* back = dynamic_cast<TestHolder*>(static_cast<Context*>(e));
    ASSERT_NE(nullptr, back);
    // Takes the count from 0 to 1, so that the rel_ref at the end brings it to 0 and deletes the
    // decoded holder.
    back->get_ref("test");
    ASSERT_EQ(2, back->items.size());
    EXPECT_STREQ("x", back->items.first()->name.c_str());
    EXPECT_EQ(2, back->items.last()->value);
    ASSERT_NE(nullptr, back->inner);
    EXPECT_STREQ("inner", back->inner->name.c_str());
    // The holder is the only one counting its inner item, so deleting the holder frees that item
    // as well.
    EXPECT_EQ(1, back->inner->display_ref());
    back->rel_ref("test");
  }
}

TEST_F(ContextTest, FailedDecodeFreesWhatItBuilt) {
  TestHolder holder;
  holder.items.insert_last(new TestItem("x", 1));
  holder.do_insert(kHolderInner, new TestItem("inner", 7));
  std::string bytes =
      memoryRecord([&](MvStream& s) { return s.route(static_cast<Element*>(&holder)); });
  // Every cut of the record fails without leaving an object behind.
  for (size_t cut = 4; cut + 4 < bytes.size(); cut += 4) {
    SCOPED_TRACE(cut);
    // The shortened payload gets a record mark of its own, so the decoder meets a complete record
    // whose object stops early. The first cut, at 4, gives an empty payload that fails on reading
    // the kind.
    std::string rec = asRecord(bytes.substr(4, cut - 4));
    datum in;
    in.dptr = const_cast<char*>(rec.data());
    in.dsize = static_cast<int>(rec.size());
    MvStream r(in, XDR_DECODE);
    Element* e = nullptr;
    EXPECT_FALSE(Element::route_decode(r, e));
    // The decoder sets the pointer only after a whole object has been read, so a failure leaves it
    // null.
    EXPECT_EQ(nullptr, e);
    // The two still alive are the source holder's own "x" and "inner"; a higher count would be a
    // leftover from the decode.
    EXPECT_EQ(2, TestItem::live);
  }
}

TEST_F(ContextTest, NestingBeyondTheBoundIsRefused) {
  // Holder kinds nested inside the inner item slot, deeper than allowed.
  std::string payload;
  // Each round adds a holder kind, 0xba = 186, and an item number, 0x226ca = 141002, whose value
  // is the next round's object. Because the loop includes the bound itself, the nesting goes one
  // level past it.
  for (int i = 0; i <= MV_MAX_ELEMENT_DEPTH; ++i) payload += fromHex("000000ba 000226ca");
  std::string rec = asRecord(payload);
  datum in;
  in.dptr = const_cast<char*>(rec.data());
  in.dsize = static_cast<int>(rec.size());
  MvStream r(in, XDR_DECODE);
  Element* e = nullptr;
  EXPECT_FALSE(Element::route_decode(r, e));
  EXPECT_EQ(nullptr, e);
}

TEST_F(ContextTest, NegativeItemNumberFailsTheObject) {
  // 0xffffff00 is -256 as a signed item number. Zero would end the object normally, whereas a
  // negative number makes the whole decode fail.
  std::string rec = asRecord(fromHex("000000cd ffffff00"));
  datum in;
  in.dptr = const_cast<char*>(rec.data());
  in.dsize = static_cast<int>(rec.size());
  MvStream r(in, XDR_DECODE);
  Element* e = nullptr;
  EXPECT_FALSE(Element::route_decode(r, e));
}

TEST_F(ContextTest, RouteVariableIsTracedAtTheRouteBit) {
  char path[] = "/tmp/sdo_trace_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the reserved file name is needed, as the printer is given the path rather than the
  // descriptor.
  close(fd);
  // Holds a reference to the current printer while another is the default; it is given back below,
  // after the old one has been put back.
  Printer* old = Printer::acquireDefPrinter();
  Printer::setDefLog(path, D_ALWAYS | D_ROUTE, 0, true);
  TestItem item("n", 1);
  memoryRecord([&](MvStream& s) { return item.route_variable(s, kItemValue); });
  Printer::setDefPrinter(old);
  if (old != nullptr) old->rel_ref();
  std::string log = readFile(path);
  unlink(path);
  // 150002 is the item's number and has no entry among the known names, hence "Unknown" in the
  // trace.
  EXPECT_NE(std::string::npos, log.find("Routed Unknown (150002) in")) << log;
}

TEST(TypeNames, KindsAndItemsHaveNames) {
  EXPECT_STREQ("String", type_to_string(MV_StringType));
  EXPECT_STREQ("JobKeySet", type_to_string(MV_JobKeySetType));
  // An unlisted number gets a fixed text instead of null, so the result can go straight into a
  // print format.
  EXPECT_STREQ("Unknown", type_to_string(1000));
  EXPECT_STREQ("ContextListOwner", specification_name(MV_VarContextListOwner));
  EXPECT_STREQ("Unknown", specification_name(-5));
  TestItem item;
  // A context answers with the common name, not with that of its own kind.
  EXPECT_STREQ("Context", item.type_name());
}

// A context whose items are one value of each plain kind, fetched as
// elements the usual way.
class PlainItems : public Context {
 public:
  Element* fetch(MV_Specification spec) override {
    // Switching on the int lets plain numbers serve as item numbers without needing enumerators.
    switch (static_cast<int>(spec)) {
      case 1: return Element::allocate_int(-7);
      case 2: return Element::allocate_int64(int64_t(1) << 40);
      case 3: return Element::allocate_float(2.5);
      case 4: return Element::allocate_string(::string("Idle"));
      case 5: {
        StringListElement* l = new StringListElement();
        l->values = {::string("a"), ::string(""), ::string("feature")};
        return l;
      }
      case 6: return Element::allocate_string(::string(""));
      default: return nullptr;
    }
  }
};

// route_item() writes a value directly, while route_variable() goes through fetch() and an
// element. Both must give identical bytes, since a reader cannot know which way the sender took.
TEST(ContextItems, DirectItemsAreTheBytesOfFetchedElements) {
  PlainItems c;
  Vector<::string> list;
  list.insert(::string("a"));
  list.insert(::string(""));
  list.insert(::string("feature"));
  struct Case {
    int spec;
    std::function<int(MvStream&)> direct;
  } cases[] = {
      {1, [&](MvStream& s) { return c.route_item(s, MV_Specification(1), -7); }},
      {2, [&](MvStream& s) { return c.route_item(s, MV_Specification(2), int64_t(1) << 40); }},
      {3, [&](MvStream& s) { return c.route_item(s, MV_Specification(3), 2.5); }},
      {4, [&](MvStream& s) { return c.route_item(s, MV_Specification(4), ::string("Idle")); }},
      {5, [&](MvStream& s) { return c.route_item(s, MV_Specification(5), list); }},
      {6, [&](MvStream& s) { return c.route_item(s, MV_Specification(6), ::string()); }},
  };
  auto bytes = [](const std::function<int(MvStream&)>& write) {
    datum d{};
    std::string out;
    {
      MvStream s(d, XDR_ENCODE);
      if (!write(s) || !xdrbuf_flush(s)) return std::string("failed");
    }
    out.assign(static_cast<char*>(d.dptr), static_cast<size_t>(d.dsize));
    free(d.dptr);
    return out;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.spec);
    std::string fetched = bytes([&](MvStream& s) { return c.route_variable(s, MV_Specification(k.spec)); });
    std::string direct = bytes(k.direct);
    // Without this check, two failed writes would both return "failed" and compare as equal.
    EXPECT_NE("failed", fetched);
    EXPECT_EQ(fetched, direct);
  }
  // Not while decoding.
  datum empty{};
  MvStream in(empty, XDR_DECODE);
  EXPECT_FALSE(c.route_item(in, MV_Specification(1), 1));
}

TEST(ContextItems, DecodedItemsTakeTheirKindOrConvert) {
  // Each case writes one element and reads it back as a plain value.
  struct Case {
    const char* what;
    std::function<Element*()> make;  // null element: the missing kind
    int as;                          // 0 int, 1 int64, 2 double, 3 text, 4 list
    // 1 means a value was stored, 2 that the missing kind was read, and 0 that the element could
    // not be converted, such as 1 << 40 into an int.
    int rc;
    std::string expected;
  } cases[] = {
      {"int as int", [] { return Element::allocate_int(-5); }, 0, 1, "-5"},
      {"small int64 as int", [] { return Element::allocate_int64(7); }, 0, 1, "7"},
      {"large int64 as int", [] { return Element::allocate_int64(int64_t(1) << 40); }, 0, 0, "untouched"},
      {"int64 as int64", [] { return Element::allocate_int64(int64_t(1) << 40); }, 1, 1, "1099511627776"},
      {"int as int64", [] { return Element::allocate_int(3); }, 1, 1, "3"},
      {"float as double", [] { return Element::allocate_float(2.5); }, 2, 1, "2.5"},
      {"int as double", [] { return Element::allocate_int(4); }, 2, 1, "4"},
      {"text as text", [] { return Element::allocate_string(::string("Idle")); }, 3, 1, "Idle"},
      {"text as int", [] { return Element::allocate_string(::string("Idle")); }, 0, 0, "untouched"},
      {"list as list",
       [] {
         StringListElement* l = new StringListElement();
         l->values = {::string("a"), ::string("b")};
         return l;
       },
       4, 1, "a,b"},
      {"missing as int", [] { return nullptr; }, 0, 2, "untouched"},
      {"missing as text", [] { return nullptr; }, 3, 2, "untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    datum d{};
    {
      MvStream out(d, XDR_ENCODE);
      Element* e = c.make();
      ASSERT_TRUE(out.route(e));
      if (e != nullptr) e->deallocate();
      // A marker behind the element: reading 99 back later shows that decode_item consumed exactly
      // its own item.
      int after = 99;
      ASSERT_TRUE(out.route(after));
      ASSERT_TRUE(xdrbuf_flush(out));
    }
    MvStream in(d, XDR_DECODE);
    std::string got = "untouched";
    // -1 is none of the expected results, so a case that matches no branch below fails.
    int rc = -1;
    switch (c.as) {
      case 0: {
        int v = 0;
        rc = Context::decode_item(in, v);
        if (rc == 1) got = std::to_string(v);
        break;
      }
      case 1: {
        int64_t v = 0;
        rc = Context::decode_item(in, v);
        if (rc == 1) got = std::to_string(v);
        break;
      }
      case 2: {
        double v = 0;
        rc = Context::decode_item(in, v);
        if (rc == 1) {
          char b[32];
          snprintf(b, sizeof b, "%g", v);
          got = b;
        }
        break;
      }
      case 3: {
        ::string v;
        rc = Context::decode_item(in, v);
        if (rc == 1) got = v.c_str();
        break;
      }
      case 4: {
        Vector<::string> v;
        rc = Context::decode_item(in, v);
        if (rc == 1) {
          got.clear();
          for (int i = 0; i < v.size(); ++i) got += std::string(i ? "," : "") + v[i].c_str();
        }
        break;
      }
    }
    EXPECT_EQ(c.rc, rc);
    EXPECT_EQ(c.expected, got);
    // After a refused conversion the stream position is not relied on, so the marker is read only
    // for results 1 and 2.
    if (rc != 0) {
      int after = 0;
      EXPECT_TRUE(in.route(after));  // the next item follows
      EXPECT_EQ(99, after);
    }
    free(d.dptr);
  }
}

}  // namespace
