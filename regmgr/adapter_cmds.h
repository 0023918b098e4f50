// A startd's adapters: its full adapter list (120, or a startd update that
// carries one), its adapter states (191) and the end of its monitoring
// (201); the heartbeat map the region manager answers with (190).
//
// 120: one datum holding the machine object with its adapter list. The
// machine's entries in the adapter registry are replaced by its usable
// interfaces, each is paired with the region manager's own interfaces on
// its subnet, and the startd gets its heartbeat map; an interface without
// a partner is not watched. 191: the machine object, decoded into the
// machine. 201: no body; the machine's entries go.
//
// 190 (AdapterHeartbeatCmd), region manager to startd: int port, int
// interval (seconds), int n, then n times (string startd interface address,
// string region manager address), end of record; answered with one int,
// whose value is not used. A startd without any pair still gets a map.
// Thread-safety: the local transaction runs on the machine's local queue.
#ifndef MORV_REGMGR_ADAPTER_CMDS_H
#define MORV_REGMGR_ADAPTER_CMDS_H

#include <string>
#include <utility>
#include <vector>

#include "lib/fwork/trans_action.h"
#include "lib/util/datum.h"

class RegMgrMachine;

class SendAllAdaptersInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
};

// Applies an adapter list; a null datum takes the adapters the machine
// already has (a startd update carried them).
class SendAllAdaptersLocalTransaction : public OutboundTransAction {
 public:
  SendAllAdaptersLocalTransaction(RegMgrMachine* m, datum* d);
  ~SendAllAdaptersLocalTransaction() override;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
  ReInitRC_t reInit(int) override { return DEQUEUE; }

  RegMgrMachine* regionMachine;
  datum* data;  // owned
};

class AdapterStatusInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
};

class RemoveStartdMonitoringInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
};

class AdapterHeartbeatMap : public OutboundTransAction {
 public:
  AdapterHeartbeatMap(int port, int interval, const std::vector<std::pair<std::string, std::string> >& pairs);
  void do_command() override;
  ReInitRC_t reInit(int attempts) override { return attempts < 3 ? RETRY : DEQUEUE; }

  int port, interval;
  std::vector<std::pair<std::string, std::string> > pairs;
};

#endif  // MORV_REGMGR_ADAPTER_CMDS_H
