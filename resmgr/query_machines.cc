// The machines query (32) and the machine-group query (230).
//
// Selection holds MvMachineGroupSync for read only while the groups are
// listed, a group's member lock only while its members are collected or
// (for write, by the machine-group query) its summary of them is counted,
// and one machine's lock at a time; the reply is written after every lock of
// the selection is released, each machine under its own read lock while it
// is encoded, so startd updates of other machines go on meanwhile. A long
// machine list is encoded by a few helper threads (ParallelMachineRouter).
#include <malloc.h>
#include <strings.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lib/config/mv_machine.h"
#include "lib/config/mv_machine_group.h"
#include "lib/fwork/all_commands.h"
#include "lib/fwork/route_flag.h"
#include "lib/sdo/mv_stream.h"
#include "lib/thread/thread.h"
#include "lib/util/dprintf.h"
#include "resmgr/query_service.h"
#include "resmgr/reply_helpers.h"

namespace {

const char kLabel[] = "QueryMachines";
int is_generated_machine_group(MvMachineGroup* g) {
  const string& n = g->getName();
  return n.length() > 0 && n.c_str()[0] == '+';
}

// Pointers seen, for the router's "each once": open addressing in one
// table that doubles, so collecting tens of thousands of machines takes no
// allocation a machine (the answer waits for the collection).
class PointerSet {
 public:
  // Whether 'p' (not null) was not in the set yet; it is from now on.
  bool insert(const void* p) {
    if ((used + 1) * 2 > slots.size()) grow();
    size_t i = slotOf(p);
    while (slots[i] != nullptr) {
      if (slots[i] == p) return false;
      i = (i + 1) & (slots.size() - 1);
    }
    slots[i] = p;
    ++used;
    return true;
  }

 private:
  size_t slotOf(const void* p) const {
    // Fibonacci hashing of the address; the low bits are alignment.
    uint64_t h = (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) >> 4) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 32) & (slots.size() - 1);
  }
  void grow() {
    std::vector<const void*> old(slots.empty() ? 64 : slots.size() * 2, nullptr);
    old.swap(slots);
    for (const void* p : old) {
      if (p == nullptr) continue;
      size_t i = slotOf(p);
      while (slots[i] != nullptr) i = (i + 1) & (slots.size() - 1);
      slots[i] = p;
    }
  }
  std::vector<const void*> slots;  // a power of two long, at most half used
  size_t used = 0;
};

// What is told of each machine a router adds, as it is added.
class MachineFeed {
 public:
  virtual void added(MvMachine* m) = 0;

 protected:
  ~MachineFeed() = default;
};

// The objects a query answers with, each once, in the order added, each
// held with a reference until the router is destroyed.
class QueryRouter {
 public:
  ~QueryRouter() {
    for (MvMachine* m : machines) m->rel_ref(kLabel);
    for (MvMachineGroup* g : groups) g->rel_ref(kLabel);
  }
  // Adds every member machine of 'g', in member order, under the group's
  // member lock.
  void addMachineGroupMachines(MvMachineGroup* g) {
    struct Collect {
      QueryRouter* r;
      void operator()(MvMachine* m) { r->addHost(m); }
    } collect{this};
    g->forEachMemberMachine(collect);
  }
  void addHost(MvMachine* m) {
    if (!seen_machines.insert(m)) return;
    m->get_ref(kLabel);
    machines.push_back(m);
    if (feed != nullptr) feed->added(m);
  }
  void addMachineGroup(MvMachineGroup* g) {
    if (!seen_groups.insert(g)) return;
    g->get_ref(kLabel);
    groups.push_back(g);
  }
  std::vector<MvMachine*> machines;
  std::vector<MvMachineGroup*> groups;
  MachineFeed* feed = nullptr;  // told of each machine added, when set

 private:
  PointerSet seen_machines;
  PointerSet seen_groups;
};

