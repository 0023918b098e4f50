// mvuserproxy against a stand-in schedd on its pipes: the records of every
// stage and operation, the exit codes, and the owner and mode of every
// file written. Stage two (-f) runs as the test's own user; stage one (-i)
// needs root and the test user, and is skipped without them.
#include <glob.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/eventually.h"
#include "testing/proxy/standin_schedd.h"
#include "testing/test_user.h"

namespace {

using namespace schedd_bytes;

// A file that cannot be opened reads as an empty string, so an expected "" does not prove that the
// file exists.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// lstat does not follow links, so a dangling symbolic link counts as existing. An lstat error of
// whatever kind counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Names in 'dir' other than the ones given: temporary files left behind.
std::vector<std::string> listDir(const std::string& dir) {
  // Every entry is returned, dot files included but not "." and "..", so callers compare with the
  // full expected contents. They rely on the sorted order of ls when they compare with a list such
  // as {"x", "y"}.
  std::vector<std::string> names;
  std::string cmd = "ls -A " + dir;
  FILE* p = popen(cmd.c_str(), "r");
  char line[4096];
  while (p != nullptr && fgets(line, sizeof line, p) != nullptr) {
    std::string n(line);
    if (!n.empty() && n.back() == '\n') n.pop_back();
    names.push_back(n);
  }
  if (p != nullptr) pclose(p);
  return names;
}

// What the proxy sent last: the final result record.
struct Result {
  // The tests expect 0 or 1 here, so -99 makes a missing result record fail either check.
  int32_t value = -99;
  std::string message;
};

// Each test gets its own directory under /tmp with a configuration, the proxy's log and an empty
// work directory "w". Files under test go into "w" so that its listing shows nothing but them and
// possible temporary files.
class UserProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/morv-userproxy-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    // mkdtemp creates the directory with mode 0700. Other users need search permission here,
    // because a stage two started by stage one reaches the configuration and "w" as the test user.
    chmod(dir.c_str(), 0755);
    work = dir + "/w";
    mkdir(work.c_str(), 0755);
    std::string bin = MVUSERPROXY_BINARY;
    // Everything before the last slash is the program folder. It becomes BIN, the folder in which
    // stage one looks for the program it executes as stage two.
    bin_dir = bin.substr(0, bin.rfind('/'));
    writeConfig(bin_dir);
  }
  // This also runs after a failed assertion and deletes the proxy's log, which is why many checks
  // put log() into their failure message.
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

  // The three files form a chain: the environment variable set in start() names Morv.cfg, its
  // MorvConfig entry names Morv_config, and that one names Morv_admin through ADMIN_FILE. Each
  // call replaces all three, so a test that wants other values calls this again before start().
  // Each temporary stream closes at the end of its statement, so the contents are on file by then.
  void writeConfig(const std::string& bin, const std::string& debug = "") {
    std::ofstream(dir + "/Morv_config") << "BIN = " << bin << "\nMVUSERPROXY_DEBUG = " << debug << "\nLOG = " << dir << "\nSPOOL = " << dir
                                         << "\nADMIN_FILE = Morv_admin\n";
    std::ofstream(dir + "/Morv_admin") << "node1: type = machine\n   address = 127.0.0.1\n";
    std::ofstream(dir + "/Morv.cfg") << "MorvDB = none\nMorvConfig = " << dir << "/Morv_config\n";
  }

  std::unique_ptr<StandinSchedd> start(const std::vector<std::string>& args) {
    return std::make_unique<StandinSchedd>(MVUSERPROXY_BINARY, args,
                                           std::vector<std::string>{"MORV_MASTER_CONFIG=" + dir + "/Morv.cfg"},
                                           dir + "/proxy.log");
  }
  std::string log() { return readAll(dir + "/proxy.log"); }

  // Stage two's ready record.
  void expectReady(StandinSchedd& s) {
    int32_t ready = -1;
    // A fatal assertion in a helper returns from the helper only. The calling test carries on and
    // fails at its next read.
    ASSERT_TRUE(s.readIntRecord(ready)) << log();
    EXPECT_EQ(1, ready);
  }
  // A result record is one int, followed by a text only when the int is 0. The atEnd check
  // therefore also proves that a success record carries no message. When no record comes, the
  // result keeps its -99. The check is an EXPECT because the fatal ASSERT macros cannot be used in
  // a function that returns a value.
  Result readResult(StandinSchedd& s) {
    Result r;
    std::string body;
    if (!s.readRecord(body)) return r;
    RecordReader rd(body);
    rd.readInt(r.value);
    if (r.value == 0) rd.readText(r.message);
    EXPECT_TRUE(rd.atEnd());
    return r;
  }
  std::string file(const std::string& name, const std::string& contents, mode_t mode = 0644) {
    std::string p = work + "/" + name;
    std::ofstream(p) << contents;
    // The umask limits the mode of a newly created file, so the exact bits are set afterwards.
    chmod(p.c_str(), mode);
    return p;
  }

  std::string dir, work, bin_dir;
};

