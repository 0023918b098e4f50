// The status commands and the resource manager side by side with a peer
// batch system on this machine, measured in the same run: for N machines a
// real resource manager on a simulated cluster (every machine reported
// once) and the peer's controller (slurmctld from the Debian packages
// slurmctld and slurm-client) configured with N CLOUD nodes, so that it
// starts no thread per node, run as root in a folder of its own, in the
// foreground, on loopback. Each pair of commands is run alternately, ours
// then the peer's, and the medians compared:
//
//   mvrstatus -L machine         against  scontrol show nodes
//   mvrstatus (the summary)      against  scontrol show nodes
//   resmgr resident memory, idle after every machine reported,
//                                against  slurmctld's with N nodes
//   mvrqueue (100,000 steps)     against  squeue -r (100,000 held array tasks)
//
// Usage: peer_bench [--runs R] [--threads T] [--steps S] [machines...]
//   (default 7 runs, 8 simulator threads, 100000 steps (0: none),
//    1000 10000 50000 machines)
// Without the peer's programs it says so and exits 0 with no figures.
// MORV_RESMGR_BINARY, MVRSTATUS_BINARY and MVRQUEUE_BINARY in the
// environment name other builds of ours (to compare before and after).
// The report (bench/report.sh) turns the rows into ratios with targets.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_result.h"
#include "bench/cluster_sim/sim_daemon.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

const char kCtld[] = "/usr/sbin/slurmctld";
const char kScontrol[] = "/usr/bin/scontrol";
const char kSqueue[] = "/usr/bin/squeue";
const char kSbatch[] = "/usr/bin/sbatch";

bool executable(const char* path) { return access(path, X_OK) == 0; }

const char* binaryOr(const char* env, const char* built) {
  const char* v = getenv(env);
  return v != nullptr && *v != '\0' ? v : built;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The peer's controller with 'nodes' CLOUD nodes in a fresh folder.
class PeerCtld {
 public:
  ~PeerCtld() { stop(); }

  bool start(int nodes, std::string* why) {
    char tmpl[] = "/tmp/morv_peer_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      *why = "cannot make a folder in /tmp";
      return false;
    }
    dir_ = tmpl;
    conf_ = dir_ + "/slurm.conf";
    env_ = "SLURM_CONF=" + conf_;
    mkdir((dir_ + "/state").c_str(), 0700);
    int port = simFreePort();
    if (port == 0) {
      *why = "no free port";
      return false;
    }
    std::ofstream c(conf_);
    c << "ClusterName=bench\nSlurmctldHost=localhost(127.0.0.1)\nSlurmctldPort=" << port
      << "\nSlurmdPort=" << port + 1 << "\nAuthType=auth/none\nCredType=cred/none\nSlurmUser=root\n"
      << "StateSaveLocation=" << dir_ << "/state\nSlurmctldPidFile=" << dir_ << "/slurmctld.pid\n"
      << "SlurmctldLogFile=" << dir_ << "/slurmctld.log\nSchedulerType=sched/builtin\n"
      << "SelectType=select/linear\nProctrackType=proctrack/linuxproc\nMaxJobCount=200000\n"
      << "MaxArraySize=100001\nPrivateData=cloud\n"  // powered-down cloud nodes are listed
      << "NodeName=n[1-" << nodes << "] State=CLOUD CPUs=1\n"
      << "PartitionName=p Nodes=ALL Default=YES MaxTime=INFINITE State=UP\n";
    c.close();
    fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
      *why = "cannot fork";
      return false;
    }
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      putenv(const_cast<char*>(env_.c_str()));
      std::string out = dir_ + "/stderr";
      if (freopen(out.c_str(), "w", stderr) == nullptr || freopen(out.c_str(), "a", stdout) == nullptr) _exit(126);
      execl(kCtld, "slurmctld", "-D", "-i", "-f", conf_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    Clock::time_point t = Clock::now();
    while (since(t) < 60) {
      if (run({kScontrol, "ping"}).seconds >= 0 && nodesListed() >= nodes) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        *why = "slurmctld exited at start-up (log in " + dir_ + ")";
        return false;
      }
      pause(100);
    }
    *why = "slurmctld did not answer in time (log in " + dir_ + ")";
    return false;
  }

  // Held array tasks: 'tasks' of them in one job array.
  bool submitHeld(int tasks) {
    std::string range = "--array=0-" + std::to_string(tasks - 1);
    return run({kSbatch, "--hold", range, "--wrap=true", "-o", "/dev/null"}).seconds >= 0;
  }

  SimCommandRun run(const std::vector<std::string>& args) const { return runProgram(args, {env_}); }

  long residentKb() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    long v;
    while (in >> key)
      if (key == "VmRSS:" && in >> v) return v;
    return -1;
  }

  void stop() {
    if (pid_ > 0) {
      stopChild(pid_, 10000);
      pid_ = -1;
    }
    if (!dir_.empty()) {
      runProgram({"/bin/rm", "-rf", dir_}, {});
      dir_.clear();
    }
  }

 private:
  long nodesListed() const {
    SimCommandRun r = run({kScontrol, "-o", "show", "nodes"});
    return r.seconds >= 0 ? r.lines : -1;
  }

  std::string dir_, conf_, env_;
  pid_t pid_ = -1;
};

