// The resource manager's copy of the jobs and steps that the job managers
// run: two keyed trees, jobs by job id and steps by step id, fed by the job
// managers' events (203) and the schedds' eligibility times (235), read by
// the job queries and by the power management's "does this node still run
// work" test. None of the operations raises a resource-manager event.
//
// JobRegistry works on trees it is given (the daemon's jobpath and
// global_steppath), so that it can be tested without the daemon; the
// power management and the clock are injected.
//
// Thread-safety: every operation may run on any thread. Each tree holds one
// reference on each element and is guarded by its own lock; a job and a
// step are guarded by their own locks. Lock order: a job's lock, then a
// step's lock, then the step tree's lock; deleteJob holds the step tree's
// lock across its step walk and takes the job tree's lock only after
// releasing it.
#ifndef MORV_RESMGR_JOB_REGISTRY_H
#define MORV_RESMGR_JOB_REGISTRY_H

#include <ctime>

#include "lib/job/job.h"
#include "lib/job/step.h"
#include "lib/util/btree.h"
#include "lib/util/mvstring.h"
#include "lib/util/vector.h"

class MvMachine;
class MvStream;
struct mvr_state_change_event_data;

// Tree orders: the element's id against the key's text (a string*), by
// strcmpx: -1, 0 or +1.
int job_id_compare(void* element, void* key);
int step_id_compare(void* element, void* key);

// What the registry needs of the energy and power management. The default
// answers "no node may be suspended".
class JobRegistryPower {
 public:
  virtual ~JobRegistryPower() {}
  // True when nodes of the cluster may be suspended.
  virtual bool s3Support() { return false; }
  // True when the named node may be suspended.
  virtual bool S3Capable(const string& name) {
    (void)name;
    return false;
  }
  // Starts the "switchPowerState" thread over 'nodes', which it takes over.
  virtual void switchPowerState(Vector<string>* nodes) { delete nodes; }
};

class JobRegistry {
 public:
  typedef BTreeManager<Job, string> JobTree;
  typedef BTreeManager<Step, string> StepTree;
  typedef int (*StepFilter)(Step* step, void* arg);

  // 'jobs' and 'steps' outlive the registry; 'power' may be null (no power
  // management); 'clock' null means time(nullptr).
  JobRegistry(JobTree& jobs, StepTree& steps, JobRegistryPower* power = nullptr, time_t (*clock)() = nullptr);

  // 0 added (with those of its steps whose ids are free); -1 a job of that
  // id is registered (none of its steps is looked at). The trees take their
  // own references.
  int addJob(Job* job);
  // Replaces the registered job of that id, and its steps, by 'job'; adds
  // it when none is registered. The result of addJob.
  int updateJob(Job* job);
  // 0 removed with its steps; -1 not registered; -2 kept because one of its
  // steps is running-like.
  int deleteJob(string& job_id);
  // Replaces the registered step of that id, in the trees and in its job's
  // step list. 0, or -1 when no such step (or it has no job).
  int updateStep(Step* step);
  // Applies a state change event to the step it names (the id is cut at its
  // first '@'). 0, or -1 when no such step.
  int changeStepState(mvr_state_change_event_data* data);
  // 0, or -1 when no such job.
  int changeJobMgr(string& job_id, string& job_mgr);
  // Reads the body of 235 (step id, eligibility time) from 'stream' and
  // stores the time in the step; sends nothing back.
  void jobEligibleCommand(MvStream& stream);
  // Appends to 'out' the registered steps of the job that 'accept' takes
  // (each with a reference the caller releases); nothing when the job is
  // not registered.
  void scan_steps(Vector<Step*>* out, string* job_id, StepFilter accept, void* arg);
  // True for a step in a running-like state; false for null.
  bool isRunningLike(Step* step);
  // 1 when a running-like step runs on 'machine' (the same object or the
  // same name), else 0.
  int hasRunningJob(MvMachine* machine);

 private:
  time_t now() const { return clock_ ? clock_() : time(nullptr); }

  JobTree& jobs;
  StepTree& steps;
  JobRegistryPower* power;
  JobRegistryPower no_power;
  time_t (*clock_)();
};

#endif  // MORV_RESMGR_JOB_REGISTRY_H
