/*
 * Pins down how SimpleVector grows, counts, drops and copies elements, driving small int, string
 * and datum arrays through the index operator and calls such as insert, remove, resize, assign and
 * find. Many checks set two numbers side by side: size(), the slots in use, and allocatedSize(),
 * the slots held. A non-const index at or past the count raises the first, and one past the slots
 * raises both, unless the increment is 0. Each test builds its own arrays, so the tests can run in
 * any order.
 */
#include "lib/util/simple_vector.h"

#include <gtest/gtest.h>
#include <strings.h>

#include "lib/util/datum.h"
#include "lib/util/mvstring.h"
#include "lib/util/vector.h"

namespace {

// One row starts an array with 'max' slots and writes at 'index'. With 10 slots, index 10 gives
// max(20, 11) = 20 slots, while index 45 gives max(20, 46) = 46. Zero slots double to 0, so there
// index + 1 decides.
struct GrowthCase {
  int max;
  int index;
  int want_max;
  int want_count;
};

TEST(SimpleVectorTest, IndexPastTheEndGrowsToDoubleOrIndexPlusOne) {
  const GrowthCase cases[] = {
      {0, 0, 1, 1}, {1, 1, 2, 2}, {2, 2, 4, 3}, {4, 4, 8, 5},
      {10, 10, 20, 11}, {10, 45, 46, 46}, {10, 19, 20, 20}, {10, 20, 21, 21},
      {0, 300, 301, 301},
  };
  for (const GrowthCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "max " << c.max << " index " << c.index);
    SimpleVector<int> v(c.max, 5);
    v[c.index] = 42;
    EXPECT_EQ(c.want_max, v.allocatedSize());
    EXPECT_EQ(c.want_count, v.size());
    EXPECT_EQ(42, v[c.index]);
    // The slots a jump past the end brings into use read as 0, as do
    // the ones grown but not yet used.
    for (int k = 0; k < c.index; ++k) ASSERT_EQ(0, v[k]) << "slot " << k;
    // The const index leaves the count alone, whereas v[k] on a slot above c.index would raise it,
    // so the unused slots are read through a const reference.
    const SimpleVector<int>& view = v;
    for (int k = c.index + 1; k < v.allocatedSize(); ++k) ASSERT_EQ(0, view[k]) << "slot " << k;
  }
}

TEST(SimpleVectorTest, GrowthKeepsElementsAndDefaultsTheGap) {
  SimpleVector<string> v;
  v.insert("a");
  v.insert("b");
  // The count jumps from 2 to 7, leaving slots 2 to 5 as a gap that was never written.
  v[6] = "g";
  ASSERT_EQ(7, v.size());
  EXPECT_STREQ("a", v[0].c_str());
  EXPECT_STREQ("b", v[1].c_str());
  for (int i = 2; i < 6; ++i) EXPECT_STREQ("", v[i].c_str()) << i;
  EXPECT_STREQ("g", v[6].c_str());
}

TEST(SimpleVectorTest, ReadingIndexZeroOfAnEmptyListGivesOneEmptyName) {
  SimpleVector<string> names(0, 5);
  // Even a read through the non-const index brings the slot into use, hence the count of 1
  // afterwards.
  EXPECT_STREQ("", names[0].c_str());
  EXPECT_EQ(1, names.size());
}

TEST(SimpleVectorTest, IndexInsideTheSlotsRaisesCountOnlyWhenPastIt) {
  SimpleVector<int> v(10, 5);
  v[3] = 1;
  EXPECT_EQ(4, v.size());
  v[1] = 2;
  EXPECT_EQ(4, v.size());
  EXPECT_EQ(10, v.allocatedSize());
}

TEST(SimpleVectorTest, NegativeIndexGivesSlotZeroWithoutCounting) {
  SimpleVector<int> v;
  v.insert(7);
  v.insert(8);
  EXPECT_EQ(7, v[-3]);
  EXPECT_EQ(2, v.size());
}

TEST(SimpleVectorTest, NegativeIndexIntoAnEmptyArrayIsHarmless) {
  SimpleVector<string> v;
  // There is no slot 0 to fall back on, so the write leaves both sizes at 0 and the next v[-1]
  // reads an empty string again.
  v[-1] = "lost";
  EXPECT_EQ(0, v.size());
  EXPECT_EQ(0, v.allocatedSize());
  EXPECT_STREQ("", v[-1].c_str());
  const SimpleVector<string>& cv = v;
  EXPECT_STREQ("", cv[-1].c_str());
  EXPECT_STREQ("", cv[5].c_str());
}

