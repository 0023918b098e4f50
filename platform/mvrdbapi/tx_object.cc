/*
 * Runs row operations and stored procedures over one ODBC connection, holding one statement handle
 * at a time. An operation frees the previous handle, allocates another, prepares SQL text, binds
 * values and executes; query then keeps its handle open for fetch, while the others free theirs.
 * With auto commit off, the first failure rolls the transaction back at once and sets failed_.
 * Further statements and commit are then refused until rollback clears the flag, so the later half
 * of a broken transaction cannot be saved alone.
 */
#include "platform/mvrdbapi/tx_object.h"

#include "lib/util/dprintf.h"
#include "platform/mvrdbapi/db_connection.h"
#include "platform/mvrdbapi/db_connection_pool.h"
#include "platform/mvrdbapi/db_library.h"
#include "platform/mvrdbapi/db_row.h"
#include "platform/mvrdbapi/db_schema.h"

TxObject::TxObject(DBConnectionPool* pool, int wait_ms)
    : pool_(pool), conn_(nullptr), stmt_(SQL_NULL_HSTMT), cursor_row_(nullptr), row_count_(0), failed_(false) {
  if (pool_ != nullptr) conn_ = pool_->checkout(wait_ms);
  // Without a checked-out connection there is nothing to hand back, so the destructor must skip
  // checkin.
  if (conn_ == nullptr) pool_ = nullptr;
}

// The caller keeps ownership of 'conn': with pool_ null the destructor does not check it in,
// though it still rolls back open work and restores auto commit.
TxObject::TxObject(DBConnection* conn)
    : pool_(nullptr), conn_(conn), stmt_(SQL_NULL_HSTMT), cursor_row_(nullptr), row_count_(0), failed_(false) {}

TxObject::~TxObject() {
  freeStatement();
  if (conn_ != nullptr && conn_->isConnected() && !conn_->autoCommit()) {
    conn_->rollback();
    conn_->setAutoCommit(true);
  }
  if (pool_ != nullptr) pool_->checkin(conn_);
  conn_ = nullptr;
}

bool TxObject::hasConnection() const { return conn_ != nullptr && conn_->isConnected(); }

int TxObject::setAutoCommit(bool on) {
  if (!hasConnection()) return DB_ERROR;
  // ODBC commits an open transaction when auto commit is switched on, so the rollback has to come
  // first.
  if (on && !conn_->autoCommit()) rollback();  // nothing half-done carries over
  return conn_->setAutoCommit(on);
}

void TxObject::freeStatement() {
  const OdbcApi* odbc = DBLibrary::api();
  if (stmt_ != SQL_NULL_HSTMT && odbc != nullptr) odbc->SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
  stmt_ = SQL_NULL_HSTMT;
  // Forgetting the row makes a later fetch return DB_ERROR instead of reading a handle that is
  // gone.
  cursor_row_ = nullptr;
}

// Starting any operation between two fetches therefore ends the running query; interleaved work
// needs a second TxObject.
SQLHSTMT TxObject::newStatement() {
  freeStatement();
  if (!hasConnection()) return SQL_NULL_HSTMT;
  if (!db_ok(DBLibrary::api()->SQLAllocHandle(SQL_HANDLE_STMT, conn_->handle(), &stmt_))) {
    conn_->noteError(SQL_HANDLE_DBC, conn_->handle(), "TxObject");
    stmt_ = SQL_NULL_HSTMT;
  }
  return stmt_;
}

int TxObject::prepare(const string& sql) {
  if (dbtrace_level() > 0) dprintfx(D_DATABASE, "DB: %s\n", sql.c_str());
  SQLRETURN rc = DBLibrary::api()->SQLPrepare(stmt_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())),
                                              SQL_NTS);
  if (!db_ok(rc)) {
    conn_->noteError(SQL_HANDLE_STMT, stmt_, "TxObject::prepare");
    return fail("TxObject::prepare", rc);
  }
  return rc;
}

// Turns any non-negative code into DB_ERROR, so SQL_NO_DATA (100) cannot pass as a mere end of
// data, while negative codes are kept. The rollback happens once per transaction; under auto
// commit failed_ stays unset and the next call may proceed.
int TxObject::fail(const char*, int rc) {
  if (rc >= 0) rc = DB_ERROR;
  if (conn_ != nullptr && conn_->isConnected() && !conn_->autoCommit() && !failed_) {
    failed_ = true;
    conn_->rollback();
  }
  return rc;
}

int TxObject::execute(const char* what) {
  SQLRETURN rc = DBLibrary::api()->SQLExecute(stmt_);
  if (rc == SQL_NO_DATA) {  // an update or delete that matched no row
    row_count_ = 0;
    return DB_SUCCESS;
  }
  if (!db_ok(rc)) {
    conn_->noteError(SQL_HANDLE_STMT, stmt_, what);
    return fail(what, rc);
  }
  SQLLEN n = 0;
  // A driver that cannot give the count leaves 0 here; after a select the number is
  // driver-defined.
  row_count_ = db_ok(DBLibrary::api()->SQLRowCount(stmt_, &n)) ? n : 0;
  return rc;
}

