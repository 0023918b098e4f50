/*
 * Checks the hash table's sizing, hashing, replacement, growth, iteration and deletion, then the
 * counted table's lifetime and trace lines. The plain-table tests build their own tables on the
 * stack and share no state. The counted tables come from new, because the release that reaches 0
 * deletes them. The trace test also swaps the process's default printer for a capturing one and
 * must unset it before it ends.
 */
#include "lib/util/hashtable.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "lib/util/printer.h"

namespace {

// Here string is the global class of mvstring.h, whose operator== compares text, so equal_to
// matches keys by content; the standard class is spelled std::string.
typedef Hashtable<string, string, hashfunction<string>, std::equal_to<string> > NameTable;
typedef Hashtable<int, int, hashfunction<int>, std::equal_to<int> > IntTable;
typedef RefcountedHashtable<string, string, hashfunction<string>, std::equal_to<string> > SharedNames;

// The last case asks for one more than the largest prime and gets that prime, the fallback that
// also stops growth there.
TEST(HashtableTest, BucketCountIsTheFirstPrimeNotBelowTheRequest) {
  struct Case {
    uint64_t requested;
    uint64_t buckets;
  } cases[] = {{0, 17}, {17, 17}, {18, 47}, {19, 47}, {47, 47}, {48, 113}, {3246913404ULL, 3246913403ULL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "requested " << c.requested);
    EXPECT_EQ(c.buckets, hashtable_prime_at_least(c.requested));
  }
  NameTable t;
  EXPECT_EQ(47u, t.bucket_count());
  EXPECT_EQ(0u, t.size());
  EXPECT_TRUE(t.empty());
  // With no nodes, begin() finds no filled bucket and returns end(), which is the end of the last
  // bucket's list.
  EXPECT_EQ(t.end(), t.begin());
  NameTable small(19);
  EXPECT_EQ(47u, small.bucket_count());
}

TEST(HashtableTest, StringAndIntHashes) {
  struct Case {
    const char* text;
    // The "\xff" case pins the cast to unsigned char: a signed char would add -1 instead of 255.
    uint64_t hash;
  } cases[] = {{"", 0}, {"a", 97}, {"ab", 97 * 5 + 98}, {"\xff", 255}, {"abc", (97 * 5 + 98) * 5 + 99}};
  hashfunction<string> hs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.hash, hs(string(c.text)));
  }
  uint64_t h = 0;
  std::string long_text(100, 'z');
  for (char ch : long_text) h = h * 5 + static_cast<unsigned char>(ch);
  EXPECT_EQ(h, hs(string(long_text.c_str())));  // wraps in 64 bits
  hashfunction<int> hi;
  EXPECT_EQ(~0ULL, hi(-1));
  EXPECT_EQ(5u, hi(5));
}

TEST(HashtableTest, SecondInsertOfAKeyReplacesItsValue) {
  NameTable t;
  EXPECT_EQ(1, t.insert("host1", "first"));
  EXPECT_EQ(1, t.insert("host1", "second", 0));
  EXPECT_EQ(1u, t.size());
  ASSERT_NE(nullptr, t.find("host1"));
  EXPECT_STREQ("second", t.find("host1")->c_str());
  EXPECT_EQ(nullptr, t.find("host2"));
}

// The threshold is truncated: 47 * 0.75 = 35.25 gives 35, so the insert that finds 34 nodes grows
// first (34 + 1 >= 35). At 113 buckets it is 84, reached by the insert that finds 83.
TEST(HashtableTest, GrowsBeforeTheInsertThatReachesTheThreshold) {
  IntTable t;
  for (int i = 0; i < 34; ++i) t.insert(i, i);
  EXPECT_EQ(47u, t.bucket_count());
  t.insert(34, 34);
  EXPECT_EQ(113u, t.bucket_count());
  for (int i = 35; i < 83; ++i) t.insert(i, i);
  EXPECT_EQ(113u, t.bucket_count());
  t.insert(83, 83);
  EXPECT_EQ(383u, t.bucket_count());
  for (int i = 0; i < 84; ++i) {
    ASSERT_NE(nullptr, t.find(i)) << i;
    EXPECT_EQ(i, *t.find(i));
  }
}

// insert() tests the threshold before it looks for the key, so with 34 nodes even a replacement
// moves the table to 113 buckets while the size stays 34.
TEST(HashtableTest, ReplacingAValueCanGrowTheTable) {
  IntTable t;
  for (int i = 0; i < 34; ++i) t.insert(i, i);
  t.insert(0, 100);
  EXPECT_EQ(113u, t.bucket_count());
  EXPECT_EQ(34u, t.size());
  EXPECT_EQ(100, *t.find(0));
}

TEST(HashtableTest, EmptyKeyLandsInBucketZero) {
  NameTable t;
  t.insert("b", "2");  // bucket 98
  t.insert("", "empty");
  // "b" hashes to 98 and 98 % 47 = 4, so the empty key in slot 0 comes first although it was
  // inserted later.
  ASSERT_NE(t.end(), t.begin());
  EXPECT_STREQ("", t.begin()->_key.c_str());
  EXPECT_STREQ("empty", t.find("")->c_str());
}

