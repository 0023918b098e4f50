// The machine record's encoding and decoding in one process, without a
// daemon or a socket: N machines filled as a simulated cluster's are (the
// configuration's items and a startd's report, each with its group
// instance) are written as a machines reply is (one element each), and read
// back as the status command reads it (every item, and only the items of
// its short listing, each into a new machine or all into one); one startd
// report is read into a machine of the table as the resource manager
// applies it; and a machine update event (one machine) is written as the
// resource manager raises it and read as a registered scheduler reads it.
// Each figure is the median of R runs, in microseconds a machine (an
// event).
//
// Usage: machine_codec_bench [--runs R] [--only TEXT] [machines...]
//   (default 7 runs, 10000 machines; --only: the other figures run once)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_result.h"
#include "lib/config/mv_machine.h"
#include "lib/config/mv_machine_group.h"
#include "lib/config/mv_machine_router.h"
#include "lib/job/rm_event.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The items the short machine listing keeps (as its query installs them).
const int kListingItems[] = {MV_VarConfigName,     MV_VarStartdState,     MV_VarStartdRunning, MV_VarLoadAverage,
                             MV_VarArchitecture,   MV_VarOpSys,           MV_VarKeyboardIdle,  MV_VarFreeRealMemory,
                             MV_VarTotalRealMemory, MV_VarMachinePowerFlags, MV_VarScheddRunsHere,
                             MV_VarStartdRunsHere, MV_VarScheddState};

// Kept by item number, as the query interface keeps them.
struct KeepListing : MvMachine::DecodeFilter {
  KeepListing() {
    for (int k : kListingItems) {
      if (static_cast<size_t>(k) >= verdicts.size()) verdicts.resize(k + 1, false);
      verdicts[k] = true;
    }
    table = &verdicts;
  }
  bool keeps(int spec) const override {
    return spec >= 0 && static_cast<size_t>(spec) < verdicts.size() && verdicts[spec];
  }
  std::vector<bool> verdicts;
};

MvMachine* makeMachine(int i) {
  char name[32], address[32];
  snprintf(name, sizeof name, "node%05d", i);
  snprintf(address, sizeof address, "127.20.%d.%d", i / 250, i % 250 + 1);
  MvMachine* m = new MvMachine(string(name), string(address));
  m->get_ref("bench");
  m->set_region(string("region1"));
  m->set_startd_runs_here(1);
  m->set_schedd_runs_here(i % 20 == 0 ? 1 : 0);
  m->set_startd_state(string(i % 7 == 0 ? "Busy" : "Idle"));
  m->set_startd_running(i % 7 == 0 ? 2 : 0);
  m->set_cpus(16);
  m->set_total_real_memory(65536);
  m->set_real_memory(65536);
  m->set_free_real_memory(30000 + i % 1000);
  m->set_load_average(0.25 * (i % 9));
  m->set_architecture(string("x86_64"));
  m->set_opsys(string("Linux"));
  m->set_time_stamp(1766800000 + i);
  MvMachineGroupInstance* inst = new MvMachineGroupInstance();
  inst->get_ref("bench");
  inst->name = string("group1");
  inst->set_group_name(string("group1"));
  inst->set_region(string("region1"));
  m->assign_machine_group(inst);
  inst->rel_ref("bench");
  return m;
}

// Only the figures whose operation holds this text (--only), for a profile.
const char* only = nullptr;

// Runs 'body' 'runs' times (once when --only leaves it out); the median in
// microseconds per 'per'.
template <class F>
bench::Result timed(const char* op, long size, int runs, double per, F body) {
  std::vector<double> ms;
  if (only != nullptr && strstr(op, only) == nullptr) runs = 1;
  for (int r = 0; r < runs; ++r) {
    Clock::time_point t = Clock::now();
    body();
    ms.push_back(msSince(t));
  }
  bench::Result res = bench::Result::of(op, size, ms, per);
  printf("%-44s %8ld %10.3f us each\n", op, size, res.median_ms * 1000.0 / per);
  return res;
}

