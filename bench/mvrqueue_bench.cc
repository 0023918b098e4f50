// The job queue command's listings over large job trees: the standard table
// and the long listing of 10,000 and 100,000 job steps, from the library's
// job objects (as the query returns them) to the last line, written to
// /dev/null. Each case runs in a child process of its own, so that the peak
// memory shown is that case's. Each case runs --runs times (5 by default):
// the median and the spread (slowest minus fastest), and the largest peak.
//
//   ninja -C build mvrqueue_bench && build/bench/mvrqueue_bench [--runs R]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_result.h"
#include "commands/cmdutil_platform.h"
#include "commands/mvrqueue/mvrqueue.h"
#include "lib/config/mv_machine.h"
#include "lib/job/job.h"
#include "lib/job/step.h"
#include "lib/util/printer.h"
#include "lib/util/vector.h"

namespace {

struct Result {
  double seconds;
  long peak_kb;
};

// Jobs of one step each, cycling through the states, on one of 1,000 machines.
std::vector<Job*> makeJobs(int steps) {
  for (int m = 0; m < 1000; m++) {
    char name[64];
    snprintf(name, sizeof name, "node%04d.cl.net", m);
    MvMachine* machine = MvMachine::get_machine(name, "", "bench");
    if (machine != nullptr) machine->rel_ref("bench");
  }
  const Step::state_code states[] = {Step::STATE_RUNNING, Step::STATE_IDLE, Step::STATE_PENDING,
                                     Step::STATE_HOLD, Step::STATE_COMPLETED};
  std::vector<Job*> jobs;
  jobs.reserve(steps + 1);
  for (int i = 0; i < steps; i++) {
    char id[64];
    snprintf(id, sizeof id, "sched%d.cl.net.%d", i % 7, i + 1);
    Job* job = new Job(id);
    job->get_ref("bench");
    job->jobManager(string("sched") + string(i % 7) + ".cl.net");
    Step* s = new Step(string(id) + ".0");
    s->state(states[i % 5]);
    Vector<string> names;
    char mname[64];
    snprintf(mname, sizeof mname, "node%04d.cl.net", i % 1000);
    names.insert(mname);
    s->addAssignment(names);
    s->refreshMachineList();
    job->stepList().addStep(s);
    jobs.push_back(job);
  }
  jobs.push_back(nullptr);
  return jobs;
}

// Runs one listing in a child; the child reports its time through a pipe.
Result runCase(int steps, int major) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, -1};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    MyName = "mvrq";
    MvMachine::register_allocators();
    register_job_allocators();
    Printer* out = new Printer(new PrinterToFile("/dev/null", "a"), D_ALWAYS);
    out->get_ref("bench");
    Printer::setDefPrinter(out);
    mvrqueue::init_default_disp_recs();
    std::vector<Job*> jobs = makeJobs(steps);
    auto start = std::chrono::steady_clock::now();
    mvrqueue::DisplayJobInfo(jobs.data(), steps, nullptr, 0, major, mvrqueue::QRY_REGULAR, 0);
    mvrqueue::FreeQueryStatusLines();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (write(fds[1], &secs, sizeof secs) != static_cast<ssize_t>(sizeof secs)) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  double secs = -1;
  if (read(fds[0], &secs, sizeof secs) != static_cast<ssize_t>(sizeof secs)) secs = -1;
  close(fds[0]);
  int status = 0;
  struct rusage ru;
  wait4(pid, &status, 0, &ru);
  return {secs, ru.ru_maxrss};
}

}  // namespace

// With arguments "<steps> std|long", runs that one case once.
int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) != "--runs") {
    int steps = atoi(argv[1]);
    Result r = runCase(steps, std::string(argv[2]) == "long" ? mvrqueue::QRY_LONG : mvrqueue::QRY_STD);
    printf("%d steps: %.3f s, peak %.1f MB\n", steps, r.seconds, r.peak_kb / 1024.0);
    return 0;
  }
  int runs = argc == 3 ? atoi(argv[2]) : 5;
  if (runs < 1 || (argc != 1 && argc != 3)) {
    fprintf(stderr, "usage: mvrqueue_bench [--runs R] | mvrqueue_bench <steps> std|long\n");
    return 2;
  }
  printf("%-28s %8s %10s %10s %14s %12s %8s\n", "operation", "steps", "time (s)", "spread (s)",
         "rate (steps/s)", "peak (MB)", "threads");
  struct Case {
    const char* name;
    int major;
  };
  const Case cases[] = {{"mvrqueue (standard)", mvrqueue::QRY_STD}, {"mvrqueue -l", mvrqueue::QRY_LONG}};
  std::vector<bench::Result> results;
  int status = 0;
  for (const Case& c : cases) {
    for (int steps : {10000, 100000}) {
      std::vector<double> ms;
      long peak = 0;
      for (int r = 0; r < runs; ++r) {
        Result one = runCase(steps, c.major);
        if (one.seconds < 0) {
          fprintf(stderr, "mvrqueue_bench: %s over %d steps failed\n", c.name, steps);
          status = 1;
          break;
        }
        ms.push_back(one.seconds * 1000);
        peak = std::max(peak, one.peak_kb);
      }
      bench::Result res = bench::Result::of(c.name, steps, ms, steps);
      if (!ms.empty()) res.peak_rss_kb = peak;
      results.push_back(res);
      printf("%-28s %8d %10.3f %10s %14.0f %12.1f %8d\n", c.name, steps, res.median_ms / 1000,
             bench::cell(res.spread_ms / 1000, "%.3f").c_str(), res.rate_per_s, peak / 1024.0, 1);
      fflush(stdout);
    }
  }
  for (const bench::Result& r : results) r.print();
  return status;
}
