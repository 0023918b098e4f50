// An XDR record stream (RFC 5531 record marking) over a connected socket, a
// file, or a memory buffer. Every transaction travels as records on one;
// the writer ends each record with endofrecord(). A new stream stands at
// the start of its first record; a reader that is done with a record (read
// whole or not) calls skiprecord() to stand at the start of the next. The stream also carries the settings that
// context lists read and write, and the peer's protocol version. Not
// thread-safe.
#ifndef MORV_LIB_SDO_NET_RECORD_STREAM_H
#define MORV_LIB_SDO_NET_RECORD_STREAM_H

#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "lib/sdo/cred_trelvo.h"
#include "lib/sdo/net_stream.h"
#include "lib/sdo/protocol_versions.h"

// How a received list is merged into the receiver's list.
enum refresh_values { CLEAR_LIST = 0, UPDATE_OR_APPEND = 1, UPDATE_ONLY = 2 };
// Whether 'v' is one of the rules above (a value read from a stream).
inline int validRefreshRule(int v) { return v == CLEAR_LIST || v == UPDATE_OR_APPEND || v == UPDATE_ONLY; }

// The protocol version this build speaks.
enum { MV_PROTOCOL_VERSION = kProtocolVersion };

class NetRecordStream : public NetStream {
 public:
  // What the descriptor is. A file stream holds registry data: it starts
  // with refreshRoute UPDATE_OR_APPEND, routeListLocate 2, routeListOwner 2,
  // and its peer is always this build (lists use the current layout).
  enum StreamKind { SocketStream = 0, FileStream = 1 };

  // A stream without a descriptor: every read and write fails.
  NetRecordStream();
  // A stream over 'fd' (a connected socket or an open file), encoding, at a
  // record start. The stream does not close 'fd' unless setOwnsFd(1).
  NetRecordStream(int fd, StreamKind kind, int sendsize = send_block_size(),
                  int recvsize = recv_block_size());
  // A socket stream over 'fd', which the caller knows to be a socket (a
  // connection it accepted): the same, without asking the system what the
  // descriptor is.
  struct KnownSocket {};
  NetRecordStream(int fd, KnownSocket);
  // A stream over a memory buffer. Encoding (XDR_ENCODE): records are
  // collected in the stream and xdrbuf_flush() hands them to 'buffer' in
  // new malloc memory (the caller frees it). Decoding (XDR_DECODE): reads
  // the bytes of 'buffer', which must stay valid while the stream is used.
  // The other direction gets the smallest buffer (a stream is used the way
  // it was made).
  NetRecordStream(datum& buffer, xdr_op direction);
  ~NetRecordStream() override;

  int get_fd() override { return fd; }
  // Plain descriptor operations; -1 without a descriptor, otherwise the
  // system call's result.
  virtual int read(void* buf, int len);
  virtual int recvfrom(void* buf, int len);  // fills the stored peer address
  virtual int write(const void* buf, int len);
  virtual int send(const void* buf, int len);
  virtual int sendto(const void* buf, int len);  // to the stored peer address

  void setOwnsFd(int owns) { owns_fd = owns; }
  StreamKind kind() const { return stream_kind; }

  // Drops whatever is buffered in either direction and starts at a record
  // start again, e.g. after the file was repositioned.
  void resetRecords();
  // Repositions a file stream to offset 0 and resets the records; -1 when
  // the descriptor cannot seek.
  int rewind();
  // Gives the stream buffers of these sizes (each bounded as the block
  // sizes below are), so that a long reply goes out, or comes in, in fewer
  // system calls. Like resetRecords() it drops whatever is buffered: call
  // it between records, when nothing is waiting in either direction.
  void setBlockSizes(int sendsize, int recvsize);

  // Settings read by context lists (lib/sdo/context_list.h).
  refresh_values refreshRoute() const { return refresh_route; }
  void refreshRoute(refresh_values v) { refresh_route = v; }
  int routeListLocate() const { return route_list_locate; }
  void routeListLocate(int v) { route_list_locate = v; }
  int routeListOwner() const { return route_list_owner; }
  void routeListOwner(int v) { route_list_owner = v; }

  // The peer's protocol version, -1 while not known (a file stream's peer
  // is always MV_PROTOCOL_VERSION).
  int peerVersion() const { return stream_kind == FileStream ? MV_PROTOCOL_VERSION : peer_version; }
  void setPeerVersion(int v) { peer_version = v; }
  // The version both ends speak: the smaller of ours and the peer's; ours
  // while the peer's is not known.
  int getCommonVersion() const;

  // The identity the peer has proved, or null. The stream owns it;
  // setting another deletes the one held.
  CredTrelvo* getCred() const { return cred; }
  void setCred(CredTrelvo* c) {
    if (cred != c) delete cred;
    cred = c;
  }

  // Whether the peer has proved that a daemon of the system sent the
  // connection (doc/security.md): 1 yes, 0 no. Set by whoever accepted it.
  int peerIsDaemon() const { return peer_daemon; }
  void setPeerIsDaemon(int d) { peer_daemon = d; }