TEST(HashtableTest, CollidingKeysAreBothFound) {
  IntTable t;
  t.insert(0, 10);
  // 47 % 47 = 0, the same bucket as key 0.
  t.insert(47, 20);
  EXPECT_EQ(10, *t.find(0));
  EXPECT_EQ(20, *t.find(47));
  std::vector<int> order;
  for (auto& n : t) order.push_back(n._key);
  EXPECT_EQ((std::vector<int>{0, 47}), order);  // one bucket, insertion order
  EXPECT_TRUE(t.erase(0));
  EXPECT_FALSE(t.erase(0));
  EXPECT_EQ(nullptr, t.find(0));
  EXPECT_EQ(20, *t.find(47));
  EXPECT_EQ(1u, t.size());
}

TEST(HashtableTest, IterationAfterGrowthVisitsEveryNodeOnce) {
  IntTable t;
  // The 1000 nodes take the table from 47 through 113, 383 and 743 to 1583 buckets, whose
  // threshold is 1187. Negative keys hash to values near 2^64.
  for (int i = -500; i < 500; ++i) t.insert(i * 7, i);
  // A multiset keeps duplicates, so a node visited twice would show as a count of 2.
  std::multiset<int> seen;
  for (IntTable::iterator it = t.begin(); it != t.end(); ++it) seen.insert(it->_key);
  EXPECT_EQ(1000u, seen.size());
  for (int i = -500; i < 500; ++i) EXPECT_EQ(1u, seen.count(i * 7)) << i;
  const IntTable& ct = t;
  size_t n = 0;
  for (IntTable::const_iterator it = ct.begin(); it != ct.end(); ++it) ++n;
  EXPECT_EQ(1000u, n);
}

TEST(HashtableTest, ClearEmptiesTheTable) {
  NameTable t;
  t.insert("a", "1");
  t.insert("b", "2");
  t.clear();
  EXPECT_EQ(0u, t.size());
  EXPECT_EQ(t.end(), t.begin());
  EXPECT_EQ(nullptr, t.find("a"));
  // The insert after clear() reuses the bucket lists, which clear() empties but keeps.
  t.insert("a", "3");
  EXPECT_STREQ("3", t.find("a")->c_str());
}

// Counts destructor runs through a pointer, so the counter must outlive the object.
struct Counted {
  explicit Counted(int* d) : deaths(d) {}
  ~Counted() { ++*deaths; }
  int* deaths;
};

TEST(HashtableTest, PointerValuesAreNotDeletedWithTheTable) {
  int deaths = 0;
  Counted a(&deaths);
  {
    // The inner block destroys the table before the check, while 'a' is still alive; a death
    // counted by then could only come from the table.
    Hashtable<int, Counted*> t;
    t.insert(1, &a);
  }
  EXPECT_EQ(0, deaths);
}

// Reports its own destruction through a flag outside the object, since the table itself can't be
// read after the last release.
class WatchedTable : public SharedNames {
 public:
  explicit WatchedTable(bool* gone) : SharedNames(19), gone_(gone) {}
  ~WatchedTable() override { *gone_ = true; }
  bool* gone_;
};

TEST(RefcountedHashtableTest, LastReleaseDeletesTheTable) {
  bool gone = false;
  WatchedTable* t = new WatchedTable(&gone);
  EXPECT_EQ(0, t->display_ref());
  EXPECT_EQ(47u, t->bucket_count());
  EXPECT_EQ(1, t->get_ref("daemon"));
  EXPECT_EQ(2, t->get_ref("transaction"));
  EXPECT_EQ(1, t->rel_ref("transaction"));
  EXPECT_FALSE(gone);
  EXPECT_EQ(0, t->rel_ref("daemon"));
  EXPECT_TRUE(gone);
}

TEST(RefcountedHashtableDeathTest, ReleaseBelowZeroAborts) {
  // The count goes from 0 to -1, and rel_ref aborts before it reaches the delete. The statement
  // runs in a child process, so the test program survives.
  EXPECT_DEATH(
      {
        SharedNames* t = new SharedNames;
        t->rel_ref("nobody");
      },
      "");
}

// Collects the lines a printer writes.
class CaptureOut : public PrinterObj {
 public:
  int open(char*) override { return 0; }
  // Deletes the line it is handed, so the text is copied and the length read first.
  int dprintfx(String* line) override {
    lines.push_back(line->c_str());
    int n = line->length();
    delete line;
    return n;
  }
  int dcopy(char*) override { return -1; }
  const char* getName() override { return "capture"; }
  std::vector<std::string> lines;
};

TEST(RefcountedHashtableTest, TracedReferenceChanges) {
  CaptureOut* out = new CaptureOut;
  Printer* printer = new Printer(out, D_REFCOUNT);
  Printer::setDefPrinter(printer);
  SharedNames* t = new SharedNames;
  char where[32];
  // The address is formatted with the same %p as the trace, so the match holds however the
  // platform writes pointers, and it is taken while the table still exists.
  snprintf(where, sizeof where, "%p", static_cast<void*>(t));
  EXPECT_EQ(1, hashtable_trace_get_ref(t, "verify"));
  EXPECT_EQ(0, hashtable_trace_rel_ref(t, "verify"));
  ASSERT_EQ(2u, out->lines.size());
  EXPECT_NE(std::string::npos,
            out->lines[0].find(std::string("+REF(REFCOUNTEDHASHTABLE):0x") + where +
                               " count incremented to 1, label verify.\n"));
  EXPECT_NE(std::string::npos,
            out->lines[1].find(std::string("-REF(REFCOUNTEDHASHTABLE):0x") + where +
                               " count decremented to 0, label verify.\n"));
  Printer::setDefPrinter(nullptr);  // gives back the only reference
}

}  // namespace
