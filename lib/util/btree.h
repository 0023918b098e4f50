// Ordered multi-level trees for the daemons' keyed registries.
//
// BTree holds untyped element pointers in the order of its compare function
// compare_values(element, key) (negative, 0 or positive, like strcmp). Each
// level is an array of at most 'width' CList entries; a leaf entry's 'data'
// is an element, an inner entry's 'data' is the last (greatest) element of
// the subtree its 'sublist' holds. The tree never owns the elements.
//
// BT_Path is a search path through one tree. A cursor (Cursor_t) holds one
// position per level; an empty cursor stands before the first element. After
// locate_value() the cursor is at the element found or at the place where
// the key belongs, and insert_element() inserts there. After
// delete_element() the cursor stands between the neighbours of the removed
// element, so locate_next() gives the one that followed it.
//
// BTreePath<E,K> is the typed path, with a lock; BTreeManager<E,K> is a
// tree, a path and a lock, and holds one reference on each element it holds
// (E has get_ref(const char*) and rel_ref(const char*)).
//
// None of these lock by themselves except the BTreeManager forms find(),
// enqueue() and dequeue(), which take the manager's lock for write because a
// search moves the shared path. Walks with a cursor of the caller's need the
// lock held (read is enough); the do_ forms need it held for write.
#ifndef MORV_LIB_UTIL_BTREE_H
#define MORV_LIB_UTIL_BTREE_H

#include <cstdint>

#include "lib/thread/sync_event.h"
#include "lib/util/simple_vector.h"

// Compares an element with a key: negative, 0 or positive.
typedef int (*BTreeCompare)(void* element, void* key);

struct CList {
  void* data = nullptr;       // element (leaf) or greatest element below (inner)
  CList* sublist = nullptr;   // the next level's entries, 'width' slots
  int count = 0;              // entries of 'sublist' in use
};

class BTree {
 public:
  // An empty tree; 'width' entries per level (at least 4).
  explicit BTree(BTreeCompare compare, int width = 64);
  BTree(const BTree&) = delete;
  BTree& operator=(const BTree&) = delete;
  ~BTree();

  // Frees every level (never the elements); the tree is empty.
  void destroy();

  int width;
  int depth = -1;      // levels below 'top' minus one; -1 while empty
  int64_t count = 0;   // elements
  CList top;
  int new_count;       // entries that move to the new half of a split level
  int old_count;       // entries that stay in the old half
  BTreeCompare compare_values;
};

class BT_Path {
 public:
  // One level of a position: the entry holding this level's array (derived
  // from the indices above it) and the index into that array. At the leaf
  // level the index may also be -1 (before the array's first element) or
  // the array's count (after its last).
  struct PList {
    CList* node = nullptr;
    int index = 0;
  };
  typedef SimpleVector<PList> Cursor_t;

  explicit BT_Path(BTree& tree);
  virtual ~BT_Path() {}

  // Each returns the element at the cursor's new position, or null (after
  // the last, before the first, or an empty tree).
  void* locate_first(Cursor_t& c);
  void* locate_last(Cursor_t& c);
  void* locate_next(Cursor_t& c);
  void* locate_previous(Cursor_t& c);

  // The element whose comparison with 'key' is 0, or null; the cursor is
  // left at it or where the key belongs. 'compare' null means the tree's.
  void* locate_value(Cursor_t& c, void* key, BTreeCompare compare);

  // Inserts 'e' at the cursor's position (as left by locate_value) and
  // moves the cursor to it. Returns 1; 0 when 'e' is null or the cursor is
  // not a position of this tree (an empty cursor is one only while the tree
  // is empty).
  int insert_element(Cursor_t& c, void* e);

  // Removes the element at the cursor. Returns 1, or 0 when the cursor is
  // not at an element.
  int delete_element(Cursor_t& c);

  int64_t size() const { return tree.count; }

  // Empties the tree (never freeing elements) and resets this path's cursor.
  void destroy();

  int depth = -1;        // depth of the tree as this path last saw it
  BTree& tree;
  Cursor_t _current_level;

 private:
  // Recomputes the node of every level from the indices; false when the
  // cursor does not describe a position of the tree as it is now.
  bool sync(Cursor_t& c) const;
  // From level 'l' (whose index is set) down to the leaf, takes the first
  // (last) entry of each level; the leaf index is -1 (or count - 1) when
  // 'between' is set, else 0 (or count - 1).
  void descend(Cursor_t& c, int l, bool last, bool between);
  void insert_at(Cursor_t& c, int l, int pos, const CList& entry);
  void fix_separators(Cursor_t& c, int from);
  void* leaf_element(Cursor_t& c) const;
};

