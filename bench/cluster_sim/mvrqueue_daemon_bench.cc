// The job queue command against a loaded resource manager: a real daemon
// on a simulated cluster of 1,000 machines whose schedds submit jobs of two
// steps until 10,000 or 100,000 steps are queued, then the real mvrqueue
// runs as a process (standard listing and -l), each several times: wall
// time from start to exit, its peak resident memory, and the lines it
// printed. Also the daemon's row per size: the time to take every job, its
// peak resident memory and most threads.
//
// Usage: mvrqueue_daemon_bench [--runs R] [--threads T] [--hold S] [steps...]
//   (default 5 runs, 8 simulator threads, 10000 100000; --hold keeps each
//   loaded daemon S seconds after the runs and names its configuration, to
//   profile the command or the daemon by hand)
// Target: the standard listing of 100,000 steps under 1 s.
// MORV_RESMGR_BINARY and MVRQUEUE_BINARY in the environment name another
// daemon or command (an earlier build, to compare before and after).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_result.h"
#include "bench/cluster_sim/sim_daemon.h"

namespace {

const int kMachines = 1000;
const int kStepsPerJob = 2;

using Case = SimDaemon::CommandCase;

const char* binaryOr(const char* env, const char* built) {
  const char* v = getenv(env);
  return v != nullptr && *v != '\0' ? v : built;
}

bool oneSize(int steps, int runs, int threads, int hold_s) {
  SimDaemon rm;
  std::string why;
  if (!rm.start(binaryOr("MORV_RESMGR_BINARY", MORV_RESMGR_BINARY), SimDaemon::layoutFor(kMachines), 120, &why)) {
    fprintf(stderr, "mvrqueue_daemon_bench: %s\n", why.c_str());
    return false;
  }
  int jobs = (steps + kStepsPerJob - 1) / kStepsPerJob;
  double queued = rm.queueJobs(jobs, kStepsPerJob, threads);
  if (queued < 0) {
    fprintf(stderr, "mvrqueue_daemon_bench: not every one of %d jobs was taken (log in %s)\n", jobs,
            rm.layout().dir.c_str());
    rm.keep();
    return false;
  }
  const std::vector<Case> cases = {{"mvrqueue process (standard)", {}}, {"mvrqueue process -l", {"-l"}}};
  std::vector<bench::Result> results;
  bool ok = rm.timeCommands("mvrqueue_daemon_bench", binaryOr("MVRQUEUE_BINARY", MVRQUEUE_BINARY), cases, steps, runs, &results);
  if (hold_s > 0) {
    printf("holding the daemon (pid %d) %d s: MORV_MASTER_CONFIG=%s\n", static_cast<int>(rm.pid()), hold_s,
           rm.masterFile().c_str());
    fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(hold_s));
  }
  rm.stop();
  bench::Result daemon = bench::Result::of("resmgr jobs queued", steps, {queued * 1000}, steps);
  daemon.peak_rss_kb = rm.peakKb();
  daemon.resmgr_threads = rm.mostThreads();
  printf("%-28s %8d %11.1f %11s %5d %12.0f %10.1f %9s  (the daemon: %d jobs; %d threads)\n",
         "resmgr jobs queued", steps, queued * 1000, "-", 1, daemon.rate_per_s, rm.peakKb() / 1024.0, "-",
         jobs, rm.mostThreads());
  for (const bench::Result& r : results) r.print();
  daemon.print();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5, threads = 8, hold_s = 0;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    bool has_value = i + 1 < argc;
    if (strcmp(argv[i], "--runs") == 0 && has_value) {
      runs = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--threads") == 0 && has_value) {
      threads = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--hold") == 0 && has_value) {
      hold_s = atoi(argv[++i]);
    } else {
      int n = atoi(argv[i]);
      if (n < 1 || n > 10000000) runs = 0;  // refused below
      sizes.push_back(n);
    }
  }
  if (runs < 1 || runs > 100 || threads < 1 || threads > 256 || hold_s < 0) {
    fprintf(stderr, "usage: mvrqueue_daemon_bench [--runs R] [--threads T] [--hold S] [steps...]\n");
    return 2;
  }
  if (sizes.empty()) sizes = {10000, 100000};
  signal(SIGPIPE, SIG_IGN);
  printf("%-28s %8s %11s %11s %5s %12s %10s %9s\n", "operation", "steps", "median (ms)", "spread (ms)",
         "runs", "steps/s", "peak (MB)", "lines");
  int status = 0;
  for (int n : sizes)
    if (!oneSize(n, runs, threads, hold_s)) status = 1;
  return status;
}
