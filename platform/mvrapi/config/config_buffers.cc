// Configuration buffers: the stanza objects of a ConfigData written as
// (name, object) element pairs ended by an integer element, and read back.
// The byte form is in doc/config-segment.md.
#include "lib/config/config_buffers.h"

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "lib/config/mv_items.h"
#include "lib/sdo/context.h"
#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"

namespace {

// The element kind of each stanza kind.
int wireKindOf(ConfigStanzaKind kind) {
  // Kinds without an element kind give -1.
  switch (kind) {
    case CFG_CLUSTER: return MV_ClusterType;
    case CFG_MACHINE: return MV_MachineType;
    case CFG_MACHINE_GROUP: return MV_MachineGroupType;
    case CFG_REGION: return MV_RegionType;
    case CFG_ADAPTER: return MV_AdapterType;
    case CFG_CLASS: return MV_ClassType;
    case CFG_USER: return MV_UserType;
    case CFG_GROUP: return MV_GroupType;
    default: return -1;
  }
}

int stanzaKindOf(int wire, ConfigStanzaKind* kind) {
  for (int k = 0; k < CFG_KIND_COUNT; ++k) {
    // Searches wireKindOf() backwards, so the two directions share one table and cannot drift
    // apart. *kind is written on a match alone; after -1 it must not be read.
    if (wireKindOf(ConfigStanzaKind(k)) == wire) {
      *kind = ConfigStanzaKind(k);
      return 0;
    }
  }
  return -1;
}

// The stanza kind each buffer holds at its top level.
const ConfigStanzaKind kBufferKinds[SHM_CONFIG_BUFFER_COUNT] = {
    CFG_CLASS, CFG_USER, CFG_GROUP, CFG_KIND_COUNT /* multicluster: none */, CFG_MACHINE_GROUP,
    CFG_CLUSTER};
// Names for the messages, indexed like kBufferKinds by the buffer's position. Both arrays and the
// one in configBufferKind() have to keep the same order.
const char* const kBufferNames[SHM_CONFIG_BUFFER_COUNT] = {"MvClass", "MvUser", "MvGroup",
                                                           "MvMCluster", "MvMachineGroup",
                                                           "MvCluster"};

}  // namespace

// Gives the element kind a buffer is named after, or -1 for an index outside the range. The
// multicluster buffer has a kind here, although kBufferKinds lists no stanza kind for it.
int configBufferKind(int index) {
  static const int kinds[SHM_CONFIG_BUFFER_COUNT] = {MV_ClassType,     MV_UserType,
                                                     MV_GroupType,     MV_MClusterType,
                                                     MV_MachineGroupType, MV_ClusterType};
  return index >= 0 && index < SHM_CONFIG_BUFFER_COUNT ? kinds[index] : -1;
}

// The vector keeps its length and its entries become empty, so a second call frees null pointers,
// which does nothing.
void freeConfigBuffers(std::vector<datum>* buffers) {
  for (datum& d : *buffers) {
    free(d.dptr);
    d.dptr = nullptr;
    d.dsize = 0;
  }
}

// A stanza read from a buffer, with the stanzas that travelled inside it.
struct DecodedStanza {
  // Set by whoever starts the decoding, before the body is read, because the body itself does not
  // repeat it.
  ConfigStanzaKind kind = CFG_CLUSTER;
  std::unique_ptr<ConfigStanza> got;  // null for an entry without a stanza
  // Nested stanzas use this same type, so the whole tree under an entry is held here until
  // install() moves it into the configuration.
  std::vector<DecodedStanza> children;
  std::vector<std::unique_ptr<ConfigValue>> defaults;
  std::vector<string> files;
};

// One stanza as a routed object: its own values, the stanzas that travel
// inside it (a machine group's machines, a machine's adapters, the cluster's
// regions) and, for the cluster of the global statements, the built-in
// defaults and the files read. Encoding reads the source stanza; decoding
// builds a new one. Lives on the stack or in its parent; never counted.
class ConfigBufferCodec : public Context {
 public:
  explicit ConfigBufferCodec(ConfigStanzaKind kind) : kind_(kind) {}
  ~ConfigBufferCodec() override {}

