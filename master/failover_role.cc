/*
 * Decides which host of an ordered candidate list runs a manager daemon, and moves that role when
 * the serving host falls silent or comes back. build places this host on the list; after that,
 * timer ticks look for silence and send heartbeats, while incoming messages refresh entries,
 * correct the last-known manager or make an alternate give up the role. Methods ending in Locked
 * expect lock_ to be held. Where both locks are needed, transition_lock_ comes first and spans the
 * whole change of role, including the daemon stop that follows once lock_ is released. Effects
 * outside the role go through host_.
 */
#include "master/failover_role.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib/util/dprintf.h"

namespace {

// Rows are picked by RoleKind value, so their order must follow that enum, as in the tables below.
// The primary and alternate bits differ across the rows, so results of several roles can be
// combined in one mask.
const RoleTexts kTexts[RoleKinds] = {
    {"central manager", "CM", "CM", "Morv_negotiator", 0x1, 0x40, 0xEF583C1Au, "MV001003", 40,
     "Central manager recovery took place", 42, "Alternate central manager returned to stand-by state"},
    {"resource manager", "RESD", "RESD", "Morv_resource_mgr", 0x800, 0x1000, 0xE0C3C6F7u, "MV001004", 50,
     "Resource manager recovery took place", 52, "Alternate resource manager returned to stand-by state"},
    {"region manager", "RegMgr", "REGMGR", "Morv_region_mgr", 0x200, 0x400, 0x3AD5F53Eu, "MV001005", 49,
     "Region manager recovery took place", 51, "Alternate region manager returned to stand-by state"},
};

// Per-role texts that do not follow one pattern, indexed by RoleKind.
const char* const kFirstNameLine[RoleKinds] = {"CentralManager = %s\n", "ResourceManager = %s\n",
                                               "Primary region manager machine is %s\n"};
const char* const kPrimaryLine[RoleKinds] = {"Primary CM machine is %s\n", "Primary RESD machine is %s\n",
                                             "Primary Region Manager machine is %s\n"};
const char* const kAlternateLine[RoleKinds] = {"%s is an alternate CM machine \n", "%s is an alternate RESD machine \n",
                                               "%s is an Alternate Region Manager machine \n"};
const char* const kUnableLine[RoleKinds] = {"%s is unable to serve as alternate central manager\n",
                                            "%s is unable to serve as alternate resource manager\n",
                                            "%s is unable to serve as alternate region manager\n"};
const char* const kUnableErrorLog[RoleKinds] = {"%s is unable to serve as alternate Central Manager",
                                                "%s is unable to serve as alternate Resource Manager",
                                                "%s is unable to serve as alternate Region Manager"};
const char* const kUnableMail[RoleKinds] = {"Machine is unable to serve as an alternate central manager",
                                            "Machine is unable to serve as an alternate resource manager",
                                            "Machine is unable to serve as an alternate region manager"};
const char* const kAddingLine[RoleKinds] = {"Adding machine %s to cmr_list\n", "Adding machine %s to resdr_list\n",
                                            "Adding machine %s to regmgrr_list\n"};
const char* const kTickSignature[RoleKinds] = {"virtual void CMRTimer::IntervalAction()",
                                               "virtual void RESDRTimer::IntervalAction()",
                                               "virtual void RegMgrRTimer::IntervalAction()"};
// Printed through "%s" as plain text, unlike the neighbouring tables, whose entries serve as
// format strings and must keep their one placeholder.
const char* const kCheckingLine[RoleKinds] = {"Checking for heartbeat.\n", "Checking for resource manager heartbeat.\n",
                                              "Checking for heartbeat.\n"};
const char* const kNotReceivingLine[RoleKinds] = {"NOT receiving heartbeat from central manager %s\n",
                                                  "NOT receiving heartbeat from resource manager %s\n",
                                                  "NOT receiving heartbeat from region manager %s\n"};
const char* const kEnterLine[RoleKinds] = {"Alternate central manager %s will become an active central manager\n",
                                           "Alternate resource manager %s will become an active resource manager\n",
                                           "Alternate region manager %s will become an active region manager\n"};
const char* const kEnterErrorLog[RoleKinds] = {
    "Alternate Central Manager %s will become an active Central Manager.",
    "Alternate Resource Manager %s will become an active Resource Manager.",
    "Alternate Region Manager %s will become an active Region Manager."};
const char* const kExitLine[RoleKinds] = {"Alternate central manager %s will return to stand-by state\n",
                                          "Alternate resource manager %s will return to stand-by state\n",
                                          "Alternate region manager %s will return to stand-by state\n"};
const char* const kRetiringSendLine[RoleKinds] = {"Master::exit_CM_state - about to send CM_RETIRING to %s\n",
                                                  "Master::exit_RESD_state - about to send RESD_RETIRING to %s\n",
                                                  "Master::exit_RegMgr_state - about to send REGMGR_RETIRING to %s\n"};
const char* const kSwitchingLine[RoleKinds] = {"Switching central manager to %s\n", "Switching resource manager to %s\n",
                                               "Switching region manager to %s\n"};
const char* const kHeartbeatReceived[RoleKinds] = {"CMheartbeat", "RESDheartbeat", "RegMgrheartbeat"};
const char* const kRequestsLine[RoleKinds] = {"Sending CM_REQUEST to %d potential central managers\n",
                                              "Sending RESD_REQUEST to %d potential resource managers\n",
                                              "Sending REGMGR_REQUEST to %d potential region managers\n"};
const char* const kRequestLine[RoleKinds] = {"Sending central manager request to %s\n",
                                             "Sending resource manager request to %s\n",
                                             "Sending region manager request to %s\n"};
const char* const kNotifyLine[RoleKinds] = {"Received CM_NOTIFY. CM machine = %s\n",
                                            "Received RESD_NOTIFY. RESD machine = %s\n",
                                            "Received REGMGR_NOTIFY from machine = %s\n"};
const char* const kRetiringLine[RoleKinds] = {"Received CM_retiring from machine = %s\n",
                                              "Received resd_retiring from machine = %s\n",
                                              "Received REGMGR_retiring from machine = %s\n"};

// The attribute sits on a separate declaration because GCC does not accept it in this place on a
// definition.
string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
// Longer results are cut to 1023 characters plus the terminator, so a very long host name shortens
// the message and does not overrun the buffer.
string format(const char* f, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return string(buf);
}

}  // namespace

