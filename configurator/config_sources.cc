// The configurator's database and configuration-host sources.
#include "configurator/mv_config_to_shm.h"

#include "configurator/config_service_tx.h"
#include "configurator/configurator.h"
#include "lib/api/common/mv_error.h"
#include "lib/config/config_buffers.h"
#include "lib/util/dprintf.h"
#include "platform/mvrdbapi/config_db.h"
#include "platform/mvrdbapi/db_config.h"
#include "platform/mvrdbapi/db_connection_pool.h"
#include "platform/mvrdbapi/db_library.h"
#include "platform/mvrdbapi/db_schema.h"
#include "platform/mvrdbapi/db_value.h"
#include "platform/mvrdbapi/tx_object.h"

namespace {

// Milliseconds the configurator waits for a pooled connection.
const int kConnectionWait = 10000;

}  // namespace

// Obtains the node's configuration from the database or from a configuration host, and records
// host registrations. Both loads end with a new config_, the host one by filling datum_list over
// the network and decoding it with loadRawBuffers. They report failure by throwing an MvError
// pointer that the catcher must delete, while the host procedures log and return -1.
void MvConfigToShm::getRawConfigFromDB() {
  const char* me = dprintf_command();
  DBConnectionPool* pool = DBConnectionPool::Instance();
  TxObject tx(pool, kConnectionWait);
  if (pool == nullptr || !tx.hasConnection())
    throw new MvError(SEVERROR, nullptr, "%s: No connection to the configuration database %s.\n", me,
                      master_->odbc_stanza.c_str());
  // Checked before any configuration is read, so an outdated schema gives this message and not a
  // failed query.
  if (DBSchema::verifyConfigVersion(tx.connection()) < 0)
    throw new MvError(SEVERROR, nullptr, 61, 19,
                      "%1$s: 2544-019 The Morvane database schema is not current. Run the mvdbupdate command to "
                      "install the current schema.\n",
                      me);
  // The configuration's own cluster row, or the only one.
  int id = DBConfig::getDBClusterID(ConfigData::kClusterName);
  if (id < 0) id = DBConfig::getDBClusterID(nullptr);
  if (id < 0)
    throw new MvError(SEVERROR, nullptr, "%s: The configuration database %s names no cluster in TMV_Cluster.\n", me,
                      master_->odbc_stanza.c_str());
  std::vector<string> errors;
  std::unique_ptr<ConfigData> data = ConfigDB::load(&tx, id, &errors);
  if (data == nullptr) {
    MvError* chain = nullptr;
    // Built from the last error to the first, so the head of the chain is the first error: for
    // errors A and B, B is made first and A is then linked to it. The test comes before the
    // decrement, which ends the loop at 0 without wrapping.
    for (size_t i = errors.size(); i-- > 0;)
      chain = new MvError(SEVERROR, chain, 28, 115, "%1$s: 2539-355 Error processing configuration file. %2$s\n", me,
                          errors[i].c_str());
    // Covers a load that failed without leaving any text, so that the pointer thrown is never
    // null.
    if (chain == nullptr)
      chain = new MvError(SEVERROR, nullptr, "%s: The configuration database cannot be read.\n", me);
    throw chain;
  }
  // This configuration came from no files; names left from an earlier read would otherwise go into
  // the source statistics.
  files_read_.clear();
  config_ = std::move(data);
}

void MvConfigToShm::getRawConfigFromServer() {
  datum_list.resize(RAW_CONFIG_BUFFER_COUNT);
  // The transaction keeps a reference to datum_list, not a copy, so the received buffers land
  // directly in the loader's table.
  RawConfigOutboundConfiguratorTx* tx = new RawConfigOutboundConfiguratorTx(datum_list, master_->server_hosts);
  Configurator* proc = Configurator::theConfigurator;
  // At start-up the limit is 5 whatever the number of hosts: two hosts are tried in turn for up to
  // five attempts, and of seven only the first five are reached.
  if (proc != nullptr && (proc->config_flags & CFG_OPT_STARTUP)) tx->setLimit(5);
  if (sendToConfigServer(tx, 1) != 0)
    throw new MvError(SEVERROR, nullptr,
                      "%1$s: No Morvane daemon is available on the configuration hosts to provide configuration "
                      "data for this node.\n",
                      dprintf_command());
  loadRawBuffers();
}

namespace {

// Runs one host procedure in a transaction of its own. 0, or -1 (logged).
int hostProcedure(const char* name, const DBParams& params) {
  DBConnectionPool* pool = DBConnectionPool::Instance();
  TxObject tx(pool, kConnectionWait);
  if (pool == nullptr || !tx.hasConnection()) {
    dprintfx(D_ALWAYS, "%s: no connection to the configuration database for %s.\n", dprintf_command(), name);
    return -1;
  }
  // With automatic commit off, the procedure's changes depend on the explicit commit, which is
  // skipped when the call fails.
  tx.setAutoCommit(false);
  if (!db_ok(tx.callProcedure(name, params)) || !db_ok(tx.commit())) {
    dprintfx(D_ALWAYS, "%s: %s failed.\n", dprintf_command(), TxObject::describeCall(name, params).c_str());
    return -1;
  }
  return 0;
}

}  // namespace

int MvConfigToShm::registerHost(const char* host, const char* config_host) {
  return hostProcedure("SPMVR_RegisterHost", DBParams().add(host).add(config_host));
}

int MvConfigToShm::deregisterHost(const char* host) {
  return hostProcedure("SPMVR_DeregisterHost", DBParams().add(host));
}

// The result is dropped: a host that cannot be reached is logged and does not stop the caller.
void MvConfigToShm::queueDeregistration() {
  DeregisterHostTx* tx = new DeregisterHostTx(master_->server_hosts);
  sendToConfigServer(tx, 0);
}