// Binds the columns to 'row', which must therefore stay alive, and be the row passed to fetch,
// until the cursor is closed.
int TxObject::query(DBRow* row, const DBCondition& where, bool distinct) {
  if (row == nullptr || !where.valid() || newStatement() == SQL_NULL_HSTMT) return fail("TxObject::query", DB_ERROR);
  // The earlier work is already undone; a statement run now would begin a new transaction without
  // it.
  if (failed_) return DB_ERROR;
  // ODBC reads bound parameters when the statement executes, so this copy has to live until then.
  DBCondition cond = where;
  int rc = prepare(row->getSelectStatement(distinct) + cond.whereText() + cond.orderText());
  if (!db_ok(rc)) return rc;
  if (!db_ok(rc = row->bind_col(conn_->handle(), stmt_)) || !db_ok(rc = cond.bind(stmt_, 1))) {
    conn_->noteError(SQL_HANDLE_STMT, stmt_, "TxObject::query");
    return fail("TxObject::query", rc);
  }
  rc = execute("TxObject::query");
  if (db_ok(rc)) cursor_row_ = row;
  return rc;
}

int TxObject::fetch(DBRow* row) {
  if (stmt_ == SQL_NULL_HSTMT || row == nullptr || row != cursor_row_) return DB_ERROR;
  SQLRETURN rc = DBLibrary::api()->SQLFetch(stmt_);
  // Running out of rows is no failure and must bypass fail, which would roll the transaction back.
  if (rc == SQL_NO_DATA) return DB_NO_DATA;
  if (!db_ok(rc)) {
    conn_->noteError(SQL_HANDLE_STMT, stmt_, "TxObject::fetch");
    return fail("TxObject::fetch", rc);
  }
  int frc = row->fetch_col(conn_->handle(), stmt_);
  if (!db_ok(frc)) {
    conn_->noteError(SQL_HANDLE_STMT, stmt_, "TxObject::fetch");
    return fail("TxObject::fetch", frc);
  }
  return rc;
}

void TxObject::closeCursor() { freeStatement(); }

// The result is zeroed first, so a failed count leaves 0 in it. A count query yields one row,
// hence no order text, and a fetch without data is treated as an error.
int TxObject::count(DBRow* row, const DBCondition& where, long long* count) {
  if (count != nullptr) *count = 0;
  if (row == nullptr || !where.valid() || newStatement() == SQL_NULL_HSTMT) return fail("TxObject::count", DB_ERROR);
  if (failed_) return DB_ERROR;
  DBCondition cond = where;
  int rc = prepare(row->getCountStatement() + cond.whereText());
  if (!db_ok(rc)) return rc;
  SQLBIGINT n = 0;
  SQLLEN ind = 0;
  const OdbcApi* odbc = DBLibrary::api();
  if (!db_ok(rc = odbc->SQLBindCol(stmt_, 1, SQL_C_SBIGINT, &n, 0, &ind)) || !db_ok(rc = cond.bind(stmt_, 1))) {
    conn_->noteError(SQL_HANDLE_STMT, stmt_, "TxObject::count");
    return fail("TxObject::count", rc);
  }
  if (!db_ok(rc = execute("TxObject::count"))) return rc;
  rc = odbc->SQLFetch(stmt_);
  if (!db_ok(rc)) {
    conn_->noteError(SQL_HANDLE_STMT, stmt_, "TxObject::count");
    rc = fail("TxObject::count", rc);
  } else if (count != nullptr) {
    *count = n;
  }
  // The handle still holds the addresses of the locals n and ind, so it goes before they do.
  freeStatement();
  return rc;
}

int TxObject::insert(DBRow* row) {
  if (row == nullptr || newStatement() == SQL_NULL_HSTMT) return fail("TxObject::insert", DB_ERROR);
  if (failed_) return DB_ERROR;
  int rc = prepare(row->getInsertStatement());
  if (!db_ok(rc)) return rc;
  if (!db_ok(rc = row->bind_param(conn_->handle(), stmt_))) {
    conn_->noteError(SQL_HANDLE_STMT, stmt_, "TxObject::insert");
    return fail("TxObject::insert", rc);
  }
  rc = execute("TxObject::insert");
  freeStatement();
  return rc;
}

// Matching no row still returns DB_SUCCESS; only row_count_ tells the difference.
int TxObject::update(DBRow* row, const DBCondition& where) {
  if (row == nullptr || !where.valid() || newStatement() == SQL_NULL_HSTMT) return fail("TxObject::update", DB_ERROR);
  if (failed_) return DB_ERROR;
  DBCondition cond = where;
  int rc = prepare(row->getUpdateStatement(false) + cond.whereText());
  if (!db_ok(rc)) return rc;
  // The new values fill the first markers and the condition follows: with 3 update parameters, its
  // first value is bound to marker 4.
  if (!db_ok(rc = row->bind_param(conn_->handle(), stmt_)) ||
      !db_ok(rc = cond.bind(stmt_, row->updateParameterCount() + 1))) {
    conn_->noteError(SQL_HANDLE_STMT, stmt_, "TxObject::update");
    return fail("TxObject::update", rc);
  }
  rc = execute("TxObject::update");
  freeStatement();
  return rc;
}

