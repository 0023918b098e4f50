#include "platform/mvrapi/fwork/fwork_stream.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"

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

datum* copyOf(const char* data, int len) {
  datum* d = new datum;
  d->dsize = len > 0 ? len : 0;
  d->dptr = malloc(d->dsize > 0 ? d->dsize : 1);
  if (d->dsize > 0) std::memcpy(d->dptr, data, d->dsize);
  return d;
}

}  // namespace

MvStream* openStream(int fd) {
  if (fd < 0) return nullptr;
  MvStream* s = new MvStream(fd, NetRecordStream::SocketStream);
  s->setOwnsFd(1);
  return s;
}

MvStream* openDatagramStream(const char* data, int len) { return new DatagramStream(copyOf(data, len)); }

void closeStream(MvStream* s) { delete s; }

int writeHeader(MvStream& s, RouteFlag_t word) {
  s.setRouteFlag(word);
  s.encode();
  unsigned int w = word;
  return s.route(w);
}

int readHeader(MvStream& s, RouteFlag_t* word) {
  s.decode();
  unsigned int w = 0;
  if (!s.route(w)) return 0;
  *word = w;
  s.setRouteFlag(w);
  return 1;
}

}  // namespace fwork
