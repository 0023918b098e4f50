// The framework half of Context: item-by-item routing, the default item
// operations, data-item names, and the factory that builds decoded contexts.
#include "lib/sdo/context.h"

#include <cstring>

#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"
#include "lib/util/mvstring.h"
#include "lib/util/vector.h"

namespace {

struct SpecName {
  int value;
  const char* name;
};

// Each row pairs an item number with its enumerator spelled out as text. The lookups below step
// six characters into that text without checking it, so every name in the list has to begin with
// "MV_Var".
const SpecName kSpecs[] = {
#define MV_SPEC_NAME(name, value) {value, #name},
    MV_SPECIFICATION_LIST(MV_SPEC_NAME)
#undef MV_SPEC_NAME
};

}  // namespace

// The result points into a string literal, so it is never null and must not be freed.
const char* specification_name(int spec) {
  for (const SpecName& s : kSpecs)
    if (s.value == spec) return s.name + 6;  // past "MV_Var"
  return "Unknown";
}

// Encoding writes the items and then the end marker; decoding reads number and element in turn
// until that marker arrives. The first failure ends the loop with 0, and items inserted before it
// stay in the object.
int Context::route(MvStream& s) {
  if (s.isEncoding()) {
    if (!encode(s)) return 0;
    int end = MV_VarEndOfObject;
    return s.route(end);
  }
  if (!s.isDecoding()) return 0;
  for (;;) {
    int spec = 0;
    if (!s.route(spec)) return 0;
    if (spec == MV_VarEndOfObject) return 1;
    if (spec < 0) {
      dprintfx(D_ALWAYS, "%s: item number %d refused in %s.\n", __PRETTY_FUNCTION__, spec,
               type_name());
      return 0;
    }
    // decode() has to consume the whole element, even for an item it ignores; otherwise the next
    // pass would read the middle of that element as an item number.
    if (!decode(static_cast<MV_Specification>(spec), s)) return 0;
  }
}

// Success with nothing written: route() still adds the end marker, so an object without items
// travels as the marker alone.
int Context::encode(MvStream&) { return 1; }

int Context::decode(MV_Specification spec, MvStream& s) {
  Element* e = nullptr;
  if (!Element::route_decode(s, e)) return 0;
  return insertDecoded(spec, e);
}

// A missing element counts as success. The kind is tested before insert(), because a plain element
// belongs to insert() from then on and is not touched again here.
int Context::insertDecoded(MV_Specification spec, Element* e) {
  if (e == nullptr) return 1;
  Context* c = e->type() == MV_ContextType ? static_cast<Context*>(e) : nullptr;
  // Holds a context alive across insert(), which may take and drop references of its own; the
  // matching rel_ref() gives this one back whether or not insert() succeeded.
  if (c != nullptr) c->get_ref(__PRETTY_FUNCTION__);
  int rc = insert(spec, e);
  if (c != nullptr) c->rel_ref(__PRETTY_FUNCTION__);
  return rc;
}

Element* Context::fetch(MV_Specification) { return nullptr; }

// Takes the full or the short form, so "MV_VarX" and "X" would find the same item. Null can mean
// an unknown name or an item that this object does not supply.
Element* Context::fetch(const char* name) {
  if (name == nullptr) return nullptr;
  for (const SpecName& s : kSpecs)
    if (strcmp(s.name, name) == 0 || strcmp(s.name + 6, name) == 0)
      return fetch(static_cast<MV_Specification>(s.value));
  return nullptr;
}

int Context::do_insert(MV_Specification spec, Element*) {
  if (dprintf_flag_is_set(D_ROUTE))
    dprintfx(D_ROUTE, "%s: item %s (%d) not kept by %s.\n", __PRETTY_FUNCTION__,
             specification_name(spec), static_cast<int>(spec), type_name());
  return 1;
}

int Context::route_variable(MvStream& s, MV_Specification spec) {
  return route_variable(s, spec, __PRETTY_FUNCTION__);
}

// Routes one item with its number. When decoding, the number read must equal spec; a mismatch
// fails after the number has been consumed, so the caller cannot simply try another item.
int Context::route_variable(MvStream& s, MV_Specification spec, const char* where) {
  int rc;
  if (s.isDecoding()) {
    int tag = 0;
    rc = s.route(tag);
    if (rc && tag != spec) {
      dprintfx(D_ALWAYS, "%s: item %d received where %s (%d) was expected.\n",
               __PRETTY_FUNCTION__, tag, specification_name(spec), static_cast<int>(spec));
      rc = 0;
    }
    rc = rc && decode(spec, s);
  } else {
    int tag = spec;
    rc = s.route(tag);
    Element* e = rc ? fetch(spec) : nullptr;
    rc = rc && s.route(e);
    // The fetched element is given back even when routing it failed.
    if (e != nullptr) e->deallocate();
  }
  if (rc) {
    // Every item of every object passes here: the names are looked up only
    // when the line is written.
    if (dprintf_flag_is_set(D_ROUTE))
      dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), specification_name(spec),
               static_cast<long>(spec), where);
  } else {
    dprintfx(D_ALWAYS | D_ROUTE_FAILURE | D_CATALOG, 33, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
             dprintf_command(), specification_name(spec), static_cast<long>(spec), where);
  }
  return rc;
}

