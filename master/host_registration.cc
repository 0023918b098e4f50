// The host registration thread and the store over the connection pool.
#include "master/host_registration.h"

#include <chrono>

#include "lib/thread/thread.h"
#include "lib/util/dprintf.h"
#include "platform/mvrdbapi/db_connection.h"
#include "platform/mvrdbapi/db_connection_pool.h"
#include "platform/mvrdbapi/db_value.h"
#include "platform/mvrdbapi/tx_object.h"

namespace {

const char* const kThreadRoutine = "void Master::hostRegistrationThread()";

const char* procedureOf(MvRegistrationType_t type) {
  return type == MV_REGISTER_HOST ? "SPMVR_RegisterHost" : type == MV_DEREGISTER_HOST ? "SPMVR_DeregisterHost"
                                                                                       : nullptr;
}

// A session on a connection checked out of the process's pool.
class PoolSession : public RegistrationSession {
 public:
  // Auto-commit goes off at once, so a call takes effect only through commit() and a failed one
  // can still be rolled back.
  PoolSession(DBConnectionPool* pool, DBConnection* conn) : pool_(pool), conn_(conn), tx_(new TxObject(conn)) {
    tx_->setAutoCommit(false);
  }
  ~PoolSession() override {
    // The transaction works on conn_ and, as a member, would otherwise outlive this body. It has
    // to end before the connection is deleted or handed back to the pool.
    tx_.reset();  // rolls back what was left uncommitted
    if (discarded_) {
      delete conn_;  // frees its place; the pool never gets it back
    } else {
      pool_->checkin(conn_);
    }
  }
  int execute(const RegRequest& r, const string& config_host, string* call) override {
    const char* name = procedureOf(r._reg_type);
    // Returning 0 lets the registrar commit an empty transaction and drop the request. An error
    // here would put it back at the front, where it would block the requests behind it on each
    // retry.
    if (name == nullptr) return 0;  // nothing to do for an unknown type
    DBParams params;
    params.add(r._reg_host);
    if (r._reg_type == MV_REGISTER_HOST) params.add(config_host);
    *call = TxObject::describeCall(name, params);
    dprintfx(D_DATABASE, r._reg_type == MV_REGISTER_HOST ? "%s: Registering host with \"%s\"\n"
                                                         : "%s: Deregistering host with \"%s\"\n",
             kThreadRoutine, call->c_str());
    int rc = tx_->callProcedure(name, params);
    // Statuses 0 and 1 both count as success and are folded into 0, because the registrar treats
    // any non-zero result as a failure.
    return rc == 0 || rc == 1 ? 0 : rc;
  }
  int commit() override {
    int rc = tx_->commit();
    return rc == 0 || rc == 1 ? 0 : rc;
  }
  void rollback() override { tx_->rollback(); }
  void discard() override { discarded_ = true; }

 private:
  DBConnectionPool* pool_;
  DBConnection* conn_;
  std::unique_ptr<TxObject> tx_;
  bool discarded_ = false;
};

}  // namespace

// A missing pool and a pool with no connection to give look the same to the caller: null, which
// HostRegistrar::checkout() answers by waiting and trying again.
std::unique_ptr<RegistrationSession> PoolRegistrationStore::open() {
  DBConnectionPool* pool = DBConnectionPool::Instance();
  if (pool == nullptr) return nullptr;
  DBConnection* conn = pool->checkout();
  if (conn == nullptr) return nullptr;
  return std::unique_ptr<RegistrationSession>(new PoolSession(pool, conn));
}

HostRegistrar::HostRegistrar(RegistrationStore* store, const string& config_host)
    : HostRegistrar(store, config_host, Timing()) {}

HostRegistrar::HostRegistrar(RegistrationStore* store, const string& config_host, const Timing& timing)
    : store_(store), config_host_(config_host), timing_(timing) {}

// Setting stopping_ under the lock prevents new threads, and the notification cuts short a
// pause(). The thread does not test stopping_ between requests, so with a working session it still
// drains the queue; requests are left over only when a checkout, call or commit fails.
HostRegistrar::~HostRegistrar() {
  std::unique_lock<std::mutex> hold(lock_);
  stopping_ = true;
  changed_.notify_all();
  changed_.wait(hold, [this] { return _registration_threadId < 0; });
  if (!_reg_request_queue.empty())
    dprintfx(D_ALWAYS, "%s: %d host registration requests were not executed.\n", kThreadRoutine,
             int(_reg_request_queue.size()));
}

void HostRegistrar::requestHostRegistration(const string& host) {
  queueRegistrationRequest(new RegRequest(MV_REGISTER_HOST, host));
}

void HostRegistrar::requestHostDeregistration(const string& host) {
  queueRegistrationRequest(new RegRequest(MV_DEREGISTER_HOST, host));
}

void HostRegistrar::queueRegistrationRequest(RegRequest* r) {
  std::lock_guard<std::mutex> hold(lock_);
  _reg_request_queue.emplace_back(r);
  // A running thread needs no signal: it looks at the queue again under this lock before it ends.
  if (_registration_threadId < 0 && !stopping_) startHostRegistrationThread();
}

