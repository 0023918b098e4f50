/*
 * Tests that ranges are handed out once and survive restarts, using a real keys file in a
 * temporary directory. The fixture gives each test its own directory and manager, and restart()
 * puts a new manager on the same directory, so whatever it knows came from the file. Requests go
 * through askRange(), which takes the manager's lock and turns a null set into -1. Some tests
 * write the file's bytes themselves to imitate damage. Others fork, because fcntl locks do not
 * exclude a second user within the same process.
 */
#include "resmgr/job_key_sets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A file that cannot be opened reads as an empty string, so a comparison of contents alone does
// not prove that the file exists.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Rewrites the file in place. The bytes are flushed when 'out' is destroyed, so a restart() after
// this call sees them.
void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Gives 0 when the file cannot be examined.
ino_t inodeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Exposes the file writer so a test can lay down a file of many sets.
class TestManager : public JobKeySetManager {
 public:
  // Writes the sets in memory without reading the file first, so sets put there by addJobKeySet()
  // alone reach the disk. A failed open gives 0, the same as a failed write.
  int save() {
    if (openFile() != 0) return 0;
    int rc = doSaveJobKeySets(jobKeySets());
    closeFile();
    return rc;
  }
};

class JobKeySetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/jobkeysXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    // A static setting shared by every manager in the process. It has to be set before restart(),
    // which opens the file.
    SpoolRegistryFile::lock_retry_seconds = 0;
    restart();
  }
  void TearDown() override {
    delete mgr;
    std::string cmd = "rm -rf " + dir;
    ASSERT_EQ(0, system(cmd.c_str()));
  }

  // A resource manager starting over on the same spool directory.
  void restart() {
    // On the first call from SetUp() mgr is null, and deleting null does nothing.
    delete mgr;
    mgr = new TestManager;
    mgr->spoolDirectory(dir.c_str());
    mgr->lock().p();
    loaded = mgr->loadJobKeySets();
    mgr->lock().v();
  }

  // The range start handed to 'name', -1 when none.
  int askRange(const char* name, JobKeySetManager* m = nullptr) {
    if (m == nullptr) m = mgr;
    m->lock().p();
    JobKeySet* k = m->getJobKeySet(name);
    int start = k ? k->jobKeyRangeStart() : -1;
    m->lock().v();
    return start;
  }

  std::string keysPath() const { return dir + "/keys"; }

  std::string dir;
  TestManager* mgr = nullptr;
  int loaded = 0;
};

TEST_F(JobKeySetTest, MissingFileIsCreatedHoldingAnEmptyList) {
  delete mgr;
  // restart() deletes mgr again, so the pointer must be null by then.
  mgr = nullptr;
  ASSERT_EQ(0, unlink(keysPath().c_str()));
  // With no umask in force, the mode checked below is exactly the one the file was created with.
  mode_t old = umask(0);
  restart();
  umask(old);
  EXPECT_EQ(0, loaded);
  struct stat st;
  ASSERT_EQ(0, stat(keysPath().c_str(), &st));
  EXPECT_EQ(0660u, st.st_mode & 0777u);
  // One record: version 234, Locate 0, Owner 0, merge rule 1, end marker.
  const unsigned char expect[] = {0x80, 0, 0, 0x30, 0, 0, 0, 0xea, 0, 0, 0, 0, 0, 0, 0, 0,
                                  0,    0, 0, 1,    0, 0, 0, 0x37, 0, 0, 0, 0x15};
  std::string bytes = readAll(keysPath());
  // The text has 21 characters, 0x15, and XDR pads it to a multiple of four, hence 24. With the 28
  // bytes of 'expect' the file is 52 bytes long. The first word holds the record mark in its top
  // bit and the 48 bytes that follow it, 0x30.
  ASSERT_EQ(sizeof expect + 24, bytes.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(expect), sizeof expect), bytes.substr(0, sizeof expect));
  EXPECT_EQ(std::string(".end of context list.", 21), bytes.substr(sizeof expect, 21));
}

