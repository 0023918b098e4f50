/*
 * Exercises the defaults a row class inherits when it supplies just the four pure operations:
 * empty statement texts, the column bit map and the copy count.
 */
#include "db/lib/base_class/db_obj.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// A row class that overrides only what DBObj leaves pure.
class BareRow : public DBObj {
 public:
  int bind_col(SQLHANDLE, SQLHANDLE) override { return 0; }
  int bind_param(SQLHANDLE, SQLHANDLE) override { return 0; }
  int fetch_col(SQLHANDLE, SQLHANDLE) override { return 0; }
  void dump(std::ostream& out) override { out << "bare"; }
};

TEST(DBObjTest, RowWithoutOverridesHasEmptyStatements) {
  BareRow row;
  for (bool flag : {false, true}) {
    SCOPED_TRACE(flag);
    EXPECT_EQ(0, row.getDeleteStatement(flag).length());
    EXPECT_EQ(0, row.getUpdateStatement(flag).length());
    EXPECT_EQ(0, row.getSelectStatement(flag).length());
  }
  EXPECT_EQ(0, row.getInsertStatement().length());
  // The row's dynamic type is BareRow, yet the inherited typeinfo() names DBObj until a class
  // overrides it.
  EXPECT_TRUE(row.typeinfo() == typeid(DBObj));
}

TEST(DBObjTest, BitMapKeepsOnlyColumnBits) {
  BareRow row;
  std::bitset<1024> bits;
  bits.set(0);
  bits.set(5);
  bits.set(63);
  // Bits 64 and 700 fit the bit set but lie past the last column, 63, so they must not reach
  // columns().
  bits.set(64);
  bits.set(700);
  row.setBitMap(bits);
  EXPECT_EQ(DBObj::exp(0) | DBObj::exp(5) | DBObj::exp(63), row.columns());
  EXPECT_TRUE(row.usesColumn(5));
  EXPECT_FALSE(row.usesColumn(6));
  EXPECT_EQ(0u, DBObj::exp(64));
  EXPECT_EQ(0u, DBObj::exp(-1));
}

TEST(DBObjTest, CopyCountNeverGoesBelowZero) {
  BareRow row;
  EXPECT_EQ(0u, row.copyCount());
  EXPECT_EQ(1u, row.increment());
  EXPECT_EQ(2u, row.increment());
  EXPECT_EQ(1u, row.decrement());
  EXPECT_EQ(0u, row.decrement());
  // Two increments allow two decrements; this third one starts at 0 and must not wrap the unsigned
  // count.
  EXPECT_EQ(0u, row.decrement());
  EXPECT_EQ(0u, row.copyCount());
}

}  // namespace
