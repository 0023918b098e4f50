// Startd updates against the real resource manager: N stand-in startds,
// each a machine of the configuration with a loopback address of its own,
// send their update (20) in rounds, as they do at their update interval, and
// a registered stand-in external scheduler receives the machine
// configuration and update events. The daemon raises one such event for
// each update only after applying it to the machine, so an event matched
// (per machine, in order) to a report sent is an update applied; events
// that match no report are counted apart and not as applied.
//
// The startds begin once the scheduler has received the picture of every
// machine that its registration brings.
//
// Per N it prints updates sent and applied, the rate of applied updates
// (from the first report sent to the last event), the median and
// 99th-percentile time from a report being sent to its event at the
// scheduler, and the daemon's peak resident memory (VmHWM) and most
// threads (sampled every 20 ms); then the RESULT lines of bench_result.h.
// First, per N, the loopback limit: the same senders sending the same
// requests, one new connection each, to a trivial server that only reads
// them and closes ("startd update (20) loopback limit"); the daemon's
// one-connection-a-request rate is then given as a share of it.
// The daemon runs with its production debug flags (D_ALWAYS only).
//
//   ninja -C build collector_startd_bench &&
//     build/bench/collector_startd_bench [rounds [senders [single|batched|both [N,N...]]]]
//
// Needs the daemon binary beside it in the build tree; MORV_RESMGR_BINARY in
// the environment names another (a profiler's wrapper script, for example).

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
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_result.h"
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

// "node00042" -> 42; -1 for a name that is not a bench machine's.
int machineIndex(const char* name, int n) {
  if (name == nullptr || std::strncmp(name, "node", 4) != 0) return -1;
  char* end = nullptr;
  long i = std::strtol(name + 4, &end, 10);
  return end != name + 4 && *end == '\0' && i >= 0 && i < n ? static_cast<int>(i) : -1;
}

// Report times per machine, and the latencies of the events matched to them.
class Timings {
 public:
  explicit Timings(int n) : pending_(n) {}
  void sent(int machine, Clock::time_point t) {
    std::lock_guard<std::mutex> hold(mu_);
    pending_[machine].push_back(t);
  }
  // An event for 'machine' at 't': applied when a report of that machine
  // waits for one.
  void event(int machine, Clock::time_point t) {
    std::lock_guard<std::mutex> hold(mu_);
    if (machine < 0 || pending_[machine].empty()) {
      ++unmatched_;
      return;
    }
    latencies_.push_back(std::chrono::duration<double, std::milli>(t - pending_[machine].front()).count());
    pending_[machine].pop_front();
    last_ = t;
  }
  long applied() {
    std::lock_guard<std::mutex> hold(mu_);
    return static_cast<long>(latencies_.size());
  }
  long unmatched() {
    std::lock_guard<std::mutex> hold(mu_);
    return unmatched_;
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
  std::vector<std::deque<Clock::time_point> > pending_;
  std::vector<double> latencies_;
  Clock::time_point last_;
  long unmatched_ = 0;
};

// The registered external scheduler: answers every 203 with 0 and notes
// the machine configuration and update events.
class TimingScheduler {
 public:
  TimingScheduler(Timings& t, int n) : timings(t), machines(n) {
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
    for (std::thread& t : served) t.join();
    close(fd);
  }
  int port = 0;
  std::atomic<long> connections{0};  // connections the daemon opened to send events
  std::atomic<long> all_machines{0};  // the registration's picture of every machine, received

