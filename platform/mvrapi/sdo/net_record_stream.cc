// Record streams over a descriptor or a memory buffer. All three forms use
// the same XDR record handle; only where its bytes come from and go to
// differs, so a record written to a socket, a file or memory is the same
// bytes.
#include "lib/sdo/net_record_stream.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/util/datum.h"
#include "lib/util/dprintf.h"

int NetRecordStream::timeout_interval = 300;

namespace {
const int kMinBlock = 4096;
// The record handle's own lower bound is 100 bytes.
const int kUnusedBlock = 128;
// Bytes of a memory stream's records from which further ones are stored
// around the cache (appendOut).
const size_t kStreamedFrom = 1u << 20;
const int kMaxBlock = 16 << 20;
// Block sizes up to which a stream let go at a connection's end may be kept.
const int kKeptBlockMax = 64 << 10;

// Whether 'n' bytes at 'p' are one whole record of record marking: its
// fragments, the last one marked last, end exactly at the end.
int isOneRecord(const unsigned char* p, unsigned n) {
  unsigned pos = 0;
  while (n - pos >= 4) {
    uint32_t mark = (static_cast<uint32_t>(p[pos]) << 24) | (static_cast<uint32_t>(p[pos + 1]) << 16) |
                    (static_cast<uint32_t>(p[pos + 2]) << 8) | p[pos + 3];
    pos += 4;
    uint32_t len = mark & 0x7fffffffu;
    if (len > n - pos) return 0;
    pos += len;
    if (mark & 0x80000000u) return pos == n;
  }
  return 0;
}

int bounded_block(long n) {
  if (n < kMinBlock) return kMinBlock;
  return n > kMaxBlock ? kMaxBlock : static_cast<int>(n);
}

int block_size(const char* name) {
  const char* v = getenv(name);
  if (v == nullptr || *v == '\0') return kMinBlock;
  char* end = nullptr;
  errno = 0;
  long n = strtol(v, &end, 10);
  if (errno != 0 || end == v || *end != '\0') return kMinBlock;
  return bounded_block(n);
}
}  // namespace

int NetRecordStream::send_block_size() { return block_size("MV_XDR_SEND_BLOCKSIZE"); }
int NetRecordStream::recv_block_size() { return block_size("MV_XDR_RECV_BLOCKSIZE"); }

NetRecordStream::NetRecordStream()
    : send_size(send_block_size()), recv_size(recv_block_size()) {
  create_handle();
}

NetRecordStream::NetRecordStream(int descriptor, StreamKind k, int sendsize, int recvsize)
    : fd(descriptor), stream_kind(k), send_size(sendsize), recv_size(recvsize) {
  struct stat st;
  is_socket = fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  if (stream_kind == FileStream) {
    refresh_route = UPDATE_OR_APPEND;
    route_list_locate = 2;
    route_list_owner = 2;
  }
  create_handle();
}

NetRecordStream::NetRecordStream(int descriptor, KnownSocket)
    : fd(descriptor), is_socket(descriptor >= 0), send_size(send_block_size()), recv_size(recv_block_size()) {
  create_handle();
}

NetRecordStream::NetRecordStream(datum& buf, xdr_op direction)
    // The direction a memory stream is not made for gets the smallest
    // buffer the record handle takes: a report decoded or an event encoded
    // once for each update should not clear 4 KiB it never uses.
    : send_size(direction == XDR_DECODE ? kUnusedBlock : send_block_size()),
      recv_size(direction == XDR_ENCODE ? kUnusedBlock : recv_block_size()) {
  is_memory = 1;
  buffer = &buf;
  if (direction == XDR_DECODE) {
    in_bytes = static_cast<const unsigned char*>(buf.dptr);
    in_len = buf.dsize > 0 && buf.dptr != nullptr ? static_cast<unsigned>(buf.dsize) : 0;
    one_record = isOneRecord(in_bytes, in_len);
  }
  create_handle();
  xdr_handle.x_op = direction;
}

