/*
 * Opens, drives and closes one ODBC connection. The constructors only copy the connection data;
 * connect() then takes a hold on the library, gets a handle, connects and sets up the session for
 * the kind of database it finds. Until it succeeds, statements, commit and rollback just return
 * DB_ERROR. Failed calls go through noteError(), which keeps the SQLSTATE and may set lost_, the
 * flag the pool reads at checkin. disconnect() gives back the handle and the hold on the library,
 * and the destructor also tells the pool when the connection was checked out.
 */
#include "platform/mvrdbapi/db_connection.h"

#include <strings.h>

#include <cstring>
#include <mutex>

#include "lib/util/dprintf.h"
#include "platform/mvrdbapi/db_connection_pool.h"
#include "platform/mvrdbapi/db_library.h"
#include "platform/mvrdbapi/secret.h"

namespace {

// The process-wide data of setDBinfo.
std::mutex info_lock;  // guards the four values below
string info_dsn;
string info_user;
char* info_password = nullptr;
string info_schema;

// Compares only the leading characters: "08006" matches on its class and "57P01" on its first
// four, while "57014", a cancelled query, matches neither and leaves the connection usable.
bool is_lost_state(const char* state) {
  // Class 08 is a connection exception; 57P01 to 57P03 are a server that
  // ended the session (shut down, or the backend was terminated).
  return strncmp(state, "08", 2) == 0 || strncmp(state, "57P0", 4) == 0;
}

}  // namespace

void DBConnection::setDBinfo(const char* dsn, const char* user, const char* password,
                             const char* schema) {
  std::lock_guard<std::mutex> g(info_lock);
  info_dsn = dsn;
  info_user = user;
  secret_free(info_password);
  info_password = secret_copy(password);
  info_schema = schema;
}

DBConnection::DBConnection()
    : password_(nullptr),
      hdbc_(SQL_NULL_HDBC),
      have_library_(false),
      connected_(false),
      lost_(false),
      autocommit_(true),
      dialect_(DIALECT_UNKNOWN) {
  state_[0] = '\0';
  // Held over all four copies, so that they come from the same setDBinfo() call and not half from
  // an older one.
  std::lock_guard<std::mutex> g(info_lock);
  dsn_ = info_dsn;
  user_ = info_user;
  password_ = secret_copy(info_password);
  schema_ = info_schema;
}

DBConnection::DBConnection(const char* dsn, const char* user, const char* password, const char* schema)
    : dsn_(dsn),
      user_(user),
      password_(secret_copy(password)),
      schema_(schema),
      hdbc_(SQL_NULL_HDBC),
      have_library_(false),
      connected_(false),
      lost_(false),
      autocommit_(true),
      dialect_(DIALECT_UNKNOWN) {
  state_[0] = '\0';
}

// The place in the pool is given up last: giveBack() may open a replacement, which should come
// after this connection is closed, and it may delete the pool. pool_ is null for a connection that
// was never pooled or that checkin() has taken back, so a place is not given up twice.
DBConnection::~DBConnection() {
  disconnect();
  wipePassword();
  if (pool_ != nullptr) {
    DBConnectionPool* pool = pool_;
    pool_ = nullptr;
    pool->giveBack(nullptr);
  }
}

void DBConnection::wipePassword() {
  secret_free(password_);
  password_ = nullptr;
}

