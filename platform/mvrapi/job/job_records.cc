// Bodies of the small records of a step (lib/job/step_vars.h, node.h,
// task.h, resource_req.h, network_usage.h, adapter_req.h).
#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "lib/fwork/machine.h"
#include "lib/job/adapter_req.h"
#include "lib/job/network_usage.h"
#include "lib/job/node.h"
#include "lib/job/resource_req.h"
#include "lib/job/step_vars.h"
#include "lib/job/task.h"
#include "lib/util/dprintf.h"

namespace {

// The result of a plain field insert: stored (1), refused (0, logged), or
// not a field (-1: the base class decides).
int fieldResult(int rc, const char* what, MV_Specification spec) {
  if (rc == 0) dprintfx(D_ALWAYS, "%s: item %d of the wrong kind or out of range refused.\n", what, static_cast<int>(spec));
  return rc;
}

// Returns 0, the refused result, so an insert can hand it straight back. The message names both
// reasons together because the list's take() answers only yes or no.
int refuseList(const char* what, MV_Specification spec, int bound) {
  dprintfx(D_ALWAYS, "%s: item %d is not the expected object, or more than %d of them; refused.\n", what,
           static_cast<int>(spec), bound);
  return 0;
}

// Negative values and INT64_MAX both count as "no limit"; 0 is a real limit.
bool limitSet(int64_t v) { return v >= 0 && v != INT64_MAX; }

}  // namespace

// ------------------------------------------------------------- limits

void AdjustSoftLimit64(int64_t* hard, int64_t* soft) {
  if (hard == nullptr || soft == nullptr) return;
  // The soft limit is changed only when the hard one is set and the soft one is unset or above it.
  // With hard 100, a soft limit of -1 or 200 becomes 100 and one of 50 stays; with hard -1, soft
  // is left alone.
  if (limitSet(*hard) && (!limitSet(*soft) || *soft > *hard)) *soft = *hard;
}

void AdjustSoftLimit32(int* hard, int* soft) {
  if (hard == nullptr || soft == nullptr) return;
  // The same rule for 32-bit limits, where INT32_MAX takes the place of INT64_MAX as the "no
  // limit" value.
  if (*hard >= 0 && *hard != INT32_MAX && (*soft < 0 || *soft == INT32_MAX || *soft > *hard)) *soft = *hard;
}

// --------------------------------------------------------- byte sizes

string AbbreviatedByteFormat3(uint64_t bytes) {
  static const char units[] = "KMGTPE";
  char buf[48];
  // Below 1024 the count is exact and carries a small "b": 1023 gives "1023b".
  if (bytes < 1024) {
    snprintf(buf, sizeof buf, "%" PRIu64 "b", bytes);
    return string(buf);
  }
  // The first division is done before the loop, so u = 0 already stands for K. 1536 becomes 1.5,
  // prints as "1.50" and ends up as "1.5K".
  double v = static_cast<double>(bytes) / 1024.0;
  int u = 0;
  // The bound on u keeps the index inside units. The largest uint64_t is about 16 at the last
  // unit, E, so no further one is needed.
  while (v >= 1024.0 && u < 5) {
    v /= 1024.0;
    ++u;
  }
  // The unit is fixed before this rounding, so 1048575 bytes print as "1024K" and not "1M".
  snprintf(buf, sizeof buf, "%.2f", v);
  // Drop trailing zeros and a bare decimal point: "1.50" -> "1.5", "2.00" -> "2".
  char* end = buf + strlen(buf);
  while (end > buf && end[-1] == '0') *--end = '\0';
  // The decimal point stops the loop above from eating zeros of the whole part: "10.00" shrinks to
  // "10." and then to "10".
  if (end > buf && end[-1] == '.') *--end = '\0';
  size_t n = strlen(buf);
  buf[n] = units[u];
  buf[n + 1] = '\0';
  return string(buf);
}

// ---------------------------------------------------- resource request

bool MvResourceReq::isMemory() const {
  const char* n = req_name.c_str();
  if (n == nullptr) return false;
  // Names are matched without regard to case. Only these three are taken as byte counts by
  // format(); other amounts print as plain numbers.
  return strcasecmp(n, "ConsumableMemory") == 0 || strcasecmp(n, "ConsumableVirtualMemory") == 0 ||
         strcasecmp(n, "ConsumableLargePageMemory") == 0;
}

// Appends to out instead of replacing it, with a leading blank so that several requests can be
// written one after another. ConsumableMemory with 1536 adds " ConsumableMemory(1.5K)"; an amount
// of 4 under a name that is not memory prints as "(4)".
string& MvResourceReq::format(string& out) const {
  out += " ";
  out += req_name;
  out += "(";
  if (isMemory()) {
    out += AbbreviatedByteFormat3(req_amount);
  } else {
    char buf[32];
    snprintf(buf, sizeof buf, "%" PRIu64, req_amount);
    out += buf;
  }
  out += ")";
  return out;
}

