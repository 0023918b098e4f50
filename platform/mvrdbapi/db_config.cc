/*
 * Opens and closes the process's connection pool for the configuration layer, and looks up the
 * cluster id over a connection of that pool, so the lookup gives -1 until the pool has been
 * opened.
 */
#include "platform/mvrdbapi/db_config.h"

#include "lib/util/dprintf.h"
#include "platform/mvrdbapi/db_connection_pool.h"
#include "platform/mvrdbapi/db_library.h"
#include "platform/mvrdbapi/tmv_cluster.h"
#include "platform/mvrdbapi/tx_object.h"

int DBConfig::initDBConnectionPool(const char* dsn, int min_count, int max_count, const char* user,
                                   const char* password) {
  int ok = DBConnectionPool::init(dsn, user, password, user, min_count, max_count, nullptr, nullptr);
  if (!ok) dprintfx(D_ALWAYS, "initDBConnectionPool: cannot open the connection pool for database %s\n", dsn ? dsn : "");
  return ok;
}

void DBConfig::terminateDBConnectionPool() { DBConnectionPool::terminate(); }

int DBConfig::getDBClusterID(const char* cluster_name) {
  DBConnectionPool* pool = DBConnectionPool::Instance();
  if (pool == nullptr) return -1;
  TxObject tx(pool, 1000);
  if (!tx.hasConnection()) {
    dprintfx(D_ALWAYS, "getDBClusterID: no connection to database %s\n", pool->dsn());
    return -1;
  }
  TMV_Cluster row;
  row.useColumns({TMV_Cluster::CLUSTER_ID});
  DBCondition where;
  if (cluster_name != nullptr && *cluster_name != '\0') where.equals("cluster_name", cluster_name);
  if (!db_ok(tx.query(&row, where))) return -1;
  int id = -1, rows = 0, rc;
  // Reads at most two rows, since a second one already shows that the choice is not clear. With
  // ids 4 and 9, rows reaches 2 and the loop stops before id is overwritten.
  while (db_ok(rc = tx.fetch(&row))) {
    if (++rows > 1) break;
    id = row.clusterID();
  }
  // Has to come before the test of rc, which after the break still holds the success of the second
  // fetch.
  if (rows > 1) {
    dprintfx(D_ALWAYS, "getDBClusterID: TMV_Cluster holds more than one cluster and none was named\n");
    return -1;
  }
  if (rc != DB_NO_DATA) return -1;  // the read failed
  return rows == 1 ? id : -1;
}
