// Hashtable<K,V,H,E>: the system's chained hash table, and
// RefcountedHashtable, the same table with a reference count so that one
// table can be handed between owners and deleted by whoever lets go last.
//
// The bucket vector has one of a fixed list of prime sizes (47 for a table
// built with no size); a bucket list is created only when a node first lands
// in it, except the last one, whose end serves as the table's end(). The
// table grows to the next prime before an insertion that would bring the
// node count up to bucket count * load factor (0.75). Each node keeps its
// key's hash, so growth never rehashes.
//
// The table owns its nodes and the key and value objects in them, never
// what a pointer value points to. A plain Hashtable has no lock: its owner
// serialises access. A RefcountedHashtable locks only its count.
#ifndef MORV_LIB_UTIL_HASHTABLE_H
#define MORV_LIB_UTIL_HASHTABLE_H

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <list>
#include <vector>

#include "lib/thread/sync_event.h"
#include "lib/util/dprintf.h"
#include "lib/util/mvstring.h"

// The bucket counts a table goes through, smallest first.
inline constexpr uint64_t kHashtablePrimes[27] = {
    17ULL,        47ULL,        113ULL,        383ULL,        743ULL,        1583ULL,
    3191ULL,      6113ULL,      12281ULL,      24499ULL,      49019ULL,      98507ULL,
    190063ULL,    394981ULL,    787333ULL,     1574393ULL,    3148697ULL,    6291431ULL,
    12382907ULL,  26165849ULL,  50131667ULL,   101131577ULL,  203007929ULL,  406572913ULL,
    811482053ULL, 1624299623ULL, 3246913403ULL};

// The first prime of the list that is not below 'n'; the last one when all
// are below.
inline uint64_t hashtable_prime_at_least(uint64_t n) {
  for (uint64_t p : kHashtablePrimes)
    if (p >= n) return p;
  return kHashtablePrimes[26];
}

template <class K>
struct hashfunction;

// h = h * 5 + byte over the text, wrapping; the empty text hashes to 0.
template <>
struct hashfunction<string> {
  uint64_t operator()(const string& key) const {
    uint64_t h = 0;
    const char* p = key.c_str();
    if (p == nullptr) return 0;
    for (; *p != '\0'; ++p) h = h * 5 + static_cast<unsigned char>(*p);
    return h;
  }
};

// The int widened with its sign and taken as unsigned: -1 hashes to 2^64 - 1.
template <>
struct hashfunction<int> {
  uint64_t operator()(int key) const { return static_cast<uint64_t>(static_cast<int64_t>(key)); }
};

template <class K, class V>
struct HashNode {
  HashNode(const K& k, const V& v, uint64_t h) : _key(k), _value(v), _hash(h) {}
  K _key;
  V _value;
  uint64_t _hash;
};

template <class K, class V>
using HashBucket = std::list<HashNode<K, V>*>;

template <class K, class V, class H = hashfunction<K>, class E = std::equal_to<K> >
class Hashtable {
 public:
  typedef HashNode<K, V> node_type;
  typedef HashBucket<K, V> bucket_type;

  // Iteration visits every node, bucket by bucket in slot order, and within
  // a bucket in insertion order. Any insert or erase invalidates iterators.
  template <bool Const>
  class basic_iterator {
   public:
    typedef std::forward_iterator_tag iterator_category;
    typedef node_type value_type;
    typedef std::ptrdiff_t difference_type;
    typedef std::conditional_t<Const, const node_type*, node_type*> pointer;
    typedef std::conditional_t<Const, const node_type&, node_type&> reference;
    typedef std::conditional_t<Const, const Hashtable*, Hashtable*> table_pointer;

    basic_iterator() {}
    basic_iterator(typename bucket_type::iterator b, size_t p, table_pointer h) : _b(b), _p(p), _h(h) {}
    template <bool C = Const, class = std::enable_if_t<C> >
    basic_iterator(const basic_iterator<false>& o) : _b(o._b), _p(o._p), _h(o._h) {}

