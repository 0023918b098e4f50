// The test daemon's transactions and its command table.

#include "lib/fwork/command_driver.h"
#include "lib/fwork/command_table.h"
#include "lib/fwork/machine.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/mvstring.h"
#include "testing/test_daemon.h"

namespace {

// 75: int v -> v + 1.
class PingInbound : public InboundTransAction {
 public:
  PingInbound(MvStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override {
    int v = 0;
    stream->decode();
    streamStatus = stream->route(v);
    // A failed read leaves streamStatus zero and sends no reply.
    if (!streamStatus) return;
    v += 1;
    // Turns the stream from reading to writing; a request of 41 is answered with 42 in a record of
    // its own.
    stream->encode();
    streamStatus = stream->route(v) && stream->endofrecord(TRUE);
  }
};

// 44: the six counters of the asking peer.
class StatusInbound : public InboundTransAction {
 public:
  StatusInbound(MvStream& s, Machine* m) : InboundTransAction(s, m) {}
  // The request has no body to read, so the reply starts at once. The asking request is already
  // counted: two pings followed by this give 3 inbound.
  void do_command() override {
    stream->encode();
    int ok = 1;
    for (int t = 0; t < 6 && ok; ++t) {
      int v = peer->getTransactionCounter().getData(static_cast<TransActionCounter::countType>(t));
      ok = stream->route(v);
    }
    streamStatus = ok && stream->endofrecord(TRUE);
  }
};

// 43: never runs.
class FilteredInbound : public InboundTransAction {
 public:
  FilteredInbound(MvStream& s, Machine* m) : InboundTransAction(s, m) {}
  // Nonzero keeps do_command from running, and the transaction is not counted as failed.
  int commandFilter() override { return 1; }
  void do_command() override { streamStatus = 0; }
};

// 38: a text and an int; answers the int.
class PrioInbound : public InboundTransAction {
 public:
  PrioInbound(MvStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override {
    string text;
    int v = 0;
    stream->decode();
    // The order is that of the wire; a text that cannot be decoded stops the read before the int.
    streamStatus = stream->route(text) && stream->route(v);
    if (!streamStatus) {
      dprintfx(D_ALWAYS, "TestDaemon: malformed Prio request from %s.\n", peer->getName().c_str());
      return;
    }
    stream->encode();
    streamStatus = stream->route(v) && stream->endofrecord(TRUE);
  }
};

// 71: int n, int limited -> queues n pings, answers n.
class ControlInbound : public InboundTransAction {
 public:
  ControlInbound(MvStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override {
    int n = 0, limited = 0;
    stream->decode();
    streamStatus = stream->route(n) && stream->route(limited);
    if (!streamStatus) return;
    if (n < 0 || n > 10000) n = 0;  // bounded: a count from the wire
    // The answer is the number queued, not delivered, since delivery happens later. A request for
    // 10001 becomes 0 and is answered with 0.
    int queued = TestDaemon::theTestDaemon->queuePings(n, limited != 0);
    stream->encode();
    streamStatus = stream->route(queued) && stream->endofrecord(TRUE);
  }
};

// Outbound ping: one int, then the stand-in's ack. With 'limited', three
// attempts in all.
class PingOutbound : public OutboundTransAction {
 public:
  PingOutbound(int v, bool limited)
      : OutboundTransAction(PingCmd, SockStream), value(v), retries(limited ? 3 : -1) {}
  void do_command() override {
    // A copy goes to the stream, because value is needed again for the ack check and for later
    // attempts.
    int v = value;
    stream->encode();
    streamStatus = stream->route(v) && stream->endofrecord(TRUE);
    if (!streamStatus) return;
    int ack = 0;
    stream->decode();
    // A wrong ack fails the attempt just as a stream error does: value 4 accepts only 5.
    streamStatus = stream->route(ack) && ack == value + 1;
  }
  // Decides after a failed attempt whether to try again. Limited: retries goes 3 to 2 (retry), 2
  // to 1 (retry), 1 to 0 (dequeue), which makes three attempts.
  ReInitRC_t reInit(int) override {
    if (retries < 0) return RETRY;
    --retries;
    return retries > 0 ? RETRY : DEQUEUE;
  }

 private:
  int value;
  // Attempts left, counting the current one; negative means no limit.
  int retries;
};

}  // namespace

// Binds each command number to the driver that runs its class. Numbers without an entry here or
// from the framework are refused, so a new transaction needs a line here.
void TestDaemon::fillCommandTable() {
  CommandTable* t = commandTable();
  t->initCmd(PrioCmd, "Prio", CommandDriver<PrioInbound>::run);
  t->initCmd(GiveStatusLinesCmd, "GiveStatusLines", CommandDriver<FilteredInbound>::run);
  t->initCmd(GiveStatusCmd, "GiveStatus", CommandDriver<StatusInbound>::run);
  t->initCmd(ControlCmd, "Control", CommandDriver<ControlInbound>::run);
  t->initCmd(PingCmd, "Ping", CommandDriver<PingInbound>::run);
}

int TestDaemon::queuePings(int n, bool limited) {
  int queued = 0;
  for (int i = 1; i <= n; ++i) {
    PingOutbound* tx = new PingOutbound(i, limited);
    // Origin and destination go into the header word the peer receives, so both are set before
    // queueing.
    tx->origin(transactionOrigin());
    tx->destination(MV_XactResd);
    // Only transactions the queue accepted, signalled by 0, count towards the result.
    if (queueResourceManager(tx) == 0) ++queued;
  }
  return queued;
}
