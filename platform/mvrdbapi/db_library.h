// The ODBC driver manager, loaded by name at run time (dlopen), and the
// table of its entry points that the rest of the database library calls.
// Loading by name lets a program that links this library start, and report
// a clear error, on a machine where the driver manager is missing.
//
// init() and release() count: every successful init() must be matched by
// one release(), and the library is released when the count falls to 0.
// Connections hold a count of their own while they live, so release() by
// a command never takes the library away from an open connection.
// Thread-safe.
#ifndef MORV_PLATFORM_MVRDBAPI_DB_LIBRARY_H
#define MORV_PLATFORM_MVRDBAPI_DB_LIBRARY_H

#include <sql.h>
#include <sqlext.h>

// Entry points of the driver manager used by this library.
struct OdbcApi {
  SQLRETURN (*SQLAllocHandle)(SQLSMALLINT, SQLHANDLE, SQLHANDLE*);
  SQLRETURN (*SQLFreeHandle)(SQLSMALLINT, SQLHANDLE);
  SQLRETURN (*SQLSetEnvAttr)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER);
  SQLRETURN (*SQLSetConnectAttr)(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER);
  SQLRETURN (*SQLGetConnectAttr)(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER, SQLINTEGER*);
  SQLRETURN (*SQLConnect)(SQLHDBC, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR*,
                          SQLSMALLINT);
  SQLRETURN (*SQLDisconnect)(SQLHDBC);
  SQLRETURN (*SQLGetInfo)(SQLHDBC, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT, SQLSMALLINT*);
  SQLRETURN (*SQLEndTran)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT);
  SQLRETURN (*SQLPrepare)(SQLHSTMT, SQLCHAR*, SQLINTEGER);
  SQLRETURN (*SQLExecute)(SQLHSTMT);
  SQLRETURN (*SQLExecDirect)(SQLHSTMT, SQLCHAR*, SQLINTEGER);
  SQLRETURN (*SQLBindParameter)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLSMALLINT,
                                SQLULEN, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*);
  SQLRETURN (*SQLBindCol)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*);
  SQLRETURN (*SQLFetch)(SQLHSTMT);
  SQLRETURN (*SQLGetData)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*);
  SQLRETURN (*SQLCloseCursor)(SQLHSTMT);
  SQLRETURN (*SQLFreeStmt)(SQLHSTMT, SQLUSMALLINT);
  SQLRETURN (*SQLRowCount)(SQLHSTMT, SQLLEN*);
  SQLRETURN (*SQLMoreResults)(SQLHSTMT);
  SQLRETURN (*SQLGetDiagRec)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLCHAR*, SQLINTEGER*,
                             SQLCHAR*, SQLSMALLINT, SQLSMALLINT*);
};

class DBLibrary {
 public:
  // Loads the driver manager 'name' ("libodbc.so") unless it is loaded,
  // and makes the shared ODBC environment; null names the library loaded
  // last ("libodbc.so" at first). True when the library is available; a
  // failure is logged and counts nothing. The library stays mapped after
  // the last release() (drivers keep pointers into it), but its
  // environment is freed and api() gives null until the next init().
  static bool init(const char* name);
  // Gives back one init(); the last one releases the library.
  static void release();
  static bool isLoaded();

  // The entry points and the ODBC 3 environment while loaded, else null.
  // Valid for as long as the caller holds a count.
  static const OdbcApi* api();
  static SQLHENV environment();

};

// Sets the trace level of the database library: 0 off, 1 and above log
// every statement text (never its values) under the database debug flag.
void dbtrace_config(int level);
int dbtrace_level();

// ODBC result codes as this library returns them.
enum {
  DB_SUCCESS = SQL_SUCCESS,                      // 0
  DB_SUCCESS_WITH_INFO = SQL_SUCCESS_WITH_INFO,  // 1
  DB_NO_DATA = SQL_NO_DATA,                      // 100
  DB_ERROR = SQL_ERROR,                          // -1
};
inline bool db_ok(int rc) { return rc == DB_SUCCESS || rc == DB_SUCCESS_WITH_INFO; }

#endif  // MORV_PLATFORM_MVRDBAPI_DB_LIBRARY_H
