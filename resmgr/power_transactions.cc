// The power transactions of the resource manager (258, 266, 257) on their
// streams, and the daemon's side of the power management: its PowerHost
// and the installation of the engine.
//
// Senders: a 258 for a job comes from a host that runs a schedd; a 258 of
// an administrator comes over the Unix-domain socket from a user that the
// kernel proves and that is on the administrator list (or root); a 266
// from a host on the named region's manager list; a 257 from the node's
// own startd, or, in a cluster with regions, from a host that manages a
// region. Anything else is refused with a log line and an answer that
// changes nothing.
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "lib/config/config_data.h"
#include "lib/config/mv_cluster.h"
#include "lib/config/mv_machine.h"
#include "lib/config/mv_machine_group.h"
#include "lib/config/mv_region.h"
#include "lib/fwork/net_process.h"
#include "lib/job/step.h"
#include "lib/fwork/route_flag.h"
#include "lib/sdo/mv_stream.h"
#include "lib/sdo/protocol_versions.h"
#include "lib/util/dprintf.h"
#include "platform/mvrapi/api/mvr_query_cred.h"
#include "resmgr/energy_tags.h"
#include "resmgr/power_manager.h"
#include "resmgr/regmgr_cmds.h"
#include "resmgr/resmgr_daemon.h"

// The path of the power program (resmgr_daemon.cc), for the log lines.
extern string RPOWER;