 private:
  void run() {
    while (!stop) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv = {1, 0};  // so that a connection's reader sees 'stop'
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // Answers are not held for the previous one's acknowledgement (the
      // daemon may send several events before it reads their answers).
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++connections;
      served.emplace_back([this, c] { serve(c); });
    }
  }
  // Reads the events of one connection as a scheduler does, decoding each
  // whole. The stream reads the socket in large blocks and keeps what it
  // received past the record at hand, so a run of events costs few system
  // calls and no readiness test of its own; the answers of what has
  // arrived go out together, at the latest every kAnswerRun events, so that
  // the daemon hears back while this reader still has events to decode.
  void serve(int c) {
    {
      MvStream s(c, NetRecordStream::SocketStream, NetRecordStream::send_block_size(), kReadBlock);
      s.setRecordBoundedInput(1);
      int held = 0;
      while (!stop) {
        s.decode();
        RouteFlag_t word = 0;
        if (!fwork::readHeader(s, &word) || routeFlagNumber(word) == 0) break;
        if (routeFlagNumber(word) == 203) {
          Element* e = nullptr;
          if (!Element::route_decode(s, e)) break;
          Clock::time_point now = Clock::now();
          if (MachineRmEvent* ev = dynamic_cast<MachineRmEvent*>(e)) {
            int kind = ev->eventType();
            if ((kind == MVR_MACHINE_CONFIG_EVENT || kind == MVR_MACHINE_UPDATE_EVENT) &&
                ev->machineRouter().count() > 0) {
              timings.event(machineIndex(ev->machineRouter().at(0)->getName().c_str(), machines), now);
            } else if (kind == MVR_ALL_MACHINES_EVENT) {
              ++all_machines;
            }
          }
          if (Context* ctx = dynamic_cast<Context*>(e)) {
            ctx->get_ref("bench");
            ctx->rel_ref("bench");
          } else if (e != nullptr) {
            e->deallocate();
          }
        }
        s.decode();
        if (!s.finishInputRecord()) break;
        if (routeFlagNumber(word) != 203) continue;
        s.holdWrites();
        s.encode();
        int ack = 0;
        if (!s.route(ack) || !s.endofrecord(TRUE)) break;
        // Nothing more has arrived (or the connection ended): answer now,
        // never held while this reader would wait.
        if (++held >= kAnswerRun || s.receiveWaiting() <= 0) {
          held = 0;
          if (!s.releaseWrites()) break;
        }
      }
      s.releaseWrites();
    }
    close(c);
  }

  static constexpr int kReadBlock = 256 * 1024;
  static constexpr int kAnswerRun = 16;

  Timings& timings;
  const int machines;
  int fd = -1;
  std::thread thread;
  std::vector<std::thread> served;  // only the accepting thread adds
  std::atomic<bool> stop{false};
};

// Samples the daemon's peak resident memory and thread count.
class DaemonSampler {
 public:
  explicit DaemonSampler(pid_t pid) : pid_(pid) {
    thread_ = std::thread([this] {
      while (!stop_) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~DaemonSampler() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long peakKb() const { return peak_kb_; }
  // CPU time the daemon used so far, user and system, in seconds.
  double cpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
      if (i == 14) utime = std::stoull(f);
      if (i == 15) {
        stime = std::stoull(f);
        break;
      }
    }
    return static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
  }
  int maxThreads() const { return max_threads_; }

 private:
  void sample() {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmHWM:", 0) == 0) peak_kb_ = std::max(peak_kb_.load(), std::atol(line.c_str() + 6));
      if (line.rfind("Threads:", 0) == 0) max_threads_ = std::max(max_threads_.load(), std::atoi(line.c_str() + 8));
    }
  }
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_kb_{-1};
  std::atomic<int> max_threads_{-1};
  std::thread thread_;
};

