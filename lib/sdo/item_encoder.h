// A buffered writer of an object's items, for encoders of objects that
// travel by the thousand (machines, their group instances and adapters).
// Each item is the bytes Context::route_item() writes (item number, kind,
// value); the plain words between items are those NetStream::route()
// writes. The bytes collect in a buffer of the writer's and go to the
// stream in one piece while the stream's buffer has room for them, instead
// of a few calls into the stream for every item.
//
// Where the stream's buffer has no room for the piece, the items go one by
// one, each as the item-by-item encoders write it, so that the stream
// sends the same bytes, and a failed write is logged for the same item and
// stops the object there, as route_item() and route_variable() log it.
// The writer writes no trace line: an encoder uses it only while the item
// trace (D_ROUTE) is off (see tracing()), and writes item by item
// otherwise. Encoding only; not thread-safe (one stream, one thread).
#ifndef MORV_LIB_SDO_ITEM_ENCODER_H
#define MORV_LIB_SDO_ITEM_ENCODER_H

#include <cstdint>
#include <cstring>

#include "lib/sdo/mv_specification.h"
#include "lib/sdo/mv_stream.h"
#include "lib/sdo/mv_type.h"
#include "lib/util/mvstring.h"
#include "lib/util/vector.h"

class Context;

class ItemEncoder {
 public:
  explicit ItemEncoder(MvStream& s) : s_(s) {}
  ItemEncoder(const ItemEncoder&) = delete;
  ItemEncoder& operator=(const ItemEncoder&) = delete;

  // Whether the item trace is on: then the encoders write item by item.
  static int tracing();

  // Item 'spec' of 'owner' (whose type_name() a failure line names).
  [[gnu::always_inline]] void item(const Context* owner, MV_Specification spec, int v) {
    if (!room(12)) return;
    put(static_cast<uint32_t>(spec));
    put(static_cast<uint32_t>(MV_IntegerType));
    put(static_cast<uint32_t>(v));
    endPiece(owner, spec, 0);
  }
  [[gnu::always_inline]] void item(const Context* owner, MV_Specification spec, int64_t v) {
    if (!room(16)) return;
    put(static_cast<uint32_t>(spec));
    put(static_cast<uint32_t>(MV_Integer64Type));
    put64(static_cast<uint64_t>(v));
    endPiece(owner, spec, 0);
  }
  [[gnu::always_inline]] void item(const Context* owner, MV_Specification spec, double v) {
    if (!room(16)) return;
    // An IEEE double, most significant byte first, as xdr_double writes it.
    uint64_t u;
    static_assert(sizeof u == sizeof v, "an IEEE double");
    memcpy(&u, &v, sizeof u);
    put(static_cast<uint32_t>(spec));
    put(static_cast<uint32_t>(MV_FloatType));
    put64(u);
    endPiece(owner, spec, 0);
  }
  [[gnu::always_inline]] void item(const Context* owner, MV_Specification spec, const string& v) {
    unsigned n = static_cast<unsigned>(v.length());
    if (!room(12 + ((n + 3) & ~3u))) {
      if (ok_) directText(owner, spec, v);
      return;
    }
    put(static_cast<uint32_t>(spec));
    put(static_cast<uint32_t>(MV_StringType));
    putText(v.c_str(), n);
    endPiece(owner, spec, longText(n));
  }
  // A text list: the members' kind, their count, each text.
  void item(const Context* owner, MV_Specification spec, const Vector<string>& v);

  // Plain words and texts (no item number), as NetStream::route() writes
  // them; a failure of one is not logged of its own (only for the object
  // it is inside, if any).
  [[gnu::always_inline]] void word(uint32_t w) {
    if (!room(4)) return;
    put(w);
    endPiece(nullptr, MV_Specification(0), 0);
  }
  [[gnu::always_inline]] void word64(uint64_t w) {
    if (!room(8)) return;
    put64(w);
    endPiece(nullptr, MV_Specification(0), 0);
  }
  void text(const string& v);

