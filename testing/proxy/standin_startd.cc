/*
 * Serves one connection at a time on a background thread until the destructor sets the stop flag.
 * Records are parsed by request number, logged in a list and, for two of the numbers, answered
 * with the values given to the constructor. Callers on other threads get a copy of the list made
 * under the lock.
 */
#include "testing/proxy/standin_startd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/proxy/hand_wire.h"

using namespace hand_wire;

namespace {

// One record holding one int.
std::string intRecord(int v) {
  std::string body;
  putUint(body, static_cast<unsigned>(v));
  return record(body);
}

}  // namespace

StandinStartd::StandinStartd(int code, const std::string& output, int port)
    : code_(code), sshd_port_(port), output_(output) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is zero, so the system picks a free one and getsockname puts it back into a.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

StandinStartd::~StandinStartd() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

std::vector<StandinStartd::Request> StandinStartd::requests() {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

void StandinStartd::serve() {
  while (!stop_) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    serveConnection(c);
    close(c);
  }
}

void StandinStartd::serveConnection(int c) {
  std::string rec;
  while (readRecord(c, rec)) {
    Request r;
    r.word = getUint(rec, 0);
    r.version = static_cast<int>(getUint(rec, 4));
    // The request number is the low 24 bits of the word: 0x010000A7 gives 167.
    unsigned number = r.word & 0xFFFFFF;
    if (number == 0) return;
    size_t at = 8;  // the header: the word, then the sender's version
    if (number == 167) {
      r.step = getText(rec, &at);
      r.text = getText(rec, &at);
      r.stdio = static_cast<int>(getUint(rec, at));
    } else if (number == 241) {
      r.step = getText(rec, &at);
    } else if (number == 165) {
      r.text = getText(rec, &at);
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      // Logged before the reply is written, so a client that has its answer finds its request in
      // requests().
      requests_.push_back(r);
    }
    if (number == 167) {
      std::string reply = intRecord(code_);
      // The output follows as raw bytes with no record mark of its own.
      if (code_ > 0) reply += output_;
      if (write(c, reply.data(), reply.size()) < 0) return;
      return;  // the task's output ends with the connection
    }
    if (number == 241) {
      std::string reply = intRecord(sshd_port_);
      if (write(c, reply.data(), reply.size()) < 0) return;
    }
  }
}
