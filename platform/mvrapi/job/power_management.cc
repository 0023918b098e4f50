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

namespace {

// Daemon state bits of a machine that a suspended node keeps.
enum : unsigned { kStartdUp = 0x4, kHeardFrom = 0x200, kStartdInfo = 0x1000 };

int peerAbove229(InboundTransAction* t) { return t->remoteVersion() > kLastVersionWithoutPowerManagement; }

}  // namespace

PowerPolicyManagerList::~PowerPolicyManagerList() {
  for (int i = 0; i < _power_policies.size(); ++i) delete _power_policies[i];
  _power_policies.clear();
}

void PowerPolicyManagerList::printPolicyManagerList() {
  MV_READ_LOCK(_policy_table_lock, "power policy table");
  for (int i = 0; i < _power_policies.size(); ++i) {
    PowerPolicyManager* p = _power_policies[i];
    string nodes;
    for (int k = 0; k < p->nodes().size(); ++k) {
      if (k > 0) nodes += " ";
      nodes += p->nodes()[k];
    }
    dprintfx(D_ALWAYS, "%s: power policy %s: %s\n", __PRETTY_FUNCTION__, p->policy().c_str(), nodes.c_str());
  }
  MV_RELEASE_LOCK(_policy_table_lock, "power policy table");
}

SendEnergyAwareInfoOutboundTransaction::SendEnergyAwareInfoOutboundTransaction(MvCluster* cluster)
    : OutboundTransAction(SendEnergyAwareInfoTransaction, SockStream), _cluster(cluster), _retries(3) {
  origin(MV_XactResd);
  destination(MV_XactCM);
}

void SendEnergyAwareInfoOutboundTransaction::do_command() {
  stream->encode();
  int flag = _cluster != nullptr ? _cluster->get_energy_aware_enabled() : 0;
  streamStatus = stream->route(flag) && stream->endofrecord(TRUE);
}

ChgPowerStateRetCodeOutboundTransaction::ChgPowerStateRetCodeOutboundTransaction(const Vector<string>& nodes,
                                                                                 int state)
    : OutboundTransAction(SendChgPowerStateRetCodeCmd, SockStream), _nodelist(nodes), _retries(3) {
  for (int i = 0; i < nodes.size(); ++i) _statelist.insert(state);
  origin(MV_XactResd);
  destination(MV_XactCM);
}

void ChgPowerStateRetCodeOutboundTransaction::do_command() {
  stream->encode();
  int n = _nodelist.size();
  int rc = stream->route(n);
  for (int i = 0; rc && i < n; ++i) rc = stream->route(_nodelist[i]);
  for (int i = 0; rc && i < n; ++i) rc = stream->route(_statelist[i]);
  streamStatus = rc && stream->endofrecord(TRUE);
}

void GetEnergyCoEfficientsCommand::do_command() {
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

void RmDeleteETagCmdInboundTransaction::do_command() {
  stream->decode();
  stream->skiprecord();
  streamStatus = send_ack(-1);
}

void SendPowerModeCmdInboundTransaction::do_command() {
  if (!peerAbove229(this)) return;
  stream->decode();
  string node;
  streamStatus = stream->route(node);
  stream->skiprecord();
}

void ChangePowerModeCmdInboundTransaction::do_command() {
  stream->decode();
  stream->skiprecord();
  streamStatus = send_ack(-1);
}

void GetPowerStateInboundTransaction::do_command() {
  if (!peerAbove229(this)) return;
  dprintfx(D_ALWAYS, "GetPowerStateInboundTransaction: S3 function is disabled.\n");
  stream->decode();
  stream->skiprecord();
}

int ResMgrPowerManagement::check_rpower() { return getenv("S3TEST") != nullptr ? 1 : 0; }

Vector<datum>* ResMgrPowerManagement::readCoeffsFromDB(int) { return nullptr; }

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
struct EnergyAwareWalk {
  ResMgrPowerManagement* self;
  int flag;
};
void applyEnergyAware(MvMachine* m, void* arg) {
  EnergyAwareWalk* w = static_cast<EnergyAwareWalk*>(arg);
  string ln = m->lockName();
  MV_WRITE_LOCK(m->machineLock(), ln.c_str());
  w->self->handle_mach_energy_aware(m, w->flag);
  MV_RELEASE_LOCK(m->machineLock(), ln.c_str());
}
}  // namespace

