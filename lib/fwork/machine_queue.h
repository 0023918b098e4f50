// Outbound transactions waiting for one destination, in arrival order. A
// bounded pool of sender threads, shared by every queue of the process,
// drains the queues: at most one sender serves a queue at a time, so each
// destination sees its transactions in the order they were queued, and a
// process with 50,000 destinations needs no more threads than the pool has.
// A sender connects (Unix path, or IPv4/IPv6 host and port), sends the
// queued transactions over one connection, then the queue's EOTCmd, and
// closes; after a full batch it goes on with the same connection unless
// another queue waits for a sender. Transactions with a split form
// (OutboundTransAction::hasSplitForm) that follow one another are sent as a
// window: their requests, then their replies, so that a run of them costs
// one round trip; when a reply fails, that transaction takes the failure
// path and those behind it are sent again on the next connection (the peer
// may then see a request twice, as it may after any lost reply). Outbound
// TCP connections do not delay small records (TCP_NODELAY).
// After a failed attempt the transaction's reInit decides: RETRY
// keeps it first in line and the queue is tried again after a growing
// delay; DEQUEUE and REMOVE drop it. enqueue() may be called from any
// thread. The queue is reference counted; the last rel_ref destroys it,
// releasing every transaction it still holds.
#ifndef MORV_LIB_FWORK_MACHINE_QUEUE_H
#define MORV_LIB_FWORK_MACHINE_QUEUE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>  // for the files that include this one for it
#include <mutex>
#include <vector>

#include "lib/fwork/trans_action.h"
#include "lib/util/mvstring.h"

class EOTCmd;
class Machine;

class MachineQueue {
 public:
  // An Internet destination: numeric address text of 'family' (AfInet or
  // AfInet6) and port.
  MachineQueue(SocketFamily family, const string& host, int port, SocketType type);
  // A Unix-domain destination.
  MachineQueue(const string& path, SocketType type);
  // A queue whose transactions run on the sender without a connection
  // (executeCommand with a null stream): local work applied in order.
  static MachineQueue* createLocal(const string& name);

  MachineQueue(const MachineQueue&) = delete;
  MachineQueue& operator=(const MachineQueue&) = delete;

  // Takes a reference on 'tx' and queues it; 'machine' (may be null) gets
  // the connection and transaction statistics. Returns 0, or -1 leaving the
  // caller's reference untouched once the queue is draining or destroyed.
  int enqueue(OutboundTransAction* tx, Machine* machine = nullptr);
  // A local queue's enqueue that saves the hand-off to a sender: when the
  // queue holds nothing and no sender serves it, 'tx' runs at once on the
  // calling thread, as a sender would run it; otherwise it waits behind
  // the others. So the order of the queue is kept either way. Work queued
  // behind one that runs here is handed to the senders when it ends. The
  // caller holds no lock that the transaction takes. Other queues enqueue.
  // Returns as enqueue() does.
  int enqueueOrRun(OutboundTransAction* tx, Machine* machine = nullptr);

  // Stops accepting transactions; what is queued gets one more attempt
  // each (a failure drops it instead of retrying). waitDrained() then waits
  // until nothing is queued or being sent; 0 when drained, -1 at the
  // deadline ('timeout_ms' < 0 waits without one).
  void drain();
  int waitDrained(int timeout_ms);

  // Drops every queued transaction without sending it: purge() and then
  // dequeued() on each, then its queue reference is released.
  void purge();

  int get_ref(const char* label = nullptr);
  int rel_ref(const char* label = nullptr);  // deletes the queue at zero
  int display_ref();

  int queueLength();
  // Whether nothing is queued, sent or scheduled and the queue has exactly
  // 'refs' references (a local queue its machine may let go).
  bool idleWithRefs(int refs);
  const string& description() const { return desc; }
  SocketFamily family() const { return sockFamily; }
  const string& destination() const { return dest; }
  int port() const { return portNumber; }
  SocketType socketType() const { return sockType; }

  // Process-wide settings, read when a sender thread starts or a retry is
  // timed. The defaults are 8 threads, 1000 ms doubling up to 60,000 ms.
  // The local IPv4 address every TCP or UDP connection of the process is
  // made from ("" lets the kernel choose). A host with several addresses,
  // or several daemons of a simulation on one machine, then speaks from
  // the address its peers know it by.
  static void setSourceAddress(const string& address);
  static void setSenderThreads(int n);
  static int senderThreads();
  static void setRetryDelay(int first_ms, int max_ms);
  // The clock, in milliseconds, that retries are timed by; null restores the
  // monotonic clock. Tests give one so that they see the delays exactly.
  static void setClock(int64_t (*now_ms)());
  // When the queue's next attempt is due on that clock after a failed one,
  // and how many attempts of the transaction first in line have failed;
  // 0 and 0 while nothing failed.
  int64_t retryDueAt();
  int failedAttemptCount();
  // Number of sender threads running now.
  static int runningSenderThreads();