int MvResourceReq::do_insert(MV_Specification spec, Element* e) {
  int rc = job_fields::insertField(*this, spec, e);
  // A negative result means the item is not one of this record's own fields, so the base class
  // gets it before anything is logged. The other do_insert methods here end with the same steps.
  if (rc < 0) return Context::do_insert(spec, e);
  return fieldResult(rc, "MvResourceReq", spec);
}

// ------------------------------------------------------ network usage

int MvNetworkUsage::do_insert(MV_Specification spec, Element* e) {
  int rc = job_fields::insertField(*this, spec, e);
  if (rc < 0) return Context::do_insert(spec, e);
  return fieldResult(rc, "MvNetworkUsage", spec);
}

// ------------------------------------------------ adapter requirement

string AdapterReq::format() const {
  string out("(");
  out += adapter_name;
  out += ",";
  out += comm_protocol;
  out += ",";
  out += sharing_ == SHARING_SHARED ? "shared" : "not_shared";
  out += ",";
  // Values other than COMM_LOW and COMM_AVERAGE read as HIGH, just as a sharing value other than
  // SHARING_SHARED reads as not_shared.
  out += comm_level == COMM_LOW ? "LOW" : comm_level == COMM_AVERAGE ? "AVERAGE" : "HIGH";
  out += ",instances=";
  out += string(instances_);
  out += ")";
  return out;
}

int AdapterReq::do_insert(MV_Specification spec, Element* e) {
  int rc = job_fields::insertField(*this, spec, e);
  if (rc < 0) return Context::do_insert(spec, e);
  return fieldResult(rc, "AdapterReq", spec);
}

// ------------------------------------------------------ step variables

int StepVars::encode(MvStream& s) {
  if (!job_fields::encodeFields(*this, s)) return 0;
  // The environment is not among the plain fields, so it follows them as an item of its own, a tag
  // and then one list element. The element lives on the stack because it is needed only until
  // route() returns.
  StringListElement env;
  for (int i = 0; i < environment.size(); ++i) env.values.push_back(environment[i]);
  Element* e = &env;
  int tag = MV_VarStepVarsEnvironment;
  return s.route(tag) && s.route(e);
}

Element* StepVars::fetch(MV_Specification spec) {
  if (spec == MV_VarStepVarsEnvironment) {
    // The strings are copied into a new element, so a later change to environment does not show in
    // it.
    StringListElement* env = new StringListElement();
    for (int i = 0; i < environment.size(); ++i) env->values.push_back(environment[i]);
    return env;
  }
  return job_fields::fetchField(*this, spec);
}

int StepVars::route(MvStream& s) {
  // Encoding takes the base class path. When decoding, routeItems() calls decodeItem() for the
  // items it reads, the same function that decode() uses.
  if (!s.isDecoding()) return Context::route(s);
  return job_fields::routeItems(s, type_name(), [&](MV_Specification spec) { return decodeItem(spec, s); });
}

// A plain field sent in its own kind is read straight into the field; any
// other item goes through an element as before.
int StepVars::decode(MV_Specification spec, MvStream& s) { return decodeItem(spec, s); }

inline int StepVars::decodeItem(MV_Specification spec, MvStream& s) {
  // Items the record does not keep are dealt with first, so they reach neither a field nor
  // insert().
  if (job_fields::unkept(spec)) return job_fields::decodeUnkept(*this, spec, s);
  int kind = -1;
  int rc = job_fields::decodeField(*this, spec, s, kind);
  if (rc >= 0) return rc;
  // kind still at -1 means that decodeField() took no element kind from the stream, so the base
  // class can decode the item from its start. Otherwise the kind has been read already and must be
  // passed on, or the stream would be read out of step.
  if (kind < 0) return Context::decode(spec, s);
  Element* e = nullptr;
  if (!Element::route_decode_kind(s, kind, e)) return 0;
  // A null element counts as a success and changes nothing.
  if (e == nullptr) return 1;
  Context* c = e->type() == MV_ContextType ? static_cast<Context*>(e) : nullptr;
  // The reference keeps the context alive while insert() works on it. Releasing it afterwards lets
  // the object go if insert() took no reference of its own.
  if (c != nullptr) c->get_ref(__PRETTY_FUNCTION__);
  rc = insert(spec, e);
  if (c != nullptr) c->rel_ref(__PRETTY_FUNCTION__);
  return rc;
}

