#include "master/config_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/config/config_buffers.h"
#include "lib/sdo/mv_stream.h"
#include "platform/mvrdbapi/config_db.h"
#include "platform/mvrdbapi/db_config.h"
#include "platform/mvrdbapi/db_test_support.h"
#include "platform/mvrdbapi/tx_object.h"
#include "testing/eventually.h"

namespace {

// A check that blocks until the test lets it end.
struct GatedCheck {
  std::mutex lock;
  std::condition_variable cond;
  bool open = false;
  int started = 0;
  void run() {
    std::unique_lock<std::mutex> hold(lock);
    ++started;
    cond.notify_all();
    cond.wait(hold, [this] { return open; });
  }
  // The gate stays open afterwards, so later checks pass straight through; the last request of the
  // sharing test relies on that.
  void letThrough() {
    std::lock_guard<std::mutex> hold(lock);
    open = true;
    cond.notify_all();
  }
  bool waitStarted(int n) {
    std::unique_lock<std::mutex> hold(lock);
    return cond.wait_for(hold, std::chrono::seconds(10), [&] { return started >= n; });
  }
};

TEST(ConfigCheckTest, RequestsThatWaitTogetherShareOneCheck) {
  GatedCheck gate;
  ConfigCheck check([&] { gate.run(); });
  ASSERT_GE(check.start(), 0);
  std::atomic<int> answered{0};
  std::thread first([&] {
    check.awaitCheck();
    ++answered;
  });
  ASSERT_TRUE(gate.waitStarted(1));
  // A second request arrives while the check runs: the same check answers it.
  std::thread second([&] {
    check.awaitCheck();
    ++answered;
  });
  // A request is counted from its arrival until a check ends, so 2 proves that the second one has
  // joined while the first check still runs. With the gate opened sooner, the second could arrive
  // after the check and get one of its own.
  ASSERT_TRUE(eventually([&] { return check.waiting() == 2; }));
  EXPECT_EQ(0, answered.load());
  gate.letThrough();
  first.join();
  second.join();
  EXPECT_EQ(2, answered.load());
  EXPECT_EQ(1, check.checksRun());
  EXPECT_EQ(1, gate.started);
  // A later request is never answered by that check: it gets one of its own.
  check.awaitCheck();
  EXPECT_EQ(2, check.checksRun());
}

// start() is not called, so awaitCheck runs the check on the calling thread, and a plain int will
// do for the count.
TEST(ConfigCheckTest, WithoutItsThreadARequestChecksForItself) {
  int runs = 0;
  ConfigCheck check([&] { ++runs; });
  check.awaitCheck();
  check.awaitCheck();
  EXPECT_EQ(2, runs);
  EXPECT_EQ(2, check.checksRun());
}

// The statistics object as the wire doc gives it (doc/config-service.md).
TEST(MvConfigDBStatsTest, TravelsAsTheSixMarks) {
  MvConfigDBStats stats;
  stats.get_ref("test");
  // The two halves of each mark differ: i = 0 gives 0x1000000a0 and i = 5 gives 0x6000000a5.
  // Swapped halves or exchanged items would therefore show in the bytes.
  for (int i = 0; i < MvConfigDBStats::PARTS; ++i) stats.mod[i] = (int64_t(i + 1) << 32) | 0xA0 | i;
  datum written = {};
  {
    MvStream out(written, XDR_ENCODE);
    out.setRouteFlag(kConfigStatsWord);
    Element* e = &stats;
    ASSERT_TRUE(out.route(e));
    ASSERT_EQ(1, xdrbuf_flush(out));
  }
  std::vector<unsigned char> bytes(static_cast<unsigned char*>(written.dptr),
                                   static_cast<unsigned char*>(written.dptr) + written.dsize);
  free(written.dptr);
  // The length 104 is made up of 4 bytes of kind, six items of 16 bytes and the 4-byte end word;
  // with the mark itself the array has 108 bytes. An item is 4 bytes of number, 4 of type and 8 of
  // value, high byte first.
  const unsigned char fixture[] = {
      0x80, 0x00, 0x00, 0x68,                          // record mark: last fragment, 104 bytes
      0x00, 0x00, 0x00, 0xd4,                          // kind 212
      0x00, 0x02, 0x42, 0x21, 0x00, 0x00, 0x00, 0x1e,  // item 148001, a 64-bit integer
      0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xa0,
      0x00, 0x02, 0x42, 0x22, 0x00, 0x00, 0x00, 0x1e, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0xa1,
      0x00, 0x02, 0x42, 0x23, 0x00, 0x00, 0x00, 0x1e, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0xa2,
      0x00, 0x02, 0x42, 0x24, 0x00, 0x00, 0x00, 0x1e, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0xa3,
      0x00, 0x02, 0x42, 0x25, 0x00, 0x00, 0x00, 0x1e, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0xa4,
      0x00, 0x02, 0x42, 0x26, 0x00, 0x00, 0x00, 0x1e, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0xa5,
      0x00, 0x00, 0x00, 0x00,  // end of object
  };
  EXPECT_EQ(std::vector<unsigned char>(fixture, fixture + sizeof fixture), bytes);

  // Read back into an object of the class.
  MvConfigDBStats back;
  back.get_ref("test");
  // This datum only points into 'bytes', which must outlive the stream that reads from it.
  datum reading;
  reading.dptr = bytes.data();
  reading.dsize = static_cast<int>(bytes.size());
  MvStream in(reading, XDR_DECODE);
  Element* target = &back;
  ASSERT_TRUE(in.route(target));
  EXPECT_FALSE(back.differs(stats));
  back.mod[MvConfigDBStats::CLUSTER] += 1;
  EXPECT_TRUE(back.differs(stats));
}

TEST(MvConfigDBStatsTest, TellsAChangedMasterFile) {
  std::string path = testing::TempDir() + "config_service_test." + std::to_string(getpid()) + ".cfg";
  std::ofstream(path) << "MorvDB = db1\n";
  MvConfigDBStats stats;
  stats.master_file = MvConfigFileStat::of(path.c_str());
  EXPECT_EQ(0, stats.isMasterFileChanged());
  // The new text is also longer, 22 bytes against 13, so the two states differ in size even if
  // both writes get the same time stamp.
  std::ofstream(path) << "MorvDB = db2 and more\n";
  EXPECT_EQ(1, stats.isMasterFileChanged());
  unlink(path.c_str());
  EXPECT_EQ(1, stats.isMasterFileChanged());
}

// The marks of a configuration in a scratch database.
class DBTimesTest : public ::testing::TestWithParam<dbtest::Backend> {
 protected:
  void SetUp() override {
    MORV_OPEN_SCRATCH_DB(db_, GetParam());
    ASSERT_NE(0, DBConfig::initDBConnectionPool(db_.dsn(), 1, 2));
  }
  // TearDown runs before the members are destroyed, so the pool ends while the scratch database is
  // still there.
  void TearDown() override { DBConfig::terminateDBConnectionPool(); }

