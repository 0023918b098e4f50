// The configuration object's database operations: the process's pool and
// the local cluster's id, through the database library's DBConfig. Kept in
// the database library so that the framework library needs no database.
#include "lib/config/mv_config.h"
#include "lib/util/dprintf.h"
#include "platform/mvrdbapi/db_condition.h"
#include "platform/mvrdbapi/db_config.h"
#include "platform/mvrdbapi/db_connection_pool.h"
#include "platform/mvrdbapi/db_library.h"
#include "platform/mvrdbapi/tmv_registered_host.h"
#include "platform/mvrdbapi/tx_object.h"

int MvConfig::initDBConnectionPool(const char* dsn, int min, int max) {
  // The configuration names no database account of its own: the data
  // source's settings carry it, so no password passes through here.
  return DBConfig::initDBConnectionPool(dsn, min, max, nullptr, nullptr);
}

int MvConfig::getDBClusterID() {
  string name = thisClusterName();
  return DBConfig::getDBClusterID(name.length() > 0 ? name.c_str() : nullptr);
}

int MvConfig::getRegisteredHostList(Vector<string>& out) {
  DBConnectionPool* pool = DBConnectionPool::Instance();
  if (pool == nullptr) return -1;
  TxObject tx(pool, 2000);
  if (!tx.hasConnection()) {
    dprintfx(D_ALWAYS, "getRegisteredHostList: no connection to database %s\n", pool->dsn());
    return -1;
  }
  TMV_RegisteredHost row;
  row.useColumns({TMV_RegisteredHost::HOSTNAME});
  if (!db_ok(tx.query(&row, DBCondition().orderBy("hostname")))) return -1;
  int n = 0, rc;
  while (db_ok(rc = tx.fetch(&row))) {
    out.insert(row.hostname());
    ++n;
  }
  return rc == DB_NO_DATA ? n : -1;
}
