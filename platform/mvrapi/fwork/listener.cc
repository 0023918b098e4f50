// Listener threads, their connection workers and the dispatch of inbound
// requests.
//
// Every request on a stream begins with a header (fwork_stream.h) giving the
// sender's transaction word; its number selects the command table slot.
// Number 0 ends the transmission. A connection from an address that the
// process does not know is closed before anything is read from it.
//
// A stream listener's thread only accepts. Each connection goes to the
// listener's pool of connection workers, so that a slow or silent peer holds
// one worker, not the whole listener. The pool is bounded twice: at most
// connectionWorkers threads, started as they are needed, and at most
// connectionBacklog connections waiting for one; while the backlog is full
// the listener stops accepting and new connections wait in the kernel.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "lib/fwork/command_table.h"
#include "lib/fwork/listen_info.h"
#include "lib/fwork/machine.h"
#include "lib/fwork/machine_queue.h"
#include "lib/fwork/net_process.h"
#include "lib/fwork/trans_action_counter.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "platform/mvrapi/fwork/fwork_thread.h"

namespace {

// A peer that goes silent in the middle of a request cannot hold a listener
// longer than this.
constexpr int kReadTimeoutSec = 30;
// Longest a connection waits for room in the local queues before its next
// request is read anyway.
constexpr int kBacklogWaitMs = 10000;
// Largest datagram a datagram listener accepts.
constexpr int kMaxDatagram = 65536;
// Connections the kernel may hold for a stream listener while the listener
// is not accepting (capped by the system's own limit). A short queue makes a
// burst of connecting peers lose their first handshake packet and wait for
// its retransmission.
constexpr int kListenQueue = 4096;

string addressText(const sockaddr* sa, socklen_t len) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (sa == nullptr || len == 0) return string("local");
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      inet_ntop(AF_INET, &a.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &a, buf, sizeof buf);
    }
  } else if (sa->sa_family == AF_UNIX) {
    return string("local");
  }
  return string(buf);
}

// Opens the listener's socket; the descriptor, or -1 with errno set.
int openListener(ListenInfo* l, int* boundPort) {
  int type = l->socketType() == SockDgram ? SOCK_DGRAM : SOCK_STREAM;
  sockaddr_storage addr;
  std::memset(&addr, 0, sizeof addr);
  socklen_t len;
  int domain;
  string path;
  if (UnixListenInfo* u = dynamic_cast<UnixListenInfo*>(l)) {
    sockaddr_un* un = reinterpret_cast<sockaddr_un*>(&addr);
    path = u->path();
    if (path.length() <= 0 || path.length() >= static_cast<int>(sizeof un->sun_path)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, path.c_str(), path.length() + 1);
    len = sizeof *un;
    domain = AF_UNIX;
    unlink(path.c_str());  // a socket left by an earlier run
  } else {
    InetListenInfo* in = static_cast<InetListenInfo*>(l);
    if (in->family() == AfInet6) {
      sockaddr_in6* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(static_cast<uint16_t>(in->port()));
      a6->sin6_addr = in6addr_any;
      if (in->getBindAddress().length() > 0 &&
          inet_pton(AF_INET6, in->getBindAddress().c_str(), &a6->sin6_addr) != 1) {
        errno = EINVAL;
        return -1;
      }
      len = sizeof *a6;
      domain = AF_INET6;
    } else {
      sockaddr_in* a4 = reinterpret_cast<sockaddr_in*>(&addr);
      a4->sin_family = AF_INET;
      a4->sin_port = htons(static_cast<uint16_t>(in->port()));
      a4->sin_addr.s_addr = htonl(INADDR_ANY);
      if (in->getBindAddress().length() > 0 &&
          inet_pton(AF_INET, in->getBindAddress().c_str(), &a4->sin_addr) != 1) {
        errno = EINVAL;
        return -1;
      }
      len = sizeof *a4;
      domain = AF_INET;
    }
  }
  int fd = socket(domain, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (domain != AF_UNIX) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, kListenQueue) != 0)) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  *boundPort = 0;
  if (domain != AF_UNIX) {
    sockaddr_storage got;
    socklen_t gl = sizeof got;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gl) == 0) {
      *boundPort = ntohs(got.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&got)->sin6_port
                                                   : reinterpret_cast<sockaddr_in*>(&got)->sin_port);
    }
  }
  l->setSocket(new ListenSocket(fd, domain, l->socketType(), path));
  return fd;
}