TEST_F(UserProxyTest, StageTwoWithoutWorkSendsReadyAndEnds) {
  auto s = start({"-f"});
  expectReady(*s);
  std::string more;
  EXPECT_FALSE(s->readRecord(more, 5000)) << "nothing follows the ready record";
  EXPECT_EQ(0, s->waitExit());
}

// The operations exclude each other in either order: "-r" with "-w" is refused although the single
// option "-rw" is valid. An operation may follow "-p" but not precede it. The text of "-p" needs
// six fields: directory, job number, host, step count, executable and filter code. Too few fields,
// a word in place of a number or an unknown trailing option is refused.
TEST_F(UserProxyTest, BadCommandLinesGiveUsageAndWriteNothingOnThePipe) {
  // One character more than UP_MAX_FIELD (1023), the shortest field that must be refused.
  std::string long_field(1024, 'a');
  std::vector<std::vector<std::string>> cases = {
      {},
      {"-i", "-i"},
      {"-i", "-f"},
      {"-f", "-i"},
      {"-f", "-r", "-d"},
      {"-f", "-w", "-d"},
      {"-f", "-d", "-w"},
      {"-f", "-d", "-rw"},
      {"-f", "-w", "-r"},
      {"-f", "-r", "-w"},
      {"-f", "-rx"},
      {"-f", "-x"},
      {"-f", "-w", "-p /tmp 1 host 1 exe 0"},
      {"-f", "-p /tmp 1 host 1"},
      {"-f", "-p /tmp one host 1 exe 0"},
      {"-f", "-p " + long_field + " 1 host 1 exe 0"},
      {"-f", "-p /tmp 1 host 1 exe 0 -x"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const std::string& a : c) trace += "[" + a.substr(0, 40) + "] ";
    SCOPED_TRACE(trace);
    // The log of the previous case would already contain the usage text and would satisfy the
    // checks below by itself.
    std::remove((dir + "/proxy.log").c_str());
    auto s = start(c);
    std::string body;
    EXPECT_FALSE(s->readRecord(body, 5000));
    EXPECT_EQ(2, s->waitExit());
    EXPECT_NE(std::string::npos, log().find("Usage: mvuserproxy [-v] [-i|-f] [-d|-r|-w|-rw] \n")) << log();
    EXPECT_NE(std::string::npos, log().find("This binary should only ever be invoked by the Morv_schedd daemon.\n"));
  }
  auto v = start({"-v"});
  EXPECT_EQ(0, v->waitExit());
}

