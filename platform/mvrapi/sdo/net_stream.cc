// Item operations of NetStream: plain XDR items, counted texts and byte
// buffers read in bounded pieces, and the record marks.
#include "lib/sdo/net_stream.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "lib/util/datum.h"
#include "lib/util/dprintf.h"
#include "lib/util/mvstring.h"

namespace {
// Bytes read per piece of a long opaque item: a multiple of 4, so only the
// last piece carries the XDR padding.
const unsigned kPiece = 64u << 10;
// Texts shorter than this are read into a buffer on the stack.
const unsigned kShortText = 256;
}  // namespace

int NetStream::fillWindow() {
  win_next = win_end = nullptr;
  if (stream == nullptr || stream->x_op != XDR_DECODE) return 0;
  // The handle's inline access gives 'len' bytes only while its buffer
  // holds that many of the current fragment, and reads nothing: taking
  // the largest pieces it gives, halving, takes all it holds, in order.
  // One byte first: a handle that holds none (every record's start, before
  // its first read) answers one call instead of one for every size.
  int32_t* first = XDR_INLINE(stream, 1);
  if (first == nullptr) return 0;
  const unsigned char* start = reinterpret_cast<const unsigned char*>(first);
  unsigned got = 1;
  unsigned piece = win_limit > 1 ? 1 : 0;
  while (piece > 0 && piece <= (win_limit - 1) / 2) piece <<= 1;
  for (; piece > 0; piece >>= 1) {
    int32_t* p = XDR_INLINE(stream, piece);
    if (p == nullptr) continue;
    got += piece;
  }
  win_next = start;
  win_end = start + got;
  return 1;
}

int NetStream::takeBytes(char* out, unsigned n) {
  for (;;) {
    size_t have = windowBytes();
    size_t k = have < n ? have : n;
    if (k > 0) {
      memcpy(out, win_next, k);
      win_next += k;
      out += k;
      n -= static_cast<unsigned>(k);
    }
    if (n == 0) return 1;
    // The window is spent; what follows is in the handle.
    if (fillWindow()) continue;
    if (stream == nullptr || stream->x_op != XDR_DECODE || !XDR_GETBYTES(stream, out, n)) return 0;
    fillWindow();
    return 1;
  }
}

int NetStream::readOpaque(void* out, unsigned n) {
  if (stream == nullptr || stream->x_op != XDR_DECODE) return 0;
  if (n > 0 && !takeBytes(static_cast<char*>(out), n)) return 0;
  unsigned pad = (BYTES_PER_XDR_UNIT - n % BYTES_PER_XDR_UNIT) % BYTES_PER_XDR_UNIT;
  char crud[BYTES_PER_XDR_UNIT];
  return pad == 0 || takeBytes(crud, pad);
}

// Integers are most of every record: while the handle's buffer holds the
// word, it is moved in place; otherwise the handle's own call fills or
// drains the buffer. Decoding reads through the window.
int NetStream::route_slow(int& v) {
  if (stream == nullptr) return 0;
  if (stream->x_op == XDR_DECODE) {
    unsigned char b[4];
    if (!takeBytes(reinterpret_cast<char*>(b), 4)) return 0;
    v = static_cast<int>(word(b));
    return 1;
  }
  if (stream->x_op == XDR_ENCODE) {
    if (int32_t* p = XDR_INLINE(stream, BYTES_PER_XDR_UNIT)) {
      IXDR_PUT_INT32(p, v);
      return 1;
    }
  }
  return xdr_int(stream, &v);
}

int NetStream::route_slow(unsigned int& v) {
  if (stream == nullptr) return 0;
  if (stream->x_op == XDR_DECODE) {
    unsigned char b[4];
    if (!takeBytes(reinterpret_cast<char*>(b), 4)) return 0;
    v = word(b);
    return 1;
  }
  if (stream->x_op == XDR_ENCODE) {
    if (int32_t* p = XDR_INLINE(stream, BYTES_PER_XDR_UNIT)) {
      IXDR_PUT_U_INT32(p, v);
      return 1;
    }
  }
  return xdr_u_int(stream, &v);
}

// The two words, high first, as xdr_int64_t moves them.
int NetStream::route_slow(int64_t& v) {
  if (stream == nullptr) return 0;
  if (stream->x_op == XDR_DECODE) {
    unsigned char b[8];
    if (!takeBytes(reinterpret_cast<char*>(b), 8)) return 0;
    v = static_cast<int64_t>((static_cast<uint64_t>(word(b)) << 32) | word(b + 4));
    return 1;
  }
  if (stream->x_op == XDR_ENCODE) {
    if (int32_t* p = XDR_INLINE(stream, 2 * BYTES_PER_XDR_UNIT)) {
      uint64_t u = static_cast<uint64_t>(v);
      IXDR_PUT_U_INT32(p, static_cast<uint32_t>(u >> 32));
      IXDR_PUT_U_INT32(p, static_cast<uint32_t>(u));
      return 1;
    }
  }
  return xdr_int64_t(stream, &v);
}

