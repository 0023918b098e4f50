/*
 * Connects the tools run for jobs' owners to the master. MasterToolHost answers the runners from
 * the settings and machines in force, fillToolCommands routes the incoming orders to their
 * transactions, and the last two methods end the tools when the master stops.
 */
#include "master/master_tools.h"

#include <signal.h>

#include "lib/fwork/command_driver.h"
#include "lib/fwork/command_table.h"
#include "lib/fwork/machine.h"
#include "lib/util/dprintf.h"
#include "master/checkpoint_runner.h"
#include "master/master.h"
#include "master/migration_runner.h"

std::string MasterToolHost::toolDirectory() {
  // The local pointer keeps this set of settings alive while it is read, even if a reconfiguration
  // installs another meanwhile.
  std::shared_ptr<const MasterSettings> s = master->settings();
  if (!s) return std::string();
  // The tools are expected in the directory of the starter's program.
  return directoryOf(s->daemons[STARTER].program.c_str());
}

std::string MasterToolHost::logDirectory() {
  std::shared_ptr<const MasterSettings> s = master->settings();
  return s ? std::string(s->log_dir.c_str()) : std::string();
}

Machine* MasterToolHost::machineNamed(const string& name) {
  if (name.length() == 0) return nullptr;
  Machine* local = master->getLocalMachine();
  if (local != nullptr && local->nameCompare(name) == 0) return local;
  Machine* found = nullptr;
  // The walk does not stop at a match, so the null test on 'found' keeps the first one.
  master->forEachPeer([&](Machine* m) {
    if (found == nullptr && m != nullptr && m->nameCompare(name) == 0) found = m;
  });
  return found;
}

Machine* MasterToolHost::localMachine() { return master->getLocalMachine(); }

UserProcessList& MasterToolHost::userProcesses() { return master->user_processes; }

void MasterToolHost::queueStartd(Machine* m, OutboundTransAction* tx) {
  // Held across the call so that 'tx' outlives the queueing whatever the queue does with it.
  tx->get_ref();
  if (m != nullptr) m->queueStartd(tx);
  tx->rel_ref();
}

void MasterToolHost::queueSchedd(Machine* m, OutboundTransAction* tx) {
  tx->get_ref();
  if (m != nullptr) m->queueSchedd(tx);
  tx->rel_ref();
}

void fillToolCommands(CommandTable* t) {
  // The orders carry the owner's credential.
  Credential::registerType();
  t->initCmd(CkptOrderCmd, string("CkptOrder"), CommandDriver<MasterCkptOrderInboundTransaction>::run);
  t->initCmd(MigrateOrderCmd, string("MigrateOrder"), CommandDriver<MasterMigrateOrderInboundTransaction>::run);
  t->initCmd(MigrateUpdateCmd, string("MigrateUpdate"), CommandDriver<MasterMigrateUpdateInboundTransaction>::run);
}

void Master::terminateUserProcesses() { user_processes.terminateAll(__PRETTY_FUNCTION__); }

// Expects terminateUserProcesses to have run before. Both waits are bounded, so a runner that
// never reports delays the shutdown but cannot block it.
void Master::waitForUserProcesses() {
  // A tool that ignores SIGTERM is killed; the threads that run the tools
  // report their ends before the master goes.
  if (user_processes.waitRunners(10000)) return;
  dprintfx(D_ALWAYS, "%s: Tools still run; sending SIGKILL.\n", __PRETTY_FUNCTION__);
  user_processes.signalAll(SIGKILL);
  if (!user_processes.waitRunners(10000))
    dprintfx(D_ALWAYS, "%s: Tool threads still run; stopping all the same.\n", __PRETTY_FUNCTION__);
}