namespace {

// The count arrives from the sender, so it is bounded before any name is read or stored.
const int kMaxPowerNodes = 200000;  // names one 258 may carry

bool versionOk(InboundTransAction& t) { return t.remoteVersion() > kLastVersionWithoutPowerManagement; }

// Null when there is no peer or the peer is not a machine, so callers test the result before using
// it.
MvMachine* peerMachine(InboundTransAction& t) { return dynamic_cast<MvMachine*>(t.getPeer()); }

// Compares whole names first, then the parts before the first dot, so node1 matches node1.site. A
// name without a dot is taken whole, because find returns npos and substr then copies everything.
bool sameHost(const std::string& a, const std::string& b) {
  return a == b || a.substr(0, a.find('.')) == b.substr(0, b.find('.'));
}

// Whether the request came over the Unix-domain socket from root, the
// daemon's own user or an administrator of the configuration.
bool provenAdministrator(InboundTransAction& t, std::string* who) {
  // The uid comes from the connection, not from anything in the request. Without a stream, or when
  // the peer's uid cannot be had, the answer is false.
  uid_t uid;
  MvStream* s = t.getStream();
  if (s == nullptr || mvr_peer_uid(s->get_fd(), uid) != 0) return false;
  string name;
  // The name is handed out before the decision, so that a refusal can be logged with the user it
  // concerns. It stays empty when the uid has no known name.
  if (mvr_user_name(uid, name) == 0) *who = name.c_str();
  // Decided on the uid alone, so root and the daemon's own user pass even when no cluster is
  // configured or the name lookup failed.
  if (uid == 0 || uid == geteuid()) return true;
  MvCluster* c = MvConfig::this_cluster;
  if (c == nullptr) return false;
  Vector<string>& admins = c->get_administrator_list();
  for (int i = 0; i < admins.size(); ++i)
    if (admins[i] == name) return true;
  return false;
}

// True when the host is on the manager list of the named region, or of any region when the name is
// empty. Callers that need one particular region must therefore rule out an empty name themselves,
// as getPowerState does.
bool isRegionManager(const std::string& host, const std::string& region) {
  MvCluster* c = MvConfig::this_cluster;
  if (c == nullptr) return false;
  for (int i = 0; i < c->regionCount(); ++i) {
    MvRegion* r = c->regionAt(i);
    if (r == nullptr) continue;
    if (!region.empty() && region != r->name.c_str()) continue;
    // The list is copied out of the region afresh for each one, so managers of a region already
    // passed over cannot match here.
    Vector<string> list;
    r->get_region_mgr_list(list);
    for (int k = 0; k < list.size(); ++k)
      if (sameHost(host, list[k].c_str())) return true;
  }
  return false;
}

// Writes the count, then the strings, then the end of the record, and returns 1 or 0 for use as
// the stream status. An empty list is still a complete reply: a count of 0 and the end of the
// record.
int sendList(MvStream* s, const std::vector<std::string>& list) {
  s->encode();
  int n = static_cast<int>(list.size());
  if (!s->route(n)) {
    dprintfx(D_ALWAYS, "%s: Error sending state code list size. \n", "ChangePowerModeCmdInboundTransaction");
    return 0;
  }
  for (const std::string& e : list) {
    dprintfx(D_DAEMON, "[EA]: sendlist: %s\n", e.c_str());
    // The stream routes its own string type through a variable it may also fill when decoding, so
    // the constant element is copied first.
    string v(e.c_str());
    if (!s->route(v)) {
      dprintfx(D_ALWAYS, "%s: Error sending state code. \n", "ChangePowerModeCmdInboundTransaction");
      return 0;
    }
  }
  if (!s->endofrecord(TRUE)) {
    dprintfx(D_ALWAYS, "%s: Error sending end of record flag. \n", "ChangePowerModeCmdInboundTransaction");
    return 0;
  }
  return 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// The transactions.

void PowerManager::changePowerMode(ChangePowerModeCmdInboundTransaction& t) {
  dprintfx(D_DAEMON, "ChangePowerModeCmdInboundTransaction: begin.\n");
  MvStream* s = t.getStream();
  // A peer whose protocol has no power management gets no reply, and nothing is read from its
  // stream.
  if (!versionOk(t)) {
    dprintfx(D_DAEMON, "ChangePowerModeCmdInboundTransaction: end.\n");
    return;
  }
  s->decode();
  // The request holds the sender's kind, the mode, the number of names and then the names, and
  // must be read in that order. A failure at any of these skips the rest of the record, sets the
  // stream status to 0 and ends without a reply.
  int from = 0, mode = 0, n = 0;
  if (!s->route(from) || !s->route(mode)) {
    dprintfx(D_ALWAYS, "%s: Error receiving power mode. \n", __PRETTY_FUNCTION__);
    s->skiprecord();
    t.setStreamStatus(0);
    return;
  }
  // A negative count is refused as well as one above the limit; n = 0 passes and leads to an empty
  // name list.
  if (!s->route(n) || n < 0 || n > kMaxPowerNodes) {
    dprintfx(D_ALWAYS, "%s: Error receiving host list size. \n", __PRETTY_FUNCTION__);
    s->skiprecord();
    t.setStreamStatus(0);
    return;
  }
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    string v;
    if (!s->route(v)) {
      dprintfx(D_ALWAYS, "%s: Error receiving host list. \n", __PRETTY_FUNCTION__);
      s->skiprecord();
      t.setStreamStatus(0);
      return;
    }
    names.push_back(v.c_str());
  }
  // The request is finished with before the stream is turned round for the reply; sendList
  // switches it to encoding.
  s->skiprecord();
  dprintfx(D_DAEMON, "ChangePowerModeCmdInboundTransaction: from = %d.\n", from);
  MvMachine* peer = peerMachine(t);
  std::string who;
  // Refused or served, a request that was read whole is answered with a list of strings, so the
  // sender reads the same layout in each case.
  std::vector<std::string> reply;
  // The sender's kind is what the request claims, so a claim to be a schedd is held against the
  // configuration of the machine at the other end. The null test comes first because a peer may be
  // unknown.
  if (from == MV_XactSchedd && (peer == nullptr || !peer->get_schedd_runs_here())) {
    dprintfx(D_ALWAYS, "ChangePowerModeCmdInboundTransaction: %s runs no schedd; the request is refused.\n",
             t.peerName());
    reply = names;  // none of them will serve a job of this sender
  } else if (from == MV_XactAPI && !provenAdministrator(t, &who)) {
    dprintfx(D_ALWAYS,
             "ChangePowerModeCmdInboundTransaction: the request of %s from %s is not an administrator's "
             "proven over the local socket; refused.\n",
             who.empty() ? "an unknown user" : who.c_str(), t.peerName());
    // One message per requested name: a refused request for three nodes gets three equal strings.
    reply.assign(names.size(), "Permission denied.");
  } else {
    reply = changePowerModeCore(from, mode, names);
  }
  // The result of the send becomes the transaction's status, so a reply that broke off halfway
  // counts as a failure.
  t.setStreamStatus(sendList(s, reply));
  if (t.getStreamStatus()) dprintfx(D_DAEMON, "ChangePowerModeCmdInboundTransaction: end.\n");
}

void PowerManager::getPowerState(GetPowerStateInboundTransaction& t) {
  dprintfx(D_DAEMON, "GetPowerStateInboundTransaction: recv power state request from %s.\n", t.peerName());
  if (!versionOk(t)) return;
  MvStream* s = t.getStream();
  s->decode();
  // With S3 off the request is dropped: its record is skipped and no reply, not even an empty one,
  // is written.
  if (!s3()) {
    dprintfx(D_ALWAYS, "GetPowerStateInboundTransaction: S3 function is disabled.\n");
    s->skiprecord();
    return;
  }
  string region;
  if (!s->route(region)) {
    dprintfx(D_ALWAYS, "GetPowerStateInboundTransaction: Cannot receive region name from %s\n", t.peerName());
    s->skiprecord();
    t.setStreamStatus(0);
    return;
  }
  s->skiprecord();
  MvMachine* peer = peerMachine(t);
  // Parallel lists: states[i] belongs to names[i]. They stay empty for a refused sender, which
  // then receives a count of 0.
  std::vector<std::string> names;
  std::vector<int> states;
  // The empty region is refused here because isRegionManager would take it to mean any region, and
  // a manager of one region would pass for a request that names none.
  if (peer == nullptr || region.length() == 0 || !isRegionManager(peer->getName().c_str(), region.c_str())) {
    dprintfx(D_ALWAYS,
             "GetPowerStateInboundTransaction: %s is no region manager of region %s; answered with no nodes.\n",
             t.peerName(), region.c_str());
  } else {
    dprintfx(D_DAEMON, "GetPowerStateInboundTransaction: Update regmgr %s (%s) with power states.\n", t.peerName(),
             region.c_str());
    fill_node_ps_list(region.c_str(), names, states);
  }
  // The names go out first and the states after them, not in pairs. Two nodes n1 and n2 with
  // states 1 and 0 are sent as 2, n1, n2, 1, 0.
  s->encode();
  int n = static_cast<int>(names.size());
  // ok carries the first failure through the rest: both loops stop on it, and the end of the
  // record is not written after a partial reply.
  int ok = s->route(n);
  if (!ok) dprintfx(D_ALWAYS, "%s: Error sending host list size. \n", __PRETTY_FUNCTION__);
  for (int i = 0; ok && i < n; ++i) {
    string v(names[i].c_str());
    dprintfx(D_DAEMON, "[EA]: node = %s, state = %d\n", names[i].c_str(), states[i]);
    ok = s->route(v);
    if (!ok) dprintfx(D_ALWAYS, "%s: Error sending host list. \n", __PRETTY_FUNCTION__);
  }
  for (int i = 0; ok && i < n; ++i) {
    ok = s->route(states[i]);
    if (!ok) dprintfx(D_ALWAYS, "%s: Error sending power state. \n", __PRETTY_FUNCTION__);
  }
  ok = ok && s->endofrecord(TRUE);
  t.setStreamStatus(ok);
  dprintfx(D_DAEMON, "GetPowerStateInboundTransaction: leave, host list size = %d\n", n);
}

// Takes in a report that a node works again. It is one-way: no path here writes a reply, and a
// report that is not accepted just leaves the target empty.
void PowerManager::sendPowerMode(SendPowerModeCmdInboundTransaction& t) {
  dprintfx(D_DAEMON, "SendPowerModeCmdInboundTransaction: recv power state from %s.\n", t.peerName());
  if (!versionOk(t)) {
    dprintfx(D_DAEMON, "SendPowerModeCmdInboundTransaction: leave.\n");
    return;
  }
  MvStream* s = t.getStream();
  s->decode();
  if (!s3()) {
    dprintfx(D_ALWAYS, "SendPowerModeCmdInboundTransaction: S3 function is disabled.\n");
    s->skiprecord();
    return;
  }
  string node;
  if (!s->route(node)) {
    dprintfx(D_ALWAYS, "SendPowerModeCmdInboundTransaction: Cannot receive power state from %s\n", t.peerName());
    s->skiprecord();
    t.setStreamStatus(0);
    return;
  }
  s->skiprecord();
  MvMachine* peer = peerMachine(t);
  ResMgrDaemon* d = ResMgrDaemon::of(t);
  ResMgrMachine* own = d != nullptr ? d->getmyMvMachine() : nullptr;
  // Whether the cluster works with regions is judged by this daemon's own machine having a region
  // name. If the daemon or its machine cannot be found, the rules without regions apply.
  const bool regions = own != nullptr && own->get_region().length() > 0;
  std::string target;
  if (peer == nullptr) {
    dprintfx(D_ALWAYS, "SendPowerModeCmdInboundTransaction: Failed to find startd machine %s\n", t.peerName());
  } else if (!regions) {
    // Without regions the node name in the message is not used; the report counts for the machine
    // it came from, so a startd cannot speak for another node.
    target = peer->getName().c_str();  // the node's own startd
  } else if (isRegionManager(peer->getName().c_str(), std::string()) || sameHost(peer->getName().c_str(), node.c_str())) {
    // With regions the named node is taken, since a manager reports for others. A host that
    // manages no region is still heard when the name it sends is its own, with or without the
    // domain.
    target = node.c_str();
  } else {
    dprintfx(D_ALWAYS, "SendPowerModeCmdInboundTransaction: %s manages no region; the report for %s is ignored.\n",
             t.peerName(), node.c_str());
  }
  if (!target.empty()) nodeWorkingAgain(target);
  dprintfx(D_DAEMON, "SendPowerModeCmdInboundTransaction: leave.\n");
}

// ---------------------------------------------------------------------------
// The daemon's side.

namespace {

// Gives the power management engine its view of the daemon: clock, running work, configuration and
// the way to the central manager. It holds a plain pointer and does not own the daemon.
class DaemonPowerHost : public PowerHost {
 public:
  explicit DaemonPowerHost(ResMgrDaemon* d) : d_(d) {}
  time_t now() override { return time(nullptr); }
  void sleepSeconds(int seconds) override { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }
  int hasRunningJob(MvMachine* m) override { return d_->hasRunningJob(m); }
  bool busyMachines(std::set<std::string>* out) override {
    // The steps with a reference each, so that no lock of the registry is
    // held while they are read.
    std::vector<Step*> listed;
    BTreeManager<Step, string>& tree = d_->global_steppath;
    {
      // The guard lasts for the inner block, which only collects. The references taken inside it
      // keep the steps alive once the lock is gone.
      MV_READ_GUARD(tree.lock, "global_steppath");
      BTreeManager<Step, string>::Cursor_t c(0, 5);
      for (Step* s = tree.first(c); s != nullptr; s = tree.next(c)) {
        s->get_ref("busyMachines");
        listed.push_back(s);
      }
    }
    // Each collected step gives its reference back at the end of its turn, running or not; an
    // early exit from this loop would leak the rest. Machine names are added to whatever the
    // caller's set holds, and a machine used by several steps appears once.
    for (Step* s : listed) {
      if (d_->isRunningLike(s)) {
        for (int a = 0; a < s->assignmentCount(); ++a) {
          Vector<string>& names = s->assignmentAt(a)->machine_names;
          for (int i = 0; i < names.size(); ++i) out->insert(names[i].c_str());
        }
      }
      s->rel_ref("busyMachines");
    }
    return true;
  }
  void reportStates(const std::vector<std::string>& nodes, const std::vector<int>& states) override {
    // Nothing to report means no transaction is queued.
    if (nodes.empty()) return;
    // A central manager known to speak a protocol without power management
    // gets none.
    if (MvMachine* cm = resd_central_manager("reportStates")) {
      // The version and name are copied out before the reference is released, because the machine
      // object must not be touched after that.
      int v = cm->getLastKnownVersion();
      string cm_name = cm->getName();
      cm->rel_ref("reportStates");
      // A negative version is not treated as too old, so the states are still sent then. A version
      // from 0 up to the last one without power management stops the report.
      if (v >= 0 && v <= kLastVersionWithoutPowerManagement) {
        dprintfx(D_DAEMON, "%s: %s speaks version %d; power states are not sent.\n", __PRETTY_FUNCTION__,
                 cm_name.c_str(), v);
        return;
      }
    }
    Vector<string> n;
    Vector<int> s;
    // The lists run in step and nodes sets the length, so states must hold at least as many
    // entries.
    for (size_t i = 0; i < nodes.size(); ++i) {
      n.insert(string(nodes[i].c_str()));
      s.insert(states[i]);
    }
    d_->queueNegotiator(new ChgPowerStateRetCodeOutboundTransaction(n, s));
  }
  std::vector<Group> machineGroups() override {
    std::vector<Group> out;
    // The walk takes a plain function with an untyped argument. The lambda therefore captures
    // nothing and reaches the result list through that argument.
    MvMachineGroup::walk_machine_groups(
        [](MvMachineGroup* g, void* arg) {
          MachineNameListPowerPoicyFunctor f;
          g->traverseMemberMachineNames(f);
          Group grp;
          grp.name = g->name.c_str();
          for (int i = 0; i < f.machine_list.size(); ++i) grp.members.push_back(f.machine_list[i].c_str());
          static_cast<std::vector<Group>*>(arg)->push_back(grp);
        },
        &out);
    return out;
  }
  std::string policyOf(const std::string& node) override {
    // The shared pointer keeps this configuration alive while the value is read and copied, even
    // if another one takes its place meanwhile.
    std::shared_ptr<const ConfigData> cfg = d_->configData();
    if (!cfg) return "off";
    string v = cfg->getString(CFG_MACHINE, node.c_str(), "machine_power_management_policy");
    std::string text = v.c_str();
    // A node without a policy reads the same as one set to off, a text that the policy parser
    // refuses as a schedule.
    return text.empty() ? "off" : text;
  }
  Managers managers() override {
    Managers m;
    MvCluster* c = MvConfig::this_cluster;
    // Without a cluster the lists are returned empty; callers get no separate sign of it.
    if (c == nullptr) return m;
    m.primary_cm = c->get_primary_cm().c_str();
    m.primary_resd = c->get_primary_resd().c_str();
    for (int i = 0; i < c->get_cm_list().size(); ++i) m.cms.push_back(c->get_cm_list()[i].c_str());
    for (int i = 0; i < c->get_resd_list().size(); ++i) m.resds.push_back(c->get_resd_list()[i].c_str());
    for (int i = 0; i < c->regionCount(); ++i) {
      MvRegion* r = c->regionAt(i);
      if (r == nullptr) continue;
      Vector<string> list;
      r->get_region_mgr_list(list);
      for (int k = 0; k < list.size(); ++k) m.regmgrs.push_back(list[k].c_str());
    }
    return m;
  }
  void setNeedUpdate() override { d_->setNeedUpdate(1); }
  bool configuredDaemons(const std::string& node, bool* startd, bool* schedd) override {
    std::shared_ptr<const ConfigData> cfg = d_->configData();
    // On false the two outputs are left as they were, so the caller must not read them. With a
    // configuration, a node that says nothing counts as running a startd but no schedd.
    if (!cfg) return false;
    *startd = cfg->getBool(CFG_MACHINE, node.c_str(), "startd_runs_here", 1) != 0;
    *schedd = cfg->getBool(CFG_MACHINE, node.c_str(), "schedd_runs_here", 0) != 0;
    return true;
  }

