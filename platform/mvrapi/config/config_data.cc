// Lookups over the configuration read from the files.
#include "lib/config/config_data.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "lib/config/mv_items.h"
#include "lib/util/pages.h"
#include "lib/util/run_merge.h"

// machineByAddress takes an empty result to mean that the text is no usable address.
std::string canonicalConfigAddress(const char* text);  // config_reader.cc

namespace {
// The arena allocate() draws from on this thread, or null for the plain heap. Being per thread, it
// does not redirect the allocations of other threads.
thread_local ConfigArena* arena_in_use = nullptr;
}  // namespace

// Gives the blocks back whole and runs no destructors of what lies in them. Nothing taken from the
// arena may be touched afterwards, not even to release it.
ConfigArena::~ConfigArena() {
  for (const Block& b : blocks_) ::operator delete(b.base);
}

// Uses nest: each remembers the arena before it and puts that back, so they must end in reverse
// order on the thread that began them.
ConfigArena::Use::Use(ConfigArena* arena) : before_(arena_in_use) { arena_in_use = arena; }
ConfigArena::Use::~Use() { arena_in_use = before_; }

// Cuts pieces off the current block by moving next_ forward. When the rest is too short a new
// block is begun, and that rest stays unused until the arena goes.
void* ConfigArena::take(size_t n) {
  // The mask works only for a kAlign that is a power of two; with 16, a request of 20 bytes would
  // become 32.
  n = (n + kAlign - 1) & ~size_t(kAlign - 1);
  if (size_t(end_ - next_) < n) {
    // want_ sizes one block only and is then zeroed, so later blocks fall back to kBlock unless a
    // single request is larger. The size is rounded up to a multiple of 4096, so 5000 becomes
    // 8192.
    size_t size = std::max(std::max(want_, n), size_t(kBlock));
    size = (size + 4095) & ~size_t(4095);
    want_ = 0;
    // From the heap (whose blocks the leak checker reads), its pages made
    // present at once.
    char* base = static_cast<char*>(::operator new(size));
    makePresent(base, size);
    blocks_.push_back(Block{base, size});
    next_ = static_cast<char*>(base);
    end_ = next_ + size;
  }
  void* p = next_;
  next_ += n;
  return p;
}

void ConfigArena::makePresent(const void* p, size_t n) { makePagesPresent(p, n); }

// Puts a header before each piece that records its arena, or null for the heap, so release() need
// not know which arena was in use at the time.
void* ConfigArena::allocate(size_t n) {
  char* base;
  if (ConfigArena* a = arena_in_use) {
    base = static_cast<char*>(a->take(kHeader + n));
    *reinterpret_cast<ConfigArena**>(base) = a;
  } else {
    base = static_cast<char*>(::operator new(kHeader + n));
    *reinterpret_cast<ConfigArena**>(base) = nullptr;
  }
  return base + kHeader;
}

// Goes by the header and not by arena_in_use, so a piece may be released after its Use has ended.
// The header lies in the arena itself, so the arena must still exist.
void ConfigArena::release(void* p) {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - kHeader;
  // An arena's objects go back with the whole arena.
  if (*reinterpret_cast<ConfigArena**>(base) == nullptr) ::operator delete(base);
}

// The global getters read the cluster stanza with the first name; lookupIn falls back on the
// stanza with the second name in each kind.
const char* const ConfigData::kClusterName = "mv_cluster";
const char* const ConfigData::kDefaultName = "default";

// Looks in this stanza alone, without the group and default fallbacks of ConfigData::lookup.
const ConfigValue* ConfigStanza::own(const char* keyword) const {
  if (keyword == nullptr) return nullptr;
  // Every value's keyword is an entry of the keyword table: once the name
  // is resolved through the table's hashed index, the values are matched by
  // entry, not by comparing names.
  if (const ConfigKeyword* kw = findConfigKeyword(keyword)) {
    for (const auto& v : values_) {
      if (v->keyword() == kw) return v.get();
    }
    return nullptr;
  }
  // Reached only for a name the table does not resolve; the comparison ignores case.
  for (const auto& v : values_) {
    if (strcasecmp(v->keyword()->name, keyword) == 0) return v.get();
  }
  return nullptr;
}

// The binary search relies on the ascending order that setChangeMark keeps.
int ConfigStanza::isMarked(int item) const {
  return std::binary_search(changeMarks().begin(), changeMarks().end(), item);
}

