// The watched interfaces of the region, keyed by their address text, with
// the heartbeat bookkeeping of each: the time of the last heartbeat, the
// heartbeats missed since and the heartbeat status. Every change of an
// interface's status is counted in its subnet (SubnetAccounting).
//
// A startd's adapter list replaces all of that machine's entries; an
// interface with no partner on the region manager's own machine is not
// watched (pairInterfaces decides). Heartbeats raise an interface to HB_UP;
// the status tick lowers one that missed 'retries' heartbeats to HB_DOWN.
// The clock is the caller's: every operation that needs the time takes it.
//
// Thread-safety: one lock guards the entries; the subnet accounting's lock
// is taken inside it. No machine lock is taken here.
#ifndef MORV_REGMGR_ADAPTER_REGISTRY_H
#define MORV_REGMGR_ADAPTER_REGISTRY_H

#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/config/mv_machine.h"
#include "regmgr/subnet_accounting.h"

// One interface as the registry and the pairing see it.
struct WatchedInterface {
  std::string address;  // address text in the cluster's socket family
  std::string netmask;
  std::string interface_name;
  std::string machine;  // owning machine's name
  HeartbeatStatus_t status = HB_UNKNOWN;
  time_t last_heartbeat = 0;
  int missed = 0;
  std::string subnet;  // filled by the registry
};

// The subnet text of 'address' under 'netmask' (IPv4 dotted or IPv6 text by
// 'family', AF_INET or AF_INET6); empty when either does not parse.
std::string subnetOf(const std::string& address, const std::string& netmask, int family);
// Whether an address or netmask text counts: neither empty nor "0.0.0.0".
bool usableText(const std::string& text);

// The heartbeat pairs of one startd: each usable startd interface with every
// usable local interface on its subnet, in the startd's order and, for each,
// the local order. 'unpaired' gets the startd addresses without a partner.
std::vector<std::pair<std::string, std::string> > pairInterfaces(
    const std::vector<WatchedInterface>& startd, const std::vector<WatchedInterface>& local, int family,
    std::vector<std::string>* unpaired = nullptr);

// Whether a node in power state 'state' (as the resource manager reported
// it while S3 is on) counts missed heartbeats: a suspended node or one
// changing its power state does not; every other, and a node with no
// reported state (0), does, so an unanswered power-state request does not
// hide an outage.
bool powerStateCountsMisses(int state);

class AdapterRegistry {
 public:
  AdapterRegistry(SubnetAccounting& subnets, int family) : subnets_(subnets), family_(family) {}

  // The address family of the entries (AF_INET or AF_INET6); set before
  // the first entry is added.
  void setFamily(int family) { family_ = family; }
  int family() const { return family_; }

  // Replaces every entry of 'machine' by the usable interfaces of 'list',
  // each HB_UNKNOWN with its last heartbeat at 'now'. An address already
  // watched for another machine is left to that machine (not counted
  // twice). Returns the number of entries added.
  int replaceMachine(const std::string& machine, const std::vector<WatchedInterface>& list, time_t now);
  // Removes the entry of 'address'; true when there was one.
  bool remove(const std::string& address);
  // Removes every entry of 'machine'; the number removed.
  int removeMachine(const std::string& machine);
  // Every entry back to HB_UNKNOWN, and the subnet counts rebuilt from the
  // entries, so that a later outage is counted and reported again.
  void resetAll();

  // A heartbeat from 'address' at 't': last heartbeat t, missed 0; an
  // interface that was not up becomes HB_UP. 'machine' gets the owner's
  // name when the address is watched. True when the status changed.
  bool heartbeat(const std::string& address, time_t t, std::string* machine);

  // Tells whether an interface's misses count now (false while its node
  // sleeps); null counts every miss.
  typedef std::function<bool(const std::string& machine)> MissCounts;
  // One status pass at 'now' with 'interval' seconds between heartbeats and
  // 'retries' misses allowed: every overdue interface counts a miss; one
  // whose misses reach 'retries' goes HB_DOWN. Returns (machine, address)
  // of every interface set down in this pass.
  std::vector<std::pair<std::string, std::string> > tick(time_t now, int interval, int retries,
                                                         const MissCounts& counts);

  size_t size() const;
  // A copy of the entry of 'address'; false when none.
  bool find(const std::string& address, WatchedInterface* out) const;
  std::vector<WatchedInterface> entries() const;
  void dump() const;

 private:
  // The caller holds lock_.
  void eraseLocked(std::map<std::string, WatchedInterface>::iterator it);

  SubnetAccounting& subnets_;
  int family_;
  mutable std::mutex lock_;  // guards entries_; taken before the subnet lock
  std::map<std::string, WatchedInterface> entries_;
};

#endif  // MORV_REGMGR_ADAPTER_REGISTRY_H