TEST_F(UserProxyTest, ReadSendsEveryFileInOrder) {
  std::string big(9000, 'x');
  // The 26-letter cycle does not line up with power-of-two block sizes (4096 % 26 is 14), so a
  // repeated or swapped block would show in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::vector<std::string> names = {file("a", "first\n"), file("b", big), file("empty", "")};
  std::vector<std::string> expect = {"first\n", big, ""};
  auto s = start({"-f", "-r"});
  expectReady(*s);
  ASSERT_TRUE(s->writeRecord(stringVector(names)));
  // For each file the proxy sends a ready record and then the contents in a record of their own,
  // without waiting for an answer. The empty file goes through the same two records.
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    int32_t ready = -1;
    ASSERT_TRUE(s->readIntRecord(ready));
    EXPECT_EQ(1, ready);
    std::string body, contents;
    ASSERT_TRUE(s->readRecord(body));
    RecordReader rd(body);
    ASSERT_TRUE(rd.readPipedFile(contents));
    EXPECT_TRUE(rd.atEnd());
    EXPECT_EQ(expect[i], contents);
  }
  Result r = readResult(*s);
  EXPECT_EQ(1, r.value);
  EXPECT_EQ(0, s->waitExit());
}

TEST_F(UserProxyTest, ReadStopsAtAFileThatCannotBeOpened) {
  std::vector<std::string> names = {file("a", "one"), work + "/missing", file("c", "three")};
  auto s = start({"-f", "-r"});
  expectReady(*s);
  ASSERT_TRUE(s->writeRecord(stringVector(names)));
  int32_t ready = -1;
  std::string body;
  ASSERT_TRUE(s->readIntRecord(ready));
  EXPECT_EQ(1, ready);
  // The contents of "a" have to be taken off the pipe, or the next read would find them in place
  // of the ready record for the missing file.
  ASSERT_TRUE(s->readRecord(body));
  ASSERT_TRUE(s->readIntRecord(ready));
  EXPECT_EQ(0, ready);
  // A ready value of 0 has no contents record after it. That the result comes next shows that "c"
  // was not offered once the second file had failed.
  Result r = readResult(*s);
  EXPECT_EQ(0, r.value);
  EXPECT_EQ(1, countOf(r.message, "2539-868 Cannot open the input file " + work + "/missing")) << r.message;
  EXPECT_EQ(12, s->waitExit());
}

TEST_F(UserProxyTest, WriteReceivesFilesWithPrivateModeAndNoTemporaryLeft) {
  std::vector<std::string> dests = {work + "/x", work + "/y"};
  std::vector<std::string> contents = {"hello\n", std::string(5000, 'z')};
  auto s = start({"-f", "-w"});
  expectReady(*s);
  ASSERT_TRUE(s->writeRecord(stringVector(dests)));
  // Receiving is a dialogue for each file: the proxy's ready record, the contents from the schedd,
  // then the proxy's acknowledgement. The final result follows the last acknowledgement.
  for (size_t i = 0; i < dests.size(); ++i) {
    int32_t ready = -1, ack = -1;
    ASSERT_TRUE(s->readIntRecord(ready)) << log();
    EXPECT_EQ(1, ready);
    ASSERT_TRUE(s->writeRecord(pipedFile(contents[i])));
    ASSERT_TRUE(s->readIntRecord(ack));
    EXPECT_EQ(1, ack);
  }
  Result r = readResult(*s);
  EXPECT_EQ(1, r.value) << r.message;
  EXPECT_EQ(0, s->waitExit());
  for (size_t i = 0; i < dests.size(); ++i) {
    SCOPED_TRACE(dests[i]);
    EXPECT_EQ(contents[i], readAll(dests[i]));
    struct stat st;
    ASSERT_EQ(0, stat(dests[i].c_str(), &st));
    // The mask keeps the set-id and sticky bits in the comparison, so the mode must be exactly
    // 0600.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(geteuid(), st.st_uid);
  }
  EXPECT_EQ((std::vector<std::string>{"x", "y"}), listDir(work));
}

