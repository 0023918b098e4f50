/*
 * Tracks the watched startd interfaces by address and turns heartbeats, or their absence, into up
 * and down states. An entry starts as unknown when its machine's list is taken over, goes up with
 * its first heartbeat and goes down when tick() has counted enough misses. Each such change is
 * also passed to subnets_ with the entry's old state, so the figures per subnet follow the
 * entries. The public methods take lock_ themselves. The free functions at the top need no lock;
 * they decide which addresses are usable and which share a subnet.
 */
#include "regmgr/adapter_registry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "lib/util/dprintf.h"
#include "regmgr/regmgr_flags.h"

// False for the four states listed and true for every other value, including ones not known here.
bool powerStateCountsMisses(int state) {
  return !(state == PowerAutoS3 || state == PowerManualS3 || state == PowerStateW2S ||
           state == PowerStateS2W);
}

// Looks at the text only; whether it parses as an address shows in subnetOf().
bool usableText(const std::string& text) { return !text.empty() && text != "0.0.0.0"; }

// Returns the network part of the address as text, or an empty string when the address or the mask
// does not parse for the family. Callers must treat the empty result as no subnet, not as one that
// compares equal.
std::string subnetOf(const std::string& address, const std::string& netmask, int family) {
  unsigned char a[16], m[16];
  if (family != AF_INET6) family = AF_INET;
  if (inet_pton(family, address.c_str(), a) != 1 || inet_pton(family, netmask.c_str(), m) != 1)
    return std::string();
  size_t n = family == AF_INET ? 4 : 16;
  // Works byte by byte in network order: an address byte of 77 under a mask byte of 240 gives 64.
  for (size_t i = 0; i < n; ++i) a[i] &= m[i];
  char text[128];
  if (inet_ntop(family, a, text, sizeof text) == nullptr) return std::string();
  return text;
}

// Pairs each startd interface with every local one on its subnet, so two local matches give two
// pairs. Addresses that end up without a pair go to 'unpaired', which may be null.
std::vector<std::pair<std::string, std::string> > pairInterfaces(const std::vector<WatchedInterface>& startd,
                                                                 const std::vector<WatchedInterface>& local,
                                                                 int family,
                                                                 std::vector<std::string>* unpaired) {
  std::vector<std::pair<std::string, std::string> > pairs;
  std::vector<std::string> local_subnets;
  for (const WatchedInterface& l : local) {
    // One entry per local interface, usable or not, so that the index is the same in both vectors.
    local_subnets.push_back(usableText(l.address) && usableText(l.netmask)
                                ? subnetOf(l.address, l.netmask, family)
                                : std::string());
  }
  for (const WatchedInterface& s : startd) {
    // Skipped without being listed as unpaired; replaceMachine() applies the same test and never
    // stores such an address.
    if (!usableText(s.address) || !usableText(s.netmask)) continue;
    std::string subnet = subnetOf(s.address, s.netmask, family);
    bool any = false;
    // An empty subnet skips the search, so two addresses that failed to parse cannot match each
    // other; the startd's one counts as unpaired.
    for (size_t i = 0; !subnet.empty() && i < local.size(); ++i) {
      if (local_subnets[i].empty() || local_subnets[i] != subnet) continue;
      dprintfx(D_HEARTBEAT, "HB: %s: matchSubnet(%s, %s) success. inserting %s and %s.\n",
               "insertMatchedHeartbeatPairs", subnet.c_str(), local_subnets[i].c_str(), s.address.c_str(),
               local[i].address.c_str());
      pairs.emplace_back(s.address, local[i].address);
      any = true;
    }
    if (!any && unpaired != nullptr) unpaired->push_back(s.address);
  }
  return pairs;
}

// The caller holds lock_. The subnet and the log line need the entry's data, so the erase comes
// last.
void AdapterRegistry::eraseLocked(std::map<std::string, WatchedInterface>::iterator it) {
  subnets_.removeInterface(it->second.subnet, it->second.status);
  dprintfx(D_REGMGR,
           "HB: %s: %s removed from subnet; Heartbeat status is %s; Dequeuing from adapter status path\n",
           "removeAdapterFromStatusPath", it->first.c_str(), heartbeatStatusName(it->second.status));
  entries_.erase(it);
}

