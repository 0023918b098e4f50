/*
 * Checks UiList's links and cursors by inserting, walking and deleting a handful of items whose
 * ids equal their positions in the fixture's array. Most tests change the list through one cursor
 * and then compare the ids that walk() collects with a cursor of its own. The cases that matter
 * most are deletions under a cursor, which must leave it where the next next() call goes on
 * without skipping or repeating an element. A small subclass at the end shows that the cursor-less
 * calls follow an overridden get_cur().
 */
#include "lib/util/ui_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Item {
  int id;
};

class UiListTest : public testing::Test {
 protected:
  // Leaves the built-in cursor on the last link, so a test that walks with next() has to call
  // reset() first.
  void fill(int n) {
    for (int i = 0; i < n; ++i) list.insert_last(&items[i]);
  }
  // Uses a local cursor, so the built-in one stays where the test put it. A null element would end
  // the walk early.
  std::vector<int> walk() {
    std::vector<int> ids;
    UiList<Item>::cursor_t c = nullptr;
    for (Item* e = list.next(c); e != nullptr; e = list.next(c)) ids.push_back(e->id);
    return ids;
  }

  Item items[6] = {{0}, {1}, {2}, {3}, {4}, {5}};
  UiList<Item> list;
};

TEST_F(UiListTest, NextOnAnEmptyListEndsAtOnce) {
  UiList<Item>::cursor_t c = nullptr;
  // In an empty list the null cursor equals the null listLast, so next() returns before it would
  // follow a link.
  EXPECT_EQ(nullptr, list.next(c));
  EXPECT_EQ(nullptr, list.next());
  EXPECT_EQ(nullptr, list.first());
  EXPECT_EQ(nullptr, list.delete_first());
  EXPECT_EQ(nullptr, list.delete_last());
}

TEST_F(UiListTest, InsertsAtBothEndsAndMovesTheCursorToTheNewLink) {
  UiList<Item>::cursor_t c = nullptr;
  list.insert_last(&items[1], c);
  EXPECT_EQ(&items[1], c->elem);
  list.insert_first(&items[0], c);
  EXPECT_EQ(&items[0], c->elem);
  list.insert_last(&items[2]);
  EXPECT_EQ(nullptr, list.next());  // the built-in cursor is on the last link
  EXPECT_EQ(3, list.size());
  EXPECT_EQ((std::vector<int>{0, 1, 2}), walk());
}

TEST_F(UiListTest, DeletingTheVisitedElementContinuesTheWalk) {
  for (int victim = 0; victim < 4; ++victim) {
    SCOPED_TRACE(testing::Message() << "delete " << victim);
    // The previous round left three links behind; they must go before the list is filled again.
    list.destroy();
    fill(4);
    std::vector<int> seen;
    UiList<Item>::cursor_t c = nullptr;
    for (Item* e = list.next(c); e != nullptr; e = list.next(c)) {
      seen.push_back(e->id);
      if (e->id == victim) {
        // The cursor steps back to the link before the victim. For victim 0 that is null, and
        // next(c) then starts at the new first link, element 1, so all four ids are seen once.
        EXPECT_EQ(e, list.delete_elem(e, c));
      }
    }
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), seen);
    EXPECT_EQ(3, list.size());
    std::vector<int> rest;
    for (int i = 0; i < 4; ++i)
      if (i != victim) rest.push_back(i);
    EXPECT_EQ(rest, walk());
  }
}

TEST_F(UiListTest, DeletingTheLastElementLeavesTheCursorOnTheNewLast) {
  fill(3);
  UiList<Item>::cursor_t c = nullptr;
  // The search runs from the head whatever the cursor says, so a null cursor works here and ends
  // up on the link before the deleted one.
  EXPECT_EQ(&items[2], list.delete_elem(&items[2], c));
  EXPECT_EQ(&items[1], c->elem);
  EXPECT_EQ(nullptr, list.next(c));
}

