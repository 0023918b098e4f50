// The query interface against the real resource manager fed by stand-in
// peers: region managers registering their regions, schedds adding jobs
// through job events, startds reporting. Each query runs through
// mvr_query_set and mvr_query_get_data over the daemon's Unix-domain
// socket, as a command on the resource manager's host does.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "h/mvr_api.h"
#include "lib/api/common/mv_error.h"
#include "lib/config/mv_region.h"
#include "lib/job/job.h"
#include "lib/job/rm_event.h"
#include "lib/job/step.h"
#include "platform/mvrapi/api/mvr_query_internal.h"
#include "testing/standins/collector_peers.h"
#include "testing/standins/resmgr_harness.h"
#include "testing/standins/standin_peer.h"
#include "testing/standins/standin_reports.h"

namespace {

// The common limit for waits on the daemon: for its log lines, its exit and the answers that tests
// poll for.
const int kWait = 20000;

// Consumes the error: the object is deleted once its text is taken. In assertions it stands after
// <<, so it runs only when the check fails.
std::string explain(mvr_element_t* err) {
  if (err == nullptr) return "";
  ::string out;
  static_cast<MvError*>(err)->explain(out);
  delete static_cast<MvError*>(err);
  return out.c_str();
}

// Null-terminated word lists for filters, kept alive by the object.
class Words {
 public:
  // Returns a list such as {"alice", "bob", null}. The pointers lead into the copy in 'keep', not
  // into the argument, which is often a temporary. Later calls may make both outer vectors grow,
  // but that moves the inner vectors without moving their elements, so lists handed out earlier
  // stay valid as long as the object lives.
  char** of(const std::vector<std::string>& words) {
    keep.push_back(words);
    lists.emplace_back();
    for (std::string& w : keep.back()) lists.back().push_back(&w[0]);
    lists.back().push_back(nullptr);
    return lists.back().data();
  }

 private:
  std::vector<std::vector<std::string>> keep;
  std::vector<std::vector<char*>> lists;
};

// A test calls start() once, feeds the daemon through reporter(), peer() or addJob(), waits until
// a query shows the result, and then compares answers. The last query stays in q, where the
// administrator bit is read.
class QueryStandInsTest : public ::testing::Test {
 protected:
  QueryStandInsTest() : rm(MORV_RESMGR_BINARY), master("127.0.0.1") {}
  // The peer is created in the constructor, where a fatal assertion cannot be used, so its success
  // is checked here.
  void SetUp() override { ASSERT_TRUE(master.ok()); }
  void TearDown() override {
    // The query is freed through the handle, so it goes first, and both go before the daemon is
    // told to stop.
    if (q != nullptr) mvr_query_free_data(handle, &q, nullptr);
    if (handle != nullptr) mvr_free_resmgr(&handle, nullptr);
    if (rm.running()) {
      rm.signal(SIGTERM);
      rm.waitExit(kWait);
    }
  }

  // 'hosts' and 'stanzas' become the daemon's configuration. The interface is opened only after
  // the log shows that the daemon serves, and with the variable already set to the same
  // configuration. A second call would overwrite 'handle' without freeing it.
  void start(const std::vector<ResmgrHarness::Host>& hosts, const std::string& stanzas = std::string()) {
    rm.configure(hosts, "", stanzas);
    ASSERT_TRUE(rm.start());
    ASSERT_TRUE(rm.waitLog("Serving on port", 1, kWait)) << rm.log();
    setenv("MORV_MASTER_CONFIG", (rm.dir() + "/Morv.cfg").c_str(), 1);
    mvr_element_t* err = nullptr;
    ASSERT_EQ(MVR_API_OK, mvr_init_resmgr(MVR_API_VERSION, &handle, &err)) << explain(err);
    mvr_set_comm_timeout(handle, 10);
  }

  // The address must be the one given to start() for the same host, so that the report comes from
  // where the configuration places that machine.
  Reporter reporter(const char* name, const char* address) const {
    Reporter r;
    r.from = address;
    r.name = name;
    r.port = rm.port();
    return r;
  }
  CollectorPeer peer(const char* name, const char* address) const {
    CollectorPeer p;
    p.from = address;
    p.name = name;
    p.port = rm.port();
    return p;
  }

