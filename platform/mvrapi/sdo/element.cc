// The object model's element layer: kind names, the plain element kinds,
// and the decoder that turns a kind on the stream into an element.
#include "lib/sdo/element.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/sdo/context.h"
#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"
#include "lib/util/dprintf.h"
#include "lib/util/simple_vector.h"

int Element::trace_sdo = 0;

namespace {

struct KindName {
  int value;
  const char* name;
};

// Names are the identifiers without "MV_" and "Type", cut at build time
// into a table filled once.
const KindName kKinds[] = {
#define MV_TYPE_NAME(name, value) {value, #name},
    MV_TYPE_LIST(MV_TYPE_NAME)
#undef MV_TYPE_NAME
};

struct ShortNames {
  char text[sizeof kKinds / sizeof kKinds[0]][64];
  ShortNames() {
    for (size_t i = 0; i < sizeof kKinds / sizeof kKinds[0]; ++i) {
      const char* n = kKinds[i].name + 3;  // past "MV_"
      size_t len = strlen(n);
      if (len > 4 && strcmp(n + len - 4, "Type") == 0) len -= 4;
      if (len >= sizeof text[i]) len = sizeof text[i] - 1;
      memcpy(text[i], n, len);
      text[i][len] = '\0';
    }
  }
};

const ShortNames& short_names() {
  static const ShortNames names;
  return names;
}

// How deep the calling thread is inside nested element reads.
thread_local int decode_depth = 0;

struct DepthGuard {
  DepthGuard() { ++decode_depth; }
  ~DepthGuard() { --decode_depth; }
  bool too_deep() const { return decode_depth > MV_MAX_ELEMENT_DEPTH; }
};

}  // namespace

const char* type_to_string(int type) {
  for (size_t i = 0; i < sizeof kKinds / sizeof kKinds[0]; ++i)
    if (kKinds[i].value == type) return short_names().text[i];
  return "Unknown";
}

int Element::to_string(string& s) const {
  s = "";
  return 0;
}

int Element::wire_kind() const { return type() == MV_ContextType ? sub_type() : type(); }

Element* Element::allocate(int kind) {
  switch (kind) {
    case MV_IntegerType: return new IntegerElement();
    case MV_Integer64Type: return new Integer64Element();
    case MV_FloatType: return new FloatElement();
    case MV_StringType: return new StringElement();
    case MV_ArrayType: return new StringListElement();
    case MV_DatumType: return new DatumElement();
    default: return nullptr;
  }
}

Element* Element::allocate_int(int value) { return new IntegerElement(value); }
Element* Element::allocate_int64(int64 value) { return new Integer64Element(value); }
Element* Element::allocate_float(double value) { return new FloatElement(value); }
Element* Element::allocate_string(const string& value) { return new StringElement(value); }
Element* Element::allocate_string(const char* value) { return new StringElement(string(value)); }

void Element::discard(Element* e) {
  if (e == nullptr) return;
  if (e->type() == MV_ContextType) {
    Context* c = static_cast<Context*>(e);
    if (c->display_ref() == 0) delete c;
    return;
  }
  e->deallocate();
}

int Element::route_decode(MvStream& s, Element*& e) {
  if (!s.isDecoding()) return 0;
  int kind = 0;
  if (!s.route(kind)) return 0;
  if (kind == MV_NullElementKind) return 1;
  DepthGuard depth;
  if (depth.too_deep()) {
    dprintfx(D_ALWAYS, "%s: objects nested deeper than %d refused.\n", __PRETTY_FUNCTION__,
             static_cast<int>(MV_MAX_ELEMENT_DEPTH));
    return 0;
  }
  if (e != nullptr) {
    if (kind != e->wire_kind()) {
      dprintfx(D_ALWAYS, "%s: received an object of kind %d (%s) where %s was expected.\n",
               __PRETTY_FUNCTION__, kind, type_to_string(kind), type_to_string(e->wire_kind()));
      return 0;
    }
    return e->route(s);
  }
  Element* made = allocate(kind);
  if (made == nullptr) made = Context::allocate_context(kind);
  if (made == nullptr) return 0;
  if (!made->route(s)) {
    discard(made);
    return 0;
  }
  e = made;
  return 1;
}

