// Machine queues and the bounded pool of sender threads that drains them.
//
// Locks: the pool's 'mu' guards the ready list, the timed list, the set of
// queues being served and the thread counts; a queue's 'lock' guards its
// list and flags. No thread holds both at once.
//
// A queue must not lose its last reference from inside a transaction it is
// sending (its sender still works on it).

#include "lib/fwork/machine_queue.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_set>

#include "lib/fwork/machine.h"
#include "lib/fwork/trans_action.h"
#include "lib/fwork/trans_action_counter.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "platform/mvrapi/fwork/fwork_thread.h"

namespace {

std::atomic<int64_t (*)()> queue_clock{nullptr};

// The clock retries are timed by.
int64_t queueNow() {
  int64_t (*f)() = queue_clock.load();
  return f != nullptr ? f() : fwork::nowMillis();
}

std::atomic<int> configured_threads{8};
std::atomic<int> first_retry_ms{1000};
std::atomic<int> max_retry_ms{60000};
// A sender sends at most this many transactions on one turn before it lets
// the other queues go first.
constexpr int kBatch = 64;
// Most split transactions whose requests are out and not answered yet
// (the replies wait in the socket buffers meanwhile). Once half of them are
// answered the window is filled again, so the peer need not wait for a
// whole window to be answered before it has more to read; and a peer that
// answers a run of requests together, or a sender thread that waits for a
// processor, still leaves the peer many requests to read meanwhile.
constexpr int kWindow = 256;
// Bounds on one connection: connect, and each send or receive.
constexpr int kConnectTimeoutMs = 10000;
constexpr int kIoTimeoutSec = 60;

thread_local MachineQueue* serving_queue = nullptr;

// Local runs a connection worker has taken and not run yet (see
// MachineQueue::setDeferLocalRuns).
struct DeferredRun {
  MachineQueue* queue;
  OutboundTransAction* tx;
  Machine* remote;
};
thread_local bool defer_local_runs = false;
thread_local std::vector<DeferredRun> deferred_runs;

// The backlog of the local queues (see waitForLocalRoom).
std::atomic<long> local_pending{0};
std::atomic<long> local_limit{4096};
std::atomic<int> backlog_waiters{0};
std::mutex backlog_mu;
std::condition_variable backlog_room;

// 'n' transactions left a queue, a local one when 'local'.
void localDone(bool local, long n) {
  if (!local || n <= 0) return;
  long now = local_pending.fetch_sub(n) - n;
  if (backlog_waiters.load() > 0 && now < local_limit.load()) {
    std::lock_guard<std::mutex> hold(backlog_mu);
    backlog_room.notify_all();
  }
}

}  // namespace

// The pool of sender threads. One object per process, never destroyed (its
// threads live as long as the process).
class MachineQueueSender {
 public:
  static MachineQueueSender& instance() {
    static MachineQueueSender* pool = new MachineQueueSender;
    return *pool;
  }

  // Puts 'q' (marked scheduled by the caller) on the ready list.
  void schedule(MachineQueue* q) {
    std::unique_lock<std::mutex> hold(mu);
    ready.push_back(q);
    wakeOrGrow(hold);
  }
  // Puts 'q' (marked scheduled by the caller) on the timed list, due at 'at'.
  void scheduleAt(MachineQueue* q, int64_t at) {
    std::unique_lock<std::mutex> hold(mu);
    timed.emplace(at, q);
    if (idleThreads > 0) {
      work.notify_one();  // it waits again until the earliest time due
    } else {
      wakeOrGrow(hold);
    }
  }
  // Moves 'q' from the timed list to the ready list, if it waits there.
  void hurry(MachineQueue* q) {
    std::unique_lock<std::mutex> hold(mu);
    for (auto it = timed.begin(); it != timed.end(); ++it) {
      if (it->second == q) {
        timed.erase(it);
        ready.push_back(q);
        wakeOrGrow(hold);
        return;
      }
    }
    // A sender works on it now: if it is about to wait, it goes first in
    // line instead.
    if (serving.count(q) != 0) hurried.insert(q);
  }
  // Takes 'q' out of the pool and waits until no sender works on it.
  void forget(MachineQueue* q) {
    std::unique_lock<std::mutex> hold(mu);
    ++forgetting;
    doneServing.wait(hold, [&] { return serving.count(q) == 0; });
    --forgetting;
    // A sender that just finished a turn may have put it back: take it out
    // now that none works on it.
    ready.erase(std::remove(ready.begin(), ready.end(), q), ready.end());
    for (auto it = timed.begin(); it != timed.end();) {
      if (it->second == q) it = timed.erase(it); else ++it;
    }
    hurried.erase(q);
  }
  int running() {
    std::lock_guard<std::mutex> hold(mu);
    return threads;
  }

