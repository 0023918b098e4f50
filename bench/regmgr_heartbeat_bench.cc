// The region manager's adapter heartbeat path at 1,000, 10,000 and 50,000
// watched adapters, in one process with the daemon's own parts (heartbeat
// receiver, adapter registry, subnet accounting):
//   - datagrams per second received and applied, every adapter sending
//     from its own loopback address (one socket, the source set per
//     datagram);
//   - datagram-to-UP latency: from the send of an adapter's first heartbeat
//     to the registry raising it (median and 99th percentile; the consumer
//     batches 100 ms by design);
//   - status tick duration, which is also the longest hold of the registry
//     lock (the tick holds it for its pass).
// Run: ninja -C build regmgr_heartbeat_bench && build/bench/regmgr_heartbeat_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/bench_result.h"
#include "regmgr/adapter_registry.h"
#include "regmgr/heartbeat_receiver.h"
#include "regmgr/subnet_accounting.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string addressOf(int i) {
  char b[32];
  snprintf(b, sizeof b, "127.%d.%d.%d", 10 + i / 62500, (i / 250) % 250 + 1, i % 250 + 1);
  return b;
}

long peakRssKb() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, "VmHWM:", 6) == 0) kb = strtol(line + 6, nullptr, 10);
  }
  fclose(f);
  return kb;
}

// Sends one heartbeat from 'from' to 127.0.0.1:'port' over 'fd'.
bool sendFrom(int fd, const std::string& from, int port) {
  static const char kBeat[] = "MV_HB\n";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  iovec iov = {const_cast<char*>(kBeat), 6};
  char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo* pi = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c));
  inet_pton(AF_INET, from.c_str(), &pi->ipi_spec_dst);
  for (;;) {
    if (sendmsg(fd, &msg, 0) == 6) return true;
    if (errno != ENOBUFS && errno != EAGAIN) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

struct Run {
  double datagrams_per_s = 0;
  double up_median_ms = 0, up_p99_ms = 0;
  double tick_ms = 0;
};

Run runOnce(int adapters) {
  SubnetAccounting subnets;
  AdapterRegistry registry(subnets, AF_INET);
  std::vector<WatchedInterface> list;
  for (int i = 0; i < adapters; ++i) {
    WatchedInterface w;
    w.address = addressOf(i);
    w.netmask = "255.255.255.0";
    list.push_back(w);
  }
  // One machine per 4 adapters, as a node with four interfaces.
  for (int i = 0; i < adapters; i += 4) {
    std::vector<WatchedInterface> node(list.begin() + i, list.begin() + std::min(adapters, i + 4));
    registry.replaceMachine("node" + std::to_string(i / 4), node, time(nullptr));
  }
  std::vector<Clock::time_point> sent(adapters);
  std::vector<double> up_ms;
  std::mutex up_lock;
  std::atomic<long long> applied{0};
  std::vector<int> index_of;  // by position in the send order
  HeartbeatReceiver r;
  std::vector<std::string> order(list.size());
  for (int i = 0; i < adapters; ++i) order[i] = list[i].address;
  std::unordered_map<std::string, int> position;
  for (int i = 0; i < adapters; ++i) position[order[i]] = i;
  if (r.start(
          0, AF_INET,
          [&](const std::vector<HeartbeatArrival>& batch) {
            std::vector<double> mine;
            for (const HeartbeatArrival& a : batch) {
              std::string m;
              if (registry.heartbeat(a.address, a.when, &m)) {
                auto it = position.find(a.address);
                if (it != position.end()) mine.push_back(msSince(sent[it->second]));
              }
            }
            applied += static_cast<long long>(batch.size());
            std::lock_guard<std::mutex> hold(up_lock);
            up_ms.insert(up_ms.end(), mine.begin(), mine.end());
          },
          [] { return time(nullptr); }) != 0) {
    fprintf(stderr, "cannot open the heartbeat socket\n");
    exit(1);
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_IP, IP_FREEBIND, &one, sizeof one);
  // First round: every adapter from UNKNOWN to UP, paced so that the
  // latency is the path's, not a socket buffer's.
  for (int i = 0; i < adapters; ++i) {
    sent[i] = Clock::now();
    sendFrom(fd, order[i], r.boundPort());
    if (i % 500 == 499) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> hold(up_lock);
      if (static_cast<int>(up_ms.size()) >= adapters) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Sustained rounds: as fast as one sender goes; what arrives is counted.
  long long before = applied.load();
  auto start = Clock::now();
  const int rounds = std::max(1, 200000 / adapters);
  for (int k = 0; k < rounds; ++k)
    for (int i = 0; i < adapters; ++i) sendFrom(fd, order[i], r.boundPort());
  long long want = before + static_cast<long long>(rounds) * adapters;
  deadline = Clock::now() + std::chrono::seconds(30);
  long long last = -1;
  auto quiet_since = Clock::now();
  while (applied.load() < want && Clock::now() < deadline) {
    long long now_applied = applied.load();
    if (now_applied != last) {
      last = now_applied;
      quiet_since = Clock::now();
    } else if (msSince(quiet_since) > 500) {
      break;  // the rest was dropped by the socket buffer
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Run out;
  out.datagrams_per_s = static_cast<double>(applied.load() - before) / seconds;
  close(fd);
  r.stop();
  {
    std::lock_guard<std::mutex> hold(up_lock);
    std::sort(up_ms.begin(), up_ms.end());
    if (!up_ms.empty()) {
      out.up_median_ms = up_ms[up_ms.size() / 2];
      out.up_p99_ms = up_ms[std::min(up_ms.size() - 1, up_ms.size() * 99 / 100)];
    }
  }
  // A tick in which every interface is overdue and counts a miss.
  auto t0 = Clock::now();
  registry.tick(time(nullptr) + 3600, 30, 1000, nullptr);
  out.tick_ms = msSince(t0);
  return out;
}

}  // namespace

int main() {
  const int sizes[] = {1000, 10000, 50000};
  const int reps = getenv("MORV_BENCH_QUICK") != nullptr ? 2 : 3;
  printf("%-34s %8s %14s %12s %12s %10s\n", "operation", "adapters", "datagrams/s", "up med ms", "up p99 ms",
         "tick ms");
  for (int n : sizes) {
    std::vector<double> rate_ms, up_med, up_p99, tick;
    double rate = 0;
    for (int k = 0; k < reps; ++k) {
      Run r = runOnce(n);
      rate = std::max(rate, r.datagrams_per_s);
      rate_ms.push_back(r.datagrams_per_s > 0 ? 1000.0 / r.datagrams_per_s : 0);
      up_med.push_back(r.up_median_ms);
      up_p99.push_back(r.up_p99_ms);
      tick.push_back(r.tick_ms);
    }
    printf("%-34s %8d %14.0f %12.1f %12.1f %10.2f\n", "regmgr heartbeats", n, 1000.0 / bench::median(rate_ms),
           bench::median(up_med), bench::median(up_p99), bench::median(tick));
    long rss = peakRssKb();
    bench::Result a = bench::Result::of("regmgr heartbeat datagram applied", n, rate_ms, 1);
    a.peak_rss_kb = rss;
    a.print();
    bench::Result b = bench::Result::of("regmgr datagram-to-UP latency median", n, up_med, 0);
    b.print();
    bench::Result c = bench::Result::of("regmgr datagram-to-UP latency p99", n, up_p99, 0);
    c.print();
    bench::Result d = bench::Result::of("regmgr status tick (longest registry lock hold)", n, tick, n);
    d.print();
  }
  return 0;
}
