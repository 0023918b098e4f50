// The accounting merge command, run as a program against stand-in schedds
// on loopback addresses.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/mvrdbapi/db_test_support.h"
#include "testing/admin/standin_master.h"
#include "testing/run_program.h"
#include "testing/standins/resmgr_harness.h"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class MvrAcctMrgTest : public ::testing::Test {
 protected:
  // The order matters: configure() needs both dir_ and the port of a_, so it comes last.
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be a writable array.
    char tmpl[] = "/tmp/morv_acctmrg_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    ASSERT_EQ(0, mkdir((dir_ + "/global").c_str(), 0755));
    // Both masters listen on the one port of the configuration.
    auto masters = StandInMaster::onOnePort({"127.0.0.2", "127.0.0.3"});
    ASSERT_EQ(2u, masters.size());
    a_ = std::move(masters[0]);
    b_ = std::move(masters[1]);
    configure("GLOBAL_HISTORY = " + dir_ + "/global\n");
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
  }
  // Both files are written from scratch on each call, so a test can call this again to replace the
  // settings from SetUp. The default administrator is the user running the test, which lets the
  // command past its administrator check.
  void configure(const std::string& extra, const std::string& admin = ResmgrHarness::userName()) {
    std::ofstream(dir_ + "/Morv.cfg") << "MorvConfig = " << dir_ << "/cfg\n";
    std::ofstream(dir_ + "/cfg") << "MORV_ADMIN = " << admin << "\n"
                                 << "SCHEDD_STREAM_PORT = " << a_->port() << "\n"
                                 << extra << "nodeA: type = machine\n  address = 127.0.0.2\n"
                                 << "nodeB: type = machine\n  address = 127.0.0.3\n"
                                 << "nodeC: type = machine\n  address = 127.0.0.4\n";
  }
  ProgramResult run(const std::vector<std::string>& args) {
    return runProgram(MVRACCTMRG_BINARY, args, {{"MORV_MASTER_CONFIG", dir_ + "/Morv.cfg"}}, 60000);
  }
  // The files of the merged folder.
  std::vector<std::string> merged() {
    // A folder that cannot be opened gives an empty list, and names starting with a dot are left
    // out, "." and ".." among them.
    std::vector<std::string> names;
    DIR* d = opendir((dir_ + "/global").c_str());
    for (dirent* e; d != nullptr && (e = readdir(d)) != nullptr;)
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    if (d != nullptr) closedir(d);
    return names;
  }

  std::string dir_;
  std::unique_ptr<StandInMaster> a_, b_;
};

TEST_F(MvrAcctMrgTest, HistoriesAreMergedAndEachHostReported) {
  // Each record is 12 characters and a newline, so two of them make the 26 bytes reported below.
  a_->history(1, "job 1 record\njob 2 record\n");
  b_->history(-4, "");
  // One host delivers, one has no history and one cannot be reached, yet the exit status is still
  // 0.
  ProgramResult r = run({"-h", "nodeA", "nodeB", "nodeC"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(contains(r.output, "mvracctmrg: History transferred successfully from nodeA (26 bytes)")) << r.output;
  EXPECT_TRUE(contains(r.output, "mvracctmrg: No history file is available on host nodeB.")) << r.output;
  EXPECT_TRUE(contains(r.output, "2512-021 Cannot connect to Morv_schedd on host nodeC.")) << r.output;
  std::vector<std::string> files = merged();
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(0u, files[0].find("globalhist."));
  // The prefix has 11 characters and the suffix 12, so the name is 23 long.
  EXPECT_EQ(std::string("globalhist.").size() + 12, files[0].size());
  EXPECT_EQ("job 1 record\njob 2 record\n", dbtest::readFile(dir_ + "/global/" + files[0]));
  ASSERT_EQ(1u, a_->arrivals().size());
  EXPECT_EQ(49, a_->arrivals()[0].number);
  EXPECT_EQ(0, a_->arrivals()[0].reservation);
}

TEST_F(MvrAcctMrgTest, ReservationHistoryAndOtherDirectory) {
  a_->history(1, "r1\n");
  std::string other = dir_ + "/other";
  ASSERT_EQ(0, mkdir(other.c_str(), 0755));
  // The host is given by its address but reported as nodeA, the name of the machine stanza with
  // that address.
  ProgramResult r = run({"-R", "-d", other, "-h", "127.0.0.2"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(contains(r.output, "from nodeA (3 bytes)")) << r.output;
  ASSERT_EQ(1u, a_->arrivals().size());
  EXPECT_EQ(1, a_->arrivals()[0].reservation);
  // -d takes the place of GLOBAL_HISTORY, so nothing may land in the configured folder.
  EXPECT_TRUE(merged().empty());
  std::string cmd = "ls " + other + " | grep -q '^reservation_globalhist\\.'";
  EXPECT_EQ(0, system(cmd.c_str()));
}

TEST_F(MvrAcctMrgTest, CodesOfTheSchedd) {
  struct Case {
    int code;
    const char* says;
  } cases[] = {
      {-3, "History file has a length of 0 on host nodeA."},
      {-6, "2512-193"},
      {7, "2512-021"},
  };
  // An error code from the schedd only changes the message, not the exit status. Code 7 gives the
  // same message number as a host that cannot be reached.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    a_->history(c.code, "");
    ProgramResult r = run({"-h", "nodeA"});
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(contains(r.output, c.says)) << r.output;
  }
}

TEST_F(MvrAcctMrgTest, OptionsAndChecksComeBeforeAnyHost) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"-h", "nodeA", "-R", "nodeB"}, 1, "Usage: mvracctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n"},
      {{"-R", "-?"}, 0, "Usage: mvracctmrg"},
      {{"-x"}, 1, "Usage: mvracctmrg"},
      {{"-H"}, 0, " -R  Collect reservation history rather than job history."},
  };
  // In the first case nodeB stands after -R and not in the -h list, and the command must refuse
  // it. In the second, -? wins over the option before it and ends with 0.
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    ProgramResult r = run(c.args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_TRUE(contains(r.output, c.says)) << r.output;
  }
  configure("GLOBAL_HISTORY =\n");
  ProgramResult r = run({"-h", "nodeA"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(contains(r.output, "2512-152")) << r.output;
  configure("GLOBAL_HISTORY = " + dir_ + "/global\n", "someone_else");
  r = run({"-h", "nodeA"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(contains(r.output, "2512-025")) << r.output;
  // Covers the whole test: neither the usage errors nor the two configuration errors may have
  // reached nodeA.
  EXPECT_TRUE(a_->arrivals().empty());
}

}  // namespace
