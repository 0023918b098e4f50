// Starting a task of a parallel job step on another host, for mvspawn: the
// task start (SpawnMpichParallelTaskCmd, 167) and its failure note
// (MpichErrorCmd, 165) to a startd, and the start of an sshd for the step
// (SpawnSSHDCmd, 241). The message bodies are in doc/proxies.md.
#ifndef MORV_LIB_API_COMMON_MPICH_SPAWN_H
#define MORV_LIB_API_COMMON_MPICH_SPAWN_H

#include <condition_variable>
#include <mutex>

#include "lib/fwork/trans_action.h"
#include "lib/util/mvstring.h"

// Results of mv_spawn_mpich_task below 1.
enum MpichSpawnResult {
  MPICH_STEP_TERMINATED = -9,
  MPICH_STEP_NOT_FOUND = -8,
  MPICH_ALL_TASKS_STARTED = -7,
  MPICH_NO_CONNECTION = -2,
  MPICH_FAILED = -1,
};

// Asks the startd of 'host' to start 'command' as a task of 'step' with
// the stdio flag 'stdio' (0 or 1). A descriptor (above 0) from which the
// task's output is read, or one of the codes above. Needs the command-side
// process (ApiProcess::create) for the host's address and port.
int mv_spawn_mpich_task(const char* host, const char* step, const char* command, int stdio);
// Tells the local startd that a task could not be started, with the text
// the user was shown. Best effort: nothing is reported back.
void mv_spawn_mpich_error(const char* text);

// 241 to a startd: start an sshd for the step; its port is stored through
// 'port' (left as it was when the startd gave none).
class SpawnSSHDOutboundTransaction : public OutboundTransAction {
 public:
  SpawnSSHDOutboundTransaction(const char* step, int* port);
  void do_command() override;
  ReInitRC_t reInit(int attempts) override;
  void dequeued() override;
  // Waits until the queue is done with the transaction; false at the deadline.
  bool waitDone(int timeout_ms);

 private:
  string step_id;
  int* port_out;
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;  // guarded by lock
};

#endif  // MORV_LIB_API_COMMON_MPICH_SPAWN_H
