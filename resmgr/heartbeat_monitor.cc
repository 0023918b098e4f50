// Machine heartbeat monitoring: a periodic pass over the machines of the
// configuration that takes down the schedds (and, in a cluster without
// regions, the startds) and the region managers that have not reported for
// longer than the machine update interval.

#include "resmgr/heartbeat_monitor.h"

#include <vector>

#include "lib/config/mv_adapter.h"
#include "lib/config/mv_cluster.h"
#include "lib/config/mv_region.h"
#include "lib/job/rm_event.h"
#include "lib/util/dprintf.h"
#include "resmgr/resmgr_daemon.h"

// The interval is set to 0 before the wait. Waiting until the monitor is inactive keeps the object
// alive while an action still uses it and its owner.
MonitorMachines::~MonitorMachines() {
  update_interval(0);
  wait_till_inactive();
}

// The interval is divided by 1000 because the pass compares it with times in seconds: 300000
// becomes 300.
void MonitorMachines::IntervalAction() {
  owner.check_orphan();
  owner.monitor_machines(interval() / 1000);
}

namespace {

const char* const kMonitorFunction = "void ResMgrDaemon::monitor_machines(int)";

// Marks one adapter region-down when it has an address of the family. An
// aggregate's members are its interfaces: each member is marked as well.
void markRegionDown(MvAdapter* a, SocketFamily family) {
  if (a == nullptr) return;
  // Members are handled before the aggregate's own address is tested, so they are marked even when
  // the aggregate itself has no address of this family.
  if (MvAggregateAdapter* agg = dynamic_cast<MvAggregateAdapter*>(a)) {
    int cursor = 0;
    for (MvAdapter* member = agg->getFirstManagedAdapter(cursor); member != nullptr;
         member = agg->getNextManagedAdapter(cursor))
      markRegionDown(member, family);
  }
  if (a->interfaceAddress(family).length() == 0) return;
  // An adapter already marked is left alone, so its connection status is evaluated only on a
  // change.
  if (a->adapterHeartbeatStatusValue() == HB_REGION_DOWN) return;
  a->setAdapterHeartbeatStatusValue(HB_REGION_DOWN);
  a->evaluateAdapterConnectionStatus();
}

// A missing region and a region with an empty manager name both give an empty text; 'found' tells
// them apart.
string activeRegionManagerOf(MvCluster* cluster, const string& region_name, bool* found) {
  string active;
  MvRegion* r = cluster->getRegion(region_name);
  *found = r != nullptr;
  if (r != nullptr) r->get_activeRegMgr(active);
  return active;
}

}  // namespace

