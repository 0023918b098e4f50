// Reads a node's configuration the way its master configuration file says:
// the one call a daemon's or a command's configuration step makes. The
// configuration comes from the node's configuration segment when the
// configurator has loaded one; a node without a segment whose configuration
// comes from files reads the files itself, as the configurator does.
#ifndef MORV_LIB_CONFIG_NODE_CONFIG_H
#define MORV_LIB_CONFIG_NODE_CONFIG_H

#include <memory>
#include <vector>

#include "lib/config/config_data.h"
#include "lib/config/master_config.h"
#include "lib/util/mvstring.h"

class MvConfigStats;

// Where readNodeConfig found the configuration.
enum NodeConfigOrigin { CONFIG_FROM_FILES = 0, CONFIG_FROM_SEGMENT = 1 };

// Finds the master configuration file (get_morv_cfg), reads it into
// 'master', and reads the configuration: from the node's segment when it
// holds a complete configuration loaded for this master file (and, for a
// configuration from files, the files have not changed since), else from
// the configuration files it names. Returns the configuration, or null
// with one text per problem in 'errors' ("file:line: message" for the
// configuration files, in file order). A node whose configuration comes
// from the database or from configuration hosts needs the segment: when
// it has none it can use, the configurator is started for a load
// (runNodeConfigurator, unless turned off) and the segment read again;
// when that fails too, the answer is null with the reasons in 'errors'. 'origin', when given, says where the
// configuration came from.
std::unique_ptr<ConfigData> readNodeConfig(MasterConfigData* master, std::vector<string>* errors,
                                           int* origin = nullptr);

// The configurator a program starts: /usr/bin/Morv_configurator, or for
// root the absolute path in MORV_CONFIGURATOR.
string configuratorPath();

// Starts the node's configurator for a load (no option: -c) and waits for
// it, up to 'seconds'; a configurator still running then is killed. It is
// exec'd from configuratorPath() with its argument vector (no shell), its
// standard input from /dev/null and its standard output on this process's
// standard error. 0 when it ended with status 0; else -1 with 'why' (it
// could not be started, it failed with its status, or it was killed).
int runNodeConfigurator(int seconds, string* why);

// Whether readNodeConfig starts the configurator for a node that needs a
// segment and has none it can use. On unless turned off: the configurator
// turns it off, so that it never starts a second configurator.
void setConfiguratorStart(int on);

// Reads the configuration from the node's segment (nodeShmKey of
// 'master'), attached read-only. Null with 'why' when there is none, it is
// incomplete, another master file's, out of date, or damaged. 'stats', when
// given, receives what the segment says it was loaded from.
std::unique_ptr<ConfigData> readConfigFromShm(const MasterConfigData& master, string* why,
                                              MvConfigStats* stats = nullptr);

// Reads the configuration file 'file', or the node's configuration when
// 'file' is null, and logs every problem found (message 2539-355, one line
// each). Returns the number of problems: 0 when the configuration is good.
int checkConfig(const char* file);

#endif  // MORV_LIB_CONFIG_NODE_CONFIG_H
