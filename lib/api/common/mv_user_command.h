// The inbound transaction of a user command: it adds the requesting user's
// name, as the request carries it (a claim until the connection proves it),
// to the inbound transaction.
#ifndef MORV_LIB_API_COMMON_MV_USER_COMMAND_H
#define MORV_LIB_API_COMMON_MV_USER_COMMAND_H

#include "lib/fwork/trans_action.h"
#include "lib/util/mvstring.h"

class MvUserCommand : public InboundTransAction {
 public:
  MvUserCommand(MvStream& s, Machine* peer) : InboundTransAction(s, peer) {}
  ~MvUserCommand() override = default;

  string CmdUser;
};

// The checkpoint order (CkptOrderCmd, 94) and the migration order
// (MigrateOrderCmd, 238); the master derives the classes that run them.
class CkptOrderInboundTransaction : public MvUserCommand {
 public:
  CkptOrderInboundTransaction(MvStream& s, Machine* peer) : MvUserCommand(s, peer) {}
  ~CkptOrderInboundTransaction() override = default;
};

class MigrateOrderInboundTransaction : public MvUserCommand {
 public:
  MigrateOrderInboundTransaction(MvStream& s, Machine* peer) : MvUserCommand(s, peer) {}
  ~MigrateOrderInboundTransaction() override = default;
};

#endif  // MORV_LIB_API_COMMON_MV_USER_COMMAND_H
