/*
 * Takes connections from non-blocking listeners on one epoll thread, which queues each descriptor
 * with its machine's name for a pool of blocking reader threads. A reader owns a connection until
 * it ends and appends one record for each transaction it reads. The queue, the records and the
 * stop flag share one mutex and one condition variable, which also wakes callers waiting for a
 * record count. Listeners are added first, then the threads start, and stopping joins them before
 * the descriptors they use are closed.
 */
#include "testing/failover/recording_masters.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "lib/fwork/all_commands.h"
#include "lib/fwork/route_flag.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/mvstring.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "testing/eventually.h"

namespace {

void setTimeouts(int fd, int seconds) {
  struct timeval tv = {seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool inetAddress(const std::string& address, int port, sockaddr_in* out) {
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton returns 1 only for a numeric IPv4 address, so a host name is refused here and never
  // looked up.
  return inet_pton(AF_INET, address.c_str(), &out->sin_addr) == 1;
}

}  // namespace

RecordingMasters::RecordingMasters(int readers) : reader_count_(readers < 1 ? 1 : readers) {}

RecordingMasters::~RecordingMasters() {
  stop();
  for (Listener& l : listeners_) close(l.fd);
}

bool RecordingMasters::add(const std::string& machine, const std::string& address, int port) {
  sockaddr_in a;
  if (!inetAddress(address, port, &a)) return false;
  // Non-blocking, so that the accept loop in events() ends with an error once the backlog is empty
  // instead of hanging there.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0) {
    close(fd);
    return false;
  }
  listeners_.push_back({machine, fd});
  return true;
}

void RecordingMasters::start() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event e{};
  e.events = EPOLLIN;
  // Listeners use their index as the tag, so the first index past the end is free for the eventfd:
  // with three listeners, 0 to 2 are sockets and 3 means stop.
  e.data.u64 = listeners_.size();  // the wake-up
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &e);
  for (size_t i = 0; i < listeners_.size(); ++i) {
    e.data.u64 = i;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, listeners_[i].fd, &e);
  }
  event_thread_ = std::thread(&RecordingMasters::events, this);
  for (int i = 0; i < reader_count_; ++i) reader_threads_.emplace_back(&RecordingMasters::readers, this);
}

void RecordingMasters::stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // A second call returns here, so the destructor may follow an explicit stop().
    if (stopping_) return;
    stopping_ = true;
    changed_.notify_all();
  }
  if (wake_ >= 0) {
    uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) {
      // The event thread also ends with the process.
    }
  }
  if (event_thread_.joinable()) event_thread_.join();
  for (std::thread& t : reader_threads_) t.join();
  reader_threads_.clear();
  // Connections still queued were never taken by a reader. The threads are joined by now, so the
  // queue needs no lock.
  for (auto& a : accepted_) close(a.first);
  accepted_.clear();
  if (epoll_ >= 0) close(epoll_);
  if (wake_ >= 0) close(wake_);
  epoll_ = wake_ = -1;
}

void RecordingMasters::events() {
  epoll_event ready[64];
  for (;;) {
    int n = epoll_wait(epoll_, ready, 64, -1);
    for (int i = 0; i < n; ++i) {
      size_t which = ready[i].data.u64;
      if (which >= listeners_.size()) return;
      for (;;) {
        // On Linux the accepted socket does not inherit the listener's non-blocking mode, so reads
        // on it block, up to the timeouts that read() sets.
        int fd = accept4(listeners_[which].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        std::lock_guard<std::mutex> hold(lock_);
        accepted_.emplace_back(fd, listeners_[which].machine);
        int now = ++open_;
        // Only this thread raises the peak, so the separate test and store cannot lose a higher
        // value. Connections waiting in the queue count as open too.
        if (now > peak_.load()) peak_ = now;
        // Readers and waitCount() callers wait on the same condition, so waking just one thread
        // could pick one that has no use for the change.
        changed_.notify_all();
      }
    }
  }
}

void RecordingMasters::readers() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    changed_.wait(hold, [this] { return stopping_ || !accepted_.empty(); });
    if (stopping_) return;
    std::pair<int, std::string> next = accepted_.front();
    accepted_.pop_front();
    // Reading may block for seconds; the lock is released so that other readers, the event thread
    // and callers can go on meanwhile.
    hold.unlock();
    read(next.first, next.second);
    close(next.first);
    --open_;
    hold.lock();
  }
}

void RecordingMasters::read(int fd, const std::string& machine) {
  setTimeouts(fd, 10);
  MvStream s(fd, NetRecordStream::SocketStream);
  for (;;) {
    RouteFlag_t word;
    int version = -1;
    if (!fwork::readHeader(s, &word, &version)) return;
    int number = static_cast<int>(routeFlagNumber(word));
    if (number == EOCMD) return;
    string name;
    s.decode();
    bool ok = s.route(name);
    // The rest of the body is skipped, whether or not the name was decoded, so that the next
    // header read starts at a record boundary.
    s.skiprecord();
    std::lock_guard<std::mutex> hold(lock_);
    records_.push_back({machine, number, ok ? std::string(name.c_str()) : std::string("?")});
    changed_.notify_all();
  }
}

std::vector<MasterRecord> RecordingMasters::records() const {
  std::lock_guard<std::mutex> hold(lock_);
  return records_;
}

size_t RecordingMasters::count() const {
  std::lock_guard<std::mutex> hold(lock_);
  return records_.size();
}

bool RecordingMasters::waitCount(size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return records_.size() >= n; });
}

bool RecordingMasters::tellVersion(const std::string& from, const std::string& to, int port, int version) {
  sockaddr_in src, dst;
  if (!inetAddress(from, 0, &src) || !inetAddress(to, port, &dst)) return false;
  int fd = fwork::connectPrivileged(reinterpret_cast<sockaddr*>(&dst), sizeof dst, reinterpret_cast<sockaddr*>(&src),
                                    sizeof src);
  if (fd < 0) return false;
  setTimeouts(fd, 10);
  bool ok;
  {
    MvStream s(fd, NetRecordStream::SocketStream);
    ok = fwork::writeHeader(s, makeRouteFlag(MV_XactMaster, MV_XactMaster, EOCMD), version) && s.endofrecord(TRUE);
  }
  // The master records the version as it reads the header, then closes
  // the connection: once it has closed, a request that follows on another
  // connection finds the version recorded.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs(30000));
  bool closed = false;
  // Polls in slices of 100 ms so that the deadline is checked even when the peer stays silent.
  // Bytes that arrive are dropped; end of file or a lasting error such as a reset counts as
  // closed.
  while (ok && !closed && std::chrono::steady_clock::now() < deadline) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char byte;
    ssize_t n = recv(fd, &byte, 1, 0);
    closed = n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  close(fd);
  return ok && closed;
}
