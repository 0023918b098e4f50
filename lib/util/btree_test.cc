/*
 * Exercises the ordered tree of btree.h through its two typed faces: the reference-counting
 * manager, and the bare path with explicit cursors. The manager fixture stores named elements that
 * count their own references, so a test can read off exactly what the manager and its callers
 * hold. The path fixture stores pointers into an int array and uses four entries per level, so
 * that small data sets already build several levels. Expected orders come from sorted vectors or a
 * std::set kept in step with the tree. The shuffles and random rounds use fixed seeds, so a
 * failure repeats on the next run.
 */
#include "lib/util/btree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// An element with a name key and a reference count, as the registries hold.
struct Named {
  // The count starts at 0 and make() takes no reference, so refs shows only what the manager and
  // its find() callers have taken.
  explicit Named(const std::string& n) : name(n) {}
  int get_ref(const char*) { return ++refs; }
  int rel_ref(const char*) { return --refs; }
  std::string name;
  int refs = 0;
};

int compare_name(void* element, void* key) {
  return strcmp(static_cast<Named*>(element)->name.c_str(), static_cast<const char*>(key));
}

// Two comparisons rather than a subtraction, which could overflow for operands far apart; the tree
// needs only the sign.
int compare_int(void* element, void* key) {
  int a = *static_cast<int*>(element), b = *static_cast<int*>(key);
  return a < b ? -1 : a > b ? 1 : 0;
}

class BTreeManagerTest : public testing::Test {
 protected:
  // The returned pointer stays good as 'owned' grows: a reallocation moves the unique_ptrs, not
  // the Named objects the tree points at.
  Named* make(const char* name) {
    owned.push_back(std::make_unique<Named>(name));
    return owned.back().get();
  }
  std::vector<std::string> walk() {
    std::vector<std::string> names;
    BT_Path::Cursor_t c(0, 5);
    for (Named* e = manager.first(c); e != nullptr; e = manager.next(c)) names.push_back(e->name);
    return names;
  }
  char* key(const char* k) { return const_cast<char*>(k); }

  // Members are destroyed in reverse order, so the manager's destructor can still call rel_ref()
  // on its elements before they are freed.
  std::vector<std::unique_ptr<Named> > owned;  // outlives the manager
  BTreeManager<Named, char> manager{compare_name};
};

TEST_F(BTreeManagerTest, EnqueueTakesOneReferenceAndRefusesDuplicates) {
  Named* a = make("node07");
  Named* again = make("node07");
  EXPECT_EQ(1, manager.enqueue(a, key("node07")));
  EXPECT_EQ(1, a->refs);
  EXPECT_EQ(0, manager.enqueue(again, key("node07")));
  EXPECT_EQ(0, again->refs);
  EXPECT_EQ(1, manager.count());
}

TEST_F(BTreeManagerTest, FindHandsTheCallerAReference) {
  Named* a = make("alpha");
  manager.enqueue(a, key("alpha"));
  EXPECT_EQ(nullptr, manager.find(key("beta")));
  EXPECT_EQ(a, manager.find(key("alpha")));
  // One reference from enqueue() and one from find(); the miss on "beta" took none.
  EXPECT_EQ(2, a->refs);
  // do_find() does not lock by itself, so the test brackets it with the manager's lock.
  manager.lock.p();
  EXPECT_EQ(a, manager.do_find(key("alpha")));
  manager.lock.v();
  EXPECT_EQ(3, a->refs);
}

TEST_F(BTreeManagerTest, DequeueReleasesTheManagersReference) {
  Named* a = make("alpha");
  manager.enqueue(a, key("alpha"));
  EXPECT_EQ(0, manager.dequeue(key("beta")));
  EXPECT_EQ(1, a->refs);
  EXPECT_EQ(1, manager.dequeue(key("alpha")));
  EXPECT_EQ(0, a->refs);
  // The element is gone, so a second dequeue finds nothing and must not release again.
  EXPECT_EQ(0, manager.dequeue(key("alpha")));
  EXPECT_EQ(nullptr, manager.find(key("alpha")));
}

TEST_F(BTreeManagerTest, WalkIsInKeyOrder) {
  EXPECT_TRUE(walk().empty());
  const char* names[] = {"node3", "node1", "node5", "node2", "node4"};
  for (const char* n : names) manager.enqueue(make(n), key(n));
  EXPECT_EQ((std::vector<std::string>{"node1", "node2", "node3", "node4", "node5"}), walk());
}

