// The inbound transaction of a user command: it adds the requesting user's
// name, as the request carries it (a claim until the connection proves it),
// to the inbound transaction.
#ifndef MORV_LIB_API_COMMON_MV_USER_COMMAND_H
#define MORV_LIB_API_COMMON_MV_USER_COMMAND_H

#include "lib/fwork/trans_action.h"
#include "lib/util/mvstring.h"

class CmdParms;

class MvUserCommand : public InboundTransAction {
 public:
  MvUserCommand(MvStream& s, Machine* peer) : InboundTransAction(s, peer) {}
  ~MvUserCommand() override = default;

  // Takes the requesting user's name from 'parms' into CmdUser. Returns 1
  // when that name is a user of this host (the password database), 0 when
  // it is empty, unknown or 'parms' is null. The name stays a claim: this
  // proves nothing about who sent it.
  int initialize_for_usercommand(CmdParms* parms);
  // The uid of the user 'name' of this host in 'uid' and 1, or -1 and 0.
  static int local_user(const string& name, int& uid);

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