  // Gives each codec the element kind of its stanza, so one class can stand for every kind that
  // travels.
  MV_Type sub_type() const override { return MV_Type(wireKindOf(kind_)); }
  const char* type_name() const override { return configKindName(kind_); }
  int route(MvStream& s) override { return s.isEncoding() ? encodeBody(s) : decodeBody(s); }

  // Encoding side.
  const ConfigStanza* source = nullptr;
  std::vector<std::unique_ptr<ConfigBufferCodec>> children;
  std::vector<const ConfigValue*> source_defaults;
  std::vector<string> files;

  // Decoding side: what was read.
  DecodedStanza decoded;

  // Puts a decoded tree into 'data'; 0, or -1 with 'why' on a stanza given
  // twice.
  static int install(DecodedStanza& d, ConfigData* data, string* why);
  static void rebuildIndexes(ConfigData* data);
  // Lays each kind's stanzas out again in the order of their files, as the
  // file reader makes them: a configuration read back from buffers is then
  // as quick to look up as one read from the files (the buffers hold
  // machines group by group, which scatters neighbours in memory).
  static void compact(ConfigData* data);
  // The configuration's built-in defaults.
  static std::vector<const ConfigValue*> defaultsOf(const ConfigData& config) {
    // Slots without a default are skipped. The pointers still belong to the configuration, which
    // must outlive the codecs they are given to.
    std::vector<const ConfigValue*> out;
    for (const auto& d : config.defaults_)
      if (d) out.push_back(d.get());
    return out;
  }

 private:
  static int encodeValue(MvStream& s, const ConfigValue& v, const string& stanza_file);
  static int decodeValue(MvStream& s, const ConfigValue::FileName& stanza_file, std::unique_ptr<ConfigValue>* out);
  int encodeBody(MvStream& s);
  // Starts the recursion at depth 0 with the codec's own kind; the result stays in decoded until
  // install() takes it.
  int decodeBody(MvStream& s) {
    decoded.kind = kind_;
    return decodeInto(s, &decoded, 0);
  }
  // Reads a body into 'd' (its kind set). The stanzas inside are read the
  // same way, without an element object each: a buffer of 50,000 machines
  // makes 50,000 stanzas and nothing more.
  static int decodeInto(MvStream& s, DecodedStanza* d, int depth);

  ConfigStanzaKind kind_;
};

int ConfigBufferCodec::encodeValue(MvStream& s, const ConfigValue& v, const string& stanza_file) {
  string keyword(v.keyword_->name);
  // A value from the stanza's own file sends an empty name to save room. For a stanza of "a.cfg",
  // a value of "a.cfg" sends "" and one of "b.cfg" sends "b.cfg".
  string file = v.file() == stanza_file ? string() : v.file();
  // Tells apart the two reasons for an empty file name: a value that has no file at all, and one
  // that shares the stanza's.
  int is_default = v.file().length() == 0;
  int line = v.line_;
  // Copied into locals because route() works on variables it may also fill, and v is const.
  int64_t low = v.low_, high = v.high_;
  int n = int(v.asList().size());
  string text = v.text_;
  int ok = s.route(keyword) && s.route(text) && s.route(is_default) && s.route(file) &&
           s.route(line) && s.route(low) && s.route(high) && s.route(n);
  // The count has gone out already, so the reader expects exactly n words; the loop ends early on
  // failure alone.
  for (int i = 0; ok && i < n; ++i) {
    string w = v.asList()[i];
    ok = s.route(w);
  }
  return ok;
}

