// The resource manager's energy and power operations for a cluster where
// power management is off.
#include "lib/job/power_management.h"

#include <cstdlib>

#include "lib/config/mv_cluster.h"
#include "lib/fwork/all_commands.h"
#include "lib/fwork/net_process.h"
#include "lib/fwork/route_flag.h"
#include "lib/sdo/mv_stream.h"
#include "lib/sdo/protocol_versions.h"
#include "lib/util/dprintf.h"
#include "platform/mvrapi/fwork/fwork_thread.h"

namespace {

// Daemon state bits of a machine that a suspended node keeps.
enum : unsigned { kStartdUp = 0x4, kHeardFrom = 0x200, kStartdInfo = 0x1000 };

// Strictly greater, so a peer at exactly the last version without power management counts as too
// old.
int peerAbove229(InboundTransAction* t) { return t->remoteVersion() > kLastVersionWithoutPowerManagement; }

}  // namespace

// The engine the operations forward to, once the daemon installs one.
static std::atomic<PowerManagementEngine*> installed_engine{nullptr};

// Only records the cluster and the two ends. The coefficients are read when do_command runs, so
// what goes out is their state at sending time, not at queueing time.
SendEnergyAwareInfoOutboundTransaction::SendEnergyAwareInfoOutboundTransaction(MvCluster* cluster)
    : OutboundTransAction(SendEnergyAwareInfoTransaction, SockStream), _cluster(cluster), _retries(3) {
  origin(MV_XactResd);
  destination(MV_XactCM);
}

void SendEnergyAwareInfoOutboundTransaction::do_command() {
  // The central manager this queue sends to, and what it speaks: a peer
  // known to be older than power management gets nothing.
  Machine* cm = fwork::remoteMachine();
  // This exit and the version check below leave streamStatus alone, so a deliberate skip is not
  // reported as a failed send. Only the routing and end of record failures set it to 0.
  if (cm == nullptr || _cluster == nullptr) {
    dprintfx(D_DAEMON, "%s: No central manager; energy aware info is not sent.\n", __PRETTY_FUNCTION__);
    return;
  }
  // A negative known version means the version is not known, and then the stream's common version
  // decides alone. Otherwise either one at or below the limit is enough to send nothing.
  int known = cm->getLastKnownVersion();
  if ((known >= 0 && known <= kLastVersionWithoutPowerManagement) ||
      stream->getCommonVersion() <= kLastVersionWithoutPowerManagement) {
    dprintfx(D_DAEMON, "%s: %s speaks version %d; energy aware info is not sent.\n", __PRETTY_FUNCTION__,
             cm->getName().c_str(), known >= 0 ? known : stream->getCommonVersion());
    return;
  }
  dprintfx(D_DAEMON, "%s: Forwarding energy aware info to CM\n", __PRETTY_FUNCTION__);
  stream->encode();
  if (!_cluster->route_energy_coeffs(*stream)) {
    dprintfx(D_ALWAYS, "Error: %s: Failed to send cluster energy aware info to CM.\n", __PRETTY_FUNCTION__);
    streamStatus = 0;
    return;
  }
  if (!stream->endofrecord(TRUE)) {
    dprintfx(D_ALWAYS, "Error: %s: Failed to send endofrecord.\n", __PRETTY_FUNCTION__);
    streamStatus = 0;
  }
}

ChgPowerStateRetCodeOutboundTransaction::ChgPowerStateRetCodeOutboundTransaction(const Vector<string>& nodes,
                                                                                 int state)
    : OutboundTransAction(SendChgPowerStateRetCodeCmd, SockStream), _nodelist(nodes), _retries(3) {
  // Gives each node the same state, so three nodes with state 2 yield {2, 2, 2}. do_command needs
  // one state for each node.
  for (int i = 0; i < nodes.size(); ++i) _statelist.insert(state);
  origin(MV_XactResd);
  destination(MV_XactCM);
}

// states must hold at least as many entries as nodes, in the same order, because do_command
// indexes both lists by the node count.
ChgPowerStateRetCodeOutboundTransaction::ChgPowerStateRetCodeOutboundTransaction(const Vector<string>& nodes,
                                                                                 const Vector<int>& states)
    : OutboundTransAction(SendChgPowerStateRetCodeCmd, SockStream), _nodelist(nodes), _statelist(states), _retries(3) {
  origin(MV_XactResd);
  destination(MV_XactCM);
}

