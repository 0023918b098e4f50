// The checkpoint tool as the runner starts it (argument vector, identity,
// process group) and the final update it reports for each way the tool
// can end, against the stand-in tool.
#include "master/checkpoint_runner.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/fwork/machine.h"
#include "master/fake_tool_host.h"
#include "testing/eventually.h"
#include "testing/test_user.h"
#include "testing/tools/tool_script.h"

namespace {

class CheckpointRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ensureTestUser(&user)) GTEST_SKIP() << "needs root and a test user";
    folder.reset(new ToolFolder(MORV_TOOL_STANDINS, "/bin/true"));
    ASSERT_TRUE(folder->ok());
    host.reset(new FakeHost(folder->bin()));
    cred = new Credential(string(user.pw_name), user.pw_uid, user.pw_gid, {});
    cred->get_ref("test");
    ckpt_dir = std::string("/tmp/ckptdir_") + std::to_string(getpid());
    mkdir(ckpt_dir.c_str(), 0777);
  }
  // GoogleTest calls this even after SetUp has skipped, when cred is still null and ckpt_dir
  // empty; hence the two tests.
  void TearDown() override {
    host.reset();
    if (cred != nullptr) cred->rel_ref("test");
    if (!ckpt_dir.empty()) rmdir(ckpt_dir.c_str());
  }
  // An order for step "n1.7.0", job "vk-7".
  void order(VelkorCkptParms& p, ckpt_type type) {
    p.stepId(string("n1.7.0"));
    p.velkorJobID(string("vk-7"));
    p.ckptDir(string(ckpt_dir.c_str()));
    p.ckptType(type);
    p.scheddHost(string("n1"));
    p.credential(cred);
  }

  struct passwd user {};
  std::unique_ptr<ToolFolder> folder;
  std::unique_ptr<FakeHost> host;
  Credential* cred = nullptr;
  std::string ckpt_dir;
};

TEST_F(CheckpointRunnerTest, ToolRunsAsTheOwnerWithTheExactArguments) {
  struct Case {
    ckpt_type type;
    bool terminates;  // "-k" follows the file
  } cases[] = {
      {CKPT_NONE, false},        {CKPT_AND_CONTINUE, false}, {CKPT_AND_TERMINATE, true},
      {CKPT_AND_HOLD, true},     {CKPT_AND_VACATE, true},    {CKPT_AND_FLUSH, true},
  };
  // The folder keeps the runs of the earlier cases, so the n-th case waits for n runs in total.
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    VelkorCkptParms p(CMD_FROM_STARTD);
    order(p, c.type);
    // Returns only after the tool has ended and its update is queued, so the update below is read
    // without waiting for it.
    runCheckpointTool(*host, p, 1234, &host->local);
    ASSERT_TRUE(folder->waitRuns("mv_vkcr-checkpoint", ++n, 10000));
    std::vector<ToolFolder::Run> runs = folder->runs("mv_vkcr-checkpoint");
    const ToolFolder::Run* last = nullptr;
    for (const ToolFolder::Run& r : runs) {
      if (last == nullptr || r.pid > last->pid) last = &r;
    }
    std::vector<std::string> want = {folder->bin() + "/mv_vkcr-checkpoint", "vk-7", ckpt_dir + "/ckpt_1"};
    if (c.terminates) want.push_back("-k");
    EXPECT_EQ(want, last->args);
    // Both the real and the effective uid have to be the user's: a process that changed only its
    // effective uid could take root back.
    EXPECT_EQ(static_cast<int>(user.pw_uid), last->uid);
    EXPECT_EQ(static_cast<int>(user.pw_uid), last->euid);
    EXPECT_EQ(static_cast<int>(user.pw_gid), last->gid);
    EXPECT_TRUE(last->own_group);
    CkptUpdateData* end = host->lastCkpt();
    ASSERT_NE(nullptr, end);
    EXPECT_EQ(CKPT_STATUS, end->event);
    EXPECT_STREQ("n1.7.0", end->step_id.c_str());
    EXPECT_EQ(1234, end->start_time);
    EXPECT_GE(end->end_time, 1234);
    EXPECT_EQ(0, end->return_code);
  }
  // The entry left the list when its tool ended.
  EXPECT_EQ(0, host->list.size());
}

