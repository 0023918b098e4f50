// A node's configuration from its files.
#include "lib/config/node_config.h"

#include <cstdlib>

#include "lib/config/config_reader.h"

std::unique_ptr<ConfigData> readNodeConfig(MasterConfigData* master, std::vector<string>* errors) {
  errors->clear();
  *master = MasterConfigData();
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
  if ((master->_flags & SOURCE_IS_FILES) == 0) {
    errors->push_back(master->master_config_file +
                      ": the configuration does not come from configuration files (no MorvConfig, "
                      "or MorvDB is set)");
    return nullptr;
  }
  ConfigReader reader;
  std::unique_ptr<ConfigData> data = reader.read(master->config_file.c_str());
  if (data == nullptr) {
    for (const ConfigError& e : reader.errors()) errors->push_back(e.text());
    if (reader.droppedErrors() > 0)
      errors->push_back(string(reader.droppedErrors()) + " further configuration errors");
  }
  return data;
}
