/*
 * Sends a configuration through a scratch database and back, once per backend. store() parses
 * text, turns it into a model and writes it as cluster 1; load() reads it back through a new
 * TxObject and checks it. The tests then look at inherited values, at the rows an edit leaves
 * behind, and at models that check() must turn down. SetUp() runs before each test, so a test that
 * needs stored data calls store() itself.
 */
#include "platform/mvrdbapi/config_db.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/config/config_reader.h"
#include "platform/mvrdbapi/db_connection.h"
#include "platform/mvrdbapi/db_schema.h"
#include "platform/mvrdbapi/db_test_support.h"
#include "platform/mvrdbapi/tmv_config_value.h"
#include "platform/mvrdbapi/tx_object.h"

namespace {

using dbtest::Backend;

// nodeA sets max_starters itself, nodeB gets it from grp1, and "default" supplies 2 otherwise, so
// one keyword shows three sources. MASTER_LOG refers to LOG, so its expansion can be checked after
// loading.
const char* const kConfig =
    "MORV_ADMIN = admin1 admin2\n"
    "LOG = /var/morv/log\n"
    "MASTER_LOG = $(LOG)/Master\n"
    "RESOURCE_MGR_LIST = nodeA\n"
    "\n"
    "default: type = machine\n"
    "  max_starters = 2\n"
    "\n"
    "west: type = region\n"
    "  region_mgr_list = nodeA\n"
    "\n"
    "nodeA: type = machine\n"
    "  address = 127.0.0.2\n"
    "  region = west\n"
    "  max_starters = 8\n"
    "\n"
    "nodeB: type = machine\n"
    "  address = 127.0.0.3\n"
    "  region = west\n"
    "\n"
    "grp1: type = machine_group\n"
    "  machine_list = nodeB\n"
    "  max_starters = 4\n";

class ConfigDBTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    MORV_OPEN_SCRATCH_DB(db_, GetParam());
    conn_.reset(new DBConnection(db_.dsn(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(db_ok(conn_->connect()));
  }

  // Returns a pointer, so gtest's ASSERT macros cannot be used here; ADD_FAILURE records the
  // problem and callers test for null.
  std::unique_ptr<ConfigData> parse(const char* text) {
    ConfigReader reader;
    std::unique_ptr<ConfigData> data = reader.readText("/etc/morv/Morv_config", text);
    for (const ConfigError& e : reader.errors()) ADD_FAILURE() << e.text().c_str();
    return data;
  }

  // Stores the configuration of 'text' as cluster 1 and commits.
  void store(const char* text) {
    std::unique_ptr<ConfigData> data = parse(text);
    ASSERT_NE(nullptr, data);
    ConfigDBModel before, after;
    ConfigDB::fromData(*data, &after);
    TxObject tx(conn_.get());
    tx.setAutoCommit(false);
    // No name and an empty table give id 1: the highest id, 0, plus one.
    ASSERT_EQ(1, ConfigDB::ensureCluster(&tx, nullptr));
    // 'before' comes back empty from a new database, so write() inserts the whole of 'after'.
    ASSERT_EQ(0, ConfigDB::read(&tx, 1, &before));
    ASSERT_EQ(0, ConfigDB::write(&tx, 1, before, after));
    ASSERT_TRUE(db_ok(tx.commit()));
  }

  std::unique_ptr<ConfigData> load() {
    TxObject tx(conn_.get());
    std::vector<string> errors;
    std::unique_ptr<ConfigData> data = ConfigDB::load(&tx, 1, &errors);
    for (const string& e : errors) ADD_FAILURE() << e.c_str();
    return data;
  }

  // Declared before the connection, so it is destroyed after it.
  dbtest::ScratchDatabase db_;
  std::unique_ptr<DBConnection> conn_;
};

TEST_P(ConfigDBTest, SchemaCarriesTheConfigurationVersion) {
  EXPECT_EQ(MORV_CONFIG_SCHEMA_VERSION, DBSchema::configVersion(conn_.get()));
  EXPECT_EQ(0, DBSchema::verifyConfigVersion(conn_.get()));
  ASSERT_EQ(DB_SUCCESS, DBSchema::create(conn_.get()));  // a second creation adds no second row
  EXPECT_EQ(MORV_CONFIG_SCHEMA_VERSION, DBSchema::configVersion(conn_.get()));
  // With the tables dropped, the version reads as -1 and the check gives a negative result.
  ASSERT_EQ(DB_SUCCESS, DBSchema::drop(conn_.get()));
  EXPECT_EQ(-1, DBSchema::configVersion(conn_.get()));
  EXPECT_GT(0, DBSchema::verifyConfigVersion(conn_.get()));
}

TEST_P(ConfigDBTest, ConfigurationComesBackAsItWasRead) {
  store(kConfig);
  std::unique_ptr<ConfigData> data = load();
  ASSERT_NE(nullptr, data);
  EXPECT_EQ("admin1 admin2", std::string(data->globalString("MORV_ADMIN").c_str()));
  EXPECT_EQ("/var/morv/log/Master", std::string(data->globalString("MASTER_LOG").c_str()));
  // Passes when ADMIN_FILE is absent or holds only its default; a value that was really set would
  // be compared with null and fail.
  EXPECT_EQ(nullptr, data->global("ADMIN_FILE") != nullptr && !data->global("ADMIN_FILE")->isDefault()
                         ? data->global("ADMIN_FILE")
                         : nullptr);
  struct Case {
    const char* machine;
    int64_t starters;
    const char* source;
  } cases[] = {{"nodeA", 8, "nodeA"}, {"nodeB", 4, "grp1"}, {"default", 2, "default"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    string source;
    const ConfigValue* v = data->lookup(CFG_MACHINE, c.machine, "max_starters", &source);
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(c.starters, v->asInt());
    EXPECT_STREQ(c.source, source.c_str());
  }
  EXPECT_EQ("127.0.0.3", std::string(data->getString(CFG_MACHINE, "nodeB", "address").c_str()));
  EXPECT_NE(nullptr, data->find(CFG_REGION, "west"));
}

TEST_P(ConfigDBTest, WriteChangesOnlyWhatDiffers) {
  store(kConfig);
  TxObject tx(conn_.get());
  tx.setAutoCommit(false);
  ConfigDBModel before, after;
  ASSERT_EQ(0, ConfigDB::read(&tx, 1, &before));
  // Edits go to a copy, because write() needs the model as it was read to find the differences.
  after = before;
  // The edits cover a value changed, a value removed, a stanza removed, a stanza added and a value
  // added to a stanza that exists.
  after.find("machine", "nodeA")->set("max_starters", "16");
  after.find("machine", "nodeA")->erase("region");
  after.remove("machine_group", "grp1");
  ConfigDBStanza* c = after.add("machine", "nodeC");
  ASSERT_NE(nullptr, c);
  // 'c' points into after.stanzas, so it is used before another call can change the vector.
  c->set("address", "127.0.0.4");
  after.globals()->set("MACHINE_UPDATE_INTERVAL", "60");
  EXPECT_EQ(nullptr, after.add("machine", "nodeC"));  // already there
  std::vector<string> errors;
  ASSERT_NE(nullptr, ConfigDB::check(after, "database", &errors));
  ASSERT_EQ(0, ConfigDB::write(&tx, 1, before, after));
  ASSERT_TRUE(db_ok(tx.commit()));

  ConfigDBModel again;
  TxObject tx2(conn_.get());
  ASSERT_EQ(0, ConfigDB::read(&tx2, 1, &again));
  // Comparing rendered text checks order as well as content: nodeC must still come last.
  EXPECT_EQ(std::string(ConfigDB::render(after).c_str()), std::string(ConfigDB::render(again).c_str()));
  TMV_ConfigValue v;
  long long n = -1;
  ASSERT_TRUE(db_ok(tx2.count(&v, DBCondition().equals("stanza_name", "grp1"), &n)));
  EXPECT_EQ(0, n);  // the removed stanza leaves no value behind

  std::unique_ptr<ConfigData> data = load();
  ASSERT_NE(nullptr, data);
  EXPECT_EQ(16, data->getInt(CFG_MACHINE, "nodeA", "max_starters"));
  EXPECT_EQ(2, data->getInt(CFG_MACHINE, "nodeB", "max_starters"));  // no group any more
  EXPECT_EQ(60, data->globalInt("MACHINE_UPDATE_INTERVAL"));
  EXPECT_NE(nullptr, data->find(CFG_MACHINE, "nodeC"));
}

// The last two cases hold nothing the text form cannot carry; they pass check()'s own tests and
// are refused by the reader it calls.
TEST_P(ConfigDBTest, CheckRefusesWhatTheTextFormCannotCarry) {
  struct Case {
    const char* what;
    const char* kind;
    const char* name;
    const char* keyword;
    const char* value;
  } cases[] = {
      {"newline in a value", "machine", "nodeA", "max_starters", "4\nnodeZ: type = machine"},
      {"value ending in a continuation", "machine", "nodeA", "alias", "x \\"},
      {"name with a blank", "machine", "node A", "max_starters", "1"},
      {"name with a colon", "machine", "a:b", "max_starters", "1"},
      {"name beginning with -", "machine", "-oProxyCommand", "max_starters", "1"},
      {"unknown kind", "printer", "p1", "max_starters", "1"},
      {"unknown keyword", "machine", "nodeA", "NO_SUCH_KEYWORD", "1"},
      {"keyword of another kind", "region", "west", "max_starters", "1"},
      {"value of the wrong type", "machine", "nodeA", "max_starters", "many"},
  };
  std::unique_ptr<ConfigData> data = parse(kConfig);
  ASSERT_NE(nullptr, data);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigDBModel m;
    // A fresh model per case, so one bad entry cannot cause the refusal of the next.
    ConfigDB::fromData(*data, &m);
    ConfigDBStanza* s = m.find(c.kind, c.name);
    // Names and kinds that kConfig does not have need a stanza of their own first.
    if (s == nullptr) s = m.add(c.kind, c.name);
    s->set(c.keyword, c.value);
    std::vector<string> errors;
    EXPECT_EQ(nullptr, ConfigDB::check(m, "database", &errors));
    EXPECT_FALSE(errors.empty());
  }
}

TEST_P(ConfigDBTest, EmptyDatabaseHasNoConfiguration) {
  TxObject tx(conn_.get());
  std::vector<string> errors;
  // Reading no rows succeeds, so the one error is load()'s own message about an empty
  // configuration.
  EXPECT_EQ(nullptr, ConfigDB::load(&tx, 1, &errors));
  ASSERT_EQ(1u, errors.size());
}

INSTANTIATE_TEST_SUITE_P(Databases, ConfigDBTest, ::testing::Values(dbtest::SQLITE, dbtest::POSTGRESQL),
                         dbtest::BackendName());

}  // namespace
