/*
 * Spreads the news of a moved manager through the cluster. announce() and forward() queue a step
 * on the workers; the step takes one snapshot of the cluster, sorts the machines into sets, and
 * has the host queue a notice to each machine to be told. Where the oldest protocol version of a
 * group is unknown, the notices carry a NoticeSync and an OldestVersion, and the step waits for
 * them before choosing between telling the remaining machines itself and leaving that to other
 * masters. Learned versions outlive a fan-out, so later ones can skip the wait.
 */
#include "master/manager_notifier.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "lib/fwork/machine.h"
#include "lib/util/dprintf.h"
#include "master/notice_workers.h"

int OldestVersion::get() const {
  std::lock_guard<std::mutex> hold(lock_);
  return value_;
}

void OldestVersion::lower(int v) {
  // -1 means unknown and is smaller than any real version, so storing it would erase what was
  // learned. Given 234, 210 and 220 in turn, the value goes from -1 to 234, then 210, and stays
  // there.
  if (v == -1) return;
  std::lock_guard<std::mutex> hold(lock_);
  if (value_ == -1 || v < value_) value_ = v;
}

void NoticeSync::release() {
  std::lock_guard<std::mutex> hold(lock_);
  // A surplus release is ignored, so the count cannot go below zero; only the release that brings
  // it to zero wakes the waiter.
  if (holds_ > 0 && --holds_ == 0) done_.notify_all();
}

bool NoticeSync::wait(int seconds) {
  std::unique_lock<std::mutex> hold(lock_);
  // The predicate is tested before sleeping, so releases or a cancel that came before the wait are
  // not missed, and a sync made with 0 holds returns at once.
  done_.wait_for(hold, std::chrono::seconds(seconds < 0 ? 0 : seconds),
                 [this] { return holds_ == 0 || cancelled_; });
  // Judged by the holds alone: a cancelled wait still gives true if every notice had already
  // ended.
  return holds_ == 0;
}

void NoticeSync::cancel() {
  std::lock_guard<std::mutex> hold(lock_);
  cancelled_ = true;
  done_.notify_all();
}

// The result points into 'regions' and is valid only while the caller keeps the snapshot alive.
const NoticeRegion* NoticeCluster::region(const string& name) const {
  for (const NoticeRegion& r : regions) {
    if (std::strcmp(r.name.c_str(), name.c_str()) == 0) return &r;
  }
  return nullptr;
}

namespace {

// Indexed by RoleKind, so the order must follow that enum; each line takes the machine told and
// then the manager's name.
const char* const kNotifyingLine[RoleKinds] = {"Notifying %s, that central manager is %s\n",
                                               "Notifying %s, that resource manager is %s\n",
                                               "Notifying %s, that region manager is %s\n"};

}  // namespace

ManagerNotifier::ManagerNotifier(NoticeHost* host, NoticeWorkers* workers) : host_(host), workers_(workers) {}

// Steps already running keep the old snapshot through their own shared_ptr and finish with it.
void ManagerNotifier::setCluster(std::shared_ptr<const NoticeCluster> c) {
  std::lock_guard<std::mutex> hold(lock_);
  cluster_ = std::move(c);
  // A region the configuration no longer has forgets its version.
  for (auto it = region_versions_.begin(); it != region_versions_.end();) {
    if (cluster_ == nullptr || cluster_->region(string(it->first.c_str())) == nullptr) {
      // This drops only the map's reference; a notifyRegion() at work holds its own and can still
      // record into it.
      it = region_versions_.erase(it);
    } else {
      ++it;
    }
  }
}

void ManagerNotifier::setWaitSeconds(int s) {
  std::lock_guard<std::mutex> hold(lock_);
  // waitFor() reads the setting once at its start, so a change does not affect a wait already
  // running.
  wait_seconds_ = s < 1 ? 1 : s;
}

// Returns a counted copy, so the steps call the host and the workers without holding lock_.
std::shared_ptr<const NoticeCluster> ManagerNotifier::cluster() const {
  std::lock_guard<std::mutex> hold(lock_);
  return cluster_;
}

