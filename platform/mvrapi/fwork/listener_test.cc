// The stream listener's event loop and connection workers: idle or silent
// peers hold no worker, the number of workers stays within its setting
// however many peers connect, a whole request has a deadline, open
// connections are bounded per peer and in total, and stopping the listener
// ends every connection it had.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <string>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "gtest/gtest.h"
#include "lib/fwork/command_driver.h"
#include "lib/fwork/command_table.h"
#include "lib/fwork/listen_info.h"
#include "lib/fwork/machine.h"
#include "lib/fwork/net_process.h"
#include "lib/fwork/route_flag.h"
#include "lib/sdo/mv_stream.h"
#include "lib/thread/thread.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

namespace {

constexpr auto kDeadline = std::chrono::seconds(10);

// What the "Hold" transaction (number 81) saw: how many ran at once, and
// the values of those that ended. Each one waits until the test opens the
// gate, so that connections pile up.
struct Board {
  std::mutex mu;
  std::condition_variable changed;
  int running = 0;
  int most = 0;
  bool open = false;
  std::vector<int> values;

  template <class P>
  bool waitFor(P pred) {
    std::unique_lock<std::mutex> hold(mu);
    return changed.wait_for(hold, kDeadline, pred);
  }
};
Board* board = nullptr;

class HoldInbound : public InboundTransAction {
 public:
  HoldInbound(MvStream& s, Machine* m) : InboundTransAction(s, m) {}
  void set_thread_control() override {}  // many run at once
  void do_command() override {
    int v = 0;
    stream->decode();
    streamStatus = stream->route(v);
    if (!streamStatus) return;
    std::unique_lock<std::mutex> hold(board->mu);
    ++board->running;
    board->most = std::max(board->most, board->running);
    board->changed.notify_all();
    board->changed.wait_for(hold, kDeadline, [] { return board->open; });
    --board->running;
    board->values.push_back(v);
    board->changed.notify_all();
  }
};

// "Echo" (number 82): answers the int it reads.
class EchoInbound : public InboundTransAction {
 public:
  EchoInbound(MvStream& s, Machine* m) : InboundTransAction(s, m) {}
  void set_thread_control() override {}
  void do_command() override {
    int v = 0;
    stream->decode();
    streamStatus = stream->route(v);
    if (!streamStatus) return;
    stream->encode();
    streamStatus = stream->route(v) && stream->endofrecord(TRUE);
  }
};

// "Versions" (number 83): answers the version the request's header gave
// the stream and the one recorded on the peer machine.
class VersionsInbound : public InboundTransAction {
 public:
  VersionsInbound(MvStream& s, Machine* m) : InboundTransAction(s, m) {}
  void set_thread_control() override {}
  void do_command() override {
    int onStream = stream->peerVersion();
    int onMachine = peer != nullptr ? peer->getLastKnownVersion() : -2;
    stream->encode();
    streamStatus = stream->route(onStream) && stream->route(onMachine) && stream->endofrecord(TRUE);
  }
};

class Plain : public MvNetProcess {
 public:
  std::mutex mu;
  std::condition_variable cv;
  int opened = -1;
  void handleOpenReturn(int rc) override {
    std::lock_guard<std::mutex> hold(mu);
    opened = rc;
    cv.notify_all();
  }
  bool waitOpen() {
    std::unique_lock<std::mutex> hold(mu);
    cv.wait_for(hold, kDeadline, [&] { return opened != -1; });
    return opened == 0;
  }
};

// A loopback client connection to 'port', from 'from' when given; -1 when
// it cannot connect.
int connectTo(int port, const char* from = nullptr, bool privileged = false) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (privileged) {
    sockaddr_in b{};
    b.sin_family = AF_INET;
    inet_pton(AF_INET, from != nullptr ? from : "127.0.0.1", &b.sin_addr);
    if (fwork::bindPrivilegedPort(fd, AF_INET, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
      close(fd);
      return -1;
    }
  } else if (from != nullptr) {
    sockaddr_in b{};
    b.sin_family = AF_INET;
    inet_pton(AF_INET, from, &b.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends one "Hold" request with 'value' on the stream and ends the record.
bool sendHold(MvStream& s, int value) {
  s.encode();
  int v = value;
  return fwork::writeHeader(s, makeRouteFlag(0, 0, 81)) && s.route(v) && s.endofrecord(TRUE);
}

// One "Echo" round trip; true when the answer came back.
bool echo(MvStream& s, int value) {
  s.encode();
  int v = value;
  if (!fwork::writeHeader(s, makeRouteFlag(0, 0, 82)) || !s.route(v) || !s.endofrecord(TRUE)) return false;
  s.decode();
  int got = -1;
  bool ok = s.route(got) && got == value;
  s.skiprecord();
  return ok;
}

// Whether the other end closes 'fd' within the test deadline (nothing is
// expected to arrive before).
bool closedByPeer(int fd) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) <= 0) return false;
  char c;
  return read(fd, &c, 1) <= 0;
}

// Ends the transmission: the worker is free for another connection.
bool sendEnd(MvStream& s) {
  s.encode();
  return fwork::writeHeader(s, makeRouteFlag(0, 0, 0)) && s.endofrecord(TRUE);
}

class ListenerTest : public LogCaptureTest {
 protected:
  ListenerTest() : LogCaptureTest("listener_test") {}
  void SetUp() override {
    useFlags(D_ALWAYS);
    board = new Board;
    ASSERT_EQ(0, proc.initialize(0, nullptr));
    proc.commandTable()->initCmd(81, "Hold", CommandDriver<HoldInbound>::run);
    proc.commandTable()->initCmd(82, "Echo", CommandDriver<EchoInbound>::run);
    proc.commandTable()->initCmd(83, "Versions", CommandDriver<VersionsInbound>::run);
    proc.commandTable()->allowUsers(81);
    proc.commandTable()->allowUsers(82);
    proc.commandTable()->allowUsers(83);
    proc.setLocalMachine(&local);
    proc.registerPeer(&other);
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> hold(board->mu);
      board->open = true;
      board->changed.notify_all();
    }
    if (listener != nullptr) stopListener();
    delete board;
    LogCaptureTest::TearDown();
  }
  bool logged(const std::string& text) {
    for (const std::string& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  int startListener() {
    listener = new InetListenInfo(SockStream, AfInet);
    listener->setService(0, "test");
    listener->setBindAddress("127.0.0.1");
    if (proc.startStreamConnectionThread(listener) != 0 || !proc.waitOpen()) return -1;
    return listener->boundPort();
  }
  void stopListener() {
    listener->wakeUpListenThread();
    listener->waitTillInactive();
    proc.removeListener(listener);
    delete listener;
    listener = nullptr;
  }
  void openGate() {
    std::lock_guard<std::mutex> hold(board->mu);
    board->open = true;
    board->changed.notify_all();
  }

  Plain proc;
  Machine local{"here", "127.0.0.1"};
  Machine other{"there", "127.0.0.2"};
  InetListenInfo* listener = nullptr;
};

TEST_F(ListenerTest, SilentPeerDoesNotDelayAnother) {
  openGate();
  int port = startListener();
  ASSERT_GT(port, 0);
  // Connected, and never sends: it waits in the event loop, not in a worker.
  int silent = connectTo(port);
  ASSERT_GE(silent, 0);
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  MvStream* s = fwork::openStream(fd);
  ASSERT_TRUE(sendHold(*s, 7));
  EXPECT_TRUE(board->waitFor([] { return board->values.size() == 1; }));
  // Stopping closes the silent peer's connection.
  stopListener();
  char c;
  EXPECT_EQ(0, read(silent, &c, 1));
  fwork::closeStream(s);
  close(silent);
}

TEST_F(ListenerTest, WorkersStayWithinTheirNumber) {
  const int workers = 3;
  const int peers = 24;
  proc.setConnectionWorkers(workers);
  int before = Thread::active_thread_list.count();
  int port = startListener();
  ASSERT_GT(port, 0);
  std::vector<MvStream*> streams;
  for (int i = 0; i < peers; ++i) {
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    MvStream* s = fwork::openStream(fd);
    streams.push_back(s);
    ASSERT_TRUE(sendHold(*s, i));
    ASSERT_TRUE(sendEnd(*s));
  }
  // Every worker is busy and the rest wait in the event loop.
  EXPECT_TRUE(board->waitFor([&] { return board->running == workers; }));
  EXPECT_LE(Thread::active_thread_list.count(), before + 1 + workers);  // the listener and its workers
  openGate();
  EXPECT_TRUE(board->waitFor([&] { return static_cast<int>(board->values.size()) == peers; }));
  {
    std::lock_guard<std::mutex> hold(board->mu);
    EXPECT_EQ(workers, board->most);
    std::vector<int> got = board->values;
    std::sort(got.begin(), got.end());
    for (int i = 0; i < peers; ++i) EXPECT_EQ(i, got[i]);
  }
  EXPECT_LE(Thread::active_thread_list.count(), before + 1 + workers);
  for (MvStream* s : streams) fwork::closeStream(s);
}

// Several requests on one connection run in order on one worker.
TEST_F(ListenerTest, OneConnectionServesItsRequestsInOrder) {
  openGate();
  int port = startListener();
  ASSERT_GT(port, 0);
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  MvStream* s = fwork::openStream(fd);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(sendHold(*s, i));
  ASSERT_TRUE(sendEnd(*s));
  ASSERT_TRUE(board->waitFor([] { return board->values.size() == 5; }));
  {
    std::lock_guard<std::mutex> hold(board->mu);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5}), board->values);
  }
  fwork::closeStream(s);
}