// Adds 'm' when it may be answered, judged under its own read lock.
void addIfEligible(QuerySource* src, QueryRouter& r, MvMachine* m) {
  string ln = m->lockName();
  MV_READ_LOCK(m->machineLock(), ln.c_str());
  int ok = src->machineEligible(m);
  MV_RELEASE_LOCK(m->machineLock(), ln.c_str());
  if (ok) r.addHost(m);
}

// Adds the eligible members of 'g', in member order.
void addEligibleMembers(QuerySource* src, QueryRouter& r, MvMachineGroup* g) {
  QueryRouter members;
  members.addMachineGroupMachines(g);
  for (MvMachine* m : members.machines) addIfEligible(src, r, m);
}

// Routes one machine under its read lock when the query answers it;
// non-zero on success.
int routeMachine(MvStream& s, UserCommand* q, MvMachine* m) {
  string ln;
  const char* name = m->lockTraceName(ln);
  MV_READ_LOCK(m->machineLock(), name);
  int ok = 1;
  if (q->enableRoute(m)) {
    Element* e = m;
    ok = s.route(e);
  }
  MV_RELEASE_LOCK(m->machineLock(), name);
  return ok;
}

// Encodes a long machine list on helper threads
// (reply_helpers::BatchedReply), in batches of machines taken in order,
// while the transaction's thread writes the finished batches to its
// stream in order: the reply holds the same bytes as when one thread
// routes every machine, but a reply of tens of thousands of machines is
// not encoded by one thread alone. The first batches are small, so that
// the helpers share the first stream buffer's worth and the first bytes go
// out sooner. The list is either collected already, or collected by the
// first helper (then an encoder like the others) and handed out a batch at
// a time as it grows, so that the first bytes leave before the collection
// is over. Each machine is encoded under its own read lock, as in the
// serial case; no other lock is held.
class ParallelMachineRouter : private MachineFeed {
 public:
  static constexpr reply_helpers::BatchSizes kSizes{
      256,  // machines a batch
      64,   // machines a batch of the first 256
      8,    // batches encoded ahead of the writer
      3,    // helpers a query
      6,    // helpers of all machine queries of the process
  };

  // Over the machines collected in 'machines'.
  ParallelMachineRouter(MvStream& s, UserCommand* q, const std::vector<MvMachine*>& machines)
      : reply(s, kSizes, helpers_in_all), query(q) {
    for (MvMachine* m : machines) added(m);
    reply.finish();
  }
  // Over the machines 'collect' adds to 'router' (on the first helper).
  ParallelMachineRouter(MvStream& s, UserCommand* q, QueryRouter& router, std::function<void()> collect)
      : reply(s, kSizes, helpers_in_all), query(q), collecting(&router), collect(std::move(collect)) {}

  // 1 when every machine was routed, 0 at the first failure; -1 when no
  // helper thread could be started (nothing was collected or written:
  // route serially).
  int run() {
    UserCommand* q = query;
    std::function<void()> feed;
    if (collect) {
      feed = [this] {
        collecting->feed = this;
        collect();
        collecting->feed = nullptr;
      };
    }
    return reply.run(
        feed, [q](MvStream& mem, MvMachine* m, NoNotes&) { return routeMachine(mem, q, m); },
        [](const Reply::Batch&, MvMachine* const*) {});
  }

 private:
  struct NoNotes {};
  using Reply = reply_helpers::BatchedReply<MvMachine*, NoNotes>;

  // The collecting thread: a machine added.
  void added(MvMachine* m) override { reply.add(m); }

  static std::atomic<int> helpers_in_all;

  Reply reply;
  UserCommand* query;
  QueryRouter* collecting = nullptr;
  std::function<void()> collect;
};

std::atomic<int> ParallelMachineRouter::helpers_in_all{0};

// Machines from this many on are encoded by helper threads.
constexpr size_t kParallelFrom = 2048;

