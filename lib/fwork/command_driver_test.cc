/*
 * Runs a transaction that records what happens to it through CommandDriver, directly and from a
 * CommandTable slot, and checks the result, the peer's counters and the reference count. The
 * driver creates and releases the transaction itself, so a test steers it and reads it back
 * through one global record, which the fixture clears before each of its tests. The streams sit on
 * one end of a socket pair; the other end reads the bytes of an acknowledgement and of an end of
 * transmission. The last test checks how origin, destination and number are packed into an
 * outbound word.
 */
#include "lib/fwork/command_driver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "lib/fwork/command_table.h"
#include "lib/fwork/machine.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/printer.h"

namespace {

// What the probe transaction does, and what it saw.
struct Probe {
  int filter = 0;
  int status = 1;   // stream status do_command leaves
  int ran = 0;
  int destroyed = 0;
  int refAtRun = 0;
};
Probe probe;

class ProbeTransaction : public InboundTransAction {
 public:
  ProbeTransaction(MvStream& s, Machine* m) : InboundTransAction(s, m) {}
  ~ProbeTransaction() override { ++probe.destroyed; }
  int commandFilter() override { return probe.filter; }
  void do_command() override {
    ++probe.ran;
    probe.refAtRun = display_ref();
    // The driver looks at the status after execute(): 0 makes it count a failure and return 0.
    streamStatus = probe.status;
  }
};

class CommandDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    probe = Probe();
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  }
  void TearDown() override {
    // Only the reading end is closed here. fds[0] carries the stream, and each test closes it
    // itself at its end.
    if (fds[1] >= 0) close(fds[1]);
  }
  int fds[2] = {-1, -1};
  Machine peer{"peer.example", "127.0.0.2"};
  int total() { return peer.getTransactionCounter().getData(TransActionCounter::TOTAL_IN_TRANSACTIONS); }
  int failed() { return peer.getTransactionCounter().getData(TransActionCounter::FAILED_IN_TRANSACTIONS); }
};

TEST_F(CommandDriverTest, OutcomesAndCounters) {
  struct Case {
    const char* what;
    int filter, status;
    bool connected;
    int result, ran, failed;
  } cases[] = {
      {"runs and succeeds on an open stream", 0, 1, true, 1, 1, 0},
      {"a filter that refuses keeps status 1", 1, 0, true, 1, 0, 0},
      {"failed stream operations on an open stream", 0, 0, true, 0, 1, 1},
      {"success on a stream without its connection", 0, 1, false, 0, 1, 0},
  };
  // The peer lives through all four cases, so its counters add up: the totals run 1, 2, 3, 4 and
  // the failures 0, 0, 1, 1.
  int expectTotal = 0, expectFailed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    probe = Probe();
    probe.filter = c.filter;
    // When the filter refuses, do_command() does not run and this value never reaches the
    // transaction, so the second case returns 1 although it asks for status 0.
    probe.status = c.status;
    MvStream* s = c.connected ? new MvStream(fds[0], NetRecordStream::SocketStream) : new MvStream();
    EXPECT_EQ(c.result, CommandDriver<ProbeTransaction>::run(*s, &peer, nullptr));
    EXPECT_EQ(c.ran, probe.ran);
    EXPECT_EQ(1, probe.destroyed);  // the driver's reference was the only one
    if (c.ran) {
      EXPECT_EQ(1, probe.refAtRun);
    }
    ++expectTotal;
    expectFailed += c.failed;
    EXPECT_EQ(expectTotal, total());
    EXPECT_EQ(expectFailed, failed());
    delete s;
  }
  close(fds[0]);
}

TEST_F(CommandDriverTest, TableRunsTheDriverOfItsSlot) {
  CommandTable table;
  EXPECT_EQ(267, table.table_size());
  for (int n : {0, 75, 266}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(0, table.name(n).length());
    EXPECT_EQ(nullptr, table.runFunction(n));
    EXPECT_FALSE(table.is_valid(n));
  }
  EXPECT_EQ(0, table.initCmd(75, "Ping", CommandDriver<ProbeTransaction>::run));
  EXPECT_EQ(-1, table.initCmd(267, "EndOfCommands", CommandDriver<ProbeTransaction>::run));
  EXPECT_EQ(-1, table.initCmd(-1, "negative", CommandDriver<ProbeTransaction>::run));
  EXPECT_TRUE(table.is_valid(75));
  EXPECT_STREQ("Ping", table.name(75).c_str());

  MvStream s(fds[0], NetRecordStream::SocketStream);
  EXPECT_EQ(1, table.execute(75, s, &peer, nullptr));
  EXPECT_EQ(1, probe.ran);
  // Slot 74 is within the table but has no driver, and 267 is outside it; both give -1 before any
  // driver runs, so the total below stays at 1.
  EXPECT_EQ(-1, table.execute(74, s, &peer, nullptr));
  EXPECT_EQ(-1, table.execute(267, s, &peer, nullptr));
  EXPECT_EQ(1, total());
  close(fds[0]);
}