int StepVars::do_insert(MV_Specification spec, Element* e) {
  if (spec == MV_VarStepVarsEnvironment) {
    if (e == nullptr) return 1;
    Vector<string> v;
    // The list is converted into a local vector first, so a refused one leaves environment as it
    // was. Up to 65536 strings are accepted.
    if (!e->to_vector(v) || v.size() > (1 << 16)) return fieldResult(0, "StepVars", spec);
    environment = v;
    return 1;
  }
  int rc = job_fields::insertField(*this, spec, e);
  if (rc < 0) return Context::do_insert(spec, e);
  return fieldResult(rc, "StepVars", spec);
}

// -------------------------------------------------------------- tasks

int parse_cpu_list(const string& text, CpuUsage& usage) {
  // Reads numbers and ranges joined by '+': "0-2+5" gives 0, 1, 2 and 5. The old list is cleared
  // first, and empty text is a success that leaves it empty. On a return of 0 the list holds
  // whatever was added before the bad part.
  usage.cpuList().clear();
  const char* p = text.c_str();
  if (p == nullptr || *p == '\0') return 1;
  int count = 0;
  while (*p != '\0') {
    long first = 0, last = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
      first = first * 10 + (*p - '0');
      // Tested after each digit, so a long run of digits is refused well before first could
      // overflow.
      if (first > 1048575) return 0;
    }
    if (digits == 0) return 0;
    last = first;
    if (*p == '-') {
      ++p;
      last = 0;
      // digits is reset so that the end of a range needs digits of its own: "3-" is refused. So is
      // "5-3", while "3-3" is a range of one.
      digits = 0;
      for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
        last = last * 10 + (*p - '0');
        if (last > 1048575) return 0;
      }
      if (digits == 0 || last < first) return 0;
    }
    // Checked before the range is added, so a huge range is refused without filling the list. The
    // count goes by numbers written: "1+1" counts as two.
    if (count + (last - first + 1) > MV_MAX_CPU_USAGES) return 0;
    for (long c = first; c <= last; ++c, ++count) usage.cpuList().insert(static_cast<int>(c));
    if (*p == '+') {
      ++p;
      // A '+' must be followed by another entry, so "1+" fails.
      if (*p == '\0') return 0;
    } else if (*p != '\0') {
      return 0;
    }
  }
  return 1;
}

// Holds one reference on the CpuUsage from construction until the destructor gives it back, which
// is why encode(), fetch() and do_insert() use cpus without a null check.
TaskInstance::TaskInstance() : cpus(new CpuUsage()) { cpus->get_ref("TaskInstance"); }

TaskInstance::~TaskInstance() { cpus->rel_ref("TaskInstance"); }

int TaskInstance::encode(MvStream& s) {
  if (!job_fields::encodeFields(*this, s)) return 0;
  // The CPUs travel as text, which do_insert() reads back with parse_cpu_list().
  string text = static_cast<string>(*cpus);
  StringElement e(text);
  Element* p = &e;
  int tag = MV_VarTaskInstanceCpus;
  return s.route(tag) && s.route(p);
}

Element* TaskInstance::fetch(MV_Specification spec) {
  if (spec == MV_VarTaskInstanceCpus) return Element::allocate_string(static_cast<string>(*cpus));
  return job_fields::fetchField(*this, spec);
}

int TaskInstance::do_insert(MV_Specification spec, Element* e) {
  if (spec == MV_VarTaskInstanceCpus) {
    string text;
    // A null element is accepted and leaves the CPUs unchanged.
    if (e == nullptr) return 1;
    if (e->type() != MV_StringType || !e->to_string(text) || !parse_cpu_list(text, *cpus))
      return fieldResult(0, "TaskInstance", spec);
    return 1;
  }
  int rc = job_fields::insertField(*this, spec, e);
  if (rc < 0) return Context::do_insert(spec, e);
  return fieldResult(rc, "TaskInstance", spec);
}

int Task::encode(MvStream& s) {
  // Both lists go out under the tags that do_insert() tests for, and the chain stops at the first
  // part that fails.
  return job_fields::encodeFields(*this, s) && reqs.encode(s, MV_VarTaskResourceReq) &&
         instances.encode(s, MV_VarTaskInstance);
}

int Task::do_insert(MV_Specification spec, Element* e) {
  if (spec == MV_VarTaskResourceReq) {
    return reqs.take(e, MV_ResourceReqType, MV_MAX_RESOURCE_REQS) ? 1 : refuseList("Task", spec, MV_MAX_RESOURCE_REQS);
  }
  if (spec == MV_VarTaskInstance) {
    return instances.take(e, MV_TaskInstanceType, MV_MAX_TASK_INSTANCES)
               ? 1
               : refuseList("Task", spec, MV_MAX_TASK_INSTANCES);
  }
  int rc = job_fields::insertField(*this, spec, e);
  if (rc < 0) return Context::do_insert(spec, e);
  return fieldResult(rc, "Task", spec);
}

