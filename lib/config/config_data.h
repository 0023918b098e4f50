// The configuration as read from the configuration files, in a neutral,
// checked form: stanzas of each kind, each holding typed keyword values, and
// lookups that apply the inheritance rules and the built-in defaults. The
// cluster model and the daemons build their objects from it; the
// configurator builds its buffers from it. Built once by ConfigReader and
// then only read: safe to read from several threads without a lock.
#ifndef MORV_LIB_CONFIG_CONFIG_DATA_H
#define MORV_LIB_CONFIG_CONFIG_DATA_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/config/config_keyword.h"
#include "lib/util/mvstring.h"

// Memory for the stanzas and values of one configuration as the reader
// builds it: carved in order from a few large blocks, which go back all at
// once with the configuration, instead of one allocation an object. While
// an arena is in use on a thread (Use), the ConfigStanza and ConfigValue
// objects made there come from it; elsewhere they come from the heap.
// Every object is preceded by the arena it came from (null for the heap),
// so that deleting one of either kind needs no lookup.
class ConfigArena {
 public:
  ConfigArena() = default;
  ConfigArena(const ConfigArena&) = delete;
  ConfigArena& operator=(const ConfigArena&) = delete;
  ~ConfigArena();

  class Use {
   public:
    explicit Use(ConfigArena* arena);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    ConfigArena* before_;
  };

  // Room for 'bytes' of objects in the next block made.
  void reserve(size_t bytes) { want_ = bytes; }
  // An object's storage, from the arena in use or the heap, aligned for
  // objects of at most kAlign (the stanzas, values and their arrays hold
  // pointers and integers).
  enum { kAlign = 8 };
  static void* allocate(size_t n);
  static void release(void* p);
  // Makes the whole pages of [p, p + n) present at once, for memory about
  // to be written first: one call instead of a fault a page (where the
  // kernel cannot, the pages come as they are touched).
  static void makePresent(const void* p, size_t n);
  // What an object of 'n' bytes takes in an arena.
  static size_t footprint(size_t n) { return kHeader + ((n + kAlign - 1) & ~size_t(kAlign - 1)); }

 private:
  enum { kHeader = kAlign, kBlock = 64 * 1024 };
  void* take(size_t n);
  struct Block {
    char* base;
    size_t size;
  };
  std::vector<Block> blocks_;
  char* next_ = nullptr;
  char* end_ = nullptr;
  size_t want_ = 0;
};

// An allocator from the arena in use (ConfigArena::allocate), for the
// arrays a stanza holds: they go with the arena like the stanza itself.
template <typename T>
struct ConfigArenaAllocator {
  typedef T value_type;
  ConfigArenaAllocator() = default;
  template <typename U>
  ConfigArenaAllocator(const ConfigArenaAllocator<U>&) {}
  static_assert(alignof(T) <= ConfigArena::kAlign, "the arena's alignment is too small");
  T* allocate(size_t n) { return static_cast<T*>(ConfigArena::allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t) { ConfigArena::release(p); }
  template <typename U>
  bool operator==(const ConfigArenaAllocator<U>&) const { return true; }
  template <typename U>
  bool operator!=(const ConfigArenaAllocator<U>&) const { return false; }
};

// One keyword's value, already expanded and checked against its type, so the
// typed reads below cannot fail. A built-in default has an empty file().
class ConfigValue {
 public:
  static void* operator new(size_t n) { return ConfigArena::allocate(n); }
  static void operator delete(void* p) { ConfigArena::release(p); }
  // Not defaulted: "new ConfigValue()" then sets the members alone instead
  // of zeroing the whole object first (the same for a stanza).
  ConfigValue() {}
  ConfigValue(const ConfigValue& o);
  ConfigValue& operator=(const ConfigValue&) = delete;