TEST(SimpleVectorTest, FullFixedArrayKeepsItsLastElement) {
  SimpleVector<int> v;
  ASSERT_EQ(0, v.newsize(8));
  for (int i = 0; i < 8; ++i) ASSERT_EQ(i, v.insert(100 + i));
  EXPECT_EQ(-1, v.insert(999));
  // newsize() has set the increment to 0, so neither index can grow the array. The writes must not
  // land on the last slot either, which is why v[7] is checked for its old 107.
  v[8] = 555;
  v[20] = 556;
  EXPECT_EQ(8, v.size());
  EXPECT_EQ(8, v.allocatedSize());
  EXPECT_EQ(107, v[7]);
}

TEST(SimpleVectorTest, ArrayWithoutSlotsOrGrowthStoresNothing) {
  SimpleVector<int> v(0, 0);
  EXPECT_EQ(-1, v.insert(1));
  v[0] = 3;
  EXPECT_EQ(0, v.size());
  EXPECT_EQ(0, v[0]);  // reads a default, not what was dropped
}

TEST(SimpleVectorTest, ConstIndexNeverGrows) {
  SimpleVector<int> v(4, 5);
  v[0] = 9;
  v[2] = 5;
  const SimpleVector<int>& cv = v;
  EXPECT_EQ(5, cv[2]);
  // Index 4 is one past the 4 slots and -1 lies before them; the const index answers both with
  // slot 0, which holds 9.
  EXPECT_EQ(9, cv[4]);
  EXPECT_EQ(9, cv[-1]);
  EXPECT_EQ(3, v.size());
  EXPECT_EQ(4, v.allocatedSize());
}

