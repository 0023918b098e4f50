// A job as the resource manager keeps it: its id, the name of the job
// manager (schedd) that runs it and its steps in order. A job is reference
// counted (labelled get_ref / rel_ref) and travels as one context with its
// steps inside (doc/job-model.md).
//
// Thread-safety: the id, the job manager name and the step list are guarded
// by the job's own lock (jobLock(), traced "Lock for Job %s"); the
// reference count has its own lock. Lock order: the job's lock, then a
// step's lock.
#ifndef MORV_LIB_JOB_JOB_H
#define MORV_LIB_JOB_JOB_H

#include "lib/job/step.h"
#include "lib/sdo/context.h"
#include "lib/thread/sync_event.h"
#include "lib/util/mvstring.h"
#include "lib/util/ui_list.h"

class Job;

// The object kind of a job on a stream.
constexpr MV_Type MV_JobType = static_cast<MV_Type>(47);

// Data items of a job.
#define MV_JOB_ITEM(name, value) constexpr MV_Specification name = static_cast<MV_Specification>(value)
MV_JOB_ITEM(MV_VarJobTypeORIGIN, 152000);
MV_JOB_ITEM(MV_VarJobId, 152001);
MV_JOB_ITEM(MV_VarJobManager, 152002);
MV_JOB_ITEM(MV_VarJobStep, 152003);
MV_JOB_ITEM(MV_VarJobTypeMAX, 152004);
#undef MV_JOB_ITEM

// The most steps a decoded job takes.
enum { MV_MAX_JOB_STEPS = 1 << 16 };

// The steps of one job in order, each held with a reference. Adding a step
// makes the list's job the step's job; removing it (or destroying the list)
// clears that pointer before the reference is released. Not thread-safe:
// the job's lock guards it.
class StepList {
 public:
  typedef UiList<Step>::cursor_t cursor_t;

  explicit StepList(Job* owner) : job(owner) {}
  ~StepList();
  StepList(const StepList&) = delete;
  StepList& operator=(const StepList&) = delete;

  // Appends 'step' (ignored when null) and takes a reference on it.
  void addStep(Step* step);
  // Unlinks 'step' and releases the list's reference. 0, or -1 when the
  // step is not in the list.
  int removeStep(Step* step);
  int size() const { return steps.size(); }
  Step* first(cursor_t& c) const {
    c = nullptr;
    return steps.next(c);
  }
  Step* next(cursor_t& c) const { return steps.next(c); }

 private:
  Job* job;
  UiList<Step> steps;
};

class Job : public Context {
 public:
  explicit Job(const string& id = string());
  ~Job() override {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  MV_Type type() const override { return MV_ContextType; }
  MV_Type sub_type() const override { return MV_JobType; }
  const char* type_name() const override { return "Job"; }
  static Context* createNew() { return new Job(); }

  int encode(MvStream& s) override;
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;

  const string& id() const { return job_id; }
  void id(const string& v) { job_id = v; }
  // The job manager (schedd) that runs the job.
  const string& jobManager() const { return job_manager; }
  void jobManager(const string& v) { job_manager = v; }

  StepList& stepList() { return steps; }
  // The step walk of the queries; null at the end.
  Step* getFirstJobStep(StepList::cursor_t& c) { return steps.first(c); }
  Step* getNextJobStep(StepList::cursor_t& c) { return steps.next(c); }

  // The job lock; callers trace it with jobLockName().
  Semaphore& jobLock() { return job_lock; }
  // "Lock for Job <id>", at most 127 characters.
  string jobLockName() const;

 private:
  string job_id;
  string job_manager;
  StepList steps;
  Semaphore job_lock;
};

// Registers the create functions of jobs and steps with the process's
// context factory. Called once at start-up (and by tests).
void register_job_allocators();

#endif  // MORV_LIB_JOB_JOB_H
