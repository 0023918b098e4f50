// A standard container that can travel on a stream as one item. The base
// adds only the route operation, which fails (0): containers made from it
// are never sent. RoutableContainer routes the number of members, then each
// member (a pair as its first, then its second); doc/wire-format.md.
// Not thread-safe.
#ifndef MORV_LIB_SDO_ROUTABLE_CONTAINER_H
#define MORV_LIB_SDO_ROUTABLE_CONTAINER_H

#include <utility>
#include <vector>

#include "lib/sdo/mv_stream.h"
#include "lib/util/mvstring.h"

template <class C, class T>
class RoutableContainerBase : public C {
 public:
  virtual int route(MvStream&) { return 0; }
  virtual ~RoutableContainerBase() {}
};

namespace routable_member {
inline int route(MvStream& s, int& v) { return s.route(v); }
inline int route(MvStream& s, string& v) { return s.route(v); }
template <class A, class B>
int route(MvStream& s, std::pair<A, B>& p) {
  return route(s, p.first) && route(s, p.second);
}
}  // namespace routable_member

template <class C, class T>
class RoutableContainer : public RoutableContainerBase<C, T> {
 public:
  // Encoding: the count, then each member in order. Decoding: the count
  // (negative or above MV_MAX_ARRAY_COUNT fails), then the members, which
  // go in front of what the container held, in the order received. A
  // failed read leaves the container as it was.
  int route(MvStream& s) override {
    if (s.isEncoding()) {
      if (this->size() > MV_MAX_ARRAY_COUNT) return 0;
      int n = static_cast<int>(this->size());
      if (!s.route(n)) return 0;
      for (T& m : *this)
        if (!routable_member::route(s, m)) return 0;
      return 1;
    }
    if (!s.isDecoding()) return 0;
    int n = 0;
    if (!s.route(n)) return 0;
    if (n < 0 || static_cast<unsigned>(n) > MV_MAX_ARRAY_COUNT) return 0;
    std::vector<T> got;
    for (int i = 0; i < n; ++i) {
      T m;
      if (!routable_member::route(s, m)) return 0;
      got.push_back(m);
    }
    this->insert(this->begin(), got.begin(), got.end());
    return 1;
  }
};

#endif  // MORV_LIB_SDO_ROUTABLE_CONTAINER_H
