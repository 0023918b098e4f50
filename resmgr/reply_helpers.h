// The helper threads of a long query reply: how many one reply starts, and
// the memory streams in which they encode its batches. Header-only.
#ifndef MORV_RESMGR_REPLY_HELPERS_H
#define MORV_RESMGR_REPLY_HELPERS_H

#include <atomic>
#include <thread>
#include <vector>

#include "lib/sdo/mv_stream.h"

namespace reply_helpers {

// Starts threads that each run body(i), i from 0: as many as the
// processors less one, between 1 and 'most'; however many replies run at
// once, the process keeps to 'most_in_all' helpers counted in 'in_all'.
// None when no thread can be made (the reply is then routed alone).
template <class Body>
std::vector<std::thread> start(int most, std::atomic<int>& in_all, int most_in_all, Body body) {
  int helpers = static_cast<int>(std::thread::hardware_concurrency()) - 1;
  if (helpers > most) helpers = most;
  if (helpers < 1) helpers = 1;
  std::vector<std::thread> threads;
  for (int i = 0; i < helpers; ++i) {
    if (in_all.fetch_add(1) >= most_in_all) {
      in_all.fetch_sub(1);
      break;
    }
    try {
      threads.emplace_back([&in_all, body, i] {
        body(i);
        in_all.fetch_sub(1);
      });
    } catch (...) {
      in_all.fetch_sub(1);
      break;
    }
  }
  return threads;
}

// Gives a helper's memory stream the settings with which the reply's
// stream 'out' encodes, so that a batch holds the bytes 'out' would write.
inline void encodeLike(MvStream& mem, MvStream& out, int peer_version) {
  mem.setPeerVersion(peer_version);
  mem.setRouteFlag(out.routeFlag());
  mem.setSecurityMethod(out.securityMethod());
  mem.refreshRoute(out.refreshRoute());
  mem.routeListLocate(out.routeListLocate());
  mem.routeListOwner(out.routeListOwner());
}

}  // namespace reply_helpers

#endif  // MORV_RESMGR_REPLY_HELPERS_H
