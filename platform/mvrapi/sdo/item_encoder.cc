// The buffered item writer's pieces that are not on every item's way: text
// lists, texts too long to hold, and the writes of held pieces where the
// stream's buffer has no room for all of them.
#include "lib/sdo/item_encoder.h"

#include "lib/sdo/context.h"
#include "lib/sdo/net_stream.h"
#include "lib/util/dprintf.h"

namespace {

// NetStream::route(string&) writes a text from this length on through the
// handle's byte writes (shorter ones in place when the buffer has room).
const unsigned kShortText = 256;

unsigned paddedText(unsigned n) { return 4 + ((n + 3) & ~3u); }

}  // namespace

int ItemEncoder::tracing() { return dprintf_flag_is_set(D_ROUTE); }

int ItemEncoder::longText(unsigned n) { return n >= kShortText ? 1 : 0; }

void ItemEncoder::item(const Context* owner, MV_Specification spec, const Vector<string>& v) {
  if (!ok_) return;
  const int count = v.size();
  if (static_cast<unsigned>(count) > MV_MAX_ARRAY_COUNT) {
    // Refused whole, as route_item() refuses it: nothing of it is written.
    finish();
    if (!ok_) return;
    failed(static_cast<int>(spec), owner, in_object_);
    ok_ = 0;
    return;
  }
  unsigned total = 16;
  for (int i = 0; i < count && total <= kBytes; ++i) total += paddedText(static_cast<unsigned>(v[i].length()));
  if (room(total)) {
    put(static_cast<uint32_t>(spec));
    put(static_cast<uint32_t>(MV_ArrayType));
    put(static_cast<uint32_t>(MV_StringType));
    put(static_cast<uint32_t>(count));
    for (int i = 0; i < count; ++i) putText(v[i].c_str(), static_cast<unsigned>(v[i].length()));
    endPiece(owner, spec, count > 0 ? longText(static_cast<unsigned>(v[count - 1].length())) : 0);
    return;
  }
  if (!ok_) return;
  // Too long to hold: the writes of route_item(), straight to the stream.
  int tag = spec, kind = MV_ArrayType, member = MV_StringType;
  unsigned n = static_cast<unsigned>(count);
  int rc = s_.route(tag) && s_.route(kind) && s_.route(member) && s_.route(n);
  for (int i = 0; rc && i < count; ++i) rc = s_.route(const_cast<string&>(v[i]));
  if (!rc) {
    failed(static_cast<int>(spec), owner, in_object_);
    ok_ = 0;
  }
}

void ItemEncoder::text(const string& v) {
  unsigned n = static_cast<unsigned>(v.length());
  if (room(paddedText(n))) {
    putText(v.c_str(), n);
    endPiece(nullptr, MV_Specification(0), longText(n));
    return;
  }
  if (!ok_) return;
  if (!s_.route(const_cast<string&>(v))) {
    failed(0, nullptr, in_object_);
    ok_ = 0;
  }
}

void ItemEncoder::directText(const Context* owner, MV_Specification spec, const string& v) {
  int tag = spec, kind = MV_StringType;
  if (!(s_.route(tag) && s_.route(kind) && s_.route(const_cast<string&>(v)))) {
    failed(static_cast<int>(spec), owner, in_object_);
    ok_ = 0;
  }
}

void ItemEncoder::flush() {
  const unsigned n = static_cast<unsigned>(at_ - buf_), pieces = static_cast<unsigned>(piece_ - pieces_at_);
  at_ = buf_;
  piece_ = pieces_at_;
  if (!ok_ || n == 0) return;
  // In place when the handle's buffer has room; only its end can then be
  // the buffer's end. A last piece that ends with a long text's bytes goes
  // through the byte writes, which send a buffer it fills at once.
  const Piece& last = pieces_at_[pieces - 1];
  const unsigned before_last = pieces > 1 ? pieces_at_[pieces - 2].end : 0;
  const unsigned in_place = last.eager ? before_last : n;
  int32_t* p = nullptr;
  if (s_.isEncoding()) p = in_place == 0 ? reinterpret_cast<int32_t*>(buf_) : xdr_inline(s_.xdrs(), static_cast<int>(in_place));
  if (p != nullptr) {
    if (in_place > 0) memcpy(p, buf_, in_place);
    if (in_place == n) return;
    if (!s_.putBytes(reinterpret_cast<const char*>(buf_) + in_place, n - in_place)) {
      failed(last.spec, last.owner, last.inner);
      ok_ = 0;
    }
    return;
  }
  // Piece by piece. A piece whose last write was a word ends with a word
  // write (a buffer it fills is sent when the next bytes come); one that
  // ends with a long text's bytes ends with the byte writes (a buffer it
  // fills is sent at once): a failed send is then met by the same item as
  // when the items are written one by one.
  unsigned from = 0;
  for (unsigned i = 0; i < pieces; ++i) {
    const Piece& piece = pieces_at_[i];
    const char* at = reinterpret_cast<const char*>(buf_) + from;
    const unsigned len = piece.end - from;
    int rc;
    if (piece.eager) {
      rc = s_.putBytes(at, len);
    } else {
      const unsigned char* last = buf_ + piece.end - 4;
      int w = static_cast<int>((static_cast<uint32_t>(last[0]) << 24) | (static_cast<uint32_t>(last[1]) << 16) |
                               (static_cast<uint32_t>(last[2]) << 8) | last[3]);
      rc = (len == 4 || s_.putBytes(at, len - 4)) && s_.route(w);
    }
    if (!rc) {
      failed(piece.spec, piece.owner, piece.inner);
      ok_ = 0;
      return;
    }
    from = piece.end;
  }
}

void ItemEncoder::failed(int spec, const Context* owner, int inner) {
  if (owner != nullptr)
    dprintfx(D_ALWAYS | D_ROUTE_FAILURE | D_CATALOG, 33, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
             dprintf_command(), specification_name(spec), static_cast<long>(spec),
             items_where_ != nullptr ? items_where_ : owner->type_name());
  if (inner)
    dprintfx(D_ALWAYS | D_ROUTE_FAILURE | D_CATALOG, 33, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
             dprintf_command(), specification_name(outer_spec_), static_cast<long>(outer_spec_), outer_where_);
}
