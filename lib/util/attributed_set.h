// An ordered set of objects, each paired with an attribute object of its
// own, that routes itself on a record stream: a job step's machines, each
// with the step's status on that machine, arrive this way. Members are kept
// in insertion order in a list and found by their key text in a table;
// equal keys are those that name the same host (Machine::nameCompare), so
// a short name and its domain-qualified form are one member.
//
// Wire forms. Element form: tag 2003 and an integer element (Locate: the
// stream's routeListLocate, or the set's own setting when that is 2), tag
// 2002 and an integer element (the stream's merge rule), tag 2001, then for
// each member its key element, the member and its attribute as elements,
// and the string element ".end of attributed list.". Fast path: Locate and
// the merge rule as plain integers, then for each member its key element,
// its kind as an integer, its own fast path and its attribute's, and the
// same end marker. A decoding takes at most MAX_MEMBERS members.
//
// The set holds one reference on every member and on every attribute,
// through the member's association.
//
// 'Object' is a Context with key(), matches(Element*) (and, when it has
// one, enableRoute(): members that give 0 are not sent), a
// constructor from its name, and the static lookup
// find_machine(const char* name, const char* label) that returns an existing
// object with a reference for the caller. 'Attribute' is a Context with a
// default constructor. Not thread-safe: the holder serialises access.
#ifndef MORV_LIB_UTIL_ATTRIBUTED_SET_H
#define MORV_LIB_UTIL_ATTRIBUTED_SET_H

#include <cctype>
#include <cstdint>
#include <cstring>
#include <sys/resource.h>

#include "lib/fwork/machine.h"
#include "lib/sdo/context.h"
#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "lib/sdo/net_record_stream.h"
#include "lib/util/dprintf.h"
#include "lib/util/hashtable.h"
#include "lib/util/mvstring.h"
#include "lib/util/ui_list.h"

// The text of the string element that ends a set's members.
inline constexpr char ENDOFATTRIBUTEDSETX[] = ".end of attributed list.";

// Key equality of host names: the same host (Machine::nameCompare).
template <class K>
struct keyNameEquals {
  bool operator()(const K& a, const K& b) const { return Machine::nameCompare(a, b) == 0; }
};

// The hash that agrees with keyNameEquals: the host's first label, without
// regard to letter case, so that every spelling of one host meets in one
// bucket.
template <class K>
struct keyNameHash {
  uint64_t operator()(const K& key) const {
    uint64_t h = 0;
    const char* p = key.c_str();
    if (p == nullptr) return 0;
    for (; *p != '\0' && *p != '.'; ++p) {
      h = h * 5 + static_cast<unsigned char>(tolower(static_cast<unsigned char>(*p)));
    }
    return h;
  }
};

// Resource usage of a step on one machine, as getrusage gives it; empty
// (all zero) until the machine reports one.
struct Rusage {
  struct rusage usage {};
};

// The per-machine status of a job step: the state name the step has on one
// machine ("RUNNING", "IDLE", ...) and its accumulated and starter usage,
// both empty at construction. Travels as one text item.
class Status : public Context {
 public:
  Status() {}
  explicit Status(const string& state) : state_name(state) {}
  ~Status() override {}

  const char* type_name() const override { return "Status"; }
  const string& stateName() const { return state_name; }
  void stateName(const string& s) { state_name = s; }
  const Rusage& accumulatedUsage() const { return accum_usage; }
  const Rusage& starterUsage() const { return starter_usage; }

  // Item of the element form.
  static constexpr MV_Specification MV_VarStatusStateName = static_cast<MV_Specification>(155001);

  int encode(MvStream& s) override { return route_variable(s, MV_VarStatusStateName); }
  Element* fetch(MV_Specification spec) override {
    if (spec == MV_VarStatusStateName) return Element::allocate_string(state_name);
    return nullptr;
  }
  Element* fetch(const char* name) override { return Context::fetch(name); }
  int do_insert(MV_Specification spec, Element* e) override {
    if (spec == MV_VarStatusStateName && e != nullptr) e->to_string(state_name);
    return 1;
  }
  int routeFastPath(MvStream& s) override {
    if (s.isEncoding()) {
      Element* e = Element::allocate_string(state_name);
      int rc = s.route(e);
      e->deallocate();
      return rc;
    }
    if (!s.isDecoding()) return 0;
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) return 0;
    int ok = e->type() == MV_StringType && e->to_string(state_name);
    Element::discard(e);
    return ok;
  }

 private:
  string state_name;
  Rusage accum_usage;
  Rusage starter_usage;
};