TEST_F(UiListTest, DeletingAnAbsentElementChangesNothing) {
  fill(3);
  UiList<Item>::cursor_t c = nullptr;
  list.next(c);
  UiList<Item>::cursor_t before = c;
  EXPECT_EQ(nullptr, list.delete_elem(&items[5], c));
  EXPECT_EQ(before, c);
  EXPECT_EQ(3, list.size());
  EXPECT_EQ((std::vector<int>{0, 1, 2}), walk());
}

TEST_F(UiListTest, DeleteFindsElementsBehindANullElement) {
  list.insert_last(&items[0]);
  list.insert_last(nullptr);
  list.insert_last(&items[2]);
  // Elements are compared by pointer, so the search goes past the null one.
  EXPECT_EQ(&items[2], list.delete_elem(&items[2]));
  EXPECT_EQ(2, list.size());
}

TEST_F(UiListTest, DeleteFirstAndLastKeepTheBuiltInCursorValid) {
  fill(4);
  list.reset();
  EXPECT_EQ(&items[0], list.next());
  // The built-in cursor stands on the link being freed and falls back to null, so next() gives
  // element 1.
  EXPECT_EQ(&items[0], list.delete_first());
  EXPECT_EQ(&items[1], list.next());
  EXPECT_EQ(&items[2], list.next());
  EXPECT_EQ(&items[3], list.next());
  // Here the cursor falls back to the link of element 2, now the last, and next() has nothing more
  // to give.
  EXPECT_EQ(&items[3], list.delete_last());
  EXPECT_EQ(nullptr, list.next());
  EXPECT_EQ(2, list.size());
  EXPECT_EQ((std::vector<int>{1, 2}), walk());
}

TEST_F(UiListTest, DeleteNextUnlinksTheFollowingLink) {
  fill(3);
  UiList<Item>::cursor_t c = nullptr;
  // A null cursor stands before the first link, so that one is taken.
  EXPECT_EQ(&items[0], list.delete_next(c));
  list.next(c);
  EXPECT_EQ(&items[2], list.delete_next(c));
  EXPECT_EQ(nullptr, list.delete_next(c));
  EXPECT_EQ((std::vector<int>{1}), walk());
}

TEST_F(UiListTest, DestroyFreesLinksOnly) {
  Item* owned = new Item{9};
  list.insert_last(owned);
  fill(2);
  list.destroy();
  EXPECT_EQ(0, list.size());
  EXPECT_EQ(nullptr, list.first());
  EXPECT_EQ(nullptr, list.next());
  EXPECT_EQ(9, owned->id);  // still ours
  delete owned;
}

TEST_F(UiListTest, TransferTakesTheOtherListsLinks) {
  fill(2);
  UiList<Item> other;
  other.insert_last(&items[4]);
  other.insert_last(&items[5]);
  // Puts the cursor on the link of element 4, so that after the transfer next() on 'list' must
  // give element 5.
  other.reset();
  other.next();
  list.transfer(other);
  EXPECT_EQ(0, other.size());
  EXPECT_EQ(nullptr, other.next());
  EXPECT_EQ(2, list.size());
  EXPECT_EQ(&items[5], list.next());  // the cursor position came along
  EXPECT_EQ((std::vector<int>{4, 5}), walk());
}

// A list whose cursor-less operations use a cursor it keeps elsewhere.
class ElsewhereList : public UiList<Item> {
 public:
  // Returned by reference, so the base class moves 'mine' itself.
  cursor_t& get_cur() override { return mine; }
  cursor_t mine = nullptr;
};

TEST(UiListCursorTest, CursorLessOperationsUseGetCur) {
  Item a{1}, b{2};
  ElsewhereList list;
  list.insert_last(&a);
  list.insert_last(&b);
  EXPECT_EQ(&b, list.mine->elem);
  list.reset();
  EXPECT_EQ(nullptr, list.mine);
  EXPECT_EQ(&a, list.next());
  EXPECT_EQ(&a, list.delete_elem(&a));
  EXPECT_EQ(&b, list.next());
}

}  // namespace
