// A row of the cluster table: one row per cluster, its id and its name.
#ifndef MORV_PLATFORM_MVRDBAPI_TMV_CLUSTER_H
#define MORV_PLATFORM_MVRDBAPI_TMV_CLUSTER_H

#include "platform/mvrdbapi/db_row.h"

class TMV_Cluster : public DBRow {
 public:
  enum Column { CLUSTER_ID, NAME, COLUMN_COUNT };

  TMV_Cluster();
  const std::type_info& typeinfo() const override { return typeid(TMV_Cluster); }

  int clusterID() const { return getInt(CLUSTER_ID); }
  const string& name() const { return getText(NAME); }
  void clusterID(int v) { setInt(CLUSTER_ID, v); }
  void name(const string& v) { setText(NAME, v); }
};

#endif  // MORV_PLATFORM_MVRDBAPI_TMV_CLUSTER_H
