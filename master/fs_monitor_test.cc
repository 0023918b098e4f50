/*
 * Drives the monitors with a fake statfs and a recorder in place of the master's operations. Each
 * test maps paths to FakeFs objects, builds a set from settings, changes the free counts between
 * passes and compares the recorded calls, order included. The fixture installs the fake before
 * each test and restores the real function afterwards.
 */
#include "master/fs_monitor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// One file system; several paths may point to the same object and then share its id. The defaults
// are far above the bounds used here, so a file system that a test leaves alone triggers nothing.
struct FakeFs {
  int id = 1;
  long type = 0xEF53;
  int64_t bsize = 4096;
  int64_t bfree = 1000000;
  int64_t ffree = 1000000;
  bool fail = false;
};

// Holds plain pointers to objects local to a test, which must outlive the checks that read them.
std::map<std::string, FakeFs*> g_fs;

// Reads the FakeFs at each call, so a changed bfree shows in the next check. Unknown paths fail
// like those marked 'fail', with errno set because the monitor reports it.
int fakeStatfs(const char* path, struct statfs* out) {
  auto it = g_fs.find(path);
  if (it == g_fs.end() || it->second->fail) {
    errno = ENOENT;
    return -1;
  }
  memset(out, 0, sizeof *out);
  out->f_fsid.__val[0] = it->second->id;
  out->f_fsid.__val[1] = 7;
  out->f_type = it->second->type;
  out->f_bsize = it->second->bsize;
  out->f_bfree = it->second->bfree;
  out->f_ffree = it->second->ffree;
  return 0;
}

// Puts the calls into one list, so a test checks their order as well as their number. Mail texts
// are kept apart, in the order they were sent.
class Recorder : public FsActions {
 public:
  int enableLogs(int on) override {
    calls.push_back("logs " + std::to_string(on));
    // The state before is returned, as FsActions requires; the terminate action uses it to put the
    // log back.
    int was = logs;
    logs = on;
    return was;
  }
  void enableSavelogs(int on) override { calls.push_back("savelogs " + std::to_string(on)); }
  void sendDrainCommand(int who) override { calls.push_back("drain " + std::to_string(who)); }
  void sendResumeCommand(int who) override { calls.push_back("resume " + std::to_string(who)); }
  void enableAccounting(int on) override { calls.push_back("acct " + std::to_string(on)); }
  void enableReservationAccounting(int on) override { calls.push_back("resacct " + std::to_string(on)); }
  void tellAdministrator(const std::string& subject, const std::string& text) override {
    calls.push_back("mail " + subject);
    texts.push_back(text);
  }
  void shutdown() override { calls.push_back("shutdown"); }
  std::vector<std::string> calls, texts;
  int logs = 1;
};

class FsMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_statfs = &fakeStatfs;
    g_fs.clear();
  }
  void TearDown() override {
    fs_statfs = &::statfs;
    g_fs.clear();
  }
  void pass(const std::vector<std::unique_ptr<FileSystemMonitor>>& set) {
    for (auto& m : set) m->check();
  }
  // Bounds in 4096-byte blocks, so the tests speak in blocks.
  static FsSettings blocks(int64_t n_lo, int64_t n_hi, int64_t s_lo, int64_t s_hi, int64_t t_lo, int64_t t_hi) {
    // The inode bounds stay at -1, so inode monitors are built but do not act. A pair given as -1
    // becomes -4096 bytes, which no reading falls below.
    FsSettings s;
    s.interval = 1;
    s.fs_notify[0] = n_lo * 4096;
    s.fs_notify[1] = n_hi * 4096;
    s.fs_suspend[0] = s_lo * 4096;
    s.fs_suspend[1] = s_hi * 4096;
    s.fs_terminate[0] = t_lo * 4096;
    s.fs_terminate[1] = t_hi * 4096;
    return s;
  }
  Recorder r;
};

