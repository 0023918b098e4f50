// The changed-data-item marks of a routable configuration object: one bit
// per data item between the class's origin value and its end value. Item s
// is bit s - 1 - base; an item outside the vector has no bit (setting,
// clearing or testing it does nothing and gives 0). Not thread-safe: the
// owning object's lock guards it.
#ifndef MORV_LIB_CONFIG_MV_BIT_VECTOR_H
#define MORV_LIB_CONFIG_MV_BIT_VECTOR_H

#include <cstdint>
#include <cstring>

class BitVector {
 public:
  // Bits for the items base + 1 to base + size, all clear.
  BitVector(int base, int size) : base_(base), size_(size > 0 ? size : 0) {
    if (words() > kInline) heap_ = new uint64_t[words()];
    resetAll();
  }
  BitVector(const BitVector& o) : base_(o.base_), size_(o.size_) {
    if (words() > kInline) heap_ = new uint64_t[words()];
    std::memcpy(data(), o.data(), sizeof(uint64_t) * words());
  }
  BitVector& operator=(const BitVector& o) {
    if (this == &o) return *this;
    if (words() != o.words()) {
      delete[] heap_;
      heap_ = nullptr;
      size_ = o.size_;
      if (words() > kInline) heap_ = new uint64_t[words()];
    }
    base_ = o.base_;
    size_ = o.size_;
    std::memcpy(data(), o.data(), sizeof(uint64_t) * words());
    return *this;
  }
  ~BitVector() { delete[] heap_; }

  int base() const { return base_; }
  int size() const { return size_; }

  // The bit index of item 'spec', or -1 when the item has no bit.
  int indexOf(int spec) const {
    int i = spec - 1 - base_;
    return i >= 0 && i < size_ ? i : -1;
  }
  // 1 when 'spec' has a bit in this vector.
  int covers(int spec) const { return indexOf(spec) >= 0; }

  void set(int spec) {
    int i = indexOf(spec);
    if (i >= 0) data()[i / 64] |= bit(i);
  }
  void reset(int spec) {
    int i = indexOf(spec);
    if (i >= 0) data()[i / 64] &= ~bit(i);
  }
  int test(int spec) const {
    int i = indexOf(spec);
    return i >= 0 && (data()[i / 64] & bit(i)) != 0 ? 1 : 0;
  }
  void setAll() {
    for (int w = 0; w < words(); ++w) data()[w] = ~uint64_t(0);
    trim();
  }
  void resetAll() {
    for (int w = 0; w < words(); ++w) data()[w] = 0;
  }
  int isEmpty() const {
    for (int w = 0; w < words(); ++w)
      if (data()[w] != 0) return 0;
    return 1;
  }
  // Number of bits set.
  int count() const {
    int n = 0;
    for (int w = 0; w < words(); ++w) n += __builtin_popcountll(data()[w]);
    return n;
  }

 private:
  // The bits of most kinds fit in the object itself (no heap block per
  // object: there is one vector per machine).
  enum { kInline = 2 };
  int words() const { return (size_ + 63) / 64; }
  static uint64_t bit(int i) { return uint64_t(1) << (i % 64); }
  uint64_t* data() { return heap_ != nullptr ? heap_ : inline_; }
  const uint64_t* data() const { return heap_ != nullptr ? heap_ : inline_; }
  // Clears the bits past the last item.
  void trim() {
    if (size_ % 64 != 0) data()[words() - 1] &= bit(size_ % 64) - 1;
  }

  int base_;
  int size_;
  uint64_t inline_[kInline] = {0, 0};
  uint64_t* heap_ = nullptr;  // owned; used when the bits do not fit inline
};

#endif  // MORV_LIB_CONFIG_MV_BIT_VECTOR_H
