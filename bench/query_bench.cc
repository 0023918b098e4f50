// The machines query (all machines) at 1,000, 10,000 and 50,000 machines:
// reply size, time in the daemon, time end to end through the query
// interface, and the rate of startd updates while one query a second runs.
//
// The daemon side is the resource manager's query transaction over the
// process's machine model, served on a loopback TCP port; the command side
// is the interface (mvr_query_set, mvr_query_get_data). "Time in the
// daemon" runs from reading the request to the end of the reply's record,
// so it includes waiting for the command to take the bytes. Each timed
// query starts with no earlier reply held; giving an earlier reply's
// objects back (done by mvr_query_set or the next mvr_query_get_data) is
// timed on its own. Startd updates are simulated the way the collector
// applies them: a startd's machine object decoded from its record, then
// copied into one machine of the model under that machine's write lock;
// the rates alone and with one query a second are taken in alternating
// rounds and their medians compared.
//
// Usage: query_bench [-q] [machines...]   (default 1000 10000 50000; -q
// measures the queries only)
//
// Besides the table, RESULT lines (bench/bench_result.h): per size, the
// reply's bytes (in the size column), the query's time in the daemon and
// end to end (median and spread of the timed runs), the time to give a
// reply's objects back, and the startd update rates without and with one
// query a second.
// Targets: 10,000 machines under 100 ms end to end, 50,000 under 300 ms,
// updates slowed by at most 10% while one query a second runs.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_result.h"
#include "h/mvr_api.h"
#include "lib/api/common/mv_error.h"
#include "h/mvr_query_objects.h"
#include "lib/config/mv_machine.h"
#include "lib/config/mv_machine_group.h"
#include "lib/fwork/all_commands.h"
#include "lib/fwork/command_table.h"
#include "lib/fwork/machine.h"
#include "lib/job/job.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"
#include "platform/mvrapi/api/mvr_query_internal.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "resmgr/query_service.h"

namespace {

using Clock = std::chrono::steady_clock;

// Timed queries per size (after one warm-up), and rounds of the update
// comparison.
constexpr int kRuns = 5;
constexpr int kUpdateRounds = 5;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

int heardAll(MvMachine*) { return 1; }

// One loopback listener running the query transactions, one connection at
// a time; it records the time in the daemon and the bytes of the last reply.
class QueryDaemon {
 public:
  QueryDaemon() : peer(::string("bench"), ::string("127.0.0.1")) {
    register_query_commands(&table);
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
      perror("query_bench: listen");
      exit(1);
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this] { run(); });
  }
  ~QueryDaemon() {
    stop = true;
    thread.join();
    close(fd);
  }
  int port = 0;
  std::atomic<double> daemon_ms{0};
  std::atomic<long> reply_bytes{0};

 private:
  void run() {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      MvStream* s = fwork::openStream(c);
      RouteFlag_t w;
      if (fwork::readHeader(*s, &w)) {
        Clock::time_point t = Clock::now();
        table.execute(static_cast<int>(routeFlagNumber(w)), *s, &peer, nullptr);
        daemon_ms = msSince(t);
        tcp_info info{};
        socklen_t il = sizeof info;
        if (getsockopt(c, IPPROTO_TCP, TCP_INFO, &info, &il) == 0)
          reply_bytes = static_cast<long>(info.tcpi_bytes_sent + info.tcpi_notsent_bytes);
      }
      fwork::closeStream(s);
    }
  }
  Machine peer;
  CommandTable table;
  int fd = -1;
  std::thread thread;
  std::atomic<bool> stop{false};
};

// Builds 'n' machines in groups of 100, each with a realistic set of values.
void buildModel(int n) {
  MvMachineGroup::clear_machine_groups();
  MvMachine::clear_machines();
  MvMachineGroup* g = nullptr;
  for (int i = 0; i < n; ++i) {
    if (i % 100 == 0) {
      g = new MvMachineGroup();
      char gname[32];
      snprintf(gname, sizeof gname, "grp%05d", i / 100);
      g->init(::string(gname));
      MvMachineGroup::insert_machine_group(g);
    }
    char name[32];
    snprintf(name, sizeof name, "node%06d", i);
    MvMachine* m = MvMachine::get_machine(name, "", "bench");
    m->set_architecture(::string("x86_64"));
    m->set_opsys(::string("Linux6"));
    m->set_startd_state(::string("Idle"));
    m->set_cpus(64);
    m->set_total_real_memory(256LL << 30);
    m->set_load_average(0.5);
    m->assign_machine_group(MvMachineGroupInstance::createFor(g, 0));
    g->addMember(::string(name), m);
    m->rel_ref("bench");
  }
}

std::atomic<bool> updating{false};
std::atomic<long> updates{0};