// Needs 'handle' still allocated, because ODBC keeps the diagnostics on it; callers free it
// afterwards. Up to five records are logged. The first supplies lastState(), but a later one can
// mark the connection lost too. Once set, lost_ stays set until the next connect().
void DBConnection::noteError(SQLSMALLINT type, SQLHANDLE handle, const char* what) {
  const OdbcApi* odbc = DBLibrary::api();
  if (odbc == nullptr || handle == SQL_NULL_HANDLE) return;
  for (SQLSMALLINT rec = 1; rec <= 5; rec++) {
    SQLCHAR state[6] = {0};
    SQLCHAR text[512] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    SQLRETURN rc = odbc->SQLGetDiagRec(type, handle, rec, state, &native, text, sizeof text, &len);
    if (!db_ok(rc)) break;
    if (rec == 1) memcpy(state_, state, sizeof state_);
    if (is_lost_state(reinterpret_cast<char*>(state))) lost_ = true;
    dprintfx(D_ALWAYS, "%s: database %s: SQLSTATE %s: %s\n", what, dsn_.c_str(), state, text);
  }
  // Some losses do not show in the SQLSTATE, so the driver is asked as well. During a failed
  // connect() connected_ is still false and the question is skipped.
  if (hdbc_ != SQL_NULL_HDBC && connected_) {
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (db_ok(odbc->SQLGetConnectAttr(hdbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
        dead == SQL_CD_TRUE)
      lost_ = true;
  }
  if (lost_) dprintfx(D_ALWAYS, "%s: the connection to database %s was lost.\n", what, dsn_.c_str());
}

int DBConnection::connect() {
  if (isConnected()) return DB_SUCCESS;
  // One hold on the library per object, however often connect() is tried; it is kept after a
  // failed attempt and released by disconnect().
  if (!have_library_) {
    if (!DBLibrary::init(nullptr)) return DB_ERROR;
    have_library_ = true;
  }
  const OdbcApi* odbc = DBLibrary::api();
  state_[0] = '\0';
  lost_ = false;
  if (hdbc_ == SQL_NULL_HDBC &&
      !db_ok(odbc->SQLAllocHandle(SQL_HANDLE_DBC, DBLibrary::environment(), &hdbc_))) {
    hdbc_ = SQL_NULL_HDBC;
    dprintfx(D_ALWAYS, "DBConnection::connect: cannot make a connection handle for %s\n", dsn_.c_str());
    return DB_ERROR;
  }
  const bool has_user = user_.length() > 0;
  SQLRETURN rc = odbc->SQLConnect(
      hdbc_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(dsn_.c_str())), SQL_NTS,
      has_user ? reinterpret_cast<SQLCHAR*>(const_cast<char*>(user_.c_str())) : nullptr,
      has_user ? SQL_NTS : 0, password_ ? reinterpret_cast<SQLCHAR*>(password_) : nullptr,
      password_ ? SQL_NTS : 0);
  if (!db_ok(rc)) {
    noteError(SQL_HANDLE_DBC, hdbc_, "DBConnection::connect");
    dprintfx(D_ALWAYS, "DBConnection::connect: cannot connect to database %s as user %s\n", dsn_.c_str(),
             has_user ? user_.c_str() : "(of the data source)");
    // Resetting the handle lets a later connect() allocate a new one and keeps disconnect() from
    // freeing this one again.
    odbc->SQLFreeHandle(SQL_HANDLE_DBC, hdbc_);
    hdbc_ = SQL_NULL_HDBC;
    return DB_ERROR;
  }
  // Set before the session setup below, because executeStatement() refuses to run while
  // isConnected() is false.
  connected_ = true;
  autocommit_ = true;

  char name[64] = {0};
  SQLSMALLINT len = 0;
  dialect_ = DIALECT_UNKNOWN;
  if (db_ok(odbc->SQLGetInfo(hdbc_, SQL_DBMS_NAME, name, sizeof name, &len))) {
    if (strncasecmp(name, "SQLite", 6) == 0) dialect_ = DIALECT_SQLITE;
    if (strncasecmp(name, "PostgreSQL", 10) == 0) dialect_ = DIALECT_POSTGRESQL;
  }
  // Prefix matches must be exact on every database: SQLite's LIKE ignores
  // letter case unless told otherwise.
  if (dialect_ == DIALECT_SQLITE) executeStatement("PRAGMA case_sensitive_like = ON");
  if (dialect_ == DIALECT_POSTGRESQL && schema_.length() > 0) {
    SQLHSTMT st = SQL_NULL_HSTMT;
    if (db_ok(odbc->SQLAllocHandle(SQL_HANDLE_STMT, hdbc_, &st))) {
      // The schema is bound as a parameter, and quote_ident() makes it a single identifier: sales
      // gives the path sales, public. The last argument, false, makes the setting last for the
      // session and not just the transaction. The driver reads the bound buffer and ind only at
      // SQLExecute, so both must live until then.
      SQLLEN ind = schema_.length();
      SQLCHAR sql[] = "SELECT set_config('search_path', quote_ident(?) || ', public', false)";
      if (!db_ok(odbc->SQLPrepare(st, sql, SQL_NTS)) ||
          !db_ok(odbc->SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, schema_.length(),
                                        0, const_cast<char*>(schema_.c_str()), schema_.length() + 1,
                                        &ind)) ||
          !db_ok(odbc->SQLExecute(st)))
        noteError(SQL_HANDLE_STMT, st, "DBConnection::connect");
      odbc->SQLFreeHandle(SQL_HANDLE_STMT, st);
    }
  }
  dprintfx(D_DATABASE, "DBConnection::connect: connected to database %s as user %s\n", dsn_.c_str(),
           has_user ? user_.c_str() : "(of the data source)");
  return DB_SUCCESS;
}

