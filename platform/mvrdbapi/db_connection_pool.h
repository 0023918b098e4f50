// The process's pool of database connections: opened once with a
// data source, a minimum number of connections made at once and a maximum
// that the pool grows to on demand.
//
// A thread takes a connection with checkout() and gives it back with
// checkin(); between the two the connection is the thread's alone. When
// every connection is out and the pool is at its maximum, checkout() gives
// null at once, and checkout(wait_ms) waits up to that long for one to come
// back. A connection found lost when it comes back is closed, reported,
// and replaced by a new one while the pool is below its minimum.
//
// terminate() closes the pool; connections still out are closed when they
// come back. Thread-safe.
#ifndef MORV_PLATFORM_MVRDBAPI_DB_CONNECTION_POOL_H
#define MORV_PLATFORM_MVRDBAPI_DB_CONNECTION_POOL_H

#include <condition_variable>
#include <mutex>
#include <vector>

#include "lib/util/mvstring.h"

class DBConnection;

class DBConnectionPool {
 public:
  // Opens the process's pool for the data source 'dsn' with 'user' and
  // 'password' (null or empty: the data source's own) and 'schema', making
  // 'min_count' connections now and allowing up to 'max_count'. The last
  // two arguments are reserved and must be null. A pool that is open for
  // the same data source and user is kept; one for another is terminated
  // first. Returns 1 when at least one connection could be made (or none
  // was asked for), 0 otherwise; the pool exists in both cases, so
  // availableCount() tells how many connections are ready.
  static int init(const char* dsn, const char* user, const char* password, const char* schema,
                  int min_count, int max_count, const void* reserved1 = nullptr,
                  const void* reserved2 = nullptr);
  // The process's pool, null before init() and after terminate().
  static DBConnectionPool* Instance();
  // Closes the process's pool.
  static void terminate();

  // A free connection, a new one while below the maximum, or null.
  DBConnection* checkout();
  // As checkout(), waiting up to 'wait_ms' milliseconds for a connection
  // to come back when none is free.
  DBConnection* checkout(int wait_ms);
  // Gives back a connection of this pool; the pool rolls back work left
  // uncommitted and turns auto-commit on again before handing it out. A
  // caller may instead delete a connection it does not trust any more; its
  // place in the pool is freed all the same.
  void checkin(DBConnection* conn);

  // Connections ready to be handed out now.
  int availableCount();
  // Connections open, in the pool and out.
  int openCount();
  int minCount() const { return min_; }
  int maxCount() const { return max_; }
  const char* dsn() const { return dsn_.c_str(); }

 private:
  friend class DBConnection;
  DBConnectionPool(const char* dsn, const char* user, const char* password, const char* schema, int min_count,
                   int max_count);
  ~DBConnectionPool();
  // A new connected connection, or null (logged).
  DBConnection* open();
  // Takes back the place of a checked-out connection: 'conn' when it can
  // serve again, null when it is gone (then a new one is opened while the
  // pool is below its minimum).
  void giveBack(DBConnection* conn);
  // Marks 'pool' terminated, closes its free connections, and deletes it
  // unless connections are still out (the last checkin does then).
  static void retire(DBConnectionPool* pool);
  // Called with lock_ held; true when the pool can be deleted.
  bool unusedAfterTerminate() const { return terminated_ && out_ == 0 && opening_ == 0; }

  // Constant after construction.
  string dsn_;
  string user_;
  char* password_;  // owned, wiped when the pool goes
  string schema_;
  int min_;
  int max_;

  std::mutex lock_;             // guards the members below
  std::condition_variable returned_;  // a connection came back or a slot freed
  std::vector<DBConnection*> free_;
  int out_;      // connections checked out
  int opening_;  // connections being opened outside the lock
  bool terminated_;
};

#endif  // MORV_PLATFORM_MVRDBAPI_DB_CONNECTION_POOL_H