  // One turn of a sender on 'q'; LATER gives the time of the next attempt.
  static int serve(MachineQueue* q, int64_t* retryAt);
  // Whether another queue waits for a sender now: more are ready than
  // idle senders (woken or about to be) will take.
  bool othersWaiting() {
    std::lock_guard<std::mutex> hold(mu);
    return ready.size() > static_cast<size_t>(idleThreads);
  }

 private:
  enum { DONE = 0, YIELD = 1, LATER = 2 };

  // Sends at most 'room' split transactions from the head of 'q' on
  // 'conn', keeping up to kWindow requests ahead of the replies read, and
  // taking each one off as its reply is read. Those that succeeded are
  // taken off the queue and counted in 'done'. True when all succeeded;
  // false when one failed: it is first in line then (marked as being
  // sent), and those behind it stay queued for the next attempt.
  static bool sendSplitWindow(MachineQueue* q, MvStream* conn, int room, int* done);

  // Wakes an idle sender when the ready queues outnumber the senders
  // already woken; starts one more while below the limit.
  void wakeOrGrow(std::unique_lock<std::mutex>&) {
    if (idleThreads > 0) {
      if (wakeups < idleThreads && static_cast<size_t>(wakeups) < ready.size()) {
        ++wakeups;
        work.notify_one();
      }
      return;
    }
    if (threads < std::max(1, configured_threads.load())) {
      ++threads;
      if (fwork::startThread("MachineQueue sender", [this] { loop(); }) != 0) --threads;
    }
  }

  void loop() {
    std::unique_lock<std::mutex> hold(mu);
    for (;;) {
      int64_t now = queueNow();
      while (!timed.empty() && timed.begin()->first <= now) {
        ready.push_back(timed.begin()->second);
        timed.erase(timed.begin());
      }
      if (ready.empty()) {
        ++idleThreads;
        if (timed.empty()) {
          work.wait(hold);
        } else {
          work.wait_for(hold, std::chrono::milliseconds(timed.begin()->first - now));
        }
        --idleThreads;
        if (wakeups > 0) --wakeups;
        continue;
      }
      MachineQueue* q = ready.front();
      ready.pop_front();
      serving.insert(q);
      hold.unlock();
      serving_queue = q;
      int64_t at = 0;
      int r = serve(q, &at);
      serving_queue = nullptr;
      hold.lock();
      serving.erase(q);
      if (r == YIELD) {
        hurried.erase(q);
        ready.push_back(q);
      } else if (r == LATER) {
        if (hurried.erase(q) != 0) {
          ready.push_back(q);
        } else {
          timed.emplace(at, q);
        }
      } else {
        hurried.erase(q);
      }
      if (forgetting > 0) doneServing.notify_all();
    }
  }

  std::mutex mu;
  std::condition_variable work;         // a queue became ready, or a timed one may be due
  std::condition_variable doneServing;  // a sender finished a turn
  std::deque<MachineQueue*> ready;
  std::multimap<int64_t, MachineQueue*> timed;
  std::unordered_set<MachineQueue*> serving;
  std::unordered_set<MachineQueue*> hurried;  // served now, to go first when done
  int forgetting = 0;  // destructors waiting in forget()
  int threads = 0;
  int idleThreads = 0;
  int wakeups = 0;  // notified senders that have not woken yet
};

