/*
 * Runs a resource manager as a child process on a freshly written cluster folder, loads it through
 * a ClusterSim in this process and times commands run as further children. start() comes first: it
 * fills layout_ and pid_, on which the file paths, the loads and the commands depend. Progress is
 * read from the daemon's log through SimLogCounter and from the simulator's own counts, both
 * polled against a time limit. The sampler thread copies pid_ once and hands its figures over in
 * atomics. stop() ends the child, then joins the sampler, and the destructor does this before it
 * removes the folder.
 */
#include "bench/cluster_sim/sim_daemon.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "bench/cluster_sim/sim_cluster.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Removes a folder this process made (never a path from outside).
void removeTree(const std::string& dir) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // No shell is involved, so blanks or quotes in the path reach rm unchanged, and "--" keeps a
    // leading dash from being read as an option.
    execl("/bin/rm", "rm", "-rf", "--", dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  // Waiting here means the removal has ended when the function returns, and no zombie is left.
  if (pid > 0) waitpid(pid, &status, 0);
}

}  // namespace

// Opens the file anew on each call and goes on from offset_. A file that does not exist yet gives
// no lines, so the count stays as it was and the caller can simply poll.
int SimLogCounter::count() {
  std::ifstream in(path_);
  in.seekg(offset_);
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // a partial last line is read again next time
    // The one added is the newline that getline() drops: a line of 3 characters moves the offset
    // by 4.
    offset_ += static_cast<long>(line.size()) + 1;
    if (line.find(text_) != std::string::npos) ++n_;
  }
  return n_;
}

namespace {

// Whether a listener could bind 'address':'port' now.
bool portFree(const std::string& address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  // Without this option, old connections in TIME_WAIT on the port would make bind() fail although
  // a listener could have it.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1 &&
            bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  // The port is released again at once, so the answer holds for this moment only and reserves
  // nothing.
  close(fd);
  return ok;
}

}  // namespace

int simFreePort() {
  // Below the kernel's range for outgoing connections (32768 up by
  // default): with thousands of connections from the simulated machines'
  // addresses, a port from that range may be some connection's local port
  // by the time a schedd listens on it.
  static unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(time(nullptr));
  for (int tries = 0; tries < 200; ++tries) {
    // Gives 20000 to 31999.
    int port = 20000 + static_cast<int>(rand_r(&seed) % 12000);
    if (portFree("127.0.0.1", port) && portFree(simAddress(0), port)) return port;
  }
  return 0;
}

// For 5,000 machines this gives 2 regions, 3 groups and 10 schedds; for a single machine, one of
// each.
SimLayout SimDaemon::layoutFor(int machines) {
  SimLayout l;
  l.machines = machines;
  l.regions = std::min(2, machines);
  // Rounds up, then raises the result to the number of regions, since check() refuses fewer groups
  // than regions: 2,000 machines need one group by size but get two.
  l.groups = std::max(l.regions, (machines + 1999) / 2000);
  l.schedds = std::max(1, machines / 500);
  // Three distinct ports (a clash is unlikely, but cheap to rule out).
  l.port = simFreePort();
  // The condition does the drawing and the body is empty: the loop ends at the first port that
  // differs, or after ten draws. A 0 from simFreePort() is refused later, when start() has the
  // layout written.
  for (int i = 0; i < 10 && (l.master_port = simFreePort()) == l.port; ++i) {
  }
  for (int i = 0; i < 10 && ((l.schedd_port = simFreePort()) == l.port || l.schedd_port == l.master_port);
       ++i) {
  }
  const char* user = getenv("USER");
  l.admin = user != nullptr && *user ? user : "root";
  return l;
}

SimDaemon::~SimDaemon() {
  stop();
  // The folder name stays empty until start() has made one, so an object that was never started
  // removes nothing.
  if (!keep_ && !layout_.dir.empty()) removeTree(layout_.dir);
}