const RoleTexts& roleTexts(RoleKind k) { return kTexts[k]; }

FailoverRole::FailoverRole(RoleKind kind, FailoverRoleHost* host, Clock clock)
    : kind_(kind), host_(host), clock_(std::move(clock)) {}

// Compares through the host's sameHost and not by spelling. The first match wins, and -1 means the
// host is not a candidate.
int FailoverRole::findLocked(const string& host) const {
  for (size_t i = 0; i < list_.size(); ++i) {
    if (host_->sameHost(kind_, list_[i].name, host)) return static_cast<int>(i);
  }
  return -1;
}

// Index 0 of the list is the primary and later places are alternates in order of succession. The
// result is this host's role bit, or 0 when it is no candidate or cannot run the daemon. The host
// callbacks run with lock_ held, so they must not call back into methods that take it.
int FailoverRole::build(const std::vector<string>& list, const string& me, bool has_region) {
  const RoleTexts& t = kTexts[kind_];
  std::lock_guard<std::mutex> hold(lock_);
  // An alternate that runs the role keeps it across a reconfiguration that
  // leaves the list as it was: it yielded already if the primary was alive
  // (yieldTo), and a dead primary must not cost the cluster its manager.
  if (state_ == RoleActive && !(machine_type_ & t.primary_bit) && me == me_ && list.size() == list_.size() &&
      my_index_ > 0) {
    // Spelling and order both count here: going from n1,n2 to n2,n1, or writing a host's name
    // differently, rebuilds the role from the start.
    bool same = true;
    for (size_t i = 0; i < list.size() && same; ++i) same = std::strcmp(list[i].c_str(), list_[i].name.c_str()) == 0;
    if (same) {
      dprintfx(D_ALWAYS, "The %s role stays active on %s: the candidate list is unchanged.\n", t.role, me.c_str());
      // The configuration step pointed nothing here: this host's daemon
      // still serves, and the master's own transactions go to it.
      host_->pointManagerQueue(kind_, last_known_);
      return machine_type_;
    }
  }
  state_ = RoleNone;
  active_index_ = 0;
  my_index_ = 0;
  machine_type_ = 0;
  me_ = me;
  if (kind_ == RegionManagerRole && !has_region) {
    dprintfx(D_ALWAYS, "No region definition.\n");
    host_->pointManagerQueue(kind_, string());
    return 0;
  }
  // With an empty list the last-known name becomes empty, and the manager queue is still pointed,
  // with that empty name.
  string first = list.empty() ? string() : list[0];
  last_known_ = first;
  host_->pointManagerQueue(kind_, last_known_);
  dprintfx(D_ALWAYS, kFirstNameLine[kind_], first.c_str());
  const time_t now = clock_();
  // Stays -1 for a host that is not listed. Such a host gets no role bit and keeps RoleNone, but
  // it still stores the list below to check senders against.
  int position = -1;
  for (size_t i = 0; i < list.size(); ++i) {
    if (host_->sameHost(kind_, list[i], me)) {
      position = static_cast<int>(i);
      break;
    }
  }
  bool candidate = false;
  if (position == 0) {
    machine_type_ |= t.primary_bit;
    dprintfx(D_DAEMON, kPrimaryLine[kind_], first.c_str());
    candidate = true;
  } else if (position > 0) {
    machine_type_ |= t.alternate_bit;
    dprintfx(D_DAEMON, kAlternateLine[kind_], list[position].c_str());
    candidate = true;
  }
  if (candidate) {
    // The primary is checked like an alternate: a host that cannot run the
    // daemon must not claim the role and keep the others waiting.
    if (host_->validateDaemon(kind_) < 0) {
      dprintfx(D_ALWAYS, kUnableLine[kind_], me.c_str());
      host_->errorLog(t.error_log_id, format(kUnableErrorLog[kind_], me.c_str()));
      host_->mail("Morvane Problem\n", kUnableMail[kind_], 5);
      // With the bits cleared and the state still RoleNone, this host neither takes over nor sends
      // heartbeats on a tick. It follows announced managers like a host outside the list.
      machine_type_ = 0;
    } else {
      // The primary counts as active at once, without waiting for silence. The daemon is not
      // started here, and roleStateChanged is not called.
      state_ = position == 0 ? RoleActive : RoleStandBy;
      time_of_state_ = now;
    }
  }
  list_.clear();
  for (size_t i = 0; i < list.size(); ++i) {
    CM_ENTRY e;
    e.name = list[i];
    e.state = 1;
    // Candidates start as alive and just heard, so a stand-by host waits a full time-out before it
    // counts one as silent. Built at 1000 with a time-out of 1800, an entry that sends nothing can
    // be marked from 2800 on.
    e.time_of_last_heartbeat = now;
    list_.push_back(e);
    // Also 0 for a host that is not listed, so index 0 alone does not prove a primary; the bit in
    // machine_type_ does.
    if (host_->sameHost(kind_, list[i], me)) my_index_ = static_cast<int>(i);
    dprintfx(D_DAEMON, kAddingLine[kind_], list[i].c_str());
  }
  return machine_type_;
}

