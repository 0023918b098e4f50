// One manager role as this master watches it: the ordered candidate list,
// this host's place in it, the role state (none, stand-by, active), the
// heartbeat interval and time-out, and the election rules that act on
// heartbeats, checks, notifications, requests, time-outs and retiring
// notices. The master keeps three of them (central manager, resource
// manager, region manager); what differs between them is the RoleKind and
// its texts. Everything the role does outside itself (sending, starting and
// stopping the daemon, mail, logs) goes through FailoverRoleHost, and time
// comes from an injected clock, so the rules are tested without a network.
//
// Thread-safety: every public operation takes the role's own lock; host
// calls made under it never wait. The one call that waits (stopping the
// daemon, bounded by the host) runs after the lock is released, under the
// transition lock alone, so heartbeats keep being recorded meanwhile.
// Lock order: transition_lock_, then lock_, then whatever the host takes.
#ifndef MORV_MASTER_FAILOVER_ROLE_H
#define MORV_MASTER_FAILOVER_ROLE_H

#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <vector>

#include "lib/util/mvstring.h"

enum RoleKind { CentralManagerRole = 0, ResourceManagerRole = 1, RegionManagerRole = 2, RoleKinds = 3 };

enum RoleState { RoleNone = 0, RoleStandBy = 1, RoleActive = 2 };

// One candidate of a role's list.
struct CM_ENTRY {
  string name;
  time_t time_of_last_heartbeat = 0;
  int state = 1;  // 1 alive (heard within the time-out), 0 silent
};

// What a role needs of the master that keeps it. Each call names the role.
class FailoverRoleHost {
 public:
  virtual ~FailoverRoleHost() {}
  // Whether 'a' and 'b' name the same host for this role (the region
  // manager role: the same known machine; an unknown name matches none).
  virtual bool sameHost(RoleKind k, const string& a, const string& b) = 0;
  // 1 when this host can run the role's daemon, -1 otherwise (logged).
  virtual int validateDaemon(RoleKind k) = 0;
  // Starts the role's daemon or makes a running one reconfigure: 1 when a
  // daemon runs, -1 when none could be started. Never waits.
  virtual int startDaemon(RoleKind k) = 0;
  // Stops the role's daemon and waits, bounded, for its end.
  virtual void stopDaemon(RoleKind k) = 0;
  // Whether the daemon table holds the role's daemon.
  virtual bool daemonRecordPresent(RoleKind k) = 0;
  // Queue the role's transactions to the master of 'host'; a host that is
  // no known machine is skipped (logged). Never wait.
  virtual void sendHeartbeat(RoleKind k, const string& host) = 0;
  virtual void sendRequest(RoleKind k, const string& host) = 0;
  virtual void sendRetiring(RoleKind k, const string& host) = 0;
  virtual void sendNotify(RoleKind k, const string& host, const string& manager) = 0;
  // The last-known manager changed: tell the framework, rewrite the record.
  virtual void lastKnownChanged(RoleKind k, const string& name) = 0;
  // Points the master's own queue to the role's manager daemon at the
  // machine 'manager' (empty: no queue). The role calls it under its lock
  // at every change of the manager and at every rebuild, so the queue
  // follows the role's changes in their order. Never waits.
  virtual void pointManagerQueue(RoleKind k, const string& manager) = 0;
  // Tell the local daemons the last-known manager / forward it to the
  // cluster. Never wait.
  virtual void notifyLocalDaemons(RoleKind k, const string& manager) = 0;
  virtual void forwardNotifications(RoleKind k, const string& manager) = 0;
  // The local manager daemon announced itself: tell the cluster that
  // 'manager' serves. Never waits.
  virtual void announceNotifications(RoleKind k, const string& manager) = 0;
  // Whether 'sender', no candidate of the role, passes the role's notices
  // on to this machine (the resource manager hosts and this region's
  // manager candidates do).
  virtual bool forwardsNotices(RoleKind, const string& /*sender*/) { return false; }
  // Runs 'work' later on a thread that may wait; the caller never waits
  // for it.
  virtual void runLater(std::function<void()> work) { work(); }
  virtual void mail(const char* subject, const string& text, int lines) = 0;
  virtual void errorLog(unsigned id, const string& text) = 0;
  // The RAS record that 'host', the candidate just ahead, is down.
  virtual void rasDown(RoleKind k, const string& host) = 0;
  virtual void setTimerPeriod(RoleKind k, int ms) = 0;
  virtual void setScheddHostTimer(int ms) = 0;
  // The role state became 'state' (a mirror for the rest of the master).
  virtual void roleStateChanged(RoleKind, int /*state*/) {}
};

