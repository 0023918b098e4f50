// The machines query (32) and the machine-group query (230).
//
// Selection holds MvMachineGroupSync for read only while the groups are
// listed, a group's member lock only while its members are collected, and
// one machine's lock at a time; the reply is written after every lock of
// the selection is released, each machine under its own read lock while it
// is encoded, so startd updates of other machines go on meanwhile.
#include <strings.h>

#include <unordered_set>
#include <vector>

#include "lib/config/mv_machine.h"
#include "lib/config/mv_machine_group.h"
#include "lib/fwork/all_commands.h"
#include "lib/fwork/route_flag.h"
#include "lib/sdo/mv_stream.h"
#include "lib/thread/thread.h"
#include "lib/util/dprintf.h"
#include "resmgr/query_service.h"

namespace {

const char kLabel[] = "QueryMachines";

int is_generated_machine_group(MvMachineGroup* g) {
  const string& n = g->getName();
  return n.length() > 0 && n.c_str()[0] == '+';
}

// The objects a query answers with, each once, in the order added, each
// held with a reference until the router is destroyed.
class QueryRouter {
 public:
  ~QueryRouter() {
    for (MvMachine* m : machines) m->rel_ref(kLabel);
    for (MvMachineGroup* g : groups) g->rel_ref(kLabel);
  }
  // Adds every member machine of 'g'.
  void addMachineGroupMachines(MvMachineGroup* g) {
    MachineListFunctor f;
    g->traverseMemberMachines(f, READ);
    // The functor's list holds the members in reverse visiting order.
    std::vector<MvMachine*> members;
    UiList<MvMachine>::cursor_t c = nullptr;
    for (MvMachine* m = f.machine_list.next(c); m != nullptr; m = f.machine_list.next(c)) members.push_back(m);
    for (auto it = members.rbegin(); it != members.rend(); ++it) addHost(*it);
    f.release_all();
  }
  void addHost(MvMachine* m) {
    if (!seen_machines.insert(m).second) return;
    m->get_ref(kLabel);
    machines.push_back(m);
  }
  void addMachineGroup(MvMachineGroup* g) {
    if (!seen_groups.insert(g).second) return;
    g->get_ref(kLabel);
    groups.push_back(g);
  }
  std::vector<MvMachine*> machines;
  std::vector<MvMachineGroup*> groups;

 private:
  std::unordered_set<MvMachine*> seen_machines;
  std::unordered_set<MvMachineGroup*> seen_groups;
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

// Routes every collected object; the machines under their read locks.
int routeAll(MvStream& s, UserCommand* q, QueryRouter& r, int machines) {
  if (machines) {
    for (MvMachine* m : r.machines) {
      string ln = m->lockName();
      MV_READ_LOCK(m->machineLock(), ln.c_str());
      int ok = 1;
      if (q->enableRoute(m)) {
        Element* e = m;
        ok = s.route(e);
      }
      MV_RELEASE_LOCK(m->machineLock(), ln.c_str());
      if (!ok) return 0;
    }
    return 1;
  }
  for (MvMachineGroup* g : r.groups) {
    if (!q->enableRoute(g)) continue;
    Element* e = g;
    if (!s.route(e)) return 0;
  }
  return 1;
}

}  // namespace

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
  if (q == nullptr) {
    // Safe form: a peer that waits always gets an answer.
    stream->encode();
    send_ending_integer();
    return;
  }
  CmdHostList = q->hostList();
  CmdT = q->getFlag();
  set_route_word(MV_XactAPI, QueryMachinesCmd);
  stream->encode();

  QuerySource* src = source();
  QueryRouter router;
  if (src == nullptr) {
    dprintfx(D_ALWAYS, "QueryMachines: no query source installed.\n");
  } else if (CmdT & QUERY_ALL) {
    std::vector<MvMachineGroup*> groups;
    src->machineGroups(groups, kLabel);
    for (MvMachineGroup* g : groups) {
      router.addMachineGroupMachines(g);
      g->rel_ref(kLabel);
    }
  } else if (CmdT & QUERY_HOST) {
    for (int i = 0; i < CmdHostList.size(); ++i) {
      const string& name = CmdHostList[i];
      if (strcasecmp(name.c_str(), "others") == 0) {
        std::vector<MvMachineGroup*> groups;
        src->machineGroups(groups, kLabel);
        QueryRouter collected;
        for (MvMachineGroup* g : groups) {
          if (is_generated_machine_group(g)) collected.addMachineGroupMachines(g);
          g->rel_ref(kLabel);
        }
        for (MvMachine* m : collected.machines) addIfEligible(src, router, m);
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

  streamStatus = routeAll(*stream, this, router, 1);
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
  if (q == nullptr) {
    stream->encode();
    send_ending_integer();
    return;
  }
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
