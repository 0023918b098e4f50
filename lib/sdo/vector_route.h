// The stream form of Vector<T> (lib/util/vector.h includes this header and
// routes through route_vector): the count, the increment, then each of the
// first 'count' members by type. Decoding builds the new contents aside and
// takes them over only when every member was read, so a failed read leaves
// the vector as it was. Byte form: doc/wire-format.md.
#ifndef MORV_LIB_SDO_VECTOR_ROUTE_H
#define MORV_LIB_SDO_VECTOR_ROUTE_H

#include <cstdlib>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/sdo/element.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"
#include "lib/util/dprintf.h"
#include "lib/util/mvstring.h"
#include "lib/util/vector.h"

namespace vector_route {

inline int member(MvStream& s, int& v) { return s.route(v); }
inline int member(MvStream& s, unsigned int& v) { return s.route(v); }
inline int member(MvStream& s, double& v) { return s.route(v); }
inline int member(MvStream& s, string& v) { return s.route(v); }
inline int member(MvStream& s, datum& v) { return s.route(v); }
inline int member(MvStream& s, char*& v) { return s.route(v); }
// The slot itself: decoding makes the element when the slot is null.
inline int member(MvStream& s, Element*& v) {
  return s.isDecoding() ? Element::route_decode(s, v) : s.route(v);
}
// Pointers to element classes (MvMachine*, Step*, ...) are sent as the
// element they point to. The class is often only declared where a vector of
// its pointers is instantiated, so the conversion to Element* is made where
// the class is complete and handed over once at start-up by
// MV_ROUTE_ELEMENT_POINTERS(Class), written after the class. Pointers to a
// class never handed over (not an element, or not announced) route nothing
// and fail with 0. Such vectors are only sent: decoding one fails with 0.
template <class P>
struct ElementPointer {
  static inline Element* (*to_element)(P*) = nullptr;
};
template <class P>
bool announce_element_pointer() {
  ElementPointer<P>::to_element = [](P* p) -> Element* { return p; };
  return true;
}
template <class P>
int member(MvStream& s, P*& v) {
  if (!s.isEncoding()) return 0;
  if (v == nullptr) return s.route(static_cast<Element*>(nullptr));
  Element* (*convert)(P*) = ElementPointer<P>::to_element;
  if (convert == nullptr) {
    dprintfx(D_ALWAYS, "%s: the pointed-to class cannot be sent.\n", __PRETTY_FUNCTION__);
    return 0;
  }
  return s.route(convert(v));
}
// Element classes held by value are routed in place.
template <class T>
int member(MvStream& s, T& v) {
  if constexpr (std::is_base_of<Element, T>::value) {
    return s.route(static_cast<Element&>(v));
  } else {
    (void)s;
    (void)v;
    return 0;
  }
}

// Frees what a decoder made for a member that is then dropped.
inline void release(Element*& v) {
  Element::discard(v);
  v = nullptr;
}
inline void release(char*& v) {
  free(v);
  v = nullptr;
}
inline void release(datum& v) {
  free(v.dptr);
  v.dptr = nullptr;
  v.dsize = 0;
}
template <class T>
void release(T&) {}

}  // namespace vector_route

// Lets vectors of pointers to 'Class', an element class, be sent (see
// vector_route::member above). Write it once after the class, at namespace
// scope, in its header.
#define MV_ROUTE_ELEMENT_POINTERS(Class)                              \
  inline const bool mv_route_element_pointers_##Class =              \
      vector_route::announce_element_pointer<Class>()

template <class T>
int route_vector(MvStream& s, Vector<T>& v) {
  if (s.isEncoding()) {
    int count = v.size();
    int increment = v.getIncrement();
    if (!s.route(count) || !s.route(increment)) return 0;
    for (int i = 0; i < count; ++i)
      if (!vector_route::member(s, v[i])) return 0;
    return 1;
  }
  if (!s.isDecoding()) return 0;
  int count = 0;
  int increment = 0;
  if (!s.route(count)) return 0;
  if (count < 0 || static_cast<unsigned>(count) > MV_MAX_ARRAY_COUNT) return 0;
  if (!s.route(increment)) return 0;
  // Members are collected as they arrive, so a large count costs memory
  // only once its members are really there.
  std::vector<T> members;
  for (int i = 0; i < count; ++i) {
    members.emplace_back();
    T& slot = members.back();
    slot = T();
    if (!vector_route::member(s, slot)) {
      for (T& m : members) vector_route::release(m);
      return 0;
    }
  }
  Vector<T> got(count, increment);
  for (int i = 0; i < count; ++i) got[i] = std::move(members[i]);
  got.assign(&v);
  return 1;
}

#endif  // MORV_LIB_SDO_VECTOR_ROUTE_H