// Routes every collected object; the machines under their read locks.
int routeAll(MvStream& s, UserCommand* q, QueryRouter& r, int machines) {
  if (machines) {
    if (r.machines.size() >= QueryMachines::parallel_from) {
      ParallelMachineRouter parallel(s, q, r.machines);
      int rc = parallel.run();
      if (rc >= 0) return rc;
    }
    for (MvMachine* m : r.machines)
      if (!routeMachine(s, q, m)) return 0;
    return 1;
  }
  for (MvMachineGroup* g : r.groups) {
    if (!q->enableRoute(g)) continue;
    Element* e = g;
    if (!s.route(e)) return 0;
  }
  return 1;
}

// Once a long reply is done, gives back to the system the memory it freed
// (the helpers' batches, the router's tables), which would otherwise stay
// resident in the heap's free lists until the next burst. Destroyed after
// the router it is declared before.
struct TrimAfterLongReply {
  size_t machines = 0;
  ~TrimAfterLongReply() {
    if (machines >= kParallelFrom) malloc_trim(0);
  }
};

}  // namespace

size_t QueryMachines::parallel_from = kParallelFrom;

void QueryMachines::set_thread_control() { transactionReleaseControl(); }

int QueryMachines::enableRoute(Element* e) {
  if (CmdT == QUERY_ALL) {
    if (e != nullptr && e->sub_type() == MV_MachineType) {
      QuerySource* src = source();
      return src != nullptr && src->machineEligible(static_cast<MvMachine*>(e));
    }
    return 1;
  }
  return 1;  // the router's own decision: everything it holds
}

void QueryMachines::do_command() {
  dprintfx(D_DAEMON, "Got Query machines command\n");
  dprintfx(D_TRANSACTION, "@@@ QueryMachines\n");
  QueryParms* q = receive_request("QueryMachines");
  if (q == nullptr) return;
  CmdHostList = q->hostList();
  CmdT = q->getFlag();
  set_route_word(MV_XactAPI, QueryMachinesCmd);
  stream->encode();

  QuerySource* src = source();
  TrimAfterLongReply trim;
  QueryRouter router;
  int routed = -1;  // the reply's machines routed already: 1, or 0 at a failure
  if (src == nullptr) {
    dprintfx(D_ALWAYS, "QueryMachines: no query source installed.\n");
  } else if (CmdT & QUERY_ALL) {
    auto collect = [src, &router] {
      // The groups and, as the generated group, the machines of no
      // configured group, found in one look at each machine.
      std::vector<MvMachineGroup*> groups;
      std::vector<MvMachine*> unlisted;
      src->machineGroupsAndUnlisted(groups, unlisted, kLabel);
      for (MvMachineGroup* g : groups) {
        router.addMachineGroupMachines(g);
        g->rel_ref(kLabel);
      }
      for (MvMachine* m : unlisted) {
        router.addHost(m);
        m->rel_ref(kLabel);
      }
    };
    // A long list is collected while its first batches are encoded and
    // written.
    if (static_cast<size_t>(MvMachine::machine_count()) >= parallel_from) {
      ParallelMachineRouter parallel(*stream, this, router, collect);
      routed = parallel.run();
    }
    if (routed < 0) collect();
  } else if (CmdT & QUERY_HOST) {
    for (int i = 0; i < CmdHostList.size(); ++i) {
      const string& name = CmdHostList[i];
      if (strcasecmp(name.c_str(), "others") == 0) {
        // The generated groups' members, then the machines of no group,
        // found in one look at each machine.
        std::vector<MvMachineGroup*> groups;
        std::vector<MvMachine*> unlisted;
        src->machineGroupsAndUnlisted(groups, unlisted, kLabel);
        QueryRouter collected;
        for (MvMachineGroup* g : groups) {
          if (is_generated_machine_group(g)) collected.addMachineGroupMachines(g);
          g->rel_ref(kLabel);
        }
        for (MvMachine* m : collected.machines) addIfEligible(src, router, m);
        for (MvMachine* m : unlisted) {
          addIfEligible(src, router, m);
          m->rel_ref(kLabel);
        }
        continue;
      }
      MvMachineGroup* g = MvMachineGroup::find_machine_group(name.c_str(), kLabel);
      if (g != nullptr && !is_generated_machine_group(g)) {
        addEligibleMembers(src, router, g);
        g->rel_ref(kLabel);
        continue;
      }
      if (g != nullptr) g->rel_ref(kLabel);
      MvMachine* m = MvMachine::find_machine(name.c_str(), kLabel);
      if (m != nullptr) {
        addIfEligible(src, router, m);
        m->rel_ref(kLabel);
      }
    }
  } else {
    dprintfx(D_ALWAYS, "Unknown query machines command type\n");
  }

  trim.machines = router.machines.size();
  streamStatus = routed >= 0 ? routed : routeAll(*stream, this, router, 1);
  if (streamStatus) {
    send_ending_integer();
    clear_route_word();
  } else {
    dprintfx(D_ALWAYS, "QueryMachines cannot send machine data.\n");
  }
  delete q;
}

