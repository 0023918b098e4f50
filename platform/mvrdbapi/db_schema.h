// The database schema of the system, for SQLite and PostgreSQL alike: the
// tables, and the stored procedures. PostgreSQL gets the procedures
// themselves; for SQLite, which has none, each procedure is a list of
// parameterised statements that do the same, run in the caller's
// transaction. TxObject::callProcedure runs whichever form the connected
// database needs.
#ifndef MORV_PLATFORM_MVRDBAPI_DB_SCHEMA_H
#define MORV_PLATFORM_MVRDBAPI_DB_SCHEMA_H

class DBConnection;

// The version of the configuration tables that this library writes and
// reads (the "config" row of TMV_SchemaVersion).
#define MORV_CONFIG_SCHEMA_VERSION 1

// One statement of a procedure's SQLite form, with the procedure's
// parameters it binds: args[i] is the 1-based procedure parameter bound to
// marker i + 1 (0 ends the list).
struct DBProcedureStatement {
  const char* sql;
  int args[4];
};

struct DBProcedure {
  const char* name;
  int parameters;
  const char* call;  // the call with markers, for databases with procedures
  const DBProcedureStatement* statements;  // the SQLite form
  int statementCount;
};

class DBSchema {
 public:
  // Creates the tables (and, where the database has them, the procedures)
  // that do not exist yet. 0 on success, negative on failure.
  static int create(DBConnection* conn);
  // Drops every table and procedure of the schema (tests).
  static int drop(DBConnection* conn);
  // The version of the configuration tables in the connected database, or
  // -1 when the tables or their version row are missing.
  static int configVersion(DBConnection* conn);
  // Non-negative when the configuration tables are the current ones.
  static int verifyConfigVersion(DBConnection* conn) {
    return configVersion(conn) == MORV_CONFIG_SCHEMA_VERSION ? 0 : -1;
  }
  // The procedure named 'name' (case ignored), null when there is none.
  static const DBProcedure* procedure(const char* name);
};

#endif  // MORV_PLATFORM_MVRDBAPI_DB_SCHEMA_H
