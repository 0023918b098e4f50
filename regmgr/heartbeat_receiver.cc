/*
 * Receives heartbeat datagrams and passes sender addresses with arrival times to a consumer in
 * batches. A listener thread checks each datagram and queues it; a worker thread takes the whole
 * queue at once and calls the consumer outside the lock, so a slow consumer does not block
 * reception. Both threads watch stopping_, and stop wakes them through a pipe and a condition
 * variable before joining them. A socket error does not end the listener: it closes the socket and
 * opens a new one.
 */
#include "regmgr/heartbeat_receiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "lib/util/dprintf.h"
#include "regmgr/regmgr_flags.h"

const char HEARTBEAT_STRING[] = "MV_HB\n";

namespace {

const int kReopenPauseMs = 1000;
const int kBatchDelayMs = 100;
const int kJunkLogSeconds = 60;
const size_t kJunkTextMax = 64;
const size_t kJunkSourcesMax = 4096;

}  // namespace

HeartbeatReceiver::~HeartbeatReceiver() { stop(); }

// Only the first six bytes count, so a longer datagram with this beginning is accepted too.
bool HeartbeatReceiver::isHeartbeat(const char* data, size_t n) {
  return n >= 6 && memcmp(data, HEARTBEAT_STRING, 6) == 0;
}

int HeartbeatReceiver::openSocket() {
  int fd = socket(family_, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Asks for 8 MiB to ride out bursts. The result is not checked, because a smaller buffer still
  // works.
  int buf = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  sockaddr_storage a{};
  socklen_t len;
  if (family_ == AF_INET6) {
    sockaddr_in6* s = reinterpret_cast<sockaddr_in6*>(&a);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(static_cast<uint16_t>(port_));
    s->sin6_addr = in6addr_any;
    if (!address_.empty() && inet_pton(AF_INET6, address_.c_str(), &s->sin6_addr) != 1) {
      dprintfx(D_ALWAYS, "HB: %s is no address to bind the heartbeat port to.\n", address_.c_str());
      close(fd);
      return -1;
    }
    len = sizeof *s;
  } else {
    sockaddr_in* s = reinterpret_cast<sockaddr_in*>(&a);
    s->sin_family = AF_INET;
    s->sin_port = htons(static_cast<uint16_t>(port_));
    s->sin_addr.s_addr = htonl(INADDR_ANY);
    if (!address_.empty() && inet_pton(AF_INET, address_.c_str(), &s->sin_addr) != 1) {
      dprintfx(D_ALWAYS, "HB: %s is no address to bind the heartbeat port to.\n", address_.c_str());
      close(fd);
      return -1;
    }
    len = sizeof *s;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    dprintfx(D_ALWAYS, "HB: cannot bind the heartbeat port %d: %s\n", port_, strerror(errno));
    close(fd);
    return -1;
  }
  socklen_t got = sizeof a;
  // Reads back the port really bound, which differs from port_ when that is 0 and the system picks
  // one.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &got) == 0) {
    bound_port_ = ntohs(family_ == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }
  return fd;
}

int HeartbeatReceiver::start(int port, int family, Consumer consumer, Clock clock, const std::string& address) {
  port_ = port;
  address_ = address;
  family_ = family == AF_INET6 ? AF_INET6 : AF_INET;
  consumer_ = std::move(consumer);
  clock_ = std::move(clock);
  // Everything that can fail by return value comes before the threads, so -1 means that none was
  // started.
  int fd = openSocket();
  if (fd < 0) return -1;
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    close(fd);
    return -1;
  }
  fd_ = fd;
  stopping_ = false;
  dprintfx(D_REGMGR, "HB: Heartbeat listen thread is listening on %d\n", bound_port_);
  listener_ = std::thread([this] { listen(); });
  worker_ = std::thread([this] { consume(); });
  return 0;
}

void HeartbeatReceiver::stop() {
  // Only the caller that changes the flag does the shutdown; a later call returns at once, even if
  // the first is still joining.
  if (stopping_.exchange(true)) return;
  if (wake_[1] >= 0) {
    char b = 0;
    // The byte is never read, so the pipe stays readable and the listener's next poll returns as
    // well.
    if (write(wake_[1], &b, 1) != 1) {
    }
  }
  {
    // A consumer between its check of stopping_ and its wait would miss a
    // notify sent without the lock, and wait for ever.
    std::lock_guard<std::mutex> hold(queue_lock_);
  }
  queued_.notify_all();
  // Both threads are joined before the descriptors are closed, since the listener may still be
  // using them.
  if (listener_.joinable()) listener_.join();
  if (worker_.joinable()) worker_.join();
  int fd = fd_.exchange(-1);
  if (fd >= 0) close(fd);
  for (int& w : wake_) {
    if (w >= 0) close(w);
    w = -1;
  }
}