NetRecordStream::~NetRecordStream() {
  readAhead(0);
  dropReadAhead();
  delete cred;
  cred = nullptr;
  if (stream != nullptr) xdr_destroy(stream);
  stream = nullptr;
  free(out_mem);
  if (owns_fd && fd >= 0) close(fd);
}

void NetRecordStream::create_handle() {
  // Bytes of an old handle's buffer are gone with it.
  dropWindow();
  memset(&xdr_handle, 0, sizeof xdr_handle);
  xdrrec_create(&xdr_handle, static_cast<u_int>(send_size), static_cast<u_int>(recv_size), this,
                read_cb, write_cb);
  xdr_handle.x_op = XDR_ENCODE;
  stream = &xdr_handle;
  setWindowLimit(static_cast<unsigned>(recv_size));
  // A new handle stands before its first record; this reads nothing.
  xdrrec_skiprecord(stream);
}

void NetRecordStream::resetRecords() {
  xdr_op op = stream != nullptr ? stream->x_op : XDR_ENCODE;
  if (stream != nullptr) xdr_destroy(stream);
  create_handle();
  stream->x_op = op;
}

void NetRecordStream::setBlockSizes(int sendsize, int recvsize) {
  send_size = bounded_block(sendsize);
  recv_size = bounded_block(recvsize);
  resetRecords();
}

int NetRecordStream::rewind() {
  if (is_memory) {
    in_pos = 0;
    out_len = 0;
    resetRecords();
    return 0;
  }
  if (fd < 0 || lseek(fd, 0, SEEK_SET) < 0) return -1;
  resetRecords();
  return 0;
}

int NetRecordStream::getCommonVersion() const {
  int peer = peerVersion();
  return peer < 0 || peer > MV_PROTOCOL_VERSION ? MV_PROTOCOL_VERSION : peer;
}

void NetRecordStream::setPeerAddress(const sockaddr* a, socklen_t n) {
  if (a == nullptr || n > sizeof peer_addr) {
    peer_len = 0;
    return;
  }
  memcpy(&peer_addr, a, n);
  peer_len = n;
}

int NetRecordStream::read(void* buf, int len) {
  if (fd < 0) return -1;
  return static_cast<int>(::read(fd, buf, static_cast<size_t>(len)));
}

int NetRecordStream::recvfrom(void* buf, int len) {
  if (fd < 0) return -1;
  peer_len = sizeof peer_addr;
  return static_cast<int>(::recvfrom(fd, buf, static_cast<size_t>(len), 0,
                                     reinterpret_cast<sockaddr*>(&peer_addr), &peer_len));
}

int NetRecordStream::write(const void* buf, int len) {
  if (fd < 0) return -1;
  return static_cast<int>(::write(fd, buf, static_cast<size_t>(len)));
}

int NetRecordStream::send(const void* buf, int len) {
  if (fd < 0) return -1;
  return static_cast<int>(::send(fd, buf, static_cast<size_t>(len), 0));
}

int NetRecordStream::sendto(const void* buf, int len) {
  if (fd < 0) return -1;
  return static_cast<int>(::sendto(fd, buf, static_cast<size_t>(len), 0,
                                   reinterpret_cast<const sockaddr*>(&peer_addr), peer_len));
}

int64_t NetRecordStream::nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

long NetRecordStream::waitLimit(bool* limit) const {
  const int interval = waitInterval();
  long wait = interval > 0 ? static_cast<long>(interval) * 1000 : -1;
  *limit = false;
  if (deadline_ms > 0) {
    long left = static_cast<long>(deadline_ms - nowMillis());
    if (left < 0) left = 0;
    if (wait < 0 || left <= wait) {
      wait = left;
      *limit = true;
    }
  }
  return wait;
}

void NetRecordStream::logWaitEnded(bool limit) const {
  // Named as the socket's own wait has always named itself in the log.
  static const char kWaiter[] = "int NetRecordStream::wait_socket(short int)";
  if (limit) {
    dprintfx(D_ALWAYS, "%s: request not complete within its time limit on fd %d.\n", kWaiter, fd);
  } else {
    dprintfx(D_ALWAYS, "%s: no data within %d seconds on fd %d.\n", kWaiter, waitInterval(), fd);
  }
}