// -------------------------------------------------------------- nodes

NodeMachineUsage::~NodeMachineUsage() {
  // Gives back the references taken in addCpuUsage().
  for (CpuUsage* u : cpus) u->rel_ref("NodeMachineUsage");
  cpus.clear();
}

void NodeMachineUsage::addCpuUsage(CpuUsage* u) {
  if (u == nullptr) return;
  u->get_ref("NodeMachineUsage");
  cpus.push_back(u);
}

int NodeMachineUsage::encode(MvStream& s) {
  if (!job_fields::encodeFields(*this, s)) return 0;
  // Each CpuUsage is sent as a separate item under the same tag. The reader appends one entry per
  // item, so order and number are kept.
  for (CpuUsage* u : cpus) {
    StringElement e(static_cast<string>(*u));
    Element* p = &e;
    int tag = MV_VarNodeMachineCpus;
    if (!s.route(tag) || !s.route(p)) return 0;
  }
  return 1;
}

Element* NodeMachineUsage::fetch(MV_Specification spec) { return job_fields::fetchField(*this, spec); }

int NodeMachineUsage::do_insert(MV_Specification spec, Element* e) {
  if (spec == MV_VarNodeMachineCpus) {
    if (e == nullptr) return 1;
    string text;
    if (cpuUsageCount() >= MV_MAX_CPU_USAGES || e->type() != MV_StringType || !e->to_string(text))
      return fieldResult(0, "NodeMachineUsage", spec);
    CpuUsage* u = new CpuUsage();
    if (!parse_cpu_list(text, *u)) {
      // No reference has been taken yet, so the object is deleted directly; after addCpuUsage() it
      // must be let go through rel_ref().
      delete u;
      return fieldResult(0, "NodeMachineUsage", spec);
    }
    addCpuUsage(u);
    return 1;
  }
  int rc = job_fields::insertField(*this, spec, e);
  if (rc < 0) return Context::do_insert(spec, e);
  return fieldResult(rc, "NodeMachineUsage", spec);
}

int Node::placementCount() const {
  // Counts machines, tasks and the instances of those tasks: 2 machines and 3 tasks of 4 instances
  // each give 2 + 3 + 12 = 17.
  int n = machines.size() + tasks.size();
  int c = 0;
  for (Task* t = tasks.first(c); t != nullptr; t = tasks.next(c)) n += t->taskInstances().size();
  return n;
}

NodeMachineUsage* Node::machineUsage(const string& machine) const {
  int c = 0;
  // A linear search that returns the first match, or null if no entry has the name. The node keeps
  // the entry; no reference is added for the caller.
  for (NodeMachineUsage* u = machines.first(c); u != nullptr; u = machines.next(c))
    if (Machine::nameCompare(u->machineName(), machine) == 0) return u;
  return nullptr;
}

int Node::encode(MvStream& s) {
  return job_fields::encodeFields(*this, s) && reqs.encode(s, MV_VarNodeResourceReq) &&
         tasks.encode(s, MV_VarNodeTask) && machines.encode(s, MV_VarNodeMachineUsage);
}

int Node::do_insert(MV_Specification spec, Element* e) {
  switch (static_cast<int>(spec)) {
    case MV_VarNodeResourceReq:
      return reqs.take(e, MV_ResourceReqType, MV_MAX_RESOURCE_REQS) ? 1 : refuseList("Node", spec, MV_MAX_RESOURCE_REQS);
    case MV_VarNodeTask: {
      // The instances over all the node's tasks are bounded as one task's are.
      Context* c = job_fields::contextOfKind(e, MV_TaskType);
      // A null element or one of another kind counts as 0 instances here and is left for take() to
      // judge.
      int instances = c != nullptr ? static_cast<Task*>(c)->taskInstances().size() : 0;
      if (decoded_instances + instances > MV_MAX_TASK_INSTANCES) return refuseList("Node", spec, MV_MAX_TASK_INSTANCES);
      if (!tasks.take(e, MV_TaskType, MV_MAX_NODE_TASKS)) return refuseList("Node", spec, MV_MAX_NODE_TASKS);
      // Added only once the task is in the list, so a refused task does not use up part of the
      // bound.
      decoded_instances += instances;
      return 1;
    }
    case MV_VarNodeMachineUsage:
      return machines.take(e, MV_NodeMachineUsageType, MV_MAX_NODE_MACHINES)
                 ? 1
                 : refuseList("Node", spec, MV_MAX_NODE_MACHINES);
    default: break;
  }
  int rc = job_fields::insertField(*this, spec, e);
  if (rc < 0) return Context::do_insert(spec, e);
  return fieldResult(rc, "Node", spec);
}