TEST_F(BTreeManagerTest, ManyElementsAtFullWidth) {
  std::vector<std::string> names;
  // Starting at 100000 gives every number six digits, so text order equals numeric order and
  // 'names' can serve as the expected walk. 3000 elements exceed the 64 entries of one level,
  // which forces splits.
  for (int i = 0; i < 3000; ++i) names.push_back("host" + std::to_string(100000 + i));
  std::vector<std::string> shuffled = names;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  for (const std::string& n : shuffled) ASSERT_EQ(1, manager.enqueue(make(n.c_str()), key(n.c_str())));
  EXPECT_EQ(names, walk());
  std::vector<std::string> odd;
  for (int i = 0; i < 3000; ++i) {
    if (i % 2 == 0) {
      ASSERT_EQ(1, manager.dequeue(key(names[i].c_str())));
    } else {
      odd.push_back(names[i]);
    }
  }
  EXPECT_EQ(odd, walk());
}

TEST_F(BTreeManagerTest, ElementKeyedByItself) {
  // A tree keyed through do_enqueue(e, e): the compare function gets an
  // element as the key.
  BTreeManager<Named, Named> self_keyed([](void* e, void* k) {
    return strcmp(static_cast<Named*>(e)->name.c_str(), static_cast<Named*>(k)->name.c_str());
  });
  Named* a = make("m1");
  Named* b = make("m1");
  self_keyed.lock.p();
  // With a null key the element itself is the key, so both calls reach the compare function with a
  // Named as the key.
  EXPECT_EQ(1, self_keyed.do_enqueue(a, nullptr));
  EXPECT_EQ(0, self_keyed.do_enqueue(b, b));
  self_keyed.lock.v();
  // find() takes the lock itself, hence the release before it. The equal name in 'b' finds 'a',
  // whose count goes from 1 to 2.
  EXPECT_EQ(a, self_keyed.find(b));
  // Gives back the reference from find(); the manager's own is released when self_keyed is
  // destroyed, before the fixture frees the elements.
  a->rel_ref(nullptr);
}

TEST(BTreeManagerLifetimeTest, DestructionReleasesHeldReferences) {
  // Declared outside the block so that they outlive the manager and their counts can be read after
  // its destructor has run.
  Named a("a"), b("b");
  {
    BTreeManager<Named, char> m(compare_name);
    m.enqueue(&a, const_cast<char*>("a"));
    m.enqueue(&b, const_cast<char*>("b"));
  }
  EXPECT_EQ(0, a.refs);
  EXPECT_EQ(0, b.refs);
}

// A narrow tree (four entries per level) so that a few hundred elements
// make several levels, splits and collapses.
class BTreePathTest : public testing::Test {
 protected:
  BTreePathTest() : tree(compare_int, 4), path(tree) {
    for (int i = 0; i < 2000; ++i) values[i] = i;
  }
  bool insert(int v) {
    // The search does more than refuse duplicates: it leaves the path's own cursor where the key
    // belongs, and insert_element() inserts there.
    if (path.locate_value(&values[v]) != nullptr) return false;
    return path.insert_element(&values[v]) == 1;
  }
  bool remove(int v) {
    if (path.locate_value(&values[v]) == nullptr) return false;
    return path.delete_element() == 1;
  }
  std::vector<int> forward() {
    std::vector<int> out;
    BT_Path::Cursor_t c(0, 5);
    for (int* e = path.locate_first(c); e != nullptr; e = path.locate_next(c)) out.push_back(*e);
    return out;
  }
  std::vector<int> backward() {
    std::vector<int> out;
    BT_Path::Cursor_t c(0, 5);
    for (int* e = path.locate_last(c); e != nullptr; e = path.locate_previous(c)) out.push_back(*e);
    return out;
  }

  int values[2000];
  BTree tree;
  BTreePath<int, int> path;
};

TEST_F(BTreePathTest, EmptyTree) {
  BT_Path::Cursor_t c(0, 5);
  EXPECT_EQ(nullptr, path.locate_first(c));
  EXPECT_EQ(nullptr, path.locate_next(c));
  EXPECT_EQ(nullptr, path.locate_last(c));
  EXPECT_EQ(nullptr, path.locate_value(&values[1]));
  EXPECT_EQ(0, path.delete_element());
  EXPECT_EQ(0, path.size());
  EXPECT_EQ(-1, tree.depth);
}