namespace {

std::mutex sourceLock;  // guards sourceAddress
string sourceAddress;

// The IPv4 source of the process's connections, or false when none is set.
bool sourceFor(sockaddr_in* out) {
  std::lock_guard<std::mutex> hold(sourceLock);
  if (sourceAddress.length() == 0) return false;
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  return inet_pton(AF_INET, sourceAddress.c_str(), &out->sin_addr) == 1;
}

void setTimeouts(int fd) {
  struct timeval tv = {kIoTimeoutSec, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Connects to the queue's destination; the descriptor, or -1 with errno set.
int connectTo(const MachineQueue& q) {
  sockaddr_storage addr;
  std::memset(&addr, 0, sizeof addr);
  socklen_t len = 0;
  int domain;
  if (q.family() == AfUnix) {
    sockaddr_un* un = reinterpret_cast<sockaddr_un*>(&addr);
    if (q.destination().length() <= 0 || q.destination().length() >= static_cast<int>(sizeof un->sun_path)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, q.destination().c_str(), q.destination().length() + 1);
    len = sizeof(sockaddr_un);
    domain = AF_UNIX;
  } else if (q.family() == AfInet6) {
    sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(q.port()));
    if (inet_pton(AF_INET6, q.destination().c_str(), &in6->sin6_addr) != 1) {
      errno = EINVAL;
      return -1;
    }
    len = sizeof *in6;
    domain = AF_INET6;
  } else {
    sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(q.port()));
    if (inet_pton(AF_INET, q.destination().c_str(), &in->sin_addr) != 1) {
      errno = EINVAL;
      return -1;
    }
    len = sizeof *in;
    domain = AF_INET;
  }
  int type = q.socketType() == SockDgram ? SOCK_DGRAM : SOCK_STREAM;
  int fd = socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // A daemon running as root shows the receiver that a daemon connects:
  // from a privileged port. Without one it connects from any port, and
  // the receiver decides what that may send.
  sockaddr_in src;
  bool have_src = domain == AF_INET && sourceFor(&src);
  if (domain != AF_UNIX && geteuid() == 0) {
    fwork::bindPrivilegedPort(fd, domain, have_src ? reinterpret_cast<sockaddr*>(&src) : nullptr,
                              have_src ? sizeof src : 0);
  } else if (have_src) {
    bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  }
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
  if (rc < 0 && errno == EINPROGRESS) {
    pollfd p = {fd, POLLOUT, 0};
    rc = poll(&p, 1, kConnectTimeoutMs);
    if (rc == 0) {
      errno = ETIMEDOUT;
      rc = -1;
    } else if (rc > 0) {
      int err = 0;
      socklen_t el = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
      if (err != 0) {
        errno = err;
        rc = -1;
      } else {
        rc = 0;
      }
    }
  }
  if (rc < 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  setTimeouts(fd);
  if (domain != AF_UNIX && type == SOCK_STREAM) {
    // Each record is flushed whole; holding a small one back until the
    // previous is acknowledged only adds the peer's delayed-ack time,
    // which a run of split requests would pay on every one.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

void count(Machine* m, TransActionCounter::countType t) {
  if (m != nullptr) m->getTransactionCounter().incrData(t);
}

int retryDelay(int attempts) {
  int64_t d = first_retry_ms.load();
  for (int i = 1; i < attempts && d < max_retry_ms.load(); ++i) d *= 2;
  return static_cast<int>(std::min<int64_t>(d, max_retry_ms.load()));
}

// Sends the end of transmission on 'conn' and closes it.
void endConnection(MachineQueue& q, EOTCmd* eot, MvStream*& conn) {
  if (conn == nullptr) return;
  if (q.socketType() == SockStream && eot != nullptr) {
    if (fwork::writeHeader(*conn, eot->routeFlag())) eot->executeCommand(conn);
  }
  fwork::closeStream(conn);
  conn = nullptr;
}

}  // namespace

int MachineQueueSender::serve(MachineQueue* q, int64_t* retryAt) {
  MvStream* conn = nullptr;
  int sent = 0;
  for (;;) {
    OutboundTransAction* tx = nullptr;
    Machine* m = nullptr;
    bool draining;
    {
      std::lock_guard<std::mutex> hold(q->lock);
      if (q->dying) break;
      if (q->listEmpty()) {
        if (conn == nullptr) {
          q->scheduled = false;
          q->idle.notify_all();
          return DONE;
        }
      } else if (sent < kBatch) {
        tx = q->listFront().tx;
        m = q->listFront().machine;
        q->sending = true;
        draining = q->draining;
      }
    }
    if (tx == nullptr) {
      // Nothing more now, or a full batch: end this connection. The list is
      // looked at again before the queue gives up its turn.
      if (conn != nullptr && q->eot == nullptr && q->sockType == SockStream) {
        q->eot = new EOTCmd(q->sockType);
        q->eot->get_ref();
      }
      if (sent >= kBatch && conn != nullptr && !instance().othersWaiting()) {
        // A full batch, but no other queue waits: go on with this
        // connection rather than open a new one.
        sent = 0;
        continue;
      }
      endConnection(*q, q->eot, conn);
      if (sent >= kBatch) return YIELD;
      continue;
    }

    tx->start();
    bool ok;
    if (q->localQueue) {
      ok = tx->executeCommand(nullptr) != 0;
    } else {
      if (conn == nullptr) {
        int fd = connectTo(*q);
        int why = errno;
        count(m, TransActionCounter::TOTAL_CONNECTIONS);
        if (fd < 0) {
          count(m, TransActionCounter::FAILED_CONNECTIONS);
          dprintfx(D_ALWAYS, "%s: Cannot connect to %s (%s) for transaction %d: %s\n", __PRETTY_FUNCTION__,
                   m ? m->getName().c_str() : q->dest.c_str(), q->desc.c_str(), tx->commandNumber(),
                   strerror(why));
        } else {
          conn = fwork::openStream(fd);
        }
      }
      ok = false;
      if (conn != nullptr && q->sockType == SockStream && tx->hasSplitForm()) {
        int done = 0;
        bool all = sendSplitWindow(q, conn, kBatch - sent, &done);
        sent += done;
        if (all) continue;
        // The first one not done failed: it goes through the failure
        // handling below.
        std::lock_guard<std::mutex> hold(q->lock);
        tx = q->listFront().tx;
        m = q->listFront().machine;
        draining = q->draining;
      } else if (conn != nullptr) {
        count(m, TransActionCounter::TOTAL_OUT_TRANSACTIONS);
        Machine* prev = nullptr;
        fwork::setRemoteMachine(m, &prev);
        ok = fwork::writeHeader(*conn, tx->routeFlag()) && tx->executeCommand(conn) != 0;
        fwork::setRemoteMachine(prev);
        if (!ok) count(m, TransActionCounter::FAILED_OUT_TRANSACTIONS);
      }
    }

    bool drop = false;
    if (ok) {
      // A transaction that read a reply leaves the stream decoding at the
      // end of that record; the next reply starts a new one. (A stream that
      // never read must not skip: that would wait for a record.)
      if (conn != nullptr && conn->isDecoding()) {
        if (!conn->skiprecord()) {
          fwork::closeStream(conn);
          conn = nullptr;
        }
      }
      ++sent;
      drop = true;
      std::lock_guard<std::mutex> hold(q->lock);
      q->failedAttempts = 0;
      q->retryAt = 0;
    } else {
      fwork::closeStream(conn);
      conn = nullptr;
      int attempts;
      {
        std::lock_guard<std::mutex> hold(q->lock);
        attempts = ++q->failedAttempts;
        q->noteRoom();
      }
      ReInitRC_t rc = tx->reInit(attempts);
      if (rc == RETRY && !draining) {
        tx->requeue();
        std::lock_guard<std::mutex> hold(q->lock);
        q->sending = false;
        *retryAt = q->retryAt = queueNow() + retryDelay(attempts);
        q->idle.notify_all();
        if (q->dying) break;
        return LATER;
      }
      dprintfx(D_ALWAYS, "%s: Transaction %d to %s (%s) given up after %d attempt%s.\n", __PRETTY_FUNCTION__,
               tx->commandNumber(), m ? m->getName().c_str() : q->dest.c_str(), q->desc.c_str(), attempts,
               attempts == 1 ? "" : "s");
      drop = true;
      std::lock_guard<std::mutex> hold(q->lock);
      q->failedAttempts = 0;
      q->retryAt = 0;
    }
    if (drop) {
      {
        std::lock_guard<std::mutex> hold(q->lock);
        // Only the sender takes the first entry off (purge leaves it).
        q->listPopFront();
        q->sending = false;
        q->idle.notify_all();
      }
      localDone(q->localQueue, 1);
      tx->dequeued();
      tx->rel_ref("MachineQueue");
    }
  }
  // The queue is being destroyed: its destructor releases what is left.
  fwork::closeStream(conn);
  std::lock_guard<std::mutex> hold(q->lock);
  q->sending = false;
  q->idle.notify_all();
  return DONE;
}

bool MachineQueueSender::sendSplitWindow(MachineQueue* q, MvStream* conn, int room, int* done) {
  // The requests not answered yet, in order: the entries at the head of the
  // list, which this sender takes off as their replies are read.
  std::deque<MachineQueue::Entry> flight;
  std::vector<MachineQueue::Entry> more;
  int requested = 0;
  int good = 0;
  bool failed = false;  // a request could not be written: send no more
  room = std::max(1, room);
  for (;;) {
    // Tops the window up from the list once half of it has been answered:
    // the peer always has the next request to read while this sender waits
    // for a reply, and several requests go out together (see below). While
    // no other queue waits for a sender, the turn's room grows so that the
    // window is filled whole, rather than let it run dry.
    more.clear();
    if (flight.size() <= static_cast<size_t>(kWindow / 2)) {
      if (!failed && requested + kWindow > room && !instance().othersWaiting()) room = requested + kWindow;
      std::lock_guard<std::mutex> hold(q->lock);
      size_t next = q->head + flight.size();
      while (!failed && flight.size() + more.size() < static_cast<size_t>(kWindow) &&
             requested + static_cast<int>(more.size()) < room && next < q->entries.size() &&
             q->entries[next].tx->hasSplitForm()) {
        more.push_back(q->entries[next++]);
      }
      // purge() leaves these: this sender takes them off.
      q->inFlight = flight.size() + more.size();
      q->sending = true;
    }
    // Several requests are held by the stream until the last is written,
    // and leave together: the same bytes in one system call, and fewer
    // wake-ups of the peer.
    const bool held = more.size() > 1;
    if (held) conn->holdWrites();
    for (const MachineQueue::Entry& e : more) {
      if (requested > 0) e.tx->start();  // the first was started by the caller
      count(e.machine, TransActionCounter::TOTAL_OUT_TRANSACTIONS);
      Machine* prev = nullptr;
      fwork::setRemoteMachine(e.machine, &prev);
      bool ok = fwork::writeHeader(*conn, e.tx->routeFlag()) && e.tx->sendSplitRequest(conn) != 0;
      fwork::setRemoteMachine(prev);
      ++requested;
      flight.push_back(e);
      if (!ok) {
        failed = true;
        break;
      }
    }
    if (held && !conn->releaseWrites()) failed = true;
    if (flight.empty()) break;
    if (failed && flight.size() == 1) break;  // the one whose request failed is first in line
    const MachineQueue::Entry e = flight.front();
    Machine* prev = nullptr;
    fwork::setRemoteMachine(e.machine, &prev);
    bool ok = e.tx->readSplitReply(conn) != 0;
    fwork::setRemoteMachine(prev);
    // The next reply starts a new record.
    if (ok && conn->isDecoding() && !conn->skiprecord()) ok = false;
    if (!ok) {
      failed = true;
      break;
    }
    flight.pop_front();
    ++good;
    {
      std::lock_guard<std::mutex> hold(q->lock);
      q->listPopFront();
      q->failedAttempts = 0;
      q->retryAt = 0;
      q->inFlight = flight.size();
      q->idle.notify_all();
    }
    e.tx->dequeued();
    e.tx->rel_ref("MachineQueue");
  }
  {
    std::lock_guard<std::mutex> hold(q->lock);
    q->inFlight = 0;
    q->sending = failed;  // the failed one is still being sent
    q->idle.notify_all();
  }
  *done = good;
  if (!failed) return true;
  count(flight.front().machine, TransActionCounter::FAILED_OUT_TRANSACTIONS);
  return false;
}

MachineQueue::MachineQueue(SocketFamily family, const string& text, int port, SocketType type, bool local)
    : sockFamily(family),
      dest(text),
      portNumber(port),
      sockType(type),
      localQueue(local) {
  int n = ++refCount;
  if (local) {
    desc = string("local ") + text;
  } else if (family == AfInet || family == AfInet6) {
    desc = string("port ") + string(port);
  } else {
    desc = string("path ") + text;
  }
  dprintfx(D_REFCOUNT, "%s: Machine Queue %s reference count incremented to %d\n", __PRETTY_FUNCTION__,
           desc.c_str(), n);
  initQueue();
}

MachineQueue::MachineQueue(SocketFamily family, const string& host, int port, SocketType type)
    : MachineQueue(family == AfInet6 ? AfInet6 : AfInet, host, port, type, false) {}

MachineQueue::MachineQueue(const string& path, SocketType type) : MachineQueue(AfUnix, path, 0, type, false) {}

MachineQueue* MachineQueue::createLocal(const string& name) {
  return new MachineQueue(AfUnix, name, 0, SockStream, true);
}

void MachineQueue::noteRoom() {
  if (roomWaiters > 0 && (listSize() <= roomMost || failedAttempts > 0 || draining || dying)) room.notify_all();
}

void MachineQueue::listPopFront() {
  progressAt = queueNow();
  ++head;
  if (head == entries.size()) {
    // Empty: start again at the front, and give back a block that a burst
    // made large.
    entries.clear();
    head = 0;
    if (entries.capacity() > 64) std::vector<Entry>().swap(entries);
  } else if (head >= 64 && head * 2 >= entries.size()) {
    // A queue that never empties: drop the sent entries now and then.
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(head));
    head = 0;
  }
  noteRoom();
}

void MachineQueue::initQueue() {
  dprintfx(D_DAEMON, "%s: Machine Queue %s initialised.\n", __PRETTY_FUNCTION__, desc.c_str());
}

MachineQueue::~MachineQueue() {
  bool known;
  {
    std::lock_guard<std::mutex> hold(lock);
    dying = true;
    noteRoom();
    known = pooled;
  }
  // A sender that works on this queue stops after its current
  // transaction; then nothing but this thread touches the list. A queue
  // never handed to the senders (a local queue whose work all ran on its
  // callers) is unknown to them.
  if (known && serving_queue != this) MachineQueueSender::instance().forget(this);
  std::vector<Entry> left;
  {
    std::lock_guard<std::mutex> hold(lock);
    left.assign(entries.begin() + static_cast<std::ptrdiff_t>(head), entries.end());
    entries.clear();
    head = 0;
  }
  localDone(localQueue, static_cast<long>(left.size()));
  // Every transaction still held is released (all of them, not all but
  // the last).
  for (Entry& e : left) {
    e.tx->dequeued();
    e.tx->rel_ref("MachineQueue");
  }
  if (eot != nullptr) {
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", __PRETTY_FUNCTION__,
             static_cast<void*>(eot), eot->display_ref() - 1);
    eot->rel_ref();
    eot = nullptr;
  }
}

int MachineQueue::enqueue(OutboundTransAction* tx, Machine* machine) {
  if (tx == nullptr) return -1;
  bool schedule = false;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (dying || draining) return -1;
    tx->get_ref("MachineQueue");
    // Before the sender can see it (and send and release it). Runs under
    // the queue's lock: enqueued() must not call back into the queue.
    tx->enqueued(this);
    if (listEmpty()) progressAt = queueNow();
    entries.push_back(Entry{tx, machine});
    if (localQueue) ++local_pending;
    if (!scheduled) {
      scheduled = true;
      schedule = true;
      pooled = true;
    }
  }
  if (schedule) MachineQueueSender::instance().schedule(this);
  return 0;
}

