/*
 * Runs one network transaction, arriving or leaving, on the calling thread. execute() makes it the
 * thread's current transaction, repeats do_command() through reExecute() until that reports done,
 * and then puts the former one back. Outbound work runs whole in executeCommand() or in two
 * halves, sendSplitRequest() and then readSplitReply(); each borrows the caller's stream for the
 * length of the call.
 */
#include "lib/fwork/trans_action.h"

#include <cstdlib>
#include <cstring>

#include "lib/fwork/machine.h"
#include "lib/fwork/machine_queue.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"
#include "platform/mvrapi/fwork/fwork_thread.h"

void TransAction::set_thread_control() { transactionGainControl(); }

int TransAction::get_ref(const char*) { return ++refCount; }

int TransAction::rel_ref(const char*) {
  // The count is kept in a local because the object may be deleted before the return. One release
  // too many aborts.
  int n = --refCount;
  if (n < 0) abort();
  if (n == 0) delete this;
  return n;
}

const char* TransAction::peerName() const { return ""; }

void TransAction::log_trans_start() { startMillis = fwork::nowMillis(); }

// The dispatch writes the line of each arriving transaction; this one is
// for the transactions the process sends.
void TransAction::log_trans_end() {
  if (std::strcmp(direction(), "to") != 0 || !dprintf_flag_is_set(D_TRANSACTION)) return;
  long ms = static_cast<long>(fwork::nowMillis() - startMillis);
  dprintfx(D_TRANSACTION, "@@@ Transaction %d %s %s: %s in %ld ms.\n", commandNumber(), direction(), peerName(),
           streamStatus ? "done" : "failed", ms);
}

// Returns status1 as do_command() left it, then sets it to 1. If a pass leaves 0, execute() runs
// another, which is the last unless do_command() clears status1 again.
int TransAction::reExecute() {
  set_thread_control();
  do_command();
  ++status2;
  int done = status1;
  status1 = 1;
  return done;
}

void TransAction::execute() {
  TransAction* previous = nullptr;
  fwork::setCurrentTransaction(this, &previous);
  log_trans_start();
  while (reExecute() == 0) {
  }
  log_trans_end();
  fwork::setCurrentTransaction(previous);
}

int InboundTransAction::remoteVersion() { return peer != nullptr ? peer->getLastKnownVersion() : -1; }

RouteFlag_t InboundTransAction::routeFlag() { return stream != nullptr ? stream->routeFlag() : 0; }

// Needs a stream, unlike routeFlag(), which accepts null. Returns 0 if the value or the end of the
// record fails.
int InboundTransAction::send_ack(int value) {
  stream->encode();
  int rc = xdr_int(stream->xdrs(), &value);
  if (!rc) return rc;
  return stream->endofrecord(TRUE);
}

int InboundTransAction::streamConnected() const { return stream != nullptr && stream->get_fd() >= 0; }

const char* InboundTransAction::peerName() const { return peer != nullptr ? peer->getName().c_str() : "unknown"; }

int OutboundTransAction::executeCommand(MvStream* s) {
  stream = s;
  // Success is assumed up front, so a do_command() that never touches the status counts as done.
  streamStatus = 1;
  execute();
  transactionReleaseControl();
  stream = nullptr;
  return streamStatus;
}

int OutboundTransAction::sendSplitRequest(MvStream* s) {
  TransAction* previous = nullptr;
  fwork::setCurrentTransaction(this, &previous);
  stream = s;
  streamStatus = 1;
  // The clock starts here and is read in readSplitReply(), so the logged time covers both halves
  // and the wait between them.
  log_trans_start();
  set_thread_control();
  splitRequest();
  transactionReleaseControl();
  stream = nullptr;
  fwork::setCurrentTransaction(previous);
  return streamStatus;
}

int OutboundTransAction::readSplitReply(MvStream* s) {
  TransAction* previous = nullptr;
  fwork::setCurrentTransaction(this, &previous);
  stream = s;
  streamStatus = 1;
  set_thread_control();
  splitReply();
  transactionReleaseControl();
  log_trans_end();
  stream = nullptr;
  fwork::setCurrentTransaction(previous);
  return streamStatus;
}

const char* OutboundTransAction::peerName() const {
  return queue != nullptr ? queue->description().c_str() : "";
}

// reExecute() calls this before do_command(), so here control is given up where the base class
// would gain it.
void EOTCmd::set_thread_control() { transactionReleaseControl(); }

void EOTCmd::do_command() {
  if (stream == nullptr) return;
  streamStatus = stream->endofrecord(TRUE);
  // An SSL connection (security method 4) would end its session here; this
  // build sets up no SSL sessions, so closing the connection ends it.
}