// Makes the entry on first use, so the result is never null; a mere query through
// oldestRegMgrVersion() creates one too, at -1.
std::shared_ptr<OldestVersion> ManagerNotifier::regionVersion(const string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  std::shared_ptr<OldestVersion>& v = region_versions_[std::string(name.c_str())];
  if (!v) v = std::make_shared<OldestVersion>();
  return v;
}

int ManagerNotifier::oldestRegMgrVersion(const string& region) { return regionVersion(region)->get(); }

int ManagerNotifier::waitTimeouts() const {
  std::lock_guard<std::mutex> hold(lock_);
  return wait_timeouts_;
}

void ManagerNotifier::sortUnique(MachineSet& s) {
  // std::less gives a total order even for pointers to unrelated objects, which a bare < does not
  // promise. contains() searches by the same order, so a set must pass through here before it is
  // searched.
  std::sort(s.begin(), s.end(), std::less<Machine*>());
  s.erase(std::unique(s.begin(), s.end()), s.end());
}

bool ManagerNotifier::contains(const MachineSet& s, Machine* m) {
  return std::binary_search(s.begin(), s.end(), m, std::less<Machine*>());
}

// Appends without sorting, so that several lists can be gathered into one set; the caller runs
// sortUnique() afterwards.
void ManagerNotifier::collect(const std::vector<string>& names, MachineSet& out) {
  // A name that is no machine is skipped (the host logs it).
  for (const string& n : names) {
    Machine* m = host_->machineNamed(n);
    if (m != nullptr) out.push_back(m);
  }
}

