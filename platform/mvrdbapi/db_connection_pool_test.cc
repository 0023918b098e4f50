/*
 * Checks the pool, and the cluster lookup built on it, against real scratch databases. Most tests
 * open the process's pool with small limits, so that one or two checkouts exhaust it, and then
 * compare the counts and pointers it reports. The fixture terminates the pool after each test,
 * because it is shared by the whole process and init() would otherwise find the one left by the
 * test before.
 */
#include "platform/mvrdbapi/db_connection_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/mvrdbapi/db_config.h"
#include "platform/mvrdbapi/db_connection.h"
#include "platform/mvrdbapi/db_test_support.h"
#include "platform/mvrdbapi/tmv_cluster.h"
#include "platform/mvrdbapi/tx_object.h"

namespace {

using dbtest::Backend;

class DBConnectionPoolTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { MORV_OPEN_SCRATCH_DB(db_, GetParam()); }
  // Runs before db_ is destroyed, so the pool's free connections are closed while the scratch
  // database still exists.
  void TearDown() override { DBConnectionPool::terminate(); }

  // Writes over a connection of its own, which leaves the pool's counts as they were. A failed
  // ASSERT here ends only this helper; the calling test is marked failed but goes on.
  void addCluster(int id, const char* name) {
    DBConnection conn(db_.dsn(), nullptr, nullptr, nullptr);
    ASSERT_TRUE(db_ok(conn.connect()));
    TxObject tx(&conn);
    TMV_Cluster c;
    c.clusterID(id);
    c.name(name);
    ASSERT_TRUE(db_ok(tx.insert(&c)));
  }

  dbtest::ScratchDatabase db_;
};

TEST_P(DBConnectionPoolTest, OpensItsMinimumAtOnce) {
  ASSERT_EQ(1, DBConnectionPool::init(db_.dsn(), nullptr, nullptr, nullptr, 2, 3));
  DBConnectionPool* pool = DBConnectionPool::Instance();
  ASSERT_NE(nullptr, pool);
  EXPECT_EQ(2, pool->availableCount());
  EXPECT_EQ(2, pool->openCount());
  // The same data source again keeps the pool.
  EXPECT_EQ(1, DBConnectionPool::init(db_.dsn(), nullptr, nullptr, nullptr, 2, 3));
  EXPECT_EQ(pool, DBConnectionPool::Instance());
}

TEST_P(DBConnectionPoolTest, ExhaustedPoolGivesNothingUntilAConnectionComesBack) {
  ASSERT_EQ(1, DBConnectionPool::init(db_.dsn(), nullptr, nullptr, nullptr, 1, 2));
  DBConnectionPool* pool = DBConnectionPool::Instance();
  // The first checkout takes the connection made by init(), the second opens one more and reaches
  // the maximum of 2, so the third gets null.
  DBConnection* a = pool->checkout();
  DBConnection* b = pool->checkout();  // opened on demand
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_NE(a, b);
  EXPECT_EQ(nullptr, pool->checkout());
  EXPECT_EQ(nullptr, pool->checkout(20));  // waits, then gives up

  std::atomic<bool> asking{false};
  DBConnection* got = nullptr;
  std::thread waiter([&] {
    asking = true;
    // The long limit of ten minutes keeps a slow machine from failing the test; the checkin below
    // ends the wait much sooner.
    got = pool->checkout(600000);
  });
  while (!asking) std::this_thread::yield();
  // The waiter may not be inside checkout() yet, as it sets the flag just before the call. Either
  // way it gets a: from the free list or by being woken. got is read only after the join.
  pool->checkin(a);
  waiter.join();
  EXPECT_EQ(a, got);
  EXPECT_EQ(2, pool->openCount());
  pool->checkin(got);
  pool->checkin(b);
  EXPECT_EQ(2, pool->availableCount());
}

TEST_P(DBConnectionPoolTest, ReturnedConnectionComesBackClean) {
  addCluster(1, "one");
  // With a maximum of 1, the later TxObject has to get the connection that was returned with the
  // delete pending.
  ASSERT_EQ(1, DBConnectionPool::init(db_.dsn(), nullptr, nullptr, nullptr, 1, 1));
  DBConnectionPool* pool = DBConnectionPool::Instance();
  DBConnection* c = pool->checkout();
  ASSERT_NE(nullptr, c);
  ASSERT_TRUE(db_ok(c->setAutoCommit(false)));
  {
    TxObject tx(c);
    TMV_Cluster row;
    ASSERT_TRUE(db_ok(tx.remove(&row, DBCondition())));
  }
  pool->checkin(c);  // the delete was never committed

  TxObject tx(pool);
  ASSERT_TRUE(tx.hasConnection());
  EXPECT_TRUE(tx.connection()->autoCommit());
  TMV_Cluster row;
  long long n = 0;
  ASSERT_TRUE(db_ok(tx.count(&row, DBCondition(), &n)));
  EXPECT_EQ(1, n);
}

TEST_P(DBConnectionPoolTest, TxObjectWithoutAFreeConnectionHoldsNone) {
  ASSERT_EQ(1, DBConnectionPool::init(db_.dsn(), nullptr, nullptr, nullptr, 1, 1));
  TxObject first(DBConnectionPool::Instance());
  ASSERT_TRUE(first.hasConnection());
  // The pool's only connection is held by first, so this one gets none, and its query has to fail
  // cleanly instead of using a null connection.
  TxObject second(DBConnectionPool::Instance());
  EXPECT_FALSE(second.hasConnection());
  TMV_Cluster row;
  EXPECT_FALSE(db_ok(second.query(&row)));
}