template <class Object, class Attribute>
class AttributedSetX : public Context {
 public:
  typedef typename UiList<Object>::cursor_t cursor_t;

  // The most members one decoding takes; a longer list fails the read.
  enum { MAX_MEMBERS = 1 << 20 };

  // A member and its attribute, each held with one reference while the
  // association lives.
  class AttributedAssociationX {
   public:
    AttributedAssociationX() {}
    AttributedAssociationX(Object& o, Attribute& a) : _object(&o), _attribute(&a) { take(); }
    AttributedAssociationX(const AttributedAssociationX& x)
        : _object(x._object), _attribute(x._attribute), _listPtr(x._listPtr) {
      take();
    }
    AttributedAssociationX& operator=(const AttributedAssociationX& x) {
      if (this == &x) return *this;
      AttributedAssociationX keep(x);
      release();
      _object = keep._object;
      _attribute = keep._attribute;
      _listPtr = keep._listPtr;
      take();
      return *this;
    }
    ~AttributedAssociationX() { release(); }

    Object* _object = nullptr;
    Attribute* _attribute = nullptr;
    cursor_t _listPtr = nullptr;

   private:
    void take() {
      if (_object != nullptr) _object->get_ref("AttributedSetX::AttributedAssociationX::AttributedAssociationX()");
      if (_attribute != nullptr) {
        _attribute->get_ref("AttributedSetX::AttributedAssociationX::AttributedAssociationX()");
      }
    }
    // Attribute first, then object.
    void release() {
      if (_attribute != nullptr) {
        _attribute->rel_ref("AttributedSetX::AttributedAssociationX::~AttributedAssociationX()");
      }
      if (_object != nullptr) _object->rel_ref("AttributedSetX::AttributedAssociationX::~AttributedAssociationX()");
      _attribute = nullptr;
      _object = nullptr;
    }
  };

  AttributedSetX() : locate(1) {}
  ~AttributedSetX() override { clearList(); }
  AttributedSetX(const AttributedSetX&) = delete;
  AttributedSetX& operator=(const AttributedSetX&) = delete;

  const char* type_name() const override { return "AttributedSetX"; }

  // Adds 'm' paired with a new Attribute. True when added; false when a
  // member with the same key was already there ('cursor' then stands on
  // that member and the new attribute is released).
  bool insert_last(Object& m, cursor_t& cursor) {
    string key = getStrKey(m);
    Attribute* a = new Attribute();
    AttributedAssociationX fresh(m, *a);
    AttributedAssociationX* found = _attrHash.find(key);
    if (found != nullptr) {
      cursor = found->_listPtr;
      return false;
    }
    _attrUiList.insert_last(&m, cursor);
    fresh._listPtr = cursor;
    _attrHash.insert(key, fresh);
    return true;
  }

  // Empties the set, releasing every member and attribute.
  void clearList() {
    while (_attrUiList.size() > 0) _attrUiList.delete_first();
    _attrHash.clear();
  }

  // The attribute paired with 'm' (found by its key), or null.
  Attribute* attribute(Object& m, cursor_t& /*cursor*/) {
    AttributedAssociationX* a = _attrHash.find(getStrKey(m));
    return a != nullptr ? a->_attribute : nullptr;
  }
  Attribute* attribute(Object& m) {
    cursor_t c = nullptr;
    return attribute(m, c);
  }
  // The attribute of the last member, or null when empty.
  Attribute* lastAttribute() {
    Object* last = _attrUiList.last();
    return last != nullptr ? attribute(*last) : nullptr;
  }
  Object* next(cursor_t& cursor) const { return _attrUiList.next(cursor); }
  int size() const { return _attrUiList.size(); }

  void donotLocate() { locate = 0; }
  void doLocate() { locate = 1; }
  int locating() const { return locate; }

  // The member's key text: the text of the element its key() gives.
  static string getStrKey(Object& m) {
    Element* k = m.key();
    string text;
    if (k != nullptr) k->to_string(text);
    Element::discard(k);
    return text;
  }

  // The merge rule of a decoding never leaks into the enclosing object.
  int route(MvStream& s) override {
    if (!s.isDecoding()) return Context::route(s);
    refresh_values saved = s.refreshRoute();
    int rc = Context::route(s);
    s.refreshRoute(saved);
    return rc;
  }

  int routeFastPath(MvStream& s) override {
    if (s.isEncoding()) return encodeFastPath(s);
    if (s.isDecoding()) return decodeFastPath(s);
    return 0;
  }

  int insert(MV_Specification spec, Element* e) override {
    int v = 0;
    if (spec == MV_VarAttributedListLocate && e != nullptr && e->to_int(v)) locate = v;
    Element::discard(e);
    return 1;
  }

