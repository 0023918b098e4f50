// The configuration of a simulated cluster: N machines in G machine groups
// and R regions (G >= R), written as the master file, the configuration file and
// the administration file the resource manager reads. The resource
// manager's own machine is "rm1" on 127.0.0.1; every simulated machine has
// a loopback address of its own (127.x.y.z), so the daemon's peer check
// sees distinct hosts. The first machine of each region is its region
// manager; every machine runs a startd; 'schedds' machines (spread over
// the groups) also run a schedd.
#ifndef MORV_BENCH_CLUSTER_SIM_SIM_LAYOUT_H
#define MORV_BENCH_CLUSTER_SIM_SIM_LAYOUT_H

#include <string>

struct SimLayout {
  int machines = 100;
  int groups = 4;
  int regions = 2;
  int schedds = 4;
  std::string dir;              // where the files, log, spool and comm go
  int port = 19618;             // RESOURCE_MGR_STREAM_PORT
  int master_port = 19616;      // MASTER_STREAM_PORT
  int schedd_port = 19605;      // SCHEDD_STREAM_PORT: the simulated schedds listen on it
  int update_interval = 300;    // MACHINE_UPDATE_INTERVAL
  std::string admin = "root";   // MORV_ADMIN
  std::string debug = "D_ALWAYS";  // RESOURCE_MGR_DEBUG

  // Checks the sizes; an empty text when they fit, else why not.
  std::string check() const;
  // Writes <dir>/Morv.cfg, <dir>/Morv_config, <dir>/Morv_admin and makes
  // the log, spool and comm folders. False (with 'why') on failure.
  bool write(std::string* why) const;
};

// The loopback address of simulated machine 'index' (0-based): 127.x.y.z
// with x from 1, y and z from 1 to 250, never 127.0.0.1.
std::string simAddress(int index);
// The name of simulated machine 'index': "node00001".
std::string simMachineName(int index);

// Most machines the address scheme holds.
enum { kSimMaxMachines = 250 * 250 * 200 };
// Most machines in one group: a machine_list is one logical line, which
// the configuration reader bounds.
enum { kSimMaxGroupMachines = 5000 };

#endif  // MORV_BENCH_CLUSTER_SIM_SIM_LAYOUT_H
