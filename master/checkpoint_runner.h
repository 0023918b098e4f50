// The checkpoint order (94) from the node's startd: the master answers the
// startd with a checkpoint update (93) saying whether the checkpoint
// started, runs the checkpoint tool "mv_vkcr-checkpoint" as the job's
// owner on a thread of its own, and sends the job's schedd the final
// update with the tool's result. An abort order for the step interrupts
// the tool (SIGINT) and is never answered.
//
// Only the local startd may order a checkpoint (a daemon's connection
// from this node), and the tool never runs with a root credential; a job
// id or directory beginning with "-" is refused before it reaches the
// tool's argument vector. Refusals are reported to the startd like the
// order's other faults.
//
// Thread-safety: do_command runs on a connection worker; the tool runs on
// the order's own thread, which holds a reference on the transaction.
#ifndef MORV_MASTER_CHECKPOINT_RUNNER_H
#define MORV_MASTER_CHECKPOINT_RUNNER_H

#include <ctime>
#include <string>

#include "lib/api/common/ckpt_parms.h"
#include "lib/api/common/mv_user_command.h"
#include "lib/job/migrate_update_data.h"
#include "master/user_process.h"

class Machine;

class MasterCkptOrderInboundTransaction : public CkptOrderInboundTransaction {
 public:
  MasterCkptOrderInboundTransaction(MvStream& s, Machine* peer);
  ~MasterCkptOrderInboundTransaction() override = default;

  void do_command() override;
  // Thread body: runCkptProcess, then the thread's reference goes.
  static void ckptProcessThread(void* self);
  void runCkptProcess();
  // Reads the order into _ckpt_parms; 0 when it was read.
  int receiveData();

  // The master's services, unless a test gives its own first.
  void setHost(UserToolHost* h) { host = h; }

  time_t _ckpt_start_time = 0;
  Machine* _startd_machine = nullptr;
  Machine* _schedd_machine = nullptr;
  VelkorCkptParms _ckpt_parms{CMD_FROM_STARTD};

  // The host given by setHost, else the master's.
  UserToolHost* toolHost();

 private:
  UserToolHost* host = nullptr;
};

// Runs the checkpoint tool for the order 'parms' accepted at 'start' and
// queues the final update (CKPT_STATUS, retry 3) to the schedd of
// 'schedd'. The body of runCkptProcess, for tests without a connection.
void runCheckpointTool(UserToolHost& host, VelkorCkptParms& parms, time_t start, Machine* schedd);

// The checkpoint file a tool writes in 'dir': the older of "ckpt_0" and
// "ckpt_1" there, so that the newest checkpoint is never overwritten; 0
// when "ckpt_1" is to be written, 1 for "ckpt_0".
int getVelkorCkptTag(const string& dir);

#endif  // MORV_MASTER_CHECKPOINT_RUNNER_H
