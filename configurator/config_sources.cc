// The configurator's database and configuration-host sources.
#include "configurator/mv_config_to_shm.h"

#include "lib/api/common/mv_error.h"
#include "lib/util/dprintf.h"

void MvConfigToShm::getRawConfigFromDB() {
  throw new MvError(SEVERROR, nullptr, "%s: The configuration database cannot be read yet.\n", dprintf_command());
}

void MvConfigToShm::getRawConfigFromServer() {
  throw new MvError(SEVERROR, nullptr,
                    "%1$s: No Morvane daemon is available on the configuration hosts to provide configuration "
                    "data for this node.\n",
                    dprintf_command());
}

int MvConfigToShm::registerHost(const char*, const char*) { return -1; }
int MvConfigToShm::deregisterHost(const char*) { return -1; }
void MvConfigToShm::queueDeregistration() {}
