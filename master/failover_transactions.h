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

#include "lib/fwork/trans_action.h"
#include "lib/util/mvstring.h"
#include "master/failover_role.h"

class CommandTable;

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
