// The master's side of the tools it runs for jobs' owners: where the tools
// are, the machines of the configuration in force, and the queues the
// updates go on. Thread-safe: it reads the settings in force and the
// process's peer table under their own locks.
#ifndef MORV_MASTER_MASTER_TOOLS_H
#define MORV_MASTER_MASTER_TOOLS_H

#include <string>

#include "master/user_process.h"

class CommandTable;
class Master;

class MasterToolHost : public UserToolHost {
 public:
  explicit MasterToolHost(Master* m) : master(m) {}
  std::string toolDirectory() override;
  std::string logDirectory() override;
  Machine* machineNamed(const string& name) override;
  Machine* localMachine() override;
  UserProcessList& userProcesses() override;
  void queueStartd(Machine* m, OutboundTransAction* tx) override;
  void queueSchedd(Machine* m, OutboundTransAction* tx) override;

 private:
  Master* master;
};

// The slots of the checkpoint and migration transactions (94, 238, 239).
void fillToolCommands(CommandTable* t);

#endif  // MORV_MASTER_MASTER_TOOLS_H
