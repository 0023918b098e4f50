// Configuration objects: the configuration count, the string-list helpers
// of the encoders, and the statement container.
#include "lib/config/mv_config.h"

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "lib/config/mv_cluster.h"
#include "lib/config/node_config.h"
#include "lib/util/dprintf.h"
#include "lib/sdo/mv_stream.h"

// Null until a cluster is installed, so each reader has to test it first.
MvCluster* MvConfig::this_cluster = nullptr;
// Each object copies this count when it is made, and isCurrent() compares the two. An object made
// at 3 stops being current when this becomes 4, until set_config_count(4) is called on it.
std::atomic<int> MvConfig::global_config_count{0};

namespace {

std::mutex known_lock;  // guards known_strings()
// The table is made on first use, so it is ready even for a caller that runs during static
// initialization. The caller must hold known_lock for as long as it uses the reference.
std::map<int, std::set<std::string>>& known_strings() {
  static std::map<int, std::set<std::string>> table;
  return table;
}

}  // namespace

MvConfig::MvConfig() : config_count(global_config_count.load()) {}

// The vector is null if getMClusterVector() was never called, and deleting null does nothing.
MvConfig::~MvConfig() { delete mcluster_vector; }

// Made at the first request and owned by this object; callers must not delete it.
Vector<MvMCluster*>* MvConfig::getMClusterVector() {
  if (mcluster_vector == nullptr) mcluster_vector = new Vector<MvMCluster*>();
  return mcluster_vector;
}

// Gives 0 on success; on failure the reason is logged and -1 returned.
int MvConfig::runConfigurator() {
  string why;
  if (runNodeConfigurator(300, &why) == 0) return 0;
  dprintfx(D_ALWAYS, "%s\n", why.c_str());
  return -1;
}

// The acquire load pairs with the release store in set_config_count(): a thread that sees the new
// count also sees what was written before it was set.
int MvConfig::isCurrent() { return config_count.load(std::memory_order_acquire) == global_config_count; }

int MvConfig::get_config_count() { return config_count.load(std::memory_order_acquire); }

void MvConfig::set_config_count(int count) { config_count.store(count, std::memory_order_release); }

// Adds to what out already holds, where read_string_list() replaces it.
int MvConfig::insert_stringlist(Element* list, Vector<string>& out) {
  StringListElement* l = dynamic_cast<StringListElement*>(list);
  if (l == nullptr) return 0;
  for (const string& s : l->values) out.insert(s);
  return 1;
}

// Merges the texts into the names known for this kind; repeated ones collapse in the set, and a
// null text counts as empty.
int MvConfig::add_stringlist(Element* list, int kind) {
  StringListElement* l = dynamic_cast<StringListElement*>(list);
  if (l == nullptr) return 0;
  std::lock_guard<std::mutex> hold(known_lock);
  std::set<std::string>& names = known_strings()[kind];
  for (const string& s : l->values) names.insert(s.c_str() ? s.c_str() : "");
  return 1;
}

int MvConfig::is_known_string(int kind, const string& value) {
  std::lock_guard<std::mutex> hold(known_lock);
  // find() is used because operator[] would add an empty set for a kind that was merely asked
  // about.
  auto it = known_strings().find(kind);
  return it != known_strings().end() && it->second.count(value.c_str() ? value.c_str() : "") > 0;
}

int MvConfig::isHybrid(int) { return 0; }

string MvConfig::thisClusterName() { return this_cluster != nullptr ? this_cluster->getName() : string(); }

// The caller owns the new element; the texts keep their order.
Element* make_string_list(const Vector<string>& v) {
  StringListElement* e = new StringListElement();
  for (int i = 0; i < v.size(); ++i) e->values.push_back(v[i]);
  return e;
}

// The kind is checked before the clearing, so null or another kind of element leaves out
// untouched.
int read_string_list(Element* e, Vector<string>& out) {
  StringListElement* l = dynamic_cast<StringListElement*>(e);
  if (l == nullptr) return 0;
  out.clear();
  for (const string& s : l->values) out.insert(s);
  return 1;
}

int read_string(Element* e, string& out) {
  // Converted aside, so out changes only on success.
  string t;
  if (e == nullptr || !e->to_string(t)) return 0;
  out = t;
  return 1;
}

int read_int(Element* e, int& out) {
  int n = 0;
  if (e == nullptr || !e->to_int(n)) return 0;
  out = n;
  return 1;
}

// The four lists go out in this order, and the first failure stops the rest.
int ConfigStringContainer::encode(MvStream& s) {
  return route_variable(s, MV_VarConfigStringContainerVecStatementKey) &&
         route_variable(s, MV_VarConfigStringContainerVecStatementValue) &&
         route_variable(s, MV_VarConfigStringContainerVecExprKey) &&
         route_variable(s, MV_VarConfigStringContainerVecExprValue);
}

Element* ConfigStringContainer::fetch(MV_Specification spec) {
  switch (spec) {
    case MV_VarConfigStringContainerVecStatementKey: return make_string_list(statementKeys);
    case MV_VarConfigStringContainerVecStatementValue: return make_string_list(statementValues);
    case MV_VarConfigStringContainerVecExprKey: return make_string_list(exprKeys);
    case MV_VarConfigStringContainerVecExprValue: return make_string_list(exprValues);
    default: return nullptr;
  }
}

int ConfigStringContainer::do_insert(MV_Specification spec, Element* e) {
  switch (spec) {
    case MV_VarConfigStringContainerVecStatementKey: return read_string_list(e, statementKeys);
    case MV_VarConfigStringContainerVecStatementValue: return read_string_list(e, statementValues);
    case MV_VarConfigStringContainerVecExprKey: return read_string_list(e, exprKeys);
    case MV_VarConfigStringContainerVecExprValue: return read_string_list(e, exprValues);
    default: return Context::do_insert(spec, e);
  }
}
