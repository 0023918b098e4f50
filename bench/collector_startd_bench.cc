// Startd updates against the real resource manager: N stand-in startds,
// each a machine of the configuration with a loopback address of its own,
// send their update (20) in rounds, as they do at their update interval, and
// a registered stand-in external scheduler times the machine configuration
// and update events that the applied updates raise. Prints one line per N:
// updates sent, updates applied per second (events received), and the
// median and 99th-percentile time from a report to its event.
//
//   ninja -C build collector_startd_bench && build/bench/collector_startd_bench [rounds [senders [single|batched]]]
//
// Needs the daemon binary beside it in the build tree (MORV_RESMGR_BINARY).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/config/mv_machine.h"
#include "lib/config/mv_machine_group.h"
#include "lib/job/rm_event.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "testing/standins/resmgr_harness.h"
#include "testing/standins/standin_peer.h"
#include "testing/standins/standin_reports.h"

namespace {

typedef std::chrono::steady_clock Clock;

// Report times per machine, and the latencies of the events matched to them.
class Timings {
 public:
  void sent(const std::string& name, Clock::time_point t) {
    std::lock_guard<std::mutex> hold(mu_);
    pending_[name].push_back(t);
  }
  void applied(const std::string& name, Clock::time_point t) {
    std::lock_guard<std::mutex> hold(mu_);
    auto it = pending_.find(name);
    if (it == pending_.end() || it->second.empty()) return;
    latencies_.push_back(std::chrono::duration<double, std::milli>(t - it->second.front()).count());
    it->second.pop_front();
    last_ = t;
    ++events_;
  }
  long events() {
    std::lock_guard<std::mutex> hold(mu_);
    return events_;
  }
  Clock::time_point last() {
    std::lock_guard<std::mutex> hold(mu_);
    return last_;
  }
  double percentile(double p) {
    std::lock_guard<std::mutex> hold(mu_);
    if (latencies_.empty()) return -1;
    std::vector<double> v = latencies_;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<Clock::time_point> > pending_;
  std::vector<double> latencies_;
  Clock::time_point last_;
  long events_ = 0;
};

// The registered external scheduler: answers every 203 with 0 and times the
// machine configuration and update events.
class TimingScheduler {
 public:
  explicit TimingScheduler(Timings& t) : timings(t) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) return;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this] { run(); });
  }
  ~TimingScheduler() {
    stop = true;
    shutdown(fd, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    close(fd);
  }
  int port = 0;

 private:
  void run() {
    while (!stop) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::thread([this, c] { serve(c); }).detach();
    }
  }
  void serve(int c) {
    {
      MvStream s(c, NetRecordStream::SocketStream);
      bool first = true;
      while (!stop) {
        s.decode();
        if (!first && !s.skiprecord()) break;
        first = false;
        RouteFlag_t word = 0;
        if (!fwork::readHeader(s, &word) || routeFlagNumber(word) == 0) break;
        if (routeFlagNumber(word) != 203) continue;
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) break;
        Clock::time_point now = Clock::now();
        if (MachineRmEvent* ev = dynamic_cast<MachineRmEvent*>(e)) {
          int kind = ev->eventType();
          if ((kind == MVR_MACHINE_CONFIG_EVENT || kind == MVR_MACHINE_UPDATE_EVENT) && ev->machineRouter().count() > 0) {
            timings.applied(ev->machineRouter().at(0)->getName().c_str(), now);
          }
        }
        if (Context* ctx = dynamic_cast<Context*>(e)) {
          ctx->get_ref("bench");
          ctx->rel_ref("bench");
        } else if (e != nullptr) {
          e->deallocate();
        }
        s.encode();
        int ack = 0;
        if (!s.route(ack) || !s.endofrecord(TRUE)) break;
      }
    }
    close(c);
  }

  Timings& timings;
  int fd = -1;
  std::thread thread;
  std::atomic<bool> stop{false};
};

struct Startd {
  std::string name;
  std::string address;
  datum report;  // group instance and machine, packed once
};

datum packReport(const std::string& name) {
  MvMachine m(string(name.c_str()));
  m.set_startd_state(string("Idle"));
  m.set_startd_running(1);
  MvMachineGroupInstance* instance = new MvMachineGroupInstance();
  instance->get_ref("bench");
  datum out;
  {
    MvStream mem(out, XDR_ENCODE);
    mem.encode();
    Element* ie = instance;
    if (!mem.route(ie) || !mem.route(m) || !xdrbuf_flush(mem)) fprintf(stderr, "cannot pack %s\n", name.c_str());
  }
  instance->rel_ref("bench");
  return out;
}

