#include "lib/config/mv_bit_vector.h"

#include <gtest/gtest.h>

// Short vectors keep their bits in the object, long ones (the processor
// sets of large machines) on the heap; both behave alike, and copies
// between sizes take the other's size and bits.
TEST(BitVectorTest, ShortAndLongVectorsKeepTheirBitsAcrossCopies) {
  for (int size : {0, 1, 64, 65, 128, 129, 300}) {
    SCOPED_TRACE(size);
    BitVector v(-1, size);
    EXPECT_TRUE(v.isEmpty());
    for (int i = 0; i < size; i += 7) v.set(i);
    v.set(size);  // no bit: ignored
    v.set(-1);
    int marked = size == 0 ? 0 : (size - 1) / 7 + 1;
    EXPECT_EQ(marked, v.count());
    for (int i = 0; i < size; ++i) ASSERT_EQ(i % 7 == 0 ? 1 : 0, v.test(i)) << i;
    EXPECT_EQ(0, v.test(size));

    BitVector copy(v);
    EXPECT_EQ(marked, copy.count());
    BitVector other(-1, 70);
    other.setAll();
    other = v;
    EXPECT_EQ(size, other.size());
    EXPECT_EQ(marked, other.count());
    v.setAll();
    EXPECT_EQ(size, v.count());
    EXPECT_EQ(marked, copy.count());  // copies own their bits
    v.resetAll();
    EXPECT_TRUE(v.isEmpty());
  }
}
