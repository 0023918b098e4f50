// The cluster attribute of a job step: the machines that run the step,
// each paired with the step's status on that machine. The set holds one
// reference on every machine and every status; destroying the attribute
// gives them all back. Not thread-safe: the step's lock guards it.
#ifndef MORV_LIB_JOB_MV_CLUSTER_ATTRIBUTE_H
#define MORV_LIB_JOB_MV_CLUSTER_ATTRIBUTE_H

#include "lib/config/mv_machine.h"
#include "lib/sdo/context.h"
#include "lib/util/attributed_set.h"

class MvClusterAttribute : public Context {
 public:
  typedef AttributedSetX<MvMachine, Status> MachineStatusSet;

  MvClusterAttribute() {}
  // The set releases every status and machine it holds.
  ~MvClusterAttribute() override {}

  const char* type_name() const override { return "MvClusterAttribute"; }
  Element* fetch(const char* item) override { return Context::fetch(item); }
  // A new empty cluster attribute.
  static Context* createNew() { return new MvClusterAttribute(); }

  MachineStatusSet& machineSet() { return machine_set; }

  // Walk of the machines of the cluster, in the order the set holds them;
  // null ends the walk. The attribute keeps its references.
  MvMachine* getFirstMachine(MachineStatusSet::cursor_t& cursor) {
    cursor = nullptr;
    return machine_set.next(cursor);
  }
  MvMachine* getNextMachine(MachineStatusSet::cursor_t& cursor) { return machine_set.next(cursor); }
  // The status held for 'machine' (found by its host name), or null.
  Status* machineStatus(MvMachine& machine) { return machine_set.attribute(machine); }
  // How many machines the cluster sent (0 when it sent none).
  int machineCount() const { return machine_set.size(); }

 private:
  MachineStatusSet machine_set;
};

#endif  // MORV_LIB_JOB_MV_CLUSTER_ATTRIBUTE_H