namespace {

// The item's number and its element's kind, the start of every item.
int item_head(MvStream& s, MV_Specification spec, int kind) {
  if (!s.isEncoding()) return 0;
  // Reserves both words (8 bytes) in one step. A null result means the buffer cannot supply them
  // in one piece, and the words are then routed one at a time.
  if (int32_t* p = xdr_inline(s.xdrs(), 2 * BYTES_PER_XDR_UNIT)) {
    IXDR_PUT_INT32(p, static_cast<int32_t>(spec));
    IXDR_PUT_INT32(p, static_cast<int32_t>(kind));
    return 1;
  }
  int tag = spec;
  return s.route(tag) && s.route(kind);
}

// Logs the item as route_variable() does; the names are looked up only
// when a line is written.
int item_done(int rc, MV_Specification spec, const Context* c) {
  if (!rc)
    dprintfx(D_ALWAYS | D_ROUTE_FAILURE | D_CATALOG, 33, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
             dprintf_command(), specification_name(spec), static_cast<long>(spec), c->type_name());
  else if (dprintf_flag_is_set(D_ROUTE))
    dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), specification_name(spec),
             static_cast<long>(spec), c->type_name());
  return rc;
}

}  // namespace

// On a stream that is not encoding, item_head() returns 0, so the call is logged as a failure and
// nothing is written.
int Context::route_item(MvStream& s, MV_Specification spec, int value) {
  // The three words at once when the stream's buffer has room for them.
  if (s.isEncoding()) {
    if (int32_t* p = xdr_inline(s.xdrs(), 3 * BYTES_PER_XDR_UNIT)) {
      IXDR_PUT_INT32(p, static_cast<int32_t>(spec));
      IXDR_PUT_INT32(p, static_cast<int32_t>(MV_IntegerType));
      IXDR_PUT_INT32(p, value);
      return item_done(1, spec, this);
    }
  }
  int rc = item_head(s, spec, MV_IntegerType) && s.route(value);
  return item_done(rc, spec, this);
}

int Context::route_item(MvStream& s, MV_Specification spec, int64_t value) {
  if (s.isEncoding()) {
    if (int32_t* p = xdr_inline(s.xdrs(), 4 * BYTES_PER_XDR_UNIT)) {
      // The unsigned copy makes the shift fill with zeros. The high word goes first: 4294967298,
      // which is 2^32 + 2, is written as 1 and then 2.
      uint64_t u = static_cast<uint64_t>(value);
      IXDR_PUT_INT32(p, static_cast<int32_t>(spec));
      IXDR_PUT_INT32(p, static_cast<int32_t>(MV_Integer64Type));
      IXDR_PUT_U_INT32(p, static_cast<uint32_t>(u >> 32));
      IXDR_PUT_U_INT32(p, static_cast<uint32_t>(u));
      return item_done(1, spec, this);
    }
  }
  int rc = item_head(s, spec, MV_Integer64Type) && s.route(value);
  return item_done(rc, spec, this);
}

int Context::route_item(MvStream& s, MV_Specification spec, double value) {
  int rc = item_head(s, spec, MV_FloatType) && s.route(value);
  return item_done(rc, spec, this);
}

int Context::route_item(MvStream& s, MV_Specification spec, const string& value) {
  // route() takes a non-const reference because it serves both directions. The cast does not lead
  // to a change of value, since item_head() has already refused any stream that is not encoding.
  int rc = item_head(s, spec, MV_StringType) && s.route(const_cast<string&>(value));
  return item_done(rc, spec, this);
}

int Context::route_item(MvStream& s, MV_Specification spec, const Vector<string>& values) {
  // The list's form: the members' kind, their count, each text.
  int member = MV_StringType;
  unsigned n = static_cast<unsigned>(values.size());
  // The size is tested first, so a list over the limit writes nothing at all. Two texts give spec,
  // MV_ArrayType, MV_StringType, 2 and then the texts; an empty list ends at the count 0.
  int rc = static_cast<unsigned>(values.size()) <= MV_MAX_ARRAY_COUNT &&
           item_head(s, spec, MV_ArrayType) && s.route(member) && s.route(n);
  for (int i = 0; rc && i < values.size(); ++i) rc = s.route(const_cast<string&>(values[i]));
  return item_done(rc, spec, this);
}

namespace {

// Reads an element of an unexpected kind and converts it with 'convert';
// 1, 2 (missing) or 0 as decode_item().
template <class F>
int decode_other(MvStream& s, int kind, F convert) {
  Element* e = nullptr;
  if (!Element::route_decode_kind(s, kind, e)) return 0;
  if (e == nullptr) return 2;
  int ok = convert(e);
  if (!ok)
    dprintfx(D_ALWAYS, "%s: an item of kind %d (%s) does not convert.\n", __PRETTY_FUNCTION__, kind,
             type_to_string(kind));
  Element::discard(e);
  return ok ? 1 : 0;
}

}  // namespace