int ConfigBufferCodec::decodeValue(MvStream& s, const ConfigValue::FileName& stanza_file,
                                   std::unique_ptr<ConfigValue>* out) {
  // Fields must be read in the order encodeValue() writes them: keyword, text, default mark, file,
  // line, low, high, word count, then the words.
  string keyword, file;
  std::unique_ptr<ConfigValue> v(new ConfigValue());
  int is_default = 0, n = 0;
  if (!(s.route(keyword) && s.route(v->text_) && s.route(is_default) && s.route(file) &&
        s.route(v->line_) && s.route(v->low_) && s.route(v->high_) && s.route(n)))
    return 0;
  v->keyword_ = findConfigKeyword(keyword.c_str());
  // An unknown keyword is refused here because decodeInto() reads keyword_->kinds without testing
  // it. The count is checked before the loop, so a damaged one cannot drive it.
  if (v->keyword_ == nullptr || n < 0 || unsigned(n) > MV_MAX_ARRAY_COUNT) {
    dprintfx(D_ALWAYS, "%s: a configuration value of keyword \"%s\" cannot be read.\n",
             __PRETTY_FUNCTION__, keyword.c_str());
    return 0;
  }
  // Undoes the shortening of encodeValue(): a default gets no file, a name that was sent is used,
  // and an empty one stands for the stanza's file.
  v->file_ = is_default ? ConfigValue::FileName() : file.length() > 0 ? ConfigValue::fileName(file) : stanza_file;
  for (int i = 0; i < n; ++i) {
    string w;
    // On failure the half-read value is dropped and *out stays untouched.
    if (!s.route(w)) return 0;
    v->addWord(w);
  }
  *out = std::move(v);
  return 1;
}

// Writes four parts in a fixed order: the stanza if there is one, the stanzas inside it, the
// defaults and the files. Each list is preceded by its count, written even when it is 0, since
// decodeInto() reads all the counts.
int ConfigBufferCodec::encodeBody(MvStream& s) {
  // 0 for an entry that merely carries others, as the default machine group does when no such
  // stanza is configured.
  int present = source != nullptr;
  if (!s.route(present)) return 0;
  if (present) {
    string name = source->name_, file = source->file();
    int line = source->line_;
    int n = int(source->values_.size());
    if (!(s.route(name) && s.route(file) && s.route(line) && s.route(n))) return 0;
    for (const auto& v : source->values_)
      if (!encodeValue(s, *v, source->file())) return 0;
    // n is used again for each count in turn; it must be set before each route.
    n = int(source->changeMarks().size());
    if (!s.route(n)) return 0;
    for (int item : source->changeMarks())
      if (!s.route(item)) return 0;
  }
  int n = int(children.size());
  if (!s.route(n)) return 0;
  for (const auto& c : children) {
    // Routing an object through an Element pointer puts its kind ahead of its body. decodeInto()
    // reads that kind as wire.
    Element* e = c.get();
    if (!s.route(e)) return 0;
  }
  n = int(source_defaults.size());
  if (!s.route(n)) return 0;
  // Defaults have no stanza, so they are encoded against an empty file name, and decodeInto()
  // passes an empty one as well.
  string none;
  for (const ConfigValue* v : source_defaults)
    if (!encodeValue(s, *v, none)) return 0;
  n = int(files.size());
  if (!s.route(n)) return 0;
  for (string& f : files)
    if (!s.route(f)) return 0;
  return 1;
}

