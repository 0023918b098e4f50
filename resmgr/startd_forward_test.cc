/*
 * Exercises the forwarder against an in-memory host that holds the two flags and records what
 * would have been queued, so a test drives the ticks by direct calls instead of waiting for a
 * timer. The fixture joins that host, two locks and two lists into one forwarder; a test sets
 * flags or fills lists, calls in, then inspects the records. The last test leaves the fake host
 * aside and runs a real transaction over a socket pair, reading the record back at the other end.
 */
#include "resmgr/startd_forward.h"

#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/sdo/mv_stream.h"
#include "resmgr/resmgr_machine.h"

namespace {

struct Sent {
  std::string schedd;
  std::vector<std::string> names;
  std::vector<int> versions;
};

class FakeForwardHost : public StartdForwardHost {
 public:
  int needUpdate() override { return need; }
  void setNeedUpdate(int v) override { need = v; }
  int canUpdate() override { return can; }
  void setCanUpdate(int v) override { can = v; }
  void forwardVerificationRequests() override { ++verification_ticks; }
  void activeSchedds(Vector<ResMgrMachine*>& out) override {
    for (ResMgrMachine* m : schedds) out.insert(m);
  }
  void startdsUp(Vector<string>& names, Vector<int>& versions) override {
    for (auto& s : up) {
      names.insert(s.first.c_str());
      versions.insert(s.second);
    }
  }
  void queueStartdVersions(ResMgrMachine* schedd,
                           const std::shared_ptr<const StartdVersionList>& lists) override {
    const Vector<int>& versions = lists->versions();
    Sent s;
    s.schedd = schedd->Machine::getName().c_str();
    // The pointers handed out lead into the list's packed characters; the push makes a string of
    // its own, so the record outlives the shared list.
    lists->eachName([&](const char* n) { s.names.push_back(n); });
    for (int i = 0; i < versions.size(); ++i) s.versions.push_back(versions[i]);
    sent.push_back(s);
  }
  void queueStartdInfoToCollector() override { ++to_collector; }

  int need = 0;
  int can = 0;
  int verification_ticks = 0;
  int to_collector = 0;
  std::vector<ResMgrMachine*> schedds;
  std::vector<std::pair<std::string, int> > up;
  std::vector<Sent> sent;
};

class StartdForwardTest : public ::testing::Test {
 protected:
  StartdForwardTest()
      : vlock(1, 0, SEM_DEFAULT), rlock(1, 0, SEM_DEFAULT), forwarder(host, vlock, vlist, rlock, rlist) {}
  ~StartdForwardTest() override {
    // Pairs with the reference taken in machine(). The body runs before the members are destroyed,
    // so the lists still exist here.
    for (ResMgrMachine* m : made) m->rel_ref("test");
  }

  // The default version lies above the 220 limit of the schedd form, so a machine counts as
  // current unless a test says otherwise.
  ResMgrMachine* machine(const char* name, int version = 234) {
    ResMgrMachine* m = new ResMgrMachine(name);
    m->get_ref("test");
    m->setLastKnownVersion(version);
    made.push_back(m);
    return m;
  }
  void startdUpdate() {  // the startd update's setting of the flags
    host.need = 1;
    host.can = 0;
  }

