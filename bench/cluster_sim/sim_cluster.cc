/*
 * Plays the machines of a configuration against a resource manager as timed tasks drawn from one
 * queue. load() builds hosts_, start() seeds the queue with the first tasks, and worker threads
 * take each task when due and pass it to run(), which talks to the daemon and queues whatever
 * follows, so a periodic report keeps going by queuing its own successor. Tasks name hosts by
 * index and hosts_ is read without a lock, so load() belongs before start(), never beside running
 * threads. mu_ guards the queue, placements, cursors and job numbers; counts_mu_ guards the
 * counters.
 */
#include "bench/cluster_sim/sim_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "lib/config/config_data.h"
#include "lib/config/config_reader.h"
#include "lib/job/job.h"
#include "lib/job/rm_event.h"
#include "lib/job/step.h"
#include "bench/cluster_sim/sim_workload.h"

namespace {

const char* kLabel = "ClusterSim";

// A value in [0, 1) from 'seed', the same on every run: the spread of the
// first reports and of the machines' loads.
double spread(unsigned seed) {
  // Unsigned arithmetic wraps, so any seed is valid. Seed 0 becomes 12345, the shift changes
  // nothing, 12345 % 10007 is 2338, and the result is about 0.2336. The largest remainder, 10006,
  // keeps the result below 1.
  seed = seed * 2654435761u + 12345u;
  seed ^= seed >> 15;
  return (seed % 10007) / 10007.0;
}

const char kWorkloadLabel[] = "cluster_sim workload";

// Used for the times that jobs carry. Due times come from now(), which runs on the steady clock,
// so setting the system clock does not move the schedule.
time_t wallClock() { return time(nullptr); }

}  // namespace

const char* simKindName(int kind) {
  // The order must follow SimKind, since the kind is the index. The job task kinds start at 100
  // and come out as "?".
  static const char* const names[SIM_KINDS] = {"startd update (20)",      "schedd update (19)",
                                               "schedd key range (22)",   "region manager notify (189)",
                                               "region manager keep-alive (208)", "heartbeat status (206)",
                                               "job event (203)"};
  return kind >= 0 && kind < SIM_KINDS ? names[kind] : "?";
}

ClusterSim::ClusterSim() = default;

// The threads must be joined before the members go: destroying a joinable std::thread ends the
// process.
ClusterSim::~ClusterSim() { stop(); }