  // Transactions held by the local queues of the process, and the bound
  // that inbound connections respect: waitForLocalRoom() waits (at most
  // 'timeout_ms') while the local queues hold that many or more, so that
  // peers that report faster than their reports are applied are slowed at
  // their connections instead of filling memory. It returns at once on a
  // sender thread (its own work must go on) or when the bound is 0. True
  // when there is room. The default bound is 4096.
  static long localBacklog();
  static void setLocalBacklogLimit(long n);
  static bool waitForLocalRoom(int timeout_ms);

  // Back-pressure from one queue that its producers may outrun: waits while
  // more than 'most' transactions are queued here and the queue is getting
  // them through (its last attempt did not fail, it is not draining, and a
  // transaction left it within the last 'stall_ms' on the queue's clock),
  // at most 'timeout_ms'. A queue that fails or is stuck holds nobody back.
  // Returns at once on a sender thread (a sender never waits for the
  // senders). True when there is room.
  bool waitForRoom(size_t most, int stall_ms, int timeout_ms);

  // Connection workers: while the calling thread defers, enqueueOrRun
  // takes an idle local queue for this thread as it would to run the
  // transaction, but runs it only at runDeferred() (with the remote
  // machine the thread had when it was queued), so that the peer that
  // sent it need not wait for it to end its connection. The queue's order
  // is kept: later transactions wait behind the one taken. A thread runs
  // what it holds before it waits for local room, and a worker before it
  // dispatches its connection's next request.
  static void setDeferLocalRuns(bool on);
  static void runDeferred();
  static bool holdsDeferred();

 protected:
  virtual ~MachineQueue();

 private:
  friend class MachineQueueSender;
  friend class Machine;
  MachineQueue(SocketFamily family, const string& text, int port, SocketType type, bool local);
  void initQueue();
  // Runs 'tx', first in line on this local queue, which the calling thread
  // has taken (scheduled and sending) and holds a reference on; then hands
  // what waits behind it to the senders and drops that reference.
  void runTaken(OutboundTransAction* tx);

  // Constant after construction.
  const SocketFamily sockFamily;
  const string dest;       // host address text or Unix path
  const int portNumber;
  const SocketType sockType;
  const bool localQueue;
  string desc;             // "port N" or "path P"
  // The end of transmission of a stream connection; made by the first
  // sender that ends one (a local queue never does), used only by the
  // sender serving the queue.
  EOTCmd* eot = nullptr;

  // One queued transaction and the machine that gets its statistics.
  struct Entry {
    OutboundTransAction* tx;
    Machine* machine;
  };
  // The entries in arrival order: those of 'entries' from 'head' on. A
  // vector, not a deque, so that a queue that is idle (most of the
  // thousands of per-machine queues, most of the time) holds no block of
  // its own.
  bool listEmpty() const { return head == entries.size(); }
  size_t listSize() const { return entries.size() - head; }
  Entry& listFront() { return entries[head]; }
  void listPopFront();

  // Guarded by 'lock'.
  std::mutex lock;
  std::condition_variable idle;        // signalled when 'sending' ends or the list empties
  std::vector<Entry> entries;
  size_t head = 0;
  size_t inFlight = 0;  // split transactions at the head being sent now
  bool scheduled = false;              // in the sender pool (ready, waiting or served)
  bool sending = false;                // a sender is working on it now
  bool draining = false;
  bool dying = false;
  bool pooled = false;                 // ever handed to the sender pool
  int failedAttempts = 0;              // of the first transaction in line
  int64_t retryAt = 0;                 // when the next attempt is due after a failure
  int64_t progressAt = 0;              // when a transaction last left, or work came to an empty list
  // waitForRoom's callers: how many wait, the bound they wait for, and
  // their wake-up, given only when the bound is reached or the queue stops
  // getting through (noteRoom, under the lock).
  std::condition_variable room;
  int roomWaiters = 0;
  size_t roomMost = 0;
  void noteRoom();

  std::atomic<int> refCount{0};
  // The machine whose local queue this is, while it is: set and cleared
  // under that machine's queue lock (the machine clears it before it
  // goes), so that a run deferred past its caller can let the idle queue go.
  std::atomic<Machine*> owner{nullptr};
};

// The two kinds of queue by socket type, for callers that name them.
class MachineStreamQueue : public MachineQueue {
 public:
  MachineStreamQueue(SocketFamily family, const string& host, int port) : MachineQueue(family, host, port, SockStream) {}
  explicit MachineStreamQueue(const string& path) : MachineQueue(path, SockStream) {}
};

class MachineDgramQueue : public MachineQueue {
 public:
  MachineDgramQueue(SocketFamily family, const string& host, int port) : MachineQueue(family, host, port, SockDgram) {}
  explicit MachineDgramQueue(const string& path) : MachineQueue(path, SockDgram) {}
};

#endif  // MORV_LIB_FWORK_MACHINE_QUEUE_H
