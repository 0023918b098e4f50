// The object model's element layer: kind names, the plain element kinds,
// and the decoder that turns a kind on the stream into an element.
#include "lib/sdo/element.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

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

// Holds the shortened names at the same indexes as kKinds. "MV_StringType" loses its first three
// characters and then the four of "Type", leaving "String".
struct ShortNames {
  char text[sizeof kKinds / sizeof kKinds[0]][64];
  ShortNames() {
    for (size_t i = 0; i < sizeof kKinds / sizeof kKinds[0]; ++i) {
      const char* n = kKinds[i].name + 3;  // past "MV_"
      size_t len = strlen(n);
      // Requiring more than four characters keeps a name that is just "Type" from becoming empty.
      if (len > 4 && strcmp(n + len - 4, "Type") == 0) len -= 4;
      // Longer names are cut to 63 characters so that the terminator still fits.
      if (len >= sizeof text[i]) len = sizeof text[i] - 1;
      memcpy(text[i], n, len);
      text[i][len] = '\0';
    }
  }
};

// Built on the first call, which the language makes safe between threads; the texts then stay
// valid until the program exits.
const ShortNames& short_names() {
  static const ShortNames names;
  return names;
}

// How deep the calling thread is inside nested element reads.
thread_local int decode_depth = 0;

// Counting in the constructor and destructor keeps the depth right on every return path, including
// failed reads.
struct DepthGuard {
  DepthGuard() { ++decode_depth; }
  ~DepthGuard() { --decode_depth; }
  bool too_deep() const { return decode_depth > MV_MAX_ELEMENT_DEPTH; }
};

#if defined(__SANITIZE_ADDRESS__)
// With the address sanitizer on, blocks go straight to the global operators, so it can still
// detect use of a freed element.
#define MV_ELEMENT_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MV_ELEMENT_CACHE 0
#endif
#endif
#ifndef MV_ELEMENT_CACHE
#define MV_ELEMENT_CACHE 1
#endif

// The calling thread's freed element blocks: one list per 16-byte size
// class up to 64 bytes, each kept to kMaxCached blocks. Plain data, so that
// reaching it costs no initialisation check; the reaper below gives the
// blocks back when the thread ends.
constexpr int kClasses = 4;
// Bounds what a thread can hoard: with classes of 16, 32, 48 and 64 bytes, 1024 blocks of each
// come to 160 KiB.
constexpr int kMaxCached = 1024;
// The link is stored inside the freed block itself, which works because the smallest class has 16
// bytes.
struct Block {
  Block* next;
};
struct BlockCache {
  Block* head[kClasses];
  int count[kClasses];
  int state;  // 0 not yet used, 1 in use, 2 thread ending
};
thread_local BlockCache block_cache;

struct BlockCacheReaper {
  int armed = 0;
  ~BlockCacheReaper() {
    // Set before the lists are emptied, so elements freed by later thread-exit destructors go
    // directly to operator delete instead of into a list nobody empties again.
    block_cache.state = 2;
    for (int c = 0; c < kClasses; ++c) {
      while (block_cache.head[c] != nullptr) {
        Block* b = block_cache.head[c];
        block_cache.head[c] = b->next;
        ::operator delete(b);
      }
      block_cache.count[c] = 0;
    }
  }
};
thread_local BlockCacheReaper block_cache_reaper;

// The size class of 'n' bytes, or -1 when not cached.
inline int size_class(size_t n) { return n == 0 || n > 64 ? -1 : static_cast<int>((n - 1) / 16); }

}  // namespace

void* element_block_alloc(size_t n) {
  // Sizes 1 to 16 give class 0, 17 gives 1, 64 gives 3, and 65 gives -1, which bypasses the lists.
  int c = MV_ELEMENT_CACHE ? size_class(n) : -1;
  if (c < 0) return ::operator new(n);
  BlockCache& cache = block_cache;
  Block* b = cache.head[c];
  // Allocates the full class size, not n: a 24-byte request gets 32 bytes, because the block may
  // later be reused for any size from 17 to 32.
  if (b == nullptr) return ::operator new(static_cast<size_t>(c + 1) * 16);
  cache.head[c] = b->next;
  --cache.count[c];
  return b;
}

// The size must fall in the same class as at allocation, or the block would join a list of larger
// blocks. It joins the list of the freeing thread, whichever thread allocated it.
void element_block_free(void* p, size_t n) {
  if (p == nullptr) return;
  int c = MV_ELEMENT_CACHE ? size_class(n) : -1;
  if (c >= 0) {
    BlockCache& cache = block_cache;
    if (cache.state == 0) {
      // First use on this thread: make sure the blocks go back at its end.
      block_cache_reaper.armed = 1;
      cache.state = 1;
    }
    // A full list or an ending thread falls through to operator delete.
    if (cache.state == 1 && cache.count[c] < kMaxCached) {
      Block* b = static_cast<Block*>(p);
      b->next = cache.head[c];
      cache.head[c] = b;
      ++cache.count[c];
      return;
    }
  }
  ::operator delete(p);
}

