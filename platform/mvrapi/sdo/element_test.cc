/*
 * Pins down the bytes that plain elements write and how the decoder takes them back. recordBytes
 * runs a writer on a memory stream and returns the finished record, and decodeOne turns such a
 * record into an element again. The tests combine them for round trips, malformed records, missing
 * elements and decoding into an existing element. Conversions are checked directly on elements,
 * and the last test frees elements on a different thread from the one that made them.
 */
#include "lib/sdo/element.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"
#include "lib/util/mvstring.h"
#include "lib/util/simple_vector.h"

namespace {

// The payload of the single record in 'bytes' (after its record mark).
std::string payload(const std::string& bytes) {
  if (bytes.size() < 4) return "";
  return bytes.substr(4);
}

std::string hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    // The loop variable is unsigned, so bytes from 0x80 up give indexes 8 to 15 here, not negative
    // ones.
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Writes one record with 'fill' on a memory stream and returns its bytes.
std::string recordBytes(const std::function<int(MvStream&)>& fill) {
  datum out;
  std::string bytes;
  {
    MvStream s(out, XDR_ENCODE);
    EXPECT_TRUE(fill(s));
    // The flush completes the record and hands the buffer to the datum, which this function then
    // has to free.
    EXPECT_EQ(1, xdrbuf_flush(s));
  }
  bytes.assign(static_cast<char*>(out.dptr), out.dsize);
  free(out.dptr);
  return bytes;
}

// Reads one element back from 'bytes'.
Element* decodeOne(const std::string& bytes, int* rc) {
  datum in;
  in.dptr = const_cast<char*>(bytes.data());
  in.dsize = static_cast<int>(bytes.size());
  MvStream s(in, XDR_DECODE);
  // Starting from null makes the decoder build the element itself, and the caller then owns it.
  Element* e = nullptr;
  *rc = Element::route_decode(s, e);
  return e;
}

// Each payload is the kind followed by the value in four-byte units. The string case is 0x37 = 55,
// length 5, the bytes 61 to 65 and three zero bytes that round it up to eight.
TEST(ElementBytes, EachKindHasItsPrefixAndBody) {
  struct Case {
    const char* name;
    std::function<Element*()> make;
    const char* hex;
  } cases[] = {
      {"integer", [] { return Element::allocate_int(-2); }, "0000001dfffffffe"},
      {"int64", [] { return Element::allocate_int64(0x100000002LL); }, "0000001e0000000100000002"},
      {"float", [] { return Element::allocate_float(1.0); }, "0000001a3ff0000000000000"},
      {"string", [] { return Element::allocate_string("abcde"); },
       "000000370000000561626364650000 00"},
      {"string list",
       [] {
         // In the expected bytes the member kind 37 appears once, then the count 2, then "a" with
         // its padding and a zero length for the second member.
         auto* l = new StringListElement();
         l->values = {string("a"), string("")};
         return l;
       },
       "0000000e00000037000000020000000161000000 00000000"},
      {"datum", [] { return new DatumElement("\x01\x02", 2); }, "000000140000000201020000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Element* e = c.make();
    std::string bytes = recordBytes([&](MvStream& s) { return s.route(e); });
    std::string want = c.hex;
    // Spaces in the table are only for reading and are dropped before the comparison.
    want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
    EXPECT_EQ(want, hex(payload(bytes)));
    // Record mark: last fragment, payload length.
    EXPECT_EQ(0x80u, static_cast<unsigned char>(bytes[0]));
    // Comparing one byte of the mark is enough while payloads stay under 256 bytes: the integer's
    // 16 hex digits make 8.
    EXPECT_EQ(want.size() / 2, static_cast<size_t>(static_cast<unsigned char>(bytes[3])));
    int rc = 0;
    Element* back = decodeOne(bytes, &rc);
    ASSERT_TRUE(rc);
    ASSERT_NE(nullptr, back);
    // Encoding the decoded element again compares values without needing code for each kind.
    std::string again = recordBytes([&](MvStream& s) { return s.route(back); });
    EXPECT_EQ(hex(bytes), hex(again));
    back->deallocate();
    e->deallocate();
  }
}

TEST(ElementBytes, NullElementIsItsOwnKind) {
  Element* none = nullptr;
  std::string bytes = recordBytes([&](MvStream& s) { return s.route(none); });
  EXPECT_EQ("ffffffff", hex(payload(bytes)));
  int rc = 0;
  EXPECT_EQ(nullptr, decodeOne(bytes, &rc));
  // A missing element and a failed decode both give a null pointer; only the return code separates
  // them.
  EXPECT_TRUE(rc);
}

TEST(ElementBytes, BadInputFailsCleanly) {
  struct Case {
    const char* name;
    std::string payloadHex;
  } cases[] = {
      {"unknown kind", "000003e8"},
      {"context kind without allocator", "000000c8"},
      {"kind above the table", "7fffffff"},
      {"truncated integer", "0000001d0000"},
      {"string longer than the record", "0000003700000010616263"},
      {"string beyond the bound", "000000377fffffff"},
      {"string with a NUL", "000000370000000361006200"},
      {"list of another kind", "0000000e0000001d00000000"},
      {"list count beyond the bound", "0000000e000000377fffffff"},
      {"datum beyond the bound", "00000014ffffffff"},
      {"empty record", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body;
    for (size_t i = 0; i + 1 < c.payloadHex.size(); i += 2)
      body += static_cast<char>(strtol(c.payloadHex.substr(i, 2).c_str(), nullptr, 16));
    // Builds the mark by hand: the top bit flags the last fragment and the fourth byte holds the
    // length, so bodies must stay under 256 bytes. The explicit 3 keeps the zero bytes in the
    // string.
    std::string rec = std::string("\x80\x00\x00", 3) + static_cast<char>(body.size()) + body;
    // Starts as success, so the check below passes only if the decoder really reported failure.
    int rc = 1;
    Element* e = decodeOne(rec, &rc);
    EXPECT_FALSE(rc);
    EXPECT_EQ(nullptr, e);
  }
}

TEST(ElementBytes, DecodingIntoAnElementOfAnotherKindLeavesIt) {
  Element* s = Element::allocate_string("x");
  std::string bytes = recordBytes([&](MvStream& st) { return st.route(s); });
  IntegerElement target(7);
  datum in;
  in.dptr = const_cast<char*>(bytes.data());
  in.dsize = static_cast<int>(bytes.size());
  MvStream st(in, XDR_DECODE);
  // The stream holds a string, kind 55, while the target is an integer, kind 29. The mismatch is
  // found before the body is read, so the target still holds 7.
  EXPECT_FALSE(st.route(static_cast<Element&>(target)));
  EXPECT_EQ(7, target.value);
  s->deallocate();
}

TEST(ElementConversions, PlainKindsConvertAsTheyCan) {
  string text;
  int i = 0;
  int64 big = 0;
  Element* e64 = Element::allocate_int64(5000000000LL);
  // 5000000000 is above INT_MAX, 2147483647, so the narrowing conversion is refused while the
  // 64-bit one succeeds.
  EXPECT_FALSE(e64->to_int(i));
  EXPECT_TRUE(e64->to_int64(big));
  EXPECT_TRUE(e64->to_string(text));
  EXPECT_STREQ("5000000000", text.c_str());
  e64->deallocate();

  Element* s = Element::allocate_string("t");
  EXPECT_FALSE(s->to_int(i));
  // For a plain element the sub type is the type itself; only contexts tell the two apart.
  EXPECT_EQ(MV_StringType, s->sub_type());
  EXPECT_STREQ("String", s->type_name());
  s->deallocate();

  StringListElement list;
  list.values = {string("a"), string("b")};
  SimpleVector<string> v;
  v.insert(string("old"));
  EXPECT_TRUE(list.to_vector(v));
  // Two and not three: to_vector() replaces the earlier content instead of appending to it.
  ASSERT_EQ(2, v.size());
  EXPECT_STREQ("b", v[1].c_str());
  SimpleVector<int> wrong;
  EXPECT_FALSE(list.to_vector(wrong));
}

TEST(PlainElementMemory, BlocksFreedOnAnotherThreadAreReused) {
  // Elements made on one thread and freed on another, of every cached
  // size, keep their values while alive.
  std::vector<Element*> made;
  // 5000 of each kind goes well past the 1024 blocks a thread keeps per size class.
  for (int i = 0; i < 5000; ++i) {
    made.push_back(Element::allocate_int(i));
    // Shifting by 33 puts the value in the upper half, so damage there would be noticed as well.
    made.push_back(Element::allocate_int64(int64_t(i) << 33));
    made.push_back(Element::allocate_float(i + 0.5));
    made.push_back(Element::allocate_string(::string("text")));
    made.push_back(new StringListElement());
  }
  std::thread other([&] {
    for (Element* e : made) e->deallocate();
  });
  // The join has to come first, because the other thread is still walking the vector until then.
  other.join();
  for (int round = 0; round < 3; ++round) {
    std::vector<Element*> again;
    // All 3000 are alive together, so a block handed out twice would show up as a wrong value.
    // Later rounds mix blocks kept from the round before with new ones.
    for (int i = 0; i < 3000; ++i) again.push_back(Element::allocate_int(i));
    int wrong = 0;
    for (int i = 0; i < 3000; ++i) {
      int v = -1;
      if (!again[i]->to_int(v) || v != i) ++wrong;
    }
    EXPECT_EQ(0, wrong);
    for (Element* e : again) e->deallocate();
  }
}

}  // namespace