    reference operator*() const { return **_b; }
    pointer operator->() const { return *_b; }
    basic_iterator& operator++() {
      ++_b;
      if (_b == _h->_buckets[_p]->end()) *this = basic_iterator(const_cast<Hashtable*>(_h)->first_from(_p + 1));
      return *this;
    }
    basic_iterator operator++(int) {
      basic_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const basic_iterator& o) const { return _p == o._p && _b == o._b; }
    bool operator!=(const basic_iterator& o) const { return !(*this == o); }

    typename bucket_type::iterator _b{};  // position in bucket _p
    size_t _p = 0;                        // bucket index
    table_pointer _h = nullptr;
  };
  typedef basic_iterator<false> iterator;
  typedef basic_iterator<true> const_iterator;

  // A table with the first prime bucket count not below 'requested' (47 by
  // default) and growth threshold bucket count * 'load_factor'.
  explicit Hashtable(uint64_t requested = 47, float load_factor = 0.75f) : _load_factor(load_factor) {
    rebuild(hashtable_prime_at_least(requested));
  }
  Hashtable(const Hashtable&) = delete;
  Hashtable& operator=(const Hashtable&) = delete;

  virtual ~Hashtable() {
    clear();
    for (bucket_type* b : _buckets) delete b;
    _buckets.clear();
  }

  // Inserts the pair, or gives an equal key already present the new value.
  // Returns 1. The third argument is accepted for callers that pass one and
  // changes nothing.
  int insert(const K& key, const V& value, int = 0) {
    if (_count + 1 >= _max_count) grow();
    uint64_t h = _hash_function(key);
    size_t slot = static_cast<size_t>(h % _buckets.size());
    bucket_type*& b = _buckets[slot];
    if (b != nullptr) {
      for (node_type* n : *b) {
        if (_equals(n->_key, key)) {
          n->_value = value;
          return 1;
        }
      }
    } else {
      b = new bucket_type;
    }
    b->push_back(new node_type(key, value, h));
    ++_count;
    return 1;
  }

  // The value of the equal key, or null.
  V* find(const K& key) {
    node_type* n = find_node(key);
    return n ? &n->_value : nullptr;
  }
  const V* find(const K& key) const {
    const node_type* n = const_cast<Hashtable*>(this)->find_node(key);
    return n ? &n->_value : nullptr;
  }

  // Removes the node of 'key'; true when there was one.
  bool erase(const K& key) {
    uint64_t h = _hash_function(key);
    bucket_type* b = _buckets[static_cast<size_t>(h % _buckets.size())];
    if (b == nullptr) return false;
    for (auto it = b->begin(); it != b->end(); ++it) {
      if (_equals((*it)->_key, key)) {
        delete *it;
        b->erase(it);
        --_count;
        return true;
      }
    }
    return false;
  }

  // Removes every node; the buckets stay.
  void clear() {
    for (bucket_type* b : _buckets) {
      if (b == nullptr) continue;
      for (node_type* n : *b) delete n;
      b->clear();
    }
    _count = 0;
  }

  uint64_t size() const { return _count; }
  bool empty() const { return _count == 0; }
  uint64_t bucket_count() const { return _buckets.size(); }

  iterator begin() { return first_from(0); }
  iterator end() { return iterator(_end, _buckets.size() - 1, this); }
  const_iterator begin() const { return const_cast<Hashtable*>(this)->begin(); }
  const_iterator end() const { return const_cast<Hashtable*>(this)->end(); }

 protected:
  std::vector<bucket_type*> _buckets;
  uint64_t _count = 0;
  float _load_factor;
  uint64_t _max_count = 0;
  H _hash_function;
  E _equals;
  typename bucket_type::iterator _end;

 private:
  template <bool>
  friend class basic_iterator;

  node_type* find_node(const K& key) {
    uint64_t h = _hash_function(key);
    bucket_type* b = _buckets[static_cast<size_t>(h % _buckets.size())];
    if (b == nullptr) return nullptr;
    for (node_type* n : *b)
      if (_equals(n->_key, key)) return n;
    return nullptr;
  }

