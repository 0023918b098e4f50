/*
 * Moves a cluster configuration between two database tables, a plain model and parsed form. Going
 * in, fromData() flattens a parsed configuration, and write() compares it with the model read()
 * gave and sends the differences. Coming out, load() reads the rows and check() renders them as
 * text for the parser. The functions work on the caller's TxObject and do not commit. Stanzas sit
 * in a vector, so a pointer from find(), add() or globals() lasts only until that vector next
 * changes.
 */
#include "platform/mvrdbapi/config_db.h"

#include <stdarg.h>
#include <stdio.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include "lib/config/config_keyword.h"
#include "lib/config/config_reader.h"
#include "platform/mvrdbapi/db_library.h"
#include "platform/mvrdbapi/tmv_cluster.h"
#include "platform/mvrdbapi/tmv_config_stanza.h"
#include "platform/mvrdbapi/tmv_config_value.h"
#include "platform/mvrdbapi/tx_object.h"

namespace {

const char* const kClusterKind = "cluster";

string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
string fmt(const char* format, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return string(buf);
}

// Kind and name compare with case, unlike keywords, so "nodeA" and "nodea" are two stanzas.
bool sameKey(const ConfigDBStanza& s, const char* kind, const char* name) {
  return strcmp(s.kind.c_str(), kind) == 0 && strcmp(s.name.c_str(), name) == 0;
}

// A stanza name the text form can carry: one word that the reader takes
// as a label.
bool plainName(const string& name) {
  const char* p = name.c_str();
  // '-' and '#' are refused only as the first character: "node-1" passes and "-x" does not. The
  // loop below also refuses blanks, the separators of the text form and non-ASCII bytes.
  if (*p == '\0' || *p == '-' || *p == '#') return false;
  for (; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c <= ' ' || c == ':' || c == '=' || c == '\\' || c >= 0x7f) return false;
  }
  return true;
}

// A value the text form can carry on one line.
bool plainValue(const string& value) {
  // The cast keeps bytes from 0x80 up positive; as signed chars they would be below ' ' and UTF-8
  // text would be refused.
  for (const char* p = value.c_str(); *p != '\0'; ++p)
    if (static_cast<unsigned char>(*p) < ' ' && *p != '\t') return false;
  size_t n = value.length();
  // A backslash at the end would join the next rendered line to this value.
  return n == 0 || value.c_str()[n - 1] != '\\';
}

}  // namespace

// The pointer leads into 'values' and is good until that vector is changed.
const string* ConfigDBStanza::find(const char* keyword) const {
  for (const auto& v : values)
    if (strcasecmp(v.first.c_str(), keyword) == 0) return &v.second;
  return nullptr;
}

void ConfigDBStanza::set(const char* keyword, const string& value) {
  for (auto& v : values) {
    if (strcasecmp(v.first.c_str(), keyword) == 0) {
      v.second = value;
      return;
    }
  }
  values.emplace_back(string(keyword), value);
}

int ConfigDBStanza::erase(const char* keyword) {
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (strcasecmp(it->first.c_str(), keyword) == 0) {
      values.erase(it);
      return 1;
    }
  }
  return 0;
}

ConfigDBStanza* ConfigDBModel::find(const char* kind, const char* name) {
  for (ConfigDBStanza& s : stanzas)
    if (sameKey(s, kind, name)) return &s;
  return nullptr;
}

const ConfigDBStanza* ConfigDBModel::find(const char* kind, const char* name) const {
  for (const ConfigDBStanza& s : stanzas)
    if (sameKey(s, kind, name)) return &s;
  return nullptr;
}

// A new globals stanza goes to the front with seq 0. The insert shifts the vector, so stanza
// pointers taken earlier no longer hold.
ConfigDBStanza* ConfigDBModel::globals() {
  ConfigDBStanza* g = find(kClusterKind, ConfigData::kClusterName);
  if (g != nullptr) return g;
  ConfigDBStanza s;
  s.kind = kClusterKind;
  s.name = ConfigData::kClusterName;
  s.seq = 0;
  stanzas.insert(stanzas.begin(), s);
  return &stanzas.front();
}

