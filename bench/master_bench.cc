// The master's start-up and shutdown cost and its idle cost: starts N
// masters (default 100), each for a machine of its own on 127.0.0.x with a
// stand-in schedd as its one daemon, until every master serves and has
// started its daemon; stops them all with SIGTERM until every master has
// ended; then keeps one master idle for a while (default 60 s) and measures
// the CPU time it used. Needs root (the master runs as root only).
//
//   master_bench [--runs R] [--idle S] [N]
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_result.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Yields an empty string when the file can't be opened, so the /proc readers below find no match
// and return -1 for a process that is gone.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One master's folder: configuration, log, communication and record folders.
struct Node {
  std::string dir;
  std::string address;
  pid_t pid = -1;
};

// The parent of n.dir must exist already, since mkdir creates one level only; the empty entry
// comes first because it makes n.dir itself. Each ofstream is a temporary that closes at the end
// of its statement, so the files are complete before a master is started on them.
void writeNode(const Node& n, int index, int port) {
  for (const char* sub : {"", "/log", "/spool", "/comm", "/rec", "/mail"}) mkdir((n.dir + sub).c_str(), 0755);
  // The umask cuts the mode given to mkdir, so the open permissions need a chmod of their own.
  chmod((n.dir + "/comm").c_str(), 0777);
  std::ofstream(n.dir + "/Morv_admin") << "m" << index << ": type = machine\n   address = " << n.address
                                        << "\n   schedd_runs_here = true\n   startd_runs_here = false\n"
                                        << "rm0: type = machine\n   address = 127.0.0.9\n";
  // Every node gets the same port number; nodes differ by address, machine name and folders.
  std::ofstream(n.dir + "/Morv_config") << "ADMIN_FILE = Morv_admin\nBIN = " MORV_MASTER_STANDINS "\nLOG = " << n.dir
                                         << "/log\nSPOOL = " << n.dir << "/spool\nCOMM = " << n.dir
                                         << "/comm\nMASTER = " MORV_MASTER_BINARY "\nMAIL = " MORV_MASTER_STANDINS
                                            "/standin_mailer\nRESOURCE_MGR_LIST = rm0\nCENTRAL_MANAGER_LIST = rm0\n"
                                         << "MORV_ADMIN = root\nMASTER_STREAM_PORT = " << port
                                         << "\nMASTER_DGRAM_PORT = " << port << "\nSCHEDD_LOG = " << n.dir
                                         << "/rec/Morv_schedd.log\nSCHEDD_STREAM_PORT = 0\n";
  std::ofstream(n.dir + "/Morv.cfg") << "MorvDB = none\nMorvConfig = " << n.dir << "/Morv_config\nMorvUserid = root\n";
}

// Returns the child's pid at once, without waiting for it to serve; daemonStarted tells when it is
// up. The variables are set after the fork, so they reach this one master and leave the bench's
// own environment alone.
pid_t startMaster(const Node& n, int index) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    setenv("MORV_MASTER_CONFIG", (n.dir + "/Morv.cfg").c_str(), 1);
    setenv("MORV_STANDIN_DIR", (n.dir + "/rec").c_str(), 1);
    setenv("MORV_MAIL_SPOOL", (n.dir + "/mail").c_str(), 1);
    setenv("MORV_MACHINE", ("m" + std::to_string(index)).c_str(), 1);
    execl(MORV_MASTER_BINARY, MORV_MASTER_BINARY, "-f", static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit keeps the child from flushing output buffers copied
    // from the bench; the failure then shows as a daemon that never starts.
    _exit(127);
  }
  return pid;
}

// Looks in the folder given to the master as MORV_STANDIN_DIR. An empty file doesn't count yet, as
// it may have been created but not written.
bool daemonStarted(const Node& n) {
  struct stat st;
  return stat((n.dir + "/rec/Morv_schedd.starts").c_str(), &st) == 0 && st.st_size > 0;
}

// CPU time (user + system) of a process in ms, and its thread count.
double cpuMs(pid_t pid) {
  std::string s = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or parentheses, so fields
  // are counted from the last one.
  size_t p = s.rfind(')');
  if (p == std::string::npos) return -1;
  std::istringstream in(s.substr(p + 2));
  std::string f;
  long utime = 0, stime = 0;
  // The text after ") " begins with field 3, the state, hence the start at 3; user time is field
  // 14 and system time field 15, both in clock ticks. At 100 ticks a second, 25 ticks give 250 ms.
  for (int i = 3; i <= 15 && in >> f; ++i) {
    if (i == 14) utime = atol(f.c_str());
    if (i == 15) stime = atol(f.c_str());
  }
  return (utime + stime) * 1000.0 / sysconf(_SC_CLK_TCK);
}

int threads(pid_t pid) {
  std::string s = readFile("/proc/" + std::to_string(pid) + "/status");
  size_t p = s.find("Threads:");
  return p == std::string::npos ? -1 : atoi(s.c_str() + p + 8);
}