// An IEEE double, most significant byte first, as xdr_double moves it.
int NetStream::route(double& v) {
  if (stream == nullptr) return 0;
  if (stream->x_op == XDR_DECODE) {
    unsigned char b[8];
    if (!takeBytes(reinterpret_cast<char*>(b), 8)) return 0;
    uint64_t u = (static_cast<uint64_t>(word(b)) << 32) | word(b + 4);
    static_assert(sizeof u == sizeof v, "an IEEE double");
    memcpy(&v, &u, sizeof v);
    return 1;
  }
  return xdr_double(stream, &v);
}

int NetStream::read_opaque(unsigned n, char*& out) {
  out = nullptr;
  unsigned have = 0;
  unsigned cap = n < kPiece ? n : kPiece;
  char* buf = static_cast<char*>(malloc(cap + 1));
  if (buf == nullptr) return 0;
  while (have < n) {
    unsigned piece = n - have < kPiece ? n - have : kPiece;
    if (have + piece > cap) {
      unsigned ncap = cap * 2 > have + piece ? cap * 2 : have + piece;
      if (ncap > n) ncap = n;
      char* nbuf = static_cast<char*>(realloc(buf, ncap + 1));
      if (nbuf == nullptr) {
        free(buf);
        return 0;
      }
      buf = nbuf;
      cap = ncap;
    }
    if (!takeBytes(buf + have, piece)) {
      free(buf);
      return 0;
    }
    have += piece;
  }
  // The padding to 4 after the last piece.
  unsigned pad = (BYTES_PER_XDR_UNIT - n % BYTES_PER_XDR_UNIT) % BYTES_PER_XDR_UNIT;
  char crud[BYTES_PER_XDR_UNIT];
  if (pad > 0 && !takeBytes(crud, pad)) {
    free(buf);
    return 0;
  }
  buf[n] = '\0';
  out = buf;
  return 1;
}

// Reads one counted text: bounded, without NUL bytes. 'out' gets a
// malloc'd, NUL-terminated copy the caller frees; 0 on failure.
int NetStream::read_text(char*& out) {
  unsigned n = 0;
  if (!route(n)) return 0;
  return read_text_body(n, out);
}

int NetStream::read_text_body(unsigned n, char*& out) {
  if (n > MV_MAX_STRING_LENGTH) {
    dprintfx(D_ALWAYS, "%s: text of %u bytes refused (limit %u).\n", __PRETTY_FUNCTION__, n,
             static_cast<unsigned>(MV_MAX_STRING_LENGTH));
    return 0;
  }
  char* buf = nullptr;
  if (!read_opaque(n, buf)) return 0;
  if (memchr(buf, '\0', n) != nullptr) {
    dprintfx(D_ALWAYS, "%s: text with a NUL byte refused.\n", __PRETTY_FUNCTION__);
    free(buf);
    return 0;
  }
  out = buf;
  return 1;
}

// The functions whose refusals a skip reports as its own.
const char kRouteText[] = "int NetStream::route(string&)";
const char kRouteDatum[] = "int NetStream::route(datum&)";

const char* NetStream::shortTextBody(unsigned n, char* small, const char* fn) {
  unsigned padded = (n + BYTES_PER_XDR_UNIT - 1) & ~(BYTES_PER_XDR_UNIT - 1u);
  const char* at;
  if (windowBytes() >= padded) {
    at = reinterpret_cast<const char*>(win_next);
    win_next += padded;
  } else {
    if (!takeBytes(small, padded)) return nullptr;
    at = small;
  }
  if (memchr(at, '\0', n) != nullptr) {
    dprintfx(D_ALWAYS, "%s: text with a NUL byte refused.\n", fn);
    return nullptr;
  }
  return at;
}

