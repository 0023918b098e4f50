// The spool move command, run as a program against a stand-in schedd.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testing/admin/standin_master.h"
#include "testing/run_program.h"
#include "testing/standins/resmgr_harness.h"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class MvrMoveSpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/morv_movespool_test.XXXXXX";
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array.
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    spool_ = dir_ + "/spool";
    ASSERT_EQ(0, mkdir(spool_.c_str(), 0755));
    schedd_.reset(new StandInMaster("127.0.0.3"));
    ASSERT_TRUE(schedd_->ok());
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before a command reads it.
    std::ofstream(dir_ + "/Morv.cfg") << "MorvConfig = " << dir_ << "/cfg\n";
    std::ofstream(dir_ + "/cfg") << "MORV_ADMIN = " << ResmgrHarness::userName() << "\n"
                                 << "SCHEDD_STREAM_PORT = " << schedd_->port() << "\n"
                                 << "RESOURCE_MGR_LIST = nodeA\n"
                                 << "nodeA: type = machine\n  address = 127.0.0.2\n"
                                 << "nodeB: type = machine\n  address = 127.0.0.3\n";
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
  }
  ProgramResult run(const std::vector<std::string>& args) { return runProgram(MVRMOVESPOOL_BINARY, args, env(), 60000); }
  // Runs the command with 'args' in the folder 'cwd' (a child that changes
  // folder first; "rm" also removes the folder before the command starts).
  ProgramResult runIn(const std::string& cwd, const std::string& args, bool remove = false) {
    // The shell takes the two arguments after the script as $0 (the folder) and $1 (the program).
    // 'args' is pasted in unquoted so that the shell splits it into words, and exec makes the exit
    // status that of the command itself.
    std::string script = std::string("cd \"$0\" && ") + (remove ? "rmdir \"$0\" && " : "") + "exec \"$1\" " + args;
    return runProgram("/bin/sh", {"-c", script, cwd, MVRMOVESPOOL_BINARY}, env(), 60000);
  }
  ProgramEnv env() { return {{"MORV_MASTER_CONFIG", dir_ + "/Morv.cfg"}}; }
  void job(const std::string& id, const std::string& record) { std::ofstream(spool_ + "/" + id + ".job") << record; }
  bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

  std::string dir_, spool_;
  std::unique_ptr<StandInMaster> schedd_;
};

// One refused job out of three makes the status 1 but does not stop the others: nodeA.3, after the
// refused one, is still moved.
TEST_F(MvrMoveSpoolTest, EachJobIsMovedAndReported) {
  job("nodeA.1", "record one");
  job("nodeA.2", "record two");
  job("nodeA.3", "record three");
  std::ofstream(spool_ + "/notes.txt") << "not a job record";
  schedd_->refuseJob("nodeA.2");
  ProgramResult r = run({"-q", "-h", "nodeB", "-d", spool_});
  EXPECT_EQ(1, r.status) << r.output;
  EXPECT_TRUE(contains(r.output, "The job spool records in " + spool_ + " are being moved to nodeB.")) << r.output;
  EXPECT_TRUE(contains(r.output, "The records for job nodeA.1 were transferred to nodeB.")) << r.output;
  EXPECT_TRUE(contains(r.output, "The records for job nodeA.2 were not transferred.")) << r.output;
  EXPECT_TRUE(contains(r.output, "the schedd refused the job")) << r.output;
  // The refused job counts as an arrival too, while notes.txt, without the .job ending, is not
  // sent.
  ASSERT_EQ(3u, schedd_->arrivals().size());
  EXPECT_EQ(143, schedd_->arrivals()[0].number);
  EXPECT_EQ("nodeA.1", schedd_->arrivals()[0].job);
  EXPECT_EQ("record one", schedd_->arrivals()[0].record);
  EXPECT_FALSE(exists(spool_ + "/nodeA.1.job"));
  EXPECT_TRUE(exists(spool_ + "/nodeA.2.job"));  // refused: kept
  EXPECT_FALSE(exists(spool_ + "/nodeA.3.job"));
  EXPECT_TRUE(exists(spool_ + "/notes.txt"));

  // nodeA.2 is the one record left, so the arrivals go from 3 to 4.
  r = run({"-h", "nodeB", "-d", spool_});  // the refused job is offered again
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(4u, schedd_->arrivals().size());
  EXPECT_TRUE(exists(spool_ + "/nodeA.2.job"));
}

// Without -d the command takes its working folder as the spool. The first run stops at the missing
// -h before any move, so the record is still there for the second.
TEST_F(MvrMoveSpoolTest, EverythingMovedFromTheCurrentFolder) {
  job("nodeA.7", "r7");
  ProgramResult r = runIn(spool_, "");  // no -h
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(contains(r.output, "Usage: mvrmovespool { -? | -H | -v | [ -d directory ] -h hostname }")) << r.output;
  r = runIn(spool_, "-h nodeB");
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(contains(r.output, "The transfer is complete.")) << r.output;
  EXPECT_FALSE(exists(spool_ + "/nodeA.7.job"));
}

TEST_F(MvrMoveSpoolTest, OptionsAndErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"-d", "/var/spool"}, 1, "Usage: mvrmovespool"},
      {{"-?"}, 0, "Usage: mvrmovespool"},
      {{"-H"}, 0, "     Specifies a single hostname."},
      {{"-x"}, 1, "Usage: mvrmovespool"},
      {{"-h", "nodeZ", "-d", "/tmp"}, 1, "nodeZ is not a machine of the cluster"},
      {{"-h", "nodeB", "-d", "/no/such/folder"}, 1, "Cannot read the spool directory /no/such/folder"},
  };
  // The trace names the arguments of a failing case, as all cases share the same two checks.
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    ProgramResult r = run(c.args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_TRUE(contains(r.output, c.says)) << r.output;
  }
  // A working folder that no longer exists.
  std::string gone = dir_ + "/gone";
  ASSERT_EQ(0, mkdir(gone.c_str(), 0755));
  // The shell enters the folder and then removes it, so the command starts in a folder without a
  // name; with no -d it has to call getcwd, which fails.
  ProgramResult r = runIn(gone, "-h nodeB", true);
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(contains(r.output, "2512-090 The getcwd function failed with error")) << r.output;
}

}  // namespace
