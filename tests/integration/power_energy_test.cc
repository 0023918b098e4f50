// Energy tags of the resource manager as a process, on SQLite and on
// PostgreSQL through unixODBC: a user's 248 over the Unix-domain socket
// counts the tags it removed, a request for another user's tags or over
// TCP is refused, and stale tags go on the clean-up timer.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/mvrdbapi/db_test_support.h"
#include "platform/mvrdbapi/mvrdbapi.h"
#include "testing/power/power_peers.h"
#include "testing/standins/collector_peers.h"
#include "testing/standins/resmgr_harness.h"
#include "testing/standins/standin_peer.h"

namespace {

constexpr int kWait = 20000;

class PowerEnergyTest : public ::testing::TestWithParam<dbtest::Backend> {
 protected:
  PowerEnergyTest() : rm(MORV_RESMGR_BINARY), master("127.0.0.1", rm.masterPort()) {}

  void SetUp() override {
    ASSERT_TRUE(master.ok());
    MORV_OPEN_SCRATCH_DB(db_, GetParam());
    conn_.reset(new DBConnection(db_.dsn(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(db_ok(conn_->connect()));
    TxObject tx(conn_.get());
    TMV_Cluster c;
    c.useAllColumns();
    c.clusterID(3);
    c.name("somecluster");
    ASSERT_TRUE(db_ok(tx.insert(&c)));
    TMVR_EnergyCoEfficients k;
    k.useAllColumns();
    k.clusterID(3);
    k.frequency(2400000);
    for (int i = 0; i < 6; ++i) k.factor(i, 1.0 + i);
    ASSERT_TRUE(db_ok(tx.insert(&k)));
    ASSERT_TRUE(db_ok(tx.commit()));
    me_ = static_cast<int>(getuid());
    setenv("ENERGYTEST", "1", 1);
  }
  void TearDown() override {
    if (rm.running()) {
      rm.signal(SIGTERM);
      EXPECT_EQ(rm.waitExit(kWait), 0) << rm.log();
    }
    unsetenv("ENERGYTEST");
  }

  void tag(int user, const char* name, const char* step, long long last_used) {
    TxObject tx(conn_.get());
    TMVR_EnergyPolicyTag t;
    t.useAllColumns();
    t.clusterID(3);
    t.userid(user);
    t.energyTagName(name);
    t.jobStepID(step);
    t.userName("u");
    t.lastUsedTime(static_cast<int>(last_used));
    t.frequency(2400000);
    t.estimatedEnergy(1);
    t.energySaving(1);
    t.estimatedExecTime(1);
    t.perfDegradation(1);
    ASSERT_TRUE(db_ok(tx.insert(&t)));
    ASSERT_TRUE(db_ok(tx.commit()));
  }
  long long rows() {
    TxObject tx(conn_.get());
    TMVR_EnergyPolicyTag t;
    long long n = -1;
    tx.count(&t, DBCondition(), &n);
    tx.commit();
    return n;
  }
  void start(const std::string& more, const std::vector<ResmgrHarness::Host>& hosts = {}) {
    rm.configure(hosts, std::string("ENERGY_DATABASE = ") + db_.dsn() + "\n" + more);
    int before = rm.logCount("Serving on port");
    ASSERT_TRUE(rm.start());
    ASSERT_TRUE(rm.waitLog("Serving on port", before + 1, kWait)) << rm.log();
  }
  PowerPeer local() const {
    PowerPeer p;
    p.name = "rm1";
    p.unix_path = rm.unixPath();
    return p;
  }

  dbtest::ScratchDatabase db_;
  std::unique_ptr<DBConnection> conn_;
  ResmgrHarness rm;
  StandInPeer master;
  int me_ = 0;
};

TEST_P(PowerEnergyTest, DeleteCountsRefusesAndKeepsOthersTags) {
  const long long now = time(nullptr);
  tag(me_, "a", "s.example.org.1.0", now);
  tag(me_, "b", "s.example.org.2.0", now);
  tag(me_ + 1, "a", "s.example.org.3.0", now);
  start("");
  int ack = 0;
  // Another user's tags are not the caller's to remove.
  ASSERT_TRUE(local().deleteEnergyTag("no-such-user-here", "", "", 0, &ack)) << rm.log();
  EXPECT_EQ(-1, ack);
  // Over TCP the caller is not proven.
  PowerPeer tcp = local();
  tcp.from = "127.0.0.1";
  tcp.port = rm.port();
  ASSERT_TRUE(tcp.deleteEnergyTag("", "", "", 0, &ack));
  EXPECT_EQ(-1, ack);
  EXPECT_EQ(3, rows());
  // A job id limits the removal; then everything of the caller's.
  ASSERT_TRUE(local().deleteEnergyTag("", "s.example.org.2", "", 0, &ack)) << rm.log();
  EXPECT_EQ(1, ack);
  ASSERT_TRUE(local().deleteEnergyTag("", "", "", 0, &ack));
  EXPECT_EQ(1, ack);
  ASSERT_TRUE(local().deleteEnergyTag("", "", "", 0, &ack));
  EXPECT_EQ(0, ack);
  EXPECT_EQ(1, rows());  // the other user's
}

TEST_P(PowerEnergyTest, StaleTagsAreRemovedByTheTimer) {
  const long long now = time(nullptr);
  tag(me_, "old", "s.1.0", now - 3 * 86400);
  tag(me_, "new", "s.2.0", now);
  start("STALE_ENERGY_TAG_CLEANUP = 2\n");
  EXPECT_TRUE(waitFor([&] { return rows() == 1; }, kWait)) << rm.log();
}

// The word text of a double as the stand-in central manager prints it.
std::string wordsOf(double d) {
  uint64_t bits;
  memcpy(&bits, &d, sizeof bits);
  char hex[20];
  snprintf(hex, sizeof hex, "%08x %08x", static_cast<unsigned>(bits >> 32), static_cast<unsigned>(bits));
  return hex;
}

// A change of central manager (67 from the local master) sends the new one
// the cluster's coefficients read from the database (246): one frequency,
// factors 1 to 6, byte for byte, and nothing after them in the record.
TEST_P(PowerEnergyTest, NewCentralManagerGetsTheCoefficients) {
  StandInPeer cm("127.0.78.5", 0);
  ASSERT_TRUE(cm.ok());
  start("COLLECTOR_STREAM_PORT = " + std::to_string(cm.port()) + "\n", {{"cm1", "127.0.78.5", ""}});
  CollectorPeer local;
  local.from = "127.0.0.1";
  local.name = "rm1";
  local.port = rm.port();
  ASSERT_TRUE(local.cmNotify("cm1")) << rm.log();
  ASSERT_TRUE(cm.waitCount(246, 1, kWait)) << rm.log();
  std::string want = "00000001";
  for (double d : {2400000.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0}) want += " " + wordsOf(d);
  for (const StandInPeer::Arrival& a : cm.arrivals()) {
    if (a.number == 246) {
      EXPECT_EQ(want, a.text);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, PowerEnergyTest, ::testing::Values(dbtest::SQLITE, dbtest::POSTGRESQL),
                         dbtest::BackendName());

}  // namespace