bool oneSize(int n, int runs) {
  std::vector<MvMachine*> machines;
  for (int i = 0; i < n; ++i) machines.push_back(makeMachine(i));
  std::vector<bench::Result> results;

  // The machines reply.
  datum reply{};
  auto encodeReply = [&]() {
    free(reply.dptr);
    reply = datum{};
    MvStream w(reply, XDR_ENCODE);
    w.encode();
    for (MvMachine* m : machines) {
      Element* e = m;
      if (!w.route(e)) return false;
    }
    return xdrbuf_flush(w) == 1;
  };
  if (!encodeReply()) return false;
  results.push_back(timed("machine encode (reply)", n, runs, n, encodeReply));
  bool failed = false;
  // Reads one record as a peer would and lets it go; false when it fails.
  auto decodeOne = [&](MvStream& s) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) return false;
    static_cast<Context*>(e)->get_ref("bench");
    static_cast<Context*>(e)->rel_ref("bench");
    return true;
  };
  auto decodeReply = [&]() {
    MvStream s(reply, XDR_DECODE);
    s.decode();
    for (int i = 0; i < n; ++i) {
      if (!decodeOne(s)) {
        failed = true;
        return;
      }
    }
  };
  results.push_back(timed("machine decode (reply, every item)", n, runs, n, decodeReply));
  KeepListing keep;
  MvMachine::decode_filter = &keep;
  results.push_back(timed("machine decode (reply, listing items)", n, runs, n, decodeReply));
  // As the status command reads its listing's machines: one after the
  // other into one machine.
  {
    MvMachine* one = MvMachine::_allocFcn(string(), string());
    one->get_ref("bench");
    results.push_back(timed("machine decode (reply, listing items, one machine)", n, runs, n, [&]() {
      MvStream s(reply, XDR_DECODE);
      s.decode();
      MvMachine::RecordReader reader;
      for (int i = 0; i < n; ++i) {
        int kind = 0;
        if (!s.route(kind) || kind != MV_MachineType || !reader.read(s, *one)) {
          failed = true;
          return;
        }
      }
    }));
    one->rel_ref("bench");
  }
  MvMachine::decode_filter = nullptr;

  // One startd report (the instance, then the machine) read into a machine
  // that has it already, as the resource manager applies a report.
  datum report{};
  {
    MvStream w(report, XDR_ENCODE);
    w.encode();
    Element* inst = machines[0]->get_machine_group_instance();
    Element* e = machines[1];
    if (!w.route(inst) || !w.route(e) || xdrbuf_flush(w) != 1) return false;
  }
  MvMachine* target = makeMachine(1);
  results.push_back(timed("startd report applied to its machine", n, runs, n, [&]() {
    for (int i = 0; i < n; ++i) {
      MvStream s(report, XDR_DECODE);
      s.decode();
      // The resource manager reads the instance into a scratch instance
      // of its thread.
      static MvMachineGroupInstance scratch;
      MvMachineGroupInstance::resetSettings(scratch, target->get_machine_group_instance());
      Element& ie = scratch;
      if (!s.route(ie)) failed = true;
      Element& me = *target;
      if (!s.route(me)) failed = true;
    }
  }));

  // A machine update event, written and read.
  MachineUpdateRmEvent* ev = new MachineUpdateRmEvent();
  ev->get_ref("bench");
  ev->machineRouter().addHost(machines[2]);
  datum event{};
  auto encodeEvent = [&]() {
    free(event.dptr);
    event = datum{};
    MvStream w(event, XDR_ENCODE);
    w.encode();
    Element* e = ev;
    return w.route(e) && xdrbuf_flush(w) == 1;
  };
  results.push_back(timed("machine update event encode", n, runs, n, [&]() {
    for (int i = 0; i < n; ++i)
      if (!encodeEvent()) failed = true;
  }));
  results.push_back(timed("machine update event decode", n, runs, n, [&]() {
    for (int i = 0; i < n; ++i) {
      MvStream s(event, XDR_DECODE);
      s.decode();
      if (!decodeOne(s)) {
        failed = true;
        return;
      }
    }
  }));
  ev->rel_ref("bench");
  target->rel_ref("bench");
  for (MvMachine* m : machines) m->rel_ref("bench");
  free(reply.dptr);
  free(report.dptr);
  free(event.dptr);
  if (failed) {
    fprintf(stderr, "machine_codec_bench: a record did not decode\n");
    return false;
  }
  for (const bench::Result& r : results) r.print();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else {
      sizes.push_back(atoi(argv[i]));
    }
  }
  if (sizes.empty()) sizes.push_back(10000);
  MvMachine::register_allocators();
  register_rm_event_allocators();
  for (int n : sizes)
    if (n <= 0 || !oneSize(n, runs)) return 1;
  return 0;
}