int DBConnection::disconnect() {
  const OdbcApi* odbc = DBLibrary::api();
  if (hdbc_ != SQL_NULL_HDBC && odbc != nullptr) {
    if (connected_) {
      // ODBC refuses to disconnect while a transaction is open, so work left uncommitted is rolled
      // back first.
      if (!autocommit_) odbc->SQLEndTran(SQL_HANDLE_DBC, hdbc_, SQL_ROLLBACK);
      odbc->SQLDisconnect(hdbc_);
    }
    odbc->SQLFreeHandle(SQL_HANDLE_DBC, hdbc_);
  }
  hdbc_ = SQL_NULL_HDBC;
  connected_ = false;
  // Comes after the handles are freed, since freeing them calls into the library. Clearing the
  // flag makes a second disconnect() harmless to the hold count.
  if (have_library_) {
    DBLibrary::release();
    have_library_ = false;
  }
  return DB_SUCCESS;
}

int DBConnection::setAutoCommit(bool on) {
  if (!isConnected()) return DB_ERROR;
  SQLRETURN rc = DBLibrary::api()->SQLSetConnectAttr(
      hdbc_, SQL_ATTR_AUTOCOMMIT,
      reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF)), 0);
  // autocommit_ follows the driver only when the call succeeds, as disconnect() and the pool's
  // checkin() decide by it whether to roll back.
  if (db_ok(rc))
    autocommit_ = on;
  else
    noteError(SQL_HANDLE_DBC, hdbc_, "DBConnection::setAutoCommit");
  return rc;
}

int DBConnection::commit() {
  if (!isConnected()) return DB_ERROR;
  SQLRETURN rc = DBLibrary::api()->SQLEndTran(SQL_HANDLE_DBC, hdbc_, SQL_COMMIT);
  if (!db_ok(rc)) noteError(SQL_HANDLE_DBC, hdbc_, "DBConnection::commit");
  return rc;
}

int DBConnection::rollback() {
  if (!isConnected()) return DB_ERROR;
  SQLRETURN rc = DBLibrary::api()->SQLEndTran(SQL_HANDLE_DBC, hdbc_, SQL_ROLLBACK);
  if (!db_ok(rc)) noteError(SQL_HANDLE_DBC, hdbc_, "DBConnection::rollback");
  return rc;
}

int DBConnection::executeStatement(const char* fixed_sql) {
  if (!isConnected()) return DB_ERROR;
  const OdbcApi* odbc = DBLibrary::api();
  SQLHSTMT st = SQL_NULL_HSTMT;
  if (!db_ok(odbc->SQLAllocHandle(SQL_HANDLE_STMT, hdbc_, &st))) {
    // With no statement handle made, ODBC reports the error on the connection handle.
    noteError(SQL_HANDLE_DBC, hdbc_, "DBConnection::executeStatement");
    return DB_ERROR;
  }
  if (dbtrace_level() > 0) dprintfx(D_DATABASE, "DB: %s\n", fixed_sql);
  SQLRETURN rc = odbc->SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(fixed_sql)), SQL_NTS);
  if (rc == SQL_NO_DATA) rc = SQL_SUCCESS;  // a statement that touched no row
  if (!db_ok(rc)) noteError(SQL_HANDLE_STMT, st, "DBConnection::executeStatement");
  odbc->SQLFreeHandle(SQL_HANDLE_STMT, st);
  return rc;
}