int ConfigBufferCodec::decodeInto(MvStream& s, DecodedStanza* d, int depth) {
  ConfigStanzaKind kind = d->kind;
  int present = 0, n = 0;
  if (!s.route(present)) return 0;
  if (present) {
    d->got.reset(new ConfigStanza());
    ConfigStanza* st = d->got.get();
    // The kind comes from the caller, who read it from the stream before the body.
    st->kind_ = kind;
    string file;
    if (!(s.route(st->name_) && s.route(file) && s.route(st->line_) && s.route(n))) return 0;
    st->file_ = ConfigValue::fileName(file);
    // Tested before the loop, so that a damaged count ends the decoding and not a long run of
    // reads.
    if (n < 0 || unsigned(n) > MV_MAX_ARRAY_COUNT) return 0;
    for (int i = 0; i < n; ++i) {
      std::unique_ptr<ConfigValue> v;
      if (!decodeValue(s, st->file_, &v)) return 0;
      // kinds is a bit mask with one bit for each stanza kind: a kind of value 2 is looked up with
      // the mask 4. A keyword that is valid elsewhere is still refused in the wrong stanza.
      if ((v->keyword_->kinds & (1u << kind)) == 0) {
        dprintfx(D_ALWAYS, "%s: keyword \"%s\" does not belong in a %s stanza.\n", __PRETTY_FUNCTION__,
                 v->keyword_->name, configKindName(kind));
        return 0;
      }
      st->values_.push_back(std::move(v));
    }
    // The change marks: only a machine has them, ascending, each an item
    // with a change bit.
    if (!s.route(n) || n < 0 || unsigned(n) > MV_MAX_ARRAY_COUNT || (n > 0 && kind != CFG_MACHINE)) return 0;
    for (int i = 0; i < n; ++i) {
      int item = 0;
      // Both ends of the range are excluded. An item equal to the one before is refused like a
      // smaller one, so the list has no duplicates. Testing i > 0 keeps back() from being called
      // on an empty list.
      if (!s.route(item) || item <= MV_MvMachineORIGIN || item >= MV_MvMachineMAX ||
          (i > 0 && item <= st->changeMarks().back())) {
        dprintfx(D_ALWAYS, "%s: a change mark of %s stanza \"%s\" is not a machine item.\n", __PRETTY_FUNCTION__,
                 configKindName(kind), st->name_.c_str());
        return 0;
      }
      st->marks().push_back(item);
    }
  }
  // Read whether or not a stanza was present, because an entry without one can still carry
  // machines and adapters.
  if (!s.route(n) || n < 0 || unsigned(n) > MV_MAX_ARRAY_COUNT) return 0;
  for (int i = 0; i < n; ++i) {
    int wire = 0;
    ConfigStanzaKind child;
    if (!s.route(wire)) return 0;
    // Depth 0 is the buffer's entry, 1 a machine in a group, 2 an adapter in that machine; nothing
    // may nest deeper, which also bounds the recursion. The lookup comes before the comparisons
    // because child has no value until it succeeds.
    if (depth >= 2 || stanzaKindOf(wire, &child) != 0 ||
        (child != CFG_MACHINE && child != CFG_ADAPTER && child != CFG_REGION)) {
      dprintfx(D_ALWAYS, "%s: an object of kind %d cannot travel inside a %s stanza.\n", __PRETTY_FUNCTION__, wire,
               configKindName(kind));
      return 0;
    }
    d->children.emplace_back();
    // The kind must be set before the body is read. The recursive call adds to the child's own
    // vectors and not to d->children, so the pointer to the new last entry stays good.
    d->children.back().kind = child;
    if (!decodeInto(s, &d->children.back(), depth + 1)) return 0;
  }
  if (!s.route(n) || n < 0 || unsigned(n) > MV_MAX_ARRAY_COUNT) return 0;
  // Empty, so a default that names no file ends up without one.
  const ConfigValue::FileName none;
  for (int i = 0; i < n; ++i) {
    std::unique_ptr<ConfigValue> v;
    if (!decodeValue(s, none, &v)) return 0;
    d->defaults.push_back(std::move(v));
  }
  if (!s.route(n) || n < 0 || unsigned(n) > MV_MAX_ARRAY_COUNT) return 0;
  for (int i = 0; i < n; ++i) {
    string f;
    if (!s.route(f)) return 0;
    d->files.push_back(f);
  }
  return 1;
}

// Puts the stanza in first, then its defaults and files, then the stanzas inside it. A failure can
// leave data partly filled; readConfigBuffers() then throws it away whole.
int ConfigBufferCodec::install(DecodedStanza& d, ConfigData* data, string* why) {
  if (d.got) {
    d.got->kind_ = d.kind;
    // An empty name is refused before file() is called. After a refusal by file() the message
    // still reads the name from d.got, so the stanza must remain there in that case.
    if (d.got->name_.length() == 0 || !data->file(d.got)) {
      *why = string(configKindName(d.kind)) + " stanza \"" + d.got->name_ + "\" is given twice";
      return -1;
    }
  }
  // Moved out of the decoded tree, which therefore can be installed once.
  for (auto& v : d.defaults) data->setDefault(std::move(v));
  for (const string& f : d.files) data->files_.push_back(f);
  for (DecodedStanza& c : d.children)
    if (install(c, data, why) != 0) return -1;
  return 0;
}

