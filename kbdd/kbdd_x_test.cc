// The keyboard daemon against a real X server (Xvfb on display :0) and a
// stand-in startd datagram socket: activity notes follow the idle time, a
// missing display is retried on the configured schedule, SIGHUP re-times
// the poll and SIGTERM ends the daemon with status 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// After the test framework: the X headers define macros (None, Bool) that
// its templates use as names.
#include <X11/Xlib.h>

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

template <class F>
bool waitFor(F cond, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool haveXvfb() { return access("/usr/bin/Xvfb", X_OK) == 0; }

// The datagram of an activity note: the record mark of a last fragment of 8
// bytes, then the header: the transaction word (from kind 0, to the startd,
// kind 4, transaction 28) and the sender's protocol version (234), as
// doc/wire-format.md gives them.
const unsigned char kXEventDatagram[] = {0x80, 0x00, 0x00, 0x08, 0x04, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0xea};

class KbddXTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveXvfb()) GTEST_SKIP() << "Xvfb is not installed";
    // Display :0 is the machine's: test runs of other build trees take
    // turns through this lock (a CTest resource lock serves one run only).
    display_lock = open("/tmp/morv-test-display-0.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(display_lock, 0);
    ASSERT_TRUE(waitFor([&] { return flock(display_lock, LOCK_EX | LOCK_NB) == 0; }, 240000));
    if (access("/tmp/.X11-unix/X0", F_OK) == 0) GTEST_SKIP() << "display :0 is in use";
    char tmpl[] = "/tmp/morv-kbdd-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    mkdir((dir + "/comm").c_str(), 0755);
    mkdir((dir + "/log").c_str(), 0755);
    startd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = dir + "/comm/startd_dgram";
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(0, bind(startd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    timeval tv{0, 10000};
    setsockopt(startd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void TearDown() override {
    stopKbdd();
    stopX();
    if (display != nullptr) XCloseDisplay(display);
    if (startd >= 0) close(startd);
    if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    if (display_lock >= 0) close(display_lock);  // gives the lock back
  }

  void configure(int polling_frequency, int polls_per_update) {
    std::ostringstream cfg;
    cfg << "LOG = " << dir << "/log\nCOMM = " << dir << "/comm\nSPOOL = " << dir << "/log\n"
        << "KBDD_LOG = " << dir << "/log/KbddLog\nMAX_KBDD_LOG = 0\n"
        << "POLLING_FREQUENCY = " << polling_frequency << "\nPOLLS_PER_UPDATE = " << polls_per_update << "\n"
        << "ADMIN_FILE = Morv_admin\n";
    writeFile(dir + "/Morv_config", cfg.str());
    writeFile(dir + "/Morv_admin", "ws1: type = machine\n   address = 127.0.0.1\n");
    writeFile(dir + "/Morv.cfg", "MorvDB = none\nMorvConfig = " + dir + "/Morv_config\n");
  }

  void startKbdd() {
    kbdd = fork();
    if (kbdd == 0) {
      setenv("MORV_MASTER_CONFIG", (dir + "/Morv.cfg").c_str(), 1);
      std::string out = dir + "/log/stdout";
      if (freopen(out.c_str(), "w", stdout) == nullptr || freopen(out.c_str(), "a", stderr) == nullptr) _exit(126);
      execl(MORV_KBDD_BINARY, "Morv_kbdd", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_TRUE(waitFor([&] { return log().find("MORV_KBDD STARTING UP") != std::string::npos; }, 10000))
        << log() << slurp(dir + "/log/stdout");
  }

  int stopKbdd() {
    if (kbdd <= 0) return -1;
    kill(kbdd, SIGTERM);
    int status = 0;
    bool ended = waitFor([&] { return waitpid(kbdd, &status, WNOHANG) == kbdd; }, 10000);
    if (!ended) {
      kill(kbdd, SIGKILL);
      waitpid(kbdd, &status, 0);
    }
    kbdd = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void startX() {
    xvfb = fork();
    if (xvfb == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl("/usr/bin/Xvfb", "Xvfb", ":0", "-nolisten", "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_TRUE(waitFor([&] { return (display = XOpenDisplay(":0")) != nullptr; }, 10000));
  }

  void stopX() {
    if (xvfb <= 0) return;
    if (display != nullptr) {
      XCloseDisplay(display);
      display = nullptr;
    }
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    xvfb = -1;
  }

  // What a user's key press does to the idle time.
  void touch() {
    XResetScreenSaver(display);
    XSync(display, False);
  }

  // Datagrams that arrived since the last call; each must be the note.
  int notes() {
    unsigned char buf[256];
    for (;;) {
      ssize_t n = recv(startd, buf, sizeof buf, 0);
      if (n < 0) break;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(kXEventDatagram), sizeof kXEventDatagram),
                std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n)));
      ++received;
    }
    return received;
  }

  std::string log() const { return slurp(dir + "/log/KbddLog"); }
  int polls() const { return countOf(log(), "screen saver idle time ="); }
  // The idle time of the last poll, in whole seconds; -1 before any.
  int lastIdleSeconds() const {
    std::string l = log();
    size_t at = l.rfind("screen saver idle time = ");
    return at == std::string::npos ? -1 : atoi(l.c_str() + at + strlen("screen saver idle time = "));
  }

  std::string dir;
  int startd = -1;
  pid_t kbdd = -1;
  pid_t xvfb = -1;
  Display* display = nullptr;
  int received = 0;
  int display_lock = -1;
};

TEST_F(KbddXTest, NotesGoToTheStartdOnlyWhileTheUserIsActive) {
  configure(1, 24);
  startX();
  startKbdd();
  // Active: the idle time is kept below the one-second period.
  EXPECT_TRUE(waitFor(
      [&] {
        touch();
        return notes() >= 3;
      },
      15000));
  EXPECT_NE(std::string::npos, log().find("Set POLLING_FREQENCY to 1"));
  EXPECT_NE(std::string::npos, log().find("Not idle"));
  // Idle: once the idle time passes the period, polls send nothing (a note
  // of the last active poll may still be on its way: one poll's grace).
  ASSERT_TRUE(waitFor([&] { return lastIdleSeconds() >= 1; }, 10000)) << log();
  int poll_mark = polls();
  ASSERT_TRUE(waitFor([&] { return polls() >= poll_mark + 1; }, 10000));
  int quiet_from = notes();
  ASSERT_TRUE(waitFor([&] { return polls() >= poll_mark + 4; }, 10000));
  EXPECT_EQ(quiet_from, notes());
  EXPECT_EQ(0, stopKbdd());
  EXPECT_NE(std::string::npos, log().find("Received SIGTERM. Exiting Keybdd."));
}

TEST_F(KbddXTest, MissingDisplayIsRetriedOnTheScheduleThenUsed) {
  configure(1, 3);
  startKbdd();
  ASSERT_TRUE(waitFor([&] { return countOf(log(), "Connection failed on ':0'") >= 1; }, 30000))
      << log() << slurp(dir + "/log/stdout");
  EXPECT_NE(std::string::npos, log().find("Could not open display"));
  // Polls 2 and 3 try nothing; poll 4 tries again.
  ASSERT_TRUE(waitFor([&] { return countOf(log(), "Attempting to connect to X server on ':0'") >= 2; }, 30000))
      << log();
  EXPECT_EQ(0, notes());
  startX();
  ASSERT_TRUE(waitFor([&] { return countOf(log(), "Connection completed on ':0'") >= 1; }, 15000)) << log();
  EXPECT_TRUE(waitFor([&] { return log().find("Display supports ScreenSaverExtension") != std::string::npos; }, 10000))
      << log();
  EXPECT_TRUE(waitFor(
      [&] {
        touch();
        return notes() >= 1;
      },
      10000));
}

TEST_F(KbddXTest, SighupRetimesThePollWithoutARestart) {
  configure(1, 24);
  startX();
  startKbdd();
  configure(2, 5);
  kill(kbdd, SIGHUP);
  ASSERT_TRUE(waitFor([&] { return log().find("Set POLLING_FREQENCY to 2") != std::string::npos; }, 10000)) << log();
  EXPECT_NE(std::string::npos, log().find("SIGHUP received: rereading config files."));
  EXPECT_NE(std::string::npos, log().find("Set POLLS_PER_UPDATE to 5"));
  // Still the same process, and still polling.
  int mark = polls();
  EXPECT_TRUE(waitFor([&] { return polls() > mark; }, 10000));
  EXPECT_EQ(0, stopKbdd());
}

}  // namespace