// 'row' supplies just the statement text here; its column values are not bound and do not narrow
// what is deleted.
int TxObject::remove(DBRow* row, const DBCondition& where) {
  if (row == nullptr || !where.valid() || newStatement() == SQL_NULL_HSTMT) return fail("TxObject::remove", DB_ERROR);
  if (failed_) return DB_ERROR;
  DBCondition cond = where;
  int rc = prepare(row->getDeleteStatement(false) + cond.whereText());
  if (!db_ok(rc)) return rc;
  if (!db_ok(rc = cond.bind(stmt_, 1))) {
    conn_->noteError(SQL_HANDLE_STMT, stmt_, "TxObject::remove");
    return fail("TxObject::remove", rc);
  }
  rc = execute("TxObject::remove");
  freeStatement();
  return rc;
}

int TxObject::callProcedure(const char* name, const DBParams& params) {
  const DBProcedure* proc = DBSchema::procedure(name);
  // Checking the count first keeps the argument numbers used below within 'values'. A mismatch
  // also rolls back an open transaction.
  if (proc == nullptr || proc->parameters != params.count()) {
    dprintfx(D_ALWAYS, "TxObject::callProcedure: no procedure %s with %d parameters\n", name ? name : "(null)",
             params.count());
    return fail("TxObject::callProcedure", DB_ERROR);
  }
  if (!hasConnection()) return DB_ERROR;
  if (failed_) return DB_ERROR;
  DBParams values = params;
  if (conn_->dialect() != DBConnection::DIALECT_SQLITE) {
    if (newStatement() == SQL_NULL_HSTMT) return fail("TxObject::callProcedure", DB_ERROR);
    int rc = prepare(proc->call);
    if (!db_ok(rc)) return rc;
    for (int i = 0; i < values.count(); i++) {
      if (!db_ok(rc = values[i].bind(stmt_, i + 1))) {
        conn_->noteError(SQL_HANDLE_STMT, stmt_, "TxObject::callProcedure");
        return fail("TxObject::callProcedure", rc);
      }
    }
    rc = execute("TxObject::callProcedure");
    freeStatement();
    return rc;
  }
  // Without procedures: the equivalent statements, as one unit of work.
  bool own_unit = conn_->autoCommit() && proc->statementCount > 1;
  // A single statement is atomic under auto commit, and a caller's own transaction is left for the
  // caller to commit, so neither opens a unit here.
  if (own_unit && !db_ok(conn_->setAutoCommit(false))) return DB_ERROR;
  int rc = DB_SUCCESS;
  long long changed = 0;
  for (int s = 0; s < proc->statementCount && db_ok(rc); s++) {
    const DBProcedureStatement& st = proc->statements[s];
    if (newStatement() == SQL_NULL_HSTMT) {
      rc = fail("TxObject::callProcedure", DB_ERROR);
      break;
    }
    if (!db_ok(rc = prepare(st.sql))) break;
    // Entries in args are parameter numbers from 1, and 0 ends the list: {2, 1, 0, 0} binds
    // values[1] to marker 1 and values[0] to marker 2, then stops.
    for (int m = 0; m < 4 && st.args[m] != 0 && db_ok(rc); m++) rc = values[st.args[m] - 1].bind(stmt_, m + 1);
    if (!db_ok(rc)) {
      conn_->noteError(SQL_HANDLE_STMT, stmt_, "TxObject::callProcedure");
      rc = fail("TxObject::callProcedure", rc);
      break;
    }
    rc = execute("TxObject::callProcedure");
    changed += row_count_;
  }
  freeStatement();
  // Each execute overwrote row_count_, so the sum is stored back: statements changing 2 and 3 rows
  // report 5.
  row_count_ = changed;
  if (own_unit) {
    if (db_ok(rc)) rc = conn_->commit();
    // Covers a failed commit as well as a failed statement, and must precede switching auto commit
    // on, which would commit what is left. The unit ends here, so failed_ is cleared and does not
    // block the next call.
    if (!db_ok(rc)) conn_->rollback();
    conn_->setAutoCommit(true);
    failed_ = false;
  }
  return rc;
}

// 'name' must not be null. Values displayed as 7 and abc give name(7, abc); no values give name().
string TxObject::describeCall(const char* name, const DBParams& params) {
  string s(name);
  s += "(";
  for (int i = 0; i < params.count(); i++) {
    if (i > 0) s += ", ";
    s += params[i].display();
  }
  s += ")";
  return s;
}

// Ends an open query too. A refused commit leaves failed_ set, so the caller has to call rollback
// before this object accepts more work.
int TxObject::commit() {
  if (!hasConnection()) return DB_ERROR;
  freeStatement();
  if (failed_) {
    dprintfx(D_ALWAYS, "TxObject::commit: a statement of this transaction failed; its work was rolled back\n");
    return DB_ERROR;
  }
  return conn_->commit();
}

int TxObject::rollback() {
  if (!hasConnection()) return DB_ERROR;
  freeStatement();
  // Cleared even if the rollback below reports an error.
  failed_ = false;
  return conn_->rollback();
}