// One accepted connection waiting for a worker.
struct Accepted {
  int fd;
  sockaddr_storage peer;
  socklen_t len;
};

// The connection workers of one stream listener. It lives on the listener
// thread's stack; stop() returns only when every worker has ended, so no
// worker outlives it or the listener.
class ConnectionPool {
 public:
  ConnectionPool(NetProcess* proc, ListenInfo* l, bool unixSocket)
      : proc_(proc), listener_(l), unix_(unixSocket),
        maxWorkers_(proc->connectionWorkers()), maxWaiting_(proc->connectionBacklog()) {}
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool() { stop(); }

  // Listener thread: waits until the backlog has room; false when the
  // listener is asked to stop first.
  bool waitForRoom() {
    std::unique_lock<std::mutex> hold(mu_);
    while (static_cast<int>(waiting_.size()) >= maxWaiting_) {
      if (listener_->stopRequested()) return false;
      // The stop request comes through the listener's pipe, not this
      // condition: look at it again now and then.
      room_.wait_for(hold, std::chrono::milliseconds(100));
    }
    return !listener_->stopRequested();
  }
  bool hasRoom() {
    std::lock_guard<std::mutex> hold(mu_);
    return static_cast<int>(waiting_.size()) < maxWaiting_;
  }

  // Listener thread: queues the connection for a worker, starting one when
  // none is free and the bound allows. False when no worker runs or can be
  // started: the caller serves the connection itself.
  bool hand(const Accepted& a) {
    std::unique_lock<std::mutex> hold(mu_);
    if (stopping_) return false;
    if (idle_ <= static_cast<int>(waiting_.size()) && alive_ < maxWorkers_) {
      ++alive_;
      hold.unlock();
      int rc = fwork::startThread("connection worker", [this] { work(); });
      hold.lock();
      if (rc != 0) {
        --alive_;
        done_.notify_all();
      }
    }
    if (alive_ == 0) return false;
    waiting_.push_back(a);
    work_.notify_one();
    return true;
  }

  // Serves one connection on the calling thread.
  void serve(const Accepted& a) {
    if (unix_) {
      proc_->acceptUnixConnection(a.fd, listener_);
    } else {
      proc_->acceptStreamConnection(a.fd, reinterpret_cast<const sockaddr*>(&a.peer), a.len, listener_);
    }
  }

  // Listener thread, at its end: closes the waiting connections, wakes the
  // ones being served from their reads and waits for every worker.
  void stop() {
    std::unique_lock<std::mutex> hold(mu_);
    stopping_ = true;
    for (const Accepted& a : waiting_) close(a.fd);
    waiting_.clear();
    // A served connection's own descriptor is closed by its worker; the
    // pool's duplicate keeps the socket (and its number) until the worker
    // is done with it.
    for (int fd : serving_) ::shutdown(fd, SHUT_RD);
    work_.notify_all();
    done_.wait(hold, [this] { return alive_ == 0; });
  }

 private:
  void work() {
    std::unique_lock<std::mutex> hold(mu_);
    for (;;) {
      ++idle_;
      work_.wait(hold, [this] { return stopping_ || !waiting_.empty(); });
      --idle_;
      if (stopping_) break;
      Accepted a = waiting_.front();
      waiting_.pop_front();
      room_.notify_one();
      int dup = fcntl(a.fd, F_DUPFD_CLOEXEC, 0);
      if (dup >= 0) serving_.push_back(dup);
      hold.unlock();
      serve(a);
      hold.lock();
      if (dup >= 0) {
        serving_.erase(std::find(serving_.begin(), serving_.end(), dup));
        close(dup);
      }
    }
    --alive_;
    done_.notify_all();
  }

  NetProcess* proc_;
  ListenInfo* listener_;
  bool unix_;
  const int maxWorkers_;
  const int maxWaiting_;