int NetStream::route(string& s) {
  if (stream == nullptr) return 0;
  if (stream->x_op == XDR_ENCODE) {
    unsigned n = static_cast<unsigned>(s.length());
    // A short text goes in place, length, bytes and zero padding, while
    // the handle's buffer has room for all of it.
    if (n < kShortText) {
      unsigned padded = (n + BYTES_PER_XDR_UNIT - 1) & ~(BYTES_PER_XDR_UNIT - 1u);
      if (int32_t* p = XDR_INLINE(stream, static_cast<int>(BYTES_PER_XDR_UNIT + padded))) {
        IXDR_PUT_U_INT32(p, n);
        char* at = reinterpret_cast<char*>(p);
        if (n > 0) memcpy(at, s.c_str(), n);
        memset(at + n, 0, padded - n);
        return 1;
      }
    }
    if (!xdr_u_int(stream, &n)) return 0;
    return n == 0 || xdr_opaque(stream, const_cast<char*>(s.c_str()), n);
  }
  if (stream->x_op != XDR_DECODE) return 1;
  // Most texts are short: those are read from the window in place, or on
  // the stack, without a buffer from the heap that is copied and freed.
  unsigned n = 0;
  if (!route(n)) return 0;
  if (n == 0) {
    s.clear();
    return 1;
  }
  if (n < kShortText) {
    char small[kShortText + BYTES_PER_XDR_UNIT];
    const char* at = shortTextBody(n, small, kRouteText);
    if (at == nullptr) return 0;
    // Made n long (the length known, no search for the end), then filled.
    s.resize(static_cast<int>(n));
    memcpy(static_cast<char*>(s), at, n);
    return 1;
  }
  char* buf = nullptr;
  if (!read_text_body(n, buf)) return 0;
  s = buf;
  free(buf);
  return 1;
}


int NetStream::skipText() {
  if (stream == nullptr || stream->x_op != XDR_DECODE) return 0;
  unsigned n = 0;
  if (!route(n)) return 0;
  if (n == 0) return 1;
  if (n < kShortText) {
    char small[kShortText + BYTES_PER_XDR_UNIT];
    return shortTextBody(n, small, kRouteText) != nullptr;
  }
  char* buf = nullptr;
  if (!read_text_body(n, buf)) return 0;
  free(buf);
  return 1;
}

int NetStream::skipDatum() {
  if (stream == nullptr || stream->x_op != XDR_DECODE) return 0;
  unsigned n = 0;
  if (!route(n)) return 0;
  if (n > MV_MAX_DATUM_LENGTH) {
    dprintfx(D_ALWAYS, "%s: buffer of %u bytes refused (limit %u).\n", kRouteDatum, n,
             static_cast<unsigned>(MV_MAX_DATUM_LENGTH));
    return 0;
  }
  unsigned padded = (n + BYTES_PER_XDR_UNIT - 1) & ~(BYTES_PER_XDR_UNIT - 1u);
  if (windowBytes() >= padded) {
    win_next += padded;
    return 1;
  }
  char* buf = nullptr;
  if (!read_opaque(n, buf)) return 0;
  free(buf);
  return 1;
}

int NetStream::route(char*& p) {
  if (stream == nullptr) return 0;
  if (stream->x_op == XDR_ENCODE) {
    unsigned n = p == nullptr ? 0 : static_cast<unsigned>(strlen(p));
    if (!xdr_u_int(stream, &n)) return 0;
    return n == 0 || xdr_opaque(stream, p, n);
  }
  if (stream->x_op != XDR_DECODE) return 1;
  char* buf = nullptr;
  if (!read_text(buf)) return 0;
  free(p);
  p = buf;
  return 1;
}

int NetStream::route(datum& d) {
  if (stream == nullptr) return 0;
  if (stream->x_op == XDR_ENCODE) {
    if (d.dsize < 0 || (d.dsize > 0 && d.dptr == nullptr)) return 0;
    unsigned n = static_cast<unsigned>(d.dsize);
    if (!xdr_u_int(stream, &n)) return 0;
    return n == 0 || xdr_opaque(stream, static_cast<char*>(d.dptr), n);
  }
  if (stream->x_op != XDR_DECODE) return 1;
  unsigned n = 0;
  if (!route(n)) return 0;
  if (n > MV_MAX_DATUM_LENGTH) {
    dprintfx(D_ALWAYS, "%s: buffer of %u bytes refused (limit %u).\n", __PRETTY_FUNCTION__, n,
             static_cast<unsigned>(MV_MAX_DATUM_LENGTH));
    return 0;
  }
  char* buf = nullptr;
  if (!read_opaque(n, buf)) return 0;
  d.dptr = buf;
  d.dsize = static_cast<int>(n);
  return 1;
}

int NetStream::putBytes(const char* p, unsigned n) {
  if (stream == nullptr || stream->x_op != XDR_ENCODE) return 0;
  if (n == 0) return 1;
  if (p == nullptr || n > static_cast<unsigned>(INT_MAX)) return 0;
  return XDR_PUTBYTES(stream, const_cast<char*>(p), n);
}

bool_t NetStream::endofrecord(bool_t sendnow) {
  bool_t rc = stream != nullptr && xdrrec_endofrecord(stream, sendnow);
  dprintfx(D_STREAM, "%s, fd = %d.\n", __PRETTY_FUNCTION__, get_fd());
  return rc;
}

bool_t NetStream::skiprecord() {
  dprintfx(D_STREAM, "%s, fd = %d.\n", __PRETTY_FUNCTION__, get_fd());
  dropWindow();
  return stream != nullptr && xdrrec_skiprecord(stream);
}
