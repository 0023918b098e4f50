// The protocol version of the peer that objects are routed for. Encoders
// that keep older layouts for older peers ask here. The framework installs
// the lookup that reads the calling thread's peer machine (its last known
// version); without one, or when it knows no peer, the stream's own peer
// version is used. A file stream always answers this build's version, so
// registry files never take a peer's layout.
#ifndef MORV_LIB_SDO_PEER_VERSION_H
#define MORV_LIB_SDO_PEER_VERSION_H

class NetRecordStream;

// Returns the calling thread's peer version, or -1 when it knows none.
typedef int (*PeerVersionLookup)();

// Installs (or, with null, removes) the thread lookup. Thread-safe.
void set_peer_version_lookup(PeerVersionLookup fn);

// The peer's version for routing on 's'; -1 when no peer is known (callers
// then treat the peer as current).
int route_peer_version(const NetRecordStream& s);

#endif  // MORV_LIB_SDO_PEER_VERSION_H
