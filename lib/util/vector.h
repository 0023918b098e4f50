// Vector<T>: a SimpleVector with the same copy semantics that can also
// travel on a stream (count, increment, then each element in order).
#ifndef MORV_LIB_UTIL_VECTOR_H
#define MORV_LIB_UTIL_VECTOR_H

#include "lib/util/simple_vector.h"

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
};

#endif  // MORV_LIB_UTIL_VECTOR_H