// The new seq is one past the last stanza's: after 0, 3 and 4 comes 5, whatever gaps a removal
// left. The push may move the vector, so fetch other stanza pointers again afterwards.
ConfigDBStanza* ConfigDBModel::add(const char* kind, const char* name) {
  if (find(kind, name) != nullptr) return nullptr;
  ConfigDBStanza s;
  s.kind = kind;
  s.name = name;
  s.seq = stanzas.empty() ? 1 : stanzas.back().seq + 1;
  stanzas.push_back(s);
  return &stanzas.back();
}

int ConfigDBModel::remove(const char* kind, const char* name) {
  for (auto it = stanzas.begin(); it != stanzas.end(); ++it) {
    if (sameKey(*it, kind, name)) {
      stanzas.erase(it);
      return 1;
    }
  }
  return 0;
}

int ConfigDB::read(TxObject* tx, int cluster_id, ConfigDBModel* out) {
  out->stanzas.clear();
  // Maps kind and name to a position in out->stanzas, so a value row finds its stanza without a
  // scan. Positions stay right while the vector grows; pointers would not.
  std::map<std::pair<std::string, std::string>, size_t> index;
  TMV_ConfigStanza s;
  int rc = tx->query(&s, DBCondition().equals("clusterID", cluster_id).orderBy("seq"));
  if (!db_ok(rc)) return rc < 0 ? rc : DB_ERROR;
  while (db_ok(rc = tx->fetch(&s))) {
    ConfigDBStanza st;
    st.kind = s.kind();
    st.name = s.name();
    st.seq = s.seq();
    index[{st.kind.c_str(), st.name.c_str()}] = out->stanzas.size();
    out->stanzas.push_back(st);
  }
  // DB_NO_DATA is the normal end of the rows. Another result is a failure, and one that is not
  // negative becomes DB_ERROR.
  if (rc != DB_NO_DATA) return rc < 0 ? rc : DB_ERROR;

  // One query covers the values of the whole cluster. Rows of different stanzas may come mixed,
  // but seq order still holds within each stanza.
  TMV_ConfigValue v;
  rc = tx->query(&v, DBCondition().equals("clusterID", cluster_id).orderBy("seq"));
  if (!db_ok(rc)) return rc < 0 ? rc : DB_ERROR;
  while (db_ok(rc = tx->fetch(&v))) {
    auto it = index.find({v.kind().c_str(), v.name().c_str()});
    if (it == index.end()) continue;  // a value of no stanza is not part of the configuration
    out->stanzas[it->second].values.emplace_back(v.keyword(), v.value());
  }
  if (rc != DB_NO_DATA) return rc < 0 ? rc : DB_ERROR;
  return 0;
}

// Global statements come ahead of the first label, because a statement after a label belongs to
// that stanza.
string ConfigDB::render(const ConfigDBModel& model) {
  string text;
  const ConfigDBStanza* g = model.find(kClusterKind, ConfigData::kClusterName);
  if (g != nullptr)
    for (const auto& v : g->values) text += v.first + " = " + v.second + "\n";
  for (const ConfigDBStanza& s : model.stanzas) {
    if (&s == g) continue;
    text += "\n" + s.name + ":\n";
    text += "  type = " + s.kind + "\n";
    for (const auto& v : s.values) text += "  " + v.first + " = " + v.second + "\n";
  }
  return text;
}