TEST_F(UserProxyTest, WriteFailuresAreReportedAndLeaveNoTemporary) {
  mkdir((work + "/adir").c_str(), 0755);
  mkdir((work + "/open").c_str(), 0777);
  // The umask may have removed write bits in mkdir. The directory must really be writable by
  // others and lack the sticky bit, because that is what makes the proxy refuse to put a temporary
  // file there.
  chmod((work + "/open").c_str(), 0777);
  // The first three cases fail before a temporary file exists, the third because its directory
  // name exceeds UP_MAX_DIR (10240). The last two fail after the ready record.
  struct Case {
    const char* name;
    std::string dest;
    bool ready;         // the temporary file could be made
    std::string send;   // what the schedd sends when ready
    // An acknowledgement of 1 does not mean that the file was stored: it also comes when no
    // temporary file could be made and when the sender reported a failure. Among these cases only
    // the failed rename gives 0 with a text. The final result is 0 in all of them.
    int ack;
    const char* ack_text;
    const char* final_text;
  } cases[] = {
      {"no such directory", work + "/nodir/x", false, "", 1, nullptr, "2539-866 Cannot open output file"},
      {"directory others may write", work + "/open/x", false, "", 1, nullptr, "2539-866 Cannot open output file"},
      {"directory name over 10240 bytes", "/" + std::string(10300, 'd') + "/x", false, "", 1, nullptr,
       "(File name too long)"},
      {"rename onto a directory", work + "/adir", true, pipedFile("data"), 0, "cannot rename", "cannot rename"},
      {"sender failed", work + "/z", true, pipedFailure("disk gone"), 1, nullptr, "disk gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = start({"-f", "-w"});
    expectReady(*s);
    // The second destination is a valid one, so its absence at the end shows that the first
    // failure stopped the work.
    ASSERT_TRUE(s->writeRecord(stringVector({c.dest, work + "/never"})));
    int32_t ready = -1;
    ASSERT_TRUE(s->readIntRecord(ready)) << log();
    EXPECT_EQ(c.ready ? 1 : 0, ready);
    // After a ready value of 0 the proxy goes straight on to its acknowledgement, so no contents
    // may be sent.
    if (c.ready) {
      ASSERT_TRUE(s->writeRecord(c.send));
    }
    std::string body;
    ASSERT_TRUE(s->readRecord(body));
    RecordReader rd(body);
    int32_t ack = -1;
    ASSERT_TRUE(rd.readInt(ack));
    EXPECT_EQ(c.ack, ack);
    if (c.ack == 0) {
      std::string text;
      ASSERT_TRUE(rd.readText(text));
      EXPECT_NE(std::string::npos, text.find(c.ack_text)) << text;
    }
    Result r = readResult(*s);
    EXPECT_EQ(0, r.value);
    EXPECT_NE(std::string::npos, r.message.find(c.final_text)) << r.message;
    EXPECT_EQ(14, s->waitExit());
    EXPECT_FALSE(exists(work + "/never")) << "work stopped at the first failure";
    EXPECT_EQ((std::vector<std::string>{"adir", "open"}), listDir(work)) << "no temporary file is left";
    EXPECT_TRUE(listDir(work + "/open").empty());
  }
}

TEST_F(UserProxyTest, SigtermWhileReceivingRemovesTheTemporaryFile) {
  auto s = start({"-f", "-w"});
  expectReady(*s);
  ASSERT_TRUE(s->writeRecord(stringVector({work + "/x"})));
  int32_t ready = -1;
  ASSERT_TRUE(s->readIntRecord(ready));
  ASSERT_EQ(1, ready);
  // "w" was empty before, so its single entry is the temporary file. Reading the ready record
  // first makes sure that the file has been created before the signal is sent.
  ASSERT_EQ(1u, listDir(work).size()) << "the temporary file exists while receiving";
  s->signal(SIGTERM);
  EXPECT_EQ(15, s->waitExit());
  EXPECT_TRUE(listDir(work).empty());
  EXPECT_NE(std::string::npos, log().find("Received SIGTERM, exiting...\n"));
}

TEST_F(UserProxyTest, LocalCopyKeepsPermissionBitsButNoSetIdBit) {
  std::string a = file("a", "alpha", 0644);
  std::string b = file("b", "beta", 0750);
  // Sets the set-user-ID and set-group-ID bits on top of 0750. The copy is expected to have plain
  // 0750.
  chmod(b.c_str(), 06750);
  auto s = start({"-f", "-rw"});
  expectReady(*s);
  // One record carries both lists, sources first, and the entries are paired by position. Local
  // copying has no ready or acknowledgement record for each file, so the result is the next thing
  // to read.
  ASSERT_TRUE(s->writeRecord(stringVector({a, b}) + stringVector({work + "/A", work + "/B"})));
  Result r = readResult(*s);
  EXPECT_EQ(1, r.value) << r.message;
  EXPECT_EQ(0, s->waitExit());
  struct {
    std::string path, contents;
    mode_t mode;
  } want[] = {{work + "/A", "alpha", 0644}, {work + "/B", "beta", 0750}};
  for (const auto& w : want) {
    SCOPED_TRACE(w.path);
    EXPECT_EQ(w.contents, readAll(w.path));
    struct stat st;
    ASSERT_EQ(0, stat(w.path.c_str(), &st));
    EXPECT_EQ(w.mode, st.st_mode & 07777);
    EXPECT_EQ(geteuid(), st.st_uid);
  }
  // Two sources and two copies; a fifth entry would be a temporary file left behind.
  EXPECT_EQ(4u, listDir(work).size());
}

TEST_F(UserProxyTest, LocalCopyFailures) {
  {
    SCOPED_TRACE("lists of different lengths");
    auto s = start({"-f", "-rw"});
    expectReady(*s);
    // Two sources against one destination are refused before anything is copied, so even the pair
    // that would match, "a" to "A", leaves no file.
    ASSERT_TRUE(s->writeRecord(stringVector({file("a", "1"), file("b", "2")}) + stringVector({work + "/A"})));
    Result r = readResult(*s);
    EXPECT_EQ(0, r.value);
    // Position 0 means that the message starts with this text.
    EXPECT_EQ(0u, r.message.find("2539-864 The number of source files 2 does not match the number of destination "
                                 "files 1.\n"))
        << r.message;
    EXPECT_EQ(10, s->waitExit());
    EXPECT_FALSE(exists(work + "/A"));
  }
  {
    SCOPED_TRACE("a later failure removes earlier copies but not a file copied onto itself");
    std::string same = file("same", "kept");
    auto s = start({"-f", "-rw"});
    expectReady(*s);
    // The pairs in order: "a" is copied to "A"; "same" is its own destination; "missing" fails,
    // which removes "A" but must spare "same", as that is the user's original; "d" is still copied
    // to "D". Unlike -r and -w, this operation goes on after a failure, yet the result is 0 and
    // the exit code 10.
    ASSERT_TRUE(s->writeRecord(stringVector({file("a", "1"), same, work + "/missing", file("d", "4")}) +
                               stringVector({work + "/A", same, work + "/C", work + "/D"})));
    Result r = readResult(*s);
    EXPECT_EQ(0, r.value);
    EXPECT_NE(std::string::npos, r.message.find("is unable to open input file " + work + "/missing")) << r.message;
    EXPECT_EQ(10, s->waitExit());
    EXPECT_FALSE(exists(work + "/A"));
    EXPECT_EQ("kept", readAll(same));
    EXPECT_FALSE(exists(work + "/C"));
    EXPECT_EQ("4", readAll(work + "/D")) << "a copy after the last failure stays";
  }
}

TEST_F(UserProxyTest, DeleteTriesEveryFile) {
  std::vector<std::string> names = {file("a", "1"), work + "/gone", file("c", "3")};
  auto s = start({"-f", "-d"});
  expectReady(*s);
  ASSERT_TRUE(s->writeRecord(stringVector(names)));
  Result r = readResult(*s);
  EXPECT_EQ(0, r.value);
  EXPECT_EQ(1, countOf(r.message, "2539-865 The unlink of file " + work + "/gone failed, errno=2")) << r.message;
  // One line end means one reported failure. The two files that were deleted add nothing to the
  // message.
  EXPECT_EQ(1, countOf(r.message, "\n"));
  EXPECT_EQ(16, s->waitExit());
  EXPECT_TRUE(listDir(work).empty());

  auto ok = start({"-f", "-d"});
  expectReady(*ok);
  // An empty list is valid and counts as success.
  ASSERT_TRUE(ok->writeRecord(stringVector({})));
  EXPECT_EQ(1, readResult(*ok).value);
  EXPECT_EQ(0, ok->waitExit());
}

TEST_F(UserProxyTest, UnreadableFileListsAreReported) {
  auto s = start({"-f", "-r"});
  expectReady(*s);
  ASSERT_TRUE(s->writeRecord(xint(3) + xint(5) + xint(1000)));  // a count of 3 with the texts cut off
  // The list is read before work on any file starts, so the failure arrives directly as the result
  // record, with no ready record for a file before it.
  Result r = readResult(*s);
  EXPECT_EQ(0, r.value);
  EXPECT_NE(std::string::npos, r.message.find("2539-863 Cannot read vector of filenames from the Schedd.")) << r.message;
  EXPECT_EQ(8, s->waitExit());
}

// The job command file exchange of -p: ready to receive, the file, the
// job flag and, when parsed, the job under the filter's stream word.
TEST_F(UserProxyTest, ParseSendsTheJobOrTheReason) {
  // Two queue statements make two steps, which is the number the step count in "-p" has to match.
  const std::string two_steps = "#!/bin/sh\n# @ job_name = j\n# @ step_name = s1\n# @ queue\n# @ step_name = s2\n"
                                "# @ queue\necho hi\n";
  // 'steps' is the count announced in "-p", 'flag' the int record sent after the file and 'status'
  // the exit code. Flag 1 means that the job follows, 3 that the number of steps differs from the
  // announced one, and 2 covers the other failures here, whether in receiving or in parsing.
  struct Case {
    const char* name;
    std::string jcf;
    int steps;
    int flag;
    int status;
    bool sender_fails = false;
  } cases[] = {
      {"parsed", two_steps, 2, 1, 0},
      {"file not received", two_steps, 2, 2, 254, true},
      {"step count differs", two_steps, 3, 3, 255},
      {"no queue statement", "# @ job_name = j\n", 1, 2, 3},
      {"bad statement", "# @ queue\n# @ nonsense here\n# @ queue\n", 2, 2, 2},
      {"duplicate step names", "# @ step_name = a\n# @ queue\n# @ step_name = a\n# @ queue\n", 2, 2, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last field, 77, is 0x4D and comes back as the low byte of the stream word 0x8200004D
    // checked below.
    auto s = start({"-f", "-p /home/u 42 sched.example " + std::to_string(c.steps) + " a.out 77"});
    expectReady(*s);
    int32_t ready = -1, flag = -1;
    ASSERT_TRUE(s->readIntRecord(ready)) << log();
    EXPECT_EQ(1, ready);
    ASSERT_TRUE(s->writeRecord(c.sender_fails ? pipedFailure("cannot read") : pipedFile(c.jcf)));
    ASSERT_TRUE(s->readIntRecord(flag));
    EXPECT_EQ(c.flag, flag);
    if (c.flag == 1) {
      std::string body;
      ASSERT_TRUE(s->readRecord(body));
      RecordReader rd(body);
      int32_t word = 0, kind = 0;
      ASSERT_TRUE(rd.readInt(word));
      EXPECT_EQ(static_cast<int32_t>(0x8200004Du), word);
      ASSERT_TRUE(rd.readInt(kind));
      EXPECT_EQ(47, kind) << "a job element";
      // The host and the job number from "-p", joined by a dot.
      EXPECT_NE(std::string::npos, body.find("sched.example.42"));
    }
    std::string more;
    // Parsing alone has no final result record: the schedd learns the outcome from the flag and
    // the exit code.
    EXPECT_FALSE(s->readRecord(more, 3000));
    EXPECT_EQ(c.status, s->waitExit());
    glob_t g;
    // The process number in the name limits the pattern to this proxy's own copy. The check comes
    // after waitExit because the temporary files are removed when the process ends.
    std::string pattern = "/tmp/mv_proxy_UJCF." + std::to_string(s->pid()) + ".*";
    EXPECT_NE(0, glob(pattern.c_str(), 0, nullptr, &g)) << "the copy of the job command file is removed";
    globfree(&g);
  }
}

TEST_F(UserProxyTest, ParseThenWriteHonoursTheCopyFlag) {
  // Here "-w" stands inside the "-p" argument, after the six fields, and must still be recognized.
  auto s = start({"-f", "-p /home/u 42 sched.example 1 a.out 77 -w"});
  expectReady(*s);
  int32_t v = -1;
  ASSERT_TRUE(s->readIntRecord(v));
  ASSERT_TRUE(s->writeRecord(pipedFile("# @ queue\n")));
  ASSERT_TRUE(s->readIntRecord(v));
  EXPECT_EQ(1, v);
  std::string job;
  ASSERT_TRUE(s->readRecord(job));
  // The list of destinations is read only after the job has been sent. From here on the records
  // are those of a plain "-w", including the final result.
  ASSERT_TRUE(s->writeRecord(stringVector({work + "/x"})));
  ASSERT_TRUE(s->readIntRecord(v));
  EXPECT_EQ(1, v);
  ASSERT_TRUE(s->writeRecord(pipedFile("data")));
  ASSERT_TRUE(s->readIntRecord(v));
  EXPECT_EQ(1, readResult(*s).value);
  EXPECT_EQ(0, s->waitExit());
  EXPECT_EQ("data", readAll(work + "/x"));
}

// Stage one: the credential, the identity change and stage two started
// through the configured program folder.
class UserProxyStageOneTest : public UserProxyTest {
 protected:
  void SetUp() override {
    // The base class has to run first, since it creates the directory that is handed to the test
    // user below.
    UserProxyTest::SetUp();
    have_user = ensureTestUser(&user);
    // "w" has mode 0755, so only its owner can create, rename or delete entries in it. Without
    // this change stage two could not work there as the user.
    if (have_user) chown(work.c_str(), user.pw_uid, user.pw_gid);
  }
  std::string cred() { return credential(testUserName(), user.pw_uid, user.pw_gid, {static_cast<int>(user.pw_gid)}); }
  struct passwd user {};
  bool have_user = false;
};

TEST_F(UserProxyStageOneTest, WritesFilesAsTheUser) {
  if (!have_user) GTEST_SKIP() << "needs root and a test user";
  // Replaces the configuration written by SetUp and has to come before start().
  writeConfig(bin_dir, "0x40");  // stream lines in both stages' logs
  auto s = start({"-i", "-w"});
  // The credential goes first, before any ready record, because stage one needs it to become the
  // user and the ready record comes from stage two.
  ASSERT_TRUE(s->writeRecord(cred()));
  expectReady(*s);
  ASSERT_TRUE(s->writeRecord(stringVector({work + "/x"})));
  int32_t v = -1;
  ASSERT_TRUE(s->readIntRecord(v)) << log();
  EXPECT_EQ(1, v);
  ASSERT_TRUE(s->writeRecord(pipedFile("owned")));
  ASSERT_TRUE(s->readIntRecord(v));
  EXPECT_EQ(1, v);
  EXPECT_EQ(1, readResult(*s).value);
  EXPECT_EQ(0, s->waitExit());
  struct stat st;
  ASSERT_EQ(0, stat((work + "/x").c_str(), &st));
  // The test runs as root here, so a file owned by the user shows that the identity change took
  // place before the file was created.
  EXPECT_EQ(user.pw_uid, st.st_uid);
  EXPECT_EQ(user.pw_gid, st.st_gid);
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ("owned", readAll(work + "/x"));
  EXPECT_EQ(std::string::npos, log().find("USRENVIRON")) << "environment entries are not logged";
  EXPECT_NE(std::string::npos, log().find(" mvuserproxy(-i) Reading user credential from stdin.\n")) << log();
  EXPECT_NE(std::string::npos, log().find(" mvuserproxy(-f) bool_t NetStream::endofrecord(bool_t), fd = 1.\n"))
      << "the debug setting reaches stage two: " << log();
}

TEST_F(UserProxyStageOneTest, ReadsOnlyWhatTheUserMayRead) {
  if (!have_user) GTEST_SKIP() << "needs root and a test user";
  std::string secret = file("secret", "root only", 0600);
  // The user owns the directory but not this file, and mode 0600 shuts the user out. A process
  // still running as root could read it, so the refusal below proves the change of identity.
  chown(secret.c_str(), 0, 0);
  auto s = start({"-i", "-r"});
  ASSERT_TRUE(s->writeRecord(cred()));
  expectReady(*s);
  ASSERT_TRUE(s->writeRecord(stringVector({secret})));
  int32_t v = -1;
  ASSERT_TRUE(s->readIntRecord(v));
  EXPECT_EQ(0, v);
  Result r = readResult(*s);
  EXPECT_NE(std::string::npos, r.message.find("2539-868")) << r.message;
  EXPECT_EQ(12, s->waitExit());
}

TEST_F(UserProxyStageOneTest, DeleteFlagAfterParseIsHonouredByStageTwo) {
  if (!have_user) GTEST_SKIP() << "needs root and a test user";
  std::string victim = file("victim", "1");
  chown(victim.c_str(), user.pw_uid, user.pw_gid);
  // "-d" is a separate argument to stage one and has to be carried over into the option text for
  // stage two. If it were lost, the victim would still exist at the end.
  auto s = start({"-i", "-p /home/u 42 sched.example 1 a.out 77", "-d"});
  ASSERT_TRUE(s->writeRecord(cred()));
  expectReady(*s);
  int32_t v = -1;
  ASSERT_TRUE(s->readIntRecord(v)) << log();
  ASSERT_TRUE(s->writeRecord(pipedFile("# @ queue\n")));
  ASSERT_TRUE(s->readIntRecord(v));
  EXPECT_EQ(1, v);
  std::string job;
  ASSERT_TRUE(s->readRecord(job));
  ASSERT_TRUE(s->writeRecord(stringVector({victim})));
  EXPECT_EQ(1, readResult(*s).value);
  EXPECT_EQ(0, s->waitExit());
  EXPECT_FALSE(exists(victim));
}

// On failure stage one sends 0 and the reason in the place where the ready record of stage two
// would come, so the schedd reads one record in either case. The first three cases fail on the
// credential. The last one has a valid credential and fails at starting stage two, because its BIN
// folder does not exist.
TEST_F(UserProxyStageOneTest, FailuresSendNotReadyWithTheReason) {
  if (!have_user) GTEST_SKIP() << "needs root and a test user";
  struct Case {
    const char* name;
    std::string record;
    std::string bin;
    std::string text;
  } cases[] = {
      {"not a credential", xint(29) + xint(5), bin_dir, "2539-870 Cannot read the user credentials from the Schedd."},
      {"unknown user", credential("morv-no-such-user", 4242, 4242, {}), bin_dir, "2539-871"},
      {"uid differs", credential(testUserName(), static_cast<int>(user.pw_uid) + 1, user.pw_gid, {}), bin_dir,
       "2539-871"},
      {"no program", cred(), dir + "/nobin", "2539-875 The exec of " + dir + "/nobin/mvuserproxy failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(c.bin);
    auto s = start({"-i", "-w"});
    ASSERT_TRUE(s->writeRecord(c.record));
    std::string body;
    ASSERT_TRUE(s->readRecord(body)) << log();
    RecordReader rd(body);
    int32_t ready = -1;
    std::string reason;
    ASSERT_TRUE(rd.readInt(ready));
    EXPECT_EQ(0, ready);
    ASSERT_TRUE(rd.readText(reason));
    EXPECT_NE(std::string::npos, reason.find(c.text)) << reason;
    // UP_EXIT_NOT_USER is the exit code for all of these, the failed exec included.
    EXPECT_EQ(1, s->waitExit());
  }
}

}  // namespace