// Values of zero or less select defaults: 300 seconds for the interval and six intervals for the
// time-out. For example, 60 and 0 give a time-out of 360 seconds and a timer period of 60000 ms.
// The product is computed in int, so the interval must not exceed 2147483 seconds.
void FailoverRole::setHeartbeat(int interval, int timeout) {
  std::lock_guard<std::mutex> hold(lock_);
  heartbeat_ = interval > 0 ? interval : 300;
  timeout_ = timeout > 0 ? timeout : 6 * heartbeat_;
  interval_ = heartbeat_;
  host_->setTimerPeriod(kind_, heartbeat_ * 1000);
}

// One timer expiry. A stand-by host looks for silence and an active one sends heartbeats, each
// behind its own elapsed-time test, so the timer may fire more often than the work is due.
void FailoverRole::tick() {
  std::lock_guard<std::mutex> outer(transition_lock_);
  bool took_over = false;
  string silent;
  {
    std::lock_guard<std::mutex> hold(lock_);
    last_timeout_ = clock_();
    dprintfx(D_DAEMON, "Entering %s at %d.\n", kTickSignature[kind_], static_cast<int>(last_timeout_));
    if (state_ == RoleStandBy) {
      dprintfx(D_DAEMON, "In stand-by state, Last heartbeat check was at %d.\n", last_heartbeat_check_);
      // Silence is examined once per time-out and not on each tick. With an interval of 300 and a
      // time-out of 1800, a check at 1000 is followed by the next one at the 2800 tick.
      if (last_timeout_ - last_heartbeat_check_ >= timeout_) {
        dprintfx(D_DAEMON, "%s", kCheckingLine[kind_]);
        last_heartbeat_check_ = static_cast<int>(last_timeout_);
        took_over = checkLocked(last_timeout_, &silent);
      }
    }
    // Tested afresh and not as an else, so a host that took over just above also enters this
    // branch in the same tick.
    if (state_ == RoleActive) {
      dprintfx(D_DAEMON, "In active state, Last heartbeat was sent at %d.\n", last_heartbeat_sent_);
      if (last_timeout_ - last_heartbeat_sent_ >= heartbeat_) {
        dprintfx(D_DAEMON, "Queuing heartbeats.\n");
        last_heartbeat_sent_ = static_cast<int>(last_timeout_);
        sendHeartbeatsLocked();
      }
    }
  }
  // Called after lock_ is released, with the name copied under it; transition_lock_ still keeps
  // another transition from starting meanwhile.
  if (took_over) host_->rasDown(kind_, silent);
}

