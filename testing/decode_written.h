// Routing round trips for tests: what a writer puts on a memory stream,
// decoded again as one element through the context factory (the caller
// registers the kinds it needs first).
#ifndef MORV_TESTING_DECODE_WRITTEN_H
#define MORV_TESTING_DECODE_WRITTEN_H

#include <cstdlib>

#include "lib/sdo/element.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"

namespace testing_support {

// The element that the bytes written by 'write(MvStream&)' decode to, or
// null when writing or decoding fails (a partly decoded element is freed).
template <class F>
Element* decodeWritten(F write) {
  datum in = {};
  {
    MvStream w(in, XDR_ENCODE);
    if (!write(w) || xdrbuf_flush(w) != 1) return nullptr;
  }
  MvStream s(in, XDR_DECODE);
  Element* back = nullptr;
  int rc = Element::route_decode(s, back);
  free(in.dptr);
  if (!rc && back != nullptr) {
    Element::discard(back);
    back = nullptr;
  }
  return back;
}

// 'e' encoded and decoded into a new element, or null.
inline Element* roundTrip(Element* e) {
  return decodeWritten([e](MvStream& w) { return w.route(e); });
}

}  // namespace testing_support

#endif  // MORV_TESTING_DECODE_WRITTEN_H