void ConfigDB::fromData(const ConfigData& data, ConfigDBModel* out) {
  out->stanzas.clear();
  // Stanzas in the order they were written: by file, then line.
  std::map<std::string, int> file_rank;
  for (size_t i = 0; i < data.files().size(); ++i) file_rank[data.files()[i].c_str()] = int(i);
  std::vector<const ConfigStanza*> all;
  for (int k = 0; k < CFG_KIND_COUNT; ++k)
    for (const ConfigStanza* s : data.stanzas(static_cast<ConfigStanzaKind>(k))) all.push_back(s);
  // Sorts the globals first, then by file position, then by line. A stanza whose file is not
  // listed gets rank 1 << 20 and lands after those of listed files.
  auto rank = [&](const ConfigStanza* s) {
    bool globals = s->kind() == CFG_CLUSTER && s->name() == ConfigData::kClusterName;
    auto f = file_rank.find(s->file().c_str());
    return std::make_tuple(globals ? 0 : 1, f == file_rank.end() ? 1 << 20 : f->second, s->line());
  };
  std::stable_sort(all.begin(), all.end(),
                   [&](const ConfigStanza* a, const ConfigStanza* b) { return rank(a) < rank(b); });
  int seq = 0;
  for (const ConfigStanza* s : all) {
    ConfigDBStanza st;
    st.kind = configKindName(s->kind());
    st.name = s->name();
    st.seq = seq++;
    for (int i = 0; i < s->count(); ++i) {
      const ConfigValue& v = s->at(i);
      const char* kw = v.keyword()->name;
      // render() writes a "type" line from the kind, so a stored one would come out twice.
      if (strcmp(kw, "type") == 0 || strcmp(kw, "ADMIN_FILE") == 0) continue;
      st.values.emplace_back(string(kw), v.text());
    }
    out->stanzas.push_back(st);
  }
}

std::unique_ptr<ConfigData> ConfigDB::check(const ConfigDBModel& model, const char* name,
                                            std::vector<string>* errors) {
  errors->clear();
  // These tests run before anything is rendered, since a newline in a value could add a stanza to
  // the text: "4\nnodeZ: type = machine" would give the reader a nodeZ that the model does not
  // have.
  for (const ConfigDBStanza& s : model.stanzas) {
    ConfigStanzaKind kind;
    if (configKindFromName(s.kind.c_str(), &kind) != 0)
      errors->push_back(fmt("%s: stanza \"%s\" has an unknown kind \"%s\"", name, s.name.c_str(), s.kind.c_str()));
    if (!plainName(s.name)) errors->push_back(fmt("%s: \"%s\" is not a valid stanza name", name, s.name.c_str()));
    for (const auto& v : s.values) {
      if (findConfigKeyword(v.first.c_str()) == nullptr)
        errors->push_back(fmt("%s: unknown keyword \"%s\"", name, v.first.c_str()));
      if (!plainValue(v.second))
        errors->push_back(fmt("%s: value of \"%s\" in stanza \"%s\" holds a control character or ends in \"\\\"",
                              name, v.first.c_str(), s.name.c_str()));
    }
  }
  if (!errors->empty()) return nullptr;
  // The reader judges what is left, such as whether a keyword fits its kind and a value has the
  // right type.
  ConfigReader reader;
  std::unique_ptr<ConfigData> data = reader.readText(name, render(model));
  if (data == nullptr) {
    for (const ConfigError& e : reader.errors()) errors->push_back(e.text());
    if (reader.droppedErrors() > 0) errors->push_back(fmt("%s: %d more errors", name, reader.droppedErrors()));
  }
  return data;
}

