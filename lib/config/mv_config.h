// The base of every configuration object of the cluster model (machines,
// groups, regions, adapters, the cluster): a routable context with a name
// (ConfigContext) and a configuration count that says which reading of the
// configuration it belongs to (MvConfig). The process's cluster object and
// the global configuration count are statics of MvConfig.
//
// Thread-safety: the configuration count is guarded by "config_count_lock";
// everything else belongs to the owner's lock (the machine's, the region's).
#ifndef MORV_LIB_CONFIG_MV_CONFIG_H
#define MORV_LIB_CONFIG_MV_CONFIG_H

#include <atomic>

#include "lib/config/mv_bit_vector.h"
#include "lib/config/mv_items.h"
#include "lib/sdo/context.h"
#include "lib/sdo/elements.h"
#include "lib/util/mvstring.h"
#include "lib/util/vector.h"

class MvCluster;
class MvMCluster;
class MvShmConfig;
struct _record_list;

class ConfigContext : public Context {
 public:
  ConfigContext() {}
  ~ConfigContext() override {}

  // Defaults: a configuration object keeps nothing it is not written for.
  int insert(MV_Specification, Element* e) override {
    if (e != nullptr) e->deallocate();
    return 0;
  }
  int do_insert(MV_Specification, Element*) override { return 1; }
  int encode(MvStream&) override { return 0; }
  Element* fetch(MV_Specification) override { return nullptr; }
  Element* fetch(const char* item) override { return Context::fetch(item); }
  Element* fetch_reference(NameRef*) override { return nullptr; }
  void do_init() override {}

  virtual int append(MV_Specification, Element* e) {
    if (e != nullptr) e->deallocate();
    return 0;
  }
  // Names the object.
  virtual void init(const string& n) { name = n; }
  virtual int verify() { return 0; }
  // Fills the object with its kind's built-in defaults.
  virtual void init_default() = 0;
  virtual int default_is_initialized() { return 0; }
  virtual string getMyName() { return name; }
  // A new string element holding the name; the caller deallocates it.
  virtual Element* key() { return Element::allocate_string(name); }
  virtual int matches(Element*) { return 0; }
  // Non-zero when item 'spec' is routed.
  virtual int enableRoute(int /*spec*/) { return 1; }

  const string& getName() const { return name; }

  string name;
};

class MvConfig : public ConfigContext {
 public:
  MvConfig();
  ~MvConfig() override;

  // Stores the element with do_insert(), then frees it.
  int insert(MV_Specification item, Element* e) override {
    int rc = do_insert(item, e);
    if (e != nullptr) e->deallocate();
    return rc;
  }
  int encode(MvStream&) override { return 0; }
  Element* fetch(MV_Specification) override { return nullptr; }
  Element* fetch(const char* item) override { return Context::fetch(item); }

  virtual int read() { return 0; }
  virtual void deleteShm() {}
  virtual void updateShm() {}
  virtual void displayConfStanza() {}
  virtual void clearSubstanzas() {}
  // Whether the object belongs to the current reading of the configuration.
  virtual int isCurrent();
  // Whether anyone besides the owner holds the object.
  virtual int inUse() { return display_ref() > 1; }
  virtual void refresh() {}
  virtual int reInit() { return 1; }
  virtual int merge(MvConfig*) { return 1; }
  virtual int isUptoDate() { return 0; }
  virtual void processMuster(MvCluster*, _record_list*) {}
  virtual void processMuster(MvShmConfig*, MvCluster*) {}
  // Made on the first call (no configuration object but a few has any);
  // the caller holds the object's lock, as for its other fields.
  virtual Vector<MvMCluster*>* getMClusterVector();
  // Starts the node's configurator for a load and waits for it
  // (runNodeConfigurator, lib/config/node_config.h): 0 when it loaded the
  // segment, -1 (logged) when not. The configurator's own loader does
  // nothing and answers 0.
  virtual int runConfigurator();
  virtual Vector<Context*>* select_substanza_list(int /*kind*/) { return nullptr; }
  // The configuration's statistics object with a reference for the caller,
  // or null (none is kept by the base).
  virtual Context* configStats() { return nullptr; }

  int get_config_count();
  void set_config_count(int count);

  // Appends the strings of 'list' (a string list element) to 'out'; 0
  // when 'list' is not a string list.
  static int insert_stringlist(Element* list, Vector<string>& out);
  // Records the members of 'list' as known names of 'kind' (features, for
  // example); the names are queried with is_known_string.
  static int add_stringlist(Element* list, int kind);
  static int is_known_string(int kind, const string& value);
  // Whether 'sub_type' is a kind that combines several stanza kinds. The
  // cluster model has none.
  static int isHybrid(int sub_type);

  // The database of a configuration kept there. Their bodies live in the
  // database library (libmvrdbapi): only a program that links it may call
  // them. initDBConnectionPool opens the process's connection pool for
  // data source 'dsn' with 'min' connections at once and up to 'max', as
  // the data source's own account; non-zero on success. getDBClusterID is
  // the id of this_cluster (by its name; the only cluster when there is no
  // cluster object) in the cluster table, or -1.
  static int initDBConnectionPool(const char* dsn, int min, int max);
  static int getDBClusterID();
  // The hosts registered in the configuration database (TMV_RegisteredHost)
  // in name order, appended to 'out'; their number, or -1 when the
  // database cannot be read.
  static int getRegisteredHostList(Vector<string>& out);
  // The name of this_cluster; empty when there is none.
  static string thisClusterName();

  // The process's cluster object (null before the configuration is read)
  // and the count of configuration readings, bumped by each reading.
  static MvCluster* this_cluster;
  static std::atomic<int> global_config_count;  // read by every thread, raised by a reading

 protected:
  // One word, read and set on its own: no lock of its own (thousands of
  // machines are configuration objects).
  std::atomic<int> config_count;
  Vector<MvMCluster*>* mcluster_vector = nullptr;  // owned, its entries not
};

// Configuration statements kept as texts: statement keys and values, and
// expression keys and values, routed as one element.
class ConfigStringContainer : public Context {
 public:
  ConfigStringContainer() {}
  ~ConfigStringContainer() override {}
  MV_Type sub_type() const override { return MV_ConfigStringContainerType; }
  const char* type_name() const override { return "ConfigStringContainer"; }
  int encode(MvStream& s) override;
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;
  static Context* createNew() { return new ConfigStringContainer(); }

  Vector<string> statementKeys;
  Vector<string> statementValues;
  Vector<string> exprKeys;
  Vector<string> exprValues;
};

// Small helpers of the encoders: a string list element from a vector, and
// the reverse. The element is new; the caller deallocates it.
Element* make_string_list(const Vector<string>& v);
int read_string_list(Element* e, Vector<string>& out);
// The value of a string or an int element into 'out'; 0, with 'out' left
// alone, for a missing element or one of another kind.
int read_string(Element* e, string& out);
int read_int(Element* e, int& out);

#endif  // MORV_LIB_CONFIG_MV_CONFIG_H
