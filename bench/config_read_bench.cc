// Reading the configuration files, as every command and daemon does at
// start: the simulated cluster's files (bench/cluster_sim/sim_layout.h) of
// 1,000 to 50,000 machines read by ConfigReader, then the cluster model a
// command builds from it (mv_load_cluster_model). CPU time, median of the
// runs: read again and again in this process, and once in a fresh
// process as a command reads it (new pages faulted in).
//
//   config_read_bench [--runs N] [--fresh] [machines...]     (default 1000 10000 50000)
//
// --fresh measures only the reads in fresh processes (for a profile of
// what a command does).
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_result.h"
#include "bench/cluster_sim/sim_layout.h"
#include "lib/config/config_reader.h"
#include "lib/config/mv_cluster.h"
#include "lib/config/mv_model_load.h"

namespace {

double cpuMs() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// One read and the model, written to 'fd' as two CPU times in ms; the
// child's part of readInChild.
int readOnce(const char* config, int fd) {
  double out[2] = {-1, -1};
  double t0 = cpuMs();
  ConfigReader reader;
  std::unique_ptr<ConfigData> data = reader.read(config);
  double t1 = cpuMs();
  if (data) {
    MvCluster* cluster = mv_load_cluster_model(data.get());
    out[0] = t1 - t0;
    out[1] = cpuMs() - t1;
    (void)cluster;  // the process ends here, as a command's would
  }
  ssize_t n = write(fd, out, sizeof out);
  return n == sizeof out && data ? 0 : 1;
}

// One read and the model in a fresh process (this program again), as a
// command does it once at start: its allocations fault in new pages.
// The CPU times of both, in 'ms'. False when the child fails.
bool readInChild(const std::string& config, double ms[2]) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    execl("/proc/self/exe", "config_read_bench", "--read-once", config.c_str(), fd.c_str(), (char*)nullptr);
    _exit(127);
  }
  close(fds[1]);
  ssize_t n = read(fds[0], ms, 2 * sizeof(double));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return n == 2 * sizeof(double) && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ms[0] >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  int fresh_only = 0;
  std::vector<int> sizes;
  if (argc == 4 && strcmp(argv[1], "--read-once") == 0) return readOnce(argv[2], atoi(argv[3]));
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--fresh") == 0) {
      fresh_only = 1;
    } else if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = atoi(argv[++i]);
    } else {
      sizes.push_back(atoi(argv[i]));
    }
  }
  if (runs < 1) runs = 1;
  if (sizes.empty()) sizes = {1000, 10000, 50000};

  char tmpl[] = "/tmp/config_read_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  const std::string root = tmpl;

  printf("%-10s %12s %12s %12s\n", "machines", "read ms", "model ms", "us/machine");
  std::vector<bench::Result> results;
  int rc = 0;
  for (int machines : sizes) {
    SimLayout layout;
    layout.machines = machines;
    layout.groups = machines / 2000 > 5 ? machines / 2000 : 5;
    layout.regions = 2;
    layout.dir = root + "/c" + std::to_string(machines);
    std::string why;
    if (!layout.write(&why)) {
      fprintf(stderr, "cannot write the configuration of %d machines: %s\n", machines, why.c_str());
      rc = 1;
      continue;
    }
    const std::string config = layout.dir + "/Morv_config";
    std::vector<double> read_ms, model_ms;
    for (int r = 0; r < (fresh_only ? 0 : runs); ++r) {
      ConfigReader reader;
      double t0 = cpuMs();
      std::unique_ptr<ConfigData> data = reader.read(config.c_str());
      double t1 = cpuMs();
      if (!data) {
        fprintf(stderr, "the configuration of %d machines does not read:\n", machines);
        for (const ConfigError& e : reader.errors()) fprintf(stderr, "  %s\n", e.text().c_str());
        rc = 1;
        break;
      }
      MvCluster* cluster = mv_load_cluster_model(data.get());
      double t2 = cpuMs();
      if (cluster != nullptr) cluster->rel_ref("mv_load_model");
      data.reset();
      read_ms.push_back(t1 - t0);
      model_ms.push_back(t2 - t1);
    }
    if (read_ms.empty() && !fresh_only) continue;
    std::vector<double> fresh_read, fresh_model;
    for (int r = 0; r < runs; ++r) {
      double ms[2];
      if (!readInChild(config, ms)) {
        fprintf(stderr, "the configuration of %d machines does not read in a child\n", machines);
        rc = 1;
        break;
      }
      fresh_read.push_back(ms[0]);
      fresh_model.push_back(ms[1]);
    }
    double read = bench::median(read_ms), model = bench::median(model_ms);
    if (!fresh_only)
      printf("%-10d %12.2f %12.2f %12.3f   again in this process\n", machines, read, model,
           (read + model) * 1000.0 / machines);
    double fread = bench::median(fresh_read), fmodel = bench::median(fresh_model);
    printf("%-10d %12.2f %12.2f %12.3f   once in a fresh process\n", machines, fread, fmodel,
           (fread + fmodel) * 1000.0 / machines);
    if (!fresh_only) {
      results.push_back(bench::Result::of("config read (cpu)", machines, read_ms, machines));
      results.push_back(bench::Result::of("config cluster model (cpu)", machines, model_ms, machines));
    }
    results.push_back(bench::Result::of("config read, fresh process (cpu)", machines, fresh_read, machines));
    results.push_back(bench::Result::of("config cluster model, fresh process (cpu)", machines, fresh_model, machines));
  }
  for (const bench::Result& r : results) r.print();
  std::string cleanup = "rm -rf '" + root + "'";
  if (system(cleanup.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", root.c_str());
  return rc;
}
