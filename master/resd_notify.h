// 193 at the master: from the resource manager of its own machine an
// empty record saying "I serve", which the master records and tells the
// cluster; from another master the name of the resource manager, which the
// failover role takes only from a candidate naming a candidate. No reply.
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
