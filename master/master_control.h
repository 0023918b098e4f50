// The administrators' control of a node through its master, and the small
// requests the master relays to the daemons of its node and to the
// managers: the control request (71), the protocol reset (36), the
// save-log failure notice (121), and the outbound drain, resume, flush,
// suspend, class, capture, switch, dump and daemons-run-here requests.
//
// A control request acts only for a cluster administrator whose identity
// the connection proves: the kernel's peer credentials on the Unix socket,
// or a MUNGE credential (after the parameters) whose payload is the user
// the parameters name. A claimed name alone proves nothing.
//
// Thread-safety: inbound transactions run on a connection worker with the
// process-wide thread control held; outbound ones are owned by the queue
// they are put on and run on its thread. A parameter object a relay
// carries is reference counted and held by every relay that carries it.
#ifndef MORV_MASTER_MASTER_CONTROL_H
#define MORV_MASTER_MASTER_CONTROL_H

#include "lib/api/common/ctl_parms.h"
#include "lib/fwork/trans_action.h"
#include "lib/util/mvstring.h"

// 71: a control request of an administrator.
class ControlCommand : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 36: a peer's protocol is to be learned again; applied here, then passed
// on to the daemons of the node and the managers.
class MasterProtocolResetCommand : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 121: a daemon could not write to its save-log directory; one mail to
// the administrators per configuration.
class DisableSavelogCommandIn : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// A relay whose request is an empty record: 45, 46, 47, 48, 170, 229.
class EmptyRelayCommand : public OutboundTransAction {
 public:
  EmptyRelayCommand(int number, ReInitRC_t on_failure);
  void do_command() override;
  ReInitRC_t reInit(int) override { return on_failure_; }

 private:
  ReInitRC_t on_failure_;
};

class DrainCommand : public EmptyRelayCommand {
 public:
  DrainCommand() : EmptyRelayCommand(DrainCmd, RETRY) {}
};
class ResumeCommand : public EmptyRelayCommand {
 public:
  ResumeCommand() : EmptyRelayCommand(ResumeCmd, RETRY) {}
};
class FlushCommand : public EmptyRelayCommand {
 public:
  FlushCommand() : EmptyRelayCommand(FlushCmd, RETRY) {}
};
class SuspendCommand : public EmptyRelayCommand {
 public:
  SuspendCommand() : EmptyRelayCommand(SuspendCmd, RETRY) {}
};
class DumplogsCommand : public EmptyRelayCommand {
 public:
  DumplogsCommand() : EmptyRelayCommand(DumplogsCmd, DEQUEUE) {}
};
class DumplocksCommand : public EmptyRelayCommand {
 public:
  DumplocksCommand() : EmptyRelayCommand(DumplocksCmd, DEQUEUE) {}
};

// A relay that carries the control parameters: 61, 85, 86. Holds one
// reference to them until it is destroyed.
class CtlParmsRelayCommand : public OutboundTransAction {
 public:
  CtlParmsRelayCommand(int number, CtlParms* parms);
  ~CtlParmsRelayCommand() override;
  void do_command() override;

 private:
  CtlParms* ctlparms;
};

class AcctEventCommand : public CtlParmsRelayCommand {
 public:
  explicit AcctEventCommand(CtlParms* p) : CtlParmsRelayCommand(AcctEventCmd, p) {}
};
class DrainClassCommand : public CtlParmsRelayCommand {
 public:
  explicit DrainClassCommand(CtlParms* p) : CtlParmsRelayCommand(DrainClassCmd, p) {}
};
class ResumeClassCommand : public CtlParmsRelayCommand {
 public:
  explicit ResumeClassCommand(CtlParms* p) : CtlParmsRelayCommand(ResumeClassCmd, p) {}
};

// 111, 112, 113, 145: a switch turned on or off; waits for one int. Tried
// at most four times.
class BinaryControlCommand : public OutboundTransAction {
 public:
  BinaryControlCommand(int number, int on_off) : OutboundTransAction(number, SockStream), _on_off(on_off) {}
  void do_command() override;
  ReInitRC_t reInit(int) override;
  int retriesLeft() const { return retries_left; }

 private:
  int _on_off;
  int retries_left = 3;
};

// 169: this node runs neither startd nor schedd.
class SendCMDaemonsRunsHereOutboundTransaction : public OutboundTransAction {
 public:
  SendCMDaemonsRunsHereOutboundTransaction(int startd, int schedd)
      : OutboundTransAction(SendDaemonsRunsHereCmd, SockStream), startd_runs(startd), schedd_runs(schedd) {}
  void do_command() override;

 private:
  int startd_runs;
  int schedd_runs;
};

// 36 relayed: the host name and protocol number of the reset received.
class OutProtocolResetCommand : public OutboundTransAction {
 public:
  OutProtocolResetCommand(const string& host, int number)
      : OutboundTransAction(ProtocolResetCmd, SockStream), host_(host), number_(number) {}
  void do_command() override;

 private:
  string host_;
  int number_;
};

// The word of a control type in the master's log lines; null for a type
// the master does not act on.
const char* controlTypeWord(int type);

#endif  // MORV_MASTER_MASTER_CONTROL_H
