// The query source of the resource manager itself: its machines (heard
// from since the start when RESD_HEARD_FROM is set), its job and step
// registry (global_steppath, jobpath) and its cluster object. The daemon
// owns it and installs it once, before its listeners start
// (install_resmgr_query_source).
#include "lib/config/mv_cluster.h"
#include "lib/job/job.h"
#include "lib/job/step.h"
#include "lib/util/dprintf.h"
#include "lib/job/mv_energy_tag.h"
#include "resmgr/query_service.h"
#include "resmgr/resmgr_daemon.h"
#include "resmgr/resmgr_machine.h"

namespace {

class ResMgrQuerySource : public ModelQuerySource {
  static void take(Vector<MvEnergyTag*> tags, std::vector<Context*>& out) {
    for (int i = 0; i < tags.size(); ++i) out.push_back(tags[i]);
  }

 public:
  explicit ResMgrQuerySource(ResMgrDaemon& daemon) : daemon(daemon) {}

  int machineEligible(MvMachine* m) override {
    ResMgrMachine* rm = dynamic_cast<ResMgrMachine*>(m);
    return rm != nullptr && rm->isCurrent() && (rm->resd_state & RESD_HEARD_FROM) != 0;
  }

  void listSteps(std::vector<Step*>& out, const char* label) override {
    ResMgrDaemon* d = &daemon;
    BTreeManager<Step, string>& tree = d->global_steppath;
    MV_READ_GUARD(tree.lock, "global_steppath");
    BTreeManager<Step, string>::Cursor_t c(0, 5);
    for (Step* s = tree.first(c); s != nullptr; s = tree.next(c)) {
      s->get_ref(label);
      out.push_back(s);
    }
  }

  void forEachStep(void (*fn)(Step*, void*), void* arg) override {
    ResMgrDaemon* d = &daemon;
    BTreeManager<Step, string>& tree = d->global_steppath;
    MV_READ_GUARD(tree.lock, "global_steppath");
    BTreeManager<Step, string>::Cursor_t c(0, 5);
    // The steps lie apart in memory: each is asked for a few steps ahead
    // of its turn (the tree's order is kept), so that 'fn' seldom waits
    // for its first touch.
    const int kAhead = 8;
    Step* ring[kAhead] = {};  // the next steps of the walk, oldest at 'at'
    int n = 0;
    Step* s = tree.first(c);
    for (; s != nullptr && n < kAhead; s = tree.next(c)) {
      s->prefetchForListing();
      ring[n++] = s;
    }
    for (int at = 0; n > 0; at = (at + 1) % kAhead) {
      Step* turn = ring[at];
      // Half-way to its turn a step's own line has come: its job (which
      // 'fn' may take a reference on) is asked for next.
      Step* soon = ring[(at + kAhead / 2) % kAhead];
      if (soon != nullptr) soon->prefetchJobForListing();
      if (s != nullptr) {
        s->prefetchForListing();
        ring[at] = s;
        s = tree.next(c);
      } else {
        --n;
      }
      fn(turn, arg);
    }
  }

  size_t stepCount() override {
    BTreeManager<Step, string>& tree = daemon.global_steppath;
    MV_READ_GUARD(tree.lock, "global_steppath");
    return static_cast<size_t>(tree.count());
  }

  Step* findStep(const string& id, const char*) override {
    ResMgrDaemon* d = &daemon;
    string key = id;
    return d->global_steppath.find(&key);
  }

  void scanSteps(std::vector<Step*>& out, const string& id, UserCommand* q) override {
    ResMgrDaemon* d = &daemon;
    Vector<Step*> found(0, 5);
    string key = id;
    d->scan_steps(&found, &key, q);
    for (int i = 0; i < found.size(); ++i) out.push_back(found[i]);
  }

  string localMachineName() override { return daemon.myHostName(); }

  // The energy tags of the database; the query owns and releases them.
  void readAllETags(std::vector<Context*>& out) override { take(daemon.readAllETagsFromDB(), out); }
  void readETags(const Vector<string>& users, const Vector<string>& tags, const Vector<string>& ids,
                 std::vector<Context*>& out) override {
    take(daemon.readETagsFromDB(users, tags, ids), out);
  }

 private:
  ResMgrDaemon& daemon;
};

}  // namespace

std::unique_ptr<QuerySource> newResMgrQuerySource(ResMgrDaemon& daemon) {
  return std::unique_ptr<QuerySource>(new ResMgrQuerySource(daemon));
}

QuerySource* QuerySource::current() {
  if (the_source != nullptr) return the_source;
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  return d != nullptr ? d->querySource() : nullptr;
}

void install_resmgr_query_source(ResMgrDaemon& daemon) { QuerySource::install(daemon.querySource()); }
