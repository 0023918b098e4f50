// The configurator's database and configuration-host sources.
#include "configurator/mv_config_to_shm.h"

#include "configurator/config_service_tx.h"
#include "configurator/configurator.h"
#include "lib/api/common/mv_error.h"
#include "lib/config/config_buffers.h"
#include "lib/util/dprintf.h"

void MvConfigToShm::getRawConfigFromDB() {
  throw new MvError(SEVERROR, nullptr, "%s: The configuration database cannot be read yet.\n", dprintf_command());
}

void MvConfigToShm::getRawConfigFromServer() {
  datum_list.resize(RAW_CONFIG_BUFFER_COUNT);
  RawConfigOutboundConfiguratorTx* tx = new RawConfigOutboundConfiguratorTx(datum_list, master_->server_hosts);
  Configurator* proc = Configurator::theConfigurator;
  if (proc != nullptr && (proc->config_flags & CFG_OPT_STARTUP)) tx->setLimit(5);
  if (sendToConfigServer(tx, 1) != 0)
    throw new MvError(SEVERROR, nullptr,
                      "%1$s: No Morvane daemon is available on the configuration hosts to provide configuration "
                      "data for this node.\n",
                      dprintf_command());
  loadRawBuffers();
}

int MvConfigToShm::registerHost(const char*, const char*) { return -1; }
int MvConfigToShm::deregisterHost(const char*) { return -1; }
void MvConfigToShm::queueDeregistration() {
  DeregisterHostTx* tx = new DeregisterHostTx(master_->server_hosts);
  sendToConfigServer(tx, 0);
}