// Applies startd updates to random machines until told to stop, each as
// the collector does: the startd's machine object decoded from its record,
// then its values copied into the model's machine under that machine's
// write lock.
void updater(std::vector<MvMachine*>* machines) {
  // A few startd records to decode, one machine object each.
  std::vector<datum> records;
  for (int i = 0; i < 16; ++i) {
    MvMachine* m = (*machines)[static_cast<size_t>(i) % machines->size()];
    datum d{};
    {
      MvStream out(d, XDR_ENCODE);
      Element* e = m;
      out.route(e);
      xdrbuf_flush(out);
    }
    records.push_back(d);
  }
  unsigned seed = 12345;
  while (updating) {
    seed = seed * 1103515245u + 12345u;
    datum& d = records[seed % records.size()];
    MvStream in(d, XDR_DECODE);
    Element* e = nullptr;
    if (!Element::route_decode(in, e) || e == nullptr) continue;
    MvMachine* report = static_cast<MvMachine*>(e);
    report->get_ref("bench");
    MvMachine* m = (*machines)[(seed >> 4) % machines->size()];
    MV_WRITE_LOCK(m->machineLock(), "machine lock");
    m->set_load_average(static_cast<double>(seed % 1000) / 100.0);
    m->set_keyboard_idle(static_cast<int>(seed % 5000));
    m->set_startd_state(report->get_startd_state());
    m->set_cpus(report->get_cpus());
    MV_RELEASE_LOCK(m->machineLock(), "machine lock");
    report->rel_ref("bench");
    updates.fetch_add(1, std::memory_order_relaxed);
  }
  for (datum& d : records) free(d.dptr);
}

