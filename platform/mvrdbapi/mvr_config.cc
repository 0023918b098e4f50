// mvr_config: the operations on the configuration database behind
// mvrconfig. Each call opens the database that the master configuration
// file names, runs one operation in one transaction and closes it again.
// A change is made on the configuration's model (config_db.h), checked as
// a whole by the file reader, and only then written: a change that would
// leave a configuration the daemons cannot read is refused and changes
// nothing. Names and values reach the database only as bound parameters;
// keywords must be those of the keyword table.
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "h/mvr_admin_api.h"
#include "lib/api/common/mv_error.h"
#include "lib/config/config_keyword.h"
#include "lib/config/config_reader.h"
#include "lib/config/master_config.h"
#include "lib/util/dprintf.h"
#include "platform/mvrdbapi/config_db.h"
#include "platform/mvrdbapi/db_connection_pool.h"
#include "platform/mvrdbapi/db_library.h"
#include "platform/mvrdbapi/db_schema.h"
#include "platform/mvrdbapi/tx_object.h"

// Passed to posix_spawn in reconfigure(), so that mvrctl runs with this process's environment.
extern char** environ;

namespace {

const char* const kOdbcLibrary = "libodbc.so";
const char* const kCheckName = "database";

// The result is limited to 2047 characters; longer text is cut there.
std::string vformat(const char* format, va_list ap) {
  char buf[2048];
  vsnprintf(buf, sizeof buf, format, ap);
  return buf;
}

// Adds one line ("program: text\n") to the error record.
void addError(MvError** error, const char* format, ...) __attribute__((format(printf, 2, 3)));
// *error must be null or point to a record that may be deleted: the chain is replaced at each
// call, so a caller must not keep a pointer into it from before.
void addError(MvError** error, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string text = vformat(format, ap);
  va_end(ap);
  // The record explains itself from the front of its chain: put the new
  // line at the end by building the chain again.
  std::vector<std::string> texts;
  // The texts are copied out first because the records that hold them are deleted before the new
  // chain is built.
  for (MvError* e = *error; e != nullptr; e = e->cause()) texts.push_back(e->text().c_str());
  texts.push_back(std::string(dprintf_command()) + ": " + text + "\n");
  delete *error;
  MvError* chain = nullptr;
  // Each record takes the rest of the chain as its cause, so building starts from the last text.
  // For A, B and a new C, first C is made, then B in front of it, then A, and a walk from *error
  // reads A, B, C. The text goes through %s so that a percent sign in it is not taken as a format.
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) chain = new MvError(SEVERROR, chain, "%s", it->c_str());
  *error = chain;
}

// Removes blanks and tabs at both ends and nothing else; a newline stays. Text made of blanks
// alone comes back empty, as the two indexes meet.
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  // For two blanks, "a b" and one blank, b is 2 and e is 5, so the three characters "a b" are
  // returned.
  return s.substr(b, e - b);
}

// Makes the null-terminated list that the caller of mvr_config receives. The array and its strings
// come from calloc and strdup, so they are released with free.
char** newList(const std::vector<std::string>& items) {
  // The extra slot is the terminator, already null from calloc: two items take three slots, and no
  // items give a list holding just the null.
  char** list = static_cast<char**>(calloc(items.size() + 1, sizeof(char*)));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) list[i] = strdup(items[i].c_str());
  return list;
}

// A null list reads as an empty one, so the operations test for missing input with empty() alone.
std::vector<std::string> words(char** list) {
  std::vector<std::string> out;
  for (int i = 0; list != nullptr && list[i] != nullptr; ++i) out.push_back(list[i]);
  return out;
}

// A stanza given as "kind=name[:adapter]" (display: "kind" alone too).
struct StanzaSpec {
  std::string kind;     // canonical kind word
  std::string name;     // empty: every stanza of the kind (display only)
  std::string adapter;  // the adapter stanza of a machine, or empty
};

