// Plumbing shared by the small routable records of the job model (step
// variables, nodes, tasks, task instances, requirements, network usages):
// their wire kinds and item numbers, the plain-field routing that each record
// describes once through a visitor, and the bounded child lists they hold.
//
// A record lists its plain fields in one member template
//   template <class V> void visitFields(V& v) { v(MV_VarX, x); ... }
// and the helpers below encode, fetch and insert them from that one list, so
// the encoder and the decoder cannot disagree. Field kinds: string, int,
// int64_t and the bounded unsigned kinds (a decoded value outside its range
// fails the record) and double (a float element). Not thread-safe: the owning step's lock guards a record.
#ifndef MORV_LIB_JOB_JOB_FIELDS_H
#define MORV_LIB_JOB_JOB_FIELDS_H

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/sdo/context.h"
#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"
#include "lib/util/mvstring.h"

// Bounds of what one decoded step takes; a longer list fails the step.
enum {
  MV_MAX_STEP_NODES = 4096,
  MV_MAX_NODE_TASKS = 4096,
  MV_MAX_TASK_INSTANCES = 1 << 16,
  MV_MAX_RESOURCE_REQS = 1024,
  MV_MAX_ADAPTER_REQS = 1024,
  MV_MAX_NETWORK_USAGES = 1024,
  MV_MAX_NODE_MACHINES = 1 << 16,
  MV_MAX_CPU_USAGES = 4096,
  MV_MAX_STEP_MACHINE_STATUS = 1 << 16,
  MV_MAX_SCALE_ACROSS_CLUSTERS = 256,
  // Tasks, task instances and node machines over all the nodes of one step.
  MV_MAX_STEP_PLACEMENTS = 1 << 18
};

// Unsigned fields that must arrive within their width.
struct U16Field {
  uint16_t& v;
};
struct U32Field {
  uint32_t& v;
};

namespace job_fields {

inline MV_Specification spec(int n) { return static_cast<MV_Specification>(n); }

// Writes every field as its item number and element: the item number, the
// element's kind and its value, written straight from the field (the bytes
// of the element, without making one). The bytes collect in a buffer of
// the encoder's and go to the stream in a few pieces, not one call into
// the stream per word: the same bytes, and the same record fragments,
// since the stream's buffer is filled to its end either way.
class Encoder {
 public:
  explicit Encoder(MvStream& s) : s_(s) {}
  void operator()(MV_Specification spec, string& x) {
    unsigned n = static_cast<unsigned>(x.length());
    head(spec, MV_StringType, 1);
    word(n);
    bytes(x.c_str(), n);
  }
  void operator()(MV_Specification spec, int& x) {
    head(spec, MV_IntegerType, 1);
    word(static_cast<uint32_t>(x));
  }
  void operator()(MV_Specification spec, int64_t& x) { put64(spec, MV_Integer64Type, static_cast<uint64_t>(x)); }
  void operator()(MV_Specification spec, double& x) {
    // An IEEE double, most significant byte first, as xdr_double writes it.
    uint64_t u;
    static_assert(sizeof u == sizeof x, "an IEEE double");
    memcpy(&u, &x, sizeof u);
    put64(spec, MV_FloatType, u);
  }
  void operator()(MV_Specification spec, uint64_t& x) { put64(spec, MV_Integer64Type, x); }
  void operator()(MV_Specification spec, U16Field f) {
    head(spec, MV_IntegerType, 1);
    word(static_cast<uint32_t>(static_cast<int>(f.v)));
  }
  void operator()(MV_Specification spec, U32Field f) { put64(spec, MV_Integer64Type, f.v); }
  // Writes what is left; 1 when every byte went to the stream.
  int ok() {
    flush();
    return ok_;
  }

