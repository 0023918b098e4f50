/*
 * Drives the network process object over loopback and Unix sockets: a MachineQueue sends
 * transactions to a listener, the receiving handler stores each value in a shared record, and the
 * test thread waits on that record with a time limit. The fixture makes a new process object for
 * each test, registers the handler and two machines, and stops the listeners before it frees the
 * record. Other tests need no traffic: they check default hook answers, the lookup of peers, which
 * addresses prove a daemon, and who frees a transaction that can't be queued.
 */
#include "lib/fwork/net_process.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "lib/fwork/command_driver.h"
#include "lib/fwork/command_table.h"
#include "lib/fwork/listen_info.h"
#include "lib/fwork/machine.h"
#include "lib/fwork/machine_queue.h"
#include "lib/sdo/mv_stream.h"
#include "lib/sdo/peer_version.h"
#include "lib/util/datum.h"
#include "lib/util/dprintf.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "platform/mvrapi/fwork/fwork_thread.h"

namespace {

// Values that arrived through the "Record" transaction (number 80).
struct Seen {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::pair<std::string, int>> values;  // peer name, value
  // False means ten seconds passed without enough values. The size is tested under the lock, so
  // values that came before the call count too. Nothing clears the list, so n is the total since
  // the test began.
  bool waitCount(size_t n) {
    std::unique_lock<std::mutex> hold(mu);
    return changed.wait_for(hold, std::chrono::seconds(10), [&] { return values.size() >= n; });
  }
};
// Global because a handler is constructed with just a stream and a machine and has no other way to
// reach the test. SetUp() sets it before a listener opens.
Seen* seen = nullptr;

class RecordInbound : public InboundTransAction {
 public:
  RecordInbound(MvStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override {
    int v = 0;
    // route() serves both directions, so the stream must be set to decoding before the value is
    // read.
    stream->decode();
    streamStatus = stream->route(v);
    // A failed read records nothing; otherwise the initial 0 would count as an arrived value.
    if (!streamStatus) return;
    std::lock_guard<std::mutex> hold(seen->mu);
    seen->values.emplace_back(peer->getName().c_str(), v);
    seen->changed.notify_all();
  }
};

// The sending side of RecordInbound: both use SendContextCmd, and the one integer written here is
// the one read there.
class RecordOutbound : public OutboundTransAction {
 public:
  RecordOutbound(int v, SocketType t) : OutboundTransAction(SendContextCmd, t), value(v) {}
  void do_command() override {
    // route() takes its argument by reference, so a copy is passed and the member stays as
    // constructed.
    int v = value;
    stream->encode();
    // The record is ended only after the value was routed; a failure of either step becomes the
    // transaction's status.
    streamStatus = stream->route(v) && stream->endofrecord(TRUE);
  }

 private:
  int value;
};

// Turns the handleOpenReturn() callback into something a test can wait for, so that no test sends
// before its listener is open.
class Plain : public MvNetProcess {
 public:
  // -1 stands for "no answer yet" and 0 for success. A test that opens several listeners sets it
  // back to -1 before each.
  int opened = -1;
  std::mutex mu;
  std::condition_variable cv;
  void handleOpenReturn(int rc) override {
    std::lock_guard<std::mutex> hold(mu);
    opened = rc;
    cv.notify_all();
  }
  // False covers both a timeout and an open that reported an error.
  bool waitOpen() {
    std::unique_lock<std::mutex> hold(mu);
    cv.wait_for(hold, std::chrono::seconds(10), [&] { return opened != -1; });
    return opened == 0;
  }
};

class NetProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seen = new Seen;
    ASSERT_EQ(0, proc.initialize(0, nullptr));
    proc.commandTable()->initCmd(SendContextCmd, "Record", CommandDriver<RecordInbound>::run);
    proc.setLocalMachine(&local);
    proc.registerPeer(&other);
    MachineQueue::setRetryDelay(5, 20);
  }
  // The order matters: listeners are woken, then waited for, and only then is the record freed,
  // because a handler still running would write through the global pointer.
  void TearDown() override {
    proc.wakeUpListenSockets();
    proc.waitForListenSockets();
    delete seen;
  }
  Plain proc;
  // Both addresses lie in the loopback range, so one host can play two machines.
  Machine local{"here", "127.0.0.1"};
  Machine other{"there", "127.0.0.2"};
};