// Sends the count, then all names, then all states: nodes {a, b} with states {1, 0} go out as 2,
// a, b, 1, 0. Once an item fails, rc stops both loops and the record is not ended.
void ChgPowerStateRetCodeOutboundTransaction::do_command() {
  stream->encode();
  int n = _nodelist.size();
  int rc = stream->route(n);
  for (int i = 0; rc && i < n; ++i) rc = stream->route(_nodelist[i]);
  for (int i = 0; rc && i < n; ++i) rc = stream->route(_statelist[i]);
  streamStatus = rc && stream->endofrecord(TRUE);
}

// An installed engine takes over the whole exchange, reply included. Without one the reply is a
// single 0 for has_data and the end of the record, which tells the node that no coefficients
// follow.
void GetEnergyCoEfficientsCommand::do_command() {
  if (PowerManagementEngine* e = ResMgrPowerManagement::engine()) {
    e->getCoefficients(*this);
    return;
  }
  stream->encode();
  int has_data = 0;
  const char* node = peerName();
  if (!stream->route(has_data)) {
    dprintfx(D_ALWAYS, "ENERGY:%s: Cannot send hasData for node %s.\n", __PRETTY_FUNCTION__, node);
    streamStatus = 0;
    return;
  }
  if (!stream->endofrecord(TRUE)) {
    dprintfx(D_ALWAYS, "ENERGY:%s: Cannot send end of record for node %s.\n", __PRETTY_FUNCTION__, node);
    streamStatus = 0;
    return;
  }
  streamStatus = 1;
}

// Without an engine the request is skipped unread and answered with -1, as no tag was deleted.
// streamStatus then tells whether that answer could be sent, not whether the request succeeded.
void RmDeleteETagCmdInboundTransaction::do_command() {
  if (PowerManagementEngine* e = ResMgrPowerManagement::engine()) {
    e->deleteEnergyTag(*this);
    return;
  }
  stream->decode();
  stream->skiprecord();
  streamStatus = send_ack(-1);
}

void SendPowerModeCmdInboundTransaction::do_command() {
  if (PowerManagementEngine* e = ResMgrPowerManagement::engine()) {
    e->sendPowerMode(*this);
    return;
  }
  // An older peer is left before the stream is touched: nothing is read and nothing is answered.
  if (!peerAbove229(this)) return;
  stream->decode();
  string node;
  // The status reports only whether the node name arrived. The rest of the record is then skipped,
  // so no part of it is left for the next read.
  streamStatus = stream->route(node);
  stream->skiprecord();
}

// Without an engine the requested mode is not even looked at; the record is skipped and the caller
// gets -1.
void ChangePowerModeCmdInboundTransaction::do_command() {
  if (PowerManagementEngine* e = ResMgrPowerManagement::engine()) {
    e->changePowerMode(*this);
    return;
  }
  stream->decode();
  stream->skiprecord();
  streamStatus = send_ack(-1);
}

// Without an engine a new enough peer has its request consumed but receives no state and no
// acknowledgement from here.
void GetPowerStateInboundTransaction::do_command() {
  if (PowerManagementEngine* e = ResMgrPowerManagement::engine()) {
    e->getPowerState(*this);
    return;
  }
  if (!peerAbove229(this)) return;
  dprintfx(D_ALWAYS, "GetPowerStateInboundTransaction: S3 function is disabled.\n");
  stream->decode();
  stream->skiprecord();
}

// Replaces the pointer atomically, so commands on other threads see either the old engine or the
// new one. The previous engine is not deleted, and passing null brings back the behaviour without
// an engine.
void ResMgrPowerManagement::installEngine(PowerManagementEngine* e) { installed_engine = e; }

// Callers load the pointer once into a local and use that for both the test and the call, so a
// change in between cannot turn a tested pointer into null.
PowerManagementEngine* ResMgrPowerManagement::engine() { return installed_engine.load(); }

int ResMgrPowerManagement::check_rpower() {
  PowerManagementEngine* e = engine();
  return e != nullptr ? e->check_rpower() : 0;
}

