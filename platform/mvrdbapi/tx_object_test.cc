/*
 * Checks TxObject against real scratch databases: what a commit keeps, what a rollback or a failed
 * statement leaves, and which rows a selection reaches. The fixture opens a database and one
 * connection, and each test wraps that connection in a TxObject on its own stack, so the
 * transaction object goes before the connection does. Lasting results are counted over a second
 * connection, where work that is not committed cannot show. The tests share no rows, since gtest
 * builds a new fixture for each of them.
 */
#include "platform/mvrdbapi/tx_object.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mvrdbapi/db_connection.h"
#include "platform/mvrdbapi/db_test_support.h"
#include "platform/mvrdbapi/tmv_cluster.h"
#include "platform/mvrdbapi/tmv_registered_host.h"
#include "platform/mvrdbapi/tmvr_energy_coefficients.h"
#include "platform/mvrdbapi/tmvr_energy_policy_tag.h"

namespace {

using dbtest::Backend;

// The parameter is the database kind, so every test body has to hold for each backend named at the
// end of the file, with no branch on which one is running.
class TxObjectTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    MORV_OPEN_SCRATCH_DB(db_, GetParam());
    conn_ = new DBConnection(db_.dsn(), nullptr, nullptr, nullptr);
    // A fatal failure here makes gtest skip the test body but still run TearDown(), so the
    // connection object is freed in that case too.
    ASSERT_TRUE(db_ok(conn_->connect()));
  }
  // Runs before the fixture's members are destroyed, so the connection goes while db_ still
  // exists. If SetUp() stopped before creating it, conn_ is null and the delete does nothing.
  void TearDown() override { delete conn_; }

  // A second connection, to see what others see.
  long long countOnFreshConnection(DBRow* row, const DBCondition& where = DBCondition()) {
    DBConnection other(db_.dsn(), nullptr, nullptr, nullptr);
    EXPECT_TRUE(db_ok(other.connect()));
    TxObject tx(&other);
    // Starts at -1 so that a failed count cannot pass for an empty table in the tests that expect
    // 0.
    long long n = -1;
    EXPECT_TRUE(db_ok(tx.count(row, where, &n)));
    return n;
  }

  // Builds a row that differs only in the arguments given. The fixed figures matter: the selection
  // test reads back 1000 for the last use, 2.5 for the saving and 30 for the time.
  static TMVR_EnergyPolicyTag tag(int user, const char* name, int freq, const char* step = "h.1.0") {
    TMVR_EnergyPolicyTag t;
    t.clusterID(1);
    t.userid(user);
    t.energyTagName(name);
    t.jobStepID(step);
    t.userName("u");
    t.lastUsedTime(1000);
    t.frequency(freq);
    t.estimatedEnergy(1.5);
    t.energySaving(2.5);
    t.estimatedExecTime(30);
    t.perfDegradation(3.5);
    return t;
  }

  // Returns the step ids in the order the database delivers them, so a caller comparing whole
  // lists should put an ordering in the condition. The loop ends on any result that is not a
  // success, the normal one being 100 after the last row.
  std::vector<std::string> selectSteps(const DBCondition& where) {
    TxObject tx(conn_);
    TMVR_EnergyPolicyTag row;
    std::vector<std::string> steps;
    EXPECT_TRUE(db_ok(tx.query(&row, where)));
    while (db_ok(tx.fetch(&row))) steps.push_back(row.jobStepID().c_str());
    return steps;
  }

  dbtest::ScratchDatabase db_;
  DBConnection* conn_ = nullptr;
};

TEST_P(TxObjectTest, CommitKeepsWorkAndRollbackDiscardsIt) {
  TxObject tx(conn_);
  ASSERT_TRUE(db_ok(tx.setAutoCommit(false)));
  TMV_Cluster c;
  c.clusterID(1);
  c.name("kept");
  ASSERT_TRUE(db_ok(tx.insert(&c)));
  ASSERT_TRUE(db_ok(tx.commit()));
  // The same row object is reused with a new key. Its insert starts a second piece of work after
  // the commit, and the rollback may undo only that.
  c.clusterID(2);
  c.name("discarded");
  ASSERT_TRUE(db_ok(tx.insert(&c)));
  ASSERT_TRUE(db_ok(tx.rollback()));

  TMV_Cluster probe;
  EXPECT_EQ(1, countOnFreshConnection(&probe));
  // The total alone would not tell which row survived; this count shows it is the committed one.
  EXPECT_EQ(1, countOnFreshConnection(&probe, DBCondition().equals("cluster_name", "kept")));
}

