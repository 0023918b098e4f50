// The tasks of a node of a step and their instances. A task describes one
// kind of process of the step (the master task of a parallel step, or the
// others) with its executable and its consumable requirements; each task
// instance is one such process on one machine, with the CPUs it uses.
// Both travel as contexts inside their node (doc/job-model.md). Not
// thread-safe: the step's lock guards them.
#ifndef MORV_LIB_JOB_TASK_H
#define MORV_LIB_JOB_TASK_H

#include <cstdint>

#include "lib/job/cpu_usage.h"
#include "lib/job/job_fields.h"
#include "lib/job/resource_req.h"

class Node;

#define MV_TASK_ITEM(name, value) constexpr MV_Specification name = static_cast<MV_Specification>(value)
MV_TASK_ITEM(MV_VarTaskName, 173001);
MV_TASK_ITEM(MV_VarTaskParallelType, 173002);
MV_TASK_ITEM(MV_VarTaskExecutable, 173003);
MV_TASK_ITEM(MV_VarTaskExecArgs, 173004);
MV_TASK_ITEM(MV_VarTaskExecBase, 173005);
MV_TASK_ITEM(MV_VarTaskExecPath, 173006);
MV_TASK_ITEM(MV_VarTaskExecSize, 173007);
MV_TASK_ITEM(MV_VarTaskResourceReq, 173008);
MV_TASK_ITEM(MV_VarTaskInstance, 173009);
MV_TASK_ITEM(MV_VarTaskInstanceId, 174001);
MV_TASK_ITEM(MV_VarTaskInstanceState, 174002);
MV_TASK_ITEM(MV_VarTaskInstanceMachine, 174003);
MV_TASK_ITEM(MV_VarTaskInstanceCpus, 174004);
#undef MV_TASK_ITEM

// The CPU list text of a CpuUsage ("0-3+8") read back into 'usage'. 0 for a
// malformed text or one naming more than MV_MAX_CPU_USAGES CPUs or a CPU
// number above 1,048,575.
int parse_cpu_list(const string& text, CpuUsage& usage);

// One process of a task on one machine.
class TaskInstance : public Context {
 public:
  TaskInstance();
  ~TaskInstance() override;

  MV_Type sub_type() const override { return MV_TaskInstanceType; }
  const char* type_name() const override { return "TaskInstance"; }
  static Context* createNew() { return new TaskInstance(); }

  // The instance number within the step.
  int id() const { return instance_id; }
  void id(int v) { instance_id = v; }
  // The state of the process ("Running", "Pending", ...).
  const string& stateName() const { return state_name; }
  void stateName(const string& v) { state_name = v; }
  // The machine it runs on (empty when not yet placed).
  const string& machineName() const { return machine_name; }
  void machineName(const string& v) { machine_name = v; }
  // The CPUs it uses there (owned, never null).
  CpuUsage& cpuUsage() { return *cpus; }

  template <class V>
  void visitFields(V& v) {
    v(MV_VarTaskInstanceId, instance_id);
    v(MV_VarTaskInstanceState, state_name);
    v(MV_VarTaskInstanceMachine, machine_name);
  }
  int encode(MvStream& s) override;
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;

 private:
  int instance_id = 0;
  string state_name;
  string machine_name;
  CpuUsage* cpus;  // one reference of ours
};

class Task : public Context {
 public:
  // What the task is to its step.
  enum parallel_type { TASK_OTHER = 0, TASK_MASTER = 1 };

  // What the task runs.
  struct TaskVars {
    string executable;
    string exec_args;
    string exec_base;  // the executable's base name
    string exec_path;  // its directory
    int64_t exec_size = 0;
  };

  Task() {}

  MV_Type sub_type() const override { return MV_TaskType; }
  const char* type_name() const override { return "Task"; }
  static Context* createNew() { return new Task(); }

  const string& name() const { return task_name; }
  void name(const string& v) { task_name = v; }
  int parallelType() const { return ptype; }
  void parallelType(int v) { ptype = v; }
  TaskVars& taskVars() { return vars; }
  const TaskVars& taskVars() const { return vars; }

  // The task's consumable requirements, in list order; null at the end.
  MvResourceReq* getFirstResourceReq(int& c) const { return reqs.first(c); }
  MvResourceReq* getNextResourceReq(int& c) const { return reqs.next(c); }
  ResourceReqList& resourceReqs() { return reqs; }
  // The instances, in list order; null at the end.
  TaskInstance* getFirstTaskInstance(int& c) const { return instances.first(c); }
  TaskInstance* getNextTaskInstance(int& c) const { return instances.next(c); }
  RecordList<TaskInstance>& taskInstances() { return instances; }

  template <class V>
  void visitFields(V& v) {
    v(MV_VarTaskName, task_name);
    v(MV_VarTaskParallelType, ptype);
    v(MV_VarTaskExecutable, vars.executable);
    v(MV_VarTaskExecArgs, vars.exec_args);
    v(MV_VarTaskExecBase, vars.exec_base);
    v(MV_VarTaskExecPath, vars.exec_path);
    v(MV_VarTaskExecSize, vars.exec_size);
  }
  int encode(MvStream& s) override;
  Element* fetch(MV_Specification spec) override { return job_fields::fetchField(*this, spec); }
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;

 private:
  string task_name;
  int ptype = TASK_OTHER;
  TaskVars vars;
  ResourceReqList reqs;
  RecordList<TaskInstance> instances;
};

#endif  // MORV_LIB_JOB_TASK_H
