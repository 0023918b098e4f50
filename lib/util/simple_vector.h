// The growable arrays every program uses for its lists of values and
// pointers.
//
// GenericVector is the abstract base that streams and the object model see;
// SimpleVector<T> is the array itself. Its growth rule is deliberately
// simple and the rest of the system relies on it:
//   - 'increment' is only a switch: the array may grow while it is > 0, and
//     then grows to twice its slots, or to index + 1 when that is more;
//   - writing at index 'count' appends; an index at or past 'count' raises
//     'count' to index + 1 (the slots in between are default values);
//   - an index below 0 means slot 0.
// An array that may not grow never lets an index past its end reach a real
// slot: such an index lands on a detached scratch slot, so the last element
// is not overwritten, and insert() reports -1.
//
// The array owns its slots and the element objects in them; for pointer
// elements it never owns what they point to. Not thread-safe: the owner
// serialises access.
#ifndef MORV_LIB_UTIL_SIMPLE_VECTOR_H
#define MORV_LIB_UTIL_SIMPLE_VECTOR_H

#include <cstddef>
#include <type_traits>
#include <utility>

class MvStream;

class GenericVector {
 public:
  virtual ~GenericVector() {}
  virtual int size() const = 0;
  // Writes or reads the array on 's'; arrays that cannot travel route
  // nothing and succeed.
  virtual int route(MvStream& s) {
    (void)s;
    return 1;
  }
  // Moves this array's contents into 'target', which must be an array of the
  // same type; see SimpleVector::assign.
  virtual void assign(GenericVector* target) = 0;
};

template <class T>
class SimpleVector : public GenericVector {
 public:
  // 'max' slots (none when max < 1), no element in use. The system's
  // default is an empty array that may grow.
  explicit SimpleVector(int max = 0, int increment = 5) : max(max < 1 ? 0 : max), increment(increment) {
    if (this->max > 0) rep = new T[this->max]();
  }

  // Same 'max' and 'increment' as 'other', and copies of its elements.
  SimpleVector(const SimpleVector& other) : max(other.max), increment(other.increment) {
    if (max > 0) rep = new T[max]();
    for (int i = 0; i < other.count; ++i) rep[i] = other.rep[i];
    count = other.count;
  }

  ~SimpleVector() override { clear(); }

  // Takes 'other''s max, count and increment and copies its elements into
  // freshly allocated slots. Returns itself.
  SimpleVector& operator=(const SimpleVector& other) {
    if (this == &other) return *this;
    T* fresh = other.max > 0 ? new T[other.max]() : nullptr;
    for (int i = 0; i < other.count; ++i) fresh[i] = other.rep[i];
    delete[] rep;
    rep = fresh;
    max = other.max > 0 ? other.max : 0;
    count = other.count;
    increment = other.increment;
    return *this;
  }

  // Slot 'i', growing the array as described above. A negative index gives
  // slot 0 and leaves 'count' alone. An index that the array cannot reach
  // (it may not grow, or has no slot at all) gives the scratch slot.
  T& operator[](int i) {
    if (i < 0) return max > 0 ? rep[0] : scratch();
    if (i >= max) {
      if (increment < 1) return scratch();
      if (!grow(i)) return scratch();
      count = i + 1;
      return rep[i];
    }
    if (i >= count) count = i + 1;
    return rep[i];
  }

  // Slot 'i' when it exists, else slot 0 (a default value when the array
  // has no slot). Never grows and never changes 'count'.
  const T& operator[](int i) const {
    if (max < 1) return empty_value();
    if (i < 0 || i >= max) return rep[0];
    return rep[i];
  }

  int size() const override { return count; }

  // Appends 'value' at index 'count'. Returns the index used, or -1 when the
  // array is full and may not grow (nothing is stored).
  int insert(const T& value) {
    int at = count;
    T copy(value);  // 'value' may live in this array
    T& slot = (*this)[at];
    if (is_scratch(slot)) return -1;
    slot = std::move(copy);
    return at;
  }

  // Appends all of 'other''s elements behind the current ones (growing once
  // for all of them). Elements that a full, non-growable array cannot take
  // are dropped. Returns itself.
  SimpleVector& insert(const SimpleVector& other) {
    if (&other == this) {
      SimpleVector copy(other);
      return insert(copy);
    }
    int base = count;
    for (int j = other.count - 1; j >= 0; --j) {
      T& slot = (*this)[base + j];
      if (!is_scratch(slot)) slot = other.rep[j];
    }
    return *this;
  }

