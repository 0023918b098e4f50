// Stand-ins for the collector peers of the resource manager that the
// other stand-ins do not play: a schedd asking for its key range (22) or
// whether a spool may move (156), a startd shutting down (27), the local
// master naming the central manager (67), a region manager registering
// (189), keeping alive (208), reporting heartbeat status (206) and
// forwarding startd information (228). Each call opens one connection from
// the simulated host's loopback address (from a privileged port, as a
// daemon connects), sends the request as the real program does, its header
// carrying the protocol version the peer speaks, reads the answer when
// there is one, ends the transmission and closes.
#ifndef MORV_TESTING_STANDINS_COLLECTOR_PEERS_H
#define MORV_TESTING_STANDINS_COLLECTOR_PEERS_H

#include <string>
#include <utility>
#include <vector>

#include "lib/sdo/protocol_versions.h"

// The answer value of a call that got none.
enum { kNoAnswer = -100 };

struct CollectorPeer {
  std::string from;  // loopback address of the simulated host
  std::string name;  // its machine name
  int port = 0;      // the resource manager's stream port
  int version = kProtocolVersion;  // protocol version in each request's header
  bool privileged = true;  // connects from a privileged port, as a daemon does

  // A connection that only ends its transmission: its header alone tells
  // the version.
  bool announceVersion() const;
  // 22: the start of the key range, -1 refused, kNoAnswer.
  int scheddReset() const;
  // 27.
  bool startdShutdown() const;
  // 263: a startd (or a region manager for its startds) asks for
  // verification of the named startds; no answer.
  bool startdVerifyNeeded(const std::vector<std::string>& startds) const;
  // 156: the acknowledgement, or kNoAnswer.
  int moveSpool(const std::string& job, const std::string& orig, const std::string& target) const;
  // 67 naming 'cm' (the resource manager accepts it only from its own host).
  bool cmNotify(const std::string& cm) const;
  // 189 for 'region' with the adapter heartbeat settings given.
  bool regMgrNotify(const std::string& region, int interval, int retries) const;
  // 208: 1 or -1, or kNoAnswer.
  int regMgrInfo() const;
  // 206 with each machine's startd state: the acknowledgement or kNoAnswer.
  int heartbeatStatus(const std::vector<std::pair<std::string, std::string> >& machines) const;
  // 228 with each group holding the one member given.
  bool forwardStartdInfo(const std::vector<std::pair<std::string, std::string> >& groups) const;
  // 228 with one group whose members are routed as machine objects, each
  // reporting its startd in 'startd_state' with 'cpus' processors and the
  // startd configuration time 'config_time'.
  bool forwardStartds(const std::string& group, const std::vector<std::string>& members,
                      const std::string& startd_state, int cpus, int config_time) const;
};

#endif  // MORV_TESTING_STANDINS_COLLECTOR_PEERS_H
