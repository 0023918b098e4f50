// Listener threads, their connection workers and the dispatch of inbound
// requests.
//
// Every request on a stream begins with a header (fwork_stream.h) giving the
// sender's transaction word; its number selects the command table slot.
// Number 0 ends the transmission. A connection from an address that the
// process does not know is closed before anything is read from it.
//
// A stream listener's thread accepts and runs the event loop of its open
// connections (ConnectionPool below): an idle connection costs no thread,
// a worker is taken only when a request's bytes are there, a whole request
// has a deadline, and open connections are bounded per peer and in total.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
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
  // Every local user may connect to a Unix socket: its peer credentials
  // then say who connected, and the dispatch decides what that user may send.
  if (domain == AF_UNIX && chmod(path.c_str(), 0666) != 0) {
    int e = errno;
    close(fd);
    unlink(path.c_str());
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

// How many descriptors connections may take: the process's limit, raised
// to its hard limit once, less a reserve for files, outbound connections
// and the other listeners.
int descriptorRoom() {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1 << 30;
  if (rl.rlim_cur != RLIM_INFINITY && (rl.rlim_max == RLIM_INFINITY || rl.rlim_cur < rl.rlim_max)) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(rl.rlim_cur, 1 << 20) : rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > (1 << 30)) return 1 << 30;
  long room = static_cast<long>(rl.rlim_cur) - 256;
  return room > 16 ? static_cast<int>(room) : 16;
}

// One open connection of a stream listener. It belongs to the pool: while
// idle it waits in the event loop, while busy exactly one worker uses it.
struct Connection {
  int fd = -1;
  string who;          // the peer's address text ("local" for a Unix socket)
  string limitKey;     // what the per-peer bound counts by
  Machine* peer = nullptr;
  MvStream* stream = nullptr;  // owns fd once made
  bool busy = false;
  bool registered = false;  // in the event loop's set (its worker re-arms it, else adds it)
};

// The connections of one stream listener and the workers that serve their
// requests. The listener thread runs the event loop: it accepts, refuses
// what is over the bounds, and waits (epoll) on every idle connection. A
// connection whose bytes arrive is taken out of the loop (one-shot) and
// queued for a worker; the worker serves the requests whose bytes are there
// under a deadline for each whole request, then puts the connection back
// into the loop, or closes it. So an idle peer costs a descriptor, never a
// thread. The pool lives on the listener thread's stack; stop() returns
// only when every worker has ended.
class ConnectionPool {
 public:
  ConnectionPool(NetProcess* proc, ListenInfo* l, bool unixSocket, int epfd)
      : proc_(proc), listener_(l), unix_(unixSocket), epfd_(epfd),
        maxWorkers_(proc->connectionWorkers()),
        maxOpen_(std::min(proc->maxConnections(), descriptorRoom())), maxPerPeer_(proc->maxConnectionsPerPeer()),
        deadlineMs_(static_cast<int64_t>(proc->requestDeadline()) * 1000) {}
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool() { stop(); }

