// cluster_sim: writes the configuration of a simulated cluster, creates the
// database tables in a data source, and plays the cluster's machines
// against a running resource manager.
//
//   cluster_sim config --dir DIR [--machines N] [--groups G] [--regions R]
//                      [--schedds S] [--port P] [--master-port P] [--schedd-port P]
//                      [--update-interval S] [--admin USER] [--debug FLAGS]
//   cluster_sim schema --dsn NAME
//   cluster_sim run --config FILE [--machines N] [--threads T]
//                   [--startd-interval S] [--schedd-interval S]
//                   [--regmgr-interval S] [--job-rate R] [--job-wait S]
//                   [--job-run S] [--job-keep S] [--backlog N] [--steps N]
//                   [--jobs N] [--ramp S] [--duration S] [--report S]
//                   [--region-managers played|real]
//
// With --region-managers real, the region managers of the configuration
// run (each under the master of its machine): the simulator plays none of
// them, and each region's startds report to their region manager, which
// forwards the changes to the resource manager.
// Each schedd starts with --backlog jobs (3 unless given: one completed,
// one running, one idle) queued before the run began, so that the queue
// shows every kind of step from the first look; run prints a line of counts every --report seconds and a table at the
// end; it ends after --duration seconds (0: at SIGINT or SIGTERM).
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "bench/cluster_sim/sim_cluster.h"
#include "bench/cluster_sim/sim_layout.h"
#include "platform/mvrdbapi/db_connection.h"
#include "platform/mvrdbapi/db_library.h"
#include "platform/mvrdbapi/db_schema.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: cluster_sim config --dir DIR [--machines N] [--groups G] [--regions R] [--schedds S]\n"
          "                          [--port P] [--master-port P] [--schedd-port P] [--update-interval S]\n"
          "                          [--admin USER]\n"
          "                          [--debug FLAGS]\n"
          "       cluster_sim schema --dsn NAME\n"
          "       cluster_sim run --config FILE [--machines N] [--threads T] [--startd-interval S]\n"
          "                       [--schedd-interval S] [--regmgr-interval S] [--job-rate R] [--job-wait S]\n"
          "                       [--job-run S] [--job-keep S] [--backlog N] [--steps N] [--jobs N] [--ramp S]\n"
          "                       [--duration S] [--report S] [--region-managers played|real]\n");
  return 2;
}

// "--name value" pairs; false on a word that is not one.
bool parseOptions(int argc, char** argv, std::map<std::string, std::string>* out) {
  for (int i = 2; i < argc; i += 2) {
    if (strncmp(argv[i], "--", 2) != 0 || i + 1 >= argc) {
      fprintf(stderr, "cluster_sim: %s: expected --option value\n", argv[i]);
      return false;
    }
    (*out)[argv[i] + 2] = argv[i + 1];
  }
  return true;
}

class Options {
 public:
  explicit Options(std::map<std::string, std::string> o) : o_(std::move(o)) {}
  std::string text(const char* name, const std::string& absent) {
    auto it = o_.find(name);
    if (it == o_.end()) return absent;
    std::string v = it->second;
    o_.erase(it);
    return v;
  }
  double number(const char* name, double absent, double low, double high) {
    std::string v = text(name, std::string());
    if (v.empty()) return absent;
    char* end = nullptr;
    errno = 0;
    double d = strtod(v.c_str(), &end);
    if (errno != 0 || *end != '\0' || !(d >= low && d <= high)) {
      fprintf(stderr, "cluster_sim: --%s %s: expected a number from %g to %g\n", name, v.c_str(), low, high);
      bad_ = true;
      return absent;
    }
    return d;
  }
  int integer(const char* name, int absent, int low, int high) {
    return static_cast<int>(number(name, absent, low, high));
  }
  // False when an option was wrong or is left unread.
  bool ok() {
    for (auto& kv : o_) fprintf(stderr, "cluster_sim: unknown option --%s\n", kv.first.c_str());
    return !bad_ && o_.empty();
  }

 private:
  std::map<std::string, std::string> o_;
  bool bad_ = false;
};

int configCommand(Options& o) {
  SimLayout l;
  l.dir = o.text("dir", std::string());
  l.machines = o.integer("machines", l.machines, 1, kSimMaxMachines);
  l.groups = o.integer("groups", l.groups, 1, kSimMaxMachines);
  l.regions = o.integer("regions", l.regions, 1, kSimMaxMachines);
  l.schedds = o.integer("schedds", l.schedds, 0, kSimMaxMachines);
  l.port = o.integer("port", l.port, 1, 65535);
  l.master_port = o.integer("master-port", l.master_port, 1, 65535);
  l.schedd_port = o.integer("schedd-port", l.schedd_port, 1, 65535);
  l.update_interval = o.integer("update-interval", l.update_interval, 1, 86400);
  l.admin = o.text("admin", l.admin);
  l.debug = o.text("debug", l.debug);
  if (!o.ok()) return usage();
  std::string why;
  if (!l.write(&why)) {
    fprintf(stderr, "cluster_sim: %s\n", why.c_str());
    return 1;
  }
  printf("cluster_sim: wrote %s/Morv.cfg for %d machines in %d groups and %d regions (%d schedds)\n", l.dir.c_str(),
         l.machines, l.groups, l.regions, l.schedds);
  return 0;
}

