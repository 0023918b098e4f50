// Reads a node's configuration the way its master configuration file says:
// the one call a daemon's or a command's configuration step makes until the
// configuration comes from the shared-memory segment.
#ifndef MORV_LIB_CONFIG_NODE_CONFIG_H
#define MORV_LIB_CONFIG_NODE_CONFIG_H

#include <memory>
#include <vector>

#include "lib/config/config_data.h"
#include "lib/config/master_config.h"
#include "lib/util/mvstring.h"

// Finds the master configuration file (get_morv_cfg), reads it into
// 'master', and reads the configuration files it names. Returns the
// configuration, or null with one text per problem in 'errors' ("file:line:
// message" for the configuration files, in file order). A node whose
// configuration comes from the database or from configuration hosts has no
// files to read here: null, with that said in 'errors'.
std::unique_ptr<ConfigData> readNodeConfig(MasterConfigData* master, std::vector<string>* errors);

// Reads the configuration file 'file', or the node's configuration when
// 'file' is null, and logs every problem found (message 2539-355, one line
// each). Returns the number of problems: 0 when the configuration is good.
int checkConfig(const char* file);

#endif  // MORV_LIB_CONFIG_NODE_CONFIG_H
