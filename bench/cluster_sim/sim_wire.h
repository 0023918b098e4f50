// The transactions a simulated host sends to the resource manager, in the
// forms the daemon's decoders read. Each call opens one connection from
// the host's own loopback address, sends one request (and reads its
// answer where the daemon gives one), ends the transmission and closes.
// Calls on different SimPeer objects may run on different threads at once.
#ifndef MORV_BENCH_CLUSTER_SIM_SIM_WIRE_H
#define MORV_BENCH_CLUSTER_SIM_SIM_WIRE_H

#include <string>
#include <vector>

class RmEvent;

// What a startd reports of its machine.
struct StartdReport {
  std::string state = "Idle";  // "Idle", "Busy", "Running", "Down"
  std::string group;           // machine group instance name
  std::string region;
  int cpus = 8;
  long long memory_mb = 16384;
  long long free_memory_mb = 12000;
  double load = 0.0;
  std::string arch = "x86_64";
  std::string opsys = "Linux";
  bool schedd_runs_here = false;  // as configured: the whole machine travels
  int steps = 0;                  // job steps the startd runs
};

// What a schedd reports of its queue.
struct ScheddReport {
  int state = 0;  // 0 running
  int total = 0, running = 0, idle = 0, pending = 0, held = 0, completed = 0;
};

class SimPeer {
 public:
  // A host named 'name' at 'from' talking to the daemon at 'to':'port'.
  SimPeer(const std::string& name, const std::string& from, const std::string& to, int port);

  const std::string& name() const { return name_; }
  const std::string& address() const { return from_; }

  // 20: the machine group instance and the machine.
  bool startdUpdate(const StartdReport& r) const;
  // 19: the schedd's machine.
  bool scheddUpdate(const ScheddReport& r) const;
  // 22: the first key of the schedd's job key range; -1 when refused, -100
  // when no answer came.
  int scheddKeyRange() const;
  // 189: this host is the region manager of 'region' now (no answer).
  bool regionManagerNotify(const std::string& region, int interval, int retries) const;
  // 208: the region manager's keep-alive; the ack (1 taken, -1 refused),
  // -100 when no answer came.
  int regionManagerKeepAlive() const;
  // 206: the heartbeat status of the machines 'names' the region manager
  // watches, each with its startd state (states[i] for names[i]); the ack,
  // -100 without one.
  int heartbeatStatus(const std::vector<std::string>& names, const std::vector<std::string>& states) const;
  // 203: a job event; the ack (0 taken, -1 refused), -100 without one.
  int jobEvent(RmEvent* event) const;

  // The object factories the encoders rely on; once per process.
  static void registerObjects();

 private:
  int connect() const;
  std::string name_, from_, to_;
  int port_;
};

#endif  // MORV_BENCH_CLUSTER_SIM_SIM_WIRE_H
