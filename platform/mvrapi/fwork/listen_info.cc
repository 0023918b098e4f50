/*
 * Keeps what a listening thread shares with the threads that control it: the socket, an active
 * flag others can wait on, and a stop request paired with a pipe that wakes the thread.
 */
#include "lib/fwork/listen_info.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

void ListenSocket::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second close harmless, such as the destructor's after ListenInfo::close().
    fd_ = -1;
    // Closing a Unix socket leaves its file in place, so it is removed here.
    if (family_ == AF_UNIX && path_.length() > 0) unlink(path_.c_str());
  }
}

ListenInfo::ListenInfo(const string& id, SocketType type) : _id(id), sockType(type) {
  if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Without a pipe the stop flag still works; the descriptor checks elsewhere skip the rest.
    wakePipe[0] = wakePipe[1] = -1;
  }
}

ListenInfo::~ListenInfo() {
  if (socket != nullptr) {
    socket->close();
    delete socket;
    socket = nullptr;
  }
  if (wakePipe[0] >= 0) ::close(wakePipe[0]);
  if (wakePipe[1] >= 0) ::close(wakePipe[1]);
}

void ListenInfo::close() {
  if (socket != nullptr) socket->close();
}

void ListenInfo::activate() {
  std::lock_guard<std::mutex> hold(stateLock);
  active = true;
  thread_state = 1;
}

void ListenInfo::deactivate() {
  std::lock_guard<std::mutex> hold(stateLock);
  active = false;
  thread_state = 0;
  inactive.notify_all();
}

void ListenInfo::waitTillInactive() {
  std::unique_lock<std::mutex> hold(stateLock);
  inactive.wait(hold, [&] { return !active; });
}

void ListenInfo::wakeUpListenThread() {
  {
    // The flag is set before the byte is written, so a thread woken by the pipe finds the stop
    // request.
    std::lock_guard<std::mutex> hold(stateLock);
    stop = true;
  }
  if (wakePipe[1] >= 0) {
    char c = 1;
    ssize_t n = ::write(wakePipe[1], &c, 1);
    (void)n;
  }
}

bool ListenInfo::stopRequested() {
  std::lock_guard<std::mutex> hold(stateLock);
  return stop;
}

InetListenInfo::InetListenInfo(SocketType type, SocketFamily family)
    : ListenInfo(string(), type), sockFamily(family) {
  // Zeroed and large enough for an address of any family.
  addr = calloc(1, sizeof(sockaddr_storage));
}

InetListenInfo::~InetListenInfo() {
  free(addr);
  addr = nullptr;
}

void InetListenInfo::setService(int port, const string& name) {
  portNumber = port;
  serviceName = name;
  _id = string("port ") + string(port);
}

int InetListenInfo::boundPort() {
  std::lock_guard<std::mutex> hold(portLock);
  return bound;
}

void InetListenInfo::setBoundPort(int p) {
  std::lock_guard<std::mutex> hold(portLock);
  bound = p;
}
