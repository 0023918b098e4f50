// Power policies and their windows (see power_policy.h).
#include "resmgr/power_policy.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "lib/util/dprintf.h"

namespace {

// Turns policy texts into schedules, files nodes under them and tests times against the resulting
// windows. Parsing expands the five crontab fields into sorted lists, and occurrence searches walk
// local calendar days forward or backward over those lists. A policy manager parses its text once,
// in its constructor, and starts its schedule from the time passed in; the list reuses a manager
// whose expanded schedule is equal and otherwise appends a new one. The window checks take the
// latest occurrence at or before a time and compare that time with the occurrence plus the window
// length.
const int kSearchDays = 8 * 366;

// One field: "*", or comma items "n", "a-b", "a-b/s", "*/s".
bool parseField(const std::string& text, int lo, int hi, std::vector<int>* out) {
  // A lone "*" succeeds with an empty list, which inList and valuesOf read as any value. Every
  // other successful parse leaves at least one value.
  out->clear();
  if (text == "*") return true;
  std::stringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    if (item.empty()) return false;
    int step = 1;
    size_t slash = item.find('/');
    std::string range = item.substr(0, slash);
    if (slash != std::string::npos) {
      std::string s = item.substr(slash + 1);
      // The length limit keeps atoi within int range; a step of 0 is refused below because the
      // expansion loop would never advance.
      if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 4) return false;
      step = atoi(s.c_str());
      if (step < 1) return false;
    }
    int a, b;
    if (range == "*") {
      a = lo;
      b = hi;
    } else {
      size_t dash = range.find('-');
      // A single number becomes a range of one. Only the first dash splits, so "1-2-3" leaves
      // "2-3" as the upper end and fails the digit test, and "5-" fails as empty.
      std::string x = range.substr(0, dash), y = dash == std::string::npos ? x : range.substr(dash + 1);
      if (x.empty() || y.empty() || x.find_first_not_of("0123456789") != std::string::npos ||
          y.find_first_not_of("0123456789") != std::string::npos || x.size() > 2 || y.size() > 2)
        return false;
      a = atoi(x.c_str());
      b = atoi(y.c_str());
      if (slash != std::string::npos && dash == std::string::npos) b = hi;  // "5/15": from 5 on
    }
    if (a < lo || b > hi || a > b) return false;
    // Steps count from the start of the range, not from zero: "10-30/15" gives 10 and 25, and
    // "5/15" in the minute field gives 5, 20, 35 and 50.
    for (int v = a; v <= b; v += step) out->push_back(v);
  }
  std::sort(out->begin(), out->end());
  out->erase(std::unique(out->begin(), out->end()), out->end());
  return !out->empty();
}

bool inList(const std::vector<int>& list, int v) {
  return list.empty() || std::binary_search(list.begin(), list.end(), v);
}

std::vector<int> valuesOf(const std::vector<int>& list, int lo, int hi) {
  if (!list.empty()) return list;
  std::vector<int> all;
  for (int v = lo; v <= hi; ++v) all.push_back(v);
  return all;
}

time_t localTime(const struct tm& day, int hour, int minute) {
  struct tm t = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = 0;
  // Lets mktime work out daylight saving for this hour; the flag carried in 'day' was settled for
  // noon and may differ on a changeover day.
  t.tm_isdst = -1;
  return mktime(&t);
}

// Midnight of the day 'offset' days from the day of 't'.
struct tm dayOf(time_t t, int offset) {
  struct tm d;
  localtime_r(&t, &d);
  d.tm_mday += offset;
  d.tm_hour = 12;  // normalise away from DST edges
  d.tm_min = d.tm_sec = 0;
  d.tm_isdst = -1;
  // Brings a day number such as 0 or 32 into the right month and fills in the weekday and month
  // that dayMatches reads.
  mktime(&d);
  d.tm_hour = 0;
  return d;
}

// An empty list yields no lines, so a "*" field does not appear in the dump.
std::string listText(const char* name, const std::vector<int>& l) {
  std::string s;
  for (size_t i = 0; i < l.size(); ++i) s += std::string("cron: ") + name + "[" + std::to_string(i) + "] = " + std::to_string(l[i]) + "\n";
  return s;
}

}  // namespace