int MachineQueue::enqueueOrRun(OutboundTransAction* tx, Machine* machine) {
  if (!localQueue || tx == nullptr) return enqueue(tx, machine);
  {
    std::lock_guard<std::mutex> hold(lock);
    if (dying || draining) return -1;
    tx->get_ref("MachineQueue");
    tx->enqueued(this);
    if (listEmpty()) progressAt = queueNow();
    entries.push_back(Entry{tx, machine});
    ++local_pending;
    if (scheduled) return 0;  // a sender, or another caller here, has the queue: it waits its turn
    // This thread serves the queue for the one transaction: later ones
    // queue behind it.
    scheduled = true;
    sending = true;
  }
  get_ref("MachineQueue::enqueueOrRun");
  if (defer_local_runs) {
    deferred_runs.push_back(DeferredRun{this, tx, fwork::remoteMachine()});
    return 0;
  }
  runTaken(tx);
  return 0;
}

void MachineQueue::setDeferLocalRuns(bool on) { defer_local_runs = on; }

bool MachineQueue::holdsDeferred() { return !deferred_runs.empty(); }

void MachineQueue::runDeferred() {
  while (!deferred_runs.empty()) {
    std::vector<DeferredRun> runs;
    runs.swap(deferred_runs);
    for (const DeferredRun& r : runs) {
      Machine* previous = nullptr;
      fwork::setRemoteMachine(r.remote, &previous);
      r.queue->runTaken(r.tx);
      fwork::setRemoteMachine(previous);
    }
  }
}

