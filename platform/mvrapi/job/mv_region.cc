// Regions: locked accessors and routing.
#include "lib/config/mv_region.h"

#include "lib/sdo/mv_stream.h"

// MAX - ORIG - 1 is the count of values strictly between the two enum marks: with marks 100 and
// 107 it would be 6, for 101 to 106.
MvRegion::MvRegion()
    : region_lock(1, 0, SEM_DEFAULT),
      change_bits(MV_VarMvRegionTypeORIG, MV_VarMvRegionTypeMAX - MV_VarMvRegionTypeORIG - 1) {}

// The value is copied while the read lock is held and returned after release, so it is a snapshot.
// Interval, retries and port come from three separate calls, and a caller may therefore mix
// numbers from before and after a set_adapterHeartbeat that runs in between.
int MvRegion::get_adapterHeartbeatInterval() {
  MV_READ_LOCK(region_lock, nullptr);
  int v = adapter_heartbeat_interval;
  MV_RELEASE_LOCK(region_lock, nullptr);
  return v;
}

int MvRegion::get_adapterHeartbeatRetries() {
  MV_READ_LOCK(region_lock, nullptr);
  int v = adapter_heartbeat_retries;
  MV_RELEASE_LOCK(region_lock, nullptr);
  return v;
}

int MvRegion::get_adapterHeartbeatPort() {
  MV_READ_LOCK(region_lock, nullptr);
  int v = adapter_heartbeat_port;
  MV_RELEASE_LOCK(region_lock, nullptr);
  return v;
}

// Copies into the caller's string under the lock instead of handing out a reference, because
// set_activeRegMgr may replace the member as soon as the lock is free.
void MvRegion::get_activeRegMgr(string& out) {
  MV_READ_LOCK(region_lock, nullptr);
  out = active_region_mgr;
  MV_RELEASE_LOCK(region_lock, nullptr);
}

void MvRegion::set_activeRegMgr(const string& mgr) {
  MV_WRITE_LOCK(region_lock, nullptr);
  active_region_mgr = mgr;
  // Marked without comparing old and new, so storing the same manager again still counts as a
  // change. The bit is set under the same write lock as the name.
  change_bits.set(MV_VarRegionActiveRegionMgr);
  MV_RELEASE_LOCK(region_lock, nullptr);
}

void MvRegion::get_name(string& out) {
  MV_READ_LOCK(region_lock, nullptr);
  out = name;
  MV_RELEASE_LOCK(region_lock, nullptr);
}

void MvRegion::get_region_mgr_list(Vector<string>& out) {
  MV_READ_LOCK(region_lock, nullptr);
  out = region_mgr_list;
  MV_RELEASE_LOCK(region_lock, nullptr);
}

// Stores and marks only a real difference, unlike set_activeRegMgr. Order matters: replacing {m1,
// m2} by {m2, m1} is a change, while setting {m1, m2} again leaves the bit as it was.
void MvRegion::set_region_mgr_list(const Vector<string>& list) {
  MV_WRITE_LOCK(region_lock, nullptr);
  bool same = list.size() == region_mgr_list.size();
  // When the sizes differ, same is already false and no element is compared, which keeps the index
  // inside both lists.
  for (int i = 0; same && i < list.size(); ++i) same = list[i] == region_mgr_list[i];
  if (!same) {
    region_mgr_list = list;
    change_bits.set(MV_VarRegionRegionMgrList);
  }
  MV_RELEASE_LOCK(region_lock, nullptr);
}

// Writes all three values under one lock, so no locked reader runs between them. This call marks
// no change bit.
void MvRegion::set_adapterHeartbeat(int interval, int retries, int port) {
  MV_WRITE_LOCK(region_lock, nullptr);
  adapter_heartbeat_interval = interval;
  adapter_heartbeat_retries = retries;
  adapter_heartbeat_port = port;
  MV_RELEASE_LOCK(region_lock, nullptr);
}

