// What the configuration layer asks of the database: the process's pool
// and the id of the local cluster. The configuration object's operations
// of the same names forward here.
#ifndef MORV_PLATFORM_MVRDBAPI_DB_CONFIG_H
#define MORV_PLATFORM_MVRDBAPI_DB_CONFIG_H

class DBConfig {
 public:
  // Opens the process's connection pool for the data source 'dsn' with
  // 'min_count' connections now and up to 'max_count', as 'user' with
  // 'password' (null: the data source's own account; the user is also the
  // schema). Non-zero on success. A pool already open for the same data
  // source is kept, so a reconfiguration may call this again.
  static int initDBConnectionPool(const char* dsn, int min_count, int max_count, const char* user = nullptr,
                                  const char* password = nullptr);
  static void terminateDBConnectionPool();

  // The id of the cluster named 'cluster_name' in TMV_Cluster; with no name
  // (null or empty), the id of the only cluster there. -1 when there is no
  // pool, no such row, more than one row to choose from, or the database
  // fails.
  static int getDBClusterID(const char* cluster_name);
};

#endif  // MORV_PLATFORM_MVRDBAPI_DB_CONFIG_H