// Hundreds of connected peers that send nothing take no worker and no
// thread: one worker still answers a peer that speaks.
TEST_F(ListenerTest, IdleConnectionsTakeNoWorker) {
  openGate();
  proc.setConnectionWorkers(1);
  int before = Thread::active_thread_list.count();
  int port = startListener();
  ASSERT_GT(port, 0);
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  MvStream* s = fwork::openStream(fd);
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(echo(*s, i));
  EXPECT_LE(Thread::active_thread_list.count(), before + 2);  // the listener and one worker
  fwork::closeStream(s);
  for (int i : idle) close(i);
}

// A whole request has a deadline: a peer that trickles its request a byte
// at a time, or stops in the middle, is dropped when it passes, and the
// worker serves others meanwhile.
TEST_F(ListenerTest, SlowSenderIsDroppedAtTheRequestDeadline) {
  openGate();
  proc.setConnectionWorkers(1);
  proc.setRequestDeadline(1);
  int port = startListener();
  ASSERT_GT(port, 0);
  // An Echo request: mark, word, version, value.
  const unsigned char request[] = {0x80, 0, 0, 12, 0, 0, 0, 82, 0, 0, 0, 234, 0, 0, 0, 5};
  struct Case {
    const char* name;
    size_t sent;     // bytes sent before the peer slows down
    bool trickle;    // then one byte at each pause
  } cases[] = {
      {"trickles a byte at a time", 0, true},
      {"stops after the header", 8, false},
      {"stops inside the mark", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int slow = connectTo(port);
    ASSERT_GE(slow, 0);
    if (c.sent > 0) {
      ASSERT_EQ(static_cast<ssize_t>(c.sent), write(slow, request, c.sent));
    }
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    size_t next = c.sent;
    while (!closed && std::chrono::steady_clock::now() - start < kDeadline) {
      if (c.trickle && next < sizeof request - 1) {
        ASSERT_EQ(1, write(slow, request + next, 1));
        ++next;
      }
      // Wait for the server to close, a fifth of the deadline at most.
      pollfd p = {slow, POLLIN, 0};
      if (poll(&p, 1, 200) > 0) {
        char b;
        closed = read(slow, &b, 1) <= 0;
      }
    }
    EXPECT_TRUE(closed);
    close(slow);
    // The only worker is free again.
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    MvStream* s = fwork::openStream(fd);
    EXPECT_TRUE(echo(*s, 9));
    fwork::closeStream(s);
  }
  EXPECT_TRUE(logged("within its time limit"));
}

// Open connections are bounded per peer address and in all; a connection
// over a bound is closed at once with a log line, and one closed makes room.
TEST_F(ListenerTest, OpenConnectionsAreBoundedPerPeerAndInAll) {
  openGate();
  proc.setMaxConnectionsPerPeer(3);
  proc.setMaxConnections(5);
  int port = startListener();
  ASSERT_GT(port, 0);
  struct Case {
    const char* from;
    bool admitted;
    const char* logLine;  // for a refusal
  } cases[] = {
      {"127.0.0.1", true, nullptr},  {"127.0.0.1", true, nullptr},
      {"127.0.0.1", true, nullptr},  {"127.0.0.1", false, "the most one peer may hold"},
      {"127.0.0.2", true, nullptr},  {"127.0.0.2", true, nullptr},
      {"127.0.0.2", false, "the most this listener allows"},
  };
  std::vector<MvStream*> open;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " #" + std::to_string(++n));
    int fd = connectTo(port, c.from);
    ASSERT_GE(fd, 0);
    if (c.admitted) {
      MvStream* s = fwork::openStream(fd);
      open.push_back(s);
      EXPECT_TRUE(echo(*s, n));
    } else {
      EXPECT_TRUE(closedByPeer(fd));
      close(fd);
      EXPECT_TRUE(logged(c.logLine));
    }
  }
  // One of the first peer's closes: the first peer may connect again.
  fwork::closeStream(open.front());
  open.erase(open.begin());
  bool again = false;
  for (int tries = 0; tries < 100 && !again; ++tries) {  // the close reaches the loop soon
    int fd = connectTo(port, "127.0.0.1");
    ASSERT_GE(fd, 0);
    MvStream* s = fwork::openStream(fd);
    again = echo(*s, 99);
    if (again) {
      open.push_back(s);
    } else {
      fwork::closeStream(s);
    }
  }
  EXPECT_TRUE(again);
  for (MvStream* s : open) fwork::closeStream(s);
}