 private:
  ResMgrDaemon* d_;
};

// The daemon's engine: reads its settings from the configuration before
// each use that depends on them.
class DaemonPowerManager : public PowerManager {
 public:
  // The engine starts with default settings; the configured ones arrive with the first refresh,
  // through check_rpower or powerReconfig.
  DaemonPowerManager(ResMgrDaemon* d, DaemonPowerHost* host, PowerCommandRunner* runner)
      : PowerManager(host, runner, d, PowerSettings()), d_(d) {}
  int check_rpower() override {
    refresh();
    return PowerManager::check_rpower();
  }
  void powerReconfig() override {
    refresh();
    PowerManager::powerReconfig();
  }

 private:
  void refresh() {
    // The order sets the precedence: the current settings go through fromEnvironment first, then
    // the configuration overwrites the program, the action and the version override. Without a
    // configuration those three keep what this step gave.
    PowerSettings s = PowerSettings::fromEnvironment(settings());
    std::shared_ptr<const ConfigData> cfg = d_->configData();
    if (cfg) {
      string program = cfg->globalString("POWER_PROGRAM");
      s.control.program = program.length() > 0 ? program.c_str() : "/opt/ktopo/bin/rpower";
      s.control.power_action = cfg->globalString("POWER_ACTION").c_str();
      s.version_check_override = cfg->globalBool("POWER_VERSION_CHECK_OVERRIDE", 0) != 0;
    }
    // Applies to whatever source the program came from. A bare name such as rpower is replaced by
    // the default path; the test for empty comes first so that the first character exists.
    if (s.control.program.empty() || s.control.program[0] != '/') {
      dprintfx(D_ALWAYS, "%s: POWER_PROGRAM \"%s\" is not an absolute path; the default is used.\n",
               __PRETTY_FUNCTION__, s.control.program.c_str());
      s.control.program = "/opt/ktopo/bin/rpower";
    }
    // Kept equal to the program in the settings, so that log lines name the path actually
    // configured.
    RPOWER = string(s.control.program.c_str());
    configure(s);
  }
  ResMgrDaemon* d_;
};

}  // namespace

void installPowerManagement(ResMgrDaemon* daemon) {
  // They live as long as the process: threads of the power management
  // may still run while the daemon object goes.
  static DaemonPowerHost* host = new DaemonPowerHost(daemon);
  static ForkPowerCommandRunner* runner = new ForkPowerCommandRunner();
  // Static initializers run on the first call alone. A later call would install the same engine
  // again, still bound to the first daemon.
  static DaemonPowerManager* engine = new DaemonPowerManager(daemon, host, runner);
  static EnergyTagStore* energy = new EnergyTagStore(daemon);
  // The energy store is attached before the engine is installed, so whoever reaches the engine
  // through the installation finds it complete.
  engine->setEnergy(energy);
  ResMgrPowerManagement::installEngine(engine);
}
