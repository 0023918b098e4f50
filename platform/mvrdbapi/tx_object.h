// A database transaction object: the statements of one piece of work on
// one connection, taken from the process's pool or given by the caller.
//
// Every statement is prepared with parameter markers and run with the
// values bound: a select, count, update or delete takes its selection from
// a DBCondition, an insert or update its values from the row object, a
// procedure its arguments from a DBParams list. Results follow the ODBC
// convention: 0 and 1 success, 100 no (more) rows, negative failure.
//
// With auto-commit off, a statement that fails dooms the transaction: the
// work done so far is rolled back at once, and a later commit() fails, so a
// failed piece of work never leaves half its changes behind, whatever the
// database. Work not committed when the object goes is rolled back; a
// pooled connection then goes back to the pool.
//
// One thread at a time.
#ifndef MORV_PLATFORM_MVRDBAPI_TX_OBJECT_H
#define MORV_PLATFORM_MVRDBAPI_TX_OBJECT_H

#include <sql.h>

#include "platform/mvrdbapi/db_condition.h"
#include "platform/mvrdbapi/db_value.h"

class DBConnection;
class DBConnectionPool;
class DBRow;

class TxObject {
 public:
  // On a connection checked out of 'pool' (waiting up to 'wait_ms' for
  // one); holds no connection when none could be taken.
  explicit TxObject(DBConnectionPool* pool, int wait_ms = 0);
  // On 'conn', which stays the caller's.
  explicit TxObject(DBConnection* conn);
  virtual ~TxObject();
  TxObject(const TxObject&) = delete;
  TxObject& operator=(const TxObject&) = delete;

  DBConnection* connection() const { return conn_; }
  bool hasConnection() const;

  int setAutoCommit(bool on);

  // Starts a select of the row's columns in use over the rows that match
  // 'where', in its order; fetch() then reads them one by one into 'row'.
  int query(DBRow* row, const DBCondition& where = DBCondition(), bool distinct = false);
  // 0 (or 1) with the next row in 'row', 100 after the last, negative on
  // failure. 'row' must be the object given to query().
  int fetch(DBRow* row);
  // Ends the select early.
  void closeCursor();

  // Counts the rows of the row's table that match 'where' into 'count'.
  int count(DBRow* row, const DBCondition& where, long long* count);
  // Inserts the row (its columns in use).
  int insert(DBRow* row);
  // Sets the row's columns in use on the rows that match 'where'.
  int update(DBRow* row, const DBCondition& where);
  // Deletes the rows of the row's table that match 'where'. A condition
  // without tests deletes every row.
  int remove(DBRow* row, const DBCondition& where);
  // Rows changed by the last insert, update, delete or procedure.
  long long rowCount() const { return row_count_; }

  // Calls the stored procedure 'name' of the schema (db_schema.h) with
  // 'params'; on a database without procedures runs its equivalent
  // statements. An unknown name or a wrong number of parameters fails.
  int callProcedure(const char* name, const DBParams& params);
  // The call as a text for log lines: "SPMVR_RegisterHost('a', 'b')".
  static string describeCall(const char* name, const DBParams& params);

  int commit();
  int rollback();
  // True after a statement failed with auto-commit off, until rollback().
  bool failed() const { return failed_; }

 private:
  // Frees the current statement and makes a new one; null on failure.
  SQLHSTMT newStatement();
  void freeStatement();
  // Prepares 'sql' on the current statement; logs it when tracing.
  int prepare(const string& sql);
  // Runs the prepared statement; on failure notes the error and dooms the
  // transaction.
  int execute(const char* what);
  int fail(const char* what, int rc);

  DBConnectionPool* pool_;  // where conn_ goes back to, or null
  DBConnection* conn_;
  SQLHSTMT stmt_;
  DBRow* cursor_row_;  // the row of the open select, or null
  long long row_count_;
  bool failed_;
};

#endif  // MORV_PLATFORM_MVRDBAPI_TX_OBJECT_H