// One empty list shared by all callers and never deleted, so the reference stays good even while
// static objects are destroyed at exit.
const std::vector<int>& ConfigStanza::noMarks() {
  static const std::vector<int>* const none = new std::vector<int>();
  return *none;
}

// Creates the list on first use, so this is for writers; readers go through changeMarks().
std::vector<int>& ConfigStanza::marks() {
  if (!marks_) marks_.reset(new std::vector<int>());
  return *marks_;
}

// Written out so that the copy gets its own word list and addWord() on one leaves the other alone.
// A new field must be added here too, or copies lose it.
ConfigValue::ConfigValue(const ConfigValue& o)
    : keyword_(o.keyword_),
      text_(o.text_),
      file_(o.file_),
      line_(o.line_),
      low_(o.low_),
      high_(o.high_),
      words_(o.words_ ? new std::vector<string>(*o.words_) : nullptr) {}

const std::vector<string>& ConfigValue::noWords() {
  static const std::vector<string>* const none = new std::vector<string>();
  return *none;
}

void ConfigValue::addWord(const string& w) {
  if (!words_) words_.reset(new std::vector<string>());
  words_->push_back(w);
}

namespace {

// The value of 'st' for the resolved keyword 'kw'.
const ConfigValue* ownValue(const ConfigStanza* st, const ConfigKeyword* kw) {
  // Compares entries by pointer, so kw must come from the keyword table; the first match wins.
  for (int i = 0; i < st->count(); ++i) {
    if (st->at(i).keyword() == kw) return &st->at(i);
  }
  return nullptr;
}

}  // namespace

const string& ConfigValue::noFile() {
  static const string* const none = new string();
  return *none;
}

ConfigData::ConfigData() = default;

const ConfigValue* ConfigData::lookupOwn(const ConfigStanza* st, const ConfigKeyword* kw) {
  return st != nullptr && kw != nullptr ? ownValue(st, kw) : nullptr;
}

// Returns -1 for a name or item that cannot carry a mark, and 0 otherwise, also when the mark
// already was as wanted. Only a machine's own name is accepted, not an alias.
int ConfigData::setChangeMark(const char* name, int item, int on) {
  if (name == nullptr || strcmp(name, kDefaultName) == 0 || item <= MV_MvMachineORIGIN || item >= MV_MvMachineMAX) return -1;
  // The table hands out const pointers, but the stanza belongs to this object and may be changed.
  ConfigStanza* st = const_cast<ConfigStanza*>(by_name_[CFG_MACHINE].find(name));
  if (st == nullptr) return -1;
  std::vector<int>& marks = st->marks();
  // With marks 3 and 8, item 5 finds the place of 8 and goes in before it, while item 8 is found
  // present and is not added twice.
  auto at = std::lower_bound(marks.begin(), marks.end(), item);
  int present = at != marks.end() && *at == item;
  if (on && !present) marks.insert(at, item);
  if (!on && present) marks.erase(at);
  return 0;
}