  const ConfigKeyword* keyword() const { return keyword_; }
  // The value as written, after $(NAME) expansion, without outer blanks; an
  // address in its canonical numeric form.
  const string& text() const { return text_; }
  const string& file() const { return file_ ? *file_ : noFile(); }
  int line() const { return line_; }
  int isDefault() const { return file().length() == 0; }

  // The name of a file, shared by the values and stanzas read from it.
  typedef std::shared_ptr<const string> FileName;
  static FileName fileName(const string& name) {
    return name.length() > 0 ? std::make_shared<const string>(name) : FileName();
  }
  static const string& noFile();

  int64_t asInt() const { return low_; }      // CFG_INT
  int asBool() const { return low_ != 0; }    // CFG_BOOL
  int asFamily() const { return int(low_); }  // CFG_FAMILY: 2 or 10
  int64_t rangeLow() const { return low_; }   // CFG_RANGE
  int64_t rangeHigh() const { return high_; }
  const std::vector<string>& asList() const { return words_ ? *words_ : noWords(); }  // CFG_LIST

 private:
  friend class ConfigReader;
  friend class ConfigBufferCodec;
  const ConfigKeyword* keyword_ = nullptr;
  string text_;
  FileName file_;  // null for a built-in default
  int line_ = 0;
  static const std::vector<string>& noWords();
  void addWord(const string& w);

  int64_t low_ = 0;
  int64_t high_ = 0;
  // The words of a list; null for a value of another type or none (most
  // values are single addresses, names and numbers).
  std::unique_ptr<std::vector<string>> words_;
};

// One stanza: a kind, a name and the values it gives itself, in file order.
class ConfigStanza {
 public:
  static void* operator new(size_t n) { return ConfigArena::allocate(n); }
  static void operator delete(void* p) { ConfigArena::release(p); }
  ConfigStanza() {}
  ConfigStanzaKind kind() const { return kind_; }
  const string& name() const { return name_; }
  const string& file() const { return file_ ? *file_ : ConfigValue::noFile(); }
  int line() const { return line_; }

  // The value this stanza gives itself (no inheritance), or null.
  const ConfigValue* own(const char* keyword) const;
  int count() const { return int(values_.size()); }
  const ConfigValue& at(int i) const { return *values_[i]; }

  // The change marks of a machine stanza: item numbers of the machine model
  // (lib/config/mv_items.h) whose fields the loading configurator marked
  // changed, in ascending order. A program's machine object starts with
  // these bits set. Empty for every other kind.
  const std::vector<int>& changeMarks() const { return marks_ ? *marks_ : noMarks(); }
  int isMarked(int item) const;

 private:
  friend class ConfigReader;
  friend class ConfigBufferCodec;
  friend class ConfigData;
  static const std::vector<int>& noMarks();
  std::vector<int>& marks();                 // made when the first mark is set
  std::unique_ptr<std::vector<int>> marks_;  // null while there is none
  // A machine's machine group (the one whose machine_list names it), set
  // when the indexes are built; null for other kinds.
  const ConfigStanza* group_ = nullptr;
  ConfigStanzaKind kind_ = CFG_CLUSTER;
  int line_ = 0;
  string name_;
  ConfigValue::FileName file_;
  std::vector<std::unique_ptr<ConfigValue>, ConfigArenaAllocator<std::unique_ptr<ConfigValue>>> values_;
};

static_assert(alignof(ConfigValue) <= ConfigArena::kAlign && alignof(ConfigStanza) <= ConfigArena::kAlign,
              "the arena's alignment is too small");

class ConfigData {
 public:
  // Name of the cluster stanza that the global statements form.
  static const char* const kClusterName;  // "mv_cluster"
  // Name of the stanza of each kind that gives the kind's defaults.
  static const char* const kDefaultName;  // "default"

  ConfigData();
  ConfigData(const ConfigData&) = delete;
  ConfigData& operator=(const ConfigData&) = delete;

