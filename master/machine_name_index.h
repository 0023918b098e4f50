// Machines by name for the failover's lookups: a fan-out looks up every
// machine of the cluster, so a walk of the peer table per lookup made it
// quadratic. Answers as a walk comparing with Machine::nameCompare would:
// letter case is ignored and a short name matches its domain-qualified
// form; an exact spelling is preferred, then an equal name, then a short or
// qualified form, each the first in the order the machines were added.
// Not thread-safe: the owner guards it.
#ifndef MORV_MASTER_MACHINE_NAME_INDEX_H
#define MORV_MASTER_MACHINE_NAME_INDEX_H

#include <string>
#include <unordered_map>

#include "lib/util/mvstring.h"

class Machine;

class MachineNameIndex {
 public:
  void clear();
  // Adds 'm' under 'name' (its machine name); an earlier machine of the
  // same key keeps it.
  void add(const string& name, Machine* m);
  // The machine 'name' names, or null.
  Machine* find(const string& name) const;
  bool empty() const { return exact_.empty(); }

 private:
  std::unordered_map<std::string, Machine*> exact_;      // as spelt
  std::unordered_map<std::string, Machine*> lower_;      // lower-cased name
  std::unordered_map<std::string, Machine*> by_short_;   // qualified names by their lower-cased first label
};

#endif  // MORV_MASTER_MACHINE_NAME_INDEX_H
