// The power-policy queue: timed window boundaries of the policies, in the
// order of their times (equal times: the shorter duration first). A due
// entry is taken off and handed to the processor, which starts the
// boundary's work and queues the next boundary.
//
// The clock is injected; the timer thread waits at most a second between
// looks at it, so a test clock that jumps is seen at once. runDue() does a
// look from the caller's thread (tests, and the timer thread itself).
//
// Thread-safety: every member may be called from any thread; the processor
// runs on the timer thread (or runDue's caller) with no lock of the queue
// held, so it may enqueue.
#ifndef MORV_RESMGR_POLICY_TIMER_QUEUE_H
#define MORV_RESMGR_POLICY_TIMER_QUEUE_H

#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "resmgr/power_policy.h"

enum PowerPolicyPhase {
  POWER_POLICY_START = 0,
  POWER_POLICY_END = 1,
  POWER_POLICY_LAST_START = 2,
  POWER_POLICY_LAST_END = 3
};

// One boundary of a policy's windows; holds a reference on the policy.
struct PowerPolicyObject {
  PolicyRef power_mgm;
  time_t power_management_start_time = 0;
  int power_management_phase = POWER_POLICY_START;
};

// -1 when a comes first, 1 when b does, 0 when neither.
int PowerPolicyStartTimeCompare(const PowerPolicyObject& a, const PowerPolicyObject& b);

class PowerPolicyQueue {
 public:
  typedef std::function<time_t()> Clock;
  typedef std::function<void(const PowerPolicyObject&)> Processor;

  PowerPolicyQueue(Clock clock, Processor process);
  ~PowerPolicyQueue();
  PowerPolicyQueue(const PowerPolicyQueue&) = delete;
  PowerPolicyQueue& operator=(const PowerPolicyQueue&) = delete;

  void enqueue(const PowerPolicyObject& entry);
  // The entries in order.
  std::vector<PowerPolicyObject> entries();
  size_t size();
  // Processes every entry due by the clock; the number processed.
  int runDue();
  // Starts and stops the timer thread (stop waits for it).
  void start();
  void stop();
  // Takes every entry off.
  void CleanupTimerQueue();
  // Logs every entry.
  void printqueue();

 private:
  void loop();

  Clock clock_;
  Processor process_;
  std::mutex mu_;  // guards entries_ and stopping_
  std::condition_variable cv_;
  std::vector<PowerPolicyObject> entries_;  // sorted
  bool stopping_ = false;
  std::thread thread_;
};

#endif  // MORV_RESMGR_POLICY_TIMER_QUEUE_H
