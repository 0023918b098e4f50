// A startd update into the machine model: the machine group instance at its
// head re-files the machine, the machine object is decoded into the
// machine, the power state is reconciled with the power management, the
// startd is marked available or down, and the configuration or update event
// goes to the registered schedulers. An update arrives directly from the
// startd (20, decoded on the machine's local queue) or inside startd
// information forwarded by a region manager (228), whose decoding calls
// verify_content on every machine it decodes.

#include <cstdlib>
#include <ctime>

#include "lib/config/mv_cluster.h"
#include "lib/config/mv_machine_group.h"
#include "lib/config/mv_region.h"
#include "lib/job/power_management.h"
#include "lib/job/rm_event.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"
#include "resmgr/collector_cmds.h"
#include "resmgr/regmgr_cmds.h"
#include "resmgr/resmgr_daemon.h"
#include "resmgr/resmgr_machine.h"
#include "resmgr/startd_info_forward.h"

namespace {

// The delay before a new node's first policy check: POWERINIT minutes, 0
// when unset, not a number or negative.
int powerInitDelay() {
  const char* v = getenv("POWERINIT");
  if (v == nullptr || *v == '\0') return 0;
  char* end = nullptr;
  long minutes = strtol(v, &end, 10);
  if (end == v || minutes < 0 || minutes > 60L * 24 * 365) return 0;
  return static_cast<int>(minutes * 60);
}

bool sleepingOrChanging(int power) {
  return power == PowerAutoS3 || power == PowerManualS3 || power == PowerStateW2S || power == PowerStateS2W;
}

}  // namespace

int ResMgrMachine::acceptRoutedUpdate() {
  // Inside startd information a region manager sends, only the machines of
  // the regions it manages are taken.
  ForwardStartdInfoLocalTransaction* tx = dynamic_cast<ForwardStartdInfoLocalTransaction*>(resd_current_transaction());
  if (tx == nullptr || tx->origin_name.length() == 0) return 1;
  // The region's own lock guards its manager list; the cluster object is
  // read as the other region-manager transactions read it.
  const string& sender = tx->origin_name;
  MvRegion* r = getRegion(region);
  int ok = r != nullptr && resd_on_region_manager_list(r, sender);
  if (!ok)
    dprintfx(D_ALWAYS, "Startd information from %s for %s is dropped: %s is not a manager of region \"%s\".\n",
             sender.c_str(), name.c_str(), sender.c_str(), region.c_str());
  return ok;
}

int ResMgrMachine::decodeRoutedUpdate(MvStream& s) {
  // verify_content asks whether this update carried the full adapter list.
  refreshAdapterList = 0;
  return decodeSelf(s, "forwarded startd", true);
}

int ResMgrMachine::decodeSelf(MvStream& s, const char* who, bool startd_report) {
  // What the configuration and the power management own stays: a report is
  // about the machine it came from, whatever it calls itself, and does not
  // move it to another region or address or change its power state.
  string own = ConfigContext::name;
  SharedText own_region = region;
  string own_address = get_machine_address();
  PowerStates power_kept = power_flags, previous_kept = previous_power;
  // The consumable resources and their indicators are the configuration's
  // (and this daemon's accounting): a report never replaces them.
  Vector<MvResource*> own_resources = takeResources();
  int own_cpus = consumable_cpus, own_enforce = enforce_resources;
  // The swap space comes with the group instance at the head of an update;
  // a machine object that gives none leaves it.
  int64_t own_swap = swap_space;
  // A startd's report carries the schedd's items too, as the startd knows
  // them: they must not undo what the schedd reported.
  const int schedd_state_kept = schedd_state;
  int schedd_kept[kScheddCounts];
  getScheddCounts(schedd_kept);
  s.decode();
  Element& self = *this;
  int rc = s.route(self);
  if (startd_report) {
    schedd_state = schedd_state_kept;
    putScheddCounts(schedd_kept);
  }
  putResources(own_resources);
  consumable_cpus = own_cpus;
  enforce_resources = own_enforce;
  if (swap_space <= 0) swap_space = own_swap;
  if (ConfigContext::name != own) {
    dprintfx(D_ALWAYS, "The %s report for %s names the machine %s; the name is kept.\n", who, own.c_str(),
             ConfigContext::name.c_str());
    ConfigContext::name = own;
  }
  region = own_region;
  // Put back without a mark of its own: the decode's mark stays as it is.
  const int address_marked = isChanged(MV_VarMachineAddress);
  set_machine_address(own_address);
  if (!address_marked) resetChangeBit(MV_VarMachineAddress);
  power_flags = power_kept;
  previous_power = previous_kept;
  return rc;
}

