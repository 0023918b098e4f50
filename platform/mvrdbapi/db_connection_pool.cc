/*
 * Keeps the process's database connections and lends each to one caller at a time. instance_lock
 * guards which pool is current, while the pool's own lock_ guards its free list and counts.
 * Connections are opened and closed by the pool's methods without holding lock_, and opening_
 * reserves the place of one that is still being made. A retired pool lives on until out_ and
 * opening_ are both zero, and whichever call brings them there deletes it. Callers must therefore
 * not touch a terminated pool after giving back their last connection.
 */
#include "platform/mvrdbapi/db_connection_pool.h"

#include <strings.h>

#include <chrono>

#include "lib/util/dprintf.h"
#include "platform/mvrdbapi/db_connection.h"
#include "platform/mvrdbapi/db_library.h"
#include "platform/mvrdbapi/secret.h"

namespace {

std::mutex instance_lock;  // guards the_pool
DBConnectionPool* the_pool = nullptr;

}  // namespace

DBConnectionPool::DBConnectionPool(const char* dsn, const char* user, const char* password, const char* schema,
                                   int min_count, int max_count)
    : dsn_(dsn),
      user_(user),
      password_(secret_copy(password)),
      schema_(schema),
      min_(min_count < 0 ? 0 : min_count),
      max_(max_count < 1 ? 1 : max_count),
      out_(0),
      opening_(0),
      terminated_(false) {
  // A minimum above the maximum raises the maximum: 5 and 2 give a pool of 5 to 5. Counts of -1
  // and 0 become 0 and 1.
  if (min_ > max_) max_ = min_;
}

DBConnectionPool::~DBConnectionPool() {
  // Free connections have a null pool_, so deleting them does not call back into this pool.
  for (DBConnection* c : free_) delete c;
  free_.clear();
  secret_free(password_);
}

DBConnection* DBConnectionPool::open() {
  DBConnection* c = new DBConnection(dsn_.c_str(), user_.c_str(), password_, schema_.c_str());
  if (!db_ok(c->connect())) {
    delete c;
    return nullptr;
  }
  return c;
}

int DBConnectionPool::init(const char* dsn, const char* user, const char* password, const char* schema,
                           int min_count, int max_count, const void*, const void*) {
  if (dsn == nullptr || *dsn == '\0') {
    dprintfx(D_ALWAYS, "DBConnectionPool::init: no data source name\n");
    return 0;
  }
  std::lock_guard<std::mutex> g(instance_lock);
  if (the_pool != nullptr) {
    // Only the data source, letter case ignored, and the user decide whether the pool is kept. A
    // kept pool goes on with the password, schema and counts it was made with.
    if (strcasecmp(the_pool->dsn_.c_str(), dsn) == 0 && the_pool->user_ == string(user)) {
      if (the_pool->openCount() > 0 || the_pool->min_ == 0) return 1;
      // Nothing could be opened before: try again now.
      DBConnection* c = the_pool->checkout();
      if (c == nullptr) return 0;
      the_pool->checkin(c);
      return 1;
    }
  }
  if (the_pool != nullptr) {
    retire(the_pool);
    the_pool = nullptr;
  }
  if (!DBLibrary::init(nullptr)) return 0;
  DBConnectionPool* pool = new DBConnectionPool(dsn, user, password, schema, min_count, max_count);
  for (int i = 0; i < pool->min_; i++) {
    DBConnection* c = pool->open();
    // Stops at the first failure instead of trying an unreachable database min_ times. The pool is
    // installed all the same and can open connections on demand later.
    if (c == nullptr) break;
    pool->free_.push_back(c);
  }
  DBLibrary::release();  // the connections hold the library now
  the_pool = pool;
  int made = static_cast<int>(pool->free_.size());
  dprintfx(D_DATABASE, "DBConnectionPool::init: %d of %d connections to database %s are open (at most %d)\n",
           made, pool->min_, pool->dsn_.c_str(), pool->max_);
  return made > 0 || pool->min_ == 0 ? 1 : 0;
}

DBConnectionPool* DBConnectionPool::Instance() {
  std::lock_guard<std::mutex> g(instance_lock);
  return the_pool;
}

