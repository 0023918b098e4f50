// How long the master knows a migration: its tool entry stays listed
// until the run's final update has been delivered (or given up), a resume
// that worked leaves at once, and a verification answers from the list.
#include "master/migration_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "master/fake_tool_host.h"
#include "testing/eventually.h"
#include "testing/test_user.h"
#include "testing/tools/tool_script.h"

namespace {

class MigrationRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp here, so folder and host stay null and TearDown has nothing to
    // release.
    if (!ensureTestUser(&user)) GTEST_SKIP() << "needs root and a test user";
    folder.reset(new ToolFolder(MORV_TOOL_STANDINS, "/bin/true"));
    ASSERT_TRUE(folder->ok());
    host.reset(new FakeHost(folder->bin()));
  }
  void TearDown() override { host.reset(); }
  void order(MigrateParms& p, int type, const char* requester = "n1") {
    p.stepId(string("n1.5.0"));
    p.velkorJobId(string("mj5"));
    p.migrateType(type);
    p.fromHostList().insert(string("h1"));
    p.toHostList().insert(string("t1"));
    p.requestingMachine(string(requester));
    p.credential(new Credential(string(user.pw_name), user.pw_uid, user.pw_gid, {}));
  }
  // The answer to a verification of "n1.5.0".
  int verify() {
    MasterMigrateUpdateData* d = new MasterMigrateUpdateData(&host->list);
    d->get_ref("test");
    d->step_id = string("n1.5.0");
    d->event = MigrateUpdateData::MIGRATE_VERIFY;
    d->processData(nullptr);
    // Copied first, because releasing the reference may destroy d.
    int ack = d->ack;
    d->rel_ref("test");
    return ack;
  }

  struct passwd user {};
  std::unique_ptr<ToolFolder> folder;
  std::unique_ptr<FakeHost> host;
};

TEST_F(MigrationRunnerTest, AMigrationIsKnownUntilItsFinalUpdateIsDelivered) {
  struct Case {
    const char* what;
    int type;
    std::vector<std::string> script;
    const char* requester;
    int queued;        // updates left queued
    int known_before;  // verification while they are queued
  } cases[] = {
      {"paused", MIGRATE_START, {"out $$mv_vkcr-migrate: w|0|1\\n"}, "n1", 1, 1},
      {"ended", MIGRATE_START, {"exit 3"}, "n1", 1, 1},
      {"resume that failed", MIGRATE_RESUME, {"exit 1"}, "n1", 1, 1},
      {"resume that worked", MIGRATE_RESUME, {"exit 0"}, "n1", 0, 0},
      {"job manager unknown", MIGRATE_START, {"exit 0"}, "nowhere", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    folder->script(c.type == MIGRATE_START ? "mv_vkcr-migrate" : "mv_vkcr-resume", "", c.script);
    MigrateParms p(CMD_FROM_SCHEDD);
    // p is a stack object, so this reference is held to the end: the count must not reach zero.
    p.get_ref("test");
    order(p, c.type, c.requester);
    // The rows share one host and one step id, so an entry left by the previous row would show
    // here.
    EXPECT_EQ(0, verify());
    runMigrationTool(*host, p);
    EXPECT_EQ(c.queued, static_cast<int>(host->migrations().size()));
    // With the requester "nowhere" no update is queued whose end could remove the entry, so the
    // run itself must have dropped it.
    EXPECT_EQ(c.known_before, verify());
    for (MigrateUpdateData* d : host->migrations()) {
      EXPECT_STREQ("n1.5.0", d->step_id.c_str());
      EXPECT_EQ(UPDATE_FROM_MASTER, d->origin);
    }
    // Ends the queued update transactions, and with them the entries they hold; the last two rows
    // have none queued.
    host->deliver();
    EXPECT_EQ(0, verify());
    EXPECT_EQ(0, host->list.size());
  }
}

TEST_F(MigrationRunnerTest, VerboseMessagesDoNotEndTheMigration) {
  // The script prints an ordinary line and then blocks, which leaves a span where a message is
  // delivered while the tool runs.
  folder->script("mv_vkcr-migrate", "", {"out talk\\n", "wait-signal"});
  MigrateParms p(CMD_FROM_SCHEDD);
  p.get_ref("test");
  order(p, MIGRATE_START);
  p.messageOption(MIGRATE_MESSAGE_VERBOSE);
  // The call returns only after the tool has ended, so it needs its own thread.
  std::thread run([&] { runMigrationTool(*host, p); });
  ASSERT_TRUE(folder->waitRuns("mv_vkcr-migrate", 1, 10000));
  ASSERT_TRUE(eventually([&] { return host->migrations().size() == 1; }));
  // The message is delivered; the tool still runs.
  host->deliver();
  EXPECT_EQ(1, verify());
  ASSERT_TRUE(host->list.withTool(string("n1.5.0"), [](MasterUserVkcrCheckpointProcess& t) { t.kill(SIGINT); }));
  run.join();
  // The talk message left the queue at the first deliver(), so the one update here comes from the
  // interrupted run.
  ASSERT_EQ(1u, host->migrations().size());
  EXPECT_EQ(MigrateUpdateData::MIGRATE_END, host->migrations()[0]->event);
  host->deliver();
  EXPECT_EQ(0, verify());
}

}  // namespace
