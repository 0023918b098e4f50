// The status change queue and its sender. Heartbeat status changes of
// interfaces (machine name, address text) are queued by the heartbeat
// consumer and the status tick; the sender thread takes the whole queue
// when it is posted and hands the batch to the daemon, which reports the
// named machines as 206 to the central manager and the resource manager
// (SendHeartbeatStatus). Each change is reported in one batch only.
//
// 206 (SendHeartbeatStatusCmd), region manager to central manager (word
// 0xB30000CE) and resource manager (0xBC0000CE): one datum holding int n,
// then n times (string machine name, MvMachine object encoded for that
// word, carrying its heartbeat status and its adapters'), then end of
// record; the reply is one int, whose value is not examined. A message
// whose buffer cannot be built completely is not sent.
// Thread-safety: the queue has its own lock, taken alone.
#ifndef MORV_REGMGR_STATUS_REPORTER_H
#define MORV_REGMGR_STATUS_REPORTER_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/fwork/trans_action.h"
#include "lib/util/datum.h"

typedef std::vector<std::pair<std::string, std::string> > StatusChanges;

class StatusReporter {
 public:
  typedef std::function<void(const StatusChanges&)> Sender;
  ~StatusReporter();

  void start(Sender send);
  void stop();
  // Appends changes; post() wakes the sender.
  void add(const StatusChanges& changes);
  void add(const std::string& machine, const std::string& address);
  void post();
  // A copy of what waits (the status tick filters the named machines).
  StatusChanges pending();

 private:
  void run();

  Sender sender_;
  std::thread thread_;
  std::mutex lock_;  // guards queue_, posted_, stopping_
  std::condition_variable posted_cv_;
  StatusChanges queue_;
  bool posted_ = false;
  bool stopping_ = false;
};

// 206 to one destination (MV_XactCM or MV_XactResd), built from the named
// machines when constructed. built() is false when a part could not be
// encoded: such a message must not be queued.
class SendHeartbeatStatus : public OutboundTransAction {
 public:
  SendHeartbeatStatus(const StatusChanges& changes, unsigned destination);
  ~SendHeartbeatStatus() override;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
  ReInitRC_t reInit(int attempts) override { return attempts < 3 ? RETRY : DEQUEUE; }

  bool built() const { return built_; }
  int machines() const { return machines_; }
  const datum& data() const { return data_; }

 private:
  datum data_;
  bool built_ = false;
  int machines_ = 0;
  const char* destination_text_;
};

#endif  // MORV_REGMGR_STATUS_REPORTER_H