  // Adds or changes one value of a stanza.
  void setValue(const char* kind, const char* name, const char* keyword, const char* value) {
    DBConnection conn(db_.dsn(), nullptr, nullptr, nullptr);
    ASSERT_TRUE(db_ok(conn.connect()));
    TxObject tx(&conn);
    tx.setAutoCommit(false);
    int id = ConfigDB::ensureCluster(&tx, "mv_cluster");
    ASSERT_GE(id, 0);
    ConfigDBModel before, after;
    ASSERT_EQ(0, ConfigDB::read(&tx, id, &before));
    // 'after' starts as a full copy, so the two models handed to write differ only in this one
    // value, or in one new stanza that holds it.
    after = before;
    ConfigDBStanza* st = after.find(kind, name);
    if (st == nullptr) st = after.add(kind, name);
    st->set(keyword, value);
    ASSERT_EQ(0, ConfigDB::write(&tx, id, before, after));
    ASSERT_TRUE(db_ok(tx.commit()));
  }

  dbtest::ScratchDatabase db_;
};

TEST_P(DBTimesTest, OnlyTheMarkOfTheChangedPartMoves) {
  setValue("cluster", "mv_cluster", "LOG", "/tmp/log");
  setValue("class", "short", "maxjobs", "3");
  setValue("machine", "n1", "address", "127.0.0.2");
  MvConfigDBStats first;
  ASSERT_EQ(0, getDBTimes(&first));
  struct Case {
    const char* kind;
    const char* name;
    const char* keyword;
    const char* value;
    int part;
  } cases[] = {
      {"class", "short", "maxjobs", "4", MvConfigDBStats::CLASS_LIST},
      {"user", "alice", "maxjobs", "2", MvConfigDBStats::USER_LIST},
      {"machine", "n1", "address", "127.0.0.3", MvConfigDBStats::MACHINE_GROUP_LIST},
      {"cluster", "mv_cluster", "LOG", "/tmp/other", MvConfigDBStats::CLUSTER},
  };
  std::vector<int64_t> before(first.mod, first.mod + MvConfigDBStats::PARTS);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.name);
    setValue(c.kind, c.name, c.keyword, c.value);
    MvConfigDBStats now;
    ASSERT_EQ(0, getDBTimes(&now));
    for (int i = 0; i < MvConfigDBStats::PARTS; ++i) {
      if (i == c.part)
        EXPECT_NE(before[size_t(i)], now.mod[i]) << i;
      else
        EXPECT_EQ(before[size_t(i)], now.mod[i]) << i;
    }
    // The cases pile up in one database. Without moving the baseline along, the class mark changed
    // by the first case would fail the second.
    before.assign(now.mod, now.mod + MvConfigDBStats::PARTS);
  }
  // Nothing was written since the last case, so a second reading must give equal marks; otherwise
  // an unchanged database would look changed.
  MvConfigDBStats again;
  ASSERT_EQ(0, getDBTimes(&again));
  EXPECT_EQ(before, std::vector<int64_t>(again.mod, again.mod + MvConfigDBStats::PARTS));
}

