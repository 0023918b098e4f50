/*
 * Pins down how node power operations are admitted, turned into command lines, run and judged, and
 * how a running ktopod is found. A fake runner first takes the place of the system: a test queues
 * answers, calls PowerControl, then compares the outcome with the recorded argument vectors. Where
 * MORV_RPOWER_STANDIN is defined, the same calls go through real child processes, steered by a
 * control file and traced in a log in a temporary directory. The daemon search is tried on a
 * made-up process tree and then on the live one. Runners and directories are built per test, so no
 * test relies on another.
 */
#include "resmgr/power_control.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

// Answers each run from a table of outputs and records the argument vectors.
class FakeRunner : public PowerCommandRunner {
 public:
  struct Answer {
    int rc;
    std::string output;
  };
  // Answers are used up from the front, one per run; once none is left a run succeeds with empty
  // output. Both recording vectors grow together, so index i in each belongs to the same run.
  int run(const std::vector<std::string>& argv, bool with_stderr, int, std::string& output) override {
    runs.push_back(argv);
    stderr_flags.push_back(with_stderr);
    Answer a = answers.empty() ? Answer{0, ""} : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    output = a.output;
    return a.rc;
  }
  std::vector<Answer> answers;
  std::vector<std::vector<std::string>> runs;
  std::vector<bool> stderr_flags;
};

TEST(PowerAdmission, TableOfStatesAndOperations) {
  // The states are single bits. A combination such as 3 gets code 6, just as 0 does. Operation 7
  // is neither suspend nor wake, and it passes with 0 even for 128, which refuses a suspend.
  struct Case {
    int op, state, code;
  } cases[] = {
      {POWER_SUSPEND, 1, 0},  {POWER_WAKE, 1, 7},   {POWER_SUSPEND, 2, 2},   {POWER_WAKE, 2, 0},
      {POWER_SUSPEND, 4, 3},  {POWER_WAKE, 4, 0},   {POWER_SUSPEND, 8, 4},   {POWER_WAKE, 8, 4},
      {POWER_SUSPEND, 16, 5}, {POWER_WAKE, 16, 5},  {POWER_SUSPEND, 32, 8},  {POWER_WAKE, 32, 8},
      {POWER_SUSPEND, 64, 10}, {POWER_WAKE, 64, 10}, {POWER_SUSPEND, 128, 6}, {POWER_WAKE, 0, 6},
      {POWER_SUSPEND, 3, 6},  {7, 1, 0},            {7, 128, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.op) + "/" + std::to_string(c.state));
    EXPECT_EQ(c.code, checkNodeState(c.op, c.state));
  }
  // Code 0 means admitted, yet its text is that of the unknown state, as for 11 beyond the table.
  // So a caller has to test the code before it asks for a reason.
  EXPECT_EQ("in the unknown state", getReason(0));
  EXPECT_EQ("has running jobs", getReason(1));
  EXPECT_EQ("Morv_startd is down", getReason(9));
  EXPECT_EQ("in the power off state", getReason(10));
  EXPECT_EQ("in the unknown state", getReason(11));
}