TEST_F(CheckpointRunnerTest, FinalUpdateTellsHowTheToolEnded) {
  struct Case {
    const char* what;
    std::vector<std::string> script;
    int rc;
    std::string message;  // the whole message, or, with 'contains', a part
    bool contains;
  } cases[] = {
      {"success with output", {"out saved\\n", "exit 0"}, 0, "", false},
      {"failure with its reason", {"err disk full\\n", "exit 5"}, 5, "disk full\n", false},
      {"reason in two writes", {"err disk \\n", "err full\\n", "exit 4"}, 4, "disk \nfull\n", false},
      {"killed", {"err going\\n", "kill 9"}, -1, "2512-841", true},
      {"killed: the signal is named", {"kill 15"}, -1, "signal = 15)", true},
      // A tool that closes its output and then fills the error pipe must
      // neither block nor lose what it wrote.
      {"much error text after the output ended", {"close-out", "fill-err 300000", "exit 3"}, 3,
       std::string(300000, 'x'), false},
      {"much output, then the reason", {"fill-out 300000", "err late\\n", "exit 2"}, 2, "late\n", false},
      {"error stream closed first", {"close-err", "fill-out 100000", "exit 6"}, 6, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    folder->script("mv_vkcr-checkpoint", "", c.script);
    VelkorCkptParms p(CMD_FROM_STARTD);
    order(p, CKPT_AND_CONTINUE);
    runCheckpointTool(*host, p, 1, &host->local);
    CkptUpdateData* end = host->lastCkpt();
    ASSERT_NE(nullptr, end);
    EXPECT_EQ(c.rc, end->return_code);
    std::string got = end->error_message.c_str();
    if (c.contains) {
      EXPECT_NE(std::string::npos, got.find(c.message)) << got;
    } else {
      EXPECT_EQ(c.message, got);
    }
  }
}

// The first two rows keep the good tool folder and break the identity, by an unknown name and by a
// uid one too high; both end with 1 and a reason. The third keeps the fixture's credential but has
// no program to run, which gives 127 and the text for errno 2 (ENOENT).
TEST_F(CheckpointRunnerTest, AnUnusableIdentityOrProgramEndsWithItsReason) {
  struct Case {
    const char* what;
    Credential* cred;
    std::string tools;
    int rc;
    const char* text;
  } cases[] = {
      {"unknown user", new Credential(string("no-such-user-here"), 54321, 54321, {}), "", 1,
       "The user is not known on this machine"},
      {"uid that is not the user's", new Credential(string(user.pw_name), user.pw_uid + 1, user.pw_gid, {}), "", 1,
       "The uid of the user differs on this machine"},
      {"no tool there", nullptr, "/nonexistent/bin", 127,
       "mv_vkcr-checkpoint: Unable to exec. errno=2 [No such file or directory].\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost h(c.tools.empty() ? folder->bin() : c.tools);
    VelkorCkptParms p(CMD_FROM_STARTD);
    order(p, CKPT_AND_CONTINUE);
    if (c.cred != nullptr) p.credential(c.cred);
    runCheckpointTool(h, p, 1, &h.local);
    CkptUpdateData* end = h.lastCkpt();
    ASSERT_NE(nullptr, end);
    EXPECT_EQ(c.rc, end->return_code);
    EXPECT_NE(std::string::npos, std::string(end->error_message.c_str()).find(c.text)) << end->error_message.c_str();
  }
}

// runCheckpointTool blocks until the tool ends, so it runs on a second thread while this one plays
// the abort order. The tool writes "partial" first, to show that its own text gives way to the
// limit message.
TEST_F(CheckpointRunnerTest, SoftLimitAbortReportsOnlyTheLimit) {
  folder->script("mv_vkcr-checkpoint", "", {"err partial\\n", "on-int-exit 1", "ready", "wait-signal"});
  VelkorCkptParms p(CMD_FROM_STARTD);
  order(p, CKPT_AND_CONTINUE);
  p.ckptTimeLimit().setName(string("ckpt_time_limit"));
  p.ckptTimeLimit().setLimit(60, 30);
  std::thread run([&] { runCheckpointTool(*host, p, 1, &host->local); });
  ASSERT_TRUE(folder->waitRuns("mv_vkcr-checkpoint", 1, 10000));
  // The signal must not come before the tool has set up its SIGINT handling: by default SIGINT
  // ends a process, and the update would then report a killed tool with -1 instead of the exit
  // status 1.
  ASSERT_TRUE(folder->waitReady("mv_vkcr-checkpoint", folder->runs("mv_vkcr-checkpoint")[0].pid, 10000));
  // As an abort order with the soft-limit flag does.
  ASSERT_TRUE(eventually([&] {
    return host->list.withTool(string("n1.7.0"), [](MasterUserVkcrCheckpointProcess& t) {
      // Set before the signal, since the tool may end as soon as it is signalled and the message
      // of the final update depends on this flag.
      t.soft_limit_exceeded = true;
      t.kill(SIGINT);
    });
  }));
  run.join();
  CkptUpdateData* end = host->lastCkpt();
  ASSERT_NE(nullptr, end);
  EXPECT_EQ(1, end->return_code);
  std::string got = end->error_message.c_str();
  EXPECT_NE(std::string::npos, got.find("Soft ckpt_time_limit limit exceeded. Soft limit 30, Hard limit 60")) << got;
  EXPECT_EQ(std::string::npos, got.find("partial"));
}

TEST(CheckpointTagTest, TheOlderFileIsWritten) {
  std::string dir = std::string("/tmp/ckpttag_") + std::to_string(getpid());
  mkdir(dir.c_str(), 0755);
  EXPECT_EQ(0, getVelkorCkptTag(string(dir.c_str())));  // neither: ckpt_1
  std::ofstream(dir + "/ckpt_1") << "a";
  EXPECT_EQ(1, getVelkorCkptTag(string(dir.c_str())));  // only ckpt_1: ckpt_0
  std::ofstream(dir + "/ckpt_0") << "b";
  // Puts both times of ckpt_1 at 1000 seconds after the epoch, which makes it the older file by
  // decades without a pause between the two writes.
  struct timespec t[2] = {{1000, 0}, {1000, 0}};
  utimensat(AT_FDCWD, (dir + "/ckpt_1").c_str(), t, 0);
  EXPECT_EQ(0, getVelkorCkptTag(string(dir.c_str())));  // ckpt_0 newer: ckpt_1
  std::system(("rm -rf '" + dir + "'").c_str());
}

// Only a leading dash counts, so "vk-7" with its inner dash passes, as does an empty word.
// Unrefused, a job id of "-k" would reach the tool as an option.
TEST(ToolArgumentTest, OptionLikeWordsAreRefused) {
  EXPECT_TRUE(safeToolArgument(string("vk-7")));
  EXPECT_TRUE(safeToolArgument(string("")));
  EXPECT_FALSE(safeToolArgument(string("-k")));
  EXPECT_FALSE(safeToolArgument(string("--help")));
  EXPECT_EQ("/a/b", directoryOf("/a/b/Morv_starter"));
  EXPECT_EQ("/", directoryOf("/Morv_starter"));
  EXPECT_EQ(".", directoryOf("Morv_starter"));
}

}  // namespace