int ResMgrMachine::receive_machine_group_instance(MvStream& s) {
  // The caller holds the machine lock: the group is looked up by the name
  // the current instance gives, without taking the lock again.
  const char* fn = "int ResMgrMachine::receive_machine_group_instance(MvStream&)";
  MvMachineGroup* g = nullptr;
  if (group_instance != nullptr && group_instance->groupName().length() > 0)
    g = MvMachineGroup::find_machine_group(group_instance->groupName().c_str(), fn);
  if (g == nullptr) {
    g = MvMachineGroup::unlisted_group();
    g->get_ref(fn);
  }
  int rc = receive_machine_group_instance(s, g);
  g->rel_ref(fn);
  return rc;
}

int ResMgrMachine::receive_machine_group_instance(MvStream& s, MvMachineGroup* g) {
  const char* fn = "int ResMgrMachine::receive_machine_group_instance(MvStream&)";
  if (g == nullptr) mvexcept("Machine %s has a NULL machine group.\n", name.c_str());
  MvMachineGroupInstance* current = get_machine_group_instance(fn);
  // Items the startd leaves out keep the current instance's values. The
  // report is read into the thread's scratch instance: nearly every report
  // leaves the machine on its instance, and a new one is made only when it
  // moves.
  thread_local MvMachineGroupInstance scratch;
  MvMachineGroupInstance::resetSettings(scratch, current);
  s.decode();
  Element& target = scratch;
  int rc = s.route(target);
  if (!rc) {
    dprintfx(D_ALWAYS, "Cannot receive MvMachineGroupInstance update info from startd at %s\n", name.c_str());
    if (current != nullptr) current->rel_ref(fn);
    return 0;
  }
  if (scratch.get_swap_space() > 0) {
    set_swap_space(scratch.get_swap_space());
    scratch.set_swap_space(-1);
  }
  // What refile_machine_group_instance compares: the report under the
  // group's name and region. A machine that stays keeps nothing of the
  // scratch instance; one that moves takes a copy of it.
  scratch.set_group_name(g->getName());
  scratch.set_region(g->get_region());
  int stays = 0;
  if (current != nullptr) {
    MV_READ_LOCK(current->instanceLock(), current->getName().c_str());
    stays = current->similar_machine_group_instance(scratch);
    MV_RELEASE_LOCK(current->instanceLock(), current->getName().c_str());
  }
  if (stays) {
    refile_machine_group_instance(g, &scratch, fn);
  } else {
    MvMachineGroupInstance* received = scratch.copyWithChangeBits();
    received->get_ref(fn);
    refile_machine_group_instance(g, received, fn);
    received->rel_ref(fn);
  }
  if (current != nullptr) current->rel_ref(fn);
  return rc;
}