void MachineQueue::runTaken(OutboundTransAction* tx) {
  MachineQueue* previous = serving_queue;
  serving_queue = this;
  tx->start();
  bool ok = tx->executeCommand(nullptr) != 0;
  serving_queue = previous;
  bool retry = false;
  int attempts = 0;
  if (!ok) {
    bool draining_now;
    {
      std::lock_guard<std::mutex> hold(lock);
      attempts = ++failedAttempts;
      noteRoom();
      draining_now = draining;
    }
    retry = tx->reInit(attempts) == RETRY && !draining_now;
    if (retry) tx->requeue();
  }
  bool handOn = false;
  int64_t at = 0;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (retry) {
      // It stays first in line; the senders try it again after the delay.
      at = retryAt = queueNow() + retryDelay(attempts);
      handOn = true;
    } else {
      failedAttempts = 0;
      retryAt = 0;
      listPopFront();
      if (listEmpty()) {
        scheduled = false;
      } else {
        handOn = true;
      }
    }
    sending = false;
    if (handOn) pooled = true;
    idle.notify_all();
  }
  if (!retry) {
    localDone(true, 1);
    tx->dequeued();
    tx->rel_ref("MachineQueue");
  }
  if (handOn) {
    if (retry) {
      MachineQueueSender::instance().scheduleAt(this, at);
    } else {
      MachineQueueSender::instance().schedule(this);
    }
  } else if (localQueue) {
    // A run deferred past its caller: the caller could not let the idle
    // queue go, so it goes here (only this reference and the machine's).
    Machine::dropIdleLocalQueueOf(this, 2);
  }
  rel_ref("MachineQueue::enqueueOrRun");
}