 private:
  void put64(MV_Specification spec, int kind, uint64_t u) {
    head(spec, kind, 2);
    word(static_cast<uint32_t>(u >> 32));
    word(static_cast<uint32_t>(u));
  }
  // The item number and kind, with room for 'words' more.
  void head(MV_Specification spec, int kind, unsigned words) {
    if (sizeof buf_ - used_ < (2 + words) * 4) flush();
    word(static_cast<uint32_t>(spec));
    word(static_cast<uint32_t>(kind));
  }
  void word(uint32_t w) {
    if (sizeof buf_ - used_ < 4) flush();
    unsigned char* p = buf_ + used_;
    p[0] = static_cast<unsigned char>(w >> 24);
    p[1] = static_cast<unsigned char>(w >> 16);
    p[2] = static_cast<unsigned char>(w >> 8);
    p[3] = static_cast<unsigned char>(w);
    used_ += 4;
  }
  // 'n' bytes and zeros to a multiple of 4.
  void bytes(const char* p, unsigned n) {
    unsigned pad = (4 - n % 4) % 4;
    if (n + pad > sizeof buf_ - used_) {
      flush();
      if (n + pad > sizeof buf_) {
        static const char zeros[4] = {0, 0, 0, 0};
        if (ok_ && n > 0) ok_ = s_.putBytes(p, n);
        if (ok_ && pad > 0) ok_ = s_.putBytes(zeros, pad);
        return;
      }
    }
    if (n > 0) memcpy(buf_ + used_, p, n);
    memset(buf_ + used_ + n, 0, pad);
    used_ += n + pad;
  }
  // In place while the stream's buffer has room (so a buffer filled to
  // its end is sent when the next bytes come, as word by word), else
  // through the stream's byte writes.
  void flush() {
    if (used_ > 0 && ok_) {
      int32_t* p = s_.isEncoding() ? xdr_inline(s_.xdrs(), used_) : nullptr;
      if (p != nullptr) memcpy(p, buf_, used_);
      else ok_ = s_.putBytes(reinterpret_cast<const char*>(buf_), used_);
    }
    used_ = 0;
  }
  MvStream& s_;
  int ok_ = 1;
  unsigned used_ = 0;
  unsigned char buf_[1024];
};

// The element of one field, or null when the record has no such field.
class Fetcher {
 public:
  explicit Fetcher(MV_Specification want) : want_(want) {}
  void operator()(MV_Specification spec, string& x) {
    if (spec == want_) out = Element::allocate_string(x);
  }
  void operator()(MV_Specification spec, int& x) {
    if (spec == want_) out = Element::allocate_int(x);
  }
  void operator()(MV_Specification spec, int64_t& x) {
    if (spec == want_) out = Element::allocate_int64(x);
  }
  void operator()(MV_Specification spec, double& x) {
    if (spec == want_) out = Element::allocate_float(x);
  }
  void operator()(MV_Specification spec, uint64_t& x) {
    if (spec == want_) out = Element::allocate_int64(static_cast<int64_t>(x));
  }
  void operator()(MV_Specification spec, U16Field f) {
    if (spec == want_) out = Element::allocate_int(f.v);
  }
  void operator()(MV_Specification spec, U32Field f) {
    if (spec == want_) out = Element::allocate_int64(f.v);
  }
  Element* out = nullptr;

 private:
  MV_Specification want_;
};

// Stores one decoded element into its field. 'found' tells whether the
// record has the field; 'ok' is 0 when the element has the wrong kind or
// its value does not fit.
class Inserter {
 public:
  Inserter(MV_Specification want, Element* e) : want_(want), e_(e) {}
  void operator()(MV_Specification spec, string& x) {
    if (spec != want_) return;
    found = 1;
    if (e_->type() != MV_StringType) ok = 0;
    else e_->to_string(x);
  }
  void operator()(MV_Specification spec, int& x) {
    if (spec != want_) return;
    found = 1;
    int v = 0;
    if (!e_->to_int(v)) ok = 0;
    else x = v;
  }
  void operator()(MV_Specification spec, int64_t& x) {
    if (spec != want_) return;
    found = 1;
    int64 v = 0;
    if (!e_->to_int64(v)) ok = 0;
    else x = v;
  }
  void operator()(MV_Specification spec, double& x) {
    if (spec != want_) return;
    found = 1;
    double v = 0;
    if (e_->type() != MV_FloatType || !e_->to_float(v)) ok = 0;
    else x = v;
  }
  void operator()(MV_Specification spec, uint64_t& x) {
    if (spec != want_) return;
    found = 1;
    int64 v = 0;
    if (!e_->to_int64(v)) ok = 0;
    else x = static_cast<uint64_t>(v);
  }
  void operator()(MV_Specification spec, U16Field f) {
    if (spec != want_) return;
    found = 1;
    int64 v = 0;
    if (!e_->to_int64(v) || v < 0 || v > 0xffff) ok = 0;
    else f.v = static_cast<uint16_t>(v);
  }
  void operator()(MV_Specification spec, U32Field f) {
    if (spec != want_) return;
    found = 1;
    int64 v = 0;
    if (!e_->to_int64(v) || v < 0 || v > 0xffffffffLL) ok = 0;
    else f.v = static_cast<uint32_t>(v);
  }
  int found = 0;
  int ok = 1;

