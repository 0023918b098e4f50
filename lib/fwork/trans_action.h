// Transactions: one numbered request between two programs, carried as XDR
// records on a stream. TransAction is the reference-counted base;
// InboundTransAction is built by a command driver on an accepted stream;
// OutboundTransAction is built by a sender and carried by a machine queue.
// Thread-safety: the reference count is atomic; the rest belongs to the one
// thread that runs the transaction.
#ifndef MORV_LIB_FWORK_TRANS_ACTION_H
#define MORV_LIB_FWORK_TRANS_ACTION_H

#include <atomic>
#include <cstdint>

#include "lib/fwork/all_commands.h"
#include "lib/fwork/route_flag.h"
#include "lib/thread/sync_event.h"

class Element;
class Machine;
class MachineQueue;
class MvStream;

enum SocketType { SockStream = 1, SockDgram = 2 };

// The process-wide thread control: a transaction holds it while it runs
// unless its set_thread_control gives it up. Both calls are no-ops when the
// calling thread already holds (or does not hold) it.
void transactionGainControl();
void transactionReleaseControl();
enum SocketFamily { AfUnix = 1, AfInet = 2, AfInet6 = 10 };

class TransAction {
 public:
  TransAction() = default;
  TransAction(const TransAction&) = delete;
  TransAction& operator=(const TransAction&) = delete;
  virtual ~TransAction() = default;

  virtual int enableRoute(Element*) = 0;
  // The peer's protocol version; -1 while unknown.
  virtual int remoteVersion() { return -1; }
  // Takes the process-wide thread control; an override may give it up.
  virtual void set_thread_control();
  // The data items this transaction routes; null means every item.
  virtual void* specificationVector() { return nullptr; }
  // Raises the count and returns it.
  virtual int get_ref(const char* label = nullptr);
  // Lowers the count and returns it; deletes the object at zero. A count
  // that goes below zero aborts the process.
  virtual int rel_ref(const char* label = nullptr);
  virtual int display_ref() { return refCount.load(); }
  virtual RouteFlag_t routeFlag() = 0;
  // The body of the transaction; stores the result of its stream
  // operations in the stream status.
  virtual void do_command() = 0;
  // Start and end of one run: the end writes one line (flag
  // D_TRANSACTION) with the number, the peer, the result and the time.
  virtual void log_trans_start();
  virtual void log_trans_end();

  // Runs the transaction: reExecute() until it reports it is done.
  void execute();
  // One step: set_thread_control() and do_command(); non-zero when done.
  int reExecute();
  int getErrorCode() const { return errorCode; }

  int getStreamStatus() const { return streamStatus; }
  void setStreamStatus(int s) { streamStatus = s; }
  MvStream* getStream() const { return stream; }
  // The transaction number, for logs and dispatch.
  virtual int commandNumber() const { return static_cast<int>(routeFlagNumber(const_cast<TransAction*>(this)->routeFlag())); }
  // Text for the log line: "in" or "out" and the peer.
  virtual const char* direction() const = 0;
  virtual const char* peerName() const;

 protected:
  // Atomic: every update takes and drops references of two or three
  // transactions, and a lock of its own for each was a heap record made and
  // freed with every one.
  std::atomic<int> refCount{0};
  // A do_command that needs another step (it could not finish now) calls
  // this; execute() then runs it again.
  void runAnotherStep() { status1 = 0; }

  int status1 = 1;     // framework: 1 when the step just run finished the transaction
  int status2 = 0;     // framework: number of steps run
  int streamStatus = 1;
  int errorCode = 0;
  MvStream* stream = nullptr;
  int64_t startMillis = 0;
};

// A transaction that arrived on an accepted stream. Built by its command
// driver; lives inside one driver call unless do_command takes a reference.
class InboundTransAction : public TransAction {
 public:
  InboundTransAction(MvStream& s, Machine* p) : peer(p) { stream = &s; }
  ~InboundTransAction() override = default;