void MachineQueue::drain() {
  {
    std::lock_guard<std::mutex> hold(lock);
    draining = true;
    noteRoom();
  }
  MachineQueueSender::instance().hurry(this);
}

int MachineQueue::waitDrained(int timeout_ms) {
  std::unique_lock<std::mutex> hold(lock);
  auto done = [&] { return listEmpty() && !sending; };
  if (timeout_ms < 0) {
    idle.wait(hold, done);
    return 0;
  }
  return idle.wait_for(hold, std::chrono::milliseconds(timeout_ms), done) ? 0 : -1;
}

bool MachineQueue::waitForRoom(size_t most, int stall_ms, int timeout_ms) {
  if (serving_queue != nullptr) return true;
  const int64_t deadline = fwork::nowMillis() + std::max(0, timeout_ms);
  std::unique_lock<std::mutex> hold(lock);
  bool ok;
  ++roomWaiters;
  for (;;) {
    roomMost = most;
    ok = true;
    if (listSize() <= most || failedAttempts > 0 || draining || dying) break;
    // Stuck: nothing has left the queue for 'stall_ms'.
    const int64_t stalled = progressAt + std::max(0, stall_ms) - queueNow();
    if (stalled <= 0) break;
    const int64_t left = deadline - fwork::nowMillis();
    ok = false;
    if (left <= 0) break;
    room.wait_for(hold, std::chrono::milliseconds(std::min(left, stalled)));
  }
  --roomWaiters;
  return ok;
}