// The highest resident size so far, in kB; it must be read while the process still runs.
long peakKb(pid_t pid) {
  std::string s = readFile("/proc/" + std::to_string(pid) + "/status");
  size_t p = s.find("VmHWM:");
  return p == std::string::npos ? -1 : atol(s.c_str() + p + 6);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  int idle_s = 60;
  int count = 100;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--idle") == 0 && i + 1 < argc) {
      idle_s = atoi(argv[++i]);
    } else {
      count = atoi(argv[i]);
    }
  }
  // The last byte of an address is 10 plus the index, so 200 masters end at 127.0.0.209.
  if (count < 1 || count > 200 || runs < 1 || idle_s < 1) {
    fprintf(stderr, "usage: master_bench [--runs R] [--idle S] [N (1 to 200)]\n");
    return 2;
  }
  if (geteuid() != 0) {
    fprintf(stderr, "master_bench: the master runs as root only\n");
    return 2;
  }
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/master_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string top = tmpl;
  const int port = 29716;

  std::vector<double> start_ms, stop_ms;
  long peak = -1;
  int master_threads = -1;
  for (int r = 0; r < runs; ++r) {
    std::vector<Node> nodes(count);
    for (int i = 0; i < count; ++i) {
      // A new folder for each run, so a starts file left by the run before can't pass for a
      // started daemon.
      nodes[i].dir = top + "/run" + std::to_string(r) + "/m" + std::to_string(i);
      nodes[i].address = "127.0.0." + std::to_string(10 + i);
      mkdir((top + "/run" + std::to_string(r)).c_str(), 0755);
      writeNode(nodes[i], i, port);
    }
    // The configuration is already written, so the figure covers only launching and waiting.
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < count; ++i) nodes[i].pid = startMaster(nodes[i], i);
    int ready = 0;
    std::vector<bool> done(count, false);
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    while (ready < count && Clock::now() < deadline) {
      for (int i = 0; i < count; ++i) {
        if (!done[i] && daemonStarted(nodes[i])) {
          done[i] = true;
          ++ready;
        }
      }
      // The polling step can add about half a millisecond to the measured time.
      if (ready < count) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // A run that hits the deadline is still recorded, at about 60000 ms, and pulls the spread up.
    start_ms.push_back(msSince(t0));
    if (ready < count) fprintf(stderr, "master_bench: only %d of %d masters started their daemon\n", ready, count);
    // The first master stands for all. The thread count kept is the last run's, the peak the
    // highest of all runs.
    master_threads = threads(nodes[0].pid);
    peak = std::max(peak, peakKb(nodes[0].pid));

    Clock::time_point t1 = Clock::now();
    // All are signalled before the first wait, so they shut down side by side and the time is that
    // of the slowest, not the sum. The next run takes the same addresses and port, so each must
    // have ended first.
    for (Node& n : nodes) kill(n.pid, SIGTERM);
    for (Node& n : nodes) {
      int status;
      waitpid(n.pid, &status, 0);
    }
    stop_ms.push_back(msSince(t1));
  }

  // One master idle with its daemon.
  Node idle;
  idle.dir = top + "/idle";
  idle.address = "127.0.0.10";
  writeNode(idle, 0, port);
  idle.pid = startMaster(idle, 0);
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  while (!daemonStarted(idle) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // start-up work done
  // Taken after the settling second, so the difference leaves out start-up. It covers the master
  // process alone, not its daemon, and moves in whole clock ticks.
  double before = cpuMs(idle.pid);
  std::this_thread::sleep_for(std::chrono::seconds(idle_s));
  double used = cpuMs(idle.pid) - before;
  int idle_threads = threads(idle.pid);
  kill(idle.pid, SIGTERM);
  int status;
  waitpid(idle.pid, &status, 0);
  std::system(("rm -rf " + top).c_str());

  printf("%-44s %8s %12s %12s %10s %8s\n", "operation", "masters", "median ms", "spread ms", "peak MB", "threads");
  printf("%-44s %8d %12.1f %12.1f %10.1f %8d\n", "start (serving, daemon started)", count, bench::median(start_ms),
         bench::spread(start_ms), peak / 1024.0, master_threads);
  printf("%-44s %8d %12.1f %12.1f %10s %8s\n", "stop (SIGTERM until every master ended)", count, bench::median(stop_ms),
         bench::spread(stop_ms), "-", "-");
  printf("%-44s %8d %12.1f %12s %10s %8d\n", ("idle CPU time over " + std::to_string(idle_s) + " s").c_str(), 1, used,
         "-", "-", idle_threads);
  bench::Result a = bench::Result::of("masters started", count, start_ms, count);
  a.peak_rss_kb = peak;
  a.print();
  bench::Result::of("masters stopped", count, stop_ms, count).print();
  bench::Result idle_r = bench::Result::of("master idle CPU ms over " + std::to_string(idle_s) + " s", 1, {used}, -1);
  idle_r.print();
  return 0;
}
