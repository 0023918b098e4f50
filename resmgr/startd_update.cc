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

#include "lib/config/mv_machine_group.h"
#include "lib/job/power_management.h"
#include "lib/job/rm_event.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"
#include "resmgr/collector_cmds.h"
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

int ResMgrMachine::decodeSelf(MvStream& s, const char* who) {
  // What the configuration and the power management own stays: a report is
  // about the machine it came from, whatever it calls itself, and does not
  // move it to another region or address or change its power state.
  string own = ConfigContext::name;
  string own_region = region, own_address = machine_address;
  PowerStates power_kept = power_flags, previous_kept = previous_power;
  s.decode();
  Element& self = *this;
  int rc = s.route(self);
  if (ConfigContext::name != own) {
    dprintfx(D_ALWAYS, "The %s report for %s names the machine %s; the name is kept.\n", who, own.c_str(),
             ConfigContext::name.c_str());
    ConfigContext::name = own;
  }
  region = own_region;
  machine_address = own_address;
  power_flags = power_kept;
  previous_power = previous_kept;
  return rc;
}

int ResMgrMachine::receive_machine_group_instance(MvStream& s) {
  const char* fn = "int ResMgrMachine::receive_machine_group_instance(MvStream&)";
  MvMachineGroupInstance* current = get_machine_group_instance();
  if (current != nullptr) current->get_ref(fn);

  MvMachineGroupInstance* received = new MvMachineGroupInstance();
  received->get_ref(fn);
  s.decode();
  Element& target = *received;
  int rc = s.route(target);
  if (!rc) {
    dprintfx(D_ALWAYS, "Cannot receive MvMachineGroupInstance update info from startd at %s\n", name.c_str());
    received->rel_ref(fn);
    if (current != nullptr) current->rel_ref(fn);
    return 0;
  }
  if (current != nullptr && current->sameAs(*received)) {
    // The machine stays where it is.
    received->rel_ref(fn);
    current->rel_ref(fn);
    return rc;
  }
  if (current != nullptr) {
    dprintfx(D_DAEMON | D_MACHINE_GROUPS, "%s: removing machine %s from cur_mgi %s.\n", fn, name.c_str(),
             current->getName().c_str());
  }
  dprintfx(D_DAEMON | D_MACHINE_GROUPS, "%s: adding machine %s to new_mgi %s.\n", fn, name.c_str(),
           received->getName().c_str());
  assign_machine_group(received);
  instanceChanged = 1;
  setChangeBit(MV_VarMachineGroupInstance);
  received->rel_ref(fn);
  if (current != nullptr) current->rel_ref(fn);
  return rc;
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
    prevConfig = get_startd_configtime();
  } else {
    MV_WRITE_LOCK(machineLock(), lock_name.c_str());
    result = receive_machine_group_instance(s);
    if (result) {
      prevConfig = get_startd_configtime();
      result = decodeSelf(s, "startd");
      if (!result) dprintfx(D_ALWAYS, "Cannot receive update info from startd at %s\n", name.c_str());
    }
  }

  if (result) {
    // The power state is read directly: the machine lock is held (normal
    // mode) or the decoder holds the machine (forwarded mode).
    int power = power_flags;
    const bool s3 = d != nullptr && d->S3Capable(name, this);
    const int oldStart = start_time_stamp;
    // The model carries no startd start time of its own; the time of the
    // startd's current state stands for it.
    const int newStart = get_startd_enteredstate();
    const string policy = get_machine_group_instance() != nullptr
                              ? get_machine_group_instance()->get_power_policy()
                              : string();

    if ((resd_state & RESD_STARTD_INFO) == 0) {
      start_time_stamp = newStart;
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
          MV_WRITE_LOCK(d->forward_version_startd_list_lock, "void ResMgrDaemon::add_startd_node(ResMgrMachine*)");
          d->forward_version_startd_list.insert(this);
          MV_RELEASE_LOCK(d->forward_version_startd_list_lock, "void ResMgrDaemon::add_startd_node(ResMgrMachine*)");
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

      // A changed group instance is sent on whole.
      if (instanceChanged && get_machine_group_instance() != nullptr) {
        get_machine_group_instance()->changeBits().setAll();
      }
      // The model keeps no consumable-resource indicators or enforcement
      // settings, so the startd's amounts are taken as reported.
    }
  }

  if (!forwarded) MV_RELEASE_LOCK(machineLock(), lock_name.c_str());
  if (event != nullptr) resd_raise_event(event);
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
  ForwardStartdInfoLocalTransaction* tx = dynamic_cast<ForwardStartdInfoLocalTransaction*>(resd_current_transaction());
  ResMgrMachine* sender = tx != nullptr ? tx->resmgr_machine : nullptr;
  dprintfx(D_DAEMON, "Receive forward startd transaction from %s for startd %s.\n",
           sender != nullptr ? sender->name.c_str() : "", name.c_str());
  resd_state |= RESD_HEARD_FROM;

  MvStream empty;
  startdInfo(empty);

  if (sender != nullptr && sender != my_region_manager) {
    if (my_region_manager != nullptr) my_region_manager->remove_from_machine_list_of_this_region(this);
    dprintfx(D_ALWAYS, "Machine %s is now under region manager %s.\n", name.c_str(), sender->name.c_str());
    set_my_region_manager(sender);
    sender->add_to_machine_list_of_this_region(this);
  }
  return rc;
}
