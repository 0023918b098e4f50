// The accounting merge: asks the schedd of each host for its history file
// (or reservation history file) and appends what arrives to one merged
// file, globalhist.YYYYMMDDHHmm or reservation_globalhist.YYYYMMDDHHmm.
// The exchange is transaction 49, GetHistoryCmd (doc/admin-commands.md).
// One object per command; single-threaded.
#ifndef MORV_COMMANDS_MVRACCTMRG_ACCT_MRG_COMMAND_H
#define MORV_COMMANDS_MVRACCTMRG_ACCT_MRG_COMMAND_H

#include <cstdint>
#include <memory>
#include <string>

#include "commands/mvrctl/control_command.h"

class AcctMrgCommand {
 public:
  // Reads the configuration (throws an MvError* when it cannot); the
  // directory starts as the configuration's GLOBAL_HISTORY.
  AcctMrgCommand(const char* program, bool reservation);

  // As ControlCommand::verifyConfig.
  int verifyConfig() { return cc_.verifyConfig(); }
  // Sets historyFile from the current time.
  void buildFileName();
  // Receives the history of the schedd on 'host' into the merged file.
  // transactionReturnCode: 1 received (bytesXfer bytes), 0 no connection,
  // -1 the request could not be sent, -2 not enough space (what arrived
  // from this host is taken out again), -3 the host's file is empty, -4
  // the host has none, -5 the transfer broke off (taken out again), -6 the
  // caller may not ask.
  void sendTransaction(MV_Daemon daemon, const std::string& host);

  ControlCommand& control() { return cc_; }

  std::string directory;
  std::string historyFile;
  uint64_t bytesXfer = 0;
  int transactionReturnCode = 0;
  bool reservation;

 private:
  ControlCommand cc_;
};

#endif  // MORV_COMMANDS_MVRACCTMRG_ACCT_MRG_COMMAND_H
