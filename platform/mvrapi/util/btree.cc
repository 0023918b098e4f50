// Bodies of BTree and BT_Path (lib/util/btree.h).
//
// Every level is an array of 'width' CList slots held by one entry of the
// level above ('top' holds the first level). A cursor keeps one index per
// level; the node pointers in it are recomputed from the indices before
// each use, because splitting or removing entries moves CList entries
// between arrays. Levels never merge when they thin out: an array is freed
// only when its last entry goes, and the top level collapses while it has a
// single entry.
#include "lib/util/btree.h"

namespace {

void free_level(CList* array, int count, int levels_below) {
  if (array == nullptr) return;
  if (levels_below > 0)
    for (int i = 0; i < count; ++i) free_level(array[i].sublist, array[i].count, levels_below - 1);
  delete[] array;
}

void remove_entry(CList* holder, int i) {
  for (int k = i; k + 1 < holder->count; ++k) holder->sublist[k] = holder->sublist[k + 1];
  --holder->count;
  holder->sublist[holder->count] = CList();
}

}  // namespace

BTree::BTree(BTreeCompare compare, int w)
    : width(w < 4 ? 4 : w), new_count(width / 2), old_count(width - width / 2), compare_values(compare) {}

BTree::~BTree() { destroy(); }

void BTree::destroy() {
  free_level(top.sublist, top.count, depth);
  top = CList();
  depth = -1;
  count = 0;
}

BT_Path::BT_Path(BTree& t) : tree(t), _current_level(0, 5) {}

void BT_Path::destroy() {
  tree.destroy();
  _current_level.resize(0);
  depth = -1;
}

bool BT_Path::sync(Cursor_t& c) const {
  if (tree.depth < 0 || c.size() != tree.depth + 1) return false;
  CList* node = &tree.top;
  for (int l = 0; l <= tree.depth; ++l) {
    PList& p = c[l];
    p.node = node;
    if (node->sublist == nullptr || node->count < 1) return false;
    if (l < tree.depth) {
      if (p.index < 0 || p.index >= node->count) return false;
      node = &node->sublist[p.index];
    } else if (p.index < -1 || p.index > node->count) {
      return false;
    }
  }
  return true;
}

void BT_Path::descend(Cursor_t& c, int l, bool last, bool between) {
  c.resize(l + 1);
  for (int k = l; k < tree.depth; ++k) {
    CList* below = &c[k].node->sublist[c[k].index];
    PList& p = c[k + 1];
    p.node = below;
    p.index = last ? below->count - 1 : 0;
  }
  PList& leaf = c[tree.depth];
  if (!last && between) leaf.index = -1;
  depth = tree.depth;
}

void* BT_Path::leaf_element(Cursor_t& c) const {
  PList& leaf = c[tree.depth];
  if (leaf.index < 0 || leaf.index >= leaf.node->count) return nullptr;
  return leaf.node->sublist[leaf.index].data;
}

void* BT_Path::locate_first(Cursor_t& c) {
  depth = tree.depth;
  if (tree.depth < 0) {
    c.resize(0);
    return nullptr;
  }
  c.resize(1);
  c[0].node = &tree.top;
  c[0].index = 0;
  descend(c, 0, false, false);
  return leaf_element(c);
}

void* BT_Path::locate_last(Cursor_t& c) {
  depth = tree.depth;
  if (tree.depth < 0) {
    c.resize(0);
    return nullptr;
  }
  c.resize(1);
  c[0].node = &tree.top;
  c[0].index = tree.top.count - 1;
  descend(c, 0, true, false);
  return leaf_element(c);
}

void* BT_Path::locate_next(Cursor_t& c) {
  if (tree.depth < 0) {
    c.resize(0);
    return nullptr;
  }
  if (c.size() == 0) return locate_first(c);
  if (!sync(c)) return nullptr;
  const int L = tree.depth;
  PList& leaf = c[L];
  if (leaf.index + 1 < leaf.node->count) {
    ++leaf.index;
    return leaf.node->sublist[leaf.index].data;
  }
  for (int k = L - 1; k >= 0; --k) {
    if (c[k].index + 1 < c[k].node->count) {
      ++c[k].index;
      descend(c, k, false, false);
      return leaf_element(c);
    }
  }
  leaf.index = leaf.node->count;  // past the last element
  return nullptr;
}

void* BT_Path::locate_previous(Cursor_t& c) {
  if (tree.depth < 0) {
    c.resize(0);
    return nullptr;
  }
  if (c.size() == 0) return nullptr;  // before the first already
  if (!sync(c)) return nullptr;
  const int L = tree.depth;
  PList& leaf = c[L];
  if (leaf.index - 1 >= 0) {
    --leaf.index;
    if (leaf.index >= leaf.node->count) leaf.index = leaf.node->count - 1;
    return leaf.node->sublist[leaf.index].data;
  }
  for (int k = L - 1; k >= 0; --k) {
    if (c[k].index > 0) {
      --c[k].index;
      descend(c, k, true, false);
      return leaf_element(c);
    }
  }
  leaf.index = -1;  // before the first element
  return nullptr;
}

