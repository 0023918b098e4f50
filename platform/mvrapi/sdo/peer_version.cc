/*
 * Picks the protocol version to use for a stream: a file stream gets MV_PROTOCOL_VERSION,
 * otherwise the registered lookup is asked first and the stream's own peer version second. The
 * result is -1 when neither gives a version of 0 or more.
 */
#include "lib/sdo/peer_version.h"

#include <atomic>

#include "lib/sdo/net_record_stream.h"

namespace {
std::atomic<PeerVersionLookup> thread_lookup{nullptr};
}  // namespace

void set_peer_version_lookup(PeerVersionLookup fn) { thread_lookup.store(fn); }

int route_peer_version(const NetRecordStream& s) {
  if (s.kind() == NetRecordStream::FileStream) return MV_PROTOCOL_VERSION;
  PeerVersionLookup fn = thread_lookup.load();
  if (fn != nullptr) {
    int v = fn();
    if (v >= 0) return v;
  }
  return s.peerVersion() >= 0 ? s.peerVersion() : -1;
}