void DBConnectionPool::terminate() {
  DBConnectionPool* pool;
  {
    std::lock_guard<std::mutex> g(instance_lock);
    pool = the_pool;
    the_pool = nullptr;
  }
  // Runs after instance_lock is released, so that closing connections does not hold up callers of
  // Instance().
  if (pool != nullptr) retire(pool);
}

void DBConnectionPool::retire(DBConnectionPool* pool) {
  std::unique_lock<std::mutex> l(pool->lock_);
  pool->terminated_ = true;
  std::vector<DBConnection*> closing;
  closing.swap(pool->free_);
  // Worked out while lock_ is held. If it is false, another thread's checkin may delete the pool
  // as soon as the lock is released, so the pool is not touched after that.
  bool unused = pool->unusedAfterTerminate();
  pool->returned_.notify_all();
  l.unlock();
  for (DBConnection* c : closing) delete c;
  if (unused) delete pool;
}

DBConnection* DBConnectionPool::checkout() { return checkout(0); }

DBConnection* DBConnectionPool::checkout(int wait_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms > 0 ? wait_ms : 0);
  std::unique_lock<std::mutex> l(lock_);
  for (;;) {
    if (terminated_) return nullptr;
    if (!free_.empty()) {
      DBConnection* c = free_.back();
      free_.pop_back();
      out_++;
      c->pool_ = this;
      return c;
    }
    // Counts places being opened too, so that threads opening at the same time cannot pass the
    // maximum: with max_ 2, one out and one opening, a third caller has to wait.
    int open_now = out_ + opening_;
    if (open_now < max_) {
      opening_++;
      l.unlock();
      DBConnection* c = open();
      l.lock();
      opening_--;
      if (c != nullptr) {
        out_++;
        c->pool_ = this;
        return c;
      }
      // The reserved place is free again, so a waiting thread may try it. The pool may also have
      // been terminated during the attempt, which can leave this call to delete it.
      returned_.notify_all();
      bool unused = unusedAfterTerminate();
      l.unlock();
      if (unused) delete this;
      return nullptr;  // the database cannot be reached; waiting would not help
    }
    if (wait_ms <= 0 || returned_.wait_until(l, deadline) == std::cv_status::timeout) {
      // One last look: a connection may have come back just as time ran out.
      if (!free_.empty() && !terminated_) continue;
      return nullptr;
    }
  }
}

void DBConnectionPool::checkin(DBConnection* conn) {
  if (conn == nullptr) return;
  // Cleared first, so that a delete below does not give the place back a second time; giveBack()
  // at the end does it once.
  conn->pool_ = nullptr;
  if (conn->isLost() || !conn->isConnected()) {
    dprintfx(D_ALWAYS, "DBConnectionPool::checkin: a lost connection to database %s was closed\n", dsn_.c_str());
    delete conn;
    conn = nullptr;
  } else if (!conn->autoCommit()) {
    // The rollback must come first, because ODBC commits an open transaction when auto-commit is
    // turned on.
    conn->rollback();
    if (!db_ok(conn->setAutoCommit(true)) || conn->isLost()) {
      delete conn;
      conn = nullptr;
    }
  }
  giveBack(conn);
}

void DBConnectionPool::giveBack(DBConnection* conn) {
  bool replace = false;
  std::unique_lock<std::mutex> l(lock_);
  out_--;
  if (conn != nullptr && !terminated_) {
    free_.push_back(conn);
    conn = nullptr;
  } else if (conn == nullptr && !terminated_ && out_ + opening_ + static_cast<int>(free_.size()) < min_) {
    replace = true;
    opening_++;
  }
  bool unused = unusedAfterTerminate();
  returned_.notify_all();
  l.unlock();
  delete conn;  // came back after terminate()
  if (replace) {
    DBConnection* c = open();
    if (c != nullptr)
      dprintfx(D_ALWAYS, "DBConnectionPool: opened a new connection to database %s\n", dsn_.c_str());
    l.lock();
    opening_--;
    // If the pool was terminated during the opening, the new connection is not stored but deleted
    // below.
    if (c != nullptr && !terminated_) {
      free_.push_back(c);
      c = nullptr;
    }
    unused = unusedAfterTerminate();
    returned_.notify_all();
    l.unlock();
    delete c;
  }
  if (unused) delete this;
}

int DBConnectionPool::availableCount() {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<int>(free_.size());
}

int DBConnectionPool::openCount() {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<int>(free_.size()) + out_;
}
