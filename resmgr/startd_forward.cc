// Startd update forwarding (startd_forward.h) and the daemon's forwarding
// operations, which run it on the daemon's members.
#include "resmgr/startd_forward.h"

#include <malloc.h>

#include <chrono>

#include <cstdlib>

#include "lib/config/mv_machine.h"
#include "lib/sdo/mv_stream.h"
#include "lib/sdo/protocol_versions.h"
#include "lib/thread/thread.h"
#include "lib/util/dprintf.h"
#include "resmgr/resmgr_daemon.h"
#include "resmgr/resmgr_machine.h"
#include "resmgr/startd_info_forward.h"

namespace {

const char kForwardInfo[] = "void ResMgrDaemon::forwardStartdUpdateInfo()";
const char kToSchedd[] = "void ResMgrDaemon::forwardStartdUpdateInfoToSchedd(Vector<ResMgrMachine*>&, int)";
const char kRegionMgr[] = "void ResMgrDaemon::region_manager_update(ResMgrMachine*)";

// Name and last known version of a machine, read under its lock.
void nameAndVersion(ResMgrMachine* m, string& name, int& version) {
  m->machineLock().pr();
  name = m->Machine::getName();
  version = m->getLastKnownVersion();
  m->machineLock().v();
}

}  // namespace

// Only references are kept: the host, both locks and both lists must outlive the forwarder.
StartdUpdateForwarder::StartdUpdateForwarder(StartdForwardHost& h, Semaphore& vlock, Vector<ResMgrMachine*>& vlist,
                                             Semaphore& rlock, UiList<ResMgrMachine>& rlist)
    : host(h),
      version_list_lock(vlock),
      version_list(vlist),
      region_manager_list_lock(rlock),
      region_manager_list(rlist) {}

// Two flags spread the updates over ticks. With an update needed and can_update at 0, the first
// tick only sets can_update to 1, and the next one forwards unless the flag was cleared in
// between. With nothing needed, can_update is brought back to 1, so a later need can be served at
// the first tick. Orphan checks and verification requests run on every tick.
void StartdUpdateForwarder::intervalAction() {
  host.checkOrphan();
  if (host.needUpdate() == 0) {
    if (host.canUpdate() != 1) host.setCanUpdate(1);
  } else if (host.canUpdate() != 0) {
    // The need is cleared before forwarding, so a change that arrives meanwhile raises it again
    // and is served by a later tick. Clearing it afterwards would lose that change.
    host.setNeedUpdate(0);
    forwardStartdUpdateInfo();
  } else {
    host.setCanUpdate(1);
  }
  host.forwardVerificationRequests();
}

void StartdUpdateForwarder::forwardStartdUpdateInfo() {
  dprintfx(D_DAEMON, "Enter %s\n", kForwardInfo);
  dprintfx(D_DAEMON, "%s: Forwarding startd version to schedd daemons.\n", kForwardInfo);
  // An empty list asks for all active schedds; the callee fills it in.
  Vector<ResMgrMachine*> none(0, 5);
  forwardStartdUpdateInfoToSchedd(none, 1);
  dprintfx(D_DAEMON, "%s: Forwarding startd update info to central manager daemon.\n", kForwardInfo);
  host.queueStartdInfoToCollector();
  dprintfx(D_DAEMON, "Leave %s\n", kForwardInfo);
}