int NetRecordStream::wait_socket(short events) {
  if (!is_socket) return 1;
  for (;;) {
    bool limit = false;  // the wait ends at the deadline, not the interval
    long wait = waitLimit(&limit);
    if (wait < 0) return 1;  // no limit: the call itself waits
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, wait > INT_MAX ? INT_MAX : static_cast<int>(wait));
    if (rc < 0 && errno == EINTR) continue;
    if (rc > 0) return 1;
    if (rc == 0) logWaitEnded(limit);
    return 0;
  }
}

ssize_t NetRecordStream::receiveAfresh(int flags) {
  if (in_buf.size() < static_cast<size_t>(recv_size)) in_buf.resize(static_cast<size_t>(recv_size));
  in_take = in_have = 0;
  ssize_t n;
  do {
    n = ::recv(fd, &in_buf[0], in_buf.size(), flags);
  } while (n < 0 && errno == EINTR);
  return n;
}

int NetRecordStream::fill_input() {
  // What has arrived is taken without a readiness test first: a request
  // usually comes whole, so one call reads it.
  ssize_t n = receiveAfresh(MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    if (!wait_socket(POLLIN)) return -1;
    do {
      n = ::recv(fd, &in_buf[0], in_buf.size(), 0);
    } while (n < 0 && errno == EINTR);
  }
  if (n <= 0) return -1;
  in_have = static_cast<size_t>(n);
  return 0;
}

int NetRecordStream::receiveWaiting() {
  if (in_have > in_take) return 1;
  if (!bounded_input || !is_socket || fd < 0) return 0;
  ssize_t n = receiveAfresh(MSG_DONTWAIT);
  if (n > 0) {
    in_have = static_cast<size_t>(n);
    return 1;
  }
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
}

int NetRecordStream::finishInputRecord() {
  if (stream == nullptr) return 0;
  // What the window holds is of the record being skipped.
  dropWindow();
  if (!bounded_input) return xdrrec_skiprecord(stream) ? 1 : 0;
  // Standing at a record end, the handle's skip only resets its state; in
  // the middle of a record it reads the rest. Either way the hold keeps it
  // from taking the next record's mark, which a skip that already happened
  // inside the transaction would otherwise swallow with its record.
  hold_at_record_end = 1;
  xdrrec_skiprecord(stream);
  hold_at_record_end = 0;
  return at_record_end;
}

// The helper of readAhead: buffers of read bytes in order, taken by the
// record handle's input on the stream's thread.
struct NetRecordStream::ReadAhead {
  static const size_t kBuffers = 4;
  int wake = -1;  // an event descriptor: stop waiting
  std::mutex mu;  // guards what follows
  std::condition_variable ready, room;
  // A buffer's bytes are not cleared before a read fills them.
  struct Buffer {
    std::unique_ptr<char[]> bytes;
    size_t len = 0;
  };
  std::deque<Buffer> full;
  std::vector<Buffer> spare;
  size_t taken = 0;   // bytes of full.front() handed on
  int ended = 0;      // the helper read its last: the end of the data or a failure
  int stop = 0;
  std::thread helper;

  void run(NetRecordStream* s, size_t size) {
    try {
      readAll(s, size);
    } catch (const std::bad_alloc&) {
      // Out of memory: stopped, as if told to; the handle reads what is
      // left from the socket itself.
      std::lock_guard<std::mutex> l(mu);
      stop = 1;
      ready.notify_one();
    }
  }