// /log and /spool share id 1 and /exec has id 2, which gives two monitors of each kind. The
// suspend flags of the shared one are 1 | 4.
TEST_F(FsMonitorTest, DirectoriesOnOneFileSystemShareOneMonitorOfEachKind) {
  FakeFs a, b;
  b.id = 2;
  g_fs = {{"/log", &a}, {"/spool", &a}, {"/exec", &b}};
  FsSettings s = blocks(-1, -1, 100, 200, -1, -1);
  s.log = "/log";
  s.spool = "/spool";
  s.execute = "/exec";
  auto set = buildFsMonitors(s, &r);
  ASSERT_EQ(4u, set.size());  // size a, size b, inode a, inode b
  EXPECT_EQ(FileSystemMonitor::SIZE, set[0]->kind());
  EXPECT_EQ(std::vector<std::string>({"/log", "/spool"}), set[0]->directories());
  EXPECT_EQ(FileSystemMonitor::INODE, set[2]->kind());
  EXPECT_EQ(std::vector<std::string>({"/log", "/spool"}), set[2]->directories());
  EXPECT_EQ(3u, set[0]->threshholds().size());
  EXPECT_EQ(FS_LOGS | FS_SCHEDD, set[0]->suspendThreshhold()->flags());
  EXPECT_EQ(FS_STARTD, set[1]->suspendThreshhold()->flags());
  // Below the suspend bound: the schedd is drained and the log stopped,
  // above the upper bound both come back.
  a.bfree = 50;
  pass(set);
  // The drain comes first because it is sent while the text is being put together; the log is
  // stopped last, after the mail.
  EXPECT_EQ(std::vector<std::string>({"drain 1", "mail Morvane suspended", "logs 0"}), r.calls);
  EXPECT_NE(std::string::npos, r.texts[0].find("Directory(ies) =/log, /spool"));
  EXPECT_NE(std::string::npos, r.texts[0].find("\nSchedd is being drained"));
  r.calls.clear();
  a.bfree = 150;  // between the bounds: nothing
  pass(set);
  EXPECT_TRUE(r.calls.empty());
  a.bfree = 250;
  pass(set);
  EXPECT_EQ(std::vector<std::string>({"resume 1", "mail Morvane resumed", "logs 1"}), r.calls);
}

// In the second case 40 follows 150 without another mail: after the fall at 50 the direction is
// up, and only a reading above 200 turns it back. In the last case 900 brings no recovery mail
// because nothing had fallen.
TEST_F(FsMonitorTest, EachCrossingActsOnce) {
  struct Case {
    const char* what;
    std::vector<int64_t> readings;  // free blocks, one a pass
    std::vector<std::string> mails;
  } cases[] = {
      {"already below at the first check", {50}, {"mail File System Size Low"}},
      {"a dip and a return between the bounds", {500, 50, 150, 40, 150}, {"mail File System Size Low"}},
      {"down and up again",
       {500, 50, 250, 50},
       {"mail File System Size Low", "mail Filesystem Space recovered", "mail File System Size Low"}},
      {"up above the upper bound without a fall", {500, 900}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFs a;
    g_fs = {{"/log", &a}};
    FsSettings s = blocks(100, 200, -1, -1, -1, -1);
    s.log = "/log";
    Recorder rec;
    // A fresh set for each case, since direction and previous value are kept in the thresholds.
    auto set = buildFsMonitors(s, &rec);
    for (int64_t v : c.readings) {
      a.bfree = v;
      pass(set);
    }
    EXPECT_EQ(c.mails, rec.calls);
  }
}

// 50 blocks is under the lower bounds 100, 200 and 300 alike. Only the size monitor is checked, so
// the list shows one monitor's order.
TEST_F(FsMonitorTest, AFallPastEveryBoundActsTerminateSuspendNotifyInOnePass) {
  FakeFs a;
  g_fs = {{"/log", &a}};
  FsSettings s = blocks(300, 400, 200, 250, 100, 120);
  s.log = "/log";
  auto set = buildFsMonitors(s, &r);
  a.bfree = 50;
  set[0]->check();
  // The first "logs 1" switches the log on for the termination message; the second restores the
  // earlier state, which was also 1.
  EXPECT_EQ(std::vector<std::string>({"logs 1", "logs 1", "mail Morvane terminated", "shutdown",
                                      "mail Morvane suspended", "logs 0", "mail File System Size Low"}),
            r.calls);
  // The terminate pair's upper bound does nothing.
  r.calls.clear();
  // 130 is above the terminate bound of 120 but below the suspend bound of 250 and the notify
  // bound of 400, so those two stay low.
  a.bfree = 130;
  set[0]->check();
  EXPECT_TRUE(r.calls.empty());
}

TEST_F(FsMonitorTest, ReadingsAboveTwoGibibytesKeepTheirWidth) {
  FakeFs a;
  g_fs = {{"/log", &a}};
  FsSettings s;
  s.interval = 1;
  s.fs_notify[0] = int64_t(3) << 30;  // 3 GiB
  s.fs_notify[1] = int64_t(4) << 30;
  s.log = "/log";
  auto set = buildFsMonitors(s, &r);
  // Cut to 32 bits, 5 GiB would read as 1 GiB, fall below the 3 GiB bound and send a mail in this
  // pass.
  a.bfree = (int64_t(5) << 30) / 4096;  // 5 GiB: above
  pass(set);
  EXPECT_TRUE(r.calls.empty());
  // 5 << 29 is 2684354560 bytes, or 655360 blocks of 4096; it is above the largest signed 32-bit
  // value, 2147483647.
  a.bfree = (int64_t(5) << 29) / 4096;  // 2.5 GiB
  pass(set);
  EXPECT_EQ(std::vector<std::string>({"mail File System Size Low"}), r.calls);
  EXPECT_NE(std::string::npos, r.texts[0].find("it is currently at 2684354560 B"));
}

// /log gets no inode monitor because of its type, and /spool gets neither kind because its statfs
// fails.
TEST_F(FsMonitorTest, UnreadableAndReiserFileSystems) {
  FakeFs reiser, gone;
  reiser.type = 0x52654973;
  gone.fail = true;
  g_fs = {{"/log", &reiser}, {"/spool", &gone}};
  FsSettings s = blocks(100, 200, -1, -1, -1, -1);
  s.inode_notify[0] = 10;
  s.inode_notify[1] = 20;
  s.log = "/log";
  s.spool = "/spool";
  auto set = buildFsMonitors(s, &r);
  // Only the size monitor of the Reiser file system.
  ASSERT_EQ(1u, set.size());
  EXPECT_EQ(FileSystemMonitor::SIZE, set[0]->kind());
  reiser.bfree = 500;
  pass(set);
  // A check that cannot read the file system moves nothing.
  reiser.fail = true;
  // The low figure is set while the file system cannot be read, so the failing check must not take
  // it in.
  reiser.bfree = 50;
  pass(set);
  EXPECT_TRUE(r.calls.empty());
  reiser.fail = false;
  // The previous value is still 500 from the first pass, so 50 now counts as a fall and is
  // reported.
  pass(set);
  EXPECT_EQ(std::vector<std::string>({"mail File System Size Low"}), r.calls);
}

TEST_F(FsMonitorTest, SkippedDirectoriesAndHistoryDirectories) {
  FsSettings s;
  s.interval = 1;
  FakeFs a;
  g_fs = {{"/log", &a}};
  s.log = "/log";
  // One size and one inode monitor for /log; the other five paths are empty and skipped.
  EXPECT_EQ(2u, buildFsMonitors(s, &r).size());
  struct {
    const char* file;
    const char* dir;
  } h[] = {{"/var/spool/history", "/var/spool/"}, {"history", "."}, {"/history", "/"}};
  for (const auto& c : h) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(c.dir, historyDirectory(c.file));
  }
}