TEST(PowerVersionProbe, AboveTwoSevenZeroOnlyWithExitZero) {
  struct Case {
    const char* line;
    int rc;
    int usable;
  } cases[] = {
      {"rpower 2.7.0", 0, 0}, {"rpower 2.7.1", 0, 1}, {"rpower 2.8", 0, 1},     {"rpower 3.0.0", 0, 1},
      {"rpower 2.6.9", 0, 0}, {"rpower 2.8.1", 1, 0}, {"rpower", 0, 0},         {"", 0, 0},
      {"rpower x.y", 0, 0},   {"rpower 2.7.1beta", 0, 1}, {"rpower 10.0.0 extra", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    FakeRunner r;
    // The second line carries a high version, so a probe that read past the first line would
    // wrongly accept 2.6.9.
    r.answers.push_back({c.rc, std::string(c.line) + "\nsecond line 9.9.9\n"});
    PowerControlSettings s;
    s.program = "/opt/x/rpower";
    PowerControl pc(&r, s);
    EXPECT_EQ(c.usable, pc.check_rpower());
    ASSERT_EQ(1u, r.runs.size());
    EXPECT_EQ((std::vector<std::string>{"/opt/x/rpower", "-v"}), r.runs[0]);
    EXPECT_FALSE(r.stderr_flags[0]);  // the probe reads standard output only
  }
}

TEST(PowerOutput, LinesOfNodeAndText) {
  std::map<std::string, std::string> m;
  // Blanks around the name and the text are trimmed, and the last line counts without a newline.
  parseCmdResult("a: on\n  b :  off", m);
  EXPECT_EQ(2u, m.size());
  EXPECT_EQ("on", m["a"]);
  EXPECT_EQ("off", m["b"]);
  m.clear();
  parseCmdResult("no colon at all\n", m);
  EXPECT_TRUE(m.empty());
  // For a repeated name the later line replaces the earlier one.
  parseCmdResult("a: first\na: second\n", m);
  EXPECT_EQ("second", m["a"]);
}

TEST(PowerCommand, ArgumentVectorsOfEachOperation) {
  FakeRunner r;
  PowerControlSettings s;
  s.program = "/p/rpower";
  PowerControl pc(&r, s);
  // The domain is cut from each name for the command line: n1.example.org goes out as n1.
  std::vector<std::string> nodes = {"n1.example.org", "n2"};
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"/p/rpower", "n1,n2", "suspend", "-w", "120"}}),
            pc.composeCmdStr(POWER_SUSPEND, nodes));
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"/p/rpower", "n1,n2", "wake", "-w", "120"}}),
            pc.composeCmdStr(POWER_WAKE, nodes));
  // The third argument asks for a state query, which replaces the verb whatever operation is
  // passed.
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"/p/rpower", "n1,n2", "state", "-w", "120"}}),
            pc.composeCmdStr(POWER_SUSPEND, nodes, true));
  // An action adds one trailing flag: shutdown gives -o on a suspend, reset gives -r on a wake.
  // Without an action the vector ends at the wait time.
  s.power_action = "shutdown";
  pc.set(s);
  EXPECT_EQ((std::vector<std::string>{"/p/rpower", "n1,n2", "suspend", "-w", "120", "-o"}),
            pc.composeCmdStr(POWER_SUSPEND, nodes)[0]);
  s.power_action = "reset";
  pc.set(s);
  EXPECT_EQ("-r", pc.composeCmdStr(POWER_WAKE, nodes)[0].back());
  // Names that would read as options or split the list are left out.
  EXPECT_EQ("n1", pc.composeCmdStr(POWER_WAKE, {"-x", "n1", "a,b", "c d"})[0][1]);
  // When no name survives the filter there is no command at all, rather than one with an empty
  // list.
  EXPECT_TRUE(pc.composeCmdStr(POWER_WAKE, {"-rf"}).empty());
}

TEST(PowerCommand, LongListsAreSplitWithinTheArgumentLimit) {
  FakeRunner r;
  PowerControlSettings s;
  s.program = "/p/rpower";
  s.max_list_length = 11;  // "n01,n02,n03" fits, a fourth does not
  PowerControl pc(&r, s);
  std::vector<std::string> nodes;
  for (int i = 1; i <= 7; ++i) nodes.push_back("n0" + std::to_string(i));
  auto cmds = pc.composeCmdStr(POWER_SUSPEND, nodes);
  ASSERT_EQ(3u, cmds.size());
  EXPECT_EQ("n01,n02,n03", cmds[0][1]);
  EXPECT_EQ("n04,n05,n06", cmds[1][1]);
  EXPECT_EQ("n07", cmds[2][1]);
  // The default limit holds ten thousand long names in a few runs.
  PowerControl big(&r, PowerControlSettings());
  nodes.clear();
  // Cut to their short form these names take 168890 characters, plus 9999 commas, so the default
  // limit has to lie below 178889 for the list to be split.
  for (int i = 0; i < 10000; ++i) nodes.push_back("compute-node-" + std::to_string(i) + ".cluster.example.org");
  auto many = big.composeCmdStr(POWER_SUSPEND, nodes);
  EXPECT_GT(many.size(), 1u);
  size_t total = 0;
  for (const auto& c : many) {
    EXPECT_LE(c[1].size(), PowerControlSettings().max_list_length);
    // Commas plus one is the number of names in a list. The sum shows that no name is lost or
    // doubled where the list is cut.
    total += std::count(c[1].begin(), c[1].end(), ',') + 1;
  }
  EXPECT_EQ(10000u, total);
}