int parsePowerManagementPolicy(const std::string& text, MV_crontab_time* cron, int* duration, std::string* why) {
  std::istringstream in(text);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) words.push_back(w);
  auto fail = [&](const std::string& reason) {
    if (why != nullptr) *why = reason;
    return -1;
  };
  if (words.size() != 6) return fail("a power policy is five crontab fields and a duration in minutes");
  // Fields are parsed into a local record, so a failure at any point leaves the caller's cron and
  // duration untouched.
  MV_crontab_time c;
  if (!parseField(words[0], 0, 59, &c.minutes)) return fail("bad minute field \"" + words[0] + "\"");
  if (!parseField(words[1], 0, 23, &c.hours)) return fail("bad hour field \"" + words[1] + "\"");
  if (!parseField(words[2], 1, 31, &c.dom)) return fail("bad day-of-month field \"" + words[2] + "\"");
  if (!parseField(words[3], 1, 12, &c.months)) return fail("bad month field \"" + words[3] + "\"");
  if (!parseField(words[4], 0, 6, &c.dow)) return fail("bad day-of-week field \"" + words[4] + "\"");
  const std::string& d = words[5];
  // Six digits at most keep atoi from overflowing; "0" is refused, so a parsed policy has a window
  // of at least one minute.
  if (d.find_first_not_of("0123456789") != std::string::npos || d.size() > 6 || atoi(d.c_str()) < 1)
    return fail("bad duration \"" + d + "\" (minutes, 1 to 999999)");
  *cron = c;
  *duration = atoi(d.c_str());
  return 0;
}

