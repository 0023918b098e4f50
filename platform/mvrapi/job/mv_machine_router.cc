// The machine set of the machine events.
#include "lib/config/mv_machine_router.h"

#include "lib/config/mv_machine.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"

namespace {
const char kRouterLabel[] = "MachineRouter";
}

void MachineRouter::addHost(MvMachine* m) {
  if (m == nullptr) return;
  m->get_ref(kRouterLabel);
  machines.insert(m);
}

void MachineRouter::clear() {
  for (int i = 0; i < machines.size(); ++i) machines[i]->rel_ref(kRouterLabel);
  machines.clear();
}

int MachineRouter::route(MvStream& s) {
  if (s.isEncoding()) {
    // Each machine's route filter decides first, so that the count is that
    // of the machines written.
    // The locks' trace names are made only while locks are traced (every
    // machine event routes its machines here).
    Vector<MvMachine*> routed;
    for (int i = 0; i < machines.size(); ++i) {
      MvMachine* m = machines[i];
      string ln;
      const char* lock = m->lockTraceName(ln);
      MV_READ_LOCK(m->machineLock(), lock);
      int keep = m->enableRoute();
      MV_RELEASE_LOCK(m->machineLock(), lock);
      if (keep) routed.insert(m);
    }
    int n = routed.size();
    if (!s.route(n)) return 0;
    for (int i = 0; i < n; ++i) {
      MvMachine* m = routed[i];
      string ln;
      const char* lock = m->lockTraceName(ln);
      MV_READ_LOCK(m->machineLock(), lock);
      Element* e = m;
      int rc = s.route(e);
      MV_RELEASE_LOCK(m->machineLock(), lock);
      if (!rc) return 0;
    }
    return 1;
  }
  int n = 0;
  if (!s.route(n)) return 0;
  if (n < 0 || n > MAX_MACHINES) {
    dprintfx(D_ALWAYS, "%s: a set of %d machines refused.\n", __PRETTY_FUNCTION__, n);
    return 0;
  }
  for (int i = 0; i < n; ++i) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    MvMachine* m = dynamic_cast<MvMachine*>(e);
    if (m == nullptr) {
      if (e != nullptr) Element::discard(e);
      dprintfx(D_ALWAYS, "%s: an object of a machine set is not a machine.\n", __PRETTY_FUNCTION__);
      return 0;
    }
    addHost(m);
  }
  return 1;
}
