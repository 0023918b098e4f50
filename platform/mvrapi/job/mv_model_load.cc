// Builds the cluster model from a checked configuration.
#include "lib/config/mv_model_load.h"

#include <string>
#include <vector>

#include <strings.h>

#include "lib/config/config_data.h"
#include "lib/config/config_resources.h"
#include "lib/config/mv_adapter.h"
#include "lib/config/mv_cluster.h"
#include "lib/config/mv_machine.h"
#include "lib/config/mv_machine_group.h"
#include "lib/config/mv_region.h"
#include "lib/config/semaphore_config.h"
#include "lib/sdo/elements.h"
#include "lib/util/dprintf.h"

namespace {

// Names the references taken during a load. mv_install_cluster() releases the replaced cluster
// under the same label, so the two must stay equal.
const char kLoadLabel[] = "mv_load_model";

Vector<string> toVector(const std::vector<string>& v) {
  Vector<string> out;
  for (const string& s : v) out.insert(s);
  return out;
}

// The default stanza describes no real object, so the loops over region, group and machine stanzas
// skip it.
bool isDefault(const ConfigStanza* s) { return s->name() == ConfigData::kDefaultName; }

void loadCluster(const ConfigData& cfg, MvCluster* c) {
  c->cm_list = toVector(cfg.globalList("CENTRAL_MANAGER_LIST"));
  c->resd_list = toVector(cfg.globalList("RESOURCE_MGR_LIST"));
  c->administrator_list = toVector(cfg.globalList("MORV_ADMIN"));
  c->sec_enablement = cfg.globalString("SEC_ENABLEMENT");
  c->sec_admin_group = cfg.globalString("SEC_ADMIN_GROUP");
  c->cm_check_userid = cfg.globalBool("CM_CHECK_USERID", 1) != 0;
  // The member's present value is the fallback, so without the keyword the port stays as the
  // MvCluster constructor left it.
  c->master_config_port = static_cast<int>(cfg.globalInt("MASTER_CONFIG_PORT", c->master_config_port));
  // Looked up as a pointer to tell "not given" from a given value: when it is absent,
  // socket_family keeps what the constructor set.
  const ConfigValue* family = cfg.global("INTERNAL_DAEMON_SOCKET_FAMILY");
  if (family != nullptr) c->socket_family = family->asFamily();
  c->comm_directory = cfg.globalString("COMM");
  c->log_directory = cfg.globalString("LOG");
  c->spool_directory = cfg.globalString("SPOOL");
  c->execute_directory = cfg.globalString("EXECUTE");
  c->history_file = cfg.globalString("HISTORY");
  c->reservation_history_file = cfg.globalString("RESERVATION_HISTORY");
  c->savelogs = cfg.globalString("SAVELOGS");
  // There is no separate switch for this: giving a non-empty SAVELOGS is what turns it on.
  c->savelogs_enabled = c->savelogs.length() > 0;
  c->starter_executable = cfg.globalString("STARTER");
  c->failover_heartbeat_interval = static_cast<int>(cfg.globalInt("FAILOVER_HEARTBEAT_INTERVAL"));
  c->failover_heartbeat_retries = static_cast<int>(cfg.globalInt("FAILOVER_HEARTBEAT_RETRIES"));
  c->machine_update_interval = static_cast<int>(cfg.globalInt("MACHINE_UPDATE_INTERVAL"));
  c->stale_energy_tag_cleanup = static_cast<int>(cfg.globalInt("STALE_ENERGY_TAG_CLEANUP"));
  c->polling_frequency = static_cast<int>(cfg.globalInt("POLLING_FREQUENCY"));
  c->polls_per_update = static_cast<int>(cfg.globalInt("POLLS_PER_UPDATE"));
  c->kbdd_log = cfg.globalString("KBDD_LOG");
  c->kbdd_debug = cfg.globalString("KBDD_DEBUG");
  c->max_kbdd_log = static_cast<int>(cfg.globalInt("MAX_KBDD_LOG", 65536));
  c->max_kbdd_logbuffer = static_cast<int>(cfg.globalInt("MAX_KBDD_LOGBUFFER"));
  c->trunc_kbdd_log_on_open = cfg.globalBool("TRUNC_KBDD_LOG_ON_OPEN", 0);
  c->mvuserproxy_debug = cfg.globalString("MVUSERPROXY_DEBUG");
  c->fs_interval = static_cast<int>(cfg.globalInt("FS_INTERVAL"));
  // The value is used as a set of bits; the mask drops those outside MV_ENFORCE_ALL.
  c->resource_enforcement =
      static_cast<unsigned>(cfg.globalInt("CONSUMABLE_RESOURCES_ENFORCED")) & MV_ENFORCE_ALL;
  c->memory_basis_total = cfg.globalInt("CONSUMABLE_MEMORY_BASIS") != 0;
  // Each row ties a keyword to a two-element array inside the cluster, so the loop writes straight
  // into the object: [0] gets the low bound and [1] the high one. A keyword that is not given
  // leaves both bounds untouched.
  struct Range {
    const char* keyword;
    int64_t* bounds;
  } ranges[] = {{"FS_NOTIFY", c->fs_notify},         {"FS_SUSPEND", c->fs_suspend},
                {"FS_TERMINATE", c->fs_terminate},   {"INODE_NOTIFY", c->inode_notify},
                {"INODE_SUSPEND", c->inode_suspend}, {"INODE_TERMINATE", c->inode_terminate}};
  for (const Range& r : ranges) {
    const ConfigValue* v = cfg.global(r.keyword);
    if (v == nullptr) continue;
    r.bounds[0] = v->rangeLow();
    r.bounds[1] = v->rangeHigh();
  }
}

// The machine's consumable resources from its "resources" value (checked by
// the reader; a value that does not parse leaves the machine without any).
void loadResources(const ConfigData& cfg, const char* machine_name, MvMachine* m) {
  // On a reload 'm' is the object of the earlier load, so its old resources must go before the new
  // ones are added.
  m->clearResources();
  std::vector<ConfigResource> entries;
  std::string error;
  string text = cfg.getString(CFG_MACHINE, machine_name, "resources");
  if (parseConfigResources(text.c_str(), &entries, &error) != 0) {
    dprintfx(D_ALWAYS, "%s: resources of machine %s ignored: %s\n", __PRETTY_FUNCTION__, machine_name,
             error.c_str());
    // Parsing may have stored some entries before it failed. Dropping them gives the machine no
    // resources instead of part of its list.
    entries.clear();
  }
  int cpus = 0;
  for (const ConfigResource& r : entries) {
    // An entry written with ALL carries a flag that its amount is to come from the startd; the
    // other entries have flags 0 and count with the amount given.
    m->addResource(string(r.name.c_str()), r.amount, r.all ? MVRES_FLAG_GET_RESOURCES_FROM_STARTD : 0u);
    // The name is compared without regard to case. "ConsumableCpus(4) Licenses(2)" sets the
    // indicator to 1, while "Licenses(2)" alone leaves it 0 but still turns enforcement on below,
    // since one resource is enough for that.
    if (strcasecmp(r.name.c_str(), "ConsumableCpus") == 0) cpus = 1;
  }
  m->set_consumable_cpus(cpus);
  m->set_enforce_resources(m->resourceCount() > 0);
}

MvAdapter* loadAdapter(const ConfigData& cfg, const string& stanza, int node_number) {
  // The adapter's kind decides its class and what else its stanza gives.
  return MvAdapter::fromStanza(cfg, stanza, node_number);
}

// The cluster object with its settings and regions, with one reference.
MvCluster* loadClusterAndRegions(const ConfigData* cfg, int count) {
  MvCluster* cluster = new MvCluster();
  // This is the reference the caller receives. Once the cluster is installed, mv_install_cluster()
  // gives it back when another cluster, or null, takes its place.
  cluster->get_ref(kLoadLabel);
  cluster->set_config_count(count);
  loadCluster(*cfg, cluster);

  for (const ConfigStanza* s : cfg->stanzas(CFG_REGION)) {
    if (isDefault(s)) continue;
    const char* n = s->name().c_str();
    MvRegion* r = new MvRegion();
    r->name = s->name();
    r->set_region_mgr_list(toVector(cfg->getList(CFG_REGION, n, "region_mgr_list")));
    r->set_adapterHeartbeat(static_cast<int>(cfg->getInt(CFG_REGION, n, "adapter_heartbeat_interval")),
                            static_cast<int>(cfg->getInt(CFG_REGION, n, "adapter_heartbeat_retries")),
                            static_cast<int>(cfg->getInt(CFG_REGION, n, "adapter_heartbeat_port")));
    // Done after the setters, so that values coming from the configuration are not taken for later
    // changes.
    r->resetAllChangeBits();
    r->set_config_count(count);
    cluster->addRegion(r);
  }
  return cluster;
}

}  // namespace