  // The first node in bucket 'p' or later; end() when there is none.
  iterator first_from(size_t p) {
    for (; p < _buckets.size(); ++p)
      if (_buckets[p] != nullptr && !_buckets[p]->empty()) return iterator(_buckets[p]->begin(), p, this);
    return end();
  }

  // Moves to the next prime bucket count. At the largest one there is
  // nothing to rebuild.
  void grow() {
    uint64_t size = hashtable_prime_at_least(_buckets.size() + 1);
    if (size == _buckets.size()) return;
    rebuild(size);
  }

  // Installs a vector of 'size' buckets, moving every node (in slot order,
  // then bucket order) to the bucket of its kept hash.
  void rebuild(uint64_t size) {
    std::vector<bucket_type*> fresh(static_cast<size_t>(size), nullptr);
    for (bucket_type* old : _buckets) {
      if (old == nullptr) continue;
      for (node_type* n : *old) {
        bucket_type*& b = fresh[static_cast<size_t>(n->_hash % size)];
        if (b == nullptr) b = new bucket_type;
        b->push_back(n);
      }
      delete old;
    }
    _buckets.swap(fresh);
    _max_count = static_cast<uint64_t>(static_cast<double>(size) * _load_factor);
    bucket_type*& last = _buckets.back();
    if (last == nullptr) last = new bucket_type;
    _end = last->end();
  }
};

// A Hashtable shared by reference count. Its creator takes the first
// reference with get_ref(); the release that brings the count to 0 deletes
// the table, so it must be made with new. The label names the caller for
// its own trace (see hashtable_trace_get_ref below); the table prints nothing.
// Only the count is locked; whoever changes the contents serialises that.
template <class K, class V, class H = hashfunction<K>, class E = std::equal_to<K> >
class RefcountedHashtable : public Hashtable<K, V, H, E> {
 public:
  explicit RefcountedHashtable(uint64_t requested = 47, float load_factor = 0.75f)
      : Hashtable<K, V, H, E>(requested, load_factor), ref_lock(1, 0, SEM_DEFAULT) {}
  ~RefcountedHashtable() override {}

  // Adds a reference; returns the new count.
  virtual int get_ref(const char* label) {
    (void)label;
    ref_lock.p();
    int n = ++ref_count;
    ref_lock.v();
    return n;
  }

  // Drops a reference; returns the new count. At 0 the table is deleted; a
  // count below 0 is a fault that ends the process at once.
  virtual int rel_ref(const char* label) {
    (void)label;
    ref_lock.p();
    int n = --ref_count;
    ref_lock.v();
    if (n < 0) abort();
    if (n == 0) delete this;
    return n;
  }

  virtual int display_ref() { return ref_count; }

 protected:
  Semaphore ref_lock;  // guards ref_count
  int ref_count = 0;
};

// The reference traces every holder of a refcounted table writes.
inline constexpr const char kRefcountedHashtableGetRef[] =
    "+REF(REFCOUNTEDHASHTABLE):0x%p count incremented to %d, label %s.\n";
inline constexpr const char kRefcountedHashtableRelRef[] =
    "-REF(REFCOUNTEDHASHTABLE):0x%p count decremented to %d, label %s.\n";

// get_ref / rel_ref on 'table' followed by the trace line at D_REFCOUNT
// (table address, new count, label). Return the new count; after a release
// to 0 the table is gone and only its address is printed.
template <class Table>
int hashtable_trace_get_ref(Table* table, const char* label) {
  int n = table->get_ref(label);
  dprintfx(D_REFCOUNT, kRefcountedHashtableGetRef, static_cast<void*>(table), n, label ? label : "");
  return n;
}
template <class Table>
int hashtable_trace_rel_ref(Table* table, const char* label) {
  void* where = static_cast<void*>(table);
  int n = table->rel_ref(label);
  dprintfx(D_REFCOUNT, kRefcountedHashtableRelRef, where, n, label ? label : "");
  return n;
}

#endif  // MORV_LIB_UTIL_HASHTABLE_H
