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

  XDR* xdrs() const { return stream; }
  // Direction of the following items.
  void encode() { if (stream) stream->x_op = XDR_ENCODE; }
  void decode() { if (stream) stream->x_op = XDR_DECODE; }
  int isEncoding() const { return stream != nullptr && stream->x_op == XDR_ENCODE; }
  int isDecoding() const { return stream != nullptr && stream->x_op == XDR_DECODE; }

  // Plain XDR items; non-zero on success.
  int route(int& v);
  int route(unsigned int& v);
  int route(int64_t& v);
  int route(double& v);
  // A counted text: length, bytes, padding to 4. Decoding refuses a text
  // longer than MV_MAX_STRING_LENGTH or one holding a NUL byte.
  int route(string& s);
  // The same text form for a plain C text. Decoding replaces 'p' with a new
  // text from malloc (the caller frees it; a previous text is freed first);
  // encoding a null pointer writes the empty text.
  int route(char*& p);
  // A counted byte buffer: length, bytes, padding to 4. Decoding replaces
  // the datum's pointer with new memory from malloc (the caller frees it)
  // and refuses more than MV_MAX_DATUM_LENGTH bytes or a negative size.
  int route(datum& d);
  int route(datum* d) { return d != nullptr && route(*d); }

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

  XDR* stream;  // owned by the subclass that created it
};

#endif  // MORV_LIB_SDO_NET_STREAM_H
