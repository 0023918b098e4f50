// The power-policy queue (see policy_timer_queue.h).
#include "resmgr/policy_timer_queue.h"

#include <algorithm>
#include <chrono>

#include "lib/util/dprintf.h"

int PowerPolicyStartTimeCompare(const PowerPolicyObject& a, const PowerPolicyObject& b) {
  if (a.power_management_start_time != b.power_management_start_time)
    return a.power_management_start_time < b.power_management_start_time ? -1 : 1;
  // An entry without a policy counts as duration 0, so at equal times it sorts ahead of any policy
  // with a positive duration.
  int da = a.power_mgm ? a.power_mgm->duration() : 0, db = b.power_mgm ? b.power_mgm->duration() : 0;
  return da < db ? -1 : da > db ? 1 : 0;
}

PowerPolicyQueue::PowerPolicyQueue(Clock clock, Processor process) : clock_(clock), process_(process) {}

PowerPolicyQueue::~PowerPolicyQueue() { stop(); }

void PowerPolicyQueue::enqueue(const PowerPolicyObject& entry) {
  std::lock_guard<std::mutex> g(mu_);
  // After every entry that does not come later: equal entries keep their
  // arrival order.
  auto it = std::upper_bound(entries_.begin(), entries_.end(), entry,
                             [](const PowerPolicyObject& a, const PowerPolicyObject& b) {
                               return PowerPolicyStartTimeCompare(a, b) < 0;
                             });
  entries_.insert(it, entry);
  cv_.notify_all();
}

// Returns a copy taken under the lock; later changes to the queue do not show in it.
std::vector<PowerPolicyObject> PowerPolicyQueue::entries() {
  std::lock_guard<std::mutex> g(mu_);
  return entries_;
}

size_t PowerPolicyQueue::size() {
  std::lock_guard<std::mutex> g(mu_);
  return entries_.size();
}

int PowerPolicyQueue::runDue() {
  int n = 0;
  for (;;) {
    PowerPolicyObject due;
    {
      std::lock_guard<std::mutex> g(mu_);
      // An entry is due from its exact second on: start time 100 runs at clock 100. The clock is
      // called with mu_ held, so it must not call back into the queue.
      if (entries_.empty() || entries_.front().power_management_start_time > clock_()) return n;
      due = entries_.front();
      entries_.erase(entries_.begin());
    }
    // The entry is already off the queue and mu_ is released, so the processor can enqueue. A
    // boundary it queues that is already due is handled by this same loop.
    process_(due);
    ++n;
  }
}

void PowerPolicyQueue::start() {
  std::lock_guard<std::mutex> g(mu_);
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { loop(); });
}

void PowerPolicyQueue::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Set under mu_ so that loop() cannot miss it between its check and its wait. Queued entries
    // stay.
    stopping_ = true;
    cv_.notify_all();
  }
  // The timer thread cannot join itself; called from there, stop() only sets the flag.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void PowerPolicyQueue::loop() {
  for (;;) {
    runDue();
    // Entries queued since runDue() returned are seen here, because the wait time is worked out
    // under the same lock the wait releases.
    std::unique_lock<std::mutex> g(mu_);
    if (stopping_) return;
    long long wait_ms = 1000;
    if (!entries_.empty()) {
      // With the front entry at 105 and the clock at 103, left is 2000 and the wait stays 1000 ms;
      // at 105 it is 0 and the loop looks again at once.
      long long left = (static_cast<long long>(entries_.front().power_management_start_time) - clock_()) * 1000;
      if (left < wait_ms) wait_ms = left < 0 ? 0 : left;
    }
    cv_.wait_for(g, std::chrono::milliseconds(wait_ms));
    if (stopping_) return;
  }
}

void PowerPolicyQueue::CleanupTimerQueue() {
  std::lock_guard<std::mutex> g(mu_);
  for (const PowerPolicyObject& e : entries_)
    dprintfx(D_DAEMON, "%s: CleanupTimerQueue(): (%p, %p)\n", __PRETTY_FUNCTION__, static_cast<const void*>(&e),
             static_cast<void*>(e.power_mgm.get()));
  entries_.clear();
}

void PowerPolicyQueue::printqueue() {
  std::lock_guard<std::mutex> g(mu_);
  for (const PowerPolicyObject& e : entries_) {
    time_t t = e.power_management_start_time;
    char text[32] = "";
    ctime_r(&t, text);
    // The format has no newline of its own because the text from ctime_r ends with one.
    dprintfx(D_DAEMON, "ENERGY: printqueue(): (%p) %d, %d, %lld, %s", static_cast<void*>(e.power_mgm.get()),
             e.power_mgm ? e.power_mgm->duration() : 0, e.power_management_phase, static_cast<long long>(t), text);
  }
}
