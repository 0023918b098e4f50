/*
 * Keeps the schema as static SQL text and runs it, in array order, on a connection that is already
 * open. create() makes the tables on both databases and the procedures on PostgreSQL only; drop()
 * takes them away again. Each procedure exists in two forms, PostgreSQL source and a list of
 * SQLite statements, so a change to one must be made in the other as well. configVersion() reads
 * back the version row that create() inserts.
 */
#include "platform/mvrdbapi/db_schema.h"

#include <strings.h>

#include "lib/util/dprintf.h"
#include "platform/mvrdbapi/db_connection.h"
#include "platform/mvrdbapi/db_library.h"
#include "platform/mvrdbapi/tmv_schema_version.h"
#include "platform/mvrdbapi/tx_object.h"

// Two steps are needed because # does not expand its argument. MORV_STR expands the version macro
// first and so yields "1"; MORV_STR2 alone would yield the macro's name.
#define MORV_STR2(x) #x
#define MORV_STR(x) MORV_STR2(x)
#define MORV_CONFIG_SCHEMA_VERSION_TEXT MORV_STR(MORV_CONFIG_SCHEMA_VERSION)

namespace {

// Tables, in a form both databases accept. Unquoted names: PostgreSQL
// folds them to lower case, SQLite keeps them, and neither minds either way
// since every statement of the library spells them unquoted too.
const char* const kTables[] = {
    "CREATE TABLE IF NOT EXISTS TMV_Cluster ("
    " clusterID INTEGER NOT NULL PRIMARY KEY,"
    " cluster_name VARCHAR(255) NOT NULL UNIQUE)",

    "CREATE TABLE IF NOT EXISTS TMVR_EnergyCoEfficients ("
    " clusterID INTEGER NOT NULL,"
    " frequency INTEGER NOT NULL,"
    " factor_a DOUBLE PRECISION, factor_b DOUBLE PRECISION, factor_c DOUBLE PRECISION,"
    " factor_d DOUBLE PRECISION, factor_e DOUBLE PRECISION, factor_f DOUBLE PRECISION,"
    " PRIMARY KEY (clusterID, frequency))",

    "CREATE TABLE IF NOT EXISTS TMVR_EnergyPolicyTag ("
    " clusterID INTEGER NOT NULL,"
    " userid INTEGER NOT NULL,"
    " energy_tag_name VARCHAR(255) NOT NULL,"
    " job_step_id VARCHAR(1024),"
    " user_name VARCHAR(255),"
    " last_used_time INTEGER,"
    " frequency INTEGER NOT NULL,"
    " estimated_energy DOUBLE PRECISION,"
    " energy_saving_pct DOUBLE PRECISION,"
    " estimated_exec_time INTEGER,"
    " perf_degradation_pct DOUBLE PRECISION,"
    " PRIMARY KEY (clusterID, userid, energy_tag_name, frequency))",

    "CREATE TABLE IF NOT EXISTS TMV_SchemaVersion ("
    " component VARCHAR(64) NOT NULL PRIMARY KEY,"
    " version INTEGER NOT NULL)",

    "CREATE TABLE IF NOT EXISTS TMV_ConfigStanza ("
    " clusterID INTEGER NOT NULL,"
    " stanza_kind VARCHAR(32) NOT NULL,"
    " stanza_name VARCHAR(255) NOT NULL,"
    " seq INTEGER NOT NULL,"
    " PRIMARY KEY (clusterID, stanza_kind, stanza_name))",

    "CREATE TABLE IF NOT EXISTS TMV_ConfigValue ("
    " clusterID INTEGER NOT NULL,"
    " stanza_kind VARCHAR(32) NOT NULL,"
    " stanza_name VARCHAR(255) NOT NULL,"
    " keyword VARCHAR(64) NOT NULL,"
    " keyword_value TEXT NOT NULL,"
    " seq INTEGER NOT NULL,"
    " PRIMARY KEY (clusterID, stanza_kind, stanza_name, keyword))",

    // The version row of the configuration tables, once.
    "INSERT INTO TMV_SchemaVersion (component, version)"
    " SELECT 'config', " MORV_CONFIG_SCHEMA_VERSION_TEXT
    " WHERE NOT EXISTS (SELECT 1 FROM TMV_SchemaVersion WHERE component = 'config')",

    "CREATE TABLE IF NOT EXISTS TMV_RegisteredHost ("
    " hostname VARCHAR(255) NOT NULL PRIMARY KEY,"
    " config_host VARCHAR(255) NOT NULL,"
    " registered_time BIGINT NOT NULL)",
};

// The reverse of the creation order. IF EXISTS lets a half-made schema be dropped too. A table
// added to kTables needs its line here, while the version row goes with its table.
const char* const kDropTables[] = {
    "DROP TABLE IF EXISTS TMV_RegisteredHost",
    "DROP TABLE IF EXISTS TMV_ConfigValue",
    "DROP TABLE IF EXISTS TMV_ConfigStanza",
    "DROP TABLE IF EXISTS TMV_SchemaVersion",
    "DROP TABLE IF EXISTS TMVR_EnergyPolicyTag",
    "DROP TABLE IF EXISTS TMVR_EnergyCoEfficients",
    "DROP TABLE IF EXISTS TMV_Cluster",
};

// The stored procedures of PostgreSQL.
const char* const kPgProcedures[] = {
    "CREATE OR REPLACE PROCEDURE SPMVR_RegisterHost(p_host VARCHAR, p_config_host VARCHAR)"
    " LANGUAGE plpgsql AS $body$"
    " BEGIN"
    "  INSERT INTO TMV_RegisteredHost (hostname, config_host, registered_time)"
    "  VALUES (p_host, p_config_host, CAST(EXTRACT(EPOCH FROM now()) AS BIGINT))"
    "  ON CONFLICT (hostname) DO UPDATE"
    "  SET config_host = EXCLUDED.config_host, registered_time = EXCLUDED.registered_time;"
    " END $body$",

    "CREATE OR REPLACE PROCEDURE SPMVR_DeregisterHost(p_host VARCHAR)"
    " LANGUAGE plpgsql AS $body$"
    " BEGIN"
    "  DELETE FROM TMV_RegisteredHost WHERE hostname = p_host;"
    " END $body$",
};

// PostgreSQL tells procedures apart by their argument types, so these lists must match the CREATE
// statements. With IF EXISTS a mismatch would drop nothing and still succeed.
const char* const kPgDropProcedures[] = {
    "DROP PROCEDURE IF EXISTS SPMVR_RegisterHost(VARCHAR, VARCHAR)",
    "DROP PROCEDURE IF EXISTS SPMVR_DeregisterHost(VARCHAR)",
};

// The same procedures as SQLite statements.
const DBProcedureStatement kRegisterHost[] = {
    {"INSERT INTO TMV_RegisteredHost (hostname, config_host, registered_time)"
     " VALUES (?, ?, CAST(strftime('%s', 'now') AS INTEGER))"
     " ON CONFLICT (hostname) DO UPDATE"
     " SET config_host = excluded.config_host, registered_time = excluded.registered_time",
     {1, 2, 0}},
};

// The list {1, 0} binds procedure parameter 1 to the only marker and then ends. A host that is not
// registered matches no row.
const DBProcedureStatement kDeregisterHost[] = {
    {"DELETE FROM TMV_RegisteredHost WHERE hostname = ?", {1, 0}},
};

// The second value must equal the number of markers in the call, and the last one the length of
// the SQLite statement array; both are written by hand.
const DBProcedure kProcedures[] = {
    {"SPMVR_RegisterHost", 2, "CALL SPMVR_RegisterHost(?, ?)", kRegisterHost, 1},
    {"SPMVR_DeregisterHost", 1, "CALL SPMVR_DeregisterHost(?)", kDeregisterHost, 1},
};

// Stops at the first failure and returns its code. Statements that ran before it are not undone
// here.
int run_all(DBConnection* conn, const char* const* statements, int n) {
  for (int i = 0; i < n; i++) {
    int rc = conn->executeStatement(statements[i]);
    if (!db_ok(rc)) return rc;
  }
  return DB_SUCCESS;
}

}  // namespace

