// A row of the configuration value table: the value one stanza gives
// itself for one keyword (never an inherited or built-in value). The
// keyword is stored in the canonical spelling of the keyword table and the
// value as the reader checked it, with $(NAME) references already
// replaced. 'seq' keeps the order of the stanza's statements.
#ifndef MORV_PLATFORM_MVRDBAPI_TMV_CONFIG_VALUE_H
#define MORV_PLATFORM_MVRDBAPI_TMV_CONFIG_VALUE_H

#include "platform/mvrdbapi/db_row.h"

class TMV_ConfigValue : public DBRow {
 public:
  enum Column { CLUSTER_ID, KIND, NAME, KEYWORD, VALUE, SEQ, COLUMN_COUNT };

  TMV_ConfigValue();
  const std::type_info& typeinfo() const override { return typeid(TMV_ConfigValue); }

  int clusterID() const { return getInt(CLUSTER_ID); }
  const string& kind() const { return getText(KIND); }
  // The stanza's name.
  const string& name() const { return getText(NAME); }
  const string& keyword() const { return getText(KEYWORD); }
  const string& value() const { return getText(VALUE); }
  int seq() const { return getInt(SEQ); }
  void clusterID(int v) { setInt(CLUSTER_ID, v); }
  void kind(const string& v) { setText(KIND, v); }
  void name(const string& v) { setText(NAME, v); }
  void keyword(const string& v) { setText(KEYWORD, v); }
  void value(const string& v) { setText(VALUE, v); }
  void seq(int v) { setInt(SEQ, v); }
};

#endif  // MORV_PLATFORM_MVRDBAPI_TMV_CONFIG_VALUE_H