// Out of descriptors, accepting rests and starts again: connections that
// completed meanwhile wait in the kernel and are served once descriptors
// are free again, none lost.
TEST_F(ListenerTest, ConnectionsWaitOutALackOfDescriptors) {
#ifdef MORV_TYPE_CHECKS_NEED_DESCRIPTORS
  // The checker's dynamic type check opens a pipe; without a free
  // descriptor it reports any object it has not seen yet as invalid.
  GTEST_SKIP() << "the undefined-behaviour checker needs free descriptors";
#endif
  openGate();
  int port = startListener();
  ASSERT_GT(port, 0);
  // The first connection is served as usual (every thread's loop is set up).
  int first = connectTo(port);
  ASSERT_GE(first, 0);
  MvStream* s0 = fwork::openStream(first);
  ASSERT_TRUE(echo(*s0, 1));
  const int peers = 3;
  std::vector<int> fds;
  for (int i = 0; i < peers; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  // The log is read through a descriptor opened now: once the limit is
  // tight, opening it would fail.
  const int logFd = open(log_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(logFd, 0);
  auto logHolds = [logFd](const char* text) {
    std::string all;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(logFd, buf, sizeof buf, at)) > 0; at += n) all.append(buf, static_cast<size_t>(n));
    return all.find(text) != std::string::npos;
  };
  // No descriptor is free below the limit: the listener's accept fails.
  rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
  std::vector<MvStream*> streams;
  bool rested = false;
  {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < peers; ++i) {
      ASSERT_EQ(0, connect(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof a));
      MvStream* s = new MvStream(fds[i], NetRecordStream::SocketStream);
      s->setOwnsFd(1);
      streams.push_back(s);
      s->encode();
      int v = 10 + i;
      ASSERT_TRUE(fwork::writeHeader(*s, makeRouteFlag(0, 0, 82)) && s->route(v) && s->endofrecord(TRUE));
    }
    rested = eventually([&] { return logHolds("accepting rests"); });
  }
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
  close(logFd);
  EXPECT_TRUE(rested);
  for (int i = 0; i < peers; ++i) {
    SCOPED_TRACE(i);
    MvStream& s = *streams[i];
    s.decode();
    int got = -1;
    EXPECT_TRUE(s.route(got));
    EXPECT_EQ(10 + i, got);
    s.skiprecord();
  }
  // The thread set's listening socket is back: a new connection is served.
  EXPECT_TRUE(echo(*s0, 2));
  int later = connectTo(port);
  ASSERT_GE(later, 0);
  MvStream* s1 = fwork::openStream(later);
  EXPECT_TRUE(echo(*s1, 3));
  fwork::closeStream(s1);
  for (MvStream* s : streams) fwork::closeStream(s);
  fwork::closeStream(s0);
}

