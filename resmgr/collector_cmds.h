// The transactions of a node's startd and schedd: the reports that carry a
// whole machine (19 schedd, 20 startd, 120 adapter list), the startd and
// schedd shutdowns (27, 24), the schedd's reset (22, answered with the
// start of its job key range), the move-spool check (156), the startd
// version request (234) and the eligibility time (235).
//
// A report is applied to the machine of the connection's address (the
// peer), whatever name the object inside carries, so a report is accepted
// only from that machine's own host. The reports that carry a machine and
// the startd shutdown are applied through the sending machine's local
// queue: the inbound half reads one opaque buffer (at most kMaxReportBuffer
// bytes) and hands a local transaction of the same number to that queue,
// which applies one update at a time in arrival order. A startd's update
// (20) is applied at once by the worker that read it when the machine has
// nothing else queued (Machine::runLocal), else it waits its turn on the
// senders. A local transaction owns its buffer (malloc memory). It keeps
// its machine's name, not the machine: a machine released (a
// reconfiguration, the daemon's end) while its update waits in, or runs
// on, its local queue waits in its destructor for that update, so the
// update looks the machine up when it runs, holds it while it works, and
// is dropped when the table has none of that name.
//
// Thread-safety: each object belongs to the thread that runs it; the model
// is changed under the machine lock (Queues before it where both are held).
#ifndef MORV_RESMGR_COLLECTOR_CMDS_H
#define MORV_RESMGR_COLLECTOR_CMDS_H

#include "lib/fwork/trans_action.h"
#include "lib/util/datum.h"
#include "lib/util/mvstring.h"
#include "lib/sdo/report_buffer.h"

class ResMgrDaemon;
class ResMgrMachine;

// The inbound transaction of a collector peer: marks its sender heard from
// when it starts (except for a remote schedd reset, 180).
class InboundColTransAction : public InboundTransAction {
 public:
  InboundColTransAction(MvStream& s, Machine* p) : InboundTransAction(s, p) {}
  void log_trans_start() override;
};

// The peer of an inbound transaction as a resource manager machine; null
// (logged) when the peer is missing or of another class.
ResMgrMachine* resd_peer_machine(Machine* peer, const char* what);

class ScheddInfoInboundTransaction : public InboundColTransAction {
 public:
  using InboundColTransAction::InboundColTransAction;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
};

class StartdInfoInboundTransaction : public InboundColTransAction {
 public:
  using InboundColTransAction::InboundColTransAction;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
};

class ScheddInfoLocalTransaction : public OutboundTransAction {
 public:
  ScheddInfoLocalTransaction(ResMgrMachine* m, datum* d);
  ~ScheddInfoLocalTransaction() override;
  void do_command() override;
  ReInitRC_t reInit(int) override { return DEQUEUE; }

  string machine_name;  // the reporting machine, looked up by name when the update runs
  datum* data;
};

class StartdInfoLocalTransaction : public OutboundTransAction {
 public:
  // 'daemon' (not owned; null outside a daemon) is the one that accepted
  // the report.
  StartdInfoLocalTransaction(ResMgrMachine* m, datum* d, ResMgrDaemon* daemon);
  ~StartdInfoLocalTransaction() override;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
  ReInitRC_t reInit(int) override { return DEQUEUE; }

  string machine_name;  // the reporting machine, looked up by name when the update runs
  datum* data;
  ResMgrDaemon* daemon;
};

class SendAllAdaptersInboundTransaction : public InboundColTransAction {
 public:
  using InboundColTransAction::InboundColTransAction;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
};

// Applies an adapter list (a null buffer only raises the adapter update
// event, as queued for a forwarded update with a full adapter list).
class SendAllAdaptersLocalTransaction : public OutboundTransAction {
 public:
  SendAllAdaptersLocalTransaction(ResMgrMachine* m, datum* d);
  ~SendAllAdaptersLocalTransaction() override;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
  ReInitRC_t reInit(int) override { return DEQUEUE; }

  string machine_name;  // the reporting machine, looked up by name when the update runs
  datum* data;
};

class StartdShutdownCommand : public InboundColTransAction {
 public:
  using InboundColTransAction::InboundColTransAction;
  void do_command() override;
};

class StartdShutdownLocalTransaction : public OutboundTransAction {
 public:
  StartdShutdownLocalTransaction(ResMgrMachine* m, ResMgrDaemon* daemon);
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
  ReInitRC_t reInit(int) override { return DEQUEUE; }

  string machine_name;  // the reporting machine, looked up by name when the update runs
  ResMgrDaemon* daemon;  // not owned; null outside a daemon
};

class ScheddShutdownCommand : public InboundColTransAction {
 public:
  using InboundColTransAction::InboundColTransAction;
  void do_command() override;
};

// 22: one int, the first key of the schedd's range, then end of record;
// -1 when the schedd is fenced or no range can be had.
class ScheddResetCommand : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 156: job id, former schedd host, target schedd host; answered with one
// int of MoveSpoolAnswer (-1 when the request cannot be read).
enum MoveSpoolAnswer {
  kMoveSpoolJobFound = 1,         // the move may go ahead
  kMoveSpoolNoSuchJob = 2,        // the job is not in the registry
  kMoveSpoolNoTargetMachine = 3,  // the target schedd's machine is unknown
  kMoveSpoolFormerNotFenced = 4,  // the former schedd still serves
  kMoveSpoolTargetFenced = 5,     // the target schedd is fenced
};
class MoveSpoolJobsInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 234: the answer is startd information (228) queued to the schedd.
class QueryMachineVersionCommand : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
};

// 235: the step id and its eligibility time, read by the job registry.
class JobEligibleInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
};

#endif  // MORV_RESMGR_COLLECTOR_CMDS_H
