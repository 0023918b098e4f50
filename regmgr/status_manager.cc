// Adapter status management: heartbeats applied to the registry and the
// machines (the heartbeat consumer), the status tick that lowers silent
// interfaces and settles each affected machine, and the batch sender of
// the status changes (206 to both managers, and the check of this
// machine's own interfaces).

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <set>

#include "lib/config/mv_machine.h"
#include "lib/util/dprintf.h"
#include "regmgr/registration.h"
#include "regmgr/regmgr_daemon.h"
#include "regmgr/regmgr_flags.h"
#include "regmgr/regmgr_machine.h"
#include "regmgr/status_reporter.h"

namespace {

// A non-null result carries a reference that the caller must drop with the same label. A machine
// of another class is released here and reported as null, so null leaves nothing to release.
RegMgrMachine* findRegMgrMachine(const std::string& name, const char* label) {
  MvMachine* m = MvMachine::find_machine(name.c_str(), label);
  RegMgrMachine* r = dynamic_cast<RegMgrMachine*>(m);
  if (r == nullptr && m != nullptr) m->rel_ref(label);
  return r;
}

}  // namespace

// Takes each arrival to the registry first, then to the machine that the registry names, and
// queues the pair for reporting. Arrivals the registry turns down, or for which no machine is
// found, change no machine and are not queued.
void RegMgrDaemon::applyHeartbeats(const std::vector<HeartbeatArrival>& batch) {
  StatusChanges changes;
  for (const HeartbeatArrival& a : batch) {
    std::string machine;
    if (!adapters.heartbeat(a.address, a.when, &machine)) continue;
    if (machine.empty()) {
      dprintfx(D_REGMGR, "HB: %s: Machine not found for the interface %s\n", "setAdapterHeartbeatReceived",
               a.address.c_str());
      continue;
    }
    RegMgrMachine* m = findRegMgrMachine(machine, "applyHeartbeats");
    if (m == nullptr) continue;
    string ln = m->lockName();
    {
      MV_WRITE_GUARD(m->machineLock(), ln.c_str());
      m->setAdapterStatus(a.address, HB_UP, socketFamily());
      // One heard interface is enough to raise the whole machine; lowering it is left to
      // statusTick, which looks at the other interfaces too.
      m->setMachineHeartbeatStatusValue(HB_UP);
    }
    m->rel_ref("applyHeartbeats");
    dprintfx(D_REGMGR, "HB: %s:: Queuing machine %s, ip addr %s, hb time %ld to status change queue\n",
             "adapterStatusUpdate", machine.c_str(), a.address.c_str(), static_cast<long>(a.when));
    // The entry names who changed, not the new status. SendHeartbeatStatus reads the status from
    // the machine when it is built, so the fields must be set before the entry is queued.
    changes.emplace_back(machine, a.address);
  }
  if (changes.empty()) return;
  reporter.add(changes);
  dprintfx(D_REGMGR, "HB: %s: Posting status change event\n", "adapterStatusUpdate");
  reporter.post();
}