  // 1 when one of the elements in use equals 'value', else 0. Without a
  // compare function equality is the element's operator==; a compare
  // function 'cmp(element, value)' gives 0 for equal (strcmpx, for example).
  int find(const T& value) const { return locate(value, 0) >= 0 ? 1 : 0; }
  template <class Compare>
  int find(const T& value, Compare cmp) const {
    return locate(value, 0, cmp) >= 0 ? 1 : 0;
  }

  // Index of the first element from 'start' that equals 'value', or -1.
  int locate(const T& value, int start = 0) const {
    for (int i = start < 0 ? 0 : start; i < count; ++i)
      if (rep[i] == value) return i;
    return -1;
  }
  template <class Compare>
  int locate(const T& value, int start, Compare cmp) const {
    if constexpr (std::is_same_v<Compare, std::nullptr_t>) {
      return locate(value, start);
    } else {
      if constexpr (std::is_pointer_v<Compare>) {
        if (cmp == nullptr) return locate(value, start);
      }
      for (int i = start < 0 ? 0 : start; i < count; ++i)
        if (cmp(rep[i], value) == 0) return i;
      return -1;
    }
  }

  // Removes element 'i', moving the later ones down one place. Returns 0, or
  // -1 when 'i' is not an element in use. The slot that falls out of use
  // keeps its old value.
  int remove(int i) {
    if (i < 0 || count < 1 || i >= count) return -1;
    --count;
    for (int k = i; k < count; ++k) rep[k] = rep[k + 1];
    return 0;
  }

  // Releases every slot; 'max' and 'count' become 0, 'increment' stays.
  void clear() {
    delete[] rep;
    rep = nullptr;
    max = 0;
    count = 0;
  }

  // Sets the number of elements in use to 'n' (>= 0). Below 'max' nothing
  // is released; at or past 'max' the array grows as operator[] does. Returns
  // 'n', or -1 for a negative 'n' or when the array would have to grow and
  // may not.
  int resize(int n) {
    if (n < 0) return -1;
    if (n < max) {
      count = n;
      return n;
    }
    if (increment < 1) return -1;
    if (!grow(n)) return -1;
    count = n;
    return n;
  }

  // Replaces the slots by 'n' default slots and makes the array fixed-size
  // ('increment' 0). Returns 0, or -1 when 'n' < 1 (nothing changes).
  int newsize(int n) {
    if (n < 1) return -1;
    delete[] rep;
    rep = new T[n]();
    max = n;
    count = 0;
    increment = 0;
    return 0;
  }

  // Moves this array's slots into 'target' (an array of the same type),
  // which first drops what it had; this array is left empty with its
  // 'increment'. A target of another type, null or this array is ignored.
  void assign(GenericVector* target) override {
    SimpleVector* t = dynamic_cast<SimpleVector*>(target);
    if (t == nullptr || t == this) return;
    t->clear();
    t->max = max;
    t->count = count;
    t->increment = increment;
    t->rep = rep;
    rep = nullptr;
    max = 0;
    count = 0;
  }

  int allocatedSize() const { return max; }
  int getIncrement() const { return increment; }

 protected:
  int max = 0;        // allocated slots
  int count = 0;      // slots in use, 0 to count - 1
  int increment = 5;  // > 0: the array may grow
  T* rep = nullptr;   // 'max' slots, null when max is 0

 private:
  // Grows to 2 * max slots, or to need + 1 when need >= 2 * max, keeping
  // the first 'count' elements. False when the size does not fit an int.
  bool grow(int need) {
    long long size = 2LL * max;
    if (need >= size) size = static_cast<long long>(need) + 1;
    if (size > 0x7fffffffLL) return false;
    T* fresh = new T[size]();
    for (int k = 0; k < count && k < max; ++k) fresh[k] = std::move(rep[k]);
    delete[] rep;
    rep = fresh;
    max = static_cast<int>(size);
    return true;
  }

  // Where an index that reaches no real slot lands. Reset on every use, so
  // what is read through it is a default value; what is written is dropped.
  static T& scratch_slot() {
    static thread_local T slot;
    return slot;
  }
  static T& scratch() {
    T& slot = scratch_slot();
    slot = T();
    return slot;
  }
  static const T& empty_value() {
    static const T value{};
    return value;
  }
  static bool is_scratch(const T& slot) { return &slot == &scratch_slot(); }
};

#endif  // MORV_LIB_UTIL_SIMPLE_VECTOR_H