// Exit 0 means all nodes are done, with or without lines. On a non-zero exit a named node is
// judged by its own line and a missing one has failed, but if no requested node is named the whole
// run is handed back as restored. The "control point: timeout" line does hold a colon, yet its
// left side is no requested node.
TEST(PowerCommand, OutcomeOfEachKindOfRun) {
  struct Case {
    const char* name;
    int rc;
    const char* output;
    std::vector<std::string> done, failed, restored;
  } cases[] = {
      {"success", 0, "n1: suspend\nn2: suspend\n", {"n1.x", "n2.x"}, {}, {}},
      {"success without lines", 0, "", {"n1.x", "n2.x"}, {}, {}},
      {"one node reports an error", 1, "n1: suspend\nn2: Error: no answer\n", {"n1.x"}, {"n2.x"}, {}},
      {"lower-case error is no failure", 1, "n1: error ignored\nn2: suspend\n", {"n1.x", "n2.x"}, {}, {}},
      {"a node missing from a failed run", 1, "n1: suspend\n", {"n1.x"}, {"n2.x"}, {}},
      {"output names no node", 1, "cannot reach the control point: timeout\n", {}, {}, {"n1.x", "n2.x"}},
      {"no output", 1, "", {}, {}, {"n1.x", "n2.x"}},
      {"killed or not started", -1, "", {}, {}, {"n1.x", "n2.x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner r;
    r.answers.push_back({c.rc, c.output});
    PowerControlSettings s;
    s.program = "/p/rpower";
    PowerControl pc(&r, s);
    PowerChangeOutcome o = pc.ChangePowerState(POWER_SUSPEND, {"n1.x", "n2.x"});
    // A change captures standard error too, since its text may become the reason that is shown.
    EXPECT_TRUE(r.stderr_flags[0]);
    EXPECT_EQ(c.done, o.done);
    std::vector<std::string> failed;
    for (const auto& f : o.failed) failed.push_back(f.first);
    EXPECT_EQ(c.failed, failed);
    EXPECT_EQ(c.restored, o.restored);
    if (!c.restored.empty()) {
      EXPECT_EQ(c.output, o.run_output);
    }
  }
}

TEST(PowerCommand, EachRunOfASplitListIsJudgedAlone) {
  FakeRunner r;
  r.answers.push_back({0, "a1: suspend\na2: suspend\n"});
  r.answers.push_back({1, "garbage\n"});
  r.answers.push_back({1, "a5: Error: x\n"});
  PowerControlSettings s;
  s.program = "/p/rpower";
  // "a1,a2" is exactly 5 characters, so five names make runs of 2, 2 and 1. The first succeeds,
  // the second names no node and restores a3 and a4, the third fails a5 by name.
  s.max_list_length = 5;
  PowerControl pc(&r, s);
  PowerChangeOutcome o = pc.ChangePowerState(POWER_WAKE, {"a1", "a2", "a3", "a4", "a5"});
  ASSERT_EQ(3u, r.runs.size());
  EXPECT_EQ((std::vector<std::string>{"a1", "a2"}), o.done);
  EXPECT_EQ((std::vector<std::string>{"a3", "a4"}), o.restored);
  ASSERT_EQ(1u, o.failed.size());
  // The text is split at the first colon alone, so the second one stays in the reason.
  EXPECT_EQ("Error: x", o.failed["a5"]);
}

TEST(PowerCommand, StateQueryKeysFullNames) {
  FakeRunner r;
  // The answer uses short names while the result is keyed by the full names asked for; "other" was
  // not asked for and is dropped.
  r.answers.push_back({0, "n1: on\nn2: suspend\nother: off\n"});
  PowerControlSettings s;
  s.program = "/p/rpower";
  PowerControl pc(&r, s);
  std::map<std::string, std::string> st;
  std::string why;
  EXPECT_EQ(0, pc.GetPowerState({"n1.x", "n2.x"}, st, why));
  EXPECT_EQ(2u, st.size());
  EXPECT_EQ("on", st["n1.x"]);
  EXPECT_EQ("suspend", st["n2.x"]);
  r.answers.push_back({1, "hardware control point unreachable\n"});
  // Cleared so that the failing query starts without the entries of the first one.
  st.clear();
  EXPECT_EQ(-1, pc.GetPowerState({"n1.x"}, st, why));
  EXPECT_EQ("hardware control point unreachable\n", why);
}

#ifdef MORV_RPOWER_STANDIN
// The real runner against the stand-in program.
class ForkRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it has to be writable and not a string
    // literal.
    char tmpl[] = "/tmp/morv-rpower-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    // The child process inherits the environment, which is how the program learns the directory.
    setenv("RPOWER_STANDIN_DIR", dir.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("RPOWER_STANDIN_DIR");
    // rmdir removes an empty directory only, so the files go first. Unlinking one that was never
    // made just fails.
    for (const char* f : {"/argv.log", "/control", "/states"}) unlink((dir + f).c_str());
    rmdir(dir.c_str());
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // program runs. Each call replaces the earlier contents.
  void control(const std::string& text) { std::ofstream(dir + "/control") << text; }
  std::string argvLog() {
    std::ifstream in(dir + "/argv.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir;
  ForkPowerCommandRunner runner;
};

TEST_F(ForkRunnerTest, RunsTheProgramWithItsArgumentVector) {
  PowerControlSettings s;
  s.program = MORV_RPOWER_STANDIN;
  PowerControl pc(&runner, s);
  EXPECT_EQ(1, pc.check_rpower());
  control("fail n2\n");
  PowerChangeOutcome o = pc.ChangePowerState(POWER_SUSPEND, {"n1.x", "n2.x", "n3.x"});
  EXPECT_EQ((std::vector<std::string>{"n1.x", "n3.x"}), o.done);
  EXPECT_EQ(1u, o.failed.count("n2.x"));
  // The log has one line per run with tabs between the arguments: the version probe, then the
  // change.
  EXPECT_EQ(std::string(MORV_RPOWER_STANDIN) + "\t-v\n" + MORV_RPOWER_STANDIN + "\tn1,n2,n3\tsuspend\t-w\t120\n",
            argvLog());
  std::map<std::string, std::string> st;
  std::string why;
  EXPECT_EQ(0, pc.GetPowerState({"n1.x", "n3.x", "n4.x"}, st, why));
  EXPECT_EQ("suspend", st["n1.x"]);
  EXPECT_EQ("on", st["n4.x"]);
  // 2.7.0 itself is not enough; the version must be above it.
  control("version 2.7.0\n");
  EXPECT_EQ(0, pc.check_rpower());
}

TEST_F(ForkRunnerTest, AHangingProgramIsKilledAtTheDeadline) {
  control("hang\n");
  PowerControlSettings s;
  s.program = MORV_RPOWER_STANDIN;
  // After one second the run counts as failed without naming a node, so n1 is restored and not
  // marked as failed.
  s.timeout_seconds = 1;
  PowerControl pc(&runner, s);
  PowerChangeOutcome o = pc.ChangePowerState(POWER_WAKE, {"n1"});
  EXPECT_EQ((std::vector<std::string>{"n1"}), o.restored);
}

TEST_F(ForkRunnerTest, ARelativeOrMissingProgramIsNotRun) {
  std::string out;
  // A program without an absolute path is refused with -1. For a missing absolute path just a
  // non-zero result is required.
  EXPECT_EQ(-1, runner.run({"rpower", "-v"}, false, 5, out));
  EXPECT_NE(0, runner.run({"/nonexistent/rpower", "-v"}, false, 5, out));
}
#endif

}  // namespace

namespace {

// A directory laid out as a proc file system: one folder per entry with
// its cmdline (arguments separated by NULs).
class FakeProc {
 public:
  FakeProc() {
    char tmpl[] = "/tmp/morv-fakeproc-XXXXXX";
    // An empty root marks a failed mkdtemp, as a constructor has no result to return.
    root_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
  }
  ~FakeProc() {
    for (const std::string& d : dirs_) {
      // cmdline is either a file or, from addUnreadable, a directory. One of the two calls removes
      // it and the other fails without effect.
      unlink((d + "/cmdline").c_str());
      rmdir((d + "/cmdline").c_str());
      rmdir(d.c_str());
    }
    rmdir(root_.c_str());
  }
  void add(const std::string& entry, const std::string& cmdline) {
    std::string d = root_ + "/" + entry;
    mkdir(d.c_str(), 0700);
    std::ofstream(d + "/cmdline", std::ios::binary) << cmdline;
    dirs_.push_back(d);
  }
  // An entry whose command line cannot be read (as for a process that
  // ends while it is read).
  void addUnreadable(const std::string& entry) {
    std::string d = root_ + "/" + entry;
    mkdir(d.c_str(), 0700);
    // A directory in place of the file makes reading fail even for root, which permission bits
    // would not.
    mkdir((d + "/cmdline").c_str(), 0700);
    dirs_.push_back(d);
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  std::vector<std::string> dirs_;
};

}  // namespace

TEST(ToolkitDaemon, FoundByNameInAnyCaseLeavingOutTheSearch) {
  using namespace std::string_literals;
  const struct {
    const char* name;
    // The command lines need the s suffix: a plain literal would end at its first NUL. In
    // "\0001000" the escape takes three octal digits, leaving a NUL followed by 1000.
    std::vector<std::pair<std::string, std::string>> entries;
    int running;
  } cases[] = {
      {"none", {{"1", "/sbin/init\0"s}, {"20", "/usr/bin/sleep\0001000\0"s}}, 0},
      {"the daemon", {{"1", "/sbin/init\0"s}, {"321", "/opt/ktopo/bin/ktopod\0-f\0"s}}, 1},
      {"letter case", {{"321", "/opt/kTopo/bin/KTOPOD\0"s}}, 1},
      {"name in an argument", {{"9", "/usr/bin/python3\0/opt/x/ktopod.py\0"s}}, 1},
      {"only the search itself", {{"77", "grep\0-i\0ktopod\0"s}}, 0},
      {"not a process folder", {{"self2", "ktopod\0"s}, {"12a", "ktopod\0"s}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc proc;
    ASSERT_FALSE(proc.root().empty());
    for (const auto& e : c.entries) proc.add(e.first, e.second);
    EXPECT_EQ(c.running, check_ktopod(proc.root()));
  }
  EXPECT_EQ(0, check_ktopod("/no/such/proc"));
  // A command line that cannot be read is no process of the daemon, and
  // the others are still looked at.
  FakeProc proc;
  proc.addUnreadable("40");
  proc.add("41", "/opt/ktopo/bin/ktopod\0"s);
  EXPECT_EQ(1, check_ktopod(proc.root()));
}

TEST(ToolkitDaemon, ARunningProcessIsSeen) {
  // A child whose command line names the daemon; it waits on a pipe.
  // A close-on-exec pipe tells when the exec has happened.
  int p[2], execd[2];
  ASSERT_EQ(0, pipe(p));
  // The read end sees end of file once the last write end is closed, which happens in the child at
  // exec or at _exit.
  ASSERT_EQ(0, pipe2(execd, O_CLOEXEC));
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[0], 0);
    // If the child kept this write end, cat would never see the end of its input.
    close(p[1]);
    close(execd[0]);
    // The second argument becomes argv[0], so the command line shows ktopod-probe although the
    // program is cat.
    execl("/bin/cat", "ktopod-probe", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(p[0]);
  // The parent's own write end has to go, or the read below would block for good.
  close(execd[1]);
  ASSERT_GT(pid, 0);
  char b;
  EXPECT_EQ(0, read(execd[0], &b, 1));  // end of file: the exec is done
  close(execd[0]);
  EXPECT_EQ(1, check_ktopod());
  close(p[1]);  // cat ends at end of input
  int status = 0;
  waitpid(pid, &status, 0);
}
