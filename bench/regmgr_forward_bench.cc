// Update-to-228 latency through the real region manager under steady
// startd updates: stand-in startds of 10,000 (and 1,000) machines send
// their updates (20) without a pause, four senders at once (a startd's
// first update carries its adapter list, the others none); a probe marks
// the send time of one update every 250 ms, and its latency is the time
// until the first startd information forward (228) reaching the stand-in
// resource manager after it that carries that machine. Without the bound
// on the wait a quiet second never comes under such load and no 228
// leaves at all.
// Run: ninja -C build regmgr_forward_bench && build/bench/regmgr_forward_bench
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_result.h"
#include "testing/regmgr/regmgr_standins.h"

namespace {

using Clock = std::chrono::steady_clock;

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

std::string addressOf(int i) {
  char b[32];
  snprintf(b, sizeof b, "127.20.%d.%d", i / 250 + 1, i % 250 + 1);
  return b;
}

struct Probe {
  std::string address;
  long long sent_ms;
};

void runSize(int machines, int seconds) {
  RegmgrHarness h(MORV_REGMGR_BINARY);
  std::vector<RegmgrHarness::Host> hosts;
  for (int i = 0; i < machines; ++i) hosts.push_back({"sd" + std::to_string(i), addressOf(i)});
  h.setDebugFlags("D_ALWAYS D_TRANSACTION");
  h.configure(hosts, 30, 3, "MACHINE_UPDATE_INTERVAL = 3600\n");
  StandInManager resd("127.0.0.10", h.resdPort());
  if (!resd.ok() || !h.start() || !resd.waitCount(208, 1, 60000)) {
    std::string log = h.log();
    fprintf(stderr, "the region manager did not start:\n%s\n",
            log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
    exit(1);
  }
  std::atomic<bool> stop{false};
  std::atomic<long long> updates{0};
  std::mutex probe_lock;
  std::vector<Probe> probes;
  std::vector<char> warm(static_cast<size_t>(machines), 0);  // each index written by one sender
  std::vector<std::thread> senders;
  const int kSenders = 4;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (int i = t; !stop; i = (i + kSenders) % machines) {
        StandInStartd s;
        s.name = "sd" + std::to_string(i);
        s.address = addressOf(i);
        s.regmgr_port = h.port();
        bool probe = false;
        long long before = nowMs();
        {
          std::lock_guard<std::mutex> hold(probe_lock);
          if (probes.empty() || before - probes.back().sent_ms >= 250) {
            probes.push_back({s.address, before});
            probe = true;
          }
        }
        (void)probe;
        // The first update of a startd carries its adapters, the later
        // periodic ones none, as a startd sends them.
        if (s.startdInfo("Idle", !warm[i])) ++updates;
        warm[i] = 1;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (std::thread& t : senders) t.join();
  // Let the forwards of the last updates arrive.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  std::vector<StandInManager::Arrival> got = resd.arrivals();
  std::vector<double> latency;
  int missed = 0;
  for (const Probe& p : probes) {
    bool found = false;
    for (const auto& a : got) {
      if (a.number != 228 || a.at_ms < p.sent_ms) continue;
      if (a.body.find(p.address) == std::string::npos) continue;
      latency.push_back(static_cast<double>(a.at_ms - p.sent_ms));
      found = true;
      break;
    }
    if (!found) ++missed;
  }
  int forwards = 0;
  for (const auto& a : got) forwards += a.number == 228;
  if (forwards == 0) {
    std::string log = h.log();
    fprintf(stderr, "no forward arrived; %d 228 sent, %d failed; the log ends:\n%s\n",
            h.logCount("Transaction 228 to"), h.logCount("FORWARD_STARTD_INFO"),
            log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
  }
  {
    // How long each forward took to build and send, from the daemon's log.
    std::string log = h.log();
    for (size_t p = log.find("Transaction 228 to"); p != std::string::npos;
         p = log.find("Transaction 228 to", p + 1))
      fprintf(stderr, "  %s\n", log.substr(p, log.find('\n', p) - p).c_str());
  }
  std::sort(latency.begin(), latency.end());
  double p99 = latency.empty() ? -1 : latency[std::min(latency.size() - 1, latency.size() * 99 / 100)];
  printf("%-30s %8d %10.0f %10d %12.0f %12.0f %8d\n", "regmgr update-to-228", machines,
         updates.load() / static_cast<double>(seconds), forwards, bench::median(latency), p99, missed);
  bench::Result r = bench::Result::of("regmgr update-to-228 latency", machines, latency, 0);
  r.rate_per_s = updates.load() / static_cast<double>(seconds);
  r.print();
  h.signal(SIGTERM);
  h.waitExit(20000);
}

}  // namespace

int main() {
  int seconds = getenv("MORV_BENCH_QUICK") != nullptr ? 15 : 20;
  printf("%-30s %8s %10s %10s %12s %12s %8s\n", "operation", "startds", "updates/s", "228s", "median ms",
         "p99 ms", "missed");
  fflush(stdout);
  const char* only = getenv("MORV_BENCH_SIZE");
  if (only == nullptr || atoi(only) == 1000) runSize(1000, seconds);
  if (only == nullptr || atoi(only) == 10000) runSize(10000, seconds);
  return 0;
}