// Sends 'count' updates of startd 's' on one connection (a startd's queue
// sends what it holds on one connection); 'timings' notes each.
bool sendReport(const Startd& s, int port, int count, Timings& timings) {
  int fd = connectFrom(s.address, "127.0.0.1", port);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool ok;
  {
    MvStream st(fd, NetRecordStream::SocketStream);
    st.encode();
    ok = true;
    for (int i = 0; ok && i < count; ++i) {
      datum d = s.report;
      timings.sent(s.name, Clock::now());
      ok = fwork::writeHeader(st, makeRouteFlag(MV_XactStartd, MV_XactResd, 20)) && st.route(d) &&
           st.endofrecord(TRUE);
    }
    fwork::writeHeader(st, makeRouteFlag(MV_XactStartd, MV_XactResd, 0));
    st.endofrecord(TRUE);
  }
  close(fd);
  return ok;
}

// 'batched': every startd sends all its rounds on one connection; else one
// connection per update, round after round.
void runOnce(int n, int rounds, int senders, bool batched) {
  ResmgrHarness rm(MORV_RESMGR_BINARY);
  std::vector<ResmgrHarness::Host> hosts;
  std::vector<Startd> startds(n);
  for (int i = 0; i < n; ++i) {
    char name[32], address[32];
    snprintf(name, sizeof name, "node%05d", i);
    snprintf(address, sizeof address, "127.21.%d.%d", i / 250, i % 250 + 1);
    startds[i].name = name;
    startds[i].address = address;
    startds[i].report = packReport(name);
    hosts.push_back({name, address, ""});
  }
  rm.configure(hosts);
  StandInPeer master("127.0.0.1", rm.masterPort());
  if (!rm.start() || !rm.waitLog("Serving on port", 1, 120000)) {
    fprintf(stderr, "the resource manager did not start:\n%s\n", rm.log().c_str());
    return;
  }
  Timings timings;
  TimingScheduler scheduler(timings);
  if (registerScheduler(rm.unixPath(), ResmgrHarness::userName(), "bench", "127.0.0.1", scheduler.port) != 0) {
    fprintf(stderr, "the scheduler could not register\n");
    return;
  }

  std::atomic<long> sent{0}, failed{0};
  Clock::time_point begin = Clock::now();
  const int passes = batched ? 1 : rounds;
  const int per_connection = batched ? rounds : 1;
  for (int r = 0; r < passes; ++r) {
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < n; i += senders) {
          if (sendReport(startds[i], rm.port(), per_connection, timings)) {
            sent += per_connection;
          } else {
            ++failed;
          }
        }
      });
    }
    for (std::thread& th : threads) th.join();
  }
  Clock::time_point sent_done = Clock::now();
  waitFor([&] { return timings.events() >= sent.load(); }, 120000);
  double secs = std::chrono::duration<double>(timings.last() - begin).count();
  double send_secs = std::chrono::duration<double>(sent_done - begin).count();
  long applied = timings.events();
  printf("%-26s %8d %10ld %10.2f %12.0f %12.0f %10.1f %10.1f %8d\n", batched ? "startd update (20) batched" : "startd update (20)", n, sent.load(),
         secs, send_secs > 0 ? sent.load() / send_secs : 0.0, secs > 0 ? applied / secs : 0.0,
         timings.percentile(0.5), timings.percentile(0.99), senders);
  if (failed.load() > 0) printf("  (%ld reports could not be sent)\n", failed.load());
  for (Startd& s : startds) free(s.report.dptr);
  rm.signal(SIGTERM);
  rm.waitExit(60000);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 3;
  if (rounds < 1) rounds = 1;
  int senders = argc > 2 ? atoi(argv[2]) : 16;
  if (senders < 1) senders = 1;
  // Many hosts talk at once: raise the descriptor limit as far as allowed.
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  StandInPeer::registerDecoders();
  setvbuf(stdout, nullptr, _IOLBF, 0);  // the daemon is forked from this process
  printf("%-26s %8s %10s %10s %12s %12s %10s %10s %8s\n", "operation", "machines", "reports", "time(s)",
         "sent/s", "applied/s", "p50(ms)", "p99(ms)", "threads");
  // A third argument "batched" or "single" runs only that form.
  std::string only = argc > 3 ? argv[3] : "";
  for (bool batched : {false, true}) {
    if ((only == "batched" && !batched) || (only == "single" && batched)) continue;
    for (int n : {1000, 10000}) runOnce(n, rounds, senders, batched);
  }
  return 0;
}