  // Declaration order matters: the forwarder is given the host, the locks and the lists, so they
  // must be built before it and destroyed after it.
  FakeForwardHost host;
  Semaphore vlock, rlock;
  Vector<ResMgrMachine*> vlist;
  UiList<ResMgrMachine> rlist;
  StartdUpdateForwarder forwarder;
  std::vector<ResMgrMachine*> made;
};

TEST_F(StartdForwardTest, UpdatesAreForwardedAfterAQuietTick) {
  forwarder.intervalAction();  // (0,0) -> (0,1)
  EXPECT_EQ(1, host.can);
  startdUpdate();
  forwarder.intervalAction();  // (1,0) -> (1,1)
  EXPECT_EQ(0, host.to_collector);
  startdUpdate();              // a new update in between postpones it
  // The update pulled the pair back from (1,1) to (1,0), so this tick only raises 'can' again.
  forwarder.intervalAction();
  EXPECT_EQ(0, host.to_collector);
  forwarder.intervalAction();  // (1,1) forwards -> (0,1)
  EXPECT_EQ(1, host.to_collector);
  EXPECT_EQ(0, host.need);
  EXPECT_EQ(1, host.can);
  forwarder.intervalAction();
  EXPECT_EQ(1, host.to_collector);
  host.need = 1;               // a startd shutdown leaves 'can' set
  // The pair is already (1,1) when the tick starts, so no quiet tick is needed first.
  forwarder.intervalAction();
  EXPECT_EQ(2, host.to_collector);
  // One for each of the six ticks above, whether or not it forwarded.
  EXPECT_EQ(6, host.verification_ticks);
}

TEST_F(StartdForwardTest, NewStartdsGoToTheActiveScheddInTheOrderTheyCameUp) {
  host.schedds = {machine("schedd1")};
  // Inserted against name order, so sorting by name would fail the checks below.
  vlist.insert(machine("nodeB", 233));
  vlist.insert(machine("nodeA", 234));
  forwarder.forwardStartdUpdateInfo();
  ASSERT_EQ(1u, host.sent.size());
  EXPECT_EQ("schedd1", host.sent[0].schedd);
  EXPECT_EQ((std::vector<std::string>{"nodeB", "nodeA"}), host.sent[0].names);
  EXPECT_EQ((std::vector<int>{233, 234}), host.sent[0].versions);
  EXPECT_EQ(0, vlist.size());
}

TEST_F(StartdForwardTest, NewStartdsWithoutScheddAreDroppedAndAResetSendsAll) {
  vlist.insert(machine("nodeA"));
  Vector<ResMgrMachine*> none;
  forwarder.forwardStartdUpdateInfoToSchedd(none, 1);
  EXPECT_TRUE(host.sent.empty());
  EXPECT_EQ(0, vlist.size());
  host.up = {{"nodeA", 234}, {"nodeB", 230}};
  Vector<ResMgrMachine*> asking;
  asking.insert(machine("schedd1"));
  // Flag 0 reads the startds that are up, not the waiting list, so nodeA is sent although the call
  // above emptied that list.
  forwarder.forwardStartdUpdateInfoToSchedd(asking, 0);
  ASSERT_EQ(1u, host.sent.size());
  EXPECT_EQ((std::vector<std::string>{"nodeA", "nodeB"}), host.sent[0].names);
}

TEST_F(StartdForwardTest, ResetWithNoStartdUpSendsNothing) {
  Vector<ResMgrMachine*> asking;
  asking.insert(machine("schedd1"));
  forwarder.forwardStartdUpdateInfoToSchedd(asking, 0);
  EXPECT_TRUE(host.sent.empty());
}

TEST_F(StartdForwardTest, RegionManagerIsListedOnce) {
  ResMgrMachine* rm = machine("regmgr1");
  forwarder.region_manager_update(rm);
  forwarder.region_manager_update(rm);
  forwarder.region_manager_update(machine("regmgr2"));
  EXPECT_EQ(2, rlist.size());
  EXPECT_EQ(rm, rlist.first());
}

TEST_F(StartdForwardTest, ScheddFormCarriesBothListsUnlessTheScheddIsOld) {
  // The two versions lie on either side of the limit of 220.
  for (int version : {234, 219}) {
    SCOPED_TRACE(version);
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    ForwardStartdInfoOutboundTransaction* tx = new ForwardStartdInfoOutboundTransaction;
    // The test's own reference keeps the transaction alive through executeCommand, until the
    // rel_ref below.
    tx->get_ref();
    Vector<string> names(0, 5);
    names.insert("nodeA");
    Vector<int> versions(0, 5);
    versions.insert(234);
    tx->lists = std::make_shared<StartdVersionList>(names, versions);
    {
      MvStream out(sv[0], NetRecordStream::SocketStream);
      out.setPeerVersion(version);
      tx->executeCommand(&out);
    }
    tx->rel_ref();
    // With the writing end closed, the read for version 219 meets the end of the stream instead of
    // blocking.
    close(sv[0]);
    MvStream in(sv[1], NetRecordStream::SocketStream);
    in.decode();
    int count = -1, inc = -1;
    if (version < 220) {
      EXPECT_FALSE(in.route(count));  // nothing was sent
    } else {
      // The names arrive as count 1, an increment and "nodeA"; the versions follow as count 1, an
      // increment and 234.
      ASSERT_TRUE(in.route(count) && in.route(inc));
      EXPECT_EQ(1, count);
      string name;
      ASSERT_TRUE(in.route(name));
      EXPECT_EQ(string("nodeA"), name);
      int v = 0;
      ASSERT_TRUE(in.route(count) && in.route(inc) && in.route(v));
      EXPECT_EQ(234, v);
    }
    close(sv[1]);
  }
}

}  // namespace