void ResMgrPowerManagement::set_machines_energy_aware(int flag) {
  EnergyAwareWalk w{this, flag};
  MvMachine::walk_machines(&applyEnergyAware, &w);
}

void ResMgrPowerManagement::handle_mach_energy_aware(MvMachine* machine, int flag) {
  if (machine == nullptr || !machine->isCurrent() || !machine->get_startd_runs_here()) return;
  if (machine->getName() == "default") return;
  if (machine->get_energy_aware_enabled() == flag) return;
  machine->set_energy_aware_enabled(flag);
  machine->setChangeBit(MV_VarMachineEnergyAwareEnabled);
}

void ResMgrPowerManagement::forwardEnergyAwareInfo() {
  dprintfx(D_DAEMON, "%s: Forwarding energy aware info to central manager daemon.\n", __PRETTY_FUNCTION__);
  MvNetProcess* p = MvNetProcess::theMvNetProcess;
  if (p == nullptr) return;
  p->queueCollector(new SendEnergyAwareInfoOutboundTransaction(MvConfig::this_cluster));
}

void ResMgrPowerManagement::powerInitThread() {}

int ResMgrPowerManagement::loopMachineGroups() { return 0; }

bool ResMgrPowerManagement::S3Capable(string, MvMachine*) {
  if (getenv("S3TEST") != nullptr) return true;
  return _s3_support;  // off: no node may be suspended
}

void ResMgrPowerManagement::addNodePolicyChkList(const string& name) {
  MV_WRITE_LOCK(power_lock, "power_lock");
  if (!policy_chk_nodes.find(name)) policy_chk_nodes.insert(name);
  MV_RELEASE_LOCK(power_lock, "power_lock");
}

void ResMgrPowerManagement::switchPowerState(void* nodes) {
  Vector<string>* list = static_cast<Vector<string>*>(nodes);
  Vector<string> copy;
  if (list != nullptr) copy = *list;
  delete list;
  dprintfx(D_DAEMON, "%s: [EA]: begins.\n", __PRETTY_FUNCTION__);
  dprintfx(D_DAEMON, "%s: [EA]: ends.\n", __PRETTY_FUNCTION__);
}

void ResMgrPowerManagement::SetPowerStates(const std::map<string, string>& states) {
  int suspended = 0;
  for (const auto& entry : states) {
    MvMachine* m = MvMachine::find_machine(entry.first.c_str(), "SetPowerStates");
    if (m == nullptr) continue;
    string ln = m->lockName();
    MV_WRITE_LOCK(m->machineLock(), ln.c_str());
    if (entry.second == "suspend") {
      m->set_startd_state(string("Idle"));
      m->PowerFlags(PowerManualS3);
      m->state_flags |= kStartdUp | kHeardFrom | kStartdInfo;
      suspended = 1;
    } else if (entry.second == "on") {
      m->PowerFlags(PowerWorking);
    } else if (entry.second == "off") {
      m->PowerFlags(PowerOff);
    } else {
      m->PowerFlags(PowerError);
    }
    MV_RELEASE_LOCK(m->machineLock(), ln.c_str());
    m->rel_ref("SetPowerStates");
  }
  if (suspended) setNeedUpdate(1);
}

void ResMgrPowerManagement::setNeedUpdate(int v) {
  _need_update = v;
  dprintfx(D_DAEMON, "need_update flag is set to %d.\n", v);
}

Vector<MvEnergyTag*> ResMgrPowerManagement::readAllETagsFromDB() {
  if (_local_cluster_id <= 0)
    dprintfx(D_ALWAYS, "%s: Invalid local clusterID = %d.\n", __PRETTY_FUNCTION__, _local_cluster_id);
  return Vector<MvEnergyTag*>();
}

Vector<MvEnergyTag*> ResMgrPowerManagement::readETagsFromDB(const Vector<string>&, const Vector<string>&,
                                                           const Vector<string>&) {
  return readAllETagsFromDB();
}
