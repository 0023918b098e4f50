// The changed-data-item marks of a routable configuration object: one bit
// per data item between the class's origin value and its end value. Item s
// is bit s - 1 - base; an item outside the vector has no bit (setting,
// clearing or testing it does nothing and gives 0). Not thread-safe: the
// owning object's lock guards it.
#ifndef MORV_LIB_CONFIG_MV_BIT_VECTOR_H
#define MORV_LIB_CONFIG_MV_BIT_VECTOR_H

#include <vector>

class BitVector {
 public:
  // Bits for the items base + 1 to base + size, all clear.
  BitVector(int base, int size) : base_(base), bits_(size > 0 ? size : 0, false) {}

  int base() const { return base_; }
  int size() const { return static_cast<int>(bits_.size()); }

  // The bit index of item 'spec', or -1 when the item has no bit.
  int indexOf(int spec) const {
    int i = spec - 1 - base_;
    return i >= 0 && i < size() ? i : -1;
  }
  // 1 when 'spec' has a bit in this vector.
  int covers(int spec) const { return indexOf(spec) >= 0; }

  void set(int spec) {
    int i = indexOf(spec);
    if (i >= 0) bits_[i] = true;
  }
  void reset(int spec) {
    int i = indexOf(spec);
    if (i >= 0) bits_[i] = false;
  }
  int test(int spec) const {
    int i = indexOf(spec);
    return i >= 0 && bits_[i] ? 1 : 0;
  }
  void setAll() { bits_.assign(bits_.size(), true); }
  void resetAll() { bits_.assign(bits_.size(), false); }
  int isEmpty() const {
    for (bool b : bits_)
      if (b) return 0;
    return 1;
  }
  // Number of bits set.
  int count() const {
    int n = 0;
    for (bool b : bits_) n += b ? 1 : 0;
    return n;
  }

 private:
  int base_;
  std::vector<bool> bits_;
};

#endif  // MORV_LIB_CONFIG_MV_BIT_VECTOR_H