  void readAll(NetRecordStream* s, size_t size) {
    for (;;) {
      Buffer b;
      {
        std::unique_lock<std::mutex> l(mu);
        room.wait(l, [this] { return stop || full.size() < kBuffers; });
        if (stop) return;
        if (!spare.empty()) {
          b = std::move(spare.back());
          spare.pop_back();
        }
      }
      if (b.bytes == nullptr) b.bytes.reset(new char[size]);
      // Waits for bytes or to be told to stop, with no limit of its own:
      // the time-outs count from when the handle asks for bytes (take).
      pollfd p[2] = {{s->fd, POLLIN, 0}, {wake, POLLIN, 0}};
      int rc;
      do {
        rc = poll(p, 2, -1);
      } while (rc < 0 && errno == EINTR);
      if (rc > 0 && p[1].revents != 0) return;
      ssize_t n = -1;
      if (rc > 0) {
        do {
          n = ::read(s->fd, b.bytes.get(), size);
        } while (n < 0 && errno == EINTR);
      }
      std::lock_guard<std::mutex> l(mu);
      if (n <= 0) {
        ended = 1;
        ready.notify_one();
        return;
      }
      b.len = static_cast<size_t>(n);
      full.push_back(std::move(b));
      ready.notify_one();
    }
  }

  // Up to 'len' read bytes into 'buf'; -1 once the helper ended and every
  // byte was taken; 0 when it stopped with nothing left; kTimedOut when
  // none came within the stream's limits, counted from this call as the
  // socket's own wait counts them.
  static const int kTimedOut = -2;
  int take(const NetRecordStream* s, void* buf, int len) {
    std::unique_lock<std::mutex> l(mu);
    auto have = [this] { return !full.empty() || ended || stop; };
    if (!have()) {
      bool limit = false;
      long wait = s->waitLimit(&limit);
      if (wait < 0) {
        ready.wait(l, have);
      } else if (!ready.wait_for(l, std::chrono::milliseconds(wait), have)) {
        l.unlock();
        s->logWaitEnded(limit);
        return kTimedOut;
      }
    }
    if (full.empty()) return ended ? -1 : 0;
    Buffer& f = full.front();
    size_t n = f.len - taken;
    if (n > static_cast<size_t>(len)) n = static_cast<size_t>(len);
    memcpy(buf, f.bytes.get() + taken, n);
    taken += n;
    if (taken == f.len) {
      taken = 0;
      spare.push_back(std::move(f));
      full.pop_front();
      room.notify_one();
    }
    return static_cast<int>(n);
  }
};

int NetRecordStream::readAhead(int on) {
  if (!on) {
    if (ahead == nullptr) return 1;
    {
      std::lock_guard<std::mutex> l(ahead->mu);
      ahead->stop = 1;
    }
    uint64_t one = 1;
    ssize_t w;
    do {
      w = ::write(ahead->wake, &one, sizeof one);
    } while (w < 0 && errno == EINTR);
    ahead->room.notify_one();
    if (ahead->helper.joinable()) ahead->helper.join();
    // What it read and the handle has not taken stays for the handle.
    if (ahead->full.empty() && !ahead->ended) dropReadAhead();
    return 1;
  }
  if (ahead != nullptr) return ahead->stop ? 0 : 1;
  if (is_memory || bounded_input || !is_socket || fd < 0) return 0;
  ReadAhead* a = new ReadAhead();
  // Room for every buffer, so that handing one back cannot fail.
  a->spare.reserve(ReadAhead::kBuffers + 1);
  a->wake = eventfd(0, EFD_CLOEXEC);
  if (a->wake < 0) {
    delete a;
    return 0;
  }
  try {
    a->helper = std::thread([this, a] { a->run(this, static_cast<size_t>(recv_size)); });
  } catch (const std::system_error&) {
    close(a->wake);
    delete a;
    return 0;
  }
  ahead = a;
  return 1;
}

void NetRecordStream::dropReadAhead() {
  if (ahead == nullptr) return;
  if (ahead->helper.joinable()) ahead->helper.join();
  close(ahead->wake);
  delete ahead;
  ahead = nullptr;
}