TEST_F(NetProcessTest, HookDefaults) {
  EXPECT_STREQ("MvNetProcess", proc.myName());
  EXPECT_STREQ("mvnetprocess_debug", proc.myDebugName());
  EXPECT_STREQ("MvNetProcess_DCE", proc.myDCEName());
  EXPECT_EQ(nullptr, proc.netprocessService());
  EXPECT_EQ(nullptr, proc.netprocessUnixPath());
  EXPECT_EQ(nullptr, proc.netprocessUnixDgramPath());
  EXPECT_EQ(0, proc.netprocessStreamPort());
  EXPECT_EQ(0, proc.netprocessDgramPort());
  EXPECT_EQ(65536, proc.get_max_log_size());
  EXPECT_EQ(0, proc.get_max_logbuffer_size());
  EXPECT_EQ(0, proc.get_trunc_on_open());
  EXPECT_EQ(0u, proc.transactionOrigin());
  EXPECT_EQ(7, proc.statusUpdateAck(7, nullptr));
  EXPECT_EQ(-1, proc.addStartdListToVerify(nullptr, "host"));
  EXPECT_EQ(0, proc.get_reconfig_adapters());
  EXPECT_FALSE(proc.get_reconfig_adapters_ioctl_only());
  proc.setMyEffectiveUid(42);
  EXPECT_EQ(42u, proc.effectiveUid());
  // Static, so the lambda can count its calls without capturing anything.
  static int asked = 0;
  MvNetProcess::clusterCommDirectory = [] {
    ++asked;
    return string("/cluster/comm");
  };
  EXPECT_STREQ("/cluster/comm", proc.commDirectory().c_str());  // taken from the cluster once
  EXPECT_STREQ("/cluster/comm", proc.commDirectory().c_str());
  EXPECT_EQ(1, asked);
  // Hides the fixture's Machine of the same name. It is constructed but never initialized, and the
  // check of theMvNetProcess below expects the pointer to stay on proc.
  Plain other;
  other.setCommDirectory("/var/morv/comm");
  EXPECT_STREQ("/var/morv/comm", other.commDirectory().c_str());  // set already: the cluster is not asked
  EXPECT_EQ(1, asked);
  // The hook is a static member and would outlive this test, so it is taken out again.
  MvNetProcess::clusterCommDirectory = nullptr;
  EXPECT_EQ(267, proc.commandTable()->table_size());
  EXPECT_EQ(&proc, MvNetProcess::theMvNetProcess);

  ListenInfo l(string("id"));
  EXPECT_EQ(nullptr, l.localConnect());
  EXPECT_STREQ("id", l.identity().c_str());
  EXPECT_EQ(SEC_NOT_SET, l.securityMethod());
  EXPECT_EQ(-1, l.MVthreadId());
  l.close();  // no socket: nothing to do
  l.waitTillInactive();  // never ran: returns at once
}

// main() names the program for catalogued messages and routes objects for
// the calling thread's remote machine before any hook runs.
TEST_F(NetProcessTest, MainSetsTheCommandNameAndThePeerVersionLookup) {
  struct FailsToStart : Plain {
    // main() hands back this nonzero result, so the test gets its answer without a running
    // service.
    int initialize(int, char**) override { return 3; }
  } p;
  // A writable array, since argv holds plain char pointers. The full path shows that only the part
  // after the last slash becomes the command name.
  char arg0[] = "/usr/sbin/morv_testd";
  char* argv[] = {arg0, nullptr};
  EXPECT_EQ(3, p.main(1, argv));
  EXPECT_STREQ("morv_testd", dprintf_command());

  datum out{};
  {
    // The inner block ends the stream before free() below is given out.dptr; if nothing was stored
    // there, it is null and free() does nothing.
    MvStream s(out, XDR_ENCODE);
    Machine peer{"old", "127.0.0.4"};
    peer.setLastKnownVersion(120);
    Machine* before = nullptr;
    // The former remote machine is saved in before, so that it can be put back.
    fwork::setRemoteMachine(&peer, &before);
    EXPECT_EQ(120, route_peer_version(s));
    fwork::setRemoteMachine(before);
    // With the peer no longer set, the answer comes from the stream's own version, and a negative
    // one reads as -1.
    EXPECT_EQ(s.peerVersion() >= 0 ? s.peerVersion() : -1, route_peer_version(s));
  }
  // The lookup and the command name belong to the whole process, so both are reset for the tests
  // that follow.
  set_peer_version_lookup(nullptr);
  dprintf_set_command("");
  free(out.dptr);
}

