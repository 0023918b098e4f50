// Resource manager failover end to end: two real masters (the primary m0
// and its alternate m1) and N emulated masters (recording listeners in this
// process, each on a loopback address of its own) in two regions, with
// heartbeat interval 1 s and 3 retries. m0 is killed with SIGKILL; the
// benchmark measures the time until m1 runs the resource manager daemon,
// and, once that daemon has announced itself, until the last emulated
// master has received the new resource manager's name (the region
// managers' masters answer with version 219, so each region task tells its
// region itself). Also: m1's most threads (Threads in /proc, sampled every
// 5 ms) and the most connections the emulated masters had open at once.
// Needs root (the master runs as root only).
//
//   failover_bench [--runs R] [N ...]      (default: 100 1000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_result.h"
#include "lib/fwork/all_commands.h"
#include "lib/fwork/route_flag.h"
#include "lib/sdo/mv_stream.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "testing/failover/recording_masters.h"
#include "testing/master/master_harness.h"

namespace {

using Clock = std::chrono::steady_clock;

double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Address of machine i (0, 1: the real masters; 2 on: the emulated ones).
std::string address(int i) {
  unsigned p = static_cast<unsigned>(getpid());
  return "127." + std::to_string(100 + i / 250) + "." + std::to_string(p & 255) + "." + std::to_string(i % 250 + 2);
}

std::string name(int i) { return i < 2 ? "m" + std::to_string(i) : "e" + std::to_string(i - 2); }

int threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 8, "Threads:") == 0) return atoi(line.c_str() + 8);
  }
  return -1;
}

// The empty 193 of the resource manager daemon on m1's own machine.
bool announce(int port) {
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  inet_pton(AF_INET, address(1).c_str(), &src.sin_addr);
  inet_pton(AF_INET, address(1).c_str(), &dst.sin_addr);
  dst.sin_port = htons(static_cast<uint16_t>(port));
  int fd = fwork::connectPrivileged(reinterpret_cast<sockaddr*>(&dst), sizeof dst, reinterpret_cast<sockaddr*>(&src),
                                    sizeof src);
  if (fd < 0) return false;
  bool ok;
  {
    MvStream s(fd, NetRecordStream::SocketStream);
    ok = fwork::writeHeader(s, makeRouteFlag(MV_XactResd, MV_XactMaster, RESDnotifyCmd)) && s.endofrecord(TRUE);
  }
  close(fd);
  return ok;
}

struct Run {
  double running_ms = -1;   // SIGKILL to the new daemon running
  double notified_ms = -1;  // SIGKILL to the last master notified
  double fanout_ms = -1;    // announcement to the last master notified
  int threads = -1;
  int connections = -1;
};