  const sockaddr_storage& peerAddress() const { return peer_addr; }
  socklen_t peerAddressLength() const { return peer_len; }
  void setPeerAddress(const sockaddr* a, socklen_t n);

  // Block sizes from MV_XDR_SEND_BLOCKSIZE and MV_XDR_RECV_BLOCKSIZE: an
  // unset or empty variable, one that is not a number, or a value below
  // 4096 gives 4096; a value above 16 MiB gives 16 MiB.
  static int send_block_size();
  static int recv_block_size();
  // Seconds a socket read waits for data before it fails; 0 waits forever.
  static int timeout_interval;
  // The same for this stream alone, in place of the process's; below 0
  // (as a new stream) it takes the process's. A caller sets its own wait
  // here rather than the process's, which other threads' streams read.
  void setWaitInterval(int seconds) { wait_interval = seconds; }
  int waitInterval() const { return wait_interval >= 0 ? wait_interval : timeout_interval; }

  // A point in time (fwork-style milliseconds of the steady clock, see
  // nowMillis below) after which every read and write of this socket
  // stream fails, however the bytes trickle in; 0 sets no limit. A server
  // sets it for the whole of one request, so a slow sender is dropped.
  void setDeadline(int64_t millis) { deadline_ms = millis; }
  int64_t deadline() const { return deadline_ms; }
  static int64_t nowMillis();

  // Record-bounded input, for a server's connection that waits for its
  // next request in an event loop: the stream reads the socket into a
  // buffer of its own and hands the record handle no byte past the end of
  // the record being read, so that between requests nothing of the next
  // request hides in the handle where a readiness test cannot see it.
  void setRecordBoundedInput(int on) { bounded_input = on; }
  // Ends the request being read without reading anything of the next one:
  // skips the rest of its record (under the deadline). 1 when the stream
  // then stands at a record start, 0 when the connection failed first.
  int finishInputRecord();
  // Whether bytes of a further record have been received and wait in the
  // stream (record-bounded input only).
  int holdsInput() const { return in_have > in_take; }
  // Record-bounded input: takes what the peer has sent so far, without
  // waiting. 1 when received bytes wait in the stream, 0 when none have
  // come yet, -1 at the end of the data or on an error (the next read
  // fails the same way).
  int receiveWaiting();

  // Reading ahead, for a long reply read without record bounds: a helper
  // thread reads the socket into a few buffers of the stream's receive
  // size while the record handle takes its bytes from them, so that the
  // system calls and the kernel's copies overlap the decoding. The same
  // bytes in the same order, the same waits, time-outs and their messages
  // (the helper waits as a read would, each read under the time-out and
  // deadline of the moment); the end of the data or a failure reaches the
  // handle once the bytes before it are taken, and later reads go to the
  // socket again. While the helper runs, the owner changes neither the
  // stream's deadline nor the process's time-out, and nothing else reads
  // the descriptor. readAhead(1): 1 when the helper runs, 0 when the
  // stream cannot (not such a socket stream, or no thread); readAhead(0)
  // stops it (bytes it read stay for the handle); the destructor too.
  int readAhead(int on);

  // Write coalescing for a socket stream: while held, what the record
  // handle writes (the same bytes, record marks and all) collects in the
  // stream, and releaseWrites() sends it at once, so that a run of small
  // records costs one system call. 1 when everything was sent (or nothing
  // was held), 0 when the connection failed.
  void holdWrites() { hold_writes = 1; }
  int releaseWrites();

  // An encoding memory stream: ends the record and appends every byte
  // written since the last call, without the record marks, to 'out'; the
  // stream then starts a new record. The bytes can go into another stream's
  // record with putBytes(). 1 on success, 0 on another kind of stream.
  int takeRecordBytes(std::string& out);
  // The same, without a copy of a long record: 'out' gets the stream's own
  // buffer, holding the bytes without the record marks (out.size of
  // them), and the stream keeps the memory 'out' held before for its next
  // records. 1 on success, 0 on another kind of stream or a bad record
  // (then 'out' is unchanged).
  struct RecordBuffer {
    RecordBuffer() = default;
    RecordBuffer(RecordBuffer&& o) noexcept : data(o.data), size(o.size), capacity(o.capacity) {
      o.data = nullptr;
      o.size = o.capacity = 0;
    }
    RecordBuffer& operator=(RecordBuffer&& o) noexcept {
      std::swap(data, o.data);
      std::swap(size, o.size);
      std::swap(capacity, o.capacity);
      return *this;
    }
    RecordBuffer(const RecordBuffer&) = delete;
    RecordBuffer& operator=(const RecordBuffer&) = delete;
    ~RecordBuffer() { free(data); }
    char* data = nullptr;  // malloc memory
    size_t size = 0;
    size_t capacity = 0;
  };
  int swapRecordBytes(RecordBuffer& out);

