// The cluster object: its regions and its routing.
#include <cstdlib>
#include <cstring>

#include "lib/config/mv_cluster.h"

#include <strings.h>

#include "lib/config/mv_region.h"
#include "lib/fwork/net_process.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"

namespace {

// The process's communication directory comes from the cluster object
// while the process has none of its own (MvNetProcess::commDirectory).
// Empty while no cluster is installed, so the process asks again later.
string thisClusterCommDirectory() {
  // The pointer is read at each call and never kept, so a cluster installed later is seen by the
  // next call.
  MvCluster* c = MvConfig::this_cluster;
  return c != nullptr ? c->get_comm_directory() : string();
}

// The daemons' default configuration object: a configuration stanza with
// nothing of its own to default.
class PlainMvConfig : public MvConfig {
 public:
  const char* type_name() const override { return "MvConfig"; }
  void init_default() override {}
  // Answers 1 from the start, because init_default() has nothing to set.
  int default_is_initialized() override { return 1; }
};

MvConfig* allocatePlainConfig() { return new PlainMvConfig; }

// Every program that links the cluster model hands the framework the hooks
// before main runs.
const bool kCommDirectoryHooked = [] {
  // The lambda runs as the initializer of a namespace-scope constant; the true it returns only
  // gives that constant a value.
  MvNetProcess::clusterCommDirectory = thisClusterCommDirectory;
  MvNetProcess::plainConfigAllocator = allocatePlainConfig;
  return true;
}();

// Most regions a decoded cluster accepts.
const int kMaxRegions = 4096;
// Energy coefficients: at most this many frequencies, seven doubles each.
const int kMaxCoefficients = 4096;
// One frequency and the six factors a to f, so a block is 7 * 8 = 56 bytes with 8-byte doubles.
const int kCoefficientDoubles = 7;

// The items encode() writes, in their order on the stream. An item added here also needs a case in
// fetch(), to be written, and one in do_insert(), to be stored. The regions have neither: encode()
// and decode() lay them out themselves. The energy coefficients are not listed because they are
// written only when there are some.
const MV_Specification kClusterItems[] = {
    MV_VarConfigName, MV_VarClusterCentralManagerList, MV_VarClusterResourceMgrList,
    MV_VarClusterAdministratorList, MV_VarClusterMachineList, MV_VarClusterSubmitOnlyList,
    MV_VarClusterSecEnablement, MV_VarClusterSecAdminGroup, MV_VarClusterMasterConfigPort,
    MV_VarClusterSocketFamily, MV_VarClusterCommDirectory, MV_VarClusterLogDirectory,
    MV_VarClusterSpoolDirectory, MV_VarClusterExecuteDirectory, MV_VarClusterHistoryFile,
    MV_VarClusterReservationHistory, MV_VarClusterSavelogs, MV_VarClusterSavelogsEnabled,
    MV_VarClusterFailoverInterval, MV_VarClusterFailoverRetries,
    MV_VarClusterMachineUpdateInterval, MV_VarClusterEnergyAwareEnabled,
    MV_VarClusterStaleEnergyTagCleanup, MV_VarClusterRegionNames, MV_VarClusterResourceEnforcement,
    MV_VarClusterMemoryBasis,
};

}  // namespace

MvCluster::MvCluster() { name = "mv_cluster"; }

// Gives back the reference addRegion() took on each region, so a region with another holder lives
// on. Setting an empty list of coefficients frees the buffers the cluster owns.
MvCluster::~MvCluster() {
  for (int i = 0; i < regions.size(); ++i) regions[i]->rel_ref("MvCluster region");
  regions.clear();
  set_energy_coeffs(Vector<datum>());
}

// Replaces the coefficients with deep copies; the caller keeps its own buffers and must free them.
// The old buffers are freed before the copying starts, so the argument must not be this cluster's
// own list or share its buffers.
void MvCluster::set_energy_coeffs(const Vector<datum>& coeffs) {
  for (int i = 0; i < energy_coeffs.size(); ++i) free(energy_coeffs[i].dptr);
  energy_coeffs.clear();
  for (int i = 0; i < coeffs.size(); ++i) {
    datum d;
    d.dsize = coeffs[i].dsize;
    // An entry of size zero or less is kept with a null buffer, so the later entries keep their
    // places.
    d.dptr = d.dsize > 0 ? malloc(static_cast<size_t>(d.dsize)) : nullptr;
    if (d.dptr != nullptr) memcpy(d.dptr, coeffs[i].dptr, static_cast<size_t>(d.dsize));
    energy_coeffs.insert(d);
  }
}

