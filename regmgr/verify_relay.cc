// Startd verification relay (see startd_verify.h).

#include "regmgr/verify_relay.h"

#include "lib/config/mv_machine.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"
#include "regmgr/regmgr_daemon.h"
#include "regmgr/regmgr_flags.h"

namespace {

// Seconds between two forwards of verification requests: more than this.
const int kVerifyGap = 4;

// {"a", "b"} gives "a, b"; an empty list gives an empty text.
std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += (s.empty() ? "" : ", ") + n;
  return s;
}

}  // namespace

void VerifyBatch::add(const std::string& name) {
  dprintfx(D_REGMGR, "%s: Adding startd host, %s, to list requesting verification.\n", __PRETTY_FUNCTION__,
           name.c_str());
  std::lock_guard<std::mutex> hold(lock_);
  // The set folds repeated requests of one startd into one entry and makes take return the names
  // sorted.
  names_.insert(name);
}

// If names are first seen at 101, the clock is set to 101 and nothing is returned; at 105 the
// difference is 4, which is not more than the gap; at 106 the names go out. Since last_ never
// returns to -1, a name added after a long quiet spell goes out with the next call.
std::vector<std::string> VerifyBatch::take(time_t now) {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::string> out;
  // Returns before last_ is touched, so ticks without names do not start the clock.
  if (names_.empty()) return out;
  if (last_ == -1) {
    dprintfx(D_REGMGR,
             "%s: Threshhold not met for forwarding startd verification requests to resource manager.\n",
             __PRETTY_FUNCTION__);
    last_ = now;
    return out;
  }
  if (now - last_ <= kVerifyGap) return out;
  dprintfx(D_REGMGR, "%s: Threshhold met for forwarding startd verification requests to resource manager.\n",
           __PRETTY_FUNCTION__);
  last_ = now;
  out.assign(names_.begin(), names_.end());
  // From here on the caller holds the only copy; a forward that fails is not put back by this
  // class.
  names_.clear();
  return out;
}

size_t VerifyBatch::waiting() {
  std::lock_guard<std::mutex> hold(lock_);
  return names_.size();
}

// Names read before a failure stay in the list, so the result means something only when true is
// returned.
bool readNames(MvStream& s, std::vector<std::string>* names) {
  s.decode();
  int n = 0;
  // The count comes from the peer and is checked before reserve: cast to size_t, -1 would ask for
  // an enormous allocation.
  if (!s.route(n) || n < 0 || n > kMaxVerifyNames) return false;
  names->reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    string name;
    if (!s.route(name)) return false;
    names->push_back(name.c_str());
  }
  return true;
}

void StartdVerifyNeededInboundTransaction::do_command() {
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  std::vector<std::string> names;
  // The sender is checked before anything is read from the stream.
  if (d == nullptr || !d->peerInRegion(peer, "StartdVerifyNeeded")) {
    return;
  }
  if (!readNames(*stream, &names)) {
    dprintfx(D_ALWAYS, "%s: Cannot receive startd host name.\n", __PRETTY_FUNCTION__);
    streamStatus = 0;
    return;
  }
  // A startd asks for itself: the name it sends is taken only as its own.
  MvMachine* m = dynamic_cast<MvMachine*>(peer);
  if (m != nullptr && !names.empty()) d->verify_batch.add(m->getName().c_str());
}

void VerifyStartdsInboundTransaction::do_command() {
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  if (d == nullptr || !d->peerIsResourceManager(peer, "VerifyStartdCmd")) {
    return;
  }
  std::vector<std::string> names;
  if (!readNames(*stream, &names)) {
    dprintfx(D_ALWAYS, "%s: Cannot receive host list count from %s.\n", __PRETTY_FUNCTION__, peerName());
    streamStatus = 0;
    return;
  }
  if (names.empty()) return;
  dprintfx(D_DAEMON, "%s: Received list of startd names from Resource Manager: %s\n", __PRETTY_FUNCTION__,
           joined(names).c_str());
  // The orders are queued here; each startd's queue sends its own.
  for (const std::string& n : names) {
    // A name without a machine is passed over and the rest still get their orders. The reference
    // from the lookup is given back once the order is queued.
    MvMachine* m = MvMachine::find_machine(n.c_str(), __PRETTY_FUNCTION__);
    if (m == nullptr) continue;
    m->queueStartd(new NameListOutboundTransaction(VerifyStartdCmd, MV_XactStartd, {}, true));
    m->rel_ref(__PRETTY_FUNCTION__);
  }
}

void StartdVerifyAckInboundTransaction::do_command() {
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  if (d == nullptr || !d->peerIsResourceManager(peer, "StartdVerifyAck")) {
    // This sender waits for an int, so a refusal is answered as well, unlike in the two handlers
    // above.
    streamStatus = send_ack(-1);
    return;
  }
  std::vector<std::string> names;
  if (!readNames(*stream, &names)) {
    dprintfx(D_ALWAYS, "%s: Cannot receive startd host name.\n", __PRETTY_FUNCTION__);
    streamStatus = 0;
    return;
  }
  // Answered before anything is queued: the 1 says that the list was read, not that a startd was
  // reached. If the answer cannot be sent, nothing is queued.
  if (!(streamStatus = send_ack(1))) {
    dprintfx(D_ALWAYS, "%s: Cannot send acknowledgement.\n", __PRETTY_FUNCTION__);
    return;
  }
  std::vector<std::string> queued;
  for (const std::string& n : names) {
    MvMachine* m = MvMachine::find_machine(n.c_str(), __PRETTY_FUNCTION__);
    if (m == nullptr) continue;
    m->queueStartd(new NameListOutboundTransaction(StartdVerifyAckCmd, MV_XactStartd, {}, true));
    m->rel_ref(__PRETTY_FUNCTION__);
    queued.push_back(n);
  }
  dprintfx(D_REGMGR, "%s: Verification acknowledgements queued to: %s\n", __PRETTY_FUNCTION__,
           joined(queued).c_str());
}

// The list is copied, since the transaction is sent later, when the caller's vector may be gone.
NameListOutboundTransaction::NameListOutboundTransaction(int number, unsigned dest,
                                                         const std::vector<std::string>& list, bool reply)
    : OutboundTransAction(number, SockStream), names(list), answered(reply) {
  origin(MV_XactRegMgr);
  destination(dest);
}

// Routes the count and then each name, stopping at the first failure; an empty list is just the
// count 0. When an answer is due, the stream is turned round and one int is read. Its value is not
// looked at: only whether it arrived decides streamStatus.
void NameListOutboundTransaction::do_command() {
  stream->encode();
  int n = static_cast<int>(names.size());
  streamStatus = stream->route(n);
  for (int i = 0; streamStatus && i < n; ++i) {
    string s(names[i].c_str());
    streamStatus = stream->route(s);
  }
  if (streamStatus) streamStatus = stream->endofrecord(TRUE);
  if (!streamStatus || !answered) return;
  stream->decode();
  int ack = 0;
  streamStatus = stream->route(ack);
}
