// Power policies: when the nodes that follow a policy may be put in the
// standby state. A policy text is five crontab fields and a duration in
// minutes (doc/power.md), or "all" (whenever a node is idle) or "off"
// (never). One PowerPolicyManager per distinct schedule holds the names of
// its nodes; the PowerPolicyManagerList holds the policies in creation
// order. The window arithmetic answers where a time lies against the
// windows of a schedule.
//
// Times are seconds since the epoch (64 bits); occurrences are whole
// minutes of local time.
//
// Thread-safety: RecurringSchedule and MV_crontab_time are values. A
// PowerPolicyManager guards its node list, flags and schedule with lock();
// the list guards its vector with its own lock. Lock order: the list's
// lock, then a policy's lock, then a machine's lock.
#ifndef MORV_RESMGR_POWER_POLICY_H
#define MORV_RESMGR_POWER_POLICY_H

#include <ctime>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

// Five lists of allowed values; an empty list is an absent field (any).
struct MV_crontab_time {
  std::vector<int> minutes;  // 0-59
  std::vector<int> hours;    // 0-23
  std::vector<int> dom;      // 1-31
  std::vector<int> months;   // 1-12
  std::vector<int> dow;      // 0-6, 0 Sunday
  bool operator==(const MV_crontab_time& o) const {
    return minutes == o.minutes && hours == o.hours && dom == o.dom && months == o.months && dow == o.dow;
  }
};

// Parses "min hour dom month dow duration". 0 with the record and the
// duration in minutes (1 or more); -1 (with 'why') when it does not parse.
int parsePowerManagementPolicy(const std::string& text, MV_crontab_time* cron, int* duration,
                               std::string* why = nullptr);
// Validates a record: 1 null, 2 every list absent, 3 a value out of range,
// else 0.
int PrintCrontabTime(const MV_crontab_time* cron);

// The occurrences of a crontab time: the minutes whose fields are all in
// their lists.
class RecurringSchedule {
 public:
  RecurringSchedule() {}
  // Loads 'cron'; the first occurrence is the first at or after 'now'.
  void initialize(const MV_crontab_time& cron, time_t now);
  bool loaded() const { return loaded_; }
  time_t getFirst() const { return first_; }
  // Makes the first occurrence the first at or after 't'.
  void setFirstTime(time_t t) { first_ = atOrAfter(t); }
  // The first occurrence after 't'; -1 when none within eight years.
  time_t nextOccurrence(time_t t) const { return atOrAfter(t + 1); }
  // The first occurrence at or after 't'; -1 when none within eight years.
  time_t atOrAfter(time_t t) const;
  // The latest occurrence at or before 't' and not before the first; -1
  // when there is none.
  time_t lastAtOrBefore(time_t t) const;

 private:
  bool dayMatches(const struct tm& day) const;
  MV_crontab_time cron_;
  bool loaded_ = false;
  time_t first_ = -1;
};

enum PowerPolicyFlag { POWER_BY_RECONFIG = 1, POWER_CRT_TIMER = 2 };

class PowerPolicyManager {
 public:
  // A text that does not parse still gives a policy, without a schedule.
  PowerPolicyManager(const std::string& policy, time_t now);

  // Whether the policy has this schedule (both none, or equal lists and
  // the same duration).
  bool matches(const MV_crontab_time* cron, int duration) const;
  bool matches(const std::string& policy) const;

  // Node list; the caller holds lock().
  int addNode(const std::string& node);
  bool nodeInList(const std::string& node) const;
  int removeNode(const std::string& node);
  const std::vector<std::string>& nodes() const { return node_list; }

  const std::string& policy() const { return power_policy; }
  const MV_crontab_time* crontab() const { return has_cron ? &cron : nullptr; }
  int duration() const { return power_management_duration; }
  std::shared_mutex& lock() { return lock_; }
  std::string dump() const;

  // Guarded by lock().
  RecurringSchedule power_recurring;
  time_t power_management_start_time = 0;
  int power_flag = 0;

 private:
  mutable std::shared_mutex lock_;
  const std::string power_policy;
  MV_crontab_time cron;
  bool has_cron = false;
  int power_management_duration = 0;
  std::vector<std::string> node_list;
};

typedef std::shared_ptr<PowerPolicyManager> PolicyRef;

class PowerPolicyManagerList {
 public:
  // Files 'node' under the policy that matches 'policy', making one (with
  // 'flag') when none does. 1 when it was listed there already, else 0.
  // With 'locked' the caller holds lock() for write.
  int addNode(const std::string& node, const std::string& policy, bool locked, int flag, time_t now);
  // The first policy that matches; the caller holds lock().
  PolicyRef getMatchedPolicyManager(const std::string& policy) const;
  // The first policy whose node list holds 'node' (takes the read lock).
  PolicyRef findMachinePMO(const std::string& node);
  // The policies, copied under the read lock.
  std::vector<PolicyRef> snapshot();
  void clearPowerPolicyManagerList();
  void printPolicyManagerList();
  size_t size();
  std::shared_mutex& lock() { return lock_; }

 private:
  std::shared_mutex lock_;  // guards policies_
  std::vector<PolicyRef> policies_;
};

// The start of the window, 'seconds' long, that holds 'now' (the end second
// belongs to it); 0 when 'now' lies in no window; -1 when no occurrence is
// found within the year before 'now'.
time_t check_curr_timerange(const MV_crontab_time& cron, int64_t seconds, time_t now);
// 1 when 't' lies in a window of 'policy' with at least 'dec_time' seconds
// left, 0 when not, -1 on an error (no policy, no schedule). The caller
// holds the policy's lock.
int check_in_time_range(const PowerPolicyManager* policy, time_t t, int dec_time);

#endif  // MORV_RESMGR_POWER_POLICY_H