// Returns null when no engine is installed, so callers must test the result before using it.
Vector<datum>* ResMgrPowerManagement::readCoeffsFromDB(int id) {
  PowerManagementEngine* e = engine();
  return e != nullptr ? e->readCoeffsFromDB(id) : nullptr;
}

// Each dptr with a size above 0 must come from malloc and belong to one entry only, since it is
// passed to free here. An entry of size 0 is dropped without freeing its pointer.
void ResMgrPowerManagement::clear_coefficients(Vector<datum>& coeffs) {
  for (int i = 0; i < coeffs.size(); ++i) {
    if (coeffs[i].dsize > 0) {
      free(coeffs[i].dptr);
      coeffs[i].dptr = nullptr;
      coeffs[i].dsize = 0;
    }
  }
  coeffs.clear();
}

namespace {
// Packs the object and the flag into the single void pointer that the machine walk hands to its
// callback.
struct EnergyAwareWalk {
  ResMgrPowerManagement* self;
  int flag;
};
void applyEnergyAware(MvMachine* m, void* arg) {
  EnergyAwareWalk* w = static_cast<EnergyAwareWalk*>(arg);
  string ln = m->lockName();
  // handle_mach_energy_aware tests and changes the machine without locking, so the write lock is
  // taken around the whole call.
  MV_WRITE_LOCK(m->machineLock(), ln.c_str());
  w->self->handle_mach_energy_aware(m, w->flag);
  MV_RELEASE_LOCK(m->machineLock(), ln.c_str());
}
}  // namespace

void ResMgrPowerManagement::set_machines_energy_aware(int flag) {
  // Lives on this stack frame, so the walk may use it only until walk_machines returns.
  EnergyAwareWalk w{this, flag};
  MvMachine::walk_machines(&applyEnergyAware, &w);
}

// Call with the machine's write lock held. Machines that are not current, run no startd, or are
// the "default" entry are left alone.
void ResMgrPowerManagement::handle_mach_energy_aware(MvMachine* machine, int flag) {
  if (machine == nullptr || !machine->isCurrent() || !machine->get_startd_runs_here()) return;
  if (machine->getName() == "default") return;
  // An unchanged flag returns before the change bit is set, so repeating the same setting over all
  // machines marks nothing.
  if (machine->get_energy_aware_enabled() == flag) return;
  machine->set_energy_aware_enabled(flag);
  machine->setChangeBit(MV_VarMachineEnergyAwareEnabled);
}

void ResMgrPowerManagement::forwardEnergyAwareInfo() {
  dprintfx(D_DAEMON, "Enter %s\n", __PRETTY_FUNCTION__);
  dprintfx(D_DAEMON, "%s: Forwarding energy aware info to central manager daemon.\n", __PRETTY_FUNCTION__);
  MvNetProcess* p = MvNetProcess::theMvNetProcess;
  // Only queues the transaction; the version checks and the sending happen later in its
  // do_command. Without a net process nothing is created.
  if (p != nullptr) p->queueCollector(new SendEnergyAwareInfoOutboundTransaction(MvConfig::this_cluster));
  dprintfx(D_DAEMON, "Leave %s\n", __PRETTY_FUNCTION__);
}

void ResMgrPowerManagement::powerInitThread() {
  if (PowerManagementEngine* e = engine()) e->powerInit();
}

int ResMgrPowerManagement::loopMachineGroups() {
  PowerManagementEngine* e = engine();
  return e != nullptr ? e->loopMachineGroups() : 0;
}

void ResMgrPowerManagement::powerReconfig() {
  if (PowerManagementEngine* e = engine()) e->powerReconfig();
}

void ResMgrPowerManagement::manage_stale_tag() {
  if (PowerManagementEngine* e = engine()) e->manage_stale_tag();
}

// Returns 0 without an engine, whatever reconfig says, and logs that energy management is
// disabled.
int ResMgrPowerManagement::configureEnergy(bool reconfig) {
  PowerManagementEngine* e = engine();
  if (e != nullptr) return e->configureEnergy(reconfig);
  dprintfx(D_DAEMON, "Warning: %s: DB is not configured, energy aware management will be disabled.\n",
           __PRETTY_FUNCTION__);
  return 0;
}

void ResMgrPowerManagement::printPolicyManagerList() {
  if (PowerManagementEngine* e = engine()) e->printPolicyManagerList();
}