// The record handle's input: some bytes, or -1 at the end of the data, on
// an error or after the socket time-out (0 would make the handle wait
// for ever).
int NetRecordStream::read_cb(void* self, void* buf, int len) {
  NetRecordStream* s = static_cast<NetRecordStream*>(self);
  if (len <= 0 || s->letting_go) return -1;
  if (s->is_memory) {
    if (s->in_pos >= s->in_len) return -1;
    unsigned n = s->in_len - s->in_pos;
    if (n > static_cast<unsigned>(len)) n = static_cast<unsigned>(len);
    memcpy(buf, s->in_bytes + s->in_pos, n);
    s->in_pos += n;
    return static_cast<int>(n);
  }
  if (s->fd < 0) return -1;
  if (s->bounded_input && s->is_socket) {
    if (s->hold_at_record_end && s->at_record_end) return -1;
    if (s->in_take >= s->in_have && s->fill_input() != 0) return -1;
    // Hand on bytes up to the end of the current record at most.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s->in_buf.data()) + s->in_take;
    size_t avail = s->in_have - s->in_take;
    size_t max = static_cast<size_t>(len);
    size_t i = 0;
    while (i < avail && i < max) {
      if (s->mark_got < 4) {
        s->at_record_end = 0;
        s->mark = (s->mark << 8) | p[i++];
        if (++s->mark_got < 4) continue;
        s->frag_last = (s->mark & 0x80000000u) != 0;
        s->frag_left = s->mark & 0x7fffffffu;
      } else {
        size_t take = s->frag_left;
        if (take > avail - i) take = avail - i;
        if (take > max - i) take = max - i;
        i += take;
        s->frag_left -= static_cast<uint32_t>(take);
      }
      if (s->mark_got == 4 && s->frag_left == 0) {
        s->mark_got = 0;
        s->mark = 0;
        if (s->frag_last) {
          s->at_record_end = 1;
          break;
        }
      }
    }
    memcpy(buf, p, i);
    s->in_take += i;
    return static_cast<int>(i);
  }
  if (s->ahead != nullptr) {
    int n = s->ahead->take(s, buf, len);
    if (n == ReadAhead::kTimedOut) {
      // As a read of the socket that timed out: this read fails; the
      // helper stops, and later reads take what it still read, then the
      // socket.
      s->readAhead(0);
      return -1;
    }
    if (n != 0) {
      // The end or the failure the helper met is handed on once; later
      // reads go to the socket, as they would have.
      if (n < 0) s->dropReadAhead();
      return n;
    }
    s->dropReadAhead();  // stopped, every byte taken
  }
  if (s->is_socket && (s->waitInterval() > 0 || s->deadline_ms > 0) && !s->wait_socket(POLLIN)) return -1;
  ssize_t n;
  do {
    n = ::read(s->fd, buf, static_cast<size_t>(len));
  } while (n < 0 && errno == EINTR);
  return n > 0 ? static_cast<int>(n) : -1;
}

// The record handle's output: all of 'len' bytes, or -1. Under a deadline a
// socket is written without blocking, so a peer that stops reading cannot
// hold the writer past it.
int NetRecordStream::write_cb(void* self, void* buf, int len) {
  NetRecordStream* s = static_cast<NetRecordStream*>(self);
  if (len < 0) return -1;
  if (s->letting_go) return len;
  if (s->is_memory) return s->appendOut(static_cast<const char*>(buf), static_cast<size_t>(len)) ? len : -1;
  if (s->fd < 0) return -1;
  if (s->hold_writes) {
    s->held_out.append(static_cast<const char*>(buf), static_cast<size_t>(len));
    return len;
  }
  return s->write_all(static_cast<const char*>(buf), len);
}

int NetRecordStream::write_all(const char* p, int len) {
  int left = len;
  while (left > 0) {
    int limited = is_socket && deadline_ms > 0;
    ssize_t n = is_socket ? ::send(fd, p, static_cast<size_t>(left), MSG_NOSIGNAL | (limited ? MSG_DONTWAIT : 0))
                          : ::write(fd, p, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && limited && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_socket(POLLOUT)) return -1;
      continue;
    }
    if (n <= 0) return -1;
    p += n;
    left -= static_cast<int>(n);
  }
  return len;
}