// Works in stages: collect silent machines under read locks, take them down under the queue lock
// and write locks, then mark the adapters of machines whose region has no active manager and queue
// an event for each. The configuration lock is held throughout, and the machine references are
// given back at the end.
void ResMgrDaemon::monitor_machines(int interval) {
  const long now = static_cast<long>(monitor_clock());
  dprintfx(D_DAEMON, "Entering Monitor Machines interval - %d secs \n", interval);

  // The cluster object and its regions stay while the configuration lock
  // is held for read; a reconfiguration waits for the pass.
  MvNetProcess::lockConfigRead(kMonitorFunction);
  MvCluster* cluster = MvConfig::this_cluster;
  if (cluster == nullptr) {
    dprintfx(D_ALWAYS, "Fatal Error: %s(%d): the cluster region_list MUST NOT be NULL.\n", kMonitorFunction,
             __LINE__);
    dprintfx(D_DAEMON, "Leaving Monitor Machines\n");
    // The machine list has not been filled yet, so this early return has only the configuration
    // lock to release.
    MvNetProcess::unlockConfig(kMonitorFunction);
    return;
  }
  const bool regions = cluster->regionCount() > 0;
  const SocketFamily family = cluster->internalDaemonSocketFamily();

  // Candidates, chosen under read locks; each is tested again under its
  // write lock below, so a report that arrives meanwhile saves it.
  UiList<MvMachine> machines;
  // The machines listed here are released by rel_ref at the end, so a return added in between
  // would have to release them as well.
  MvMachine::machine_list(machines, kMonitorFunction);
  std::vector<ResMgrMachine*> down;
  std::vector<ResMgrMachine*> regmgrs;
  MV_READ_LOCK(MvMachine::MachineSync, "MachineSync");
  for (MvMachine* mm = walkStart(machines); mm != nullptr; mm = machines.next()) {
    ResMgrMachine* m = dynamic_cast<ResMgrMachine*>(mm);
    if (m == nullptr || !m->isCurrent()) continue;
    string lock_name = m->lockName();
    MV_READ_GUARD(m->machineLock(), lock_name.c_str());
    // The limit is exclusive: with an interval of 300, a machine silent for 300 seconds still
    // passes and one silent for 301 is a candidate.
    long silent = now - m->get_time_stamp();
    dprintfx(D_DAEMON, "DEBUG resd_machine %s current time - time_stamp %d, update %d \n", m->name.c_str(),
             static_cast<int>(silent), interval);
    // With regions configured, a silent startd alone does not make a machine a candidate; only a
    // connected schedd does.
    bool watched = (m->resd_state & RESD_CONNECTED) || (!regions && (m->resd_state & RESD_STARTD_UP));
    if (watched && silent > interval) down.push_back(m);
    // Region managers have a time stamp of their own, so a machine can be listed here while its
    // schedd still reports, or be in both lists.
    if (regions && (m->resd_state & RESD_REGION_MANAGER) && now - m->get_regmgr_time_stamp() > interval) {
      regmgrs.push_back(m);
    }
  }
  MV_RELEASE_LOCK(MvMachine::MachineSync, "MachineSync");

  int regmgrs_down = 0;
  bool startd_went_down = false;
  if (!down.empty() || !regmgrs.empty()) {
    // Taken only when there are candidates, and before any machine write lock; keep that order
    // when adding steps.
    lockQueues("monitor_machines");
    for (ResMgrMachine* m : down) {
      // The power state is read under the machine lock by its accessor.
      PowerStates p = m->PowerFlags();
      string lock_name = m->lockName();
      MV_WRITE_GUARD(m->machineLock(), lock_name.c_str());
      // The time stamp is read again because the read lock was released after the first look. The
      // schedd and the startd are tested separately, as one machine may run both.
      if ((m->resd_state & RESD_CONNECTED) && now - m->get_time_stamp() > interval) m->schedd_down();
      if (!regions && (m->resd_state & RESD_STARTD_UP) && now - m->get_time_stamp() > interval) {
        // In these four power states silence does not count against the startd, so its state is
        // left as it is. The schedd test above makes no such exception.
        if (p == PowerAutoS3 || p == PowerManualS3 || p == PowerStateW2S || p == PowerStateS2W) {
          dprintfx(D_DAEMON, "Energy: %s: leave %s status as STARTD_UP with power state %d.\n", kMonitorFunction,
                   m->name.c_str(), static_cast<int>(p));
        } else {
          m->startd_down();
          startd_went_down = true;
        }
      }
    }

    // Held over the whole loop, so reading a region's active manager and replacing it are one step
    // to others that take this lock.
    MV_WRITE_LOCK(region_config_lock, kMonitorFunction);
    for (ResMgrMachine* m : regmgrs) {
      dprintfx(D_DAEMON, "%s: Setting region manager on %s to DOWN\n", kMonitorFunction, m->name.c_str());
      string lock_name = m->lockName();
      MV_WRITE_LOCK(m->machineLock(), lock_name.c_str());
      // The flag is cleared before the region is looked up, so it goes even when the region is
      // unknown or has another manager. The region name is copied under the lock because it is
      // used after the release.
      m->resd_state &= ~static_cast<unsigned>(RESD_REGION_MANAGER);
      string region_name = m->get_region();
      MV_RELEASE_LOCK(m->machineLock(), lock_name.c_str());
      MvRegion* r = cluster->getRegion(region_name);
      if (r == nullptr) {
        dprintfx(D_ALWAYS, "%s: Cannot find region data for region '%s'. Ignored!\n", kMonitorFunction,
                 region_name.c_str());
        continue;
      }
      string active;
      r->get_activeRegMgr(active);
      // Only the manager the region currently names is replaced. If another machine has taken
      // over, its entry must stay, and this machine merely loses its flag.
      if (active == m->name) {
        ++regmgrs_down;
        m->this_region_manager_down();
        // The text "None" is the mark that the adapter pass below looks for.
        r->set_activeRegMgr(string("None"));
      } else {
        dprintfx(D_ALWAYS,
                 "%s: Region Manager %s is being marked down, but it is no longer expected to serve as the manager "
                 "for region %s\n",
                 kMonitorFunction, m->name.c_str(), region_name.c_str());
      }
    }
    MV_RELEASE_LOCK(region_config_lock, kMonitorFunction);
    unlockQueues("monitor_machines");

    // The flag is set before the wakeup, so the woken thread finds it.
    _need_update = 1;
    dprintfx(D_DAEMON, "need_update flag is set to %d.\n", 1);
    forward_startd_update_thread.wakeup();
  }

  // Needed only when a region lost its active manager in this pass. It then goes over all current
  // machines, not just the silent ones, because the loss concerns each machine of the region.
  if (regmgrs_down > 0) {
    std::vector<ResMgrMachine*> updated;
    MV_READ_LOCK(MvMachine::MachineSync, "MachineSync");
    for (MvMachine* mm = walkStart(machines); mm != nullptr; mm = machines.next()) {
      ResMgrMachine* m = dynamic_cast<ResMgrMachine*>(mm);
      if (m == nullptr || !m->isCurrent()) continue;
      string lock_name = m->lockName();
      // The read lock covers only the copy of the region name. It is released before the write
      // lock is taken further down, as the same lock is needed there for the change.
      MV_READ_LOCK(m->machineLock(), lock_name.c_str());
      string region_name = m->get_region();
      MV_RELEASE_LOCK(m->machineLock(), lock_name.c_str());
      bool found = false;
      string active = activeRegionManagerOf(cluster, region_name, &found);
      if (!found) {
        dprintfx(D_ALWAYS, "%s: Cannot find region data for region '%s'. Ignored!\n", kMonitorFunction,
                 region_name.c_str());
        continue;
      }
      // Machines whose region still has a manager keep their adapter states and get no event.
      if (active != "None") continue;
      MV_WRITE_LOCK(m->machineLock(), lock_name.c_str());
      int cursor = 0;
      for (MvAdapter* a = m->getFirstAdapter(cursor); a != nullptr; a = m->getNextAdapter(cursor)) {
        markRegionDown(a, family);
      }
      MV_RELEASE_LOCK(m->machineLock(), lock_name.c_str());
      updated.push_back(m);
    }
    MV_RELEASE_LOCK(MvMachine::MachineSync, "MachineSync");
    // The events are created after the machine list lock has been released; the references still
    // held keep the collected pointers valid.
    for (ResMgrMachine* m : updated) {
      dprintfx(D_DAEMON, "Send MVR_MACHINE_UPDATE_ADAPTER_EVENT for machine %s to all registered processes.\n",
               m->name.c_str());
      MachineUpdateAdapterRmEvent* event = new MachineUpdateAdapterRmEvent();
      event->machineRouter().addHost(m);
      queueRmEvent(event);
    }
  }
  // Also covers the adapter changes made after the flag was first set.
  if (regmgrs_down > 0 || startd_went_down) {
    _need_update = 1;
    dprintfx(D_DAEMON, "need_update flag is set to %d.\n", 1);
  }

  // Comes after the last use of the machine pointers and under the same label the list was taken
  // with.
  for (MvMachine* mm = walkStart(machines); mm != nullptr; mm = machines.next()) mm->rel_ref(kMonitorFunction);
  machines.destroy();
  MvNetProcess::unlockConfig(kMonitorFunction);
}
