/*
 * Drives a StartdVerifier against an in-memory host that keeps the sends in plain containers, so
 * collecting, forwarding and splitting can be checked without a daemon. The fixture owns the
 * members the verifier refers to, and the tests move a fake clock and call the forwarding tick by
 * hand. In the tests from below, tick(0) records the time and a later tick crosses the 4-second
 * threshold. The tests from above fill the region, manager and version maps first, then hand over
 * a table whose reference the verifier releases.
 */
#include "resmgr/startd_verify.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

typedef std::set<std::string> Names;

// An ordered set makes comparisons independent of hash order; a null table gives the same empty
// set as a table without names.
Names namesIn(StartdHostTable* t) {
  Names n;
  if (t == nullptr) return n;
  for (auto it = t->begin(); it != t->end(); ++it) n.insert(it->_key.c_str());
  return n;
}

// The caller receives the table's first reference and must release it or pass it to
// processVerifyStartds, which does.
StartdHostTable* tableOf(std::initializer_list<const char*> names) {
  StartdHostTable* t = newStartdHostTable("test");
  for (const char* n : names) t->insert(n, n);
  return t;
}

// A cluster of regions "east" and "west", with a clock the test moves.
class FakeVerifyHost : public StartdVerifyHost {
 public:
  time_t now() override { return clock; }
  bool regionExists(const string& r) override { return r == "east" || r == "west"; }
  void regionNames(Vector<string>& out) override {
    out.insert("east");
    out.insert("west");
  }
  void activeSchedds(Vector<string>& out) override {
    for (const std::string& s : schedds) out.insert(s.c_str());
  }
  // Copies the names, so no reference on the table is needed; a second forwarding to the same
  // schedd replaces the first.
  void forwardToSchedd(const string& schedd, StartdHostTable* merged) override {
    to_schedds[schedd.c_str()] = namesIn(merged);
  }
  // A list rather than a set, so that a doubled acknowledgement shows in the size.
  void ackStartd(const string& host) override { startd_acks.push_back(host.c_str()); }
  void ackRegionManager(const string& region, StartdHostTable* t) override {
    region_acks[region.c_str()] = namesIn(t);
  }
  string ownRegion() override { return own_region.c_str(); }
  bool machineRegion(const string& host, string& region) override {
    auto it = machine_regions.find(host.c_str());
    if (it == machine_regions.end()) return false;
    region = it->second.c_str();
    return regionExists(region);
  }
  // A region missing from the map yields an empty manager name.
  string activeRegionManager(const string& region) override { return managers[region.c_str()].c_str(); }
  bool machineVersion(const string& m, int& v) override {
    auto it = versions.find(m.c_str());
    if (it == versions.end()) return false;
    v = it->second;
    return true;
  }
  void verifyToRegionManager(const string& region, StartdHostTable* t) override {
    to_managers[region.c_str()] = namesIn(t);
  }
  // Adds to the set, so the names of several calls accumulate until a test clears them.
  void verifyStartdsDirectly(StartdHostTable* t) override {
    for (const std::string& n : namesIn(t)) direct.insert(n);
  }

  time_t clock = 1000;
  std::vector<std::string> schedds{"schedd1"};
  std::map<std::string, Names> to_schedds;
  std::vector<std::string> startd_acks;
  std::map<std::string, Names> region_acks;
  std::string own_region = "east";
  std::map<std::string, std::string> machine_regions;
  std::map<std::string, std::string> managers;
  std::map<std::string, int> versions;
  std::map<std::string, Names> to_managers;
  Names direct;
};

class StartdVerifyTest : public ::testing::Test {
 protected:
  StartdVerifyTest() : lock(1, 0, SEM_DEFAULT), verifier(host, pending, lock, last_time, regmgr_requests) {}
  ~StartdVerifyTest() override {
    // A test may end with names still waiting; the reference on their table is given back here.
    if (pending != nullptr) hashtable_trace_rel_ref(pending, "test");
  }

  void ask(const char* startd) {
    string s(startd);
    verifier.addStartdToVerify(s);
  }
  void askForRegion(const char* region, std::initializer_list<const char*> names) {
    StartdHostTable* t = tableOf(names);
    string r(region);
    verifier.addStartdListToVerify(t, r);
    // The caller's reference goes at once, so the table lives on through the region's own
    // reference alone.
    hashtable_trace_rel_ref(t, "test");
  }
  void tick(int seconds_later) {
    host.clock += seconds_later;
    verifier.forwardStartdVerificationRequests();
  }
  void clearSent() {
    host.to_schedds.clear();
    host.startd_acks.clear();
    host.region_acks.clear();
  }

  FakeVerifyHost host;
  StartdHostTable* pending = nullptr;
  Semaphore lock;
  int last_time = -1;
  int regmgr_requests = 0;
  // Declared last because it holds references to the members above: they are built before it and
  // destroyed after it.
  StartdVerifier verifier;
};

// The ticks run at 1000, 1004 and 1005: a gap of 4 seconds is not enough, 5 is.
TEST_F(StartdVerifyTest, FirstRequestWaitsForTheThreshold) {
  ask("node1");
  tick(0);  // the first tick only records the time
  EXPECT_TRUE(host.to_schedds.empty());
  tick(4);
  EXPECT_TRUE(host.to_schedds.empty());
  tick(1);  // more than 4 seconds after
  EXPECT_EQ((Names{"node1"}), host.to_schedds["schedd1"]);
  EXPECT_EQ((std::vector<std::string>{"node1"}), host.startd_acks);
}