struct Startd {
  int index = 0;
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

// A TCP stream from 'from' to 127.0.0.1:'port'; the descriptor, or -1.
// From a privileged port, as a startd running as root connects: the daemon
// takes startd updates only from a connection that proves a daemon.
int connectStartd(const std::string& from, int port) {
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  int fd = fwork::connectPrivileged(reinterpret_cast<sockaddr*>(&dst), sizeof dst, reinterpret_cast<sockaddr*>(&src),
                                    sizeof src);
  if (fd < 0) return -1;
  timeval tv = {30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends 'count' updates of startd 's' on one connection (a startd's queue
// sends what it holds on one connection); 'timings' notes each. The number
// of updates written.
int sendReport(const Startd& s, int port, int count, Timings& timings) {
  int fd = connectStartd(s.address, port);
  if (fd < 0) return 0;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int written = 0;
  {
    MvStream st(fd, NetRecordStream::SocketStream);
    st.encode();
    bool ok = true;
    for (int i = 0; ok && i < count; ++i) {
      datum d = s.report;
      timings.sent(s.index, Clock::now());
      ok = fwork::writeHeader(st, makeRouteFlag(MV_XactStartd, MV_XactResd, StartdInfoTransaction)) &&
           st.route(d) && st.endofrecord(TRUE);
      if (ok) ++written;
    }
    fwork::writeHeader(st, makeRouteFlag(MV_XactStartd, MV_XactResd, EOCMD));
    st.endofrecord(TRUE);
  }
  // The daemon closes first after the end of transmission, so the closed
  // connection waits out its TIME_WAIT there and not here, where thousands
  // of them would slow the choice of a source port for every connect.
  char byte;
  while (read(fd, &byte, 1) > 0) {
  }
  close(fd);
  return written;
}

// The loopback limit: what one new connection a request costs this machine
// with nothing behind it. A trivial server on 127.0.0.1 takes the same
// requests from the same senders: 'workers' threads accept in turn, read
// each request record (and the end of transmission) and close, which is
// the answer a startd waits for. It applies nothing.
class LoopbackServer {
 public:
  explicit LoopbackServer(int workers) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) return;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    for (int i = 0; i < workers; ++i) threads.emplace_back([this] { run(); });
  }
  ~LoopbackServer() {
    stop = true;
    shutdown(fd, SHUT_RDWR);
    for (std::thread& t : threads) t.join();
    close(fd);
  }
  int port = 0;
  std::atomic<long> requests{0};

 private:
  void run() {
    while (!stop) {
      int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop) return;
        continue;
      }
      {
        MvStream st(c, NetRecordStream::SocketStream);
        for (;;) {
          RouteFlag_t word = 0;
          if (!fwork::readHeader(st, &word) || routeFlagNumber(word) == 0) break;
          datum d{};
          if (!st.route(d)) break;
          free(d.dptr);
          ++requests;
          if (!st.skiprecord()) break;
        }
      }
      close(c);
    }
  }
  int fd = -1;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
};

struct Figures {
  long sent = 0, applied = 0, unmatched = 0, failed = 0, event_connections = 0;
  double secs = 0, send_secs = 0, p50 = -1, p99 = -1, cpu = -1;
  long peak_kb = -1;
  int threads = -1;
};