// Existing tables are left as they are, so a changed column list does not reach a database that
// already has the table. The version row is likewise inserted only when absent: after
// MORV_CONFIG_SCHEMA_VERSION is raised, an old database keeps its old number and
// verifyConfigVersion() returns -1.
int DBSchema::create(DBConnection* conn) {
  if (conn == nullptr || !conn->isConnected()) return DB_ERROR;
  int rc = run_all(conn, kTables, sizeof kTables / sizeof kTables[0]);
  if (db_ok(rc) && conn->dialect() == DBConnection::DIALECT_POSTGRESQL)
    rc = run_all(conn, kPgProcedures, sizeof kPgProcedures / sizeof kPgProcedures[0]);
  if (!db_ok(rc)) {
    dprintfx(D_ALWAYS, "DBSchema::create: cannot create the tables in database %s\n", conn->dsn());
    // One negative code replaces the detailed one, because a code such as DB_NO_DATA is 100 and
    // would not read as a failure to a caller testing for negative values.
    return DB_ERROR;
  }
  return DB_SUCCESS;
}

// Deletes the stored data along with the tables. On PostgreSQL the procedures go first, and if
// that fails the tables are not touched.
int DBSchema::drop(DBConnection* conn) {
  if (conn == nullptr || !conn->isConnected()) return DB_ERROR;
  int rc = DB_SUCCESS;
  if (conn->dialect() == DBConnection::DIALECT_POSTGRESQL)
    rc = run_all(conn, kPgDropProcedures, sizeof kPgDropProcedures / sizeof kPgDropProcedures[0]);
  if (db_ok(rc)) rc = run_all(conn, kDropTables, sizeof kDropTables / sizeof kDropTables[0]);
  return db_ok(rc) ? DB_SUCCESS : DB_ERROR;
}

// No connection, a failed query and a missing row all give -1, so a caller cannot tell them apart.
int DBSchema::configVersion(DBConnection* conn) {
  if (conn == nullptr || !conn->isConnected()) return -1;
  TxObject tx(conn);
  TMV_SchemaVersion row;
  if (!db_ok(tx.query(&row, DBCondition().equals("component", "config")))) return -1;
  // One fetch is enough: component is the primary key, so at most one row matches.
  int version = db_ok(tx.fetch(&row)) ? row.version() : -1;
  // The version is already copied out, so the cursor can be closed before the row and the
  // transaction object go away.
  tx.closeCursor();
  return version;
}

// The result points into the static table: it stays valid for the life of the program and must not
// be freed.
const DBProcedure* DBSchema::procedure(const char* name) {
  if (name == nullptr) return nullptr;
  for (const DBProcedure& p : kProcedures)
    if (strcasecmp(p.name, name) == 0) return &p;
  return nullptr;
}