void HostRegistrar::startHostRegistrationThread() {
  int rc = Thread::start(&HostRegistrar::runHostRegistrationThread, this, 0, "Host registration thread");
  // The caller's lock keeps this assignment ahead of the thread's own reset to -1. Otherwise a
  // thread that finished quickly could be overwritten with its old id, and no later request would
  // start another.
  _registration_threadId = rc;
  if (rc < 0) {
    // The next queued request tries again.
    dprintfx(D_ALWAYS, "%s: Cannot start host registration thread. rc = %ld\n",
             "void Master::startHostRegistrationThread()", long(rc));
    return;
  }
  ++started_;
}

void HostRegistrar::runHostRegistrationThread(void* self) { static_cast<HostRegistrar*>(self)->hostRegistrationThread(); }

int HostRegistrar::pending() {
  std::lock_guard<std::mutex> hold(lock_);
  return int(_reg_request_queue.size()) + executing_;
}

// Waiting for the thread to end as well means that its last session has already been destroyed
// when this returns true.
bool HostRegistrar::waitIdle(int timeout_ms) {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [this] {
    return _reg_request_queue.empty() && executing_ == 0 && _registration_threadId < 0;
  });
}

int HostRegistrar::threadsStarted() {
  std::lock_guard<std::mutex> hold(lock_);
  return started_;
}

// changed_ is also notified on progress, but the predicate lets only stopping_ end the wait early.
bool HostRegistrar::pause(int ms) {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return stopping_; });
  return !stopping_;
}

std::unique_ptr<RegistrationSession> HostRegistrar::checkout() {
  for (int i = 0; i < timing_.checkout_tries; ++i) {
    std::unique_ptr<RegistrationSession> s = store_->open();
    if (s) return s;
    // The wait follows the last try too: with the defaults, five failed tries take about 5 seconds
    // before null is returned.
    if (!pause(timing_.checkout_wait_ms)) return nullptr;
  }
  return nullptr;
}

void HostRegistrar::requeue(std::deque<std::unique_ptr<RegRequest>>* local) {
  std::lock_guard<std::mutex> hold(lock_);
  // Moving from the back to the front keeps the order: local [h2, h3] before a queue [h4] gives
  // [h3, h4], then [h2, h3, h4].
  while (!local->empty()) {
    _reg_request_queue.push_front(std::move(local->back()));
    local->pop_back();
  }
  executing_ = 0;
}

void HostRegistrar::hostRegistrationThread() {
  int delay = timing_.retry_first_ms;
  for (;;) {
    bool failed = false;
    std::unique_ptr<RegistrationSession> session = checkout();
    if (!session) {
      failed = true;
      dprintfx(D_ALWAYS | D_CATALOG, 61, 2,
               "%1$s: 2544-002 Cannot get a connection from the database connection pool.\n", kThreadRoutine);
    } else {
      std::deque<std::unique_ptr<RegRequest>> local;
      {
        std::lock_guard<std::mutex> hold(lock_);
        // Taking the whole queue and setting executing_ under one lock keeps pending() exact,
        // while the database calls below run unlocked.
        local.swap(_reg_request_queue);
        executing_ = int(local.size());
      }
      while (!local.empty()) {
        string call;
        int rc = session->execute(*local.front(), config_host_, &call);
        if (rc == 0) rc = session->commit();
        if (rc != 0) {
          dprintfx(D_ALWAYS,
                   "%s: Call to database stored procedure, \"%s\", was not successful. SQL STATUS=%d.\n",
                   kThreadRoutine, call.c_str(), rc);
          session->rollback();
          session->discard();
          // The failed request is still at the front of local, since it is popped only after its
          // commit, so it goes back along with those behind it.
          requeue(&local);
          failed = true;
          break;
        }
        local.pop_front();
        std::lock_guard<std::mutex> hold(lock_);
        // Refilling only an empty local keeps arrival order and lets late requests use the same
        // session.
        if (local.empty()) local.swap(_reg_request_queue);
        executing_ = int(local.size());
        changed_.notify_all();
      }
      // The connection is released before any retry delay, so none is held while the thread
      // sleeps.
      session.reset();
    }
    std::unique_lock<std::mutex> hold(lock_);
    // The check and the reset of the id share one lock hold. A request queued before it is seen
    // here; one queued after it finds -1 and starts a new thread.
    if (_reg_request_queue.empty() || stopping_) {
      _registration_threadId = -1;
      changed_.notify_all();
      return;
    }
    if (!failed) {
      delay = timing_.retry_first_ms;
      continue;
    }
    // Nothing is dropped: the requests wait for the database to come back.
    dprintfx(D_ALWAYS, "%s: %d host registration requests are kept and will be tried again in %d ms.\n",
             kThreadRoutine, int(_reg_request_queue.size()), delay);
    int wait = delay;
    // With the defaults the delays run 1000, 2000, 4000 and so on to 32000, then stay at 60000.
    // Only a pass without failure resets them.
    delay = delay * 2 > timing_.retry_max_ms ? timing_.retry_max_ms : delay * 2;
    // pause() takes lock_ itself, and a std::mutex cannot be locked twice by one thread.
    hold.unlock();
    pause(wait);
  }
}
