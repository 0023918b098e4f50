// Startd verification relayed through the region manager. Startds that ask
// to be verified (263) are gathered and forwarded to the resource manager
// as one 263 (int n, n names), at least five seconds apart; the first batch
// after start waits one gap. The resource manager's orders (50: int n, n
// names; no reply) go to the named startds, and its acknowledgements (264:
// int n, n names; answered with int 1) reach each named startd as a 264
// (int 0, answered with one int).
// Senders: 263 from a machine of the region only; 50 and 264 from the
// resource manager only. A count above kMaxVerifyNames fails the request.
// Thread-safety: VerifyBatch has its own lock.
#ifndef MORV_REGMGR_VERIFY_RELAY_H
#define MORV_REGMGR_VERIFY_RELAY_H

#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/fwork/trans_action.h"
#include "lib/util/mvstring.h"

enum { kMaxVerifyNames = 200000 };

class VerifyBatch {
 public:
  void add(const std::string& name);
  // The names to forward at 'now', when the gap allows; empty otherwise.
  std::vector<std::string> take(time_t now);
  size_t waiting();

 private:
  std::mutex lock_;  // guards names_ and last_
  std::set<std::string> names_;
  time_t last_ = -1;  // last forward, or the first tick that found names
};

// Reads int n (0..kMaxVerifyNames) and n names; false on failure.
bool readNames(MvStream& s, std::vector<std::string>* names);

class StartdVerifyNeededInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
};

class VerifyStartdsInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
};

class StartdVerifyAckInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
};

// A list of names to one peer: 263 to the resource manager (no reply), or
// 50 and 264 to a startd (an empty list, answered with one int). Three
// attempts in all.
class NameListOutboundTransaction : public OutboundTransAction {
 public:
  NameListOutboundTransaction(int number, unsigned destination, const std::vector<std::string>& names,
                              bool answered);
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
  ReInitRC_t reInit(int attempts) override { return attempts < 3 ? RETRY : DEQUEUE; }

 private:
  std::vector<std::string> names;
  bool answered;
};

#endif  // MORV_REGMGR_VERIFY_RELAY_H