// Reads limit_ and real_regions_, so both must be set beforehand. The old hosts are dropped only
// after a successful read; a failed one leaves them in place.
bool ClusterSim::load(const std::string& config_file, std::string* why) {
  ConfigReader reader;
  std::unique_ptr<ConfigData> cfg = reader.read(config_file.c_str());
  if (!cfg) {
    if (why) {
      *why = config_file + ": cannot be read";
      if (!reader.errors().empty()) *why = reader.errors().front().text().c_str();
    }
    return false;
  }
  rm_port_ = static_cast<int>(cfg->globalInt("RESOURCE_MGR_STREAM_PORT", 9618));
  schedd_port_ = static_cast<int>(cfg->globalInt("SCHEDD_STREAM_PORT", 9605));
  std::vector<string> rms = cfg->globalList("RESOURCE_MGR_LIST");
  // The first entry of the list is taken as the resource manager. If it has no address,
  // rm_address_ keeps the value it had, at first 127.0.0.1.
  string rm_name = rms.empty() ? string() : rms[0];
  if (rm_name.length() > 0) {
    string a = cfg->getString(CFG_MACHINE, rm_name.c_str(), "address");
    if (a.length() > 0) rm_address_ = a.c_str();
  }
  // The region managers: the first of each region's list.
  std::vector<std::pair<std::string, std::string>> managers;  // machine, region
  for (const ConfigStanza* st : cfg->stanzas(CFG_REGION)) {
    if (st->name() == ConfigData::kDefaultName) continue;
    std::vector<string> list = cfg->getList(CFG_REGION, st->name().c_str(), "region_mgr_list");
    if (!list.empty()) managers.emplace_back(list[0].c_str(), st->name().c_str());
  }
  hosts_.clear();
  schedd_hosts_.clear();
  std::vector<std::pair<std::string, int>> by_name;
  for (const string& name : cfg->machineNames()) {
    if (name == rm_name) continue;
    string address = cfg->getString(CFG_MACHINE, name.c_str(), "address");
    if (address.length() == 0) continue;
    // Tested after the skips above, so machines left out do not use up the limit.
    if (limit_ > 0 && static_cast<int>(hosts_.size()) >= limit_) break;
    std::unique_ptr<Host> h(new Host);
    h->peer.reset(new SimPeer(name.c_str(), address.c_str(), rm_address_, rm_port_));
    const ConfigStanza* group = cfg->machineGroupOf(name.c_str());
    if (group != nullptr) h->group = group->name().c_str();
    h->region = cfg->getString(CFG_MACHINE, name.c_str(), "region").c_str();
    h->schedd = cfg->getBool(CFG_MACHINE, name.c_str(), "schedd_runs_here") != 0;
    // Gives the hosts 4, 8, 16, 4, 8, 16 and so on processors by index, the same on every load.
    h->cpus = 4 << (hosts_.size() % 3);
    // Must come before the push_back below, while the size is still this host's index.
    if (h->schedd) schedd_hosts_.push_back(static_cast<int>(hosts_.size()));
    hosts_.push_back(std::move(h));
  }
  // This branch returns before any host is marked region_manager, so start() queues no
  // announcement. A host whose region has no manager with an address keeps a null startd_peer and
  // reports to the resource manager.
  if (real_regions_) {
    // Each region's startds report to its manager; none is played.
    const int regmgr_port = static_cast<int>(cfg->globalInt("REGION_MGR_STREAM_PORT", 9680));
    std::map<std::string, std::string> manager_address;  // by region
    for (auto& m : managers) {
      string a = cfg->getString(CFG_MACHINE, m.first.c_str(), "address");
      if (a.length() > 0) manager_address[m.second] = a.c_str();
    }
    for (auto& h : hosts_) {
      auto it = manager_address.find(h->region);
      if (it != manager_address.end())
        h->startd_peer.reset(new SimPeer(h->peer->name(), h->peer->address(), it->second, regmgr_port));
    }
    return true;
  }
  // The region a machine manages replaces its own region setting. This must be finished before the
  // watch lists are built, because they compare regions. A manager that is not among the hosts is
  // not played.
  for (auto& m : managers) {
    for (auto& h : hosts_) {
      if (h->peer->name() == m.first) {
        h->region_manager = true;
        h->region = m.second;
      }
    }
  }
  for (auto& rmh : hosts_) {
    if (!rmh->region_manager) continue;
    for (size_t i = 0; i < hosts_.size(); ++i) {
      if (hosts_[i]->region != rmh->region) continue;
      // The two lists grow together, so entry k of both is the same machine; the heartbeat status
      // pairs names and states by position. A manager matches its own region and so watches itself
      // too.
      rmh->watched.push_back(hosts_[i]->peer->name());
      rmh->watched_hosts.push_back(static_cast<int>(i));
    }
  }
  return true;
}

int ClusterSim::schedds() const { return static_cast<int>(schedd_hosts_.size()); }

int ClusterSim::regionStartds() const {
  int n = 0;
  for (auto& h : hosts_) n += h->startd_peer ? 1 : 0;
  return n;
}

int ClusterSim::regionManagers() const {
  int n = 0;
  for (auto& h : hosts_) n += h->region_manager ? 1 : 0;
  return n;
}

double ClusterSim::now() const {
  using namespace std::chrono;
  return duration_cast<duration<double>>(steady_clock::now().time_since_epoch()).count() - epoch_;
}