  // Adds job '<schedd>.<number>' of 'owner', one step of 'step_class' per
  // state, its steps in job group 'group', through the schedd's job event.
  void addJob(const char* schedd, const char* address, int number, const char* owner, const char* step_class,
              const char* group, const std::vector<int>& states) {
    Job* job = standInJob(schedd, number, owner, step_class, 1700000000, states);
    StepList::cursor_t c = nullptr;
    // standInJob takes no group, so it is set on each step before the job is sent. The cursor
    // starts as null and is moved on by the job.
    for (Step* s = job->getFirstJobStep(c); s != nullptr; s = job->getNextJobStep(c)) s->group(::string(group));
    AddJobRmEvent* add = new AddJobRmEvent();
    add->get_ref("test");
    add->object(job);
    // The job is given to the event before the reference from standInJob is dropped; the other way
    // round it could be gone before the event had it.
    job->rel_ref("standInJob");
    // Zero means that the event was delivered, not that queries already show the job, so tests
    // wait for the expected number of jobs. A failure leaves only this helper.
    ASSERT_EQ(0, reporter(schedd, address).jobEvent(add)) << rm.log();
    add->rel_ref("test");
  }

  // Runs a query; the objects answered (the query's to read until the next
  // run).
  std::vector<mvr_element_t*> run(int type, std::vector<mvr_query_filter> filters) {
    std::vector<mvr_element_t*> out;
    mvr_element_t* err = nullptr;
    // A query that cannot be set gives a recorded failure and an empty result, so a caller that
    // expects no objects still fails.
    if (mvr_query_set(handle, &q, type, static_cast<int>(filters.size()), filters.data(), &err) != MVR_API_OK) {
      ADD_FAILURE() << explain(err);
      return out;
    }
    mvr_element_t** objects = nullptr;
    int rc = mvr_query_get_data(handle, q, MVR_QUERY_RESOURCE_MANAGER, nullptr, &objects, &err);
    EXPECT_EQ(MVR_API_OK, rc) << explain(err);
    for (int i = 0; objects != nullptr && objects[i] != nullptr; ++i) out.push_back(objects[i]);
    return out;
  }

  std::string text(mvr_element_t* object, int item) {
    char* t = nullptr;
    // The "?" stands for an item that could not be read. It shows up in the comparison instead of
    // passing as an empty name.
    if (mvr_get_data(handle, object, item, &t, nullptr) != MVR_API_OK || t == nullptr) return "?";
    std::string s = t;
    free(t);
    return s;
  }
  int number(mvr_element_t* object, int item) {
    // Stays -1 if the item cannot be read, a value that no expected count has.
    int v = -1;
    mvr_get_data(handle, object, item, &v, nullptr);
    return v;
  }

  // Each job answered as "<job id>:<step id>,...".
  std::vector<std::string> jobs(std::vector<mvr_query_filter> filters) {
    std::vector<std::string> out;
    for (mvr_element_t* j : run(MVR_JOBS_QUERY, filters)) {
      std::string line = text(j, MVR_JobId) + ":";
      // The API hands out untyped elements: the static_cast goes back to the common base, and the
      // dynamic_cast then checks that the object really is a job.
      Job* job = dynamic_cast<Job*>(static_cast<Element*>(j));
      if (job == nullptr) {
        out.push_back(line + "not a job");
        continue;
      }
      StepList::cursor_t c = nullptr;
      bool first = true;
      // Lists the steps present in the answer, so a filter that drops steps is visible: job
      // node1.1 gives "node1.1:node1.1.0,node1.1.1" in full, but "node1.1:node1.1.1" when only its
      // second step is selected.
      for (Step* s = job->getFirstJobStep(c); s != nullptr; s = job->getNextJobStep(c)) {
        line += std::string(first ? "" : ",") + s->id().c_str();
        first = false;
      }
      out.push_back(line);
    }
    return out;
  }