// Runs the silence test for a time given by the caller, without the once-per-time-out gate that
// tick applies.
void FailoverRole::check(time_t now) {
  std::lock_guard<std::mutex> outer(transition_lock_);
  bool took_over = false;
  string silent;
  {
    std::lock_guard<std::mutex> hold(lock_);
    took_over = checkLocked(now, &silent);
  }
  if (took_over) host_->rasDown(kind_, silent);
}

// Marks the silent candidates ahead of this host, then moves at most one place along the list.
// With this host at index 2, active_index_ 0 and both others silent, the first call moves
// active_index_ to 1 and returns false; the next finds index 1 silent too and takes over. True
// means that this host has become active.
bool FailoverRole::checkLocked(time_t now, string* silent) {
  for (int i = 0; i < my_index_ && i < static_cast<int>(list_.size()); ++i) {
    if (now - list_[i].time_of_last_heartbeat >= timeout_) list_[i].state = 0;
  }
  // Marking above happens in any state, but only a stand-by host goes on from here. The bound also
  // covers an empty list, where active_index_ is 0.
  if (state_ != RoleStandBy || active_index_ >= static_cast<int>(list_.size()) || list_[active_index_].state != 0)
    return false;
  dprintfx(D_ALWAYS, kNotReceivingLine[kind_], list_[active_index_].name.c_str());
  // The next candidate is not this host, so it gets its chance first. If it takes over, its
  // heartbeat revives its entry before this host's turn comes.
  if (active_index_ + 1 != my_index_) {
    ++active_index_;
    return false;
  }
  *silent = list_[active_index_].name;
  // The silent host's name had to be copied first, because a successful takeover moves
  // active_index_ to this host.
  enterLocked(now);
  // enterLocked returns nothing, so the state tells the outcome. After a failed start the silent
  // entry stays current, and the next check tries again.
  return state_ == RoleActive;
}