void QueryMachineGroup::set_thread_control() { transactionReleaseControl(); }

int QueryMachineGroup::enableRoute(Element* e) {
  if (CmdT == QUERY_ALL) {
    MvConfig* c = dynamic_cast<MvConfig*>(e);
    return c == nullptr || c->isCurrent();
  }
  return 1;
}

void QueryMachineGroup::do_command() {
  static const char kGroupLabel[] = "QueryMachineGroup";
  dprintfx(D_DAEMON, "Got Query machine group command\n");
  dprintfx(D_TRANSACTION, "@@@ QueryMachineGroup\n");
  QueryParms* q = receive_request("QueryMachineGroup");
  if (q == nullptr) return;
  CmdHostList = q->hostList();
  CmdT = q->getFlag();
  set_route_word(MV_XactAPI, QueryMachineGroupCmd);
  stream->encode();

  QuerySource* src = source();
  QueryRouter router;
  if (src == nullptr) {
    dprintfx(D_ALWAYS, "QueryMachineGroup: no query source installed.\n");
  } else if (CmdT & QUERY_ALL) {
    std::vector<MvMachineGroup*> groups;
    src->machineGroups(groups, kGroupLabel);
    for (MvMachineGroup* g : groups) {
      if (!is_generated_machine_group(g)) {
        src->consolidateGroup(g);
        router.addMachineGroup(g);
      }
      g->rel_ref(kGroupLabel);
    }
  } else if (CmdT & QUERY_HOST) {
    for (int i = 0; i < CmdHostList.size(); ++i) {
      const string& name = CmdHostList[i];
      MvMachineGroup* g = MvMachineGroup::find_machine_group(name.c_str(), kGroupLabel);
      if (g == nullptr) {
        MvMachine* m = MvMachine::find_machine(name.c_str(), kGroupLabel);
        if (m == nullptr) continue;
        string ln = m->lockName();
        MV_READ_LOCK(m->machineLock(), ln.c_str());
        int eligible = src->machineEligible(m);
        MV_RELEASE_LOCK(m->machineLock(), ln.c_str());
        // The machine lock is released before its group is looked up.
        if (eligible) g = src->groupOfMachine(m, kGroupLabel);
        m->rel_ref(kGroupLabel);
        if (g == nullptr) continue;
      }
      if (!is_generated_machine_group(g) && g->isCurrent()) {
        src->consolidateGroup(g);
        router.addMachineGroup(g);
      }
      g->rel_ref(kGroupLabel);
    }
  } else {
    dprintfx(D_ALWAYS, "Unknown query machine group command type\n");
  }

  streamStatus = routeAll(*stream, this, router, 0);
  if (streamStatus) {
    send_ending_integer();
    clear_route_word();
  } else {
    dprintfx(D_ALWAYS, "QueryMachineGroup cannot send machine data.\n");
  }
  delete q;
}