bool SimDaemon::start(const std::string& binary, SimLayout layout, double wait_s, std::string* why) {
  // The run's folder goes under $TMPDIR when it is set (a tmpfs, say).
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/morv_bench_XXXXXX";
  // mkdtemp() replaces the X's in place, so tmpl holds the real folder name afterwards.
  if (mkdtemp(&tmpl[0]) == nullptr) {
    *why = "cannot make a folder in " + tmpl.substr(0, tmpl.rfind('/'));
    return false;
  }
  layout_ = layout;
  layout_.dir = tmpl;
  if (!layout_.write(why)) return false;
  std::string master = masterFile();
  std::string out = layout_.dir + "/log/stderr";
  // Taken before the fork, so the start-up time includes creating the process and loading the
  // binary.
  Clock::time_point t = Clock::now();
  fflush(nullptr);  // nothing buffered here is written twice by the child
  pid_ = fork();
  if (pid_ < 0) {
    *why = "cannot fork";
    return false;
  }
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // a benchmark that is killed leaves no daemon behind
    setenv("MORV_MASTER_CONFIG", master.c_str(), 1);
    if (freopen(out.c_str(), "w", stderr) == nullptr || freopen(out.c_str(), "a", stdout) == nullptr)
      _exit(126);
    execl(binary.c_str(), "Morv_resource_mgr", "-f", static_cast<char*>(nullptr));
    // Reached only when the binary could not be run; the parent then finds the child ended in its
    // waiting loop below.
    _exit(127);
  }
  sampling_ = true;
  // Started only after pid_ is set, because sample() copies it on entry.
  sampler_ = std::thread([this] { sample(); });
  SimLogCounter serving(logFile(), "Serving on port");
  while (serving.count() < 1 && since(t) < wait_s) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped, so its number may be given to another process; clearing it
      // keeps stop() from signalling that one.
      pid_ = -1;
      *why = "the resource manager exited at start-up (log in " + layout_.dir + ")";
      keep_ = true;
      return false;
    }
    pause(10);
  }
  // Counts once more, so a line logged during the last pause is not missed. On failure the child
  // is still running and is left for stop() or the destructor to end.
  if (serving.count() < 1) {
    *why = "the resource manager did not serve in time (log in " + layout_.dir + ")";
    keep_ = true;
    return false;
  }
  start_s_ = since(t);
  return true;
}

namespace {

// Rates under which every simulated daemon reports once, from 'threads'
// sender threads, with no ramp.
SimRates oneReportEach(int threads) {
  SimRates r;
  r.threads = threads;
  r.ramp = 0;
  r.startd_interval = 1e6;
  r.schedd_interval = 1e6;
  r.regmgr_interval = 1e6;
  return r;
}

}  // namespace

// The log counter starts at the top of the log, so lines from an earlier fill count as well: the
// time is meaningful for the first fill of a started daemon.
double SimDaemon::fillOnce(int threads, double wait_s) {
  ClusterSim sim;
  std::string why;
  if (!sim.load(configFile(), &why)) {
    fprintf(stderr, "%s\n", why.c_str());
    return -1;
  }
  SimRates r = oneReportEach(threads);
  r.job_rate = 0;
  SimLogCounter applied(logFile(), "Marking startd available");
  Clock::time_point t = Clock::now();
  sim.start(r);
  while (applied.count() < layout_.machines && since(t) < wait_s) pause(5);
  // The time includes up to one polling pause of 5 ms, plus the reading of the log.
  double s = applied.count() >= layout_.machines ? since(t) : -1;
  sim.stop();
  return s;
}

// Works in two phases: the simulator starts with its jobs held back, and once the schedds have
// asked for their key ranges the clock starts and the jobs are let go. The first wait gives up
// after 60 s and goes on regardless; the second gives up after 900 s and yields -1.
double SimDaemon::queueJobs(int jobs, int steps, int threads) {
  ClusterSim sim;
  std::string why;
  if (!sim.load(configFile(), &why)) {
    fprintf(stderr, "%s\n", why.c_str());
    return -1;
  }
  SimRates r = oneReportEach(threads);
  r.job_rate = 1e6;  // as fast as the acknowledgements come
  r.job_wait = 1e6;  // the jobs stay queued
  r.max_jobs = jobs;
  r.job_steps = steps;
  r.jobs_at_start = false;
  sim.start(r);
  Clock::time_point k = Clock::now();
  while (sim.counts().sent[SIM_KEYRANGE] < sim.schedds() && since(k) < 60) pause(5);
  // Starting the clock here leaves the wait for the key ranges out of the figure.
  Clock::time_point t = Clock::now();
  sim.submitJobs();
  while (sim.counts().jobs_submitted < jobs && since(t) < 900) pause(5);
  double s = sim.counts().jobs_submitted >= jobs ? since(t) : -1;
  sim.stop();
  return s;
}

