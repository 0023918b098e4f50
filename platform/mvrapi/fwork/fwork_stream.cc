#include "platform/mvrapi/fwork/fwork_stream.h"

#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"
#include "lib/util/decimal.h"

namespace fwork {

namespace {

// A datagram stream keeps its own copy of the bytes it reads.
class DatagramStream : public MvStream {
 public:
  DatagramStream(datum* d) : MvStream(*d, XDR_DECODE), owned(d) {}
  ~DatagramStream() override {
    free(owned->dptr);
    delete owned;
  }

 private:
  datum* owned;
};

// The stream of a connection a listener accepted. Streams of closed
// connections are kept for the next ones accepted: a new stream's record
// handle allocates and clears two buffers, under the allocator's lock, for
// every connection. Each thread keeps the last one it closed; as a
// connection may be accepted by one thread and closed by another, a few
// more wait in a list all threads share.
class AcceptedStream : public MvStream {
 public:
  explicit AcceptedStream(int fd) : MvStream(fd, NetRecordStream::KnownSocket()) {}
  // The connection's end: true when the stream is closed and taken care
  // of (kept, or deleted), false when the caller deletes it.
  static bool keep(MvStream* s) {
    AcceptedStream* a = dynamic_cast<AcceptedStream*>(s);
    if (a == nullptr || !a->endConnection()) return false;
    if (!spare_) {
      spare_.reset(a);
      return true;
    }
    {
      std::lock_guard<std::mutex> hold(shared_.lock);
      if (shared_.count < kShared) {
        shared_.streams[shared_.count++] = a;
        return true;
      }
    }
    delete a;
    return true;
  }
  // A kept stream over 'fd', as a new one is; null when there is none.
  static MvStream* reuse(int fd) {
    std::unique_ptr<AcceptedStream> s(std::move(spare_));
    if (!s) {
      std::lock_guard<std::mutex> hold(shared_.lock);
      if (shared_.count > 0) s.reset(shared_.streams[--shared_.count]);
    }
    if (!s || !s->connectAnew(fd)) return nullptr;
    s->setRouteFlag(0);
    s->setSecurityMethod(0);
    s->setIdleState(0);
    return s.release();
  }

 private:
  static constexpr int kShared = 16;
  // Never destroyed: a thread may still close a connection while the
  // process ends.
  struct Shared {
    std::mutex lock;
    AcceptedStream* streams[kShared];
    int count;
  };
  static thread_local std::unique_ptr<AcceptedStream> spare_;
  static Shared shared_;
};

thread_local std::unique_ptr<AcceptedStream> AcceptedStream::spare_;
AcceptedStream::Shared AcceptedStream::shared_;

datum* copyOf(const char* data, int len) {
  datum* d = new datum;
  d->dsize = len > 0 ? len : 0;
  d->dptr = malloc(d->dsize > 0 ? d->dsize : 1);
  if (d->dsize > 0) std::memcpy(d->dptr, data, d->dsize);
  return d;
}

}  // namespace

int bindPrivilegedPort(int fd, int family, const sockaddr* from, socklen_t fromLen) {
  if (geteuid() != 0) {
    errno = EACCES;
    return -1;
  }
  sockaddr_storage a;
  std::memset(&a, 0, sizeof a);
  socklen_t len;
  if (from != nullptr && fromLen <= sizeof a) {
    std::memcpy(&a, from, fromLen);
    len = fromLen;
  } else {
    a.ss_family = static_cast<sa_family_t>(family);
    len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  }
  // Ports held by connections that are ending may be bound again; connect
  // refuses one whose connection to the same destination lingers.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  static std::atomic<unsigned> next{static_cast<unsigned>(getpid()) * 7919u};
  const unsigned kLow = 512, kCount = 512;
  unsigned start = next.fetch_add(1);
  for (unsigned i = 0; i < kCount; ++i) {
    uint16_t port = htons(static_cast<uint16_t>(kLow + (start + i) % kCount));
    if (a.ss_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(&a)->sin6_port = port;
    } else {
      reinterpret_cast<sockaddr_in*>(&a)->sin_port = port;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0) return 0;
    if (errno != EADDRINUSE) return -1;
  }
  errno = EADDRINUSE;
  return -1;
}

int connectPrivileged(const sockaddr* to, socklen_t toLen, const sockaddr* from, socklen_t fromLen) {
  if (to == nullptr) {
    errno = EINVAL;
    return -1;
  }
  for (int attempt = 0; attempt < 32; ++attempt) {
    int fd = socket(to->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bindPrivilegedPort(fd, to->sa_family, from, fromLen) != 0) {
      int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
    if (connect(fd, to, toLen) == 0) return fd;
    int e = errno;
    close(fd);
    errno = e;
    if (e != EADDRNOTAVAIL && e != EADDRINUSE) return -1;
  }
  return -1;
}

char* ipv4Text(const void* addr, char* buf) {
  putIpv4(buf, addr);
  return buf;
}

MvStream* openStream(int fd) {
  if (fd < 0) return nullptr;
  MvStream* s = new MvStream(fd, NetRecordStream::SocketStream);
  s->setOwnsFd(1);
  return s;
}

MvStream* openAcceptedStream(int fd) {
  if (fd < 0) return nullptr;
  MvStream* s = AcceptedStream::reuse(fd);
  if (s == nullptr) s = new AcceptedStream(fd);
  s->setOwnsFd(1);
  return s;
}

MvStream* openDatagramStream(const char* data, int len) { return new DatagramStream(copyOf(data, len)); }

void closeStream(MvStream* s) {
  if (s != nullptr && AcceptedStream::keep(s)) return;
  delete s;
}

int writeHeader(MvStream& s, RouteFlag_t word, int version) {
  s.setRouteFlag(word);
  s.encode();
  unsigned int w = word;
  int v = version;
  return s.route(w) && s.route(v);
}

int readHeader(MvStream& s, RouteFlag_t* word, int* version) {
  s.decode();
  unsigned int w = 0;
  int v = -1;
  if (!s.route(w) || !s.route(v)) return 0;
  if (v < 0 || v > kMaxProtocolVersion) return 0;
  *word = w;
  s.setRouteFlag(w);
  s.setPeerVersion(v);
  if (version != nullptr) *version = v;
  return 1;
}

}  // namespace fwork