TEST_F(BTreePathTest, RandomInsertsAndDeletesKeepOrder) {
  std::mt19937 rng(12345);
  std::set<int> model;
  for (int round = 0; round < 6000; ++round) {
    int v = static_cast<int>(rng() % 600);
    // About two rounds in three add. Below 50 elements every round adds, so the tree cannot drain
    // early and removals keep meeting a tree of several levels.
    bool add = rng() % 3 != 0 || model.size() < 50;
    if (add) {
      // Set and tree must agree on whether v was new, so refused duplicates are tested as well as
      // insertions.
      EXPECT_EQ(model.insert(v).second, insert(v)) << "insert " << v;
    } else {
      EXPECT_EQ(model.erase(v) == 1, remove(v)) << "remove " << v;
    }
    if (round % 500 == 0) {
      std::vector<int> want(model.begin(), model.end());
      ASSERT_EQ(want, forward()) << "round " << round;
    }
  }
  std::vector<int> want(model.begin(), model.end());
  EXPECT_EQ(want, forward());
  std::reverse(want.begin(), want.end());
  EXPECT_EQ(want, backward());
  EXPECT_EQ(static_cast<int64_t>(model.size()), path.size());
  // At width 4 a depth of 1 means two levels, at most 4 * 4 = 16 elements; a greater depth proves
  // that inner levels were split too.
  EXPECT_GT(tree.depth, 1);
  for (int v = 0; v < 600; ++v) {
    int* found = path.locate_value(&values[v]);
    EXPECT_EQ(model.count(v) == 1, found == &values[v]) << v;
  }
  for (int v : model) ASSERT_TRUE(remove(v)) << v;
  EXPECT_EQ(0, path.size());
  EXPECT_EQ(-1, tree.depth);
  EXPECT_TRUE(forward().empty());
}

TEST_F(BTreePathTest, DeletingTheVisitedElementContinuesTheWalk) {
  for (int v = 0; v < 100; ++v) insert(v);
  // Delete every third element during one walk: first, last and
  // leaf-boundary positions all come up.
  std::vector<int> seen, kept;
  BT_Path::Cursor_t c(0, 5);
  for (int* e = path.locate_first(c); e != nullptr; e = path.locate_next(c)) {
    seen.push_back(*e);
    if (*e % 3 == 0 || *e == 99) {
      // Deletes through the walk's own cursor, which then stands between the neighbours, so the
      // loop's locate_next() gives the following element without skipping one. With 3 removed, the
      // next is 4.
      ASSERT_EQ(1, path.delete_element(c));
    } else {
      kept.push_back(*e);
    }
  }
  std::vector<int> all(100);
  for (int v = 0; v < 100; ++v) all[v] = v;
  EXPECT_EQ(all, seen);
  EXPECT_EQ(kept, forward());
}

TEST_F(BTreePathTest, DeletingEverythingDuringAWalk) {
  for (int v = 0; v < 50; ++v) insert(v);
  int visited = 0;
  BT_Path::Cursor_t c(0, 5);
  for (int* e = path.locate_first(c); e != nullptr; e = path.locate_next(c)) {
    EXPECT_EQ(visited, *e);
    ++visited;
    ASSERT_EQ(1, path.delete_element(c));
  }
  EXPECT_EQ(50, visited);
  EXPECT_EQ(0, path.size());
}

TEST_F(BTreePathTest, LocateValueLeavesTheCursorWhereTheKeyBelongs) {
  for (int v = 0; v < 40; v += 2) insert(v);
  struct Case {
    int key;
    int next;  // what locate_next gives after inserting the key
  } cases[] = {{1, 2}, {-1, 0}, {39, -1}, {17, 18}};
  // The keys fall between two elements (1, 17), before the first (-1) and after the last (39, as
  // 38 is the greatest).
  for (const Case& k : cases) {
    SCOPED_TRACE(k.key);
    int v = k.key;
    EXPECT_EQ(nullptr, path.locate_value(&v));
    ASSERT_EQ(1, path.insert_element(&v));
    int* after = path.locate_next();
    EXPECT_EQ(k.next, after ? *after : -1);
    ASSERT_NE(nullptr, path.locate_value(&v));
    // The tree holds a pointer to the local v, so the element must leave the tree before this
    // iteration ends.
    ASSERT_EQ(1, path.delete_element());
  }
  EXPECT_EQ(20, path.size());
}

TEST_F(BTreePathTest, WalkPastTheEndStaysAtTheEnd) {
  for (int v = 0; v < 10; ++v) insert(v);
  BT_Path::Cursor_t c(0, 5);
  EXPECT_EQ(9, *path.locate_last(c));
  EXPECT_EQ(nullptr, path.locate_next(c));
  EXPECT_EQ(nullptr, path.locate_next(c));
  // Repeated steps past the end do not accumulate: one step back gives 9, not 8. The front behaves
  // the same way below.
  EXPECT_EQ(9, *path.locate_previous(c));
  EXPECT_EQ(0, *path.locate_first(c));
  EXPECT_EQ(nullptr, path.locate_previous(c));
  EXPECT_EQ(0, *path.locate_next(c));
}

TEST_F(BTreePathTest, DestroyEmptiesTheTree) {
  for (int v = 0; v < 30; ++v) insert(v);
  path.destroy();
  EXPECT_EQ(0, path.size());
  EXPECT_TRUE(forward().empty());
  // Inserting again shows that destroy() also reset the path's cursor, not just the tree.
  EXPECT_TRUE(insert(5));
  EXPECT_EQ((std::vector<int>{5}), forward());
}

}  // namespace
