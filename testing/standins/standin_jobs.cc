// Stand-in jobs with the whole step model (testing/standins/standin_jobs.h).
#include "testing/standins/standin_jobs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "h/mvr_query_objects.h"
#include "lib/job/job.h"
#include "lib/job/node.h"
#include "lib/job/task.h"
#include "lib/sdo/mv_stream.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "testing/standins/standin_peer.h"

namespace {

// Converts to the library's own string type through a C string, so the text ends at the first NUL.
string S(const std::string& s) { return string(s.c_str()); }

// The states in which a step is shown as placed on machines. standInTask() and standInRichJob()
// both decide by it, so that task instances, assignment and machine usages agree with each other.
bool runningLike(Step::state_code s) {
  return s == Step::STATE_RUNNING || s == Step::STATE_STARTING || s == Step::STATE_PENDING ||
         s == Step::STATE_PREEMPTED;
}

// Builds the same variables for each step except for the owner and the output names: owner "u1"
// with index 2 writes to /home/u1/job2.out and job2.err. Several limits get only their hard or
// only their soft value; the other stays as StepVars sets it up.
StepVars* standInVars(const std::string& owner, int index) {
  StepVars* v = new StepVars();
  std::string home = "/home/" + owner;
  v->flags = STEPVARS_FLAG_RESTART;
  v->iwd = S(home);
  v->in = "/dev/null";
  v->out = S(home + "/job" + std::to_string(index) + ".out");
  v->err = S(home + "/job" + std::to_string(index) + ".err");
  v->shell = "/bin/bash";
  v->notify_user = S(owner);
  v->notification = 1;  // on error
  v->image_size = 2048;
  v->checkpoint = 2;
  v->environment.insert("PATH=/bin");
  v->limit(StepVars::LIMIT_WALL_CLOCK).hard = 3600;
  v->limit(StepVars::LIMIT_WALL_CLOCK).soft = 1800;
  v->limit(StepVars::LIMIT_CPU).hard = 7200;
  // The LL suffix makes these shifts 64-bit: 2 << 30 and 4 << 30 do not fit a 32-bit int.
  v->limit(StepVars::LIMIT_DATA).hard = 1LL << 30;
  v->limit(StepVars::LIMIT_DATA).soft = 512LL << 20;
  v->limit(StepVars::LIMIT_CORE).hard = 0;
  v->limit(StepVars::LIMIT_FILE).soft = 4LL << 30;
  v->limit(StepVars::LIMIT_STACK).hard = 8LL << 20;
  v->limit(StepVars::LIMIT_RSS).hard = 2LL << 30;
  v->limit(StepVars::LIMIT_RSS).soft = 3LL << 30;  // above the hard limit: shown as the hard one
  v->limit(StepVars::LIMIT_NOFILE).hard = 1024;
  return v;
}

Task* standInTask(bool master, const std::string& exe, const StandInStep& st) {
  Task* t = new Task();
  t->parallelType(master ? Task::TASK_MASTER : Task::TASK_OTHER);
  t->taskVars().executable = S(exe);
  t->taskVars().exec_args = master ? "-np 2" : "--size 10";
  // The master task ends here, with neither resource requirements nor task instances.
  if (master) return t;
  t->resourceReqs().add(new MvResourceReq("ConsumableCpus", 1));
  t->resourceReqs().add(new MvResourceReq("ConsumableMemory", 1ULL << 30));
  bool placed = runningLike(st.state);
  // One instance for each machine, or a single one when the step names no machines.
  for (size_t i = 0; i < (st.machines.empty() ? 1 : st.machines.size()); ++i) {
    TaskInstance* ti = new TaskInstance();
    ti->id(static_cast<int>(i));
    ti->stateName(placed ? "Running" : "Idle");
    // The index test matters for a placed step without machines: its one instance has i = 0 but
    // there is no machine 0 to name.
    if (placed && i < st.machines.size()) {
      ti->machineName(S(st.machines[i]));
      // The first machine gets CPUs 0-1 and any further one 2-3. The machine usages in
      // standInRichJob() use the same ranges, so change both together.
      parse_cpu_list(string(i == 0 ? "0-1" : "2-3"), ti->cpuUsage());
    }
    t->taskInstances().add(ti);
  }
  return t;
}

}  // namespace