// Takes the role for this host. The daemon must be running before anything is announced, since a
// failed start returns without touching last_known_, the active index or the state.
void FailoverRole::enterLocked(time_t now) {
  const RoleTexts& t = kTexts[kind_];
  dprintfx(D_ALWAYS, kEnterLine[kind_], me_.c_str());
  host_->errorLog(t.error_log_id, format(kEnterErrorLog[kind_], me_.c_str()));
  // A host whose daemon cannot start does not claim the role: it stays in
  // stand-by, sends no heartbeat, and the candidates behind it take over.
  if (host_->startDaemon(kind_) < 1) {
    dprintfx(D_ALWAYS, "The %s daemon could not be started on %s; this host stays in stand-by.\n", t.role,
             me_.c_str());
    return;
  }
  changeLastKnownLocked(me_);
  updateEntryLocked(my_index_, now);
  interval_ = heartbeat_;
  host_->setTimerPeriod(kind_, heartbeat_ * 1000);
  sendHeartbeatsLocked();
  // state() reads this value without lock_, so it is set after the daemon has started and the
  // manager queue points here.
  state_ = RoleActive;
  time_of_state_ = now;
  host_->roleStateChanged(kind_, state_);
  host_->mail("Morvane Problem\n", t.takeover_mail, 20);
  // Only the central manager role uses this timer; exitLocked sets it to 0 when the role is given
  // up.
  if (kind_ == CentralManagerRole) host_->setScheddHostTimer(5000);
}

// Hands the role back to candidate i. It does not stop the daemon: true tells the caller to do so
// after releasing lock_, because a stop waits for the child. An index outside the list returns
// false and changes nothing.
bool FailoverRole::exitLocked(int i, time_t now) {
  const RoleTexts& t = kTexts[kind_];
  if (i < 0 || i >= static_cast<int>(list_.size())) return false;
  dprintfx(D_ALWAYS, kExitLine[kind_], me_.c_str());
  if (kind_ == CentralManagerRole) {
    host_->errorLog(t.error_log_id, format("Alternate Central Manager %s will return to stand-by state", me_.c_str()));
  }
  dprintfx(D_DAEMON, kRetiringSendLine[kind_], list_[i].name.c_str());
  host_->sendRetiring(kind_, list_[i].name);
  state_ = RoleStandBy;
  time_of_state_ = now;
  host_->roleStateChanged(kind_, state_);
  // Makes i the current manager and counts it as heard now, so this host allows it a full time-out
  // before taking the role back.
  updateEntryLocked(i, now);
  interval_ = heartbeat_;
  host_->setTimerPeriod(kind_, heartbeat_ * 1000);
  host_->mail("Morvane Information\n", t.giveup_mail, 20);
  if (kind_ == CentralManagerRole) host_->setScheddHostTimer(0);
  return true;
}

// Keeps three things in step: the name in memory, the master's manager queue and the host's own
// record of the last-known manager. Changing last_known_ alone would leave transactions going to
// the former manager.
void FailoverRole::changeLastKnownLocked(const string& name) {
  last_known_ = name;
  dprintfx(D_ALWAYS, kSwitchingLine[kind_], name.c_str());
  host_->pointManagerQueue(kind_, name);
  host_->lastKnownChanged(kind_, name);
}

// Here active_index_ is the candidate this host believes is serving, which is its own index while
// it holds the role after a takeover.
void FailoverRole::updateEntryLocked(int i, time_t now) {
  if (i < 0 || i >= static_cast<int>(list_.size())) return;
  active_index_ = i;
  list_[i].state = 1;
  list_[i].time_of_last_heartbeat = now;
}

