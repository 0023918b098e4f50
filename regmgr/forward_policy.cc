/*
 * Decides once per tick whether pending changes are forwarded, using a pending flag, a quiet flag
 * and the time of the oldest pending change.
 */
#include "regmgr/forward_policy.h"

#include "lib/util/dprintf.h"

void ForwardPolicy::updateArrived(time_t now) {
  std::lock_guard<std::mutex> hold(lock_);
  // Later changes must not move this time, or steady updates would postpone the forward without
  // end.
  if (!need_update_) pending_since_ = now;
  need_update_ = true;
  can_update_ = false;
  dprintfx(D_DAEMON, "need_update flag is set to %d.\n", 1);
  dprintfx(D_DAEMON, "can_update flag is set to %d.\n", 0);
}

void ForwardPolicy::changePending(time_t now) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!need_update_) pending_since_ = now;
  need_update_ = true;
  dprintfx(D_DAEMON, "need_update flag is set to %d.\n", 1);
}

bool ForwardPolicy::tick(time_t now) {
  std::lock_guard<std::mutex> hold(lock_);
  // With a max_wait of 5 and a change pending since 100, the tick at 105 forwards even if updates
  // keep clearing can_update_.
  bool overdue = need_update_ && now - pending_since_ >= max_wait_;
  if (need_update_ && (can_update_ || overdue)) {
    need_update_ = false;
    dprintfx(D_DAEMON, "need_update flag is set to %d.\n", 0);
    return true;
  }
  can_update_ = true;
  dprintfx(D_DAEMON, "can_update flag is set to %d.\n", 1);
  return false;
}

bool ForwardPolicy::needUpdate() const {
  std::lock_guard<std::mutex> hold(lock_);
  return need_update_;
}

bool ForwardPolicy::canUpdate() const {
  std::lock_guard<std::mutex> hold(lock_);
  return can_update_;
}