  Element* fetch(MV_Specification spec) override {
    if (spec == MV_VarAttributedListLocate) return Element::allocate_int(locate);
    dprintfx(D_CATALOG | 0x20002ULL, 33, 3, "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n",
             dprintf_command(), __PRETTY_FUNCTION__, specification_name(spec), static_cast<long>(spec));
    dprintfx(D_CATALOG | 0x20002ULL, 33, 4,
             "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n", dprintf_command(),
             __PRETTY_FUNCTION__, specification_name(spec), static_cast<long>(spec));
    return nullptr;
  }
  Element* fetch(const char* name) override { return Context::fetch(name); }

  // Element form.
  int encode(MvStream& s) override {
    int locate_value = s.routeListLocate() == 2 ? locate : s.routeListLocate();
    if (!encodeSetting(s, MV_VarAttributedListLocate, locate_value)) return 0;
    if (!encodeSetting(s, MV_VarAttributedListRefreshRoute, s.refreshRoute())) return 0;
    int tag = MV_VarAttributedListItems;
    s.route(tag);
    int rc = 1;
    cursor_t c = nullptr;
    for (Object* m = _attrUiList.next(c); rc && m != nullptr; m = _attrUiList.next(c)) {
      if (!routable(m, 0)) continue;
      Element* key = m->key();
      rc = s.route(key);
      Element::discard(key);
      rc = rc && s.route(static_cast<Element*>(m));
      Attribute* a = attribute(*m);
      rc = rc && a != nullptr && s.route(static_cast<Element*>(a));
    }
    return rc && routeEndMarker(s);
  }

  int decode(MV_Specification spec, MvStream& s) override {
    if (spec == MV_VarAttributedListRefreshRoute) {
      int v = decode_refresh_route(s);
      if (v < 0) return 0;
      if (v == CLEAR_LIST) clearList();
      return 1;
    }
    if (spec != MV_VarAttributedListItems) {
      int rc = Context::decode(spec, s);
      if (!rc) dprintfx(D_ALWAYS, "ASX_decode: Failed to decode %s\n", specification_name(spec));
      return rc;
    }
    for (int members = 0;; members++) {
      Element* key = nullptr;
      if (!Element::route_decode(s, key)) {
        dprintfx(D_ALWAYS, "ASX_decode: Failed to decode key\n");
        return 0;
      }
      if (key == nullptr) return 1;
      if (isEndMarker(key)) {
        Element::discard(key);
        return 1;
      }
      if (members >= MAX_MEMBERS) {
        dprintfx(D_ALWAYS, "ASX_decode: more than %d members refused.\n", static_cast<int>(MAX_MEMBERS));
        Element::discard(key);
        return 0;
      }
      Target t;
      int rc = chooseTarget(s.refreshRoute(), key, t);
      if (rc) {
        Element* obj = t.object;
        rc = Element::route_decode(s, obj);
        if (!rc) dprintfx(D_ALWAYS, "ASX_decode: Failed to decode object\n");
      }
      if (rc) {
        Element* attr = t.attribute;
        rc = Element::route_decode(s, attr);
        if (!rc) dprintfx(D_ALWAYS, "ASX_decode: Failed to decode attribute\n");
      }
      t.dropScratch();
      Element::discard(key);
      if (!rc) {
        dprintfx(D_ALWAYS, "ASX_decode: Failed to decode key\n");
        return 0;
      }
    }
  }

 protected:
  Hashtable<string, AttributedAssociationX, keyNameHash<string>, keyNameEquals<string> > _attrHash;
  UiList<Object> _attrUiList;
  int locate;

 private:
  // Where one received member is read into; scratch objects (for a key
  // that is not a member under UPDATE_ONLY) are deleted after the read.
  struct Target {
    Object* object = nullptr;
    Attribute* attribute = nullptr;
    bool scratch = false;
    void dropScratch() {
      if (!scratch) return;
      delete attribute;
      delete object;
      object = nullptr;
      attribute = nullptr;
    }
  };

