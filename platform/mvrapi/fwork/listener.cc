// Listener threads, their connection workers and the dispatch of inbound
// requests.
//
// Every request on a stream begins with a header (fwork_stream.h) giving the
// sender's transaction word; its number selects the command table slot.
// Number 0 ends the transmission. A connection from an address that the
// process does not know is closed before anything is read from it.
//
// A stream listener's thread and its connection workers share the event
// loop of the listening socket and the open connections (ConnectionPool
// below): whichever thread an event wakes accepts or serves; an idle
// connection costs no thread, a worker is taken only when a request's
// bytes are there, a whole request has a deadline, and open connections
// are bounded per peer and in total.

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
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <deque>
#include <map>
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
    fwork::ipv4Text(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf);
  } else if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      fwork::ipv4Text(&a.s6_addr[12], buf);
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
// idle it waits in the event loop, armed for one event, while busy exactly
// one of the pool's threads serves it.
struct Connection {
  int fd = -1;
  string who;          // the peer's address text ("local" for a Unix socket)
  string limitKey;     // what the per-peer bound counts by
  Machine* peer = nullptr;
  MvStream* stream = nullptr;  // owns fd once made
  bool busy = false;           // a thread serves it (under the pool's lock)
  bool registered = false;     // in the event loop's set (re-armed, else added)
  // Held across arming, the arming thread's last touch of the connection:
  // the thread its next event wakes takes it once, so that everything the
  // arming thread did, the system call included, comes before what the
  // next one does (it may close and free the connection at once).
  std::mutex arming;
  Connection* prev = nullptr;  // the pool's list of open connections
  Connection* next = nullptr;
};

// The connections of one stream listener and the threads that serve them.
// There is no thread between the event loop and the work: the thread an
// event wakes acts on it itself. Each thread of the pool waits in an epoll
// set of its own that holds the listening socket, the wake-up and the
// pool's shared set of idle connections. The listening socket is in every
// thread's set for exclusive wake-ups (EPOLLEXCLUSIVE): each connection the
// kernel completes wakes one waiting thread, so connections arriving
// together are accepted by as many threads at once, none waiting for
// another's turn; that thread serves the new connection itself when its
// request is already there. An idle connection waits in the shared set,
// armed for one event (EPOLLONESHOT), so exactly one thread takes it when
// it is ready; it costs a descriptor, never a thread.
//
// At most 'connectionWorkers' threads serve requests at once; the pool
// keeps one thread more for the loop, so that while all of them are busy a
// connection is still accepted, or refused over a bound, at once. A ready
// connection that finds every serving place taken waits in a queue, which a
// thread that is done takes from before it waits again. Threads are started
// as they are needed: when the one that takes some work leaves nobody
// waiting in the loop. The listener thread is the pool's first thread and,
// at the end, the one that stops the others, closes every connection and
// returns; the pool lives on its stack.
class ConnectionPool {
 public:
  ConnectionPool(NetProcess* proc, ListenInfo* l, bool unixSocket, int listenFd, int epfd)
      : proc_(proc), listener_(l), unix_(unixSocket), listenFd_(listenFd), wakeFd_(l->wakeFd()), epfd_(epfd),
        maxServing_(proc->connectionWorkers()), maxThreads_(proc->connectionWorkers() + 1),
        maxOpen_(std::min(proc->maxConnections(), descriptorRoom())), maxPerPeer_(proc->maxConnectionsPerPeer()),
        deadlineMs_(static_cast<int64_t>(proc->requestDeadline()) * 1000) {}
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The listener thread: serves as one of the pool's threads until the
  // listener is stopped, then waits for the others and closes every
  // connection.
  void run() {
    loop();
    beginStop();
    std::unique_lock<std::mutex> hold(mu_);
    done_.wait(hold, [this] { return threads_ == 1; });
    while (head_ != nullptr) {
      Connection* c = head_;
      unlinkLocked(c);
      closeLocked(c);
    }
    pending_.clear();
  }

  // Marks of the event loop that are not connections.
  static char listenMark, wakeMark, sharedMark;