// One pair of commands run alternately 'runs' times; false when one failed.
struct Pair {
  const char* ours_op;
  std::vector<std::string> ours_args;
  const char* peer_op;
  std::vector<std::string> peer_args;
};

bool alternate(const SimDaemon& rm, const std::string& program, const PeerCtld& peer, const Pair& p, int size,
               int runs, std::vector<bench::Result>* out) {
  std::vector<double> ours, theirs;
  long ours_peak = 0, peer_peak = 0, ours_lines = 0, peer_lines = 0;
  for (int r = 0; r < runs; ++r) {
    SimCommandRun a = rm.runCommand(program, p.ours_args);
    SimCommandRun b = peer.run(p.peer_args);
    if (a.seconds < 0 || b.seconds < 0) {
      fprintf(stderr, "peer_bench: %s failed at size %d\n", a.seconds < 0 ? p.ours_op : p.peer_op, size);
      return false;
    }
    ours.push_back(a.seconds * 1000);
    theirs.push_back(b.seconds * 1000);
    ours_peak = std::max(ours_peak, a.peak_kb);
    peer_peak = std::max(peer_peak, b.peak_kb);
    ours_lines = a.lines;
    peer_lines = b.lines;
  }
  bench::Result x = bench::Result::of(p.ours_op, size, ours, size);
  x.peak_rss_kb = ours_peak;
  bench::Result y = bench::Result::of(p.peer_op, size, theirs, size);
  y.peak_rss_kb = peer_peak;
  printf("%-32s %8d %11.1f %11s %10.1f %9ld\n", p.ours_op, size, x.median_ms, bench::cell(x.spread_ms, "%.1f").c_str(),
         ours_peak / 1024.0, ours_lines);
  printf("%-32s %8d %11.1f %11s %10.1f %9ld   ratio %.2f\n", p.peer_op, size, y.median_ms,
         bench::cell(y.spread_ms, "%.1f").c_str(), peer_peak / 1024.0, peer_lines,
         y.median_ms > 0 ? x.median_ms / y.median_ms : 0.0);
  out->push_back(x);
  out->push_back(y);
  return true;
}

// A resident-memory row (the figure in the peak column).
bench::Result memoryRow(const char* op, int size, long kb) {
  bench::Result r;
  r.operation = op;
  r.size = size;
  r.peak_rss_kb = kb;
  printf("%-32s %8d %11s %11s %10.1f\n", op, size, "-", "-", kb / 1024.0);
  return r;
}