// Works in a fixed order: lower silent interfaces, queue them, mail about subnets, settle the
// machines named in the queue, then wake the sender. Settling depends on the adapter statuses set
// in the first step.
void RegMgrDaemon::statusTick() {
  check_orphan();
  const int interval = heartbeatInterval();
  const int retries = heartbeatRetries();
  const int s3 = energy.s3Enabled();
  if (s3) {
    dprintfx(D_REGMGR, "%s: Request power states from resource manager daemon.\n", __PRETTY_FUNCTION__);
    // The request is queued, so its answer need not have arrived when the power states are
    // consulted below; those may come from an earlier answer.
    queueResourceManager(new GetPowerStateOutboundTransaction());
  }
  // Stays an empty function when S3 is off, so no power state is consulted in that case.
  AdapterRegistry::MissCounts counts;
  if (s3) {
    // A node with no power state known counts its misses: a resource
    // manager that does not answer must not keep an outage hidden.
    counts = [this](const std::string& machine) {
      int state = energy.powerState(machine);
      dprintfx(D_REGMGR, "HB: %s's power state = %d.\n", machine.c_str(), state);
      return powerStateCountsMisses(state);
    };
  }
  StatusChanges downed = adapters.tick(now(), interval, retries, counts);
  for (const auto& d : downed) {
    RegMgrMachine* m = findRegMgrMachine(d.first, __PRETTY_FUNCTION__);
    if (m == nullptr) {
      dprintfx(D_ALWAYS, "HB: Machine was not found for hostname %s\n", d.first.c_str());
      continue;
    }
    string ln = m->lockName();
    {
      MV_WRITE_GUARD(m->machineLock(), ln.c_str());
      m->setAdapterStatus(d.second, HB_DOWN, socketFamily());
    }
    m->rel_ref(__PRETTY_FUNCTION__);
  }
  // Queued after the adapters were set to HB_DOWN, so a sender that takes the entries at once
  // already encodes the lowered status.
  reporter.add(downed);
  for (const std::string& subnet : subnets.rebuildDownList()) {
    dprintfx(D_REGMGR, "Sending region manager subnet failure mail notification to administrators.\n");
    std::vector<std::string> body;
    RegMgrMachine* mine = localMachine();
    body.push_back(std::string("Morv_region_mgr: Failure report from region manager daemon on machine: ") +
                   (mine != nullptr ? mine->name.c_str() : "") + "\n");
    body.push_back("Morv_region_mgr: The subnet " + subnet + " is down.\n");
    dprintfx(D_ALWAYS, "%s", body[1].c_str());
    mailer.send("Morv Region Notification", body);
  }

  // This is a copy: the entries stay queued for the sender, and machines queued by applyHeartbeats
  // are settled along with those lowered above.
  StatusChanges pending = reporter.pending();
  if (pending.empty()) return;
  bool machine_down = false;
  std::set<std::string> settled;
  for (const auto& p : pending) {
    // The queue holds one entry per interface, but a machine is judged as a whole: node1 queued
    // with two addresses is examined once.
    if (!settled.insert(p.first).second) continue;
    RegMgrMachine* m = findRegMgrMachine(p.first, __PRETTY_FUNCTION__);
    if (m == nullptr) continue;
    string ln = m->lockName();
    {
      MV_WRITE_GUARD(m->machineLock(), ln.c_str());
      bool up = m->hasUpInterface(socketFamily());
      HeartbeatStatus_t status = m->machineHeartbeatStatusValue();
      // Only a transition acts. A machine already down with no interface up matches neither
      // branch, so its startd is not marked down again on the next tick.
      if (status == HB_UP && !up) {
        dprintfx(D_ALWAYS, "HB: Setting machine %s to HB_DOWN state\n", m->name.c_str());
        m->setMachineHeartbeatStatusValue(HB_DOWN);
        m->startd_down(now());
        // A machine is written into a 228 only with pending changes, so without this the forward
        // requested below could leave it out.
        m->setAllChangeBits();
        machine_down = true;
      } else if (status != HB_UP && up) {
        dprintfx(D_REGMGR, "HB: Setting machine %s to HB_UP state\n", m->name.c_str());
        // Raises the heartbeat status alone; the startd is not marked available here, since that
        // follows from an applied startd update.
        m->setMachineHeartbeatStatusValue(HB_UP);
      }
    }
    m->rel_ref(__PRETTY_FUNCTION__);
  }
  if (machine_down) {
    // The change is recorded before the wake-up because forwardTick asks the policy whether
    // anything is to be sent.
    forward_policy.changePending(now());
    wakeForward();
  }
  // Posted after the loop so that the batch this call wakes the sender for carries the machine
  // statuses just settled.
  reporter.post();
  if (dprintf_flag_is_set(D_REGMGR)) {
    adapters.dump();
    subnets.dump();
  }
}

namespace {

// The interfaces of this host that are down: name, address, netmask.
struct DownInterface {
  std::string name, address, netmask;
};

// Appends one entry per address of the family, so an interface with two addresses appears twice
// and one without an address of that family not at all. Returns the size of 'out', or -1 when the
// list cannot be read.
int downInterfaces(int family, std::vector<DownInterface>* out) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  for (struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != family) continue;
    if ((i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    // Both flags are needed to count as up: an interface that is enabled but has no running link
    // is listed as down.
    if ((i->ifa_flags & IFF_UP) != 0 && (i->ifa_flags & IFF_RUNNING) != 0) continue;
    DownInterface d;
    d.name = i->ifa_name;
    // Empty at the start, so an interface without a netmask yields an empty string.
    char a[128] = "", m[128] = "";
    if (family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, a, sizeof a);
      if (i->ifa_netmask)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr, m, sizeof m);
    } else {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, a, sizeof a);
      if (i->ifa_netmask)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_netmask)->sin6_addr, m, sizeof m);
    }
    d.address = a;
    d.netmask = m;
    out->push_back(d);
  }
  freeifaddrs(list);
  return static_cast<int>(out->size());
}

}  // namespace

