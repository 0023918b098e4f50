// An ordered list of routable contexts that travels as one item, in the
// element form (each member as key and object, between tagged settings) or
// the fast path (plain integers and each member's own compact form), with a
// counted older fast-path layout for peers below version 200. The list
// either owns its members or, the setting every list of this system uses
// (notOwner), holds one labelled reference on each. Byte forms:
// doc/wire-format.md.
//
// 'Object' is a Context that also offers key() (a new element naming the
// object; the caller frees it), matches(Element*) and enableRoute().
// Not thread-safe: holders serialise access.
#ifndef MORV_LIB_SDO_CONTEXT_LIST_H
#define MORV_LIB_SDO_CONTEXT_LIST_H

#include <cstdio>
#include <string>
#include <vector>

#include "lib/sdo/context.h"
#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "lib/sdo/peer_version.h"
#include "lib/sdo/protocol_versions.h"
#include "lib/util/dprintf.h"
#include "lib/util/ui_list.h"

// The text of the string element that ends a list's members.
inline constexpr char ENDOFCONTEXTLIST[] = ".end of context list.";

template <class Object>
class ContextList : public Context {
 public:
  typedef UiLink<Object>* cursor_t;

  ContextList() : owner(1), locate(1), _refcnt(true) {}
  ~ContextList() override {
    clearList();
    list.destroy();
  }

  // Appends 'elem' (null is stored too) and leaves 'cursor' on its link; a
  // member gets actionOnInsert and, when counting references, a reference.
  void insert_last(Object* elem, cursor_t& cursor) {
    list.insert_last(elem, cursor);
    if (elem == nullptr) return;
    actionOnInsert(elem);
    if (_refcnt) {
      static const std::string label = signature(
          "void ContextList<Object>::insert_last(Object*, typename UiList<Element>::cursor_t&)",
          elem);
      int n = elem->get_ref(label.c_str());
      if (dprintf_flag_is_set(D_REFCOUNT))
        dprintfx(D_REFCOUNT, "+REF(%s):0x%p count incremented to %d, label %s.\n",
                 type_to_string(elem->sub_type()), static_cast<void*>(elem), n, label.c_str());
    }
  }
  void insert_last(Object* elem) {
    cursor_t c = nullptr;
    insert_last(elem, c);
  }

  // Empties the list. Every member gets actionOnDelete, then is deleted
  // (owning list) or released (counting list). Null entries are dropped
  // and do not stop the walk, so no member is left behind holding its
  // reference.
  void clearList() {
    while (list.size() > 0) {
      Object* elem = list.delete_first();
      if (elem == nullptr) continue;
      actionOnDelete(elem);
      if (owner) {
        delete elem;
      } else if (_refcnt) {
        static const std::string label = signature("void ContextList<Object>::clearList()", elem);
        int traced = dprintf_flag_is_set(D_REFCOUNT);
        const char* kind = traced ? type_to_string(elem->sub_type()) : "";
        void* where = static_cast<void*>(elem);
        int n = elem->rel_ref(label.c_str());
        if (traced)
          dprintfx(D_REFCOUNT, "-REF(%s):0x%p count decremented to %d, label %s.\n", kind, where,
                   n, label.c_str());
      }
    }
  }

  // Unlinks the first member and returns it (null when empty); the caller
  // takes over the list's reference on it.
  Object* delete_first() { return list.delete_first(); }

  // Drops this list's links (not their members) and takes over every link,
  // with the references on the members, of 'from', which is left empty.
  void transfer(ContextList<Object>& from) { list.transfer(from.list); }

  void reset(cursor_t& cursor) const { list.reset(cursor); }
  Object* next(cursor_t& cursor) const { return list.next(cursor); }
  Object* first() const { return list.first(); }
  Object* last() const { return list.last(); }
  int size() const { return list.size(); }

  void notOwner() { owner = 0; }
  void donotLocate() { locate = 0; }
  int isOwner() const { return owner; }
  int doLocate() const { return locate; }
  void noReferences() { _refcnt = false; }

  Element* fetch(MV_Specification spec) override {
    switch (spec) {
      case MV_VarContextListOwner: return Element::allocate_int(owner);
      case MV_VarContextListLocate: return Element::allocate_int(locate);
      default:
        dprintfx(D_ALWAYS | D_CATALOG, 34, 8, "%s: 2539-591 %s (%d) not recognized by fetch()\n",
                 dprintf_command(), specification_name(spec), static_cast<int>(spec));
        return nullptr;
    }
  }
  Element* fetch(const char* name) override { return Context::fetch(name); }

  int insert(MV_Specification spec, Element* value) override {
    int v = 0;
    switch (spec) {
      case MV_VarContextListOwner:
        if (value != nullptr && value->to_int(v)) owner = v;
        break;
      case MV_VarContextListLocate:
        if (value != nullptr && value->to_int(v)) locate = v;
        break;
      case MV_VarContextListItems:
        mvexcept("%s: the members of a list cannot be inserted as one item.\n",
                 __PRETTY_FUNCTION__);
      default:
        fprintf(stderr, "%s(%d) not recognized by %s\n", specification_name(spec),
                static_cast<int>(spec), __PRETTY_FUNCTION__);
        dprintfx(D_ALWAYS | D_CATALOG, 34, 9, "%s: 2539-592 %s (%d) not recognized by insert()\n",
                 dprintf_command(), specification_name(spec), static_cast<int>(spec));
        break;
    }
    Element::discard(value);
    return 1;
  }

