/*
 * These tests run the loading of the driver manager and the connection code against scratch
 * databases. The first two check the use count of DBLibrary, which is shared by the whole process,
 * so an init() left unmatched would disturb later tests. The fixture's tests run once on SQLite
 * and once on PostgreSQL, with debug output going to a temporary log that the password test reads
 * back.
 */
#include "platform/mvrdbapi/db_connection.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/util/printer.h"
#include "platform/mvrdbapi/db_connection_pool.h"
#include "platform/mvrdbapi/db_library.h"
#include "platform/mvrdbapi/db_test_support.h"
#include "platform/mvrdbapi/tmv_cluster.h"
#include "platform/mvrdbapi/tx_object.h"

namespace {

using dbtest::Backend;

const char kPassword[] = "Pw-never-logged-7f3a";

// A failed init() counts nothing, so the count goes 0, 1, 2, 1, 0 here. The last two checks hold
// only if nothing else in the process has a count at that time.
TEST(DBLibraryTest, LoadsTheDriverManagerByNameAndCountsUsers) {
  EXPECT_FALSE(DBLibrary::init("libmorv-no-such-odbc.so"));
  ASSERT_TRUE(DBLibrary::init("libodbc.so"));
  EXPECT_TRUE(DBLibrary::isLoaded());
  ASSERT_TRUE(DBLibrary::init("libodbc.so"));
  DBLibrary::release();
  EXPECT_TRUE(DBLibrary::isLoaded());  // one user is left
  EXPECT_NE(nullptr, DBLibrary::api());
  DBLibrary::release();
  EXPECT_FALSE(DBLibrary::isLoaded());
  EXPECT_EQ(nullptr, DBLibrary::api());
}

TEST(DBLibraryTest, ReleaseDoesNotUnloadUnderAnOpenConnection) {
  dbtest::ScratchDatabase db;
  MORV_OPEN_SCRATCH_DB(db, dbtest::SQLITE);
  DBConnection conn(db.dsn(), nullptr, nullptr, nullptr);
  ASSERT_TRUE(DBLibrary::init("libodbc.so"));
  ASSERT_TRUE(db_ok(conn.connect()));
  // This gives back the test's own init(); the count held by the connection is what keeps the
  // library loaded for the query below.
  DBLibrary::release();  // as a command does before handing over
  ASSERT_TRUE(DBLibrary::isLoaded());
  TxObject tx(&conn);
  TMV_Cluster row;
  // Starts at -1 so that a 0 afterwards proves count() wrote the result.
  long long n = -1;
  EXPECT_TRUE(db_ok(tx.count(&row, DBCondition(), &n)));
  EXPECT_EQ(0, n);
}

class DBConnectionTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    MORV_OPEN_SCRATCH_DB(db_, GetParam());
    char tmpl[] = "/tmp/morv-dblog-XXXXXX";
    // mkstemp replaces the X characters in place, so the template must be a writable array. Only
    // the name is kept, because the printer is given a path and not a descriptor.
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    log_ = tmpl;
    printer_ = new Printer(log_.c_str(), 0, true, ~DebugFlags_t{0});
    Printer::setDefPrinter(printer_);
    dbtrace_config(1);
  }
  // Runs even when SetUp() stopped at a failed assertion, so the printer and the log name are
  // tested before they are undone.
  void TearDown() override {
    dbtrace_config(0);
    DBConnectionPool::terminate();
    if (printer_ != nullptr) Printer::setDefPrinter(nullptr);
    if (!log_.empty()) unlink(log_.c_str());
  }

  dbtest::ScratchDatabase db_;
  std::string log_;
  Printer* printer_ = nullptr;
};

TEST_P(DBConnectionTest, PasswordNeverReachesTheLog) {
  // Connections that work and connections that fail, through every way a
  // password comes in, with every debug flag and the statement trace on.
  DBConnection::setDBinfo(db_.dsn(), "morv_nobody", kPassword, "morv_nobody");
  DBConnection unpooled;
  // The result is not checked: the test holds whether or not this database accepts the login.
  unpooled.connect();
  DBConnectionPool::init(db_.dsn(), "morv_nobody", kPassword, "morv_nobody", 1, 1);
  DBConnectionPool::terminate();
  DBConnection wrong("morv_no_such_data_source", "morv_nobody", kPassword, nullptr);
  EXPECT_FALSE(db_ok(wrong.connect()));
  DBConnection plain(db_.dsn(), nullptr, nullptr, nullptr);
  ASSERT_TRUE(db_ok(plain.connect()));
  TxObject tx(&plain);
  TMV_Cluster row;
  ASSERT_TRUE(db_ok(tx.query(&row, DBCondition().equals("cluster_name", "x"))));
  DBConnection::setDBinfo(nullptr, nullptr, nullptr, nullptr);

  std::string text = dbtest::readFile(log_);
  // The two positive searches show that the log received output; without them an empty log would
  // pass the password check.
  EXPECT_NE(std::string::npos, text.find("morv_no_such_data_source")) << text;
  EXPECT_NE(std::string::npos, text.find("SELECT")) << text;  // the trace was on
  EXPECT_EQ(std::string::npos, text.find(kPassword)) << text;
}

TEST_P(DBConnectionTest, KnowsWhichDatabaseItTalksTo) {
  DBConnection conn(db_.dsn(), nullptr, nullptr, "morv's schema");  // a schema that does not exist
  EXPECT_FALSE(conn.isConnected());
  ASSERT_TRUE(db_ok(conn.connect()));
  EXPECT_TRUE(conn.isConnected());
  EXPECT_EQ(GetParam() == dbtest::SQLITE ? DBConnection::DIALECT_SQLITE : DBConnection::DIALECT_POSTGRESQL,
            conn.dialect());
  EXPECT_TRUE(conn.autoCommit());
  {
    // The inner block ends the transaction object before the connection is closed.
    TxObject tx(&conn);  // the tables are still found
    TMV_Cluster row;
    long long n = -1;
    EXPECT_TRUE(db_ok(tx.count(&row, DBCondition(), &n)));
    EXPECT_EQ(0, n);
  }
  conn.disconnect();
  EXPECT_FALSE(conn.isConnected());
  EXPECT_FALSE(db_ok(conn.commit()));
}

INSTANTIATE_TEST_SUITE_P(Databases, DBConnectionTest, ::testing::Values(dbtest::SQLITE, dbtest::POSTGRESQL),
                         dbtest::BackendName());

}  // namespace