void ConfigBufferCodec::compact(ConfigData* data) {
  for (int k = 0; k < CFG_KIND_COUNT; ++k) {
    ConfigData::StanzaList& map = data->kinds_[k];
    // Plain pointers are sorted while map goes on owning the stanzas.
    std::vector<ConfigStanza*> order;
    order.reserve(map.size());
    for (auto& e : map) order.push_back(e.get());
    // Orders by file name, then by line. Stanzas with equal file and line keep the order they had.
    std::stable_sort(order.begin(), order.end(), [](const ConfigStanza* a, const ConfigStanza* b) {
      int c = strcmpx(a->file().c_str(), b->file().c_str());
      return c != 0 ? c < 0 : a->line_ < b->line_;
    });
    ConfigData::StanzaList fresh;
    for (ConfigStanza* old : order) {
      // Every stanza is allocated anew in the sorted order; sorting the pointers alone would leave
      // the objects scattered in memory. A member added to ConfigStanza has to be copied here too,
      // or it is lost.
      std::unique_ptr<ConfigStanza> st(new ConfigStanza());
      st->kind_ = old->kind_;
      st->name_ = old->name_;
      st->file_ = old->file_;
      st->line_ = old->line_;
      st->values_.reserve(old->values_.size());
      for (auto& v : old->values_) st->values_.emplace_back(new ConfigValue(*v));
      // marks_ may be null for a stanza without change marks and then stays null.
      if (old->marks_) st->marks_.reset(new std::vector<int>(*old->marks_));
      fresh.push_back(std::move(st));
    }
    // fresh now holds the old stanzas and frees them at the end of this round. Pointers to them
    // kept elsewhere become invalid, which is why the indexes are rebuilt after this.
    map.swap(fresh);
  }
}

void ConfigBufferCodec::rebuildIndexes(ConfigData* data) {
  // Comes first, since the lookups further down go through find().
  data->indexStanzas();
  ConfigData::NameIndex group_of, address_of;
  data->alias_of_.clear();
  for (const ConfigStanza* group : data->stanzas(CFG_MACHINE_GROUP)) {
    const ConfigValue* members = group->own("machine_list");
    if (members == nullptr) continue;
    // emplace does not overwrite, so a machine named in two groups keeps the entry of the group
    // that stanzas() lists first.
    for (const string& m : members->asList()) group_of.emplace(m.c_str(), group);
  }
  data->setGroups(&group_of);
  std::vector<string> machines = data->machineNames();
  for (const string& m : machines) {
    const ConfigStanza* st = data->find(CFG_MACHINE, m.c_str());
    if (const ConfigValue* a = st->own("address")) address_of.emplace(a->text().c_str(), st);
    // An alias leads to the machine's name, while an address leads to its stanza.
    if (const ConfigValue* al = st->own("alias"))
      for (const string& name : al->asList()) data->alias_of_.emplace(name.c_str(), m.c_str());
  }
  data->setAddresses(&address_of);
}

