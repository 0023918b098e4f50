// The master's side of the configuration service: the reading of a
// configuration from the database (pool, change marks, raw buffers), the
// service's listener, the change check and the host registration.
#include <memory>

#include "lib/config/config_data.h"
#include "lib/config/master_config.h"
#include "lib/config/node_config.h"
#include "lib/util/dprintf.h"
#include "master/master.h"
#include "platform/mvrdbapi/db_config.h"

// Fills the four results and returns 0, or returns -1 with all of them untouched when the
// connection pool cannot be opened. Failing to read the change marks or the raw buffers is only
// logged: the result is still 0, *raw is then an empty set rather than null, and *read and *master
// keep what the caller passed in. *stats receives an object that already carries one reference,
// which the caller takes over.
int Master::readDatabaseConfiguration(MasterConfigData* master, std::unique_ptr<ConfigData>* read,
                                      std::shared_ptr<const RawConfigBuffers>* raw, MvConfigDBStats** stats) {
  // The pool stays open across reconfigurations of the same data source.
  if (!DBConfig::initDBConnectionPool(master->odbc_stanza.c_str(), 1, 5)) {
    dprintfx(D_ALWAYS, "%s: Cannot open the database connection pool for %s.\n", myName(),
             master->odbc_stanza.c_str());
    return -1;
  }
  MvConfigDBStats* s = new MvConfigDBStats;
  s->get_ref("Master");
  s->master_file = MvConfigFileStat::of(master->master_config_file);
  // The marks before the read: a change made meanwhile is found by the
  // next check.
  if (getDBTimes(s) != 0) dprintfx(D_ALWAYS, "%s: The configuration change marks cannot be read.\n", myName());
  // The configurator reads the database, loads the node's segment and
  // writes the raw buffers.
  string bin = (*read)->globalString("BIN");
  string program = bin + "/Morv_configurator";
  auto buffers = std::make_shared<RawConfigBuffers>();
  string why;
  if (bin.length() == 0 || fetchRawConfigBuffers(program, &buffers->buffers, &why) != 0) {
    dprintfx(D_ALWAYS, "%s: The raw configuration buffers cannot be read: %s.\n", myName(),
             bin.length() == 0 ? "BIN is not set" : why.c_str());
  } else {
    std::vector<string> errors;
    // The configurator may have changed what this node reads, so the configuration is read a
    // second time into fresh objects. Both results are replaced together, and only when that read
    // succeeds, so a failure leaves the caller's first pair matching.
    MasterConfigData again;
    std::unique_ptr<ConfigData> fresh = readNodeConfig(&again, &errors);
    if (fresh) {
      *read = std::move(fresh);
      *master = again;
    }
  }
  dprintfx(D_DATABASE, "%s: %d raw configuration buffers read from %s.\n", myName(), int(buffers->buffers.size()),
           master->odbc_stanza.c_str());
  *raw = buffers;
  *stats = s;
  return 0;
}

void Master::startConfigConnectionThread() {
  std::shared_ptr<const ConfigData> cfg;
  {
    // Copying the shared pointer keeps this configuration alive if another thread replaces it,
    // without holding the lock while the listener starts.
    std::lock_guard<std::mutex> hold(settings_lock);
    cfg = config_data;
  }
  std::shared_ptr<const MasterSettings> s = settings();
  // Created once and kept on later calls. Until this has run, the two host registration requests
  // below find no registrar and only log.
  if (registrar == nullptr) registrar = new HostRegistrar(&registration_store, my_machine);
  int port = masterConfigPort(cfg ? int(cfg->globalInt("MASTER_CONFIG_PORT", 0)) : 0);
  configStreamListenInfo.setService(port, string("MasterConfigService"));
  if (s && s->machine_address.length() > 0) configStreamListenInfo.setBindAddress(s->machine_address);
  if (startStreamConnectionThread(&configStreamListenInfo) != 0) handleOpenReturn(-1);
}

void Master::startGetConfigFromDBThread() {
  if (config_check == nullptr) config_check = new ConfigCheck([this] { checkConfigChange(); });
  config_check->start();
}

void Master::awaitConfigCheck() {
  if (config_check == nullptr) return;
  config_check->awaitCheck();
}

// Compares freshly read change marks with those stored at the last configuration read. When the
// marks cannot be read, the database counts as unchanged, so a failed query does not set off a
// reconfiguration; a changed master file still does.
void Master::checkConfigChange() {
  std::lock_guard<std::mutex> hold(reconfig_lock);  // one reconfiguration at a time
  if (shuttingDown()) return;
  MvConfigDBStats now;
  int rc = getDBTimes(&now);
  MvConfigDBStats* stats = configStats();
  if (stats == nullptr) return;
  // The file first; the database only when the file is unchanged.
  const char* what = stats->isMasterFileChanged() ? "master configuration file"
                     : rc == 0 && stats->differs(now) ? "configuration in the database"
                                                      : nullptr;
  stats->rel_ref("Master::checkConfigChange");
  if (what == nullptr) {
    dprintfx(D_DATABASE, "%s: The configuration has not changed.\n", myName());
    return;
  }
  dprintfx(D_ALWAYS, "%s: The %s has changed; the master is reconfigured.\n", myName(), what);
  reconfigCmd();
}

// Takes the reference while settings_lock is held, so the object cannot be exchanged and released
// between reading the pointer and counting the use. The caller must release a result that is not
// null, as checkConfigChange does.
MvConfigDBStats* Master::configStats() {
  std::lock_guard<std::mutex> hold(settings_lock);
  if (config_stats != nullptr) config_stats->get_ref("configStats");
  return config_stats;
}

// Callers need no null test: before any buffers are stored they get an empty set.
std::shared_ptr<const RawConfigBuffers> Master::rawConfigBuffers() {
  std::lock_guard<std::mutex> hold(settings_lock);
  return raw_buffers ? raw_buffers : std::make_shared<const RawConfigBuffers>();
}

void Master::requestHostRegistration(const string& host) {
  if (registrar == nullptr) {
    dprintfx(D_ALWAYS, "%s: %s is not registered: the configuration does not come from a database.\n", myName(),
             host.c_str());
    return;
  }
  registrar->requestHostRegistration(host);
}

void Master::requestHostDeregistration(const string& host) {
  if (registrar == nullptr) {
    dprintfx(D_ALWAYS, "%s: %s is not deregistered: the configuration does not come from a database.\n", myName(),
             host.c_str());
    return;
  }
  registrar->requestHostDeregistration(host);
}
