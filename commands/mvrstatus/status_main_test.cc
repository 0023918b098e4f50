// The command line of mvrstatus, run as a process: usage, help, version,
// option conflicts and the unreachable daemon. No resource manager runs;
// the configuration names one on a port where nothing listens.
#include "commands/mvrstatus/status_main.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/run_program.h"

namespace {

const std::string kUsage =
    "mvrstatus: Usage: mvrstatus [-?] [-H] [-v] [-W] [-d] [-R] [-M] [-l] [-a] [-e] [-f category_list] [-r "
    "category_list] [-h hostlist | hostlist] [-L {cluster | machine_group | machine}]\n";
const std::string kUnreachable =
    "mvrstatus: 2512-301 An error occurred while receiving data from the Morv_resource_mgr daemon on host rm1.\n";

using Result = ProgramResult;

// A listing as it must look, from the folder of golden texts.
std::string goldenText(const std::string& name) {
  std::ifstream in(std::string(MVRSTATUS_TESTDATA) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A port on loopback where nothing listens: bound by this process for
// its whole life and never listened on, so no other test can take it and
// a connection to it is refused.
int unusedPort() {
  static const int port = [] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return 0;
    return static_cast<int>(ntohs(a.sin_port));  // the socket stays bound
  }();
  return port;
}

class StatusCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mvrstatus_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    writeConfig("RESOURCE_MGR_LIST = rm1\n");
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!system(cmd.c_str());
  }
  void writeConfig(const std::string& resmgr_line) {
    std::ofstream(dir_ + "/Morv.cfg") << "MorvDB = none\nMorvConfig = " << dir_ << "/Morv_config\n";
    std::ofstream(dir_ + "/Morv_config") << "COMM = " << dir_ << "\n"
                                         << resmgr_line << "CENTRAL_MANAGER_LIST = rm1\n"
                                         << "RESOURCE_MGR_STREAM_PORT = " << unusedPort() << "\n"
                                         << "ADMIN_FILE = " << dir_ << "/Morv_admin\n";
    std::ofstream(dir_ + "/Morv_admin") << "rm1: type = machine\n   address = 127.0.0.1\n";
  }

  // Runs the command with 'args' and returns its status and its standard
  // output and error together. The child is killed after a generous bound,
  // so a hang fails the test instead of blocking it.
  Result run(const std::vector<std::string>& args, const char* level = nullptr) {
    std::optional<std::string> status_level;
    if (level != nullptr) status_level = level;
    return runProgram(MVRSTATUS_BINARY, args,
                      {{"MORV_MASTER_CONFIG", dir_ + "/Morv.cfg"}, {"MORV_STATUS_LEVEL", status_level}}, 60000);
  }

  std::string dir_;
};

TEST_F(StatusCommandTest, OptionsAndTheirMessages) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string output;
  } cases[] = {
      {{"-?"}, 0, kUsage},
      {{"-W", "-?"}, 0, kUsage},
      {{"-L"}, 1,
       "mvrstatus: 2512-290 No valid query level was specified. A valid query level is required with the -L "
       "option.\n"},
      {{"-L", "MACHINES"}, 1,
       "mvrstatus: 2512-290 No valid query level was specified. A valid query level is required with the -L "
       "option.\n"},
      {{"-l", "-f", "%n"}, 1,
       "mvrstatus: 2512-039 The -f option is not compatible with any of the following options: -r, -l, -a, -R, "
       "-M, -d, -L.\n" + kUsage},
      {{"-f", "%n", "-l"}, 1,
       "mvrstatus: 2512-039 The -l option is not compatible with any of the following options: -f, -r, -R, -M, "
       "-d, -a.\n" + kUsage},
      {{"-L", "machine", "-R"}, 1,
       "mvrstatus: 2512-039 The -R option is not compatible with any of the following options: -f, -r, -l, -a, "
       "-M, -d, -L.\n" + kUsage},
      {{"-h", "x", "-d"}, 1,
       "mvrstatus: 2512-039 The -d option is not compatible with any of the following options: -l, -a, -f, -r, "
       "-M, -R, -h, -L.\n" + kUsage},
      {{"-d", "-h", "x"}, 1,
       "mvrstatus: 2512-039 The -h option is not compatible with any of the following options: -d.\n" + kUsage},
      {{"-e", "-W", "-h", "x"}, 1,
       "mvrstatus: 2512-039 The -e option is not compatible with any of the following options: -T, -M, -R, -a, "
       "-d, -f, -h, -l, -r, -L.\n" + kUsage},
      {{"-f", "%n", "%sca", "%n"}, 1,
       "mvrstatus: 2512-293 A duplicate category associated with -f or -r option has been specified.\n" + kUsage},
      {{"-r", "%N"}, 1,
       "mvrstatus: 2512-296 An invalid category associated with -f or -r option has been specified.\n" + kUsage},
      {{"-f", "n"}, 1,
       "mvrstatus: 2512-296 An invalid category associated with -f or -r option has been specified.\n" + kUsage},
      {{"host1", "-W", "host2"}, 1, kUsage},
      {{"-x"}, 1, kUsage},
      {{"-T"}, 1,
       "mvrstatus: 2512-307 No valid topology group was specified. A valid topology group is required with the "
       "-T option.\n"},
      {{"-l", "-T", "supernode_001"}, 1,
       "mvrstatus: 2512-039 The -T option is not compatible with any of the following options: -P, -B, -C, -F, "
       "-M, -R, -a, -b, -f, -h, -l, -r, -L.\n" + kUsage},
      {{"h\xc3\xa9"}, 1,
       "mvrstatus: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
       "Exiting.\n"},
      // Accepted combinations reach the daemon, which is not there.
      {{}, 1, kUnreachable},
      {{"-T", "supernode_001", "-d"}, 1, kUnreachable},
      {{"-L", "machine", "-l"}, 1, kUnreachable},
      {{"-h", "x", "y", "-W", "z"}, 1, kUnreachable},
      {{"-e"}, 1, kUnreachable},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const std::string& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    Result r = run(c.args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.output, r.output);
  }
}

TEST_F(StatusCommandTest, VersionAndHelpNeedNoResourceManager) {
  writeConfig("");  // not even a resource manager in the configuration
  Result v = run({"-v"});
  EXPECT_EQ(0, v.status);
  EXPECT_EQ(0u, v.output.find("mvrstatus        "));
  EXPECT_EQ("  234\n", v.output.substr(v.output.size() - 6));
  Result h = run({"-H"});
  EXPECT_EQ(0, h.status);
  // Every line after the usage line is indented, the empty ones as well.
  EXPECT_EQ(goldenText("help.txt"), h.output);
  Result rm = run({});
  EXPECT_EQ(1, rm.status);
  EXPECT_EQ("mvrstatus: The resource manager is not defined in the Morvane configuration file.\n", rm.output);
}

TEST_F(StatusCommandTest, LevelFromTheEnvironment) {
  Result bad = run({"-L", "cluster", "-R"}, "MACHINE");
  EXPECT_EQ(1, bad.status);  // -L still counts as given
  Result ok = run({"-l"}, "machine_group");
  EXPECT_EQ(1, ok.status);
  EXPECT_EQ(kUnreachable, ok.output);
}

}  // namespace