bool ResMgrPowerManagement::S3Capable(string name, MvMachine* machine) {
  PowerManagementEngine* e = engine();
  return e != nullptr ? e->S3Capable(name, machine) : false;
}

void ResMgrPowerManagement::addNodePolicyChkList(const string& name) {
  MV_WRITE_LOCK(power_lock, "power_lock");
  // The search and the insert share one hold of power_lock; otherwise two threads could both miss
  // the name and add it twice.
  if (!policy_chk_nodes.find(name)) policy_chk_nodes.insert(name);
  MV_RELEASE_LOCK(power_lock, "power_lock");
}

// nodes must be a Vector<string> made with new, or null. The call takes it over: an engine
// receives the pointer, and without one it is deleted here, so the caller must not touch it
// afterwards.
void ResMgrPowerManagement::switchPowerState(void* nodes) {
  Vector<string>* list = static_cast<Vector<string>*>(nodes);
  if (PowerManagementEngine* e = engine()) {
    e->switchPowerState(list);
    return;
  }
  Vector<string> copy;
  if (list != nullptr) copy = *list;
  delete list;
  dprintfx(D_DAEMON, "%s: [EA]: begins.\n", __PRETTY_FUNCTION__);
  dprintfx(D_DAEMON, "%s: [EA]: ends.\n", __PRETTY_FUNCTION__);
}

// Maps node names to the texts "suspend", "on" or "off". Without an engine it only updates the
// machine records kept here, and names with no machine are skipped.
void ResMgrPowerManagement::SetPowerStates(const std::map<string, string>& states) {
  if (PowerManagementEngine* e = engine()) {
    e->SetPowerStates(states);
    return;
  }
  int suspended = 0;
  for (const auto& entry : states) {
    MvMachine* m = MvMachine::find_machine(entry.first.c_str(), "SetPowerStates");
    if (m == nullptr) continue;
    string ln = m->lockName();
    MV_WRITE_LOCK(m->machineLock(), ln.c_str());
    if (entry.second == "suspend") {
      m->set_startd_state(string("Idle"));
      m->PowerFlags(PowerManualS3);
      // ORs in 0x4, 0x200 and 0x1000, together 0x1204, and leaves the other state bits as they
      // are.
      m->state_flags |= kStartdUp | kHeardFrom | kStartdInfo;
      suspended = 1;
    } else if (entry.second == "on") {
      m->PowerFlags(PowerWorking);
    } else if (entry.second == "off") {
      m->PowerFlags(PowerOff);
    } else {
      // The comparison is exact, so any other text ends here, "On" with a capital included.
      m->PowerFlags(PowerError);
    }
    MV_RELEASE_LOCK(m->machineLock(), ln.c_str());
    // Gives back the reference under the tag used for find_machine. It comes after the unlock
    // because the lock belongs to the machine, which the reference keeps alive.
    m->rel_ref("SetPowerStates");
  }
  // Asked for once after the loop, and only if some machine was suspended; "on" and "off" alone do
  // not request an update.
  if (suspended) setNeedUpdate(1);
}

void ResMgrPowerManagement::setNeedUpdate(int v) {
  _need_update = v;
  dprintfx(D_DAEMON, "need_update flag is set to %d.\n", v);
}

Vector<MvEnergyTag*> ResMgrPowerManagement::readAllETagsFromDB() {
  if (PowerManagementEngine* e = engine()) return e->readAllETagsFromDB();
  // A cluster id of 0 or less is only logged. Without an engine the result is an empty list either
  // way.
  if (_local_cluster_id <= 0)
    dprintfx(D_ALWAYS, "%s: Invalid local clusterID = %d.\n", __PRETTY_FUNCTION__, _local_cluster_id);
  return Vector<MvEnergyTag*>();
}

Vector<MvEnergyTag*> ResMgrPowerManagement::readETagsFromDB(const Vector<string>& users, const Vector<string>& tags,
                                                           const Vector<string>& ids) {
  if (PowerManagementEngine* e = engine()) return e->readETagsFromDB(users, tags, ids);
  // With no engine there are no tags to filter, so the three lists are not used and the call
  // shares the id warning and empty result above.
  return readAllETagsFromDB();
}
