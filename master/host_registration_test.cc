/*
 * Tests the registrar first against an in-memory store with scripted failures, then through the
 * real connection pool on a scratch database. The fake sessions write each step into their store's
 * log under the store's lock. A test can block a call inside execute(), queue more requests behind
 * it, release it, and then read the log once waitIdle() has seen the thread end. In each test the
 * store is declared before the registrar, so that it is destroyed after the registrar's thread has
 * stopped using it.
 */
#include "master/host_registration.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mvrdbapi/db_test_support.h"
#include "platform/mvrdbapi/tmv_registered_host.h"
#include "platform/mvrdbapi/tx_object.h"
#include "platform/mvrdbapi/db_connection_pool.h"
#include "testing/log_capture.h"

namespace {

// A store that records what its sessions do. Calls fail or connections
// are refused as the test says; a call can be held until released.
class FakeStore : public RegistrationStore {
 public:
  // Sessions are numbered from 1 in the order they were opened, so the number tells which
  // connection a step ran on.
  struct Event {
    int session;
    std::string what;  // "call <host>", "commit", "rollback", "discard", "close"
  };

  std::unique_ptr<RegistrationSession> open() override;

  // The next 'n' open() calls find no connection.
  void refuseConnections(int n) {
    std::lock_guard<std::mutex> hold(lock);
    refusals = n;
  }
  // The next call for 'host' fails with 'status'.
  void failNextCall(const std::string& host, int status) {
    std::lock_guard<std::mutex> hold(lock);
    failing.push_back({host, status});
  }
  // Calls for 'host' wait until release().
  void holdCalls(const std::string& host) {
    std::lock_guard<std::mutex> hold(lock);
    held = host;
  }
  // Clearing the name is what ends the wait in FakeSession::execute(); the notification only makes
  // it look again.
  void release() {
    std::lock_guard<std::mutex> hold(lock);
    held.clear();
    cond.notify_all();
  }
  // True once a session is blocked inside execute(). Requests queued after that are certain to
  // arrive while the thread is busy, without any sleeping in the test.
  bool waitHeld(int timeout_ms) {
    std::unique_lock<std::mutex> hold(lock);
    return cond.wait_for(hold, std::chrono::milliseconds(timeout_ms), [this] { return holding; });
  }
  std::vector<Event> events() {
    std::lock_guard<std::mutex> hold(lock);
    return log;
  }
  // The hosts of the committed calls, in order, with their types.
  std::vector<std::string> committed() {
    std::lock_guard<std::mutex> hold(lock);
    return commits;
  }
  int refusedOpens() {
    std::lock_guard<std::mutex> hold(lock);
    return refused;
  }

  // Guards the fields below, which the sessions on the registration thread and the test's own
  // thread both use.
  std::mutex lock;
  std::condition_variable cond;
  int refusals = 0;
  int refused = 0;
  int sessions = 0;
  std::vector<std::pair<std::string, int>> failing;
  std::string held;
  bool holding = false;
  std::vector<Event> log;
  std::vector<std::string> commits;
};

class FakeSession : public RegistrationSession {
 public:
  FakeSession(FakeStore* s, int id) : store(s), id(id) {}
  // Exactly one of the two words is logged for a session, as its last event, which shows how its
  // connection would have been disposed of.
  ~FakeSession() override { note(discarded ? "discard" : "close"); }
  int execute(const RegRequest& r, const string& config_host, string* call) override {
    std::string text = std::string(r._reg_type == MV_REGISTER_HOST ? "register " : "deregister ") +
                       r._reg_host.c_str() + (r._reg_type == MV_REGISTER_HOST ? std::string(" by ") + config_host.c_str() : "");
    *call = text.c_str();
    std::unique_lock<std::mutex> hold(store->lock);
    store->log.push_back({id, "call " + text});
    if (store->held == r._reg_host.c_str()) {
      store->holding = true;
      store->cond.notify_all();
      // The wait gives up the store's lock, so the test can go on to call release() and read
      // events meanwhile.
      store->cond.wait(hold, [this] { return store->held.empty(); });
      store->holding = false;
    }
    for (auto it = store->failing.begin(); it != store->failing.end(); ++it) {
      if (it->first == r._reg_host.c_str()) {
        int rc = it->second;
        // An entry is used up by the first call it fails, so the retry of the same host succeeds
        // unless the test listed it twice.
        store->failing.erase(it);
        return rc;
      }
    }
    pending = text;
    return 0;
  }
  int commit() override {
    std::lock_guard<std::mutex> hold(store->lock);
    store->log.push_back({id, "commit"});
    // Only here does a call reach the committed list; one that failed or was rolled back shows up
    // in the log alone.
    store->commits.push_back(pending);
    return 0;
  }
  void rollback() override { note("rollback"); }
  void discard() override { discarded = true; }

