// The job and step registry (job_registry.h) and the daemon's registry
// operations, which run it on the daemon's trees.
#include "resmgr/job_registry.h"

#include <cstring>

#include "lib/config/mv_machine.h"
#include "lib/job/rm_event.h"
#include "lib/sdo/mv_stream.h"
#include "lib/thread/thread.h"
#include "lib/util/dprintf.h"
#include "lib/util/ui_list.h"
#include "resmgr/query_service.h"
#include "resmgr/resmgr_daemon.h"

namespace {

// The function texts of the log lines: the operations are the daemon's.
const char kAddJob[] = "int ResMgrDaemon::addJob(Job*)";
const char kUpdateJob[] = "int ResMgrDaemon::updateJob(Job*)";
const char kDeleteJob[] = "int ResMgrDaemon::deleteJob(String&)";
const char kUpdateStep[] = "int ResMgrDaemon::updateStep(Step*)";
const char kChangeState[] = "int ResMgrDaemon::changeStepState(mvr_state_change_event_data_t*)";
const char kChangeJobMgr[] = "int ResMgrDaemon::changeJobMgr(String&, String&)";
const char kEligible[] = "void ResMgrDaemon::jobEligibleCommand(MvStream&)";
const char kScanSteps[] = "void ResMgrDaemon::scan_steps(Vector<Step*>*, String*, UserCommand*)";
const char kIsRunningLike[] = "bool ResMgrDaemon::isRunningLike(Step*)";
const char kHasRunningJob[] = "int ResMgrDaemon::hasRunningJob(MvMachine*)";

const char kStepTreeLock[] = "steppath.lock";

// Removes the registered step of that id when it is 'job''s: a step id that
// two jobs report stays with the job that registered it first, and the
// other job's removal must not take it away. The caller holds the step
// tree's lock for write. True when removed.
bool dequeueOwnStep(JobRegistry::StepTree& steps, string& sid, Job* job) {
  // do_find() hands back a reference that has to be released here. The owner is compared first,
  // because the step may be gone once the reference is given up.
  Step* registered = steps.do_find(&sid);
  if (registered == nullptr) return false;
  bool own = registered->getJob() == job;
  registered->rel_ref("dequeueOwnStep");
  return own && steps.do_dequeue(&sid);
}

// 'key' points to a string, not to a Job or Step, and the result is reduced to -1, 0 or 1.
int compareIds(const string& id, void* key) {
  const string* k = static_cast<const string*>(key);
  int c = strcmpx(id.c_str(), k ? k->c_str() : nullptr);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// The traced job and step locks.
void lockJob(Job* job, const char* fn) ACQUIRE(job->jobLock()) NO_THREAD_SAFETY_ANALYSIS {
  // The request is traced before p() can block and the hold only after it returns, so a log that
  // ends with the attempt shows which function is waiting for which job.
  Semaphore& l = job->jobLock();
  string name = job->jobLockName();
  if (dprintf_flag_is_set(D_LOCK))
    dprintfx(D_LOCK, "%s: Attempting to lock Job %s for write, value = %d\n", fn, job->id().c_str(),
             l.reader_count());
  if (dprintf_flag_is_set(D_LOCK_HISTORY)) loglock(&l, LOCK_REQUEST, 1, fn, __LINE__, name.c_str());
  l.p();
  if (dprintf_flag_is_set(D_LOCK)) dprintfx(D_LOCK, "%s: Got Job write lock, value = %d\n", fn, l.reader_count());
  if (dprintf_flag_is_set(D_LOCK_HISTORY)) loglock(&l, LOCK_HOLD, 1, fn, __LINE__, name.c_str());
}

void unlockJob(Job* job, const char* fn) RELEASE(job->jobLock()) NO_THREAD_SAFETY_ANALYSIS {
  // The lock is part of the job, so the caller's reference must outlast this call. The release is
  // traced while the lock is still held, before another thread can take it.
  Semaphore& l = job->jobLock();
  if (dprintf_flag_is_set(D_LOCK))
    dprintfx(D_LOCK, "%s: Releasing lock on Job %s , value = %d\n", fn, job->id().c_str(), l.reader_count());
  if (dprintf_flag_is_set(D_LOCK_HISTORY)) loglock(&l, LOCK_RELEASE, 2, fn, __LINE__, job->jobLockName().c_str());
  l.v();
}

// Works like lockJob(), but the caller passes its own line number, which tells several uses within
// one function apart in the trace.
void lockStep(Step* step, const char* fn, int line) ACQUIRE(step->stepLock()) NO_THREAD_SAFETY_ANALYSIS {
  Semaphore& l = step->stepLock();
  string name = step->stepLockName();
  if (dprintf_flag_is_set(D_LOCK))
    dprintfx(D_LOCK, "%s-%d: Attempting to lock Step %s for write, value = %d\n", fn, line, step->id().c_str(),
             l.reader_count());
  if (dprintf_flag_is_set(D_LOCK_HISTORY)) loglock(&l, LOCK_REQUEST, 1, fn, line, name.c_str());
  l.p();
  if (dprintf_flag_is_set(D_LOCK)) dprintfx(D_LOCK, "%s: Got Step write lock, value = %d\n", fn, l.reader_count());
  if (dprintf_flag_is_set(D_LOCK_HISTORY)) loglock(&l, LOCK_HOLD, 1, fn, line, name.c_str());
}

void unlockStep(Step* step, const char* fn, int line) RELEASE(step->stepLock()) NO_THREAD_SAFETY_ANALYSIS {
  Semaphore& l = step->stepLock();
  if (dprintf_flag_is_set(D_LOCK))
    dprintfx(D_LOCK, "%s-%d: Releasing lock on Step %s , value = %d\n", fn, line, step->id().c_str(),
             l.reader_count());
  if (dprintf_flag_is_set(D_LOCK_HISTORY)) loglock(&l, LOCK_RELEASE, 2, fn, line, step->stepLockName().c_str());
  l.v();
}

}  // namespace

// The order of the job tree. The element is a Job but the key is a pointer to an id string, which
// is why lookups pass &id and not a job.
int job_id_compare(void* element, void* key) { return compareIds(static_cast<Job*>(element)->id(), key); }

int step_id_compare(void* element, void* key) { return compareIds(static_cast<Step*>(element)->id(), key); }

// A null 'p' selects no_power, so deleteJob() can use 'power' without a test.
JobRegistry::JobRegistry(JobTree& j, StepTree& s, JobRegistryPower* p, time_t (*clock)())
    : jobs(j), steps(s), power(p ? p : &no_power), clock_(clock) {}

// Registers the job first and its steps afterwards, under two separate locks, so for a moment
// another thread can find the job but not its steps. A duplicate job id gives -1 before any step
// is registered, whereas a duplicate step id is only logged and the result is still 0.
int JobRegistry::addJob(Job* job) {
  if (job == nullptr) return -1;
  string id = job->id();
  // A decoded step names its machines; bind them before anyone can see it.
  StepList::cursor_t rc = nullptr;
  for (Step* step = job->stepList().first(rc); step != nullptr; step = job->stepList().next(rc))
    step->refreshMachineList();
  // do_enqueue() runs under a lock taken here by the caller, and it returns 0 when the id is
  // already present.
  jobs.lock.p();
  int added = jobs.do_enqueue(job, &id);
  jobs.lock.v();
  if (!added) {
    dprintfx(D_ALWAYS, "%s: Job %s already exists in jobpath\n", kAddJob, id.c_str());
    return -1;
  }
  dprintfx(D_DAEMON, "%s: Job %s added to jobpath\n", kAddJob, id.c_str());
  MV_WRITE_LOCK(steps.lock, kStepTreeLock);
  StepList::cursor_t c = nullptr;
  for (Step* step = job->stepList().first(c); step != nullptr; step = job->stepList().next(c)) {
    string sid = step->id();
    // When the id is taken, the tree keeps the step registered earlier, though this one stays in
    // its job's own list. That is why the removals elsewhere compare the owning job first.
    if (steps.do_enqueue(step, &sid))
      dprintfx(D_DAEMON, "%s: Step %s added to steppath\n", kAddJob, sid.c_str());
    else
      dprintfx(D_ALWAYS, "%s: Step %s already exists in steppath\n", kAddJob, sid.c_str());
  }
  MV_RELEASE_LOCK(steps.lock, kStepTreeLock);
  return 0;
}

// Replaces the job as a whole: the old job and its steps leave both trees and addJob() then
// registers the new one. An unknown id is simply added, so the result is that of addJob() for
// every job that is not null.
int JobRegistry::updateJob(Job* job) {
  if (job == nullptr) return -1;
  string id = job->id();
  Job* old = jobs.find(&id);
  if (old == nullptr) {
    dprintfx(D_DAEMON, "%s: Job %s does not exists in jobpath, job will be added\n", kUpdateJob, id.c_str());
    return addJob(job);
  }
  // The old job must leave the tree first, or addJob() would refuse the new one as a duplicate.
  // The same holds for the old steps, whose ids usually come back with the new job.
  jobs.dequeue(&id);
  MV_WRITE_LOCK(steps.lock, kStepTreeLock);
  StepList::cursor_t c = nullptr;
  for (Step* step = old->stepList().first(c); step != nullptr; step = old->stepList().next(c)) {
    string sid = step->id();
    dequeueOwnStep(steps, sid, old);
  }
  MV_RELEASE_LOCK(steps.lock, kStepTreeLock);
  // The reference from find() keeps 'old' and its step list usable after the dequeue, so it is
  // released only when the loop is done.
  old->rel_ref(kUpdateJob);
  return addJob(job);
}

// Works in two passes under one hold of the step tree's lock. The first looks for a running step
// and gathers machine names, and the second removes the steps. Nothing has been removed when a
// running step is found, so a refusal leaves the job whole. Gives 0 when deleted, -1 for an
// unknown job and -2 when a step is still running.
int JobRegistry::deleteJob(string& job_id) {
  Job* job = jobs.find(&job_id);
  if (job == nullptr) {
    dprintfx(D_ALWAYS, "%s: Job %s not in jobpath Btree\n", kDeleteJob, job_id.c_str());
    return -1;
  }
  Vector<string>* nodes = new Vector<string>(0, 5);
  bool s3 = power->s3Support();
  bool blocked = false;
  MV_WRITE_LOCK(steps.lock, kStepTreeLock);
  StepList::cursor_t c = nullptr;
  for (Step* listed = job->stepList().first(c); listed != nullptr; listed = job->stepList().next(c)) {
    string sid = listed->id();
    // Looks at the registered step and not the listed one, since updateStep() or another job may
    // have put a different object under that id.
    Step* step = steps.do_find(&sid);
    if (step == nullptr) continue;
    if (step->getJob() != job) {  // another job's step of the same id
      step->rel_ref(kDeleteJob);
      continue;
    }
    if (s3) {
      UiList<MvMachine>::cursor_t mc = nullptr;
      for (MvMachine* m = step->getFirstMachine(mc); m != nullptr; m = step->getNextMachine(mc)) {
        const string& name = m->Machine::getName();
        dprintfx(D_DAEMON, "%s: name = %s, pstate = %d\n", kDeleteJob, name.c_str(), static_cast<int>(m->PowerFlags()));
        // A node used by several steps is listed once, and nodes that are not S3 capable are left
        // out.
        if (!nodes->find(name) && power->S3Capable(name)) nodes->insert(name);
      }
    }
    if (step->isRunningLike()) {
      dprintfx(D_ALWAYS, "%s: Job %s not deleted because step %s in %s state\n'", kDeleteJob, job_id.c_str(),
               sid.c_str(), step->stateName());
      // The break skips the release at the end of the loop body, so the reference from do_find()
      // must be given back here.
      step->rel_ref(kDeleteJob);
      blocked = true;
      break;
    }
    step->rel_ref(kDeleteJob);
  }
  // The nodes go to the power management whether the job is removed or not.
  if (s3 && nodes->size() > 0) power->switchPowerState(nodes);
  else delete nodes;
  if (blocked) {
    job->rel_ref(kDeleteJob);
    MV_RELEASE_LOCK(steps.lock, kStepTreeLock);
    return -2;
  }
  // A null cursor starts the list again from its head. The tree's lock has been held since the
  // first pass, so no step can be registered or replaced in the tree between the check and the
  // removal.
  c = nullptr;
  for (Step* listed = job->stepList().first(c); listed != nullptr; listed = job->stepList().next(c)) {
    string sid = listed->id();
    dequeueOwnStep(steps, sid, job);
    dprintfx(D_DAEMON, "%s: Step %s removed from steppath\n", kDeleteJob, sid.c_str());
  }
  MV_RELEASE_LOCK(steps.lock, kStepTreeLock);
  // The job leaves its tree last, after its steps. The reference from find() is still held, so the
  // job stays valid until the release that follows.
  jobs.dequeue(&job_id);
  job->rel_ref(kDeleteJob);
  dprintfx(D_DAEMON, "%s: Job %s removed from jobpath\n", kDeleteJob, job_id.c_str());
  return 0;
}

// Puts 'step' in the place of the registered step of the same id, both in the job's list and in
// the tree. Locks are taken in the order job, old step, step tree, and code that needs more than
// one of them must keep to that order to avoid a deadlock. Gives -1, with nothing changed, when
// the step is unknown or has no job.
int JobRegistry::updateStep(Step* step) {
  if (step == nullptr) return -1;
  string sid = step->id();
  Step* old = steps.find(&sid);
  if (old == nullptr) {
    dprintfx(D_DAEMON, "%s: Step %s not found, step can not be updated\n", kUpdateStep, sid.c_str());
    return -1;
  }
  Job* job = old->getJob();
  if (job == nullptr) {
    // The step list change needs the job; a step without one is left as it is.
    dprintfx(D_LOCK, "%s: Attempt to lock null Job exclusive at line %d\n", kUpdateStep, __LINE__);
    dprintfx(D_ALWAYS, "%s: Step %s has no job, step can not be updated\n", kUpdateStep, sid.c_str());
    old->rel_ref(kUpdateStep);
    return -1;
  }
  // The job was reached through the old step and not through a lookup, so it needs a reference of
  // its own to stay alive until its lock is released.
  job->get_ref(kUpdateStep);
  lockJob(job, kUpdateStep);
  lockStep(old, kUpdateStep, __LINE__);
  MV_WRITE_LOCK(steps.lock, kStepTreeLock);
  // The old step must be out before the new one goes in, because the tree refuses an id it already
  // holds. Between the two holds of the tree's lock, a lookup of this id can come back empty.
  steps.do_dequeue(&sid);
  MV_RELEASE_LOCK(steps.lock, kStepTreeLock);
  job->stepList().removeStep(old);
  job->stepList().addStep(step);
  step->refreshMachineList();
  MV_WRITE_LOCK(steps.lock, kStepTreeLock);
  steps.do_enqueue(step, &sid);
  MV_RELEASE_LOCK(steps.lock, kStepTreeLock);
  // The old step is in neither the list nor the tree by now, and only the reference from find()
  // keeps its lock in existence. Both locks are therefore released before the references.
  unlockStep(old, kUpdateStep, __LINE__);
  unlockJob(job, kUpdateStep);
  job->rel_ref(kUpdateStep);
  old->rel_ref(kUpdateStep);
  return 0;
}

// Applies one reported state change to a registered step. The id and state are converted first,
// and the step's fields change only under its write lock. An unknown step gives -1.
int JobRegistry::changeStepState(mvr_state_change_event_data* data) {
  if (data == nullptr) return -1;
  string sid(data->job_step_id);
  sid.strtrunc('@');
  int converted = state_to_rm_step_state(data->job_step_state);
  Step* step = steps.find(&sid);
  if (step == nullptr) {
    dprintfx(D_ALWAYS, "%s: Step %s not found\n", kChangeState, sid.c_str());
    return -1;
  }
  lockStep(step, kChangeState, __LINE__);
  // A negative conversion keeps the current state, but the completion data below are still stored
  // and the call still returns 0.
  if (converted < 0) {
    dprintfx(D_ALWAYS, "%s: Step %s: state %d is not a step state; the state is kept.\n", kChangeState,
             sid.c_str(), data->job_step_state);
  } else if (converted != step->state()) {
    Step::state_code next = static_cast<Step::state_code>(converted);
    dprintfx(D_DAEMON, "MV: Step %s: state change %s(old)->%s(cur)->%s(new)\n", sid.c_str(),
             Step::stateName(step->previousState()), step->stateName(), Step::stateName(next));
    // The current state has to be saved before it is overwritten. An event that repeats the
    // current state never gets here, so it cannot push the real previous state out or move the
    // time of change.
    step->previousState(step->state());
    step->state(next);
    step->stateChangeTime(now());
    step->reportedState(next);
  }
  step->completionDate(data->completion_date);
  step->completionCode(data->completion_code);
  step->setExitCodeForDstgSteps();
  // Copies a whole rusage64, so the event must point to a complete one. With a null pointer the
  // step keeps the usage it had.
  if (data->job_step_usage != nullptr) memcpy(&step->usage(), data->job_step_usage, sizeof(rusage64));
  unlockStep(step, kChangeState, __LINE__);
  step->rel_ref(kChangeState);
  return 0;
}

int JobRegistry::changeJobMgr(string& job_id, string& job_mgr) {
  Job* job = jobs.find(&job_id);
  if (job == nullptr) {
    dprintfx(D_ALWAYS, "%s: Job %s not in jobpath Btree\n", kChangeJobMgr, job_id.c_str());
    return -1;
  }
  // Only the job's own lock is needed, because changing the manager does not affect the job's
  // place in the tree.
  lockJob(job, kChangeJobMgr);
  job->jobManager(job_mgr);
  unlockJob(job, kChangeJobMgr);
  job->rel_ref(kChangeJobMgr);
  return 0;
}

// Reads the step id and then the time as an int, in the order the sender must write them. If
// either is missing, or the step is unknown, the failure is logged and no step changes.
void JobRegistry::jobEligibleCommand(MvStream& stream) {
  string sid;
  if (!stream.route(sid)) {
    dprintfx(D_ALWAYS, "JOB ELIGIBILITY: Cannot receive stepid from schedd.\n");
    return;
  }
  dprintfx(D_TRANSACTION, "@@@ JobEligible %s\n", sid.c_str());
  int when = 0;
  if (!stream.route(when)) {
    dprintfx(D_ALWAYS, "JOB ELIGIBILITY: Step %s cannot receive eligibility time from schedd.\n", sid.c_str());
    return;
  }
  dprintfx(D_DAEMON, "JOB ELIGIBILITY: Step %s new eligibility time %d.\n", sid.c_str(), when);
  Step* step = steps.find(&sid);
  if (step == nullptr) {
    dprintfx(D_ALWAYS, "%s: Step %s not found\n", kEligible, sid.c_str());
    return;
  }
  lockStep(step, kEligible, __LINE__);
  step->eligibilityTime(static_cast<time_t>(when));
  unlockStep(step, kEligible, __LINE__);
  step->rel_ref(kEligible);
}

// Fills 'out' with the registered steps of one job that the filter accepts, and a null filter
// accepts them all. An unknown job or a null argument leaves 'out' as it was.
void JobRegistry::scan_steps(Vector<Step*>* out, string* job_id, StepFilter accept, void* arg) {
  if (out == nullptr || job_id == nullptr) return;
  Job* job = jobs.find(job_id);
  if (job == nullptr) return;
  StepList::cursor_t c = nullptr;
  for (Step* listed = job->stepList().first(c); listed != nullptr; listed = job->stepList().next(c)) {
    string sid = listed->id();
    dprintfx(D_LOCK, "%s: Attempting to acquire read lock for global_steppath\n", kScanSteps);
    // Each step is looked up again by id, so listed steps that are not registered are skipped and
    // the result holds the tree's object.
    Step* step = steps.find(&sid);
    dprintfx(D_LOCK, "%s: Acquired, and released read lock for global_steppath\n", kScanSteps);
    if (step == nullptr) continue;
    // The reference from find() goes along with an accepted step, so whoever reads 'out' must
    // release each entry. Rejected steps are released here.
    if (accept == nullptr || accept(step, arg)) out->insert(step);
    else step->rel_ref(kScanSteps);
  }
  job->rel_ref(kScanSteps);
}

bool JobRegistry::isRunningLike(Step* step) {
  if (step == nullptr) return false;
  dprintfx(D_DAEMON, "%s: step id %s. \n", kIsRunningLike, step->id().c_str());
  bool rc = step->isRunningLike();
  dprintfx(D_DAEMON, "%s: step %p state %d, rc %d\n", kIsRunningLike, static_cast<void*>(step),
           static_cast<int>(step->state()), rc ? 1 : 0);
  return rc;
}

// Answers in two stages: the steps are copied into a list under the tree's read lock, and the
// checks then run on that list with the lock released. The answer therefore describes the steps
// registered at the time of the copy.
int JobRegistry::hasRunningJob(MvMachine* machine) {
  UiList<Step> listed;
  MV_READ_LOCK(steps.lock, "global_steppath");
  StepTree::Cursor_t c(0, 5);
  for (Step* s = steps.first(c); s != nullptr; s = steps.next(c)) {
    // The extra reference keeps the step alive after the tree's lock is gone, even if its job is
    // deleted meanwhile. The last loop gives back every one of them, including those never checked
    // because a match ended the search.
    s->get_ref(kHasRunningJob);
    listed.insert_last(s);
  }
  MV_RELEASE_LOCK(steps.lock, "global_steppath");
  int rc = 0;
  const char* asked = machine ? machine->Machine::getName().c_str() : "";
  UiList<Step>::cursor_t lc = nullptr;
  for (Step* s = listed.next(lc); rc == 0 && s != nullptr; s = listed.next(lc)) {
    if (!isRunningLike(s)) continue;
    for (int a = 0; rc == 0 && a < s->assignmentCount(); ++a) {
      Vector<string>& names = s->assignmentAt(a)->machine_names;
      for (int i = 0; i < names.size(); ++i) {
        MvMachine* ma = s->machineNamed(names[i]);
        dprintfx(D_DAEMON, "%s: lm = %p, name = %s, ma = %p, name = %s\n", kHasRunningJob,
                 static_cast<void*>(machine), asked, static_cast<void*>(ma), names[i].c_str());
        // A machine matches as the same object or by name, so a step bound to a different object
        // for the same node still counts. A null 'machine' satisfies neither half, so the result
        // is then 0.
        if ((ma != nullptr && ma == machine) || (machine != nullptr && strcmpx(names[i].c_str(), asked) == 0)) {
          // The break leaves only the innermost loop. The rc == 0 conditions in the two outer
          // loops end the rest of the search.
          rc = 1;
          break;
        }
      }
    }
  }
  while (Step* s = listed.delete_first()) s->rel_ref(kHasRunningJob);
  dprintfx(D_DAEMON, "%s: rc = %d\n", kHasRunningJob, rc);
  return rc;
}

// ---------------------------------------------------------------------------
// The daemon's registry operations.

namespace {

// The daemon's energy and power management as the registry sees it.
class DaemonPower : public JobRegistryPower {
 public:
  // In the initialiser the outer name is the member and the inner one the parameter.
  explicit DaemonPower(ResMgrDaemon& daemon) : daemon(daemon) {}
  bool s3Support() override { return daemon._s3_support; }
  bool S3Capable(const string& name) override { return daemon.S3Capable(name, nullptr); }
  // The thread takes the list over.
  void switchPowerState(Vector<string>* nodes) override {
    // A negative result means that no thread was started to take the list over, so it is deleted
    // here.
    if (Thread::start(&ResMgrPowerManagement::switchPowerState, nodes, 2, "switchPowerState") < 0) delete nodes;
  }

