// The master configuration file helpers.
#include "lib/config/master_config.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <string>

namespace {

// Whitespace inside the text stays, so a value such as "/a b/cfg" survives whole.
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Splits a setting line into keyword and value; 0 when it is one.
int splitSetting(const std::string& line, std::string* keyword, std::string* value) {
  // Comments go first, because "#MorvDB = db2" also holds a "=" and would otherwise pass as a
  // setting.
  if (ckcommentln(line.c_str()) || blankline(line.c_str())) return -1;
  // The first "=" divides the line, so a value may itself contain one: "password = a=b" gives
  // "a=b".
  size_t eq = line.find('=');
  if (eq == std::string::npos) return -1;
  *keyword = trim(line.substr(0, eq));
  *value = trim(line.substr(eq + 1));
  // An empty value is still a setting; the callers decide what it means.
  return keyword->empty() ? -1 : 0;
}

// Calls 'fn' for every setting of the file; -1 when it cannot be opened.
template <typename Fn>
int eachSetting(const char* path, Fn fn) {
  // The "e" closes the descriptor on exec, so a program started meanwhile does not inherit the
  // open file.
  FILE* f = fopen(path, "re");
  if (f == nullptr) return -1;
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&buf, &cap, f)) >= 0) {
    std::string line(buf, size_t(n));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::string k, v;
    // 'fn' returns true to end the reading early, which still counts as success.
    if (splitSetting(line, &k, &v) == 0 && fn(k, v)) break;
  }
  // The file may hold a password (the location file): leave no copy behind.
  if (buf != nullptr) explicit_bzero(buf, cap);
  free(buf);
  fclose(f);
  return 0;
}

}  // namespace

// A "#" counts just as the first character after spaces and tabs. Later in a line it belongs to
// the value.
int ckcommentln(const char* line) {
  if (line == nullptr) return 0;
  while (*line == ' ' || *line == '\t') ++line;
  return *line == '#';
}

int blankline(const char* line) {
  if (line == nullptr) return 1;
  for (; *line; ++line) {
    if (!std::isspace(static_cast<unsigned char>(*line))) return 0;
  }
  return 1;
}

namespace {

// 'fallback', or the path an environment variable names when the program
// may honour it: not set-user-id or set-group-id, or run by root.
const char* overridablePath(const char* variable, const char* fallback) {
  // The environment belongs to whoever started the program. With a real user id of 1000 and an
  // effective one of 0 the variable is ignored. An empty variable counts as unset.
  const char* env = getenv(variable);
  int privileged = getuid() != geteuid() || getgid() != getegid();
  if (env != nullptr && env[0] != '\0' && (!privileged || getuid() == 0)) return env;
  return fallback;
}

// The volatile pointer keeps the compiler from dropping the writes as useless ahead of free().
void wipeFree(char* s) {
  if (s == nullptr) return;
  volatile char* p = s;
  while (*p != '\0') *p++ = '\0';
  free(s);
}

}  // namespace

CfglocData cfglocData;

const char* morv_cfg_path() { return overridablePath("MORV_MASTER_CONFIG", MORV_MASTER_CONFIG_PATH); }

const char* cfgloc_path() { return overridablePath("MORV_CFGLOC", MORV_CFGLOC_PATH); }

// The reset keeps the freed pointers from being used or freed again. It relies on CfglocData()
// starting them at null, as get_cfglocData does too.
void free_cfglocData() {
  free(cfglocData.type);
  free(cfglocData.dsn);
  free(cfglocData.user);
  wipeFree(cfglocData.pass);
  cfglocData = CfglocData();
}

// Drops the previous data before reading, so pointers taken from cfglocData earlier become
// invalid, and a failed read leaves it empty rather than stale.
int get_cfglocData(const char* path) {
  free_cfglocData();
  if (path == nullptr) return -1;
  CfglocData d;
  int rc = eachSetting(path, [&](const std::string& k, const std::string& v) {
    auto take = [&](const char* name, char** to) {
      // The first setting of a name wins, because a later one finds the pointer already set.
      if (strcasecmp(k.c_str(), name) == 0 && *to == nullptr) *to = strdup(v.c_str());
    };
    take("type", &d.type);
    take("dsn", &d.dsn);
    take("user", &d.user);
    take("password", &d.pass);
    return false;
  });
  if (rc != 0) {
    free(d.type);
    free(d.dsn);
    free(d.user);
    wipeFree(d.pass);
    return -1;
  }
  // After success a missing type reads as "", while dsn, user and pass stay null when the file
  // lacks them.
  if (d.type == nullptr) d.type = strdup("");
  // Copies the pointers, so cfglocData now owns the strings and 'd' must not free them.
  cfglocData = d;
  return 0;
}

