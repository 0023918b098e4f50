// Contexts used by the object-model tests: a list member with a name and a
// number, and a holder that nests a list and a member inside one object.
// Only tests include this header.
#ifndef MORV_LIB_SDO_TEST_OBJECTS_H
#define MORV_LIB_SDO_TEST_OBJECTS_H

#include <fstream>
#include <sstream>
#include <string>

#include "lib/sdo/context.h"
#include "lib/sdo/context_list.h"
#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"
#include "lib/util/mvstring.h"

// Data items of the member (in the key-set range) and of the holder (in
// the registration range).
const MV_Specification kItemName = static_cast<MV_Specification>(150001);
const MV_Specification kItemValue = static_cast<MV_Specification>(150002);
const MV_Specification kHolderList = static_cast<MV_Specification>(141001);
const MV_Specification kHolderInner = static_cast<MV_Specification>(141002);

class TestItem : public Context {
 public:
  inline static int live = 0;  // instances alive

  explicit TestItem(const char* n = "", int v = 0) : name(n), value(v) { ++live; }
  ~TestItem() override { --live; }

  MV_Type sub_type() const override { return MV_JobKeySetType; }
  int encode(MvStream& s) override {
    return route_variable(s, kItemName) && route_variable(s, kItemValue);
  }
  Element* fetch(MV_Specification spec) override {
    if (spec == kItemName) return Element::allocate_string(name);
    if (spec == kItemValue) return Element::allocate_int(value);
    return Context::fetch(spec);
  }
  int do_insert(MV_Specification spec, Element* e) override {
    if (spec == kItemName) return e->to_string(name);
    if (spec == kItemValue) return e->to_int(value);
    return Context::do_insert(spec, e);
  }
  int routeFastPath(MvStream& s) override { return s.route(name) && s.route(value); }

  Element* key() { return Element::allocate_string(name); }
  int matches(Element* k) {
    string t;
    return match_by_name && k->to_string(t) && t == name;
  }
  int enableRoute() { return routable; }

  static Context* createNew() { return new TestItem(); }

  string name;
  int value;
  int routable = 1;
  inline static int match_by_name = 1;
};

typedef ContextList<TestItem> TestItemList;

// A context that holds a list of members and one member of its own.
class TestHolder : public Context {
 public:
  TestHolder() {
    items.notOwner();
    items.donotLocate();
  }
  ~TestHolder() override {
    if (inner != nullptr) inner->rel_ref("TestHolder");
  }
  MV_Type sub_type() const override { return MV_SchedulerRegistrationType; }
  int encode(MvStream& s) override {
    int tag = kHolderList;
    int rc = s.route(tag) && s.route(static_cast<Element*>(&items));
    return rc && (inner == nullptr || route_variable(s, kHolderInner));
  }
  int decode(MV_Specification spec, MvStream& s) override {
    if (spec != kHolderList) return Context::decode(spec, s);
    Element* target = &items;
    return Element::route_decode(s, target);
  }
  Element* fetch(MV_Specification spec) override {
    return spec == kHolderInner ? inner : Context::fetch(spec);
  }
  int do_insert(MV_Specification spec, Element* e) override {
    if (spec != kHolderInner || e->type() != MV_ContextType) return Context::do_insert(spec, e);
    TestItem* item = dynamic_cast<TestItem*>(static_cast<Context*>(e));
    if (item == nullptr) return 0;
    item->get_ref("TestHolder");
    if (inner != nullptr) inner->rel_ref("TestHolder");
    inner = item;
    return 1;
  }
  static Context* createNew() { return new TestHolder(); }

  TestItemList items;
  TestItem* inner = nullptr;
};

// Registers both classes with the factory for the life of a test.
struct RegisterTestObjects {
  RegisterTestObjects() {
    context_factory().add_context_allocator(MV_JobKeySetType, TestItem::createNew);
    context_factory().add_context_allocator(MV_SchedulerRegistrationType, TestHolder::createNew);
  }
  ~RegisterTestObjects() {
    context_factory().remove_context_allocator(MV_JobKeySetType);
    context_factory().remove_context_allocator(MV_SchedulerRegistrationType);
  }
};

// Bytes of one record written to memory by 'fill'.
template <class F>
std::string memoryRecord(F fill, int* ok = nullptr) {
  datum out;
  int rc;
  {
    MvStream s(out, XDR_ENCODE);
    rc = fill(s);
    rc = xdrbuf_flush(s) && rc;
  }
  if (ok != nullptr) *ok = rc;
  std::string bytes(static_cast<char*>(out.dptr), out.dsize);
  free(out.dptr);
  return bytes;
}

inline std::string toHex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Hex with blanks between groups, for readable expectations.
inline std::string compact(std::string hex) {
  std::string out;
  for (char c : hex)
    if (c != ' ') out += c;
  return out;
}

inline std::string fromHex(const std::string& hex) {
  std::string h = compact(hex), out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// One record holding 'payload'.
inline std::string asRecord(const std::string& payload) {
  unsigned n = 0x80000000u | static_cast<unsigned>(payload.size());
  std::string mark;
  for (int i = 3; i >= 0; --i) mark += static_cast<char>((n >> (8 * i)) & 0xFF);
  return mark + payload;
}

inline std::string readFile(const char* path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

#endif  // MORV_LIB_SDO_TEST_OBJECTS_H