 private:
  MV_Specification want_;
  Element* e_;
};

// The Encoder's way: a buffer of its own put into the stream in pieces.
template <class R>
int encodeFieldsPiecewise(R& r, MvStream& s) {
  Encoder enc(s);
  r.visitFields(enc);
  return enc.ok();
}

// The bytes the Encoder writes for a record's fields.
class Sizer {
 public:
  void operator()(MV_Specification, string& x) { add(12 + ((static_cast<size_t>(x.length()) + 3) & ~size_t{3})); }
  void operator()(MV_Specification, int&) { add(12); }
  void operator()(MV_Specification, int64_t&) { add(16); }
  void operator()(MV_Specification, double&) { add(16); }
  void operator()(MV_Specification, uint64_t&) { add(16); }
  void operator()(MV_Specification, U16Field) { add(12); }
  void operator()(MV_Specification, U32Field) { add(16); }
  size_t bytes = 0;

 private:
  void add(size_t n) { bytes += n; }
};

// Writes the Encoder's bytes into a piece of the stream's buffer taken
// whole (sized by the Sizer): the same bytes, without a test per word.
class InPlaceEncoder {
 public:
  explicit InPlaceEncoder(int32_t* p) : p_(reinterpret_cast<unsigned char*>(p)) {}
  void operator()(MV_Specification spec, string& x) {
    unsigned n = static_cast<unsigned>(x.length());
    unsigned pad = (4 - n % 4) % 4;
    unsigned char* p = head(p_, spec, MV_StringType);
    p = word(p, n);
    if (n > 0) memcpy(p, x.c_str(), n);
    memset(p + n, 0, pad);
    p_ = p + n + pad;
  }
  void operator()(MV_Specification spec, int& x) { p_ = word(head(p_, spec, MV_IntegerType), static_cast<uint32_t>(x)); }
  void operator()(MV_Specification spec, int64_t& x) { put64(spec, MV_Integer64Type, static_cast<uint64_t>(x)); }
  void operator()(MV_Specification spec, double& x) {
    uint64_t u;
    memcpy(&u, &x, sizeof u);
    put64(spec, MV_FloatType, u);
  }
  void operator()(MV_Specification spec, uint64_t& x) { put64(spec, MV_Integer64Type, x); }
  void operator()(MV_Specification spec, U16Field f) {
    p_ = word(head(p_, spec, MV_IntegerType), static_cast<uint32_t>(static_cast<int>(f.v)));
  }
  void operator()(MV_Specification spec, U32Field f) { put64(spec, MV_Integer64Type, f.v); }
  const unsigned char* at() const { return p_; }

 private:
  void put64(MV_Specification spec, int kind, uint64_t u) {
    unsigned char* p = head(p_, spec, kind);
    p = word(p, static_cast<uint32_t>(u >> 32));
    p_ = word(p, static_cast<uint32_t>(u));
  }
  static unsigned char* head(unsigned char* p, MV_Specification spec, int kind) {
    return word(word(p, static_cast<uint32_t>(spec)), static_cast<uint32_t>(kind));
  }
  static unsigned char* word(unsigned char* p, uint32_t w) {
    p[0] = static_cast<unsigned char>(w >> 24);
    p[1] = static_cast<unsigned char>(w >> 16);
    p[2] = static_cast<unsigned char>(w >> 8);
    p[3] = static_cast<unsigned char>(w);
    return p + 4;
  }
  unsigned char* p_;
};

// The largest record written in one piece.
const size_t kInPlaceLimit = 64u << 10;

// While the stream's buffer has room for all of the record's fields they
// go in one piece (the bytes, and so the record fragments, are those of the
// Encoder); else through the Encoder.
template <class R>
int encodeFields(R& r, MvStream& s) {
  if (s.isEncoding()) {
    Sizer size;
    r.visitFields(size);
    int32_t* p = size.bytes <= kInPlaceLimit ? xdr_inline(s.xdrs(), static_cast<int>(size.bytes)) : nullptr;
    if (p != nullptr) {
      InPlaceEncoder w(p);
      r.visitFields(w);
      if (w.at() != reinterpret_cast<unsigned char*>(p) + size.bytes) abort();  // the Sizer's count is the bytes
      return 1;
    }
  }
  return encodeFieldsPiecewise(r, s);
}

template <class R>
Element* fetchField(R& r, MV_Specification spec) {
  Fetcher f(spec);
  r.visitFields(f);
  return f.out;
}

// Where each plain field of a record type lies: its item number, kind and
// offset in the record, sorted by item number. Made once per type from the
// first record's visitFields, so that storing a decoded field is one search
// instead of a walk over every field.
class FieldTable {
 public:
  enum Kind { kString, kInt, kInt64, kDouble, kUint64, kU16, kU32 };
  struct Slot {
    int spec;
    Kind kind;
    size_t offset;
  };

