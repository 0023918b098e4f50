// The stream listener under many connecting peers: transactions a second
// when every transaction comes on its own connection (as startd updates
// do), and how long a peer waits while other peers are connected but
// silent (a few, or thousands: they wait in the event loop, not in threads).
// Prints one line per row: transactions, time, rate, the median and
// 99th-percentile round trip, and the threads of the listening process.
//
// Each row runs --runs times (3 by default): the table shows the median
// run, and the RESULT lines the median and spread (slowest minus fastest)
// of the run times and of the runs' 99th-percentile round trips.
//
//   ninja -C build listener_bench && build/bench/listener_bench [--runs R] [transactions [clients]]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_result.h"
#include "lib/fwork/command_driver.h"
#include "lib/fwork/command_table.h"
#include "lib/fwork/listen_info.h"
#include "lib/fwork/machine.h"
#include "lib/fwork/net_process.h"
#include "lib/fwork/route_flag.h"
#include "lib/sdo/mv_stream.h"
#include "lib/thread/thread.h"
#include "platform/mvrapi/fwork/fwork_stream.h"

namespace {

typedef std::chrono::steady_clock Clock;

// Reads one int and answers it, as an acknowledged update does.
class EchoInbound : public InboundTransAction {
 public:
  EchoInbound(MvStream& s, Machine* m) : InboundTransAction(s, m) {}
  void set_thread_control() override {}
  void do_command() override {
    int v = 0;
    stream->decode();
    streamStatus = stream->route(v);
    if (!streamStatus) return;
    stream->encode();
    streamStatus = stream->route(v) && stream->endofrecord(TRUE);
  }
};

class Bench : public MvNetProcess {
 public:
  std::mutex mu;
  std::condition_variable cv;
  int opened = -1;
  void handleOpenReturn(int rc) override {
    std::lock_guard<std::mutex> hold(mu);
    opened = rc;
    cv.notify_all();
  }
};

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One transaction on a connection of its own; its round trip in ms, or -1.
double oneTransaction(int port, int value) {
  Clock::time_point t0 = Clock::now();
  int fd = connectTo(port);
  if (fd < 0) return -1;
  MvStream* s = fwork::openStream(fd);
  int v = value;
  s->encode();
  bool ok = fwork::writeHeader(*s, makeRouteFlag(0, 0, DaemonInfoCmd)) && s->route(v) && s->endofrecord(TRUE);
  int back = -1;
  if (ok) {
    s->decode();
    ok = s->route(back) && back == value;
  }
  fwork::closeStream(s);
  return ok ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count() : -1;
}

struct Pass {
  double sec, done, p50, p99;
  int threads, failed;
};

Pass pass(int port, int total, int clients, int silentPeers, double silentSec) {
  std::vector<int> silent;
  for (int i = 0; i < silentPeers; ++i) silent.push_back(connectTo(port));
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::atomic<int> mostThreads{0};
  std::vector<std::vector<double>> lat(clients);
  Clock::time_point t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; ++c) {
    ts.emplace_back([&, c] {
      for (int i; (i = next.fetch_add(1)) < total;) {
        double ms = oneTransaction(port, i);
        if (ms < 0)
          ++failed;
        else
          lat[c].push_back(ms);
        int n = Thread::active_thread_list.count();
        int m = mostThreads.load();
        while (n > m && !mostThreads.compare_exchange_weak(m, n)) {
        }
      }
    });
  }
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::duration<double>(silentSec));
    for (int fd : silent)
      if (fd >= 0) close(fd);
  });
  for (std::thread& t : ts) t.join();
  double sec = std::chrono::duration<double>(Clock::now() - t0).count();
  closer.join();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  double p50 = all.empty() ? 0 : all[all.size() / 2];
  double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return {sec, static_cast<double>(all.size()), p50, p99, mostThreads.load(), failed.load()};
}

void row(const char* what, int port, int total, int clients, int silentPeers, double silentSec, int runs) {
  std::vector<Pass> passes;
  std::vector<double> ms, p99s;
  for (int r = 0; r < runs; ++r) {
    passes.push_back(pass(port, total, clients, silentPeers, silentSec));
    ms.push_back(passes.back().sec * 1000);
    p99s.push_back(passes.back().p99);
  }
  std::sort(passes.begin(), passes.end(), [](const Pass& a, const Pass& b) { return a.sec < b.sec; });
  const Pass& m = passes[passes.size() / 2];
  int failed = 0;
  for (const Pass& p : passes) failed += p.failed;
  printf("%-34s %8d %7d %8.2f %10.0f %9.2f %9.2f %8d %7d\n", what, total, clients, m.sec, m.done / m.sec,
         m.p50, m.p99, m.threads, failed);
  std::string op = std::string("listener ") + what;
  bench::Result::of(op, total, ms, total).print();
  bench::Result::of(op + ", p99 round trip", total, p99s, 0).print();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::vector<int> positional;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--runs" && i + 1 < argc)
      runs = atoi(argv[++i]);
    else
      positional.push_back(atoi(argv[i]));
  }
  if (runs < 1) runs = 1;
  int total = positional.size() > 0 ? positional[0] : 20000;
  int clients = positional.size() > 1 ? positional[1] : 32;
  if (total < 1) total = 1;
  if (clients < 1) clients = 1;
  Bench proc;
  if (proc.initialize(0, nullptr) != 0) return 1;
  proc.commandTable()->initCmd(DaemonInfoCmd, "Echo", CommandDriver<EchoInbound>::run);
  proc.commandTable()->allowUsers(DaemonInfoCmd);
  // Every client is on 127.0.0.1, idle peers too.
  proc.setMaxConnectionsPerPeer(8192);
  Machine local("here", "127.0.0.1");
  proc.setLocalMachine(&local);
  InetListenInfo* l = new InetListenInfo(SockStream, AfInet);
  l->setService(0, "bench");
  l->setBindAddress("127.0.0.1");
  if (proc.startStreamConnectionThread(l) != 0) return 1;
  {
    std::unique_lock<std::mutex> hold(proc.mu);
    proc.cv.wait(hold, [&] { return proc.opened != -1; });
    if (proc.opened != 0) return 1;
  }
  int port = l->boundPort();
  printf("%-34s %8s %7s %8s %10s %9s %9s %8s %7s\n", "operation", "tx", "clients", "time(s)", "tx/s",
         "p50(ms)", "p99(ms)", "threads", "failed");
  row("connection per transaction", port, total, clients, 0, 0, runs);
  row("same, 4 silent peers for 2 s", port, total / 10, clients, 4, 2.0, runs);
  row("same, 2000 idle peers for 2 s", port, total / 10, clients, 2000, 2.0, runs);
  l->wakeUpListenThread();
  l->waitTillInactive();
  proc.removeListener(l);
  delete l;
  return 0;
}
