// Machine queues to 10,000 destinations: how fast transactions are queued
// and sent, with how many sender threads and how much memory.
//
// Local rows: each destination is a local queue (work run on the sender
// without a connection), so the rows measure the queues and the pool. The
// network row sends one transaction to each destination over its own
// loopback connection to a stand-in peer.
//
// Usage: machine_queue_bench [destinations] [transactions per destination]

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/fwork/machine_queue.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"
#include "testing/stand_in_listener.h"

namespace {

std::atomic<long> done{0};

class BenchTx : public OutboundTransAction {
 public:
  explicit BenchTx(int v) : OutboundTransAction(75, SockStream), value(v) {}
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

void row(const char* kind, int threads, int destinations, int each, int port) {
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
  std::printf("%-8s %12d %8d %14ld %10.3f %16.0f %16.0f %12ld\n", kind, destinations,
              MachineQueue::runningSenderThreads(), total, seconds(t0, t2), total / seconds(t0, t1),
              total / seconds(t0, t2), peakKb());
  for (MachineQueue* q : qs) q->rel_ref();
}

}  // namespace

int main(int argc, char** argv) {
  int destinations = argc > 1 ? std::atoi(argv[1]) : 10000;
  int each = argc > 2 ? std::atoi(argv[2]) : 10;
  std::printf("%-8s %12s %8s %14s %10s %16s %16s %12s\n", "queues", "destinations", "threads", "transactions",
              "time (s)", "queued per s", "sent per s", "peak KiB");
  for (int threads : {1, 4, 16, 64}) row("local", threads, destinations, each, 0);
  StandInListener peer(StandInListener::INET, 0);
  if (peer.ok()) row("network", 64, destinations, 1, peer.port());
  return 0;
}
