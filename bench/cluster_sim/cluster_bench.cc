// The resource manager as a whole under a simulated cluster: for N machines
// (10,000 by default) the time until every startd's first report is
// applied, the rate of job events, the time of mvrstatus and mvrqueue
// against the loaded daemon, and the daemon's peak memory and most threads.
// Each run starts a fresh daemon; the table gives the median and the spread
// (slowest minus fastest) over the runs.
//
// Usage: cluster_bench [--machines N] [--runs R] [--jobs J] [--threads T]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/cluster_sim/sim_cluster.h"
#include "bench/cluster_sim/sim_layout.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Counts the lines holding 'text' in a growing file, reading only what is new.
class LogCounter {
 public:
  LogCounter(std::string path, std::string text) : path_(std::move(path)), text_(std::move(text)) {}
  int count() {
    std::ifstream in(path_);
    in.seekg(offset_);
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a partial last line is read again next time
      offset_ += static_cast<long>(line.size()) + 1;
      if (line.find(text_) != std::string::npos) ++n_;
    }
    return n_;
  }

 private:
  std::string path_, text_;
  long offset_ = 0;
  int n_ = 0;
};

// The daemon's peak resident memory (kB) and most threads, sampled.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
  ~Sampler() {
    stop_ = true;
    thread_.join();
  }
  long peakKb() const { return peak_kb_; }
  int threads() const { return threads_; }

 private:
  void run() {
    while (!stop_) {
      std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
      std::string key;
      long v;
      while (in >> key) {
        if (key == "VmHWM:" && in >> v) peak_kb_ = std::max(peak_kb_.load(), v);
        else if (key == "Threads:" && in >> v) threads_ = std::max(threads_.load(), static_cast<int>(v));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_kb_{0};
  std::atomic<int> threads_{0};
  std::thread thread_;
};

// Runs 'program' with 'args' on the cluster's configuration, output
// discarded; its seconds, or -1 when it failed.
double timeCommand(const std::string& program, const std::vector<std::string>& args, const std::string& master) {
  Clock::time_point t = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("MORV_MASTER_CONFIG", master.c_str(), 1);
    if (freopen("/dev/null", "w", stdout) == nullptr || freopen("/dev/null", "w", stderr) == nullptr) _exit(126);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return since(t);
}

struct Row {
  std::string operation;
  int size;
  const char* unit;  // what the rate counts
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
  char tmpl[] = "/tmp/cluster_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return run;
  std::string dir = tmpl;
  SimLayout l;
  l.dir = dir;
  l.machines = machines;
  l.regions = std::min(2, machines);
  l.groups = std::max(l.regions, (machines + 1999) / 2000);
  l.schedds = std::max(1, machines / 500);
  l.port = freePort();
  l.master_port = freePort();
  l.schedd_port = freePort();
  const char* user = getenv("USER");
  l.admin = user != nullptr && *user ? user : "root";
  std::string why;
  if (!l.write(&why)) {
    fprintf(stderr, "cluster_bench: %s\n", why.c_str());
    return run;
  }
  std::string master = dir + "/Morv.cfg";
  pid_t pid = fork();
  if (pid == 0) {
    setenv("MORV_MASTER_CONFIG", master.c_str(), 1);
    std::string out = dir + "/log/stderr";
    if (freopen(out.c_str(), "w", stderr) == nullptr || freopen(out.c_str(), "a", stdout) == nullptr) _exit(126);
    execl(MORV_RESMGR_BINARY, "Morv_resource_mgr", "-f", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string log = dir + "/log/ResourceMgrLog";
  {
    Sampler sampler(pid);
    LogCounter serving(log, "Serving on port");
    Clock::time_point t = Clock::now();
    while (serving.count() < 1 && since(t) < 60) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (serving.count() >= 1) {
      run.seconds["daemon start"] = since(t);
      ClusterSim sim;
      if (sim.load(dir + "/Morv_config", &why)) {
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
        LogCounter applied(log, "Marking startd available");
        t = Clock::now();
        sim.start(r);
        bool all_sent = false;
        while (applied.count() < machines && since(t) < 600) {
          if (!all_sent && sim.counts().sent[SIM_STARTD] >= machines) {
            all_sent = true;
            run.seconds["startd first updates sent"] = since(t);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (applied.count() >= machines) run.seconds["startd first updates applied"] = since(t);
        if (!all_sent && sim.counts().sent[SIM_STARTD] >= machines) run.seconds["startd first updates sent"] = since(t);
        // Every schedd has its key range by now, or soon: the jobs go next.
        Clock::time_point k = Clock::now();
        while (sim.counts().sent[SIM_KEYRANGE] < sim.schedds() && since(k) < 60)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Clock::time_point j = Clock::now();
        sim.submitJobs();
        while (sim.counts().jobs_submitted < jobs && since(j) < 600)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (sim.counts().jobs_submitted >= jobs) run.seconds["job add events (serial)"] = since(j);
        sim.stop();
        double s = timeCommand(MVRSTATUS_BINARY, {}, master);
        if (s >= 0) run.seconds["mvrstatus"] = s;
        s = timeCommand(MVRSTATUS_BINARY, {"-L", "machine"}, master);
        if (s >= 0) run.seconds["mvrstatus -L machine"] = s;
        s = timeCommand(MVRQUEUE_BINARY, {}, master);
        if (s >= 0) run.seconds["mvrqueue"] = s;
        run.ok = true;
      } else {
        fprintf(stderr, "cluster_bench: %s\n", why.c_str());
      }
    } else {
      fprintf(stderr, "cluster_bench: the resource manager did not start (log in %s)\n", dir.c_str());
    }
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 400 && waitpid(pid, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (kill(pid, 0) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    run.peak_kb = sampler.peakKb();
    run.threads = sampler.threads();
  }
  if (run.ok) {
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

}  // namespace

int main(int argc, char** argv) {
  int machines = 10000, runs = 3, jobs = 2000, threads = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    int v = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--machines") == 0 && v >= 1 && v <= kSimMaxMachines) machines = v;
    else if (strcmp(argv[i], "--runs") == 0 && v >= 1 && v <= 100) runs = v;
    else if (strcmp(argv[i], "--jobs") == 0 && v >= 0 && v <= 10000000) jobs = v;
    else if (strcmp(argv[i], "--threads") == 0 && v >= 1 && v <= 256) threads = v;
    else {
      fprintf(stderr, "usage: cluster_bench [--machines N] [--runs R] [--jobs J] [--threads T]\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  std::vector<Row> rows = {{"daemon start", machines, "machines", {}},
                           {"startd first updates sent", machines, "updates", {}},
                           {"startd first updates applied", machines, "updates", {}},
                           {"job add events (serial)", jobs, "events", {}},
                           {"mvrstatus", machines, "machines", {}},
                           {"mvrstatus -L machine", machines, "machines", {}},
                           {"mvrqueue", jobs * 2, "steps", {}}};
  std::vector<double> peaks, thread_counts;
  for (int r = 0; r < runs; ++r) {
    Run one = oneRun(machines, jobs, threads);
    if (!one.ok) return 1;
    for (Row& row : rows) {
      auto it = one.seconds.find(row.operation);
      if (it != one.seconds.end()) row.seconds.push_back(it->second);
    }
    peaks.push_back(one.peak_kb / 1024.0);
    thread_counts.push_back(one.threads);
    fprintf(stderr, "cluster_bench: run %d of %d done\n", r + 1, runs);
    fflush(stderr);
  }
  double peak = *std::max_element(peaks.begin(), peaks.end());
  int most_threads = static_cast<int>(*std::max_element(thread_counts.begin(), thread_counts.end()));
  printf("%-30s %9s %10s %10s %12s %5s %13s %11s\n", "operation", "size", "median (s)", "spread (s)", "rate (/s)", "runs",
         "RM peak (MB)", "RM threads");
  for (const Row& row : rows) {
    if (row.seconds.empty()) {
      printf("%-30s %9d %10s %10s %12s %5d %13.1f %11d\n", row.operation.c_str(), row.size, "failed", "-", "-", 0, peak,
             most_threads);
      continue;
    }
    double m = median(row.seconds);
    double spread = *std::max_element(row.seconds.begin(), row.seconds.end()) -
                    *std::min_element(row.seconds.begin(), row.seconds.end());
    printf("%-30s %9d %10.3f %10.3f %12.0f %5zu %13.1f %11d\n", row.operation.c_str(), row.size, m, spread,
           m > 0 ? row.size / m : 0.0, row.seconds.size(), peak, most_threads);
  }
  return 0;
}