  int enableRoute(Element*) override { return 1; }
  int remoteVersion() override;
  RouteFlag_t routeFlag() override;  // the word currently set on the stream
  // Non-zero keeps the transaction from running.
  virtual int commandFilter() { return 0; }
  virtual int validateFailure() {
    streamStatus = 1;
    return 1;
  }

  void setParm(void* p) { parm = p; }
  void* getParm() const { return parm; }
  Machine* getPeer() const { return peer; }
  // Writes 'value' as one XDR int and ends the record, flushing. Returns the
  // failing xdr_int result without ending the record, else the end-of-record
  // result.
  int send_ack(int value);
  int send_ack() { return send_ack(1); }
  // Non-zero while the stream still holds its connection.
  int streamConnected() const;
  const char* direction() const override { return "from"; }
  const char* peerName() const override;

 protected:
  Machine* peer;
  void* parm = nullptr;
};

// An answer of an outbound transaction after a failed attempt.
enum ReInitRC_t { DEQUEUE = 0, RETRY = 1, REMOVE = 2 };
typedef ReInitRC_t _reinit_rc;

// A transaction sent to another program. The machine queue it is put on
// holds a reference from enqueue until it is sent or dropped.
class OutboundTransAction : public TransAction {
 public:
  OutboundTransAction(int number, SocketType type) : command(number), sockType(type) {}
  ~OutboundTransAction() override = default;

  // Runs the transaction on 's' (connected by the queue); non-zero when its
  // stream status says the stream operations succeeded.
  virtual int executeCommand(MvStream* s);
  // Queue callbacks: put on 'q'; taken off for good; put back for retry;
  // the queue starts sending it; the queue is emptied without sending.
  virtual void enqueued(MachineQueue* q) { queue = q; }
  virtual void dequeued() {}
  virtual void requeue() {}
  virtual void start() {}
  virtual void purge() {}
  virtual void cancel() {}
  // Asked after a failed attempt; 'attempts' is the number of failed
  // attempts so far.
  virtual ReInitRC_t reInit(int /*attempts*/) { return RETRY; }

  // The split form, for a transaction whose whole exchange is one request
  // record and one reply record. Its queue may then write the requests of
  // several such transactions in a row and read their replies afterwards,
  // in the same order (a peer answers the records of one connection in
  // order), so that a run of them costs one round trip, not one each. A
  // transaction offers it by answering true to hasSplitForm();
  // splitRequest() then writes the request (the queue has written the
  // header) and splitReply() reads the reply, each storing the stream
  // status. do_command() stays the whole exchange, used where the queue
  // does not split.
  virtual bool hasSplitForm() const { return false; }
  virtual void splitRequest() {}
  virtual void splitReply() {}
  // Run by the queue on 's': the request, and later the reply, of a split
  // transaction, each under the transaction's thread control. Non-zero
  // when the stream status says the stream operations succeeded.
  int sendSplitRequest(MvStream* s);
  int readSplitReply(MvStream* s);

  int enableRoute(Element*) override { return 1; }
  RouteFlag_t routeFlag() override { return makeRouteFlag(originKind, destinationKind, command); }
  void origin(unsigned o) { originKind = o; }
  void destination(unsigned d) { destinationKind = d; }
  SocketType socketType() const { return sockType; }
  int commandNumber() const override { return command; }
  MachineQueue* getQueue() const { return queue; }
  const char* direction() const override { return "to"; }
  const char* peerName() const override;

 protected:
  int command;
  SocketType sockType;
  unsigned originKind = 0;
  unsigned destinationKind = 0;
  MachineQueue* queue = nullptr;
};

// The end of transmission that a machine queue sends after the transactions
// queued before it: ends the record and, on an SSL connection, the session.
// Runs without the process-wide thread control.
class EOTCmd : public OutboundTransAction {
 public:
  explicit EOTCmd(SocketType type) : OutboundTransAction(EOCMD, type) {}
  void set_thread_control() override;
  void do_command() override;
};

#endif  // MORV_LIB_FWORK_TRANS_ACTION_H