int PrintCrontabTime(const MV_crontab_time* cron) {
  if (cron == nullptr) return 1;
  // A schedule of five "*" fields has five empty lists and therefore also returns 2.
  if (cron->minutes.empty() && cron->hours.empty() && cron->dom.empty() && cron->months.empty() &&
      cron->dow.empty())
    return 2;
  struct Field {
    const char* name;
    const std::vector<int>* list;
    int lo, hi;
  } fields[] = {{"minutes", &cron->minutes, 0, 59},
                {"hours", &cron->hours, 0, 23},
                {"dom", &cron->dom, 1, 31},
                {"months", &cron->months, 1, 12},
                {"dow", &cron->dow, 0, 6}};
  for (const Field& f : fields) {
    for (size_t i = 0; i < f.list->size(); ++i) {
      int v = (*f.list)[i];
      // Stops at the first bad value; values before it have already been logged.
      if (v < f.lo || v > f.hi) return 3;
      dprintfx(D_DAEMON, "ENERGY: %s[%d] = %d\n", f.name, static_cast<int>(i), v);
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// RecurringSchedule.

void RecurringSchedule::initialize(const MV_crontab_time& cron, time_t now) {
  // The record and the loaded flag must be set before the search, since atOrAfter reads the first
  // and returns -1 without the second.
  cron_ = cron;
  loaded_ = true;
  first_ = atOrAfter(now);
}

bool RecurringSchedule::dayMatches(const struct tm& day) const {
  // All three tests must hold. With day 13 and weekday 5 only a Friday the 13th matches, whereas
  // common cron accepts either day field when both are restricted.
  return inList(cron_.dom, day.tm_mday) && inList(cron_.months, day.tm_mon + 1) && inList(cron_.dow, day.tm_wday);
}

time_t RecurringSchedule::atOrAfter(time_t t) const {
  if (!loaded_) return -1;
  std::vector<int> hours = valuesOf(cron_.hours, 0, 23), minutes = valuesOf(cron_.minutes, 0, 59);
  // 2928 days span the longest gap between leap days, such as 2096 to 2104, so a plain 29 February
  // is found. A rarer combination, such as 29 February on one given weekday, can give -1.
  for (int offset = 0; offset < kSearchDays; ++offset) {
    struct tm day = dayOf(t, offset);
    if (!dayMatches(day)) continue;
    for (int h : hours) {
      for (int m : minutes) {
        // On the first day candidates may lie before 't' and are passed over; on later days the
        // first hour and minute normally win at once.
        time_t c = localTime(day, h, m);
        if (c >= t) return c;
      }
    }
  }
  return -1;
}

time_t RecurringSchedule::lastAtOrBefore(time_t t) const {
  if (!loaded_) return -1;
  std::vector<int> hours = valuesOf(cron_.hours, 0, 23), minutes = valuesOf(cron_.minutes, 0, 59);
  for (int offset = 0; offset > -kSearchDays; --offset) {
    struct tm day = dayOf(t, offset);
    // Once a whole day lies before the first occurrence, no earlier day can hold a valid one, so
    // the backward walk ends early.
    if (first_ >= 0 && localTime(day, 23, 59) < first_) return -1;
    if (!dayMatches(day)) continue;
    for (auto h = hours.rbegin(); h != hours.rend(); ++h) {
      for (auto m = minutes.rbegin(); m != minutes.rend(); ++m) {
        time_t c = localTime(day, *h, *m);
        // This is the latest candidate not after 't'. If it precedes the first occurrence, so do
        // all remaining ones, hence -1 instead of a further search.
        if (c <= t) return first_ >= 0 && c < first_ ? -1 : c;
      }
    }
  }
  return -1;
}

// ---------------------------------------------------------------------------
// PowerPolicyManager.

PowerPolicyManager::PowerPolicyManager(const std::string& policy, time_t now) : power_policy(policy) {
  int rc = parsePowerManagementPolicy(policy, &cron, &power_management_duration);
  has_cron = rc == 0;
  // Occurrences before 'now' do not count. A daily 22:00 policy created at 22:30 has its first
  // occurrence the next day, so check_in_time_range returns 0 for the rest of that evening.
  if (has_cron) power_recurring.initialize(cron, now);
  dprintfx(D_DAEMON, "%s: policy = %s, cron = %p, dur = %d, rc = %d\n", __PRETTY_FUNCTION__, policy.c_str(),
           has_cron ? static_cast<const void*>(&cron) : nullptr, power_management_duration, rc);
}

bool PowerPolicyManager::matches(const MV_crontab_time* c, int duration) const {
  // A null schedule matches a policy without one, whatever duration is passed.
  if (c == nullptr) return !has_cron;
  if (!has_cron) return false;
  return cron == *c && duration == power_management_duration;
}

bool PowerPolicyManager::matches(const std::string& policy) const {
  MV_crontab_time c;
  int d = 0;
  if (parsePowerManagementPolicy(policy, &c, &d) != 0) return false;
  return matches(&c, d);
}

// Appends without a duplicate check, which PowerPolicyManagerList::addNode does first. The
// returned index holds only until removeNode erases an earlier entry.
int PowerPolicyManager::addNode(const std::string& node) {
  node_list.push_back(node);
  return static_cast<int>(node_list.size()) - 1;
}

bool PowerPolicyManager::nodeInList(const std::string& node) const {
  return std::find(node_list.begin(), node_list.end(), node) != node_list.end();
}

int PowerPolicyManager::removeNode(const std::string& node) {
  auto it = std::find(node_list.begin(), node_list.end(), node);
  if (it == node_list.end()) return -1;
  node_list.erase(it);
  return 0;
}

std::string PowerPolicyManager::dump() const {
  std::string s = "=== Begin Dump the power policy manager object ===\n";
  s += "Power policy: " + power_policy + "\n";
  s += "start time: " + std::to_string(power_management_start_time) + ", duration = " +
       std::to_string(power_management_duration) + "\n";
  s += "Dump crontab:\n";
  if (has_cron) {
    s += listText("minutes", cron.minutes) + listText("hours", cron.hours) + listText("dom", cron.dom) +
         listText("months", cron.months) + listText("dow", cron.dow);
  }
  s += "\nTotal " + std::to_string(node_list.size()) + " nodes in the object:\n";
  s += "----------------------------------\n";
  for (size_t i = 0; i < node_list.size(); ++i) s += "[" + std::to_string(i) + "] " + node_list[i] + "\n";
  s += "=== End dump policy manager object ===\n";
  return s;
}

// ---------------------------------------------------------------------------
// PowerPolicyManagerList.

int PowerPolicyManagerList::addNode(const std::string& node, const std::string& policy, bool locked, int flag,
                                    time_t now) {
  dprintfx(D_DAEMON, "%s: Enter(%s, %s)\n", __PRETTY_FUNCTION__, node.c_str(), policy.c_str());
  std::unique_lock<std::shared_mutex> g(lock_, std::defer_lock);
  // std::shared_mutex is not recursive, so a caller that already holds the list's write lock must
  // pass 'locked' as true or this would lock it twice.
  if (!locked) g.lock();
  int rc = 0;
  PolicyRef p = getMatchedPolicyManager(policy);
  if (p != nullptr) {
    std::unique_lock<std::shared_mutex> pg(p->lock());
    // Only the matched policy is searched. Moving a node needs a separate removeNode on its old
    // policy, or findMachinePMO keeps returning whichever was created first.
    if (p->nodeInList(node)) {
      rc = 1;
    } else {
      p->addNode(node);
    }
  } else {
    p = std::make_shared<PowerPolicyManager>(policy, now);
    std::unique_lock<std::shared_mutex> pg(p->lock());
    p->addNode(node);
    p->power_flag = flag;
    pg.unlock();
    // The manager is published only after its node and flag are set, so readers of the list never
    // see it half filled.
    policies_.push_back(p);
  }
  dprintfx(D_DAEMON, "%s: Leave(%d, %p).\n", __PRETTY_FUNCTION__, rc, static_cast<void*>(p.get()));
  return rc;
}

PolicyRef PowerPolicyManagerList::getMatchedPolicyManager(const std::string& policy) const {
  MV_crontab_time c;
  int d = 0;
  bool parsed = parsePowerManagementPolicy(policy, &c, &d) == 0;
  // A text that does not parse matches no policy: each gets its own.
  if (!parsed) return nullptr;
  for (const PolicyRef& p : policies_) {
    // Needs no policy lock: the compared schedule and duration are written only in the manager's
    // constructor.
    if (p->matches(&c, d)) return p;
  }
  return nullptr;
}

PolicyRef PowerPolicyManagerList::findMachinePMO(const std::string& node) {
  std::shared_lock<std::shared_mutex> g(lock_);
  for (const PolicyRef& p : policies_) {
    std::shared_lock<std::shared_mutex> pg(p->lock());
    // The returned reference keeps the manager alive even if the list is cleared, but both locks
    // are released on return, so the node may be removed afterwards.
    if (p->nodeInList(node)) return p;
  }
  return nullptr;
}

std::vector<PolicyRef> PowerPolicyManagerList::snapshot() {
  std::shared_lock<std::shared_mutex> g(lock_);
  // Copies the pointers, not the managers: callers share live policies and still need each one's
  // lock to read its nodes.
  return policies_;
}

void PowerPolicyManagerList::clearPowerPolicyManagerList() {
  std::unique_lock<std::shared_mutex> g(lock_);
  policies_.clear();
}

size_t PowerPolicyManagerList::size() {
  std::shared_lock<std::shared_mutex> g(lock_);
  return policies_.size();
}

void PowerPolicyManagerList::printPolicyManagerList() {
  std::shared_lock<std::shared_mutex> g(lock_);
  dprintfx(D_DAEMON, "\n=== Begin dump the power policy list ===\n");
  for (size_t i = 0; i < policies_.size(); ++i) {
    std::shared_lock<std::shared_mutex> pg(policies_[i]->lock());
    dprintfx(D_DAEMON, "\nPower policy %d, address %p:\n%s", static_cast<int>(i),
             static_cast<void*>(policies_[i].get()), policies_[i]->dump().c_str());
  }
  dprintfx(D_DAEMON, "=== End dump the power policy list ===\n\n");
}

// ---------------------------------------------------------------------------
// Windows.

time_t check_curr_timerange(const MV_crontab_time& cron, int64_t seconds, time_t now) {
  RecurringSchedule s;
  // Starting 365 days back makes that point the lower bound for lastAtOrBefore; without it the
  // first occurrence would be at or after 'now' and a window already open would be missed.
  s.initialize(cron, now - 31536000);
  time_t start = s.lastAtOrBefore(now);
  if (start < 0) {
    dprintfx(D_ALWAYS, "%s: ERROR: can't get the last interrupt id!\n", __PRETTY_FUNCTION__);
    return -1;
  }
  // Windows have equal length, so the latest start also ends last and checking it alone is enough.
  // With a 22:00 start and 3600 seconds, 23:00:00 still returns the start and 23:00:01 returns 0.
  time_t rc = now <= start + seconds ? start : 0;
  dprintfx(D_DAEMON, "%s: rc = %lld\n", __PRETTY_FUNCTION__, static_cast<long long>(rc));
  return rc;
}

int check_in_time_range(const PowerPolicyManager* policy, time_t t, int dec_time) {
  if (policy == nullptr || policy->crontab() == nullptr) return -1;
  time_t start = policy->power_recurring.lastAtOrBefore(t);
  if (start < 0) {
    // No occurrence is normal before the first one and gives 0; it is an error only when 't' is
    // already past a known first occurrence.
    if (t > policy->power_recurring.getFirst() && policy->power_recurring.getFirst() >= 0) {
      dprintfx(D_ALWAYS, "S3: ERROR: Check time range error! %s: %lld\n", __PRETTY_FUNCTION__,
               static_cast<long long>(t));
      return -1;
    }
    return 0;
  }
  if (start <= 0) return -1;
  int64_t length = 60LL * policy->duration();
  dprintfx(D_DAEMON, "S3: %s: in_time=%lld, id_st_time=%lld, duration=%lld, dec_time=%d.\n", __PRETTY_FUNCTION__,
           static_cast<long long>(t), static_cast<long long>(start), static_cast<long long>(length), dec_time);
  // With a 22:00 start, a 60-minute duration and a dec_time of 300, the result is 1 up to and
  // including 22:55:00 and 0 after it.
  return t <= start + length - dec_time ? 1 : 0;
}
