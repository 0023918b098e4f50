// The memory streams each thread keeps (ThreadMemoryStream, mv_stream.h).
#include <memory>

#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"

namespace {

struct Kept {
  std::unique_ptr<MvStream> stream;
  bool busy = false;
};

// One of each direction per thread, freed with the thread.
thread_local Kept kept_decoder;
thread_local Kept kept_encoder;
// The datum of a kept encoder: never written, its bytes are taken.
thread_local datum encoder_buffer{};

}  // namespace

ThreadMemoryStream::ThreadMemoryStream(datum& buffer, xdr_op direction)
    : stream_(nullptr), shared_(false), direction_(direction) {
  Kept& k = direction == XDR_DECODE ? kept_decoder : kept_encoder;
  if (k.busy) {
    stream_ = new MvStream(buffer, direction);
    return;
  }
  if (k.stream && direction == XDR_ENCODE && !k.stream->encodeAnew()) k.stream.reset();
  if (k.stream) {
    if (direction == XDR_DECODE) k.stream->decodeAnew(buffer);
    k.stream->setRouteFlag(0);
    k.stream->setSecurityMethod(0);
    k.stream->setIdleState(0);
  } else {
    k.stream.reset(new MvStream(direction == XDR_DECODE ? buffer : encoder_buffer, direction));
  }
  k.busy = true;
  shared_ = true;
  stream_ = k.stream.get();
}

ThreadMemoryStream::~ThreadMemoryStream() {
  if (!shared_) {
    delete stream_;
    return;
  }
  Kept& k = direction_ == XDR_DECODE ? kept_decoder : kept_encoder;
  k.busy = false;
  // A decoder lets its buffer go now, while the buffer is still valid.
  bool keep = direction_ == XDR_DECODE ? k.stream->endDecoding() != 0 : all_taken_;
  if (!keep) k.stream.reset();
}