void MvCluster::init_default() {}

// Maps a resource name, in any letter case, to its enforcement bit. Null and unknown names give 0,
// which stands for no bit at all.
unsigned MvCluster::enforcedResourceBit(const char* resource_name) {
  static const struct {
    const char* name;
    unsigned bit;
  } kNames[] = {{"ConsumableCpus", MV_ENFORCE_CPUS},
                {"ConsumableMemory", MV_ENFORCE_MEMORY},
                {"ConsumableVirtualMemory", MV_ENFORCE_VIRTUAL_MEMORY},
                {"ConsumableLargePageMemory", MV_ENFORCE_LARGE_PAGE_MEMORY}};
  if (resource_name == nullptr) return 0;
  for (const auto& k : kNames)
    if (strcasecmp(k.name, resource_name) == 0) return k.bit;
  return 0;
}

// Gives 1 only for a known name whose bit is set: "consumablecpus" gives 1 while MV_ENFORCE_CPUS
// is in the mask, and an unknown name gives 0 whatever the mask holds.
int MvCluster::enforces_resource(const char* resource_name) const {
  unsigned bit = enforcedResourceBit(resource_name);
  return bit != 0 && (resource_enforcement & bit) != 0;
}

// The cluster holds its own reference, given back under the same label by the destructor or by
// decode(). Names are not compared, so a second region of the same name is kept too.
void MvCluster::addRegion(MvRegion* r) {
  if (r == nullptr) return;
  r->get_ref("MvCluster region");
  regions.insert(r);
}

// Gives the match with the lowest index. No reference is taken for the caller, so the pointer is
// good only while the cluster or another holder keeps the region.
MvRegion* MvCluster::getRegion(const string& region_name) {
  for (int i = 0; i < regions.size(); ++i)
    if (regions[i]->getName() == region_name) return regions[i];
  return nullptr;
}

// Looks in the process's installed cluster. Null means either no cluster or no such region; the
// caller cannot tell which.
MvRegion* getRegion(const string& region_name) {
  MvCluster* c = MvConfig::this_cluster;
  return c != nullptr ? c->getRegion(region_name) : nullptr;
}

// The first manager in the list is the primary one; an empty list gives an empty string.
string MvCluster::get_primary_cm() const { return cm_list.size() > 0 ? cm_list[0] : string(); }
string MvCluster::get_primary_resd() const { return resd_list.size() > 0 ? resd_list[0] : string(); }

// Routes the body of the coefficients item both ways; its tag is handled by encode() and by
// decode()'s caller. The body is a count and then seven doubles an entry, with no sizes: two
// frequencies travel as 2 followed by 14 doubles.
int MvCluster::route_energy_coeffs(MvStream& s) {
  if (s.isEncoding()) {
    int n = energy_coeffs.size();
    if (!s.route(n)) return 0;
    for (int i = 0; i < n; ++i) {
      double v[kCoefficientDoubles] = {0};
      // An entry of another size, or without a buffer, goes out as seven zeros. Skipping it would
      // leave fewer doubles than the count announces, and the reader would take the next item for
      // coefficients.
      if (energy_coeffs[i].dsize == static_cast<int>(sizeof v) && energy_coeffs[i].dptr != nullptr)
        memcpy(v, energy_coeffs[i].dptr, sizeof v);
      for (double& d : v)
        if (!s.route(d)) return 0;
    }
    return 1;
  }
  int n = 0;
  if (!s.route(n)) return 0;
  // The count is checked before anything is read or allocated for it: 4096 passes, 4097 and -1 are
  // refused.
  if (n < 0 || n > kMaxCoefficients) {
    dprintfx(D_ALWAYS, "%s: %d energy coefficients refused.\n", __PRETTY_FUNCTION__, n);
    return 0;
  }
  // The entries are gathered aside, so a stream that fails halfway leaves the present coefficients
  // as they were.
  Vector<datum> read;
  bool ok = true;
  for (int i = 0; ok && i < n; ++i) {
    double v[kCoefficientDoubles];
    // After the first failure the && keeps the remaining doubles from being routed.
    for (double& d : v) ok = ok && s.route(d);
    if (!ok) break;
    datum d;
    d.dsize = sizeof v;
    d.dptr = malloc(sizeof v);
    memcpy(d.dptr, v, sizeof v);
    read.insert(d);
  }
  // set_energy_coeffs() makes its own copies, so the gathered buffers are freed below on success
  // and on failure alike.
  if (ok) set_energy_coeffs(read);
  for (int i = 0; i < read.size(); ++i) free(read[i].dptr);
  return ok ? 1 : 0;
}

