#include "lib/fwork/machine_queue.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "lib/fwork/machine.h"
#include "lib/sdo/mv_stream.h"
#include "platform/mvrapi/fwork/fwork_thread.h"
#include "testing/eventually.h"
#include "testing/stand_in_listener.h"

namespace {

// What the test transactions did, shared by all of them.
struct Record {
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, std::vector<int>> ranOn;  // queue name -> values in run order
  int dequeued = 0;
  int destroyed = 0;
  int reInits = 0;
  void note(int& counter) {
    std::lock_guard<std::mutex> hold(mu);
    ++counter;
    changed.notify_all();
  }
  template <class F>
  bool waitFor(F cond, int ms = 10000) {
    std::unique_lock<std::mutex> hold(mu);
    return changed.wait_for(hold, std::chrono::milliseconds(ms), cond);
  }
};
Record* rec = nullptr;

// Sends one int and expects the stand-in's ack; on a local queue, notes
// the value it ran with. 'limit' > 0 bounds the attempts.
class TestTx : public OutboundTransAction {
 public:
  TestTx(int v, const std::string& q = std::string(), int limit = 0)
      : OutboundTransAction(PingCmd, SockStream), value(v), queueName(q), retries(limit) {}
  ~TestTx() override { rec->note(rec->destroyed); }
  void set_thread_control() override {}  // runs concurrently
  void do_command() override {
    if (stream == nullptr) {
      std::lock_guard<std::mutex> hold(rec->mu);
      rec->ranOn[queueName].push_back(value);
      rec->changed.notify_all();
      return;
    }
    int v = value;
    stream->encode();
    streamStatus = stream->route(v) && stream->endofrecord(TRUE);
    if (!streamStatus) return;
    int ack = 0;
    stream->decode();
    streamStatus = stream->route(ack) && ack == value + 1;
  }
  void dequeued() override { rec->note(rec->dequeued); }
  ReInitRC_t reInit(int) override {
    rec->note(rec->reInits);
    if (retries <= 0) return RETRY;
    return --retries > 0 ? RETRY : DEQUEUE;
  }

 private:
  int value;
  std::string queueName;
  int retries;
};

// The same exchange in the split form: the queue may send several requests
// before it reads their acks.
class SplitTx : public TestTx {
 public:
  SplitTx(int v, int limit = 0) : TestTx(v, std::string(), limit), value(v) {}
  bool hasSplitForm() const override { return true; }
  void splitRequest() override {
    int v = value;
    stream->encode();
    streamStatus = stream->route(v) && stream->endofrecord(TRUE);
  }
  void splitReply() override {
    int ack = 0;
    stream->decode();
    streamStatus = stream->route(ack) && ack == value + 1;
  }