  // The element form. While decoding, the stream's merge rule is put back
  // afterwards, so a list's rule never leaks into the enclosing object.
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

  int encode(MvStream& s) override {
    int version = route_peer_version(s);
    int rc = 1;
    if (version < 0 || version > 99)
      rc = encodeSetting(s, MV_VarContextListLocate, s.routeListLocate());
    rc = rc && encodeSetting(s, MV_VarContextListOwner, s.routeListOwner());
    if (rc) {
      int tag = MV_VarContextListRefreshRoute;
      Element* e = Element::allocate_int(s.refreshRoute());
      rc = s.route(tag) && s.route(e);
      e->deallocate();
    }
    if (rc) {
      int tag = MV_VarContextListItems;
      rc = s.route(tag);
    }
    for (UiLink<Object>* link = firstLink(); rc && link != nullptr; link = nextLink(link)) {
      Object* elem = link->elem;
      if (elem == nullptr || !elem->enableRoute()) continue;
      Element* key = elem->key();
      rc = s.route(key);
      Element::discard(key);
      if (!rc) break;
      elem->contextReadLock(&s);
      rc = s.route(static_cast<Element*>(elem));
      elem->contextUnLock(&s);
    }
    return rc && routeEndMarker(s);
  }

  int decode(MV_Specification spec, MvStream& s) override {
    if (spec == MV_VarContextListRefreshRoute) {
      int v = decode_refresh_route(s);
      if (v < 0) {
        dprintfx(D_ALWAYS, "ContextList: merge rule refused.\n");
        return 0;
      }
      if (v == CLEAR_LIST) clearList();
      return 1;
    }
    if (spec != MV_VarContextListItems) return Context::decode(spec, s);
    for (;;) {
      Element* key = nullptr;
      if (!Element::route_decode(s, key)) return 0;
      if (key == nullptr) return 1;
      if (isEndMarker(key)) {
        Element::discard(key);
        return 1;
      }
      Object* match = findMatch(s.refreshRoute(), key);
      int rc;
      if (match != nullptr) {
        Element* target = match;
        rc = Element::route_decode(s, target);
      } else {
        Element* made = nullptr;
        rc = Element::route_decode(s, made);
        Object* obj = rc ? asObject(made) : nullptr;
        if (obj == nullptr) {
          if (rc)
            dprintfx(D_ALWAYS, "%s: an object of kind %d (%s) is not a member of this list.\n",
                     __PRETTY_FUNCTION__, made ? made->wire_kind() : -1,
                     made ? type_to_string(made->wire_kind()) : "none");
          Element::discard(made);
          rc = 0;
        } else if (s.refreshRoute() == UPDATE_ONLY) {
          Element::discard(obj);
        } else {
          insert_last(obj);
        }
      }
      Element::discard(key);
      if (!rc) return 0;
    }
  }

  // The fast path: settings as plain integers, then key, kind and compact
  // form of each member, then the end marker; peers below version 200 get
  // the counted layout instead.
  virtual void actionOnInsert(Object*) {}
  virtual void actionOnDelete(Object*) {}

  virtual int encodeFastPath(MvStream& s) {
    int version = route_peer_version(s);
    if (version >= 0 && version <= kLastVersionOldListLayout) return encodeFastPathToPreBrixel(s);
    int rc = encodeFastSettings(s, version);
    for (UiLink<Object>* link = firstLink(); rc && link != nullptr; link = nextLink(link)) {
      Object* elem = link->elem;
      if (elem == nullptr || !elem->enableRoute()) continue;
      rc = encodeFastMember(s, elem);
    }
    return rc && routeEndMarker(s);
  }

