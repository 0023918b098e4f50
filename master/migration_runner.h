// Migration of a job step between nodes: a job manager's (schedd's)
// migration order (238) starts, resumes or aborts the migration. The
// master runs "mv_vkcr-migrate" (start) or "mv_vkcr-resume" (resume) as the
// job's owner on a thread of its own and reports progress and outcome to
// that schedd in migration updates (239); an abort interrupts the running
// tool of the step (SIGINT). A migration update received by the master is
// answered with an acknowledgement; a verification is answered 1 while a
// tool entry of the step is listed.
//
// Orders come only over a daemon's connection from a machine of the
// configuration, naming a schedd as sender; the tools never run with a
// root credential, and job ids and host names beginning with "-" are
// refused before they reach an argument vector. Every accepted start or
// resume ends with a MIGRATE_PAUSED or MIGRATE_END update, also when its
// thread cannot start; an abort that finds no tool changes nothing.
//
// Thread-safety: do_command runs on a connection worker; a tool runs on
// the order's thread, which holds a reference on the transaction; updates
// are sent by the schedd machine's queue, and the last release of an
// update transaction takes its run's entry off the list.
#ifndef MORV_MASTER_MIGRATION_RUNNER_H
#define MORV_MASTER_MIGRATION_RUNNER_H

#include <string>

#include "lib/api/common/migrate_parms.h"
#include "lib/api/common/mv_user_command.h"
#include "lib/job/migrate_update_data.h"
#include "master/user_process.h"

// A migration update as the master reads one: its answer is 'ack'.
class MasterMigrateUpdateData : public MigrateUpdateData {
 public:
  explicit MasterMigrateUpdateData(UserProcessList* list) : tools(list) {}
  // ack 0 unless a checkpoint-tool entry of the step is listed; 0.
  int processMigrateVerify(Step*) override;
  int ack = 1;

 private:
  UserProcessList* tools;
};

// 239 to a schedd, retried 3 times. A MIGRATE_PAUSED or MIGRATE_END update
// takes its run's tool entry off the list when the transaction ends
// (delivered or given up).
class MasterMigrateUpdateOutboundTransaction : public MigrateUpdateOutboundTransaction {
 public:
  // Holds a reference on 'tool' (may be null: no entry to take off).
  MasterMigrateUpdateOutboundTransaction(MigrateUpdateData* d, UserProcessList* list, MasterUserProcess* tool);
  ~MasterMigrateUpdateOutboundTransaction() override;

 private:
  UserProcessList* tools;
  MasterUserProcess* tool;
};

// 239 received: read, applied, answered with one int.
class MasterMigrateUpdateInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
  void setHost(UserToolHost* h) { host = h; }

 private:
  UserToolHost* host = nullptr;
};

class MasterMigrateOrderInboundTransaction : public MigrateOrderInboundTransaction {
 public:
  MasterMigrateOrderInboundTransaction(MvStream& s, Machine* peer);
  ~MasterMigrateOrderInboundTransaction() override = default;

  void do_command() override;
  static void migrateProcessThread(void* self);
  void runMigrateProcess();
  // Reads the order into migrate_parms; 0 when it was read.
  int receiveData();
  void setHost(UserToolHost* h) { host = h; }

  MigrateParms migrate_parms{CMD_FROM_SCHEDD};
  // The host given by setHost, else the master's.
  UserToolHost* toolHost();

 private:
  UserToolHost* host = nullptr;
};

// Runs the start or resume tool of 'parms' and reports to the schedd of
// parms.requestingMachine(). The body of runMigrateProcess.
void runMigrationTool(UserToolHost& host, MigrateParms& parms);

// Completes 'data' (step id, sent by the master) and queues it to the
// schedd of parms.requestingMachine(); 'tool' as for the transaction.
void sendMigrateUpdate(UserToolHost& host, MigrateParms& parms, MigrateUpdateData* data, MasterUserProcess* tool);

#endif  // MORV_MASTER_MIGRATION_RUNNER_H