bool runOnce(int n, Run* out) {
  // Machines: m0, m1 and e0 .. e(n-1); even emulated ones in east, odd in
  // west; e0, e2 manage east, e1, e3 west.
  std::string stanzas;
  for (int i = 0; i < n + 2; ++i) {
    bool east = i < 2 || (i - 2) % 2 == 0;
    stanzas += name(i) + ": type = machine\n   address = " + address(i) + "\n   region = " + (east ? "east" : "west") +
               "\n   startd_runs_here = false\n   schedd_runs_here = false\n";
  }
  stanzas += "east: type = region\n   region_mgr_list = e0 e2\nwest: type = region\n   region_mgr_list = e1 e3\n";
  const std::string globals =
      "RESOURCE_MGR_LIST = m0 m1\nCENTRAL_MANAGER_LIST = m0\nFAILOVER_HEARTBEAT_INTERVAL = 1\n"
      "FAILOVER_HEARTBEAT_RETRIES = 3\n";
  std::unique_ptr<MasterHarness> m[2];
  int port = 0;
  for (int i = 0; i < 2; ++i) {
    m[i].reset(new MasterHarness(MORV_MASTER_BINARY, MORV_MASTER_STANDINS));
    if (i == 0) port = m[0]->port();
    m[i]->setAddress(address(i), port);
    m[i]->setMachine(name(i));
    m[i]->setMachineStanzas(stanzas);
    m[i]->configure("", globals);
  }
  for (auto& h : m) {
    if (!h->start({"-f"}) || !h->waitLog("Serving on port", 1, 20000)) {
      fprintf(stderr, "a master did not start:\n%s\n", h->log().c_str());
      return false;
    }
  }
  if (!m[0]->waitStarts("Morv_resource_mgr", 1, 20000)) return false;
  RecordingMasters standins;
  for (int i = 2; i < n + 2; ++i) {
    if (!standins.add(name(i), address(i), port)) {
      fprintf(stderr, "cannot listen on %s:%d\n", address(i).c_str(), port);
      return false;
    }
  }
  standins.start();
  // The region managers' masters have spoken to m1 with their version.
  for (int i = 2; i < 6 && i < n + 2; ++i) RecordingMasters::tellVersion(address(i), address(1), port, 219);
  // m1 hears m0 (the kill must come after its first heartbeat).
  if (!m[1]->waitLog("Received heartbeat from machine = m0", 1, 20000)) return false;
  std::atomic<bool> sampling{true};
  std::atomic<int> peak{0};
  pid_t pid1 = m[1]->pid();
  std::thread sampler([&] {
    while (sampling) {
      int t = threadsOf(pid1);
      if (t > peak) peak = t;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  Clock::time_point killed = Clock::now();
  m[0]->signal(SIGKILL);
  m[0]->waitExit(5000);
  bool ok = m[1]->waitStarts("Morv_resource_mgr", 1, 30000);
  Clock::time_point running = Clock::now();
  ok = ok && announce(port);
  Clock::time_point announced = Clock::now();
  ok = ok && standins.waitCount(static_cast<size_t>(n), 120000);
  Clock::time_point notified = Clock::now();
  sampling = false;
  sampler.join();
  if (!ok) {
    fprintf(stderr, "the failover did not reach every master (%zu of %d):\n%s\n", standins.count(), n,
            m[1]->log().c_str());
  } else {
    out->running_ms = msBetween(killed, running);
    out->notified_ms = msBetween(killed, notified);
    out->fanout_ms = msBetween(announced, notified);
    out->threads = peak;
    out->connections = standins.peakConnections();
  }
  standins.stop();
  m[1]->signal(SIGTERM);
  m[1]->waitExit(30000);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 1;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = atoi(argv[++i]);
    } else {
      sizes.push_back(atoi(argv[i]));
    }
  }
  if (sizes.empty()) sizes = {100, 1000};
  if (geteuid() != 0) {
    fprintf(stderr, "failover_bench: needs root (the master runs as root only)\n");
    return 0;
  }
  printf("%-46s %8s %10s %10s %8s %8s\n", "operation", "masters", "median ms", "spread ms", "threads", "conns");
  std::vector<bench::Result> results;
  for (int n : sizes) {
    std::vector<double> running, notified, fanout;
    int threads = 0, conns = 0;
    for (int r = 0; r < runs; ++r) {
      Run one;
      if (!runOnce(n, &one)) return 1;
      running.push_back(one.running_ms);
      notified.push_back(one.notified_ms);
      fanout.push_back(one.fanout_ms);
      threads = std::max(threads, one.threads);
      conns = std::max(conns, one.connections);
    }
    const struct {
      const char* op;
      const std::vector<double>& v;
    } rows[] = {{"failover: SIGKILL to new daemon running", running},
                {"failover: SIGKILL to last master notified", notified},
                {"failover: announcement to last master notified", fanout}};
    for (const auto& row : rows) {
      bench::Result res = bench::Result::of(row.op, n, row.v, 0);
      res.resmgr_threads = threads;
      printf("%-46s %8d %10.1f %10s %8d %8d\n", row.op, n, res.median_ms, bench::cell(res.spread_ms, "%.1f").c_str(),
             threads, conns);
      results.push_back(res);
    }
  }
  for (const bench::Result& r : results) r.print();
  return 0;
}
