/*
 * Tests the configuration object's database calls against a scratch SQLite database made for each
 * test. The calls work through the process-wide connection pool, while rows are put in through
 * separate connections, so the tests also show that committed rows are seen from the pool. Pool
 * and cluster object are global state: a test sets them up itself and TearDown clears them.
 */
#include <gtest/gtest.h>

#include "lib/config/mv_cluster.h"
#include "lib/config/mv_config.h"
#include "platform/mvrdbapi/db_connection.h"
#include "platform/mvrdbapi/db_connection_pool.h"
#include "platform/mvrdbapi/db_test_support.h"
#include "platform/mvrdbapi/tmv_cluster.h"
#include "platform/mvrdbapi/tx_object.h"

namespace {

class MvConfigDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { MORV_OPEN_SCRATCH_DB(db_, dbtest::SQLITE); }
  void TearDown() override {
    // Both objects outlive a fixture, and later tests expect to start without a pool. The pool
    // also has to be closed before db_ is destroyed, which deletes the database file.
    setCluster(nullptr);
    DBConnectionPool::terminate();
  }

  // A failed ASSERT leaves just this helper; the calling test goes on, with the failure recorded.
  void addCluster(int id, const char* name) {
    DBConnection conn(db_.dsn(), nullptr, nullptr, nullptr);
    ASSERT_TRUE(db_ok(conn.connect()));
    TxObject tx(&conn);
    TMV_Cluster c;
    c.clusterID(id);
    c.name(name);
    ASSERT_TRUE(db_ok(tx.insert(&c)));
  }

  // Installs a cluster object of that name (null: none).
  void setCluster(const char* name) {
    if (MvConfig::this_cluster != nullptr) MvConfig::this_cluster->rel_ref("test");
    MvConfig::this_cluster = nullptr;
    if (name == nullptr) return;
    MvCluster* c = new MvCluster();
    // This reference is the one that the next call gives back through rel_ref before it clears the
    // pointer.
    c->get_ref("test");
    c->name = name;
    MvConfig::this_cluster = c;
  }

  dbtest::ScratchDatabase db_;
};

TEST_F(MvConfigDatabaseTest, PoolOpensForTheDataSource) {
  EXPECT_EQ(-1, MvConfig::getDBClusterID());  // no pool yet
  ASSERT_NE(0, MvConfig::initDBConnectionPool(db_.dsn(), 2, 5));
  ASSERT_NE(nullptr, DBConnectionPool::Instance());
  EXPECT_STREQ(db_.dsn(), DBConnectionPool::Instance()->dsn());
  EXPECT_NE(0, MvConfig::initDBConnectionPool(db_.dsn(), 2, 5));  // a reconfiguration keeps it
}

TEST_F(MvConfigDatabaseTest, UnknownDataSourceFails) {
  dbtest::DriverLeaksIgnored driver;
  EXPECT_EQ(0, MvConfig::initDBConnectionPool("morv_no_such_source", 1, 2));
  EXPECT_EQ(-1, MvConfig::getDBClusterID());
}

TEST_F(MvConfigDatabaseTest, ClusterIdIsThatOfTheLocalClustersName) {
  ASSERT_NE(0, MvConfig::initDBConnectionPool(db_.dsn(), 1, 2));
  addCluster(4, "alpha");
  struct Case {
    const char* cluster;  // this_cluster's name; null: no cluster object
    // With a single row, a missing cluster object still yields id 4, but a name that matches no
    // row yields -1.
    int want;
  } alone[] = {{nullptr, 4}, {"alpha", 4}, {"beta", -1}};
  for (const Case& c : alone) {
    SCOPED_TRACE(c.cluster != nullptr ? c.cluster : "no cluster object");
    setCluster(c.cluster);
    EXPECT_EQ(c.want, MvConfig::getDBClusterID());
  }
  addCluster(9, "beta");
  // With two rows the missing name no longer picks one, so the first case changes from 4 to -1.
  Case two[] = {{nullptr, -1}, {"alpha", 4}, {"beta", 9}, {"gamma", -1}};
  for (const Case& c : two) {
    SCOPED_TRACE(testing::Message() << "two clusters, " << (c.cluster != nullptr ? c.cluster : "no cluster object"));
    setCluster(c.cluster);
    EXPECT_EQ(c.want, MvConfig::getDBClusterID());
  }
}

TEST_F(MvConfigDatabaseTest, RegisteredHostsComeInNameOrder) {
  Vector<string> none;
  EXPECT_EQ(-1, MvConfig::getRegisteredHostList(none));  // no pool yet
  ASSERT_NE(0, MvConfig::initDBConnectionPool(db_.dsn(), 1, 2));
  Vector<string> empty;
  // An empty table gives 0, which callers can tell from the -1 of a missing pool.
  EXPECT_EQ(0, MvConfig::getRegisteredHostList(empty));
  {
    DBConnection conn(db_.dsn(), nullptr, nullptr, nullptr);
    ASSERT_TRUE(db_ok(conn.connect()));
    TxObject tx(&conn);
    tx.setAutoCommit(false);
    // The hosts go in unsorted, so the order found below must come from the query. The apostrophe
    // checks that a name is passed as data, and it sorts before the letters B and C.
    for (const char* h : {"nodeC", "node'A", "nodeB"})
      ASSERT_TRUE(db_ok(tx.callProcedure("SPMVR_RegisterHost", DBParams().add(h).add("cfg"))));
    ASSERT_TRUE(db_ok(tx.commit()));
  }
  Vector<string> hosts;
  // An entry present beforehand shows that the call appends: it returns the 3 hosts it added while
  // the list holds 4.
  hosts.insert(string("kept"));
  ASSERT_EQ(3, MvConfig::getRegisteredHostList(hosts));
  ASSERT_EQ(4, hosts.size());
  EXPECT_STREQ("kept", hosts[0].c_str());
  EXPECT_STREQ("node'A", hosts[1].c_str());
  EXPECT_STREQ("nodeB", hosts[2].c_str());
  EXPECT_STREQ("nodeC", hosts[3].c_str());
}

}  // namespace