// While every serving place is taken, the loop still accepts: a connection
// over a bound is refused at once, and one within them is served as soon as
// a place comes free.
TEST_F(ListenerTest, BoundsHoldWhileEveryWorkerIsBusy) {
  proc.setConnectionWorkers(1);
  proc.setMaxConnectionsPerPeer(2);
  int port = startListener();
  ASSERT_GT(port, 0);
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  MvStream* busy = fwork::openStream(fd);
  ASSERT_TRUE(sendHold(*busy, 1));
  ASSERT_TRUE(board->waitFor([] { return board->running == 1; }));
  int waiting = connectTo(port);
  ASSERT_GE(waiting, 0);
  MvStream* next = fwork::openStream(waiting);
  ASSERT_TRUE(sendHold(*next, 2));
  int over = connectTo(port);
  ASSERT_GE(over, 0);
  EXPECT_TRUE(closedByPeer(over));
  close(over);
  EXPECT_TRUE(logged("the most one peer may hold"));
  openGate();
  EXPECT_TRUE(board->waitFor([] { return board->values.size() == 2; }));
  fwork::closeStream(next);
  fwork::closeStream(busy);
}

// Each request's header carries its sender's protocol version: the stream
// takes it for that request, and the peer machine records it when the
// connection proves a daemon sent it. A version outside its range ends the
// connection and leaves the machine as it was.
TEST_F(ListenerTest, HeaderVersionIsRecordedOnThePeerFromADaemonOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to bind privileged ports";
  int port = startListener();
  ASSERT_GT(port, 0);
  struct Case {
    const char* name;
    bool privileged;
    int version;
    bool answered;
    int onMachine;  // afterwards
  } cases[] = {
      {"ordinary port: the stream only", false, 200, true, -1},
      {"privileged port: recorded", true, 200, true, 200},
      {"a later request: recorded again", true, 233, true, 233},
      {"ordinary port cannot lower it", false, 99, true, 233},
      {"negative version", true, -5, false, 233},
      {"version out of range", true, 70000, false, 233},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connectTo(port, "127.0.0.2", c.privileged);
    ASSERT_GE(fd, 0);
    MvStream* s = fwork::openStream(fd);
    s->encode();
    ASSERT_TRUE(fwork::writeHeader(*s, makeRouteFlag(0, 0, 83), c.version) && s->endofrecord(TRUE));
    s->decode();
    int onStream = -9, onMachine = -9;
    bool answered = s->route(onStream) && s->route(onMachine);
    EXPECT_EQ(c.answered, answered);
    if (answered) {
      EXPECT_EQ(c.version, onStream);
      EXPECT_EQ(c.onMachine, onMachine);
    }
    fwork::closeStream(s);
    EXPECT_EQ(c.onMachine, other.getLastKnownVersion());
  }
}

}  // namespace
