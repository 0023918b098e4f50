// An element that holds data items addressed by MV_Specification numbers,
// routed item by item, and kept alive by a reference count. Subclasses give
// encode (one route_variable per item), decode (one item read from the
// stream), fetch and do_insert for their own items. A context travels as its
// kind followed by its items and an end tag (doc/wire-format.md).
//
// Reference counts: a new context has count 0; every holder takes a
// labelled reference with get_ref and gives it back with rel_ref; the
// release that reaches 0 deletes the object, so a holder must not touch the
// object after its own release. The count is thread-safe (atomic); the
// items are not (holders lock).
#ifndef MORV_LIB_SDO_CONTEXT_H
#define MORV_LIB_SDO_CONTEXT_H

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "lib/sdo/element.h"
#include "lib/sdo/mv_specification.h"
#include "lib/thread/sync_event.h"

class NameRef;
class string;
template <class T> class Vector;

class Context : public Element {
 public:
  Context() {}
  ~Context() override {}

  MV_Type type() const override { return MV_ContextType; }
  MV_Type sub_type() const override { return MV_ContextType; }
  // Contexts are released by reference count, never deallocated by a holder.
  void deallocate() override {}
  // Encoding: encode() and the end tag. Decoding: items until the end tag,
  // each handed to decode(); an item number below 0 fails the read.
  int route(MvStream& s) override;
  void clear() override {}

  virtual const char* type_name() const override { return "Context"; }
  // Writes every item of the context (base: none). Non-zero on success.
  virtual int encode(MvStream& s);
  // Reads the element of item 'spec' and hands it to insert(). Non-zero on
  // success; an item the class does not know is read and dropped.
  virtual int decode(MV_Specification spec, MvStream& s);
  // A new element holding the value of item 'spec' (the caller deallocates
  // it), or null when the class has no such item.
  virtual Element* fetch(MV_Specification spec);
  // The same by the item's name ("ContextListOwner" or "MV_VarContextListOwner").
  virtual Element* fetch(const char* name);
  // Stores what the context needs of 'e' into item 'spec', then deallocates
  // 'e' (a plain element is freed; a context element stays alive through
  // the reference the context took on it, if it took one).
  virtual int insert(MV_Specification spec, Element* e) {
    int rc = do_insert(spec, e);
    if (e != nullptr) e->deallocate();
    return rc;
  }
  // Stores 'e' into item 'spec' without freeing it; base: ignores the item
  // and returns 1. A context element kept by the class must be get_ref'd.
  virtual int do_insert(MV_Specification spec, Element* e);
  // insert() of an element just decoded (null: nothing to store, 1); a
  // context element is held across it, so that it is deleted here unless
  // the class kept a reference of its own.
  int insertDecoded(MV_Specification spec, Element* e);
  virtual int verify_content() { return 1; }
  virtual void do_init() {}
  // The class's own compact form used by context lists and events; base:
  // nothing of its own to send.
  virtual int routeFastPath(MvStream&) { return 1; }
  virtual Element* fetch_reference(NameRef*) { return nullptr; }

  // Takes a reference; returns the new count. 'label' names the holder.
  virtual int get_ref(const char* label) {
    (void)label;
    return ref_count.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  // Gives a reference back; returns the new count. At 0 the object is
  // deleted; below 0 the process aborts.
  virtual int rel_ref(const char* label) {
    (void)label;
    // Acquire and release: what every holder did with the object happens
    // before the holder that deletes it.
    int n = ref_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n < 0) abort();
    if (n == 0) delete this;
    return n;
  }
  virtual int display_ref() { return ref_count.load(std::memory_order_relaxed); }

  virtual void contextLock(MvStream*) {}
  virtual void contextReadLock(MvStream*) {}
  virtual void contextUnLock(MvStream*) {}

  // Encoding only: writes item 'spec' holding a plain value, the same
  // bytes route_variable() writes for the element of that value, without
  // making the element. For encoders of objects that travel by the
  // thousand. Non-zero on success; a failure is logged.
  int route_item(MvStream& s, MV_Specification spec, int value);
  int route_item(MvStream& s, MV_Specification spec, int64_t value);
  int route_item(MvStream& s, MV_Specification spec, double value);
  int route_item(MvStream& s, MV_Specification spec, const string& value);
  int route_item(MvStream& s, MV_Specification spec, const Vector<string>& values);

  // Decoding only: reads the element of an item (after its number) into a
  // plain value without making an element, for decoders of objects that
  // travel by the thousand. An element of another kind is read the usual
  // way and converted as to_int(), to_int64(), to_float(), to_string() or
  // to_vector() do. Returns 1 with 'value' set, 2 for a missing element
  // (nothing read, 'value' untouched), 0 on a failed read or an element
  // that does not convert (logged).
  static int decode_item(MvStream& s, int& value);
  static int decode_item(MvStream& s, int64_t& value);
  static int decode_item(MvStream& s, double& value);
  static int decode_item(MvStream& s, string& value);
  static int decode_item(MvStream& s, Vector<string>& values);

  // Writes item 'spec' as its number and the element fetch() gives
  // (deallocated afterwards); logged at D_ROUTE, a failure always. While
  // decoding, reads the number, which must be 'spec', and the item.
  int route_variable(MvStream& s, MV_Specification spec);
  // The same, naming 'where' (the caller's signature) in the log lines.
  int route_variable(MvStream& s, MV_Specification spec, const char* where);

  // A new context of kind 'type' from the context factory; null (logged)
  // when no allocator is registered for it.
  static Context* allocate_context(int type);

 protected:
  // An atomic rather than a lock of its own: every machine, instance and
  // event is a context, and a shared one (a group instance) is referenced
  // by every update of its members.
  std::atomic<int> ref_count{0};
};

typedef Context* (*ContextAllocator)();

// Builds decoded contexts by kind: every routable class registers its create
// function once, at start-up, before streams are read. Thread-safe.
class ContextFactory {
 public:
  // Registers (or replaces) the create function of 'type'; a kind outside
  // 0 to MV_MaxType is refused with -1. Returns 0.
  int add_context_allocator(int type, ContextAllocator fn);
  // Removes the registration of 'type' (tests, shut-down).
  void remove_context_allocator(int type);
  // A new context of 'type', or null when none is registered. A create
  // function that returns a context of another kind is a programming
  // error; the object is deleted and null returned.
  Context* allocate_context(int type);
  int is_registered(int type);

 private:
  // Read without a lock by every decoded context: a registration stores
  // the function whole.
  std::atomic<ContextAllocator> allocators[MV_MaxType + 1] = {};
};

// The process's factory.
ContextFactory& context_factory();

// Reads the refresh rule item of a list (one int element) and makes it the
// stream's rule; the rule, or -1 when the element is missing, is not an
// int or names no rule.
int decode_refresh_route(MvStream& s);

#endif  // MORV_LIB_SDO_CONTEXT_H