// Takes mu_, so callers must not hold it. Once stopping_ is set the task is dropped, which lets a
// worker finish its last task during stop() without adding more.
void ClusterSim::push(double due, int kind, int host, int job) {
  std::lock_guard<std::mutex> g(mu_);
  if (stopping_) return;
  tasks_.push(Task{due, kind, host, job});
  cv_.notify_one();
}

void ClusterSim::start(const SimRates& rates) {
  // Joins the threads of an earlier run first, since they read rates_ without a lock.
  stop();
  rates_ = rates;
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = false;
    // Tasks left from an earlier run are due by the old epoch and would mean nothing on the new
    // one.
    tasks_ = std::priority_queue<Task>();
  }
  // With epoch_ at zero now() gives the raw steady clock, which then becomes the origin. Due times
  // are seconds from here, so this must precede every push below.
  epoch_ = 0;
  epoch_ = now();
  int n = machines();
  for (int i = 0; i < n; ++i) {
    // Host 0 with a ramp of 2 first reports at 2 * 0.2336, about 0.47 seconds. spread() stays
    // below 1, so all first reports fall due before the job submission at ramp + 1.
    double first = rates.ramp * spread(static_cast<unsigned>(i));
    Host& h = *hosts_[i];
    // A region manager announces itself before it reports.
    if (h.region_manager) push(0, SIM_NOTIFY, i);
    push(first, SIM_STARTD, i);
    if (h.schedd) push(first, SIM_KEYRANGE, i);
  }
  if (rates.jobs_at_start && rates.job_rate > 0 && !schedd_hosts_.empty()) push(rates.ramp + 1, JOB_SUBMIT, -1);
  // Done before the workers start, so the schedds are already listening when the daemon first
  // hears of them.
  openScheddListeners();
  int threads = rates.threads < 1 ? 1 : rates.threads;
  for (int t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
}