// The result depends on the machine's byte order, so it is fit only for tables in memory.
size_t ConfigData::NameTable::hash(std::string_view key) {
  // Eight bytes at a time, mixed by multiplication: names and addresses
  // are short, and the table only needs them spread.
  const char* p = key.data();
  size_t n = key.size();
  // The length goes into the seed because the short read below gives the same word for "a" and
  // "aa".
  uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
  while (n >= 8) {
    uint64_t w;
    memcpy(&w, p, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    // The last bytes in one read where the key has eight (overlapping
    // bytes already mixed), else in pieces of four and one: no copy
    // through memory that a wide read then waits for.
    uint64_t w;
    if (key.size() >= 8) {
      // For a key of 11 bytes, 3 are left after the first round, and this reads bytes 3 to 10 of
      // the key. Reaching back is possible only because the key has at least eight.
      memcpy(&w, p + n - 8, 8);
    } else if (n >= 4) {
      uint32_t a, b;
      memcpy(&a, p, 4);
      memcpy(&b, p + n - 4, 4);
      w = uint64_t(a) << 32 | b;
    } else {
      // Takes the first, middle and last byte, which covers every byte of a key of one to three.
      w = uint64_t(uint8_t(p[0])) << 16 | uint64_t(uint8_t(p[n / 2])) << 8 | uint8_t(p[n - 1]);
    }
    h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
  }
  // The slot is chosen by the low bits, so the high bits are folded down into them.
  h ^= h >> 29;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 32;
  return size_t(h);
}

// The key is read from the stanza each time: its name, or the text of its key_kw_ value. That text
// must not change while the stanza is in the table, or its stored hash no longer fits.
std::string_view ConfigData::NameTable::keyOf(const ConfigStanza* st) const {
  const string* key = &st->name_;
  if (key_kw_ != nullptr) {
    const ConfigValue* v = lookupOwn(st, key_kw_);
    if (v == nullptr) return std::string_view();
    key = &v->text();
  }
  return std::string_view(key->c_str(), size_t(key->length()));
}

// Picks a power of two, so that a mask can replace the modulo, with room for n entries below the
// load limit of insert(). For n = 8 the bound is 36: 8 slots give 24 and are too few, 16 give 48
// and are taken. The table never shrinks here.
void ConfigData::NameTable::reserve(size_t n) {
  size_t want = 8;
  while (want * 3 < n * 4 + 4) want *= 2;
  if (want <= slots_.size()) return;
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.reserve(want);
  // Done between reserve and assign, so the pages are present before the slots are first written.
  ConfigArena::makePresent(slots_.data(), want * sizeof(Slot));
  slots_.assign(want, Slot{nullptr, 0});
  size_t mask = want - 1;
  // The stored hashes place the old entries again without reading a key, and no comparison is
  // needed since their keys already differ.
  for (const Slot& s : old) {
    if (s.st == nullptr) continue;
    size_t i = s.hash & mask;
    while (slots_[i].st != nullptr) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

// Asking for as many entries as there are slots doubles the table: 16 slots become 32. An empty
// table starts with 16.
void ConfigData::NameTable::grow() { reserve(slots_.size() < 8 ? 8 : slots_.size()); }

// Probes slot by slot until the key or an empty slot turns up. insert() keeps a quarter of the
// slots free, so the loop ends; the test of used_ also covers a table without slots, where the
// mask would wrap.
const ConfigStanza* ConfigData::NameTable::find(std::string_view key, size_t h) const {
  if (used_ == 0) return nullptr;
  size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.st == nullptr) return nullptr;
    if (s.hash == h && keyOf(s.st) == key) return s.st;
  }
}

// Returns null when st was added, or the stanza that already holds the key, which then stays. The
// key itself is not stored, so it must equal what keyOf() gives for st.
const ConfigStanza* ConfigData::NameTable::insert(const string* key, const ConfigStanza* st, size_t h) {
  // With 8 slots the seventh entry triggers the growth, since 28 exceeds 24.
  if ((used_ + 1) * 4 > slots_.size() * 3) grow();
  std::string_view k(key->c_str(), size_t(key->length()));
  size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.st == nullptr) {
      s.st = st;
      s.hash = h;
      ++used_;
      return nullptr;
    }
    if (s.hash == h && keyOf(s.st) == k) return s.st;
  }
}

// The swap gives the memory back, which clear() on the vector would not. The key keyword is kept.
void ConfigData::NameTable::clear() {
  std::vector<Slot>().swap(slots_);
  used_ = 0;
}

// Rebuilds the name tables from the stanza lists. Of two stanzas with one name the first in the
// list is the one found.
void ConfigData::indexStanzas() {
  for (int k = 0; k < CFG_KIND_COUNT; ++k) {
    by_name_[k].clear();
    by_name_[k].reserve(kinds_[k].size());
    for (const auto& st : kinds_[k]) by_name_[k].insert(&st->name_, st.get());
  }
  sortStanzas();
}

// On a duplicate name it returns false and the caller keeps the stanza. sortStanzas() must follow
// the last call, as it sets the order and the default stanzas.
bool ConfigData::file(std::unique_ptr<ConfigStanza>& st) {
  if (by_name_[st->kind_].insert(&st->name_, st.get()) != nullptr) return false;
  kinds_[st->kind_].push_back(std::move(st));
  return true;
}