const char* type_to_string(int type) {
  for (size_t i = 0; i < sizeof kKinds / sizeof kKinds[0]; ++i)
    if (kKinds[i].value == type) return short_names().text[i];
  return "Unknown";
}

int Element::to_string(string& s) const {
  s = "";
  return 0;
}

// Contexts share one type(), so the stream carries sub_type() instead, which tells the decoder
// which context to build.
int Element::wire_kind() const { return type() == MV_ContextType ? sub_type() : type(); }

// Null means the kind is not a plain one; route_decode_kind then asks the context factory.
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
    // A context somebody still holds is left to that holder's last rel_ref. With no holder it is
    // deleted here, since deallocate() does not free contexts.
    if (c->display_ref() == 0) delete c;
    return;
  }
  e->deallocate();
}

int Element::route_decode(MvStream& s, Element*& e) {
  if (!s.isDecoding()) return 0;
  int kind = 0;
  if (!s.route(kind)) return 0;
  return route_decode_kind(s, kind, e);
}

// Reads the body of an element whose kind is already known. With a null e it builds a new element;
// otherwise it decodes into the given one, which must be of the same kind.
int Element::route_decode_kind(MvStream& s, int kind, Element*& e) {
  if (!s.isDecoding()) return 0;
  // A missing element is a success that leaves e as it was, so callers wanting to tell it apart
  // must look at the pointer or the kind.
  if (kind == MV_NullElementKind) return 1;
  DepthGuard depth;
  if (depth.too_deep()) {
    dprintfx(D_ALWAYS, "%s: objects nested deeper than %d refused.\n", __PRETTY_FUNCTION__,
             static_cast<int>(MV_MAX_ELEMENT_DEPTH));
    return 0;
  }
  if (e != nullptr) {
    // Checked before any of the body is read, so the target keeps its value on a mismatch.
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
  // Set only once the whole body has been read, so callers never receive a half-filled element.
  e = made;
  return 1;
}

// Returns 1 when the value was skipped, 0 when reading failed, and -1, with nothing consumed, for
// kinds it does not handle, such as lists and contexts.
int Element::skip_plain(MvStream& s, int kind) {
  switch (kind) {
    case MV_NullElementKind: return 1;
    case MV_IntegerType: {
      int v = 0;
      return s.route(v) ? 1 : 0;
    }
    case MV_Integer64Type: {
      int64_t v = 0;
      return s.route(v) ? 1 : 0;
    }
    case MV_FloatType: {
      double v = 0;
      return s.route(v) ? 1 : 0;
    }
    case MV_StringType: return s.skipText();
    case MV_DatumType: return s.skipDatum();
    default: return -1;
  }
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
  // Out of range leaves v untouched: 5000000000 exceeds INT_MAX and gives 0.
  if (value < INT_MIN || value > INT_MAX) return 0;
  v = static_cast<int>(value);
  return 1;
}
int Integer64Element::route(MvStream& s) {
  // Goes through a local of the exact type the stream takes by reference; a failed read therefore
  // leaves value unchanged.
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

// A failed read leaves the text as it was.
int StringElement::route(MvStream& s) { return s.route(value); }

int StringListElement::to_vector(GenericVector& v) const {
  // Only a vector of strings is accepted; any other is refused before its contents are cleared.
  SimpleVector<string>* out = dynamic_cast<SimpleVector<string>*>(&v);
  if (out == nullptr) return 0;
  out->clear();
  for (const string& m : values) out->insert(m);
  return 1;
}

int StringListElement::route(MvStream& s) {
  // The member kind is sent once for the list, followed by the count and the bare strings. When
  // decoding, the read overwrites this initial value.
  int member = MV_StringType;
  if (!s.route(member)) return 0;
  if (member != MV_StringType) {
    dprintfx(D_ALWAYS, "%s: list of kind %d (%s) refused.\n", __PRETTY_FUNCTION__, member,
             type_to_string(member));
    return 0;
  }
  if (s.isEncoding()) {
    // The same limit applies when reading, so a list the receiver would refuse is not sent.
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
  // Room for the announced members only as far as a short list needs: a
  // huge count costs nothing until its members really arrive.
  std::vector<string> got;
  got.reserve(n < 64 ? n : 64);
  for (unsigned i = 0; i < n; ++i) {
    got.emplace_back();
    if (!s.route(got.back())) return 0;
  }
  // Members are gathered aside and swapped in at the end, so a failure halfway keeps the old list.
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
    // Encoding lends the vector's memory to the datum, whereas a decoded datum brings a buffer
    // that must be freed here after copying.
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
  // The pointer is constant, so a newly built element could not be handed back; decoding needs an
  // existing one to fill.
  if (!isDecoding() || e == nullptr) return 0;
  Element* target = e;
  return Element::route_decode(*this, target);
}

int MvStream::route(Element& e) {
  Element* p = &e;
  return route(static_cast<Element* const&>(p));
}