bool ManagerNotifier::simulator() const {
  const char* v = getenv("MV_SIMULATOR");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

bool ManagerNotifier::waitFor(const std::shared_ptr<NoticeSync>& sync, const char* what) {
  int seconds;
  {
    // The stop flag is tested and the sync registered under one lock: stop() either finds the sync
    // in waits_ and cancels it, or has already set the flag seen here. The block ends before the
    // wait, since stop() needs the same lock to end it.
    std::lock_guard<std::mutex> hold(lock_);
    if (stopped_) return false;
    waits_.insert(sync);
    seconds = wait_seconds_;
  }
  bool done = sync->wait(seconds);
  std::lock_guard<std::mutex> hold(lock_);
  waits_.erase(sync);
  // A wait ended by stop() is not counted or logged as a time-out.
  if (!done && !stopped_) {
    ++wait_timeouts_;
    dprintfx(D_ALWAYS, "%s: the wait for the version-recording notifications timed out after %d seconds; going on "
             "with the versions learned so far.\n", what, seconds);
  }
  return done;
}

void ManagerNotifier::stop() {
  std::lock_guard<std::mutex> hold(lock_);
  stopped_ = true;
  // cancel() takes the sync's lock while lock_ is held. NoticeSync never takes lock_, so the two
  // cannot deadlock.
  for (const std::shared_ptr<NoticeSync>& s : waits_) s->cancel();
}

void ManagerNotifier::announce(RoleKind k, const string& manager) {
  if (k == CentralManagerRole) {
    // The lambda copies the name, because the caller's string may be gone by the time a worker
    // runs it.
    workers_->run([this, manager] { sendCMnotifications(manager); });
  } else if (k == ResourceManagerRole) {
    workers_->run([this, manager] { sendRESDnotifications(manager); });
  } else {
    workers_->run([this, manager] { sendRegMgrnotifications(manager); });
  }
}

void ManagerNotifier::forward(RoleKind k, const string& manager) {
  if (k == CentralManagerRole) {
    workers_->run([this, manager] { forwardCMnotifications(manager); });
  } else if (k == ResourceManagerRole) {
    workers_->run([this, manager] { forwardRESDnotifications(manager); });
  }
  // A region manager change is told to its region by its own master only.
}

void ManagerNotifier::sendCMnotifications(const string& cm) {
  std::shared_ptr<const NoticeCluster> c = cluster();
  if (!c) return;
  Machine* local = host_->localMachine();
  // 1. The resource manager hosts other than this machine.
  MachineSet resd_hosts;
  collect(c->resd_list, resd_hosts);
  resd_hosts.erase(std::remove(resd_hosts.begin(), resd_hosts.end(), local), resd_hosts.end());
  sortUnique(resd_hosts);
  // 2. Learn their oldest version unless it is known.
  std::shared_ptr<NoticeSync> sync;
  // With no other resource manager host to ask, this master's own version, 234, stands in, which
  // leads to the forwarding branch below. Otherwise there is one hold per host; the set has no
  // duplicates, so the holds match the notices queued.
  if (oldestRESDVersion() == -1) {
    if (resd_hosts.empty()) {
      oldestRESDVersion(kOwnVersion);
    } else {
      sync = std::make_shared<NoticeSync>(static_cast<int>(resd_hosts.size()));
    }
  }
  // 3.
  for (Machine* m : resd_hosts) {
    dprintfx(D_DAEMON, kNotifyingLine[CentralManagerRole], m->getName().c_str(), cm.c_str());
    // Once the version is known there is no sync, and the notices go out with nothing to record or
    // release.
    host_->queueMaster(CentralManagerRole, m, cm, sync ? NoticeHost::RecordResdVersion : NoticeHost::RecordNothing,
                       sync ? oldest_resd_ : nullptr, sync);
  }
  // 4, 5. The candidates after this machine that are no resource manager host.
  const int mine = host_->roleIndex(CentralManagerRole);
  MachineSet upper, lower;
  for (int i = 0; i < static_cast<int>(c->cm_list.size()); ++i) {
    Machine* m = host_->machineNamed(c->cm_list[i]);
    if (m == nullptr || contains(resd_hosts, m)) continue;
    (i > mine ? lower : upper).push_back(m);
  }
  sortUnique(lower);
  sortUnique(upper);
  for (Machine* m : lower) {
    dprintfx(D_DAEMON, kNotifyingLine[CentralManagerRole], m->getName().c_str(), cm.c_str());
    host_->queueMaster(CentralManagerRole, m, cm, NoticeHost::RecordNothing, nullptr, nullptr);
  }
  // 6.
  host_->notifyLocalDaemons(CentralManagerRole, cm);
  // 7.
  if (simulator()) return;
  // 8.
  if (sync) waitFor(sync, "void Master::sendCMnotifications()");
  // 9, 10.
  int v = oldestRESDVersion();
  // 219 takes the direct branch, 220 the forwarding one. So does -1, when the wait ended with no
  // version learned.
  if (v != -1 && v < kForwardVersion) {
    dprintfx(D_ALWAYS, "%s: oldest resd version, %d, is less than tolvex, %d.\n", "void Master::sendCMnotifications()",
             v, kForwardVersion);
    // Leaves out those already told and the upper candidates; the null region then means the whole
    // machine list.
    MachineSet exclusion = upper;
    exclusion.insert(exclusion.end(), resd_hosts.begin(), resd_hosts.end());
    exclusion.insert(exclusion.end(), lower.begin(), lower.end());
    sortUnique(exclusion);
    sendNotifyToRegionNodes(CentralManagerRole, *c, exclusion, nullptr, cm);
  } else {
    // Called directly, already being on a worker; it acts only if this machine holds an active
    // resource or region manager.
    forwardCMnotifications(cm);
  }
  dprintfx(D_DAEMON, "sendCMnotifications end\n");
}

// No version is learned in this step itself; with regions, each region's task does that for its
// own managers.
void ManagerNotifier::sendRESDnotifications(const string& resd) {
  std::shared_ptr<const NoticeCluster> c = cluster();
  if (!c) return;
  // 1, 2. The candidates after this machine.
  const int mine = host_->roleIndex(ResourceManagerRole);
  MachineSet upper, lower;
  for (int i = 0; i < static_cast<int>(c->resd_list.size()); ++i) {
    Machine* m = host_->machineNamed(c->resd_list[i]);
    if (m != nullptr) (i > mine ? lower : upper).push_back(m);
  }
  sortUnique(lower);
  sortUnique(upper);
  for (Machine* m : lower) {
    dprintfx(D_DAEMON, " Notifying %s, resource manager is %s\n", m->getName().c_str(), resd.c_str());
    host_->queueMaster(ResourceManagerRole, m, resd, NoticeHost::RecordNothing, nullptr, nullptr);
  }
  // 3, 4.
  host_->notifyLocalDaemons(ResourceManagerRole, resd);
  if (simulator()) return;
  if (c->my_region.length() > 0) {
    // 5. One task per region, then this master's own forwarding.
    startRegionTasks(ResourceManagerRole, resd);
    // The region tasks are only queued above and not waited for: a step that held a worker until
    // its own tasks ended could starve them on a bounded pool.
    forwardRESDnotifications(resd);
  } else {
    // 6. No regions: every machine that is no candidate, directly.
    MachineSet exclusion = upper;
    exclusion.insert(exclusion.end(), lower.begin(), lower.end());
    sortUnique(exclusion);
    sendNotifyToRegionNodes(ResourceManagerRole, *c, exclusion, nullptr, resd);
  }
  dprintfx(D_DAEMON, "sendRESDnotifications end\n");
}

void ManagerNotifier::sendRegMgrnotifications(const string& regmgr) {
  std::shared_ptr<const NoticeCluster> c = cluster();
  if (!c) return;
  const NoticeRegion* r = c->region(c->my_region);
  if (r == nullptr) {
    dprintfx(D_ALWAYS, "sendRegMgrnotifications: this machine belongs to no region; nothing to tell.\n");
    return;
  }
  // 1, 2. The region's candidates after this machine, in list order.
  std::vector<Machine*> candidates;
  // Unknown names stay in as null so that positions match roleIndex(). If the first of three were
  // dropped and this machine were second, the third would move to index 1 and the loop from index
  // 2 would miss it.
  for (const string& n : r->managers) candidates.push_back(host_->machineNamed(n));
  const int mine = host_->roleIndex(RegionManagerRole);
  for (int i = mine + 1; i < static_cast<int>(candidates.size()); ++i) {
    Machine* m = candidates[i];
    if (m == nullptr) continue;
    dprintfx(D_DAEMON, "Notifying %s, region manager is %s\n", m->getName().c_str(), regmgr.c_str());
    host_->queueMaster(RegionManagerRole, m, regmgr, NoticeHost::RecordNothing, nullptr, nullptr);
  }
  // 3, 4.
  host_->notifyLocalDaemons(RegionManagerRole, regmgr);
  if (simulator()) return;
  // 5. Every other machine of the region.
  const bool trace = dprintf_flag_is_set(D_DAEMON) != 0;
  std::string told;
  for (size_t i = 0; i < c->machines.size(); ++i) {
    if (std::strcmp(c->machine_region[i].c_str(), r->name.c_str()) != 0) continue;
    Machine* m = host_->machineNamed(c->machines[i]);
    // A linear search, because 'candidates' is in list order and contains() needs a sorted set.
    // Candidates before this machine are passed over here as well.
    if (m == nullptr || std::find(candidates.begin(), candidates.end(), m) != candidates.end()) continue;
    dprintfx(D_DAEMON, kNotifyingLine[RegionManagerRole], m->getName().c_str(), regmgr.c_str());
    host_->queueMaster(RegionManagerRole, m, regmgr, NoticeHost::RecordNothing, nullptr, nullptr);
    if (trace) {
      // Each name brings its own leading comma, so the text can be appended to the candidates:
      // "a,b" and ",c" log as "a,b,c".
      told += ",";
      told += m->getName().c_str();
    }
  }
  // 6.
  if (trace) {
    std::string names;
    for (const string& n : r->managers) names += (names.empty() ? "" : ",") + std::string(n.c_str());
    dprintfx(D_DAEMON, "REGION: region=%s,active_region_manager=%s,region_manager_list=[%s],machine_list=[%s]\n",
             r->name.c_str(), regmgr.c_str(), names.c_str(), (names + told).c_str());
  }
}

void ManagerNotifier::forwardCMnotifications(const string& cm) {
  std::shared_ptr<const NoticeCluster> c = cluster();
  if (!c) return;
  // The two roles are tested separately, as one machine may hold both; then it starts the region
  // round and also tells its own region.
  if (host_->roleState(ResourceManagerRole) == RoleActive) forwardCMnotifyToAllRegions(cm);
  if (host_->roleState(RegionManagerRole) == RoleActive) {
    const NoticeRegion* r = c->region(c->my_region);
    if (r == nullptr) return;
    MachineSet exclusion;
    // These are the groups other steps deal with: the region's managers by the region task, the
    // two candidate lists by the central manager fan-out.
    collect(r->managers, exclusion);
    collect(c->resd_list, exclusion);
    collect(c->cm_list, exclusion);
    sortUnique(exclusion);
    sendNotifyToRegionNodes(CentralManagerRole, *c, exclusion, r, cm);
  }
}

void ManagerNotifier::forwardRESDnotifications(const string& resd) {
  std::shared_ptr<const NoticeCluster> c = cluster();
  if (!c || host_->roleState(RegionManagerRole) != RoleActive) return;
  const NoticeRegion* r = c->region(c->my_region);
  if (r == nullptr) return;
  // The central manager candidates are not left out here, unlike in forwardCMnotifications(): a
  // resource manager change has not told them as a group.
  MachineSet exclusion;
  collect(r->managers, exclusion);
  collect(c->resd_list, exclusion);
  sortUnique(exclusion);
  sendNotifyToRegionNodes(ResourceManagerRole, *c, exclusion, r, resd);
}

void ManagerNotifier::startRegionTasks(RoleKind k, const string& manager) {
  std::shared_ptr<const NoticeCluster> c = cluster();
  if (!c) return;
  for (const NoticeRegion& r : c->regions) {
    const NoticeRegion* region = &r;  // lives as long as 'c', which the task holds
    // Capturing 'c' keeps the snapshot, and with it 'region', alive even if setCluster() swaps in
    // another before the task runs. A region whose task is refused is logged and the loop goes on.
    bool queued = k == CentralManagerRole
                      ? workers_->run([this, c, region, manager] { forwardCMnotifyToRegion(c, *region, manager); })
                      : workers_->run([this, c, region, manager] { sendRESDNotifyToRegion(c, *region, manager); });
    if (!queued) {
      if (k == CentralManagerRole) {
        dprintfx(D_ALWAYS, "%s: Cannot start thread to forward CM notifications to region %s.  rc = %d\n",
                 "void Master::forwardCMnotifyToAllRegions()", r.name.c_str(), -1);
      } else {
        dprintfx(D_ALWAYS, "%s: Cannot start thread to forward resource manager notifications to region %s.  rc = %d\n",
                 "void Master::sendRESDnotifications()", r.name.c_str(), -1);
      }
    }
  }
}

void ManagerNotifier::forwardCMnotifyToAllRegions(const string& cm) {
  std::shared_ptr<const NoticeCluster> c = cluster();
  if (!c) return;
  // Without a region there are no region managers to pass the news on, so every machine outside
  // the two lists is told from here.
  if (c->my_region.length() == 0) {
    MachineSet exclusion;
    collect(c->resd_list, exclusion);
    collect(c->cm_list, exclusion);
    sortUnique(exclusion);
    sendNotifyToRegionNodes(CentralManagerRole, *c, exclusion, nullptr, cm);
    return;
  }
  startRegionTasks(CentralManagerRole, cm);
}

void ManagerNotifier::forwardCMnotifyToRegion(std::shared_ptr<const NoticeCluster> c, const NoticeRegion& r,
                                              const string& cm) {
  MachineSet hosts;
  collect(c->resd_list, hosts);
  collect(c->cm_list, hosts);
  sortUnique(hosts);
  // The false means that with no manager left to ask, the region's version stays unknown and no
  // direct round follows.
  notifyRegion(CentralManagerRole, c, r, cm, std::move(hosts), false,
               "void Master::forwardCMnotifyToRegion(MvRegion*)");
}

void ManagerNotifier::sendRESDNotifyToRegion(std::shared_ptr<const NoticeCluster> c, const NoticeRegion& r,
                                             const string& resd) {
  MachineSet hosts;
  // Only the resource manager candidates count as told, so a region manager that is also a central
  // manager candidate still gets its notice.
  collect(c->resd_list, hosts);
  sortUnique(hosts);
  notifyRegion(ResourceManagerRole, c, r, resd, std::move(hosts), true,
               "void Master::sendRESDNotifyToRegion(MvRegion*)");
}

void ManagerNotifier::notifyRegion(RoleKind k, std::shared_ptr<const NoticeCluster> c, const NoticeRegion& r,
                                   const string& manager, MachineSet hosts, bool own_version_when_none,
                                   const char* fn) {
  MachineSet managers;
  collect(r.managers, managers);
  sortUnique(managers);
  std::shared_ptr<OldestVersion> version = regionVersion(r.name);
  int queue = 0;
  // Counted before anything is queued, because a notice may end while the loop below is still
  // running and the sync must know its full number by then. With three managers of which one is in
  // 'hosts', this gives 2.
  for (Machine* m : managers) queue += !contains(hosts, m);
  std::shared_ptr<NoticeSync> sync;
  if (version->get() == -1) sync = std::make_shared<NoticeSync>(queue);
  for (Machine* m : managers) {
    if (contains(hosts, m)) continue;
    dprintfx(D_DAEMON, kNotifyingLine[k], m->getName().c_str(), manager.c_str());
    // When the version is already known both pointers are null, so nothing is recorded despite the
    // recording kind given.
    host_->queueMaster(k, m, manager, NoticeHost::RecordRegionVersion, sync ? version : nullptr, sync);
  }
  if (sync) {
    if (queue > 0) {
      waitFor(sync, fn);
    } else if (own_version_when_none) {
      version->lower(kOwnVersion);
    }
  }
  int v = version->get();
  // An unknown version, as after a time-out with no answer, starts no direct round; neither does
  // 220 or above.
  if (v != -1 && v < kForwardVersion) {
    dprintfx(D_ALWAYS, "%s: oldest regmgr version, %d, is less than tolvex, %d.\n", fn, v, kForwardVersion);
    // 'hosts' is this call's own copy, so it can grow into the exclusion; it must be sorted again
    // before the search in the next call.
    hosts.insert(hosts.end(), managers.begin(), managers.end());
    sortUnique(hosts);
    sendNotifyToRegionNodes(k, *c, hosts, &r, manager);
  }
  dprintfx(D_DAEMON, "%s: region %s done, oldest region manager version %d.\n", fn, r.name.c_str(), v);
}

void ManagerNotifier::sendNotifyToRegionNodes(RoleKind k, const NoticeCluster& c, const MachineSet& exclusion,
                                              const NoticeRegion* r, const string& manager) {
  for (size_t i = 0; i < c.machines.size(); ++i) {
    // machine_region runs parallel to 'machines', so the same index serves both; a null 'r' lets
    // every region through, including machines with none.
    if (r != nullptr && std::strcmp(c.machine_region[i].c_str(), r->name.c_str()) != 0) continue;
    Machine* m = host_->machineNamed(c.machines[i]);
    if (m == nullptr || contains(exclusion, m)) continue;
    dprintfx(D_DAEMON, kNotifyingLine[k], m->getName().c_str(), manager.c_str());
    host_->queueMaster(k, m, manager, NoticeHost::RecordNothing, nullptr, nullptr);
  }
}