// Drops the machine's entries and adds the usable ones from the list, all as unknown, whatever
// state they had before. Returns how many were added.
int AdapterRegistry::replaceMachine(const std::string& machine, const std::vector<WatchedInterface>& list,
                                    time_t now) {
  std::lock_guard<std::mutex> hold(lock_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Taken before the erase, which invalidates only the iterator of the erased entry.
    auto next = std::next(it);
    if (it->second.machine == machine) eraseLocked(it);
    it = next;
  }
  int added = 0;
  for (const WatchedInterface& w : list) {
    if (!usableText(w.address) || !usableText(w.netmask)) {
      dprintfx(D_REGMGR, "HB: Ignoring this adapter due to invalid IPv4 address or netmask\n");
      continue;
    }
    if (entries_.count(w.address) != 0) continue;  // watched for another machine
    WatchedInterface e = w;
    e.machine = machine;
    e.status = HB_UNKNOWN;
    // Counting from now gives a new entry one full interval before its first miss.
    e.last_heartbeat = now;
    e.missed = 0;
    e.subnet = subnetOf(e.address, e.netmask, family_);
    // Entered with the same state as the entry, since eraseLocked() later takes it out under the
    // entry's own state.
    subnets_.addInterface(e.subnet, HB_UNKNOWN);
    dprintfx(D_REGMGR,
             "HB: %s: %s added to subnet; Heartbeat status is %s; Enqueuing to adapter status path\n",
             "addAdapterToStatusPath", e.address.c_str(), heartbeatStatusName(HB_UNKNOWN));
    entries_.emplace(e.address, e);
    ++added;
  }
  return added;
}

bool AdapterRegistry::remove(const std::string& address) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return false;
  eraseLocked(it);
  return true;
}

// Returns the number of entries removed, 0 for a machine that is not watched.
int AdapterRegistry::removeMachine(const std::string& machine) {
  std::lock_guard<std::mutex> hold(lock_);
  int n = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (it->second.machine == machine) {
      eraseLocked(it);
      ++n;
    }
    it = next;
  }
  return n;
}

void AdapterRegistry::resetAll() {
  std::lock_guard<std::mutex> hold(lock_);
  // Emptied and rebuilt under one lock, so no caller of the registry sees the subnets without
  // their interfaces.
  subnets_.clear();
  for (auto& e : entries_) {
    e.second.status = HB_UNKNOWN;
    subnets_.addInterface(e.second.subnet, HB_UNKNOWN);
  }
}

// True only when the entry changes to up; a repeated heartbeat and an unknown address both give
// false. The machine's name is filled in for any known address, changed or not.
bool AdapterRegistry::heartbeat(const std::string& address, time_t t, std::string* machine) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    dprintfx(D_REGMGR, "HB: %s: unknown interface %s at %d\n", "setAdapterHeartbeatReceived", address.c_str(),
             static_cast<int>(t));
    return false;
  }
  WatchedInterface& e = it->second;
  e.last_heartbeat = t;
  e.missed = 0;
  if (machine != nullptr) *machine = e.machine;
  if (e.status == HB_UP) return false;
  // Needs the old state, so it comes before the assignment.
  subnets_.statusChange(e.subnet, e.status, HB_UP);
  e.status = HB_UP;
  return true;
}

