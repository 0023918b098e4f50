/*
 * Collects status changes in a locked queue and hands them in batches to a sender function on a
 * thread of its own, then encodes such a batch as a message for one manager. Adding does not wake
 * the thread; a post does, and the thread then swaps out the whole queue and calls the sender with
 * the lock released. The message looks up the named machines and encodes their present state when
 * it is constructed, so sending only writes a finished buffer and waits for the reply.
 */
#include "regmgr/status_reporter.h"

#include <cstdlib>
#include <set>

#include "lib/config/mv_machine.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"
#include "regmgr/regmgr_flags.h"

StatusReporter::~StatusReporter() { stop(); }

void StatusReporter::start(Sender send) {
  // Stored before the thread exists, so run() can read it without the lock. Calling start again
  // while the thread is joinable would terminate the program.
  sender_ = std::move(send);
  thread_ = std::thread([this] { run(); });
}

// The lock is given up before the join because run() needs it to see the flag. Changes still
// queued are dropped, and the sender function must not call this, as a thread cannot join itself.
void StatusReporter::stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  posted_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StatusReporter::add(const StatusChanges& changes) {
  std::lock_guard<std::mutex> hold(lock_);
  queue_.insert(queue_.end(), changes.begin(), changes.end());
}

void StatusReporter::add(const std::string& machine, const std::string& address) {
  std::lock_guard<std::mutex> hold(lock_);
  queue_.emplace_back(machine, address);
}

void StatusReporter::post() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The flag stays set until the thread takes it, so a post made while a batch is being sent is
    // not lost, and several such posts give one batch.
    posted_ = true;
  }
  posted_cv_.notify_one();
}

StatusChanges StatusReporter::pending() {
  std::lock_guard<std::mutex> hold(lock_);
  return queue_;
}

void StatusReporter::run() {
  for (;;) {
    StatusChanges batch;
    {
      std::unique_lock<std::mutex> hold(lock_);
      posted_cv_.wait(hold, [this] { return posted_ || stopping_; });
      if (stopping_) return;
      posted_ = false;
      batch.swap(queue_);
    }
    dprintfx(D_REGMGR, "HB: %s: status change event was received\n", "sendAdapterStatus");
    dprintfx(D_REGMGR, "HB: %s:: Status change queue size is %d\n", "sendAdapterStatus",
             static_cast<int>(batch.size()));
    if (sender_) sender_(batch);
  }
}

SendHeartbeatStatus::SendHeartbeatStatus(const StatusChanges& changes, unsigned destination)
    : OutboundTransAction(SendHeartbeatStatusCmd, SockStream) {
  origin(MV_XactRegMgr);
  if (destination == MV_XactCM) {
    destination_text_ = "central manager";
  } else if (destination == MV_XactResd) {
    destination_text_ = "resource manager";
  } else {
    destination = MV_XactIgnore;
    destination_text_ = "invalid daemon name";
  }
  // Set before routeFlag() is read below, since the 206 word differs between the two managers.
  this->destination(destination);
  dprintfx(D_REGMGR, "SendHeartbeatStatus: Constructor.\n");
  const char* label = "SendHeartbeatStatus::SendHeartbeatStatus";
  std::vector<MvMachine*> machines;
  std::set<MvMachine*> seen;
  for (const auto& c : changes) {
    MvMachine* m = MvMachine::find_machine(c.first.c_str(), label);
    if (m == nullptr) continue;
    // Repeats give back their extra reference, the first keeps its own until encoding is over.
    // Changes naming node1 twice, node2 once and one unknown machine give a count of 2.
    if (seen.insert(m).second) {
      machines.push_back(m);
    } else {
      m->rel_ref(label);
    }
  }
  bool ok;
  {
    MvStream buf(data_, XDR_ENCODE);
    buf.setRouteFlag(routeFlag());
    buf.encode();
    int n = static_cast<int>(machines.size());
    ok = buf.route(n);
    if (!ok) dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to buffer number of machines %d.\n", n);
    for (size_t i = 0; ok && i < machines.size(); ++i) {
      MvMachine* m = machines[i];
      string ln = m->lockName();
      // Held over both the name and the object, so the machine's fields do not change halfway
      // through its encoding.
      MV_READ_GUARD(m->machineLock(), ln.c_str());
      string name = m->getName();
      Element* e = m;
      if (!buf.route(name)) {
        dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to buffer machine name %s.\n", name.c_str());
        ok = false;
      } else if (!buf.route(e)) {
        dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to buffer machine %s.\n", name.c_str());
        ok = false;
      }
    }
    ok = ok && xdrbuf_flush(buf);
    buf.setRouteFlag(0);
  }
  machines_ = static_cast<int>(machines.size());
  for (MvMachine* m : machines) m->rel_ref(label);
  built_ = ok;
  if (ok) dprintfx(D_REGMGR, "SendHeartbeatStatus: Routed %d machine(s) into data buffer.\n", machines_);
}

SendHeartbeatStatus::~SendHeartbeatStatus() {
  free(data_.dptr);
  data_.dptr = nullptr;
}

void SendHeartbeatStatus::do_command() {
  dprintfx(D_TRANSACTION, "SendHeartbeatStatus OutboundTransaction\n");
  stream->encode();
  if (!(streamStatus = stream->route(data_))) {
    dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to send adapter heartbeat status to %s.\n",
             destination_text_);
    return;
  }
  if (!(streamStatus = stream->endofrecord(TRUE))) {
    dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to send endofrecord to %s.\n", destination_text_);
    return;
  }
  stream->decode();
  // Only the arrival of the reply decides streamStatus.
  int ack = -1;
  streamStatus = stream->route(ack);
  if (!streamStatus)
    dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to receive acknowledgement from %s.\n",
             destination_text_);
}