  template <class R>
  static FieldTable of(R& r) {
    FieldTable t;
    Recorder rec(reinterpret_cast<const char*>(&r), sizeof(R), t.slots_);
    r.visitFields(rec);
    t.usable_ = rec.usable;
    std::sort(t.slots_.begin(), t.slots_.end(), [](const Slot& a, const Slot& b) { return a.spec < b.spec; });
    for (size_t i = 1; i < t.slots_.size(); ++i)
      if (t.slots_[i].spec == t.slots_[i - 1].spec) t.usable_ = 0;  // the walk stores the first: keep the walk
    // Item numbers of a record lie close together: an index by number
    // finds a field without a search.
    if (!t.slots_.empty() && t.slots_.back().spec - t.slots_.front().spec < 4096) {
      t.base_ = t.slots_.front().spec;
      t.index_.assign(static_cast<size_t>(t.slots_.back().spec - t.base_ + 1), Slot{-1, kString, 0});
      for (const Slot& slot : t.slots_) t.index_[slot.spec - t.base_] = slot;
    }
    return t;
  }

  // Whether every field lies inside the record (else the walk is used).
  int usable() const { return usable_; }

  // The field of item 'spec', or null.
  const Slot* find(MV_Specification spec) const {
    int want = spec;
    if (!index_.empty()) {
      if (want < base_ || want - base_ >= static_cast<int>(index_.size())) return nullptr;
      const Slot& at = index_[want - base_];
      return at.spec < 0 ? nullptr : &at;
    }
    auto it = std::lower_bound(slots_.begin(), slots_.end(), want,
                               [](const Slot& a, int w) { return a.spec < w; });
    return it == slots_.end() || it->spec != want ? nullptr : &*it;
  }

  // Reads a value sent in the field's own kind straight into the field:
  // 1 read, 0 failed, -1 not that kind (nothing more was read).
  template <class R>
  static int readNative(R& r, const Slot& slot, int kind, MvStream& s) {
    char* at = reinterpret_cast<char*>(&r) + slot.offset;
    switch (slot.kind) {
      case kString:
        if (kind != MV_StringType) return -1;
        return s.route(*reinterpret_cast<string*>(at)) ? 1 : 0;
      case kInt:
        if (kind != MV_IntegerType) return -1;
        return s.route(*reinterpret_cast<int*>(at)) ? 1 : 0;
      case kInt64:
        if (kind != MV_Integer64Type) return -1;
        return s.route(*reinterpret_cast<int64_t*>(at)) ? 1 : 0;
      case kDouble:
        if (kind != MV_FloatType) return -1;
        return s.route(*reinterpret_cast<double*>(at)) ? 1 : 0;
      default: return -1;
    }
  }

  // 1 stored, 0 refused, -1 not a field of the record.
  template <class R>
  int insert(R& r, MV_Specification spec, Element* e) const {
    const Slot* it = find(spec);
    if (it == nullptr) return -1;
    char* at = reinterpret_cast<char*>(&r) + it->offset;
    Inserter ins(spec, e);
    switch (it->kind) {
      case kString: ins(spec, *reinterpret_cast<string*>(at)); break;
      case kInt: ins(spec, *reinterpret_cast<int*>(at)); break;
      case kInt64: ins(spec, *reinterpret_cast<int64_t*>(at)); break;
      case kDouble: ins(spec, *reinterpret_cast<double*>(at)); break;
      case kUint64: ins(spec, *reinterpret_cast<uint64_t*>(at)); break;
      case kU16: ins(spec, U16Field{*reinterpret_cast<uint16_t*>(at)}); break;
      case kU32: ins(spec, U32Field{*reinterpret_cast<uint32_t*>(at)}); break;
    }
    return ins.ok;
  }