// With startd_flag 0 the schedds get every startd that is up; otherwise they get only the startds
// waiting in version_list. An empty schedds vector is filled with the active ones and stays so for
// the caller. The loop runs once: each break leads to the common sending part at the end, which
// does nothing when no names were collected.
void StartdUpdateForwarder::forwardStartdUpdateInfoToSchedd(Vector<ResMgrMachine*>& schedds, int startd_flag) {
  dprintfx(D_DAEMON, "%s: Enter\n", kToSchedd);
  dprintfx(D_DAEMON, "schedd size: %d, startd_flag: %d\n", schedds.size(), startd_flag);
  Vector<string> mach_list(0, 5);
  Vector<int> protocol_list(0, 5);
  const char kNoSchedd[] = "Not need forwarding any startd version to schedd daemons (empty schedd list).\n";
  const char kNoStartd[] = "Not need forwarding any startd version to schedd daemons (empty startd list).\n";
  do {
    if (startd_flag == 0) {
      if (schedds.size() == 0) host.activeSchedds(schedds);
      if (schedds.size() == 0) {
        dprintfx(D_DAEMON, "%s", kNoSchedd);
        break;
      }
      // This path leaves version_list alone, so startds waiting there are still due to the next
      // call with a nonzero flag.
      host.startdsUp(mach_list, protocol_list);
      if (mach_list.size() == 0) dprintfx(D_DAEMON, "%s", kNoStartd);
      break;
    }
    Vector<ResMgrMachine*> moved(0, 5);
    // The waiting startds are moved out under the list lock, which is released before any machine
    // lock is taken. The two kinds of lock are therefore not nested here, and startds added from
    // now on wait for the next round.
    MV_WRITE_LOCK(version_list_lock, kToSchedd);
    dprintfx(D_DAEMON, "forward_version_startd_list size: %d\n", version_list.size());
    if (version_list.size() > 0) {
      moved = version_list;
      version_list.clear();
    }
    MV_RELEASE_LOCK(version_list_lock, kToSchedd);
    if (moved.size() == 0) {
      dprintfx(D_DAEMON, "%s", kNoStartd);
      break;
    }
    if (schedds.size() == 0) host.activeSchedds(schedds);
    if (schedds.size() == 0) {
      dprintfx(D_DAEMON, "%s", kNoSchedd);  // the moved startds are not forwarded again
      break;
    }
    for (int i = 0; i < moved.size(); ++i) {
      string name;
      int version = -1;
      nameAndVersion(moved[i], name, version);
      // Name and version go in as a pair, since the receiver can match them only by position:
      // entry i of one list belongs to entry i of the other.
      mach_list.insert(name);
      protocol_list.insert(version);
      dprintfx(D_MACHINE_GROUPS, "machine %s protocol version is %d.\n", name.c_str(), version);
    }
  } while (false);
  dprintfx(D_DAEMON, "schedd size: %d, mach_list size: %d\n", schedds.size(), mach_list.size());
  if (mach_list.size() > 0) {
    // The lists are packed once and shared read-only. With three schedds, three transactions point
    // at one copy, which goes away with its last holder.
    std::shared_ptr<const StartdVersionList> lists =
        std::make_shared<StartdVersionList>(mach_list, protocol_list);
    mach_list.clear();
    for (int i = 0; i < schedds.size(); ++i) {
      dprintfx(D_DAEMON, "Forwarding startd update info to schedd on machine %s.\n",
               schedds[i]->Machine::getName().c_str());
      host.queueStartdVersions(schedds[i], lists);
    }
  }
  dprintfx(D_DAEMON, "%s: Leave\n", kToSchedd);
}

void StartdUpdateForwarder::region_manager_update(ResMgrMachine* machine) {
  if (machine == nullptr) return;
  // The search and the insertion happen under one write lock, so two threads cannot both find the
  // machine absent and add it twice. Machines are compared by address, not by name.
  MV_WRITE_GUARD(region_manager_list_lock, kRegionMgr);
  UiList<ResMgrMachine>::cursor_t c = nullptr;
  bool known = false;
  for (ResMgrMachine* m = region_manager_list.next(c); m != nullptr; m = region_manager_list.next(c))
    if (m == machine) known = true;
  if (!known) region_manager_list.insert_last(machine);
}

StartdVersionList::StartdVersionList(const Vector<string>& names, const Vector<int>& versions)
    : count_(names.size()), names_increment_(names.getIncrement()), versions_(versions) {
  // The names are laid end to end, each with its terminating null: "ab" and "c" take 3 + 2 = 5
  // bytes. Adding up first lets one reservation hold them all.
  size_t bytes = 0;
  for (int i = 0; i < names.size(); ++i) bytes += static_cast<size_t>(names[i].length()) + 1;
  packed_.reserve(bytes);
  for (int i = 0; i < names.size(); ++i)
    packed_.insert(packed_.end(), names[i].c_str(), names[i].c_str() + names[i].length() + 1);
}

