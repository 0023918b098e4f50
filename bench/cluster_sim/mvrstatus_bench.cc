// The machine status command against a loaded resource manager: for 1,000,
// 10,000 and 50,000 machines a real daemon is started on a simulated
// cluster, every machine's startd reports once, and the real mvrstatus runs
// as a process (the cluster summary, -L machine, -l, and -f with five
// categories), each several
// times: wall time from start to exit and its peak resident memory. Also
// the daemon's own row per size: the time to apply every first report, its
// peak resident memory and most threads.
//
// Usage: mvrstatus_bench [--runs R] [--threads T] [machines...]
//   (default 5 runs, 8 simulator threads, 1000 10000 50000)
// Targets: -L machine under 70 ms at 10,000 machines, under 350 ms at 50,000.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_result.h"
#include "bench/cluster_sim/sim_daemon.h"

namespace {

using Case = SimDaemon::CommandCase;

// One size; false when the daemon could not be started or filled.
bool oneSize(int machines, int runs, int threads) {
  SimDaemon rm;
  std::string why;
  // MORV_RESMGR_BINARY in the environment names another daemon (an
  // earlier build to compare with, a profiler's wrapper).
  const char* binary = getenv("MORV_RESMGR_BINARY");
  if (!rm.start(binary != nullptr && *binary != '\0' ? binary : MORV_RESMGR_BINARY, SimDaemon::layoutFor(machines), 120, &why)) {
    fprintf(stderr, "mvrstatus_bench: %s\n", why.c_str());
    return false;
  }
  double fill = rm.fillOnce(threads, 900);
  if (fill < 0) {
    fprintf(stderr, "mvrstatus_bench: not every startd report of %d machines was applied (log in %s)\n",
            machines, rm.layout().dir.c_str());
    rm.keep();
    return false;
  }
  // Every machine has reported: what the daemon holds for them at rest.
  const long idle_kb = rm.idleResidentKb(4000);
  const std::vector<Case> cases = {
      {"mvrstatus (cluster summary)", {}},
      {"mvrstatus -L machine", {"-L", "machine"}},
      {"mvrstatus -l", {"-l"}},
      {"mvrstatus -f", {"-f", "%n", "%sta", "%l", "%m", "%cpu"}},
  };
  std::vector<bench::Result> results;
  bool ok = rm.timeCommands("mvrstatus_bench", MVRSTATUS_BINARY, cases, machines, runs, &results);
  rm.stop();
  bench::Result daemon = bench::Result::of("resmgr first reports applied", machines, {fill * 1000}, machines);
  daemon.peak_rss_kb = rm.peakKb();
  daemon.resmgr_threads = rm.mostThreads();
  printf("%-24s %9d %11.1f %11s %5d %12.0f %10.1f %9s  (the daemon; %d threads)\n", "resmgr filled", machines,
         fill * 1000, "-", 1, daemon.rate_per_s, rm.peakKb() / 1024.0, "-", rm.mostThreads());
  bench::Result idle = bench::Result::of("resmgr resident idle after first reports", machines, {}, 0);
  idle.peak_rss_kb = idle_kb;
  idle.resmgr_threads = rm.mostThreads();
  printf("%-24s %9d %11s %11s %5s %12s %10.1f %9s  (resident, idle; %.2f kB a machine)\n", "resmgr idle", machines,
         "-", "-", "-", "-", idle_kb / 1024.0, "-", machines > 0 ? idle_kb / static_cast<double>(machines) : 0.0);
  for (const bench::Result& r : results) r.print();
  daemon.print();
  idle.print();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5, threads = 8;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    bool has_value = i + 1 < argc;
    if (strcmp(argv[i], "--runs") == 0 && has_value) {
      runs = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--threads") == 0 && has_value) {
      threads = atoi(argv[++i]);
    } else {
      int n = atoi(argv[i]);
      if (n < 1 || n > kSimMaxMachines) runs = 0;  // refused below
      sizes.push_back(n);
    }
  }
  if (runs < 1 || runs > 100 || threads < 1 || threads > 256) {
    fprintf(stderr, "usage: mvrstatus_bench [--runs R] [--threads T] [machines...]\n");
    return 2;
  }
  if (sizes.empty()) sizes = {1000, 10000, 50000};
  signal(SIGPIPE, SIG_IGN);
  printf("%-24s %9s %11s %11s %5s %12s %10s %9s\n", "operation", "machines", "median (ms)", "spread (ms)",
         "runs", "machines/s", "peak (MB)", "lines");
  int status = 0;
  for (int n : sizes)
    if (!oneSize(n, runs, threads)) status = 1;
  return status;
}
