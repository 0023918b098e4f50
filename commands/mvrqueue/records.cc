// The job record trees: plain heap copies of what the listings print of a
// job, its steps and their machines, and the release of those copies.
//
// The records are filled from the job model the query interface returns.
// Values the model does not carry (step variables, nodes and tasks) stay
// cleared, so their listing cells are empty.
#include <cstdlib>
#include <cstring>

#include "commands/mvrqueue/mvrqueue.h"
#include "lib/config/mv_machine.h"
#include "lib/job/job.h"
#include "lib/job/step.h"
#include "lib/util/dprintf.h"
#include "lib/util/vector.h"

namespace mvrqueue {

namespace {

// The number after the last "." of an identifier text, or 0 when that part
// is not a decimal number.
int trailingNumber(const string& id) {
  const char* s = id.c_str();
  if (s == nullptr) return 0;
  const char* dot = strrchr(s, '.');
  const char* digits = dot != nullptr ? dot + 1 : s;
  if (*digits == '\0') return 0;
  long v = 0;
  for (const char* p = digits; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return 0;
    v = v * 10 + (*p - '0');
    if (v > 0x7fffffff) return 0;
  }
  return static_cast<int>(v);
}

// The text before the last "." of an identifier; the whole text without one.
char* hostPartOf(const string& id) {
  const char* s = id.c_str();
  if (s == nullptr) return nullptr;
  const char* dot = strrchr(s, '.');
  if (dot == nullptr) return mvq_strdup(s);
  size_t n = static_cast<size_t>(dot - s);
  char* out = static_cast<char*>(mvq_calloc(n + 1, 1));
  memcpy(out, s, n);
  return out;
}

void freeText(char*& p) {
  free(p);
  p = nullptr;
}

void freeCpuArray(MVQ_TASK_CPU**& cpus, int count) {
  if (cpus == nullptr) return;
  for (int i = 0; i < count; i++) {
    Free_MVQ_TASK_CPU(cpus[i]);
    free(cpus[i]);
    cpus[i] = nullptr;
  }
  free(cpus);
  cpus = nullptr;
}

void freeMachArray(MVQ_MACH**& machs, int count) {
  if (machs == nullptr) return;
  for (int i = 0; i < count; i++) {
    Free_MVQ_MACH(machs[i]);
    free(machs[i]);
    machs[i] = nullptr;
  }
  free(machs);
  machs = nullptr;
}

}  // namespace

void* mvq_calloc(size_t n, size_t size) {
  void* p = calloc(n == 0 ? 1 : n, size == 0 ? 1 : size);
  if (p == nullptr) OutOfMemory();
  return p;
}

char* mvq_strdup(const char* text) {
  if (text == nullptr) return nullptr;
  char* p = strdup(text);
  if (p == nullptr) OutOfMemory();
  return p;
}

// ------------------------------------------------------------ builders

MVQ_JOB* Create_MVQ_JOB(Job* job, int medium) {
  if (job == nullptr) return nullptr;
  MVQ_JOB* rec = static_cast<MVQ_JOB*>(mvq_calloc(1, sizeof(MVQ_JOB)));
  rec->job_obj = job;
  job->get_ref("MVQ_JOB* Create_MVQ_JOB(Job*, int)");
  rec->version = 10;
  rec->number = trailingNumber(job->id());
  rec->name = mvq_strdup(job->name().c_str());
  rec->schedd_host = mvq_strdup(job->jobManager().c_str());
  rec->submit_host = mvq_strdup(job->submitHost().c_str());
  rec->q_date = job->queueDate();
  rec->uname = mvq_strdup(job->owner().c_str());
  rec->uid = job->uid();
  rec->gname = mvq_strdup(job->unixGroup().c_str());
  rec->gid = job->gid();
  rec->dce_principal = nullptr;

  rec->step_count = job->stepList().size();
  if (rec->step_count <= 0) {
    rec->step_count = 0;
    rec->step = nullptr;
    rec->job_type = MVQJ_SERIAL;
  } else {
    rec->step = static_cast<MVQ_STEP**>(mvq_calloc(rec->step_count + 1, sizeof(MVQ_STEP*)));
    StepList::cursor_t c = nullptr;
    int i = 0;
    for (Step* s = job->getFirstJobStep(c); s != nullptr && i < rec->step_count; s = job->getNextJobStep(c), i++) {
      rec->step[i] = Create_MVQ_STEP(s, rec, medium);
      if (rec->step[i] == nullptr && Cmd_Debug) {
        dprintfx(D_ALWAYS, "Warning: Cannot process step number %d of Job %s\n", i, rec->name ? rec->name : "");
      }
    }
    rec->job_type = MVQJ_SERIAL;
    for (int k = 0; k < rec->step_count; k++) {
      MVQ_STEP* st = rec->step[k];
      if (st == nullptr) continue;
      if (st->step_mode == PARALLEL) {
        rec->job_type = MVQJ_PARALLEL;
        break;
      }
      if (st->step_mode == PVM) {
        rec->job_type = MVQJ_PVM;
        break;
      }
    }
  }
  return rec;
}

MVQ_STEP* Create_MVQ_STEP(Step* step, MVQ_JOB* job, int medium) {
  if (step == nullptr) return nullptr;
  MVQ_STEP* rec = static_cast<MVQ_STEP*>(mvq_calloc(1, sizeof(MVQ_STEP)));
  rec->step_obj = step;
  step->get_ref("MVQ_STEP* Create_MVQ_STEP(Step*, MVQ_JOB*, int)");

  rec->id.cluster = job != nullptr ? job->number : 0;
  rec->id.proc = trailingNumber(step->id());
  if (job != nullptr && job->job_obj != nullptr) rec->id.from_host = hostPartOf(job->job_obj->id());
  rec->name = mvq_strdup(step->name().c_str());
  switch (step->mode()) {
    case Step::MODE_PARALLEL: rec->step_mode = PARALLEL; break;
    case Step::MODE_PVM: rec->step_mode = PVM; break;
    default: rec->step_mode = SERIAL; break;
  }
  rec->step_type = step->kind() == Step::KIND_INTERACTIVE ? 1 : 0;
  rec->dispatch_time = step->dispatchTime();
  rec->start_count = step->startCount();
  rec->jobclass = mvq_strdup(step->stepClass().c_str());
  rec->group_name = mvq_strdup(step->group().c_str());
  rec->account = mvq_strdup(step->account().c_str());
  rec->comment = mvq_strdup(step->comment().c_str());
  rec->eligible_time = step->eligibilityTime();
  rec->completion_date = step->completionDate();
  rec->completion_code = step->completionCode();
  rec->status = static_cast<int>(step->state());

  UiList<MvMachine>::cursor_t mc = nullptr;
  // A step decoded from the query names its machines only; bind the names
  // to the command's machine table once.
  if (step->getFirstMachine(mc) == nullptr && step->assignmentCount() > 0) step->refreshMachineList();
  mc = nullptr;
  int machines = 0;
  for (MvMachine* m = step->getFirstMachine(mc); m != nullptr; m = step->getNextMachine(mc)) machines++;
  rec->machine_count = machines;
  if (!medium && machines >= 1) {
    rec->machine = static_cast<MVQ_MACH**>(mvq_calloc(machines + 1, sizeof(MVQ_MACH*)));
    mc = nullptr;
    int i = 0;
    for (MvMachine* m = step->getFirstMachine(mc); m != nullptr && i < machines; m = step->getNextMachine(mc)) {
      rec->machine[i++] = Create_MVQ_MACH(m, nullptr, nullptr);
    }
  }

  rec->sharing = SHARED;
  // The other fields of the step variables (blocking, limits, files,
  // checkpoint settings, ...) stay cleared: the model's steps carry no
  // step variables. The checkpoint/restart job identifier has no text to
  // convert.
  rec->velkor_jobID = -1;
  rec->switch_table = Create_MVQ_SWITCH(step);
  // The model records no preemption identifier: psid and the preemption
  // log stay null, which every reader takes as the empty text.

  // Flags, built from the values above in the fixed order.
  int flags = rec->step_type == 0 ? MVQS_BATCH : MVQS_INTERACTIVE;
  if (rec->step_mode == PARALLEL) flags |= MVQS_PARALLEL;
  else if (rec->step_mode == PVM) flags |= MVQS_PVM;
  else if (rec->step_mode == SERIAL) flags |= MVQS_SERIAL;
  const int step_flags = step->flags();
  if (step_flags & Step::FLAG_USER_HOLD) flags |= MVQS_USER_HOLD;
  if (step_flags & (Step::FLAG_MOVE_JOB_HOLD | Step::FLAG_SYSTEM_HOLD | Step::FLAG_MODIFY_HOLD))
    flags |= MVQS_SYSTEM_HOLD;
  if (step_flags & Step::FLAG_MOVE_JOB_HOLD) flags |= MVQS_MOVE_JOB_HOLD;
  if (rec->checkpoint == CHECKPOINT_YES) flags |= MVQS_CHECKPOINT_YES;
  else if (rec->checkpoint == CHECKPOINT_INTERVAL) flags |= MVQS_CHECKPOINT_INTERVAL;
  else if (rec->checkpoint == CHECKPOINT_NO) flags |= MVQS_CHECKPOINT_NO;
  flags |= rec->restart == 0 ? MVQS_NO_RESTART : MVQS_RESTART;
  switch (rec->sharing) {
    case SHARED: flags |= MVQS_SHARED; break;
    case SHARED_STEP: flags |= MVQS_SHARED_STEP; break;
    case NOT_SHARED_STEP: flags |= MVQS_NOT_SHARED_STEP; break;
    case NOT_SHARED: flags |= MVQS_NOT_SHARED; break;
    case SLICE_NOT_SHARED: flags |= MVQS_SLICE_NOT_SHARED; break;
    default: break;
  }
  rec->flags = flags;
  rec->p_job = job;
  return rec;
}

MVQ_MACH* Create_MVQ_MACH(MvMachine* machine, Step* step, void* /*node*/) {
  if (machine == nullptr) return nullptr;
  MVQ_MACH* rec = static_cast<MVQ_MACH*>(mvq_calloc(1, sizeof(MVQ_MACH)));
  rec->name = mvq_strdup(machine->getName().c_str());
  // The model keeps no per-machine status of a step: every machine of a
  // step reads as idle on it.
  if (step != nullptr) rec->status = mvq_strdup("IDLE");
  return rec;
}

MVQ_TASK_CPU* Create_MVQ_TASK_CPU(const char* usage_text) {
  if (usage_text == nullptr) return nullptr;
  MVQ_TASK_CPU* rec = static_cast<MVQ_TASK_CPU*>(mvq_calloc(1, sizeof(MVQ_TASK_CPU)));
  rec->cpu_usage_string = mvq_strdup(usage_text);
  return rec;
}

MVQ_SWITCH* Create_MVQ_SWITCH(Step*) { return nullptr; }

// ------------------------------------------------------------- release

void Free_MVQ_TASK_CPU(MVQ_TASK_CPU* cpu) {
  if (cpu == nullptr) return;
  freeText(cpu->cpu_usage_string);
}

void Free_MVQ_MACH(MVQ_MACH* mach) {
  if (mach == nullptr) return;
  freeText(mach->name);
  freeText(mach->virtual_addr);
  freeText(mach->status);
  freeCpuArray(mach->task_cpu, mach->task_cpu_count);
}

void Free_MVQ_ADAPTER_REQ(MVQ_ADAPTER_REQ* req) {
  if (req == nullptr) return;
  freeText(req->name);
  freeText(req->comm);
}

void Free_MVQ_USAGE(MVQ_USAGE* usage) {
  if (usage == nullptr) return;
  freeText(usage->running_host);
}

void Free_MVQ_SWITCH(MVQ_SWITCH*) {}

void Free_MVQ_TASK_INST(MVQ_TASK_INST* inst) {
  if (inst == nullptr) return;
  freeText(inst->state_name);
  if (inst->machine != nullptr) {
    Free_MVQ_MACH(inst->machine);
    free(inst->machine);
    inst->machine = nullptr;
  }
  freeCpuArray(inst->task_cpu, inst->task_cpu_count);
}

void Free_MVQ_TASK(MVQ_TASK* task) {
  if (task == nullptr) return;
  freeText(task->name);
  freeText(task->executable);
  freeText(task->exec_args);
  freeText(task->exec_base);
  freeText(task->exec_path);
  freeText(task->consumable_res_req);
  if (task->task_inst != nullptr) {
    for (int i = 0; i < task->task_inst_count; i++) {
      Free_MVQ_TASK_INST(task->task_inst[i]);
      free(task->task_inst[i]);
      task->task_inst[i] = nullptr;
    }
    free(task->task_inst);
    task->task_inst = nullptr;
  }
}

void Free_MVQ_NODE(MVQ_NODE* node) {
  if (node == nullptr) return;
  freeText(node->name);
  freeText(node->requirements);
  freeText(node->preferences);
  freeText(node->consumable_res_req);
  freeMachArray(node->machine, node->machine_count);
  if (node->task != nullptr) {
    for (int i = 0; i < node->task_count; i++) {
      Free_MVQ_TASK(node->task[i]);
      free(node->task[i]);
      node->task[i] = nullptr;
    }
    free(node->task);
    node->task = nullptr;
  }
}

void Free_MVQ_STEP(MVQ_STEP* s) {
  if (s == nullptr) return;
  freeText(s->id.from_host);
  char** texts[] = {&s->name,        &s->tracker,       &s->tracker_args,   &s->umask,
                    &s->dependency,  &s->dstgDependency, &s->task_geometry, &s->account,
                    &s->blocking,    &s->jobclass,      &s->comment,        &s->err,
                    &s->in,          &s->out,           &s->iwd,            &s->parallel_path,
                    &s->shell,       &s->group_name,    &s->notify_user,    &s->env,
                    &s->ckpt_dir,    &s->ckpt_file,     &s->ckpt_execute_dir, &s->rset,
                    &s->mcm_affinity_options, &s->task_affinity, &s->recurring, &s->soft,
                    &s->cluster_option, &s->topology_group, &s->topology_require, &s->power_policy_tag};
  for (char** t : texts) freeText(*t);
  freeMachArray(s->machine, s->machine_count);
  if (s->adapter_req != nullptr) {
    for (int i = 0; i < s->adapter_req_count; i++) {
      Free_MVQ_ADAPTER_REQ(s->adapter_req[i]);
      free(s->adapter_req[i]);
      s->adapter_req[i] = nullptr;
    }
    free(s->adapter_req);
    s->adapter_req = nullptr;
  }
  free(s->limits);
  s->limits = nullptr;
  if (s->usage != nullptr) {
    Free_MVQ_USAGE(s->usage);
    free(s->usage);
    s->usage = nullptr;
  }
  if (s->switch_table != nullptr) {
    Free_MVQ_SWITCH(s->switch_table);
    free(s->switch_table);
    s->switch_table = nullptr;
  }
  if (s->node != nullptr) {
    for (int i = 0; i < s->node_count; i++) {
      Free_MVQ_NODE(s->node[i]);
      free(s->node[i]);
      s->node[i] = nullptr;
    }
    free(s->node);
    s->node = nullptr;
  }
  delete s->psid;
  s->psid = nullptr;
  delete s->preemptionlog;
  s->preemptionlog = nullptr;
  if (s->step_obj != nullptr) {
    s->step_obj->rel_ref("void Free_MVQ_STEP(MVQ_STEP*)");
    s->step_obj = nullptr;
  }
}

void Free_MVQ_JOB(MVQ_JOB* j) {
  if (j == nullptr) return;
  freeText(j->name);
  freeText(j->schedd_host);
  freeText(j->submit_host);
  freeText(j->uname);
  freeText(j->gname);
  freeText(j->dce_principal);
  freeText(j->scheduler_id);
  if (j->step != nullptr) {
    for (int i = 0; i < j->step_count; i++) {
      Free_MVQ_STEP(j->step[i]);
      free(j->step[i]);
      j->step[i] = nullptr;
    }
    free(j->step);
    j->step = nullptr;
  }
  if (j->job_obj != nullptr) {
    j->job_obj->rel_ref("void Free_MVQ_JOB(MVQ_JOB*)");
    j->job_obj = nullptr;
  }
}

// ------------------------------------------------------- small helpers

char* VectorStringToChar3(Vector<string>* v) {
  if (v == nullptr) return nullptr;
  string joined;
  for (int i = 0; i < v->size(); i++) {
    if (i > 0) joined += " ";
    joined += (*v)[i];
  }
  return mvq_strdup(joined.c_str() != nullptr ? joined.c_str() : "");
}

int size_of_list(void** list) {
  int n = 0;
  if (list == nullptr) return 0;
  while (list[n] != nullptr) n++;
  return n;
}

char** create_new_list(const char* text) {
  if (text == nullptr) return nullptr;
  char** list = static_cast<char**>(mvq_calloc(2, sizeof(char*)));
  list[0] = mvq_strdup(text);
  return list;
}

void add_string_to_list(char*** list, const char* text) {
  if (list == nullptr || *list == nullptr || text == nullptr) return;
  int n = size_of_list(reinterpret_cast<void**>(*list));
  for (int i = 0; i < n; i++) {
    if (strcmpx((*list)[i], text) == 0) return;
  }
  char** grown = static_cast<char**>(realloc(*list, (n + 2) * sizeof(char*)));
  if (grown == nullptr) OutOfMemory();
  grown[n] = mvq_strdup(text);
  grown[n + 1] = nullptr;
  *list = grown;
}

}  // namespace mvrqueue