Job* standInRichJob(const std::string& schedd, int number, const std::string& owner, const std::string& step_class,
                    time_t queued, const std::vector<StandInStep>& steps) {
  // Schedd "s1" and number 12 give job "s1.12", whose steps are "s1.12.0", "s1.12.1" and so on in
  // the order of 'steps'.
  std::string id = schedd + "." + std::to_string(number);
  Job* job = new Job(S(id));
  // This reference is not released here: the job is returned with it held, and giving it back is
  // up to the caller.
  job->get_ref("standInRichJob");
  job->jobManager(S(schedd));
  job->name(S(id));
  job->owner(S(owner));
  job->unixGroup(string("staff"));
  job->submitHost(S(schedd));
  job->queueDate(queued);
  for (size_t i = 0; i < steps.size(); ++i) {
    const StandInStep& st = steps[i];
    Step* s = new Step(S(id + "." + std::to_string(i)));
    s->name(S(std::to_string(i)));
    s->stepClass(S(step_class));
    s->group(string("No_Group"));
    s->account(string("acct1"));
    s->state(st.state);
    s->mode(st.mode);
    s->flags(st.flags);
    s->stepVars(standInVars(owner, static_cast<int>(i)));
    // A step with clusters is marked as scaling across them. Names and states are filled side by
    // side, one "RUNNING" for each machine, so the two lists have equal length.
    if (!st.clusters.empty()) {
      s->stepVars()->flags |= STEPVARS_FLAG_SCALE_ACROSS;
      s->stepVars()->cluster_option = "scale_across";
      for (const auto& cl : st.clusters) {
        Vector<string> names, states;
        for (const std::string& m : cl.second) {
          names.insert(S(m));
          states.insert(string("RUNNING"));
        }
        s->addScaleAcrossCluster(S(cl.first), names, states);
      }
    }
    // Only a placed step has a dispatch time, 60 after it was queued, and a start count; machines
    // are assigned if it names some.
    if (runningLike(st.state)) {
      s->dispatchTime(queued + 60);
      s->startCount(1);
      if (!st.machines.empty()) {
        Vector<string> names;
        for (const std::string& m : st.machines) names.insert(S(m));
        s->addAssignment(names);
      }
    }
    if (st.state == Step::STATE_COMPLETED || st.state == Step::STATE_REMOVED || st.state == Step::STATE_REJECTED) {
      s->completionDate(queued + 7200);
      // Completed steps end with code 0, removed and rejected ones with 1.
      s->completionCode(st.state == Step::STATE_COMPLETED ? 0 : 1);
    }
    // Machines and states are paired by index up to the shorter list, and an empty state is passed
    // over: machines {a, b} with states {"RUNNING"} set a status for a alone.
    for (size_t m = 0; m < st.machines.size() && m < st.machine_states.size(); ++m)
      if (!st.machine_states[m].empty()) s->setMachineStatus(S(st.machines[m]), S(st.machine_states[m]));

    Node* n = new Node();
    n->name(string("n0"));
    n->minInstances(1);
    n->maxInstances(st.mode == Step::MODE_SERIAL ? 1 : 2);
    n->requirements(string("(Arch == \"x86_64\") && (OpSys == \"Linux\")"));
    n->resourceReqs().add(new MvResourceReq("ConsumableCpus", 2));
    // A parallel step has two tasks, the master ahead of the application; other steps have the
    // application alone.
    if (st.mode == Step::MODE_PARALLEL) n->taskList().add(standInTask(true, "/usr/bin/mpirun", st));
    n->taskList().add(standInTask(false, "/home/" + owner + "/bin/app", st));
    if (runningLike(st.state)) {
      for (size_t m = 0; m < st.machines.size(); ++m) {
        NodeMachineUsage* u = new NodeMachineUsage(S(st.machines[m]));
        CpuUsage* cpus = new CpuUsage();
        parse_cpu_list(string(m == 0 ? "0-1" : "2-3"), *cpus);
        u->addCpuUsage(cpus);
        n->machineUsages().add(u);
      }
    }
    s->nodeList().add(n);
    s->resourceReqs().add(new MvResourceReq("LicenseA", 1));
    if (st.mode == Step::MODE_PARALLEL) {
      // Placement, preemption and energy figures of a step that has its
      // machines to itself.
      Step::Settings& set = s->editSettings();
      // 'set' refers to the step's own settings, so these assignments change the step directly.
      set.sharing = Step::NOT_SHARED;
      set.rset_type = 0;  // RSET_MCM_AFFINITY
      set.mcm_memory = MCM_MEMORY_REQUIRED;
      set.mcm_adapter = MCM_ADAPTER_PREFERRED;
      set.mcm_tasks = MCM_TASKS_SPREAD;
      set.task_affinity_kind = TASK_AFFINITY_CORE;
      set.task_affinity_count = 1;
      set.topology_require = "island";
      s->addIslandCount(1);
      s->addIslandCount(2);
      // Names step 6 of this same job. In the list from everyStateClass() that is the preempted
      // step, and the parallel step waiting for it is step 4.
      s->preemptWaitList().insert(S(id + ".6"));
      set.energy_flags = STEP_ENERGY_DATA;
      set.power_policy_tag = "eco";
      set.cpu_frequency = 2400000;
      set.perf_degradation = 5;
      set.energy_saving = 10;
      set.estimated_time = 3725;
      set.estimated_power = 150.0;
      // Network usage and adapter requirement are given to parallel steps only, so a job with both
      // modes shows steps with and without them.
      MvNetworkUsage* nu = new MvNetworkUsage();
      nu->setNetworkId(1);
      nu->setInstances(1);
      nu->setProtocols(string("MPI"));
      nu->setUS(true);
      nu->setNumberOfWindows(2);
      nu->setAdapterMemory(4096);
      nu->immediateSendBuffers(1);
      nu->collectiveGroups(2);
      nu->endPoints(1);
      s->networkUsages().add(nu);
      AdapterReq* a = new AdapterReq();
      a->name(string("sn_all"));
      a->comm(string("MPI"));
      a->instances(1);
      s->adapterReqs().add(a);
    }
    job->stepList().addStep(s);
  }
  return job;
}