// Splits at the first equals sign and then at the first colon: "machine=node1:en0" gives kind
// machine, name node1 and adapter en0. Returns 0, or -1 with a line added to the error record.
int parseStanza(const std::string& item, bool name_required, StanzaSpec* out, MvError** error) {
  std::string text = trim(item);
  size_t eq = text.find('=');
  // Without an equals sign eq is npos, and substr then takes the whole text as the kind.
  std::string kind = trim(text.substr(0, eq));
  ConfigStanzaKind k;
  if (configKindFromName(kind.c_str(), &k) != 0) {
    addError(error, "\"%s\" is not a stanza kind (machine, machine_group, region, adapter, class, user, group, cluster).",
             kind.c_str());
    return -1;
  }
  // The kind is stored in the table's own word and not as typed, so the exact comparisons with
  // "machine" and "cluster" further on hold for whatever spelling the lookup accepted.
  out->kind = configKindName(k);
  out->name.clear();
  out->adapter.clear();
  if (eq != std::string::npos) {
    std::string rest = trim(text.substr(eq + 1));
    size_t colon = rest.find(':');
    out->name = trim(rest.substr(0, colon));
    if (colon != std::string::npos) out->adapter = trim(rest.substr(colon + 1));
  }
  // Display passes false here, where a kind alone means every stanza of it. The operations that
  // change something pass true, so a forgotten name cannot select a whole kind.
  if (name_required && out->name.empty()) {
    addError(error, "The stanza \"%s\" names no stanza (kind=name).", text.c_str());
    return -1;
  }
  for (const std::string* n : {&out->name, &out->adapter}) {
    for (char c : *n) {
      // The cast keeps bytes from 0x80 up from counting as negative and being refused as control
      // characters. Refusing the separators also catches surplus parts: "machine=a:b:c" leaves the
      // adapter "b:c", which fails on its colon.
      if (static_cast<unsigned char>(c) <= ' ' || c == ':' || c == '=' || c == '\\' || c == 0x7f) {
        addError(error, "\"%s\" is not a valid stanza name.", n->c_str());
        return -1;
      }
    }
    // An empty name or adapter is let through here, as whether one is needed was settled above;
    // the test for empty also guards the look at the first character.
    if (!n->empty() && ((*n)[0] == '-' || (*n)[0] == '#')) {
      addError(error, "\"%s\" is not a valid stanza name.", n->c_str());
      return -1;
    }
  }
  // findStanza() and the operations rely on this: once an adapter is set, the kind is machine.
  if (!out->adapter.empty() && out->kind != "machine") {
    addError(error, "Only a machine stanza has adapter stanzas: \"%s\".", text.c_str());
    return -1;
  }
  return 0;
}

// A "keyword=value" item: the keyword must be one of the keyword table
// that may be changed here.
int parseItem(const std::string& item, const ConfigKeyword** kw, std::string* value, MvError** error) {
  // The first equals sign separates, so a value may contain more of them: "KEY=a=b" has the value
  // "a=b". "KEY" and "KEY=" both give an empty value, which the callers take as a request to
  // remove the keyword.
  size_t eq = item.find('=');
  std::string name = trim(item.substr(0, eq));
  *value = eq == std::string::npos ? std::string() : trim(item.substr(eq + 1));
  *kw = findConfigKeyword(name.c_str());
  if (*kw == nullptr) {
    addError(error, "\"%s\" is not a configuration keyword.", name.c_str());
    return -1;
  }
  // Comparing exactly is enough because the name comes from the keyword table, not from the
  // caller's item.
  if (strcmp((*kw)->name, "type") == 0 || strcmp((*kw)->name, "ADMIN_FILE") == 0) {
    addError(error, "The keyword %s cannot be changed in the database.", (*kw)->name);
    return -1;
  }
  return 0;
}

