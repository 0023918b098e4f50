// Startd information forward (228), region manager to resource manager:
// one datum holding, for every machine group of the region in name order,
// the group's name and the group routed as an element, then the string
// "END"; the datum's word is 0xBC0000E4, so that each machine decides by
// RegMgrMachine::enableRoute whether it is written (pending changes, and a
// startd update applied). Machines written have their changes cleared; a
// failed attempt marks every machine changed again, so the next attempt
// carries the whole region. Three attempts in all; no reply.
// Thread-safety: built on the resource manager queue's thread under
// MvMachineGroupSync (read) and one group lock at a time.
#ifndef MORV_REGMGR_STARTD_FORWARD_H
#define MORV_REGMGR_STARTD_FORWARD_H

#include <vector>

#include "lib/fwork/trans_action.h"
#include "lib/util/datum.h"

class MvMachine;

class ForwardStartdInfoOutboundTransaction : public OutboundTransAction {
 public:
  ForwardStartdInfoOutboundTransaction();
  ~ForwardStartdInfoOutboundTransaction() override;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
  ReInitRC_t reInit(int attempts) override;

  // Builds the datum from the region's groups at this moment; false when a
  // part could not be buffered (nothing is then sent). 'written' gets the
  // machines written, each with a reference.
  bool build(std::vector<MvMachine*>* written);

  datum data;
};

#endif  // MORV_REGMGR_STARTD_FORWARD_H
