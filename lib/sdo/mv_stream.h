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

// A memory stream of the calling thread, kept from one use to the next, so
// that a path run for every update does not build a record handle (and
// calloc its buffers under the allocator's lock) for each report it decodes
// or event it encodes. Decoding: reads 'buffer' (which must stay valid
// while the stream is used); the stream is kept when the buffer was one
// whole record. Encoding: 'buffer' is not used; the bytes are taken with
// takeRecordBytes, and the stream is kept only after allTaken(). A use
// while the thread's stream of that direction is in use (nested) gets a
// stream of its own. Every use starts with a stream as a new one is.
class ThreadMemoryStream {
 public:
  ThreadMemoryStream(datum& buffer, xdr_op direction);
  ~ThreadMemoryStream();
  ThreadMemoryStream(const ThreadMemoryStream&) = delete;
  ThreadMemoryStream& operator=(const ThreadMemoryStream&) = delete;
  MvStream& operator*() { return *stream_; }
  MvStream* operator->() { return stream_; }
  // Encoding: everything written was taken (takeRecordBytes succeeded and
  // nothing was written since), so the stream may be kept.
  void allTaken() { all_taken_ = true; }

 private:
  MvStream* stream_;
  bool shared_;  // the thread's kept stream, not one of its own
  xdr_op direction_;
  bool all_taken_ = false;
};

#endif  // MORV_LIB_SDO_MV_STREAM_H
