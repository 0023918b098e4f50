// The queries of the resource manager against a fake source: each test
// sends a real request over a socket pair, runs the query's driver on the
// other end, and reads the reply as the query interface does.
#include "resmgr/query_service.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "h/mvr_query_objects.h"
#include "lib/config/mv_cluster.h"
#include "lib/config/mv_machine.h"
#include "lib/config/mv_machine_group.h"
#include "lib/config/mv_region.h"
#include "lib/fwork/all_commands.h"
#include "lib/fwork/command_driver.h"
#include "lib/fwork/machine.h"
#include "lib/job/job.h"
#include "lib/job/step.h"
#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "platform/mvrapi/api/mvr_query_cred.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "testing/eventually.h"

namespace {

const char kLabel[] = "query_service_test";

// The daemon's data, as the tests set it up.
class FakeSource : public QuerySource {
 public:
  void machineGroups(std::vector<MvMachineGroup*>& out, const char* label) override {
    for (MvMachineGroup* g : groups) {
      g->get_ref(label);
      out.push_back(g);
    }
  }
  int machineEligible(MvMachine* m) override { return m->isCurrent() && heard.count(m->getName().c_str()) > 0; }
  void unlistedMachines(std::vector<MvMachine*>& out, const char* label) override {
    for (const std::string& n : unlisted) {
      MvMachine* m = MvMachine::find_machine(n.c_str(), label);
      if (m != nullptr) out.push_back(m);
    }
  }
  MvMachineGroup* groupOfMachine(MvMachine* m, const char* label) override {
    auto it = group_of.find(m->getName().c_str());
    if (it == group_of.end()) return nullptr;
    return MvMachineGroup::find_machine_group(it->second.c_str(), label);
  }
  void listSteps(std::vector<Step*>& out, const char* label) override {
    for (Step* s : steps) {
      s->get_ref(label);
      out.push_back(s);
    }
  }
  void forEachStep(void (*fn)(Step*, void*), void* arg) override {
    size_t k = 0;
    for (Step* s : steps) {
      fn(s, arg);
      if (walk_pause_us > 0 && ++k % 64 == 0) usleep(walk_pause_us);
    }
  }
  int walk_pause_us = 0;  // a slow walk: a pause every 64 steps
  size_t stepCount() override { return steps.size(); }
  Step* findStep(const string& id, const char* label) override {
    for (Step* s : steps) {
      if (s->id() == id) {
        s->get_ref(label);
        return s;
      }
    }
    return nullptr;
  }
  void scanSteps(std::vector<Step*>& out, const string& id, UserCommand* q) override {
    for (Job* j : jobs) {
      if (j->id() != id) continue;
      StepList::cursor_t c = nullptr;
      for (Step* s = j->getFirstJobStep(c); s != nullptr; s = j->getNextJobStep(c)) {
        if (q->check_step(s)) {
          s->get_ref("scan");
          out.push_back(s);
        }
      }
    }
  }
  string stepClass(Step* s) override { return string(step_class[s].c_str()); }
  string stepGroup(Step* s) override { return string(step_group[s].c_str()); }
  int stepFlags(Step* s) override { return step_flags[s]; }
  string jobUser(Job* j) override { return string(job_user[j].c_str()); }
  string jobScheddHost(Job* j) override { return j->jobManager(); }
  MvCluster* cluster() override { return the_cluster; }
  string localMachineName() override { return string("rm"); }
  void readAllETags(std::vector<Context*>&) override { ++etag_reads; }
  void readETags(const Vector<string>&, const Vector<string>&, const Vector<string>&,
                 std::vector<Context*>&) override {
    ++etag_reads;
  }

  std::vector<MvMachineGroup*> groups;
  std::vector<std::string> unlisted;  // machines of no group
  std::set<std::string> heard;
  std::map<std::string, std::string> group_of;
  std::vector<Job*> jobs;
  std::vector<Step*> steps;  // in key order
  std::map<Step*, std::string> step_class, step_group;
  std::map<Step*, int> step_flags;
  std::map<Job*, std::string> job_user;
  MvCluster* the_cluster = nullptr;
  int etag_reads = 0;
};

string myName() {
  string n;
  mvr_user_name(getuid(), n);
  return n;
}

string myGroup() {
  group* g = getgrgid(getgid());
  return g != nullptr ? string(g->gr_name) : string();
}

// What came back: the objects (owned), the count before them (energy tags
// only) and the ending integer.
struct Reply {
  ~Reply() {
    for (Element* e : objects) Element::discard(e);
  }
  std::vector<Element*> objects;
  int count = 0;
  int ending = -1;
  bool complete = false;
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (Element* e : objects) {
      if (ConfigContext* c = dynamic_cast<ConfigContext*>(e)) out.push_back(c->getName().c_str());
      if (Job* j = dynamic_cast<Job*>(e)) out.push_back(j->id().c_str());
      if (JobSummary* s = dynamic_cast<JobSummary*>(e)) out.push_back(s->name.c_str());
    }
    return out;
  }
};

enum Transport { kUnix, kTcp };

