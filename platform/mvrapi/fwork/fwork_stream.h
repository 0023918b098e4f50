// What the framework does with record streams, in one place: a stream over a
// connected socket, the transaction header that opens every request, and
// closing. The header opens the request's record: the sender's transaction
// word (unsigned int; its low 24 bits are the transaction number), then the
// sender's protocol version (int). doc/wire-format.md has the layout.
#ifndef MORV_PLATFORM_MVRAPI_FWORK_FWORK_STREAM_H
#define MORV_PLATFORM_MVRAPI_FWORK_FWORK_STREAM_H

#include <sys/socket.h>

#include "lib/fwork/route_flag.h"
#include "lib/sdo/net_record_stream.h"

class MvStream;

namespace fwork {

// A stream over connected descriptor 'fd', which the stream owns from then
// on; null (fd closed) on failure.
MvStream* openStream(int fd);
// The same for a connection a listener accepted ('fd' is a socket).
MvStream* openAcceptedStream(int fd);
// A stream that reads one received datagram of 'len' bytes and never writes.
MvStream* openDatagramStream(const char* data, int len);
// Closes the connection and deletes the stream; null is allowed.
void closeStream(MvStream* s);

// The dotted text of the IPv4 address at 'addr' (4 bytes, network order)
// into 'buf' (at least INET_ADDRSTRLEN bytes), as inet_ntop writes it,
// without its formatted printing: a listener names the peer of every
// connection it accepts. Returns 'buf'.
char* ipv4Text(const void* addr, char* buf);

// Highest protocol version a header may carry.
enum { kMaxProtocolVersion = 0xFFFF };
// Encodes the header with the sender's protocol 'version' (this build's
// unless a stand-in plays another); non-zero on success.
int writeHeader(MvStream& s, RouteFlag_t word, int version = MV_PROTOCOL_VERSION);
// Decodes the header; non-zero on success (0 also at a clean end of input,
// and for a version outside 0 to kMaxProtocolVersion). The version goes to
// 'version' when given and is set as the stream's peer version.
int readHeader(MvStream& s, RouteFlag_t* word, int* version = nullptr);

// Binds the unconnected socket 'fd' to a free privileged port (512 to
// 1023) of address 'from' (the family's any-address when null), so that the
// receiver can tell that a daemon sent what follows (doc/security.md). Only
// root can; 0, or -1 with errno set (EACCES when not root, EADDRINUSE when
// no port is free).
int bindPrivilegedPort(int fd, int family, const sockaddr* from = nullptr, socklen_t fromLen = 0);
// A blocking stream socket connected to 'to' from a privileged port of
// 'from' (any address when null); the descriptor, or -1 with errno set.
// A port whose connection to the same destination has not ended yet is
// tried again with another.
int connectPrivileged(const sockaddr* to, socklen_t toLen, const sockaddr* from = nullptr, socklen_t fromLen = 0);

}  // namespace fwork

#endif  // MORV_PLATFORM_MVRAPI_FWORK_FWORK_STREAM_H
