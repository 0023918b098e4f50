// A row of the schema version table: the version of one part of the
// schema ("config" for the configuration tables). A program that reads the
// configuration from the database refuses a database whose version is not
// the one it was built for (DBSchema::CONFIG_VERSION).
#ifndef MORV_PLATFORM_MVRDBAPI_TMV_SCHEMA_VERSION_H
#define MORV_PLATFORM_MVRDBAPI_TMV_SCHEMA_VERSION_H

#include "platform/mvrdbapi/db_row.h"

class TMV_SchemaVersion : public DBRow {
 public:
  enum Column { COMPONENT, VERSION, COLUMN_COUNT };

  TMV_SchemaVersion();
  const std::type_info& typeinfo() const override { return typeid(TMV_SchemaVersion); }

  const string& component() const { return getText(COMPONENT); }
  int version() const { return getInt(VERSION); }
  void component(const string& v) { setText(COMPONENT, v); }
  void version(int v) { setInt(VERSION, v); }
};

#endif  // MORV_PLATFORM_MVRDBAPI_TMV_SCHEMA_VERSION_H