INSTANTIATE_TEST_SUITE_P(Databases, DBTimesTest, ::testing::Values(dbtest::SQLITE, dbtest::POSTGRESQL),
                         dbtest::BackendName());

// The configurator's run: a program that fails, is missing, or hangs
// holding its output open is reported, and never waited for past the bound.
TEST(FetchRawConfigBuffersTest, ReportsAFailedMissingOrHangingConfigurator) {
  std::string dir = testing::TempDir() + "fetch_raw." + std::to_string(getpid());
  ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
  auto script = [&](const char* name, const char* body) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0700);
    return path;
  };
  // The missing program gets past the fork and fails at execv in the child, hence 127. The hanging
  // script uses exec so that sleep takes the shell's place: a sleep started as the shell's child
  // would outlive the SIGKILL, hold the pipe open and keep the read waiting for its full 60
  // seconds.
  struct Case {
    std::string program;
    const char* why;
  } cases[] = {
      {script("fails", "exit 3"), "ended with status 3"},
      {dir + "/missing", "ended with status 127"},
      {script("garbage", "echo not buffers"), "wrote no set of eight"},
      {script("hangs", "exec sleep 60"), "did not end within 1 seconds and was killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    std::vector<datum> out;
    string why;
    EXPECT_EQ(-1, fetchRawConfigBuffers(string(c.program.c_str()), &out, &why, 1));
    EXPECT_NE(std::string::npos, std::string(why.c_str()).find(c.why)) << why.c_str();
    EXPECT_TRUE(out.empty());
  }
  for (const char* name : {"fails", "garbage", "hangs"}) unlink((dir + "/" + name).c_str());
  rmdir(dir.c_str());
}

}  // namespace
