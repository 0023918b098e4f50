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

#include <cstdint>
#include <vector>

#include "lib/sdo/context.h"
#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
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

// Writes every field as its item number and element.
class Encoder {
 public:
  explicit Encoder(MvStream& s) : s_(s) {}
  void operator()(MV_Specification spec, string& x) { put(spec, Element::allocate_string(x)); }
  void operator()(MV_Specification spec, int& x) { put(spec, Element::allocate_int(x)); }
  void operator()(MV_Specification spec, int64_t& x) { put(spec, Element::allocate_int64(x)); }
  void operator()(MV_Specification spec, double& x) { put(spec, Element::allocate_float(x)); }
  void operator()(MV_Specification spec, uint64_t& x) {
    put(spec, Element::allocate_int64(static_cast<int64_t>(x)));
  }
  void operator()(MV_Specification spec, U16Field f) { put(spec, Element::allocate_int(f.v)); }
  void operator()(MV_Specification spec, U32Field f) { put(spec, Element::allocate_int64(f.v)); }
  int ok() const { return ok_; }

 private:
  void put(MV_Specification spec, Element* e) {
    if (ok_) {
      int tag = spec;
      ok_ = s_.route(tag) && s_.route(e);
    }
    e->deallocate();
  }
  MvStream& s_;
  int ok_ = 1;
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

template <class R>
int encodeFields(R& r, MvStream& s) {
  Encoder enc(s);
  r.visitFields(enc);
  return enc.ok();
}

template <class R>
Element* fetchField(R& r, MV_Specification spec) {
  Fetcher f(spec);
  r.visitFields(f);
  return f.out;
}

// 1 stored, 0 refused, -1 not a field of the record.
template <class R>
int insertField(R& r, MV_Specification spec, Element* e) {
  if (e == nullptr) return 1;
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