int schemaCommand(Options& o) {
  std::string dsn = o.text("dsn", std::string());
  if (!o.ok() || dsn.empty()) return usage();
  DBConnection conn(dsn.c_str(), nullptr, nullptr, nullptr);
  if (!db_ok(conn.connect())) {
    fprintf(stderr, "cluster_sim: cannot connect to data source %s\n", dsn.c_str());
    return 1;
  }
  if (DBSchema::create(&conn) != DB_SUCCESS) {
    fprintf(stderr, "cluster_sim: cannot create the tables in data source %s\n", dsn.c_str());
    return 1;
  }
  printf("cluster_sim: the tables are in data source %s\n", dsn.c_str());
  return 0;
}

void printCounts(const SimCounts& c) {
  printf("%-34s %10s %8s\n", "transaction", "sent", "failed");
  for (int k = 0; k < SIM_KINDS; ++k) printf("%-34s %10lld %8lld\n", simKindName(k), c.sent[k], c.failed[k]);
  printf("jobs submitted %lld, completed %lld\n", c.jobs_submitted, c.jobs_done);
  printf("the daemon's connections to the schedds: %lld\n", c.schedd_connections);
}

int runCommand(Options& o) {
  std::string config = o.text("config", std::string());
  int limit = o.integer("machines", 0, 0, kSimMaxMachines);
  SimRates r;
  r.threads = o.integer("threads", r.threads, 1, 256);
  r.startd_interval = o.number("startd-interval", r.startd_interval, 0.01, 86400);
  r.schedd_interval = o.number("schedd-interval", r.schedd_interval, 0.01, 86400);
  r.regmgr_interval = o.number("regmgr-interval", r.regmgr_interval, 0.01, 86400);
  r.job_rate = o.number("job-rate", r.job_rate, 0, 100000);
  r.job_wait = o.number("job-wait", r.job_wait, 0, 86400);
  r.job_run = o.number("job-run", r.job_run, 0, 86400 * 365);
  r.job_keep = o.number("job-keep", r.job_keep, 0, 86400 * 365);
  r.backlog = o.integer("backlog", 3, 0, 100000);
  r.job_steps = o.integer("steps", r.job_steps, 1, 1000);
  r.max_jobs = o.integer("jobs", r.max_jobs, 0, 100000000);
  r.ramp = o.number("ramp", r.ramp, 0, 3600);
  double duration = o.number("duration", 0, 0, 86400 * 365);
  double report = o.number("report", 10, 0.1, 86400);
  std::string regions = o.text("region-managers", "played");
  if (regions != "played" && regions != "real") {
    fprintf(stderr, "cluster_sim: --region-managers %s: expected played or real\n", regions.c_str());
    return usage();
  }
  if (!o.ok() || config.empty()) return usage();

  ClusterSim sim;
  sim.limit(limit);
  sim.realRegionManagers(regions == "real");
  std::string why;
  if (!sim.load(config, &why)) {
    fprintf(stderr, "cluster_sim: %s\n", why.c_str());
    return 1;
  }
  if (sim.machines() == 0) {
    fprintf(stderr, "cluster_sim: %s has no machine to play\n", config.c_str());
    return 1;
  }
  printf("cluster_sim: playing %d machines (%d schedds, %d region managers) against %s:%d with %d threads\n",
         sim.machines(), sim.schedds(), sim.regionManagers(), sim.daemonAddress().c_str(), sim.daemonPort(),
         r.threads);
  if (regions == "real") printf("cluster_sim: %d startds report to their region managers\n", sim.regionStartds());
  fflush(stdout);

  // The stop signals are taken here, on this thread only.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  sim.start(r);
  timespec begun;
  clock_gettime(CLOCK_MONOTONIC, &begun);
  bool all_reported = false;
  for (;;) {
    double left = report;
    if (duration > 0) {
      timespec t;
      clock_gettime(CLOCK_MONOTONIC, &t);
      double gone = (t.tv_sec - begun.tv_sec) + (t.tv_nsec - begun.tv_nsec) / 1e9;
      if (gone >= duration) break;
      if (duration - gone < left) left = duration - gone;
    }
    timespec wait = {static_cast<time_t>(left), static_cast<long>((left - static_cast<long>(left)) * 1e9)};
    int sig = sigtimedwait(&stop_signals, nullptr, &wait);
    if (sig == SIGINT || sig == SIGTERM) break;
    SimCounts c = sim.counts();
    long long sent = 0, failed = 0;
    for (int k = 0; k < SIM_KINDS; ++k) {
      sent += c.sent[k];
      failed += c.failed[k];
    }
    if (!all_reported && c.sent[SIM_STARTD] >= sim.machines()) {
      all_reported = true;
      printf("cluster_sim: every machine has reported\n");
    }
    printf("cluster_sim: sent %lld, failed %lld, jobs submitted %lld, completed %lld\n", sent, failed,
           c.jobs_submitted, c.jobs_done);
    fflush(stdout);
  }
  sim.stop();
  SimCounts c = sim.counts();
  printCounts(c);
  long long sent = 0;
  for (int k = 0; k < SIM_KINDS; ++k) sent += c.sent[k];
  if (sent == 0) {
    fprintf(stderr, "cluster_sim: the resource manager at %s:%d took nothing\n", sim.daemonAddress().c_str(),
            sim.daemonPort());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::map<std::string, std::string> raw;
  if (!parseOptions(argc, argv, &raw)) return usage();
  Options o(raw);
  std::string what = argv[1];
  if (what == "config") return configCommand(o);
  if (what == "schema") return schemaCommand(o);
  if (what == "run") return runCommand(o);
  return usage();
}