 private:
  class Recorder {
   public:
    Recorder(const char* base, size_t size, std::vector<Slot>& out) : base_(base), size_(size), out_(out) {}
    void operator()(MV_Specification spec, string& x) { add(spec, kString, &x, sizeof x); }
    void operator()(MV_Specification spec, int& x) { add(spec, kInt, &x, sizeof x); }
    void operator()(MV_Specification spec, int64_t& x) { add(spec, kInt64, &x, sizeof x); }
    void operator()(MV_Specification spec, double& x) { add(spec, kDouble, &x, sizeof x); }
    void operator()(MV_Specification spec, uint64_t& x) { add(spec, kUint64, &x, sizeof x); }
    void operator()(MV_Specification spec, U16Field f) { add(spec, kU16, &f.v, sizeof f.v); }
    void operator()(MV_Specification spec, U32Field f) { add(spec, kU32, &f.v, sizeof f.v); }
    int usable = 1;

   private:
    void add(MV_Specification spec, Kind kind, const void* field, size_t width) {
      const char* p = static_cast<const char*>(field);
      if (p < base_ || p + width > base_ + size_) {
        usable = 0;
        return;
      }
      out_.push_back({static_cast<int>(spec), kind, static_cast<size_t>(p - base_)});
    }
    const char* base_;
    size_t size_;
    std::vector<Slot>& out_;
  };

  std::vector<Slot> slots_;
  std::vector<Slot> index_;  // the slot by item number - base_ (spec -1: none); empty: search
  int base_ = 0;
  int usable_ = 0;
};

// Inline in every decoder: past the first record it is the test of the
// table's guard, once for every item read.
template <class R>
[[gnu::always_inline]] inline const FieldTable& fieldTable(R& r) {
  static const FieldTable table = FieldTable::of(r);
  return table;
}

// Reads item 'spec' of a record from 's' without an element when the item
// is a plain field sent in its own kind: 1 read, 0 failed; -1 when it is
// not, and then 'kind' holds the kind already read and the value is next.
template <class R>
int decodeField(R& r, MV_Specification spec, MvStream& s, int& kind) {
  kind = -1;
  const FieldTable& table = fieldTable(r);
  if (!table.usable()) return -1;
  const FieldTable::Slot* slot = table.find(spec);
  if (slot == nullptr) return -1;
  if (!s.route(kind)) return 0;
  return FieldTable::readNative(r, *slot, kind, s);
}

// 1 stored, 0 refused, -1 not a field of the record.
template <class R>
int insertField(R& r, MV_Specification spec, Element* e) {
  if (e == nullptr) return 1;
  const FieldTable& table = fieldTable(r);
  if (table.usable()) return table.insert(r, spec, e);
  Inserter ins(spec, e);
  r.visitFields(ins);
  if (!ins.found) return -1;
  return ins.ok;
}

// The context 'e' when it is a context of kind 'kind', else null.
inline Context* contextOfKind(Element* e, MV_Type kind) {
  if (e == nullptr || e->type() != MV_ContextType) return nullptr;
  Context* c = static_cast<Context*>(e);
  return c->sub_type() == kind ? c : nullptr;
}

// Writes 'child' as item 'spec'.
inline int encodeChild(MvStream& s, MV_Specification spec, Context* child) {
  int tag = spec;
  Element* e = child;
  return s.route(tag) && s.route(e);
}

// The plain items that the jobs, steps and step variables this process
// decodes keep, for a command whose listing shows only those: the others are read
// past without being stored, and their fields keep their defaults. Objects
// and lists are read and kept as always. While 'decode_items' is null (as
// everywhere but in such a listing) every item is kept.
class DecodeItems {
 public:
  DecodeItems(const int* items, int count) {
    for (int i = 0; i < count; ++i) {
      if (items[i] < 0) continue;
      size_t at = static_cast<size_t>(items[i]);
      if (at >= keep_.size()) keep_.resize(at + 1, 0);
      keep_[at] = 1;
    }
  }
  bool keeps(int spec) const {
    return static_cast<unsigned>(spec) < keep_.size() && keep_[static_cast<unsigned>(spec)] != 0;
  }