void MachineQueue::purge() {
  std::vector<OutboundTransAction*> gone;
  {
    std::lock_guard<std::mutex> hold(lock);
    // The entry a sender is working on stays; the sender takes it off.
    size_t keep = std::min(listSize(), std::max(inFlight, static_cast<size_t>(sending ? 1 : 0)));
    while (listSize() > keep) {
      gone.push_back(entries.back().tx);
      entries.pop_back();
    }
    if (listEmpty()) {
      entries.clear();
      head = 0;
    }
    noteRoom();
    idle.notify_all();
  }
  localDone(localQueue, static_cast<long>(gone.size()));
  for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
    (*it)->purge();
    (*it)->dequeued();
    (*it)->rel_ref("MachineQueue");
  }
}

int MachineQueue::get_ref(const char*) {
  int n = ++refCount;
  dprintfx(D_REFCOUNT, "%s: Machine Queue %s reference count incremented to %d\n", __PRETTY_FUNCTION__,
           desc.c_str(), n);
  return n;
}

int MachineQueue::rel_ref(const char*) {
  // Once the count is down, another holder may free the queue at once:
  // its description is taken while this reference still holds it.
  const bool logged = dprintf_flag_is_set(D_REFCOUNT) != 0;
  string what = logged ? desc : string();
  int n = --refCount;
  if (logged)
    dprintfx(D_REFCOUNT, "%s: Machine Queue %s reference count decremented to %d\n", __PRETTY_FUNCTION__,
             what.c_str(), n);
  if (n < 0) abort();
  if (n == 0) delete this;
  return n;
}