// The light form of mv_load_model(): it fills the cluster, its regions and the lists of machine
// names, but creates no machine or group objects and leaves those of an earlier load alone. Null
// in gives null out.
MvCluster* mv_load_cluster_model(const ConfigData* cfg) {
  if (cfg == nullptr) return nullptr;
  int count = ++MvConfig::global_config_count;
  MvCluster* cluster = loadClusterAndRegions(cfg, count);
  // The keyword is resolved once here, so the loop need not search for it by name for each
  // machine.
  const ConfigKeyword* submit_only = findConfigKeyword("submit_only");
  std::vector<const ConfigStanza*> machines = cfg->stanzas(CFG_MACHINE);
  // The list is made at its size at once: no copies while it grows, and
  // its slots are handed over, not copied.
  if (!machines.empty()) Vector<string>(static_cast<int>(machines.size()), 5).assign(&cluster->machine_list);
  for (const ConfigStanza* s : machines) {
    if (isDefault(s)) continue;
    cluster->machine_list.insert(s->name());
    const ConfigValue* v = cfg->lookupIn(s, submit_only);
    // A machine for which no value is found counts as not submit-only.
    if (v != nullptr && v->asBool()) cluster->submit_only_list.insert(s->name());
  }
  return cluster;
}

MvCluster* mv_load_model(const ConfigData* cfg) {
  if (cfg == nullptr) return nullptr;
  // Each load takes a new number and stamps it on its cluster, regions, groups and machines. A
  // machine kept from an earlier load but not met in this one keeps its older number, which tells
  // it apart.
  int count = ++MvConfig::global_config_count;
  MvCluster* cluster = loadClusterAndRegions(cfg, count);

  // Groups first, so that each machine finds its group.
  MvMachineGroup::clear_machine_groups();
  // Groups are built anew by each load, unlike machines, which get_machine() below can hand back
  // from an earlier one.
  for (const ConfigStanza* s : cfg->stanzas(CFG_MACHINE_GROUP)) {
    if (isDefault(s)) continue;
    MvMachineGroup* g = new MvMachineGroup();
    g->name = s->name();
    g->set_region(cfg->getString(CFG_MACHINE_GROUP, s->name().c_str(), "region"));
    g->set_power_policy(cfg->getString(CFG_MACHINE_GROUP, s->name().c_str(), "machine_power_management_policy"));
    g->set_config_count(count);
    MvMachineGroup::insert_machine_group(g);
  }

  // The ports are global settings, so they are read once and the same four numbers go to each
  // machine.
  int startd_port = static_cast<int>(cfg->globalInt("STARTD_STREAM_PORT", 9611));
  int schedd_port = static_cast<int>(cfg->globalInt("SCHEDD_STREAM_PORT", 9605));
  int master_port = static_cast<int>(cfg->globalInt("MASTER_STREAM_PORT", 9616));
  int master_dgram_port = static_cast<int>(cfg->globalInt("MASTER_DGRAM_PORT", 9617));

  int node_number = 0;
  const std::vector<string> machine_names = cfg->machineNames();
  // Room for every name at once: an array grown by doubling would keep up
  // to half its slots unused for as long as the model lives.
  cluster->machine_list.resize(static_cast<int>(machine_names.size()));
  // Back to length 0, so that the inserts below start at the first slot instead of following a run
  // of empty names.
  cluster->machine_list.resize(0);
  for (const string& machine_name : machine_names) {
    const char* n = machine_name.c_str();
    string address = cfg->getString(CFG_MACHINE, n, "address");
    // Comes with a reference under the load label, given back at the end of this pass. After a
    // reload this can be the same object as before, so what follows must replace old state and not
    // add to it.
    MvMachine* m = MvMachine::get_machine(n, address.c_str(), kLoadLabel);
    if (m == nullptr) continue;
    cluster->machine_list.insert(machine_name);
    // The group is found before the machine is locked (MvMachineGroupSync
    // comes first); members of no group share the unlisted group's instance.
    MvMachineGroup* g = nullptr;
    const ConfigStanza* gs = cfg->machineGroupOf(n);
    if (gs != nullptr) g = MvMachineGroup::find_machine_group(gs->name().c_str(), kLoadLabel);
    MvMachineGroup* owner = g != nullptr ? g : MvMachineGroup::unlisted_group();
    // Kept in a local because the release below must name the same lock.
    string ln = m->lockName();
    MV_WRITE_LOCK(m->machineLock(), ln.c_str());
    m->set_machine_address(address);
    m->setStartdPort(startd_port);
    m->setScheddPort(schedd_port);
    m->setMasterPort(master_port);
    m->setMasterDgramPort(master_dgram_port);
    m->set_region(cfg->getString(CFG_MACHINE, n, "region"));
    m->set_schedd_runs_here(cfg->getBool(CFG_MACHINE, n, "schedd_runs_here"));
    m->set_startd_runs_here(cfg->getBool(CFG_MACHINE, n, "startd_runs_here", 1));
    m->set_schedd_host(cfg->getBool(CFG_MACHINE, n, "schedd_host"));
    m->set_submit_only(cfg->getBool(CFG_MACHINE, n, "submit_only"));
    m->set_master_node_exclusive(cfg->getBool(CFG_MACHINE, n, "master_node_exclusive"));
    // For this and the next three numbers, -1 is stored when the configuration gives none, which
    // keeps 0 usable as a real value.
    m->set_super_node(static_cast<int>(cfg->getInt(CFG_MACHINE, n, "super_node", -1)));
    m->set_super_segment(static_cast<int>(cfg->getInt(CFG_MACHINE, n, "super_segment", -1)));
    m->set_shuffle_exchange_segment(static_cast<int>(cfg->getInt(CFG_MACHINE, n, "shuffle_exchange_segment", -1)));
    m->set_sector(static_cast<int>(cfg->getInt(CFG_MACHINE, n, "sector", -1)));
    StringListElement features;
    for (const string& f : cfg->getList(CFG_MACHINE, n, "feature")) features.values.push_back(f);
    m->set_feature_list(&features);
    if (m->get_submit_only()) cluster->submit_only_list.insert(machine_name);

    // Adapters of an earlier load would otherwise stay beside the new ones.
    m->clearAdapters();
    for (const string& stanza : cfg->getList(CFG_MACHINE, n, "adapter_stanzas")) {
      MvAdapter* a = loadAdapter(*cfg, stanza, node_number);
      if (a != nullptr) m->addAdapter(a);
    }

    loadResources(*cfg, n, m);
    // The reference taken here is dropped only after the machine has been assigned, so the
    // instance cannot go away in between.
    MvMachineGroupInstance* inst = owner->default_machine_group_instance(kLoadLabel);
    m->assign_machine_group(inst);
    inst->rel_ref(kLoadLabel);
    m->set_config_count(count);
    m->default_initialized_from_config();
    // The setters above may have marked fields as changed, so the marks are wiped first and the
    // stanza's own marks are set afterwards. In the other order those would be lost; this way a
    // stanza with two marks gives a machine with exactly two.
    m->resetAllChangeBits();
    // The fields the configurator marked changed (its own machine's states
    // and names) go out on the machine's first report of changes.
    if (const ConfigStanza* st = cfg->find(CFG_MACHINE, n))
      for (int item : st->changeMarks()) m->setChangeBit(static_cast<MV_Specification>(item));
    MV_RELEASE_LOCK(m->machineLock(), ln.c_str());
    // The group lock is taken with no machine lock held.
    if (g != nullptr) {
      // The group reference from find_machine_group() is held until the member has been added.
      g->addMember(machine_name, m);
      g->rel_ref(kLoadLabel);
    }
    // Ends this function's hold on the machine; 'm' must not be used after it.
    m->rel_ref(kLoadLabel);
    // Counts only machines that were obtained: when get_machine() gives null, the pass ends
    // earlier and the number goes to the next machine, so the numbers handed to adapters run 0, 1,
    // 2 without gaps.
    ++node_number;
  }

  // Members listed by a group without a machine stanza of their own.
  for (const ConfigStanza* s : cfg->stanzas(CFG_MACHINE_GROUP)) {
    if (isDefault(s)) continue;
    MvMachineGroup* g = MvMachineGroup::find_machine_group(s->name().c_str(), kLoadLabel);
    if (g == nullptr) continue;
    // Every listed name is passed with null, also those the machine loop has already added with
    // their object. addMember() must therefore keep a machine it already knows: a list "nodeA
    // nodeB ghost" with two machine stanzas is to end as three names and two machines.
    for (const string& member : cfg->getList(CFG_MACHINE_GROUP, s->name().c_str(), "machine_list"))
      g->addMember(member, nullptr);
    g->rel_ref(kLoadLabel);
  }
  return cluster;
}

// Takes over the caller's reference to 'c'. The global pointer is switched before the old cluster
// is released, so it does not point at a released one. Installing the same cluster again releases
// nothing, and null just removes the current one. No lock is taken here; mv_unload_model() holds
// the configuration write lock around the call.
void mv_install_cluster(MvCluster* c) {
  MvCluster* old = MvConfig::this_cluster;
  MvConfig::this_cluster = c;
  if (old != nullptr && old != c) old->rel_ref(kLoadLabel);
}

void mv_unload_model() {
  MV_CONFIG_WRITE_LOCK();
  mv_install_cluster(nullptr);
  MV_CONFIG_UNLOCK();
  // Groups first: they hold references on their member machines.
  MvMachineGroup::clear_machine_groups();
  // This empties the table, but a machine on which somebody still holds a reference lives on until
  // that is released.
  MvMachine::clear_machines();
}