void ResMgrMachine::applyStartdResources(int cpus) {
  const char* fn = "int ResMgrMachine::startdInfo(MvStream&)";
  (void)fn;
  // CPUs taken from the startd when the administrator wrote ALL.
  MvResource* cpu = getResource(string("ConsumableCpus"));
  if (get_consumable_cpus() && cpu != nullptr && cpu->isFlagSet(MVRES_FLAG_GET_RESOURCES_FROM_STARTD)) {
    dprintfx(D_DAEMON,
             "WLM(startdInfo): The ALL reserved word was specified. Setting initial resource value for "
             "ConsumableCpus to %d.\n",
             cpus);
    dprintfx(D_DAEMON, "WLM(startdInfo): ConsumableCpus(ALL) initial value= %d , Startd Reported value =%d \n", 0,
             cpus);
    cpu->setFlag(MVRES_FLAG_RESOURCES_FROM_STARTD);
    cpu->initial(cpus);
    cpu->set_available(cpus);
    admin_consumable_cpu = static_cast<unsigned>(cpus);
    setChangeBit(MV_VarMachineResourceList);
  }

  // The process's own cluster; the caller's configuration read keeps it.
  MvCluster* cluster = MvConfig::this_cluster;
  if (cluster == nullptr || !cluster->get_resource_enforcement() || !get_enforce_resources()) return;

  if (cluster->enforces_resource("ConsumableCpus")) {
    if (MvResource* r = getResource(string("ConsumableCpus"))) {
      unsigned reported = static_cast<unsigned>(cpus);
      unsigned actual = reported < admin_consumable_cpu ? reported : admin_consumable_cpu;
      int old = static_cast<int>(static_cast<uint32_t>(r->initial()));
      if (static_cast<uint32_t>(r->initial()) != actual) {
        dprintfx(D_DAEMON,
                 "WLM(startdInfo): ConsumableCpus current value %d is different with the actual available "
                 "value Startd reported. Resetting to %d.\n",
                 old, static_cast<int>(actual));
        r->setFlag(MVRES_FLAG_RESOURCES_FROM_STARTD);
        r->initial(actual);
        r->set_available(actual);
        setChangeBit(MV_VarMachineResourceList);
      }
    }
  }
  if (cluster->enforces_resource("ConsumableMemory")) {
    if (MvResource* r = getResource(string("ConsumableMemory"))) {
      long long mem = cluster->enforce_total_memory() ? get_total_real_memory() : get_real_memory();
      if (mem < r->initial()) {
        dprintfx(D_DAEMON,
                 "WLM(startdInfo): ConsumableMemory initial value %lld is greater than Startd reported value. "
                 "Resetting to %lld.\n",
                 static_cast<long long>(r->initial()), mem);
        r->initial(mem);
        r->setFlag(MVRES_FLAG_RESOURCES_FROM_STARTD);
        setChangeBit(MV_VarMachineResourceList);
      }
    }
  }
  if (cluster->enforces_resource("ConsumableVirtualMemory")) {
    if (MvResource* r = getResource(string("ConsumableVirtualMemory"))) {
      long long total = get_total_real_memory();
      long long swap = get_swap_space();
      long long max;
      if (swap < 1) {
        max = total;
        dprintfx(D_DAEMON, "WLM(startdInfo): total real memory+large page(%lld)\n", total);
      } else {
        max = total + swap / 1024;
        dprintfx(D_DAEMON, "WLM(startdInfo): total real memory+large page(%lld) swap space(%lld) \n", total,
                 swap / 1024);
      }
      dprintfx(D_DAEMON, "WLM(startdInfo): ConsumableVirtualMemory initial_vmemory=%lld, max consumable vmem=%lld \n",
               static_cast<long long>(r->initial()), max);
      if (max < r->initial()) {
        dprintfx(D_DAEMON,
                 "WLM(startdInfo): ConsumableVirtualMemory initial value %lld is greater than Startd reported "
                 "value.  Resetting to %lld.\n",
                 static_cast<long long>(r->initial()), max);
        r->initial(max);
        r->setFlag(MVRES_FLAG_RESOURCES_FROM_STARTD);
        setChangeBit(MV_VarMachineResourceList);
      }
    }
  }
  if (cluster->enforces_resource("ConsumableLargePageMemory")) {
    if (MvResource* r = getResource(string("ConsumableLargePageMemory"))) {
      // Sizes from the wire: the product is taken unsigned so that it
      // cannot overflow into undefined behaviour.
      unsigned long long bytes = static_cast<unsigned long long>(get_large_page_size()) *
                                 static_cast<unsigned long long>(get_large_page_count());
      long long lp = static_cast<long long>(bytes >> 20);
      dprintfx(D_DAEMON,
               "WLM(startdInfo): ConsumableLargePageMemory initial lpmemory=%lld, max consumable lpmem=%lld \n",
               static_cast<long long>(r->initial()), lp);
      if (lp < r->initial()) {
        dprintfx(D_DAEMON,
                 "WLM(startdInfo): ConsumableLargePageMemory initial value %lld is greater than Startd reported "
                 "value.  Resetting to %lld.\n",
                 static_cast<long long>(r->initial()), lp);
        r->initial(lp);
        r->setFlag(MVRES_FLAG_RESOURCES_FROM_STARTD);
        setChangeBit(MV_VarMachineResourceList);
      }
    }
  }
}

