// The resource manager's power management (see power_manager.h).
#include "resmgr/power_manager.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "lib/config/mv_machine.h"
#include "lib/fwork/route_flag.h"
#include "lib/config/mv_cluster.h"
#include "lib/util/dprintf.h"
#include "resmgr/energy_tags.h"

namespace {

const char kLabel[] = "PowerManager";

// A machine by name with a reference, released when the holder goes.
class MachineRef {
 public:
  // The lookup may find nothing; the holder then keeps null and callers test get() before use.
  // Where a lock is taken as well, this object is declared first, so the lock is released before
  // the reference is given back.
  explicit MachineRef(const std::string& name) : m_(MvMachine::find_machine(name.c_str(), kLabel)) {}
  ~MachineRef() {
    if (m_ != nullptr) m_->rel_ref(kLabel);
  }
  MachineRef(const MachineRef&) = delete;
  MachineRef& operator=(const MachineRef&) = delete;
  MvMachine* get() const { return m_; }

 private:
  MvMachine* m_;
};

// The machine's lock taken for write while the holder lives.
class MachineWriteLock {
 public:
  // The lock name is kept as a member so that the text passed to the release macro still exists in
  // the destructor.
  explicit MachineWriteLock(MvMachine* m) : m_(m), name_(m->lockName()) { MV_WRITE_LOCK(m_->machineLock(), name_.c_str()); }
  ~MachineWriteLock() { MV_RELEASE_LOCK(m_->machineLock(), name_.c_str()); }
  MachineWriteLock(const MachineWriteLock&) = delete;
  MachineWriteLock& operator=(const MachineWriteLock&) = delete;

 private:
  MvMachine* m_;
  string name_;
};

// Without a dot find gives npos and the whole name is returned: "n1.example.org" and "n1" both
// give "n1".
std::string shortOf(const std::string& n) { return n.substr(0, n.find('.')); }

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Unset, empty and partly numeric values such as "5m" all count as absent and give 0. A plain "0"
// is present, so range checks are left to the caller.
int envInt(const char* name, bool* present) {
  const char* v = getenv(name);
  *present = false;
  if (v == nullptr || *v == '\0') return 0;
  char* end = nullptr;
  long n = strtol(v, &end, 10);
  if (*end != '\0') return 0;
  *present = true;
  return static_cast<int>(n);
}

std::string ctimeText(time_t t) {
  // ctime_r needs 26 bytes, and its text ends in a newline. That is why the log formats that print
  // it last have no newline of their own.
  char b[32] = "";
  ctime_r(&t, b);
  return b;
}

// Which policy holds each node: one walk of the list instead of a search of
// every policy per node.
std::map<std::string, PolicyRef> policyIndex(PowerPolicyManagerList& list) {
  // The index is a picture of one moment: each policy is locked just while its nodes are copied,
  // so a node may change policy afterwards.
  std::map<std::string, PolicyRef> index;
  for (const PolicyRef& p : list.snapshot()) {
    std::shared_lock<std::shared_mutex> g(p->lock());
    for (const std::string& n : p->nodes()) index.emplace(n, p);  // the first policy in list order wins
  }
  return index;
}

}  // namespace

// The three wait values are overwritten even when their variables are unset; the rest of the
// settings pass through. SUSPEND_WAIT and POWERINIT are in minutes, POWER_LAST_CHECK in seconds.
// SUSPEND_WAIT=5 gives 300 s, while 11 or "abc" falls back to 60 s.
PowerSettings PowerSettings::fromEnvironment(PowerSettings s) {
  bool present = false;
  int v = envInt("SUSPEND_WAIT", &present);
  s.suspend_wait_seconds = present && v >= 1 && v <= 10 ? v * 60 : 60;
  v = envInt("POWERINIT", &present);
  s.init_delay_seconds = present && v > 0 ? v * 60 : 0;
  v = envInt("POWER_LAST_CHECK", &present);
  s.last_check_seconds = present && v >= 1 && v <= 3600 ? v : 600;
  return s;
}

// The queue gets the host's clock, the same one that process() and init_power_management() use to
// work out due times. Its second callback runs process() on this object.
PowerManager::PowerManager(PowerHost* host, PowerCommandRunner* runner, ResMgrPowerManagement* pm,
                           const PowerSettings& s)
    : policy_queue([host] { return host->now(); }, [this](const PowerPolicyObject& e) { process(e); }),
      host_(host),
      pm_(pm),
      control_(runner, s.control),
      settings_(s) {}

// The order matters. Stopping the queue first ends the calls to process(), which would start more
// workers. The timer thread is then woken and joined without threads_lock_, because it must retake
// that lock to return from its wait. Last comes the wait for the detached workers, which still use
// this object.
PowerManager::~PowerManager() {
  policy_queue.stop();
  {
    std::unique_lock<std::mutex> g(threads_lock_);
    stopping_ = true;
    threads_cv_.notify_all();
  }
  if (check_thread_.joinable()) check_thread_.join();
  std::unique_lock<std::mutex> g(threads_lock_);
  threads_cv_.wait(g, [this] { return active_threads_ == 0; });
}

// The settings and the control object's copy change under one lock, so two concurrent calls cannot
// leave them from different configurations.
void PowerManager::configure(const PowerSettings& s) {
  std::lock_guard<std::mutex> g(settings_lock_);
  settings_ = s;
  control_.set(s.control);
}

PowerSettings PowerManager::settings() const {
  std::lock_guard<std::mutex> g(settings_lock_);
  return settings_;
}

// Runs fn on a detached worker, or within the call when synchronous_ is set. In that case fn takes
// its locks on the caller's thread, so a caller must hold none that fn needs.
void PowerManager::startThread(std::function<void()> fn) {
  if (synchronous_) {
    fn();
    return;
  }
  {
    std::lock_guard<std::mutex> g(threads_lock_);
    // Counted before the thread exists; otherwise the destructor could see zero and finish while a
    // worker is about to start.
    ++active_threads_;
  }
  std::thread([this, fn] {
    fn();
    std::lock_guard<std::mutex> g(threads_lock_);
    --active_threads_;
    // Notified with the lock still held, so the destructor cannot wake up and destroy the
    // condition variable during this call.
    threads_cv_.notify_all();
  }).detach();
}

// ---------------------------------------------------------------------------
// Which nodes may be suspended.

int PowerManager::check_rpower() {
  // A copy: settings() hands out a snapshot that ends with the statement.
  const std::string path = settings().control.program;
  int ok = control_.check_rpower();
#ifdef MORV_POWER_TEST_OVERRIDE
  if (!ok && settings().version_check_override) {
    dprintfx(D_ALWAYS, "%s: the version check of %s is overridden by the configuration (test build).\n",
             __PRETTY_FUNCTION__, path.c_str());
    ok = 1;
  }
#endif
  if (!ok) dprintfx(D_DAEMON, "%s: %s is missing, older than 2.7.1 or failing.\n", __PRETTY_FUNCTION__, path.c_str());
  return ok;
}

