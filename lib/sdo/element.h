// The abstract value of the object model. Every object that travels on a
// transaction stream is an Element: a plain value (integer, 64-bit integer,
// float, string, string list, raw buffer; lib/sdo/elements.h) or a Context
// (lib/sdo/context.h). An element knows its kind, converts itself to plain
// values, and writes or reads its body on an MvStream; the stream writes the
// kind in front (doc/wire-format.md). Not thread-safe; holders lock.
#ifndef MORV_LIB_SDO_ELEMENT_H
#define MORV_LIB_SDO_ELEMENT_H

#include <cstdint>

#include "lib/sdo/mv_type.h"

class string;
class GenericVector;
class MvStream;
class Context;
template <class T> class Vector;
typedef int64_t int64;
typedef struct _ELEM ELEM;

enum Operator {
  op_NONE = 0,
  op_PLUS = 1,
  op_MINUS = 2,
  op_MULT = 3,
  op_DIV = 4,
  op_LE = 5,
  op_GE = 6,
  op_LT = 7,
  op_GT = 8,
  op_EQ = 9,
  op_NE = 10,
  op_AND = 11,
  op_OR = 12,
  op_NOT = 13,
  op_NOOP = 14,
  MaxOperator = 15
};

class Element {
 public:
  virtual ~Element() {}

  virtual MV_Type type() const = 0;
  virtual MV_Type sub_type() const { return type(); }
  virtual const char* type_name() const { return type_to_string(sub_type()); }

  // Conversions: non-zero when the element converted itself, 0 (argument
  // untouched, except to_string which empties it) when it cannot.
  virtual int to_string(string& s) const;
  virtual int to_int(int&) const { return 0; }
  virtual int to_int64(int64&) const { return 0; }
  virtual int to_float(double&) const { return 0; }
  virtual int to_vector(GenericVector&) const { return 0; }
  virtual int to_ELEM(ELEM*&) const { return 0; }

  // Frees a plain element. Contexts override it to do nothing: they live by
  // their reference count.
  virtual void deallocate() { delete this; }

  // Writes (encoding) or reads (decoding) the element's body, the stream's
  // direction decides; the kind in front is the stream's business
  // (MvStream::route). Non-zero on success. A failed read leaves the
  // element in a valid state, though not necessarily its old value.
  virtual int route(MvStream& s) = 0;

  virtual Element* arithmetic(Element*, Operator) { return nullptr; }
  virtual Element* logical(Element*, Operator) { return nullptr; }
  virtual Element* unary_plus() { return nullptr; }
  virtual Element* unary_minus() { return nullptr; }
  virtual Element* unary_not() { return nullptr; }
  virtual Element* eval(Vector<Context*>&) { return nullptr; }
  virtual Element* copy() { return this; }
  virtual void clear() = 0;

  // The kind written in front of this element on a stream: the class's
  // kind for a context (sub_type), the element kind otherwise.
  int wire_kind() const;

  // Reads the next element of the stream. With 'e' null a new element of
  // the kind read is made (contexts through the context factory) and left
  // in 'e' for the caller, who deallocates it (or releases it, for a
  // context). With 'e' set the body is read into that object, and the kind
  // read must be the object's. A missing element on the stream leaves 'e'
  // as it was and succeeds. Returns 0 (logged, 'e' as it was, everything
  // the call made freed) on a failed read, an unknown or unregistered kind,
  // a kind that does not match 'e', or nesting deeper than
  // MV_MAX_ELEMENT_DEPTH.
  static int route_decode(MvStream& s, Element*& e);
  // The same once the kind has been read from the stream.
  static int route_decode_kind(MvStream& s, int kind, Element*& e);
  // Reads past the body of an element of kind 'kind' (already read)
  // without making it, for an item its reader does not keep: a number, a
  // text or a byte buffer, with the bounds and refusals of reading it, or
  // a missing element. 1 read, 0 failed; -1 for any other kind (nothing
  // more read: the caller reads it as an element).
  static int skip_plain(MvStream& s, int kind);

  // Builds an empty plain element of 'kind' (integer 0, empty string, ...);
  // null when 'kind' is not a plain kind.
  static Element* allocate(int kind);
  static Element* allocate_int(int value);
  static Element* allocate_int64(int64 value);
  static Element* allocate_float(double value);
  static Element* allocate_string(const string& value);
  static Element* allocate_string(const char* value);

  // Frees an element that a decoder built and nobody else holds: a plain
  // element is deallocated, a context without references is deleted (its
  // deallocate does nothing, so a plain deallocate would leak it).
  static void discard(Element* e);

  static int trace_sdo;
};

// Nesting bound of decoded elements (contexts inside contexts); deeper
// input is refused rather than risking the stack.
enum { MV_MAX_ELEMENT_DEPTH = 32 };

#endif  // MORV_LIB_SDO_ELEMENT_H