int MvRegion::oldestRegMgrVersion() {
  MV_READ_LOCK(region_lock, nullptr);
  int v = oldest_regmgr_version;
  MV_RELEASE_LOCK(region_lock, nullptr);
  return v;
}

// Keeps the smallest version offered, with -1 meaning none yet. Offering 234, 240 and 229 leaves
// 234, 234 and then 229. Without the -1 test the first real version would never be below the
// stored value and would be dropped.
void MvRegion::oldestRegMgrVersion(int version) {
  MV_WRITE_LOCK(region_lock, nullptr);
  if (oldest_regmgr_version == -1 || version < oldest_regmgr_version) oldest_regmgr_version = version;
  MV_RELEASE_LOCK(region_lock, nullptr);
}

int MvRegion::isChanged(MV_Specification spec) {
  MV_READ_LOCK(region_lock, nullptr);
  int v = change_bits.test(spec);
  MV_RELEASE_LOCK(region_lock, nullptr);
  return v;
}

void MvRegion::resetAllChangeBits() {
  MV_WRITE_LOCK(region_lock, nullptr);
  change_bits.resetAll();
  MV_RELEASE_LOCK(region_lock, nullptr);
}

// The order here is the order of the items in the stream. The chain stops at the first item that
// fails, so a 0 can come after earlier items were already routed. The oldest manager version is
// not among the items.
int MvRegion::encode(MvStream& s) {
  return route_variable(s, MV_VarConfigName) && route_variable(s, MV_VarRegionRegionMgrList) &&
         route_variable(s, MV_VarRegionActiveRegionMgr) &&
         route_variable(s, MV_VarRegionAdapterHeartbeatInterval) &&
         route_variable(s, MV_VarRegionAdapterHeartbeatRetries) &&
         route_variable(s, MV_VarRegionAdapterHeartbeatPort);
}

// Builds a new element from the field while the read lock is held, and returns null for a spec
// without a case. It reads the fields directly, since the locked getters would take region_lock a
// second time.
Element* MvRegion::fetch(MV_Specification spec) {
  Element* e = nullptr;
  MV_READ_LOCK(region_lock, nullptr);
  switch (static_cast<int>(spec)) {
    case MV_VarConfigName: e = Element::allocate_string(name); break;
    case MV_VarRegionRegionMgrList: e = make_string_list(region_mgr_list); break;
    case MV_VarRegionActiveRegionMgr: e = Element::allocate_string(active_region_mgr); break;
    case MV_VarRegionAdapterHeartbeatInterval: e = Element::allocate_int(adapter_heartbeat_interval); break;
    case MV_VarRegionAdapterHeartbeatRetries: e = Element::allocate_int(adapter_heartbeat_retries); break;
    case MV_VarRegionAdapterHeartbeatPort: e = Element::allocate_int(adapter_heartbeat_port); break;
    default: break;
  }
  MV_RELEASE_LOCK(region_lock, nullptr);
  return e;
}

int MvRegion::do_insert(MV_Specification spec, Element* e) {
  string t;
  switch (static_cast<int>(spec)) {
    case MV_VarConfigName:
      return read_string(e, name);
    case MV_VarRegionRegionMgrList: {
      // Read into a local first, so an element that cannot be read leaves the region's list and
      // its change bit alone. The setter then takes the lock and marks the bit only if the list
      // differs.
      Vector<string> list;
      if (!read_string_list(e, list)) return 0;
      set_region_mgr_list(list);
      return 1;
    }
    case MV_VarRegionActiveRegionMgr:
      if (!read_string(e, t)) return 0;
      set_activeRegMgr(t);
      return 1;
    case MV_VarRegionAdapterHeartbeatInterval:
      return read_int(e, adapter_heartbeat_interval);
    case MV_VarRegionAdapterHeartbeatRetries:
      return read_int(e, adapter_heartbeat_retries);
    case MV_VarRegionAdapterHeartbeatPort:
      return read_int(e, adapter_heartbeat_port);
    default:
      // Specs without a case above are left to the base class, and its result is passed on.
      return Context::do_insert(spec, e);
  }
}
