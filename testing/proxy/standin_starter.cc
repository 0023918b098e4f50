#include "testing/proxy/standin_starter.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace {

void putUint(std::string& out, unsigned v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putText(std::string& out, const std::string& t) {
  putUint(out, static_cast<unsigned>(t.size()));
  out += t;
  while (out.size() % 4 != 0) out.push_back('\0');
}

bool readExactly(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

unsigned getUint(const unsigned char* b) {
  return (static_cast<unsigned>(b[0]) << 24) | (static_cast<unsigned>(b[1]) << 16) |
         (static_cast<unsigned>(b[2]) << 8) | b[3];
}

// One whole record (its fragments joined), or false at the end.
bool readRecord(int fd, std::string& rec) {
  rec.clear();
  for (;;) {
    unsigned char mark[4];
    if (!readExactly(fd, mark, 4)) return false;
    unsigned m = getUint(mark);
    std::string frag(m & 0x7FFFFFFF, '\0');
    if (!frag.empty() && !readExactly(fd, &frag[0], frag.size())) return false;
    rec += frag;
    if (m & 0x80000000u) return true;
  }
}

}  // namespace

std::string StandinStarter::replyBytes(const std::string& user, const std::vector<std::string>& env) {
  std::string body;
  putText(body, user);
  putUint(body, static_cast<unsigned>(env.size()));
  for (const std::string& e : env) putText(body, e);
  std::string rec;
  putUint(rec, 0x80000000u | static_cast<unsigned>(body.size()));
  return rec + body;
}

StandinStarter::StandinStarter(const std::string& path, const std::string& user, const std::vector<std::string>& env)
    : path_(path), user_(user), env_(env) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
  thread_ = std::thread([this] { serve(); });
}

StandinStarter::~StandinStarter() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  unlink(path_.c_str());
}

void StandinStarter::serve() {
  while (!stop_) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string rec;
    while (readRecord(c, rec)) {
      if (rec.size() < 4) break;
      unsigned word = getUint(reinterpret_cast<const unsigned char*>(rec.data()));
      if ((word & 0xFFFFFF) == 0) break;  // end of transmission
      last_word_ = word;
      if ((word & 0xFFFFFF) != 242) break;
      std::string reply = replyBytes(user_, env_);
      if (write(c, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
      ++answered_;
    }
    close(c);
  }
}
