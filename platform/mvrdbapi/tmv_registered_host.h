// A row of the table of registered hosts: the nodes that take their
// configuration from a configuration host, written by the host
// registration procedures.
#ifndef MORV_PLATFORM_MVRDBAPI_TMV_REGISTERED_HOST_H
#define MORV_PLATFORM_MVRDBAPI_TMV_REGISTERED_HOST_H

#include "platform/mvrdbapi/db_row.h"

class TMV_RegisteredHost : public DBRow {
 public:
  enum Column { HOSTNAME, CONFIG_HOST, REGISTERED_TIME, COLUMN_COUNT };

  TMV_RegisteredHost();
  const std::type_info& typeinfo() const override { return typeid(TMV_RegisteredHost); }

  const string& hostname() const { return getText(HOSTNAME); }
  // The configuration host that registered it.
  const string& configHost() const { return getText(CONFIG_HOST); }
  // Seconds since the epoch.
  long long registeredTime() const { return getBigInt(REGISTERED_TIME); }
  void hostname(const string& v) { setText(HOSTNAME, v); }
  void configHost(const string& v) { setText(CONFIG_HOST, v); }
  void registeredTime(long long v) { setInt(REGISTERED_TIME, v); }
};

#endif  // MORV_PLATFORM_MVRDBAPI_TMV_REGISTERED_HOST_H