void ClusterSim::stop() {
  {
    // Setting the flag under mu_ keeps a worker from testing it, missing the notify and then
    // sleeping on.
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  // A worker in the middle of a task completes it first, so this can wait for a daemon's reply.
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  if (sink_thread_.joinable()) {
    char b = 0;
    // One byte makes the pipe readable and ends the sink's poll(), which has no timeout.
    if (write(sink_wake_[1], &b, 1) != 1) {
    }
    sink_thread_.join();
  }
  // Closed only after the sink is joined; otherwise it could poll a descriptor number already
  // reused for something else. Setting the pipe ends to -1 makes a second stop() harmless to them.
  for (int fd : listeners_) close(fd);
  listeners_.clear();
  for (int& fd : sink_wake_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void ClusterSim::openScheddListeners() {
  for (int h : schedd_hosts_) {
    // Non-blocking, so that a connection that vanishes between poll() and accept4() cannot stall
    // the sink.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(schedd_port_));
    // The address must be a dotted IPv4 one that belongs to this computer. On failure only this
    // schedd goes without a listener.
    if (inet_pton(AF_INET, hosts_[h]->peer->address().c_str(), &a.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
      fprintf(stderr, "cluster_sim: schedd %s cannot listen on %s:%d; the daemon's deliveries to it fail\n",
              hosts_[h]->peer->name().c_str(), hosts_[h]->peer->address().c_str(), schedd_port_);
      close(fd);
      continue;
    }
    listeners_.push_back(fd);
  }
  // The pipe has to exist before the thread starts, as it is the only way to end it.
  if (listeners_.empty() || pipe2(sink_wake_, O_CLOEXEC) != 0) return;
  sink_thread_ = std::thread([this] { sink(); });
}

void ClusterSim::sink() {
  // At most this many of the daemon's connections are held open at once;
  // beyond it the oldest is closed.
  const size_t kMaxOpen = 4096;
  std::vector<int> open;
  std::vector<pollfd> p;
  char buf[65536];
  for (;;) {
    p.clear();
    // The layout matters to the loops below: entry 0 is the wake pipe, then come the listeners,
    // then the open connections.
    p.push_back({sink_wake_[0], POLLIN, 0});
    for (int fd : listeners_) p.push_back({fd, POLLIN, 0});
    for (int fd : open) p.push_back({fd, POLLIN, 0});
    if (poll(p.data(), p.size(), -1) < 0) continue;
    if (p[0].revents != 0) break;
    std::vector<int> still;
    for (size_t i = 1 + listeners_.size(); i < p.size(); ++i) {
      if (p[i].revents == 0) {
        still.push_back(p[i].fd);
        continue;
      }
      // One read per round is enough: poll() reports the connection again while data remains. Zero
      // means the other side closed, and errors other than EAGAIN and EINTR also close it here.
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) {
        still.push_back(p[i].fd);
      } else {
        close(p[i].fd);
      }
    }
    for (size_t i = 1; i < 1 + listeners_.size(); ++i) {
      if ((p[i].revents & POLLIN) == 0) continue;
      int c = accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) continue;
      // Survivors keep their order and new connections go to the end, so the front is the oldest.
      if (still.size() >= kMaxOpen) {
        close(still.front());
        still.erase(still.begin());
      }
      still.push_back(c);
      std::lock_guard<std::mutex> g(counts_mu_);
      counts_.schedd_connections++;
    }
    open.swap(still);
  }
  for (int fd : open) close(fd);
}

// Needs a prior start(), which empties the queue and sets the rates. Each call begins another
// self-renewing chain of submissions, so a second chain adds its rate to the first.
void ClusterSim::submitJobs() {
  if (rates_.job_rate > 0 && !schedd_hosts_.empty()) push(now(), JOB_SUBMIT, -1);
}

SimCounts ClusterSim::counts() const {
  std::lock_guard<std::mutex> g(counts_mu_);
  return counts_;
}

// The kind indexes arrays of SIM_KINDS entries, so job task kinds must not be passed; STARTD_ONCE
// is counted as SIM_STARTD.
void ClusterSim::count(int kind, bool ok) {
  std::lock_guard<std::mutex> g(counts_mu_);
  (ok ? counts_.sent : counts_.failed)[kind]++;
}

void ClusterSim::work() {
  for (;;) {
    Task t;
    {
      std::unique_lock<std::mutex> g(mu_);
      for (;;) {
        if (stopping_) return;
        if (!tasks_.empty()) {
          // Looked at afresh after each wake, since an earlier task may have been pushed or
          // another worker may have taken this one.
          double wait = tasks_.top().due - now();
          if (wait <= 0) break;
          cv_.wait_for(g, std::chrono::duration<double>(wait));
        } else {
          cv_.wait(g);
        }
      }
      t = tasks_.top();
      tasks_.pop();
    }
    // Runs with mu_ released: the task locks it again to push, and other workers must go on while
    // this one waits for a reply.
    run(t);
  }
}

// Takes the schedds in turn. The list must not be empty because of the modulo; start() and
// submitJobs() check that before queuing a submission.
int ClusterSim::nextSchedd() {
  std::lock_guard<std::mutex> g(mu_);
  int h = schedd_hosts_[schedd_cursor_ % schedd_hosts_.size()];
  ++schedd_cursor_;
  return h;
}

void ClusterSim::run(const Task& t) {
  // Intervals count from the moment a task starts, not from its due time or its end. One due at 10
  // but begun at 10.5 with an interval of 60 comes again at 70.5.
  double at = now();
  switch (t.kind) {
    case SIM_STARTD:
    case STARTD_ONCE: {
      Host& h = *hosts_[t.host];
      std::lock_guard<std::mutex> reporting(h.report_mu);
      StartdReport r;
      r.group = h.group;
      r.region = h.region;
      r.cpus = h.cpus;
      r.schedd_runs_here = h.schedd;
      r.memory_mb = 4096LL * h.cpus;
      // Changes with the whole seconds of the run. Host 0 in second 0 has 4 processors and a
      // spread of 0.2336, so its load is 0.93; of its 16384 MB, 3047 are in use and 13337 free.
      // Dividing by cpus + 1 keeps some memory free at any load.
      r.load = std::floor(h.cpus * spread(static_cast<unsigned>(t.host) + static_cast<unsigned>(at)) * 100) / 100;
      r.free_memory_mb = r.memory_mb - static_cast<long long>(r.memory_mb * r.load / (h.cpus + 1));
      r.steps = h.steps_here.load();
      r.state = r.steps > 0 ? "Running" : r.load > h.cpus * 0.5 ? "Busy" : "Idle";
      count(SIM_STARTD, (h.startd_peer ? *h.startd_peer : *h.peer).startdUpdate(r));
      // Only the periodic report renews itself. STARTD_ONCE is an extra one after a job change and
      // leaves the interval alone.
      if (t.kind == SIM_STARTD) push(at + rates_.startd_interval, SIM_STARTD, t.host);
      break;
    }
    case SIM_KEYRANGE: {
      Host& h = *hosts_[t.host];
      int start = h.peer->scheddKeyRange();
      bool ok = start >= 0;
      count(SIM_KEYRANGE, ok);
      if (ok) {
        {
          std::lock_guard<std::mutex> g(mu_);
          h.next_job = start;
        }
        // Set after next_job, because JOB_SUBMIT takes a key_start of 0 or more as leave to draw
        // numbers.
        h.key_start = start;
        playBacklog(t.host, at);
        // Queued after the backlog is played, so the first queue report already includes those
        // jobs.
        push(at, SIM_SCHEDD, t.host);
      } else {
        push(at + 1, SIM_KEYRANGE, t.host);  // the daemon may not know the host yet
      }
      break;
    }
    case SIM_SCHEDD: {
      Host& h = *hosts_[t.host];
      ScheddReport r;
      r.running = h.running.load();
      r.idle = h.idle.load();
      r.total = r.running + r.idle;
      count(SIM_SCHEDD, h.peer->scheddUpdate(r));
      push(at + rates_.schedd_interval, SIM_SCHEDD, t.host);
      break;
    }
    case SIM_NOTIFY: {
      Host& h = *hosts_[t.host];
      bool ok = h.peer->regionManagerNotify(h.region, static_cast<int>(rates_.regmgr_interval), 2);
      count(SIM_NOTIFY, ok);
      // After a success the first keep-alive waits ramp + 1 seconds, giving the startds time for
      // their first reports; after a failure the announcement is repeated in a second.
      push(at + (ok ? rates_.ramp + 1 : 1), ok ? SIM_KEEPALIVE : SIM_NOTIFY, t.host);
      break;
    }
    case SIM_KEEPALIVE: {
      Host& h = *hosts_[t.host];
      int ack = h.peer->regionManagerKeepAlive();
      // Only 1 counts as success. An answer of -1 leads back to the announcement, while other
      // answers count as failed and the normal round continues.
      count(SIM_KEEPALIVE, ack == 1);
      if (ack == -1) {
        // Taken for down: announce again, as a restarted region manager does.
        push(at + 1, SIM_NOTIFY, t.host);
        break;
      }
      // What the region manager sees of its machines: running the steps
      // placed there, or idle.
      std::vector<std::string> states;
      for (int w : h.watched_hosts) states.push_back(hosts_[w]->steps_here.load() > 0 ? "Running" : "Idle");
      int hb = h.peer->heartbeatStatus(h.watched, states);
      count(SIM_HBSTATUS, hb == 1);
      push(at + rates_.regmgr_interval, SIM_KEEPALIVE, t.host);
      break;
    }
    case JOB_SUBMIT: {
      SimCounts c = counts();
      // Leaving without a push ends the chain. The count holds accepted jobs only, backlog
      // included: with max_jobs 100 and 3 schedds holding 10 each, 70 are left for the job rate.
      if (rates_.max_jobs > 0 && c.jobs_submitted >= rates_.max_jobs) break;
      int hi = nextSchedd();
      Host& h = *hosts_[hi];
      // Queued before the submission, so a slow reply does not hold back the next job. A rate of 4
      // gives one every 0.25 seconds.
      push(at + 1.0 / rates_.job_rate, JOB_SUBMIT, -1);
      // The turn is lost, not passed to another schedd.
      if (h.key_start < 0) break;  // no key range yet
      int n;
      {
        std::lock_guard<std::mutex> g(mu_);
        // The number is used up even if the daemon does not take the job, so it is not given out
        // twice.
        n = h.next_job++;
      }
      if (submitJob(hi, n, wallClock())) push(at + rates_.job_wait, JOB_RUN, hi, n);
      break;
    }
    case JOB_RUN:
      startJob(t.host, t.job, wallClock());
      // Queued whatever startJob() returns: a refused step event is counted there, and the job
      // still goes on to its end.
      push(at + rates_.job_run, JOB_DONE, t.host, t.job);
      break;
    case JOB_DONE:
      completeJob(t.host, t.job, wallClock());
      if (rates_.job_keep > 0) {
        push(at + rates_.job_keep, JOB_LEAVE, t.host, t.job);
      } else {
        removeJob(t.host, t.job);
      }
      break;
    case JOB_LEAVE:
      removeJob(t.host, t.job);
      break;
    default:
      break;
  }
}

int ClusterSim::jobSteps() const { return rates_.job_steps < 1 ? 1 : rates_.job_steps; }

bool ClusterSim::submitJob(int hi, int n, time_t queued) {
  Host& h = *hosts_[hi];
  Job* job = simJob(h.peer->name(), n, jobSteps(), queued);
  AddJobRmEvent* add = new AddJobRmEvent();
  // This reference holds the event until jobEvent() has returned; the rel_ref below gives it up.
  add->get_ref(kLabel);
  add->object(job);
  bool ok = h.peer->jobEvent(add) == 0;
  add->rel_ref(kLabel);
  job->rel_ref(kWorkloadLabel);
  count(SIM_JOBEVENT, ok);
  if (!ok) return false;
  h.idle++;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Creates the entry with no machines, which completeJob() reads as not yet started.
    placements_[std::make_pair(hi, n)].queued = queued;
  }
  std::lock_guard<std::mutex> g(counts_mu_);
  counts_.jobs_submitted++;
  return true;
}

bool ClusterSim::startJob(int hi, int n, time_t dispatched) {
  Host& h = *hosts_[hi];
  std::vector<int> machines;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = placements_.find(std::make_pair(hi, n));
    if (it == placements_.end()) return false;  // never taken
    // One cursor serves all schedds. With 5 hosts and 2 steps per job, the jobs land on hosts 0
    // and 1, then 2 and 3, then 4 and 0.
    for (int s = 0; s < jobSteps(); ++s) machines.push_back(machine_cursor_++ % static_cast<int>(hosts_.size()));
    it->second.machines = machines;
    it->second.dispatched = dispatched;
  }
  bool ok = true;
  for (int s = 0; s < jobSteps(); ++s) {
    Host& m = *hosts_[machines[s]];
    SimStepState st;
    st.state = Step::STATE_RUNNING;
    st.machine = m.peer->name();
    st.dispatched = dispatched;
    Step* step = simStep(h.peer->name(), n, s, st);
    UpdateStepRmEvent* e = new UpdateStepRmEvent();
    e->get_ref(kLabel);
    e->object(step);
    // The call stands left of && so that each step is sent even after an earlier one failed.
    ok = h.peer->jobEvent(e) == 0 && ok;
    e->rel_ref(kLabel);
    step->rel_ref(kWorkloadLabel);
    m.steps_here++;
  }
  // Counts once per job, however many steps were sent; one refused step makes the whole job count
  // as failed.
  count(SIM_JOBEVENT, ok);
  h.idle--;
  h.running++;
  // The machines report their new work at once, as a startd does.
  for (int m : machines) push(now(), STARTD_ONCE, m);
  return ok;
}