TEST_P(TxObjectTest, UncommittedWorkIsRolledBackWhenTheObjectGoes) {
  {
    // The inner block exists to end the object's life before the count, with its insert neither
    // committed nor rolled back by hand.
    TxObject tx(conn_);
    ASSERT_TRUE(db_ok(tx.setAutoCommit(false)));
    TMV_Cluster c;
    c.clusterID(7);
    c.name("never committed");
    ASSERT_TRUE(db_ok(tx.insert(&c)));
  }
  TMV_Cluster probe;
  EXPECT_EQ(0, countOnFreshConnection(&probe));
  // The connection belongs to the caller and outlives the object, so it must come back in
  // auto-commit mode; otherwise the next user's statements would sit in a transaction nobody
  // commits.
  EXPECT_TRUE(conn_->autoCommit());
}

TEST_P(TxObjectTest, FailedStatementLeavesNoHalfDoneChange) {
  TxObject tx(conn_);
  ASSERT_TRUE(db_ok(tx.setAutoCommit(false)));
  TMV_Cluster c;
  c.clusterID(1);
  c.name("first");
  ASSERT_TRUE(db_ok(tx.insert(&c)));
  // Only the name changes; the cluster id is still 1, so this insert collides with the one before
  // it.
  c.name("same key again");
  EXPECT_FALSE(db_ok(tx.insert(&c)));  // primary key taken
  EXPECT_TRUE(tx.failed());
  // The first insert succeeded, yet the commit must fail: one failed statement dooms the whole
  // transaction until rollback() clears the mark.
  EXPECT_FALSE(db_ok(tx.commit()));
  ASSERT_TRUE(db_ok(tx.rollback()));

  TMV_Cluster probe;
  // Zero, not one: the good insert went together with the bad one.
  EXPECT_EQ(0, countOnFreshConnection(&probe));

  // The object is usable again after the rollback.
  c.clusterID(2);
  c.name("after");
  ASSERT_TRUE(db_ok(tx.insert(&c)));
  ASSERT_TRUE(db_ok(tx.commit()));
  EXPECT_EQ(1, countOnFreshConnection(&probe));
}

// Stores texts full of quotes, wildcards, backslashes and marker characters, then finds each by
// its value and compares it byte for byte.
TEST_P(TxObjectTest, ValuesPassUnchanged) {
  const std::vector<std::string> values = {
      "it's",
      "50% off_",
      "'; DROP TABLE TMVR_EnergyPolicyTag; --",
      "\"double\" and \\back\\slash",
      "?:1 $1 %s",
      std::string(240, 'x') + "'end",
  };
  // The step ids are four times as long: past the library's read buffer.
  auto step = [](const std::string& v) { return v + v + v + v; };
  TxObject tx(conn_);
  for (size_t i = 0; i < values.size(); i++) {
    // The longest value has 240 + 4 = 244 characters, so its step id has 976 and has to be read in
    // more than one piece.
    TMVR_EnergyPolicyTag t = tag(100 + i, values[i].c_str(), 1000, step(values[i]).c_str());
    ASSERT_TRUE(db_ok(tx.insert(&t))) << values[i];
  }
  for (const std::string& v : values) {
    SCOPED_TRACE(v.substr(0, 40));
    TMVR_EnergyPolicyTag row;
    ASSERT_TRUE(db_ok(tx.query(&row, DBCondition().equals("energy_tag_name", v.c_str()))));
    ASSERT_TRUE(db_ok(tx.fetch(&row)));
    EXPECT_EQ(v, row.energyTagName().c_str());
    EXPECT_EQ(step(v), row.jobStepID().c_str());
    // A second fetch must report the end, which proves that the value matched its own row and no
    // other.
    EXPECT_EQ(DB_NO_DATA, tx.fetch(&row));
  }
  TMVR_EnergyPolicyTag probe;
  // All six rows are still there, so the text that spells a DROP TABLE statement was stored as
  // data.
  EXPECT_EQ(static_cast<long long>(values.size()), countOnFreshConnection(&probe));
}