// Writes the listed items in order and stops with 0 at the first that fails.
int MvCluster::encode(MvStream& s) {
  for (MV_Specification spec : kClusterItems) {
    // Tag, count, then each region as a whole object. fetch() makes no element for this item, so
    // route_variable() cannot write it.
    if (spec == MV_VarClusterRegionNames) {
      int tag = spec;
      int n = regions.size();
      if (!s.route(tag) || !s.route(n)) return 0;
      for (int i = 0; i < n; ++i) {
        Element* r = regions[i];
        if (!s.route(r)) return 0;
      }
      continue;
    }
    if (!route_variable(s, spec)) return 0;
  }
  // The energy coefficients, when there are any: the item, their count,
  // then per frequency the frequency and the factors a to f as doubles.
  if (energy_coeffs.size() > 0) {
    // A receiver that meets no such item keeps the coefficients it has, since decode() changes
    // them only on this tag.
    int tag = MV_VarClusterEnergyCoeffs;
    if (!s.route(tag) || !route_energy_coeffs(s)) return 0;
  }
  return 1;
}

// The tag has been read by the caller. Only the two items with a layout of their own are read
// here; the others take the general path.
int MvCluster::decode(MV_Specification spec, MvStream& s) {
  if (spec == MV_VarClusterEnergyCoeffs) return route_energy_coeffs(s);
  if (spec != MV_VarClusterRegionNames) return Context::decode(spec, s);
  int n = 0;
  if (!s.route(n)) return 0;
  if (n < 0 || n > kMaxRegions) {
    dprintfx(D_ALWAYS, "%s: %d regions refused.\n", __PRETTY_FUNCTION__, n);
    return 0;
  }
  // The received list replaces the old one. The release waits until the count has passed its
  // check, so a refused count leaves the regions alone, while a count of 0 empties the list.
  for (int i = 0; i < regions.size(); ++i) regions[i]->rel_ref("MvCluster region");
  regions.clear();
  for (int i = 0; i < n; ++i) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    MvRegion* r = dynamic_cast<MvRegion*>(e);
    // Reached for an object of another kind and for a missing one; only the former has something
    // to discard.
    if (r == nullptr) {
      if (e != nullptr) Element::discard(e);
      return 0;
    }
    addRegion(r);
  }
  return 1;
}

// Makes a fresh element holding a copy of the field, or gives null for an item without a case.
Element* MvCluster::fetch(MV_Specification spec) {
  switch (static_cast<int>(spec)) {
    case MV_VarConfigName: return Element::allocate_string(name);
    case MV_VarClusterCentralManagerList: return make_string_list(cm_list);
    case MV_VarClusterResourceMgrList: return make_string_list(resd_list);
    case MV_VarClusterAdministratorList: return make_string_list(administrator_list);
    case MV_VarClusterMachineList: return make_string_list(machine_list);
    case MV_VarClusterSubmitOnlyList: return make_string_list(submit_only_list);
    case MV_VarClusterSecEnablement: return Element::allocate_string(sec_enablement);
    case MV_VarClusterSecAdminGroup: return Element::allocate_string(sec_admin_group);
    case MV_VarClusterMasterConfigPort: return Element::allocate_int(master_config_port);
    case MV_VarClusterSocketFamily: return Element::allocate_int(socket_family);
    case MV_VarClusterCommDirectory: return Element::allocate_string(comm_directory);
    case MV_VarClusterLogDirectory: return Element::allocate_string(log_directory);
    case MV_VarClusterSpoolDirectory: return Element::allocate_string(spool_directory);
    case MV_VarClusterExecuteDirectory: return Element::allocate_string(execute_directory);
    case MV_VarClusterHistoryFile: return Element::allocate_string(history_file);
    case MV_VarClusterReservationHistory: return Element::allocate_string(reservation_history_file);
    case MV_VarClusterSavelogs: return Element::allocate_string(savelogs);
    case MV_VarClusterSavelogsEnabled: return Element::allocate_int(savelogs_enabled);
    case MV_VarClusterFailoverInterval: return Element::allocate_int(failover_heartbeat_interval);
    case MV_VarClusterFailoverRetries: return Element::allocate_int(failover_heartbeat_retries);
    case MV_VarClusterMachineUpdateInterval: return Element::allocate_int(machine_update_interval);
    case MV_VarClusterEnergyAwareEnabled: return Element::allocate_int(energy_aware_enabled);
    case MV_VarClusterStaleEnergyTagCleanup: return Element::allocate_int(stale_energy_tag_cleanup);
    // The mask travels as a signed int; do_insert() casts it back to unsigned.
    case MV_VarClusterResourceEnforcement: return Element::allocate_int(static_cast<int>(resource_enforcement));
    case MV_VarClusterMemoryBasis: return Element::allocate_int(memory_basis_total);
    default: return nullptr;
  }
}