  // Here 'rm' is the harness that runs the daemon; the API's handle is 'handle'.
  ResmgrHarness rm;
  StandInPeer master;
  mvr_resmgr_handle_t* handle = nullptr;
  mvr_query_handle_t* q = nullptr;
};

TEST_F(QueryStandInsTest, RegionsCarryTheManagerThatRegistered) {
  // node1 lies in region east but is not on its region_mgr_list, which makes it the host whose
  // claim to manage east must fail.
  start({{"rmgr1", "127.0.7.2", "   region = east\n"},
         {"rmgr2", "127.0.7.3", "   region = west\n"},
         {"node1", "127.0.7.4", "   region = east\n"}},
        "east: type = region\n   region_mgr_list = rmgr1\n\n"
        "west: type = region\n   region_mgr_list = rmgr2\n\n");

  struct Expect {
    std::string name, active;
  };
  auto regions = [&] {
    std::vector<Expect> out;
    for (mvr_element_t* e : run(MVR_REGIONS_QUERY, {})) {
      MvRegion* r = dynamic_cast<MvRegion*>(static_cast<Element*>(e));
      if (r == nullptr) {
        out.push_back({"not a region", ""});
        continue;
      }
      ::string name, active;
      r->get_name(name);
      r->get_activeRegMgr(active);
      out.push_back({name.c_str(), active.c_str()});
    }
    return out;
  };
  // Keeps the answer compared last, such as "east=rmgr1 west=None ", so that a wait that runs out
  // can print what it saw.
  std::string last;
  // Position counts: the same regions in another order are not equal.
  auto same = [&last](const std::vector<Expect>& a, const std::vector<Expect>& b) {
    last.clear();
    for (const Expect& e : a) last += e.name + "=" + e.active + " ";
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].name != b[i].name || a[i].active != b[i].active) return false;
    return true;
  };

  // Every region, in the configuration's order, before any manager spoke.
  std::vector<Expect> got = regions();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("east", got[0].name);
  EXPECT_EQ("west", got[1].name);
  // A region without a registered manager answers the text "None", not an empty string.
  EXPECT_EQ("None", got[0].active);
  EXPECT_EQ("None", got[1].active);
  EXPECT_EQ(1, mvr_query_admin_indicator(q));  // the test's user is MORV_ADMIN, verified by the kernel

  // A host that is not on a region's manager list does not become its
  // manager; the listed one does.
  EXPECT_TRUE(peer("node1", "127.0.7.4").regMgrNotify("east", 0, -1));
  // Sent after node1's claim, and the expected manager of east is rmgr1. The true result for node1
  // above says only that its message went out, not that it was accepted.
  ASSERT_TRUE(peer("rmgr1", "127.0.7.2").regMgrNotify("east", 0, -1));
  ASSERT_TRUE(rm.waitLog("active region manager rmgr1 is now UP", 1, kWait)) << rm.log();
  std::vector<Expect> want = {{"east", "rmgr1"}, {"west", "None"}};
  // The query is repeated until it shows the change, since the log line alone does not promise
  // that answers already carry it.
  EXPECT_TRUE(waitFor([&] { return same(regions(), want); }, kWait)) << last;

  ASSERT_TRUE(peer("rmgr2", "127.0.7.3").regMgrNotify("west", 0, -1));
  // The second registration must fill in west and leave east as it was.
  want = {{"east", "rmgr1"}, {"west", "rmgr2"}};
  EXPECT_TRUE(waitFor([&] { return same(regions(), want); }, kWait)) << last;
}

