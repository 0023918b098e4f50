// The cluster configuration held in the database: the rows of
// TMV_ConfigStanza and TMV_ConfigValue (doc/database.md), read into a plain
// model, rendered as configuration-file text, and checked by the same
// reader as the files, so a configuration from the database obeys every
// rule of one from files. Writers change the model and write back only the
// difference, inside the caller's transaction.
//
// What a reader of the configuration (the configurator) calls is load();
// mvr_config uses the rest. Plain functions; no shared state.
#ifndef MORV_PLATFORM_MVRDBAPI_CONFIG_DB_H
#define MORV_PLATFORM_MVRDBAPI_CONFIG_DB_H

#include <memory>
#include <utility>
#include <vector>

#include "lib/config/config_data.h"
#include "lib/util/mvstring.h"

class TxObject;

// One stanza as stored: its kind word ("machine", ... , "cluster"), its
// name, and its own values in order, by canonical keyword. The global
// statements are the stanza of kind "cluster" named "mv_cluster".
struct ConfigDBStanza {
  string kind;
  string name;
  int seq = 0;
  std::vector<std::pair<string, string>> values;

  // The value of 'keyword' (canonical spelling), or null.
  const string* find(const char* keyword) const;
  // Sets or adds the value.
  void set(const char* keyword, const string& value);
  // Removes the value; 1 when there was one.
  int erase(const char* keyword);
};

struct ConfigDBModel {
  std::vector<ConfigDBStanza> stanzas;  // in seq order

  ConfigDBStanza* find(const char* kind, const char* name);
  const ConfigDBStanza* find(const char* kind, const char* name) const;
  // The stanza of the global statements, made when missing.
  ConfigDBStanza* globals();
  // Adds an empty stanza after the others; null when it exists already.
  ConfigDBStanza* add(const char* kind, const char* name);
  // Removes it; 1 when it was there.
  int remove(const char* kind, const char* name);
};

class ConfigDB {
 public:
  // Reads the configuration rows of cluster 'cluster_id'. 0, or a
  // negative database result.
  static int read(TxObject* tx, int cluster_id, ConfigDBModel* out);

  // The configuration as the text of one configuration file: the global
  // statements, then every stanza with its "type" first.
  static string render(const ConfigDBModel& model);

  // The model of a configuration read from files: every stanza's own
  // values in file order, without ADMIN_FILE (the stanzas it named are
  // stored themselves) and without "type" (the kind says it).
  static void fromData(const ConfigData& data, ConfigDBModel* out);

  // Checks the model as the reader checks a file (named 'name' in the
  // errors). The configuration, or null with one text per problem.
  static std::unique_ptr<ConfigData> check(const ConfigDBModel& model, const char* name,
                                           std::vector<string>* errors);

  // Writes what differs between 'before' (what read() gave) and 'after'
  // into the tables of cluster 'cluster_id'. 0, or a negative database
  // result (the transaction is then doomed).
  static int write(TxObject* tx, int cluster_id, const ConfigDBModel& before, const ConfigDBModel& after);

  // Removes the whole configuration of the cluster.
  static int clear(TxObject* tx, int cluster_id);

  // The id of the cluster row, making the row (named 'name') when the
  // table is empty. -1 on failure or when several clusters leave it open.
  static int ensureCluster(TxObject* tx, const char* name);

  // The configuration of the cluster, checked: read() then check(). Null
  // with the problems in 'errors' (a database failure is one of them).
  static std::unique_ptr<ConfigData> load(TxObject* tx, int cluster_id, std::vector<string>* errors);
};

#endif  // MORV_PLATFORM_MVRDBAPI_CONFIG_DB_H