// Stores one element in its field. Lists go straight to read_string_list(); for the rest the
// switch picks the target and one shared conversion follows. A null element or a failed conversion
// gives 0 and leaves the field unchanged.
int MvCluster::do_insert(MV_Specification spec, Element* e) {
  string t;
  int n = 0;
  switch (static_cast<int>(spec)) {
    case MV_VarClusterCentralManagerList: return read_string_list(e, cm_list);
    case MV_VarClusterResourceMgrList: return read_string_list(e, resd_list);
    case MV_VarClusterAdministratorList: return read_string_list(e, administrator_list);
    case MV_VarClusterMachineList: return read_string_list(e, machine_list);
    case MV_VarClusterSubmitOnlyList: return read_string_list(e, submit_only_list);
    default: break;
  }
  // Each case that breaks out of the switch sets exactly one of these two, so number is not null
  // once text has been ruled out.
  string* text = nullptr;
  int* number = nullptr;
  switch (static_cast<int>(spec)) {
    case MV_VarConfigName: text = &name; break;
    case MV_VarClusterSecEnablement: text = &sec_enablement; break;
    case MV_VarClusterSecAdminGroup: text = &sec_admin_group; break;
    case MV_VarClusterCommDirectory: text = &comm_directory; break;
    case MV_VarClusterLogDirectory: text = &log_directory; break;
    case MV_VarClusterSpoolDirectory: text = &spool_directory; break;
    case MV_VarClusterExecuteDirectory: text = &execute_directory; break;
    case MV_VarClusterHistoryFile: text = &history_file; break;
    case MV_VarClusterReservationHistory: text = &reservation_history_file; break;
    case MV_VarClusterSavelogs: text = &savelogs; break;
    case MV_VarClusterMasterConfigPort: number = &master_config_port; break;
    case MV_VarClusterSocketFamily: number = &socket_family; break;
    case MV_VarClusterSavelogsEnabled: number = &savelogs_enabled; break;
    case MV_VarClusterFailoverInterval: number = &failover_heartbeat_interval; break;
    case MV_VarClusterFailoverRetries: number = &failover_heartbeat_retries; break;
    case MV_VarClusterMachineUpdateInterval: number = &machine_update_interval; break;
    case MV_VarClusterEnergyAwareEnabled: number = &energy_aware_enabled; break;
    case MV_VarClusterStaleEnergyTagCleanup: number = &stale_energy_tag_cleanup; break;
    case MV_VarClusterMemoryBasis: number = &memory_basis_total; break;
    case MV_VarClusterResourceEnforcement:
      if (e == nullptr || !e->to_int(n)) return 0;
      // Bits outside MV_ENFORCE_ALL are dropped before the mask is stored.
      resource_enforcement = static_cast<unsigned>(n) & MV_ENFORCE_ALL;
      return 1;
    default: return Context::do_insert(spec, e);
  }
  if (text != nullptr) {
    // Converted into a local first, so a failure cannot leave the field half written.
    if (e == nullptr || !e->to_string(t)) return 0;
    *text = t;
    return 1;
  }
  if (e == nullptr || !e->to_int(n)) return 0;
  *number = n;
  return 1;
}