namespace {

// Writes one buffer: the pairs of 'objects' and the end element.
int writeBuffer(unsigned command, int index, std::vector<std::unique_ptr<ConfigBufferCodec>>& objects,
                datum* out, string* why) {
  // Filled through the stream; it is handed to *out after a complete flush and otherwise freed
  // here.
  datum d;
  MvStream s(d, XDR_ENCODE);
  s.setRouteFlag(configBufferWord(command));
  const char* me = dprintf_command();
  for (auto& obj : objects) {
    // An entry without a stanza goes under the default name. readBuffer() applies the same rule
    // when it compares the key with the stanza.
    string name = obj->source != nullptr ? obj->source->name() : string(ConfigData::kDefaultName);
    StringElement key(name);
    Element* k = &key;
    if (!s.route(k)) {
      *why = string(me) + ": Error routing " + kBufferNames[index] + " key, " + name + ", into buffer.";
      return -1;
    }
    Element* e = obj.get();
    if (!s.route(e)) {
      *why = string(me) + ": Error routing " + kBufferNames[index] + " object, " + name + ", into buffer.";
      return -1;
    }
  }
  // The reader stops at the first element that is not a string; the value -1 is not looked at.
  IntegerElement end(-1);
  Element* e = &end;
  s.route(e);  // a failure shows as a truncated buffer to the reader
  if (!xdrbuf_flush(s)) {
    *why = string(me) + ": Error completing the " + kBufferNames[index] + " buffer.";
    free(d.dptr);
    return -1;
  }
  *out = d;
  return 0;
}

// The codec keeps the plain pointer, so the configuration has to live until the buffer is written.
std::unique_ptr<ConfigBufferCodec> codecFor(const ConfigStanza* st) {
  std::unique_ptr<ConfigBufferCodec> c(new ConfigBufferCodec(st->kind()));
  c->source = st;
  return c;
}

// The stanzas of a kind in name order, "default" first.
std::vector<std::unique_ptr<ConfigBufferCodec>> plainObjects(const ConfigData& config,
                                                             ConfigStanzaKind kind) {
  std::vector<std::unique_ptr<ConfigBufferCodec>> out;
  // Written ahead of the loop, which then leaves it out so that it does not travel twice.
  if (const ConfigStanza* d = config.find(kind, ConfigData::kDefaultName)) out.push_back(codecFor(d));
  for (const ConfigStanza* st : config.stanzas(kind))
    if (!(st->name() == ConfigData::kDefaultName)) out.push_back(codecFor(st));
  return out;
}

// A machine with the adapter stanzas it names that no machine before it took.
std::unique_ptr<ConfigBufferCodec> machineObject(const ConfigData& config, const ConfigStanza* m,
                                                 std::set<std::string>* adapters_taken) {
  std::unique_ptr<ConfigBufferCodec> c = codecFor(m);
  if (const ConfigValue* ad = m->own("adapter_stanzas")) {
    for (const string& a : ad->asList()) {
      const ConfigStanza* st = config.find(CFG_ADAPTER, a.c_str());
      // insert() reports true for the first machine that names the adapter. If m1 and m2 both name
      // a0, it travels inside m1 alone. A name without a stanza is passed over and not marked as
      // taken.
      if (st != nullptr && adapters_taken->insert(a.c_str()).second) c->children.push_back(codecFor(st));
    }
  }
  return c;
}

std::vector<std::unique_ptr<ConfigBufferCodec>> machineGroupObjects(const ConfigData& config) {
  std::vector<std::unique_ptr<ConfigBufferCodec>> out;
  // Record what has been placed already. Each stanza may travel once, because install() refuses a
  // second one of the same kind and name.
  std::set<std::string> machines_taken, adapters_taken;
  // The default entry: the default stanzas, and the machines and adapters
  // of no group.
  std::unique_ptr<ConfigBufferCodec> def(new ConfigBufferCodec(CFG_MACHINE_GROUP));
  def->source = config.find(CFG_MACHINE_GROUP, ConfigData::kDefaultName);
  if (const ConfigStanza* m = config.find(CFG_MACHINE, ConfigData::kDefaultName))
    def->children.push_back(machineObject(config, m, &adapters_taken));
  // Kept apart because the default entry must be written first, yet what belongs to it is known
  // only after every group has taken its machines.
  std::vector<std::unique_ptr<ConfigBufferCodec>> groups;
  for (const ConfigStanza* g : config.stanzas(CFG_MACHINE_GROUP)) {
    if (g->name() == ConfigData::kDefaultName) continue;
    std::unique_ptr<ConfigBufferCodec> c = codecFor(g);
    if (const ConfigValue* members = g->own("machine_list")) {
      for (const string& name : members->asList()) {
        const ConfigStanza* m = config.find(CFG_MACHINE, name.c_str());
        const ConfigStanza* owner = config.machineGroupOf(name.c_str());
        // A machine listed by two groups goes with the one machineGroupOf() names. insert() stands
        // last, so a machine is marked as taken only when it is placed here, and a name repeated
        // in one list is placed once.
        if (m == nullptr || owner != g || !machines_taken.insert(name.c_str()).second) continue;
        c->children.push_back(machineObject(config, m, &adapters_taken));
      }
    }
    groups.push_back(std::move(c));
  }
  for (const ConfigStanza* m : config.stanzas(CFG_MACHINE)) {
    // The default machine is already in the default entry and was not added to the set, so it is
    // skipped by name.
    if (m->name() == ConfigData::kDefaultName || machines_taken.count(m->name().c_str())) continue;
    machines_taken.insert(m->name().c_str());
    def->children.push_back(machineObject(config, m, &adapters_taken));
  }
  // Runs after all the machines are placed; what is still free here is an adapter that no written
  // machine names.
  for (const ConfigStanza* a : config.stanzas(CFG_ADAPTER))
    if (adapters_taken.insert(a->name().c_str()).second) def->children.push_back(codecFor(a));
  out.push_back(std::move(def));
  for (auto& g : groups) out.push_back(std::move(g));
  return out;
}

std::vector<std::unique_ptr<ConfigBufferCodec>> clusterObjects(const ConfigData& config,
                                                               const std::vector<const ConfigValue*>& defaults) {
  std::vector<std::unique_ptr<ConfigBufferCodec>> out = plainObjects(config, CFG_CLUSTER);
  for (auto& c : out) {
    // Regions, defaults and files travel with this one cluster stanza and no other. Without it
    // they would not be sent, and readConfigBuffers() refuses buffers that lack it.
    if (!(c->source->name() == ConfigData::kClusterName)) continue;
    for (const ConfigStanza* r : config.stanzas(CFG_REGION)) c->children.push_back(codecFor(r));
    c->source_defaults = defaults;
    c->files = config.files();
  }
  return out;
}

}  // namespace

