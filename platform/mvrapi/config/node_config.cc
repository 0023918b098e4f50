// A node's configuration: from its segment, or from its files.
#include "lib/config/node_config.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>

#include "lib/config/config_buffers.h"
#include "lib/config/config_reader.h"
#include "lib/config/mv_config_stats.h"
#include "lib/config/mv_shm_config.h"
#include "lib/util/dprintf.h"

namespace {

// Seconds a reader waits for a load that is replacing the segment.
const int kReplacementWait = 30;

}  // namespace

std::unique_ptr<ConfigData> readConfigFromShm(const MasterConfigData& master, string* why,
                                              MvConfigStats* stats_out) {
  key_t key = nodeShmKey(master);
  MvShmConfig seg(key, SHM_READ);
  if (seg.attachShm(why) != 0) {
    if (errno != ENOENT || !MvShmConfig::waitForReplacement(key, kReplacementWait) ||
        seg.attachShm(why) != 0)
      return nullptr;
  }
  struct ipc_perm perm;
  if (!seg.verifyShm()) {
    *why = "the segment at the configured key is not a configuration segment";
    return nullptr;
  }
  if (seg.getShmPerm(&perm) != 0 || (perm.mode & 0777) != SHM_MODE_COMPLETE) {
    *why = "the configuration segment is not complete";
    return nullptr;
  }
  datum source;
  std::vector<std::pair<int, datum>> tagged;
  if (seg.readContents(&source, &tagged, why) != 0) return nullptr;
  seg.detachShm();
  MvConfigStats stats;
  int stats_ok = stats.decode(source);
  free(source.dptr);
  std::vector<datum> buffers(SHM_CONFIG_BUFFER_COUNT);
  for (auto& t : tagged) {
    int placed = 0;
    for (int i = 0; i < SHM_CONFIG_BUFFER_COUNT && !placed; ++i) {
      if (configBufferKind(i) == t.first && buffers[i].dptr == nullptr) {
        buffers[i] = t.second;
        placed = 1;
      }
    }
    if (!placed) free(t.second.dptr);
  }
  std::unique_ptr<ConfigData> data;
  if (!stats_ok) {
    *why = "the segment's source data are damaged";
  } else if (!(stats.master_file.path == master.master_config_file)) {
    *why = "the segment was loaded for " + stats.master_file.path;
  } else if ((master._flags & SOURCE_IS_FILES) && !stats.isUpToDate(master)) {
    *why = "the configuration files changed since the segment was loaded";
  } else {
    data = readConfigBuffers(buffers.data(), int(buffers.size()), why);
    if (data && stats_out != nullptr) *stats_out = stats;
  }
  freeConfigBuffers(&buffers);
  return data;
}

std::unique_ptr<ConfigData> readNodeConfig(MasterConfigData* master, std::vector<string>* errors,
                                           int* origin) {
  errors->clear();
  *master = MasterConfigData();
  if (origin != nullptr) *origin = CONFIG_FROM_FILES;
  char* path = get_morv_cfg();
  if (path == nullptr) {
    const char* env = getenv("MORV_MASTER_CONFIG");
    errors->push_back(string(env && env[0] ? env : MORV_MASTER_CONFIG_PATH) +
                      ": the master configuration file does not exist");
    return nullptr;
  }
  string why;
  int rc = readMasterConfig(path, master, &why);
  free(path);
  if (rc != 0) {
    errors->push_back(why);
    return nullptr;
  }
  std::unique_ptr<ConfigData> data = readConfigFromShm(*master, &why);
  if (data) {
    if (origin != nullptr) *origin = CONFIG_FROM_SEGMENT;
    return data;
  }
  int no_segment = shmget(nodeShmKey(*master), 0, 0) < 0 && errno == ENOENT;
  if ((master->_flags & SOURCE_IS_FILES) == 0) {
    errors->push_back(master->master_config_file +
                      ": the configuration comes from the database or from configuration hosts, "
                      "and the configuration segment cannot be read (" + why +
                      "); Morv_configurator loads it");
    return nullptr;
  }
  if (!no_segment)
    dprintfx(D_ALWAYS, "The configuration segment is not used (%s); reading the configuration files.\n",
             why.c_str());
  ConfigReader reader;
  data = reader.read(master->config_file.c_str());
  if (data == nullptr) {
    for (const ConfigError& e : reader.errors()) errors->push_back(e.text());
    if (reader.droppedErrors() > 0)
      errors->push_back(string(reader.droppedErrors()) + " further configuration errors");
  }
  return data;
}
