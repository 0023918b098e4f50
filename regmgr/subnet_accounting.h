// The watched interfaces of the region counted per subnet and by heartbeat
// state, so that a subnet whose every interface is down is noticed. A
// subnet goes down when its last counted interface goes down, and up with
// its first interface that comes up; the administrators are mailed once per
// outage (rebuildDownList hands back the subnets to mail about; the caller
// mails with no lock held).
// Thread-safety: every operation takes the accounting's own lock; it is
// taken inside the adapter registry's lock, never the other way round.
#ifndef MORV_REGMGR_SUBNET_ACCOUNTING_H
#define MORV_REGMGR_SUBNET_ACCOUNTING_H

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/config/mv_machine.h"

// "HB_UNKNOWN", "HB_UP", "HB_DOWN", "HB_REGION_DOWN".
const char* heartbeatStatusName(int status);

class SubnetAccounting {
 public:
  struct Counts {
    int total = 0, unknown = 0, up = 0, down = 0;
    bool subnet_up = true;
    bool admin_notified = false;
  };

  // A subnet text that is empty or "0.0.0.0" names no subnet.
  static bool validSubnet(const std::string& subnet);

  // Counts one more interface of 'subnet' in 'status'.
  void addInterface(const std::string& subnet, HeartbeatStatus_t status);
  // Uncounts one interface that was in 'status'; the subnet goes with its
  // last interface. -1 for an invalid subnet text, else 1.
  int removeInterface(const std::string& subnet, HeartbeatStatus_t status);
  // Moves one interface of 'subnet' from 'from' to 'to' and re-evaluates
  // the subnet.
  void statusChange(const std::string& subnet, HeartbeatStatus_t from, HeartbeatStatus_t to);
  // Rebuilds the list of down subnets; returns those whose administrators
  // are to be mailed now (each once per outage).
  std::vector<std::string> rebuildDownList();
  // Drops every count, for a rebuild from the registry.
  void clear();

  std::vector<std::string> downList() const;
  // The counts of 'subnet'; false when it has none.
  bool counts(const std::string& subnet, Counts* out) const;
  void dump() const;

 private:
  static void uncount(Counts& c, HeartbeatStatus_t status);
  static void count(Counts& c, HeartbeatStatus_t status);

  mutable std::mutex lock_;  // guards subnets_ and down_list_
  std::map<std::string, Counts> subnets_;
  std::vector<std::string> down_list_;
};

#endif  // MORV_REGMGR_SUBNET_ACCOUNTING_H
