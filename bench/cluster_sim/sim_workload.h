// The jobs the simulated schedds play: owners, groups, classes and
// accounts drawn in turn from a small table, queue dates from the clock,
// and steps as the schedd reports them while they wait, run on a machine
// and complete. The builders make new library objects with one reference
// for the caller, labelled "cluster_sim workload"; they touch no shared
// state, so any thread may call them.
#ifndef MORV_BENCH_CLUSTER_SIM_SIM_WORKLOAD_H
#define MORV_BENCH_CLUSTER_SIM_SIM_WORKLOAD_H

#include <ctime>
#include <string>

#include "lib/job/step.h"

class Job;

// One row of the table the simulated users come from.
struct SimUser {
  const char* owner;
  const char* unix_group;
  const char* step_class;
  const char* account;
};

// The number of rows, and the row of job 'number' (the rows are taken in
// turn, so neighbouring jobs belong to different users).
int simUserCount();
const SimUser& simUser(int number);

// The identifier of job 'number' of 'schedd' ("<schedd>.<number>") and of
// its step 'index' ("<schedd>.<number>.<index>").
std::string simJobId(const std::string& schedd, int number);
std::string simStepId(const std::string& schedd, int number, int index);

// Job 'number' of 'schedd' as submitted at 'queued': its owner and group
// from simUser(number), 'steps' idle steps (at least one).
Job* simJob(const std::string& schedd, int number, int steps, time_t queued);

// Where a step of a simulated job stands.
struct SimStepState {
  Step::state_code state = Step::STATE_IDLE;
  std::string machine;      // the machine it runs or ran on (running and completed)
  time_t dispatched = 0;    // when it started (running and completed)
  time_t completed = 0;     // when it ended (completed)
};

// Step 'index' of job 'number' of 'schedd' in state 's': its name, class,
// group and account as simJob gives them; a running step is dispatched,
// started once and assigned to its machine, where its status is RUNNING; a
// completed one also has its completion date and code 0.
Step* simStep(const std::string& schedd, int number, int index, const SimStepState& s);

#endif  // MORV_BENCH_CLUSTER_SIM_SIM_WORKLOAD_H