// The plain kinds.

int IntegerElement::to_string(string& s) const {
  s = string(value);
  return 1;
}
int IntegerElement::route(MvStream& s) { return s.route(value); }

int Integer64Element::to_string(string& s) const {
  s = string(static_cast<int64_t>(value));
  return 1;
}
int Integer64Element::to_int(int& v) const {
  if (value < INT_MIN || value > INT_MAX) return 0;
  v = static_cast<int>(value);
  return 1;
}
int Integer64Element::route(MvStream& s) {
  int64_t v = value;
  if (!s.route(v)) return 0;
  value = v;
  return 1;
}

int FloatElement::to_string(string& s) const {
  s = string(value);
  return 1;
}
int FloatElement::route(MvStream& s) { return s.route(value); }

int StringElement::route(MvStream& s) {
  if (s.isEncoding()) return s.route(value);
  string v;
  if (!s.route(v)) return 0;
  value = v;
  return 1;
}

int StringListElement::to_vector(GenericVector& v) const {
  SimpleVector<string>* out = dynamic_cast<SimpleVector<string>*>(&v);
  if (out == nullptr) return 0;
  out->clear();
  for (const string& m : values) out->insert(m);
  return 1;
}

int StringListElement::route(MvStream& s) {
  int member = MV_StringType;
  if (!s.route(member)) return 0;
  if (member != MV_StringType) {
    dprintfx(D_ALWAYS, "%s: list of kind %d (%s) refused.\n", __PRETTY_FUNCTION__, member,
             type_to_string(member));
    return 0;
  }
  if (s.isEncoding()) {
    if (values.size() > MV_MAX_ARRAY_COUNT) return 0;
    unsigned n = static_cast<unsigned>(values.size());
    if (!s.route(n)) return 0;
    for (string& m : values)
      if (!s.route(m)) return 0;
    return 1;
  }
  unsigned n = 0;
  if (!s.route(n)) return 0;
  if (n > MV_MAX_ARRAY_COUNT) {
    dprintfx(D_ALWAYS, "%s: list of %u members refused (limit %u).\n", __PRETTY_FUNCTION__, n,
             static_cast<unsigned>(MV_MAX_ARRAY_COUNT));
    return 0;
  }
  std::vector<string> got;
  for (unsigned i = 0; i < n; ++i) {
    string m;
    if (!s.route(m)) return 0;
    got.push_back(m);
  }
  values.swap(got);
  return 1;
}

DatumElement::DatumElement(const void* p, int n) {
  if (p != nullptr && n > 0) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    bytes.assign(b, b + n);
  }
}

int DatumElement::route(MvStream& s) {
  datum d;
  if (s.isEncoding()) {
    if (bytes.size() > MV_MAX_DATUM_LENGTH) return 0;
    d.dptr = bytes.data();
    d.dsize = static_cast<int>(bytes.size());
    return s.route(d);
  }
  if (!s.route(d)) return 0;
  const unsigned char* b = static_cast<const unsigned char*>(d.dptr);
  bytes.assign(b, b + d.dsize);
  free(d.dptr);
  return 1;
}

// Elements on the stream.

int MvStream::route(Element* const& e) {
  if (isEncoding()) {
    int kind = e == nullptr ? static_cast<int>(MV_NullElementKind) : e->wire_kind();
    if (!NetStream::route(kind)) return 0;
    return e == nullptr || e->route(*this);
  }
  if (!isDecoding() || e == nullptr) return 0;
  Element* target = e;
  return Element::route_decode(*this, target);
}

int MvStream::route(Element& e) {
  Element* p = &e;
  return route(static_cast<Element* const&>(p));
}