bool ClusterSim::completeJob(int hi, int n, time_t completed) {
  Host& h = *hosts_[hi];
  Placement p;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = placements_.find(std::make_pair(hi, n));
    // Leaves before any counter changes, so a job that never started cannot push running or
    // steps_here below zero.
    if (it == placements_.end() || it->second.machines.empty()) return false;
    // Copied so that mu_ is free while the events are sent. The entry itself stays until
    // removeJob().
    p = it->second;
  }
  bool ok = true;
  for (int s = 0; s < static_cast<int>(p.machines.size()); ++s) {
    Host& m = *hosts_[p.machines[s]];
    SimStepState st;
    st.state = Step::STATE_COMPLETED;
    st.machine = m.peer->name();
    st.dispatched = p.dispatched;
    st.completed = completed;
    Step* step = simStep(h.peer->name(), n, s, st);
    UpdateStepRmEvent* e = new UpdateStepRmEvent();
    e->get_ref(kLabel);
    e->object(step);
    ok = h.peer->jobEvent(e) == 0 && ok;
    e->rel_ref(kLabel);
    step->rel_ref(kWorkloadLabel);
    // Undoes the increment in startJob() for the same machine, and must come before the reports
    // queued below so that they show the new count.
    m.steps_here--;
  }
  count(SIM_JOBEVENT, ok);
  h.running--;
  for (int m : p.machines) push(now(), STARTD_ONCE, m);
  std::lock_guard<std::mutex> g(counts_mu_);
  counts_.jobs_done++;
  return ok;
}

