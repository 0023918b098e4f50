// The stream listener's connection workers: a silent peer holds one worker
// only, the number of workers stays within its setting however many peers
// connect, and stopping the listener ends every connection it had.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// A loopback client connection to 'port'; -1 when it cannot connect.
int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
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

// Ends the transmission: the worker is free for another connection.
bool sendEnd(MvStream& s) {
  s.encode();
  return fwork::writeHeader(s, makeRouteFlag(0, 0, 0)) && s.endofrecord(TRUE);
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board = new Board;
    ASSERT_EQ(0, proc.initialize(0, nullptr));
    proc.commandTable()->initCmd(81, "Hold", CommandDriver<HoldInbound>::run);
    proc.setLocalMachine(&local);
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> hold(board->mu);
      board->open = true;
      board->changed.notify_all();
    }
    if (listener != nullptr) stopListener();
    delete board;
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
  InetListenInfo* listener = nullptr;
};

TEST_F(ListenerTest, SilentPeerDoesNotDelayAnother) {
  openGate();
  int port = startListener();
  ASSERT_GT(port, 0);
  // Connected, and never sends: it holds its worker until the read limit.
  int silent = connectTo(port);
  ASSERT_GE(silent, 0);
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  MvStream* s = fwork::openStream(fd);
  ASSERT_TRUE(sendHold(*s, 7));
  EXPECT_TRUE(board->waitFor([] { return board->values.size() == 1; }));
  // Stopping wakes the worker still reading from the silent peer, which then
  // sees its connection end.
  stopListener();
  char c;
  EXPECT_EQ(0, read(silent, &c, 1));
  fwork::closeStream(s);
  close(silent);
}

TEST_F(ListenerTest, WorkersStayWithinTheirNumber) {
  const int workers = 3;
  const int backlog = 2;
  const int peers = 24;
  proc.setConnectionWorkers(workers);
  proc.setConnectionBacklog(backlog);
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
  // Every worker is busy and the rest wait, in the backlog or the kernel.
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

}  // namespace
