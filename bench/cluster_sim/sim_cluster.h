// The cluster simulator: every machine of a configuration played against a
// running resource manager by a small pool of threads. Each machine's
// startd reports (20) at its interval; each schedd takes its job key range
// (22), reports its queue (19) and submits jobs (203: add, step state
// changes, delete) at the cluster's job rate: the jobs of a small table of
// users (sim_workload.h), queued at the clock's time, whose steps wait, then
// run each on a machine of the cluster (whose startd then reports them),
// complete, stay in the queue a while and leave; each region manager
// announces itself (189), then sends its keep-alive (208) and the
// heartbeat status of its region's machines (206) at its interval. Work is
// kept in one time-ordered queue, so the number of threads does not grow
// with the number of machines. What the daemon sends the schedds (startd
// information, scheduler registrations: no reply is read) is taken by one
// more thread listening on each schedd's address and port, and dropped.
#ifndef MORV_BENCH_CLUSTER_SIM_SIM_CLUSTER_H
#define MORV_BENCH_CLUSTER_SIM_SIM_CLUSTER_H

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "bench/cluster_sim/sim_wire.h"

struct SimRates {
  double startd_interval = 60;  // seconds between one startd's updates
  double schedd_interval = 60;  // seconds between one schedd's queue reports
  double regmgr_interval = 30;  // seconds between a region manager's keep-alives
  double job_rate = 1;          // jobs submitted per second over all schedds (0: none)
  double job_wait = 10;         // seconds a job stays idle before it runs
  double job_run = 30;          // seconds it runs before it completes
  double job_keep = 60;         // seconds a completed job stays in the queue before it leaves (0: at once)
  int backlog = 0;              // jobs each schedd already holds when it starts: completed, running and
                                // idle in turn, queued before the simulation began
  int job_steps = 2;            // steps per job
  int max_jobs = 0;             // jobs to submit in all (0: no bound)
  bool jobs_at_start = true;    // submitting starts after the ramp (else at submitJobs())
  double ramp = 2;              // first reports spread over this many seconds
  int threads = 4;              // sending threads
};

// Transactions sent and failed, by kind.
enum SimKind { SIM_STARTD, SIM_SCHEDD, SIM_KEYRANGE, SIM_NOTIFY, SIM_KEEPALIVE, SIM_HBSTATUS, SIM_JOBEVENT, SIM_KINDS };
const char* simKindName(int kind);

struct SimCounts {
  long long sent[SIM_KINDS] = {};
  long long failed[SIM_KINDS] = {};
  long long jobs_submitted = 0;
  long long jobs_done = 0;
  long long schedd_connections = 0;  // the daemon's connections to the schedds
};

class ClusterSim {
 public:
  ClusterSim();
  ~ClusterSim();
  ClusterSim(const ClusterSim&) = delete;
  ClusterSim& operator=(const ClusterSim&) = delete;

  // Reads the configuration file (the one MorvConfig names) and makes a
  // host for every machine with an address, except the resource
  // manager's. False (with 'why') when it cannot be read.
  bool load(const std::string& config_file, std::string* why);
  // Only the first 'n' simulated machines play (0: all).
  void limit(int n) { limit_ = n; }
  // Real region managers run (before load()): the simulator plays none,
  // and the startds of a region with a manager report (20) to it, at its
  // address and REGION_MGR_STREAM_PORT, instead of the resource manager.
  // The startds send no adapter lists, so no heartbeats are expected.
  void realRegionManagers(bool on) { real_regions_ = on; }
  // The startds that report to a region manager.
  int regionStartds() const;

  int machines() const { return static_cast<int>(hosts_.size()); }
  int schedds() const;
  int regionManagers() const;
  const std::string& daemonAddress() const { return rm_address_; }
  int daemonPort() const { return rm_port_; }

  // Starts the threads; stop() (or the destructor) ends them.
  void start(const SimRates& rates);
  void stop();
  // Starts submitting jobs now (when the rates did not start it).
  void submitJobs();
  SimCounts counts() const;

 private:
  struct Host {
    std::unique_ptr<SimPeer> peer;
    std::unique_ptr<SimPeer> startd_peer;  // to its region manager (real ones only)
    std::string group, region;
    bool schedd = false;
    bool region_manager = false;
    std::vector<std::string> watched;  // a region manager's machines
    std::vector<int> watched_hosts;    // and their host indices
    std::atomic<int> key_start{-1};     // a schedd's job key range
    int next_job = 0;
    int cpus = 8;
    std::atomic<int> running{0};        // a schedd's running jobs
    std::atomic<int> idle{0};
    std::atomic<int> steps_here{0};     // job steps running on this machine
    // Held while a startd report is built and sent, so that a report of
    // old work never arrives after one of new work.
    std::mutex report_mu;
  };
  struct Task {
    double due;
    int kind;  // a SimKind, or one of the job steps below
    int host;
    int job;
    bool operator<(const Task& o) const { return due > o.due; }
  };
  enum { JOB_SUBMIT = 100, JOB_RUN, JOB_DONE, JOB_LEAVE, STARTD_ONCE };
  // Where a job's steps run: one machine (host index) per step.
  struct Placement {
    time_t queued = 0;
    time_t dispatched = 0;
    std::vector<int> machines;
  };

  double now() const;
  void push(double due, int kind, int host, int job = 0);
  void work();
  // The schedds' listeners: open at start(), served by sink_thread_.
  void openScheddListeners();
  void sink();
  void run(const Task& t);
  void count(int kind, bool ok);
  int nextSchedd();
  // Job play of schedd 'hi': submit job 'n' queued at 'queued'; report its
  // steps running (placing them on machines) or completed; tell that it
  // left. Each counts its job events; false when one was not taken.
  bool submitJob(int hi, int n, time_t queued);
  bool startJob(int hi, int n, time_t dispatched);
  bool completeJob(int hi, int n, time_t completed);
  bool removeJob(int hi, int n);
  int jobSteps() const;
  // The jobs a schedd holds when it starts (SimRates::backlog).
  void playBacklog(int hi, double at);

  std::vector<std::unique_ptr<Host>> hosts_;
  std::vector<int> schedd_hosts_;
  std::string rm_address_ = "127.0.0.1";
  int rm_port_ = 0;
  int schedd_port_ = 9605;
  std::vector<int> listeners_;
  int sink_wake_[2] = {-1, -1};
  std::thread sink_thread_;
  int limit_ = 0;
  bool real_regions_ = false;
  SimRates rates_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Task> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  double epoch_ = 0;
  int schedd_cursor_ = 0;
  int machine_cursor_ = 0;
  std::map<std::pair<int, int>, Placement> placements_;  // by schedd host and job number

  mutable std::mutex counts_mu_;
  SimCounts counts_;
};

#endif  // MORV_BENCH_CLUSTER_SIM_SIM_CLUSTER_H