// A datum makes this a transaction for the central manager, and none makes it one for a schedd.
// The datum becomes this object's own: the destructor releases dptr with free and the struct with
// delete, so they must come from malloc and new.
ForwardStartdInfoOutboundTransaction::ForwardStartdInfoOutboundTransaction(datum* d)
    : OutboundTransAction(ForwardStartdInfoTransaction, SockStream), data(d) {
  origin(MV_XactResd);
  destination(d != nullptr ? MV_XactCM : MV_XactSchedd);
}

ForwardStartdInfoOutboundTransaction::~ForwardStartdInfoOutboundTransaction() {
  if (data == nullptr) return;
  free(data->dptr);
  delete data;
}

void ForwardStartdInfoOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void ForwardStartdInfoOutboundTransaction::do_command() {
  if (data != nullptr) {
    sendDatumToCentralManager();
    return;
  }
  MvStream& s = *stream;
  int peer = s.peerVersion();
  // A negative peer version passes this test and is sent the list. The return comes before
  // anything is routed, so an older schedd receives nothing from here.
  if (peer >= 0 && peer < kFirstVersionScheddStartdList) return;  // older schedds get no startd list
  s.encode();
  // Without lists the schedd still gets a complete message holding two empty vectors. This empty
  // pair is built once, on first need, and kept for the life of the process.
  static const StartdVersionList* const kNone =
      new StartdVersionList(Vector<string>(0, 5), Vector<int>(0, 5));
  const StartdVersionList& l = lists ? *lists : *kNone;
  const Vector<int>& versions = l.versions();
  int count = l.count();
  int inc = l.namesIncrement();
  // Each vector travels as its count, its increment and then its elements. Two machines give 2,
  // the increment, two names, 2, the increment, two versions and the end of the record. The reader
  // depends on this order.
  int ok = s.route(count) && s.route(inc);
  // The stream routes both ways, so each element goes through a copy of
  // its own: the lists are shared and not this transaction's to change.
  l.eachName([&](const char* n) {
    string name(n);
    // eachName cannot be stopped from here, so after a failure the remaining names are visited but
    // not routed.
    if (ok) ok = s.route(name);
  });
  setStreamStatus(ok);
  if (!ok) {
    dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send _mach_list.\n");
    return;
  }
  count = versions.size();
  inc = versions.getIncrement();
  ok = s.route(count) && s.route(inc);
  for (int i = 0; ok && i < versions.size(); ++i) {
    int version = versions[i];
    ok = s.route(version);
  }
  setStreamStatus(ok);
  if (!ok) {
    dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send _protocol_list.\n");
    return;
  }
  ok = s.endofrecord(TRUE);
  setStreamStatus(ok);
  if (!ok) dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send endofrecord.\n");
}

// ---------------------------------------------------------------------------
// The daemon's forwarding operations.

namespace {

// Holds nothing but a reference to the daemon, which must therefore outlive it.
class DaemonForwardHost : public StartdForwardHost {
 public:
  explicit DaemonForwardHost(ResMgrDaemon& daemon) : daemon(daemon) {}

  int needUpdate() override { return daemon.needUpdate(); }
  void setNeedUpdate(int v) override { daemon.setNeedUpdate(v); }
  int canUpdate() override { return daemon._can_update; }
  void setCanUpdate(int v) override {
    daemon._can_update = v;
    dprintfx(D_DAEMON, "can_update flag is set to %d.\n", v);
  }
  void checkOrphan() override { daemon.check_orphan(); }
  void forwardVerificationRequests() override { daemon.forwardStartdVerificationRequests(); }

  void activeSchedds(Vector<ResMgrMachine*>& out) override {
    // A lambda without captures can be passed as a plain function pointer, so the target vector
    // travels through the void pointer.
    resd_for_each_active_schedd(
        [](ResMgrMachine* m, void* v) { static_cast<Vector<ResMgrMachine*>*>(v)->insert(m); }, &out);
  }

