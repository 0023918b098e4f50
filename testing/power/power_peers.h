// Stand-ins for the peers of the resource manager's power transactions: a
// schedd or an administrator asking to suspend or wake nodes (258), a
// region manager asking for its nodes' power states (266), a node (or its
// region manager) reporting that it works again (257), and a user removing
// energy tags (248). Each call announces the protocol version (36), sends
// the request from the simulated host's loopback address (or over the
// Unix-domain socket), reads the answer and closes.
#ifndef MORV_TESTING_POWER_POWER_PEERS_H
#define MORV_TESTING_POWER_POWER_PEERS_H

#include <cstdint>
#include <string>
#include <vector>

struct PowerPeer {
  std::string from;       // loopback address of the simulated host; empty: the Unix socket
  std::string name;       // its machine name (for the version announcement)
  int port = 0;           // the resource manager's stream port
  std::string unix_path;  // the resource manager's Unix-domain socket

  // 258 with 'from_kind' (2 a schedd, 8 an administrator): the reply's
  // strings; false when no reply came.
  bool changePowerMode(int from_kind, int mode, const std::vector<std::string>& nodes,
                       std::vector<std::string>* reply) const;
  // 266 for 'region': the names and states; false when no reply came.
  bool getPowerState(const std::string& region, std::vector<std::string>* names, std::vector<int>* states) const;
  // 257 for 'node'.
  bool sendPowerMode(const std::string& node) const;
  // 248: the acknowledgement; false when none came.
  bool deleteEnergyTag(const std::string& user, const std::string& job, const std::string& tag, int64_t deadline,
                       int* ack) const;
};

#endif  // MORV_TESTING_POWER_POWER_PEERS_H
