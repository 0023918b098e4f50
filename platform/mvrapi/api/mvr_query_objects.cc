// Bodies of the query records shared by the resource manager and the query
// interface (h/mvr_query_objects.h).
#include "h/mvr_query_objects.h"

#include <mutex>

#include "lib/api/common/query_parms.h"
#include "lib/sdo/elements.h"

namespace {

// A null pointer or an element of another type gives 0 before to_int is tried, so do_insert() can
// pass on what it was handed without testing it first.
int readInt(Element* e, int& out) { return e != nullptr && e->type() == MV_IntegerType && e->to_int(out); }
// Accepts both integer widths, so a 64-bit field can also be filled from a plain integer element.
// The value passes through the local v and reaches out on success alone; a failed read leaves the
// field as it was.
int readInt64(Element* e, int64_t& out) {
  int64 v = 0;
  if (e == nullptr || (e->type() != MV_Integer64Type && e->type() != MV_IntegerType) || !e->to_int64(v)) return 0;
  out = v;
  return 1;
}
int readText(Element* e, string& out) { return e != nullptr && e->type() == MV_StringType && e->to_string(out); }

// Gives the factory a function without arguments, since the QueryParms constructor wants a command
// type. A request made this way starts as CMD_FROM_USER.
Context* newQueryParms() { return new QueryParms(CMD_FROM_USER); }

}  // namespace

// The order of the calls is the order of the items on the stream. The && chain stops at the first
// item that fails, so nothing after it is routed and the result is 0.
int JobSummary::encode(MvStream& s) {
  static const char where[] = "virtual int JobSummary::encode(MvStream&)";
  return route_variable(s, MV_VarJobSummaryName, where) && route_variable(s, MV_VarJobSummaryRunningCount, where) &&
         route_variable(s, MV_VarJobSummaryPendingCount, where) &&
         route_variable(s, MV_VarJobSummaryWaitingCount, where) &&
         route_variable(s, MV_VarJobSummaryHeldCount, where) &&
         route_variable(s, MV_VarJobSummaryPreemptedCount, where);
}

// Each call allocates a new element for the item asked for. A new field of the record needs its
// case here, its twin in do_insert() and its place in encode(); specifications not listed go to
// the base class.
Element* JobSummary::fetch(MV_Specification spec) {
  switch (spec) {
    case MV_VarJobSummaryName: return Element::allocate_string(name);
    case MV_VarJobSummaryRunningCount: return Element::allocate_int(running);
    case MV_VarJobSummaryPendingCount: return Element::allocate_int(pending);
    case MV_VarJobSummaryWaitingCount: return Element::allocate_int(waiting);
    case MV_VarJobSummaryHeldCount: return Element::allocate_int(held);
    case MV_VarJobSummaryPreemptedCount: return Element::allocate_int(preempted);
    default: return Context::fetch(spec);
  }
}

// The type is checked before the value is read, so an element of the wrong type returns 0 and
// leaves the field unchanged.
int JobSummary::do_insert(MV_Specification spec, Element* e) {
  switch (spec) {
    case MV_VarJobSummaryName: return readText(e, name);
    case MV_VarJobSummaryRunningCount: return readInt(e, running);
    case MV_VarJobSummaryPendingCount: return readInt(e, pending);
    case MV_VarJobSummaryWaitingCount: return readInt(e, waiting);
    case MV_VarJobSummaryHeldCount: return readInt(e, held);
    case MV_VarJobSummaryPreemptedCount: return readInt(e, preempted);
    default: return Context::do_insert(spec, e);
  }
}

int WlmStat::encode(MvStream& s) {
  static const char where[] = "virtual int WlmStat::encode(MvStream&)";
  // Items are routed in the order of this table, the step id first. Moving an entry changes the
  // byte form of the record.
  static const MV_Specification kItems[] = {
      MV_VarWlmStatStepId,           MV_VarWlmStatCpuSnapshot,      MV_VarWlmStatCpuTotal,
      MV_VarWlmStatRealMemSnapshot,  MV_VarWlmStatRealMemHighWater, MV_VarWlmStatVirtMemSnapshot,
      MV_VarWlmStatVirtMemHighWater, MV_VarWlmStatLargePageSnapshot,
  };
  for (MV_Specification item : kItems) {
    // Stops at the first failure, so the items after it are not routed.
    if (!route_variable(s, item, where)) return 0;
  }
  return 1;
}

Element* WlmStat::fetch(MV_Specification spec) {
  if (spec == MV_VarWlmStatStepId) return Element::allocate_string(step_id);
  if (spec == MV_VarWlmStatCpuSnapshot) return Element::allocate_int(cpu_snapshot);
  // The total, both high-water marks and the virtual memory snapshot are 64-bit; the other numbers
  // are plain integers. The allocate call has to match the width of the field, or a large value
  // would be cut.
  if (spec == MV_VarWlmStatCpuTotal) return Element::allocate_int64(cpu_total);
  if (spec == MV_VarWlmStatRealMemSnapshot) return Element::allocate_int(real_mem_snapshot);
  if (spec == MV_VarWlmStatRealMemHighWater) return Element::allocate_int64(real_mem_high_water);
  if (spec == MV_VarWlmStatVirtMemSnapshot) return Element::allocate_int64(virt_mem_snapshot);
  if (spec == MV_VarWlmStatVirtMemHighWater) return Element::allocate_int64(virt_mem_high_water);
  if (spec == MV_VarWlmStatLargePageSnapshot) return Element::allocate_int(large_page_snapshot);
  return Context::fetch(spec);
}

// Mirrors fetch() field by field: what is fetched as int64 is read by readInt64, the rest by
// readInt. A 64-bit element offered for cpu_snapshot is therefore refused, while a plain integer
// offered for cpu_total is taken.
int WlmStat::do_insert(MV_Specification spec, Element* e) {
  if (spec == MV_VarWlmStatStepId) return readText(e, step_id);
  if (spec == MV_VarWlmStatCpuSnapshot) return readInt(e, cpu_snapshot);
  if (spec == MV_VarWlmStatCpuTotal) return readInt64(e, cpu_total);
  if (spec == MV_VarWlmStatRealMemSnapshot) return readInt(e, real_mem_snapshot);
  if (spec == MV_VarWlmStatRealMemHighWater) return readInt64(e, real_mem_high_water);
  if (spec == MV_VarWlmStatVirtMemSnapshot) return readInt64(e, virt_mem_snapshot);
  if (spec == MV_VarWlmStatVirtMemHighWater) return readInt64(e, virt_mem_high_water);
  if (spec == MV_VarWlmStatLargePageSnapshot) return readInt(e, large_page_snapshot);
  return Context::do_insert(spec, e);
}

void register_query_allocators() {
  static std::once_flag once;
  // The first call registers the three types and later calls, from whatever thread, return without
  // doing so again. Decoding one of these records into a null pointer relies on this having run.
  std::call_once(once, [] {
    context_factory().add_context_allocator(MV_QueryParmsType, &newQueryParms);
    context_factory().add_context_allocator(MV_JobSummaryType, &JobSummary::createNew);
    context_factory().add_context_allocator(MV_WlmStatType, &WlmStat::createNew);
  });
}
