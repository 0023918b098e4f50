// The failover transactions between masters and from local daemons: the
// heartbeat (a datagram, retried once by stream), the request, the
// retiring notice, the time-out notice of a local daemon, and the notify
// that names a manager. One class of each serves the three roles; the role
// is a constructor argument (outbound) or the transaction number (inbound).
// Inbound, the sender is the peer machine of the connection or datagram;
// the role refuses a sender that is not on its candidate list, and a
// time-out notice is taken only from this master's own machine.
// Thread-safety: each runs on one listener or queue thread; the state they
// change is the role's, behind its own lock.
#ifndef MORV_MASTER_FAILOVER_TRANSACTIONS_H
#define MORV_MASTER_FAILOVER_TRANSACTIONS_H

#include <memory>

#include "lib/fwork/trans_action.h"
#include "lib/util/mvstring.h"
#include "master/failover_role.h"

class CommandTable;
class NoticeSync;
class OldestVersion;

// The transaction numbers of one role.
struct RoleCommands {
  int timeout, notify, heartbeat, request, retiring;
};
const RoleCommands& roleCommands(RoleKind k);

// Heartbeat, request or retiring: an empty record.
class FailoverCommandOut : public OutboundTransAction {
 public:
  enum What { Heartbeat, Request, Retiring };
  // 'target' is the machine it goes to (machines live as long as the
  // process); the stream retry of a heartbeat goes there too.
  FailoverCommandOut(RoleKind k, What w, SocketType type, Machine* target);
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
  // A datagram heartbeat is tried once more by stream; a request or a
  // stream heartbeat is dropped; a retiring notice is retried.
  ReInitRC_t reInit(int attempts) override;

 private:
  const RoleKind kind;
  const What what;
  Machine* const target;
};

// Notify: one string, the manager's host name. Tried at most twice, and
// not again while the master shuts down.
class NotifyCommandOut : public OutboundTransAction {
 public:
  NotifyCommandOut(RoleKind k, const string& manager);
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
  ReInitRC_t reInit(int attempts) override;

 private:
  const RoleKind kind;
  int retries_left = 1;
  string manager_name;
};

// A notify whose fan-out learns the oldest protocol version of the masters
// it tells: once sent, it lowers 'version' (when given) with the peer
// master's version, the one that master last spoke to this one (-1, not
// known: nothing is recorded); it releases one hold of 'sync' (when given)
// when it ends, sent, dropped or never queued. The fan-out may have
// stopped waiting by then: both objects are shared, so they outlive it.
class NotifyRecordingOut : public NotifyCommandOut {
 public:
  NotifyRecordingOut(RoleKind k, const string& manager, Machine* target, std::shared_ptr<OldestVersion> version,
                     std::shared_ptr<NoticeSync> sync);
  ~NotifyRecordingOut() override;
  void do_command() override;
  int remoteVersion() override;

 private:
  Machine* const target;  // machines live as long as the process
  const std::shared_ptr<OldestVersion> version;
  const std::shared_ptr<NoticeSync> sync;
};

// 67 to a resource manager host's master: records into the master's
// oldest resource manager version.
class CMnotifyRESDOut : public NotifyRecordingOut {
 public:
  CMnotifyRESDOut(const string& cm, Machine* target, std::shared_ptr<OldestVersion> v, std::shared_ptr<NoticeSync> s)
      : NotifyRecordingOut(CentralManagerRole, cm, target, std::move(v), std::move(s)) {}
};

// 67 and 193 to a region manager candidate's master: record into the
// region's oldest region manager version.
class CMnotifyRegMgrOut : public NotifyRecordingOut {
 public:
  CMnotifyRegMgrOut(const string& cm, Machine* target, std::shared_ptr<OldestVersion> v, std::shared_ptr<NoticeSync> s)
      : NotifyRecordingOut(CentralManagerRole, cm, target, std::move(v), std::move(s)) {}
};
class RESDnotifyRegMgrOut : public NotifyRecordingOut {
 public:
  RESDnotifyRegMgrOut(const string& resd, Machine* target, std::shared_ptr<OldestVersion> v,
                      std::shared_ptr<NoticeSync> s)
      : NotifyRecordingOut(ResourceManagerRole, resd, target, std::move(v), std::move(s)) {}
};

// The inbound side of heartbeat, request, retiring, time-out and notify
// for every role; the command table gives each number this driver.
class FailoverCommandIn : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;

  string manager;  // the name a time-out or notify carries
};

// Enters the failover numbers into 't' (193 stays the resource manager
// notice's own class, which hands over to failoverNotify).
void fillFailoverCommands(CommandTable* t);

// What a received notify does, shared with the 193 class: 'peer' local
// starts the fan-out, otherwise 'stream' holds the name.
void failoverNotify(RoleKind k, InboundTransAction& tx, MvStream* stream, Machine* peer);

#endif  // MORV_MASTER_FAILOVER_TRANSACTIONS_H