 private:
  ResMgrDaemon& daemon;
};

// The registry over a daemon's trees, for the length of one call.
struct DaemonRegistry {
  // The registry keeps a pointer to the 'power' member beside it. A copied object would hold a
  // registry pointing into the original, which is why copying is ruled out below.
  explicit DaemonRegistry(ResMgrDaemon* d) : power(*d), registry(d->jobpath, d->global_steppath, &power) {}
  DaemonRegistry(const DaemonRegistry&) = delete;
  DaemonRegistry& operator=(const DaemonRegistry&) = delete;
  JobRegistry* operator->() { return &registry; }
  DaemonPower power;
  JobRegistry registry;
};

// Returning by value works with the deleted copy constructor because C++17 builds the object
// directly in the caller's place.
DaemonRegistry registryOf(ResMgrDaemon* d) { return DaemonRegistry(d); }

int acceptByQuery(Step* step, void* query) { return static_cast<UserCommand*>(query)->check_step(step); }

}  // namespace

// The temporary registry lives until the end of the full expression, so it outlasts the call made
// through it. The jobs and steps themselves stay in the daemon's trees, which the registry only
// refers to.
int ResMgrDaemon::addJob(Job* job) { return registryOf(this)->addJob(job); }
int ResMgrDaemon::updateJob(Job* job) { return registryOf(this)->updateJob(job); }
int ResMgrDaemon::deleteJob(string& job_id) { return registryOf(this)->deleteJob(job_id); }
int ResMgrDaemon::updateStep(Step* step) { return registryOf(this)->updateStep(step); }
int ResMgrDaemon::changeStepState(mvr_state_change_event_data* data) {
  return registryOf(this)->changeStepState(data);
}
int ResMgrDaemon::changeJobMgr(string& job_id, string& job_mgr) {
  return registryOf(this)->changeJobMgr(job_id, job_mgr);
}
void ResMgrDaemon::jobEligibleCommand(MvStream& stream) { registryOf(this)->jobEligibleCommand(stream); }
void ResMgrDaemon::scan_steps(Vector<Step*>* out, string* job_id, UserCommand* query) {
  // Without a query the filter is null too, so every registered step of the job is returned.
  // acceptByQuery() therefore never sees a null query.
  registryOf(this)->scan_steps(out, job_id, query ? &acceptByQuery : nullptr, query);
}
bool ResMgrDaemon::isRunningLike(Step* step) { return registryOf(this)->isRunningLike(step); }
int ResMgrDaemon::hasRunningJob(MvMachine* machine) { return registryOf(this)->hasRunningJob(machine); }