// 'batched': every startd sends all its rounds on one connection; else one
// connection per update, round after round.
bool runOnce(int n, int rounds, int senders, bool batched, Figures* f) {
  const char* binary = getenv("MORV_RESMGR_BINARY");
  ResmgrHarness rm(binary != nullptr && *binary != '\0' ? binary : MORV_RESMGR_BINARY);
  std::vector<ResmgrHarness::Host> hosts;
  std::vector<Startd> startds(n);
  for (int i = 0; i < n; ++i) {
    char name[32], address[32];
    snprintf(name, sizeof name, "node%05d", i);
    snprintf(address, sizeof address, "127.21.%d.%d", i / 250, i % 250 + 1);
    startds[i].index = i;
    startds[i].name = name;
    startds[i].address = address;
    startds[i].report = packReport(name);
    hosts.push_back({name, address, ""});
  }
  // The production debug flags: the harness's own turn on per-transaction
  // lines, which are not what a cluster runs with.
  rm.configure(hosts);
  {
    const std::string path = rm.dir() + "/Morv_config";
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string key = "RESOURCE_MGR_DEBUG =";
    size_t at = text.find(key);
    if (at != std::string::npos) text.replace(at, text.find('\n', at) - at, key + " D_ALWAYS");
    std::ofstream(path, std::ios::trunc) << text;
  }
  StandInPeer master("127.0.0.1", rm.masterPort());
  if (!rm.start() || !rm.waitLog("Serving on port", 1, 120000)) {
    fprintf(stderr, "the resource manager did not start:\n%s\n", rm.log().c_str());
    return false;
  }
  DaemonSampler sampler(rm.daemonPidFromSocket());
  Timings timings(n);
  TimingScheduler scheduler(timings, n);
  if (registerScheduler(rm.unixPath(), ResmgrHarness::userName(), "bench", "127.0.0.1", scheduler.port) != 0) {
    fprintf(stderr, "the scheduler could not register\n");
    return false;
  }

  // The startds report once the scheduler has the picture of every
  // machine that its registration brings (one large event, ahead of the
  // update events in its queue).
  if (!waitFor([&] { return scheduler.all_machines.load() > 0; }, 120000)) {
    fprintf(stderr, "the scheduler did not receive the machines of its registration\n");
    return false;
  }
  std::atomic<long> sent{0}, failed{0};
  const double cpu_before = sampler.cpuSeconds();
  Clock::time_point begin = Clock::now();
  const int passes = batched ? 1 : rounds;
  const int per_connection = batched ? rounds : 1;
  for (int r = 0; r < passes; ++r) {
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < n; i += senders) {
          int w = sendReport(startds[i], rm.port(), per_connection, timings);
          sent += w;
          failed += per_connection - w;
        }
      });
    }
    for (std::thread& th : threads) th.join();
  }
  Clock::time_point sent_done = Clock::now();
  // Waits while events still come: until every report is matched, or no
  // event has come for 10 s.
  long seen = -1;
  while (timings.applied() < sent.load() && timings.applied() != seen) {
    seen = timings.applied();
    waitFor([&] { return timings.applied() >= sent.load() || timings.applied() != seen; }, 10000);
  }
  sampler.finish();
  f->event_connections = scheduler.connections.load();
  f->cpu = sampler.cpuSeconds() - cpu_before;
  f->sent = sent.load();
  f->failed = failed.load();
  f->applied = timings.applied();
  f->unmatched = timings.unmatched();
  f->secs = std::chrono::duration<double>(timings.last() - begin).count();
  f->send_secs = std::chrono::duration<double>(sent_done - begin).count();
  f->p50 = timings.percentile(0.5);
  f->p99 = timings.percentile(0.99);
  f->peak_kb = sampler.peakKb();
  f->threads = sampler.maxThreads();
  for (Startd& s : startds) free(s.report.dptr);
  rm.signal(SIGTERM);
  rm.waitExit(60000);
  return true;
}

// The senders of runOnce against the loopback server: the rate of
// requests read a second.
double runLoopback(int n, int rounds, int senders) {
  std::vector<Startd> startds(n);
  for (int i = 0; i < n; ++i) {
    char name[32], address[32];
    snprintf(name, sizeof name, "node%05d", i);
    snprintf(address, sizeof address, "127.21.%d.%d", i / 250, i % 250 + 1);
    startds[i].index = i;
    startds[i].name = name;
    startds[i].address = address;
    startds[i].report = packReport(name);
  }
  LoopbackServer server(senders);
  Timings timings(n);
  std::atomic<long> sent{0};
  Clock::time_point begin = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < n; i += senders) sent += sendReport(startds[i], server.port, 1, timings);
      });
    }
    for (std::thread& th : threads) th.join();
  }
  double secs = std::chrono::duration<double>(Clock::now() - begin).count();
  for (Startd& s : startds) free(s.report.dptr);
  return secs > 0 ? server.requests.load() / secs : 0;
}