SimCommandRun runProgram(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  SimCommandRun run;
  std::vector<char*> argv;
  // The pointers refer to the caller's strings, which must stay unchanged until the child has
  // called execv().
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  // With close-on-exec the program keeps only the copy dup2() makes on descriptor 1, so the pipe
  // ends when its output does.
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  fflush(nullptr);  // nothing buffered here is written twice by the child
  Clock::time_point t = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(out[1], 1) < 0 || dup2(null, 2) < 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent has to drop its writing end, or read() would never report the end of the output.
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return run;
  }
  char buf[65536];
  // The output is drained before the child is waited for: a program that writes more than the pipe
  // holds would otherwise block, and the wait would never end.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    run.bytes += n;
    // Newlines are counted, so a last line without one is not included.
    run.lines += std::count(buf, buf + n, '\n');
  }
  close(out[0]);
  int status = 0;
  rusage ru{};
  // wait4() gives the usage of this child alone, so the peak is not mixed with that of earlier
  // commands.
  if (wait4(pid, &status, 0, &ru) != pid) return run;
  run.peak_kb = ru.ru_maxrss;
  // After a signal or a non-zero exit the seconds stay -1, while the memory and output counts are
  // still filled in.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) run.seconds = since(t);
  return run;
}

SimCommandRun SimDaemon::runCommand(const std::string& program, const std::vector<std::string>& args) const {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  // The same variable that start() sets for the daemon, so both read one master file.
  return runProgram(all, {"MORV_MASTER_CONFIG=" + masterFile()});
}

void stopChild(pid_t pid, int wait_ms) {
  kill(pid, SIGTERM);
  int status = 0;
  bool gone = false;
  for (int waited = 0; waited < wait_ms && !gone; waited += 50) {
    // With WNOHANG the call returns 0 while the child runs and its pid once it is reaped. A limit
    // of 20000 ms allows 400 such looks.
    gone = waitpid(pid, &status, WNOHANG) == pid;
    if (!gone) pause(50);
  }
  if (!gone) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

void SimDaemon::stop() {
  if (pid_ > 0) {
    // A last sample while it still serves: a short run may end between
    // two samples.
    sampleOnce(pid_);
    stopChild(pid_, 20000);
    pid_ = -1;
  }
  // Kept apart from the test of pid_, since a failed start can leave no child but a running
  // sampler, and destroying a joinable std::thread ends the program. A second call finds nothing
  // to do.
  if (sampler_.joinable()) {
    sampling_ = false;
    sampler_.join();
  }
}

// VmHWM is the kernel's own high-water mark, so a peak between two samples is still seen; the
// thread count is known only at the samples. Once the process is gone nothing can be read and the
// figures stay.
void SimDaemon::sampleOnce(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long v;
  while (in >> key) {
    if (key == "VmHWM:" && in >> v)
      peak_kb_ = std::max(peak_kb_.load(), v);
    else if (key == "Threads:" && in >> v)
      threads_ = std::max(threads_.load(), static_cast<int>(v));
  }
}

long SimDaemon::residentKb() const {
  if (pid_ <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string key;
  long v;
  while (in >> key) {
    if (key == "VmRSS:" && in >> v) return v;
  }
  return -1;
}

long SimDaemon::idleResidentKb(int settle_ms) const {
  pause(settle_ms);
  long least = -1;
  for (int i = 0; i < 5; ++i) {
    long v = residentKb();
    // Failed readings are skipped: -1, 5200, 5100 gives 5100, and -1 comes back only when all five
    // fail.
    if (v >= 0 && (least < 0 || v < least)) least = v;
    pause(100);
  }
  return least;
}

void SimDaemon::sample() {
  // A copy, because stop() resets pid_ while this thread is still running.
  const pid_t pid = pid_;
  while (sampling_) {
    sampleOnce(pid);
    pause(20);
  }
}

// The first failing run ends everything, but results of the cases finished before it stay in
// 'results'.
bool SimDaemon::timeCommands(const char* who, const std::string& program, const std::vector<CommandCase>& cases,
                             int size, int runs, std::vector<bench::Result>* results) const {
  for (const CommandCase& c : cases) {
    std::vector<double> ms;
    long peak = 0, lines = 0;
    for (int r = 0; r < runs; ++r) {
      SimCommandRun one = runCommand(program, c.args);
      if (one.seconds < 0) {
        fprintf(stderr, "%s: %s failed at size %d\n", who, c.operation, size);
        return false;
      }
      ms.push_back(one.seconds * 1000);
      peak = std::max(peak, one.peak_kb);
      // The line count shown is that of the last run, while the memory is the highest of all runs.
      lines = one.lines;
    }
    bench::Result res = bench::Result::of(c.operation, size, ms, size);
    if (!ms.empty()) res.peak_rss_kb = peak;
    results->push_back(res);
    printf("%-28s %9d %11.1f %11s %5zu %12.0f %10.1f %9ld\n", c.operation, size, res.median_ms,
           bench::cell(res.spread_ms, "%.1f").c_str(), ms.size(), res.rate_per_s, peak / 1024.0, lines);
    fflush(stdout);
  }
  return true;
}