// Takes lock_ itself, so code that already holds it must call sendHeartbeatsLocked.
void FailoverRole::sendHeartbeats() {
  std::lock_guard<std::mutex> hold(lock_);
  sendHeartbeatsLocked();
}

// Heartbeats go only to the candidates behind this host, which are the ones that would succeed it.
// In n1,n2,n3 an active n2 sends to n3 alone, and an active n3 sends none.
void FailoverRole::sendHeartbeatsLocked() {
  for (int i = my_index_ + 1; i < static_cast<int>(list_.size()); ++i) host_->sendHeartbeat(kind_, list_[i].name);
}

// Asks the whole list, this host included, who serves. A candidate answers through request only if
// it is active, and that answer arrives as a notification.
void FailoverRole::sendRequests() {
  std::lock_guard<std::mutex> hold(lock_);
  dprintfx(D_DAEMON, kRequestsLine[kind_], static_cast<int>(list_.size()));
  for (const CM_ENTRY& e : list_) {
    dprintfx(D_DAEMON, kRequestLine[kind_], e.name.c_str());
    host_->sendRequest(kind_, e.name);
  }
}

void FailoverRole::heartbeat(const string& sender) {
  std::unique_lock<std::mutex> outer(transition_lock_);
  bool stop = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const time_t now = clock_();
    dprintfx(D_DAEMON, "Received heartbeat from machine = %s\n", sender.c_str());
    int i = findLocked(sender);
    if (i < 0) {
      // Only the candidates send heartbeats; anything else is forged or
      // misconfigured and changes nothing.
      if (kind_ == RegionManagerRole) {
        dprintfx(D_ALWAYS, "BAD_REGMGR_HEARTBEAT: Received a bad RegMgrheartbeat from machine %s, which cannot be the "
                 "region manager for local machine. So I will ignore this message\n", sender.c_str());
      } else {
        dprintfx(D_ALWAYS, "%s: dropped a heartbeat from %s, which is not on the %s list.\n", kHeartbeatReceived[kind_],
                 sender.c_str(), kTexts[kind_].role);
      }
      return;
    }
    // The earlier state separates a routine heartbeat, which only refreshes the entry, from the
    // return of a candidate that checkLocked had marked silent. Since checkLocked marks only
    // entries ahead of this host, a return always concerns a candidate with precedence over it.
    int was = list_[i].state;
    list_[i].state = 1;
    list_[i].time_of_last_heartbeat = now;
    // A returning candidate is treated as if it had announced itself as manager. If n1 comes back
    // while n2 is active, n2 gives up the role here and stop becomes true.
    if (was != 1) stop = notifyLocked(list_[i].name, now);
  }
  // The heartbeat's thread is the datagram listener's: the bounded wait
  // for the stopped daemon happens elsewhere, so heartbeats keep flowing.
  outer.unlock();
  // transition_lock_ is free by now because stopGivenUp takes it. The queued work holds a bare
  // pointer to this role, so the role must outlive it.
  if (stop) host_->runLater([this] { stopGivenUp(); });
}

// The role may have been taken again between queuing and running, and a stop would then end the
// daemon that now serves. Holding transition_lock_ keeps tick and check from taking over between
// the test and the end of the stop.
void FailoverRole::stopGivenUp() {
  std::lock_guard<std::mutex> outer(transition_lock_);
  if (state_ == RoleActive) return;
  host_->stopDaemon(kind_);
}

// Accepts manager as the serving host, and returns true if this host gave up the role and its
// daemon must be stopped. Hosts without a role bit skip the precedence tests and simply follow the
// name.
bool FailoverRole::notifyLocked(const string& manager, time_t now) {
  const RoleTexts& t = kTexts[kind_];
  dprintfx(D_DAEMON, kNotifyLine[kind_], manager.c_str());
  // A primary outranks the other candidates, so no announcement moves it.
  if (machine_type_ & t.primary_bit) return false;
  bool stop = false;
  if ((machine_type_ & t.alternate_bit) && !list_.empty()) {
    int i = findLocked(manager);
    if (i >= 0) {
      // Only a candidate ahead of this host may displace it. At index 1, a notice naming index 2
      // or this host itself is ignored, also in stand-by.
      if (i >= my_index_) return false;
      if (state_ == RoleActive) {
        stop = exitLocked(i, now);
      } else if (active_index_ > i) {
        updateEntryLocked(i, now);
      }
    }
  }
  changeLastKnownLocked(manager);
  host_->notifyLocalDaemons(kind_, manager);
  if (kind_ != RegionManagerRole) host_->forwardNotifications(kind_, manager);
  return stop;
}

