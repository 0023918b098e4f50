// Reads through the stream's read window give what reads from the record
// handle alone give: the same values, and the same first failure, whatever
// the fragments of the record and wherever it is cut short.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/sdo/element.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"
#include "lib/util/mvstring.h"
#include "testing/record_fragments.h"

namespace {

// kSkip: a text read past (NetStream::skipText), which gives nothing.
enum Kind { kInt, kUnsigned, kInt64, kDouble, kText, kCText, kDatum, kFixed, kSkip };

// One value to write and read back: number serves the integer kinds, real serves kDouble, and text
// the others.
struct Item {
  Kind kind;
  int64_t number;
  double real;
  std::string text;
};

// Items of every kind, the texts short and long (the short ones are read
// in place), at every offset modulo 4.
std::vector<Item> items(unsigned filler) {
  std::vector<Item> v;
  // The filler's length moves every later item. With 4041 bytes, the count takes 4 and the padding
  // 3, so the next item starts at body offset 4048.
  v.push_back({kDatum, 0, 0, std::string(filler, 'f')});
  v.push_back({kInt, -7, 0, ""});
  v.push_back({kText, 0, 0, "abc"});
  // This value does not fit a signed int, and the next one needs both words of its 64 bits.
  v.push_back({kUnsigned, 4000000000LL, 0, ""});
  v.push_back({kInt64, -5000000000LL, 0, ""});
  v.push_back({kText, 0, 0, ""});
  v.push_back({kDouble, 0, 2.5e-3, ""});
  v.push_back({kText, 0, 0, "abcde"});
  v.push_back({kFixed, 0, 0, "0123456789"});
  v.push_back({kCText, 0, 0, "plain"});
  v.push_back({kText, 0, 0, std::string(300, 'x')});
  v.push_back({kDatum, 0, 0, "12345"});
  // One byte under kShortText, so this is the longest text that still takes the short path; the
  // text of 300 above goes through the heap.
  v.push_back({kText, 0, 0, std::string(255, 'y')});
  // The three skipped texts take the three ways through skipText: short, empty, and too long for
  // the stack buffer.
  v.push_back({kSkip, 0, 0, "skipped"});
  v.push_back({kSkip, 0, 0, ""});
  v.push_back({kSkip, 0, 0, std::string(301, 's')});
  v.push_back({kInt64, 0x123456789abcdefLL, 0, ""});
  v.push_back({kInt, 99, 0, ""});
  return v;
}

// The record's body: the items written by an encoding stream.
std::string body(const std::vector<Item>& v) {
  datum unused;
  MvStream s(unused, XDR_ENCODE);
  // Each item is copied because the routes take modifiable references, and the pointers set below
  // point into the item's own text.
  for (Item it : v) {
    int i = static_cast<int>(it.number);
    unsigned u = static_cast<unsigned>(it.number);
    int64_t l = it.number;
    ::string t(it.text.c_str());
    char* c = &it.text[0];
    datum d;
    d.dptr = &it.text[0];
    d.dsize = static_cast<int>(it.text.size());
    switch (it.kind) {
      case kInt: EXPECT_TRUE(s.route(i)); break;
      case kUnsigned: EXPECT_TRUE(s.route(u)); break;
      case kInt64: EXPECT_TRUE(s.route(l)); break;
      case kDouble: EXPECT_TRUE(s.route(it.real)); break;
      case kText:
      case kSkip: EXPECT_TRUE(s.route(t)); break;
      case kCText: EXPECT_TRUE(s.route(c)); break;
      case kDatum: EXPECT_TRUE(s.route(d)); break;
      case kFixed:
        // Fixed bytes carry no count, only padding, so the reader must already know the length.
        EXPECT_TRUE(xdr_opaque(s.xdrs(), &it.text[0], static_cast<u_int>(it.text.size())));
        break;
    }
  }
  std::string out;
  EXPECT_TRUE(s.takeRecordBytes(out));
  return out;
}


// What each item read gave, up to the first failure ("fail").
std::vector<std::string> readStream(const std::string& bytes, const std::vector<Item>& v) {
  // The datum needs a writable pointer. The copy is declared before the stream, so it is destroyed
  // after it.
  std::string copy = bytes;
  datum d;
  d.dptr = copy.empty() ? nullptr : &copy[0];
  d.dsize = static_cast<int>(copy.size());
  MvStream s(d, XDR_DECODE);
  std::vector<std::string> got;
  for (const Item& it : v) {
    int i = 0;
    unsigned u = 0;
    int64_t l = 0;
    double r = 0;
    ::string t;
    // Must start as null: when decoding, route frees the old pointer before it stores the new
    // text. After a failure it is still null, and the free below does nothing.
    char* c = nullptr;
    datum dd;
    char fixed[64] = {};
    int ok = 0;
    std::string value;
    switch (it.kind) {
      case kInt: ok = s.route(i); value = std::to_string(i); break;
      case kUnsigned: ok = s.route(u); value = std::to_string(u); break;
      case kInt64: ok = s.route(l); value = std::to_string(l); break;
      case kDouble: ok = s.route(r); value = std::to_string(r); break;
      case kText: ok = s.route(t); value = t.c_str(); break;
      // Value stays empty here, so readHandle has to clear what it read for the same item.
      case kSkip: ok = s.skipText(); break;
      case kCText:
        ok = s.route(c);
        if (ok) value = c;
        free(c);
        break;
      case kDatum:
        ok = s.route(dd);
        if (ok) value.assign(static_cast<char*>(dd.dptr), static_cast<size_t>(dd.dsize));
        if (ok) free(dd.dptr);
        break;
      case kFixed:
        ok = s.readOpaque(fixed, static_cast<unsigned>(it.text.size()));
        value.assign(fixed, it.text.size());
        break;
    }
    // Reading ends at the first failure, so the position of "fail" in the list tells which item
    // failed.
    if (!ok) {
      got.push_back("fail");
      break;
    }
    got.push_back(value);
  }
  return got;
}

// The same reads from a record handle of the XDR library alone.
struct Source {
  // Borrowed from the caller of readHandle, where it outlives the handle that reads it.
  const std::string* bytes;
  size_t at;
};

// Callback for xdrrec_create: gives up to len bytes and moves on. At the end it returns -1, which
// the handle takes as a read error, so a record cut short shows up as a failed item.
int readSource(void* self, void* buf, int len) {
  Source* src = static_cast<Source*>(self);
  if (src->at >= src->bytes->size() || len <= 0) return -1;
  size_t n = src->bytes->size() - src->at;
  if (n > static_cast<size_t>(len)) n = static_cast<size_t>(len);
  memcpy(buf, src->bytes->data() + src->at, n);
  src->at += n;
  return static_cast<int>(n);
}

int noWrite(void*, void*, int) { return -1; }

// Checks no limit on n. The counts come from body(), and a count that is itself cut short fails in
// xdr_u_int before this is called.
int rawBytes(XDR* x, std::string& out, unsigned n) {
  out.assign(n, '\0');
  return n == 0 || xdr_opaque(x, &out[0], n);
}

// Gives the expected results: the same list as readStream, made with plain XDR library calls and
// no read window.
std::vector<std::string> readHandle(const std::string& bytes, const std::vector<Item>& v) {
  Source src{&bytes, 0};
  XDR x;
  xdrrec_create(&x, 4096, static_cast<u_int>(NetRecordStream::recv_block_size()), &src, readSource, noWrite);
  // xdrrec_create leaves the direction to its caller. The skip that follows moves the new handle
  // to its first record; without it the first read would find no data.
  x.x_op = XDR_DECODE;
  xdrrec_skiprecord(&x);
  std::vector<std::string> got;
  for (const Item& it : v) {
    int i = 0;
    u_int u = 0;
    int64_t l = 0;
    double r = 0;
    int ok = 0;
    std::string value;
    switch (it.kind) {
      case kInt: ok = xdr_int(&x, &i); value = std::to_string(i); break;
      case kUnsigned: ok = xdr_u_int(&x, &u); value = std::to_string(u); break;
      case kInt64: ok = xdr_int64_t(&x, &l); value = std::to_string(l); break;
      case kDouble: ok = xdr_double(&x, &r); value = std::to_string(r); break;
      // These three kinds look the same in the record: a count, the bytes, and padding to 4 that
      // xdr_opaque reads past.
      case kText:
      case kCText:
      case kDatum: ok = xdr_u_int(&x, &u) && rawBytes(&x, value, u); break;
      case kSkip:
        ok = xdr_u_int(&x, &u) && rawBytes(&x, value, u);
        value.clear();
        break;
      case kFixed: ok = rawBytes(&x, value, static_cast<unsigned>(it.text.size())); break;
    }
    if (!ok) {
      got.push_back("fail");
      break;
    }
    got.push_back(value);
  }
  xdr_destroy(&x);
  return got;
}

TEST(ReadWindow, ItemsAcrossFragmentsAndBuffersReadAsFromTheHandle) {
  // Fillers put the items across the end of the handle's 4 KiB buffer.
  for (unsigned filler : {0u, 4041u, 4050u, 4063u, 4070u}) {
    std::vector<Item> v = items(filler);
    std::string b = body(v);
    // Cuts start 64 bytes before the filler ends, as earlier ones would only split the filler. For
    // 4041 that is 3977, and the first item after the filler starts at 4048.
    size_t from = filler > 64 ? filler - 64 : 0;
    struct Framing {
      size_t first;
      size_t chunk;
    };
    // Fragments of 1, 3 and 7 bytes break words across record marks; with 1, each integer is
    // spread over four fragments.
    std::vector<Framing> framings = {{0, 0}, {0, 1}, {0, 3}, {0, 7}, {from, 5}};
    // Adds one framing for each byte position up to the end of the body, so the first fragment
    // ends at every place within every later item.
    for (size_t cut = from; cut <= b.size(); ++cut) framings.push_back({cut, 0});
    for (const Framing& f : framings) {
      SCOPED_TRACE("filler " + std::to_string(filler) + ", first fragment " + std::to_string(f.first) +
                   ", then fragments of " + std::to_string(f.chunk));
      std::string rec = testing_support::recordFragments(b, f.first, f.chunk);
      std::vector<std::string> want = readHandle(rec, v);
      ASSERT_EQ(want, readStream(rec, v));
      // Two readers failing alike would pass the comparison above. The full count and the final 99
      // show that every item was read.
      ASSERT_EQ(v.size(), want.size());
      EXPECT_EQ("99", want.back());
    }
  }
}

TEST(ReadWindow, TruncatedRecordsFailAtTheSameItem) {
  std::vector<Item> v = items(4050);
  std::string b = body(v);
  for (size_t chunk : {size_t{0}, size_t{5}, size_t{64}}) {
    std::string rec = testing_support::recordFragments(b, 4000, chunk);
    // The loop ends before the full length, so at least one byte is missing and the last result
    // must be "fail".
    for (size_t len = 3990; len < rec.size(); ++len) {
      SCOPED_TRACE("fragments of " + std::to_string(chunk) + ", cut at " + std::to_string(len));
      std::string cut = rec.substr(0, len);
      std::vector<std::string> want = readHandle(cut, v);
      ASSERT_EQ(want, readStream(cut, v));
      ASSERT_EQ("fail", want.back());
    }
  }
}

// A stream that decodes, answers and decodes again keeps its place: the
// window put aside while encoding is what the next read takes.
TEST(ReadWindow, EncodingBetweenReadsKeepsThePlace) {
  std::vector<Item> v = {{kInt, 1, 0, ""}, {kInt, 2, 0, ""}, {kInt, 3, 0, ""}};
  std::string rec = testing_support::recordFragments(body(v), 0, 0);
  datum d;
  d.dptr = &rec[0];
  d.dsize = static_cast<int>(rec.size());
  MvStream s(d, XDR_DECODE);
  int a = 0, b = 0, c = 0, w = 5;
  // This read can leave 2 and 3 in the window, already taken from the handle. If the change of
  // direction dropped the window, both would be lost.
  ASSERT_TRUE(s.route(a));
  s.encode();
  EXPECT_TRUE(s.route(w));
  s.decode();
  ASSERT_TRUE(s.route(b));
  ASSERT_TRUE(s.route(c));
  EXPECT_EQ(1, a);
  EXPECT_EQ(2, b);
  EXPECT_EQ(3, c);
  // The record holds three integers, so a fourth read must fail rather than give old window bytes
  // again.
  EXPECT_FALSE(s.route(c));
}

// Items of a record (item number, kind, value) that a reader keeps or
// leaves out: read past with skipItems and skip_plain, they leave the
// kept items and the place after them as reading every item gives, and a
// record cut short fails at the same item.
struct Tagged {
  // Zero marks the end of the record, so no item may use it.
  int spec;
  int kind;
  int64_t number;
  std::string text;
};

std::string taggedBody(const std::vector<Tagged>& v) {
  datum unused;
  MvStream s(unused, XDR_ENCODE);
  for (Tagged t : v) {
    EXPECT_TRUE(s.route(t.spec));
    EXPECT_TRUE(s.route(t.kind));
    int i = static_cast<int>(t.number);
    int64_t l = t.number;
    // Quarters are exact in binary, so 10 is written as 2.5 without rounding.
    double r = static_cast<double>(t.number) / 4;
    datum d;
    d.dptr = &t.text[0];
    d.dsize = static_cast<int>(t.text.size());
    switch (t.kind) {
      case MV_IntegerType: EXPECT_TRUE(s.route(i)); break;
      case MV_Integer64Type: EXPECT_TRUE(s.route(l)); break;
      case MV_FloatType: EXPECT_TRUE(s.route(r)); break;
      case MV_DatumType: EXPECT_TRUE(s.route(d)); break;
      case MV_StringType: {
        // Written as raw bytes, so that a text may hold a NUL byte.
        unsigned n = static_cast<unsigned>(t.text.size());
        EXPECT_TRUE(s.route(n));
        EXPECT_TRUE(n == 0 || xdr_opaque(s.xdrs(), &t.text[0], n));
        break;
      }
      default: break;  // a kind without a body here
    }
  }
  // The closing zero stands where the next spec would be, and readTagged stops there.
  int end = 0;
  EXPECT_TRUE(s.route(end));
  std::string out;
  EXPECT_TRUE(s.takeRecordBytes(out));
  return out;
}

// The kept items read ("spec=value"), "end", or "fail" at the first
// failure; 'skipping' reads the others past, else reads each whole.
std::vector<std::string> readTagged(const std::string& bytes, bool (*kept)(int), bool skipping) {
  std::string copy = bytes;
  datum d;
  d.dptr = copy.empty() ? nullptr : &copy[0];
  d.dsize = static_cast<int>(copy.size());
  MvStream s(d, XDR_DECODE);
  std::vector<std::string> got;
  for (;;) {
    // The test for zero is needed because keepsOdd(0) is false: without it the end mark would
    // count as an item to leave out.
    if (skipping) s.skipItems([kept](int spec) { return spec != 0 && !kept(spec); });
    int spec = 0, kind = 0;
    if (!s.route(spec)) break;
    if (spec == 0) {
      got.push_back("end");
      return got;
    }
    if (!s.route(kind)) break;
    if (skipping && !kept(spec)) {
      // Handles a left-out item that skipItems did not take. 0 is a failure and 1 means the item
      // was read past; with another result the item is decoded whole below and not listed.
      int rc = Element::skip_plain(s, kind);
      if (rc == 0) break;
      if (rc == 1) continue;
    }
    Element* e = nullptr;
    if (!Element::route_decode_kind(s, kind, e)) break;
    ::string value;
    // A successful decode may still give no element, so both uses check for null.
    if (e != nullptr) e->to_string(value);
    if (e != nullptr) e->deallocate();
    if (kept(spec)) got.push_back(std::to_string(spec) + "=" + value.c_str());
  }
  got.push_back("fail");
  return got;
}

bool keepsOdd(int spec) { return spec % 2 == 1; }

TEST(ReadWindow, ItemsLeftOutAreReadPastAsReadWhole) {
  std::vector<Tagged> v;
  // Spec, kind and count take 12 bytes and the padding 3, so the next item starts at body offset
  // 4056, close to the end of a 4 KiB buffer.
  v.push_back({2, MV_DatumType, 0, std::string(4041, 'f')});
  for (int round = 0; round < 3; ++round) {
    // Rounds start at 10, 30 and 50, so no spec repeats. Only b + 1 and b + 3 are odd and kept: 11
    // and 13 in the first round.
    int b = 10 + 20 * round;
    v.push_back({b + 2, MV_IntegerType, -7, ""});
    v.push_back({b + 4, MV_StringType, 0, "abc"});
    v.push_back({b + 6, MV_Integer64Type, -5000000000LL, ""});
    v.push_back({b + 1, MV_StringType, 0, "kept"});
    v.push_back({b + 8, MV_FloatType, 10, ""});
    v.push_back({b + 10, MV_StringType, 0, std::string(300, 'x')});
    v.push_back({b + 12, MV_DatumType, 0, "12345"});
    v.push_back({b + 14, MV_StringType, 0, ""});
    v.push_back({b + 3, MV_IntegerType, 42, ""});
    v.push_back({b + 16, MV_StringType, 0, std::string(5000, 'y')});
    v.push_back({b + 18, MV_NullElementKind, 0, ""});
  }
  v.push_back({80, MV_IntegerType, 99, ""});
  v.push_back({81, MV_IntegerType, 100, ""});
  std::string b = taggedBody(v);
  std::vector<Tagged> bad = v;
  // The explicit length keeps the NUL byte and what follows it; the literal alone would end at
  // "a".
  bad[2].text = std::string("a\0c", 3);  // refused whether kept or not
  std::string nul = taggedBody(bad);
  for (size_t chunk : {size_t{0}, size_t{1}, size_t{7}, size_t{64}, size_t{4096}}) {
    // 4050 falls inside the first item's bytes, and 4061 splits the kind word of the second item,
    // which occupies 4060 to 4063.
    for (size_t first : {size_t{0}, size_t{4050}, size_t{4061}}) {
      SCOPED_TRACE("first fragment " + std::to_string(first) + ", then fragments of " + std::to_string(chunk));
      std::string rec = testing_support::recordFragments(b, first, chunk);
      std::vector<std::string> want = readTagged(rec, keepsOdd, false);
      ASSERT_EQ(want, readTagged(rec, keepsOdd, true));
      // The last item is a kept one, so a skip that lost its place earlier would show here.
      EXPECT_EQ("81=100", want[want.size() - 2]);
      EXPECT_EQ("end", want.back());
      std::string bad_rec = testing_support::recordFragments(nul, first, chunk);
      // The refused text has spec 14 and comes before the first kept item, spec 11, so the list
      // holds nothing but the failure.
      EXPECT_EQ(std::vector<std::string>{"fail"}, readTagged(bad_rec, keepsOdd, true));
      EXPECT_EQ(std::vector<std::string>{"fail"}, readTagged(bad_rec, keepsOdd, false));
    }
  }
  std::string rec = testing_support::recordFragments(b, 4000, 64);
  // Steps of 3 still cut at each position within a 4-byte word: 3990, 3993, 3996 and 3999 leave
  // remainders 2, 1, 0 and 3.
  for (size_t len = 3990; len < rec.size(); len += 3) {
    SCOPED_TRACE("cut at " + std::to_string(len));
    std::string cut = rec.substr(0, len);
    ASSERT_EQ(readTagged(cut, keepsOdd, false), readTagged(cut, keepsOdd, true));
  }
}

}  // namespace
