/*
 * Checks the job and step id rules with a plain table, and the tag and coefficient store against a
 * scratch database, once on SQLite and once on PostgreSQL. The fixture creates cluster 7 and opens
 * the store on it, which also sets up the connection pool that the row helpers write through, so
 * those helpers work only after a successful open. The cases then call the store and compare what
 * is returned or what is left in the tables. Rows of other clusters or users are added where a
 * case must show that they are left alone.
 */
#include "resmgr/energy_tags.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "lib/job/mv_energy_tag.h"
#include "platform/mvrdbapi/db_test_support.h"
#include "platform/mvrdbapi/mvrdbapi.h"

namespace {

// The table sits on the limits of the rule: "s.1" has the least length accepted, "s1" and "12"
// fail on length before a dot is counted, "sched.12.x" fails on its last character, and
// "sched.1.2.3" has one dot too many.
TEST(JobStepIds, JobsStepsAndNeither) {
  struct Case {
    const char* id;
    JobStepIdKind kind;
  } cases[] = {{"sched.example.org.12", ID_JOB}, {"sched.example.org.12.0", ID_STEP}, {"h1.12", ID_JOB},
               {"s.1", ID_JOB},                  {"s1", ID_NEITHER},                 {"ab", ID_NEITHER},
               {"sched.12.x", ID_NEITHER},       {"sched.1.2.3", ID_NEITHER},        {"", ID_NEITHER},
               {"12", ID_NEITHER}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.kind, classifyJobStepId(c.id));
  }
}

class EnergyTagsTest : public ::testing::TestWithParam<dbtest::Backend> {
 protected:
  void SetUp() override {
    MORV_OPEN_SCRATCH_DB(db_, GetParam());
    // The cluster row goes in over a connection of its own, because the pool does not exist until
    // the store is opened, and open needs the row to find id 7 by the name "c7".
    DBConnection conn(db_.dsn(), nullptr, nullptr, nullptr);
    ASSERT_TRUE(db_ok(conn.connect()));
    TxObject tx(&conn);
    TMV_Cluster c;
    c.useAllColumns();
    c.clusterID(7);
    c.name("c7");
    ASSERT_TRUE(db_ok(tx.insert(&c)));
    me_ = static_cast<int>(getuid());
    ASSERT_EQ(7, store_.open(db_.dsn(), "c7"));
  }
  // The pool is shared by the whole process, so it is ended after each case; the next one opens a
  // different scratch database.
  void TearDown() override { DBConnectionPool::terminate(); }

  // Inserts one row, in cluster 7 unless told otherwise. Energy and run time follow from the
  // frequency: 1000 gives 100.0 and, by integer division, 10.
  void tag(int user, const char* name, const char* step, int last_used, int freq, int cluster = 7) {
    DBConnectionPool* pool = DBConnectionPool::Instance();
    TxObject tx(pool, 10000);
    TMVR_EnergyPolicyTag t;
    t.useAllColumns();
    t.clusterID(cluster);
    t.userid(user);
    t.energyTagName(name);
    t.jobStepID(step);
    t.userName("u");
    t.lastUsedTime(last_used);
    t.frequency(freq);
    t.estimatedEnergy(freq / 10.0);
    t.energySaving(1.5);
    t.estimatedExecTime(freq / 100);
    t.perfDegradation(2.5);
    ASSERT_TRUE(db_ok(tx.insert(&t)));
    ASSERT_TRUE(db_ok(tx.commit()));
  }
  // Gives all six factors the same value, so one argument decides whether the row is kept or
  // skipped.
  void coeff(int cluster, int freq, double f) {
    TxObject tx(DBConnectionPool::Instance(), 10000);
    TMVR_EnergyCoEfficients c;
    c.useAllColumns();
    c.clusterID(cluster);
    c.frequency(freq);
    for (int i = 0; i < 6; ++i) c.factor(i, f);
    ASSERT_TRUE(db_ok(tx.insert(&c)));
    ASSERT_TRUE(db_ok(tx.commit()));
  }
  // Turns tags into "name/uid" texts and deletes them on the way, so the vector passed in must not
  // be used afterwards.
  static std::vector<std::string> names(Vector<MvEnergyTag*> tags) {
    std::vector<std::string> out;
    for (int i = 0; i < tags.size(); ++i) {
      out.push_back(tags[i]->energy_tag_name().c_str() + std::string("/") + std::to_string(tags[i]->user_id()));
      delete tags[i];
    }
    return out;
  }

  dbtest::ScratchDatabase db_;
  // Built without a daemon: the cases call open directly and do not go through configure.
  EnergyTagStore store_{nullptr};
  int me_ = 0;
};

// Three rows of cluster 7 make two tags, since two of them share user and name. The merged tag
// takes its step id and last use from the row at 2000, although the row at 1000 was inserted
// first.
TEST_P(EnergyTagsTest, RowsOfOneTagMergeHighestFrequencyFirst) {
  tag(me_, "hot", "s.1.0", 100, 1000);
  tag(me_, "hot", "s.2.0", 200, 2000);
  tag(me_ + 1, "hot", "s.3.0", 300, 1500);
  tag(me_, "cold", "s.4.0", 400, 1000, 8);  // another cluster
  Vector<MvEnergyTag*> tags = store_.readAllETagsFromDB();
  ASSERT_EQ(2, tags.size());
  // The case does not depend on which of the two tags comes first.
  MvEnergyTag* mine = tags[0]->user_id() == me_ ? tags[0] : tags[1];
  ASSERT_EQ(2, mine->entries());
  EXPECT_EQ(2000, mine->frequency()[0]);
  EXPECT_EQ(1000, mine->frequency()[1]);
  EXPECT_EQ(string("s.2.0"), mine->job_step_id());
  EXPECT_EQ(200, mine->last_update_time());
  for (int i = 0; i < tags.size(); ++i) delete tags[i];
}