  virtual int decodeFastPath(MvStream& s) {
    int version = route_peer_version(s);
    if (version < 0) version = MV_PROTOCOL_VERSION;
    int rc = 1;
    int v = 0;
    // Peers at version 99 or below never send Locate.
    if (version > 99) {
      rc = s.route(v);
      if (rc) locate = v;
    }
    if (rc) {
      rc = s.route(v);
      if (rc) owner = v;
    }
    if (!rc) {
      s.refreshRoute(UPDATE_OR_APPEND);
      return 0;
    }
    if (!s.route(v) || !validRule(v)) return 0;
    s.refreshRoute(static_cast<refresh_values>(v));
    if (v == CLEAR_LIST) clearList();
    int counted = version <= kLastVersionOldListLayout;
    int count = 0;
    if (counted) {
      if (!s.route(count)) return 0;
      if (count <= 0) return 1;
      if (static_cast<unsigned>(count) > MV_MAX_ARRAY_COUNT) {
        dprintfx(D_ALWAYS, "%s: list of %d members refused.\n", __PRETTY_FUNCTION__, count);
        return 0;
      }
    }
    for (int i = 0; !counted || i < count; ++i) {
      Element* key = nullptr;
      if (!Element::route_decode(s, key) || key == nullptr) return 0;
      if (isEndMarker(key)) {
        Element::discard(key);
        return 1;
      }
      int kind = 0;
      rc = s.route(kind);
      Object* match = rc ? findMatch(s.refreshRoute(), key) : nullptr;
      if (!rc) {
      } else if (match != nullptr) {
        rc = match->routeFastPath(s);
      } else {
        Context* made = Context::allocate_context(kind);
        Object* obj = asObject(made);
        if (obj == nullptr) {
          if (made != nullptr)
            dprintfx(D_ALWAYS, "%s: kind %d (%s) is not a member kind of this list.\n",
                     __PRETTY_FUNCTION__, kind, type_to_string(kind));
          Element::discard(made);
          rc = 0;
        } else if (!obj->routeFastPath(s)) {
          Element::discard(obj);
          rc = 0;
        } else if (s.refreshRoute() == UPDATE_ONLY) {
          Element::discard(obj);
        } else {
          insert_last(obj);
        }
      }
      Element::discard(key);
      if (!rc) return 0;
    }
    return 1;
  }

  virtual int encodeFastPathToPreBrixel(MvStream& s) {
    int version = route_peer_version(s);
    int rc = encodeFastSettings(s, version);
    std::vector<Object*> routable;
    for (UiLink<Object>* link = firstLink(); link != nullptr; link = nextLink(link))
      if (link->elem != nullptr && link->elem->enableRoute()) routable.push_back(link->elem);
    int count = static_cast<int>(routable.size());
    rc = rc && s.route(count);
    for (size_t i = 0; rc && i < routable.size(); ++i) rc = encodeFastMember(s, routable[i]);
    return rc;
  }

 protected:
  int owner;
  int locate;
  bool _refcnt;
  UiList<Object> list;

 private:
  static int validRule(int v) {
    if (validRefreshRule(v)) return 1;
    dprintfx(D_ALWAYS, "ContextList: merge rule %d refused.\n", v);
    return 0;
  }

  // 0 sends 0, 2 sends the list's own value, anything else sends 1.
  static int settingValue(int setting, int own) {
    return setting == 0 ? 0 : setting == 2 ? own : 1;
  }

  int encodeSetting(MvStream& s, MV_Specification spec, int setting) {
    if (setting == 2) return route_variable(s, spec, __PRETTY_FUNCTION__);
    int tag = spec;
    Element* e = Element::allocate_int(setting != 0 ? 1 : 0);
    int rc = s.route(tag) && s.route(e);
    e->deallocate();
    return rc;
  }

  int encodeFastSettings(MvStream& s, int version) {
    int rc = 1;
    if (version < 0 || version > 99) {
      int v = settingValue(s.routeListLocate(), locate);
      rc = s.route(v);
    }
    int o = settingValue(s.routeListOwner(), owner);
    int r = s.refreshRoute();
    return rc && s.route(o) && s.route(r);
  }

  int encodeFastMember(MvStream& s, Object* elem) {
    Element* key = elem->key();
    int rc = s.route(key);
    Element::discard(key);
    int kind = elem->sub_type();
    rc = rc && s.route(kind);
    if (!rc) return 0;
    elem->contextReadLock(&s);
    rc = elem->routeFastPath(s);
    elem->contextUnLock(&s);
    return rc;
  }

  int routeEndMarker(MvStream& s) {
    Element* m = Element::allocate_string(ENDOFCONTEXTLIST);
    int rc = s.route(m);
    m->deallocate();
    return rc;
  }

  static int isEndMarker(Element* key) {
    if (key->type() != MV_StringType) return 0;
    string text;
    key->to_string(text);
    return text == ENDOFCONTEXTLIST;
  }

  Object* findMatch(refresh_values rule, Element* key) {
    if (rule != UPDATE_OR_APPEND && rule != UPDATE_ONLY) return nullptr;
    for (UiLink<Object>* link = firstLink(); link != nullptr; link = nextLink(link))
      if (link->elem != nullptr && link->elem->matches(key)) return link->elem;
    return nullptr;
  }

  // A decoded element as a member; null when it is of another class.
  static Object* asObject(Element* e) {
    if (e == nullptr || e->type() != MV_ContextType) return nullptr;
    return dynamic_cast<Object*>(static_cast<Context*>(e));
  }

  // Walks go over the links themselves: a null member must not end a walk.
  UiLink<Object>* firstLink() const {
    cursor_t c = nullptr;
    list.next(c);
    return c;
  }
  static UiLink<Object>* nextLink(UiLink<Object>* link) { return link->next; }

  // The holder label: the operation's signature and the member's class
  // (one class per list type, so it is made once).
  static std::string signature(const char* op, Object* elem) {
    std::string s(op);
    s += " [with Object = ";
    s += type_to_string(elem->sub_type());
    s += "]";
    return s;
  }
};

#endif  // MORV_LIB_SDO_CONTEXT_LIST_H
