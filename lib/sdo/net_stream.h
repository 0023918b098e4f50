// The base of the system's XDR streams: one XDR handle and the item
// operations every message is made of. Each route() call writes the item
// when the handle is encoding and reads it when decoding, so one function
// serves both directions. Reads are bounded (lengths and counts below) and
// a failed read leaves the caller's variable valid. Not thread-safe: one
// stream belongs to one transaction at a time.
#ifndef MORV_LIB_SDO_NET_STREAM_H
#define MORV_LIB_SDO_NET_STREAM_H

#include <rpc/rpc.h>

#include <cstdint>
#include <cstddef>
#include <cstring>

#include "lib/sdo/mv_type.h"
#include "lib/thread/sync_event.h"

class string;
struct datum;

// Largest item a decoder accepts; anything longer fails the read.
enum : unsigned {
  MV_MAX_STRING_LENGTH = 4u << 20,   // text items, bytes
  MV_MAX_DATUM_LENGTH = 64u << 20,   // raw buffers, bytes
  MV_MAX_ARRAY_COUNT = 1u << 20,     // members of a list or vector
};

class NetStream : public SynchronizationEvent {
 public:
  NetStream() : stream(nullptr) {}
  ~NetStream() override {}
  NetStream(const NetStream&) = delete;
  NetStream& operator=(const NetStream&) = delete;

  void post_ready() override {}
  virtual int get_fd() { return -1; }

  // The record handle. While decoding, the stream may hold bytes the handle
  // has already given it (see the read window below): read through the
  // stream's own operations, never straight from the handle.
  XDR* xdrs() const { return stream; }
  // Direction of the following items. The read window is put aside while
  // encoding and taken up again for the next read.
  void encode() {
    if (stream == nullptr) return;
    if (stream->x_op == XDR_DECODE) parkWindow();
    stream->x_op = XDR_ENCODE;
  }
  void decode() {
    if (stream == nullptr) return;
    if (stream->x_op != XDR_DECODE) unparkWindow();
    stream->x_op = XDR_DECODE;
  }
  int isEncoding() const { return stream != nullptr && stream->x_op == XDR_ENCODE; }
  int isDecoding() const { return stream != nullptr && stream->x_op == XDR_DECODE; }

  // Plain XDR items; non-zero on success. A read whose bytes the read
  // window holds is done here; any other goes through the handle.
  int route(int& v) {
    if (win_end - win_next >= 4) {
      v = static_cast<int>(word(win_next));
      win_next += 4;
      return 1;
    }
    return route_slow(v);
  }
  int route(unsigned int& v) {
    if (win_end - win_next >= 4) {
      v = word(win_next);
      win_next += 4;
      return 1;
    }
    return route_slow(v);
  }
  int route(int64_t& v) {
    if (win_end - win_next >= 8) {
      v = static_cast<int64_t>((static_cast<uint64_t>(word(win_next)) << 32) | word(win_next + 4));
      win_next += 8;
      return 1;
    }
    return route_slow(v);
  }
  int route(double& v);
  // A counted text: length, bytes, padding to 4. Decoding refuses a text
  // longer than MV_MAX_STRING_LENGTH or one holding a NUL byte.
  int route(string& s);
  // The same text form for a plain C text. Decoding replaces 'p' with a new
  // text from malloc (the caller frees it; a previous text is freed first);
  // encoding a null pointer writes the empty text.
  int route(char*& p);
  // Decoding: the bytes the read window holds (the rest of the fragment in
  // the handle's buffer; none when the window is empty), for a reader that
  // looks at an item whole before it reads it, and steps past the 'n' of
  // them it has looked at and needs no read of (n <= windowSize()).
  const unsigned char* windowData() const { return win_next; }
  size_t windowSize() const { return windowBytes(); }
  void stepWindow(size_t n) { win_next += n; }
  // A counted byte buffer: length, bytes, padding to 4. Decoding replaces
  // the datum's pointer with new memory from malloc (the caller frees it)
  // and refuses more than MV_MAX_DATUM_LENGTH bytes or a negative size.
  int route(datum& d);
  int route(datum* d) { return d != nullptr && route(*d); }
  // Decoding: the 'n' bytes of a fixed-size opaque item, and its padding to
  // 4, into 'out'. 0 on failure (or when not decoding).
  int readOpaque(void* out, unsigned n);
  // Decoding: read past a counted text or byte buffer as route() reads it
  // (the same bounds, the same refusals and messages) without keeping it.
  // 0 on failure (or when not decoding).
  int skipText();
  int skipDatum();
  // Decoding: reads past the items that come next, each an item number,
  // its kind and a plain value (a number, a short text, a byte buffer),
  // while 'unkept(item)' says the reader keeps none of them and the read
  // window holds each whole. Stops before the first other item (one kept,
  // the end mark if 'unkept' keeps it, an object, a list, a text with a NUL
  // byte, one past the window), which the reader then reads as it reads
  // any item: what is read past is what reading each item and dropping it
  // would read, without a call per item.
  template <class Unkept>
  void skipItems(Unkept unkept) {
    for (;;) {
      const unsigned char* p = win_next;
      size_t have = static_cast<size_t>(win_end - p);
      if (have < 12) return;
      int spec = static_cast<int>(word(p));
      if (spec < 0 || !unkept(spec)) return;
      // The kinds most common first: tests a branch predicts, not a jump.
      const uint32_t kind = word(p + 4);
      size_t n;
      if (kind == MV_IntegerType) {
        n = 12;
      } else if (kind == MV_StringType || kind == MV_DatumType) {
        uint32_t len = word(p + 8);
        if (len > kSkipTextLimit) return;
        n = 12 + ((len + 3u) & ~3u);
        if (have < n) return;
        if (kind == MV_StringType && hasNul(p + 12, len)) return;
      } else if (kind == MV_Integer64Type || kind == MV_FloatType) {
        n = 16;
      } else {
        return;
      }
      if (have < n) return;
      win_next = p + n;
    }
  }

