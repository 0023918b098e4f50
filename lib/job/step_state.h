// The states a job step passes through, apart from the step itself, so
// that code holding only the state numbers (the commands' plain records)
// names them the same way without the whole object model. Step has these
// as its own (Step::STATE_IDLE, Step::state_code).
#ifndef MORV_LIB_JOB_STEP_STATE_H
#define MORV_LIB_JOB_STEP_STATE_H

struct StepStates {
  // The state of a step. Values travel on the wire: never renumber.
  enum state_code {
    STATE_IDLE = 0,
    STATE_PENDING = 1,
    STATE_STARTING = 2,
    STATE_RUNNING = 3,
    STATE_COMPLETE_PENDING = 4,
    STATE_REJECT_PENDING = 5,
    STATE_REMOVE_PENDING = 6,
    STATE_VACATE_PENDING = 7,
    STATE_COMPLETED = 8,
    STATE_REJECTED = 9,
    STATE_REMOVED = 10,
    STATE_VACATED = 11,
    STATE_CANCELED = 12,
    STATE_NOTRUN = 13,
    STATE_TERMINATED = 14,
    STATE_UNEXPANDED = 15,
    STATE_SUBMISSION_ERR = 16,
    STATE_HOLD = 17,
    STATE_DEFERRED = 18,
    STATE_NOTQUEUED = 19,
    STATE_PREEMPTED = 20,
    STATE_PREEMPT_PENDING = 21,
    STATE_RESUME_PENDING = 22,
    STATE_MIGRATE_PENDING = 23,
    STATE_MIGRATE_RUNNING = 24,
    STATE_MIGRATE_PAUSED = 25,
    STATE_MIGRATE_TERMINATING = 26,
    STATE_CODE_COUNT = 27
  };
};

#endif  // MORV_LIB_JOB_STEP_STATE_H