 private:
  int value;
};

// Runs on a local queue only once 'open' is set: holds the queue's sender
// so that what is queued behind it piles up.
class GateTx : public OutboundTransAction {
 public:
  explicit GateTx(std::atomic<bool>& o) : OutboundTransAction(PingCmd, SockStream), open(o) {}
  ~GateTx() override { rec->note(rec->destroyed); }
  void set_thread_control() override {}
  void do_command() override {
    while (!open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  std::atomic<bool>& open;
};

class MachineQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec = new Record;
    MachineQueue::setSenderThreads(3);
    MachineQueue::setRetryDelay(5, 20);
  }
  void TearDown() override {
    delete rec;
    rec = nullptr;
  }
};

TEST_F(MachineQueueTest, DestroyingAQueueReleasesEveryTransactionItHolds) {
  MachineQueue::setRetryDelay(60000, 60000);  // the first failure parks the queue
  for (int n : {1, 3}) {
    SCOPED_TRACE(n);
    delete rec;
    rec = new Record;
    MachineQueue* q = new MachineQueue("/nonexistent/fwork-queue-test", SockStream);
    for (int i = 0; i < n; ++i) {
      TestTx* tx = new TestTx(i);
      ASSERT_EQ(0, q->enqueue(tx));
    }
    ASSERT_TRUE(rec->waitFor([] { return rec->reInits >= 1; }));
    EXPECT_EQ(n, q->queueLength());
    EXPECT_EQ(0, q->rel_ref());
    std::lock_guard<std::mutex> hold(rec->mu);
    EXPECT_EQ(n, rec->dequeued);   // all n, not n - 1
    EXPECT_EQ(n, rec->destroyed);
  }
}

TEST_F(MachineQueueTest, KeepsArrivalOrderPerDestinationOnABoundedPool) {
  const int queues = 200, each = 25;
  std::vector<MachineQueue*> qs;
  for (int k = 0; k < queues; ++k) qs.push_back(MachineQueue::createLocal(("m" + std::to_string(k)).c_str()));
  // Producers on several threads, each owning some destinations.
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < each; ++i) {
        for (int k = p; k < queues; k += 4) {
          qs[k]->enqueue(new TestTx(i, "m" + std::to_string(k)));
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(rec->waitFor([&] { return rec->destroyed == queues * each; }));
  EXPECT_LE(MachineQueue::runningSenderThreads(), 3);
  std::lock_guard<std::mutex> hold(rec->mu);
  for (int k = 0; k < queues; ++k) {
    const std::vector<int>& got = rec->ranOn["m" + std::to_string(k)];
    ASSERT_EQ(static_cast<size_t>(each), got.size());
    for (int i = 0; i < each; ++i) ASSERT_EQ(i, got[i]) << "queue " << k;
  }
  for (MachineQueue* q : qs) q->rel_ref();
}

TEST_F(MachineQueueTest, ALongBurstOnOneQueueRunsInOrderAndNothingIsLost) {
  // Two producers queue behind a held transaction, so the queue holds
  // thousands at once and is then sent from while they still add; then it
  // empties and is used again.
  const int each = 1500;
  MachineQueue* q = MachineQueue::createLocal("burst");
  std::atomic<bool> open{false};
  ASSERT_EQ(0, q->enqueue(new GateTx(open)));
  std::vector<std::thread> producers;
  for (const char* name : {"first", "second"}) {
    producers.emplace_back([&, name] {
      for (int i = 0; i < each; ++i) {
        if (i == each / 2) open = true;
        ASSERT_EQ(0, q->enqueue(new TestTx(i, name)));
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(rec->waitFor([&] { return rec->destroyed == 1 + 2 * each; }));
  for (int i = each; i < each + 10; ++i) ASSERT_EQ(0, q->enqueue(new TestTx(i, "first")));
  ASSERT_TRUE(rec->waitFor([&] { return rec->destroyed == 11 + 2 * each; }));
  EXPECT_EQ(0, q->queueLength());
  std::lock_guard<std::mutex> hold(rec->mu);
  for (const char* name : {"first", "second"}) {
    SCOPED_TRACE(name);
    const std::vector<int>& got = rec->ranOn[name];
    ASSERT_EQ(static_cast<size_t>(std::string(name) == "first" ? each + 10 : each), got.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(static_cast<int>(i), got[i]);
  }
  EXPECT_EQ(0, q->rel_ref());
}

// Notes the thread it ran on; fails its first 'failures' runs (a local
// transaction asking to be tried again).
class ThreadTx : public OutboundTransAction {
 public:
  ThreadTx(int v, const std::string& q, int failures = 0)
      : OutboundTransAction(PingCmd, SockStream), value(v), queueName(q), failuresLeft(failures) {}
  ~ThreadTx() override { rec->note(rec->destroyed); }
  void set_thread_control() override {}
  void do_command() override {
    {
      std::lock_guard<std::mutex> hold(rec->mu);
      rec->ranOn[queueName].push_back(value);
      threads[queueName].push_back(std::this_thread::get_id());
      rec->changed.notify_all();
    }
    if (failuresLeft > 0) {
      --failuresLeft;
      streamStatus = 0;
    }
  }
  ReInitRC_t reInit(int) override {
    rec->note(rec->reInits);
    return RETRY;
  }
  static std::map<std::string, std::vector<std::thread::id>> threads;  // under rec->mu

 private:
  int value;
  std::string queueName;
  int failuresLeft;
};
std::map<std::string, std::vector<std::thread::id>> ThreadTx::threads;

TEST_F(MachineQueueTest, AnIdleLocalQueueRunsWorkOnTheCallersThreadAndABusyOneQueuesIt) {
  ThreadTx::threads.clear();
  MachineQueue* q = MachineQueue::createLocal("here");
  const std::thread::id me = std::this_thread::get_id();
  // Idle: run before the call returns, on this thread.
  ASSERT_EQ(0, q->enqueueOrRun(new ThreadTx(0, "here")));
  {
    std::lock_guard<std::mutex> hold(rec->mu);
    ASSERT_EQ(std::vector<int>{0}, rec->ranOn["here"]);
    EXPECT_EQ(me, ThreadTx::threads["here"][0]);
    EXPECT_EQ(1, rec->destroyed);
  }
  EXPECT_EQ(0, q->queueLength());
  EXPECT_EQ(0, MachineQueue::localBacklog());
  // Busy (a sender holds the queue): queued behind, run by the senders in
  // order once the sender lets go.
  std::atomic<bool> open{false};
  ASSERT_EQ(0, q->enqueue(new GateTx(open)));
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(0, q->enqueueOrRun(new ThreadTx(i, "here")));
  {
    std::lock_guard<std::mutex> hold(rec->mu);
    EXPECT_EQ(1u, rec->ranOn["here"].size());
  }
  open = true;
  ASSERT_TRUE(rec->waitFor([] { return rec->destroyed == 7; }));
  std::lock_guard<std::mutex> hold(rec->mu);
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5}), rec->ranOn["here"]);
  for (size_t i = 1; i < ThreadTx::threads["here"].size(); ++i) EXPECT_NE(me, ThreadTx::threads["here"][i]);
  EXPECT_EQ(0, q->rel_ref());
}

// A connection worker that defers takes the idle queue but runs the work
// only when it asks, with the remote machine it had; work given meanwhile,
// from this thread or another, waits behind it, so the order is kept.
TEST_F(MachineQueueTest, DeferredWorkKeepsItsPlaceAndRunsWhenAskedWithItsRemoteMachine) {
  ThreadTx::threads.clear();
  MachineQueue* q = MachineQueue::createLocal("later");
  Machine peer("peer", "127.0.0.5");
  Machine* previous = nullptr;
  fwork::setRemoteMachine(&peer, &previous);
  MachineQueue::setDeferLocalRuns(true);
  ASSERT_EQ(0, q->enqueueOrRun(new ThreadTx(0, "later")));
  MachineQueue::setDeferLocalRuns(false);
  fwork::setRemoteMachine(previous);
  std::thread other([&] { ASSERT_EQ(0, q->enqueueOrRun(new ThreadTx(1, "later"))); });
  other.join();
  ASSERT_EQ(0, q->enqueueOrRun(new ThreadTx(2, "later")));
  {
    std::lock_guard<std::mutex> hold(rec->mu);
    EXPECT_TRUE(rec->ranOn["later"].empty());
  }
  EXPECT_EQ(3, q->queueLength());
  struct SeesRemote : ThreadTx {
    SeesRemote(Machine** seen) : ThreadTx(-1, "seen"), seen(seen) {}
    void do_command() override { *seen = fwork::remoteMachine(); }
    Machine** seen;
  };
  Machine* seen = nullptr;
  MachineQueue* q2 = MachineQueue::createLocal("remote");
  fwork::setRemoteMachine(&peer, &previous);
  MachineQueue::setDeferLocalRuns(true);
  ASSERT_EQ(0, q2->enqueueOrRun(new SeesRemote(&seen)));
  MachineQueue::setDeferLocalRuns(false);
  fwork::setRemoteMachine(previous);
  MachineQueue::runDeferred();
  EXPECT_EQ(&peer, seen);
  EXPECT_EQ(previous, fwork::remoteMachine());
  ASSERT_TRUE(rec->waitFor([] { return rec->destroyed == 4; }));
  {
    std::lock_guard<std::mutex> hold(rec->mu);
    EXPECT_EQ((std::vector<int>{0, 1, 2}), rec->ranOn["later"]);
    EXPECT_EQ(std::this_thread::get_id(), ThreadTx::threads["later"][0]);
  }
  EXPECT_EQ(0, q->rel_ref());
  EXPECT_EQ(0, q2->rel_ref());
}

TEST_F(MachineQueueTest, WorkRunHereAndWorkHandedToTheSendersKeepOneOrder) {
  // Two producers, each alternating between running here and queueing for
  // the senders, on the same queues: each queue runs its work in the order
  // it was given, whoever ran it.
  const int queues = 8, each = 400;
  std::vector<MachineQueue*> qs;
  for (int k = 0; k < queues; ++k) qs.push_back(MachineQueue::createLocal(("o" + std::to_string(k)).c_str()));
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < each; ++i) {
        for (int k = p; k < queues; k += 2) {
          std::string name = "o" + std::to_string(k);
          if ((i / 3) % 2 == 0) {
            ASSERT_EQ(0, qs[k]->enqueueOrRun(new TestTx(i, name)));
          } else {
            ASSERT_EQ(0, qs[k]->enqueue(new TestTx(i, name)));
          }
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(rec->waitFor([&] { return rec->destroyed == queues * each; }));
  std::lock_guard<std::mutex> hold(rec->mu);
  for (int k = 0; k < queues; ++k) {
    const std::vector<int>& got = rec->ranOn["o" + std::to_string(k)];
    ASSERT_EQ(static_cast<size_t>(each), got.size());
    for (int i = 0; i < each; ++i) ASSERT_EQ(i, got[i]) << "queue " << k;
  }
  for (MachineQueue* q : qs) EXPECT_EQ(0, q->rel_ref());
}

TEST_F(MachineQueueTest, WorkThatFailsWhereItRanIsTriedAgainByTheSendersInItsPlace) {
  ThreadTx::threads.clear();
  MachineQueue* q = MachineQueue::createLocal("again");
  ASSERT_EQ(0, q->enqueueOrRun(new ThreadTx(0, "again", 1)));
  // Behind the one that waits for its second attempt.
  ASSERT_EQ(0, q->enqueueOrRun(new ThreadTx(1, "again")));
  ASSERT_TRUE(rec->waitFor([] { return rec->destroyed == 2; }));
  std::lock_guard<std::mutex> hold(rec->mu);
  EXPECT_EQ((std::vector<int>{0, 0, 1}), rec->ranOn["again"]);
  EXPECT_EQ(1, rec->reInits);
  EXPECT_EQ(std::this_thread::get_id(), ThreadTx::threads["again"][0]);
  EXPECT_NE(std::this_thread::get_id(), ThreadTx::threads["again"][1]);
  EXPECT_EQ(0, q->rel_ref());
}

TEST_F(MachineQueueTest, DestroyingABusyLocalQueueReleasesWhatIsLeft) {
  // The last reference goes while the sender still works on the first
  // transaction: the destructor waits for it and releases the rest.
  MachineQueue* q = MachineQueue::createLocal("busy");
  std::atomic<bool> open{false};
  ASSERT_EQ(0, q->enqueue(new GateTx(open)));
  for (int i = 0; i < 200; ++i) ASSERT_EQ(0, q->enqueue(new TestTx(i, "busy")));
  std::thread releaser([&] { EXPECT_EQ(0, q->rel_ref()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets the release begin; not needed for the checks
  open = true;
  releaser.join();
  std::lock_guard<std::mutex> hold(rec->mu);
  EXPECT_EQ(201, rec->destroyed);
  // What ran, ran in order; the rest was released unsent.
  const std::vector<int>& got = rec->ranOn["busy"];
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(static_cast<int>(i), got[i]);
}

// On a local queue: asks for room in the local queues from the sender
// thread itself, which must not wait for its own work.
class RoomTx : public TestTx {
 public:
  explicit RoomTx(std::atomic<int>& r) : TestTx(0, "room"), answered(r) {}
  void do_command() override { answered = MachineQueue::waitForLocalRoom(60000) ? 1 : -1; }

 private:
  std::atomic<int>& answered;
};

TEST_F(MachineQueueTest, InboundWorkWaitsWhileTheLocalQueuesAreFull) {
  MachineQueue::setLocalBacklogLimit(50);
  MachineQueue* q = MachineQueue::createLocal("backlog");
  std::atomic<bool> open{false};
  std::atomic<int> answered{0};
  ASSERT_EQ(0, q->enqueue(new GateTx(open)));
  ASSERT_EQ(0, q->enqueue(new RoomTx(answered)));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(0, q->enqueue(new TestTx(i, "backlog")));  // enqueue itself never waits
  EXPECT_EQ(102, MachineQueue::localBacklog());
  EXPECT_FALSE(MachineQueue::waitForLocalRoom(0));
  std::atomic<long> seen{-1};
  std::thread waiter([&] {
    if (MachineQueue::waitForLocalRoom(60000)) seen = MachineQueue::localBacklog();
  });
  open = true;
  waiter.join();
  // The waiter went on only once the queue had worked its way below the
  // bound, and the sender's own request for room did not hold it up.
  EXPECT_GE(seen.load(), 0);
  EXPECT_LT(seen.load(), 50);
  ASSERT_TRUE(rec->waitFor([] { return rec->destroyed == 102; }));
  EXPECT_EQ(1, answered.load());
  EXPECT_EQ(0, MachineQueue::localBacklog());
  MachineQueue::setLocalBacklogLimit(4096);
  q->rel_ref();
}

TEST_F(MachineQueueTest, ConnectsByFamilyPortOrPath) {
  std::string path = "/tmp/fwork_mq_" + std::to_string(getpid());
  struct Case {
    const char* what;
    StandInListener::Family family;
  } cases[] = {{"IPv4", StandInListener::INET}, {"IPv6", StandInListener::INET6}, {"Unix path", StandInListener::UNIX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    delete rec;
    rec = new Record;
    StandInListener peer(c.family, 1, path);  // the first connection is refused
    if (!peer.ok() && c.family == StandInListener::INET6) continue;  // no IPv6 loopback here
    ASSERT_TRUE(peer.ok());
    MachineQueue* q = c.family == StandInListener::UNIX
                          ? new MachineQueue(path.c_str(), SockStream)
                          : new MachineQueue(c.family == StandInListener::INET ? AfInet : AfInet6,
                                             c.family == StandInListener::INET ? "127.0.0.1" : "::1", peer.port(),
                                             SockStream);
    Machine m("dest", "127.0.0.1");
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(0, q->enqueue(new TestTx(i), &m));
    ASSERT_TRUE(peer.waitArrivals(3, 10000));
    EXPECT_EQ(0, q->waitDrained(10000));
    auto got = peer.arrivals();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(i + 1, got[i].value);
    EXPECT_EQ(2, peer.connections());
    TransActionCounter& st = m.getTransactionCounter();
    EXPECT_EQ(2, st.getData(TransActionCounter::TOTAL_CONNECTIONS));
    EXPECT_EQ(1, st.getData(TransActionCounter::FAILED_OUT_TRANSACTIONS));
    EXPECT_EQ(4, st.getData(TransActionCounter::TOTAL_OUT_TRANSACTIONS));
    EXPECT_TRUE(rec->waitFor([] { return rec->destroyed == 3; }));
    q->rel_ref();
  }
}

TEST_F(MachineQueueTest, SplitTransactionsArriveOnceEachInOrderAcrossAFailedConnection) {
  // The peer drops the first connection unread, so the first requests
  // written get no reply and are sent again; plain transactions among the
  // split ones keep their place.
  StandInListener peer(StandInListener::INET, 1);
  ASSERT_TRUE(peer.ok());
  MachineQueue* q = new MachineQueue(AfInet, "127.0.0.1", peer.port(), SockStream);
  Machine m("dest", "127.0.0.1");
  const int n = 300;
  for (int i = 0; i < n; ++i) {
    TestTx* tx = i % 10 == 9 ? new TestTx(i) : new SplitTx(i);
    ASSERT_EQ(0, q->enqueue(tx, &m));
  }
  ASSERT_TRUE(peer.waitArrivals(n, 20000));
  EXPECT_EQ(0, q->waitDrained(20000));
  ASSERT_TRUE(rec->waitFor([&] { return rec->destroyed == n; }));
  auto got = peer.arrivals();
  ASSERT_EQ(static_cast<size_t>(n), got.size());
  for (int i = 0; i < n; ++i) ASSERT_EQ(i, got[i].value);
  EXPECT_GE(peer.connections(), 2);
  std::lock_guard<std::mutex> hold(rec->mu);
  EXPECT_EQ(n, rec->dequeued);
  EXPECT_GE(rec->reInits, 1);
  q->rel_ref();
}

std::atomic<int64_t> test_now{1000000};
int64_t testClock() { return test_now.load(); }

// Each failed attempt of the transaction first in line puts the next one
// off twice as long as the last, up to the bound; the clock is the test's.
TEST_F(MachineQueueTest, RetryDelayDoublesUpToItsBound) {
  MachineQueue::setRetryDelay(20, 80);
  MachineQueue::setClock(&testClock);
  MachineQueue* q = new MachineQueue("/nonexistent/fwork-queue-test", SockStream);
  ASSERT_EQ(0, q->enqueue(new TestTx(1)));
  const int64_t expected[] = {20, 40, 80, 80};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i + 1);
    const int64_t due = test_now.load() + expected[i];
    ASSERT_TRUE(eventually([&] { return q->retryDueAt() == due; })) << q->retryDueAt() - test_now.load();
    // Not due yet on the test's clock: no attempt is made meanwhile.
    EXPECT_EQ(i + 1, q->failedAttemptCount());
    test_now += expected[i];
  }
  EXPECT_EQ(0, q->rel_ref());
  MachineQueue::setClock(nullptr);
}

// A producer waits for room in a queue only while the queue gets its work
// through: not when it is under the bound, not once it is stuck (nothing
// left it for the stall time, on the test's clock), not while it fails.
TEST_F(MachineQueueTest, AProducerWaitsForRoomOnlyWhileTheQueueGetsThrough) {
  MachineQueue::setClock(&testClock);
  {
    SCOPED_TRACE("getting through");
    MachineQueue* q = MachineQueue::createLocal("room");
    std::atomic<bool> open{false};
    ASSERT_EQ(0, q->enqueue(new GateTx(open)));
    for (int i = 0; i < 100; ++i) ASSERT_EQ(0, q->enqueue(new TestTx(i, "room")));
    EXPECT_TRUE(q->waitForRoom(200, 1000, 0));
    EXPECT_FALSE(q->waitForRoom(10, 1000, 0));
    std::atomic<int> seen{-1};
    std::atomic<bool> ok{false};
    std::thread waiter([&] {
      ok = q->waitForRoom(10, 1000, 60000);
      seen = q->queueLength();
    });
    open = true;
    waiter.join();
    EXPECT_TRUE(ok.load());
    EXPECT_GE(seen.load(), 0);
    EXPECT_LE(seen.load(), 10);
    ASSERT_TRUE(rec->waitFor([] { return rec->destroyed == 101; }));
    q->rel_ref();
  }
  {
    SCOPED_TRACE("stuck");
    MachineQueue* q = MachineQueue::createLocal("stuck");
    std::atomic<bool> open{false};
    ASSERT_EQ(0, q->enqueue(new GateTx(open)));
    for (int i = 0; i < 20; ++i) ASSERT_EQ(0, q->enqueue(new TestTx(i, "stuck")));
    std::atomic<int> done{0};
    std::thread waiter([&] { done = q->waitForRoom(5, 50, 60000) ? 1 : -1; });
    test_now += 50;
    waiter.join();
    EXPECT_EQ(1, done.load());
    EXPECT_EQ(21, q->queueLength());
    open = true;
    EXPECT_EQ(0, q->waitDrained(10000));
    q->rel_ref();
  }
  {
    SCOPED_TRACE("failing");
    MachineQueue::setRetryDelay(60000, 60000);
    MachineQueue* q = new MachineQueue("/nonexistent/fwork-queue-test", SockStream);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(0, q->enqueue(new TestTx(i)));
    ASSERT_TRUE(eventually([&] { return q->failedAttemptCount() >= 1; }));
    EXPECT_TRUE(q->waitForRoom(5, 60000, 0));
    q->rel_ref();
  }
  MachineQueue::setClock(nullptr);
}

TEST_F(MachineQueueTest, DrainGivesEachTransactionOneMoreAttempt) {
  MachineQueue::setRetryDelay(60000, 60000);
  MachineQueue* q = new MachineQueue("/nonexistent/fwork-queue-test", SockStream);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, q->enqueue(new TestTx(i)));
  ASSERT_TRUE(rec->waitFor([] { return rec->reInits >= 1; }));
  q->drain();
  EXPECT_EQ(0, q->waitDrained(10000));
  TestTx* late = new TestTx(9);
  late->get_ref();
  EXPECT_EQ(-1, q->enqueue(late));  // refused once draining; the caller keeps it
  late->rel_ref();
  EXPECT_TRUE(rec->waitFor([] { return rec->destroyed == 4; }));
  EXPECT_EQ(3, rec->dequeued);
  q->rel_ref();
}

TEST_F(MachineQueueTest, PurgeDropsWhatIsQueued) {
  MachineQueue::setRetryDelay(60000, 60000);
  MachineQueue* q = new MachineQueue("/nonexistent/fwork-queue-test", SockStream);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(0, q->enqueue(new TestTx(i)));
  ASSERT_TRUE(rec->waitFor([] { return rec->reInits >= 1; }));
  q->purge();
  // A transaction the sender is still working on stays with the sender.
  EXPECT_LE(q->queueLength(), 1);
  EXPECT_TRUE(rec->waitFor([] { return rec->destroyed >= 3; }));
  q->rel_ref();
  std::lock_guard<std::mutex> hold(rec->mu);
  EXPECT_EQ(4, rec->destroyed);
  EXPECT_EQ(4, rec->dequeued);
}

}  // namespace

// A machine keeps its local queue only while it has work: the queue is let
// go when it runs empty and made again for the next update, even while
// other threads hand the same machine work. Each thread's work still runs
// in the order it was given.
TEST_F(MachineQueueTest, AMachinesLocalQueueComesAndGoesWithoutReorderingItsWork) {
  Machine m("local-order.example", "127.0.0.1");
  const int each = 300;
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < each; ++i) {
        OutboundTransAction* tx = new TestTx(p * 1000 + i, "machine");
        ASSERT_EQ(0, (i / 5) % 2 == 0 ? m.runLocal(tx) : m.queueLocal(tx));
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(rec->waitFor([&] { return rec->destroyed == 2 * each; }));
  {
    std::lock_guard<std::mutex> hold(rec->mu);
    const std::vector<int>& got = rec->ranOn["machine"];
    ASSERT_EQ(static_cast<size_t>(2 * each), got.size());
    int next[2] = {0, 1000};
    for (int v : got) {
      int p = v / 1000;
      ASSERT_EQ(next[p], v);
      ++next[p];
    }
  }
  EXPECT_EQ(0, MachineQueue::localBacklog());
  // Once the senders are done with it, the next update run here leaves
  // the machine without a queue.
  int extra = 0;
  EXPECT_TRUE(eventually([&] {
    m.runLocal(new TestTx(5000 + extra++, "machine"));
    return !m.hasLocalQueue();
  }));
}

// A run a connection worker defers past its caller keeps the queue until
// it has run, and then lets it go.
TEST_F(MachineQueueTest, ADeferredRunLetsTheIdleLocalQueueGoOnceItRan) {
  Machine m("deferred.example", "127.0.0.1");
  MachineQueue::setDeferLocalRuns(true);
  ASSERT_EQ(0, m.runLocal(new TestTx(1, "deferred")));
  MachineQueue::setDeferLocalRuns(false);
  EXPECT_TRUE(m.hasLocalQueue());
  MachineQueue::runDeferred();
  EXPECT_FALSE(m.hasLocalQueue());
  std::lock_guard<std::mutex> hold(rec->mu);
  EXPECT_EQ(std::vector<int>{1}, rec->ranOn["deferred"]);
}