  // Listener thread: takes a new connection, or closes it when a bound is
  // reached or the peer is refused.
  void admit(int fd, const sockaddr_storage& addr, socklen_t len) {
    Connection* c = new Connection;
    c->fd = fd;
    c->who = unix_ ? string("local") : addressText(reinterpret_cast<const sockaddr*>(&addr), len);
    c->limitKey = c->who;
    if (unix_) {
      // Local users are told apart by their credentials, so one user's
      // connections cannot use up another's share.
      ucred cr;
      socklen_t cl = sizeof cr;
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &cl) == 0) c->limitKey = string("uid ") + string(static_cast<int>(cr.uid));
    }
    {
      std::lock_guard<std::mutex> hold(mu_);
      int& mine = perPeer_[c->limitKey];
      if (open_ >= maxOpen_ || mine >= maxPerPeer_) {
        bool total = open_ >= maxOpen_;
        if (mine == 0) perPeer_.erase(c->limitKey);
        char why[160];
        if (total) {
          snprintf(why, sizeof why, "%d connections are open, the most this listener allows", maxOpen_);
        } else {
          snprintf(why, sizeof why, "%d connections from it are open, the most one peer may hold", maxPerPeer_);
        }
        logBound(c->limitKey, why);
        close(fd);
        delete c;
        return;
      }
      ++mine;
      ++open_;
    }
    c->peer = unix_ ? proc_->findPeerMachine(string("local")) : proc_->findPeerMachine(c->who);
    if (c->peer == nullptr) {
      proc_->logRefusedPeer(c->who, unix_ ? "no local machine" : "not a machine of the cluster");
      drop(c);
      return;
    }
    c->peer->getTransactionCounter().incrData(TransActionCounter::TOTAL_CONNECTIONS);
    c->stream = fwork::openStream(fd);
    c->stream->setRecordBoundedInput(1);
    if (!unix_) c->stream->setPeerAddress(reinterpret_cast<const sockaddr*>(&addr), len);
    c->stream->setPeerIsDaemon(unix_ ? proc_->provesDaemon(fd)
                                     : proc_->provesDaemon(reinterpret_cast<const sockaddr*>(&addr), len, c->peer));
    // A peer that sends its request as it connects has its bytes there
    // already: the connection goes to a worker at once, without a turn of
    // the event loop; its worker adds it to the loop when it is done.
    pollfd p = {fd, POLLIN, 0};
    const bool waiting = poll(&p, 1, 0) > 0;
    {
      std::lock_guard<std::mutex> hold(mu_);
      all_.insert(c);
      if (!waiting) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        ev.data.ptr = c;
        if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
          all_.erase(c);
          closeLocked(c);
        } else {
          c->registered = true;
        }
        return;
      }
    }
    ready(c);
  }

  // Listener thread: the connection's bytes (or its end) are there; a
  // worker serves it.
  void ready(Connection* c) {
    std::unique_lock<std::mutex> hold(mu_);
    if (stopping_) return;
    c->busy = true;
    ready_.push_back(c);
    if (idle_ < static_cast<int>(ready_.size()) && alive_ < maxWorkers_) {
      ++alive_;
      hold.unlock();
      int rc = fwork::startThread("connection worker", [this] { work(); });
      hold.lock();
      if (rc != 0) {
        --alive_;
        done_.notify_all();
      }
    }
    if (alive_ == 0) {
      // No worker runs or can start: this connection is dropped rather
      // than served on the event loop's thread.
      ready_.erase(std::remove(ready_.begin(), ready_.end(), c), ready_.end());
      all_.erase(c);
      closeLocked(c);
      return;
    }
    work_.notify_one();
  }

  // Listener thread, at its end: closes the idle connections, wakes the
  // busy ones from their reads and waits for every worker.
  void stop() {
    std::unique_lock<std::mutex> hold(mu_);
    stopping_ = true;
    for (Connection* c : all_) {
      if (c->busy) ::shutdown(c->fd, SHUT_RD);
    }
    work_.notify_all();
    done_.wait(hold, [this] { return alive_ == 0; });
    for (Connection* c : all_) closeLocked(c);
    all_.clear();
    ready_.clear();
  }

 private:
  void work() {
    std::unique_lock<std::mutex> hold(mu_);
    for (;;) {
      ++idle_;
      work_.wait(hold, [this] { return stopping_ || !ready_.empty(); });
      --idle_;
      if (stopping_) break;
      Connection* c = ready_.front();
      ready_.pop_front();
      hold.unlock();
      bool keep = serve(c);
      hold.lock();
      if (keep && !stopping_) {
        // Back into the loop. The event loop may hand it to another worker
        // as soon as it is armed, so this one does not touch it after.
        // (stop() waits for this worker before it closes anything.)
        c->busy = false;
        const bool registered = c->registered;
        c->registered = true;
        hold.unlock();
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        ev.data.ptr = c;
        bool armed = epoll_ctl(epfd_, registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->fd, &ev) == 0;
        hold.lock();
        if (armed) continue;
      }
      // Forgotten under the lock, closed outside it: a close that sends
      // the end of the connection must not hold up the other workers and
      // the event loop.
      all_.erase(c);
      forgetLocked(c);
      hold.unlock();
      closeConnection(c);
      hold.lock();
    }
    --alive_;
    done_.notify_all();
  }

  // Serves the requests whose bytes are there; true when the connection
  // stays open for more.
  bool serve(Connection* c) {
    MvStream& s = *c->stream;
    for (;;) {
      s.setDeadline(NetRecordStream::nowMillis() + deadlineMs_);
      NetProcess::RequestResult r = proc_->serveRequest(s, c->peer);
      s.setDeadline(0);
      if (r != NetProcess::REQUEST_DONE) return false;
      if (!s.holdsInput()) {
        pollfd p = {c->fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return true;  // nothing more yet: back to the loop
        if ((p.revents & POLLIN) == 0) return false;
      }
    }
  }

  // Under mu_: closes the connection and forgets it in the bounds.
  void closeLocked(Connection* c) {
    forgetLocked(c);
    closeConnection(c);
  }
  // Under mu_: the connection no longer counts in the bounds.
  void forgetLocked(Connection* c) {
    auto it = perPeer_.find(c->limitKey);
    if (it != perPeer_.end() && --it->second <= 0) perPeer_.erase(it);
    --open_;
  }
  // Closes a connection that nothing else can reach any more, and frees it.
  static void closeConnection(Connection* c) {
    if (c->stream != nullptr) {
      fwork::closeStream(c->stream);
    } else {
      close(c->fd);
    }
    delete c;
  }
  void drop(Connection* c) {
    std::lock_guard<std::mutex> hold(mu_);
    closeLocked(c);
  }
  void logBound(const string& key, const char* why) { proc_->logRefusedPeer(key, why); }

  NetProcess* proc_;
  ListenInfo* listener_;
  bool unix_;
  int epfd_;
  const int maxWorkers_;
  const int maxOpen_;
  const int maxPerPeer_;
  const int64_t deadlineMs_;

  std::mutex mu_;  // guards everything below
  std::condition_variable work_;  // a connection is ready, or the pool stops
  std::condition_variable done_;  // a worker has ended
  std::deque<Connection*> ready_;
  std::set<Connection*> all_;     // every open connection with a stream
  std::map<string, int> perPeer_;
  int open_ = 0;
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
  int epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) {
    dprintfx(D_ALWAYS, "%s: Cannot create the event loop of %s: %s\n", myName(), l->identity().c_str(),
             strerror(errno));
    return;
  }
  // Two marks that are not connections: the listening socket and the wake-up.
  static char listenMark, wakeMark;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &listenMark;
  epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
  ev.data.ptr = &wakeMark;
  epoll_ctl(epfd, EPOLL_CTL_ADD, l->wakeFd(), &ev);
  {
    ConnectionPool pool(this, l, dynamic_cast<UnixListenInfo*>(l) != nullptr, epfd);
    std::vector<epoll_event> events(256);
    bool pausedAccept = false;  // out of descriptors: accepting waits a moment
    while (!l->stopRequested()) {
      int n = epoll_wait(epfd, events.data(), static_cast<int>(events.size()), pausedAccept ? 100 : -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (pausedAccept) {
        pausedAccept = false;
        ev.events = EPOLLIN;
        ev.data.ptr = &listenMark;
        epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev);
      }
      bool stop = false;
      for (int i = 0; i < n; ++i) {
        void* what = events[i].data.ptr;
        if (what == &wakeMark) {
          stop = true;
        } else if (what == &listenMark) {
          for (;;) {
            sockaddr_storage peer;
            socklen_t len = sizeof peer;
            int c = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
            if (c < 0) {
              // Out of descriptors or memory: the connection stays pending;
              // stop watching for it a moment rather than spin on it.
              if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                ev.events = 0;
                ev.data.ptr = &listenMark;
                epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev);
                pausedAccept = true;
              }
              break;  // nothing more pending, or a connection that went away
            }
            pool.admit(c, peer, len);
          }
        } else {
          pool.ready(static_cast<Connection*>(what));
        }
      }
      if (stop) break;
    }
    pool.stop();
  }
  close(epfd);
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
    // A Unix datagram carries no credentials: it proves no daemon.
    if (dynamic_cast<UnixListenInfo*>(l) == nullptr)
      s->setPeerIsDaemon(provesDaemon(reinterpret_cast<sockaddr*>(&peer), pl, m));
    RouteFlag_t word;
    int version = -1;
    if (fwork::readHeader(*s, &word, &version)) {
      recordPeerVersion(*s, m, version);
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
  s->setPeerIsDaemon(provesDaemon(peer, len, m));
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
  s->setPeerIsDaemon(provesDaemon(fd));
  serveStream(*s, m);
  fwork::closeStream(s);
}