// Checks the sender first and the named manager second, and a refusal leaves the role unchanged.
// Besides candidates, this host itself and hosts that forwardsNotices accepts may send.
void FailoverRole::notify(const string& sender, const string& manager) {
  std::lock_guard<std::mutex> outer(transition_lock_);
  bool stop = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // A notification names a manager: only a candidate may send one, and
    // only a candidate may be named.
    if (findLocked(sender) < 0 && !host_->sameHost(kind_, sender, me_) && !host_->forwardsNotices(kind_, sender)) {
      dprintfx(D_ALWAYS, "%s notify refused: %s is not on the %s list.\n", kTexts[kind_].short_name, sender.c_str(),
               kTexts[kind_].role);
      return;
    }
    if (findLocked(manager) < 0 && kind_ == RegionManagerRole) {
      dprintfx(D_ALWAYS, "BAD_REGMGR_NOTIFY: Received a bad region manager notify from machine %s, which cannot be the "
               "region manager for local machine. So I will ignore this notification.\n", manager.c_str());
      return;
    }
    if (findLocked(manager) < 0) {
      dprintfx(D_ALWAYS, "%s notify refused: the named manager %s is not on the %s list.\n", kTexts[kind_].short_name,
               manager.c_str(), kTexts[kind_].role);
      return;
    }
    stop = notifyLocked(manager, clock_());
  }
  // The stop runs on the calling thread, with lock_ released so that readers of the role are not
  // held up while the child ends.
  if (stop) host_->stopDaemon(kind_);
}

// Silence is the answer of a host that is not active, so the requester hears from serving hosts
// only.
void FailoverRole::request(const string& requester) {
  std::lock_guard<std::mutex> hold(lock_);
  if (state_ != RoleActive) return;
  host_->sendNotify(kind_, requester, last_known_);
}

// A local daemon could not reach the manager it names. If that name is out of date, the daemons
// are told the current one; if it is current, the candidates are asked who serves, unless this
// host is itself the manager and its daemon is present, which is reported by mail.
void FailoverRole::timeout(const string& manager) {
  const RoleTexts& t = kTexts[kind_];
  bool ask = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    dprintfx(D_DAEMON, "Received timeout on %s \"%s\"\n", t.role, manager.c_str());
    if (manager != last_known_) {
      dprintfx(D_DAEMON, "A daemon's %s \"%s\" does not match master's \"%s\"\n", t.role, manager.c_str(),
               last_known_.c_str());
      host_->notifyLocalDaemons(kind_, last_known_);
      return;
    }
    if (state_ == RoleActive) {
      dprintfx(D_DAEMON, "This machine is an active %s\n", t.role);
      if (host_->daemonRecordPresent(kind_)) {
        string text = format("A local Morvane daemon was unable to connect to the %s on %s.\n", t.role, me_.c_str());
        host_->mail("Morvane Problem\n", text, 0);
        dprintfx(D_ALWAYS, "%s", text.c_str());
        return;
      }
    }
    ask = true;
  }
  // sendRequests locks lock_ itself, and a std::mutex must not be locked twice by one thread, so
  // the call waits until the block above has ended.
  if (ask) sendRequests();
}

