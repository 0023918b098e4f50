// When the region's startd changes go to the resource manager. An update
// marks a change pending and the second "busy"; a forward leaves on the
// first tick that finds the previous second quiet. Under steady updates a
// quiet second may never come, so a change that has waited max_wait
// seconds leaves on the next tick all the same: at most one forward per
// tick, and at least one every max_wait seconds while changes are pending.
// Thread-safety: every operation may be called from any thread.
#ifndef MORV_REGMGR_FORWARD_POLICY_H
#define MORV_REGMGR_FORWARD_POLICY_H

#include <ctime>
#include <mutex>

class ForwardPolicy {
 public:
  // 'max_wait' in seconds; below 1 counts as 1.
  explicit ForwardPolicy(int max_wait = 5) : max_wait_(max_wait < 1 ? 1 : max_wait) {}

  // A startd update was received at 'now': a change is pending and the
  // current second is not quiet.
  void updateArrived(time_t now);
  // A change that does not make the second busy (a startd shutdown, a
  // startd marked down): pending from 'now'.
  void changePending(time_t now);
  // One forward tick at 'now'. True when a forward is to be queued now;
  // the pending change is then taken.
  bool tick(time_t now);

  bool needUpdate() const;
  bool canUpdate() const;
  int maxWait() const { return max_wait_; }

 private:
  const int max_wait_;
  mutable std::mutex lock_;  // guards the members below
  bool need_update_ = false;
  bool can_update_ = false;
  time_t pending_since_ = 0;  // when the oldest pending change arrived
};

#endif  // MORV_REGMGR_FORWARD_POLICY_H