int buildConfigBuffers(const ConfigData& config, unsigned command, std::vector<datum>* out,
                       string* why) {
  // Entries already in the vector are kept for now and freed one by one below, so each must be
  // empty or hold memory from malloc.
  out->resize(SHM_CONFIG_BUFFER_COUNT);
  std::vector<const ConfigValue*> defaults = ConfigBufferCodec::defaultsOf(config);
  for (int i = 0; i < SHM_CONFIG_BUFFER_COUNT; ++i) {
    std::vector<std::unique_ptr<ConfigBufferCodec>> objects;
    switch (i) {
      case MACHINE_GROUPLIST_BUFFER_INDEX: objects = machineGroupObjects(config); break;
      case CLUSTERLIST_BUFFER_INDEX: objects = clusterObjects(config, defaults); break;
      // With no objects the buffer still gets its end element, so the reader finds a valid, empty
      // buffer.
      case MCLUSTERLIST_BUFFER_INDEX: break;  // no multicluster entries are configured
      default: objects = plainObjects(config, kBufferKinds[i]); break;
    }
    // The slot is emptied before it is written, so a failure leaves no freed pointer in it.
    free((*out)[i].dptr);
    (*out)[i] = datum();
    // Stops at the first failure. The buffers built until then stay in *out, where
    // freeConfigBuffers() can release them.
    if (writeBuffer(command, i, objects, &(*out)[i], why) != 0) return -1;
  }
  return 0;
}

namespace {

// Reads the pairs of one buffer into 'objects'. 0, or -1 with 'why'.
int readBuffer(const datum& d, int index, unsigned command,
               std::vector<std::unique_ptr<ConfigBufferCodec>>* objects, string* why) {
  const char* type = type_to_string(configBufferKind(index));
  if (d.dptr == nullptr || d.dsize <= 0) {
    *why = string("the ") + kBufferNames[index] + " buffer is empty";
    dprintfx(D_ALWAYS, "Cannot route %s name\n", type);
    return -1;
  }
  // The stream works on a copy of the datum, so the caller's pointer and size stay as they are.
  datum in = d;
  MvStream s(in, XDR_DECODE);
  s.setRouteFlag(configBufferWord(command));
  for (;;) {
    // Null in every round, so that route_decode makes a new key element, which is discarded once
    // its name is copied.
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) {
      dprintfx(D_ALWAYS, "Cannot route %s name\n", type);
      *why = string("the ") + kBufferNames[index] + " buffer is truncated or damaged";
      return -1;
    }
    if (e->type() != MV_StringType) {
      Element::discard(e);
      return 0;  // the end of the buffer
    }
    string name;
    e->to_string(name);
    Element::discard(e);
    int wire = 0;
    ConfigStanzaKind kind;
    // The kind is read by hand, so that a codec can be made for it before the body is decoded. For
    // the multicluster buffer kBufferKinds holds CFG_KIND_COUNT, which stanzaKindOf() does not
    // return, so any entry there fails.
    if (!s.route(wire) || stanzaKindOf(wire, &kind) != 0 || kind != kBufferKinds[index]) {
      dprintfx(D_ALWAYS, "Cannot route %s stanza %s\n", type, name.c_str());
      *why = string("the ") + kBufferNames[index] + " buffer holds a wrong object for " + name;
      return -1;
    }
    std::unique_ptr<ConfigBufferCodec> obj(new ConfigBufferCodec(kind));
    Element* target = obj.get();
    if (!Element::route_decode_kind(s, wire, target)) {
      dprintfx(D_ALWAYS, "Cannot route %s stanza %s\n", type, name.c_str());
      *why = string("the ") + kBufferNames[index] + " buffer is truncated or damaged at " + name;
      return -1;
    }
    // An entry without a stanza must carry the default name, as writeBuffer() gives it. Otherwise
    // the key has to equal the name inside the object.
    const string& inner = obj->decoded.got ? obj->decoded.got->name() : string(ConfigData::kDefaultName);
    if (!(inner == name)) {
      *why = string("the ") + kBufferNames[index] + " buffer names " + name + " for stanza " + inner;
      return -1;
    }
    objects->push_back(std::move(obj));
  }
}

}  // namespace

