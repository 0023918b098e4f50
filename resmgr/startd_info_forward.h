// Startd information (228) between the region managers, the resource
// manager and the central manager. A region manager packs the machine
// groups of its region into one buffer, the startd information datum:
//
//   ( string group-name, object MvMachineGroup )*  string "END"
//
// one XDR record in memory (doc/wire-format.md), read with the word
// 0xBC0000E4 and written for the central manager with 0xC30000E4. The
// resource manager applies the datum to its machine groups on the sending
// region manager's local queue and passes it on to the central manager
// unchanged (power management off) or repacked (on), and tells the
// schedds the new startds. It also packs its own groups for the central
// manager (SendStartdInfoOutboundTransaction, built by the forwarding
// timer). Neither 228 has a reply.
//
// Senders: a 228 is accepted only from a host on some region's manager
// list. A datum holds at most kMaxStartdInfoGroups groups.
//
// Thread-safety: applying takes each known group's lock for write, one at a
// time; packing takes MvMachineGroupSync for read and each group's lock for
// read. The thread's current transaction and remote machine are changed
// only for the time of a packing and put back on every path.
#ifndef MORV_RESMGR_STARTD_INFO_FORWARD_H
#define MORV_RESMGR_STARTD_INFO_FORWARD_H

#include "lib/fwork/trans_action.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"
#include "resmgr/collector_cmds.h"
#include "resmgr/startd_forward.h"

class ResMgrDaemon;
class ResMgrMachine;

enum { kMaxStartdInfoGroups = 100000 };

class ForwardStartdInfoInboundTransaction : public InboundColTransAction {
 public:
  using InboundColTransAction::InboundColTransAction;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
};

// The applying half, on the region manager's local queue. While it runs it
// is the thread's current transaction: the machines decoded out of the
// datum see the word 228 and learn their region manager from it. It
// neither owns nor frees its datum (it hands it on).
class ForwardStartdInfoLocalTransaction : public OutboundTransAction {
 public:
  ForwardStartdInfoLocalTransaction(ResMgrMachine* m, datum* d, ResMgrDaemon* daemon);
  ~ForwardStartdInfoLocalTransaction() override;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
  ReInitRC_t reInit(int) override { return DEQUEUE; }

  // The sending region manager's machine as the table has it now, with a
  // reference the caller releases; null when the table has none of that
  // name. The transaction waits on a local queue, and the sender's machine
  // object may be freed meanwhile: it keeps only the name.
  ResMgrMachine* findOrigin(const char* label) const;

  string origin_name;   // the sending region manager's machine
  datum* data;          // the received datum
  ResMgrDaemon* daemon;  // the accepting daemon; not owned, null outside one
};

// 228 to the central manager packed from the resource manager's own
// machine groups, anew on every attempt; three attempts in all, every group
// marked changed before each new one.
class SendStartdInfoOutboundTransaction : public OutboundTransAction {
 public:
  SendStartdInfoOutboundTransaction();
  ~SendStartdInfoOutboundTransaction() override;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
  ReInitRC_t reInit(int) override;

  datum data;
  MvStream* buf_stream = nullptr;  // over 'data', encoding
  int _retries = 3;
};

// Applies a datum open for decoding on 's' to the machine groups; stops at
// the first bad group (the groups before it stay applied). 1 when the
// whole datum was read, else 0.
int forwardedstartdInfo(MvStream& s);
// The same, packing every applied known group into 'out' (new malloc
// memory, the caller frees it) with 'tx' as the current transaction while
// it packs. 1 on success, 0 on failure ('out' then holds nothing).
int forwardedstartdInfo(MvStream& s, TransAction* tx, datum& out);

// Queues a SendStartdInfoOutboundTransaction to the central manager (the
// forwarding timer's work); nothing when there is no central manager.
void resd_queue_startd_info_to_cm();

#endif  // MORV_RESMGR_STARTD_INFO_FORWARD_H