// Counts at most one miss per entry and call, and returns machine and address of the entries that
// went down in this call.
std::vector<std::pair<std::string, std::string> > AdapterRegistry::tick(time_t now, int interval, int retries,
                                                                        const MissCounts& counts) {
  std::vector<std::pair<std::string, std::string> > downed;
  std::lock_guard<std::mutex> hold(lock_);
  for (auto& entry : entries_) {
    WatchedInterface& e = entry.second;
    // Already reported; only a heartbeat, a reset or a new registration brings the entry back into
    // the check.
    if (e.status == HB_DOWN) continue;
    // The deadline moves on with each miss. With a last heartbeat at 1000 and an interval of 30 it
    // is 1030, then 1060 after one miss, then 1090.
    long long next =
        static_cast<long long>(e.last_heartbeat) + static_cast<long long>(e.missed + 1) * interval;
    dprintfx(D_REGMGR, "HB: Checking status of %s. last %ld; next  %ld; current %ld\n", e.address.c_str(),
             static_cast<long>(e.last_heartbeat), static_cast<long>(next), static_cast<long>(now));
    // A deadline that is just reached is not missed yet: at 1030 nothing happens, at 1031 the miss
    // counts.
    if (next >= now) continue;
    // An empty callback lets every miss count. It is called with lock_ held, so it must not call
    // back into the registry, whose mutex is not recursive.
    bool count = e.missed <= retries && (!counts || counts(e.machine));
    if (count) ++e.missed;
    dprintfx(D_REGMGR, "HB: %s missed heartbeat; missed %d; max %d\n", e.address.c_str(), e.missed, retries);
    // With 3 retries, the third counted miss takes the entry down, at 1091 in the example above if
    // a check runs every second.
    if (e.missed >= retries) {
      subnets_.statusChange(e.subnet, e.status, HB_DOWN);
      e.status = HB_DOWN;
      downed.emplace_back(e.machine, e.address);
    }
  }
  return downed;
}

size_t AdapterRegistry::size() const {
  std::lock_guard<std::mutex> hold(lock_);
  return entries_.size();
}

// Copies the entry out, so the result stays valid after the lock is gone; 'out' is left alone when
// the address is not watched.
bool AdapterRegistry::find(const std::string& address, WatchedInterface* out) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return false;
  *out = it->second;
  return true;
}

// A snapshot in the order of the address texts, which is the map's order.
std::vector<WatchedInterface> AdapterRegistry::entries() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<WatchedInterface> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.second);
  return out;
}

void AdapterRegistry::dump() const {
  // Checked before the lock is taken, so a dump nobody prints does not hold up the heartbeats.
  if (!dprintf_flag_is_set(D_REGMGR)) return;
  dprintfx(D_REGMGR, "HB:dump :=================================\n");
  dprintfx(D_REGMGR, "HB:dump: ADAPTER STATUS TREE DUMP\n");
  dprintfx(D_REGMGR, "HB:dump: =================================\n");
  std::lock_guard<std::mutex> hold(lock_);
  if (entries_.empty())
    dprintfx(D_REGMGR, "HB:dump: No adapters were found in the status path at this time\n");
  for (const auto& entry : entries_) {
    const WatchedInterface& e = entry.second;
    char when[64] = "";
    time_t t = e.last_heartbeat;
    // The text ends with its own newline, which is why the line that prints it has none. The
    // buffer starts empty, so a time that cannot be converted prints as nothing.
    ctime_r(&t, when);
    dprintfx(D_REGMGR, "HB:dump: >>>>>>>>>>>>>>>>>>>>>>>>>>\n");
    dprintfx(D_REGMGR, "HB:dump: \tInterface name    : %s\n", e.interface_name.c_str());
    dprintfx(D_REGMGR, "HB:dump: \tIP Address        : %s\n", e.address.c_str());
    dprintfx(D_REGMGR, "HB:dump: \tNetmask           : %s\n", e.netmask.c_str());
    dprintfx(D_REGMGR, "HB:dump: \tHeartbeat Status  : %s\n", heartbeatStatusName(e.status));
    dprintfx(D_REGMGR, "HB:dump: \tLast Heartbeat at : %s", when);
    dprintfx(D_REGMGR, "HB:dump: \tMissed count      : %d\n", e.missed);
    dprintfx(D_REGMGR, "HB:dump: \tMachine           : %s\n", e.machine.c_str());
    dprintfx(D_REGMGR, "HB:dump: <<<<<<<<<<<<<<<<<<<<<<<<<<\n");
  }
  dprintfx(D_REGMGR, "HB:dump: =================================\n");
}