  std::mutex mu_;  // guards everything below
  std::condition_variable work_;  // a connection waits, or the pool stops
  std::condition_variable room_;  // the backlog has room
  std::condition_variable done_;  // a worker has ended
  std::deque<Accepted> waiting_;
  std::vector<int> serving_;  // duplicates of the connections being served
  int alive_ = 0;  // workers started and not ended
  int idle_ = 0;   // workers waiting for a connection
  bool stopping_ = false;
};

}  // namespace

int NetProcess::startStreamConnectionThread(InetListenInfo* l) { return startListenerThread(l, "stream"); }
int NetProcess::startDgramConnectionThread(InetListenInfo* l) { return startListenerThread(l, "datagram"); }
int NetProcess::startUnixConnectionThread(UnixListenInfo* l) { return startListenerThread(l, "unix"); }

int NetProcess::startListenerThread(ListenInfo* l, const char* kind) {
  if (l == nullptr) return -1;
  addListener(l);
  l->activate();
  string name = string("listener ") + kind;
  if (fwork::startThread(name.c_str(), [this, l] { runListener(l); }) != 0) {
    l->deactivate();
    return -1;
  }
  return 0;
}

void NetProcess::runListener(ListenInfo* l) {
  l->setThreadId(pthread_self(), -1);
  int port = 0;
  int fd = openListener(l, &port);
  if (fd < 0) {
    int e = errno;
    dprintfx(D_ALWAYS, "%s: Cannot open listener %s: %s\n", myName(), l->identity().c_str(), strerror(e));
    handleOpenReturn(e != 0 ? e : -1);
    l->deactivate();
    return;
  }
  if (InetListenInfo* in = dynamic_cast<InetListenInfo*>(l)) {
    in->setBoundPort(port);
    socklen_t al = sizeof(sockaddr_storage);
    getsockname(fd, static_cast<sockaddr*>(in->addressBuffer()), &al);  // the service port's address
  }
  dprintfx(D_DAEMON, "%s: Listening on %s (port %d).\n", myName(), l->identity().c_str(), port);
  handleOpenReturn(0);

  if (l->socketType() == SockDgram) {
    runDgramListener(l, fd);
  } else {
    runStreamListener(l, fd);
  }
  l->close();
  l->deactivate();
}

void NetProcess::runStreamListener(ListenInfo* l, int fd) {
  // Accepting never blocks, so the thread can take every pending connection
  // at each wake-up and still see the stop request.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  ConnectionPool pool(this, l, dynamic_cast<UnixListenInfo*>(l) != nullptr);
  while (pool.waitForRoom()) {
    pollfd p[2] = {{fd, POLLIN, 0}, {l->wakeFd(), POLLIN, 0}};
    int n = poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents != 0) break;
    if ((p[0].revents & POLLIN) == 0) continue;
    do {
      Accepted a;
      a.len = sizeof a.peer;
      // The connection itself stays blocking: its reads wait under the
      // time limits below.
      a.fd = accept4(fd, reinterpret_cast<sockaddr*>(&a.peer), &a.len, SOCK_CLOEXEC);
      if (a.fd < 0) {
        // Out of descriptors or memory: the connection stays pending, so
        // give the workers a moment to free some rather than spin on it.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          pollfd w = {l->wakeFd(), POLLIN, 0};
          poll(&w, 1, 100);
        }
        break;  // nothing more pending, or a connection that went away
      }
      struct timeval tv = {kReadTimeoutSec, 0};
      setsockopt(a.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(a.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (!pool.hand(a)) pool.serve(a);  // no worker could start
    } while (pool.hasRoom() && !l->stopRequested());
  }
  pool.stop();
}

