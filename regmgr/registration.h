// The region manager makes itself known and relays energy and power data.
//
// 189 to the local master: an empty record. 189 to the resource manager:
// the local machine's region object (kind MvRegion), end of record; to a
// resource manager above version 229 a coefficient request (249) follows.
// 208 to the resource manager: an empty record, answered with one int when
// the resource manager's version is 223 to 229 or above 231 (an unknown
// version counts as this system's, 234); -1 there queues one new 189.
// 193 from the local master: one string, the new resource manager; the
// region manager registers with it (189, then 208) and every watched
// adapter starts afresh. 249 to the resource manager: empty; answered with
// int hasData, int S3 state, then the coefficients object when hasData is
// 1. 249 from a startd: int 1, 0 or -1, then the coefficients when 1. 257
// from a startd above version 229: one string, relayed to the resource
// manager as 257 (four attempts at most). 266 to the resource manager
// (version 230 and above): the region's name; answered with int n, n node
// names, n power states.
//
// Senders: 193 only from the local host; 249 and 257 only from a machine
// of the region. Outbound registration messages get three attempts.
#ifndef MORV_REGMGR_REGISTRATION_H
#define MORV_REGMGR_REGISTRATION_H

#include "lib/fwork/trans_action.h"
#include "lib/util/mvstring.h"

enum { kOwnProtocolVersion = 234 };

// The resource manager's protocol version as last learned, or ours.
int regmgr_resd_version();

class RegMgrNotifyOutboundTransAction : public OutboundTransAction {
 public:
  RegMgrNotifyOutboundTransAction();
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
  ReInitRC_t reInit(int attempts) override { return attempts < 3 ? RETRY : DEQUEUE; }
};

class RegMgrnotifyRESDOutboundTransaction : public OutboundTransAction {
 public:
  RegMgrnotifyRESDOutboundTransaction();
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
  ReInitRC_t reInit(int attempts) override { return attempts < 3 ? RETRY : DEQUEUE; }
};

class RegMgrInfoOutboundTransAction : public OutboundTransAction {
 public:
  RegMgrInfoOutboundTransAction();
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
  ReInitRC_t reInit(int attempts) override { return attempts < 3 ? RETRY : DEQUEUE; }
};

class RESDnotifyInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;

  string resource_manager;
};

class GetEnergyCoefficientsOutboundTransaction : public OutboundTransAction {
 public:
  GetEnergyCoefficientsOutboundTransaction();
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
  ReInitRC_t reInit(int attempts) override { return attempts < 3 ? RETRY : DEQUEUE; }
};

// 249 from a startd.
class RegMgrCoefficientsCommand : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
};

// 257 from a startd.
class RegMgrPowerModeInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
};

class SendPowerModeOutboundTransaction : public OutboundTransAction {
 public:
  explicit SendPowerModeOutboundTransaction(const string& node);
  void do_command() override;
  ReInitRC_t reInit(int attempts) override { return attempts < 4 ? RETRY : DEQUEUE; }

  string data;
};

class GetPowerStateOutboundTransaction : public OutboundTransAction {
 public:
  GetPowerStateOutboundTransaction();
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
  ReInitRC_t reInit(int) override { return DEQUEUE; }
};

#endif  // MORV_REGMGR_REGISTRATION_H
