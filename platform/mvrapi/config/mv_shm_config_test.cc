#include "lib/config/mv_shm_config.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Each test runs in an IPC namespace of its own, so that segments it makes
// and scans it runs never meet the machine's.
class MvShmConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (unshare(CLONE_NEWIPC) != 0) GTEST_SKIP() << "no IPC namespace: " << strerror(errno);
  }

  static datum bytes(const std::string& s) {
    datum d;
    d.dptr = const_cast<char*>(s.data());
    d.dsize = int(s.size());
    return d;
  }
  // Loads 'text' as the source data and buffer 2 at 'key'.
  static int load(key_t key, const std::string& text, string* why) {
    MvShmConfig seg(key, SHM_WRITE);
    if (seg.lock() != 0 || seg.attachShm(why) != 0 || !seg.verifyShm()) return -1;
    seg.updateConfigSourceData(bytes("source:" + text));
    seg.writeBuffer(bytes(text), 2);
    if (seg.commit(why) != 0) return -1;
    return seg.setShmMode(SHM_MODE_COMPLETE);
  }
  // What the segment at 'key' holds: buffer 2's text, or "error: why".
  static std::string read(MvShmConfig& seg) {
    datum source;
    std::vector<std::pair<int, datum>> buffers;
    string why;
    if (seg.readContents(&source, &buffers, &why) != 0) return std::string("error: ") + why.c_str();
    std::string out;
    for (auto& b : buffers) {
      if (b.first == 2) out.assign(static_cast<char*>(b.second.dptr), size_t(b.second.dsize));
      free(b.second.dptr);
    }
    free(source.dptr);
    return out;
  }
  static std::string readAt(key_t key) {
    MvShmConfig seg(key, SHM_READ);
    string why;
    if (seg.attachShm(&why) != 0) return std::string("error: ") + why.c_str();
    return read(seg);
  }
  static int exists(key_t key) { return shmget(key, 0, 0) >= 0; }
};

TEST_F(MvShmConfigTest, LoadedContentsReadBackAndMarkComplete) {
  key_t key = generateShmKey(1);
  string why;
  {
    MvShmConfig seg(key, SHM_WRITE);
    ASSERT_EQ(0, seg.lock());
    ASSERT_EQ(0, seg.attachShm(&why)) << why.c_str();
    ASSERT_TRUE(seg.verifyShm());
    struct ipc_perm perm;
    ASSERT_EQ(0, seg.getShmPerm(&perm));
    EXPECT_EQ(SHM_MODE_INCOMPLETE, int(perm.mode & 0777));  // new
  }
  EXPECT_EQ("error: the segment was never completed", readAt(key));
  ASSERT_EQ(0, load(key, "first", &why)) << why.c_str();
  EXPECT_EQ("first", readAt(key));
  ASSERT_EQ(0, load(key, "second", &why)) << why.c_str();
  ASSERT_EQ(0, load(key, "third", &why)) << why.c_str();
  EXPECT_EQ("third", readAt(key));
  MvShmConfig seg(key, SHM_READ);
  ASSERT_EQ(0, seg.attachShm(&why));
  struct ipc_perm perm;
  ASSERT_EQ(0, seg.getShmPerm(&perm));
  EXPECT_EQ(SHM_MODE_COMPLETE, int(perm.mode & 0777));
}

TEST_F(MvShmConfigTest, ReadersSeeOldOrNewAcrossGrowthAndFailedLoads) {
  key_t key = generateShmKey(3);
  string why;
  ASSERT_EQ(0, load(key, "old", &why)) << why.c_str();
  MvShmConfig early(key, SHM_READ);
  ASSERT_EQ(0, early.attachShm(&why));

  // A load that gathers its contents and then fails before publishing.
  {
    MvShmConfig seg(key, SHM_WRITE);
    ASSERT_EQ(0, seg.lock());
    ASSERT_EQ(0, seg.attachShm(&why));
    seg.writeBuffer(bytes("never published"), 2);
  }
  EXPECT_EQ("old", readAt(key));

  // A load larger than the slot: the segment is replaced by a larger one.
  std::string big(3 * 1024 * 1024, 'x');
  size_t before = early.segmentSize();
  ASSERT_EQ(0, load(key, big, &why)) << why.c_str();
  EXPECT_EQ("old", read(early));  // still attached to the old segment
  MvShmConfig late(key, SHM_READ);
  ASSERT_EQ(0, late.attachShm(&why));
  EXPECT_GT(late.segmentSize(), before);
  EXPECT_EQ(big, read(late));
  EXPECT_TRUE(MvShmConfig::waitForReplacement(key, 1));  // no replacement left raised
}

TEST_F(MvShmConfigTest, DamagedOrForeignSegmentsAreRefused) {
  key_t key = generateShmKey(4);
  string why;
  ASSERT_EQ(0, load(key, "contents", &why));
  {
    // Flip a byte of the published contents.
    int id = shmget(key, 0, 0);
    char* p = static_cast<char*>(shmat(id, nullptr, 0));
    ASSERT_NE(reinterpret_cast<char*>(-1), p);
    p[4096 + 20] ^= 0x55;
    shmdt(p);
  }
  EXPECT_EQ("error: the segment's contents are damaged", readAt(key));

  // Another application's segment and semaphore set at a key.
  key_t foreign = 0x12345678;
  int id = shmget(foreign, 8192, IPC_CREAT | 0600);
  ASSERT_GE(id, 0);
  ASSERT_GE(semget(foreign, 1, IPC_CREAT | 0600), 0);
  MvShmConfig seg(foreign, SHM_WRITE);
  EXPECT_EQ(-1, seg.lock());  // a set of one semaphore is not ours
  ASSERT_EQ(0, seg.attachShm(&why));
  EXPECT_FALSE(seg.verifyShm());
}

TEST_F(MvShmConfigTest, RemovalScanSparesTheKeptForeignAndPrivateSegments) {
  string why;
  key_t kept = generateShmKey(1), a = generateShmKey(2), b = generateShmKey(3);
  ASSERT_EQ(0, load(kept, "kept", &why));
  ASSERT_EQ(0, load(a, "a", &why));
  {
    // A configuration segment without a semaphore set.
    MvShmConfig seg(b, SHM_WRITE);
    ASSERT_EQ(0, seg.attachShm(&why));
  }
  key_t foreign = 0x0badf00d;
  ASSERT_GE(shmget(foreign, 8192, IPC_CREAT | 0600), 0);
  int priv = shmget(IPC_PRIVATE, 8192, IPC_CREAT | 0600);
  ASSERT_GE(priv, 0);
  // One still attached: removed after the wait, all the same.
  MvShmConfig attached(a, SHM_READ);
  ASSERT_EQ(0, attached.attachShm(&why));

  int sems = -1, shms = -1;
  EXPECT_EQ(0, removeConfigSegments(kept, &sems, &shms, 0));
  EXPECT_EQ(2, shms);
  EXPECT_EQ(1, sems);
  EXPECT_TRUE(exists(kept));
  EXPECT_FALSE(exists(a));
  EXPECT_FALSE(exists(b));
  EXPECT_TRUE(exists(foreign));
  struct shmid_ds ds;
  EXPECT_EQ(0, shmctl(priv, IPC_STAT, &ds));
  EXPECT_EQ("kept", readAt(kept));

  // Key 0 spares no configuration segment.
  EXPECT_EQ(0, removeConfigSegments(0, &sems, &shms, 0));
  EXPECT_EQ(1, shms);
  EXPECT_EQ(1, sems);
  EXPECT_FALSE(exists(kept));
  EXPECT_TRUE(exists(foreign));
}

}  // namespace