double updateRate(std::vector<MvMachine*>& machines, double seconds, mvr_resmgr_handle_t* h,
                  mvr_query_handle_t* q) {
  updates = 0;
  updating = true;
  std::thread u(updater, &machines);
  Clock::time_point start = Clock::now();
  Clock::time_point next = start;
  while (msSince(start) < seconds * 1000) {
    if (q != nullptr && Clock::now() >= next) {
      mvr_element_t** objects = nullptr;
      mvr_element_t* err = nullptr;
      mvr_query_get_data(h, q, MVR_QUERY_RESOURCE_MANAGER, nullptr, &objects, &err);
      delete static_cast<MvError*>(err);
      next += std::chrono::seconds(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  updating = false;
  u.join();
  return updates / (msSince(start) / 1000.0);
}

// The model's own cost: every machine encoded into a memory stream, then
// decoded from it, as the daemon and the interface do. Times in ms.
void modelCost(std::vector<MvMachine*>& machines, double* encode_ms, double* decode_ms, long* bytes) {
  datum d{};
  MvStream out(d, XDR_ENCODE);
  Clock::time_point t = Clock::now();
  for (MvMachine* m : machines) {
    Element* e = m;
    out.route(e);
  }
  xdrbuf_flush(out);
  *encode_ms = msSince(t);
  *bytes = d.dsize;
  MvStream in(d, XDR_DECODE);
  t = Clock::now();
  for (size_t i = 0; i < machines.size(); ++i) {
    Element* e = nullptr;
    if (!Element::route_decode(in, e)) break;
    Element::discard(e);
  }
  *decode_ms = msSince(t);
  free(d.dptr);
}

long peakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  bool queries_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "-q") {
      queries_only = true;
    } else {
      sizes.push_back(atoi(argv[i]));
    }
  }
  if (sizes.empty()) sizes = {1000, 10000, 50000};

  MvMachine::register_allocators();
  register_job_allocators();
  register_query_allocators();
  ModelQuerySource source;
  ModelQuerySource::heardFrom = heardAll;
  QuerySource::install(&source);
  QueryDaemon daemon;

  mvr_resmgr_handle handle;
  handle.resmgr_host = ::string("rm");
  handle.resmgr_address = ::string("127.0.0.1");
  handle.resmgr_port = daemon.port;
  handle.user = ::string("bench");
  mvr_query_handle_t* q = nullptr;
  mvr_element_t* err = nullptr;
  mvr_query_set(&handle, &q, MVR_MACHINES_QUERY, 0, nullptr, &err);

  printf("%-32s %9s %12s %10s %10s %12s %10s %8s\n", "operation", "machines", "reply bytes", "daemon ms",
         "e2e ms", "rate /s", "peak KiB", "threads");
  std::vector<bench::Result> results;
  for (int n : sizes) {
    buildModel(n);
    std::vector<MvMachine*> machines;
    UiList<MvMachine> list;
    MvMachine::machine_list(list, "bench");
    for (MvMachine* m = list.delete_first(); m != nullptr; m = list.delete_first()) {
      machines.push_back(m);
    }
    // A warm-up, then kRuns timed queries. Each query starts with no
    // earlier reply held: giving back the previous reply's objects is
    // timed on its own.
    std::vector<double> e2e, in_daemon, freeing;
    int got = 0;
    for (int round = 0; round <= kRuns; ++round) {
      Clock::time_point f = Clock::now();
      mvr_query_set(&handle, &q, MVR_MACHINES_QUERY, 0, nullptr, &err);
      double free_ms = msSince(f);
      mvr_element_t** objects = nullptr;
      Clock::time_point t = Clock::now();
      int rc = mvr_query_get_data(&handle, q, MVR_QUERY_RESOURCE_MANAGER, nullptr, &objects, &err);
      double ms = msSince(t);
      if (rc != MVR_API_OK) {
        fprintf(stderr, "query_bench: query failed (%d)\n", rc);
        return 1;
      }
      got = 0;
      while (objects != nullptr && objects[got] != nullptr) ++got;
      if (round == 0) continue;
      e2e.push_back(ms);
      in_daemon.push_back(daemon.daemon_ms);
      if (round > 1) freeing.push_back(free_ms);
    }
    if (got != n) fprintf(stderr, "query_bench: %d of %d machines answered\n", got, n);
    long bytes = daemon.reply_bytes.load();
    long rss = peakKiB();
    printf("%-32s %9d %12ld %10.1f %10.1f %12s %10ld %8d\n", "machines query, all", n, bytes,
           bench::median(in_daemon), bench::median(e2e), "-", rss, threadCount());
    printf("%-32s %9d %12s %10s %10.1f %12s %10ld %8d\n", "reply given back (interface)", n, "-", "-",
           bench::median(freeing), "-", rss, threadCount());
    std::string tag = ", " + std::to_string(n) + " machines";
    bench::Result size_line;
    size_line.operation = "machines query reply bytes" + tag;
    size_line.size = bytes;
    size_line.peak_rss_kb = rss;
    results.push_back(size_line);
    results.push_back(bench::Result::of("machines query, time in daemon", n, in_daemon, n));
    results.push_back(bench::Result::of("machines query, end to end", n, e2e, n));
    results.push_back(bench::Result::of("machines query, reply given back", n, freeing, n));
    for (size_t i = results.size() - 3; i < results.size(); ++i) results[i].peak_rss_kb = rss;

    double enc = 0, dec = 0;
    long model_bytes = 0;
    modelCost(machines, &enc, &dec, &model_bytes);
    printf("%-32s %9d %12ld %10.1f %10s %12s %10ld %8d\n", "model encode (memory)", n, model_bytes, enc, "-", "-",
           peakKiB(), threadCount());
    printf("%-32s %9d %12ld %10.1f %10s %12s %10ld %8d\n", "model decode + free (memory)", n, model_bytes, dec, "-",
           "-", peakKiB(), threadCount());
    if (queries_only) {
      for (MvMachine* m : machines) m->rel_ref("bench");
      continue;
    }
    // Updates alone and with one query a second, alternating, so that a
    // change in the machine's load touches both alike.
    std::vector<double> idle, busy;
    for (int round = 0; round < kUpdateRounds; ++round) {
      idle.push_back(updateRate(machines, 2.0, nullptr, nullptr));
      busy.push_back(updateRate(machines, 3.0, &handle, q));
    }
    for (int round = 0; round < kUpdateRounds; ++round)
      fprintf(stderr, "query_bench: %d machines, round %d: %.0f updates/s alone, %.0f with queries\n", n, round,
              idle[round], busy[round]);
    double idle_rate = bench::median(idle), busy_rate = bench::median(busy);
    printf("%-32s %9d %12s %10s %10s %12.0f %10ld %8d\n", "startd updates, no query", n, "-", "-", "-", idle_rate,
           peakKiB(), threadCount());
    printf("%-32s %9d %12s %10s %10s %12.0f %10ld %8d\n", "startd updates, 1 query/s", n, "-", "-", "-", busy_rate,
           peakKiB(), threadCount());
    printf("%-32s %9d %11.1f%%\n", "update slowdown", n,
           idle_rate > 0 ? 100.0 * (idle_rate - busy_rate) / idle_rate : 0.0);
    bench::Result ri, rb;
    ri.operation = "startd updates, no query";
    rb.operation = "startd updates, 1 query/s";
    ri.size = rb.size = n;
    ri.rate_per_s = idle_rate;
    rb.rate_per_s = busy_rate;
    ri.peak_rss_kb = rb.peak_rss_kb = peakKiB();
    results.push_back(ri);
    results.push_back(rb);
    for (MvMachine* m : machines) m->rel_ref("bench");
  }
  for (const bench::Result& r : results) r.print();
  mvr_query_free_data(&handle, &q, &err);
  QuerySource::install(nullptr);
  return 0;
}
