// The region manager's machine: one per machine of the configuration,
// fed by its startd's updates (20) and shutdown notices (27). The inbound
// halves read the request and queue a local transaction on the machine's
// local queue, whose thread decodes it, one update at a time per machine.
// A good update files the machine into a group instance of its group,
// marks the startd available and the machine changed, and makes a forward
// to the resource manager pending (ForwardPolicy); the machine monitor
// marks a startd down when its updates stop.
//
// Senders: 20, 27 and the adapter transactions are taken only from a
// machine of the region (RegMgrDaemon::peerInRegion); a report is applied
// to the machine of the connection's address, whatever name it carries.
// Thread-safety: a machine's fields change under its lock.
#ifndef MORV_REGMGR_REGMGR_MACHINE_H
#define MORV_REGMGR_REGMGR_MACHINE_H

#include <ctime>
#include <vector>

#include "lib/config/mv_machine.h"
#include "lib/fwork/trans_action.h"
#include "lib/util/datum.h"
#include "regmgr/adapter_registry.h"
#include "lib/sdo/report_buffer.h"

// The state flags of a machine as the region manager keeps them.
enum : unsigned {
  REGMGR_STARTD_AVAILABLE = 0x4,
  REGMGR_STARTD_UPDATED = 0x200 | 0x1000,  // set together once an update was applied
};

// The word of a 228 from a region manager to the resource manager.
constexpr RouteFlag_t kForwardStartdInfoWord = 0xBC0000E4u;

class RegMgrMachine : public MvMachine {
 public:
  RegMgrMachine(const string& name, const string& address) : MvMachine(name, address) {}

  // Written into a 228 only with pending changes and once a startd update
  // was applied.
  int enableRoute() override;
  // Applies one update: instance, then machine. Non-zero when applied.
  // 'now' is the daemon's clock.
  int startdInfo(MvStream& s, time_t now);
  // Marks the startd down; the caller holds the machine lock.
  void startd_down(time_t now);
  // The usable interfaces of the machine (members stand for an aggregate),
  // address and netmask in 'family'; the caller holds the machine lock.
  std::vector<WatchedInterface> interfaces(int family);
  // Sets every adapter with address 'address' (members of aggregates
  // included) to 'status'; the caller holds the machine lock.
  void setAdapterStatus(const std::string& address, HeartbeatStatus_t status, int family);
  // Whether a usable interface of the machine is HB_UP; the caller holds
  // the machine lock.
  bool hasUpInterface(int family);

 private:
  int receive_machine_group_instance(MvStream& s);
  int decodeSelf(MvStream& s);
};

// The current transaction of the running thread, or null.
TransAction* regmgr_current_transaction();

class StartdInfoInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
};

class StartdInfoLocalTransaction : public OutboundTransAction {
 public:
  StartdInfoLocalTransaction(RegMgrMachine* m, datum* d);
  ~StartdInfoLocalTransaction() override;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
  ReInitRC_t reInit(int) override { return DEQUEUE; }

  RegMgrMachine* regmgr_machine;
  datum* data;  // owned
};

class StartdShutdownCommand : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

class StartdShutdownLocalTransaction : public OutboundTransAction {
 public:
  explicit StartdShutdownLocalTransaction(RegMgrMachine* m);
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
  ReInitRC_t reInit(int) override { return DEQUEUE; }

  RegMgrMachine* startd_machine;
};


#endif  // MORV_REGMGR_REGMGR_MACHINE_H
