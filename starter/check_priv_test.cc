// mvcheckpriv: the table of paths a job may name, run as a test user, and
// the retry rule for transient errors with a scripted file system.
#include "starter/check_priv.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "testing/run_program.h"
#include "testing/test_user.h"

namespace {

class CheckPrivTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/morv-checkpriv-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    chmod(dir.c_str(), 0755);
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

  // Runs mvcheckpriv as the test user (root reads and writes anything).
  int runAsUser(const std::string& iwd, const std::string& in, const std::string& out, const std::string& err) {
    pid_t pid = fork();
    if (pid == 0) {
      if (setgid(user.pw_gid) != 0 || setuid(user.pw_uid) != 0) _exit(120);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execl(MVCHECKPRIV_BINARY, "mvcheckpriv", iwd.c_str(), in.c_str(), out.c_str(), err.c_str(),
            static_cast<char*>(nullptr));
      _exit(121);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void make(const std::string& path, const std::string& text, mode_t mode, bool user_owned) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    if (user_owned && chown(path.c_str(), user.pw_uid, user.pw_gid) != 0) FAIL() << path;
  }

  std::string dir;
  struct passwd user {};
};

TEST_F(CheckPrivTest, EachFailingFileGivesItsOwnStatus) {
  if (!ensureTestUser(&user)) GTEST_SKIP() << "needs root and a test user";
  std::string job = dir + "/job", locked = dir + "/locked", plain = dir + "/plain";
  mkdir(job.c_str(), 0755);
  mkdir(locked.c_str(), 0755);  // root's: the user cannot create files in it
  chown(job.c_str(), user.pw_uid, user.pw_gid);
  make(job + "/in", "input", 0644, true);
  make(job + "/secret", "root only", 0600, false);
  make(plain, "a file, not a directory", 0644, false);
  make(locked + "/theirs", "", 0644, false);
  make(job + "/existing", "kept", 0644, true);
  symlink((locked + "/theirs").c_str(), (job + "/link-out").c_str());
  symlink((job + "/existing").c_str(), (job + "/link-in").c_str());

  struct Case {
    const char* what;
    std::string in, out, err;
    int status;
  } cases[] = {
      {"all usable, relative names joined to the directory", "in", "out", "err", 0},
      {"absolute names used as they are", job + "/in", dir + "/job/out2", "err2", 0},
      {"input missing", "nothing-here", "out", "err", 255},
      {"input not readable by the user", "secret", "out", "err", 255},
      {"output in a missing directory", "in", "missing/out", "err", 254},
      {"output under a file that is not a directory", "in", plain + "/out", "err", 254},
      {"error file in a directory the user cannot write", "in", "out", locked + "/err", 253},
      {"symbolic link out of the tree to a file the user cannot write", "in", "link-out", "err", 254},
      {"symbolic link to the user's own file", "in", "out", "link-in", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.status, runAsUser(job, c.in, c.out, c.err));
  }
  struct stat st;
  EXPECT_EQ(0, stat((job + "/out").c_str(), &st));
  EXPECT_EQ(0, st.st_size);
  EXPECT_NE(0, stat((job + "/missing").c_str(), &st));
  std::ifstream kept(job + "/existing");
  std::string text;
  kept >> text;
  EXPECT_EQ("kept", text);  // opened for the check, never truncated
}

TEST_F(CheckPrivTest, VersionAndWrongArgumentCounts) {
  ProgramResult v = runProgram(MVCHECKPRIV_BINARY, {"a", "-v"}, {}, 10000);
  EXPECT_EQ(0, v.status);
  EXPECT_NE(std::string::npos, v.output.find("mvcheckpriv"));
  EXPECT_EQ(1, runProgram(MVCHECKPRIV_BINARY, {dir, "in"}, {}, 10000).status);
}

// A scripted file system: the first 'failures' opens fail with 'error'.
struct Script {
  int failures = 0;
  int error = 0;
  int opens = 0;
  int sleeps = 0;
} script;

CheckPrivOps scriptedOps() {
  CheckPrivOps ops = realCheckPrivOps();
  ops.open = [](const char* path, int flags, int mode) {
    ++script.opens;
    if (script.opens <= script.failures) {
      errno = script.error;
      return -1;
    }
    return open(path, flags, mode);
  };
  ops.sleep_seconds = [](int) { ++script.sleeps; };
  return ops;
}

TEST_F(CheckPrivTest, TransientErrorsAreTriedThirtyTimesOthersOnce) {
  std::ofstream(dir + "/in") << "x";
  struct Case {
    int failures, error, status, opens, sleeps;
  } cases[] = {
      {100, EIO, -3, 32, 30},       // every try of the error file fails: 30 tries, 30 pauses
      {2, ETIMEDOUT, 0, 5, 2},      // the first two tries of the input fail, then it opens
      {1, EACCES, -1, 1, 0},        // a final error fails at once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    script = Script();
    script.error = c.error;
    // Only the error file's opens fail in the first case: let the input
    // and the output through first.
    CheckPrivOps ops = scriptedOps();
    if (c.status == -3) {
      ops.open = [](const char* path, int flags, int mode) {
        ++script.opens;
        if (script.opens > 2) {
          errno = EIO;
          return -1;
        }
        return open(path, flags, mode);
      };
    }
    script.failures = c.failures;
    EXPECT_EQ(c.status, check_job_files(dir.c_str(), "in", "out", "err", ops));
    EXPECT_EQ(c.opens, script.opens);
    EXPECT_EQ(c.sleeps, script.sleeps);
  }
}

}  // namespace