TEST_F(JobKeySetTest, SecondScheddGetsNextRangeAndRangesSurviveRestart) {
  EXPECT_EQ(0x10000, askRange("schedA"));
  EXPECT_EQ(0x20000, askRange("schedB"));
  // A save puts a new file in place by rename, which changes the inode, so an equal inode shows
  // that nothing was written.
  ino_t before = inodeOf(keysPath());
  EXPECT_EQ(0x10000, askRange("schedA"));  // from memory: the file is not rewritten
  EXPECT_EQ(before, inodeOf(keysPath()));
  restart();
  EXPECT_EQ(0, loaded);
  EXPECT_EQ(0x20000, askRange("schedB"));
  EXPECT_EQ(0x10000, askRange("schedA"));
  EXPECT_EQ(0x30000, askRange("schedC"));  // never one handed out before
}

TEST_F(JobKeySetTest, NamesAreComparedExactly) {
  EXPECT_EQ(0x10000, askRange("node1"));
  EXPECT_EQ(0x20000, askRange("NODE1"));
}

TEST_F(JobKeySetTest, LowestFreeStartIsTaken) {
  mgr->addJobKeySet(new JobKeySet("a", 0x10000));
  mgr->addJobKeySet(new JobKeySet("c", 0x30000));
  // The save is needed because a request for a new name replaces the sets in memory by those of
  // the file. Added in memory only, "a" and "c" would be gone before a range was chosen.
  ASSERT_EQ(1, mgr->save());
  restart();
  EXPECT_EQ(0x20000, askRange("b"));
}

TEST_F(JobKeySetTest, NoRangeWhenAllAreTaken) {
  // Counted by range number: stepping the start itself past the last range
  // would overflow an int.
  for (int i = 1; i <= JobKeySetManager::kLastRangeStart / JobKeySetManager::kRangeSize; ++i) {
    const int start = i * JobKeySetManager::kRangeSize;
    mgr->addJobKeySet(new JobKeySet(string("s") + string(start), start));
  }
  ASSERT_EQ(32767, mgr->jobKeySets().size());
  ASSERT_EQ(1, mgr->save());
  EXPECT_EQ(-1, askRange("one-more"));  // a new name reads the file before choosing
  // A known name is found in memory, so it still gets its range when no free one is left.
  EXPECT_EQ(0x7FFF0000, askRange((string("s") + string(0x7FFF0000)).c_str()));
}

TEST_F(JobKeySetTest, AlternateManagerOnTheSameSpoolIsNeverGivenTheSameRange) {
  TestManager other;
  other.spoolDirectory(dir.c_str());
  other.lock().p();
  // Loaded while the file holds no sets, so this manager can learn of schedA's range only by
  // reading the file again.
  ASSERT_EQ(0, other.loadJobKeySets());
  other.lock().v();
  EXPECT_EQ(0x10000, askRange("schedA"));
  EXPECT_EQ(0x20000, askRange("schedB", &other));  // reads the file before choosing
  EXPECT_EQ(0x10000, askRange("schedA", &other));
}

TEST_F(JobKeySetTest, ManagersInSeveralProcessesNeverShareARange) {
  const int kProcs = 4, kNames = 5;
  int out[2];
  ASSERT_EQ(0, pipe(out));
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The children compete for one file lock, so unlike the other tests they are given time to
      // retry.
      SpoolRegistryFile::lock_retry_seconds = 1;
      JobKeySetManager m;
      m.spoolDirectory(dir.c_str());
      for (int n = 0; n < kNames; ++n) {
        std::string name = "p" + std::to_string(p) + "-" + std::to_string(n);
        int start = askRange(name.c_str(), &m);
        // A write this small to a pipe is atomic, so numbers from different children never mix.
        if (write(out[1], &start, sizeof start) != sizeof start) _exit(1);
      }
      // _exit() leaves without running TearDown(), which would delete the directory the other
      // processes are using.
      _exit(0);
    }
    kids.push_back(pid);
  }
  // While the parent kept its own write end open, the read loop below would never see the end of
  // the pipe.
  close(out[1]);
  std::set<int> starts;
  int start = 0, got = 0;
  while (read(out[0], &start, sizeof start) == sizeof start) {
    ++got;
    EXPECT_GT(start, 0);
    starts.insert(start);
  }
  close(out[0]);
  for (pid_t k : kids) waitpid(k, nullptr, 0);
  EXPECT_EQ(kProcs * kNames, got);
  // Four processes with five names each make 20 answers, and a range given twice would leave fewer
  // than 20 in the set.
  EXPECT_EQ(static_cast<size_t>(kProcs * kNames), starts.size());
  restart();
  EXPECT_EQ(kProcs * kNames, mgr->jobKeySets().size());
}