// The job id ending in 12 must find steps 12.0 and 12.1 but not 123.0, which only the dot added to
// the prefix keeps out. The malformed id and the unknown user must give nothing, not an unlimited
// result.
TEST_P(EnergyTagsTest, SelectionsByUserTagJobAndStep) {
  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(nullptr, pw);
  tag(me_, "a", "sched.example.org.12.0", 1, 1000);
  tag(me_, "b", "sched.example.org.12.1", 1, 1000);
  tag(me_, "c", "sched.example.org.123.0", 1, 1000);
  tag(me_, "d", "sched_example%org.12.0", 1, 1000);  // wildcards of the prefix are literal
  Vector<string> none, user, tagname, job, step, bad, wild;
  user.insert(string(pw->pw_name));
  tagname.insert(string("b"));
  job.insert(string("sched.example.org.12"));
  step.insert(string("sched.example.org.12.1"));
  bad.insert(string("sched.1.2.3"));
  wild.insert(string("sched_example%org.12"));
  EXPECT_EQ((std::vector<std::string>{"a/" + std::to_string(me_), "b/" + std::to_string(me_)}),
            names(store_.readETagsFromDB(none, none, job)));
  EXPECT_EQ((std::vector<std::string>{"b/" + std::to_string(me_)}), names(store_.readETagsFromDB(user, none, step)));
  EXPECT_EQ(1u, names(store_.readETagsFromDB(none, tagname, none)).size());
  EXPECT_TRUE(names(store_.readETagsFromDB(none, none, bad)).empty());
  EXPECT_EQ((std::vector<std::string>{"d/" + std::to_string(me_)}), names(store_.readETagsFromDB(none, none, wild)));
  Vector<string> nobody;
  nobody.insert(string("no-such-user-here"));
  EXPECT_TRUE(names(store_.readETagsFromDB(nobody, none, none)).empty());
}

// The deadline of 300 takes both rows of "a", last used at 100, and counts them as one name; "b",
// used at 500, stays. The second deadline is above INT32_MAX, so it sets no limit and "b" goes
// too.
TEST_P(EnergyTagsTest, RemovalCountsDistinctNamesAndKeepsOthersTags) {
  tag(me_, "a", "s.1.0", 100, 1000);
  tag(me_, "a", "s.1.0", 100, 2000);
  tag(me_, "b", "s.2.0", 500, 1000);
  tag(me_ + 1, "a", "s.3.0", 100, 1000);
  EXPECT_EQ(0, store_.removeETagsFromDB(me_, "zzz", "", 0));
  EXPECT_EQ(-1, store_.removeETagsFromDB(me_, "", "s.1.2.3", 0));
  // Only tags last used before the deadline; the deadline is 64 bits.
  EXPECT_EQ(1, store_.removeETagsFromDB(me_, "", "", 300));
  EXPECT_EQ(1, store_.removeETagsFromDB(me_, "", "", 5000000000LL));
  EXPECT_EQ(1u, names(store_.readAllETagsFromDB()).size());  // the other user's stays
  // With an invalid cluster id the removal fails and the read comes back empty, though the other
  // user's row still exists.
  store_.setClusterId(-1);
  EXPECT_EQ(-1, store_.removeETagsFromDB(me_, "", "", 0));
  EXPECT_TRUE(names(store_.readAllETagsFromDB()).empty());
}

// The two tags lie one second apart around the limit: an age of 172800 is removed, 172799 is kept.
TEST_P(EnergyTagsTest, StaleTagsGoAtTheirPeriod) {
  const time_t now = 1000000;
  tag(me_, "old", "s.1.0", static_cast<int>(now - 172800), 1000);
  tag(me_, "new", "s.2.0", static_cast<int>(now - 172799), 1000);
  store_.manage_stale_tag(now, 172800);
  EXPECT_EQ((std::vector<std::string>{"new/" + std::to_string(me_)}), names(store_.readAllETagsFromDB()));
}

// Of three rows only the first is returned: the second has all factors below 0.000001 and the
// third belongs to cluster 8. The buffer holds seven doubles, 56 bytes, with the frequency at 0
// and the last factor at 6.
TEST_P(EnergyTagsTest, CoefficientsSkipAllZeroRows) {
  coeff(7, 2400000, 1.0);
  coeff(7, 1200000, 0.0000001);
  coeff(8, 2000000, 1.0);
  Vector<datum>* c = store_.readCoeffsFromDB(7);
  ASSERT_NE(nullptr, c);
  ASSERT_EQ(1, c->size());
  ASSERT_EQ(56, (*c)[0].dsize);
  const double* v = static_cast<const double*>((*c)[0].dptr);
  EXPECT_EQ(2400000.0, v[0]);
  EXPECT_EQ(1.0, v[6]);
  free((*c)[0].dptr);
  delete c;
  // Null comes from a cluster without rows and from an id below 1, which is refused before the
  // database is used.
  EXPECT_EQ(nullptr, store_.readCoeffsFromDB(9));
  EXPECT_EQ(nullptr, store_.readCoeffsFromDB(0));
}

INSTANTIATE_TEST_SUITE_P(Databases, EnergyTagsTest, ::testing::Values(dbtest::SQLITE, dbtest::POSTGRESQL),
                         dbtest::BackendName());

}  // namespace