// Orders each kind by the bytes of the names. Only the owning pointers move, so the stanza
// addresses held in the name tables stay good.
void ConfigData::sortStanzas() {
  auto less = [](const std::unique_ptr<ConfigStanza>& a, const std::unique_ptr<ConfigStanza>& b) {
    return std::string_view(a->name_.c_str(), size_t(a->name_.length())) <
           std::string_view(b->name_.c_str(), size_t(b->name_.length()));
  };
  for (int k = 0; k < CFG_KIND_COUNT; ++k) {
    StanzaList& v = kinds_[k];
    mergeAscendingRuns(v, less);
    // Null for a kind without a default stanza, which lookupIn checks.
    default_of_[k] = by_name_[k].find(kDefaultName);
  }
}

const ConfigStanza* ConfigData::find(ConfigStanzaKind kind, const char* name) const {
  if (kind < 0 || kind >= CFG_KIND_COUNT || name == nullptr) return nullptr;
  return by_name_[kind].find(name);
}

// The pointers remain owned by this object, and the default stanza is among them.
std::vector<const ConfigStanza*> ConfigData::stanzas(ConfigStanzaKind kind) const {
  std::vector<const ConfigStanza*> out;
  if (kind < 0 || kind >= CFG_KIND_COUNT) return out;
  out.reserve(kinds_[kind].size());
  for (const auto& st : kinds_[kind]) out.push_back(st.get());
  return out;
}

// The cluster stanza must have been filed before this is called, since the result is dereferenced
// unchecked.
const ConfigStanza& ConfigData::cluster() const {
  return *find(CFG_CLUSTER, kClusterName);
}

const ConfigValue* ConfigData::lookup(ConfigStanzaKind kind, const char* name, const char* keyword,
                                      string* source) const {
  const ConfigKeyword* kw = findConfigKeyword(keyword);
  if (kw == nullptr || (kw->kinds & (1u << kind)) == 0) return nullptr;
  return lookupIn(find(kind, name), kw, source);
}

// Searches from the nearest to the farthest: the stanza itself, a machine's group, the default
// stanza of the kind, then the built-in default. A nodeC without a region in group grp1 gets the
// group's region, and source becomes grp1.
const ConfigValue* ConfigData::lookupIn(const ConfigStanza* st, const ConfigKeyword* kw, string* source) const {
  if (st == nullptr || kw == nullptr) return nullptr;
  const ConfigStanzaKind kind = st->kind();
  if ((kw->kinds & (1u << kind)) == 0) return nullptr;
  if (const ConfigValue* v = ownValue(st, kw)) {
    if (source) *source = st->name();
    return v;
  }
  // Such a keyword counts only where it is written and is never inherited.
  if (configKeywordIsOwn(kw)) return nullptr;
  const char* name = st->name().c_str();
  if (kind == CFG_MACHINE && (kw->kinds & CFGK_MACHINE_GROUP) != 0 && st->group_ != nullptr) {
    if (const ConfigValue* v = ownValue(st->group_, kw)) {
      if (source) *source = st->group_->name();
      return v;
    }
  }
  // The default stanza was already searched as st, so it is not asked again.
  if (strcmp(name, kDefaultName) != 0) {
    if (const ConfigStanza* def = default_of_[kind]) {
      if (const ConfigValue* v = ownValue(def, kw)) {
        if (source) *source = def->name();
        return v;
      }
    }
  }
  const int at = configKeywordIndex(kw);
  if (at < 0 || size_t(at) >= defaults_.size() || !defaults_[size_t(at)]) return nullptr;
  // An empty source tells the caller that no stanza gave the value.
  if (source) *source = string();
  return defaults_[size_t(at)].get();
}

// Takes ownership and replaces an earlier default of the same keyword; a value whose keyword has
// no index is dropped. Growing the list leaves null gaps, which lookupIn tests for.
void ConfigData::setDefault(std::unique_ptr<ConfigValue> v) {
  const int at = v ? configKeywordIndex(v->keyword()) : -1;
  if (at < 0) return;
  if (size_t(at) >= defaults_.size()) defaults_.resize(size_t(at) + 1);
  defaults_[size_t(at)] = std::move(v);
}

// An absent value and an empty one look alike here; lookup() tells them apart.
string ConfigData::getString(ConfigStanzaKind kind, const char* name, const char* keyword) const {
  const ConfigValue* v = lookup(kind, name, keyword);
  return v ? v->text() : string();
}

