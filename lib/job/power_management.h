// What the resource manager uses of the energy and power management: the
// daemon's power members and operations (ResMgrPowerManagement, a base of
// the resource manager's process object) and the energy and power
// transactions. The working management is a PowerManagementEngine that the
// resource manager installs; without one this is the behaviour of a
// cluster where power management is off: nodes are never suspended, no
// energy data is kept, the power queries are answered as by a daemon whose
// suspension support is switched off. The operations that only walk the
// model (energy-aware flags, power states given by the central manager,
// the policy check list) work in full.
//
// Thread-safety: power_lock guards the node lists; the policy list has its
// own lock; machines are changed under their own locks (after MachineSync).
#ifndef MORV_LIB_JOB_POWER_MANAGEMENT_H
#define MORV_LIB_JOB_POWER_MANAGEMENT_H

#include <atomic>
#include <map>

#include "lib/config/mv_machine.h"
#include "lib/fwork/trans_action.h"
#include "lib/thread/sync_event.h"
#include "lib/util/datum.h"
#include "lib/util/mvstring.h"
#include "lib/util/simple_vector.h"
#include "lib/util/vector.h"

class MvCluster;
class MvEnergyTag;

// 246: the cluster's energy-aware information to the central manager.
class SendEnergyAwareInfoOutboundTransaction : public OutboundTransAction {
 public:
  explicit SendEnergyAwareInfoOutboundTransaction(MvCluster* cluster);
  ~SendEnergyAwareInfoOutboundTransaction() override {}
  void set_thread_control() override { transactionReleaseControl(); }
  // The cluster's energy coefficients (MvCluster::route_energy_coeffs),
  // then the end of the record; nothing to a central manager (the queue's
  // machine) known to speak a version without power management.
  void do_command() override;
  // Three attempts in all.
  ReInitRC_t reInit(int) override { return --_retries > 0 ? RETRY : DEQUEUE; }

  MvCluster* _cluster;
  int _retries;
};

// 259: new power states of nodes to the central manager, one per node.
class ChgPowerStateRetCodeOutboundTransaction : public OutboundTransAction {
 public:
  // Every node with the same state.
  ChgPowerStateRetCodeOutboundTransaction(const Vector<string>& nodes, int state);
  // One state per node (the lists have the same length).
  ChgPowerStateRetCodeOutboundTransaction(const Vector<string>& nodes, const Vector<int>& states);
  ~ChgPowerStateRetCodeOutboundTransaction() override {}
  void set_thread_control() override { transactionReleaseControl(); }
  // int n, n node names, n states, end of record.
  void do_command() override;
  ReInitRC_t reInit(int) override { return --_retries > 0 ? RETRY : DEQUEUE; }

  Vector<string> _nodelist;
  Vector<int> _statelist;
  int _retries;
};

// The inbound energy and power transactions. Each runs without the
// process-wide thread control.
class PowerInboundTransAction : public InboundTransAction {
 public:
  PowerInboundTransAction(MvStream& s, Machine* p) : InboundTransAction(s, p) {}
  void set_thread_control() override { transactionReleaseControl(); }
};

// 249: hasData 0 (no coefficients are kept), then the end of the record.
class GetEnergyCoEfficientsCommand : public PowerInboundTransAction {
 public:
  using PowerInboundTransAction::PowerInboundTransAction;
  void do_command() override;
};

// 248: the request is read and answered -1: no energy tags are kept.
class RmDeleteETagCmdInboundTransaction : public PowerInboundTransAction {
 public:
  using PowerInboundTransAction::PowerInboundTransAction;
  void do_command() override;
};

// 257: reads the node name from a peer above version 229; with the
// suspension support off nothing changes and nothing is answered.
class SendPowerModeCmdInboundTransaction : public PowerInboundTransAction {
 public:
  using PowerInboundTransAction::PowerInboundTransAction;
  void do_command() override;
};

// 258: the request is read and answered -1: power modes cannot change.
class ChangePowerModeCmdInboundTransaction : public PowerInboundTransAction {
 public:
  using PowerInboundTransAction::PowerInboundTransAction;
  void do_command() override;
};

// 266: with the suspension support off the request is skipped and nothing
// is written back.
class GetPowerStateInboundTransaction : public PowerInboundTransAction {
 public:
  using PowerInboundTransAction::PowerInboundTransAction;
  void do_command() override;
};

class ChangePowerModeCmdInboundTransaction;
class GetPowerStateInboundTransaction;
class SendPowerModeCmdInboundTransaction;
class RmDeleteETagCmdInboundTransaction;
class GetEnergyCoEfficientsCommand;