 private:
  void note(const std::string& what) {
    std::lock_guard<std::mutex> hold(store->lock);
    store->log.push_back({id, what});
  }
  FakeStore* store;
  int id;
  bool discarded = false;
  std::string pending;
};

std::unique_ptr<RegistrationSession> FakeStore::open() {
  std::lock_guard<std::mutex> hold(lock);
  // A refusal uses up no session number, so the first session that does open is still number 1.
  if (refusals > 0) {
    --refusals;
    ++refused;
    return nullptr;
  }
  return std::unique_ptr<RegistrationSession>(new FakeSession(this, ++sessions));
}

class HostRegistrarTest : public LogCaptureTest {
 protected:
  HostRegistrarTest() : LogCaptureTest("host_registration") {}
  void SetUp() override { useFlags(D_ALWAYS); }
  bool logged(const std::string& text) const {
    for (const std::string& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string logText() const {
    std::string all;
    for (const std::string& l : lines()) all += l + "\n";
    return all;
  }
};

// Millisecond waits keep the retries fast; repeated failures would be spaced 1, 2, 4, 4 ms. The
// number of checkout tries stays at its default of 5.
HostRegistrar::Timing quick() {
  HostRegistrar::Timing t;
  t.checkout_wait_ms = 1;
  t.retry_first_ms = 1;
  t.retry_max_ms = 4;
  return t;
}

TEST_F(HostRegistrarTest, RequestsQueuedWhileTheThreadIsBusyRunOnTheSameThreadInOrder) {
  FakeStore store;
  store.holdCalls("first");
  HostRegistrar r(&store, "cfghost", quick());
  r.requestHostRegistration("first");
  // From here the thread holds a batch of just "first", so the next three requests can only be
  // picked up by the refill after its commit.
  ASSERT_TRUE(store.waitHeld(10000));
  r.requestHostRegistration("a");
  r.requestHostDeregistration("b");
  r.requestHostRegistration("c");
  store.release();
  ASSERT_TRUE(r.waitIdle(10000));
  EXPECT_EQ((std::vector<std::string>{"register first by cfghost", "register a by cfghost", "deregister b",
                                      "register c by cfghost"}),
            store.committed());
  EXPECT_EQ(1, r.threadsStarted());
  // One connection for all of them, given back at the end.
  for (const FakeStore::Event& e : store.events()) EXPECT_EQ(1, e.session) << e.what;
  // The session is destroyed before the thread clears its id, so waitIdle() guarantees that this
  // event is already logged.
  EXPECT_EQ("close", store.events().back().what);
}

TEST_F(HostRegistrarTest, AFailedCallIsRolledBackAndTriedAgainOnANewConnectionAheadOfTheRest) {
  FakeStore store;
  store.holdCalls("h1");
  // The status -1 comes back from execute() and must turn up unchanged as SQL STATUS in the log
  // line.
  store.failNextCall("h2", -1);
  HostRegistrar r(&store, "cfghost", quick());
  r.requestHostRegistration("h1");
  ASSERT_TRUE(store.waitHeld(10000));
  r.requestHostRegistration("h2");
  r.requestHostRegistration("h3");
  store.release();
  ASSERT_TRUE(r.waitIdle(10000));
  // The first is kept, the second is not lost and keeps its place.
  EXPECT_EQ((std::vector<std::string>{"register h1 by cfghost", "register h2 by cfghost", "register h3 by cfghost"}),
            store.committed());
  std::vector<std::string> first, second;
  // The failure ends session 1 and the retry succeeds, so everything not from session 1 belongs to
  // session 2.
  for (const FakeStore::Event& e : store.events()) (e.session == 1 ? first : second).push_back(e.what);
  EXPECT_EQ((std::vector<std::string>{"call register h1 by cfghost", "commit", "call register h2 by cfghost",
                                      "rollback", "discard"}),
            first);
  EXPECT_EQ((std::vector<std::string>{"call register h2 by cfghost", "commit", "call register h3 by cfghost", "commit",
                                      "close"}),
            second);
  EXPECT_TRUE(logged("Call to database stored procedure, \"register h2 by cfghost\", was not successful. "
                           "SQL STATUS=-1."))
      << logText();
  // Both h2, which failed, and h3, which was never called, are counted as they go back to the
  // queue.
  EXPECT_TRUE(logged("2 host registration requests are kept")) << logText();
}

TEST_F(HostRegistrarTest, RequestsWaitForAConnectionInsteadOfBeingDropped) {
  FakeStore store;
  // Two rounds of five checkouts find nothing.
  store.refuseConnections(10);
  HostRegistrar r(&store, "cfghost", quick());
  r.requestHostRegistration("n1");
  r.requestHostDeregistration("n1");
  ASSERT_TRUE(r.waitIdle(10000));
  // All ten refusals are used up; the eleventh open() gives the session that executes both
  // requests.
  EXPECT_EQ(10, store.refusedOpens());
  EXPECT_EQ((std::vector<std::string>{"register n1 by cfghost", "deregister n1"}), store.committed());
  EXPECT_TRUE(logged("2544-002 Cannot get a connection from the database connection pool.")) << logText();
  EXPECT_TRUE(logged("2 host registration requests are kept")) << logText();
}

TEST_F(HostRegistrarTest, AThreadEndsWhenTheQueueIsEmptyAndTheNextRequestStartsOne) {
  FakeStore store;
  HostRegistrar r(&store, "cfghost", quick());
  r.requestHostRegistration("x");
  ASSERT_TRUE(r.waitIdle(10000));
  // waitIdle() returned only after the thread had ended, so this request finds none running and
  // has to start the second.
  r.requestHostDeregistration("x");
  ASSERT_TRUE(r.waitIdle(10000));
  EXPECT_EQ(2, r.threadsStarted());
  EXPECT_EQ(0, r.pending());
  EXPECT_EQ((std::vector<std::string>{"register x by cfghost", "deregister x"}), store.committed());
}

// The store of the connection pool against a scratch database.
class PoolRegistrationStoreTest : public ::testing::TestWithParam<dbtest::Backend> {
 protected:
  void SetUp() override {
    MORV_OPEN_SCRATCH_DB(db_, GetParam());
    // The pool has to exist before a test runs, because PoolRegistrationStore::open() looks it up
    // on each call.
    ASSERT_EQ(1, DBConnectionPool::init(db_.dsn(), nullptr, nullptr, nullptr, 1, 2));
  }
  // Runs after the test body, when the registrar is gone and no session still refers to the pool.
  void TearDown() override { DBConnectionPool::terminate(); }

  // The registering host of 'host''s row; "-" when there is none.
  std::string rowOf(const std::string& host) {
    // A connection of its own, outside the pool, sees only committed rows and leaves the pool's
    // counts alone. "?" marks a database error, so that it can't pass for a missing row.
    DBConnection conn(db_.dsn(), nullptr, nullptr, nullptr);
    if (!db_ok(conn.connect())) return "?";
    TxObject tx(&conn);
    TMV_RegisteredHost row;
    if (!db_ok(tx.query(&row, DBCondition().equals("hostname", host.c_str())))) return "?";
    int rc = tx.fetch(&row);
    return rc == 100 ? "-" : row.configHost().c_str();
  }

  dbtest::ScratchDatabase db_;
};

TEST_P(PoolRegistrationStoreTest, RegistersAndDeregistersHostsByValue) {
  PoolRegistrationStore store;
  HostRegistrar r(&store, "cfg.host", quick());
  // The quote and semicolon would alter the statement if the name were pasted into its text. Bound
  // as a parameter, it is stored and found again like any other name.
  const char* odd = "o'brien; DROP TABLE TMV_RegisteredHost; --";
  r.requestHostRegistration("node1");
  r.requestHostRegistration(odd);
  ASSERT_TRUE(r.waitIdle(20000));
  EXPECT_EQ("cfg.host", rowOf("node1"));
  EXPECT_EQ("cfg.host", rowOf(odd));
  r.requestHostDeregistration(odd);
  ASSERT_TRUE(r.waitIdle(20000));
  EXPECT_EQ("-", rowOf(odd));
  // Deregistering one host must leave the other's row in place.
  EXPECT_EQ("cfg.host", rowOf("node1"));
  // Every connection went back to the pool.
  EXPECT_EQ(DBConnectionPool::Instance()->openCount(), DBConnectionPool::Instance()->availableCount());
}

// Each test of the suite runs once for each database listed here.
INSTANTIATE_TEST_SUITE_P(Databases, PoolRegistrationStoreTest, ::testing::Values(dbtest::SQLITE, dbtest::POSTGRESQL),
                         dbtest::BackendName());

}  // namespace
