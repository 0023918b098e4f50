// One connection to the database named by an ODBC data-source name.
//
// A connection is made from explicit connection data, or, for the
// unpooled connections a daemon makes now and then, from the process-wide
// data that setDBinfo() sets. The password is kept only as long as the
// object needs it for connecting, is wiped when dropped, and is never
// written to a log or trace: log lines name the data source and the user.
//
// A statement that fails because the connection was lost marks the
// connection lost; the pool then closes it instead of handing it out again.
// A connection is used by one thread at a time (the pool and TxObject see
// to that); setDBinfo() is thread-safe.
#ifndef MORV_PLATFORM_MVRDBAPI_DB_CONNECTION_H
#define MORV_PLATFORM_MVRDBAPI_DB_CONNECTION_H

#include <sql.h>

#include "lib/util/mvstring.h"

class DBConnectionPool;

class DBConnection {
 public:
  enum Dialect { DIALECT_UNKNOWN, DIALECT_SQLITE, DIALECT_POSTGRESQL };

  // The connection data of unpooled connections: data-source name, user,
  // password and schema (null or empty for the data source's own).
  static void setDBinfo(const char* dsn, const char* user, const char* password, const char* schema);

  // With the process-wide connection data.
  DBConnection();
  DBConnection(const char* dsn, const char* user, const char* password, const char* schema);
  // Disconnects. Deleting a connection checked out of the pool, instead of
  // checking it in, frees its place in the pool.
  virtual ~DBConnection();
  DBConnection(const DBConnection&) = delete;
  DBConnection& operator=(const DBConnection&) = delete;

  // Connects; 0 or 1 on success, -1 on failure (logged). The schema, when
  // given, is put first on the search path of a database that has one.
  int connect();
  int disconnect();
  bool isConnected() const { return hdbc_ != SQL_NULL_HDBC && connected_; }
  bool isLost() const { return lost_; }

  SQLHDBC handle() const { return hdbc_; }
  Dialect dialect() const { return dialect_; }
  const char* dsn() const { return dsn_.c_str(); }
  const char* user() const { return user_.c_str(); }

  // Auto-commit on (the default after connect) or off.
  int setAutoCommit(bool on);
  bool autoCommit() const { return autocommit_; }
  int commit();
  int rollback();

  // Runs a statement without parameters. Only for the fixed statements of
  // the program (the schema); never for text that holds outside input.
  int executeStatement(const char* fixed_sql);

  // Logs the diagnostics of a failed call on 'handle' (of 'type') with the
  // operation 'what', and marks the connection lost when they say so.
  void noteError(SQLSMALLINT type, SQLHANDLE handle, const char* what);
  // The SQLSTATE of the last error noted, "" when none.
  const char* lastState() const { return state_; }

 private:
  friend class DBConnectionPool;
  void wipePassword();

  DBConnectionPool* pool_ = nullptr;  // the pool it is checked out of, or null

  string dsn_;
  string user_;
  char* password_;  // owned, wiped on release; null when none
  string schema_;
  SQLHDBC hdbc_;
  bool have_library_;
  bool connected_;
  bool lost_;
  bool autocommit_;
  Dialect dialect_;
  char state_[6];
};

#endif  // MORV_PLATFORM_MVRDBAPI_DB_CONNECTION_H