std::vector<int> sizesOf(const char* text) {
  std::vector<int> out;
  for (const char* p = text; p != nullptr && *p != '\0';) {
    int v = atoi(p);
    if (v > 0) out.push_back(v);
    p = std::strchr(p, ',');
    if (p != nullptr) ++p;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 3;
  if (rounds < 1) rounds = 1;
  int senders = argc > 2 ? atoi(argv[2]) : 16;
  if (senders < 1) senders = 1;
  std::string only = argc > 3 ? argv[3] : "";
  std::vector<int> sizes = argc > 4 ? sizesOf(argv[4]) : std::vector<int>{1000, 10000};
  // Many hosts talk at once: raise the descriptor limit as far as allowed.
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  StandInPeer::registerDecoders();
  setvbuf(stdout, nullptr, _IOLBF, 0);  // the daemon is forked from this process
  printf("%-26s %8s %8s %8s %8s %10s %10s %9s %9s %8s %8s %8s\n", "operation", "machines", "sent", "applied",
         "time(s)", "sent/s", "applied/s", "p50(ms)", "p99(ms)", "RM(MB)", "RMthr", "RMcpu(s)");
  std::vector<bench::Result> results;
  // The loopback limit of each size, for the share of it the daemon reaches.
  std::vector<double> limits;
  if (only != "batched") {
    for (int n : sizes) {
      double rate = runLoopback(n, rounds, senders);
      limits.push_back(rate);
      printf("%-26s %8d %8s %8s %8s %10.0f %10s\n", "loopback limit", n, "-", "-", "-", rate, "-");
      bench::Result limit;
      limit.operation = "startd update (20) loopback limit";
      limit.size = n;
      limit.rate_per_s = rate;
      results.push_back(limit);
    }
  }
  for (bool batched : {false, true}) {
    if ((only == "batched" && !batched) || (only == "single" && batched)) continue;
    const char* form = batched ? "startd update (20) batched" : "startd update (20)";
    for (size_t at = 0; at < sizes.size(); ++at) {
      const int n = sizes[at];
      Figures f;
      if (!runOnce(n, rounds, senders, batched, &f)) continue;
      printf("%-26s %8d %8ld %8ld %8.2f %10.0f %10.0f %9.1f %9.1f %8.1f %8d %8.2f\n", form, n, f.sent, f.applied,
             f.secs, f.send_secs > 0 ? f.sent / f.send_secs : 0.0, f.secs > 0 ? f.applied / f.secs : 0.0, f.p50,
             f.p99, f.peak_kb / 1024.0, f.threads, f.cpu);
      if (f.failed > 0) printf("  (%ld reports could not be sent)\n", f.failed);
      if (f.applied < f.sent) printf("  (%ld reports sent were never applied)\n", f.sent - f.applied);
      printf("  (%ld event connections, daemon CPU %.0f us an update)\n", f.event_connections,
             f.applied > 0 ? f.cpu * 1e6 / f.applied : 0.0);
      if (f.unmatched > 0) printf("  (%ld events matched no report)\n", f.unmatched);
      if (!batched && at < limits.size() && limits[at] > 0 && f.secs > 0)
        printf("  (%.2f of the loopback limit, %.0f/s)\n", f.applied / f.secs / limits[at], limits[at]);
      bench::Result applied;
      applied.operation = std::string(form) + " applied";
      applied.size = n;
      applied.median_ms = f.secs * 1000.0;
      if (f.secs > 0) applied.rate_per_s = f.applied / f.secs;
      applied.peak_rss_kb = f.peak_kb;
      applied.resmgr_threads = f.threads;
      results.push_back(applied);
      bench::Result latency;
      latency.operation = std::string(form) + " event latency";
      latency.size = n;
      latency.median_ms = f.p50;
      latency.peak_rss_kb = f.peak_kb;
      latency.resmgr_threads = f.threads;
      results.push_back(latency);
    }
  }
  for (const bench::Result& r : results) r.print();
  return 0;
}