int ResMgrMachine::startdInfo(MvStream& s) {
  const char* fn = "int ResMgrMachine::startdInfo(MvStream&)";
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  dprintfx(D_DAEMON, "STARTD update for \"%s\"\n", name.c_str());

  const bool forwarded = resd_in_forwarded_startd_info() != 0;
  string lock_name = lockName();
  int result = 1;
  int prevConfig = 0;
  RmEvent* event = nullptr;
  bool notifyCM = false;
  int cmState = PowerWorking;

  if (forwarded) {
    attach_machine_group_instance();
    // The decoder released the machine before this check; the update is
    // applied under the lock all the same, so that readers never see half
    // of it.
    MV_WRITE_LOCK(machineLock(), lock_name.c_str());
    prevConfig = get_startd_configtime();
  } else {
    // The group is found before the machine is locked (MvMachineGroupSync
    // comes before a machine's lock).
    MvMachineGroup* g = get_machine_group(fn);
    MV_WRITE_LOCK(machineLock(), lock_name.c_str());
    result = receive_machine_group_instance(s, g);
    g->rel_ref(fn);
    if (result) {
      MvMachineGroupInstance* held = get_machine_group_instance(fn);
      if (held == nullptr) mvexcept("MvMachineGroupInstance for %s is NULL.\n", name.c_str());
      held->rel_ref(fn);
      prevConfig = get_startd_configtime();
      result = decodeSelf(s, "startd", true);
      if (!result) dprintfx(D_ALWAYS, "Cannot receive update info from startd at %s\n", name.c_str());
      // The instance at the head of the update was filed; one inside the
      // machine object is not taken as well.
      if (pending_instance != nullptr) {
        pending_instance->rel_ref("MvMachine group instance");
        pending_instance = nullptr;
      }
    }
  }
  if (result) {
    // The power state is read directly: the machine lock is held.
    int power = power_flags;
    const bool s3 = d != nullptr && d->S3Capable(name, this);
    const int oldStart = start_time_stamp;
    const int newStart = get_startd_up_time();
    const string policy = get_machine_group_instance() != nullptr
                              ? get_machine_group_instance()->get_power_policy()
                              : string();

    if ((resd_state & RESD_STARTD_INFO) == 0) {
      start_time_stamp = get_startd_up_time();
      dprintfx(D_DAEMON, "Energy: set startd start time %d.\n", newStart);
      if (s3) {
        if (power == PowerUnknown || power == PowerOff) {
          PowerFlags(PowerWorking);
          dprintfx(D_DAEMON, "Energy: set startd power state to working at the first update, update cm later.\n");
          power = PowerWorking;
          notifyCM = true;
          cmState = PowerWorking;
        }
        int delay = powerInitDelay();
        if (policy != "all" && policy != "off" && d != nullptr && time(nullptr) - d->resd_start_time >= delay) {
          dprintfx(D_DAEMON, "Energy: add %s into policy check list after %d seconds.\n", name.c_str(), delay);
          d->addNodePolicyChkList(name);
        }
      }
    }
    dprintfx(D_DAEMON, "Energy: recv startd start time %d, pre-start time %d\n", newStart, start_time_stamp);

    resd_state |= RESD_STARTD_INFO;
    set_time_stamp(static_cast<int>(time(nullptr)));

    if (!s3) {
      if (power == PowerError || power == PowerOff || power == PowerWorking) {
        PowerFlags(PowerUnknown);
        dprintfx(D_DAEMON, "Energy: set startd power state to init state(unknown), update cm later.\n");
        power = cmState = PowerUnknown;
        notifyCM = true;
      }
    } else {
      if (power == PowerUnknown) {
        PowerFlags(PowerWorking);
        dprintfx(D_DAEMON, "Energy: set startd power state from unknown to working as this node is S3 capable now.\n");
        power = cmState = PowerWorking;
        notifyCM = true;
      }
      if (power == PowerWorking) {
        if (policy == "all" && d != nullptr) {
          dprintfx(D_DAEMON, "Energy: add %s with policy all into policy check list.\n", name.c_str());
          d->addNodePolicyChkList(name);
        }
      } else if (power == PowerError) {
        if (oldStart != newStart) {
          PowerFlags(PowerWorking);
          dprintfx(D_DAEMON, "%s: Energy: Set power state from error to working, flag=%d, update CM later.\n",
                   name.c_str(), static_cast<int>(resd_state & RESD_STARTD_UP));
          dprintfx(D_DAEMON, "Energy: add %s into policy check list.\n", name.c_str());
          if (d != nullptr) d->addNodePolicyChkList(name);
          power = cmState = PowerWorking;
          notifyCM = true;
        } else {
          set_startd_state(string("Down"));
          dprintfx(D_DAEMON, "%s: Energy: Set startd down as the power state is error, flag=%d\n", name.c_str(),
                   static_cast<int>(resd_state & RESD_STARTD_UP));
        }
      }
    }
    if (start_time_stamp != newStart) start_time_stamp = newStart;

    if (get_startd_state() == "Down") {
      if (sleepingOrChanging(power)) {
        if (resd_state & RESD_STARTD_UP) {
          dprintfx(D_DAEMON, "Energy: %s: leave %s status as STARTD_UP with power state %d.\n", fn, name.c_str(),
                   power);
          set_startd_state(string("Idle"));
        }
      } else {
        startd_down();
      }
    } else {
      bool config_event;
      if ((resd_state & RESD_STARTD_UP) == 0) {
        resd_state |= RESD_STARTD_UP;
        if (d != nullptr) {
          MV_WRITE_GUARD(d->forward_version_startd_list_lock,
                         "void ResMgrDaemon::add_startd_node(ResMgrMachine*)");
          d->forward_version_startd_list.insert(this);
        }
        dprintfx(D_ALWAYS, "Marking startd available in machine object for %s\n", name.c_str());
        config_event = true;
      } else {
        config_event = get_startd_configtime() != prevConfig;
      }
      MachineRmEvent* e;
      if (config_event) {
        dprintfx(D_DAEMON, "Send MVR_MACHINE_CONFIG_EVENT for machine %s to all registered processes.\n",
                 name.c_str());
        e = new MachineConfigRmEvent();
      } else {
        dprintfx(D_DAEMON, "Send MVR_MACHINE_UPDATE_EVENT for machine %s to all registered processes.\n",
                 name.c_str());
        e = new MachineUpdateRmEvent();
      }
      e->machineRouter().addHost(this);
      event = e;

      // A machine that changed instance passes the whole instance on.
      if (instanceChanged) {
        if (MvMachineGroupInstance* inst = get_machine_group_instance(fn)) {
          MV_WRITE_LOCK(inst->instanceLock(), inst->getName().c_str());
          inst->setChangeBits();
          MV_RELEASE_LOCK(inst->instanceLock(), inst->getName().c_str());
          inst->rel_ref(fn);
        }
        instanceChanged = 0;
      }
      applyStartdResources(get_cpus());
    }
  }

  MV_RELEASE_LOCK(machineLock(), lock_name.c_str());
  if (event != nullptr) {
    // Encoded once, now that the machine is unlocked, for every scheduler.
    if (d != nullptr && resd_event_sink == nullptr) d->prepareRmEvent(event);
    resd_raise_event(event);
  }
  if (notifyCM && d != nullptr) {
    Vector<string> nodes;
    nodes.insert(name);
    ChgPowerStateRetCodeOutboundTransaction* tx = new ChgPowerStateRetCodeOutboundTransaction(nodes, cmState);
    dprintfx(D_DAEMON, "%s: Update CM with %s latest power state %d.\n", fn, name.c_str(), cmState);
    d->queueNegotiator(tx);
  }
  return result;
}