std::unique_ptr<ConfigData> readConfigBuffers(const datum* buffers, int count, string* why) {
  if (buffers == nullptr || count < SHM_CONFIG_BUFFER_COUNT) {
    *why = "fewer than six configuration buffers";
    return nullptr;
  }
  // Owned here until the end, so each failure below returns null and frees what was built.
  std::unique_ptr<ConfigData> data(new ConfigData());
  // The cluster buffer first: it carries the files and the defaults.
  static const int order[] = {CLUSTERLIST_BUFFER_INDEX, MACHINE_GROUPLIST_BUFFER_INDEX,
                              MCLUSTERLIST_BUFFER_INDEX, CLASSLIST_BUFFER_INDEX,
                              USERLIST_BUFFER_INDEX, GROUPLIST_BUFFER_INDEX};
  for (int index : order) {
    unsigned command = index == MACHINE_GROUPLIST_BUFFER_INDEX || index == MCLUSTERLIST_BUFFER_INDEX
                           ? 115u /* ShmCmd */
                           : 79u /* RawCfgCmd */;
    std::vector<std::unique_ptr<ConfigBufferCodec>> objects;
    if (readBuffer(buffers[index], index, command, &objects, why) != 0) return nullptr;
    if (index == MCLUSTERLIST_BUFFER_INDEX && !objects.empty()) {
      *why = "the MvMCluster buffer holds entries this system does not configure";
      return nullptr;
    }
    // Objects go in one by one, and a stanza given twice is found across all the entries of the
    // buffers, not just within one.
    for (auto& obj : objects)
      if (ConfigBufferCodec::install(obj->decoded, data.get(), why) != 0) return nullptr;
  }
  if (data->find(CFG_CLUSTER, ConfigData::kClusterName) == nullptr) {
    *why = string("the MvCluster buffer has no cluster stanza ") + ConfigData::kClusterName;
    return nullptr;
  }
  // Has to run before the indexes are rebuilt: it replaces every stanza, and indexes made earlier
  // would point at freed ones.
  ConfigBufferCodec::compact(data.get());
  ConfigBufferCodec::rebuildIndexes(data.get());
  return data;
}

int readRawConfigBuffers(NetRecordStream& in, std::vector<datum>* out) {
  in.decode();
  int count = 0;
  // The count stands in a record of its own, and a negative or too large one ends the read before
  // any buffer is taken.
  if (!in.route(count) || count < 0 || count > MAX_CONFIG_BUFFER_COUNT) return -1;
  in.skiprecord();
  std::vector<datum> got;
  for (int i = 0; i < count; ++i) {
    datum d;
    // Each buffer read belongs to got. If one fails, those before it are freed and *out is left
    // alone.
    if (!in.route(d)) {
      freeConfigBuffers(&got);
      return -1;
    }
    got.push_back(d);
  }
  // Moves past the record that held the buffers, so the next read on the stream starts at a new
  // one.
  in.skiprecord();
  *out = std::move(got);
  return 0;
}