TEST_F(QueryStandInsTest, JobFiltersSelectJobsAndTheirSteps) {
  start({{"node1", "127.0.8.2", ""}, {"node2", "127.0.8.3", ""}});
  // The three jobs overlap on purpose: 1 and 3 share schedd, class and group, 2 and 3 share the
  // owner. A filter that looked at the wrong property would therefore pick a different set.
  addJob("node1", "127.0.8.2", 1, "alice", "short", "physics", {Step::STATE_IDLE, Step::STATE_RUNNING});
  addJob("node2", "127.0.8.3", 2, "bob", "long", "chemistry", {Step::STATE_IDLE});
  addJob("node1", "127.0.8.2", 3, "bob", "short", "physics", {Step::STATE_HOLD});
  // Events take effect some time after they are sent. Once all three jobs are seen, the cases
  // below can compare without polling.
  ASSERT_TRUE(waitFor([&] { return jobs({}).size() == 3; }, kWait)) << rm.log();

  // Declared before the cases, because their filters hold pointers into it.
  Words w;
  // Words within one filter are alternatives, so "alice" and "bob" together give all three jobs.
  // Separate filters must all hold: user bob gives jobs 3 and 2, and adding class short leaves
  // only job 3. Order follows the keys, not the time of adding, so node1.3 comes before node2.2.
  struct Case {
    const char* what;
    std::vector<mvr_query_filter> filters;
    std::vector<std::string> expected;
  } cases[] = {
      {"all, in the order of their steps' keys", {}, {"node1.1:node1.1.0,node1.1.1", "node1.3:node1.3.0", "node2.2:node2.2.0"}},
      {"user alice", {{MVR_QUERY_USER, w.of({"alice"})}}, {"node1.1:node1.1.0,node1.1.1"}},
      {"user bob", {{MVR_QUERY_USER, w.of({"bob"})}}, {"node1.3:node1.3.0", "node2.2:node2.2.0"}},
      {"unknown user", {{MVR_QUERY_USER, w.of({"carol"})}}, {}},
      {"class long", {{MVR_QUERY_CLASS, w.of({"long"})}}, {"node2.2:node2.2.0"}},
      {"class short", {{MVR_QUERY_CLASS, w.of({"short"})}}, {"node1.1:node1.1.0,node1.1.1", "node1.3:node1.3.0"}},
      {"group chemistry", {{MVR_QUERY_GROUP, w.of({"chemistry"})}}, {"node2.2:node2.2.0"}},
      {"group physics", {{MVR_QUERY_GROUP, w.of({"physics"})}}, {"node1.1:node1.1.0,node1.1.1", "node1.3:node1.3.0"}},
      {"user bob and class short",
       {{MVR_QUERY_USER, w.of({"bob"})}, {MVR_QUERY_CLASS, w.of({"short"})}},
       {"node1.3:node1.3.0"}},
      {"user alice and group chemistry",
       {{MVR_QUERY_USER, w.of({"alice"})}, {MVR_QUERY_GROUP, w.of({"chemistry"})}},
       {}},
      {"schedd host node2", {{MVR_QUERY_HOST, w.of({"node2"})}}, {"node2.2:node2.2.0"}},
      {"job id", {{MVR_QUERY_JOBID, w.of({"node1.3"})}}, {"node1.3:node1.3.0"}},
      {"step id: only that step of its job", {{MVR_QUERY_STEPID, w.of({"node1.1.1"})}}, {"node1.1:node1.1.1"}},
      {"two users, medium listing",
       {{MVR_QUERY_USER, w.of({"alice", "bob"})}, {MVR_QUERY_MEDIUM, nullptr}},
       {"node1.1:node1.1.0,node1.1.1", "node1.3:node1.3.0", "node2.2:node2.2.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.expected, jobs(c.filters));
    // The bit comes from the answer just read by jobs(), so it is checked for each kind of filter,
    // including those that match nothing.
    EXPECT_EQ(1, mvr_query_admin_indicator(q));
  }
}

TEST_F(QueryStandInsTest, QueueSummaryCountsStepsByUserClassAndGroup) {
  start({{"node1", "127.0.9.2", ""}, {"node2", "127.0.9.3", ""}});
  // Each owner has a class and a group of their own, so the three groupings must give the same
  // numbers: idle and running count as {1, 1, 0}, idle and held as {1, 0, 1}.
  addJob("node1", "127.0.9.2", 1, "alice", "short", "physics", {Step::STATE_IDLE, Step::STATE_RUNNING});
  addJob("node2", "127.0.9.3", 2, "bob", "long", "chemistry", {Step::STATE_IDLE, Step::STATE_HOLD});
  ASSERT_TRUE(waitFor([&] { return jobs({}).size() == 2; }, kWait)) << rm.log();

  // name -> waiting, running, held
  using Counts = std::map<std::string, std::vector<int>>;
  // Rows are keyed by name, so their order in the answer does not matter.
  auto summary = [&](std::vector<mvr_query_filter> filters) {
    Counts out;
    for (mvr_element_t* r : run(MVR_JOBQ_SUMMARY_QUERY, filters)) {
      out[text(r, MVR_JobSummaryName)] = {number(r, MVR_JobSummaryWaitingCount),
                                          number(r, MVR_JobSummaryRunningCount),
                                          number(r, MVR_JobSummaryHeldCount)};
    }
    return out;
  };
  struct Case {
    const char* what;
    // Passed with a null word list, the filter type chooses what the rows are grouped by and does
    // not select jobs.
    int filter;
    Counts expected;
  } cases[] = {
      {"per user", MVR_QUERY_USER, {{"alice", {1, 1, 0}}, {"bob", {1, 0, 1}}}},
      {"per class", MVR_QUERY_CLASS, {{"short", {1, 1, 0}}, {"long", {1, 0, 1}}}},
      {"per group", MVR_QUERY_GROUP, {{"physics", {1, 1, 0}}, {"chemistry", {1, 0, 1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.expected, summary({{c.filter, nullptr}}));
  }
  Counts total = summary({});
  // Without a filter there is a single row for everything. Its name is not checked, only its sums:
  // waiting 1+1, running 1+0, held 0+1.
  ASSERT_EQ(1u, total.size());
  EXPECT_EQ((std::vector<int>{2, 1, 1}), total.begin()->second);
}

TEST_F(QueryStandInsTest, MachinesByNameGroupAndOthers) {
  // node4 and node5 belong to no configured group.
  start({{"node1", "127.0.10.2", ""},
         {"node2", "127.0.10.3", ""},
         {"node3", "127.0.10.4", ""},
         {"node4", "127.0.10.5", ""},
         {"node5", "127.0.10.6", ""}},
        "grp1: type = machine_group\n   machine_list = node1 node2\n\n"
        "grp2: type = machine_group\n   machine_list = node3\n\n");
  // node2 and node5 stay silent, one inside a group and one outside, so both kinds of missing
  // machine are covered.
  ASSERT_TRUE(reporter("node1", "127.0.10.2").startdInfo("Idle"));
  ASSERT_TRUE(reporter("node3", "127.0.10.4").startdInfo("Idle"));
  ASSERT_TRUE(reporter("node4", "127.0.10.5").startdInfo("Idle"));
  auto names = [&](std::vector<mvr_query_filter> filters) {
    std::vector<std::string> out;
    for (mvr_element_t* m : run(MVR_MACHINES_QUERY, filters)) out.push_back(text(m, MVR_MachineName));
    return out;
  };
  // Kept outside the lambda so that the last answer can be printed if the wait runs out.
  std::vector<std::string> all;
  ASSERT_TRUE(waitFor(
      [&] {
        all = names({});
        // Four are expected: the three that reported and the resource manager's own rm1.
        return all.size() == 4;
      },
      kWait))
      << ::testing::PrintToString(all);

  // Must outlive the cases, whose filters point into its lists.
  Words w;
  struct Case {
    const char* what;
    std::vector<mvr_query_filter> filters;
    std::vector<std::string> expected;
  } cases[] = {
      {"one machine", {{MVR_QUERY_HOST, w.of({"node3"})}}, {"node3"}},
      {"a machine that never reported", {{MVR_QUERY_HOST, w.of({"node2"})}}, {}},
      {"an unknown name", {{MVR_QUERY_HOST, w.of({"nowhere"})}}, {}},
      // The resource manager's own machine (of no group) counts as heard from.
      {"all: the groups' members, then the machines of no group", {}, {"node1", "node3", "node4", "rm1"}},
      {"a machine of no group", {{MVR_QUERY_HOST, w.of({"node4"})}}, {"node4"}},
      {"a group: its members that reported", {{MVR_QUERY_HOST, w.of({"grp1"})}}, {"node1"}},
      {"each machine once, in the order asked",
       {{MVR_QUERY_HOST, w.of({"node3", "grp1", "node1", "node3"})}},
       {"node3", "node1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The list node3, grp1, node1, node3 gives node3, then node1 through grp1 (node2 is silent).
    // The later node1 and node3 add nothing, as both are already in the answer.
    EXPECT_EQ(c.expected, names(c.filters));
    EXPECT_EQ(1, mvr_query_admin_indicator(q));
  }
  // "others" names the machines of no configured group that reported.
  EXPECT_EQ((std::vector<std::string>{"node4", "rm1"}), names({{MVR_QUERY_HOST, w.of({"others"})}}));
  // The keyword is matched without regard to case, so the answer is the same as for "others".
  EXPECT_EQ((std::vector<std::string>{"node4", "rm1"}), names({{MVR_QUERY_HOST, w.of({"OTHERS"})}}));
}

}  // namespace
