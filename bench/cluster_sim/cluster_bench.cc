// The resource manager as a whole under a simulated cluster: for N machines
// (10,000 by default) the time until every startd's first report is
// applied, the rate of job events, the time of mvrstatus and mvrqueue
// against the loaded daemon, and the daemon's peak memory and most threads.
// Each run starts a fresh daemon; the table gives the median and the spread
// (slowest minus fastest) over the runs.
//
// Usage: cluster_bench [--machines N] [--runs R] [--jobs J] [--threads T]
// Targets at 10,000 machines: the daemon's peak memory under 30 MB and
// fewer than 64 threads.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_result.h"
#include "bench/cluster_sim/sim_cluster.h"
#include "bench/cluster_sim/sim_daemon.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct Row {
  std::string operation;
  int size;
  std::vector<double> seconds;
};

struct Run {
  std::map<std::string, double> seconds;
  long peak_kb = 0;
  int threads = 0;
  bool ok = false;
};

Run oneRun(int machines, int jobs, int threads) {
  Run run;
  SimDaemon rm;
  std::string why;
  if (!rm.start(MORV_RESMGR_BINARY, SimDaemon::layoutFor(machines), 120, &why)) {
    fprintf(stderr, "cluster_bench: %s\n", why.c_str());
    return run;
  }
  run.seconds["daemon start"] = rm.startSeconds();
  ClusterSim sim;
  if (!sim.load(rm.configFile(), &why)) {
    fprintf(stderr, "cluster_bench: %s\n", why.c_str());
    return run;
  }
  SimRates r;
  r.threads = threads;
  r.ramp = 0;
  r.startd_interval = 1e6;  // one report each
  r.schedd_interval = 1e6;
  r.regmgr_interval = 1e6;
  r.job_rate = 1e6;  // as fast as the acks come
  r.job_wait = 1e6;  // the jobs stay queued
  r.max_jobs = jobs;
  r.job_steps = 2;
  r.jobs_at_start = false;
  SimLogCounter applied(rm.logFile(), "Marking startd available");
  Clock::time_point t = Clock::now();
  sim.start(r);
  bool all_sent = false;
  while (applied.count() < machines && since(t) < 600) {
    if (!all_sent && sim.counts().sent[SIM_STARTD] >= machines) {
      all_sent = true;
      run.seconds["startd first updates sent"] = since(t);
    }
    pause(5);
  }
  if (applied.count() >= machines) run.seconds["startd first updates applied"] = since(t);
  if (!all_sent && sim.counts().sent[SIM_STARTD] >= machines)
    run.seconds["startd first updates sent"] = since(t);
  // Every schedd has its key range by now, or soon: the jobs go next.
  Clock::time_point k = Clock::now();
  while (sim.counts().sent[SIM_KEYRANGE] < sim.schedds() && since(k) < 60) pause(5);
  Clock::time_point j = Clock::now();
  sim.submitJobs();
  while (sim.counts().jobs_submitted < jobs && since(j) < 600) pause(5);
  if (sim.counts().jobs_submitted >= jobs) run.seconds["job add events (serial)"] = since(j);
  sim.stop();
  SimCommandRun c = rm.runCommand(MVRSTATUS_BINARY, {});
  if (c.seconds >= 0) run.seconds["mvrstatus"] = c.seconds;
  c = rm.runCommand(MVRQUEUE_BINARY, {});
  if (c.seconds >= 0) run.seconds["mvrqueue"] = c.seconds;
  rm.stop();
  run.peak_kb = rm.peakKb();
  run.threads = rm.mostThreads();
  run.ok = true;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  int machines = 10000, runs = 3, jobs = 2000, threads = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    int v = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--machines") == 0 && v >= 1 && v <= kSimMaxMachines)
      machines = v;
    else if (strcmp(argv[i], "--runs") == 0 && v >= 1 && v <= 100)
      runs = v;
    else if (strcmp(argv[i], "--jobs") == 0 && v >= 0 && v <= 10000000)
      jobs = v;
    else if (strcmp(argv[i], "--threads") == 0 && v >= 1 && v <= 256)
      threads = v;
    else {
      fprintf(stderr, "usage: cluster_bench [--machines N] [--runs R] [--jobs J] [--threads T]\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  std::vector<Row> rows = {{"daemon start", machines, {}},
                           {"startd first updates sent", machines, {}},
                           {"startd first updates applied", machines, {}},
                           {"job add events (serial)", jobs, {}},
                           {"mvrstatus", machines, {}},
                           {"mvrqueue", jobs * 2, {}}};
  long peak_kb = 0;
  int most_threads = 0;
  for (int r = 0; r < runs; ++r) {
    Run one = oneRun(machines, jobs, threads);
    if (!one.ok) return 1;
    for (Row& row : rows) {
      auto it = one.seconds.find(row.operation);
      if (it != one.seconds.end()) row.seconds.push_back(it->second);
    }
    peak_kb = std::max(peak_kb, one.peak_kb);
    most_threads = std::max(most_threads, one.threads);
    fprintf(stderr, "cluster_bench: run %d of %d done\n", r + 1, runs);
    fflush(stderr);
  }
  printf("%-30s %9s %10s %10s %12s %5s %13s %11s\n", "operation", "size", "median (s)", "spread (s)",
         "rate (/s)", "runs", "RM peak (MB)", "RM threads");
  std::vector<bench::Result> results;
  for (const Row& row : rows) {
    std::vector<double> ms;
    for (double s : row.seconds) ms.push_back(s * 1000);
    results.push_back(bench::Result::of(row.operation, row.size, ms, row.size));
    if (row.seconds.empty()) {
      printf("%-30s %9d %10s %10s %12s %5d %13.1f %11d\n", row.operation.c_str(), row.size, "failed", "-",
             "-", 0, peak_kb / 1024.0, most_threads);
      continue;
    }
    const bench::Result& r = results.back();
    printf("%-30s %9d %10.3f %10s %12.0f %5zu %13.1f %11d\n", row.operation.c_str(), row.size,
           r.median_ms / 1000, bench::cell(r.spread_ms / 1000, "%.3f").c_str(), r.rate_per_s,
           row.seconds.size(), peak_kb / 1024.0, most_threads);
  }
  // The daemon's own figures: the largest over the runs.
  bench::Result peak;
  peak.operation = "resmgr peak memory";
  peak.size = machines;
  peak.peak_rss_kb = peak_kb;
  results.push_back(peak);
  bench::Result most;
  most.operation = "resmgr threads";
  most.size = machines;
  most.resmgr_threads = most_threads;
  results.push_back(most);
  for (const bench::Result& r : results) r.print();
  return 0;
}
