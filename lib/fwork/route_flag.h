// The 32-bit transaction word that travels with every routed object: the
// sending program's kind in bits 28-31, the receiving program's kind in bits
// 24-27 and the transaction number in bits 0-23. Encoders read it to decide
// which fields to send.
#ifndef MORV_LIB_FWORK_ROUTE_FLAG_H
#define MORV_LIB_FWORK_ROUTE_FLAG_H

#include <cstdint>

typedef uint32_t RouteFlag_t;

// The kinds of program a transaction goes from or to.
enum MV_RouteDaemon {
  MV_XactIgnore = 0,
  MV_XactCommand = 1,
  MV_XactSchedd = 2,
  MV_XactCM = 3,
  MV_XactStartd = 4,
  MV_XactStarter = 5,
  MV_XactQueue = 6,
  MV_XactHistory = 7,
  MV_XactAPI = 8,
  MV_XactMaster = 9,
  MV_XactBuf = 10,
  MV_XactRegMgr = 11,
  MV_XactResd = 12,
  MV_XactConfigurator = 13,
};

// Builds a word; only the low 4 bits of each kind and the low 24 bits of the
// number are carried.
constexpr RouteFlag_t makeRouteFlag(unsigned origin, unsigned destination, unsigned number) {
  return (static_cast<RouteFlag_t>(origin & 0xFu) << 28) |
         (static_cast<RouteFlag_t>(destination & 0xFu) << 24) |
         (static_cast<RouteFlag_t>(number) & 0xFFFFFFu);
}
inline unsigned routeFlagOrigin(RouteFlag_t w) { return (w >> 28) & 0xFu; }
inline unsigned routeFlagDestination(RouteFlag_t w) { return (w >> 24) & 0xFu; }
inline unsigned routeFlagNumber(RouteFlag_t w) { return w & 0xFFFFFFu; }

#endif  // MORV_LIB_FWORK_ROUTE_FLAG_H