  void startdsUp(Vector<string>& names, Vector<int>& versions) override {
    // The walk passes on a single pointer, so both result lists are bundled into one argument.
    struct Lists {
      Vector<string>& names;
      Vector<int>& versions;
    } lists{names, versions};
    MvMachine::walk_machines(
        [](MvMachine* m, void* arg) {
          ResMgrMachine* rm = dynamic_cast<ResMgrMachine*>(m);
          if (rm == nullptr) return;
          Lists& l = *static_cast<Lists*>(arg);
          // State, name and version are read under one hold of the lock, so they describe the same
          // moment. A startd that is down adds to neither list, which keeps the two aligned.
          rm->machineLock().pr();
          string name = rm->Machine::getName();
          if ((rm->resd_state & RESD_STARTD_UP) == 0) {
            dprintfx(D_DAEMON, "startd daemon on machine %s is not started.\n", name.c_str());
          } else {
            int version = rm->getLastKnownVersion();
            l.names.insert(name);
            l.versions.insert(version);
            dprintfx(D_MACHINE_GROUPS, "machine %s protocol version is %d.\n", name.c_str(), version);
          }
          rm->machineLock().v();
        },
        &lists);
  }

  void queueStartdVersions(ResMgrMachine* schedd,
                           const std::shared_ptr<const StartdVersionList>& lists) override {
    ForwardStartdInfoOutboundTransaction* tx = new ForwardStartdInfoOutboundTransaction;
    tx->lists = lists;
    // The machine is looked up again by name, which gives a counted reference to queue on. That
    // reference is released only after queueSchedd has returned.
    MvMachine* m = MvMachine::find_machine(schedd->Machine::getName().c_str(), kToSchedd);
    if (m == nullptr) {
      // The transaction was never queued, so nobody else will release it; taking and dropping one
      // reference disposes of it.
      tx->get_ref();
      tx->rel_ref();
      return;
    }
    m->queueSchedd(tx);
    m->rel_ref(kToSchedd);
  }

  // The machine groups' startd information, packed anew on every attempt,
  // on the central manager's queue.
  void queueStartdInfoToCollector() override { resd_queue_startd_info_to_cm(); }

 private:
  ResMgrDaemon& daemon;
};

}  // namespace

std::unique_ptr<StartdForwardHost> newDaemonForwardHost(ResMgrDaemon& daemon) {
  return std::unique_ptr<StartdForwardHost>(new DaemonForwardHost(daemon));
}

ForwardStartdUpdateTimer::~ForwardStartdUpdateTimer() {
  // The interval is set to zero first so that no new action is scheduled, and the wait then lets a
  // running one finish. Otherwise IntervalAction could still call the owner while the timer is
  // being destroyed.
  update_interval(0);
  wait_till_inactive();
}

void ForwardStartdUpdateTimer::IntervalAction() { owner.forwardStartdTick(); }

void ResMgrDaemon::forwardStartdTick() {
  startd_forwarder->intervalAction();
  // Relaxed order is enough because only the number itself is used, not other data published with
  // it.
  const int64_t last = last_update_ms.load(std::memory_order_relaxed);
  const int64_t now = nowMillisForRelease();
  // Memory is handed back once per burst of updates, after a quiet spell. With the last update at
  // 1000, the first tick at or after 1000 + kReleaseQuietMs trims the heap. last_release_ms is
  // then later than the update, so further ticks skip this until a new update arrives.
  if (last > last_release_ms && now - last >= kReleaseQuietMs) {
    last_release_ms = now;
    malloc_trim(0);
  }
}

int64_t ResMgrDaemon::nowMillisForRelease() {
  using namespace std::chrono;
  // The steady clock does not jump when the system time is set. Times compared with this one must
  // come from the same clock, since its starting point is arbitrary.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void ResMgrDaemon::forwardStartdUpdateInfo() { startd_forwarder->forwardStartdUpdateInfo(); }

void ResMgrDaemon::forwardStartdUpdateInfoToSchedd(Vector<ResMgrMachine*>& schedds, int startd_flag) {
  startd_forwarder->forwardStartdUpdateInfoToSchedd(schedds, startd_flag);
}

// Marks every machine changed, so that the next packing for the central
// manager carries every member machine of every group.
void ResMgrDaemon::refreshStartdInfo() {
  MvMachine::walk_machines(
      [](MvMachine* m, void*) {
        // Setting the bits changes the machine, so the lock is taken with p() and not with pr() as
        // in the readers above.
        m->machineLock().p();
        m->setAllChangeBits();
        m->machineLock().v();
      },
      nullptr);
}

void ResMgrDaemon::region_manager_update(ResMgrMachine* machine) {
  startd_forwarder->region_manager_update(machine);
}
