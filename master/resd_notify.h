// The resource manager's notice to the master of its machine (193): an
// empty record saying "I serve". Accepted only from the master's own
// machine. Until manager failover is built the master only records whom it
// heard from; it writes no reply.
// Thread-safety: runs on a connection worker; the record is the master's.
#ifndef MORV_MASTER_RESD_NOTIFY_H
#define MORV_MASTER_RESD_NOTIFY_H

#include "lib/fwork/trans_action.h"

class RESDnotifyCommandIn : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
};

#endif  // MORV_MASTER_RESD_NOTIFY_H