// Expects the item number to have been read already. A plain integer is read straight into value;
// another kind is built as an element and converted. When the result is 2, value is left as it
// was, so a default set beforehand survives.
int Context::decode_item(MvStream& s, int& value) {
  int kind = 0;
  if (!s.isDecoding() || !s.route(kind)) return 0;
  if (kind == MV_IntegerType) return s.route(value) ? 1 : 0;
  return decode_other(s, kind, [&](Element* e) { return e->to_int(value); });
}

int Context::decode_item(MvStream& s, int64_t& value) {
  int kind = 0;
  if (!s.isDecoding() || !s.route(kind)) return 0;
  if (kind == MV_Integer64Type) return s.route(value) ? 1 : 0;
  return decode_other(s, kind, [&](Element* e) {
    // Converts into a local first, so a failed conversion leaves value unchanged.
    int64 v = 0;
    if (!e->to_int64(v)) return 0;
    value = v;
    return 1;
  });
}

int Context::decode_item(MvStream& s, double& value) {
  int kind = 0;
  if (!s.isDecoding() || !s.route(kind)) return 0;
  if (kind == MV_FloatType) return s.route(value) ? 1 : 0;
  return decode_other(s, kind, [&](Element* e) { return e->to_float(value); });
}

int Context::decode_item(MvStream& s, string& value) {
  int kind = 0;
  if (!s.isDecoding() || !s.route(kind)) return 0;
  if (kind == MV_StringType) return s.route(value) ? 1 : 0;
  return decode_other(s, kind, [&](Element* e) {
    string v;
    if (!e->to_string(v)) return 0;
    value = v;
    return 1;
  });
}

int Context::decode_item(MvStream& s, Vector<string>& values) {
  int kind = 0;
  if (!s.isDecoding() || !s.route(kind)) return 0;
  // Lists have no direct path: whatever the kind, an element is built and to_vector() decides
  // whether it fits.
  return decode_other(s, kind, [&](Element* e) { return e->to_vector(values); });
}

Context* Context::allocate_context(int type) {
  Context* c = context_factory().allocate_context(type);
  if (c == nullptr)
    dprintfx(D_ALWAYS, "%s: no object of kind %d (%s) can be made.\n", __PRETTY_FUNCTION__, type,
             type_to_string(type));
  return c;
}

// MV_MaxType itself is a valid index. A second registration for a kind silently replaces the
// first. The release store pairs with the acquire loads, so a thread that sees the function also
// sees what was set up before it was registered.
int ContextFactory::add_context_allocator(int type, ContextAllocator fn) {
  if (type < 0 || type > MV_MaxType) return -1;
  allocators[type].store(fn, std::memory_order_release);
  return 0;
}

// An allocate_context() that has already loaded the pointer still calls the function, so it must
// stay callable after removal.
void ContextFactory::remove_context_allocator(int type) {
  if (type < 0 || type > MV_MaxType) return;
  allocators[type].store(nullptr, std::memory_order_release);
}

int ContextFactory::is_registered(int type) {
  if (type < 0 || type > MV_MaxType) return 0;
  return allocators[type].load(std::memory_order_acquire) != nullptr;
}

Context* ContextFactory::allocate_context(int type) {
  if (type < 0 || type > MV_MaxType) return nullptr;
  // Loaded once, so the pointer tested is the one called even if another thread removes it in
  // between.
  ContextAllocator fn = allocators[type].load(std::memory_order_acquire);
  if (fn == nullptr) return nullptr;
  Context* c = fn();
  // A function registered under the wrong number is caught here: if kind 5 produced an object of
  // kind 7, it would be logged and discarded, and the caller would get null.
  if (c != nullptr && c->sub_type() != type) {
    dprintfx(D_ALWAYS, "%s: the create function of kind %d made kind %d.\n", __PRETTY_FUNCTION__,
             type, static_cast<int>(c->sub_type()));
    Element::discard(c);
    return nullptr;
  }
  return c;
}

ContextFactory& context_factory() {
  // Built on first use, so allocators can be registered during static initialization whatever the
  // order of the source files.
  static ContextFactory factory;
  return factory;
}

// Reads one element as a refresh rule and sets it on the stream. Failure is -1, not the 0 used
// elsewhere here, and leaves the stream's rule as it was.
int decode_refresh_route(MvStream& s) {
  Element* e = nullptr;
  if (!Element::route_decode(s, e) || e == nullptr) return -1;
  int v = -1;
  int ok = e->to_int(v) && validRefreshRule(v);
  Element::discard(e);
  if (!ok) return -1;
  s.refreshRoute(static_cast<refresh_values>(v));
  return v;
}