// A connected pair of descriptors of the transport.
void connectedPair(Transport t, int fds[2]) {
  if (t == kUnix) {
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    return;
  }
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(l, 1));
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  fds[0] = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, connect(fds[0], reinterpret_cast<sockaddr*>(&a), sizeof a));
  fds[1] = accept(l, nullptr, nullptr);
  close(l);
}

class QueryServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    MvMachine::register_allocators();
    register_job_allocators();
    register_query_allocators();
  }

  void SetUp() override {
    cluster = new MvCluster();
    cluster->get_ref(kLabel);
    cluster->init(string("mv_cluster"));
    cluster->administrator_list.insert(string("boss"));
    source.the_cluster = cluster;
    QuerySource::install(&source);
  }

  void TearDown() override {
    QuerySource::install(nullptr);
    for (MvMachineGroup* g : source.groups) g->rel_ref(kLabel);
    for (Job* j : source.jobs) j->rel_ref(kLabel);
    for (Step* s : source.steps) s->rel_ref(kLabel);
    MvMachineGroup::clear_machine_groups();
    MvMachine::clear_machines();
    cluster->rel_ref(kLabel);
  }

  // Forgets every machine and group, for the next case of a table.
  void clearMachines() {
    for (MvMachineGroup* g : source.groups) g->rel_ref(kLabel);
    source.groups.clear();
    source.unlisted.clear();
    source.heard.clear();
    source.group_of.clear();
    MvMachineGroup::clear_machine_groups();
    MvMachine::clear_machines();
  }

  // A group of machines; 'heard' lists the members that have reported.
  MvMachineGroup* addGroup(const char* name, std::vector<const char*> members, std::set<std::string> heard) {
    MvMachineGroup* g = new MvMachineGroup();
    g->get_ref(kLabel);
    g->init(string(name));
    for (const char* m : members) {
      MvMachine* mm = MvMachine::get_machine(m, "", kLabel);
      g->addMember(string(m), mm);
      mm->rel_ref(kLabel);
      source.group_of[m] = name;
      if (heard.count(m)) source.heard.insert(m);
    }
    MvMachineGroup::insert_machine_group(g);
    source.groups.push_back(g);
    return g;
  }

  Job* addJob(const char* id, const char* schedd, const char* user, std::vector<const char*> step_ids) {
    Job* j = new Job(string(id));
    j->get_ref(kLabel);
    j->jobManager(string(schedd));
    source.job_user[j] = user;
    for (const char* sid : step_ids) {
      Step* s = new Step(string(sid));
      s->get_ref(kLabel);
      j->stepList().addStep(s);
      source.steps.push_back(s);
    }
    source.jobs.push_back(j);
    return j;
  }

  Step* step(const char* id) {
    for (Step* s : source.steps) {
      if (s->id() == string(id)) return s;
    }
    return nullptr;
  }

  // Sends 'req' (with 'user' as its user name) as transaction 'number' over
  // 'transport', runs the query class T on the other end and reads the
  // reply. 'garbage' sends bytes that are no request.
  template <class T>
  void ask(int number, QueryParms& req, Reply& reply, Transport transport = kUnix, bool garbage = false) {
    int fds[2];
    connectedPair(transport, fds);
    MvStream* client = fwork::openStream(fds[0]);
    MvStream* server = fwork::openStream(fds[1]);
    Machine peer(string("peer"), string("127.0.0.1"));
    std::thread daemon([&] {
      RouteFlag_t w;
      if (fwork::readHeader(*server, &w)) CommandDriver<T>::run(*server, &peer, nullptr);
    });
    ASSERT_TRUE(fwork::writeHeader(*client, makeRouteFlag(MV_XactAPI, MV_XactResd, number)));
    if (garbage) {
      int junk = 123456;
      ASSERT_TRUE(client->route(junk));
    } else {
      Element* r = &req;
      Element* cred = nullptr;
      ASSERT_TRUE(client->route(r) && client->route(cred));
    }
    ASSERT_TRUE(client->endofrecord(TRUE));
    client->decode();
    if (number == QueryEnergyTagCmd) {
      ASSERT_TRUE(client->route(reply.count));
    }
    for (;;) {
      Element* e = nullptr;
      if (!Element::route_decode(*client, e)) break;
      if (e == nullptr) continue;
      if (e->type() == MV_IntegerType) {
        e->to_int(reply.ending);
        e->deallocate();
        reply.complete = true;
        break;
      }
      reply.objects.push_back(e);
    }
    daemon.join();
    fwork::closeStream(client);
    fwork::closeStream(server);
  }

  // The bytes of T's reply to 'req' as they come from the socket, up to
  // the daemon side's end of the conversation, or the first 'keep' bytes
  // (then the client hangs up); reading begins 'wait_ms' after the request.
  template <class T>
  std::string rawReply(int number, QueryParms& req, size_t keep = static_cast<size_t>(-1), int wait_ms = 0) {
    int fds[2];
    connectedPair(kUnix, fds);
    MvStream* client = fwork::openStream(fds[0]);
    MvStream* server = fwork::openStream(fds[1]);
    Machine peer(string("peer"), string("127.0.0.1"));
    std::thread daemon([&] {
      RouteFlag_t w;
      if (fwork::readHeader(*server, &w)) CommandDriver<T>::run(*server, &peer, nullptr);
      shutdown(fds[1], SHUT_WR);
    });
    std::string raw;
    Element* r = &req;
    Element* cred = nullptr;
    if (fwork::writeHeader(*client, makeRouteFlag(MV_XactAPI, MV_XactResd, number)) && client->route(r) &&
        client->route(cred) && client->endofrecord(TRUE)) {
      char buf[65536];
      ssize_t n;
      if (wait_ms > 0) usleep(static_cast<useconds_t>(wait_ms) * 1000);
      while (raw.size() < keep && (n = ::recv(fds[0], buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
      if (raw.size() >= keep) shutdown(fds[0], SHUT_RDWR);
    }
    daemon.join();
    fwork::closeStream(client);
    fwork::closeStream(server);
    return raw;
  }

  std::unique_ptr<QueryParms> request(int flags, const char* user = nullptr) {
    std::unique_ptr<QueryParms> q(new QueryParms(CMD_FROM_USER));
    q->setFlag(flags);
    q->setName(user != nullptr ? string(user) : myName());
    return q;
  }

  FakeSource source;
  MvCluster* cluster = nullptr;
};

TEST_F(QueryServiceTest, EndingIntegerRestsOnVerifiedIdentity) {
  struct Case {
    const char* what;
    Transport transport;
    const char* user;  // null: the test's own user
    bool me_admin;
    const char* sec;
    int expected;
  } cases[] = {
      {"no user name", kUnix, "", true, "", 2},
      {"verified administrator", kUnix, nullptr, true, "", 1},
      {"verified ordinary user", kUnix, nullptr, false, "", 0},
      {"claim of an administrator's name", kUnix, "boss", false, "", 0},
      {"unverified claim over TCP", kTcp, nullptr, true, "", 0},
      {"TRELVO: member of the security group", kUnix, nullptr, false, "trelvo", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cluster->administrator_list.clear();
    cluster->administrator_list.insert(string("boss"));
    if (c.me_admin) cluster->administrator_list.insert(myName());
    cluster->sec_enablement = string(c.sec);
    cluster->sec_admin_group = myGroup();
    auto q = request(QUERY_ALL, c.user);
    Reply r;
    ask<QueryRegions>(QueryRegionsCmd, *q, r, c.transport);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(c.expected, r.ending);
  }
}

TEST_F(QueryServiceTest, AdministratorNameComparedExactly) {
  string me = myName();
  string upper = me;
  for (int i = 0; i < upper.length(); ++i) {
    char* p = const_cast<char*>(upper.c_str()) + i;
    *p = static_cast<char>(toupper(*p));
  }
  if (upper == me) GTEST_SKIP() << "user name has no letters";
  cluster->administrator_list.insert(upper);
  auto q = request(QUERY_ALL);
  Reply r;
  ask<QueryRegions>(QueryRegionsCmd, *q, r);
  EXPECT_EQ(0, r.ending);
}

TEST_F(QueryServiceTest, UndecodableRequestStillAnswered) {
  auto q = request(QUERY_ALL);
  Reply r;
  ask<QueryMachines>(QueryMachinesCmd, *q, r, kUnix, true);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(2, r.ending);
  EXPECT_TRUE(r.objects.empty());
}

TEST_F(QueryServiceTest, AllMachinesLeaveOutSilentAndStale) {
  addGroup("east", {"e1", "e2", "e3"}, {"e1", "e3"});
  addGroup("+others", {"o1"}, {"o1"});
  MvMachine* e3 = MvMachine::find_machine("e3", kLabel);
  e3->set_config_count(MvConfig::global_config_count - 1);  // no longer configured
  e3->rel_ref(kLabel);
  struct Case {
    int flags;
    std::vector<std::string> expected;
  } cases[] = {
      {QUERY_ALL, {"e1", "o1"}},
      {QUERY_ALL | QUERY_USER, {"e1", "e2", "e3", "o1"}},  // the router's own filter: all it holds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    auto q = request(c.flags);
    Reply r;
    ask<QueryMachines>(QueryMachinesCmd, *q, r);
    EXPECT_EQ(c.expected, r.names());
    EXPECT_TRUE(r.complete);
  }
}

TEST_F(QueryServiceTest, LongMachineListsAnswerEachMachineOnceInOrder) {
  // Long lists are encoded by helper threads in batches; the reply is the
  // same as one thread's: every answered machine once, in member order,
  // each with its own values, the silent ones left out.
  struct Case {
    int machines;
  } cases[] = {{100}, {2047}, {2048}, {5017}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machines);
    std::vector<std::string> names;
    std::vector<const char*> members;
    std::set<std::string> heard;
    std::vector<std::string> expected;
    for (int i = 0; i < c.machines; ++i) names.push_back("n" + std::to_string(100000 + i));
    for (int i = 0; i < c.machines; ++i) {
      members.push_back(names[i].c_str());
      if (i % 7 != 3) {
        heard.insert(names[i]);
        expected.push_back(names[i]);
      }
    }
    std::string group = "big" + std::to_string(c.machines);
    addGroup(group.c_str(), members, heard);
    for (int i = 0; i < c.machines; ++i) {
      MvMachine* m = MvMachine::find_machine(names[i].c_str(), kLabel);
      m->set_cpus(i);
      m->rel_ref(kLabel);
    }
    auto q = request(QUERY_ALL);
    Reply r;
    ask<QueryMachines>(QueryMachinesCmd, *q, r);
    EXPECT_TRUE(r.complete);
    std::vector<std::string> got = r.names();
    EXPECT_EQ(expected, got);
    int wrong = 0;
    for (Element* e : r.objects) {
      MvMachine* m = dynamic_cast<MvMachine*>(e);
      if (m == nullptr || "n" + std::to_string(100000 + m->get_cpus()) != m->getName().c_str()) ++wrong;
    }
    EXPECT_EQ(0, wrong);
    clearMachines();  // the next case starts with none
  }
}

TEST_F(QueryServiceTest, LongMachineReplyHasTheBytesOfOneThreadsReply) {
  // The helpers' batches (small ones first), handed over without a copy
  // and, for the whole list, handed out while it is still collected, make
  // the very bytes one thread writes, record marks and all: one group;
  // several groups, a machine in two of them (listed once), and machines
  // of no group.
  struct Case {
    const char* what;
    std::vector<int> groups;  // the members of each group, from machine 0 on
    int shared;               // the first members of each later group: the last ones of the group before
    int unlisted;
  } cases[] = {{"one group", {5017}, 0, 0}, {"groups and machines of none", {2000, 1800, 1300}, 37, 450}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> names;
    int first = 0;
    for (size_t gi = 0; gi < c.groups.size(); ++gi) {
      if (gi > 0) first -= c.shared;
      std::vector<const char*> members;
      std::set<std::string> heard;
      for (int i = first; i < first + c.groups[gi]; ++i) {
        if (static_cast<size_t>(i) == names.size()) names.push_back("n" + std::to_string(100000 + i));
      }
      for (int i = first; i < first + c.groups[gi]; ++i) {
        members.push_back(names[static_cast<size_t>(i)].c_str());
        if (i % 11 != 5) heard.insert(names[static_cast<size_t>(i)]);
      }
      std::string group = "g" + std::to_string(gi);
      addGroup(group.c_str(), members, heard);
      first += c.groups[gi];
    }
    for (int i = 0; i < c.unlisted; ++i) {
      std::string n = "u" + std::to_string(100000 + i);
      MvMachine::get_machine(n.c_str(), "", kLabel)->rel_ref(kLabel);
      source.unlisted.push_back(n);
      source.heard.insert(n);
      names.push_back(n);
    }
    for (size_t i = 0; i < names.size(); ++i) {
      MvMachine* m = MvMachine::find_machine(names[i].c_str(), kLabel);
      m->set_cpus(static_cast<int>(i));
      m->set_opsys(string(std::string(i % 300, 'o').c_str()));
      m->rel_ref(kLabel);
    }
    auto q = request(QUERY_ALL);
    std::string parallel = rawReply<QueryMachines>(QueryMachinesCmd, *q);
    const size_t saved = QueryMachines::parallel_from;
    QueryMachines::parallel_from = static_cast<size_t>(-1);
    std::string serial = rawReply<QueryMachines>(QueryMachinesCmd, *q);
    QueryMachines::parallel_from = saved;
    EXPECT_GT(serial.size(), names.size() * 100);
    EXPECT_TRUE(serial == parallel) << serial.size() << " bytes from one thread, " << parallel.size()
                                    << " from helpers";
    clearMachines();  // the next case starts with none
  }
}

// The daemon's source names the machine groups, and finds the machines of
// none, from each machine's group instance, read under the machine's lock:
// a startd update holds that lock while it moves the machine to another
// instance (and may free the old one). A walk that meets a machine being
// moved sees it where it is once the update is over.
TEST_F(QueryServiceTest, ModelSourceReadsEachMachinesGroupUnderItsLock) {
  addGroup("east", {"e1"}, {"e1"});
  MvMachine* m = MvMachine::find_machine("e1", kLabel);
  MvMachineGroupInstance* east = new MvMachineGroupInstance();
  east->get_ref(kLabel);
  east->set_group_name(string("east"));
  MV_WRITE_LOCK(m->machineLock(), "e1");
  m->set_machine_group_instance(east);
  MV_RELEASE_LOCK(m->machineLock(), "e1");

  // The update in progress: the machine on an instance of no group yet.
  MvMachineGroupInstance* between = new MvMachineGroupInstance();
  MV_WRITE_LOCK(m->machineLock(), "e1");
  m->set_machine_group_instance(between);
  ModelQuerySource model;
  std::vector<MvMachineGroup*> groups, groupsToo;
  std::vector<MvMachine*> unlisted, unlistedToo;
  std::atomic<bool> walked{false};
  std::thread reader([&] {
    model.machineGroups(groups, kLabel);
    model.unlistedMachines(unlisted, kLabel);
    model.machineGroupsAndUnlisted(groupsToo, unlistedToo, kLabel);
    walked = true;
  });
  // The reader is in the machine table's walk, or through both.
  EXPECT_TRUE(eventually([&] { return walked || MvMachine::MachineSync.reader_count() > 0; }));
  m->set_machine_group_instance(east);
  MV_RELEASE_LOCK(m->machineLock(), "e1");
  reader.join();

  for (auto* found : {&groups, &groupsToo}) {
    std::vector<std::string> names;
    for (MvMachineGroup* g : *found) {
      names.push_back(g->getName().c_str());
      g->rel_ref(kLabel);
    }
    EXPECT_EQ(std::vector<std::string>{"east"}, names);
  }
  for (auto* found : {&unlisted, &unlistedToo}) {
    EXPECT_TRUE(found->empty());
    for (MvMachine* u : *found) u->rel_ref(kLabel);
  }
  MV_WRITE_LOCK(m->machineLock(), "e1");
  m->set_machine_group_instance(nullptr);
  MV_RELEASE_LOCK(m->machineLock(), "e1");
  east->rel_ref(kLabel);
  m->rel_ref(kLabel);
}

TEST_F(QueryServiceTest, MachinesByName) {
  addGroup("east", {"e1", "e2"}, {"e1"});
  addGroup("+gen", {"g1", "g2"}, {"g1", "g2"});
  addGroup("+lonely", {"+lonely"}, {"+lonely"});
  struct Case {
    std::vector<const char*> hosts;
    std::vector<std::string> expected;
  } cases[] = {
      {{"OTHERS"}, {"g1", "g2", "+lonely"}},  // members of generated groups only
      {{"east"}, {"e1"}},
      {{"e2", "e1", "nosuch"}, {"e1"}},
      {{"+gen"}, {}},             // a generated group's name looks for a machine
      {{"+lonely"}, {"+lonely"}},  // ... and finds one of that name
      {{"g2", "east", "g2"}, {"g2", "e1"}},
  };
  for (const Case& c : cases) {
    auto q = request(QUERY_HOST);
    for (const char* h : c.hosts) q->hostList().insert(string(h));
    SCOPED_TRACE(c.hosts.empty() ? "" : c.hosts[0]);
    Reply r;
    ask<QueryMachines>(QueryMachinesCmd, *q, r);
    EXPECT_EQ(c.expected, r.names());
    EXPECT_TRUE(r.complete);
  }
}

TEST_F(QueryServiceTest, UnknownFlagsGiveOnlyTheEndingInteger) {
  addGroup("east", {"e1"}, {"e1"});
  auto q = request(QUERY_USER);
  Reply r;
  ask<QueryMachines>(QueryMachinesCmd, *q, r);
  EXPECT_TRUE(r.objects.empty());
  EXPECT_TRUE(r.complete);
  Reply g;
  ask<QueryMachineGroup>(QueryMachineGroupCmd, *q, g);
  EXPECT_TRUE(g.objects.empty());
  EXPECT_TRUE(g.complete);
}

TEST_F(QueryServiceTest, MachineGroups) {
  addGroup("east", {"e1", "e2"}, {"e1"});
  addGroup("west", {"w1"}, {"w1"});
  addGroup("+gen", {"g1"}, {"g1"});
  struct Case {
    int flags;
    std::vector<const char*> hosts;
    std::vector<std::string> expected;
  } cases[] = {
      {QUERY_ALL, {}, {"east", "west"}},
      {QUERY_HOST, {"w1"}, {"west"}},  // a machine's name selects its group
      {QUERY_HOST, {"e2"}, {}},        // a machine that never reported selects nothing
      {QUERY_HOST, {"+gen", "east"}, {"east"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.empty() ? "none" : c.expected[0]);
    auto q = request(c.flags);
    for (const char* h : c.hosts) q->hostList().insert(string(h));
    Reply r;
    ask<QueryMachineGroup>(QueryMachineGroupCmd, *q, r);
    EXPECT_EQ(c.expected, r.names());
    EXPECT_TRUE(r.complete);
  }
}

// The step ids of each job of a reply, "job:step,step".
std::vector<std::string> jobsAndSteps(const Reply& r) {
  std::vector<std::string> out;
  for (Element* e : r.objects) {
    Job* j = dynamic_cast<Job*>(e);
    if (j == nullptr) continue;
    std::string line = std::string(j->id().c_str()) + ":";
    StepList::cursor_t c = nullptr;
    bool first = true;
    for (Step* s = j->getFirstJobStep(c); s != nullptr; s = j->getNextJobStep(c)) {
      line += (first ? "" : ",") + std::string(s->id().c_str());
      first = false;
    }
    out.push_back(line);
  }
  return out;
}

TEST_F(QueryServiceTest, JobSelection) {
  Job* a = addJob("a", "s1", "ann", {"a.0", "a.1"});
  addJob("b", "s2", "bob", {"b.0"});
  source.step_class[step("a.0")] = "small";
  source.step_class[step("a.1")] = "large";
  source.step_class[step("b.0")] = "small";
  (void)a;
  struct Case {
    const char* what;
    int flags;
    std::vector<const char*> users, hosts, classes, jobs, steps;
    std::vector<std::string> expected;
  } cases[] = {
      {"all", QUERY_ALL, {}, {}, {}, {}, {}, {"a:a.0,a.1", "b:b.0"}},
      {"all whatever the lists say", QUERY_ALL, {"bob"}, {}, {}, {}, {}, {"a:a.0,a.1", "b:b.0"}},
      {"host flag, empty list", QUERY_HOST, {}, {}, {}, {}, {}, {}},
      {"host", QUERY_HOST, {}, {"s2"}, {}, {}, {}, {"b:b.0"}},
      {"user and class", QUERY_USER | QUERY_CLASS, {"ann"}, {}, {"small"}, {}, {}, {"a:a.0"}},
      {"named job, user flag not applied", QUERY_USER, {"bob"}, {}, {}, {"a"}, {}, {"a:a.0,a.1"}},
      {"missing job, then a held one", QUERY_JOBID, {}, {}, {}, {"zz", "b"}, {}, {"b:b.0"}},
      {"step in job and step lists: job once", QUERY_JOBID | QUERY_STEPID, {}, {}, {}, {"a"}, {"a.1"},
       {"a:a.0,a.1"}},
      {"two steps of one job: job once", QUERY_STEPID, {}, {}, {}, {}, {"a.1", "b.0", "a.0"},
       {"a:a.0,a.1", "b:b.0"}},
      {"one step: only it inside its job", QUERY_STEPID, {}, {}, {}, {}, {"a.1"}, {"a:a.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto q = request(c.flags);
    for (const char* v : c.users) q->userList().insert(string(v));
    for (const char* v : c.hosts) q->hostList().insert(string(v));
    for (const char* v : c.classes) q->classList().insert(string(v));
    for (const char* v : c.jobs) q->jobList().insert(string(v));
    for (const char* v : c.steps) q->stepList().insert(string(v));
    Reply r;
    ask<QueryJobs>(QueryJobsCmd, *q, r);
    EXPECT_EQ(c.expected, jobsAndSteps(r));
    EXPECT_TRUE(r.complete);
  }
  // Every reference the queries took was given back.
  for (Step* s : source.steps) EXPECT_EQ(2, s->display_ref()) << s->id().c_str();  // ours and the job's
}

TEST_F(QueryServiceTest, LongQueuesAreAnsweredByHelpersWithTheSameBytes) {
  // From QueryJobs::parallel_from steps on, the whole queue is listed and
  // encoded by helper threads in batches of 128 jobs: the reply's bytes
  // are those of one thread listing and routing every job, whatever the
  // number of batches, with a job's steps kept inside it.
  struct Case {
    int jobs;
  } cases[] = {{1}, {127}, {128}, {129}, {1000}, {3001}};
  size_t saved = QueryJobs::parallel_from;
  std::vector<std::string> ids;
  for (int i = 0; i < 3001; ++i) ids.push_back("j" + std::to_string(100000 + i));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jobs);
    for (int i = static_cast<int>(source.jobs.size()); i < c.jobs; ++i) {
      std::string s0 = ids[i] + ".0", s1 = ids[i] + ".1";
      Job* j = addJob(ids[i].c_str(), "s1", "ann", i % 3 == 0 ? std::vector<const char*>{s0.c_str()}
                                                               : std::vector<const char*>{s0.c_str(), s1.c_str()});
      j->queueDate(1000 + i);
    }
    auto q = request(QUERY_ALL);
    QueryJobs::parallel_from = static_cast<size_t>(-1);
    std::string serial = rawReply<QueryJobs>(QueryJobsCmd, *q);
    QueryJobs::parallel_from = 1;
    std::string parallel = rawReply<QueryJobs>(QueryJobsCmd, *q);
    QueryJobs::parallel_from = saved;
    EXPECT_GT(serial.size(), static_cast<size_t>(100 * c.jobs));
    EXPECT_TRUE(serial == parallel) << serial.size() << " bytes serially, " << parallel.size() << " by helpers";
  }
  // Every reference the queries took was given back.
  for (Job* j : source.jobs) EXPECT_EQ(1, j->display_ref()) << j->id().c_str();
}

// The walk outruns a reader that waits: many batches are listed while the
// transaction's thread is held up writing, and the reply still has the
// serial bytes; a reader that hangs up part way stops every helper, and
// every reference comes back either way.
TEST_F(QueryServiceTest, HelpersKeepTheBytesWhenTheWalkOutrunsTheReaderAndStopWhenItHangsUp) {
  for (int i = 0; i < 9000; ++i) {
    std::string id = "j" + std::to_string(100000 + i), s0 = id + ".0";
    addJob(id.c_str(), "s1", "ann", std::vector<const char*>{s0.c_str()})->queueDate(1000 + i);
  }
  size_t saved = QueryJobs::parallel_from;
  auto q = request(QUERY_ALL);
  QueryJobs::parallel_from = static_cast<size_t>(-1);
  std::string serial = rawReply<QueryJobs>(QueryJobsCmd, *q);
  QueryJobs::parallel_from = 1;
  source.walk_pause_us = 200;
  std::string late = rawReply<QueryJobs>(QueryJobsCmd, *q, static_cast<size_t>(-1), 300);
  std::string cut = rawReply<QueryJobs>(QueryJobsCmd, *q, 20000);
  source.walk_pause_us = 0;
  std::string cutFast = rawReply<QueryJobs>(QueryJobsCmd, *q, 20000);
  QueryJobs::parallel_from = saved;
  EXPECT_TRUE(serial == late) << serial.size() << " bytes serially, " << late.size() << " read late";
  EXPECT_GE(cut.size(), 20000u);
  EXPECT_GE(cutFast.size(), 20000u);
  for (Job* j : source.jobs) EXPECT_EQ(1, j->display_ref()) << j->id().c_str();
}

// A step that cannot be encoded: its job's route fails part way.
class RefusingStep : public Step {
 public:
  using Step::Step;
  int encode(MvStream&) override { return 0; }
};

// A job that cannot be encoded ends the reply where one thread's ends: the
// jobs before it, its own bytes up to the failure, then the ending; the
// helpers' reply never leaves out the rest of the failed job's batch.
TEST_F(QueryServiceTest, LongQueueReplyThatCannotEncodeAJobEndsAsOneThreadsDoes) {
  struct Case {
    const char* what;
    int refused;  // the job with the refusing step
  } cases[] = {{"first job", 0}, {"inside a later batch", 1500}, {"last job of a batch", 1279}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 3000; ++i) {
      std::string id = "j" + std::to_string(100000 + i), s0 = id + ".0";
      if (i != c.refused) {
        addJob(id.c_str(), "s1", "ann", std::vector<const char*>{s0.c_str()})->queueDate(1000 + i);
        continue;
      }
      Job* j = addJob(id.c_str(), "s1", "ann", {});
      Step* s = new RefusingStep(string(s0.c_str()));
      s->get_ref(kLabel);
      j->stepList().addStep(s);
      source.steps.push_back(s);
    }
    size_t saved = QueryJobs::parallel_from;
    auto q = request(QUERY_ALL);
    QueryJobs::parallel_from = static_cast<size_t>(-1);
    std::string serial = rawReply<QueryJobs>(QueryJobsCmd, *q);
    Reply serialReply;
    ask<QueryJobs>(QueryJobsCmd, *q, serialReply);
    QueryJobs::parallel_from = 1;
    std::string parallel = rawReply<QueryJobs>(QueryJobsCmd, *q);
    Reply parallelReply;
    ask<QueryJobs>(QueryJobsCmd, *q, parallelReply);
    QueryJobs::parallel_from = saved;
    EXPECT_TRUE(serial == parallel) << serial.size() << " bytes serially, " << parallel.size() << " by helpers";
    // The reader sees the reply fail after the same jobs.
    EXPECT_EQ(static_cast<size_t>(c.refused), parallelReply.objects.size());
    EXPECT_EQ(serialReply.names(), parallelReply.names());
    EXPECT_FALSE(parallelReply.complete);
    for (Job* j : source.jobs) EXPECT_EQ(1, j->display_ref()) << j->id().c_str();
    // The next case starts with no jobs.
    for (Job* j : source.jobs) j->rel_ref(kLabel);
    for (Step* s : source.steps) s->rel_ref(kLabel);
    source.jobs.clear();
    source.steps.clear();
  }
}

TEST_F(QueryServiceTest, JobQueriesAnswerOnlyUsersOfThisHostWhenTheClusterChecks) {
  addJob("a", "s1", "ann", {"a.0"});
  const char* stranger = "no-such-user-of-this-host";
  struct Case {
    const char* what;
    int check;
    const char* user;  // null: the test's own user
    bool answered;
    int ending;
  } cases[] = {
      {"check on, own user", 1, nullptr, true, 0},
      {"check on, unknown user", 1, stranger, false, 0},
      {"check on, no user name", 1, "", false, 2},
      {"check off, unknown user", 0, stranger, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cluster->cm_check_userid = c.check;
    {
      auto q = request(QUERY_ALL, c.user);
      Reply r;
      ask<QueryJobs>(QueryJobsCmd, *q, r);
      EXPECT_TRUE(r.complete);
      EXPECT_EQ(c.ending, r.ending);
      EXPECT_EQ(c.answered ? std::vector<std::string>{"a"} : std::vector<std::string>{}, r.names());
    }
    {
      auto q = request(QUERY_ALL, c.user);
      Reply r;
      ask<QueryJobQueueSummary>(QueryJobQueueSummaryCmd, *q, r);
      EXPECT_TRUE(r.complete);
      EXPECT_EQ(c.ending, r.ending);
      EXPECT_EQ(c.answered ? 1u : 0u, r.objects.size());
    }
    // The machine query does not check its user.
    auto q = request(QUERY_ALL, c.user);
    Reply r;
    ask<QueryRegions>(QueryRegionsCmd, *q, r);
    EXPECT_TRUE(r.complete);
  }
  for (Step* s : source.steps) EXPECT_EQ(2, s->display_ref()) << s->id().c_str();
}

TEST_F(QueryServiceTest, SummaryCounters) {
  struct Case {
    Step::state_code state;
    int flags;
    const char* counter;
  } cases[] = {
      {Step::STATE_IDLE, 0, "waiting"},
      {Step::STATE_IDLE, FLAG_USER_HOLD, "waiting"},  // a hold bit without bit 0
      {Step::STATE_IDLE, FLAG_USER_HOLD | FLAG_JOB_USER_EXITS_OK, "held"},
      {Step::STATE_UNEXPANDED, FLAG_MODIFY_HOLD | FLAG_JOB_USER_EXITS_OK, "held"},
      {Step::STATE_STARTING, 0, "pending"},
      {Step::STATE_RESUME_PENDING, 0, "pending"},
      {Step::STATE_RUNNING, 0, "running"},
      {Step::STATE_DEFERRED, 0, "held"},
      {Step::STATE_PREEMPTED, 0, "preempted"},
      {Step::STATE_COMPLETED, 0, "none"},
  };
  Job* j = addJob("j", "s", "u", {"j.0"});
  (void)j;
  for (const Case& c : cases) {
    SCOPED_TRACE(Step::stateName(c.state));
    step("j.0")->state(c.state);
    source.step_flags[step("j.0")] = c.flags;
    auto q = request(QUERY_ALL);
    Reply r;
    ask<QueryJobQueueSummary>(QueryJobQueueSummaryCmd, *q, r);
    ASSERT_EQ(1u, r.objects.size());
    JobSummary* s = dynamic_cast<JobSummary*>(r.objects[0]);
    ASSERT_NE(nullptr, s);
    std::map<std::string, int> got = {{"waiting", s->waiting}, {"pending", s->pending}, {"running", s->running},
                                      {"held", s->held},       {"preempted", s->preempted}};
    for (auto& kv : got) EXPECT_EQ(kv.first == c.counter ? 1 : 0, kv.second) << kv.first;
  }
}

TEST_F(QueryServiceTest, SummaryRecords) {
  {
    auto q = request(QUERY_ALL);
    Reply r;
    ask<QueryJobQueueSummary>(QueryJobQueueSummaryCmd, *q, r);
    EXPECT_EQ(std::vector<std::string>{""}, r.names());  // the empty registry: one total record
  }
  addJob("a", "s1", "ann", {"a.0"});
  addJob("b", "s1", "bob", {"b.0", "b.1"});
  step("a.0")->state(Step::STATE_COMPLETED);
  step("b.0")->state(Step::STATE_RUNNING);
  source.step_group[step("a.0")] = "g1";
  source.step_group[step("b.0")] = "g2";
  source.step_group[step("b.1")] = "g1";
  struct Case {
    int flags;
    std::vector<std::string> expected;
  } cases[] = {
      {QUERY_USER, {"ann", "bob"}},  // ann's only step is completed: a record of zeros
      {QUERY_USER | QUERY_GROUP, {"ann", "bob"}},
      {QUERY_GROUP, {"g1", "g2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    auto q = request(c.flags);
    Reply r;
    ask<QueryJobQueueSummary>(QueryJobQueueSummaryCmd, *q, r);
    EXPECT_EQ(c.expected, r.names());
    EXPECT_TRUE(r.complete);
  }
}

TEST_F(QueryServiceTest, ClusterAndRegions) {
  struct Case {
    const char* what;
    int flags;
    int energy;
    size_t objects;
  } cases[] = {
      {"all", QUERY_ALL, 0, 1},
      {"all and energy: the cluster", QUERY_ALL | QUERY_ENERGY, 1, 1},
      {"energy, awareness off", QUERY_ENERGY, 0, 0},
      {"energy, awareness on", QUERY_ENERGY, 1, 1},
      {"neither", QUERY_USER, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cluster->set_energy_aware_enabled(c.energy);
    auto q = request(c.flags);
    Reply r;
    ask<QueryClusters>(QueryClustersCmd, *q, r);
    EXPECT_EQ(c.objects, r.objects.size());
    EXPECT_TRUE(r.complete);
  }
  {
    auto q = request(QUERY_ALL);
    Reply r;
    ask<QueryRegions>(QueryRegionsCmd, *q, r);
    EXPECT_TRUE(r.objects.empty());  // no regions: the ending integer alone
  }
  MvRegion* east = new MvRegion();
  east->init(string("east"));
  cluster->addRegion(east);
  MvRegion* west = new MvRegion();
  west->init(string("west"));
  cluster->addRegion(west);
  struct RegionCase {
    int flags;
    std::vector<std::string> expected;
  } rcases[] = {{QUERY_ALL, {"east", "west"}}, {QUERY_HOST, {}}};
  for (const RegionCase& c : rcases) {
    SCOPED_TRACE(c.flags);
    auto q = request(c.flags);
    Reply r;
    ask<QueryRegions>(QueryRegionsCmd, *q, r);
    EXPECT_EQ(c.expected, r.names());
    EXPECT_TRUE(r.complete);
  }
}

TEST_F(QueryServiceTest, EnergyTagsWithAwarenessOffAnswerMinusTwo) {
  cluster->set_energy_aware_enabled(0);
  auto q = request(QUERY_ALL);
  Reply r;
  ask<QueryEnergyTags>(QueryEnergyTagCmd, *q, r);
  EXPECT_EQ(-2, r.count);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(0, source.etag_reads);  // the database is not touched

  cluster->set_energy_aware_enabled(1);
  Reply on;
  ask<QueryEnergyTags>(QueryEnergyTagCmd, *q, on);
  EXPECT_EQ(0, on.count);
  EXPECT_TRUE(on.complete);
  EXPECT_EQ(1, source.etag_reads);
}

}  // namespace
