// A job as the resource manager keeps it: its id, the name of the job
// manager (schedd) that runs it, its name, owner, groups, submitting host
// and queue date, and its steps in order. A job is reference
// counted (labelled get_ref / rel_ref) and travels as one context with its
// steps inside (doc/job-model.md).
//
// Thread-safety: the fields and the step list are guarded
// by the job's own lock (jobLock(), traced "Lock for Job %s"); the
// reference count has its own lock. Lock order: the job's lock, then a
// step's lock.
#ifndef MORV_LIB_JOB_JOB_H
#define MORV_LIB_JOB_JOB_H

#include <sys/types.h>

#include <ctime>
#include <functional>

#include "lib/job/step.h"
#include "lib/sdo/context.h"
#include "lib/thread/sync_event.h"
#include "lib/util/mvstring.h"
#include "lib/util/ui_list.h"

class Job;

// Data items of a job.
#define MV_JOB_ITEM(name, value) constexpr MV_Specification name = static_cast<MV_Specification>(value)
MV_JOB_ITEM(MV_VarJobTypeORIGIN, 152000);
MV_JOB_ITEM(MV_VarJobId, 152001);
MV_JOB_ITEM(MV_VarJobManager, 152002);
MV_JOB_ITEM(MV_VarJobStep, 152003);
MV_JOB_ITEM(MV_VarJobName, 152004);
MV_JOB_ITEM(MV_VarJobOwner, 152005);
MV_JOB_ITEM(MV_VarJobUid, 152006);
MV_JOB_ITEM(MV_VarJobGroup, 152007);
MV_JOB_ITEM(MV_VarJobGid, 152008);
MV_JOB_ITEM(MV_VarJobSubmitHost, 152009);
MV_JOB_ITEM(MV_VarJobQueueDate, 152010);
MV_JOB_ITEM(MV_VarJobTypeMAX, 152011);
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

  // Chooses the steps an encoding carries (non-zero: carry it).
  typedef std::function<int(Step*)> StepSelection;

  // Every field and every step.
  int encode(MvStream& s) override;
  // Every field and the steps 'select' accepts (all when it is empty);
  // each step is encoded under its read lock. The caller holds the job's
  // lock or owns the job alone.
  int encode(MvStream& s, const StepSelection& select);
  // The whole object as MvStream::route writes it (kind, items, end), with
  // the steps 'select' accepts.
  int routeSelected(MvStream& s, const StepSelection& select);
  // The job's own items are read straight into their fields when they
  // arrive in their own kind (the checks of do_insert kept).
  int decode(MV_Specification spec, MvStream& s) override;
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;

  const string& id() const { return job_id; }
  void id(const string& v) { job_id = v; }
  // The job manager (schedd) that runs the job.
  const string& jobManager() const { return job_manager; }
  void jobManager(const string& v) { job_manager = v; }

  // The job's name as submitted.
  const string& name() const { return job_name; }
  void name(const string& v) { job_name = v; }
  // The owner's user name and uid, the owner's Unix group name and gid.
  const string& owner() const { return owner_name; }
  void owner(const string& v) { owner_name = v; }
  uid_t uid() const { return owner_uid; }
  void uid(uid_t v) { owner_uid = v; }
  const string& unixGroup() const { return group_name; }
  void unixGroup(const string& v) { group_name = v; }
  gid_t gid() const { return owner_gid; }
  void gid(gid_t v) { owner_gid = v; }
  // The host the job was submitted from.
  const string& submitHost() const { return submit_host; }
  void submitHost(const string& v) { submit_host = v; }
  // When the job was queued (seconds since the epoch; 0 unknown).
  time_t queueDate() const { return queue_date; }
  void queueDate(time_t t) { queue_date = t; }

  StepList& stepList() { return steps; }
  // Asks the processor for the lines a listing of the job reads first (the
  // object's start, its lock and its step list): a hint, nothing is read.
  void prefetchForListing() const {
    __builtin_prefetch(this);
    __builtin_prefetch(&job_lock);
    __builtin_prefetch(&steps);
  }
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
  string job_name;
  string owner_name;
  uid_t owner_uid = 0;
  string group_name;
  gid_t owner_gid = 0;
  string submit_host;
  time_t queue_date = 0;
  StepList steps;
  Semaphore job_lock;
};

// Vectors of its pointers can be sent (lib/sdo/vector_route.h).
MV_ROUTE_ELEMENT_POINTERS(Job);

// Registers the create functions of jobs and steps with the process's
// context factory. Called once at start-up (and by tests).
void register_job_allocators();

#endif  // MORV_LIB_JOB_JOB_H