  // The stanza of that kind and name (exact comparison), or null.
  const ConfigStanza* find(ConfigStanzaKind kind, const char* name) const;
  // Every stanza of a kind in name order, "default" included.
  std::vector<const ConfigStanza*> stanzas(ConfigStanzaKind kind) const;
  // The cluster stanza of the global statements; always present.
  const ConfigStanza& cluster() const;

  // The value in force for a keyword of a stanza: the stanza's own; for a
  // machine, then its machine group's; then the kind's "default" stanza's;
  // then the built-in default. Null when none applies, when the keyword does
  // not belong to the kind, or when the stanza does not exist. When 'source'
  // is given it receives the name of the stanza that gave the value
  // ("default" for the default stanza, empty for the built-in default).
  const ConfigValue* lookup(ConfigStanzaKind kind, const char* name, const char* keyword,
                            string* source = nullptr) const;
  // The value 'st' gives itself for a resolved keyword (ConfigStanza::own
  // without the keyword's lookup), or null.
  static const ConfigValue* lookupOwn(const ConfigStanza* st, const ConfigKeyword* kw);
  // The same for a stanza already found ('st', of this configuration) and
  // a keyword already resolved: no lookup by name again.
  const ConfigValue* lookupIn(const ConfigStanza* st, const ConfigKeyword* kw, string* source = nullptr) const;
  // Typed forms of lookup(): the 'absent' value, "" or an empty list when
  // nothing applies.
  string getString(ConfigStanzaKind kind, const char* name, const char* keyword) const;
  int64_t getInt(ConfigStanzaKind kind, const char* name, const char* keyword,
                 int64_t absent = 0) const;
  int getBool(ConfigStanzaKind kind, const char* name, const char* keyword, int absent = 0) const;
  std::vector<string> getList(ConfigStanzaKind kind, const char* name, const char* keyword) const;

  // Cluster-wide keywords (lookup on the cluster stanza).
  const ConfigValue* global(const char* keyword) const;
  string globalString(const char* keyword) const;
  int64_t globalInt(const char* keyword, int64_t absent = 0) const;
  int globalBool(const char* keyword, int absent = 0) const;
  std::vector<string> globalList(const char* keyword) const;

  // Machines. Names of machine stanzas other than "default", in name order.
  std::vector<string> machineNames() const;
  // The machine group listing the machine in its machine_list, or null.
  const ConfigStanza* machineGroupOf(const char* machine) const;
  // The machine whose address equals 'address' (numeric IPv4 or IPv6 text,
  // compared as addresses), or null.
  const ConfigStanza* machineByAddress(const char* address) const;
  // The machine of that name or alias, or null.
  const ConfigStanza* machineByName(const char* name) const;

  // Sets ('on') or clears the change mark of 'item' on the machine stanza
  // 'name' (not the "default" machine). Only items with a change bit in the machine model (between
  // MV_MvMachineORIGIN and MV_MvMachineMAX, both exclusive) have a mark:
  // for another item, or a machine that does not exist, nothing changes
  // and the answer is -1; else 0. Not thread-safe: for the configurator,
  // before the configuration is shared.
  int setChangeMark(const char* name, int item, int on);

  // The files read, configuration file first.
  const std::vector<string>& files() const { return files_; }

 private:
  friend class ConfigReader;
  friend class ConfigBufferCodec;  // rebuilds a configuration from its buffers
  // The stanzas of a kind, ordered by name once sortStanzas() ran
  // (stanzas() and machineNames() list them so); found by name through
  // by_name_.
  typedef std::vector<std::unique_ptr<ConfigStanza>> StanzaList;
  // Files 'st' under its own name (by_name_, then its kind's list, not yet
  // in order); false, leaving 'st', when the name is there already.
  bool file(std::unique_ptr<ConfigStanza>& st);
  // Puts each kind's stanzas in name order (most files give them mostly
  // in order: ascending runs are merged) and notes the default stanzas.
  void sortStanzas();