void NetProcess::serveStream(MvStream& s, Machine* peer) {
  s.setRecordBoundedInput(1);
  for (;;) {
    s.setDeadline(NetRecordStream::nowMillis() + static_cast<int64_t>(requestLimit) * 1000);
    RequestResult r = serveRequest(s, peer);
    s.setDeadline(0);
    if (r != REQUEST_DONE) break;
  }
}

NetProcess::RequestResult NetProcess::serveRequest(MvStream& s, Machine* peer) {
  // While the local queues are full, the next request waits in the
  // peer's connection (bounded, so a stuck queue cannot stop serving).
  MachineQueue::waitForLocalRoom(kBacklogWaitMs);
  Machine* previous = nullptr;
  fwork::setRemoteMachine(peer, &previous);
  RequestResult result = REQUEST_DONE;
  RouteFlag_t word;
  int version = -1;
  if (!fwork::readHeader(s, &word, &version)) {
    result = REQUEST_CLOSED;  // the peer closed, or sent no header
  } else if (recordPeerVersion(s, peer, version), routeFlagNumber(word) == 0) {
    result = REQUEST_CLOSED;  // end of transmission
  } else if (dispatch(word, s, peer) <= 0) {
    // A refused number or a failed transaction ends the connection.
    if (peer != nullptr) peer->getTransactionCounter().incrData(TransActionCounter::FAILED_CONNECTIONS);
    result = REQUEST_FAILED;
  } else if (stopping()) {
    result = REQUEST_CLOSED;
  } else if (s.decode(), !s.finishInputRecord()) {
    // The next request starts a new record; a request whose rest never
    // came ends the connection.
    result = REQUEST_FAILED;
  }
  fwork::setRemoteMachine(previous);
  return result;
}

void NetProcess::recordPeerVersion(MvStream& s, Machine* peer, int version) {
  // Only a daemon's word is the host's: any local user could claim a
  // version for this host over loopback.
  if (peer == nullptr || !s.peerIsDaemon()) return;
  if (peer->getLastKnownVersion() != version) peer->setLastKnownVersion(version);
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
  if (!commands->usersMay(number) && !s.peerIsDaemon()) {
    // The host is known, but not that a daemon on it sent this.
    char why[200];
    snprintf(why, sizeof why, "transaction %d (%s) comes only from a daemon, and the connection proves none", number,
             commands->name(number).c_str());
    logRefusedPeer(string(who), why);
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
