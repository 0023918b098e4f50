// A consumable resource that a step, a node or a task asks for: a resource
// name ("ConsumableCpus", "ConsumableMemory", ...) and an amount. Shared by
// reference like every context; travels as a context of kind
// MV_ResourceReqType (doc/job-model.md). Not thread-safe: the step's lock
// guards it.
#ifndef MORV_LIB_JOB_RESOURCE_REQ_H
#define MORV_LIB_JOB_RESOURCE_REQ_H

#include <cstdint>

#include "lib/job/job_fields.h"

#define MV_RREQ_ITEM(name, value) constexpr MV_Specification name = static_cast<MV_Specification>(value)
MV_RREQ_ITEM(MV_VarResourceReqName, 175001);
MV_RREQ_ITEM(MV_VarResourceReqAmount, 175002);
#undef MV_RREQ_ITEM

class MvResourceReq : public Context {
 public:
  MvResourceReq() {}
  MvResourceReq(const string& name, uint64_t amount) : req_name(name), req_amount(amount) {}

  MV_Type sub_type() const override { return MV_ResourceReqType; }
  const char* type_name() const override { return "MvResourceReq"; }
  static Context* createNew() { return new MvResourceReq(); }

  const string& name() const { return req_name; }
  void name(const string& v) { req_name = v; }
  uint64_t amount() const { return req_amount; }
  void amount(uint64_t v) { req_amount = v; }

  // True for the resources whose amount is a byte count shown as a short
  // byte size: ConsumableMemory, ConsumableVirtualMemory and
  // ConsumableLargePageMemory, without regard to case.
  bool isMemory() const;
  // Appends the listing form to 'out': a blank, the name, "(", the amount
  // and ")"; a memory amount as a short byte size (AbbreviatedByteFormat3),
  // any other as an unsigned decimal. Returns 'out'.
  string& format(string& out) const;

  template <class V>
  void visitFields(V& v) {
    v(MV_VarResourceReqName, req_name);
    v(MV_VarResourceReqAmount, req_amount);
  }
  int encode(MvStream& s) override { return job_fields::encodeFields(*this, s); }
  Element* fetch(MV_Specification spec) override { return job_fields::fetchField(*this, spec); }
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;

 private:
  string req_name;
  uint64_t req_amount = 0;
};

// The requirements of a step, a node or a task, in list order.
typedef RecordList<MvResourceReq> ResourceReqList;

// A short byte size with a unit letter: "512b", "2K", "1.5M", "10G" (at most
// two decimals, trailing zeros dropped; units of 1024).
string AbbreviatedByteFormat3(uint64_t bytes);

#endif  // MORV_LIB_JOB_RESOURCE_REQ_H
