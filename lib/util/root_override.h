// Environment overrides that only root may set (MORV_MACHINE, QRYHELPER,
// MORV_CONFIGURATOR, ...): the daemons and the set-user-id programs take
// them this way, so that another user cannot steer them.
#ifndef MORV_LIB_UTIL_ROOT_OVERRIDE_H
#define MORV_LIB_UTIL_ROOT_OVERRIDE_H

#include <unistd.h>

#include <cstdlib>

// The value of the environment variable 'name' when the real user is root
// and the value is not empty; else null.
inline const char* rootOverride(const char* name) {
  if (getuid() != 0) return nullptr;
  const char* v = getenv(name);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

#endif  // MORV_LIB_UTIL_ROOT_OVERRIDE_H
