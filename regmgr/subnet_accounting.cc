/*
 * Keeps, for each subnet text, how many interfaces are unknown, up and down, and derives from that
 * whether the subnet is up. Interfaces come and go with their status, statusChange moves one
 * between counters and re-evaluates the subnet, and rebuildDownList turns the result into the down
 * list and the names to mail about. count and uncount take no lock and rely on the caller holding
 * it. A caller must pass the status an interface was last counted under, or the counters drift
 * away from the total.
 */
#include "regmgr/subnet_accounting.h"

#include "lib/util/dprintf.h"
#include "regmgr/regmgr_flags.h"

const char* heartbeatStatusName(int status) {
  switch (status) {
    case HB_UP:
      return "HB_UP";
    case HB_DOWN:
      return "HB_DOWN";
    case HB_REGION_DOWN:
      return "HB_REGION_DOWN";
    default:
      return "HB_UNKNOWN";
  }
}

bool SubnetAccounting::validSubnet(const std::string& subnet) {
  return !subnet.empty() && subnet != "0.0.0.0";
}

// HB_REGION_DOWN lands in the default case: such an interface is part of total but of no counter.
// With one interface down and one region-down, down is 1 and total 2, so the subnet is not taken
// as down.
void SubnetAccounting::count(Counts& c, HeartbeatStatus_t status) {
  switch (status) {
    case HB_UP:
      ++c.up;
      break;
    case HB_DOWN:
      ++c.down;
      break;
    case HB_UNKNOWN:
      ++c.unknown;
      break;
    default:
      break;
  }
}

// Has to mirror count: a status that is skipped there must be skipped here, or a counter would go
// negative.
void SubnetAccounting::uncount(Counts& c, HeartbeatStatus_t status) {
  switch (status) {
    case HB_UP:
      --c.up;
      break;
    case HB_DOWN:
      --c.down;
      break;
    case HB_UNKNOWN:
      --c.unknown;
      break;
    default:
      break;
  }
}

void SubnetAccounting::addInterface(const std::string& subnet, HeartbeatStatus_t status) {
  if (!validSubnet(subnet)) return;
  std::lock_guard<std::mutex> hold(lock_);
  // The first interface creates the entry with subnet_up true. Even one added as HB_DOWN leaves
  // the subnet up until a statusChange re-evaluates it.
  Counts& c = subnets_[subnet];
  ++c.total;
  count(c, status);
}

int SubnetAccounting::removeInterface(const std::string& subnet, HeartbeatStatus_t status) {
  if (!validSubnet(subnet)) return -1;
  std::lock_guard<std::mutex> hold(lock_);
  auto it = subnets_.find(subnet);
  if (it == subnets_.end()) {
    dprintfx(D_REGMGR, "HB: Subnet %s was not found in subnet map\n", subnet.c_str());
    return 1;
  }
  uncount(it->second, status);
  // The flags go with the entry, so a subnet that comes back later starts as up and not yet mailed
  // about.
  if (--it->second.total <= 0) subnets_.erase(it);
  return 1;
}

void SubnetAccounting::statusChange(const std::string& subnet, HeartbeatStatus_t from, HeartbeatStatus_t to) {
  if (!validSubnet(subnet)) return;
  dprintfx(D_REGMGR, "%s Adapter Status Change subnet(%s); old=%s; new=%s\n", "interfaceStatusChangeOnSubnet",
           subnet.c_str(), heartbeatStatusName(from), heartbeatStatusName(to));
  std::lock_guard<std::mutex> hold(lock_);
  auto it = subnets_.find(subnet);
  if (it == subnets_.end()) {
    dprintfx(D_ALWAYS, "HB: interfaceStatusChangeOnSubnet(): Subnet %s was not found in subnet map\n",
             subnet.c_str());
    return;
  }
  Counts& c = it->second;
  // When from equals to the counters end unchanged, but the test below still runs against the
  // current total.
  uncount(c, from);
  count(c, to);
  // With two interfaces, the first going down gives down 1 of 2 and changes nothing; the second
  // gives 2 of 2 and the subnet is down. One coming up again clears admin_notified, so the next
  // outage is mailed anew.
  if (to == HB_UP && !c.subnet_up) {
    c.subnet_up = true;
    c.admin_notified = false;
  } else if (to == HB_DOWN && c.down == c.total) {
    c.subnet_up = false;
  }
}

std::vector<std::string> SubnetAccounting::rebuildDownList() {
  std::vector<std::string> mail;
  std::lock_guard<std::mutex> hold(lock_);
  down_list_.clear();
  for (auto& s : subnets_) {
    if (s.second.subnet_up) continue;
    down_list_.push_back(s.first);
    // Marked when the name is handed out, not when the mail is sent: a second rebuild in the same
    // outage lists the subnet but does not return it.
    if (!s.second.admin_notified) {
      s.second.admin_notified = true;
      mail.push_back(s.first);
    }
  }
  return mail;
}

void SubnetAccounting::clear() {
  std::lock_guard<std::mutex> hold(lock_);
  // The down list stays as it was until the next rebuildDownList.
  subnets_.clear();
}

std::vector<std::string> SubnetAccounting::downList() const {
  std::lock_guard<std::mutex> hold(lock_);
  return down_list_;
}

bool SubnetAccounting::counts(const std::string& subnet, Counts* out) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = subnets_.find(subnet);
  if (it == subnets_.end()) return false;
  *out = it->second;
  return true;
}

void SubnetAccounting::dump() const {
  if (!dprintf_flag_is_set(D_REGMGR)) return;
  dprintfx(D_REGMGR, "HB:dump: ==========================================================\n");
  dprintfx(D_REGMGR, "HB:dump:     SUBNET       | UNKNOWN |    UP   |  DOWN   |    TOTAL \n");
  dprintfx(D_REGMGR, "HB:dump: ==========================================================\n");
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& s : subnets_) {
    dprintfx(D_REGMGR, "HB:dump: %15s    %6d    %6d    %6d    %6d\n", s.first.c_str(), s.second.unknown,
             s.second.up, s.second.down, s.second.total);
  }
  dprintfx(D_REGMGR, "HB:dump: ===========================================================\n");
  if (down_list_.empty()) {
    dprintfx(D_REGMGR, "HB:dump: All subnets of this region are UP\n");
  } else {
    dprintfx(D_REGMGR, "HB:dump: Following subnets of this region are DOWN:\n");
    for (const std::string& s : down_list_) dprintfx(D_REGMGR, "HB:dump: %s\n", s.c_str());
  }
}