// Checks this host's own interfaces and mails about them before looking at the batch, so an empty
// batch still gets that far.
void RegMgrDaemon::sendStatusBatch(const StatusChanges& batch) {
  time_t t = now();
  {
    std::lock_guard<std::mutex> hold(local_down_lock);
    if (t - local_down_check >= heartbeatInterval()) {
      // Set before the outcome is known, so a failed check also waits a full interval. With an
      // interval of 30, a check at 100 allows the next one at 130.
      local_down_check = t;
      std::vector<DownInterface> down;
      int fam = socketFamily() == 10 ? AF_INET6 : AF_INET;
      int rc = downInterfaces(fam, &down);
      if (rc < 0) {
        dprintfx(D_ALWAYS, "HB: getListOfDownInterfaces() failed.\n");
      } else {
        std::set<std::string> now_down;
        for (const DownInterface& d : down) now_down.insert(d.name);
        for (auto it = local_down.begin(); it != local_down.end();) {
          if (now_down.count(*it) == 0) {
            dprintfx(D_REGMGR, "Region manager adapter %s has been UP now.\n", it->c_str());
            // Forgetting a recovered interface lets its next failure be mailed again.
            it = local_down.erase(it);
          } else {
            ++it;
          }
        }
        for (const DownInterface& d : down) {
          // Names already in local_down were reported, so an outage is mailed once; a second down
          // address of the same interface adds no mail either.
          if (std::find(local_down.begin(), local_down.end(), d.name) != local_down.end()) continue;
          local_down.push_back(d.name);
          to_mail_down.push_back(d.name + " " + d.address + " " + subnetOf(d.address, d.netmask, fam));
        }
      }
    }
  }
  // The mail goes with no lock held.
  std::vector<std::string> mail;
  {
    std::lock_guard<std::mutex> hold(local_down_lock);
    mail.swap(to_mail_down);
  }
  for (const std::string& m : mail) {
    // Undoes the joining by single spaces above. For "eth1 ADDR NET", a is 4 and b is 9, giving
    // "eth1", the 4 characters from 5, and the rest from 10.
    size_t a = m.find(' '), b = m.find(' ', a + 1);
    std::vector<std::string> body;
    RegMgrMachine* mine = localMachine();
    body.push_back(std::string("Morv_region_mgr: Failure report from region manager daemon on machine: ") +
                   (mine != nullptr ? mine->name.c_str() : "") + "\n");
    body.push_back("Morv_region_mgr: The region manager interface " + m.substr(0, a) + " with IP address " +
                   m.substr(a + 1, b - a - 1) + " connected to subnet " + m.substr(b + 1) + " is down.\n");
    dprintfx(D_ALWAYS, "%s", body[1].c_str());
    dprintfx(D_REGMGR, "Sending region manager adapter failure mail notification to administrators.\n");
    mailer.send("Morv Region Notification", body);
  }
  if (batch.empty()) return;
  for (const auto& e : batch)
    dprintfx(D_REGMGR, "HB: Sending status for %s:%s.\n", e.first.c_str(), e.second.c_str());
  const unsigned destinations[] = {MV_XactCM, MV_XactResd};
  for (unsigned dest : destinations) {
    // Each manager gets its own transaction because the machines are encoded for the word of the
    // destination.
    SendHeartbeatStatus* tx = new SendHeartbeatStatus(batch, dest);
    if (!tx->built()) {
      dprintfx(D_ALWAYS, "HB: The heartbeat status for the %s could not be built; it is not sent.\n",
               dest == MV_XactCM ? "central manager" : "resource manager");
      // This transaction reaches no queue, so it is disposed of through its own reference count;
      // the loop then goes on to the other manager.
      tx->get_ref();
      tx->rel_ref();
      continue;
    }
    if (dest == MV_XactCM) {
      dprintfx(D_REGMGR, "HB: SendHeartbeatStatus to central manager.\n");
      queueNegotiator(tx);
    } else {
      dprintfx(D_REGMGR, "HB: SendHeartbeatStatus to resource manager.\n");
      queueResourceManager(tx);
    }
  }
}