void HeartbeatReceiver::enqueue(const std::string& address, time_t when) {
  {
    std::lock_guard<std::mutex> hold(queue_lock_);
    // A full queue drops the newest arrival and counts it, which bounds memory when the consumer
    // falls behind.
    if (queue_.size() >= kMaxQueued) {
      ++dropped_;
      return;
    }
    bool was_empty = queue_.empty();
    queue_.push_back(HeartbeatArrival{address, when});
    // Only the step from empty to filled needs a notify: the worker tests the queue before it
    // waits, so it does not sleep on a filled one.
    if (!was_empty) return;
  }
  queued_.notify_one();
}

// Logs at most one line per source in kJunkLogSeconds and counts the rest. Junk at 1000, 1030 and
// 1060 gives a line at 1000, a silent count at 1030, and a line at 1060 that reports one more
// dropped.
void HeartbeatReceiver::logJunk(const std::string& from, const char* data, size_t n) {
  ++junk_;
  time_t now = clock_ ? clock_() : time(nullptr);
  std::lock_guard<std::mutex> hold(junk_lock_);
  auto it = junk_log_.find(from);
  if (it == junk_log_.end()) {
    // Emptying the full table keeps many different senders from growing it without limit; the
    // price is that their counts are lost and each may log again at once.
    if (junk_log_.size() >= kJunkSourcesMax) junk_log_.clear();
    it = junk_log_.emplace(from, std::make_pair(static_cast<time_t>(0), 0LL)).first;
  }
  if (it->second.first != 0 && now - it->second.first < kJunkLogSeconds) {
    ++it->second.second;
    return;
  }
  char text[kJunkTextMax + 1];
  size_t k = 0;
  for (size_t i = 0; i < n && k < kJunkTextMax; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    // Control bytes, newlines included, become dots, so a datagram cannot break up the log line.
    text[k++] = (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
  }
  text[k] = '\0';
  dprintfx(D_ALWAYS, "HB: %s:: Unknown string \"%s\" from %s (%lld more dropped since the last report)\n",
           "adapterHeartbeatListen", text, from.c_str(), it->second.second);
  it->second = std::make_pair(now, 0LL);
}

void HeartbeatReceiver::listen() {
  char buf[kReadBytes];
  while (!stopping_) {
    int fd = fd_.load();
    if (fd < 0) {
      // Reopen after a pause, woken at once by a stop.
      pollfd w = {wake_[0], POLLIN, 0};
      poll(&w, 1, kReopenPauseMs);
      if (stopping_) break;
      // A failed open leaves fd_ at -1, so the loop comes back here and tries again after another
      // pause.
      fd = openSocket();
      fd_ = fd;
      continue;
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // There is no timeout; when no datagrams arrive, the wake pipe is what ends this wait for a
    // stop.
    if (poll(p, 2, -1) < 0) continue;
    if (stopping_ || p[1].revents != 0) break;
    if ((p[0].revents & (POLLIN | POLLERR)) == 0) continue;
    // The limit on reads per round brings the loop back to its stop check even under a constant
    // stream of datagrams.
    for (int i = 0; i < 256; ++i) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) {
        // The socket is drained or the call was interrupted; neither is an error, and poll waits
        // for more.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        dprintfx(D_ALWAYS, "HB: %s:: recvfrom() on %d returned error. errno=%d\n", "adapterHeartbeatListen",
                 port_, errno);
        close(fd);
        fd_ = -1;
        break;
      }
      char text[128] = "";
      if (from.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, text, sizeof text);
      } else {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, text, sizeof text);
      }
      // An empty datagram gives n = 0, fails this test and is treated as junk.
      if (!isHeartbeat(buf, static_cast<size_t>(n))) {
        logJunk(text, buf, static_cast<size_t>(n));
        continue;
      }
      ++received_;
      // The time is taken here, so neither the batch delay nor a slow consumer makes a heartbeat
      // look later than it was.
      enqueue(text, clock_ ? clock_() : time(nullptr));
    }
  }
}

void HeartbeatReceiver::consume() {
  std::vector<HeartbeatArrival> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(queue_lock_);
      queued_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
      // A stop takes precedence over queued heartbeats, which are then not delivered.
      if (stopping_) return;
    }
    // Heartbeats that arrive meanwhile join the batch.
    std::this_thread::sleep_for(std::chrono::milliseconds(kBatchDelayMs));
    {
      std::lock_guard<std::mutex> hold(queue_lock_);
      // The batch is empty at this point, so the swap empties the queue while holding the lock
      // only briefly.
      batch.swap(queue_);
    }
    if (stopping_) return;
    dprintfx(D_REGMGR, "HB: %s:: Heartbeat queue size is %d\n", "adapterStatusUpdate",
             static_cast<int>(batch.size()));
    if (consumer_) consumer_(batch);
    // Must happen before the next swap, or delivered heartbeats would go back into the queue.
    batch.clear();
  }
}
