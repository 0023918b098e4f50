// The plain element kinds: values that travel as one element with no data
// items of their own. Each owns its value; a decoded one is freed with
// deallocate(). Byte forms: doc/wire-format.md. Not thread-safe.
#ifndef MORV_LIB_SDO_ELEMENTS_H
#define MORV_LIB_SDO_ELEMENTS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/sdo/element.h"
#include "lib/util/mvstring.h"

// Memory for plain elements. Every item of every object on a stream passes
// through one short-lived plain element, so each thread keeps a small cache
// of freed blocks by size instead of going to the allocator for each. A
// block may be freed on another thread than the one that made it; it then
// joins that thread's cache. Sizes above 64 bytes, and builds with the
// address sanitizer, use the ordinary allocator.
void* element_block_alloc(size_t n);
void element_block_free(void* p, size_t n);

#define MV_PLAIN_ELEMENT_MEMORY                                                       \
  static void* operator new(size_t n) { return element_block_alloc(n); }              \
  static void operator delete(void* p, size_t n) { element_block_free(p, n); }

// MV_IntegerType: a 32-bit signed integer.
class IntegerElement : public Element {
 public:
  MV_PLAIN_ELEMENT_MEMORY
  explicit IntegerElement(int v = 0) : value(v) {}
  MV_Type type() const override { return MV_IntegerType; }
  int to_string(string& s) const override;
  int to_int(int& v) const override { v = value; return 1; }
  int to_int64(int64& v) const override { v = value; return 1; }
  int to_float(double& v) const override { v = value; return 1; }
  int route(MvStream& s) override;
  void clear() override { value = 0; }
  int value;
};

// MV_Integer64Type: a 64-bit signed integer.
class Integer64Element : public Element {
 public:
  MV_PLAIN_ELEMENT_MEMORY
  explicit Integer64Element(int64 v = 0) : value(v) {}
  MV_Type type() const override { return MV_Integer64Type; }
  int to_string(string& s) const override;
  // Converts only when the value fits an int.
  int to_int(int& v) const override;
  int to_int64(int64& v) const override { v = value; return 1; }
  int to_float(double& v) const override { v = static_cast<double>(value); return 1; }
  int route(MvStream& s) override;
  void clear() override { value = 0; }
  int64 value;
};

// MV_FloatType: a double.
class FloatElement : public Element {
 public:
  MV_PLAIN_ELEMENT_MEMORY
  explicit FloatElement(double v = 0) : value(v) {}
  MV_Type type() const override { return MV_FloatType; }
  int to_string(string& s) const override;
  int to_float(double& v) const override { v = value; return 1; }
  int route(MvStream& s) override;
  void clear() override { value = 0; }
  double value;
};

// MV_StringType: a text without NUL characters.
class StringElement : public Element {
 public:
  MV_PLAIN_ELEMENT_MEMORY
  StringElement() {}
  explicit StringElement(const string& v) : value(v) {}
  MV_Type type() const override { return MV_StringType; }
  int to_string(string& s) const override { s = value; return 1; }
  int route(MvStream& s) override;
  void clear() override { value.clear(); }
  string value;
};

// MV_ArrayType of MV_StringType: an ordered list of texts. Its type() is the
// array kind and its sub_type() the kind of its members.
class StringListElement : public Element {
 public:
  MV_PLAIN_ELEMENT_MEMORY
  StringListElement() {}
  MV_Type type() const override { return MV_ArrayType; }
  MV_Type sub_type() const override { return MV_StringType; }
  // Fills a Vector<string> (a SimpleVector<string> at least) with the
  // members, replacing what it held; 0 for any other kind of vector.
  int to_vector(GenericVector& v) const override;
  int route(MvStream& s) override;
  void clear() override { values.clear(); }
  std::vector<string> values;
};

// MV_DatumType: an uninterpreted byte buffer, owned by the element.
class DatumElement : public Element {
 public:
  DatumElement() {}
  DatumElement(const void* bytes, int n);
  MV_Type type() const override { return MV_DatumType; }
  int route(MvStream& s) override;
  void clear() override { bytes.clear(); }
  std::vector<unsigned char> bytes;
};

#endif  // MORV_LIB_SDO_ELEMENTS_H
