// The power management over a large cluster, in one process with an
// instant stand-in of the power program: a schedd's suspend (258) of
// 10,000 nodes (admission up to the first 259, the whole request), and a
// reconfiguration of 10,000 nodes under 50 policies that moves half of
// them (powerReconfig). The longest hold of a traced lock (machine locks,
// the machine table, the step registry) during the 258 is timed as well.
// Prints a table and RESULT lines.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_result.h"
#include "lib/config/mv_machine.h"
#include "lib/fwork/route_flag.h"
#include "lib/thread/sync_event.h"
#include "resmgr/power_manager.h"

namespace {

typedef std::chrono::steady_clock Clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Answers every run at once with one line per node.
class InstantRunner : public PowerCommandRunner {
 public:
  int run(const std::vector<std::string>& argv, bool, int, std::string& output) override {
    if (argv.size() == 2) {
      output = "rpower 2.8.1\n";
      return 0;
    }
    output.clear();
    const std::string& list = argv[1];
    size_t b = 0;
    for (;;) {
      size_t e = list.find(',', b);
      output += list.substr(b, e == std::string::npos ? std::string::npos : e - b) + ": " + argv[2] + "\n";
      if (e == std::string::npos) break;
      b = e + 1;
    }
    return 0;
  }
};

class BenchHost : public PowerHost {
 public:
  time_t now() override { return 1767571200; }
  void sleepSeconds(int) override {}
  int hasRunningJob(MvMachine*) override { return 0; }
  bool busyMachines(std::set<std::string>* out) override {
    // A registry of 100,000 steps on 10,000 machines, every tenth machine
    // busy. As in the daemon, the steps are listed under the registry's
    // lock and read after it is released.
    std::vector<const Step*> listed;
    {
      MV_READ_GUARD(registry_lock, "global_steppath");
      for (const Step& s : steps) listed.push_back(&s);
    }
    for (const Step* s : listed)
      if (s->running) out->insert(s->machine);
    return true;
  }
  void reportStates(const std::vector<std::string>&, const std::vector<int>&) override {
    if (first_report == Clock::time_point()) first_report = Clock::now();
  }
  std::vector<Group> machineGroups() override { return groups; }
  std::string policyOf(const std::string& n) override {
    auto it = policy.find(n);
    return it == policy.end() ? "off" : it->second;
  }
  Managers managers() override {
    Managers m;
    m.primary_cm = m.primary_resd = "rm1";
    return m;
  }
  void setNeedUpdate() override {}
  static std::string name(int i) { return "node" + std::to_string(i) + ".cluster.example.org"; }

  struct Step {
    std::string machine;
    bool running;
  };
  BenchHost() : registry_lock(1, 0, SEM_DEFAULT) {
    for (int i = 0; i < 100000; ++i) steps.push_back(Step{name(i % 10000), i % 10000 % 10 == 0});
  }

  Clock::time_point first_report;
  Semaphore registry_lock;
  std::vector<Step> steps;
  std::vector<Group> groups;
  std::map<std::string, std::string> policy;
};

}  // namespace

int main() {
  const int kNodes = 10000, kPolicies = 50, kRuns = 5;
  std::vector<std::string> names;
  for (int i = 0; i < kNodes; ++i) {
    names.push_back(BenchHost::name(i));
    MvMachine* m = MvMachine::get_machine(names.back().c_str(), "", "bench");
    m->set_startd_runs_here(1);
    m->set_startd_state(string("Idle"));
    m->rel_ref("bench");
  }
  std::vector<double> admit_ms, total_ms, reconfig_ms, hold_ms;
  std::string held_longest;
  for (int run = 0; run < kRuns; ++run) {
    BenchHost host;
    InstantRunner runner;
    ResMgrPowerManagement pm;
    pm._s3_support = true;
    PowerSettings s;
    s.control.program = "/opt/p/rpower";
    PowerManager mgr(&host, &runner, &pm, s);
    mgr.setSynchronous(true);
    for (const std::string& n : names) {
      MvMachine* m = MvMachine::find_machine(n.c_str(), "bench");
      m->PowerFlags(PowerWorking);
      m->rel_ref("bench");
    }
    lock_hold_timing(true);
    Clock::time_point t0 = Clock::now();
    mgr.changePowerModeCore(MV_XactSchedd, POWER_SUSPEND, names);
    total_ms.push_back(msSince(t0));
    lock_hold_timing(false);
    hold_ms.push_back(static_cast<double>(lock_hold_longest(&held_longest)) / 1e6);
    admit_ms.push_back(std::chrono::duration<double, std::milli>(host.first_report - t0).count());

    // 50 policies over the nodes in 100 groups; then half the nodes move.
    PowerHost::Group g;
    for (int i = 0; i < kNodes; ++i) {
      host.policy[names[i]] = std::to_string(i % kPolicies) + " 22 * * * 60";
      g.members.push_back(names[i]);
      if (g.members.size() == 100) {
        g.name = "g" + std::to_string(host.groups.size());
        host.groups.push_back(g);
        g.members.clear();
      }
    }
    mgr.loopMachineGroups();
    for (int i = 0; i < kNodes; i += 2) host.policy[names[i]] = std::to_string((i + 7) % kPolicies) + " 22 * * * 60";
    t0 = Clock::now();
    mgr.powerReconfig();
    reconfig_ms.push_back(msSince(t0));
  }
  printf("%-40s %8s %12s %12s\n", "operation", "nodes", "median ms", "spread ms");
  printf("%-40s %8d %12.1f %12.1f\n", "258 suspend: admission to first 259", kNodes, bench::median(admit_ms),
         bench::spread(admit_ms));
  printf("%-40s %8d %12.1f %12.1f\n", "258 suspend: whole request", kNodes, bench::median(total_ms),
         bench::spread(total_ms));
  printf("%-40s %8d %12.3f %12.3f   (%s)\n", "258 suspend: longest lock hold", kNodes, bench::median(hold_ms),
         bench::spread(hold_ms), held_longest.c_str());
  printf("%-40s %8d %12.1f %12.1f\n", "powerReconfig, 50 policies", kNodes, bench::median(reconfig_ms),
         bench::spread(reconfig_ms));
  bench::Result::of("power_258_admission", kNodes, admit_ms, kNodes).print();
  bench::Result::of("power_258_suspend", kNodes, total_ms, kNodes).print();
  bench::Result::of("power_258_longest_lock_hold", kNodes, hold_ms, kNodes).print();
  bench::Result::of("power_reconfig_50_policies", kNodes, reconfig_ms, kNodes).print();
  MvMachine::clear_machines();
  return 0;
}