  // 1 with 't' set, or 0 when no object can be located or made.
  int chooseTarget(refresh_values rule, Element* key, Target& t) {
    string text;
    key->to_string(text);
    if (rule == UPDATE_OR_APPEND || rule == UPDATE_ONLY) {
      AttributedAssociationX* a = _attrHash.find(text);
      if (a != nullptr && a->_object->matches(key)) {
        t.object = a->_object;
        t.attribute = a->_attribute;
        return 1;
      }
    }
    if (rule == UPDATE_ONLY) {
      t.object = new Object(text);
      t.attribute = new Attribute();
      t.scratch = true;
      return 1;
    }
    cursor_t c = nullptr;
    if (locate) {
      Object* m = Object::find_machine(text.c_str(), "AttributedSetX::decode");
      if (m == nullptr) {
        dprintfx(D_ALWAYS, "ASX_decode: Unable to locate object with key %s\n", text.c_str());
        return 0;
      }
      insert_last(*m, c);
      m->rel_ref("AttributedSetX::decode");
    } else {
      Object* m = new Object(text);
      m->get_ref("AttributedSetX::decode");
      insert_last(*m, c);
      // Released here: deleted when a member of that key was already kept.
      m->rel_ref("AttributedSetX::decode");
    }
    AttributedAssociationX* a = _attrHash.find(text);
    if (a == nullptr) return 0;
    t.object = a->_object;
    t.attribute = a->_attribute;
    return 1;
  }

  int encodeFastPath(MvStream& s) {
    int l = s.routeListLocate() == 0 ? 0 : s.routeListLocate() == 2 ? locate : 1;
    int r = s.refreshRoute();
    int rc = s.route(l) && s.route(r);
    cursor_t c = nullptr;
    for (Object* m = _attrUiList.next(c); rc && m != nullptr; m = _attrUiList.next(c)) {
      if (!routable(m, 0)) continue;
      Element* key = m->key();
      rc = s.route(key);
      Element::discard(key);
      int kind = m->sub_type();
      rc = rc && s.route(kind) && m->routeFastPath(s);
      Attribute* a = attribute(*m);
      if (rc && a != nullptr) rc = a->routeFastPath(s);
    }
    return rc && routeEndMarker(s);
  }

  int decodeFastPath(MvStream& s) {
    int v = 0;
    if (!s.route(v)) {
      dprintfx(D_ALWAYS, "ASX_decodeFastPath: Failed to decode locate\n");
      return 0;
    }
    locate = v;
    int rule = 1;
    if (!s.route(rule) || !validRefreshRule(rule)) {
      dprintfx(D_ALWAYS, "ASX_decodeFastPath: Failed to decode refreshRoute\n");
      return 0;
    }
    s.refreshRoute(static_cast<refresh_values>(rule));
    if (rule == CLEAR_LIST) clearList();
    for (int members = 0;; members++) {
      Element* key = nullptr;
      if (!Element::route_decode(s, key) || key == nullptr) {
        dprintfx(D_ALWAYS, "ASX_decodeFastPath: Failed to decode key\n");
        return 0;
      }
      if (isEndMarker(key)) {
        Element::discard(key);
        return 1;
      }
      int kind = 0;
      if (members >= MAX_MEMBERS || !s.route(kind)) {
        dprintfx(D_ALWAYS, "ASX_decodeFastPath: Failed to decode type\n");
        Element::discard(key);
        return 0;
      }
      Target t;
      if (!chooseTarget(s.refreshRoute(), key, t)) {
        string text;
        key->to_string(text);
        dprintfx(D_ALWAYS, "ASX_decodeFastPath: Unable to locate object with key %s\n", text.c_str());
        Element::discard(key);
        return 0;
      }
      int rc = t.object->routeFastPath(s);
      if (!rc) dprintfx(D_ALWAYS, "ASX_decodeFastPath: Failed to decode object\n");
      if (rc) {
        rc = t.attribute->routeFastPath(s);
        if (!rc) dprintfx(D_ALWAYS, "ASX_decodeFastPath: Failed to decode attribute\n");
      }
      t.dropScratch();
      Element::discard(key);
      if (!rc) return 0;
    }
  }

  int encodeSetting(MvStream& s, MV_Specification spec, int value) {
    int tag = spec;
    Element* e = Element::allocate_int(value);
    int rc = s.route(tag) && s.route(e);
    e->deallocate();
    return rc;
  }

  // A member's enableRoute(), or 1 for a class that has none.
  template <class T>
  static auto routable(T* m, int) -> decltype(m->enableRoute(), int()) {
    return m->enableRoute();
  }
  template <class T>
  static int routable(T*, long) {
    return 1;
  }

  static int routeEndMarker(MvStream& s) {
    Element* m = Element::allocate_string(ENDOFATTRIBUTEDSETX);
    int rc = s.route(m);
    m->deallocate();
    return rc;
  }

  static int isEndMarker(Element* key) {
    if (key->type() != MV_StringType) return 0;
    string text;
    key->to_string(text);
    return text == ENDOFATTRIBUTEDSETX;
  }
};

#endif  // MORV_LIB_UTIL_ATTRIBUTED_SET_H
