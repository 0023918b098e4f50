// A text shared by every holder of the same value: the few distinct values
// that thousands of objects repeat (an architecture, an operating system,
// a state, a region's name) are kept once, immutable, in a process-wide
// pool, and each holder keeps a pointer. An entry is counted and leaves the
// pool with its last holder, so values that come and go do not pile up.
//
// Thread-safety: the pool is thread-safe; one SharedText is not (its
// holder locks around it, as for a string).
#ifndef MORV_LIB_UTIL_SHARED_TEXT_H
#define MORV_LIB_UTIL_SHARED_TEXT_H

#include "lib/util/mvstring.h"

class SharedText {
 public:
  SharedText() : entry_(nullptr) {}
  SharedText(const string& v) : entry_(acquire(v)) {}  // NOLINT: a text converts
  SharedText(const SharedText& o) : entry_(o.entry_) { retain(entry_); }
  SharedText& operator=(const SharedText& o);
  SharedText& operator=(const string& v);
  SharedText& operator=(const char* v) { return *this = string(v); }
  ~SharedText() { release(entry_); }

  // The text (the empty text when none was set).
  const string& get() const;
  operator const string&() const { return get(); }
  const char* c_str() const { return get().c_str(); }
  int length() const { return get().length(); }
  int operator==(const string& v) const { return get() == v; }
  int operator==(const char* v) const { return get() == v; }
  int operator!=(const string& v) const { return get() != v; }

  // The number of distinct texts in the pool (for tests).
  static int pooledCount();

  struct Entry;

 private:
  // The pool's entry of 'v' with one more holder; null for the empty text.
  static Entry* acquire(const string& v);
  static void retain(Entry* e);
  static void release(Entry* e);

  Entry* entry_;
};

#endif  // MORV_LIB_UTIL_SHARED_TEXT_H