void* BT_Path::locate_value(Cursor_t& c, void* key, BTreeCompare compare) {
  if (compare == nullptr) compare = tree.compare_values;
  depth = tree.depth;
  if (tree.depth < 0 || compare == nullptr) {
    c.resize(0);
    return nullptr;
  }
  c.resize(tree.depth + 1);
  CList* node = &tree.top;
  for (int l = 0; l <= tree.depth; ++l) {
    // First entry whose (greatest) element is not below the key.
    int lo = 0, hi = node->count;
    while (lo < hi) {
      int mid = lo + (hi - lo) / 2;
      if (compare(node->sublist[mid].data, key) < 0) lo = mid + 1;
      else hi = mid;
    }
    PList& p = c[l];
    p.node = node;
    if (l < tree.depth) {
      p.index = lo < node->count ? lo : node->count - 1;
      node = &node->sublist[p.index];
    } else {
      p.index = lo;
      if (lo < node->count && compare(node->sublist[lo].data, key) == 0) return node->sublist[lo].data;
    }
  }
  return nullptr;
}

void BT_Path::fix_separators(Cursor_t& c, int from) {
  for (int l = from; l >= 0; --l) {
    CList* holder = c[l].node;
    if (holder->count > 0) holder->data = holder->sublist[holder->count - 1].data;
  }
}

// Puts 'entry' at 'pos' of the array of level 'l' (held by c[l].node),
// splitting that array when it is full and carrying the new half one level
// up. Leaves c[l].index at the entry; nodes of the cursor are stale after.
void BT_Path::insert_at(Cursor_t& c, int l, int pos, const CList& entry) {
  CList* holder = c[l].node;
  const int width = tree.width;
  if (holder->count < width) {
    for (int k = holder->count; k > pos; --k) holder->sublist[k] = holder->sublist[k - 1];
    holder->sublist[pos] = entry;
    ++holder->count;
    c[l].index = pos;
    return;
  }
  // Split: the first old_count entries stay, the rest move to a new array.
  const int keep = tree.old_count;
  CList* right = new CList[width];
  int moved = holder->count - keep;
  for (int k = 0; k < moved; ++k) right[k] = holder->sublist[keep + k];
  for (int k = keep; k < holder->count; ++k) holder->sublist[k] = CList();
  holder->count = keep;
  CList sibling;
  sibling.sublist = right;
  sibling.count = moved;
  const bool goes_right = pos > keep;
  CList* target = goes_right ? &sibling : holder;
  int at = goes_right ? pos - keep : pos;
  for (int k = target->count; k > at; --k) target->sublist[k] = target->sublist[k - 1];
  target->sublist[at] = entry;
  ++target->count;
  holder->data = holder->sublist[holder->count - 1].data;
  sibling.data = sibling.sublist[sibling.count - 1].data;

  if (l == 0) {
    // The top level split: a new top holds the two halves.
    CList* root = new CList[width];
    root[0] = tree.top;
    root[1] = sibling;
    tree.top.sublist = root;
    tree.top.count = 2;
    tree.top.data = sibling.data;
    ++tree.depth;
    c.resize(c.size() + 1);
    for (int k = c.size() - 1; k > 0; --k) c[k] = c[k - 1];
    c[0].node = &tree.top;
    c[0].index = goes_right ? 1 : 0;
    c[1].index = at;
    return;
  }
  const int parent_index = c[l - 1].index;
  insert_at(c, l - 1, parent_index + 1, sibling);
  // The old half sits just before the new one, in the same array.
  if (!goes_right) --c[l - 1].index;
  c[l].index = at;
}

int BT_Path::insert_element(Cursor_t& c, void* e) {
  if (e == nullptr) return 0;
  CList entry;
  entry.data = e;
  if (tree.depth < 0) {
    tree.top = CList();
    tree.top.sublist = new CList[tree.width];
    tree.depth = 0;
    c.resize(1);
    c[0].node = &tree.top;
    c[0].index = 0;
  } else if (!sync(c)) {
    return 0;  // not a position of this tree
  }
  const int L = tree.depth;
  int pos = c[L].index;
  if (pos < 0) pos = 0;
  insert_at(c, L, pos, entry);
  ++tree.count;
  sync(c);
  fix_separators(c, tree.depth);
  depth = tree.depth;
  return 1;
}

int BT_Path::delete_element(Cursor_t& c) {
  if (!sync(c) || leaf_element(c) == nullptr) return 0;
  const int L = tree.depth;
  int removed = c[L].index;
  remove_entry(c[L].node, removed);
  --tree.count;
  // Free arrays that became empty, removing their entries above.
  int l = L;
  while (l > 0 && c[l].node->count == 0) {
    delete[] c[l].node->sublist;
    c[l].node->sublist = nullptr;
    removed = c[l - 1].index;
    remove_entry(c[l - 1].node, removed);
    --l;
  }
  if (tree.top.count == 0) {
    delete[] tree.top.sublist;
    tree.top = CList();
    tree.depth = -1;
    tree.count = 0;
    c.resize(0);
    depth = -1;
    return 1;
  }
  fix_separators(c, l);
  // Stand between the neighbours of the removed element.
  if (l == L) {
    c[L].index = removed - 1;
  } else if (removed > 0) {
    c[l].index = removed - 1;
    descend(c, l, true, false);
  } else {
    c[l].index = 0;
    descend(c, l, false, true);
  }
  // A top level with a single entry gives way to the level below it.
  while (tree.depth > 0 && tree.top.count == 1) {
    CList* old = tree.top.sublist;
    tree.top = old[0];
    delete[] old;
    --tree.depth;
    c.remove(0);
  }
  sync(c);
  depth = tree.depth;
  return 1;
}