TEST_F(NetProcessTest, PortHooksChooseTheListeners) {
  EXPECT_EQ(0, proc.openListeners());  // no port, no path: nothing to open

  // The process id keeps test runs at the same time from sharing a socket path.
  std::string path = "/tmp/fwork_np_hook_" + std::to_string(getpid());
  struct WithUnix : Plain {
    std::string p;
    const char* netprocessUnixPath() override { return p.c_str(); }
  } withUnix;
  withUnix.p = path;
  ASSERT_EQ(0, withUnix.initialize(0, nullptr));
  // The fixture registered the handler on proc; the listener here belongs to withUnix, so it is
  // registered there as well.
  withUnix.commandTable()->initCmd(SendContextCmd, "Record", CommandDriver<RecordInbound>::run);
  withUnix.setLocalMachine(&local);
  // The result is the number of listeners opened: one for the path, none for the ports that stay
  // at 0.
  EXPECT_EQ(1, withUnix.openListeners());
  ASSERT_TRUE(withUnix.waitOpen());
  MachineQueue* q = new MachineQueue(path.c_str(), SockStream);
  ASSERT_EQ(0, q->enqueue(new RecordOutbound(5, SockStream)));
  ASSERT_TRUE(seen->waitCount(1));
  EXPECT_EQ(5, seen->values[0].second);
  EXPECT_EQ(0, q->waitDrained(10000));
  // The queue is counted by references, so it is released here and not deleted.
  q->rel_ref();
}