int64_t ConfigData::getInt(ConfigStanzaKind kind, const char* name, const char* keyword,
                           int64_t absent) const {
  const ConfigValue* v = lookup(kind, name, keyword);
  return v ? v->asInt() : absent;
}

int ConfigData::getBool(ConfigStanzaKind kind, const char* name, const char* keyword,
                        int absent) const {
  const ConfigValue* v = lookup(kind, name, keyword);
  return v ? v->asBool() : absent;
}

std::vector<string> ConfigData::getList(ConfigStanzaKind kind, const char* name,
                                        const char* keyword) const {
  const ConfigValue* v = lookup(kind, name, keyword);
  return v ? v->asList() : std::vector<string>();
}

const ConfigValue* ConfigData::global(const char* keyword) const {
  return lookup(CFG_CLUSTER, kClusterName, keyword);
}
string ConfigData::globalString(const char* keyword) const {
  return getString(CFG_CLUSTER, kClusterName, keyword);
}
int64_t ConfigData::globalInt(const char* keyword, int64_t absent) const {
  return getInt(CFG_CLUSTER, kClusterName, keyword, absent);
}
int ConfigData::globalBool(const char* keyword, int absent) const {
  return getBool(CFG_CLUSTER, kClusterName, keyword, absent);
}
std::vector<string> ConfigData::globalList(const char* keyword) const {
  return getList(CFG_CLUSTER, kClusterName, keyword);
}

std::vector<string> ConfigData::machineNames() const {
  std::vector<string> out;
  out.reserve(kinds_[CFG_MACHINE].size());
  for (const auto& st : kinds_[CFG_MACHINE]) {
    // The default stanza holds settings for machines but is no machine itself.
    if (strcmp(st->name_.c_str(), kDefaultName) != 0) out.push_back(st->name());
  }
  return out;
}

const ConfigStanza* ConfigData::machineGroupOf(const char* machine) const {
  if (machine == nullptr) return nullptr;
  // A machine with a stanza answers from it even when it has no group; the second table holds only
  // names without a stanza.
  if (const ConfigStanza* st = find(CFG_MACHINE, machine)) return st->group_;
  auto it = group_of_unlisted_.find(machine);
  return it == group_of_unlisted_.end() ? nullptr : it->second;
}

// The table is keyed by the text of the address values, so a match needs that text in the same
// canonical form.
const ConfigStanza* ConfigData::machineByAddress(const char* address) const {
  std::string canon = canonicalConfigAddress(address);
  if (canon.empty()) return nullptr;
  return by_address_.find(canon);
}

// Empties the caller's map. Entries are erased as machines claim them, so what is left after the
// loop are the names without a machine stanza.
void ConfigData::setGroups(NameIndex* group_of) {
  for (auto& st : kinds_[CFG_MACHINE]) {
    auto it = group_of->find(std::string(st->name_.c_str(), size_t(st->name_.length())));
    st->group_ = it == group_of->end() ? nullptr : it->second;
    if (it != group_of->end()) group_of->erase(it);
  }
  // A fresh table: the one erased from keeps the buckets of every machine.
  group_of_unlisted_ = NameIndex(group_of->begin(), group_of->end());
  NameIndex().swap(*group_of);
}

void ConfigData::setAddresses(NameIndex* address_of) {
  const ConfigKeyword* address_kw = findConfigKeyword("address");
  by_address_.clear();
  // Must come before the inserts, because keyOf() compares by this keyword.
  by_address_.keyedBy(address_kw);
  by_address_.reserve(address_of->size());
  for (auto& entry : *address_of) {
    // The map's own keys are not used: the key is the stanza's address text, and a stanza without
    // an address of its own is left out.
    if (const ConfigValue* a = lookupOwn(entry.second, address_kw)) by_address_.insert(&a->text(), entry.second);
  }
  NameIndex().swap(*address_of);
}

// A machine's own name goes before an alias. An alias leads to a name that is looked up again, so
// a1 gives the stanza of nodeA, or null if that name has none.
const ConfigStanza* ConfigData::machineByName(const char* name) const {
  if (name == nullptr || strcmp(name, kDefaultName) == 0) return nullptr;
  if (const ConfigStanza* st = find(CFG_MACHINE, name)) return st;
  auto it = alias_of_.find(name);
  return it == alias_of_.end() ? nullptr : find(CFG_MACHINE, it->second.c_str());
}
