// The use a step makes of one network: which network, how many adapter
// instances and windows, which protocols, user space or IP, and the
// communication settings of the step's tasks on it. Travels as a context of
// kind MV_NetworkUsageType inside its step (doc/job-model.md). Not
// thread-safe: the step's lock guards it.
#ifndef MORV_LIB_JOB_NETWORK_USAGE_H
#define MORV_LIB_JOB_NETWORK_USAGE_H

#include <cstdint>

#include "lib/job/job_fields.h"

// Holds one network's settings for a step as plain members and pairs each with an item number
// through a single field list, visitFields. Encoding and fetching by item number both hand the
// object to the job_fields templates, so neither names the members itself. A setting added as a
// member alone stays out of that list; it also needs an item number and a line in visitFields.
#define MV_NET_ITEM(name, value) constexpr MV_Specification name = static_cast<MV_Specification>(value)
// Each number has to stay distinct, because fetch by specification has nothing else to tell one
// field from another.
MV_NET_ITEM(MV_VarNetworkUsageId, 177001);
MV_NET_ITEM(MV_VarNetworkUsageInstances, 177002);
MV_NET_ITEM(MV_VarNetworkUsageWindows, 177003);
MV_NET_ITEM(MV_VarNetworkUsageAdapterMemory, 177004);
MV_NET_ITEM(MV_VarNetworkUsageProtocols, 177005);
MV_NET_ITEM(MV_VarNetworkUsageUserSpace, 177006);
MV_NET_ITEM(MV_VarNetworkUsageImmediateSendBuffers, 177007);
MV_NET_ITEM(MV_VarNetworkUsageCollectiveGroups, 177008);
MV_NET_ITEM(MV_VarNetworkUsageEndPoints, 177009);
#undef MV_NET_ITEM

class MvNetworkUsage : public Context {
 public:
  MvNetworkUsage() {}

  MV_Type sub_type() const override { return MV_NetworkUsageType; }
  const char* type_name() const override { return "MvNetworkUsage"; }
  static Context* createNew() { return new MvNetworkUsage(); }

  uint64_t getNetworkId() const { return network_id; }
  void setNetworkId(uint64_t v) { network_id = v; }
  uint16_t getInstances() const { return instances; }
  // The parameter is 16 bits wide and unchecked: a caller that passes 65536 stores 0.
  // setNumberOfWindows narrows in the same way.
  void setInstances(uint16_t v) { instances = v; }
  uint16_t getNumberOfWindows() const { return windows; }
  void setNumberOfWindows(uint16_t v) { windows = v; }
  uint32_t getAdapterMemory() const { return adapter_memory; }
  void setAdapterMemory(uint32_t v) { adapter_memory = v; }
  const string& getProtocols() const { return protocols; }
  void setProtocols(const string& v) { protocols = v; }
  // True for user space, false for IP.
  bool isUS() const { return user_space != 0; }
  // Stores exactly 1 or 0, while isUS accepts any nonzero value as user space.
  void setUS(bool v) { user_space = v ? 1 : 0; }
  int immediateSendBuffers() const { return imm_send_buffers; }
  void immediateSendBuffers(int v) { imm_send_buffers = v; }
  int collectiveGroups() const { return collective_groups; }
  void collectiveGroups(int v) { collective_groups = v; }
  int endPoints() const { return end_points; }
  void endPoints(int v) { end_points = v; }

  // Visits the fields in the order written here. The 16-bit and 32-bit members go through a
  // wrapper type, the others are passed directly, so a visitor must accept both forms.
  template <class V>
  void visitFields(V& v) {
    v(MV_VarNetworkUsageId, network_id);
    v(MV_VarNetworkUsageInstances, U16Field{instances});
    v(MV_VarNetworkUsageWindows, U16Field{windows});
    v(MV_VarNetworkUsageAdapterMemory, U32Field{adapter_memory});
    v(MV_VarNetworkUsageProtocols, protocols);
    v(MV_VarNetworkUsageUserSpace, user_space);
    v(MV_VarNetworkUsageImmediateSendBuffers, imm_send_buffers);
    v(MV_VarNetworkUsageCollectiveGroups, collective_groups);
    v(MV_VarNetworkUsageEndPoints, end_points);
  }
  int encode(MvStream& s) override { return job_fields::encodeFields(*this, s); }
  Element* fetch(MV_Specification spec) override { return job_fields::fetchField(*this, spec); }
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;

 private:
  uint64_t network_id = 0;
  uint16_t instances = 0;
  uint16_t windows = 0;
  uint32_t adapter_memory = 0;
  string protocols;
  // An int rather than a bool, so visitFields hands it over like the other int fields. The initial
  // 0 means IP until setUS(true).
  int user_space = 0;
  int imm_send_buffers = 0;
  int collective_groups = 0;
  int end_points = 0;
};

#endif  // MORV_LIB_JOB_NETWORK_USAGE_H
