// The configurator's loader: reads the node's configuration from the source
// its master configuration file names (files, the database, or a
// configuration host's master), builds the configuration buffers, and loads
// them into the node's configuration segment; also the removal scan, the
// master control of -u and the stanza display of -D. One object per run,
// used by the configurator's one thread.
#ifndef MORV_CONFIGURATOR_MV_CONFIG_TO_SHM_H
#define MORV_CONFIGURATOR_MV_CONFIG_TO_SHM_H

#include <sys/types.h>

#include <memory>
#include <vector>

#include "lib/config/config_data.h"
#include "lib/config/master_config.h"
#include "lib/config/mv_config.h"
#include "lib/config/mv_config_stats.h"
#include "lib/util/datum.h"
#include "lib/util/mvstring.h"

class MvShmConfig;
class MvStream;

class MvConfigToShm : public MvConfig {
 public:
  MvConfigToShm();
  ~MvConfigToShm() override;

  const char* type_name() const override { return "MvConfigToShm"; }
  void init_default() override {}
  // The configurator never starts a second configurator.
  int runConfigurator() override { return 0; }

  // The master configuration data; the loader owns it.
  MasterConfigData* masterConfigData() { return master_.get(); }
  void setMasterConfigData(std::unique_ptr<MasterConfigData> m) { master_ = std::move(m); }
  // Reads the master configuration file (get_morv_cfg); null when there is
  // none or it cannot be used (logged).
  static std::unique_ptr<MasterConfigData> masterConfig();

  // The load (and, for a kind other than MV_MaxType, the display of the
  // stanzas of that kind). Answers 0; throws an MvError pointer on failure.
  int read(int kind);
  // The removal scan (removeConfigSegments) with the key to keep.
  int deleteShm(key_t keep, int* sem_count, int* shm_count);
  // Option -u: signals the node's master by 'update_option' (1 stop, 2
  // recycle, 3 reconfig), or removes every segment when no master runs.
  int updateShm(int update_option);
  // Prints the stanzas of 'kind' to standard output, unchanged.
  void displayConfStanza(int kind);
  // Option -d's deregistration of the local host from its source.
  void deregisterLocalHost();

  // The sources. Each leaves the configuration read in config(); throws an
  // MvError pointer on failure.
  void getRawConfigFromFiles();
  void getRawConfigFromDB();
  void getRawConfigFromServer();
  // The host registration of a database configuration (SPMVR_RegisterHost,
  // SPMVR_DeregisterHost); 0, or -1 (logged).
  int registerHost(const char* host, const char* config_host);
  int deregisterHost(const char* host);
  // Queues DeregisterHostCmd to a configuration host's master.
  void queueDeregistration();
  // Loads the configuration from a received set of eight raw buffers (the
  // buffer table); throws an MvError pointer when a buffer cannot be read.
  void loadRawBuffers();

  // The change marks of a load, before the segment buffers are built: the
  // machine of 'local_host' (a name or an alias) has the fields of its
  // daemons' states marked changed, every other machine has none of them.
  void localChangeBits(const char* local_host);

  // Buffers 0 to 5 of the configuration read, with the word of 'command'.
  void prepareShmBuffers(unsigned command);
  // Buffers 0 to 7 for raw output.
  void prepareRawConfigBuffers();
  // Writes the source data and buffers 0 to 5 into the attached, locked
  // segment and marks it complete; throws an MvError pointer on failure.
  int copyToSharedSegment(const MvConfigStats& stats, MvShmConfig* segment);
  // Whether the attached segment already holds what the source holds.
  int isUpToDate(MvShmConfig* segment);

  const ConfigData* config() const { return config_.get(); }
  std::vector<datum>& datumList() { return datum_list; }
  void freeBuffers();

  // Writes 'key' into the master configuration file 'path' (see the .cc).
  static int saveShmKey(key_t key, const string& path);

  // The global statements as configuration strings (buffers 6 and 7).
  void fillConfigStrings();
  ConfigStringContainer globalNonExpandableConfigStrings;
  ConfigStringContainer globalExpandableConfigStrings;

 private:
  std::vector<datum> datum_list;
  std::unique_ptr<MasterConfigData> master_;
  std::unique_ptr<ConfigData> config_;
  std::vector<string> files_read_;
};

#endif  // MORV_CONFIGURATOR_MV_CONFIG_TO_SHM_H
