// What the framework does with record streams, in one place: a stream over a
// connected socket, the transaction header that opens every request, and
// closing. The header is one XDR record prefix: the sender's transaction
// word (unsigned int); its low 24 bits are the transaction number.
#ifndef MORV_PLATFORM_MVRAPI_FWORK_FWORK_STREAM_H
#define MORV_PLATFORM_MVRAPI_FWORK_FWORK_STREAM_H

#include "lib/fwork/route_flag.h"

class MvStream;

namespace fwork {

// A stream over connected descriptor 'fd', which the stream owns from then
// on; null (fd closed) on failure.
MvStream* openStream(int fd);
// A stream that reads one received datagram of 'len' bytes and never writes.
MvStream* openDatagramStream(const char* data, int len);
// Closes the connection and deletes the stream; null is allowed.
void closeStream(MvStream* s);

// Encodes the header; non-zero on success.
int writeHeader(MvStream& s, RouteFlag_t word);
// Decodes the header; non-zero on success (0 also at a clean end of input).
int readHeader(MvStream& s, RouteFlag_t* word);

}  // namespace fwork

#endif  // MORV_PLATFORM_MVRAPI_FWORK_FWORK_STREAM_H