template <class E, class K>
class BTreePath : public BT_Path {
 public:
  // A path with a lock of its own.
  explicit BTreePath(BTree& t) : BT_Path(t), lock(*new Semaphore(1, 0, SEM_DEFAULT)), _lock(&lock) {}
  // A path that uses 'l', which outlives it.
  BTreePath(BTree& t, Semaphore& l) : BT_Path(t), lock(l), _lock(nullptr) {}
  BTreePath(const BTreePath&) = delete;
  BTreePath& operator=(const BTreePath&) = delete;
  ~BTreePath() override { delete _lock; }

  E* locate_first() { return locate_first(_current_level); }
  E* locate_first(Cursor_t& c) { return static_cast<E*>(BT_Path::locate_first(c)); }
  E* locate_last() { return locate_last(_current_level); }
  E* locate_last(Cursor_t& c) { return static_cast<E*>(BT_Path::locate_last(c)); }
  E* locate_next() { return locate_next(_current_level); }
  E* locate_next(Cursor_t& c) { return static_cast<E*>(BT_Path::locate_next(c)); }
  E* locate_previous() { return locate_previous(_current_level); }
  E* locate_previous(Cursor_t& c) { return static_cast<E*>(BT_Path::locate_previous(c)); }
  E* locate_value(K* key) { return locate_value(_current_level, key); }
  E* locate_value(Cursor_t& c, K* key) {
    return static_cast<E*>(BT_Path::locate_value(c, const_cast<void*>(static_cast<const void*>(key)), nullptr));
  }
  int insert_element(E* e) { return insert_element(_current_level, e); }
  int insert_element(Cursor_t& c, E* e) {
    return BT_Path::insert_element(c, const_cast<void*>(static_cast<const void*>(e)));
  }
  int delete_element() { return delete_element(_current_level); }
  int delete_element(Cursor_t& c) { return BT_Path::delete_element(c); }

  Semaphore& lock;
  Semaphore* _lock;  // owned when this path made its own lock
};

template <class E, class K>
class BTreeManager {
 public:
  typedef BT_Path::Cursor_t Cursor_t;

  explicit BTreeManager(BTreeCompare compare)
      : lock(1, 0, SEM_DEFAULT), List(compare, 64), Path(List) {}
  BTreeManager(const BTreeManager&) = delete;
  BTreeManager& operator=(const BTreeManager&) = delete;

  // Releases the manager's reference on every element still held.
  virtual ~BTreeManager() {
    Cursor_t c(0, 5);
    for (E* e = Path.locate_first(c); e != nullptr; e = Path.locate_next(c)) e->rel_ref(nullptr);
    List.destroy();
  }

  // The element of 'key' with a reference taken for the caller, or null.
  E* do_find(K* key) {
    E* e = Path.locate_value(key);
    if (e != nullptr) e->get_ref(nullptr);
    return e;
  }
  E* find(K* key) {
    lock.p();
    E* e = do_find(key);
    lock.v();
    return e;
  }

  // Adds 'e' under 'key' (under 'e' itself when 'key' is null) and takes the
  // manager's reference. Returns 1, or 0 when the key is already present
  // (nothing changes).
  int do_enqueue(E* e, K* key) {
    if (e == nullptr) return 0;
    void* k = key ? const_cast<void*>(static_cast<const void*>(key)) : static_cast<void*>(e);
    if (Path.BT_Path::locate_value(Path._current_level, k, nullptr) != nullptr) return 0;
    Path.insert_element(e);
    e->get_ref(nullptr);
    return 1;
  }
  int enqueue(E* e, K* key) {
    lock.p();
    int rc = do_enqueue(e, key);
    lock.v();
    return rc;
  }

  // Removes the element of 'key' and releases the manager's reference.
  // Returns 1, or 0 when there was none.
  int do_dequeue(K* key) {
    E* e = Path.locate_value(key);
    if (e == nullptr) return 0;
    Path.delete_element();
    e->rel_ref(nullptr);
    return 1;
  }
  int dequeue(K* key) {
    lock.p();
    int rc = do_dequeue(key);
    lock.v();
    return rc;
  }

  // An ordered walk with the caller's cursor; the caller holds 'lock'.
  E* first(Cursor_t& c) { return Path.locate_first(c); }
  E* next(Cursor_t& c) { return Path.locate_next(c); }

  int64_t count() const { return List.count; }

  Semaphore lock;        // see the class comment
  BTree List;            // built before the path that refers to it
  BTreePath<E, K> Path;  // the shared search path, over List
};

#endif  // MORV_LIB_UTIL_BTREE_H