 private:
  std::vector<unsigned char> keep_;  // by item number: 1 kept
};
extern const DecodeItems* decode_items;

// Installs 'items' as decode_items for the scope (the command reads one
// reply at a time), and puts back what was there.
class DecodeOnly {
 public:
  explicit DecodeOnly(const DecodeItems* items) : saved_(decode_items) { decode_items = items; }
  ~DecodeOnly() { decode_items = saved_; }
  DecodeOnly(const DecodeOnly&) = delete;
  DecodeOnly& operator=(const DecodeOnly&) = delete;

 private:
  const DecodeItems* saved_;
};

// Whether item 'spec' is one decode_items leaves out.
inline bool unkept(int spec) { return decode_items != nullptr && !decode_items->keeps(spec); }

// Reads past the plain items of a record that decode_items leaves out, as
// many as the stream's window holds in a row (the rest item by item).
inline void skipUnkept(MvStream& s) {
  if (decode_items == nullptr) return;
  const DecodeItems* keep = decode_items;
  s.skipItems([keep](int spec) { return spec != MV_VarEndOfObject && !keep->keeps(spec); });
}

// Reads a record's items up to its end mark: runs of the plain items that
// decode_items leaves out are read past, every other item goes to
// 'decode(spec)'. 'type' names the record in the refusal of a bad item
// number, which is worded as the generic reader words it.
template <class Decode>
int routeItems(MvStream& s, const char* type, Decode&& decode) {
  for (;;) {
    skipUnkept(s);
    int spec = 0;
    if (!s.route(spec)) return 0;
    if (spec == MV_VarEndOfObject) return 1;
    if (spec < 0) {
      dprintfx(D_ALWAYS, "%s: item number %d refused in %s.\n", "virtual int Context::route(MvStream&)", spec, type);
      return 0;
    }
    if (!decode(static_cast<MV_Specification>(spec))) return 0;
  }
}

// Reads item 'spec' of 'c' that decode_items leaves out: a plain value is
// read past; anything else is read and stored as Context::decode does.
inline int decodeUnkept(Context& c, MV_Specification spec, MvStream& s) {
  int kind = 0;
  if (!s.isDecoding() || !s.route(kind)) return 0;
  int skipped = Element::skip_plain(s, kind);
  if (skipped >= 0) return skipped;
  Element* e = nullptr;
  if (!Element::route_decode_kind(s, kind, e)) return 0;
  return c.insertDecoded(spec, e);
}

}  // namespace job_fields

// An ordered list of records, each held with one reference, released with
// the list. T is a Context.
template <class T>
class RecordList {
 public:
  RecordList() {}
  ~RecordList() { clear(); }
  RecordList(const RecordList&) = delete;
  RecordList& operator=(const RecordList&) = delete;

  // Appends 't' (ignored when null) with a reference of the list's.
  void add(T* t) {
    if (t == nullptr) return;
    t->get_ref("RecordList");
    items.push_back(t);
  }
  void clear() {
    for (T* t : items) t->rel_ref("RecordList");
    items.clear();
  }
  int size() const { return static_cast<int>(items.size()); }
  T* at(int i) const { return i >= 0 && i < size() ? items[i] : nullptr; }
  // Walk with an index cursor; null at the end.
  T* first(int& c) const {
    c = 0;
    return at(0);
  }
  T* next(int& c) const { return at(++c); }
  // Writes each record as item 'spec'.
  int encode(MvStream& s, MV_Specification spec) const {
    for (T* t : items)
      if (!job_fields::encodeChild(s, spec, t)) return 0;
    return 1;
  }
  // Takes a decoded record of kind 'kind'; 0 for another element or when
  // the list already holds 'bound' records.
  int take(Element* e, MV_Type kind, int bound) {
    Context* c = job_fields::contextOfKind(e, kind);
    if (c == nullptr || size() >= bound) return 0;
    add(static_cast<T*>(c));
    return 1;
  }

 private:
  std::vector<T*> items;
};

#endif  // MORV_LIB_JOB_JOB_FIELDS_H