  // Machine -> the machine group whose machine_list names it, and
  // canonical address -> machine, as the reader builds them (it reports a
  // name or an address given twice as it goes).
  typedef std::unordered_map<std::string, const ConfigStanza*> NameIndex;
  // Texts -> stanzas by open addressing over a cheap hash of the bytes. The
  // key of an entry is a text its stanza holds (its name, or its own value
  // of a keyword: its address), so the table keeps no copy of it; a stanza
  // never moves.
  class NameTable {
   public:
    // Keys are the stanzas' own values of 'kw' (null: their names); set
    // while the table is empty.
    void keyedBy(const ConfigKeyword* kw) { key_kw_ = kw; }
    // Room for 'n' entries without growing.
    void reserve(size_t n);
    const ConfigStanza* find(std::string_view key) const { return find(key, hash(key)); }
    // The same for a key whose hash() is known.
    const ConfigStanza* find(std::string_view key, size_t hash) const;
    // The hash of a key, for the forms that take it.
    static size_t hash(std::string_view key);
    // Starts fetching the slot where a key of that hash is looked for, for
    // a find or insert of it soon after (the table is larger than the
    // caches).
    void prefetch(size_t hash) const {
      if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
    }
    // Files 'st' under '*key' (its key, as keyedBy() says) unless the key
    // is there: then the stanza filed under it first is returned and
    // nothing changes; else null.
    const ConfigStanza* insert(const string* key, const ConfigStanza* st) {
      return insert(key, st, hash(std::string_view(key->c_str(), size_t(key->length()))));
    }
    // The same for a key whose hash() is known.
    const ConfigStanza* insert(const string* key, const ConfigStanza* st, size_t hash);
    size_t size() const { return used_; }
    void clear();

   private:
    // The key's hash is kept beside its stanza, so that a probe past
    // another key seldom reads that key's text.
    struct Slot {
      const ConfigStanza* st;
      size_t hash;
    };
    std::string_view keyOf(const ConfigStanza* st) const;
    void grow();
    std::vector<Slot> slots_;  // a power of two, at most 3/4 used
    size_t used_ = 0;
    const ConfigKeyword* key_kw_ = nullptr;
  };
  // Files the stanzas of every kind in by_name_ again and sorts them (the
  // buffers codec, once it has replaced them).
  void indexStanzas();
  // Keeps the indexes in their compact form: every machine stanza
  // ("default" too) gets its group, and only the names that have no
  // machine stanza stay in a table; the addresses fill by_address_.
  // Each empties its argument.
  void setGroups(NameIndex* group_of);
  void setAddresses(NameIndex* address_of);

  // First, so that it goes last: the reader's stanzas and values live in it.
  ConfigArena arena_;
  StanzaList kinds_[CFG_KIND_COUNT];
  // The same stanzas by name, for find().
  NameTable by_name_[CFG_KIND_COUNT];
  // Each kind's "default" stanza, once sorted.
  const ConfigStanza* default_of_[CFG_KIND_COUNT] = {};
  // Built-in defaults, expanded against the cluster stanza, at their
  // keyword's place in the table (null where a keyword has none): a
  // lookup that falls through to them takes no search.
  std::vector<std::unique_ptr<ConfigValue>> defaults_;
  // Keeps 'v' as its keyword's built-in default, replacing one there.
  void setDefault(std::unique_ptr<ConfigValue> v);
  // Names a machine group lists with no machine stanza -> that group (a
  // machine stanza knows its group itself).
  NameIndex group_of_unlisted_;
  // The machines with an address, by canonical address (the text of the
  // machine's own address value): one slot a machine and no node or copy
  // of its own, as the daemons keep it for the life of a configuration.
  NameTable by_address_;
  std::unordered_map<std::string, std::string> alias_of_;  // alias -> machine (not its own name)
  std::vector<string> files_;
};

#endif  // MORV_LIB_CONFIG_CONFIG_DATA_H
