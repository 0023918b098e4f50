// The record stream of transactions: a NetRecordStream that also carries the
// 32-bit transaction word (lib/fwork/route_flag.h) and routes elements of
// the object model. Byte forms: doc/wire-format.md. Not thread-safe.
#ifndef MORV_LIB_SDO_MV_STREAM_H
#define MORV_LIB_SDO_MV_STREAM_H

#include "lib/fwork/route_flag.h"
#include "lib/sdo/net_record_stream.h"

class Element;

class MvStream : public NetRecordStream {
 public:
  using NetRecordStream::NetRecordStream;
  ~MvStream() override {}

  using NetStream::route;
  // Encoding: writes the element's kind and body (a null pointer writes the
  // missing-element kind). Decoding: reads into the element, which must be
  // there and of the kind read (Element::route_decode to make a new one).
  // Non-zero on success.
  int route(Element* const& e);
  int route(Element& e);

  RouteFlag_t routeFlag() const { return route_flag; }
  void setRouteFlag(RouteFlag_t w) { route_flag = w; }
  int securityMethod() const { return security_method; }
  void setSecurityMethod(int m) { security_method = m; }
  unsigned idleState() const { return idle_state; }
  void setIdleState(unsigned s) { idle_state = s; }

 private:
  RouteFlag_t route_flag = 0;
  int security_method = 0;
  unsigned idle_state = 0;
};

#endif  // MORV_LIB_SDO_MV_STREAM_H