class FailoverRole {
 public:
  typedef std::function<time_t()> Clock;

  FailoverRole(RoleKind kind, FailoverRoleHost* host, Clock clock);
  FailoverRole(const FailoverRole&) = delete;
  FailoverRole& operator=(const FailoverRole&) = delete;

  // Rebuilds the role from the configured list (an active alternate whose
  // list is unchanged stays as it is). 'me' is this host's
  // machine name. 'has_region' false (region role only): "No region
  // definition." and the role keeps its old list with state none. Returns
  // the MachineType bits this role sets. The manager queue is pointed at
  // the manager the rebuilt role knows.
  int build(const std::vector<string>& list, const string& me, bool has_region = true);
  // Interval and time-out in seconds; gives the timer its period.
  void setHeartbeat(int interval, int timeout);

  // One timer tick.
  void tick();
  // One failure check at 'now' (the timer's).
  void check(time_t now);
  void sendHeartbeats();
  void sendRequests();

  // Inbound, 'sender' being the peer machine's name. Each refuses (logs
  // and drops) a sender that is not on the candidate list.
  void heartbeat(const string& sender);
  void retiring(const string& sender);
  // A request from 'requester'; answered only while active.
  void request(const string& requester);
  // Another master names 'manager'. Refused when 'sender' is not on the
  // list or 'manager' names no candidate.
  void notify(const string& sender, const string& manager);
  // A local daemon could not reach 'manager'.
  void timeout(const string& manager);
  // The local manager daemon announced itself.
  void localAnnouncement();

  // Stops the daemon of a role given up, unless the role was taken over
  // again meanwhile (its daemon then stays). Waits, bounded, for the end.
  void stopGivenUp();

  // Gives the role up to position 'i' (an active alternate only); at a
  // reconfiguration only to a candidate still alive.
  void yieldTo(int i, bool only_if_alive);

  // Observers. state() takes no lock.
  int state() const;
  int myIndex() const;
  int activeIndex() const;
  int count() const;
  string lastKnown() const;
  std::vector<CM_ENTRY> entries() const;
  int machineType() const;
  bool onList(const string& host) const;
  int heartbeatInterval() const;
  int timeoutSeconds() const;

 private:
  int findLocked(const string& host) const;
  // The steps under lock_; each returns whether the daemon must be
  // stopped after the lock is released.
  // True when it took the role over; 'silent' is the candidate ahead.
  bool checkLocked(time_t now, string* silent);
  void enterLocked(time_t now);
  bool exitLocked(int i, time_t now);
  void changeLastKnownLocked(const string& name);
  void updateEntryLocked(int i, time_t now);
  void sendHeartbeatsLocked();
  bool notifyLocked(const string& manager, time_t now);

  // Constant after construction.
  const RoleKind kind_;
  FailoverRoleHost* const host_;
  const Clock clock_;

  std::mutex transition_lock_;  // one start or stop of the role's daemon at a time
  mutable std::mutex lock_;     // guards everything below
  // Written under lock_; read without it by state(), which the master's
  // daemon selection calls while it holds locks taken after this one.
  std::atomic<int> state_{RoleNone};
  time_t time_of_state_ = 0;
  int heartbeat_ = 300;
  int timeout_ = 1800;
  int interval_ = 0;
  string last_known_;
  std::vector<CM_ENTRY> list_;
  int my_index_ = 0;
  int active_index_ = 0;
  int machine_type_ = 0;
  string me_;
  // The timer's fields.
  int last_heartbeat_sent_ = 0;
  int last_heartbeat_check_ = 0;
  time_t last_timeout_ = 0;
};

// The texts and constants of one role kind.
struct RoleTexts {
  const char* role;           // "central manager"
  const char* short_name;     // "CM"
  const char* trace_name;     // "CM", "RESD", "REGMGR" in trace lines
  const char* program;        // the daemon's program name
  int primary_bit;
  int alternate_bit;
  unsigned error_log_id;
  const char* ras_event;
  int takeover_mail_number;
  const char* takeover_mail;
  int giveup_mail_number;
  const char* giveup_mail;
};
const RoleTexts& roleTexts(RoleKind k);

#endif  // MORV_MASTER_FAILOVER_ROLE_H
