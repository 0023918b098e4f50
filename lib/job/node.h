// A node of a step: one group of machines the step asks for, with its
// instance counts, its requirement and preference expressions, its
// consumable requirements, its tasks, and the machines it was given, each
// with the CPUs the node's tasks use there. Travels as a context of kind
// MV_NodeType inside its step (doc/job-model.md). Not thread-safe: the
// step's lock guards it.
#ifndef MORV_LIB_JOB_NODE_H
#define MORV_LIB_JOB_NODE_H

#include "lib/job/cpu_usage.h"
#include "lib/job/job_fields.h"
#include "lib/job/resource_req.h"
#include "lib/job/task.h"

#define MV_NODE_ITEM(name, value) constexpr MV_Specification name = static_cast<MV_Specification>(value)
MV_NODE_ITEM(MV_VarNodeName, 172001);
MV_NODE_ITEM(MV_VarNodeMinInstances, 172002);
MV_NODE_ITEM(MV_VarNodeMaxInstances, 172003);
MV_NODE_ITEM(MV_VarNodeRequirements, 172004);
MV_NODE_ITEM(MV_VarNodePreferences, 172005);
MV_NODE_ITEM(MV_VarNodeInitiatorCount, 172006);
MV_NODE_ITEM(MV_VarNodeResourceReq, 172007);
MV_NODE_ITEM(MV_VarNodeTask, 172008);
MV_NODE_ITEM(MV_VarNodeMachineUsage, 172009);
MV_NODE_ITEM(MV_VarNodeMachineName, 178001);
MV_NODE_ITEM(MV_VarNodeMachineVirtualAddr, 178002);
MV_NODE_ITEM(MV_VarNodeMachineCpus, 178003);
#undef MV_NODE_ITEM

// What a node's tasks use on one of its machines: the machine's name, its
// virtual address (checkpoint/restart jobs), and one CPU usage per task
// instance there, in order.
class NodeMachineUsage : public Context {
 public:
  NodeMachineUsage() {}
  explicit NodeMachineUsage(const string& machine) : machine_name(machine) {}
  ~NodeMachineUsage() override;

  MV_Type sub_type() const override { return MV_NodeMachineUsageType; }
  const char* type_name() const override { return "NodeMachineUsage"; }
  static Context* createNew() { return new NodeMachineUsage(); }

  const string& machineName() const { return machine_name; }
  void machineName(const string& v) { machine_name = v; }
  const string& virtualAddress() const { return virtual_addr; }
  void virtualAddress(const string& v) { virtual_addr = v; }
  int cpuUsageCount() const { return static_cast<int>(cpus.size()); }
  CpuUsage* cpuUsage(int i) const { return i >= 0 && i < cpuUsageCount() ? cpus[i] : nullptr; }
  // Appends a usage with these CPUs (taking a reference).
  void addCpuUsage(CpuUsage* u);

  template <class V>
  void visitFields(V& v) {
    v(MV_VarNodeMachineName, machine_name);
    v(MV_VarNodeMachineVirtualAddr, virtual_addr);
  }
  int encode(MvStream& s) override;
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;

 private:
  string machine_name;
  string virtual_addr;
  std::vector<CpuUsage*> cpus;  // one reference each
};

class Node : public Context {
 public:
  Node() {}

  MV_Type sub_type() const override { return MV_NodeType; }
  const char* type_name() const override { return "Node"; }
  static Context* createNew() { return new Node(); }

  const string& name() const { return node_name; }
  void name(const string& v) { node_name = v; }
  int minInstances() const { return min_instances; }
  void minInstances(int v) { min_instances = v; }
  int maxInstances() const { return max_instances; }
  void maxInstances(int v) { max_instances = v; }
  const string& requirements() const { return node_requirements; }
  void requirements(const string& v) { node_requirements = v; }
  const string& preferences() const { return node_preferences; }
  void preferences(const string& v) { node_preferences = v; }
  // How many task initiators the node asks for ('which' is kept for the
  // callers that count by kind; every kind counts alike here).
  int initiatorCount(int which = 0) const {
    (void)which;
    return initiator_count;
  }
  void setInitiatorCount(int v) { initiator_count = v; }

  MvResourceReq* getFirstResourceReq(int& c) const { return reqs.first(c); }
  MvResourceReq* getNextResourceReq(int& c) const { return reqs.next(c); }
  ResourceReqList& resourceReqs() { return reqs; }
  Task* getFirstTask(int& c) const { return tasks.first(c); }
  Task* getNextTask(int& c) const { return tasks.next(c); }
  RecordList<Task>& taskList() { return tasks; }
  // The machines of the node, in order, each with its usage.
  NodeMachineUsage* getFirstMachineUsage(int& c) const { return machines.first(c); }
  NodeMachineUsage* getNextMachineUsage(int& c) const { return machines.next(c); }
  RecordList<NodeMachineUsage>& machineUsages() { return machines; }
  // Its tasks, their instances and its machines, counted together.
  int placementCount() const;
  // The usage entry of the machine named 'machine' (Machine::nameCompare), or null.
  NodeMachineUsage* machineUsage(const string& machine) const;

  template <class V>
  void visitFields(V& v) {
    v(MV_VarNodeName, node_name);
    v(MV_VarNodeMinInstances, min_instances);
    v(MV_VarNodeMaxInstances, max_instances);
    v(MV_VarNodeRequirements, node_requirements);
    v(MV_VarNodePreferences, node_preferences);
    v(MV_VarNodeInitiatorCount, initiator_count);
  }
  int encode(MvStream& s) override;
  Element* fetch(MV_Specification spec) override { return job_fields::fetchField(*this, spec); }
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;

 private:
  string node_name;
  int min_instances = 1;
  int max_instances = 1;
  string node_requirements;
  string node_preferences;
  int initiator_count = 0;
  ResourceReqList reqs;
  RecordList<Task> tasks;
  RecordList<NodeMachineUsage> machines;
  int decoded_instances = 0;  // task instances taken by do_insert so far
};

#endif  // MORV_LIB_JOB_NODE_H