// The old set drains the startd at 50 blocks, and then a new set takes over at the reading of each
// case. The expected calls show who resumes it: the new set once a reading passes 200, or the
// hand-over itself.
TEST_F(FsMonitorTest, ASuspensionIsResumedAcrossAReconfiguration) {
  struct Case {
    const char* what;
    int64_t before_reconfig;  // reading when the new set takes over
    bool still_watched;       // the new set watches the file system
    std::vector<std::string> first_pass, later;
  } cases[] = {
      {"still low: drained again, resumed later", 50, true,
       {"drain 2", "mail Morvane suspended"}, {"resume 2", "mail Morvane resumed"}},
      {"between the bounds: the resume waits for the upper bound", 150, true, {}, {"resume 2", "mail Morvane resumed"}},
      {"no longer watched: resumed at the hand-over", 50, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFs a;
    g_fs = {{"/exec", &a}, {"/log", &a}};
    FakeFs other;
    other.id = 9;
    g_fs["/otherlog"] = &other;
    // No log path is set, so the first set watches the file system through /exec alone, and its
    // suspend flag is FS_STARTD.
    FsSettings s = blocks(-1, -1, 100, 200, -1, -1);
    s.execute = "/exec";
    Recorder rec;
    auto old = buildFsMonitors(s, &rec);
    a.bfree = 50;
    pass(old);
    ASSERT_EQ(std::vector<std::string>({"drain 2", "mail Morvane suspended"}), rec.calls);
    rec.calls.clear();
    a.bfree = c.before_reconfig;
    FsSettings n = s;
    if (!c.still_watched) {
      n.execute.clear();
      n.log = "/otherlog";
    }
    auto now = buildFsMonitors(n, &rec);
    handOverSuspensions(old, now, &rec);
    // Freed before the new set is checked, to show that the flags were copied and the resume does
    // not need the old monitors.
    old.clear();  // the old set is freed
    if (!c.still_watched) {
      EXPECT_EQ(std::vector<std::string>({"resume 2", "mail Morvane resumed"}), rec.calls);
      continue;
    }
    EXPECT_TRUE(rec.calls.empty());
    // At 50 the new threshold sees a fall of its own and drains again; at 150 it only turns its
    // direction up and waits.
    pass(now);
    EXPECT_EQ(c.first_pass, rec.calls);
    rec.calls.clear();
    // In the first case own and inherited flags are both 8, and joining them with | gives 8, so
    // the startd gets one resume command and not two.
    a.bfree = 250;
    pass(now);
    EXPECT_EQ(c.later, rec.calls);
    // One resume for the one suspension.
    rec.calls.clear();
    a.bfree = 300;
    pass(now);
    EXPECT_TRUE(rec.calls.empty());
  }
}

}  // namespace