// The caller frees the result. The copy also outlives a later change of the environment, into
// which morv_cfg_path may point.
char* get_morv_cfg() {
  const char* path = morv_cfg_path();
  if (access(path, F_OK) != 0) return nullptr;
  return strdup(path);
}

// The caller frees the result. Null means no such keyword or no readable file; a keyword with an
// empty value gives "".
char* get_config_value(const char* path, const char* keyword, int /*flags*/) {
  if (path == nullptr || keyword == nullptr) return nullptr;
  char* result = nullptr;
  eachSetting(path, [&](const std::string& k, const std::string& v) {
    if (strcasecmp(k.c_str(), keyword) != 0) return false;
    result = strdup(v.c_str());
    return true;
  });
  return result;
}

// 'path' and 'out' must not be null, 'why' may be. 'out' is reset first and may be partly filled
// when -1 is returned.
int readMasterConfig(const char* path, MasterConfigData* out, string* why) {
  *out = MasterConfigData();
  out->master_config_file = path;
  std::string db, files, hosts, key;
  int have_db = 0, have_files = 0, have_hosts = 0, have_key = 0;
  int rc = eachSetting(path, [&](const std::string& k, const std::string& v) {
    auto take = [&](const char* name, std::string* to, int* have) {
      // The flag, not the text, marks a keyword as seen, so an empty first "MorvDB =" still shuts
      // out a later one. MorvUserid and MorvGroupid test the length instead, and there a later
      // value replaces an empty one.
      if (strcasecmp(k.c_str(), name) == 0 && !*have) {
        *to = v;
        *have = 1;
      }
    };
    take("MorvDB", &db, &have_db);
    take("MorvConfig", &files, &have_files);
    take("MorvConfigHosts", &hosts, &have_hosts);
    take("MorvConfigShmKey", &key, &have_key);
    if (strcasecmp(k.c_str(), "MorvUserid") == 0 && out->userid.length() == 0) out->userid = v.c_str();
    if (strcasecmp(k.c_str(), "MorvGroupid") == 0 && out->groupid.length() == 0)
      out->groupid = v.c_str();
    return false;
  });
  if (rc != 0) {
    if (why) *why = string(path) + ": cannot be read: " + strerror(errno);
    return -1;
  }
  // One source is chosen, in the order database, files, hosts. An empty value or the database
  // "none" passes to the next; with no source at all the call still succeeds and sets no source
  // flag.
  if (have_db && !db.empty() && strcasecmp(db.c_str(), "none") != 0) {
    out->_flags |= SOURCE_IS_DB;
    out->odbc_stanza = db.c_str();
  } else if (have_files && !files.empty()) {
    out->_flags |= SOURCE_IS_FILES;
    out->config_file = files.c_str();
  } else if (have_hosts && !hosts.empty()) {
    out->_flags |= SOURCE_IS_SERVER;
    std::string word;
    // The added space ends the last word. In "hostA, hostB" the comma and the space after it leave
    // an empty word, which is skipped.
    for (char c : hosts + " ") {
      if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
        // A leading dash would read as an option if the name were put on a command line. The hosts
        // are looked at just when they are the chosen source.
        if (!word.empty() && word[0] == '-') {
          if (why) *why = string(path) + ": configuration host may not begin with \"-\": " + word.c_str();
          return -1;
        }
        if (!word.empty()) out->server_hosts.push_back(string(word.c_str()));
        word.clear();
      } else {
        word += c;
      }
    }
  }
  if (have_key) {
    char* end = nullptr;
    // strtol reports overflow through errno and leaves it alone on success, so an old value must
    // be cleared first.
    errno = 0;
    long v = strtol(key.c_str(), &end, 10);
    // "0x10" stops at the "x" in base 10. 99999999999 fits a 64-bit long, so the int range is
    // tested as well.
    if (key.empty() || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
      if (why) *why = string(path) + ": MorvConfigShmKey is not a decimal number: " + key.c_str();
      return -1;
    }
    // The flag tells a configured key of 0 from no key.
    out->_flags |= SHM_KEY_IS_CONFIGURED;
    out->configured_shmkey = key_t(v);
  }
  return 0;
}
