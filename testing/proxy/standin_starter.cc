/*
 * Listens on a Unix-domain socket and answers each request numbered 242 with a fixed user name and
 * environment. A background thread takes one connection at a time and keeps it open for further
 * requests until an end record, another request number or a failed write.
 */
#include "testing/proxy/standin_starter.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "testing/proxy/hand_wire.h"

using namespace hand_wire;

std::string StandinStarter::replyBytes(const std::string& user, const std::vector<std::string>& env) {
  std::string body;
  putText(body, user);
  putUint(body, static_cast<unsigned>(env.size()));
  for (const std::string& e : env) putText(body, e);
  return record(body);
}

StandinStarter::StandinStarter(const std::string& path, const std::string& user, const std::vector<std::string>& env)
    : path_(path), user_(user), env_(env) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  // A socket file left at this path would make bind fail.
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
  // Join before closing: the thread still polls fd_, and when idle it sees stop_ within about 50
  // ms.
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
      unsigned word = getUint(rec, 0);
      if ((word & 0xFFFFFF) == 0) break;  // end of transmission
      // Stored before the number is checked, so a request that gets no answer leaves its word too.
      last_word_ = word;
      if ((word & 0xFFFFFF) != 242) break;
      std::string reply = replyBytes(user_, env_);
      if (write(c, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
      ++answered_;
    }
    close(c);
  }
}
