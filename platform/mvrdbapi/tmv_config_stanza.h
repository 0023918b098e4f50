// A row of the configuration stanza table: one row per stanza of the
// configuration held in the database, named by its kind ("machine",
// "machine_group", "region", "adapter", "class", "user", "group",
// "cluster") and its name. The global statements are the cluster stanza
// "mv_cluster". 'seq' keeps the order in which the stanzas were written.
#ifndef MORV_PLATFORM_MVRDBAPI_TMV_CONFIG_STANZA_H
#define MORV_PLATFORM_MVRDBAPI_TMV_CONFIG_STANZA_H

#include "platform/mvrdbapi/db_row.h"

class TMV_ConfigStanza : public DBRow {
 public:
  enum Column { CLUSTER_ID, KIND, NAME, SEQ, COLUMN_COUNT };

  TMV_ConfigStanza();
  const std::type_info& typeinfo() const override { return typeid(TMV_ConfigStanza); }

  int clusterID() const { return getInt(CLUSTER_ID); }
  const string& kind() const { return getText(KIND); }
  const string& name() const { return getText(NAME); }
  int seq() const { return getInt(SEQ); }
  void clusterID(int v) { setInt(CLUSTER_ID, v); }
  void kind(const string& v) { setText(KIND, v); }
  void name(const string& v) { setText(NAME, v); }
  void seq(int v) { setInt(SEQ, v); }
};

#endif  // MORV_PLATFORM_MVRDBAPI_TMV_CONFIG_STANZA_H
