// Four small inbound transactions of the resource manager:
// - 206: a region manager's heartbeat view of a batch of machines, applied
//   to each machine on the region manager's local queue:
//     int n, then n times ( string machine-name, object MvMachine )
//   one XDR record in a counted buffer; answered with int 1.
// - 50: the central manager names startds to verify (int n, n strings); a
//   thread runs the startd verification on them.
// - 223: the hosts registered in the configuration database, merged with
//   the configured members of every machine group.
// - 225: a registered external scheduler reports that its event queue was
//   disabled; it gets a resource-manager-up event and its queue is marked
//   disabled.
//
// Senders: 206 only from a region manager host, and each entry only for a
// machine of a region that sender manages; 50 only from a central manager
// host; 225 only from the registration's own host. Counts are bounded.
//
// Thread-safety: 206 takes each machine's lock for write in turn, then
// inside it the "scheduler_registrations" lock; 225 holds that lock for
// the lookup, the event and the flag.
#ifndef MORV_RESMGR_HEARTBEAT_STATUS_CMDS_H
#define MORV_RESMGR_HEARTBEAT_STATUS_CMDS_H

#include <vector>

#include "lib/config/config_data.h"
#include "lib/fwork/trans_action.h"
#include "lib/job/scheduler_registration.h"
#include "lib/util/datum.h"
#include "resmgr/collector_cmds.h"

class MvMachine;

// Most machines one heartbeat report or verification request may name.
enum { kMaxHeartbeatMachines = 200000, kMaxVerifyStartds = 200000 };

class HeartbeatStatusInboundTransaction : public InboundColTransAction {
 public:
  using InboundColTransAction::InboundColTransAction;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
};

class HeartbeatStatusLocalTransaction : public OutboundTransAction {
 public:
  // Takes over 'd' (bytes and record).
  HeartbeatStatusLocalTransaction(MvMachine* origin, datum* d);
  ~HeartbeatStatusLocalTransaction() override;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
  ReInitRC_t reInit(int) override { return DEQUEUE; }

  string origin_name;  // the reporting region manager's machine
  datum* data;
};

class VerifyStartdsInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
};

// 223: with a configuration from the database, the hosts registered there
// and then the configured machines of every machine group (each once), as
// an int count and the names; otherwise -1.
class QueryRegisteredHostsInboundTransaction : public InboundColTransAction {
 public:
  using InboundColTransAction::InboundColTransAction;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
};

// The machines of the configuration named in the machine groups' member
// lists, group by group in name order, each once.
std::vector<string> configuredGroupMembers(const ConfigData& config);

class EventQueueDisabledInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;

  SchedulerRegistration _scheduler_registration;  // the decoded request
};

#endif  // MORV_RESMGR_HEARTBEAT_STATUS_CMDS_H