// The order is part of the result, because positions become step numbers: standInRichJob() refers
// to the preempted step as ".6", so a new entry belongs at the end. Machines are given just to the
// pending, running and preempted steps, the ones runningLike() treats as placed.
std::vector<StandInStep> everyStateClass(const std::string& a, const std::string& b) {
  std::vector<StandInStep> v;
  auto add = [&](Step::state_code st, Step::step_mode mode, std::vector<std::string> machines,
                 std::vector<std::string> states, int flags) {
    StandInStep s;
    s.state = st;
    s.mode = mode;
    s.machines = machines;
    s.machine_states = states;
    s.flags = flags;
    v.push_back(s);
  };
  add(Step::STATE_IDLE, Step::MODE_SERIAL, {}, {}, 0);
  // This step is held by its flag while its state stays idle; the system-held one below has the
  // hold state as well.
  add(Step::STATE_IDLE, Step::MODE_SERIAL, {}, {}, Step::FLAG_USER_HOLD);
  add(Step::STATE_PENDING, Step::MODE_SERIAL, {a}, {"PENDING"}, 0);
  add(Step::STATE_RUNNING, Step::MODE_SERIAL, {a}, {"RUNNING"}, 0);
  // The one parallel step, and the one on two machines, which are in different states.
  add(Step::STATE_RUNNING, Step::MODE_PARALLEL, {a, b}, {"RUNNING", "STARTING"}, 0);
  add(Step::STATE_HOLD, Step::MODE_SERIAL, {}, {}, Step::FLAG_SYSTEM_HOLD);
  add(Step::STATE_PREEMPTED, Step::MODE_SERIAL, {b}, {"PREEMPTED"}, 0);
  add(Step::STATE_COMPLETED, Step::MODE_SERIAL, {}, {}, 0);
  add(Step::STATE_REMOVED, Step::MODE_SERIAL, {}, {}, 0);
  add(Step::STATE_REJECTED, Step::MODE_SERIAL, {}, {}, 0);
  return v;
}

// ------------------------------------------------------------ startd

StandInStartd::StandInStartd(const std::string& address, int port, int base) : base_(base) {
  int fd = listenOn(address, port, &port_);
  if (fd < 0) return;
  if (pipe(wake_) != 0) {
    close(fd);
    return;
  }
  // Set once both the listener and the pipe exist, and before the thread starts, because run()
  // reads fd_ and wake_ at once.
  fd_ = fd;
  thread_ = std::thread([this] { run(); });
}

StandInStartd::~StandInStartd() { stopListener(thread_, fd_, wake_); }

int StandInStartd::answered() const {
  std::lock_guard<std::mutex> hold(mu_);
  return answered_;
}

void StandInStartd::run() {
  serveConnections(fd_, wake_[0], 10, [this](int c) { serve(c); });
}

void StandInStartd::serve(int c) {
  MvStream s(c, NetRecordStream::SocketStream);
  s.decode();
  RouteFlag_t word = 0;
  // The request's kind is not examined: any readable header gets the same answer. The rest of its
  // record is skipped before the stream turns to writing.
  if (!fwork::readHeader(s, &word) || !s.skiprecord()) return;
  WlmStat* w = new WlmStat();
  w->get_ref("StandInStartd");
  // Each figure is a different offset from base_, so a mixed-up field is noticeable: base 100
  // gives 101 for the CPU snapshot up to 107 for large pages.
  w->cpu_snapshot = base_ + 1;
  w->cpu_total = base_ + 2;
  w->real_mem_snapshot = base_ + 3;
  w->real_mem_high_water = base_ + 4;
  w->virt_mem_snapshot = base_ + 5;
  w->virt_mem_high_water = base_ + 6;
  w->large_page_snapshot = base_ + 7;
  s.encode();
  Element* e = w;
  Element* end = Element::allocate_int(0);  // the end of the reply
  bool ok = s.route(e) && s.route(end) && s.endofrecord(TRUE);
  // Both objects are released before 'ok' is looked at, so a failed send does not leak them.
  end->deallocate();
  w->rel_ref("StandInStartd");
  if (!ok) return;
  // Counted only after the whole reply was sent, so a client may hold its answer a moment before
  // answered() rises.
  std::lock_guard<std::mutex> hold(mu_);
  ++answered_;
}
