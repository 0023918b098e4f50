// The master configuration file (/etc/Morv.cfg): a few "keyword = value"
// lines that say where a node's configuration comes from and which shared
// memory key it uses. These are the plain helpers every program and
// administrative command reads it with. Reentrant; no shared state.
#ifndef MORV_LIB_CONFIG_MASTER_CONFIG_H
#define MORV_LIB_CONFIG_MASTER_CONFIG_H

#include <sys/types.h>

#include <vector>

#include "lib/util/mvstring.h"

// The usual place of the file.
#define MORV_MASTER_CONFIG_PATH "/etc/Morv.cfg"

// Where the configuration comes from (bits of MasterConfigData::_flags).
enum Config_flags_t {
  SOURCE_IS_DB = 1,
  SOURCE_IS_FILES = 2,
  SOURCE_IS_SERVER = 4,
  SHM_KEY_IS_CONFIGURED = 8,
};

// What a node's master configuration file says.
struct MasterConfigData {
  int _flags = 0;
  string odbc_stanza;               // MorvDB: data-source name (SOURCE_IS_DB)
  string config_file;               // MorvConfig: configuration file (SOURCE_IS_FILES)
  std::vector<string> server_hosts; // MorvConfigHosts: configuration hosts (SOURCE_IS_SERVER)
  string master_config_file;        // path of the file read
  key_t configured_shmkey = 0;      // MorvConfigShmKey (SHM_KEY_IS_CONFIGURED)
  string userid;                    // MorvUserid
  string groupid;                   // MorvGroupid
};

// Non-zero when the line carries no setting because it is a comment: its
// first non-blank character is "#".
int ckcommentln(const char* line);
// Non-zero when the line holds only blanks (or nothing).
int blankline(const char* line);

// The path of the master configuration file in force, whether or not the
// file exists: MORV_MASTER_CONFIG (under the rule of get_morv_cfg) or
// /etc/Morv.cfg. Static text or the environment's; do not free.
const char* morv_cfg_path();

// The path of the master configuration file as a heap string (free() it), or
// null when the file does not exist. MORV_MASTER_CONFIG names another file,
// but only for a program that is not set-user-id or set-group-id, or whose
// real user is root.
char* get_morv_cfg();

// The value of 'keyword' (compared in any letter case) in the "keyword =
// value" file 'path', as a heap string without outer blanks (free() it); null
// when the file cannot be read or has no such setting. The first setting of
// a keyword counts. 'flags' is reserved and must be 0.
char* get_config_value(const char* path, const char* keyword, int flags);

// Reads the whole file into 'out'. The source is the database when MorvDB is
// set to anything but "none" (any letter case), else the files when
// MorvConfig is set, else the configuration hosts of MorvConfigHosts. Returns
// 0, or -1 with 'why' saying what is wrong (file cannot be read, a bad key).
int readMasterConfig(const char* path, MasterConfigData* out, string* why);

// The database location file of the cluster administration toolkit: lines
// of "keyword = value" with the keywords type, dsn, user and password (any
// letter case). MORV_CFGLOC names another file under the rule of
// get_morv_cfg.
#define MORV_CFGLOC_PATH "/etc/ktopo/cfgloc"
const char* cfgloc_path();

// What the location file says. Heap strings, null when absent; 'type' is
// null until the file was read. The password is only passed on to the
// database: never printed or logged, and wiped when freed.
struct CfglocData {
  char* type = nullptr;
  char* dsn = nullptr;
  char* user = nullptr;
  char* pass = nullptr;
};
extern CfglocData cfglocData;

// Reads the location file 'path' into cfglocData (replacing what it held).
// 0 when the file was read, -1 when it cannot be read (cfglocData is then
// empty).
int get_cfglocData(const char* path);
// Empties cfglocData, wiping the password.
void free_cfglocData();

#endif  // MORV_LIB_CONFIG_MASTER_CONFIG_H