bool machines(int n, int runs, int threads) {
  SimDaemon rm;
  std::string why;
  if (!rm.start(binaryOr("MORV_RESMGR_BINARY", MORV_RESMGR_BINARY), SimDaemon::layoutFor(n), 120, &why)) {
    fprintf(stderr, "peer_bench: %s\n", why.c_str());
    return false;
  }
  if (rm.fillOnce(threads, 900) < 0) {
    fprintf(stderr, "peer_bench: not every startd report of %d machines was applied\n", n);
    rm.keep();
    return false;
  }
  PeerCtld peer;
  if (!peer.start(n, &why)) {
    fprintf(stderr, "peer_bench: %s\n", why.c_str());
    return false;
  }
  std::vector<bench::Result> rows;
  bool ok = alternate(rm, binaryOr("MVRSTATUS_BINARY", MVRSTATUS_BINARY), peer,
                      {"mvrstatus -L machine", {"-L", "machine"}, "peer scontrol show nodes", {kScontrol, "show", "nodes"}},
                      n, runs, &rows) &&
            alternate(rm, binaryOr("MVRSTATUS_BINARY", MVRSTATUS_BINARY), peer,
                      {"mvrstatus (cluster summary)", {}, "peer scontrol show nodes, again", {kScontrol, "show", "nodes"}},
                      n, runs, &rows);
  // Idle: every report applied, the commands done.
  rows.push_back(memoryRow("resmgr resident memory idle", n, rm.residentKb()));
  rows.push_back(memoryRow("peer slurmctld resident memory", n, peer.residentKb()));
  peer.stop();
  rm.stop();
  for (const bench::Result& r : rows) r.print();
  return ok;
}

bool steps(int n, int runs, int threads) {
  const int kMachines = 1000, kStepsPerJob = 2;
  SimDaemon rm;
  std::string why;
  if (!rm.start(binaryOr("MORV_RESMGR_BINARY", MORV_RESMGR_BINARY), SimDaemon::layoutFor(kMachines), 120, &why)) {
    fprintf(stderr, "peer_bench: %s\n", why.c_str());
    return false;
  }
  if (rm.queueJobs((n + kStepsPerJob - 1) / kStepsPerJob, kStepsPerJob, threads) < 0) {
    fprintf(stderr, "peer_bench: the jobs of %d steps were not all taken\n", n);
    rm.keep();
    return false;
  }
  PeerCtld peer;
  if (!peer.start(kMachines, &why) || !peer.submitHeld(n)) {
    fprintf(stderr, "peer_bench: %s\n", why.empty() ? "the peer's job array was refused" : why.c_str());
    return false;
  }
  std::vector<bench::Result> rows;
  bool ok = alternate(rm, binaryOr("MVRQUEUE_BINARY", MVRQUEUE_BINARY), peer, {"mvrqueue (standard)", {}, "peer squeue -r", {kSqueue, "-r"}}, n,
                      runs, &rows);
  peer.stop();
  rm.stop();
  for (const bench::Result& r : rows) r.print();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7, threads = 8, step_count = 100000;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    bool has_value = i + 1 < argc;
    if (strcmp(argv[i], "--runs") == 0 && has_value) {
      runs = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--threads") == 0 && has_value) {
      threads = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--steps") == 0 && has_value) {
      step_count = atoi(argv[++i]);
    } else {
      int n = atoi(argv[i]);
      if (n < 1 || n > kSimMaxMachines) runs = 0;  // refused below
      sizes.push_back(n);
    }
  }
  if (runs < 1 || runs > 100 || threads < 1 || threads > 256 || step_count < 0 || step_count > 100001) {
    fprintf(stderr, "usage: peer_bench [--runs R] [--threads T] [--steps S] [machines...]\n");
    return 2;
  }
  for (const char* p : {kCtld, kScontrol, kSqueue, kSbatch}) {
    if (!executable(p)) {
      printf("peer_bench: %s is not installed (Debian packages slurmctld and slurm-client): no peer figures\n", p);
      return 0;
    }
  }
  if (geteuid() != 0) {
    printf("peer_bench: the peer's controller runs as root here: no peer figures\n");
    return 0;
  }
  if (sizes.empty()) sizes = {1000, 10000, 50000};
  signal(SIGPIPE, SIG_IGN);
  printf("load average at the start: %s\n", loadAverage().c_str());
  printf("%-32s %8s %11s %11s %10s %9s\n", "operation", "size", "median (ms)", "spread (ms)", "peak (MB)", "lines");
  int status = 0;
  for (int n : sizes)
    if (!machines(n, runs, threads)) status = 1;
  if (step_count > 0 && !steps(step_count, runs, threads)) status = 1;
  printf("load average at the end: %s\n", loadAverage().c_str());
  return status;
}