TEST_P(DBConnectionPoolTest, DeletedConnectionFreesItsPlace) {
  ASSERT_EQ(1, DBConnectionPool::init(db_.dsn(), nullptr, nullptr, nullptr, 1, 1));
  DBConnectionPool* pool = DBConnectionPool::Instance();
  DBConnection* c = pool->checkout();
  ASSERT_NE(nullptr, c);
  // The destructor gives up the place, which brings the pool to 0 open against a minimum of 1. The
  // replacement is opened within the delete, so the count can be checked right after it.
  delete c;  // a caller that no longer trusts it
  EXPECT_EQ(1, pool->availableCount());  // replaced, the pool being at its minimum
  DBConnection* d = pool->checkout();
  ASSERT_NE(nullptr, d);
  EXPECT_TRUE(d->isConnected());
  pool->checkin(d);
}

TEST_P(DBConnectionPoolTest, ConnectionsOutAtTerminateAreClosedOnReturn) {
  ASSERT_EQ(1, DBConnectionPool::init(db_.dsn(), nullptr, nullptr, nullptr, 1, 2));
  DBConnectionPool* pool = DBConnectionPool::Instance();
  DBConnection* c = pool->checkout();
  ASSERT_NE(nullptr, c);
  // The pool object outlives this call because c is still out, which is why pool can be used up to
  // the checkin. That checkin deletes it.
  DBConnectionPool::terminate();
  EXPECT_EQ(nullptr, DBConnectionPool::Instance());
  EXPECT_EQ(nullptr, pool->checkout());
  pool->checkin(c);  // closes it and the pool (the sanitizers check)
}

// The steps build on each other: no pool, an empty table, one row, then two rows. An empty name
// counts as no name, so it fails once there are two clusters, and the quote in "beta's" shows that
// a name is matched as plain data.
TEST_P(DBConnectionPoolTest, ClusterIdComesFromTheClusterTable) {
  EXPECT_EQ(-1, DBConfig::getDBClusterID(nullptr));  // no pool
  ASSERT_NE(0, DBConfig::initDBConnectionPool(db_.dsn(), 1, 2));
  EXPECT_EQ(-1, DBConfig::getDBClusterID(nullptr));  // no row
  addCluster(4, "alpha");
  EXPECT_EQ(4, DBConfig::getDBClusterID(nullptr));
  EXPECT_EQ(4, DBConfig::getDBClusterID("alpha"));
  addCluster(9, "beta's");
  EXPECT_EQ(-1, DBConfig::getDBClusterID(""));  // two to choose from
  EXPECT_EQ(9, DBConfig::getDBClusterID("beta's"));
  EXPECT_EQ(-1, DBConfig::getDBClusterID("gamma"));
}

TEST_P(DBConnectionPoolTest, LostConnectionIsReplaced) {
  if (GetParam() != dbtest::POSTGRESQL) GTEST_SKIP() << "a file database has no connection to lose";
  ASSERT_EQ(1, DBConnectionPool::init(db_.dsn(), nullptr, nullptr, nullptr, 1, 1));
  DBConnectionPool* pool = DBConnectionPool::Instance();
  DBConnection* c = pool->checkout();
  ASSERT_NE(nullptr, c);
  // End every session of the test database from outside.
  ASSERT_TRUE(db_.adminExecute(std::string("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                                           " WHERE datname = '") + db_.dsn() + "'"));
  {
    dbtest::DriverLeaksIgnored ignored;  // the PostgreSQL driver leaks on this error
    TxObject tx(c);
    TMV_Cluster row;
    long long n = 0;
    EXPECT_FALSE(db_ok(tx.count(&row, DBCondition(), &n)));
  }
  EXPECT_TRUE(c->isLost());
  pool->checkin(c);  // closed, and a new one opened in its place
  EXPECT_EQ(1, pool->availableCount());

  TxObject tx(pool);
  ASSERT_TRUE(tx.hasConnection());
  TMV_Cluster row;
  // Starts at -1, so that the 0 expected below can only come from the query; this test adds no
  // cluster.
  long long n = -1;
  EXPECT_TRUE(db_ok(tx.count(&row, DBCondition(), &n)));
  EXPECT_EQ(0, n);
}

// Uses no fixture and so terminates the pool itself. A failed init() still leaves a pool behind,
// whose checkout() tries the database once more and gives null. The empty name at the end is
// refused before a pool is made.
TEST(DBConnectionPoolSetupTest, UnknownDataSourceOpensNothing) {
  EXPECT_EQ(0, DBConnectionPool::init("morv_no_such_data_source", nullptr, nullptr, nullptr, 1, 2));
  ASSERT_NE(nullptr, DBConnectionPool::Instance());
  EXPECT_EQ(0, DBConnectionPool::Instance()->availableCount());
  EXPECT_EQ(nullptr, DBConnectionPool::Instance()->checkout());
  DBConnectionPool::terminate();
  EXPECT_EQ(0, DBConfig::initDBConnectionPool("", 1, 1));
}

// Runs each fixture test once per database; LostConnectionIsReplaced skips itself on SQLite.
INSTANTIATE_TEST_SUITE_P(Databases, DBConnectionPoolTest,
                         ::testing::Values(dbtest::SQLITE, dbtest::POSTGRESQL), dbtest::BackendName());

}  // namespace