// Reads exactly n bytes from fd.
bool readAll(int fd, unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    // read() may return fewer bytes than asked for on a stream socket, so the loop goes on from
    // where it stopped. End of file or an error gives false.
    ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

TEST_F(CommandDriverTest, SendAckWritesOneIntRecord) {
  MvStream s(fds[0], NetRecordStream::SocketStream);
  ProbeTransaction tx(s, &peer);
  // Puts the stream in the reading direction first, as after a request, so the test shows that
  // send_ack() still writes its record.
  s.decode();
  EXPECT_NE(0, tx.send_ack(-1));
  unsigned char buf[8];
  ASSERT_TRUE(readAll(fds[1], buf, 8));
  const unsigned char want[8] = {0x80, 0, 0, 4, 0xff, 0xff, 0xff, 0xff};  // last fragment of 4 bytes, -1
  EXPECT_EQ(0, std::memcmp(want, buf, 8));
  close(fds[0]);
}

TEST_F(CommandDriverTest, EndOfTransmissionOnlyEndsTheRecord) {
  MvStream s(fds[0], NetRecordStream::SocketStream);
  EOTCmd* eot = new EOTCmd(SockStream);
  eot->get_ref();
  EXPECT_NE(0, eot->executeCommand(&s));
  unsigned char buf[4];
  ASSERT_TRUE(readAll(fds[1], buf, 4));
  const unsigned char want[4] = {0x80, 0, 0, 0};  // an empty last fragment
  EXPECT_EQ(0, std::memcmp(want, buf, 4));
  // 0 is the count left: executeCommand() kept no reference, and the one taken above was the last.
  EXPECT_EQ(0, eot->rel_ref());
  close(fds[0]);
}

TEST_F(CommandDriverTest, TracesTheReferenceAndTheFilter) {
  char path[] = "/tmp/fwork_driver_log_XXXXXX";
  int lfd = mkstemp(path);
  ASSERT_GE(lfd, 0);
  close(lfd);
  Printer* p = new Printer(path, 0, true, D_ALWAYS | D_REFCOUNT | D_COMMAND_FILTER);
  Printer::setDefPrinter(p);
  MvStream s(fds[0], NetRecordStream::SocketStream);
  CommandDriver<ProbeTransaction>::run(s, &peer, nullptr);
  probe.filter = 1;
  CommandDriver<ProbeTransaction>::run(s, &peer, nullptr);
  Printer::setDefPrinter(nullptr);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string log = text.str();
  // This is the form GCC gives __PRETTY_FUNCTION__ in a template; Clang words the template
  // argument differently.
  EXPECT_NE(std::string::npos, log.find("CommandDriver<T>::run(MvStream&, Machine*, void*) [with T = "));
  EXPECT_NE(std::string::npos, log.find("reference count incremented to 1\n"));
  EXPECT_NE(std::string::npos, log.find("reference count decremented to 0\n"));
  EXPECT_NE(std::string::npos, log.find("Filter prevented transaction from executing.\n"));
  unlink(path);
  close(fds[0]);
}

TEST(RouteFlagTest, OutboundWord) {
  struct Case {
    unsigned origin, destination;
    int number;
    RouteFlag_t word;
  } cases[] = {
      {MV_XactResd, MV_XactCM, 228, 0xC30000E4u},
      {MV_XactRegMgr, MV_XactResd, 228, 0xBC0000E4u},
      {MV_XactResd, MV_XactAPI, 32, 0xC8000020u},
      {MV_XactConfigurator, MV_XactBuf, 79, 0xDA00004Fu},
      {0x1C, 0x23, 228, 0xC30000E4u},  // bits above the fourth are not carried
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    struct Numbered : OutboundTransAction {
      Numbered(int n) : OutboundTransAction(n, SockStream) {}
      void do_command() override {}
    } n(c.number);
    n.origin(c.origin);
    n.destination(c.destination);
    // The origin takes the top four bits, the destination the next four and the number the low 24.
    // In the last case 0x1C keeps 0xC, 0x23 keeps 3 and 228 is 0xE4, which gives 0xC30000E4.
    EXPECT_EQ(c.word, n.routeFlag());
    EXPECT_EQ(static_cast<unsigned>(c.number), routeFlagNumber(n.routeFlag()));
  }
}

}  // namespace