TEST(SimpleVectorTest, Remove) {
  struct Case {
    const char* what;
    int index;
    int rc;
    int want_size;
  } cases[] = {
      {"at count", 3, -1, 3}, {"negative", -1, -1, 3}, {"first", 0, 0, 2},
      {"middle", 1, 0, 2}, {"last", 2, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimpleVector<int> v;
    v.insert(1);
    v.insert(2);
    v.insert(3);
    EXPECT_EQ(c.rc, v.remove(c.index));
    EXPECT_EQ(c.want_size, v.size());
    if (c.rc == 0) {
      int k = 0;
      // The element at index i has the value i + 1, so removing index 1 drops the 2 and must leave
      // 1 and 3, closed up and in order.
      for (int want = 1; want <= 3; ++want)
        if (want != c.index + 1) {
          EXPECT_EQ(want, v[k++]);
        }
    }
  }
  SimpleVector<int> one;
  one.insert(5);
  EXPECT_EQ(0, one.remove(0));
  EXPECT_EQ(0, one.size());
  EXPECT_EQ(-1, one.remove(0));
}

TEST(SimpleVectorTest, Resize) {
  // Each row starts with 10 slots, 7 of them in use. A resize to 10 already grows the array, to
  // max(20, 11) = 20 slots, and one to 25 gives max(20, 26) = 26. With increment 0 the array can
  // shrink but not grow, and a refused resize returns -1 and changes neither number.
  struct Case {
    const char* what;
    int increment;
    int n;
    int rc;
    int want_max;
    int want_count;
  } cases[] = {
      {"shrink", 5, 3, 3, 10, 3},       {"to max", 5, 10, 10, 20, 10},
      {"far past", 5, 25, 25, 26, 25},  {"negative", 5, -1, -1, 10, 7},
      {"fixed, past", 0, 12, -1, 10, 7}, {"fixed, shrink", 0, 2, 2, 10, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimpleVector<int> v(10, c.increment);
    for (int i = 0; i < 7; ++i) v[i] = i + 1;
    EXPECT_EQ(c.rc, v.resize(c.n));
    EXPECT_EQ(c.want_max, v.allocatedSize());
    EXPECT_EQ(c.want_count, v.size());
    // Stops at the new count, because reading v[i] beyond it would bring slots back into use.
    for (int i = 0; i < 7 && i < c.want_count; ++i) EXPECT_EQ(i + 1, v[i]);
  }
}

TEST(SimpleVectorTest, ResizeOfDatumsKeepsEntries) {
  char bytes[4];
  SimpleVector<datum> v(2, 5);
  v[0].dptr = bytes;
  v[0].dsize = 4;
  EXPECT_EQ(1, v.resize(1));
  EXPECT_EQ(5, v.resize(5));
  // Compares the address, not the bytes: the entry must still point at the caller's buffer after
  // shrinking to 1 and growing to 5.
  EXPECT_EQ(bytes, v[0].dptr);
  EXPECT_EQ(4, v[0].dsize);
  EXPECT_EQ(nullptr, v[4].dptr);
}

TEST(SimpleVectorTest, NewsizeMakesAFixedArray) {
  SimpleVector<int> v;
  v.insert(1);
  // A size of 0 is refused and the old content stays. An accepted size drops the content and turns
  // growth off.
  EXPECT_EQ(-1, v.newsize(0));
  EXPECT_EQ(1, v.size());
  EXPECT_EQ(0, v.newsize(3));
  EXPECT_EQ(0, v.size());
  EXPECT_EQ(3, v.allocatedSize());
  EXPECT_EQ(0, v.getIncrement());
}

TEST(SimpleVectorTest, ClearKeepsIncrement) {
  SimpleVector<string> v(3, 7);
  v.insert("x");
  v.clear();
  EXPECT_EQ(0, v.size());
  EXPECT_EQ(0, v.allocatedSize());
  EXPECT_EQ(7, v.getIncrement());
  // Works only because the increment of 7 survived clear(); an array with neither slots nor growth
  // would return -1.
  EXPECT_EQ(0, v.insert("y"));
}

TEST(SimpleVectorTest, AssignMovesEverythingIntoTheTarget) {
  SimpleVector<string> source(0, 3);
  source.insert("a");
  source.insert("b");
  SimpleVector<string> target;
  for (int i = 0; i < 5; ++i) target.insert("old");
  // The five old elements of the target are replaced, not appended to, and the target takes over
  // the increment of 3 as well.
  source.assign(&target);
  EXPECT_EQ(0, source.size());
  EXPECT_EQ(0, source.allocatedSize());
  EXPECT_EQ(3, source.getIncrement());
  ASSERT_EQ(2, target.size());
  EXPECT_STREQ("a", target[0].c_str());
  EXPECT_STREQ("b", target[1].c_str());
  EXPECT_EQ(3, target.getIncrement());

  SimpleVector<int> other;
  target.assign(&other);  // another element type: ignored
  // Assigning to itself must not empty the array.
  target.assign(&target);
  EXPECT_EQ(2, target.size());
}

TEST(SimpleVectorTest, CopiesAreDeep) {
  Vector<string> a(0, 5);
  a.insert("one");
  a.insert("two");
  Vector<string> b(a);
  Vector<string> c;
  c = a;
  // Changed after both copies were made, so a copy that shared storage with 'a' would show it.
  a[0] = "changed";
  for (Vector<string>* v : {&b, &c}) {
    ASSERT_EQ(2, v->size());
    EXPECT_STREQ("one", (*v)[0].c_str());
    EXPECT_STREQ("two", (*v)[1].c_str());
  }
  c = c;
  EXPECT_STREQ("one", c[0].c_str());
}

TEST(SimpleVectorTest, InsertOfAnotherArrayAppendsInOrder) {
  SimpleVector<string> a;
  a.insert("a");
  SimpleVector<string> b;
  b.insert("b");
  b.insert("c");
  a.insert(b);
  // The array grows while it is its own source, so only the 3 elements present at the start may be
  // appended, giving 6.
  a.insert(a);
  const char* want[] = {"a", "b", "c", "a", "b", "c"};
  ASSERT_EQ(6, a.size());
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(want[i], a[i].c_str()) << i;
}

TEST(SimpleVectorTest, InsertOfOwnElementWhileGrowing) {
  SimpleVector<string> v(1, 5);
  v.insert("a text long enough to live on the heap");
  // The single slot is full, so this insert has to grow the array while its argument still refers
  // to an element inside it.
  EXPECT_EQ(1, v.insert(v[0]));
  EXPECT_STREQ("a text long enough to live on the heap", v[1].c_str());
}

int case_blind(const char* a, const char* b) { return strcasecmp(a, b); }

TEST(SimpleVectorTest, FindAndLocate) {
  SimpleVector<string> v;
  v.insert("alpha");
  v.insert("beta");
  v.insert("alpha");
  EXPECT_EQ(1, v.find("beta"));
  // find() answers 1 or 0 for found or not, unlike locate(), which gives the index or -1.
  EXPECT_EQ(0, v.find("Beta"));
  EXPECT_EQ(1, v.find("Beta", case_blind));
  EXPECT_EQ(1, v.find("beta", strcmpx));
  EXPECT_EQ(1, v.find("beta", nullptr));
  EXPECT_EQ(0, v.locate("alpha"));
  // The second argument is where the search starts: from 1 it passes over the match at 0 and finds
  // the one at 2. A negative start searches from 0.
  EXPECT_EQ(2, v.locate("alpha", 1));
  EXPECT_EQ(-1, v.locate("gamma"));
  EXPECT_EQ(0, v.locate("alpha", -4));
  v.resize(1);
  EXPECT_EQ(0, v.find("beta"));  // only elements in use count
}

}  // namespace