  // An object written as item 'spec' of its holder, as route_variable()
  // writes the object fetch() gives: the item number and the object's kind
  // 'kind' (the missing-element kind for none), then its items, then
  // endObject(). A failure inside it is logged for the object's item too,
  // naming 'where' (the holder's encoder). Objects do not nest.
  void beginObject(MV_Specification spec, int kind, const char* where) {
    outer_spec_ = spec;
    outer_where_ = where;
    in_object_ = 1;
    word(static_cast<uint32_t>(spec));
    word(static_cast<uint32_t>(kind));
  }
  // 'end_tag': the object's end tag (none after a missing element).
  void endObject(int end_tag) {
    if (end_tag) word(static_cast<uint32_t>(MV_VarEndOfObject));
    in_object_ = 0;
  }

  // The name a failure line gives as where an item failed, instead of its
  // owner's type_name(): the encoder the items stand in for, when that
  // one named another (null: the owner's).
  void itemsNamedBy(const char* where) { items_where_ = where; }

  // Writes what is held, so that the caller may write to the stream
  // itself; 1 when every byte written so far went to the stream. After a
  // failure nothing more is written.
  int finish() {
    if (at_ != buf_) flush();
    return ok_;
  }

 private:
  enum { kBytes = 2048, kPieces = 256 };
  // A piece: one item, word or text, the unit the writes of the
  // item-by-item encoders are made of.
  struct Piece {
    uint32_t end;      // offset past its bytes
    int spec;          // the item (for a failure line)
    const Context* owner;  // null: a plain word or text
    uint8_t eager;     // its last write ends with the text's own bytes
    uint8_t inner;     // inside an object: a failure logs the object too
  };

  // Room for 'n' more bytes and a piece; false when the bytes cannot be
  // held at all (more than the buffer) or after a failure.
  [[gnu::always_inline]] bool room(unsigned n) {
    if (static_cast<size_t>(buf_ + kBytes - at_) >= n && piece_ != pieces_at_ + kPieces) return ok_ != 0;
    if (at_ != buf_) flush();
    return ok_ != 0 && n <= kBytes;
  }
  [[gnu::always_inline]] void put(uint32_t w) {
    unsigned char* p = at_;
    p[0] = static_cast<unsigned char>(w >> 24);
    p[1] = static_cast<unsigned char>(w >> 16);
    p[2] = static_cast<unsigned char>(w >> 8);
    p[3] = static_cast<unsigned char>(w);
    at_ = p + 4;
  }
  [[gnu::always_inline]] void put64(uint64_t u) {
    put(static_cast<uint32_t>(u >> 32));
    put(static_cast<uint32_t>(u));
  }
  // Length, bytes, zeros to a multiple of 4; the caller made room.
  [[gnu::always_inline]] void putText(const char* p, unsigned n) {
    put(n);
    unsigned char* at = at_;
    // The last word first: the padding zeros, then the bytes over them.
    if (n > 0) memset(at + ((n - 1) & ~3u), 0, 4);
    memcpy(at, p, n);
    at_ = at + ((n + 3) & ~3u);
  }
  [[gnu::always_inline]] void endPiece(const Context* owner, MV_Specification spec, int eager) {
    Piece& p = *piece_++;
    p.end = static_cast<uint32_t>(at_ - buf_);
    p.spec = static_cast<int>(spec);
    p.owner = owner;
    p.eager = static_cast<uint8_t>(eager);
    p.inner = static_cast<uint8_t>(in_object_);
  }
  // A text the stream writes through the handle's byte writes, whose last
  // write ends with the text's own bytes (NetStream::route(string&)).
  static int longText(unsigned n);
  // Writes the held pieces: at once when the stream's buffer has room,
  // else one by one.
  void flush();
  // A text item too long to hold, written straight to the stream.
  void directText(const Context* owner, MV_Specification spec, const string& v);
  // The failure lines of a piece.
  void failed(int spec, const Context* owner, int inner);

  MvStream& s_;
  unsigned char* at_ = buf_;     // where the next byte goes
  Piece* piece_ = pieces_at_;    // the next piece
  int ok_ = 1;
  int in_object_ = 0;
  MV_Specification outer_spec_ = MV_Specification(0);
  const char* outer_where_ = "";
  const char* items_where_ = nullptr;
  Piece pieces_at_[kPieces];
  unsigned char buf_[kBytes];
};

#endif  // MORV_LIB_SDO_ITEM_ENCODER_H
