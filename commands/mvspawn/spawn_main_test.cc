// mvspawn against a stand-in startd: a task's start and relayed output, the
// stdio flag, the start failures shown to the user, the sshd port, and the
// cases that end before anything is sent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "testing/proxy/standin_startd.h"
#include "testing/run_program.h"

namespace {

class SpawnMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/morv-spawn-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    // mkdtemp creates the directory with mode 0700; this lets processes of other users reach the
    // links and files in it.
    chmod(dir.c_str(), 0755);
    // The binary under the three names it is installed as.
    for (const char* name : {"mvspawn", "mvspawn.stdio", "mvspawn.sshd"}) {
      // The program takes its mode from the name it is called by, so three links to one binary are
      // enough to reach the three modes.
      ASSERT_EQ(0, symlink(MVSPAWN_BINARY, (dir + "/" + name).c_str()));
    }
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

  // Opening the files truncates them, so a test may call this again to aim the next run at another
  // port. The streams are temporaries, closed at the end of each statement, so the files are
  // complete before a child starts.
  void configure(int startd_port) {
    std::ofstream(dir + "/Morv_config") << "COMM = " << dir << "\nLOG = " << dir << "\nSPOOL = " << dir
                                         << "\nSTARTD_STREAM_PORT = " << startd_port << "\nADMIN_FILE = Morv_admin\n";
    std::ofstream(dir + "/Morv_admin") << "node1: type = machine\n   address = 127.0.0.1\n";
    std::ofstream(dir + "/Morv.cfg") << "MorvDB = none\nMorvConfig = " << dir << "/Morv_config\n";
  }

  ProgramResult run(const char* name, const std::vector<std::string>& args, bool with_step = true) {
    ProgramEnv env = {{"MORV_MASTER_CONFIG", dir + "/Morv.cfg"}};
    // An empty optional asks for a child without MORV_STEP_ID, which is what the "not set" case
    // depends on.
    env.push_back({"MORV_STEP_ID", with_step ? std::optional<std::string>("node1.7.0") : std::nullopt});
    return runProgram((dir + "/" + name).c_str(), args, env, 30000);
  }

  std::string dir;
};

TEST_F(SpawnMainTest, TaskIsStartedAndItsOutputRelayed) {
  StandinStartd startd(1, "hello from the task\n", 0);
  configure(startd.port());
  ProgramResult r = run("mvspawn", {"node1", "-l", "bob", "-n", "/bin/prog", "a"});
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.output.find("hello from the task\n")) << r.output;
  ASSERT_EQ(1u, startd.requests().size());
  StandinStartd::Request q = startd.requests()[0];
  // Only the low 24 bits of the word are compared with the command number; the top byte is left
  // out of the check.
  EXPECT_EQ(167u, q.word & 0xFFFFFF);
  EXPECT_EQ(234, q.version);
  EXPECT_EQ("node1.7.0", q.step);
  // The options and their values are gone from the text, and a blank follows each remaining word,
  // the last one included.
  EXPECT_EQ("/bin/prog a ", q.text);
  EXPECT_EQ(0, q.stdio);

  r = run("mvspawn.stdio", {"node1", "date"});
  ASSERT_EQ(2u, startd.requests().size());
  EXPECT_EQ(1, startd.requests()[1].stdio);
}

TEST_F(SpawnMainTest, FailedStartsAreShownOnStandardOutput) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {-9, "mvspawn: 2512-945 The step running on node1 has already terminated.\n"},
      {-8, "mvspawn: 2512-944 The step to start was not found on node1.\n"},
      {-7, "mvspawn: 2512-943 All tasks have already started on node1.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    StandinStartd startd(c.code, "never relayed", 0);
    configure(startd.port());
    ProgramResult r = run("mvspawn", {"node1", "date"});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.output.find(c.text)) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("never relayed"));
  }
  configure(1);  // nothing listens there
  ProgramResult r = run("mvspawn", {"node1", "date"});
  EXPECT_NE(std::string::npos,
            r.output.find("2512-942 A communication error occurred while trying to connect to Morv_startd on node1."))
      << r.output;
}

TEST_F(SpawnMainTest, SshdModePrintsOnlyThePort) {
  StandinStartd startd(1, "", 2222);
  configure(startd.port());
  ProgramResult r = runProgram((dir + "/mvspawn.sshd").c_str(), {"node1", "ignored"},
                               {{"MORV_MASTER_CONFIG", dir + "/Morv.cfg"}, {"MORV_STEP_ID", "node1.7.0"}}, 30000);
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.output.find("2222")) << r.output;
  ASSERT_FALSE(startd.requests().empty());
  // This mode sends command 241, where a task start sends 167.
  EXPECT_EQ(241u, startd.requests()[0].word & 0xFFFFFF);
  EXPECT_EQ("node1.7.0", startd.requests()[0].step);
}

TEST_F(SpawnMainTest, CasesThatEndBeforeAnythingIsSent) {
  StandinStartd startd(1, "", 0);
  configure(startd.port());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool step;
    int status;
    const char* text;
  } cases[] = {
      {"mvspawn", {"node1", "skill"}, true, 0, ""},
      {"mvspawn", {"node1"}, true, 0, ""},  // a host and no command: an empty task start is asked
      {"mvspawn", {}, true, 1, "Not enough arguments specified.  Cannot continue!"},
      {"mvspawn", {"node1", "date"}, false, 255, "MORV_STEP_ID is not set! Cannot continue!"},
      {"mvspawn", {"node1", "-z", "date"}, true, 255, "Error processing arguments.  Cannot continue!"},
  };
  // For rows with an empty text, find("") gives 0 and never npos, so those rows check the status
  // alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ProgramResult r = run(c.name, c.args, c.step);
    EXPECT_EQ(c.status, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(c.text)) << r.output;
  }
  EXPECT_EQ(1u, startd.requests().size());  // only the host without a command reached the startd
  std::string wrong = dir + "/rsh";
  ASSERT_EQ(0, symlink(MVSPAWN_BINARY, wrong.c_str()));
  ProgramResult r = runProgram(wrong.c_str(), {"node1", "date"}, {}, 10000);
  EXPECT_EQ(255, r.status);
  EXPECT_NE(std::string::npos, r.output.find("Binary is named incorrectly")) << r.output;
}

}  // namespace
