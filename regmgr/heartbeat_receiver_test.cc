/*
 * Tests the heartbeat receiver by direct calls for the byte check and the queue bound, and over
 * loopback sockets for reception, stopping and a port already taken. The socket tests start on
 * port 0, so that the system picks a free port, which boundPort then tells. Datagrams are sent
 * from distinct 127.x addresses, because the source address is what the receiver reports.
 */
#include "regmgr/heartbeat_receiver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "testing/eventually.h"

namespace {

TEST(HeartbeatReceiverTest, OnlyTheFirstSixBytesDecide) {
  struct Case {
    std::string bytes;
    bool heartbeat;
  };
  // The last case needs its explicit length of 8 (six bytes, a NUL and 'x'): built from the bare
  // literal, the string would end at the NUL.
  const Case cases[] = {{"MV_HB\n", true},
                        {"MV_HB\nanything", true},
                        {"MV_HB", false},
                        {"", false},
                        {"MV_HB\r", false},
                        {"mv_hb\n", false},
                        {std::string("MV_HB\n\0x", 8), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(c.heartbeat, HeartbeatReceiver::isHeartbeat(c.bytes.data(), c.bytes.size()));
  }
}

bool sendFrom(const char* from, int port, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from, &a.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  sockaddr_in b{};
  b.sin_family = AF_INET;
  b.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &b.sin_addr);
  bool ok = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&b), sizeof b) ==
            static_cast<ssize_t>(bytes.size());
  close(fd);
  return ok;
}

TEST(HeartbeatReceiverTest, DatagramsArriveInBatchesBySourceAddress) {
  // Declared before the receiver, and so destroyed after it: the consumer lambda refers to both
  // from another thread.
  std::mutex mu;
  std::vector<HeartbeatArrival> got;
  HeartbeatReceiver r;
  ASSERT_EQ(0, r.start(
                   0, AF_INET,
                   [&](const std::vector<HeartbeatArrival>& b) {
                     std::lock_guard<std::mutex> hold(mu);
                     got.insert(got.end(), b.begin(), b.end());
                   },
                   [] { return static_cast<time_t>(4242); }));
  ASSERT_TRUE(sendFrom("127.0.0.5", r.boundPort(), "MV_HB\n"));
  ASSERT_TRUE(sendFrom("127.0.0.6", r.boundPort(), "junk"));
  // 306 bytes, more than the 128 of kReadBytes; the first six still make it a heartbeat.
  ASSERT_TRUE(sendFrom("127.0.0.7", r.boundPort(), "MV_HB\n" + std::string(300, 'y')));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> hold(mu);
    return got.size() == 2;
  }));
  std::lock_guard<std::mutex> hold(mu);
  EXPECT_EQ("127.0.0.5", got[0].address);
  EXPECT_EQ("127.0.0.7", got[1].address);
  EXPECT_EQ(4242, got[0].when);
  EXPECT_EQ(1, r.junk());
}

TEST(HeartbeatReceiverTest, StopDoesNotWaitForADatagram) {
  HeartbeatReceiver r;
  ASSERT_EQ(0, r.start(0, AF_INET, nullptr, nullptr));
  auto start = std::chrono::steady_clock::now();
  r.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(HeartbeatReceiverTest, PortInUseFailsTheStart) {
  HeartbeatReceiver a, b;
  ASSERT_EQ(0, a.start(0, AF_INET, nullptr, nullptr));
  EXPECT_EQ(-1, b.start(a.boundPort(), AF_INET, nullptr, nullptr));
}

TEST(HeartbeatReceiverTest, QueueIsBounded) {
  HeartbeatReceiver r;  // not started: nothing takes the queue
  // 1048576 + 3 calls: the first 1048576 fill the queue and the last three are dropped.
  for (int i = 0; i < HeartbeatReceiver::kMaxQueued + 3; ++i) r.enqueue("10.0.0.1", 1);
  EXPECT_EQ(3, r.dropped());
}

}  // namespace