  // Writes 'n' bytes as they are into the record being written: bytes that
  // another stream encoded (NetRecordStream::takeRecordBytes). Encoding
  // only; non-zero on success.
  int putBytes(const char* p, unsigned n);

  // Ends the record being written; 'sendnow' flushes it to the descriptor.
  // Logs the stream at D_STREAM. Returns the XDR result.
  bool_t endofrecord(bool_t sendnow);
  // Skips what is left of the record being read, so that the next read
  // starts a new record. Logs at D_STREAM first. Returns the XDR result.
  bool_t skiprecord();

 protected:
  // Reads 'n' bytes of an opaque item (and its padding) into a buffer
  // grown as they arrive, so a huge announced length costs nothing until
  // the bytes are really there. 'out' receives malloc memory of n + 1
  // bytes (NUL-terminated) that the caller frees. 0 on failure.
  int read_opaque(unsigned n, char*& out);
  // A counted text: bounded, without NUL bytes; malloc memory the caller
  // frees. 0 on failure.
  int read_text(char*& out);
  // The same, once the length 'n' has been read.
  int read_text_body(unsigned n, char*& out);

  // The read window: bytes of the current record fragment that the handle's
  // input buffer holds, taken from the handle (through its inline access,
  // which reads nothing from the descriptor) and not yet read. Reading
  // them costs a bounds test, not a call into the handle; a read that needs
  // more than the window holds takes the window's bytes and the rest
  // through the handle, which crosses fragment marks and refills its
  // buffer as it always did. So the bytes read, and where a malformed or
  // truncated record fails, are those of reading from the handle alone.
  // The window is empty whenever the handle's buffer may change under it:
  // every record skip and reset drops it (dropWindow), and while encoding
  // it is put aside.
  void dropWindow() { win_next = win_end = park_next = park_end = nullptr; }
  // The largest window the handle's input buffer can give (its size).
  void setWindowLimit(unsigned n) { win_limit = n; }
  // Reads 'n' bytes, the window's first, then the handle's. 0 on failure.
  int takeBytes(char* out, unsigned n);
  // Takes into the window what the handle's buffer holds of the current
  // fragment; 1 when the window then holds some bytes.
  int fillWindow();
  size_t windowBytes() const { return static_cast<size_t>(win_end - win_next); }
  // The bytes of a short text (n below kShortText) whose length was read:
  // in place in the window, or copied with their padding into 'small'
  // (kShortText + 4 bytes). nullptr when they cannot be read or hold a NUL
  // byte (refused in the name of 'fn').
  const char* shortTextBody(unsigned n, char* small, const char* fn);

  XDR* stream;  // owned by the subclass that created it

 private:
  // A big-endian word (one load on any host).
  static uint32_t word(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
  }
  void parkWindow() {
    park_next = win_next;
    park_end = win_end;
    win_next = win_end = nullptr;
  }
  void unparkWindow() {
    win_next = park_next;
    win_end = park_end;
    park_next = park_end = nullptr;
  }
  // Whether the 'n' bytes at 'p' hold a NUL (short texts without a call:
  // eight bytes at a time, then the last few one by one).
  static bool hasNul(const unsigned char* p, uint32_t n) {
    if (n > 32) return memchr(p, '\0', n) != nullptr;
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      memcpy(&w, p + i, 8);
      if (((w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull) != 0) return true;
    }
    for (; i < n; ++i)
      if (p[i] == 0) return true;
    return false;
  }
  // The longest text or buffer skipItems reads past itself.
  static const uint32_t kSkipTextLimit = 4096;
  int route_slow(int& v);
  int route_slow(unsigned int& v);
  int route_slow(int64_t& v);

  const unsigned char* win_next = nullptr;
  const unsigned char* win_end = nullptr;
  const unsigned char* park_next = nullptr;  // the window put aside while encoding
  const unsigned char* park_end = nullptr;
  unsigned win_limit = 1u << 24;
};

#endif  // MORV_LIB_SDO_NET_STREAM_H
