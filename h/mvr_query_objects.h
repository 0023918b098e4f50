// The records of the query service that both ends share: the job queue
// summary record (JobSummary), the workload-manager statistics of one step
// (WlmStat), and the fixed names of the query conversation (doc/query-protocol.md).
// Records are contexts of the object model; not thread-safe (one query
// owns each).
#ifndef MORV_H_MVR_QUERY_OBJECTS_H
#define MORV_H_MVR_QUERY_OBJECTS_H

#include <cstdint>

#include "lib/sdo/context.h"
#include "lib/util/mvstring.h"

// Data items of WlmStat.
#define MV_WLM_ITEM(name, value) constexpr MV_Specification name = static_cast<MV_Specification>(value)
MV_WLM_ITEM(MV_VarWlmStatORIGIN, 154000);
MV_WLM_ITEM(MV_VarWlmStatStepId, 154001);
MV_WLM_ITEM(MV_VarWlmStatCpuSnapshot, 154002);
MV_WLM_ITEM(MV_VarWlmStatCpuTotal, 154003);
MV_WLM_ITEM(MV_VarWlmStatRealMemSnapshot, 154004);
MV_WLM_ITEM(MV_VarWlmStatRealMemHighWater, 154005);
MV_WLM_ITEM(MV_VarWlmStatVirtMemSnapshot, 154006);
MV_WLM_ITEM(MV_VarWlmStatVirtMemHighWater, 154007);
MV_WLM_ITEM(MV_VarWlmStatLargePageSnapshot, 154008);
MV_WLM_ITEM(MV_VarWlmStatMAX, 154009);
#undef MV_WLM_ITEM

// The name of the resource manager's Unix-domain socket in the cluster's
// communication directory (COMM). A command on the resource manager's host
// connects there, so the kernel vouches for its user.
#define MVR_RESMGR_SOCKET_NAME "resource_mgr_stream"

// Step states in five counters: one record per user, class or group, or
// one total record with the empty name.
class JobSummary : public Context {
 public:
  explicit JobSummary(const string& n = string()) : name(n) {}
  ~JobSummary() override {}

  MV_Type type() const override { return MV_ContextType; }
  MV_Type sub_type() const override { return MV_JobSummaryType; }
  const char* type_name() const override { return "JobSummary"; }
  static Context* createNew() { return new JobSummary(); }

  int encode(MvStream& s) override;
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;

  string name;
  int running = 0;
  int pending = 0;
  int waiting = 0;
  int held = 0;
  int preempted = 0;
};

// What a startd's workload manager measured for one running step.
class WlmStat : public Context {
 public:
  WlmStat() {}
  ~WlmStat() override {}

  MV_Type type() const override { return MV_ContextType; }
  MV_Type sub_type() const override { return MV_WlmStatType; }
  const char* type_name() const override { return "WlmStat"; }
  static Context* createNew() { return new WlmStat(); }

  int encode(MvStream& s) override;
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;

  string step_id;
  int cpu_snapshot = 0;
  int64_t cpu_total = 0;
  int real_mem_snapshot = 0;
  int64_t real_mem_high_water = 0;
  int64_t virt_mem_snapshot = 0;
  int64_t virt_mem_high_water = 0;
  int large_page_snapshot = 0;
};

// Registers the create functions of the query records (and of the request,
// QueryParms) with the process's context factory. Idempotent.
void register_query_allocators();

#endif  // MORV_H_MVR_QUERY_OBJECTS_H