int NetRecordStream::releaseWrites() {
  hold_writes = 0;
  if (held_out.empty()) return 1;
  int ok = held_out.size() <= static_cast<size_t>(INT_MAX) && fd >= 0 &&
           write_all(held_out.data(), static_cast<int>(held_out.size())) >= 0;
  held_out.clear();
  if (held_out.capacity() > (1u << 20)) std::string().swap(held_out);
  return ok;
}

bool NetRecordStream::appendOut(const char* p, size_t n) {
  if (out_cap - out_len < n) {
    // Doubling from one handle buffer's worth: a stream of one small
    // record holds little, a long reply grows a few dozen times.
    size_t cap = out_cap > 0 ? out_cap : 4096;
    while (cap - out_len < n) cap *= 2;
    char* grown = static_cast<char*>(realloc(out_mem, cap));
    if (grown == nullptr) return false;
    out_mem = grown;
    out_cap = cap;
  }
  char* to = out_mem + out_len;
#if defined(__SSE2__)
  // Past its first buffers a long record (a reply of thousands of
  // machines) is written around the cache: it is not read again soon, and
  // stores that bypass the cache do not first read the memory they fill.
  if (out_len >= kStreamedFrom && n >= 64) {
    size_t head = (16 - (reinterpret_cast<uintptr_t>(to) & 15)) & 15;
    memcpy(to, p, head);
    size_t i = head;
    for (; i + 16 <= n; i += 16)
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    memcpy(to + i, p + i, n - i);
    _mm_sfence();
    out_len += n;
    return true;
  }
#endif
  memcpy(to, p, n);
  out_len += n;
  return true;
}

int NetRecordStream::takeRecordBytes(std::string& out) {
  if (!is_memory || stream == nullptr || stream->x_op != XDR_ENCODE) return 0;
  if (!xdrrec_endofrecord(stream, TRUE)) return 0;
  // Each fragment: a 4-byte mark (last-fragment bit, length), then data.
  // There is at least one mark, so 'out' needs at most the bytes less
  // one mark: it grows once.
  size_t pos = 0;
  const size_t n = out_len;
  if (n >= 4) out.reserve(out.size() + n - 4);
  while (pos + 4 <= n) {
    const unsigned char* m = reinterpret_cast<const unsigned char*>(out_mem + pos);
    uint32_t len = (static_cast<uint32_t>(m[0] & 0x7f) << 24) | (static_cast<uint32_t>(m[1]) << 16) |
                   (static_cast<uint32_t>(m[2]) << 8) | m[3];
    pos += 4;
    if (len > n - pos) return 0;
    out.append(out_mem + pos, len);
    pos += len;
  }
  out_len = 0;
  return pos == n;
}

int NetRecordStream::swapRecordBytes(RecordBuffer& out) {
  if (!is_memory || stream == nullptr || stream->x_op != XDR_ENCODE) return 0;
  if (!xdrrec_endofrecord(stream, TRUE)) return 0;
  // The fragments' bodies are moved down over their marks, in place.
  size_t pos = 0, to = 0;
  const size_t n = out_len;
  while (pos + 4 <= n) {
    const unsigned char* m = reinterpret_cast<const unsigned char*>(out_mem + pos);
    uint32_t len = (static_cast<uint32_t>(m[0] & 0x7f) << 24) | (static_cast<uint32_t>(m[1]) << 16) |
                   (static_cast<uint32_t>(m[2]) << 8) | m[3];
    pos += 4;
    if (len > n - pos) break;
    memmove(out_mem + to, out_mem + pos, len);
    to += len;
    pos += len;
  }
  out_len = 0;
  if (pos != n) return 0;
  std::swap(out.data, out_mem);
  std::swap(out.capacity, out_cap);
  out.size = to;
  return 1;
}