TEST_P(TxObjectTest, PrefixMatchTakesThePrefixLiterally) {
  TxObject tx(conn_);
  // The ids differ from each other in one place only. Percent and underscore are wildcards in
  // LIKE, the capital H tests case, and h.10.0 shares "h.1" but not "h.1." with the first two.
  const char* steps[] = {"h.1.0", "h.1.1", "h.10.0", "hx1.0", "H.1.0", "h%1.0", "h_1.0", "h!1.0"};
  int user = 1;
  for (const char* s : steps) {
    TMVR_EnergyPolicyTag t = tag(user++, "t", 1000, s);
    ASSERT_TRUE(db_ok(tx.insert(&t)));
  }
  struct Case {
    const char* prefix;
    std::vector<std::string> want;
  } cases[] = {
      {"h.1.", {"h.1.0", "h.1.1"}},
      {"H.1.", {"H.1.0"}},
      {"h%1.", {"h%1.0"}},
      {"h_1.", {"h_1.0"}},
      {"h!1.", {"h!1.0"}},
      {"nothing.", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    DBCondition where;
    where.beginsWith("job_step_id", c.prefix).orderBy("job_step_id");
    // Whole lists are compared, so an extra match fails as surely as a missing one. Taken as a
    // pattern, "h%1." would also find h.1.0 and hx1.0.
    EXPECT_EQ(c.want, selectSteps(where));
  }
}

TEST_P(TxObjectTest, SelectsCountsAndDeletesBySelection) {
  TxObject tx(conn_);
  ASSERT_TRUE(db_ok(tx.setAutoCommit(false)));
  // Inserted out of order, so the descending result further down can only come from the ordering
  // in the condition.
  const int freqs[] = {1000, 3000, 2000};
  for (int f : freqs) {
    // The step id repeats the frequency, for example "a.3000", so each fetched row can be checked
    // for columns mixed up between rows.
    TMVR_EnergyPolicyTag a = tag(10, "hot", f, ("a." + std::to_string(f)).c_str());
    // The rows of user 11 match on the tag name but not on the user; no selection for user 10 may
    // touch them.
    TMVR_EnergyPolicyTag b = tag(11, "hot", f);
    ASSERT_TRUE(db_ok(tx.insert(&a)));
    ASSERT_TRUE(db_ok(tx.insert(&b)));
  }
  TMVR_EnergyPolicyTag old = tag(10, "cold", 1000);
  // The only row last used before 100, which makes it the single hit of the lessThan count.
  old.lastUsedTime(10);
  ASSERT_TRUE(db_ok(tx.insert(&old)));
  ASSERT_TRUE(db_ok(tx.commit()));

  // Highest frequency first, every column read back.
  TMVR_EnergyPolicyTag row;
  DBCondition mine;
  mine.equals("clusterID", 1).equals("userid", 10).equals("energy_tag_name", "hot").orderBy("frequency", true);
  ASSERT_TRUE(db_ok(tx.query(&row, mine)));
  std::vector<int> seen;
  int rc;
  while (db_ok(rc = tx.fetch(&row))) {
    seen.push_back(row.frequency());
    EXPECT_EQ(10, row.userid());
    EXPECT_EQ(("a." + std::to_string(row.frequency())), row.jobStepID().c_str());
    EXPECT_EQ(1000, row.lastUsedTime());
    EXPECT_DOUBLE_EQ(2.5, row.energySaving());
    EXPECT_EQ(30, row.estimatedExecTime());
  }
  // The loop also stops on an error, so the last code is checked to be the plain end of the rows.
  EXPECT_EQ(DB_NO_DATA, rc);
  EXPECT_EQ((std::vector<int>{3000, 2000, 1000}), seen);

  long long n = 0;
  ASSERT_TRUE(db_ok(tx.count(&row, mine, &n)));
  EXPECT_EQ(3, n);
  ASSERT_TRUE(db_ok(tx.count(&row, DBCondition().lessThan("last_used_time", 100), &n)));
  EXPECT_EQ(1, n);

  // Distinct names only.
  TMVR_EnergyPolicyTag names;
  // Distinct works on the columns selected. With the name alone, the four rows of user 10 shrink
  // to two; with the step id included they would all stay.
  names.useColumns({TMVR_EnergyPolicyTag::ENERGY_TAG_NAME});
  ASSERT_TRUE(db_ok(tx.query(&names, DBCondition().equals("userid", 10).orderBy("energy_tag_name"), true)));
  std::vector<std::string> distinct;
  while (db_ok(tx.fetch(&names))) distinct.push_back(names.energyTagName().c_str());
  EXPECT_EQ((std::vector<std::string>{"cold", "hot"}), distinct);

  ASSERT_TRUE(db_ok(tx.remove(&row, mine)));
  EXPECT_EQ(3, tx.rowCount());
  // Deleting nothing must still be a success, and the row count must drop to 0 rather than keep
  // the 3 of the delete before.
  ASSERT_TRUE(db_ok(tx.remove(&row, DBCondition().equals("userid", 999))));
  EXPECT_EQ(0, tx.rowCount());
  ASSERT_TRUE(db_ok(tx.commit()));
  TMVR_EnergyPolicyTag probe;
  // Seven rows went in, three for each user and the cold one, and three were deleted, which leaves
  // four.
  EXPECT_EQ(4, countOnFreshConnection(&probe));
}

TEST_P(TxObjectTest, UpdateChangesOnlyTheSelectedRows) {
  TxObject tx(conn_);
  TMVR_EnergyCoEfficients c;
  c.clusterID(1);
  for (int f : {1000, 2000}) {
    c.frequency(f);
    // Each factor is the frequency plus a quarter per index, so factor 5 at 1000 is 1001.25.
    // Quarters are exact in binary, and every value tells its row and column.
    for (int i = 0; i < 6; i++) c.factor(i, f + i * 0.25);
    ASSERT_TRUE(db_ok(tx.insert(&c)));
  }
  TMVR_EnergyCoEfficients change;
  // With one column in use the update sets that column alone; the factors never filled in on this
  // object must not reach the table.
  change.useColumns({TMVR_EnergyCoEfficients::FACTOR_F});
  change.factor(5, -7.5);
  ASSERT_TRUE(db_ok(tx.update(&change, DBCondition().equals("frequency", 2000))));
  EXPECT_EQ(1, tx.rowCount());

  TMVR_EnergyCoEfficients row;
  ASSERT_TRUE(db_ok(tx.query(&row, DBCondition().equals("clusterID", 1).orderBy("frequency"))));
  ASSERT_TRUE(db_ok(tx.fetch(&row)));
  // The row at 1000 lies outside the condition and keeps its old value; the row at 2000 changes in
  // factor 5 but keeps factor 1.
  EXPECT_DOUBLE_EQ(1001.25, row.factor(5));
  EXPECT_DOUBLE_EQ(1000.5, row.factor(2));
  ASSERT_TRUE(db_ok(tx.fetch(&row)));
  EXPECT_DOUBLE_EQ(-7.5, row.factor(5));
  EXPECT_DOUBLE_EQ(2000.25, row.factor(1));
  EXPECT_EQ(DB_NO_DATA, tx.fetch(&row));
}

TEST_P(TxObjectTest, ProceduresRegisterAndDeregisterHosts) {
  TxObject tx(conn_);
  ASSERT_TRUE(db_ok(tx.setAutoCommit(false)));
  const char* host = "node'1\"%_;";
  ASSERT_TRUE(db_ok(tx.callProcedure("SPMVR_RegisterHost", DBParams().add(host).add("cfg.a"))));
  ASSERT_TRUE(db_ok(tx.callProcedure("SPMVR_RegisterHost", DBParams().add("node2").add("cfg.a"))));
  ASSERT_TRUE(db_ok(tx.commit()));
  // Registering again moves the host to the new configuration host.
  ASSERT_TRUE(db_ok(tx.callProcedure("SPMVR_RegisterHost", DBParams().add(host).add("cfg.b"))));
  ASSERT_TRUE(db_ok(tx.commit()));

  TMV_RegisteredHost row;
  // In ASCII the quote sorts before the digit 2, so the odd host name comes first. Finding node2
  // right after it shows that registering again replaced the row instead of adding one.
  ASSERT_TRUE(db_ok(tx.query(&row, DBCondition().orderBy("hostname"))));
  ASSERT_TRUE(db_ok(tx.fetch(&row)));
  EXPECT_STREQ("node'1\"%_;", row.hostname().c_str());
  EXPECT_STREQ("cfg.b", row.configHost().c_str());
  EXPECT_GT(row.registeredTime(), 0);
  ASSERT_TRUE(db_ok(tx.fetch(&row)));
  EXPECT_STREQ("node2", row.hostname().c_str());
  // Two fetches returned rows and none has reported the end yet, so the select is still open and
  // is ended before the next call.
  tx.closeCursor();

  ASSERT_TRUE(db_ok(tx.callProcedure("SPMVR_DeregisterHost", DBParams().add(host))));
  ASSERT_TRUE(db_ok(tx.commit()));
  TMV_RegisteredHost probe;
  EXPECT_EQ(1, countOnFreshConnection(&probe));
  EXPECT_EQ(1, countOnFreshConnection(&probe, DBCondition().equals("hostname", "node2")));
}

// Covers one argument too many, one too few and an unknown name. Auto-commit stays on, so one
// failed call does not doom the next.
TEST_P(TxObjectTest, ProcedureCallsThatDoNotFitFail) {
  TxObject tx(conn_);
  struct Case {
    const char* name;
    DBParams params;
  } cases[] = {
      {"SPMVR_DeregisterHost", DBParams().add("a").add("b")},
      {"SPMVR_RegisterHost", DBParams().add("a")},
      {"SPMVR_NoSuchProcedure", DBParams().add("a")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(db_ok(tx.callProcedure(c.name, c.params)));
  }
  TMV_RegisteredHost probe;
  EXPECT_EQ(0, countOnFreshConnection(&probe));
}

TEST_P(TxObjectTest, ConditionWithABadColumnNameFails) {
  TxObject tx(conn_);
  TMV_Cluster row;
  DBCondition bad;
  // A marker can stand for a value but not for a column, so the name becomes part of the statement
  // text and must be a plain identifier.
  bad.equals("clusterID = 1 OR 1", 1);
  EXPECT_FALSE(bad.valid());
  EXPECT_FALSE(db_ok(tx.query(&row, bad)));
  long long n = 0;
  EXPECT_FALSE(db_ok(tx.count(&row, bad, &n)));
  // The delete has to be refused as a whole. Dropping just the bad test would leave a condition
  // without tests, which deletes every row.
  EXPECT_FALSE(db_ok(tx.remove(&row, bad)));
}

TEST_P(TxObjectTest, SelectFromAMissingTableFailsAndTheSchemaComesBack) {
  ASSERT_EQ(DB_SUCCESS, DBSchema::create(conn_));  // again: nothing to do
  ASSERT_EQ(DB_SUCCESS, DBSchema::drop(conn_));
  {
    dbtest::DriverLeaksIgnored ignored;  // the PostgreSQL driver leaks on this error
    // The object lives in an inner block so that its failed transaction is rolled back before the
    // schema is created on the same connection; PostgreSQL rejects further statements in a failed
    // transaction.
    TxObject tx(conn_);
    ASSERT_TRUE(db_ok(tx.setAutoCommit(false)));
    TMV_Cluster row;
    row.useColumns({TMV_Cluster::CLUSTER_ID});
    EXPECT_FALSE(db_ok(tx.query(&row, DBCondition(), false)));
  }
  ASSERT_EQ(DB_SUCCESS, DBSchema::create(conn_));
  TMV_Cluster probe;
  EXPECT_EQ(0, countOnFreshConnection(&probe));
}

INSTANTIATE_TEST_SUITE_P(Databases, TxObjectTest, ::testing::Values(dbtest::SQLITE, dbtest::POSTGRESQL),
                         dbtest::BackendName());

}  // namespace