void NetProcess::runDgramListener(ListenInfo* l, int fd) {
  std::vector<char> buf(kMaxDatagram);
  while (!l->stopRequested()) {
    pollfd p[2] = {{fd, POLLIN, 0}, {l->wakeFd(), POLLIN, 0}};
    int n = poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents != 0) break;
    if ((p[0].revents & POLLIN) == 0) continue;
    sockaddr_storage peer;
    socklen_t pl = sizeof peer;
    ssize_t got = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &pl);
    if (got <= 0) continue;
    string who = dynamic_cast<UnixListenInfo*>(l) ? string("local") : addressText(reinterpret_cast<sockaddr*>(&peer), pl);
    Machine* m = findPeerMachine(who);
    if (m == nullptr) {
      logRefusedPeer(who, "not a machine of the cluster");
      continue;
    }
    m->getTransactionCounter().incrData(TransActionCounter::TOTAL_CONNECTIONS);
    MvStream* s = fwork::openDatagramStream(buf.data(), static_cast<int>(got));
    s->setPeerAddress(reinterpret_cast<sockaddr*>(&peer), pl);
    RouteFlag_t word;
    if (fwork::readHeader(*s, &word)) {
      dispatch(word, *s, m);
    } else {
      dprintfx(D_ALWAYS, "%s: Malformed datagram from %s ignored.\n", myName(), who.c_str());
    }
    fwork::closeStream(s);
  }
}

void NetProcess::acceptStreamConnection(int fd, const sockaddr* peer, socklen_t len, ListenInfo*) {
  string who = addressText(peer, len);
  Machine* m = findPeerMachine(who);
  if (m == nullptr) {
    logRefusedPeer(who, "not a machine of the cluster");
    close(fd);
    return;
  }
  m->getTransactionCounter().incrData(TransActionCounter::TOTAL_CONNECTIONS);
  MvStream* s = fwork::openStream(fd);
  s->setPeerAddress(peer, len);
  s->setPeerVersion(m->getLastKnownVersion());
  serveStream(*s, m);
  fwork::closeStream(s);
}

void NetProcess::acceptUnixConnection(int fd, ListenInfo*) {
  Machine* m = findPeerMachine(string("local"));
  if (m == nullptr) {
    logRefusedPeer(string("local"), "no local machine");
    close(fd);
    return;
  }
  m->getTransactionCounter().incrData(TransActionCounter::TOTAL_CONNECTIONS);
  MvStream* s = fwork::openStream(fd);
  serveStream(*s, m);
  fwork::closeStream(s);
}

void NetProcess::serveStream(MvStream& s, Machine* peer) {
  Machine* previous = nullptr;
  fwork::setRemoteMachine(peer, &previous);
  bool first = true;
  for (;;) {
    // While the local queues are full, the next request waits in the
    // peer's connection (bounded, so a stuck queue cannot stop serving).
    MachineQueue::waitForLocalRoom(kBacklogWaitMs);
    if (!first) {
      // The next request starts a new record.
      s.decode();
      if (!s.skiprecord()) break;
    }
    first = false;
    RouteFlag_t word;
    if (!fwork::readHeader(s, &word)) break;  // the peer closed, or sent no header
    if (routeFlagNumber(word) == 0) break;    // end of transmission
    if (dispatch(word, s, peer) <= 0) {
      // A refused number or a failed transaction ends the connection.
      if (peer != nullptr) peer->getTransactionCounter().incrData(TransActionCounter::FAILED_CONNECTIONS);
      break;
    }
    if (stopping()) break;
  }
  fwork::setRemoteMachine(previous);
}

int NetProcess::dispatch(RouteFlag_t word, MvStream& s, Machine* peer) {
  int number = static_cast<int>(routeFlagNumber(word));
  const char* who = peer != nullptr ? peer->getName().c_str() : "unknown";
  if (commands == nullptr || !commands->is_valid(number)) {
    dprintfx(D_ALWAYS, "%s: Transaction %d from %s refused: %s.\n", myName(), number, who,
             commands != nullptr && number < commands->table_size() ? "no handler for this number"
                                                                    : "number outside the command table");
    dprintfx(D_TRANSACTION, "@@@ Transaction %d from %s: refused.\n", number, who);
    return -1;
  }
  int64_t start = fwork::nowMillis();
  int rc = commands->execute(number, s, peer, nullptr);
  dprintfx(D_TRANSACTION, "@@@ Transaction %d (%s) from %s: %s in %ld ms.\n", number,
           commands->name(number).c_str(), who, rc > 0 ? "done" : "failed",
           static_cast<long>(fwork::nowMillis() - start));
  return rc;
}