bool ClusterSim::removeJob(int hi, int n) {
  Host& h = *hosts_[hi];
  {
    std::lock_guard<std::mutex> g(mu_);
    placements_.erase(std::make_pair(hi, n));
  }
  DeleteJobRmEvent* d = new DeleteJobRmEvent();
  d->get_ref(kLabel);
  d->jobId(string(simJobId(h.peer->name(), n).c_str()));
  bool ok = h.peer->jobEvent(d) == 0;
  d->rel_ref(kLabel);
  count(SIM_JOBEVENT, ok);
  return ok;
}

void ClusterSim::playBacklog(int hi, double at) {
  Host& h = *hosts_[hi];
  time_t clock = wallClock();
  for (int b = 0; b < rates_.backlog; ++b) {
    int n;
    {
      std::lock_guard<std::mutex> g(mu_);
      n = h.next_job++;
    }
    // A backlog of 4 gives a completed, a running, a waiting and again a completed job.
    // Subtracting b sets the queue times apart: the first and fourth were queued 3600 and 3603
    // seconds ago.
    switch (b % 3) {
      case 0:  // done an hour after it was queued; leaves after job_keep
        if (!submitJob(hi, n, clock - 3600 - b)) continue;
        startJob(hi, n, clock - 3000);
        completeJob(hi, n, clock - 60);
        push(at + (rates_.job_keep > 0 ? rates_.job_keep : 0), JOB_LEAVE, hi, n);
        break;
      case 1:  // running for five minutes now
        if (!submitJob(hi, n, clock - 900 - b)) continue;
        startJob(hi, n, clock - 300);
        // The full job_run counts from now, so with 30 seconds the job ends about 330 seconds
        // after its stated dispatch.
        push(at + rates_.job_run, JOB_DONE, hi, n);
        break;
      default:  // waiting for two minutes now
        if (!submitJob(hi, n, clock - 120 - b)) continue;
        push(at + rates_.job_wait, JOB_RUN, hi, n);
        break;
    }
  }
}
