// Bodies of the job and the step list of the job model (lib/job/job.h).
#include "lib/job/job.h"

#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"

namespace {
const char kListLabel[] = "StepList";
}  // namespace

StepList::~StepList() {
  while (steps.size() > 0) {
    Step* s = steps.delete_first();
    if (s == nullptr) continue;
    if (s->getJob() == job) s->setJob(nullptr);
    s->rel_ref(kListLabel);
  }
}

void StepList::addStep(Step* step) {
  if (step == nullptr) return;
  step->get_ref(kListLabel);
  step->setJob(job);
  steps.insert_last(step);
}

int StepList::removeStep(Step* step) {
  UiList<Step>::cursor_t c = nullptr;
  if (step == nullptr || steps.delete_elem(step, c) == nullptr) return -1;
  if (step->getJob() == job) step->setJob(nullptr);
  step->rel_ref(kListLabel);
  return 0;
}

Job::Job(const string& id) : job_id(id), steps(this), job_lock(1, 0, SEM_DEFAULT) {}

string Job::jobLockName() const {
  string name("Lock for Job ");
  name += job_id;
  if (name.length() > 127) name = substr(name, 0, 127);
  return name;
}

int Job::encode(MvStream& s) {
  static const char where[] = "virtual int Job::encode(MvStream&)";
  if (!route_variable(s, MV_VarJobId, where) || !route_variable(s, MV_VarJobManager, where)) return 0;
  StepList::cursor_t c = nullptr;
  for (Step* step = steps.first(c); step != nullptr; step = steps.next(c)) {
    int tag = MV_VarJobStep;
    Element* e = step;
    if (!s.route(tag) || !s.route(e)) return 0;
  }
  return 1;
}

Element* Job::fetch(MV_Specification spec) {
  switch (static_cast<int>(spec)) {
    case MV_VarJobId: return Element::allocate_string(job_id);
    case MV_VarJobManager: return Element::allocate_string(job_manager);
    default: return Context::fetch(spec);
  }
}

int Job::do_insert(MV_Specification spec, Element* e) {
  if (e == nullptr) return 1;
  switch (static_cast<int>(spec)) {
    case MV_VarJobId: e->to_string(job_id); return 1;
    case MV_VarJobManager: e->to_string(job_manager); return 1;
    case MV_VarJobStep: {
      Step* step = nullptr;
      if (e->type() == MV_ContextType && static_cast<Context*>(e)->sub_type() == MV_StepType)
        step = static_cast<Step*>(e);
      if (step == nullptr) return 0;
      if (steps.size() >= MV_MAX_JOB_STEPS) {
        dprintfx(D_ALWAYS, "Job %s: more than %d steps refused.\n", job_id.c_str(),
                 static_cast<int>(MV_MAX_JOB_STEPS));
        Element::discard(step);
        return 0;
      }
      steps.addStep(step);
      return 1;
    }
    default: return Context::do_insert(spec, e);
  }
}

void register_job_allocators() {
  context_factory().add_context_allocator(MV_JobType, &Job::createNew);
  context_factory().add_context_allocator(MV_StepType, &Step::createNew);
}