 private:
  // One thread's turn at the event loop, until the pool stops (true) or
  // the event loop fails; false when the thread's own set could not be
  // made (the pool goes on without this thread).
  bool loop() {
    const int own = epoll_create1(EPOLL_CLOEXEC);
    if (own < 0) {
      dprintfx(D_ALWAYS, "%s: Cannot create an event loop of %s: %s\n", proc_->myName(), listener_->identity().c_str(),
               strerror(errno));
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &wakeMark;
    bool ok = epoll_ctl(own, EPOLL_CTL_ADD, wakeFd_, &ev) == 0;
    ev.data.ptr = &sharedMark;
    ok = ok && epoll_ctl(own, EPOLL_CTL_ADD, epfd_, &ev) == 0;
    if (!ok) {
      dprintfx(D_ALWAYS, "%s: Cannot set up an event loop of %s: %s\n", proc_->myName(), listener_->identity().c_str(),
               strerror(errno));
      close(own);
      return false;
    }
    bool listening = false;  // the listening socket is in this thread's set
    for (;;) {
      if (stopping_.load(std::memory_order_acquire)) break;
      // While accepting rests, the listening socket (ready all the while)
      // leaves the set, so that it wakes nobody; it comes back after.
      const bool paused = acceptPaused_.load(std::memory_order_relaxed);
      if (paused == listening) listening = watchListener(own, !paused);
      waiting_.fetch_add(1, std::memory_order_relaxed);
      epoll_event got[3];
      int n = epoll_wait(own, got, 3, paused || !listening ? kAcceptPauseMs : -1);
      waiting_.fetch_sub(1, std::memory_order_relaxed);
      if (n < 0) {
        if (errno == EINTR) continue;
        dprintfx(D_ALWAYS, "%s: The event loop of %s failed: %s\n", proc_->myName(), listener_->identity().c_str(),
                 strerror(errno));
        break;
      }
      if (acceptPaused_.load(std::memory_order_relaxed)) resumeAccept();
      bool wake = false, accept = false, shared = false;
      for (int i = 0; i < n; ++i) {
        wake = wake || got[i].data.ptr == &wakeMark;
        accept = accept || got[i].data.ptr == &listenMark;
        shared = shared || got[i].data.ptr == &sharedMark;
      }
      if (wake) break;
      // One piece of work a turn: what is left stays ready (both sources
      // are level-triggered) for the next turn or another thread.
      Connection* c = nullptr;
      if (accept) {
        c = acceptOne();
      } else if (shared) {
        epoll_event e;
        if (epoll_wait(epfd_, &e, 1, 0) == 1 && e.data.ptr != nullptr) {
          c = static_cast<Connection*>(e.data.ptr);
          std::lock_guard<std::mutex> armed(c->arming);
        }
      }
      if (c != nullptr) take(c);
    }
    close(own);
    return true;
  }

  // Puts the listening socket into a thread's set ('on'), or takes it
  // out; whether it is in the set now.
  bool watchListener(int own, bool on) {
    if (!on) {
      epoll_ctl(own, EPOLL_CTL_DEL, listenFd_, nullptr);
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = &listenMark;
    return epoll_ctl(own, EPOLL_CTL_ADD, listenFd_, &ev) == 0;
  }

  // A thread started as the pool grows.
  void extraThread() {
    if (loop()) beginStop();
    std::lock_guard<std::mutex> hold(mu_);
    --threads_;
    done_.notify_all();
  }

  // The listening socket woke this thread: accepts one connection. The new
  // connection when its request (or its end) is already there, for this
  // thread to serve; else null (it waits in the shared set, was refused, or
  // another thread took the one this thread was woken for).
  Connection* acceptOne() {
    sockaddr_storage addr;
    socklen_t len = sizeof addr;
    int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory: the connection stays pending; the
      // socket rests a moment rather than wake a thread for it again and again.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pauseAccept(errno);
      return nullptr;  // else nothing pending any more, or a connection that went away
    }
    Connection* c = admit(fd, addr, len);
    if (c == nullptr) return nullptr;
    // A peer that sends its request as it connects has its bytes there
    // already: served at once, without a turn of the event loop.
    if (c->stream->receiveWaiting() != 0) return c;
    if (!arm(c)) {
      // Not watched, it would never be served: closed, as one that cannot
      // be armed again after a request is.
      std::lock_guard<std::mutex> hold(mu_);
      unlinkLocked(c);
      closeLocked(c);
    }
    return nullptr;
  }

  // Takes a new connection, or closes it when a bound is reached or the
  // peer is refused. The connection, in the list of open ones.
  Connection* admit(int fd, const sockaddr_storage& addr, socklen_t len) {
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
        proc_->logRefusedPeer(c->limitKey, why);
        close(fd);
        delete c;
        return nullptr;
      }
      ++mine;
      ++open_;
      // Listed at once (without its stream yet): the pool's end, which
      // closes what is listed, waits for this thread first.
      linkLocked(c);
    }
    c->peer = unix_ ? proc_->findPeerMachine(string("local")) : proc_->findPeerMachine(c->who);
    if (c->peer == nullptr) {
      proc_->logRefusedPeer(c->who, unix_ ? "no local machine" : "not a machine of the cluster");
      std::lock_guard<std::mutex> hold(mu_);
      unlinkLocked(c);
      closeLocked(c);
      return nullptr;
    }
    c->peer->getTransactionCounter().incrData(TransActionCounter::TOTAL_CONNECTIONS);
    c->stream = fwork::openAcceptedStream(fd);
    c->stream->setRecordBoundedInput(1);
    if (!unix_) c->stream->setPeerAddress(reinterpret_cast<const sockaddr*>(&addr), len);
    c->stream->setPeerIsDaemon(unix_ ? proc_->provesDaemon(fd)
                                     : proc_->provesDaemon(reinterpret_cast<const sockaddr*>(&addr), len, c->peer));
    return c;
  }

  // Serves 'c', which this thread was woken for, then whatever waits for a
  // serving place; returns to the loop when nothing does.
  void take(Connection* c) {
    bool grow = false;
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (stopping_.load(std::memory_order_relaxed)) return;  // closed with the others at the end
      if (serving_ >= maxServing_) {
        pending_.push_back(c);
        return;
      }
      ++serving_;
      c->busy = true;
      // Nobody would be left in the loop: one more thread takes this one's place there.
      if (waiting_.load(std::memory_order_relaxed) == 0 && threads_ < maxThreads_) {
        ++threads_;
        grow = true;
      }
    }
    if (grow && fwork::startThread("connection worker", [this] { extraThread(); }) != 0) {
      std::lock_guard<std::mutex> hold(mu_);
      --threads_;
      done_.notify_all();
    }
    while (c != nullptr) {
      const bool keep = serve(c);
      Connection* next = nullptr;
      bool drop;
      {
        std::lock_guard<std::mutex> hold(mu_);
        c->busy = false;
        const bool stopping = stopping_.load(std::memory_order_relaxed);
        drop = !keep || stopping;
        if (drop) {
          unlinkLocked(c);
          forgetLocked(c);
        }
        if (!stopping && !pending_.empty()) {
          next = pending_.front();
          pending_.pop_front();
          next->busy = true;
        } else {
          --serving_;
        }
      }
      // Closed, or armed, outside the lock. Once armed, another thread may
      // take the connection at once, so this one does not touch it after.
      // (The pool's end waits for this thread before it closes anything.)
      if (drop) {
        closeConnection(c);
      } else if (!arm(c)) {
        std::lock_guard<std::mutex> hold(mu_);
        unlinkLocked(c);
        closeLocked(c);
      }
      MachineQueue::runDeferred();
      c = next;
    }
  }

  // Serves the requests whose bytes are there; true when the connection
  // stays open for more. The local work a request leaves (a report to
  // apply) waits while the connection's next bytes are already there, so
  // that a peer that ends its connection after its request does not wait
  // for it: it runs once the connection is closed, or before the next
  // request (which sees it done), or when nothing more has come.
  bool serve(Connection* c) {
    MvStream& s = *c->stream;
    MachineQueue::setDeferLocalRuns(true);
    bool keep;
    for (;;) {
      s.setDeadline(NetRecordStream::nowMillis() + deadlineMs_);
      NetProcess::RequestResult r = proc_->serveRequest(s, c->peer);
      s.setDeadline(0);
      if (r != NetProcess::REQUEST_DONE) {
        keep = false;
        break;
      }
      int more = s.receiveWaiting();
      if (more == 0 && MachineQueue::holdsDeferred()) {
        // Nothing more yet: the work is done now, and the connection
        // looked at again, so that a request that comes meanwhile is
        // served here rather than queued behind the work by another thread.
        MachineQueue::runDeferred();
        more = s.receiveWaiting();
      }
      if (more <= 0) {
        keep = more == 0;  // nothing more yet: back to the loop
        break;
      }
    }
    MachineQueue::setDeferLocalRuns(false);
    return keep;
  }

  // Arms an idle connection for its next event; false when it cannot be.
  bool arm(Connection* c) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = c;
    std::lock_guard<std::mutex> hold(c->arming);
    const bool registered = c->registered;
    c->registered = true;
    return epoll_ctl(epfd_, registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->fd, &ev) == 0;
  }
  void pauseAccept(int error) {
    resumeAt_.store(NetRecordStream::nowMillis() + kAcceptPauseMs, std::memory_order_relaxed);
    // Logged once a rest (several threads may fail at once).
    if (!acceptPaused_.exchange(true))
      dprintfx(D_ALWAYS, "%s: %s cannot accept a connection (%s); accepting rests %d ms.\n", proc_->myName(),
               listener_->identity().c_str(), strerror(error), kAcceptPauseMs);
  }
  void resumeAccept() {
    if (NetRecordStream::nowMillis() < resumeAt_.load(std::memory_order_relaxed)) return;
    acceptPaused_.store(false, std::memory_order_relaxed);
  }

  // Every thread stops taking work: the busy connections are woken from
  // their reads, and the wake-up (never read, so it stays ready) reaches
  // every thread waiting in the loop.
  void beginStop() {
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (stopping_.load(std::memory_order_relaxed)) return;
      stopping_.store(true, std::memory_order_release);
      for (Connection* c = head_; c != nullptr; c = c->next) {
        if (c->busy) ::shutdown(c->fd, SHUT_RD);
      }
    }
    listener_->wakeUpListenThread();
  }

  // Under mu_: the list of open connections.
  void linkLocked(Connection* c) {
    c->prev = nullptr;
    c->next = head_;
    if (head_ != nullptr) head_->prev = c;
    head_ = c;
  }
  void unlinkLocked(Connection* c) {
    if (c->prev != nullptr) c->prev->next = c->next; else head_ = c->next;
    if (c->next != nullptr) c->next->prev = c->prev;
    c->prev = c->next = nullptr;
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

  // A paused accept is tried again after this long.
  static constexpr int kAcceptPauseMs = 100;

  // Constant after construction.
  NetProcess* const proc_;
  ListenInfo* const listener_;
  const bool unix_;
  const int listenFd_;
  const int wakeFd_;
  const int epfd_;  // the shared set of idle connections
  const int maxServing_;
  const int maxThreads_;
  const int maxOpen_;
  const int maxPerPeer_;
  const int64_t deadlineMs_;

  std::atomic<int> waiting_{0};          // threads in epoll_wait
  std::atomic<bool> stopping_{false};    // written under mu_
  std::atomic<bool> acceptPaused_{false};
  std::atomic<int64_t> resumeAt_{0};

  std::mutex mu_;  // guards everything below, and each connection's busy
  std::condition_variable done_;  // a thread has ended
  Connection* head_ = nullptr;    // every open connection (its stream may be in the making)
  std::deque<Connection*> pending_;  // ready, waiting for a serving place
  std::map<string, int> perPeer_;
  int open_ = 0;
  int threads_ = 1;  // the listener thread and those started and not ended
  int serving_ = 0;
};

char ConnectionPool::listenMark;
char ConnectionPool::wakeMark;
char ConnectionPool::sharedMark;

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
  // Accepting never blocks: a thread woken for a connection that another
  // took, or that went away, goes back to the loop.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) {
    dprintfx(D_ALWAYS, "%s: Cannot create the event loop of %s: %s\n", myName(), l->identity().c_str(),
             strerror(errno));
    return;
  }
  // The shared set of idle connections; each thread of the pool watches
  // it, the listening socket and the wake-up (which stays ready once
  // written, so that it reaches every thread) from a set of its own.
  {
    ConnectionPool pool(this, l, dynamic_cast<UnixListenInfo*>(l) != nullptr, fd, epfd);
    pool.run();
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
  } else if (MachineQueue::runDeferred(), dispatch(word, s, peer) <= 0) {
    // (What the connection's earlier requests left to run is done first:
    // a request sees what those before it did.)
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
