// A resource manager for a benchmark: a simulated cluster's configuration
// written to a fresh folder, the real daemon started on it as a child
// process, its peak resident memory and most threads sampled from /proc
// while it runs, and the commands run against it as processes of their own.
// One thread uses an object; the sampler runs on a thread of its own.
#ifndef MORV_BENCH_CLUSTER_SIM_SIM_DAEMON_H
#define MORV_BENCH_CLUSTER_SIM_SIM_DAEMON_H

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_result.h"
#include "bench/cluster_sim/sim_layout.h"

// Counts the lines holding 'text' in a growing file, reading only what is
// new since the last call.
class SimLogCounter {
 public:
  SimLogCounter(std::string path, std::string text) : path_(std::move(path)), text_(std::move(text)) {}
  int count();

 private:
  std::string path_, text_;
  long offset_ = 0;
  int n_ = 0;
};

// What a command run as a child took: wall seconds (-1 when it failed),
// its peak resident memory in kB, and what it wrote to its output.
struct SimCommandRun {
  double seconds = -1;
  long peak_kb = -1;
  long bytes = 0;
  long lines = 0;
};

// Runs the program args[0] (an absolute path) with the arguments that
// follow and 'env' added ("NAME=value"), its output read through a pipe and
// counted, its errors sent to /dev/null.
SimCommandRun runProgram(const std::vector<std::string>& args, const std::vector<std::string>& env);

// Ends child 'pid': SIGTERM, then SIGKILL when it has not ended within
// 'wait_ms'; reaps it.
void stopChild(pid_t pid, int wait_ms);

class SimDaemon {
 public:
  SimDaemon() = default;
  // Stops the daemon; removes the folder unless keep() was asked.
  ~SimDaemon();
  SimDaemon(const SimDaemon&) = delete;
  SimDaemon& operator=(const SimDaemon&) = delete;

  // The layout for 'machines': 2 regions, one group per 2,000 machines,
  // one schedd per 500, on free loopback ports. Its 'dir' is set by start().
  static SimLayout layoutFor(int machines);

  // Writes 'layout' into a new folder under /tmp and starts 'binary' on it,
  // waiting up to 'wait_s' seconds for it to serve. False (with 'why')
  // when it does not.
  bool start(const std::string& binary, SimLayout layout, double wait_s, std::string* why);
  // Seconds from the start of the process to its serving.
  double startSeconds() const { return start_s_; }

  // Plays one startd report of every machine (and each schedd's and region
  // manager's first transactions) with 'threads' sending threads, and waits
  // up to 'wait_s' seconds for the daemon to have applied every report.
  // Seconds until it had, or -1.
  double fillOnce(int threads, double wait_s);

  // Has the simulated schedds submit 'jobs' jobs of 'steps' steps each (one
  // report of every machine first) with 'threads' sending threads; they
  // stay queued. Seconds until the daemon had taken every one, or -1.
  double queueJobs(int jobs, int steps, int threads);

  // Runs 'program' with 'args' against the daemon; its output is read
  // through a pipe and counted, its errors go to /dev/null.
  SimCommandRun runCommand(const std::string& program, const std::vector<std::string>& args) const;

  // One command line to time, and the operation name of its rows.
  struct CommandCase {
    const char* operation;
    std::vector<std::string> args;
  };
  // Runs 'program' with each case 'runs' times against the daemon and
  // prints a row a case (size, median, spread, runs, rate over 'size'
  // items, peak memory, output lines); appends each case's result to
  // 'results'. False, with a line on stderr naming 'who', when a run fails.
  bool timeCommands(const char* who, const std::string& program, const std::vector<CommandCase>& cases, int size,
                    int runs, std::vector<bench::Result>* results) const;

  // Stops the daemon (SIGTERM, then SIGKILL after 20 s); the sampler
  // keeps the figures.
  void stop();
  long peakKb() const { return peak_kb_; }
  int mostThreads() const { return threads_; }
  // The daemon's resident memory now (VmRSS), in kB; -1 when it runs not.
  long residentKb() const;
  // The same once the daemon is idle: after 'settle_ms' without new work
  // (its forwarding timer runs once a second, and gives freed memory back
  // 2 s after the last update), the smallest of a few
  // readings taken 100 ms apart.
  long idleResidentKb(int settle_ms) const;
  pid_t pid() const { return pid_; }

  const SimLayout& layout() const { return layout_; }
  std::string masterFile() const { return layout_.dir + "/Morv.cfg"; }
  std::string configFile() const { return layout_.dir + "/Morv_config"; }
  std::string logFile() const { return layout_.dir + "/log/ResourceMgrLog"; }
  // Leaves the folder behind (to read the log after a failure).
  void keep() { keep_ = true; }

 private:
  void sample();
  // Reads the peak memory and thread count of 'pid' once.
  void sampleOnce(pid_t pid);

  SimLayout layout_;
  pid_t pid_ = -1;
  double start_s_ = -1;
  bool keep_ = false;
  std::atomic<bool> sampling_{false};
  std::atomic<long> peak_kb_{0};
  std::atomic<int> threads_{0};
  std::thread sampler_;
};

// A TCP port free on 127.0.0.1 and on the first simulated machine's
// address, below the range of outgoing connections' ports (0 when none
// could be had).
int simFreePort();

#endif  // MORV_BENCH_CLUSTER_SIM_SIM_DAEMON_H
