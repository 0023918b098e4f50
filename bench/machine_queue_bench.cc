// Machine queues to 10,000 destinations: how fast transactions are queued
// and sent, with how many sender threads and how much memory.
//
// Local rows: each destination is a local queue (work run on the sender
// without a connection), so the rows measure the queues and the pool. The
// network row sends one transaction to each destination over its own
// loopback connection to a stand-in peer.
//
// Each row runs --runs times (5 by default); the table and the RESULT lines
// give the median and the spread (slowest minus fastest) of the time until
// every transaction was sent. Peak memory is the process's, so it only grows
// from row to row.
//
// Usage: machine_queue_bench [--runs R] [destinations] [transactions per destination]

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_result.h"
#include "lib/fwork/machine_queue.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"
#include "testing/stand_in_listener.h"

namespace {

std::atomic<long> done{0};

class BenchTx : public OutboundTransAction {
 public:
  explicit BenchTx(int v) : OutboundTransAction(PingCmd, SockStream), value(v) {}
  ~BenchTx() override { done.fetch_add(1, std::memory_order_relaxed); }
  void set_thread_control() override {}
  void do_command() override {
    if (stream == nullptr) return;  // local work: nothing to send
    int v = value;
    stream->encode();
    streamStatus = stream->route(v) && stream->endofrecord(TRUE);
    if (!streamStatus) return;
    int ack = 0;
    stream->decode();
    streamStatus = stream->route(ack);
  }

 private:
  int value;
};

long peakKb() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// One pass: the seconds to queue and to send every transaction.
struct Pass {
  double queued_s;
  double sent_s;
};

Pass pass(int threads, int destinations, int each, int port) {
  MachineQueue::setSenderThreads(threads);
  done = 0;
  std::vector<MachineQueue*> qs;
  qs.reserve(destinations);
  for (int d = 0; d < destinations; ++d) {
    qs.push_back(port > 0 ? new MachineQueue(AfInet, "127.0.0.1", port, SockStream)
                          : MachineQueue::createLocal(("host" + std::to_string(d)).c_str()));
  }
  long total = static_cast<long>(destinations) * each;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < each; ++i) {
    for (int d = 0; d < destinations; ++d) qs[d]->enqueue(new BenchTx(i));
  }
  auto t1 = std::chrono::steady_clock::now();
  while (done.load() < total) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto t2 = std::chrono::steady_clock::now();
  for (MachineQueue* q : qs) q->rel_ref();
  return {seconds(t0, t1), seconds(t0, t2)};
}

void row(const char* kind, int threads, int destinations, int each, int port, int runs) {
  std::vector<double> queued_ms, sent_ms;
  for (int r = 0; r < runs; ++r) {
    Pass p = pass(threads, destinations, each, port);
    queued_ms.push_back(p.queued_s * 1000);
    sent_ms.push_back(p.sent_s * 1000);
  }
  long total = static_cast<long>(destinations) * each;
  double sent = bench::median(sent_ms) / 1000, queued = bench::median(queued_ms) / 1000;
  std::printf("%-8s %12d %8d %14ld %10.3f %10.3f %16.0f %16.0f %12ld\n", kind, destinations,
              MachineQueue::runningSenderThreads(), total, sent, bench::spread(sent_ms) / 1000,
              total / queued, total / sent, peakKb());
  std::string op = std::string("machine queues ") + kind + ", " + std::to_string(each) + " each, " +
                   std::to_string(threads) + (threads == 1 ? " sender" : " senders");
  bench::Result res = bench::Result::of(op, destinations, sent_ms, static_cast<double>(total));
  res.peak_rss_kb = peakKb();
  res.print();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::vector<int> positional;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--runs" && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else
      positional.push_back(std::atoi(argv[i]));
  }
  int destinations = positional.size() > 0 ? positional[0] : 10000;
  int each = positional.size() > 1 ? positional[1] : 10;
  if (runs < 1 || destinations < 1 || each < 1) {
    std::fprintf(stderr,
                 "usage: machine_queue_bench [--runs R] [destinations] [transactions per destination]\n");
    return 2;
  }
  std::printf("%-8s %12s %8s %14s %10s %10s %16s %16s %12s\n", "queues", "destinations", "threads",
              "transactions", "time (s)", "spread (s)", "queued per s", "sent per s", "peak KiB");
  for (int threads : {1, 4, 16, 64}) row("local", threads, destinations, each, 0, runs);
  StandInListener peer(StandInListener::INET, 0);
  if (peer.ok()) row("network", 64, destinations, 1, peer.port(), runs);
  return 0;
}