// An alternate has given the role back. If this host is the active one, it restarts its own
// daemon.
void FailoverRole::retiring(const string& sender) {
  std::lock_guard<std::mutex> outer(transition_lock_);
  {
    std::lock_guard<std::mutex> hold(lock_);
    dprintfx(D_DAEMON, kRetiringLine[kind_], sender.c_str());
    if (findLocked(sender) < 0) {
      dprintfx(D_ALWAYS, "%s retiring refused: %s is not on the %s list.\n", kTexts[kind_].short_name, sender.c_str(),
               kTexts[kind_].role);
      return;
    }
    // A role taken up recently is left alone. With an interval of 300, a message 300 seconds after
    // the change is ignored and one at 301 restarts the daemon.
    if (state_ != RoleActive || clock_() - time_of_state_ <= heartbeat_) return;
    if (kind_ != ResourceManagerRole) {
      dprintfx(D_ALWAYS, "Recycling %s due to retiring alternate %s %s\n", kTexts[kind_].program, kTexts[kind_].role,
               sender.c_str());
    }
  }
  // transition_lock_ is held across both calls, so no takeover or yield can fall between stop and
  // start. state_ stays active throughout.
  host_->stopDaemon(kind_);
  host_->startDaemon(kind_);
}

// Copies the name under lock_ and announces it afterwards, so the sending does not block the role.
void FailoverRole::localAnnouncement() {
  string manager;
  {
    std::lock_guard<std::mutex> hold(lock_);
    manager = last_known_;
  }
  host_->announceNotifications(kind_, manager);
}

// Gives the role up on request to candidate i, which must stand ahead of this host. A primary, or
// a host that is not active, ignores the call.
void FailoverRole::yieldTo(int i, bool only_if_alive) {
  std::lock_guard<std::mutex> outer(transition_lock_);
  bool stop = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (state_ != RoleActive || (machine_type_ & kTexts[kind_].primary_bit)) return;
    if (i < 0 || i >= my_index_ || i >= static_cast<int>(list_.size())) return;
    const time_t now = clock_();
    // Uses the same limit as checkLocked: with a time-out of 1800, a candidate heard 1799 seconds
    // ago gets the role, and one heard 1800 seconds ago does not.
    if (only_if_alive && now - list_[i].time_of_last_heartbeat >= timeout_) {
      dprintfx(D_ALWAYS, "The %s role is kept: %s has not been heard within the time-out.\n", kTexts[kind_].role,
               list_[i].name.c_str());
      return;
    }
    stop = exitLocked(i, now);
    // Candidate i serves from now on, also when the reconfiguration that
    // asked for the yield keeps the old configuration.
    if (stop) changeLastKnownLocked(list_[i].name);
  }
  if (stop) host_->stopDaemon(kind_);
}

// Atomic and read without lock_, so it can be called where the role's lock is already held, unlike
// the getters below.
int FailoverRole::state() const { return state_.load(); }
int FailoverRole::myIndex() const {
  std::lock_guard<std::mutex> hold(lock_);
  return my_index_;
}
int FailoverRole::activeIndex() const {
  std::lock_guard<std::mutex> hold(lock_);
  return active_index_;
}
int FailoverRole::count() const {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int>(list_.size());
}
string FailoverRole::lastKnown() const {
  std::lock_guard<std::mutex> hold(lock_);
  return last_known_;
}
// Returns a copy, which stays valid when a later build replaces the list but does not follow its
// changes.
std::vector<CM_ENTRY> FailoverRole::entries() const {
  std::lock_guard<std::mutex> hold(lock_);
  return list_;
}
int FailoverRole::machineType() const {
  std::lock_guard<std::mutex> hold(lock_);
  return machine_type_;
}
bool FailoverRole::onList(const string& host) const {
  std::lock_guard<std::mutex> hold(lock_);
  return findLocked(host) >= 0;
}
int FailoverRole::heartbeatInterval() const {
  std::lock_guard<std::mutex> hold(lock_);
  return heartbeat_;
}
int FailoverRole::timeoutSeconds() const {
  std::lock_guard<std::mutex> hold(lock_);
  return timeout_;
}