TEST_F(NetProcessTest, PeerLookup) {
  struct Case {
    const char* address;
    Machine* want;
  } cases[] = {{"127.0.0.1", &local}, {"::1", &local}, {"127.0.0.2", &other}, {"127.0.0.3", nullptr},
               {"10.1.2.3", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(c.want, proc.findPeerMachine(c.address));
  }
}

// Whether a peer's address proves a daemon: a privileged port does from
// anywhere; an unprivileged one only from another host, and only while
// other hosts need not use privileged ports; this host never.
TEST_F(NetProcessTest, ThePeerAddressThatProvesADaemon) {
  struct Case {
    const char* address;
    int port;
    bool privileged_remote;
    Machine* m;
    int want;
  } cases[] = {
      {"127.0.0.1", 1023, true, nullptr, 1},   {"10.1.2.3", 1, true, nullptr, 1},
      {"127.0.0.1", 1024, false, nullptr, 0},  {"127.0.0.2", 40000, false, &local, 0},
      {"10.1.2.3", 1024, false, nullptr, 1},   {"127.0.0.2", 40000, false, &other, 1},
      {"10.1.2.3", 1024, true, nullptr, 0},    {"127.0.0.2", 40000, true, &other, 0},
      {"::1", 40000, false, nullptr, 0},       {"::ffff:127.0.0.1", 40000, false, nullptr, 0},
      {"::ffff:10.1.2.3", 40000, false, nullptr, 1}, {"2001:db8::1", 40000, false, nullptr, 1},
      {"2001:db8::1", 80, true, nullptr, 1},   {"2001:db8::1", 40000, true, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " port " + std::to_string(c.port) +
                 (c.privileged_remote ? " privileged ports from other hosts" : ""));
    proc.setPrivilegedPortsFromOtherHosts(c.privileged_remote);
    sockaddr_in a4{};
    sockaddr_in6 a6{};
    if (inet_pton(AF_INET, c.address, &a4.sin_addr) == 1) {
      a4.sin_family = AF_INET;
      a4.sin_port = htons(static_cast<uint16_t>(c.port));
      EXPECT_EQ(c.want, proc.provesDaemon(reinterpret_cast<sockaddr*>(&a4), sizeof a4, c.m));
      // A short address proves nothing.
      EXPECT_EQ(0, proc.provesDaemon(reinterpret_cast<sockaddr*>(&a4), sizeof a4 - 1, c.m));
    } else {
      ASSERT_EQ(1, inet_pton(AF_INET6, c.address, &a6.sin6_addr));
      a6.sin6_family = AF_INET6;
      a6.sin6_port = htons(static_cast<uint16_t>(c.port));
      EXPECT_EQ(c.want, proc.provesDaemon(reinterpret_cast<sockaddr*>(&a6), sizeof a6, c.m));
      EXPECT_EQ(0, proc.provesDaemon(reinterpret_cast<sockaddr*>(&a6), sizeof a6 - 1, c.m));
    }
  }
  proc.setPrivilegedPortsFromOtherHosts(true);
  EXPECT_EQ(0, proc.provesDaemon(nullptr, 0, nullptr));
}

TEST_F(NetProcessTest, QueueHooksWithoutADestinationReleaseTheTransaction) {
  struct Counted : OutboundTransAction {
    int* gone;
    Counted(int* g) : OutboundTransAction(SendContextCmd, SockStream), gone(g) {}
    // Counting in the destructor shows that the object was really freed, not just refused.
    ~Counted() override { ++*gone; }
    void do_command() override {}
  };
  int gone = 0;
  // The hook takes over the transaction even when it answers -1, so a caller must not free it
  // again. Four refused calls leave the counter at 4.
  EXPECT_EQ(-1, proc.queueNegotiator(new Counted(&gone)));
  EXPECT_EQ(-1, proc.queueCollector(new Counted(&gone)));
  EXPECT_EQ(-1, proc.queueResourceManager(new Counted(&gone)));
  EXPECT_EQ(-1, proc.queueRegionalManager(new Counted(&gone)));
  EXPECT_EQ(4, gone);
}

TEST_F(NetProcessTest, ServesEveryKindOfListener) {
  std::string path = "/tmp/fwork_np_" + std::to_string(getpid());
  struct Case {
    const char* what;
    bool unixSocket;
    SocketType type;
  } cases[] = {{"TCP", false, SockStream}, {"UDP", false, SockDgram}, {"Unix stream", true, SockStream}};
  // Running total across the cases, because the record is never cleared: 3, 6, then 9.
  size_t expect = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, waitOpen() would return at once on the 0 left by the listener before.
    proc.opened = -1;
    ListenInfo* l;
    MachineQueue* q;
    if (c.unixSocket) {
      UnixListenInfo* u = new UnixListenInfo(path.c_str(), c.type);
      ASSERT_EQ(0, proc.startUnixConnectionThread(u));
      ASSERT_TRUE(proc.waitOpen());
      q = new MachineQueue(path.c_str(), c.type);
      l = u;
    } else {
      InetListenInfo* in = new InetListenInfo(c.type, AfInet);
      in->setService(0, "test");
      in->setBindAddress("127.0.0.1");
      ASSERT_EQ(0, c.type == SockDgram ? proc.startDgramConnectionThread(in) : proc.startStreamConnectionThread(in));
      ASSERT_TRUE(proc.waitOpen());
      // No port is fixed in the test, so the queue needs the one actually bound, which is read
      // after the open was reported.
      ASSERT_GT(in->boundPort(), 0);
      q = new MachineQueue(AfInet, "127.0.0.1", in->boundPort(), c.type);
      l = in;
    }
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(0, q->enqueue(new RecordOutbound(i, c.type)));
    expect += 3;
    ASSERT_TRUE(seen->waitCount(expect));
    {
      std::lock_guard<std::mutex> hold(seen->mu);
      // In the second case expect is 6, so slots 3, 4 and 5 are checked for the values 1, 2 and 3.
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ("here", seen->values[expect - 3 + i].first);  // loopback and Unix peers are the local machine
        EXPECT_EQ(i + 1, seen->values[expect - 3 + i].second);
      }
    }
    EXPECT_EQ(0, q->waitDrained(10000));
    q->rel_ref();
    // The thread must be inactive before the listener is deleted, and the process must have
    // dropped it, because TearDown() goes through the process to wake its listeners.
    l->wakeUpListenThread();
    l->waitTillInactive();
    proc.removeListener(l);
    delete l;
  }
  EXPECT_NE(0, access(path.c_str(), F_OK));  // the Unix socket is removed with its listener
}

// A peer's address is named as inet_ntop names it: every byte value in
// every place, with and without the digits of the others.
TEST(AddressTextTest, Ipv4TextIsTheTextInetNtopWrites) {
  for (int place = 0; place < 4; ++place) {
    for (unsigned value = 0; value < 256; ++value) {
      // The neighbours have one, two or three digits, so a digit left over or a wrong offset would
      // show in the text.
      for (unsigned others : {0u, 7u, 99u, 255u}) {
        unsigned char a[4] = {static_cast<unsigned char>(others), static_cast<unsigned char>(others),
                              static_cast<unsigned char>(others), static_cast<unsigned char>(others)};
        a[place] = static_cast<unsigned char>(value);
        char want[INET_ADDRSTRLEN], got[INET_ADDRSTRLEN];
        ASSERT_NE(nullptr, inet_ntop(AF_INET, a, want, sizeof want));
        ASSERT_STREQ(want, fwork::ipv4Text(a, got)) << place << " " << value << " " << others;
      }
    }
  }
}

}  // namespace