// The forwarding happens at 1005, and the next ticks run at 1006, 1009 and 1010. The tick at 1006
// must leave the recorded time alone, or 1010 would be just 4 seconds after it.
TEST_F(StartdVerifyTest, RequestsSoonAfterAForwardingGoOutTogether) {
  ask("node1");
  tick(0);
  tick(5);
  clearSent();
  ask("node2");
  tick(1);
  ask("node3");
  ask("node2");  // the same startd twice: one name, one acknowledgement
  tick(3);
  EXPECT_TRUE(host.to_schedds.empty());
  tick(1);
  EXPECT_EQ((Names{"node2", "node3"}), host.to_schedds["schedd1"]);
  EXPECT_EQ(2u, host.startd_acks.size());
}

TEST_F(StartdVerifyTest, RegionRequestsAreMergedAndEachRegionAcknowledged) {
  host.schedds = {"schedd1", "schedd2"};
  askForRegion("east", {"e1", "e2"});
  askForRegion("west", {"w1"});
  tick(0);
  tick(5);
  EXPECT_EQ((Names{"e1", "e2", "w1"}), host.to_schedds["schedd1"]);
  EXPECT_EQ((Names{"e1", "e2", "w1"}), host.to_schedds["schedd2"]);
  EXPECT_EQ((Names{"e1", "e2"}), host.region_acks["east"]);
  EXPECT_EQ((Names{"w1"}), host.region_acks["west"]);
  EXPECT_TRUE(host.startd_acks.empty());

  // A later request of one region is counted and forwarded on its own.
  clearSent();
  askForRegion("west", {"w2"});
  // One tick is enough here, as the earlier forwarding already recorded the time; east is not
  // acknowledged again because its table was taken out then.
  tick(5);
  EXPECT_EQ((Names{"w2"}), host.to_schedds["schedd1"]);
  EXPECT_EQ(1u, host.region_acks.size());
}

// The answer is 1 even for a region that does not exist, but the request is not counted, so the
// ticks find nothing to forward.
TEST_F(StartdVerifyTest, UnknownRegionIsNotCollected) {
  StartdHostTable* t = tableOf({"x1"});
  string r("north");
  EXPECT_EQ(1, verifier.addStartdListToVerify(t, r));
  hashtable_trace_rel_ref(t, "test");
  EXPECT_EQ(0, regmgr_requests);
  tick(0);
  tick(5);
  EXPECT_TRUE(host.to_schedds.empty());
}

// A name a startd gave for itself is lost when no schedd is up, while east's table stays with its
// region. West's later request sets off a forwarding that carries e1 along.
TEST_F(StartdVerifyTest, NoActiveScheddDropsDirectNamesAndKeepsRegionTables) {
  host.schedds.clear();
  ask("node1");
  askForRegion("east", {"e1"});
  tick(0);
  tick(5);
  EXPECT_TRUE(host.to_schedds.empty());
  EXPECT_TRUE(host.startd_acks.empty());
  EXPECT_EQ(nullptr, pending);
  host.schedds = {"schedd1"};
  askForRegion("west", {"w1"});
  tick(5);
  EXPECT_EQ((Names{"e1", "w1"}), host.to_schedds["schedd1"]);
  EXPECT_TRUE(host.startd_acks.empty());
}

TEST_F(StartdVerifyTest, CentralManagerRequestIsSplitByRegion) {
  host.machine_regions = {{"e1", "east"}, {"e2", "east"}, {"w1", "west"}};
  host.managers = {{"east", "rm-east"}, {"west", "rm-west"}};
  struct Case {
    const char* what;
    int west_version;
    bool west_direct;
  } cases[] = {{"older region manager", 233, true}, {"current region manager", 234, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.versions = {{"rm-east", 234}, {"rm-west", c.west_version}};
    host.to_managers.clear();
    host.direct.clear();
    verifier.processVerifyStartds(tableOf({"e1", "e2", "w1", "unknown"}));
    EXPECT_EQ((Names{"e1", "e2"}), host.to_managers["east"]);
    EXPECT_EQ(c.west_direct, host.direct.count("w1") == 1);
    EXPECT_EQ(!c.west_direct, host.to_managers.count("west") == 1);
    EXPECT_EQ(0u, host.direct.count("unknown"));
  }
  // A manager called "None" counts as no manager.
  host.managers["east"] = "None";
  host.direct.clear();
  host.to_managers.clear();
  verifier.processVerifyStartds(tableOf({"e1"}));
  EXPECT_EQ((Names{"e1"}), host.direct);
}

// No machine has a region here, yet both names go out: without an own region nothing is split, so
// nothing is dropped as unknown.
TEST_F(StartdVerifyTest, CentralManagerRequestWithoutOwnRegionGoesDirect) {
  host.own_region = "";
  verifier.processVerifyStartds(tableOf({"a", "b"}));
  EXPECT_EQ((Names{"a", "b"}), host.direct);
  EXPECT_TRUE(host.to_managers.empty());
}

}  // namespace
