/*
 * Drives the RAS log end to end against real files in the test temp directory, then the formatting
 * of a single record without a module. Module tests send a record through raise(), wait with
 * flush() or finalize() because a writer thread does the file work, and then read the log back.
 * readAll(), lines() and fields() cut that text into records and fields, so expectations address a
 * field by its position in the line. Reading before one of those waits would race with the writer.
 */
#include "lib/util/ras.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A file that cannot be opened reads as empty text, so a missing log shows up as a failed count in
// the caller.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The newline that ends the last record adds no empty element: "a\nb\n" gives two lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// Keeps empty fields, including one after the last bar: "x||" gives "x", "" and "". A record with
// unset tags therefore still counts 16 fields from its 15 bars.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t bar = line.find('|', start);
    out.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) return out;
    start = bar + 1;
  }
}

class RASTest : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes that run at the same time out of each other's
    // logs.
    path_ = testing::TempDir() + "ras_test." + std::to_string(getpid()) + "." +
            testing::UnitTest::GetInstance()->current_test_info()->name() + ".RM.RAS";
    // A leftover log would add its lines to the counts of the tests that open with mode "a".
    unlink(path_.c_str());
    unlink((path_ + ".old").c_str());
  }
  void TearDown() override {
    unlink(path_.c_str());
    unlink((path_ + ".old").c_str());
  }

  // The pattern every raiser follows.
  static int raise(RASModule* m, const char* id, const char* subject, const char* node) {
    RASMsg* msg = new RASMsg(RAS_INFO, "", "", "", "");
    msg->setMsgType(RAS_ERROR);
    msg->setEventId(id);
    std::string text = std::string("The startd on machine ") + node + " is down.\n";
    msg->setMsg(text.c_str());
    msg->setSubject(subject);
    msg->setNode(node);
    msg->setReporter("%s:%s", "rmhost", "Morv_resource_mgr");
    int rc = m->printOSKEMsg(msg);
    // The record can go at once, since printOSKEMsg() queues a copy of its line.
    delete msg;
    return rc;
  }

  std::string path_;
};

TEST_F(RASTest, RecordIsWrittenToItsFile) {
  RASModule m(path_.c_str(), 10, 1000, "/usr/bin/mvrasmrg", "python", "w");
  ASSERT_TRUE(m.isEnvEnabled());
  EXPECT_GT(raise(&m, "MV001001", "Morv_startd", "node1"), 0);
  m.flush();
  std::vector<std::string> got = lines(readAll(path_));
  ASSERT_EQ(1u, got.size());
  std::vector<std::string> f = fields(got[0]);
  ASSERT_EQ(16u, f.size()) << got[0];
  EXPECT_EQ("MV001001", f[0]);
  EXPECT_EQ("ERROR", f[1]);
  EXPECT_EQ("node1", f[4]);
  EXPECT_EQ("Morv_startd", f[5]);
  EXPECT_EQ("rmhost:Morv_resource_mgr", f[6]);
  EXPECT_EQ("The startd on machine node1 is down. ", f[11]);  // the newline became a blank
  EXPECT_EQ(1, m.logCount());
}

TEST_F(RASTest, EnvironmentNotReadyQueuesNothing) {
  // The directory does not exist, so the log cannot be opened; flush() below must still return.
  RASModule m("/nonexistent/dir/RM.RAS", 10, 1000, "/usr/bin/mvrasmrg", "python", "w");
  EXPECT_FALSE(m.isEnvEnabled());
  EXPECT_FALSE(m.getEnable());
  EXPECT_EQ(-1, raise(&m, "MV001000", "Morv_schedd", "node2"));
  m.flush();
  EXPECT_EQ(0, m.logCount());
}

TEST_F(RASTest, RecordIsWrittenWhileOutputIsOffAndTheSwitchStaysOff) {
  RASModule m(path_.c_str(), 10, 1000, "/usr/bin/mvrasmrg", "python", "w");
  m.setEnable(false);
  EXPECT_FALSE(m.getEnable());
  int rc = raise(&m, "MV001003", "Morv_region_mgr", "node3");
  EXPECT_FALSE(m.getEnable());
  m.flush();
  std::string text = readAll(path_);
  // The returned length includes the newline, so with one record in a fresh log it equals the file
  // size.
  EXPECT_EQ(static_cast<int>(text.size()), rc);
  EXPECT_NE(std::string::npos, text.find("MV001003|ERROR|"));
}

TEST_F(RASTest, FinalizeWritesWhatIsQueuedThenRefuses) {
  RASModule m(path_.c_str(), 10, 1000, "/usr/bin/mvrasmrg", "python", "a");
  for (int i = 0; i < 50; ++i) EXPECT_GT(raise(&m, "MV001001", "Morv_startd", "n"), 0);
  // No flush() first: finalize() itself has to drain the 50 lines.
  m.finalize();
  EXPECT_EQ(50u, lines(readAll(path_)).size());
  EXPECT_FALSE(m.isEnvEnabled());
  EXPECT_EQ(-1, raise(&m, "MV001001", "Morv_startd", "n"));
  m.finalize();  // a second call does nothing
}