// The working energy and power management of a resource manager. The
// daemon installs one (ResMgrPowerManagement::installEngine) before its
// listeners start; the operations and transactions below forward to it.
class PowerManagementEngine {
 public:
  virtual ~PowerManagementEngine() {}
  virtual int check_rpower() = 0;
  virtual bool S3Capable(const string& name, MvMachine* machine) = 0;
  // Takes over 'nodes'.
  virtual void switchPowerState(Vector<string>* nodes) = 0;
  virtual void powerInit() = 0;
  virtual int loopMachineGroups() = 0;
  virtual void powerReconfig() = 0;
  virtual void printPolicyManagerList() = 0;
  virtual void SetPowerStates(const std::map<string, string>& states) = 0;
  virtual Vector<datum>* readCoeffsFromDB(int cluster_id) = 0;
  virtual Vector<MvEnergyTag*> readAllETagsFromDB() = 0;
  virtual Vector<MvEnergyTag*> readETagsFromDB(const Vector<string>& users, const Vector<string>& tags,
                                               const Vector<string>& ids) = 0;
  virtual void changePowerMode(ChangePowerModeCmdInboundTransaction& t) = 0;
  virtual void getPowerState(GetPowerStateInboundTransaction& t) = 0;
  virtual void sendPowerMode(SendPowerModeCmdInboundTransaction& t) = 0;
  virtual void deleteEnergyTag(RmDeleteETagCmdInboundTransaction& t) = 0;
  virtual void getCoefficients(GetEnergyCoEfficientsCommand& t) = 0;
  // Removes the energy tags unused for the cluster's stale period.
  virtual void manage_stale_tag() = 0;
  // Reads the energy database of the configuration: the cluster id, the
  // coefficients into the cluster. 1 when coefficients were read.
  virtual int configureEnergy(bool reconfig) = 0;
};

// The power members and operations of the resource manager's process.
class ResMgrPowerManagement {
 public:
  ResMgrPowerManagement() : power_lock(1, 0, SEM_DEFAULT) {}
  virtual ~ResMgrPowerManagement() {}

  // The engine the operations forward to (not owned), or null.
  static void installEngine(PowerManagementEngine* e);
  static PowerManagementEngine* engine();

  // Whether nodes may be suspended and woken: without an engine, 0.
  int check_rpower();
  // The cluster's energy coefficients: none are kept (null).
  Vector<datum>* readCoeffsFromDB(int cluster_id);
  // Frees every buffer of 'coeffs' and empties it.
  void clear_coefficients(Vector<datum>& coeffs);
  // Applies handle_mach_energy_aware to every machine in name order, each
  // under its own lock, with MachineSync held for read.
  void set_machines_energy_aware(int flag);
  // For a machine of the current configuration that runs a startd and is
  // not "default": stores the flag when it differs and marks it changed.
  // The caller holds the machine's lock.
  void handle_mach_energy_aware(MvMachine* machine, int flag);
  // Queues 246 with the process's cluster object to the central manager.
  void forwardEnergyAwareInfo();
  // The power initialisation thread: nothing to initialise.
  static void powerInitThread();
  // Files the members of every group under its power policy: there are
  // none to file without suspension support. Returns 0.
  int loopMachineGroups();
  void powerReconfig();
  void printPolicyManagerList();
  void manage_stale_tag();
  // The energy database at a configuration (1: coefficients were read).
  int configureEnergy(bool reconfig);
  // Whether node 'name' may be suspended: false while the suspension
  // support is off.
  bool S3Capable(string name, MvMachine* machine);
  // Adds the node to policy_chk_nodes unless it is there, under power_lock.
  void addNodePolicyChkList(const string& name);
  // Thread body: takes over the Vector<string>* of node names and frees
  // it; nodes are never suspended.
  static void switchPowerState(void* nodes);
  // Power states reported for nodes ("suspend", "on", "off", anything else
  // an error), each stored under the machine's write lock.
  void SetPowerStates(const std::map<string, string>& states);
  // Energy tags: none are kept; the local cluster id decides the log line.
  Vector<MvEnergyTag*> readAllETagsFromDB();
  Vector<MvEnergyTag*> readETagsFromDB(const Vector<string>& users, const Vector<string>& tags,
                                       const Vector<string>& ids);

  // The daemon's "startd information must be sent again" switch; the
  // resource manager overrides it with its own flag.
  virtual void setNeedUpdate(int v);
  int needUpdate() const { return _need_update; }

  Semaphore power_lock;            // guards the two node lists
  Vector<string> policy_chk_nodes;
  Vector<string> policy_all_nodes;
  int _local_cluster_id = -1;
  std::atomic<bool> _s3_support{false};

 protected:
  std::atomic<int> _need_update{0};  // set by transactions and timers, read by the forwarding timer
};

#endif  // MORV_LIB_JOB_POWER_MANAGEMENT_H
