// Vector<T>: a SimpleVector with the same copy semantics that can also
// travel on a stream (count, increment, then each element in order).
#ifndef MORV_LIB_UTIL_VECTOR_H
#define MORV_LIB_UTIL_VECTOR_H

#include "lib/util/simple_vector.h"

template <class T>
class Vector;
template <class T>
int route_vector(MvStream& s, Vector<T>& v);

template <class T>
class Vector : public SimpleVector<T> {
 public:
  explicit Vector(int max = 0, int increment = 5) : SimpleVector<T>(max, increment) {}
  Vector(const Vector& other) : SimpleVector<T>(other) {}
  Vector& operator=(const Vector& other) {
    SimpleVector<T>::operator=(other);
    return *this;
  }
  Vector& operator=(const SimpleVector<T>& other) {
    SimpleVector<T>::operator=(other);
    return *this;
  }
  ~Vector() override {}
  // Writes or reads the vector on 's' (lib/sdo/vector_route.h).
  int route(MvStream& s) override { return route_vector(s, *this); }
};

#include "lib/sdo/vector_route.h"

#endif  // MORV_LIB_UTIL_VECTOR_H