TEST_F(RASTest, FullLogMovesToSavedCopy) {
  // With a limit of 2, a3 moves a1 and a2 to the saved copy, and a5 moves a3 and a4 over them, so
  // the first two records are gone.
  RASModule m(path_.c_str(), 10, 2, "/usr/bin/mvrasmrg", "python", "w");
  const char* nodes[] = {"a1", "a2", "a3", "a4", "a5"};
  for (const char* n : nodes) {
    ASSERT_GT(raise(&m, "MV001001", "Morv_startd", n), 0);
    m.flush();
  }
  std::vector<std::string> current = lines(readAll(path_));
  std::vector<std::string> saved = lines(readAll(path_ + ".old"));
  ASSERT_EQ(1u, current.size());
  ASSERT_EQ(2u, saved.size());
  EXPECT_EQ("a5", fields(current[0])[4]);
  EXPECT_EQ("a3", fields(saved[0])[4]);
  EXPECT_EQ("a4", fields(saved[1])[4]);
}

TEST_F(RASTest, RecordsFromManyThreadsAllArrive) {
  // Limit 0 keeps all 400 lines in one file, and a queue size of 10 admits 10000 waiting lines, so
  // none is dropped.
  RASModule m(path_.c_str(), 10, 0, "/usr/bin/mvrasmrg", "python", "w");
  const int kThreads = 4, kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m] {
      for (int i = 0; i < kEach; ++i) raise(&m, "MV001001", "Morv_startd", "n");
    });
  }
  for (auto& th : threads) th.join();
  // Joining comes first because flush() covers only lines queued before it is called.
  m.flush();
  std::vector<std::string> got = lines(readAll(path_));
  EXPECT_EQ(static_cast<size_t>(kThreads * kEach), got.size());
  for (const std::string& l : got) ASSERT_EQ(16u, fields(l).size()) << l;
}

TEST_F(RASTest, DefaultModuleIsReplacedAndTheOldOneFinalised) {
  RASModule* first = new RASModule(path_.c_str(), 10, 1000, "/usr/bin/mvrasmrg", "python", "w");
  first->setDefRASModule();
  EXPECT_EQ(first, RASModule::getDefRASModule());
  EXPECT_GT(raise(first, "MV001001", "Morv_startd", "old"), 0);
  // Mode "a" matters here: both modules share the path, and "w" would truncate what the first one
  // wrote.
  RASModule* second = new RASModule(path_.c_str(), 10, 1000, "/usr/bin/mvrasmrg", "python", "a");
  RASModule::setDefRASModule(second);
  EXPECT_EQ(second, RASModule::getDefRASModule());
  EXPECT_FALSE(first->isEnvEnabled());  // its record was written before it closed
  EXPECT_EQ(-1, raise(first, "MV001001", "Morv_startd", "late"));
  EXPECT_GT(raise(second, "MV001001", "Morv_startd", "new"), 0);
  second->flush();
  std::string text = readAll(path_);
  EXPECT_NE(std::string::npos, text.find("|old|"));
  EXPECT_NE(std::string::npos, text.find("|new|"));
  EXPECT_EQ(std::string::npos, text.find("|late|"));
  // The first module is not deleted here, because the process keeps a replaced default.
  delete second;  // leaves no default behind
  EXPECT_EQ(nullptr, RASModule::getDefRASModule());
}

TEST(RASMsgTest, SecondReporterReplacesTheFirst) {
  RASMsg msg(RAS_INFO, "subj", "node", "first", "text");
  msg.setReporter("%s:%s", "hostA", "Morv_master");
  msg.setReporter("%2$s-%1$s", "x", "y");
  EXPECT_STREQ("y-x", msg.msg().reporter);
}

TEST(RASMsgTest, FieldsCannotBreakTheLine) {
  // The node holds a carriage return and a newline before "ode"; each becomes its own blank, hence
  // two in the expected "n  ode".
  RASMsg msg(RAS_WARN, "a|b", "n\r\node", "rep", "two\nlines");
  msg.setDetail("d1");
  msg.appendDetail("|d2");
  msg.setFuncInfo("fn", 42);
  msg.setTid(7);
  std::string line = msg.toString().c_str();
  ASSERT_EQ('\n', line.back());
  line.pop_back();
  EXPECT_EQ(std::string::npos, line.find('\n'));
  std::vector<std::string> f = fields(line);
  ASSERT_EQ(16u, f.size());
  EXPECT_EQ("WARN", f[1]);
  EXPECT_EQ("n  ode", f[4]);
  EXPECT_EQ("a b", f[5]);
  EXPECT_EQ("7", f[8]);
  EXPECT_EQ("fn", f[9]);
  EXPECT_EQ("42", f[10]);
  EXPECT_EQ("two lines", f[11]);
  EXPECT_EQ("d1 d2", f[12]);
  msg.clear();
  EXPECT_STREQ("", msg.getSubject());
}

}  // namespace
