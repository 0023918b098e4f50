// One adapter requirement of a step: the adapter (or network) name, the
// communication protocol, the subsystem (user space or IP), sharing, the
// communication level, the instance count and the rCxt blocks. Travels as a
// context of kind MV_AdapterReqType inside its step (doc/job-model.md). Not
// thread-safe: the step's lock guards it.
#ifndef MORV_LIB_JOB_ADAPTER_REQ_H
#define MORV_LIB_JOB_ADAPTER_REQ_H

#include "lib/job/job_fields.h"

#define MV_AREQ_ITEM(name, value) constexpr MV_Specification name = static_cast<MV_Specification>(value)
MV_AREQ_ITEM(MV_VarAdapterReqName, 176001);
MV_AREQ_ITEM(MV_VarAdapterReqComm, 176002);
MV_AREQ_ITEM(MV_VarAdapterReqSubsystem, 176003);
MV_AREQ_ITEM(MV_VarAdapterReqSharing, 176004);
MV_AREQ_ITEM(MV_VarAdapterReqCommLevel, 176005);
MV_AREQ_ITEM(MV_VarAdapterReqInstances, 176006);
MV_AREQ_ITEM(MV_VarAdapterReqRcxtBlocks, 176007);
MV_AREQ_ITEM(MV_VarAdapterReqRcxtExtra, 176008);
#undef MV_AREQ_ITEM

class AdapterReq : public Context {
 public:
  enum { SUBSYSTEM_US = 0, SUBSYSTEM_IP = 1 };
  enum { SHARING_SHARED = 0, SHARING_NOT_SHARED = 1 };
  enum { COMM_LOW = 0, COMM_AVERAGE = 1, COMM_HIGH = 2 };

  AdapterReq() {}

  MV_Type sub_type() const override { return MV_AdapterReqType; }
  const char* type_name() const override { return "AdapterReq"; }
  static Context* createNew() { return new AdapterReq(); }

  const string& name() const { return adapter_name; }
  void name(const string& v) { adapter_name = v; }
  const string& comm() const { return comm_protocol; }
  void comm(const string& v) { comm_protocol = v; }
  int subsystem() const { return subsystem_; }
  void subsystem(int v) { subsystem_ = v; }
  int sharing() const { return sharing_; }
  void sharing(int v) { sharing_ = v; }
  int commLevel() const { return comm_level; }
  void commLevel(int v) { comm_level = v; }
  int instances() const { return instances_; }
  void instances(int v) { instances_ = v; }
  int rcxtBlocks() const { return rcxt_blocks; }
  void rcxtBlocks(int v) { rcxt_blocks = v; }
  // 1 when one more rCxt block is reserved beyond the count (the block of
  // the step's own protocol window).
  int rcxtExtra() const { return rcxt_extra; }
  void rcxtExtra(int v) { rcxt_extra = v; }

  // The listing form: "(" name "," protocol "," "shared" or "not_shared"
  // "," "LOW", "AVERAGE" or "HIGH" ",instances=" count ")".
  string format() const;

  template <class V>
  void visitFields(V& v) {
    v(MV_VarAdapterReqName, adapter_name);
    v(MV_VarAdapterReqComm, comm_protocol);
    v(MV_VarAdapterReqSubsystem, subsystem_);
    v(MV_VarAdapterReqSharing, sharing_);
    v(MV_VarAdapterReqCommLevel, comm_level);
    v(MV_VarAdapterReqInstances, instances_);
    v(MV_VarAdapterReqRcxtBlocks, rcxt_blocks);
    v(MV_VarAdapterReqRcxtExtra, rcxt_extra);
  }
  int encode(MvStream& s) override { return job_fields::encodeFields(*this, s); }
  Element* fetch(MV_Specification spec) override { return job_fields::fetchField(*this, spec); }
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;

 private:
  string adapter_name;
  string comm_protocol;
  int subsystem_ = SUBSYSTEM_US;
  int sharing_ = SHARING_SHARED;
  int comm_level = COMM_LOW;
  int instances_ = 1;
  int rcxt_blocks = 0;
  int rcxt_extra = 0;
};

#endif  // MORV_LIB_JOB_ADAPTER_REQ_H