  // Reuse of a memory stream (ThreadMemoryStream, lib/sdo/mv_stream.h).
  // endDecoding: a decoding memory stream, while its buffer is still
  // valid, skips what is left of the one record its buffer held and lets
  // the buffer go: 1 when it then stands where a new stream does (the
  // buffer was one whole record and nothing more); 0 otherwise, and the
  // stream must not be used again. decodeAnew: such a stream reads 'next'
  // from its start, with the settings of a new stream.
  int endDecoding();
  void decodeAnew(datum& next);
  // An encoding memory stream whose records were all taken
  // (takeRecordBytes; the caller knows that nothing was written since)
  // gets the settings of a new stream: 1. 0 when bytes are left in it.
  int encodeAnew();

  // Reuse of an accepted connection's stream (fwork's accepted streams),
  // so that a server does not build a record handle, and allocate and
  // clear its buffers, for every connection. endConnection: a socket
  // stream with record-bounded input closes its descriptor when it owns it
  // and lets the connection go: what the handle still held to write is
  // dropped, what the peer sent past the record handed on last is dropped.
  // 1 when the handle then stands where a new stream's does (everything it
  // was handed ended at a record end), so that connectAnew may give it
  // another connection; 0 otherwise, and for blocks over 64 KiB (the
  // descriptor is left to the destructor), and the stream must only be
  // deleted. connectAnew: a
  // stream that endConnection let go takes 'fd', a connected socket, with
  // the settings of a new stream made with KnownSocket; 0 (fd not taken)
  // when the block sizes in force are no longer its own.
  int endConnection();
  int connectAnew(int fd);

  friend int xdrbuf_flush(NetRecordStream& s);

 private:
  void create_handle();
  static int read_cb(void* self, void* buf, int len);
  static int write_cb(void* self, void* buf, int len);

  XDR xdr_handle;
  int fd = -1;
  int owns_fd = 0;
  int is_socket = 0;
  StreamKind stream_kind = SocketStream;
  int send_size;
  int recv_size;
  int peer_version = -1;
  refresh_values refresh_route = UPDATE_OR_APPEND;
  int route_list_locate = 1;
  int route_list_owner = 1;
  sockaddr_storage peer_addr{};
  socklen_t peer_len = 0;
  CredTrelvo* cred = nullptr;
  int64_t deadline_ms = 0;
  int wait_interval = -1;
  int peer_daemon = 0;
  int hold_writes = 0;
  std::string held_out;  // bytes held by holdWrites()
  // endConnection: the handle's writes are dropped, its reads fail.
  int letting_go = 0;
  // Sends all of 'len' bytes to the socket or file; -1 on failure.
  int write_all(const char* p, int len);
  // The settings a new stream starts with.
  void resetSettings();

  // Record-bounded input: the received bytes in_buf[in_take, in_have), and
  // where the bytes handed on so far stand in the record marking.
  int bounded_input = 0;
  int hold_at_record_end = 0;  // finishInputRecord: hand nothing of the next record
  std::string in_buf;
  size_t in_take = 0, in_have = 0;
  unsigned mark_got = 0;       // bytes of the current fragment mark handed on (0-4)
  uint32_t mark = 0;
  uint32_t frag_left = 0;      // body bytes of the current fragment still to hand on
  int frag_last = 0;
  int at_record_end = 1;       // nothing of a record begun and not ended has been handed on
  // Fills in_buf from the socket (waiting under the limits); -1 at the end
  // of the data, on an error or a time-out.
  int fill_input();
  // Empties in_buf and reads into it what one recv() with 'flags' gives
  // (interrupted calls retried); recv()'s result.
  ssize_t receiveAfresh(int flags);
  // Waits until the socket is ready for 'events' or the limits pass; 1 ready.
  int wait_socket(short events);
  // How long a wait may last from now in ms, -1 without a limit; 'limit'
  // tells whether the deadline, not the interval, ends it.
  long waitLimit(bool* limit) const;
  // Logs that a wait of waitLimit's ended without the socket ready.
  void logWaitEnded(bool limit) const;
  struct ReadAhead;
  ReadAhead* ahead = nullptr;  // while reading ahead, or bytes it read wait
  // Lets go of a helper that has ended or stopped.
  void dropReadAhead();

  // Memory buffer streams.
  int is_memory = 0;
  datum* buffer = nullptr;       // caller's datum
  const unsigned char* in_bytes = nullptr;
  unsigned in_len = 0, in_pos = 0;
  int one_record = 0;  // decoding: the buffer is one whole record, nothing more
  // Records written so far (encoding): malloc memory grown by realloc, so
  // that a long reply is not copied as it grows (a large block moves by
  // its pages) and is handed over by xdrbuf_flush without a copy.
  char* out_mem = nullptr;
  size_t out_len = 0, out_cap = 0;
  // Appends 'n' bytes; false when no memory could be had.
  bool appendOut(const char* p, size_t n);
};

// Ends the record of a memory stream and hands every byte written to it
// (since an earlier flush, if any) to its datum in malloc memory, which the
// caller frees: the stream's own buffer, given away without a copy, so the
// stream then holds nothing (memory handed out by an earlier flush is the
// caller's too). 1 on success, 0 on a stream that is not an encoding
// memory stream.
int xdrbuf_flush(NetRecordStream& s);

#endif  // MORV_LIB_SDO_NET_RECORD_STREAM_H
