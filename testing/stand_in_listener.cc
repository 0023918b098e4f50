/*
 * Accepts connections on one background thread and answers requests on them, one connection after
 * another. The constructor binds, listens, opens a wake pipe and starts run(), which counts each
 * accepted connection and passes those beyond the refused ones to serve(). Later connections wait
 * in the backlog, uncounted, until the current one is finished. Counts and arrivals are shared
 * with the test thread under mu_, and changed_ wakes its waits.
 */
#include "testing/stand_in_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "lib/sdo/mv_stream.h"
#include "platform/mvrapi/fwork/fwork_stream.h"

StandInListener::StandInListener(Family f, int refuse, const std::string& path) : refuse_(refuse), path_(path) {
  sockaddr_storage a;
  std::memset(&a, 0, sizeof a);
  socklen_t len;
  int domain;
  if (f == UNIX) {
    sockaddr_un* un = reinterpret_cast<sockaddr_un*>(&a);
    un->sun_family = AF_UNIX;
    std::strncpy(un->sun_path, path.c_str(), sizeof un->sun_path - 1);
    unlink(path.c_str());
    len = sizeof *un;
    domain = AF_UNIX;
  } else if (f == INET6) {
    sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&a);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    len = sizeof *in6;
    domain = AF_INET6;
  } else {
    sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&a);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *in;
    domain = AF_INET;
  }
  int fd = socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return;
  }
  // The address was bound with port 0, so the kernel chose the port and getsockname() has to tell
  // it.
  if (f != UNIX) {
    socklen_t gl = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &gl);
    port_ = ntohs(f == INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                             : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    close(fd);
    return;
  }
  // Set only once everything before it has succeeded: ok() and the destructor read fd_, and there
  // is a thread to join only when it is not negative.
  fd_ = fd;
  thread_ = std::thread([this] { run(); });
}

StandInListener::~StandInListener() {
  if (fd_ >= 0) {
    // The byte ends the poll in run(). The descriptors stay open until after the join because the
    // thread still uses them, and a connection already in serve() is finished first.
    char c = 1;
    ssize_t n = write(wake_[1], &c, 1);
    (void)n;
    thread_.join();
    close(fd_);
    close(wake_[0]);
    close(wake_[1]);
    if (!path_.empty()) unlink(path_.c_str());
  }
}

void StandInListener::run() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    int k;
    {
      std::lock_guard<std::mutex> hold(mu_);
      k = ++connections_;
      changed_.notify_all();
    }
    // k counts from 1: with refuse_ 2, connections 1 and 2 are closed and 3 is served.
    if (k <= refuse_) {
      close(c);
      continue;
    }
    serve(c);
  }
}

void StandInListener::serve(int c) {
  // A sender silent for 10 seconds makes the read fail, so it does not hold the only thread, and
  // the destructor's join, forever.
  struct timeval tv = {10, 0};
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  MvStream s(c, NetRecordStream::SocketStream);
  bool first = true;
  for (;;) {
    s.decode();
    // From the second round on, what is left of the previous request's record must be skipped
    // before the next header can be read.
    if (!first && !s.skiprecord()) break;
    first = false;
    RouteFlag_t word = 0;
    if (!fwork::readHeader(s, &word)) break;
    if ((word & 0xFFFFFF) == 0) {
      std::lock_guard<std::mutex> hold(mu_);
      ++eots_;
      break;
    }
    int value = 0;
    if (!s.route(value)) break;
    {
      std::lock_guard<std::mutex> hold(mu_);
      arrivals_.push_back({word, value});
      changed_.notify_all();
    }
    s.encode();
    int ack = value + 1;
    if (!s.route(ack) || !s.endofrecord(TRUE)) break;
  }
  close(c);
}

int StandInListener::connections() {
  std::lock_guard<std::mutex> hold(mu_);
  return connections_;
}

std::vector<StandInListener::Arrival> StandInListener::arrivals() {
  std::lock_guard<std::mutex> hold(mu_);
  return arrivals_;
}

int StandInListener::endsOfTransmission() {
  std::lock_guard<std::mutex> hold(mu_);
  return eots_;
}

bool StandInListener::waitArrivals(size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> hold(mu_);
  return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return arrivals_.size() >= n; });
}

bool StandInListener::waitConnections(int n, int timeout_ms) {
  std::unique_lock<std::mutex> hold(mu_);
  return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return connections_ >= n; });
}