// 'before' must match what the tables hold now, because rows are addressed by it and not read
// again. The function stops at the first failed statement with earlier ones already sent, so the
// caller must not commit after a non-zero result. A stanza in both models keeps its row and seq;
// only its values are compared.
int ConfigDB::write(TxObject* tx, int cluster_id, const ConfigDBModel& before, const ConfigDBModel& after) {
  int rc;
  // Stanzas that went, or whose kind and name are new.
  for (const ConfigDBStanza& old : before.stanzas) {
    // Kind and name together are the identity, so a renamed stanza is removed here under its old
    // name and inserted below under the new one.
    if (after.find(old.kind.c_str(), old.name.c_str()) != nullptr) continue;
    TMV_ConfigValue v;
    DBCondition key;
    key.equals("clusterID", cluster_id).equals("stanza_kind", old.kind).equals("stanza_name", old.name);
    if (!db_ok(rc = tx->remove(&v, key))) return rc;
    TMV_ConfigStanza s;
    if (!db_ok(rc = tx->remove(&s, key))) return rc;
  }
  for (const ConfigDBStanza& now : after.stanzas) {
    const ConfigDBStanza* old = before.find(now.kind.c_str(), now.name.c_str());
    if (old == nullptr) {
      TMV_ConfigStanza s;
      s.clusterID(cluster_id);
      s.kind(now.kind);
      s.name(now.name);
      s.seq(now.seq);
      if (!db_ok(rc = tx->insert(&s))) return rc;
    }
    // Values: rewrite the ones that went or changed, add the new ones. A
    // value keeps its place; a new one goes after the others.
    for (size_t i = 0; old != nullptr && i < old->values.size(); ++i) {
      const string* v = now.find(old->values[i].first.c_str());
      if (v != nullptr && *v == old->values[i].second) continue;
      TMV_ConfigValue row;
      DBCondition key;
      key.equals("clusterID", cluster_id)
          .equals("stanza_kind", now.kind)
          .equals("stanza_name", now.name)
          .equals("keyword", old->values[i].first);
      if (v == nullptr) {
        if (!db_ok(rc = tx->remove(&row, key))) return rc;
      } else {
        row.value(*v);
        // Only the value column is to be written; the key and seq fields of this row object were
        // not filled in.
        row.useColumns({TMV_ConfigValue::VALUE});
        if (!db_ok(rc = tx->update(&row, key))) return rc;
      }
    }
    int seq = 0;
    for (size_t i = 0; old != nullptr && i < old->values.size(); ++i) seq = int(i) + 1;
    for (size_t i = 0; i < now.values.size(); ++i) {
      if (old != nullptr && old->find(now.values[i].first.c_str()) != nullptr) continue;
      TMV_ConfigValue row;
      row.clusterID(cluster_id);
      row.kind(now.kind);
      row.name(now.name);
      row.keyword(now.values[i].first);
      row.value(now.values[i].second);
      row.seq(old != nullptr ? seq++ : int(i));
      if (!db_ok(rc = tx->insert(&row))) return rc;
    }
  }
  return 0;
}

int ConfigDB::clear(TxObject* tx, int cluster_id) {
  TMV_ConfigValue v;
  int rc = tx->remove(&v, DBCondition().equals("clusterID", cluster_id));
  if (!db_ok(rc)) return rc;
  TMV_ConfigStanza s;
  rc = tx->remove(&s, DBCondition().equals("clusterID", cluster_id));
  return db_ok(rc) ? 0 : rc;
}

// Picks the id in this order: a row with the given name; the only row, when no name is given; else
// a new row with the highest id plus one. With ids 1 and 4, an unknown name gets 5, and no name
// gives -1, since either row could be meant.
int ConfigDB::ensureCluster(TxObject* tx, const char* name) {
  TMV_Cluster c;
  int rc = tx->query(&c);
  if (!db_ok(rc)) return -1;
  int id = -1, rows = 0, max_id = 0;
  while (db_ok(rc = tx->fetch(&c))) {
    ++rows;
    max_id = std::max(max_id, c.clusterID());
    if (name != nullptr && strcmp(c.name().c_str(), name) == 0) id = c.clusterID();
  }
  if (rc != DB_NO_DATA) return -1;
  if (id < 0 && rows == 1 && (name == nullptr || *name == '\0')) id = max_id;
  if (id >= 0) return id;
  if (rows > 0 && (name == nullptr || *name == '\0')) return -1;
  TMV_Cluster row;
  row.clusterID(max_id + 1);
  row.name(name != nullptr && *name != '\0' ? name : ConfigData::kClusterName);
  if (!db_ok(tx->insert(&row))) return -1;
  return max_id + 1;
}

std::unique_ptr<ConfigData> ConfigDB::load(TxObject* tx, int cluster_id, std::vector<string>* errors) {
  ConfigDBModel model;
  errors->clear();
  if (read(tx, cluster_id, &model) != 0) {
    errors->push_back(fmt("cannot read the configuration of cluster %d from the database", cluster_id));
    return nullptr;
  }
  // A cluster without rows reads without error, so it needs a message of its own.
  if (model.stanzas.empty()) {
    errors->push_back(fmt("the database holds no configuration for cluster %d", cluster_id));
    return nullptr;
  }
  return check(model, "database", errors);
}
