// A set of machines routed as one item: the payload of the machine events.
// Producers add machines (each held with a reference until the router is
// destroyed); on a stream it travels as a count and the machines, each a
// full machine element. A decoded router holds the machines that
// Machine::_allocFcn made for it. Not thread-safe: the event's owner uses it.
#ifndef MORV_LIB_CONFIG_MV_MACHINE_ROUTER_H
#define MORV_LIB_CONFIG_MV_MACHINE_ROUTER_H

#include "lib/util/vector.h"

class MvMachine;
class MvStream;

class MachineRouter {
 public:
  // Most machines a decoded router accepts.
  enum { MAX_MACHINES = 200000 };

  MachineRouter() {}
  MachineRouter(const MachineRouter&) = delete;
  MachineRouter& operator=(const MachineRouter&) = delete;
  ~MachineRouter() { clear(); }

  // Adds 'm' with a reference; a null machine is ignored.
  void addHost(MvMachine* m);
  // Gives every reference back.
  void clear();
  int count() const { return machines.size(); }
  MvMachine* at(int i) { return i >= 0 && i < machines.size() ? machines[i] : nullptr; }

  // Writes or reads the set. Each machine is routed under its own read
  // lock; a machine whose route filter (MvMachine::enableRoute) gives 0 is
  // left out. A decoding failure (a bad count, a kind that is not a machine)
  // fails the read with the machines read so far kept.
  int route(MvStream& s);

 private:
  Vector<MvMachine*> machines;  // referenced
};

#endif  // MORV_LIB_CONFIG_MV_MACHINE_ROUTER_H
