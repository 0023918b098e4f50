// The test daemon as a process: inbound transactions through its drivers,
// refused peers and numbers, outbound queues with retries, signals and
// exit statuses.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "lib/fwork/all_commands.h"
#include "lib/fwork/route_flag.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "lib/sdo/element.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/mvstring.h"
#include "testing/stand_in_listener.h"

namespace {

std::string binaryDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  std::string p(buf);
  return p.substr(0, p.rfind('/'));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits until 'cond' holds; false at the deadline.
template <class F>
bool waitFor(F cond, int timeout_ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// One client connection to the daemon from a chosen loopback address.
class Client {
 public:
  // From a privileged port, as a daemon connects (the tests run as root),
  // unless 'privileged' is false.
  Client(int port, const char* from = "127.0.0.1", bool privileged = true) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    if (privileged) {
      fwork::bindPrivilegedPort(fd, AF_INET, reinterpret_cast<sockaddr*>(&src), sizeof src);
    } else {
      bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    connected = connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
    struct timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    s = new MvStream(fd, NetRecordStream::SocketStream);
  }
  ~Client() {
    delete s;
    close(fd);
  }
  // Sends a request: the header word (origin command 1, destination resd
  // 12) and the ints of its body, ending the record.
  bool send(unsigned number, std::vector<int> body) {
    s->encode();
    bool ok = fwork::writeHeader(*s, 0x1C000000u | number);
    for (int& v : body) ok = ok && s->route(v);
    return ok && s->endofrecord(TRUE);
  }
  // Reads 'n' ints of one reply record; empty on failure.
  std::vector<int> reply(int n) {
    s->decode();
    std::vector<int> out;
    for (int i = 0; i < n; ++i) {
      int v;
      if (!s->route(v)) return {};
      out.push_back(v);
    }
    s->skiprecord();
    return out;
  }
  // True when the daemon closed the connection (nothing more to read).
  bool closedByPeer() {
    char c;
    ssize_t r = recv(fd, &c, 1, 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }
  int fd;
  bool connected;
  MvStream* s;
};

class TestDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fwork_daemon_XXXXXX";
    dir = mkdtemp(tmpl);
    log = dir + "/daemon.log";
    portFile = dir + "/port";
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::string cmd = "rm -rf " + dir;
    if (system(cmd.c_str()) != 0) {
    }
  }

  // Starts the daemon with extra arguments; true once it reported its port.
  bool start(std::vector<std::string> extra = {}, bool expectPort = true) {
    std::vector<std::string> args = {binaryDir() + "/morv_test_daemon", "-o", portFile, "-l", log, "-r", "10"};
    bool hasPort = false;
    for (auto& e : extra) hasPort = hasPort || e == "-p";
    if (!hasPort) {
      args.push_back("-p");
      args.push_back("0");
    }
    args.insert(args.end(), extra.begin(), extra.end());
    pid = fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (!expectPort) return true;
    if (!waitFor([&] { return !readFile(portFile).empty(); })) return false;
    port = std::atoi(readFile(portFile).c_str());
    return port > 0;
  }
  // Waits for the daemon to exit; its exit status, or -1.
  int waitExit() {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  bool logHas(const std::string& what) {
    return waitFor([&] { return readFile(log).find(what) != std::string::npos; });
  }
  // The six counters the daemon keeps for the asking peer.
  std::vector<int> stats(const char* from = "127.0.0.1") {
    Client c(port, from);
    if (!c.send(44, {})) return {};
    return c.reply(6);
  }

  std::string dir, log, portFile;
  pid_t pid = -1;
  int port = 0;
};

enum { CONNS, FAILED_CONNS, IN, FAILED_IN, OUT, FAILED_OUT };

TEST_F(TestDaemonTest, RunsInboundTransactionsThroughTheirDrivers) {
  ASSERT_TRUE(start());
  {
    Client c(port);
    ASSERT_TRUE(c.connected);
    ASSERT_TRUE(c.send(75, {41}));
    EXPECT_EQ(std::vector<int>{42}, c.reply(1));
    ASSERT_TRUE(c.send(75, {1}));  // a second request on the same connection
    EXPECT_EQ(std::vector<int>{2}, c.reply(1));
  }
  std::vector<int> s = stats();
  ASSERT_EQ(6u, s.size());
  EXPECT_EQ(3, s[IN]);  // two pings and this status request
  EXPECT_EQ(0, s[FAILED_IN]);
  EXPECT_EQ(2, s[CONNS]);
  EXPECT_TRUE(logHas("@@@ Transaction 75 (Ping) from localhost: done"));

  {
    Client c(port, "127.0.0.2");  // a second configured host has counters of its own
    ASSERT_TRUE(c.send(75, {7}));
    EXPECT_EQ(std::vector<int>{8}, c.reply(1));
  }
  s = stats("127.0.0.2");
  ASSERT_EQ(6u, s.size());
  EXPECT_EQ(2, s[IN]);
}

TEST_F(TestDaemonTest, FilteredTransactionIsCountedButNotFailed) {
  ASSERT_TRUE(start());
  {
    Client c(port);
    ASSERT_TRUE(c.send(43, {}));
    ASSERT_TRUE(c.send(75, {5}));  // the connection stays usable
    EXPECT_EQ(std::vector<int>{6}, c.reply(1));
  }
  EXPECT_TRUE(logHas("Filter prevented transaction from executing."));
  std::vector<int> s = stats();
  ASSERT_EQ(6u, s.size());
  EXPECT_EQ(3, s[IN]);
  EXPECT_EQ(0, s[FAILED_IN]);
}

TEST_F(TestDaemonTest, MalformedBodyFailsThatTransactionOnly) {
  ASSERT_TRUE(start());
  {
    Client c(port);
    // A text whose length is far beyond what a decoder accepts.
    ASSERT_TRUE(c.send(38, {0x7fffffff, 1, 2}));
    EXPECT_TRUE(c.closedByPeer());
  }
  EXPECT_TRUE(logHas("malformed Prio request from localhost"));
  {
    Client c(port);
    ASSERT_TRUE(c.send(75, {9}));
    EXPECT_EQ(std::vector<int>{10}, c.reply(1));
  }
  std::vector<int> s = stats();
  ASSERT_EQ(6u, s.size());
  EXPECT_EQ(1, s[FAILED_IN]);
  EXPECT_EQ(3, s[IN]);
  EXPECT_EQ(1, s[FAILED_CONNS]);  // the malformed request ended its connection
}

TEST_F(TestDaemonTest, RefusesNumbersWithoutASlot) {
  ASSERT_TRUE(start());
  struct Case {
    unsigned number;
    const char* line;
  } cases[] = {
      {74, "Transaction 74 from localhost refused: no handler for this number"},
      {267, "Transaction 267 from localhost refused: number outside the command table"},
      {0xFFFFFF, "Transaction 16777215 from localhost refused: number outside the command table"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.number);
    Client c(port);
    ASSERT_TRUE(c.send(k.number, {1}));
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_TRUE(logHas(k.line));
  }
  Client c(port);
  ASSERT_TRUE(c.send(75, {1}));
  EXPECT_EQ(std::vector<int>{2}, c.reply(1));
}

TEST_F(TestDaemonTest, UnknownHostIsRefusedBeforeAnyTransaction) {
  ASSERT_TRUE(start());
  for (int i = 0; i < 3; ++i) {
    Client c(port, "127.0.0.3");
    c.send(75, {1});
    EXPECT_TRUE(c.closedByPeer());
  }
  EXPECT_TRUE(logHas("Connection from 127.0.0.3 refused"));
  // Logged once in the minute, whatever the number of attempts; and no
  // transaction ran.
  EXPECT_EQ(1u, countOf(readFile(log), "Connection from 127.0.0.3 refused"));
  EXPECT_EQ(std::string::npos, readFile(log).find("@@@ Transaction 75"));
}

TEST_F(TestDaemonTest, OutboundTransactionsAreRetriedUntilAccepted) {
  StandInListener peer(StandInListener::INET, 2);  // refuses the first two connections
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(start({"-t", std::to_string(peer.port())}));
  {
    Client c(port);
    ASSERT_TRUE(c.send(71, {5, 0}));
    EXPECT_EQ(std::vector<int>{5}, c.reply(1));
  }
  ASSERT_TRUE(peer.waitArrivals(5, 10000));
  std::vector<StandInListener::Arrival> got = peer.arrivals();
  ASSERT_EQ(5u, got.size());
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(i + 1, got[i].value);            // arrival order kept
    EXPECT_EQ(0xCC00004Bu, got[i].word);      // resource manager to resource manager, 75
  }
  EXPECT_EQ(3, peer.connections());
  EXPECT_TRUE(waitFor([&] { return peer.endsOfTransmission() >= 1; }));
}

TEST_F(TestDaemonTest, LimitedOutboundTransactionGivesUpAfterThreeAttempts) {
  StandInListener peer(StandInListener::INET, 1000);  // refuses everything
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(start({"-t", std::to_string(peer.port())}));
  {
    Client c(port);
    ASSERT_TRUE(c.send(71, {1, 1}));
    EXPECT_EQ(std::vector<int>{1}, c.reply(1));
  }
  EXPECT_TRUE(logHas("Transaction 75 to standin (port " + std::to_string(peer.port()) +
                     ") given up after 3 attempts."));
  EXPECT_EQ(3, peer.connections());
}

TEST_F(TestDaemonTest, AnswersTheFrameworksCommonRequests) {
  ASSERT_TRUE(start());
  {
    Client c(port);  // 112: one integer element, one int answer
    c.s->encode();
    Element* on = Element::allocate_int(1);
    ASSERT_TRUE(fwork::writeHeader(*c.s, 0x9C000000u | 112) && c.s->route(on) && c.s->endofrecord(TRUE));
    Element::discard(on);
    EXPECT_EQ(std::vector<int>{1}, c.reply(1));
  }
  EXPECT_TRUE(logHas("Saving of logs turned on by request."));
  {
    Client c(port);  // 36: host name and version
    c.s->encode();
    string host("peer2");
    int version = 200;
    ASSERT_TRUE(fwork::writeHeader(*c.s, 0x9C000000u | 36) && c.s->route(host) && c.s->route(version) &&
                c.s->endofrecord(TRUE));
  }
  EXPECT_TRUE(logHas("Protocol reset for peer2 (version 200)."));
  for (unsigned number : {170u, 229u}) {
    Client c(port);
    ASSERT_TRUE(c.send(number, {}));
  }
  EXPECT_TRUE(logHas("Log dump requested."));
  EXPECT_TRUE(logHas("Lock dump: configuration lock "));
}

// The requests that change how the daemon treats its peers and logs (36,
// 111, 112) are for the local master alone: from this host, on a connection
// that proves a daemon, with the master as the word's origin.
TEST_F(TestDaemonTest, OnlyTheLocalMasterResetsVersionsAndSwitchesLogging) {
  ASSERT_TRUE(start());
  struct Case {
    const char* name;
    const char* from;
    bool privileged;
    unsigned origin;
    std::vector<int> answer;  // to 112; empty: the connection ends unanswered
    const char* logLine;      // what the daemon logs of the 36 that follows
  } cases[] = {
      {"local master", "127.0.0.1", true, MV_XactMaster, {1}, "Protocol reset for peer2 (version 100)."},
      {"a schedd of this host", "127.0.0.1", true, MV_XactSchedd, {-1},
       "Protocol reset from localhost refused: only the local master may send it."},
      {"the master of another host", "127.0.0.2", true, MV_XactMaster, {-1},
       "Protocol reset from peer2 refused: only the local master may send it."},
      {"any local user", "127.0.0.1", false, MV_XactMaster, {},
       "transaction 112 (ControlSavelog) comes only from a daemon"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Client k(port, c.from, c.privileged);
      k.s->encode();
      Element* on = Element::allocate_int(1);
      ASSERT_TRUE(fwork::writeHeader(*k.s, makeRouteFlag(c.origin, MV_XactResd, ControlSavelogCmd)) &&
                  k.s->route(on) && k.s->endofrecord(TRUE));
      Element::discard(on);
      EXPECT_EQ(c.answer, k.reply(1));
    }
    {
      Client k(port, c.from, c.privileged);
      k.s->encode();
      string host("peer2");
      int version = 100 + n++;
      ASSERT_TRUE(fwork::writeHeader(*k.s, makeRouteFlag(c.origin, MV_XactResd, ProtocolResetCmd)) &&
                  k.s->route(host) && k.s->route(version) && k.s->endofrecord(TRUE));
    }
    EXPECT_TRUE(logHas(c.logLine));
  }
  std::string all = readFile(log);
  for (int v = 101; v < 100 + n; ++v) {
    EXPECT_EQ(std::string::npos, all.find("Protocol reset for peer2 (version " + std::to_string(v) + ")"));
  }
  EXPECT_EQ(1u, countOf(all, "Saving of logs turned on by request."));
}

TEST_F(TestDaemonTest, SignalsReachTheHooks) {
  ASSERT_TRUE(start());
  kill(pid, SIGHUP);
  EXPECT_TRUE(logHas("TestDaemon: Got SIGHUP."));
  kill(pid, SIGUSR2);
  EXPECT_TRUE(logHas("TestDaemon: Got SIGUSR2."));
  EXPECT_TRUE(logHas("SIGUSR2: "));  // the framework's own part
  Client c(port);                    // still serving
  ASSERT_TRUE(c.send(75, {1}));
  EXPECT_EQ(std::vector<int>{2}, c.reply(1));
}

TEST_F(TestDaemonTest, OrderlyStopExitsZero) {
  struct Case {
    int sig;
    const char* line;
  } cases[] = {{SIGTERM, "Killed by SIGTERM"}, {SIGINT, "Killed by SIGINT"}, {SIGQUIT, "Killed by SIGQUIT"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    unlink(portFile.c_str());
    unlink(log.c_str());
    ASSERT_TRUE(start());
    kill(pid, k.sig);
    EXPECT_EQ(0, waitExit());
    EXPECT_NE(std::string::npos, readFile(log).find(k.line));
  }
}

TEST_F(TestDaemonTest, FailedStartExitsNonZeroWithTheReason) {
  // Occupy a port so that the daemon's listener cannot open it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(fd, 1));
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  ASSERT_TRUE(start({"-p", std::to_string(ntohs(a.sin_port))}, false));
  EXPECT_NE(0, waitExit());
  std::string text = readFile(log);
  EXPECT_NE(std::string::npos, text.find("Cannot open listener port " + std::to_string(ntohs(a.sin_port)) +
                                         ": Address already in use"));
  EXPECT_NE(std::string::npos, text.find("the listener could not be opened; stopping"));
  close(fd);
}

}  // namespace