// The words of a list value ("a b,c").
std::vector<std::string> listWords(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  // The blank added at the end closes the last word, which would otherwise stay in cur. Words are
  // kept only when not empty, so "a, b" gives a and b with nothing between them.
  for (char c : text + " ") {
    if (c == ' ' || c == '\t' || c == ',') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

// The words are joined by single blanks, so a list that is split, extended and stored again loses
// its commas: "a,b" with c added becomes "a b c".
std::string joinWords(const std::vector<std::string>& w) {
  std::string out;
  for (const std::string& s : w) out += (out.empty() ? "" : " ") + s;
  return out;
}

// The database of one call: the pool of one connection, closed again at
// the end.
class Database {
 public:
  // The order matters: the transaction lets go of its connection before the pool is closed, and
  // the pool is closed before the library is released. As a member, tx_ would otherwise be
  // destroyed after this body. The two flags record how far open() got, so a failed open is undone
  // as well.
  ~Database() {
    tx_.reset();
    if (pool_open_) DBConnectionPool::terminate();
    if (loaded_) DBLibrary::release();
  }

  // Returns 0 or the MVR_CONFIG code of the step that failed, with an error line added. After a
  // failure the object may only be destroyed, since tx_ can still be null.
  int open(MvError** error) {
    char* path = get_morv_cfg();
    char* dsn = path != nullptr ? get_config_value(path, "MorvDB", 0) : nullptr;
    free(path);
    // A missing keyword, an empty value and the word none in any case are treated alike: there is
    // no database to work on.
    if (dsn == nullptr || *dsn == '\0' || strcasecmp(dsn, "none") == 0) {
      free(dsn);
      addError(error, "No value for the keyword MorvDB is given in the master configuration file.");
      return MVR_CONFIG_NO_DSN;
    }
    dsn_ = dsn;
    free(dsn);
    if (!DBLibrary::init(kOdbcLibrary)) {
      addError(error, "Failed to open %s.", kOdbcLibrary);
      return MVR_CONFIG_NO_ODBC;
    }
    loaded_ = true;
    // The database account of the location file, when it is for this
    // data source; otherwise the data source's own.
    const char* user = nullptr;
    // Both stay null unless the location file names this same data source, so an account meant for
    // another database is not tried here.
    const char* pass = nullptr;
    if (get_cfglocData(cfgloc_path()) == 0 && cfglocData.dsn != nullptr &&
        strcasecmp(cfglocData.dsn, dsn_.c_str()) == 0) {
      user = cfglocData.user;
      pass = cfglocData.pass;
    }
    // The minimum and maximum of 1 give the pool a single connection, which is all that one
    // operation in one transaction needs.
    DBConnectionPool::init(dsn_.c_str(), user, pass, user, 1, 1, nullptr, nullptr);
    // user and pass point into cfglocData, so it is released after init() has been given them, and
    // they must not be used below this line.
    free_cfglocData();
    // Set before the pool is tested, so that a pool that could not connect is still closed by the
    // destructor.
    pool_open_ = true;
    // The result of init() is not looked at; the pool itself tells. With a maximum of 1, fewer
    // than one available connection means that none was made.
    if (DBConnectionPool::Instance() == nullptr || DBConnectionPool::Instance()->availableCount() < 1) {
      addError(error, "Cannot connect to the database %s.", dsn_.c_str());
      return MVR_CONFIG_DB_ERROR;
    }
    // This takes the pool's one connection for the rest of the call. Further work has to go
    // through tx() or connection(), because a second request to the pool would find nothing
    // available.
    tx_.reset(new TxObject(DBConnectionPool::Instance()));
    if (!tx_->hasConnection()) {
      addError(error, "Cannot get a connection to the database %s.", dsn_.c_str());
      return MVR_CONFIG_DB_ERROR;
    }
    return 0;
  }

  TxObject* tx() { return tx_.get(); }
  // This is the connection the transaction uses, so schema checks and row operations share it.
  // Call it after open() has returned 0, as tx_ is null before that.
  DBConnection* connection() { return tx_->connection(); }
  const char* dsn() const { return dsn_.c_str(); }

 private:
  std::string dsn_;
  bool loaded_ = false;
  bool pool_open_ = false;
  std::unique_ptr<TxObject> tx_;
};

void addCheckErrors(MvError** error, const std::vector<string>& errors) {
  addError(error, "The configuration would not be valid:");
  for (const string& e : errors) addError(error, "  %s", e.c_str());
}

// Runs BIN/mvrctl -q -g reconfig so that the daemons read the changed
// configuration. The database is changed already, so a failure here is
// only reported.
void reconfigure(const ConfigData& data) {
  // BIN is taken from the configuration that was just written, so a change to BIN itself already
  // applies to this run.
  std::string bin = data.globalString("BIN").c_str();
  std::string program = bin + "/mvrctl";
  // The words go to the program as they are, without a shell, so blanks in the path need no
  // quoting. argv points into program, which has to live until the spawn is done.
  const char* argv[] = {program.c_str(), "-q", "-g", "reconfig", nullptr};
  pid_t pid;
  // An empty or relative BIN gives -1 without starting anything, so the program is not looked for
  // relative to the current folder.
  int rc = bin.empty() || bin[0] != '/'
               ? -1
               : posix_spawn(&pid, program.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ);
  int status = 0;
  // Waits until mvrctl has ended. pid is set only by a successful spawn, hence the test of rc
  // first.
  if (rc == 0) waitpid(pid, &status, 0);
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fprintf(stderr, "%s: The configuration was changed, but the cluster was not reconfigured (%s).\n",
            dprintf_command(), program.c_str());
}

// ------------------------------------------------------------ operations

int initialize(Database& db, char** input, MvError** error) {
  std::vector<std::string> files = words(input);
  if (files.empty()) {
    addError(error, "No configuration files are given.");
    return MVR_CONFIG_BAD_REQUEST;
  }
  // The tables come first because the version check and the writing need them. They may therefore
  // exist afterwards even if the files turn out to be unreadable.
  if (DBSchema::create(db.connection()) != DB_SUCCESS) {
    addError(error, "Cannot create the tables in the database %s.", db.dsn());
    return MVR_CONFIG_DB_ERROR;
  }
  if (DBSchema::verifyConfigVersion(db.connection()) < 0) {
    addError(error, "The database schema of %s is not current.", db.dsn());
    return MVR_CONFIG_DB_ERROR;
  }
  std::vector<string> names;
  for (const std::string& f : files) names.push_back(string(f.c_str()));
  ConfigReader reader;
  // The files are read before anything stored is cleared, so files with errors leave the present
  // configuration in place.
  std::unique_ptr<ConfigData> data = reader.readFiles(names);
  if (data == nullptr) {
    std::vector<string> errors;
    for (const ConfigError& e : reader.errors()) errors.push_back(e.text());
    addCheckErrors(error, errors);
    return MVR_CONFIG_CHECK_ERROR;
  }
  // none stays empty and serves as the earlier state in write(), which matches the tables after
  // clear().
  ConfigDBModel model, none;
  ConfigDB::fromData(*data, &model);
  TxObject* tx = db.tx();
  // Clearing and writing have to be committed together. If write() fails after clear(), the
  // rollback brings the old configuration back.
  tx->setAutoCommit(false);
  int id = ConfigDB::ensureCluster(tx, nullptr);
  // The conditions run from left to right and stop at the first failure, so a negative id never
  // reaches clear() and a failed write is not committed.
  if (id < 0 || ConfigDB::clear(tx, id) != 0 || ConfigDB::write(tx, id, none, model) != 0 ||
      !db_ok(tx->commit())) {
    tx->rollback();
    addError(error, "Cannot write the configuration into the database %s.", db.dsn());
    return MVR_CONFIG_DB_UPDATE;
  }
  return 0;
}

// The value shown for a keyword of a machine (see mvr_config's R_CONFIG_D).
std::string shownValue(const ConfigData& data, const char* host, const ConfigKeyword* kw) {
  // A value set for the machine itself is shown bare, an inherited one with its source in front.
  // If the default stanza sets 4, node1 shows "#default#4" and default shows "4"; if node1 sets 4
  // itself, it shows "4".
  bool is_default = strcasecmp(host, "default") == 0;
  if ((kw->kinds & CFGK_MACHINE) != 0) {
    const ConfigStanza* m = is_default ? data.find(CFG_MACHINE, "default") : data.machineByName(host);
    if (m == nullptr) return "NULL";
    string source;
    const ConfigValue* v = data.lookup(CFG_MACHINE, m->name().c_str(), kw->name, &source);
    // A value that comes with no source name is shown as NULL too, just like a missing one.
    if (v == nullptr || source.length() == 0) return "NULL";
    if (source == m->name()) return v->text().c_str();
    return std::string("#") + source.c_str() + "#" + v->text().c_str();
  }
  // Keywords that do not belong to machines are read from the cluster's own statements, and a
  // named host shows them as inherited from default.
  const ConfigValue* own = data.cluster().own(kw->name);
  if (own == nullptr) return "NULL";
  if (is_default) return own->text().c_str();
  return std::string("#default#") + own->text().c_str();
}

// Adds one line per pair of machine and keyword, such as "node1:KEY=value". An unknown machine or
// keyword does not end the loops, so one call reports all of them, but the nonzero result makes
// mvr_config hand out no lines at all.
int display(const ConfigData& data, char** input, char** hosts, std::vector<std::string>* out, MvError** error) {
  std::vector<std::string> keys = words(input);
  if (keys.empty()) {
    addError(error, "No keywords are given.");
    return MVR_CONFIG_BAD_REQUEST;
  }
  std::vector<std::string> machines = words(hosts);
  // With no hosts given, the default machine stanza is meant, here and in changeMachines().
  if (machines.empty()) machines.push_back("default");
  int rc = 0;
  for (const std::string& host : machines) {
    if (strcasecmp(host.c_str(), "default") != 0 && data.machineByName(host.c_str()) == nullptr) {
      addError(error, "The machine %s is not in the configuration.", host.c_str());
      rc = MVR_CONFIG_CHECK_ERROR;
      continue;
    }
    for (const std::string& key : keys) {
      const ConfigKeyword* kw = findConfigKeyword(trim(key).c_str());
      if (kw == nullptr || (kw->kinds & (CFGK_MACHINE | CFGK_CLUSTER)) == 0) {
        addError(error, "\"%s\" is not a keyword of a machine or of the cluster.", key.c_str());
        rc = MVR_CONFIG_CHECK_ERROR;
        continue;
      }
      out->push_back(host + ":" + kw->name + "=" + shownValue(data, host.c_str(), kw));
    }
  }
  return rc;
}

// data is the checked configuration, used to look machines up; model is the copy that is edited.
// An error can leave model partly changed, which has no effect because mvr_config writes it only
// when the result is 0.
int changeMachines(const ConfigData& data, ConfigDBModel* model, char** input, char** hosts, MvError** error) {
  std::vector<std::string> items = words(input);
  if (items.empty()) {
    addError(error, "No keyword=value items are given.");
    return MVR_CONFIG_BAD_REQUEST;
  }
  std::vector<std::string> machines = words(hosts);
  if (machines.empty()) machines.push_back("default");
  for (const std::string& item : items) {
    const ConfigKeyword* kw;
    std::string value;
    if (parseItem(item, &kw, &value, error) != 0) return MVR_CONFIG_CHECK_ERROR;
    for (const std::string& host : machines) {
      ConfigDBStanza* target = nullptr;
      bool is_default = strcasecmp(host.c_str(), "default") == 0;
      // The machine test comes first, so a keyword that belongs to both machines and the cluster
      // is set in the machine stanza.
      if ((kw->kinds & CFGK_MACHINE) != 0) {
        if (is_default) {
          target = model->find("machine", "default");
          // A configuration need not have a default machine stanza; the first change aimed at
          // default creates it.
          if (target == nullptr) target = model->add("machine", "default");
        } else {
          const ConfigStanza* m = data.machineByName(host.c_str());
          if (m == nullptr) {
            addError(error, "The machine %s is not in the configuration.", host.c_str());
            return MVR_CONFIG_CHECK_ERROR;
          }
          // The stanza's own name is the key into the model, not the host name as the caller typed
          // it.
          target = model->find("machine", m->name().c_str());
        }
      } else if ((kw->kinds & CFGK_CLUSTER) != 0) {
        // Cluster keywords have one place, the global statements, which are reached through
        // default or by giving no hosts.
        if (!is_default) {
          addError(error, "The keyword %s applies to the whole cluster, not to the machine %s.", kw->name,
                   host.c_str());
          return MVR_CONFIG_CHECK_ERROR;
        }
        target = model->globals();
      } else {
        addError(error, "The keyword %s is not a keyword of a machine or of the cluster.", kw->name);
        return MVR_CONFIG_CHECK_ERROR;
      }
      // An empty value removes the statement instead of storing an empty one: "KEY=" erases KEY
      // from the target.
      if (value.empty())
        target->erase(kw->name);
      else
        target->set(kw->name, string(value.c_str()));
    }
  }
  return 0;
}

// The stanza a specification names (for an adapter, the adapter stanza of
// that machine), or null with an error.
ConfigDBStanza* findStanza(ConfigDBModel* model, const StanzaSpec& spec, MvError** error) {
  // The result points into the model's stanza list, so it must be looked up again after a stanza
  // has been added or removed.
  ConfigDBStanza* s = model->find(spec.kind.c_str(), spec.name.c_str());
  if (s == nullptr) {
    addError(error, "There is no %s stanza %s.", spec.kind.c_str(), spec.name.c_str());
    return nullptr;
  }
  if (spec.adapter.empty()) return s;
  const string* list = s->find("adapter_stanzas");
  std::vector<std::string> owned = list != nullptr ? listWords(list->c_str()) : std::vector<std::string>();
  ConfigDBStanza* a = model->find("adapter", spec.adapter.c_str());
  // The adapter stanza must exist and also be listed by this machine. With "machine=node1:en0" and
  // the list "en1 en2", the request is refused even if some other machine has an en0.
  if (a == nullptr || std::find(owned.begin(), owned.end(), spec.adapter) == owned.end()) {
    addError(error, "The machine %s has no adapter stanza %s.", spec.name.c_str(), spec.adapter.c_str());
    return nullptr;
  }
  return a;
}

// The first item names the stanza and the rest are its changes, hence the minimum of two items.
int changeStanza(ConfigDBModel* model, char** input, MvError** error) {
  std::vector<std::string> items = words(input);
  StanzaSpec spec;
  if (items.size() < 2) {
    addError(error, "A stanza and at least one keyword=value item are needed.");
    return MVR_CONFIG_BAD_REQUEST;
  }
  if (parseStanza(items[0], true, &spec, error) != 0) return MVR_CONFIG_BAD_REQUEST;
  ConfigDBStanza* s = findStanza(model, spec, error);
  if (s == nullptr) return MVR_CONFIG_CHECK_ERROR;
  // No stanza is added or removed in this loop, so s stays valid. Unlike changeMachines(), it does
  // not compare the keyword with the kind of stanza; the changed model still goes through
  // ConfigDB::check() before it is written.
  for (size_t i = 1; i < items.size(); ++i) {
    const ConfigKeyword* kw;
    std::string value;
    if (parseItem(items[i], &kw, &value, error) != 0) return MVR_CONFIG_CHECK_ERROR;
    if (value.empty())
      s->erase(kw->name);
    else
      s->set(kw->name, string(value.c_str()));
  }
  return 0;
}

// Produces a header line, a type line and one line per stored value, in stored order: "node1:", "
// type = machine", "  KEY = value".
void stanzaLines(const ConfigDBStanza& s, std::vector<std::string>* out) {
  out->push_back(std::string(s.name.c_str()) + ":");
  out->push_back(std::string("  type = ") + s.kind.c_str());
  for (const auto& v : s.values) out->push_back(std::string("  ") + v.first.c_str() + " = " + v.second.c_str());
}

int displayStanzas(ConfigDBModel* model, char** input, std::vector<std::string>* out, MvError** error) {
  std::vector<std::string> items = words(input);
  if (items.empty()) {
    addError(error, "No stanzas are given.");
    return MVR_CONFIG_BAD_REQUEST;
  }
  for (const std::string& item : items) {
    StanzaSpec spec;
    if (parseStanza(item, false, &spec, error) != 0) return MVR_CONFIG_BAD_REQUEST;
    // A kind alone lists its stanzas, and a kind without any adds no lines and is no error. A name
    // that is not found, in contrast, ends the call.
    if (spec.name.empty()) {
      // The stanza that holds the global statements is left out when the kind cluster is listed.
      for (const ConfigDBStanza& s : model->stanzas)
        if (s.kind == spec.kind.c_str() && !(s.kind == "cluster" && s.name == ConfigData::kClusterName))
          stanzaLines(s, out);
      continue;
    }
    ConfigDBStanza* s = findStanza(model, spec, error);
    if (s == nullptr) return MVR_CONFIG_CHECK_ERROR;
    stanzaLines(*s, out);
  }
  return 0;
}

// Items are applied in order to the same model, so "machine=n1" may be followed by
// "machine=n1:en0", while giving the same new stanza twice fails at the second.
int addStanzas(ConfigDBModel* model, char** input, MvError** error) {
  std::vector<std::string> items = words(input);
  if (items.empty()) {
    addError(error, "No stanzas are given.");
    return MVR_CONFIG_BAD_REQUEST;
  }
  for (const std::string& item : items) {
    StanzaSpec spec;
    if (parseStanza(item, true, &spec, error) != 0) return MVR_CONFIG_BAD_REQUEST;
    if (spec.adapter.empty()) {
      if (model->add(spec.kind.c_str(), spec.name.c_str()) == nullptr) {
        addError(error, "The %s stanza %s exists already.", spec.kind.c_str(), spec.name.c_str());
        return MVR_CONFIG_CHECK_ERROR;
      }
      continue;
    }
    // The machine is looked up before the adapter stanza is added, so an unknown machine does not
    // leave an adapter without an owner.
    ConfigDBStanza* m = model->find("machine", spec.name.c_str());
    if (m == nullptr) {
      addError(error, "There is no machine stanza %s.", spec.name.c_str());
      return MVR_CONFIG_CHECK_ERROR;
    }
    if (model->add("adapter", spec.adapter.c_str()) == nullptr) {
      addError(error, "The adapter stanza %s exists already.", spec.adapter.c_str());
      return MVR_CONFIG_CHECK_ERROR;
    }
    m = model->find("machine", spec.name.c_str());  // add() may have moved it
    const string* list = m->find("adapter_stanzas");
    // A machine without a list starts with the new adapter alone; one with "en0" that gains en1
    // ends up with "en0 en1". Without this entry findStanza() would not accept the adapter as the
    // machine's.
    std::vector<std::string> owned = list != nullptr ? listWords(list->c_str()) : std::vector<std::string>();
    owned.push_back(spec.adapter);
    m->set("adapter_stanzas", string(joinWords(owned).c_str()));
  }
  return 0;
}

int removeStanzas(ConfigDBModel* model, char** input, MvError** error) {
  std::vector<std::string> items = words(input);
  if (items.empty()) {
    addError(error, "No stanzas are given.");
    return MVR_CONFIG_BAD_REQUEST;
  }
  for (const std::string& item : items) {
    StanzaSpec spec;
    if (parseStanza(item, true, &spec, error) != 0) return MVR_CONFIG_BAD_REQUEST;
    // The global statements are stored as a cluster stanza with a reserved name, so they have to
    // be refused here by that name before the general lookup.
    if (spec.kind == "cluster" && spec.name == ConfigData::kClusterName) {
      addError(error, "The global statements cannot be removed.");
      return MVR_CONFIG_BAD_REQUEST;
    }
    // Called for its checks: the stanza must exist, and an adapter must belong to the machine
    // named.
    if (findStanza(model, spec, error) == nullptr) return MVR_CONFIG_CHECK_ERROR;
    ConfigDBStanza* m = model->find("machine", spec.name.c_str());
    const string* list = spec.kind == "machine" && m != nullptr ? m->find("adapter_stanzas") : nullptr;
    // The words are copied because list points into a stanza of the model, which is about to
    // change. For kinds other than machine the copy is empty, so no adapters go with them.
    std::vector<std::string> owned = list != nullptr ? listWords(list->c_str()) : std::vector<std::string>();
    if (!spec.adapter.empty()) {
      model->remove("adapter", spec.adapter.c_str());
      owned.erase(std::remove(owned.begin(), owned.end(), spec.adapter), owned.end());
      if (owned.empty())
        m->erase("adapter_stanzas");
      else
        m->set("adapter_stanzas", string(joinWords(owned).c_str()));
      continue;
    }
    // A machine takes the adapter stanzas it owns with it.
    for (const std::string& a : owned) model->remove("adapter", a.c_str());
    model->remove(spec.kind.c_str(), spec.name.c_str());
  }
  return 0;
}

// The file is not parsed by itself: it is read as part of the whole configuration, and the stanzas
// that are new in the result are then copied into the model.
int addStanzaFile(ConfigDBModel* model, char** input, MvError** error) {
  std::vector<std::string> files = words(input);
  if (files.size() != 1) {
    addError(error, "Exactly one stanza file is needed.");
    return MVR_CONFIG_BAD_REQUEST;
  }
  struct stat st;
  // The checks come before the file is opened, so a pipe cannot block the call and a file over the
  // reader's limit is not loaded.
  if (stat(files[0].c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > ConfigReader::MAX_FILE_BYTES) {
    addError(error, "Cannot read the stanza file %s.", files[0].c_str());
    return MVR_CONFIG_BAD_REQUEST;
  }
  std::ifstream in(files[0]);
  std::stringstream text;
  text << in.rdbuf();
  // A file that cannot be opened leaves in failed. An empty file sets the failure on text instead,
  // so it passes here and adds nothing.
  if (!in) {
    addError(error, "Cannot read the stanza file %s.", files[0].c_str());
    return MVR_CONFIG_BAD_REQUEST;
  }
  // The file's stanzas go between the global statements and the stanzas
  // already there, so text before its first stanza would become global
  // statements: that is refused below.
  ConfigDBModel globals_only, stanzas_only;
  // Splits a copy of the model in two, so that the file's text can go between the parts.
  for (const ConfigDBStanza& s : model->stanzas) {
    if (s.kind == "cluster" && s.name == ConfigData::kClusterName)
      globals_only.stanzas.push_back(s);
    else
      stanzas_only.stanzas.push_back(s);
  }
  // The newlines around the file's text keep a last line without a line end from running into the
  // first stored stanza.
  std::string combined = std::string(ConfigDB::render(globals_only).c_str()) + "\n" + text.str() + "\n" +
                         ConfigDB::render(stanzas_only).c_str();
  ConfigReader reader;
  std::unique_ptr<ConfigData> data = reader.readText(files[0].c_str(), string(combined.c_str()));
  if (data == nullptr) {
    std::vector<string> errors;
    for (const ConfigError& e : reader.errors()) errors.push_back(e.text());
    addCheckErrors(error, errors);
    return MVR_CONFIG_CHECK_ERROR;
  }
  ConfigDBModel after;
  ConfigDB::fromData(*data, &after);
  const ConfigDBStanza* g_before = model->find("cluster", ConfigData::kClusterName);
  const ConfigDBStanza* g_after = after.find("cluster", ConfigData::kClusterName);
  size_t nb = g_before != nullptr ? g_before->values.size() : 0;
  size_t na = g_after != nullptr ? g_after->values.size() : 0;
  // A global stanza that is absent counts as 0 values. If there were 12 before and 13 after, the
  // file has added one outside its stanzas.
  if (nb != na) {
    addError(error, "The stanza file %s holds statements outside a stanza.", files[0].c_str());
    return MVR_CONFIG_CHECK_ERROR;
  }
  // Stanzas already there keep their place; the new ones follow.
  int next = 0;
  // New stanzas are numbered after the highest in use, not after the count: with 0, 1 and 4 taken,
  // the next is 5, and an empty model starts at 0.
  for (const ConfigDBStanza& s : model->stanzas) next = std::max(next, s.seq + 1);
  ConfigDBModel merged = *model;
  for (const ConfigDBStanza& s : after.stanzas) {
    // The parsed result also contains the stanzas that were stored before. Those are skipped by
    // kind and name, so they keep their values and numbers.
    if (merged.find(s.kind.c_str(), s.name.c_str()) != nullptr) continue;
    ConfigDBStanza copy = s;
    copy.seq = next++;
    merged.stanzas.push_back(copy);
  }
  *model = merged;
  return 0;
}

}  // namespace

// Opens the database, reads and checks the stored configuration, applies the operation to a copy,
// checks that copy and then writes and commits it. Returns 0 or an MVR_CONFIG code. result, hosts
// and error may be null; a list in *result and a record in *error are left to the caller.
int mvr_config(int version, int operation, char** input, char*** result, char** hosts, MvError** error,
               int no_reconfig) {
  // Cleared before any check, so a caller finds null here unless a display has succeeded.
  if (result != nullptr) *result = nullptr;
  MvError* local = nullptr;
  // Without a place for errors from the caller, they are collected in local and deleted at the
  // end, so the code between needs no null test.
  MvError** err = error != nullptr ? error : &local;
  *err = nullptr;
  // This value stands for the two refusals below, which happen before any database is opened;
  // after them open() sets rc.
  int rc = MVR_CONFIG_BAD_REQUEST;
  if (version != MVR_API_VERSION) {
    addError(err, "The interface version %d is not supported (%d is).", version, int(MVR_API_VERSION));
  } else if (operation < R_CONFIG_I || operation > R_CONFIG_STANZA_F) {
    addError(err, "The operation %d is not known.", operation);
  } else {
    Database db;
    rc = db.open(err);
    // Initializing is handled apart because the other operations need a stored configuration to
    // start from. It commits or rolls back by itself and does not reconfigure the cluster.
    if (rc == 0 && operation == R_CONFIG_I) {
      rc = initialize(db, input, err);
    } else if (rc == 0) {
      TxObject* tx = db.tx();
      // Reading the old state and writing the new one belong to one transaction, which ends in the
      // commit or the rollback below.
      tx->setAutoCommit(false);
      ConfigDBModel before;
      int id = -1;
      // The schema version is tested before any configuration row is read, and a failure at one
      // step skips the later ones.
      if (DBSchema::verifyConfigVersion(db.connection()) < 0) {
        addError(err, "The database schema of %s is not current; initialize the database first.", db.dsn());
        rc = MVR_CONFIG_DB_ERROR;
      } else if ((id = ConfigDB::ensureCluster(tx, nullptr)) < 0 || ConfigDB::read(tx, id, &before) != 0) {
        addError(err, "Cannot read the configuration from the database %s.", db.dsn());
        rc = MVR_CONFIG_DB_ERROR;
      } else if (before.stanzas.empty()) {
        addError(err, "The database %s holds no configuration; initialize it first.", db.dsn());
        rc = MVR_CONFIG_DB_ERROR;
      }
      std::vector<string> problems;
      std::unique_ptr<ConfigData> current;
      if (rc == 0) {
        // The stored configuration has to pass the check before it can be displayed or changed,
        // because machine lookups and inherited values need the parsed form.
        current = ConfigDB::check(before, kCheckName, &problems);
        if (current == nullptr) {
          addCheckErrors(err, problems);
          rc = MVR_CONFIG_CHECK_ERROR;
        }
      }
      std::vector<std::string> out;
      // before stays untouched, as write() needs both the old and the new state.
      ConfigDBModel after = before;
      if (rc == 0) {
        switch (operation) {
          case R_CONFIG_C: rc = changeMachines(*current, &after, input, hosts, err); break;
          // This display reads the parsed configuration, since it shows inherited values; the
          // stanza display reads the model, which holds just what is stored.
          case R_CONFIG_D: rc = display(*current, input, hosts, &out, err); break;
          case R_CONFIG_STANZA_C: rc = changeStanza(&after, input, err); break;
          case R_CONFIG_STANZA_D: rc = displayStanzas(&after, input, &out, err); break;
          case R_CONFIG_STANZA_A: rc = addStanzas(&after, input, err); break;
          case R_CONFIG_STANZA_R: rc = removeStanzas(&after, input, err); break;
          case R_CONFIG_STANZA_F: rc = addStanzaFile(&after, input, err); break;
        }
      }
      bool change = operation != R_CONFIG_D && operation != R_CONFIG_STANZA_D;
      std::unique_ptr<ConfigData> changed;
      if (rc == 0 && change) {
        // The check runs once over the result of all items, so items that are valid only together
        // are accepted, and a combination that is not valid is refused before anything is written.
        changed = ConfigDB::check(after, kCheckName, &problems);
        if (changed == nullptr) {
          addCheckErrors(err, problems);
          rc = MVR_CONFIG_CHECK_ERROR;
        } else if (ConfigDB::write(tx, id, before, after) != 0 || !db_ok(tx->commit())) {
          addError(err, "Cannot write the change into the database %s.", db.dsn());
          rc = MVR_CONFIG_DB_UPDATE;
        }
      }
      // Reached by failed checks as well as failed writes, so the transaction does not stay open
      // with partial work.
      if (rc != 0) tx->rollback();
      // The lines are handed out only when the whole display succeeded; those collected before an
      // error are dropped.
      if (rc == 0 && !change && result != nullptr) *result = newList(out);
      // Runs after the commit, so the daemons find the new configuration. Its outcome does not
      // alter rc: the change is stored whether or not the cluster was reconfigured.
      if (rc == 0 && change && !no_reconfig) reconfigure(*changed);
    }
  }
  if (local != nullptr) delete local;
  return rc;
}