bool MachineQueue::idleWithRefs(int refs) {
  std::lock_guard<std::mutex> hold(lock);
  return listEmpty() && !scheduled && !sending && !dying && refCount.load() == refs;
}

int MachineQueue::display_ref() {
  return refCount.load();
}

int MachineQueue::queueLength() {
  std::lock_guard<std::mutex> hold(lock);
  return static_cast<int>(listSize());
}

void MachineQueue::setSourceAddress(const string& address) {
  std::lock_guard<std::mutex> hold(sourceLock);
  sourceAddress = address;
}

void MachineQueue::setSenderThreads(int n) { configured_threads = n > 0 ? n : 1; }
int MachineQueue::senderThreads() { return configured_threads; }
void MachineQueue::setRetryDelay(int first_ms, int max_ms) {
  first_retry_ms = first_ms > 0 ? first_ms : 1;
  max_retry_ms = std::max(first_retry_ms.load(), max_ms);
}
void MachineQueue::setClock(int64_t (*now_ms)()) { queue_clock = now_ms; }

int64_t MachineQueue::retryDueAt() {
  std::lock_guard<std::mutex> hold(lock);
  return retryAt;
}

int MachineQueue::failedAttemptCount() {
  std::lock_guard<std::mutex> hold(lock);
  return failedAttempts;
}
int MachineQueue::runningSenderThreads() { return MachineQueueSender::instance().running(); }

long MachineQueue::localBacklog() { return local_pending.load(); }
void MachineQueue::setLocalBacklogLimit(long n) {
  local_limit = n > 0 ? n : 0;
  std::lock_guard<std::mutex> hold(backlog_mu);
  backlog_room.notify_all();
}

bool MachineQueue::waitForLocalRoom(int timeout_ms) {
  if (serving_queue != nullptr) return true;
  auto room = [] {
    long limit = local_limit.load();
    return limit <= 0 || local_pending.load() < limit;
  };
  if (room()) return true;
  // What this thread holds counts in the backlog: it must not wait for it.
  runDeferred();
  if (room()) return true;
  ++backlog_waiters;
  bool ok;
  {
    std::unique_lock<std::mutex> hold(backlog_mu);
    ok = backlog_room.wait_for(hold, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms), room);
  }
  --backlog_waiters;
  return ok;
}