int ResMgrMachine::verify_content() {
  int rc = MvMachine::verify_content();
  if (!rc || !resd_in_forwarded_startd_info()) return rc;

  if (refreshAdapterList && isChanged(MV_VarMachineAdapterList)) {
    dprintfx(D_ALWAYS, "Receive forward startd transaction with full adapter info for startd %s.\n", name.c_str());
    queueLocal(new SendAllAdaptersLocalTransaction(this, nullptr));
  }
  const char* fn = "virtual int ResMgrMachine::verify_content()";
  ForwardStartdInfoLocalTransaction* tx = dynamic_cast<ForwardStartdInfoLocalTransaction*>(resd_current_transaction());
  // Looked up by name: the sender's machine object may be gone since the
  // information arrived.
  ResMgrMachine* sender = tx != nullptr ? tx->findOrigin(fn) : nullptr;
  dprintfx(D_DAEMON, "Receive forward startd transaction from %s for startd %s.\n",
           tx != nullptr ? tx->origin_name.c_str() : "", name.c_str());
  {
    string lock_name = lockName();
    MV_WRITE_GUARD(machineLock(), lock_name.c_str());
    resd_state |= RESD_HEARD_FROM;
  }

  MvStream empty;
  startdInfo(empty);

  if (sender != nullptr && sender != my_region_manager) {
    if (my_region_manager != nullptr) my_region_manager->remove_from_machine_list_of_this_region(this);
    dprintfx(D_ALWAYS, "Machine %s is now under region manager %s.\n", name.c_str(), sender->name.c_str());
    set_my_region_manager(sender);
    sender->add_to_machine_list_of_this_region(this);
  }
  if (sender != nullptr) sender->rel_ref(fn);
  return rc;
}
