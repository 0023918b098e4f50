// The configuration object's database operations: the process's pool and
// the local cluster's id, through the database library's DBConfig. Kept in
// the database library so that the framework library needs no database.
#include "lib/config/mv_config.h"
#include "platform/mvrdbapi/db_config.h"

int MvConfig::initDBConnectionPool(const char* dsn, int min, int max) {
  // The configuration names no database account of its own: the data
  // source's settings carry it, so no password passes through here.
  return DBConfig::initDBConnectionPool(dsn, min, max, nullptr, nullptr);
}

int MvConfig::getDBClusterID() {
  string name = thisClusterName();
  return DBConfig::getDBClusterID(name.length() > 0 ? name.c_str() : nullptr);
}