int PowerManager::check_ktopod() {
  // The leading :: selects the free function; without it the method would call itself without end.
  int running = ::check_ktopod();
#ifdef MORV_POWER_TEST_OVERRIDE
  if (!running && settings().version_check_override) running = 1;
#endif
  return running;
}

// A node qualifies if it runs a startd, no schedd, and none of the manager roles. The
// configuration is asked first, and the machine object is consulted just where the configuration
// has no answer.
bool PowerManager::S3Capable(const string& name_in, MvMachine* machine) {
  if (!s3()) {
    dprintfx(D_DAEMON, "%s: S3 function is disabled\n", __PRETTY_FUNCTION__);
    return false;
  }
  std::string name = name_in.c_str();
  bool startd = false, schedd = false;
  if (host_->configuredDaemons(name, &startd, &schedd)) {
    if (!startd || schedd) {
      dprintfx(D_DAEMON, "%s: %s runs no startd or runs a schedd, disable S3\n", __PRETTY_FUNCTION__, name.c_str());
      return false;
    }
  } else {
    // A machine passed in is used under the caller's reference; otherwise the lookup takes one
    // that lasts for this block.
    MachineRef ref(machine == nullptr ? name : std::string());
    MvMachine* m = machine != nullptr ? machine : ref.get();
    // An unknown machine is not refused here. It still has to pass the manager checks below.
    if (m != nullptr && (!m->get_startd_runs_here() || m->get_schedd_runs_here())) {
      dprintfx(D_DAEMON, "%s: %s runs no startd or runs a schedd, disable S3\n", __PRETTY_FUNCTION__, name.c_str());
      return false;
    }
  }
  PowerHost::Managers mg = host_->managers();
  if (name == mg.primary_cm || name == mg.primary_resd) {
    dprintfx(D_DAEMON, "%s: %s is the central manager or the resource manager, disable S3\n", __PRETTY_FUNCTION__,
             name.c_str());
    return false;
  }
  if (contains(mg.cms, name)) {
    dprintfx(D_DAEMON, "%s: %s is alternate CM, disable S3\n", __PRETTY_FUNCTION__, name.c_str());
    return false;
  }
  if (contains(mg.resds, name)) {
    dprintfx(D_DAEMON, "%s: %s is alternate resmgr, disable S3\n", __PRETTY_FUNCTION__, name.c_str());
    return false;
  }
  // Region managers may be listed by short name: an entry "n5" also rules out n5.example.org. The
  // other manager lists are compared by the name as given.
  std::string sname = shortOf(name);
  for (const std::string& r : mg.regmgrs) {
    if (r == name || r == sname) {
      dprintfx(D_DAEMON, "%s: %s is regmgr, disable S3\n", __PRETTY_FUNCTION__, name.c_str());
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// States of machines.

std::unique_ptr<std::set<std::string>> PowerManager::busySnapshot() {
  // Null and an empty set differ: empty means no machine is busy, null means the host could not
  // tell, and admit() then asks for each machine by itself.
  std::unique_ptr<std::set<std::string>> busy(new std::set<std::string>());
  if (!host_->busyMachines(busy.get())) busy.reset();
  return busy;
}

// Checks a node and claims it under one write lock, so two requests cannot both pass the check on
// the same old state. On a refusal the machine is left as it was. The caller must hold a reference
// to m and must not hold its lock.
int PowerManager::admit(MvMachine* m, int op, bool check_jobs, Admitted& a, int* state_out,
                        const std::set<std::string>* busy) {
  MachineWriteLock lock(m);
  int jobs = 0;
  if (check_jobs) jobs = busy != nullptr ? static_cast<int>(busy->count(m->getName().c_str())) : host_->hasRunningJob(m);
  int s = m->powerStateLocked();
  // Set before any refusal, because changePowerModeCore() sorts refused nodes by their state.
  if (state_out != nullptr) *state_out = s;
  dprintfx(D_DAEMON, "%s: job count = %d\n", __PRETTY_FUNCTION__, jobs);
  int code;
  // Jobs block a suspend alone, and that reason comes first. A node recorded as working whose
  // startd is down gets 9 for either operation; the rest is left to the table of states.
  if (jobs && op == POWER_SUSPEND) {
    code = 1;
  } else if (m->get_startd_state() == "Down" && s == PowerWorking) {
    code = 9;
  } else {
    dprintfx(D_DAEMON, "%s: %s is in %d state\n", __PRETTY_FUNCTION__, m->getName().c_str(), s);
    code = checkNodeState(op, s);
  }
  if (code != 0) return code;
  // Names and old states grow in step; restore() relies on equal indexes to put each state back.
  a.names.push_back(m->getName().c_str());
  a.old_states.push_back(s);
  m->PendingState(true);
  // The transitional state is set before the program runs, so others can see that a change is
  // under way. change() or restore() has to end it.
  m->PowerFlags(op == POWER_SUSPEND ? PowerStateW2S : PowerStateS2W);
  return 0;
}

// Undoes admit() for those admitted nodes that are also in which. A machine that has gone since is
// skipped, and telling the host is left to the caller.
void PowerManager::restore(const Admitted& a, const std::vector<std::string>& which) {
  for (size_t i = 0; i < a.names.size(); ++i) {
    if (!contains(which, a.names[i])) continue;
    MachineRef ref(a.names[i]);
    if (ref.get() == nullptr) continue;
    MachineWriteLock lock(ref.get());
    ref.get()->PendingState(false);
    ref.get()->PowerFlags(static_cast<PowerStates>(a.old_states[i]));
  }
}

void PowerManager::chg_power_state(const std::vector<std::string>& nodes, PowerStates state) {
  for (const std::string& n : nodes) {
    MachineRef ref(n);
    if (ref.get() == nullptr) continue;
    MachineWriteLock lock(ref.get());
    // Pending follows from the state: the two transitional states set it and any other state
    // clears it, so the two fields cannot disagree.
    ref.get()->PendingState(state == PowerStateW2S || state == PowerStateS2W);
    ref.get()->PowerFlags(state);
  }
}

// Polls until all nodes are back or the time is used up. On return nodes has lost the ones still
// missing, which are the result. The change it looks for is made by nodeWorkingAgain() on another
// thread, so no machine lock may be held by the caller.
std::vector<std::string> PowerManager::chk_wakeup_timeout(std::vector<std::string>& nodes) {
  PowerSettings s = settings();
  std::vector<std::string> missing;
  int budget = s.wake_wait_seconds;
  const size_t n = nodes.size();
  for (;;) {
    // Rebuilt in each round, so what counts is the last look.
    missing.clear();
    budget -= s.wake_poll_seconds;
    dprintfx(D_DAEMON, "[EA]: check if the nodes were waken up after rpower succeeded every %ds\n",
             s.wake_poll_seconds);
    // An empty list ends at once without a sleep.
    if (n < 1) break;
    size_t back = 0;
    for (const std::string& name : nodes) {
      MachineRef ref(name);
      if (ref.get() == nullptr) continue;  // neither back nor missing
      if (ref.get()->PowerFlags() == PowerWorking) {
        ++back;
      } else {
        missing.push_back(name);
      }
    }
    if (back >= n) break;
    host_->sleepSeconds(s.wake_poll_seconds);
    // With a wait of 30 s and a poll of 10 s the budget runs 20, 10, 0, -10, so the nodes are
    // looked at after 0, 10, 20 and 30 s.
    if (budget <= -s.wake_poll_seconds) break;
  }
  for (const std::string& m : missing) {
    dprintfx(D_ALWAYS, "[EA]: node %s was not recovered after %ds.\n", m.c_str(), s.wake_wait_seconds);
    // Missing nodes are removed from the caller's list, which is why the loop above worked with
    // the size taken at the start.
    nodes.erase(std::remove(nodes.begin(), nodes.end(), m), nodes.end());
  }
  if (missing.empty()) dprintfx(D_DAEMON, "[EA]: All node were recovered.\n");
  return missing;
}

// Carries out an operation on nodes that admit() has already claimed. The host first hears the
// pending state, then the program runs, then each node ends as done, failed or restored, both in
// its machine object and in a second report. No machine lock is held while the program runs.
PowerManager::Changed PowerManager::change(int op, const Admitted& a, PowerStates final_suspend, bool wait_for_wake) {
  Changed c;
  const int pending = op == POWER_SUSPEND ? PowerStateW2S : PowerStateS2W;
  dprintfx(D_DAEMON, "%s: Update CM with the nodes' latest power state pending(%d).\n", __PRETTY_FUNCTION__, op);
  host_->reportStates(a.names, std::vector<int>(a.names.size(), pending));
  PowerChangeOutcome o = control_.ChangePowerState(op, a.names);
  // Nodes the program left out of every run (names it cannot take) count
  // as failed runs: they go back.
  std::set<std::string> seen(o.done.begin(), o.done.end());
  seen.insert(o.restored.begin(), o.restored.end());
  for (const auto& f : o.failed) seen.insert(f.first);
  for (const std::string& n : a.names)
    if (!seen.count(n)) o.restored.push_back(n);
  c.run_output = o.run_output;
  c.restored = o.restored;
  c.failed = o.failed;
  std::vector<std::string> fn;
  for (const auto& f : o.failed) {
    dprintfx(D_ALWAYS, "%s: %s can't change power state due to %s\n", __PRETTY_FUNCTION__, f.first.c_str(),
             f.second.c_str());
    fn.push_back(f.first);
  }
  // A node that the program itself reported as failed goes to PowerError, unlike one from a run
  // that named no node, which goes back to its old state.
  chg_power_state(fn, PowerError);
  if (!o.restored.empty()) {
    dprintfx(D_ALWAYS, "[EA]: Failed to call rpower: %s.\n", o.run_output.c_str());
    restore(a, o.restored);
    // reportStates() takes two parallel lists, so the old states are collected in the order of
    // o.restored and not in that of a.
    std::vector<int> old;
    for (const std::string& n : o.restored) {
      for (size_t i = 0; i < a.names.size(); ++i)
        if (a.names[i] == n) old.push_back(a.old_states[i]);
    }
    dprintfx(D_DAEMON, "%s: Update CM with the nodes' previous state as calling rpower failed.\n",
             __PRETTY_FUNCTION__);
    host_->reportStates(o.restored, old);
  }
  // A suspend is final once the program reports it; there is nothing to wait for.
  if (op == POWER_SUSPEND) {
    chg_power_state(o.done, final_suspend);
    c.done = o.done;
    std::vector<std::string> names;
    std::vector<int> states;
    for (const std::string& n : a.names) {
      // Restored nodes were reported above with their old state. Reporting them again here would
      // overwrite it at the host.
      if (contains(o.restored, n)) continue;
      names.push_back(n);
      states.push_back(o.failed.count(n) ? PowerError : final_suspend);
    }
    if (!names.empty()) {
      dprintfx(D_DAEMON, "%s: Update CM with the nodes' latest power states suspend/error.\n", __PRETTY_FUNCTION__);
      host_->reportStates(names, states);
    }
    return c;
  }
  c.done = o.done;
  // Without the wait the nodes stay in PowerStateS2W. changePowerModeCore() passes false because
  // it waits by itself, together with nodes that other requests are waking.
  if (wait_for_wake) {
    std::vector<std::string> nr = chk_wakeup_timeout(c.done);
    chg_power_state(nr, PowerError);
    // Nodes that never came back join the ones the program failed, so one report covers both. For
    // a suspend the errors were already sent before the return above.
    for (const std::string& n : nr) {
      c.failed[n] = "Failed to resume.";
      fn.push_back(n);
    }
  }
  if (!fn.empty()) {
    dprintfx(D_DAEMON, "%s: Update CM with the nodes' latest power states PowerError.\n", __PRETTY_FUNCTION__);
    host_->reportStates(fn, std::vector<int>(fn.size(), PowerError));
  }
  return c;
}

// Takes over states as the power program worded them, without admission checks. "suspend" becomes
// PowerManualS3, "on" PowerWorking and "off" PowerOff; any other text, an error message included,
// becomes PowerError. Unknown machines are logged but not reported.
void PowerManager::SetPowerStates(const std::map<string, string>& states) {
  dprintfx(D_DAEMON, "%s: Energy: begins.\n", __PRETTY_FUNCTION__);
  std::vector<std::string> names;
  std::vector<int> list;
  bool suspended = false;
  for (const auto& e : states) {
    MachineRef ref(e.first.c_str());
    if (ref.get() != nullptr) {
      MvMachine* m = ref.get();
      MachineWriteLock lock(m);
      PowerStates s;
      if (e.second == "suspend") {
        // A suspended node is given an Idle startd state and flag bits here, and the host is asked
        // for an update once, after the loop.
        m->set_startd_state(string("Idle"));
        m->state_flags |= 0x4 | 0x200 | 0x1000;
        s = PowerManualS3;
        suspended = true;
      } else if (e.second == "on") {
        s = PowerWorking;
      } else if (e.second == "off") {
        s = PowerOff;
      } else {
        s = PowerError;
      }
      m->PowerFlags(s);
      names.push_back(e.first.c_str());
      list.push_back(s);
    }
    dprintfx(D_DAEMON, "%s: %s: %s.\n", __PRETTY_FUNCTION__, e.first.c_str(), e.second.c_str());
  }
  if (!names.empty()) {
    dprintfx(D_DAEMON, "%s: Update CM with the nodes' latest power states.\n", __PRETTY_FUNCTION__);
    // Sent after the loop, when no machine lock is held any more.
    host_->reportStates(names, list);
  }
  if (suspended) host_->setNeedUpdate();
  dprintfx(D_DAEMON, "%s: Energy: ends.\n", __PRETTY_FUNCTION__);
}

// ---------------------------------------------------------------------------
// 258, 257, 266 without their streams.

std::vector<std::string> PowerManager::changePowerModeCore(int from, int mode, const std::vector<std::string>& names) {
  std::vector<std::string> reasons(names.size());
  std::vector<std::string> errors, pending;
  Admitted a;
  const bool schedd = from == MV_XactSchedd, api = from == MV_XactAPI;
  if (mode != POWER_SUSPEND && mode != POWER_WAKE) {
    // No operation to carry out: nothing is admitted or reported.
    for (size_t i = 0; i < names.size(); ++i) reasons[i] = "unknown power operation";
    return api ? reasons : schedd ? names : std::vector<std::string>();
  }
  std::unique_ptr<std::set<std::string>> busy;
  // Taken once for the whole request, and just for a suspend, since running jobs never refuse a
  // wake.
  if (s3() && mode == POWER_SUSPEND) busy = busySnapshot();
  for (size_t i = 0; i < names.size(); ++i) {
    if (!s3()) {
      reasons[i] = "S3 function is disabled.";
      errors.push_back(names[i]);
      continue;
    }
    MachineRef ref(names[i]);
    if (ref.get() == nullptr) continue;
    int s = 0;
    int code = admit(ref.get(), mode, true, a, &s, busy.get());
    if (code == 0) continue;
    reasons[i] = getReason(code);
    dprintfx(D_DAEMON, "[EA]: Can not change power state on %s: %s\n", names[i].c_str(), reasons[i].c_str());
    // A schedd needs its nodes awake, so a refusal because a node is already working is no
    // obstacle. A node that another request is waking is waited for, and one in any other state
    // spoils the request.
    if (schedd && s != PowerWorking && code != 1 && code != 9) {
      if (s == PowerStateS2W) {
        pending.push_back(names[i]);
      } else {
        errors.push_back(names[i]);
      }
    }
  }
  // For a schedd it is all or nothing: one unusable node gives back the others before the program
  // has run. The host has heard nothing so far, so undoing the machine objects is enough.
  if (schedd && !errors.empty()) {
    dprintfx(D_DAEMON,
             "[EA]: MV will not wake up the nodes to run the job because some nodes are in error state.\n");
    // What this request admitted goes back: it will not be carried out.
    restore(a, a.names);
    // The emptied list also makes the blocks below skip the change and the wait.
    a = Admitted();
    pending.clear();
  }
  std::vector<std::string> woken;
  if (a.names.empty() && schedd) {
    if (!pending.empty()) {
      dprintfx(D_DAEMON,
               "%s: [EA]: %d nodes needed for the job are already in pending state, wait here to check if the "
               "nodes' power state can be changed to PowerWorking.\n",
               __PRETTY_FUNCTION__, static_cast<int>(pending.size()));
      // Nodes that fail to appear are just returned as errors. Their state is left to the request
      // that started the wake.
      errors = chk_wakeup_timeout(pending);
    } else if (errors.empty()) {
      dprintfx(D_DAEMON, "%s: [EA]: All nodes needed for the job are already in working state, run the job.\n",
               __PRETTY_FUNCTION__);
    }
  }
  if (!a.names.empty()) {
    // A suspend asked for through the API is recorded as manual; other senders give PowerAutoS3.
    PowerStates final_suspend = api ? PowerManualS3 : PowerAutoS3;
    Changed c = change(mode, a, final_suspend, false);
    for (const auto& f : c.failed) errors.push_back(f.first);
    for (size_t i = 0; i < names.size(); ++i) {
      auto f = c.failed.find(names[i]);
      // A failed node has a reason of its own, while restored ones share the output of the run.
      if (f != c.failed.end()) reasons[i] = f->second;
      if (contains(c.restored, names[i])) reasons[i] = c.run_output;
    }
    if (schedd) {
      for (const std::string& n : c.restored) errors.push_back(n);
    }
    if (mode == POWER_WAKE) {
      // New and pending nodes are waited for together, so they share one time limit instead of
      // adding two.
      std::vector<std::string> ok = c.done;
      if (schedd)
        for (const std::string& p : pending) ok.push_back(p);
      std::vector<std::string> nr = chk_wakeup_timeout(ok);
      if (schedd) {
        for (const std::string& n : nr) errors.push_back(n);
        // Pending nodes are taken out again, so woken holds just what this request woke. With n1
        // and n2 woken here, n3 pending, and n2 and n3 not back: errors gets n2 and n3, woken is
        // n1, and fresh below is n2.
        for (const std::string& p : pending) ok.erase(std::remove(ok.begin(), ok.end(), p), ok.end());
        woken = ok;
      }
      std::vector<std::string> fresh;
      for (const std::string& n : nr)
        if (!contains(pending, n)) fresh.push_back(n);
      // Only nodes woken by this request go to PowerError; the request behind a pending node
      // settles that one.
      chg_power_state(fresh, PowerError);
      for (size_t i = 0; i < names.size(); ++i)
        if (contains(fresh, names[i])) reasons[i] = "Failed to resume.";
      if (!fresh.empty()) {
        dprintfx(D_DAEMON, "%s: Update CM with the nodes' latest power states PowerError.\n", __PRETTY_FUNCTION__);
        host_->reportStates(fresh, std::vector<int>(fresh.size(), PowerError));
      }
    }
  }
  if (api) return reasons;
  if (!schedd) return std::vector<std::string>();
  // The job cannot start although some nodes were woken for it. They go to the policy check, which
  // may suspend them again.
  if (!errors.empty() && !woken.empty()) {
    dprintfx(D_DAEMON, "%s: [EA]: Add %d nodes into policy check list as %d nodes failed to wake up.\n",
             __PRETTY_FUNCTION__, static_cast<int>(woken.size()), static_cast<int>(errors.size()));
    // A worker does this because AddPowerChkList() sleeps first. The list is captured by value, as
    // this call returns earlier.
    startThread([this, woken] { AddPowerChkList(woken); });
  }
  return errors;
}

void PowerManager::AddPowerChkList(const std::vector<std::string>& nodes) {
  dprintfx(D_DAEMON, "%s: [EA]: begins.\n", __PRETTY_FUNCTION__);
  int delay = settings().suspend_wait_seconds;
  // One sleep covers the whole list; the nodes are added together afterwards.
  host_->sleepSeconds(delay);
  for (const std::string& n : nodes) {
    dprintfx(D_DAEMON, "%s: [EA]: add %s into policy check list %d s later.\n", __PRETTY_FUNCTION__, n.c_str(), delay);
    pm_->addNodePolicyChkList(string(n.c_str()));
  }
  dprintfx(D_DAEMON, "%s: [EA]: ends.\n", __PRETTY_FUNCTION__);
}

// Ends a wake when the node itself is heard from: PowerStateS2W becomes PowerWorking, which is
// what chk_wakeup_timeout() polls for. In any other state nothing is changed and false is
// returned.
bool PowerManager::nodeWorkingAgain(const std::string& node) {
  MachineRef ref(node);
  if (ref.get() == nullptr) {
    dprintfx(D_ALWAYS, "SendPowerModeCmdInboundTransaction: Failed to find startd machine %s\n", node.c_str());
    return false;
  }
  bool changed = false;
  int state = 0;
  {
    MachineWriteLock lock(ref.get());
    state = ref.get()->powerStateLocked();
    if (state == PowerStateS2W) {
      ref.get()->PowerFlags(PowerWorking);
      ref.get()->PendingState(false);
      changed = true;
    }
  }
  if (changed) {
    dprintfx(D_DAEMON,
             "SendPowerModeCmdInboundTransaction: Update CM to change %s's power state from suspend to working.\n",
             node.c_str());
    // Reported after the inner block has released the machine lock.
    host_->reportStates({node}, {PowerWorking});
  } else {
    dprintfx(D_DAEMON,
             "SendPowerModeCmdInboundTransaction: Keep the current power state %d for %s as it is not in S3 state.\n",
             state, node.c_str());
  }
  return changed;
}

void PowerManager::fill_node_ps_list(const std::string& region, std::vector<std::string>& names,
                                     std::vector<int>& states) {
  for (const PowerHost::Group& g : host_->machineGroups()) {
    for (const std::string& n : g.members) {
      MachineRef ref(n);
      if (ref.get() == nullptr) continue;
      MvMachine* m = ref.get();
      string r;
      int s;
      {
        string ln = m->lockName();
        // Region and state are read under one lock, so they belong to the same moment. The lock
        // name is held in a local that outlives both macros.
        MV_READ_LOCK(m->machineLock(), ln.c_str());
        r = m->get_region();
        s = m->powerStateLocked();
        MV_RELEASE_LOCK(m->machineLock(), ln.c_str());
      }
      // A machine without a region never matches, not even when the region asked for is empty.
      if (r.length() == 0 || region != r.c_str()) continue;
      names.push_back(n);
      states.push_back(s);
    }
  }
  dprintfx(D_DAEMON, "%s: Leave, host list size = %d.\n", __PRETTY_FUNCTION__, static_cast<int>(names.size()));
}

// ---------------------------------------------------------------------------
// The policy queue, the policy thread and the idle-node check.

void PowerManager::process(const PowerPolicyObject& entry) {
  PolicyRef p = entry.power_mgm;
  if (p == nullptr) return;
  time_t now = host_->now();
  int phase = entry.power_management_phase;
  {
    std::shared_lock<std::shared_mutex> g(p->lock());
    // A policy without nodes drops out here: no worker is started and no further entry is queued.
    if (p->nodes().empty()) {
      dprintfx(D_DAEMON, "%p: No machine need to change power state.\n", static_cast<const void*>(&entry));
      return;
    }
    dprintfx(D_DAEMON, "%s: total %d nodes in the list\n", __PRETTY_FUNCTION__, static_cast<int>(p->nodes().size()));
  }
  // The shared lock has been released by now. In synchronous mode the policy thread runs inside
  // this call and takes the same lock itself.
  startThread([this, p, phase] { PowerPolicyThread(p, phase); });
  std::unique_lock<std::shared_mutex> g(p->lock());
  if (phase == POWER_POLICY_START) {
    // The duration is in minutes: 120 puts the end 7200 s after now.
    time_t end = now + 60LL * p->duration();
    dprintfx(D_DAEMON, "%s: enqueue the duration end object, now = %lld, dur = %d, dur_end = %lld, %s",
             __PRETTY_FUNCTION__, static_cast<long long>(now), p->duration(), static_cast<long long>(end),
             ctimeText(end).c_str());
    // Unlocked before the enqueue, so the policy's lock is not held while the queue does its work.
    g.unlock();
    policy_queue.enqueue({p, end, POWER_POLICY_END});
  } else if (phase == POWER_POLICY_END) {
    time_t next = p->power_recurring.nextOccurrence(now);
    g.unlock();
    dprintfx(D_DAEMON, "%s: enqueue the duration next time object, now = %lld, next_time = %lld, %s",
             __PRETTY_FUNCTION__, static_cast<long long>(now), static_cast<long long>(next), ctimeText(next).c_str());
    // A next time of 0 or less means there is no further occurrence, and the cycle ends.
    if (next > 0) policy_queue.enqueue({p, next, POWER_POLICY_START});
  } else {
    dprintfx(D_DAEMON, phase == POWER_POLICY_LAST_START ? "%s: is the POWER_POLICY_LAST_START phase\n"
                                                        : "%s: is the POWER_POLICY_LAST_END phase\n",
             __PRETTY_FUNCTION__);
  }
}

void PowerManager::PowerPolicyThread(PolicyRef policy, int phase) {
  dprintfx(D_DAEMON, "%s: Enter.\n", __PRETTY_FUNCTION__);
  // With S3 off the nodes are left alone, while process() goes on queueing the phases.
  if (!s3()) {
    dprintfx(D_DAEMON, "%s: S3 function is disabled; nothing to change.\n", __PRETTY_FUNCTION__);
    return;
  }
  // Both start phases suspend; both end phases wake.
  const int op = phase == POWER_POLICY_START || phase == POWER_POLICY_LAST_START ? POWER_SUSPEND : POWER_WAKE;
  std::vector<std::string> nodes;
  {
    std::shared_lock<std::shared_mutex> g(policy->lock());
    // Copied so that the policy is not locked while the program runs and the wake is awaited.
    nodes = policy->nodes();
  }
  Admitted a;
  std::unique_ptr<std::set<std::string>> busy;
  if (op == POWER_SUSPEND) busy = busySnapshot();
  for (size_t i = 0; i < nodes.size(); ++i) {
    MachineRef ref(nodes[i]);
    dprintfx(D_DAEMON, "%s: [%d] name = %s, %p, phase = %d\n", __PRETTY_FUNCTION__, static_cast<int>(i),
             nodes[i].c_str(), static_cast<void*>(ref.get()), phase);
    if (ref.get() == nullptr) continue;
    int code = admit(ref.get(), op, op == POWER_SUSPEND, a, nullptr, busy.get());
    if (code != 0)
      dprintfx(D_DAEMON, "[EA]: Can not change power state on %s: %s\n", nodes[i].c_str(), getReason(code).c_str());
  }
  // Here change() does the waiting for woken nodes, as nothing else in this thread follows up on
  // them.
  if (!a.names.empty()) change(op, a, PowerAutoS3, true);
  dprintfx(D_DAEMON, "%s: Leave.\n", __PRETTY_FUNCTION__);
}

// Takes ownership of the vector and deletes it; null is treated as an empty list.
void PowerManager::switchPowerState(Vector<string>* nodes) {
  std::vector<std::string> names;
  if (nodes != nullptr)
    for (int i = 0; i < nodes->size(); ++i) names.push_back((*nodes)[i].c_str());
  delete nodes;
  switchPowerStateNodes(names);
}

// Suspends those of the named nodes whose policy allows it at this moment. "off" never does, "all"
// does for nodes in the list of all-nodes, and a timed policy does when its time range check says
// so. Admission comes after that and may still refuse.
void PowerManager::switchPowerStateNodes(const std::vector<std::string>& names) {
  dprintfx(D_DAEMON, "%s: [EA]: begins.\n", __PRETTY_FUNCTION__);
  if (!s3()) {
    dprintfx(D_DAEMON, "%s: [EA]: S3 function is disabled; no node is suspended.\n", __PRETTY_FUNCTION__);
    return;
  }
  const time_t now = host_->now();
  Admitted a;
  std::vector<std::string> all_list = allNodes();
  std::set<std::string> all(all_list.begin(), all_list.end());
  std::map<std::string, PolicyRef> holder = policyIndex(power_policies);
  std::unique_ptr<std::set<std::string>> busy = busySnapshot();
  for (size_t i = 0; i < names.size(); ++i) {
    MachineRef ref(names[i]);
    if (ref.get() == nullptr) continue;
    MvMachine* m = ref.get();
    std::string text = host_->policyOf(names[i]);
    auto h = holder.find(names[i]);
    PolicyRef p = h != holder.end() ? h->second : nullptr;
    int in_range;
    if (text == "off") {
      in_range = 0;
    } else if (text == "all") {
      // Only nodes the policy list holds as "all" nodes (S3-capable).
      in_range = all.count(names[i]) ? 1 : 0;
    } else if (p == nullptr) {
      dprintfx(D_DAEMON, "%s: Energy: No policy manager found for %s\n", __PRETTY_FUNCTION__, names[i].c_str());
      in_range = -1;
    } else {
      // Held for the range check alone, so it is released before admit() takes the machine lock.
      std::shared_lock<std::shared_mutex> g(p->lock());
      in_range = check_in_time_range(p.get(), now, 600);
    }
    // Out of range is 0 and no policy is -1; both skip the node.
    if (in_range < 1) {
      dprintfx(D_DAEMON, "%s: node %s is out of the time range.\n", __PRETTY_FUNCTION__, names[i].c_str());
      continue;
    }
    int s = 0;
    int code = admit(m, POWER_SUSPEND, true, a, &s, busy.get());
    if (code == 1) {
      dprintfx(D_DAEMON, "%s: jobs are running on node %s.\n", __PRETTY_FUNCTION__, names[i].c_str());
    } else if (code != 0) {
      dprintfx(D_DAEMON, "%s: node %s can not be suspended due to %s.\n", __PRETTY_FUNCTION__, names[i].c_str(),
               getReason(code).c_str());
    }
  }
  if (!a.names.empty()) change(POWER_SUSPEND, a, PowerAutoS3, false);
  dprintfx(D_DAEMON, "%s: [EA]: ends.\n", __PRETTY_FUNCTION__);
}

// Works on a copy, because the suspend runs an external program and power_lock must not be held
// that long. Names are taken off afterwards whether or not the node was suspended.
void PowerManager::check_power_policy() {
  dprintfx(D_DAEMON, "%s begins.\n", __PRETTY_FUNCTION__);
  std::vector<std::string> copy;
  MV_WRITE_LOCK(pm_->power_lock, "power_lock");
  for (int i = 0; i < pm_->policy_chk_nodes.size(); ++i) copy.push_back(pm_->policy_chk_nodes[i].c_str());
  MV_RELEASE_LOCK(pm_->power_lock, "power_lock");
  dprintfx(D_DAEMON, "%s: Energy: try to suspend node list with size = %d.\n", __PRETTY_FUNCTION__,
           static_cast<int>(copy.size()));
  if (copy.empty()) return;
  switchPowerStateNodes(copy);
  MV_WRITE_LOCK(pm_->power_lock, "power_lock");
  // One entry is removed per copied name, so later arrivals stay. If the copy was n1 and the list
  // is now n1, n1, n2, then n1 and n2 remain for the next round.
  for (const std::string& n : copy) {
    for (int i = 0; i < pm_->policy_chk_nodes.size(); ++i) {
      if (pm_->policy_chk_nodes[i] == string(n.c_str())) {
        pm_->policy_chk_nodes.remove(i);
        // Removal shifts the indexes, so the inner search ends here.
        break;
      }
    }
  }
  MV_RELEASE_LOCK(pm_->power_lock, "power_lock");
  dprintfx(D_DAEMON, "%s ends.\n", __PRETTY_FUNCTION__);
}

void PowerManager::checkTimerLoop() {
  std::unique_lock<std::mutex> g(threads_lock_);
  for (;;) {
    // Read in each round, so a new configuration applies from the next wait. settings() takes
    // settings_lock_ while threads_lock_ is held; taking the two in the reverse order elsewhere
    // could deadlock.
    int interval = settings().check_interval_seconds;
    if (threads_cv_.wait_for(g, std::chrono::seconds(interval > 0 ? interval : 60), [this] { return stopping_; }))
      return;
    // Released for the check, which may take long, so that workers can finish and the destructor
    // can set stopping_.
    g.unlock();
    check_power_policy();
    g.lock();
  }
}

// ---------------------------------------------------------------------------
// The policy list, start-up and reconfiguration.

std::vector<std::string> PowerManager::allNodes() {
  std::lock_guard<std::mutex> g(all_lock_);
  return policy_all_nodes_;
}

// Fills the policy lists at start-up. "all" nodes go to a list of their own, "off" nodes nowhere,
// and any other text goes to the timed policies. Those are added without the reconfiguration flag,
// since init_power_management() queues their first entries.
int PowerManager::loopMachineGroups() {
  dprintfx(D_DAEMON, "%s: Enter.\n", __PRETTY_FUNCTION__);
  time_t now = host_->now();
  std::vector<std::string> all;
  for (const PowerHost::Group& g : host_->machineGroups()) {
    for (const std::string& n : g.members) {
      MachineRef ref(n);
      if (ref.get() == nullptr || !S3Capable(string(n.c_str()), nullptr)) {
        dprintfx(D_DAEMON,
                 "%s: S3 can't be enabled when cm, resmgr, schedd or region daemon is set, disable S3 for %s\n",
                 __PRETTY_FUNCTION__, n.c_str());
        continue;
      }
      std::string text = host_->policyOf(n);
      if (text == "all") {
        if (!contains(all, n)) all.push_back(n);
        dprintfx(D_DAEMON, "%s: [EA]: %s with policy all.\n", __PRETTY_FUNCTION__, n.c_str());
      } else if (text != "off") {
        int rc = power_policies.addNode(n, text, false, 0, now);
        dprintfx(D_DAEMON, "%s: add %s into the list, return %d\n", __PRETTY_FUNCTION__, n.c_str(), rc);
      }
    }
  }
  // The new list is swapped in at the end, so readers see the old one or the new one but not a
  // half-built list.
  std::lock_guard<std::mutex> g(all_lock_);
  policy_all_nodes_ = all;
  return 0;
}

void PowerManager::powerInit() {
  startThread([this] { powerInitThread(); });
}

// The order is deliberate: read the real states, wait out the delay, queue the policies, then
// start the queue and the timer thread. The delay comes before the queueing so that windows are
// judged by the time after it.
void PowerManager::powerInitThread() {
  PowerSettings s = settings();
  std::vector<std::string> nodes;
  for (const PolicyRef& p : power_policies.snapshot()) {
    std::shared_lock<std::shared_mutex> g(p->lock());
    nodes.insert(nodes.end(), p->nodes().begin(), p->nodes().end());
  }
  for (const std::string& n : allNodes()) nodes.push_back(n);
  if (!nodes.empty()) {
    dprintfx(D_DAEMON, "%s: Energy: begins.\n", __PRETTY_FUNCTION__);
    std::map<std::string, std::string> states;
    std::string why;
    // If the query fails, S3 support is switched off, yet the queue and the timer thread are still
    // started below.
    if (control_.GetPowerState(nodes, states, why) == 0) {
      std::map<string, string> m;
      for (const auto& e : states) m[string(e.first.c_str())] = string(e.second.c_str());
      SetPowerStates(m);
    } else {
      dprintfx(D_ALWAYS, "%s: Energy: Failed to get power states from compute nodes due to %s.\n",
               __PRETTY_FUNCTION__, why.c_str());
      dprintfx(D_ALWAYS, "%s: Energy: Disable S3 function on this cluster.\n", __PRETTY_FUNCTION__);
      pm_->_s3_support = false;
    }
    dprintfx(D_DAEMON, "%s: Energy: ends.\n", __PRETTY_FUNCTION__);
  }
  if (s.init_delay_seconds > 0) host_->sleepSeconds(s.init_delay_seconds);
  init_power_management();
  policy_queue.start();
  // Assigning to a thread that is still joinable would end the process, so a second initialisation
  // keeps the running one.
  if (!synchronous_ && !check_thread_.joinable()) check_thread_ = std::thread([this] { checkTimerLoop(); });
}

// Queues the first entries of each timed policy. Outside its window a policy just gets its next
// start. Inside, with enough time left, it gets the current start, the current end and the
// following start.
void PowerManager::init_power_management() {
  const time_t now = host_->now();
  const int check = settings().last_check_seconds;
  for (const PolicyRef& p : power_policies.snapshot()) {
    std::unique_lock<std::shared_mutex> g(p->lock());
    if (p->crontab() == nullptr || p->nodes().empty()) continue;
    const int64_t length = 60LL * p->duration();
    // A result below 1 means that now lies in no window of the crontab.
    time_t start = check_curr_timerange(*p->crontab(), length, now);
    std::vector<PowerPolicyObject> entries;
    time_t first;
    if (start < 1) {
      first = p->power_recurring.getFirst();
      if (first > 0) entries.push_back({p, first, POWER_POLICY_START});
    } else {
      time_t end = start + length;
      int64_t remain = end - now;
      dprintfx(D_DAEMON, "%s: gap_time = %lld, remain_time = %lld\n", __PRETTY_FUNCTION__,
               static_cast<long long>(now - start), static_cast<long long>(remain));
      // With a 20:00 to 06:00 window and a limit of 600 s, 22:00 leaves 28800 s and the window is
      // joined, while 05:55 leaves 300 s and it is not. The end must also come before the next
      // start, or the wake would fall into a window that has just begun.
      if (remain > check && end < p->power_recurring.getFirst()) {
        p->power_recurring.setFirstTime(start);
        first = p->power_recurring.getFirst();
        // This time has already passed, so the entry is due as soon as the queue runs.
        entries.push_back({p, start, POWER_POLICY_LAST_START});
        entries.push_back({p, end, POWER_POLICY_LAST_END});
        time_t next = p->power_recurring.nextOccurrence(first);
        if (next > 0) entries.push_back({p, next, POWER_POLICY_START});
      } else {
        // Too little of this window is left: the policy starts at its next
        // occurrence, the first after now (never a day later).
        first = p->power_recurring.getFirst();
        if (first > 0) entries.push_back({p, first, POWER_POLICY_START});
      }
    }
    p->power_management_start_time = first;
    g.unlock();
    // The entries were collected first so that the queue is used after the policy's lock is
    // released.
    for (const PowerPolicyObject& e : entries) policy_queue.enqueue(e);
  }
  dprintfx(D_DAEMON, "%s: queue size = %d\n", __PRETTY_FUNCTION__, static_cast<int>(policy_queue.size()));
  policy_queue.printqueue();
}

// First sorts the nodes into lists of what to add, remove, create and wake, then applies them
// under the write lock. The split is needed because file() takes the list lock shared, which would
// block if this thread already held it for write.
void PowerManager::powerReconfig() {
  dprintfx(D_DAEMON, "%s: Enter.\n", __PRETTY_FUNCTION__);
  const time_t now = host_->now();
  std::vector<std::pair<std::string, PolicyRef>> add_list, del_list;
  std::vector<std::pair<std::string, std::string>> new_list;
  std::vector<std::string> wake_list, all_list;
  // The old list must be read before it is replaced further down, or a node that left "all" could
  // not be recognised.
  std::vector<std::string> old_all_list = allNodes();
  std::set<std::string> old_all(old_all_list.begin(), old_all_list.end());
  std::map<std::string, PolicyRef> holder = policyIndex(power_policies);
  std::set<std::string> seen;
  for (const PowerHost::Group& g : host_->machineGroups()) {
    for (const std::string& n : g.members) {
      if (!seen.insert(n).second) continue;  // examined once, whatever its groups
      MachineRef ref(n);
      if (ref.get() == nullptr) {
        dprintfx(D_DAEMON, "%s: Error: can't find the %s!\n", __PRETTY_FUNCTION__, n.c_str());
        continue;
      }
      auto h = holder.find(n);
      PolicyRef pmo = h != holder.end() ? h->second : nullptr;
      const bool was_all = old_all.count(n) > 0;
      // A node that has lost S3 may be asleep right now, so leaving its policy also puts it up for
      // waking.
      if (!S3Capable(string(n.c_str()), nullptr)) {
        if (pmo != nullptr) {
          del_list.push_back({n, pmo});
          wake_list.push_back(n);
        } else if (was_all) {
          wake_list.push_back(n);
        }
        dprintfx(D_DAEMON, "%s: %s can't use S3 function, pmo = %p\n", __PRETTY_FUNCTION__, n.c_str(),
                 static_cast<void*>(pmo.get()));
        continue;
      }
      std::string text = host_->policyOf(n);
      if (text == "all") all_list.push_back(n);
      // Joins the node to a policy with the same text if there is one, otherwise notes it for
      // creation. "off" and "all" have no timed policy.
      auto file = [&]() {
        if (text == "off" || text == "all") return;
        std::shared_lock<std::shared_mutex> lg(power_policies.lock());
        PolicyRef m = power_policies.getMatchedPolicyManager(text);
        if (m != nullptr) {
          add_list.push_back({n, m});
        } else {
          new_list.push_back({n, text});
        }
      };
      if (pmo == nullptr) {
        if (was_all && text == "off") wake_list.push_back(n);
        file();
      } else if (pmo->policy() == text) {
        dprintfx(D_DAEMON, "%s: %s policy is not changed!\n", __PRETTY_FUNCTION__, n.c_str());
      } else {
        // Moving from one timed policy to another gives a removal and an addition. A change to
        // "off" gives a removal and a wake, and one to "all" a removal plus the entry made above.
        del_list.push_back({n, pmo});
        if (text == "off") {
          wake_list.push_back(n);
          dprintfx(D_DAEMON, "%s: The S3 function is set to off for %s\n", __PRETTY_FUNCTION__, n.c_str());
        }
        file();
      }
    }
  }
  {
    std::unique_lock<std::shared_mutex> lg(power_policies.lock());
    for (auto& e : add_list) {
      // The list lock comes first and the policy's lock second; code that needs both has to keep
      // this order.
      std::unique_lock<std::shared_mutex> pg(e.second->lock());
      if (!e.second->nodeInList(e.first)) e.second->addNode(e.first);
    }
    for (auto& e : del_list) {
      std::unique_lock<std::shared_mutex> pg(e.second->lock());
      e.second->removeNode(e.first);
    }
    // The flag marks policies created here, so that initTimerForReconfig() can find them.
    for (auto& e : new_list) power_policies.addNode(e.first, e.second, true, POWER_BY_RECONFIG, now);
  }
  // Runs after the new policies are in the list and its write lock has been released.
  initTimerForReconfig();
  {
    std::lock_guard<std::mutex> g(all_lock_);
    policy_all_nodes_ = all_list;
  }
  // The wake runs on a thread of its own, with no lock held: the
  // reconfiguration (and the configuration lock it holds) does not wait
  // for the power program.
  if (!wake_list.empty()) startThread([this, wake_list] { wakeUpNodesForReconfig(wake_list); });
  dprintfx(D_DAEMON, "%s: Leave(%d).\n", __PRETTY_FUNCTION__, 0);
}

// Queues the first start of each policy that a reconfiguration created. Others are skipped, as
// their entries come from init_power_management().
void PowerManager::initTimerForReconfig() {
  for (const PolicyRef& p : power_policies.snapshot()) {
    std::unique_lock<std::shared_mutex> g(p->lock());
    if (!(p->power_flag & POWER_BY_RECONFIG) || (p->power_flag & POWER_CRT_TIMER)) continue;
    time_t t = p->power_recurring.getFirst();
    // Set under the policy's lock before the enqueue, so a later reconfiguration does not queue a
    // second cycle for it.
    p->power_flag |= POWER_CRT_TIMER;
    g.unlock();
    dprintfx(D_DAEMON, "%s: create the timer for %p, time = %lld, %s", __PRETTY_FUNCTION__,
             static_cast<void*>(p.get()), static_cast<long long>(t), ctimeText(t).c_str());
    if (t > 0) policy_queue.enqueue({p, t, POWER_POLICY_START});
  }
}

// Wakes nodes that have left power management. Only those recorded as suspended are woken; a node
// in another state is left as it is.
void PowerManager::wakeUpNodesForReconfig(const std::vector<std::string>& names) {
  dprintfx(D_DAEMON, "%s: Enter(%d).\n", __PRETTY_FUNCTION__, static_cast<int>(names.size()));
  std::vector<std::string> wake;
  for (const std::string& n : names) {
    MachineRef ref(n);
    if (ref.get() == nullptr) continue;
    MachineWriteLock lock(ref.get());
    int s = ref.get()->powerStateLocked();
    if (s == PowerAutoS3 || s == PowerManualS3) {
      wake.push_back(n);
      // Set before the wake is sent. The outcome is not evaluated below, so the state stays
      // unknown and the host is told the same.
      ref.get()->PowerFlags(PowerUnknown);
      ref.get()->PendingState(false);
    }
    dprintfx(D_DAEMON, "%s: node = %s, state = %d\n", __PRETTY_FUNCTION__, n.c_str(), s);
  }
  if (!wake.empty()) {
    // No machine lock is held here; each was released at the end of its round.
    control_.ChangePowerState(POWER_WAKE, wake);
    dprintfx(D_DAEMON, "%s: Update CM with the nodes' latest power states PowerUnknown.\n", __PRETTY_FUNCTION__);
    host_->reportStates(wake, std::vector<int>(wake.size(), PowerUnknown));
  }
  dprintfx(D_DAEMON, "%s: Leave.\n", __PRETTY_FUNCTION__);
}

// ---------------------------------------------------------------------------
// The energy operations go to the energy tags' engine.

Vector<datum>* PowerManager::readCoeffsFromDB(int id) { return energy_ ? energy_->readCoeffsFromDB(id) : nullptr; }

// Without an engine the caller gets an empty list, while readCoeffsFromDB() gives null, so its
// callers have to check.
Vector<MvEnergyTag*> PowerManager::readAllETagsFromDB() {
  return energy_ ? energy_->readAllETagsFromDB() : Vector<MvEnergyTag*>();
}

Vector<MvEnergyTag*> PowerManager::readETagsFromDB(const Vector<string>& users, const Vector<string>& tags,
                                                   const Vector<string>& ids) {
  return energy_ ? energy_->readETagsFromDB(users, tags, ids) : Vector<MvEnergyTag*>();
}

void PowerManager::deleteEnergyTag(RmDeleteETagCmdInboundTransaction& t) {
  if (energy_) energy_->deleteEnergyTag(t);
}

void PowerManager::getCoefficients(GetEnergyCoEfficientsCommand& t) {
  if (energy_) energy_->getCoefficients(t);
}

void PowerManager::manage_stale_tag() {
  MvCluster* c = MvConfig::this_cluster;
  // Without a cluster object, or with a setting of 0 or less, no tag is cleaned up.
  int days = c != nullptr ? c->get_stale_energy_tag_cleanup() : 0;
  // Days become seconds: 30 gives 2592000. The LL keeps the product from overflowing an int, which
  // would happen from 24856 days on.
  if (energy_ != nullptr && days > 0) energy_->manage_stale_tag(host_->now(), 86400LL * days);
}

int PowerManager::configureEnergy(bool reconfig) { return energy_ != nullptr ? energy_->configure(reconfig) : 0; }