void NetRecordStream::resetSettings() {
  refresh_route = UPDATE_OR_APPEND;
  route_list_locate = 1;
  route_list_owner = 1;
  peer_version = -1;
  setCred(nullptr);
  deadline_ms = 0;
  wait_interval = -1;
  peer_daemon = 0;
  peer_len = 0;
}

int NetRecordStream::endDecoding() {
  if (!is_memory || stream == nullptr || stream->x_op != XDR_DECODE) return 0;
  // The rest of the one record is skipped (it is all in memory): the
  // handle then holds nothing and stands where a new one does.
  dropWindow();
  int clean = one_record && xdrrec_skiprecord(stream) && in_pos == in_len;
  in_bytes = nullptr;
  in_len = in_pos = 0;
  one_record = 0;
  return clean;
}

void NetRecordStream::decodeAnew(datum& next) {
  dropWindow();
  buffer = &next;
  in_bytes = static_cast<const unsigned char*>(next.dptr);
  in_len = next.dsize > 0 && next.dptr != nullptr ? static_cast<unsigned>(next.dsize) : 0;
  in_pos = 0;
  one_record = isOneRecord(in_bytes, in_len);
  resetSettings();
}

int NetRecordStream::encodeAnew() {
  if (!is_memory || stream == nullptr || stream->x_op != XDR_ENCODE || out_len != 0) return 0;
  resetSettings();
  return 1;
}

int NetRecordStream::endConnection() {
  if (is_memory || !is_socket || stream == nullptr || !bounded_input) return 0;
  // A stream with large blocks is not kept: the streams kept would hold
  // their buffers for good.
  if (send_size > kKeptBlockMax || recv_size > kKeptBlockMax) return 0;
  // Everything handed to the handle ended at a record end: it holds
  // nothing of a record it could still be waiting for.
  if (!at_record_end || mark_got != 0) return 0;
  dropWindow();
  letting_go = 1;
  // Whatever is left to write goes nowhere, and the handle's output stands
  // at the start of a record again.
  const bool_t out_clean = xdrrec_endofrecord(stream, TRUE);
  // Inside the record handed on last, the rest is skipped from what the
  // handle holds; at a record start the skip finds no byte to read and
  // leaves the handle there. Either way it then stands at a record start
  // with nothing buffered, as a new handle does.
  xdrrec_skiprecord(stream);
  letting_go = 0;
  if (!out_clean) return 0;
  if (owns_fd && fd >= 0) close(fd);
  fd = -1;
  stream->x_op = XDR_ENCODE;
  resetSettings();
  hold_writes = 0;
  held_out.clear();
  if (held_out.capacity() > (1u << 20)) std::string().swap(held_out);
  bounded_input = 0;
  hold_at_record_end = 0;
  in_take = in_have = 0;
  mark_got = 0;
  mark = 0;
  frag_left = 0;
  frag_last = 0;
  at_record_end = 1;
  return 1;
}

int NetRecordStream::connectAnew(int descriptor) {
  if (stream == nullptr || fd >= 0 || is_memory || send_size != send_block_size() ||
      recv_size != recv_block_size())
    return 0;
  fd = descriptor;
  owns_fd = 0;
  is_socket = descriptor >= 0;
  return 1;
}

int xdrbuf_flush(NetRecordStream& s) {
  if (!s.is_memory || s.stream == nullptr || s.stream->x_op != XDR_ENCODE) return 0;
  if (!xdrrec_endofrecord(s.stream, TRUE)) return 0;
  if (s.out_len > static_cast<size_t>(INT_MAX)) return 0;
  // One byte more than the bytes, as the datum's memory always had.
  if (s.out_cap < s.out_len + 1) {
    char* grown = static_cast<char*>(realloc(s.out_mem, s.out_len + 1));
    if (grown == nullptr) return 0;
    s.out_mem = grown;
  }
  s.buffer->dptr = s.out_mem;
  s.buffer->dsize = static_cast<int>(s.out_len);
  s.out_mem = nullptr;
  s.out_len = s.out_cap = 0;
  return 1;
}