TEST_F(JobKeySetTest, TrailingBytesAfterTheRecordAreIgnored) {
  askRange("schedA");
  // The explicit length of 18, four header bytes and 14 of text, is needed because the literal
  // contains zero bytes.
  writeAll(keysPath(), readAll(keysPath()) + std::string("\x80\x00\x00\x04garbage-behind", 18));
  restart();
  EXPECT_EQ(0, loaded);
  EXPECT_EQ(0x20000, askRange("schedB"));
}

TEST_F(JobKeySetTest, EmptyFileLoadsAsNoSets) {
  writeAll(keysPath(), "");
  restart();
  EXPECT_EQ(0, loaded);
  EXPECT_EQ(0, mgr->jobKeySets().size());
  EXPECT_EQ(0x10000, askRange("schedA"));
}

TEST_F(JobKeySetTest, DamagedFileIsReportedAndNeverReplaced) {
  askRange("schedA");
  askRange("schedB");
  std::string good = readAll(keysPath());
  // The third case changes only the four bytes at offset 28. The record length and the version
  // before them stay valid, so the damage shows up only while the list is being decoded.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"cut short", good.substr(0, good.size() - 10)},
      {"not a record", std::string("\x00\x00\x00\x08garbage!", 12)},
      {"wrong member kind", good.substr(0, 28) + std::string("\x00\x00\x00\xba", 4) + good.substr(32)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeAll(keysPath(), c.bytes);
    restart();
    EXPECT_EQ(-1, loaded);
    EXPECT_TRUE(mgr->fileDamaged());
    // schedC is in none of these files. schedA might have been read before the damage and would
    // then be answered from memory.
    EXPECT_EQ(-1, askRange("schedC"));
    EXPECT_EQ(c.bytes, readAll(keysPath()));
  }
  writeAll(keysPath(), good);
  restart();
  EXPECT_EQ(0, loaded);
  EXPECT_EQ(0x30000, askRange("schedC"));
}

TEST_F(JobKeySetTest, RangeThatCannotBeSavedIsNotHandedOut) {
  askRange("schedA");
  std::string tmp = keysPath() + ".tmp";
  ASSERT_EQ(0, mkdir(tmp.c_str(), 0700));  // the temporary file cannot be made
  std::string before = readAll(keysPath());
  EXPECT_EQ(-1, askRange("schedB"));
  EXPECT_EQ(before, readAll(keysPath()));
  // The count of one shows that the unsaved schedB was dropped from memory again.
  EXPECT_EQ(1, mgr->jobKeySets().size());
  ASSERT_EQ(0, rmdir(tmp.c_str()));
  EXPECT_EQ(0x20000, askRange("schedB"));
}

TEST_F(JobKeySetTest, FileLockedByAnotherProcessGivesUpAndKeepsMemory) {
  askRange("schedA");
  int ready[2], done[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(done));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The lock has to be held by another process, as a second fcntl lock from this one would
    // simply be granted.
    int fd = open(keysPath().c_str(), O_RDWR);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    char c = fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    if (read(done[0], &c, 1) < 0) _exit(1);
    _exit(0);
  }
  char c = 0;
  // Waits until the child reports its lock, otherwise the load below could run first and succeed.
  ASSERT_EQ(1, read(ready[0], &c, 1));
  ASSERT_EQ('y', c);
  mgr->lock().p();
  EXPECT_EQ(-1, mgr->loadJobKeySets());
  mgr->lock().v();
  EXPECT_EQ(1, mgr->jobKeySets().size());
  // A new name needs the locked file and fails, while schedA on the next line is answered from
  // memory.
  EXPECT_EQ(-1, askRange("schedB"));
  EXPECT_EQ(0x10000, askRange("schedA"));
  ASSERT_EQ(1, write(done[1], "x", 1));
  int status = 0;
  // The child's exit releases its lock, so the last request must wait for it.
  waitpid(child, &status, 0);
  EXPECT_EQ(0x20000, askRange("schedB"));
}

}  // namespace
