// mvr_get_data (h/mvr_api.h): the items a command reads from the objects
// of a query. Machine items come from the machine itself; a machine
// group's counts from the summary of its members the resource manager
// sends with it; cluster items are counts over the machines the resource
// manager reported (the handle's 'live' machines, fetched with each
// cluster query); settings come from the configuration the interface read.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "h/mvr_api.h"
#include "h/mvr_query_objects.h"
#include "lib/api/common/mv_error.h"
#include "lib/config/config_data.h"
#include "lib/config/mv_cluster.h"
#include "lib/config/mv_machine.h"
#include "lib/config/mv_machine_group.h"
#include "lib/job/job.h"
#include "lib/job/step.h"
#include "platform/mvrapi/api/mvr_query_internal.h"

namespace {

// Takes ownership of 'e' in either case: the caller's error slot receives it, and the caller then
// owns it, or without a slot it is deleted here. Returns the failure code so that a refusal can be
// a single return statement.
int refuse(mvr_element_t** err, MvError* e) {
  if (err != nullptr) {
    *err = e;
  } else {
    delete e;
  }
  return MVR_API_ERROR;
}

// Stores into the caller's value slot.
struct Out {
  // Untyped: the item asked decides which of the methods below writes it, so the caller's variable
  // must have exactly that type. An int64_t stored into a plain int would overwrite what lies
  // behind it.
  void* value;
  int text(const char* s) {
    // The caller gets a malloc copy of its own, so the text outlives the object it was read from.
    // A null text becomes an empty string, and the slot stays untouched when the copy fails.
    char* copy = strdup(s != nullptr ? s : "");
    if (copy == nullptr) return MVR_API_ERROR;
    *static_cast<char**>(value) = copy;
    return MVR_API_OK;
  }
  int text(const string& s) { return text(s.c_str()); }
  int integer(int v) {
    *static_cast<int*>(value) = v;
    return MVR_API_OK;
  }
  int integer64(int64_t v) {
    *static_cast<int64_t*>(value) = v;
    return MVR_API_OK;
  }
  int real(double v) {
    *static_cast<double*>(value) = v;
    return MVR_API_OK;
  }
  // A null-terminated malloc array of malloc copies.
  template <class List>
  int list(const List& words, int n) {
    // One slot more than 'n', zeroed by calloc, ends the array: two words give three slots, and an
    // empty list gives an array holding just the null.
    char** out = static_cast<char**>(calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
    if (out == nullptr) return MVR_API_ERROR;
    for (int i = 0; i < n; ++i) {
      out[i] = strdup(words[i].c_str());
      if (out[i] == nullptr) {
        // When the copy for i = 2 fails, words 0 and 1 are freed and then the array; the caller's
        // slot is written only after the last copy has succeeded.
        for (int j = 0; j < i; ++j) free(out[j]);
        free(out);
        return MVR_API_ERROR;
      }
    }
    *static_cast<char***>(value) = out;
    return MVR_API_OK;
  }
  int list(const std::vector<string>& words) { return list(words, static_cast<int>(words.size())); }
};

int sameText(const string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// The -1 for an unknown state is handed to the caller as the item's value, with MVR_API_OK. It is
// not the -1 by which machineItem reports an item it does not have.
int scheddState(const MvMachine* m) {
  switch (m->get_schedd_state()) {
    case SCHEDD_AVAILABLE: return MVR_JOB_MGR_RUNING;
    case SCHEDD_DRAINED: return MVR_JOB_MGR_DRAINED;
    case SCHEDD_DRAINING: return MVR_JOB_MGR_DRAINING;
    case SCHEDD_DOWN: return MVR_JOB_MGR_DOWN;
    default: return -1;  // not reported: none of the states
  }
}

// Whether a reported machine counts as unavailable: its schedd is not
// available, or its startd is in none of the working states.
int unavailable(MvMachine* m) {
  // A daemon that does not run on the machine is not held against it: a machine with neither a
  // schedd nor a startd returns 0.
  if (m->get_schedd_runs_here() && m->get_schedd_state() != SCHEDD_AVAILABLE) return 1;
  if (m->get_startd_runs_here()) {
    string s = m->get_startd_state();
    // The names are compared without regard to case. An empty state matches none of the three, so
    // it makes the machine unavailable.
    if (!sameText(s, "Idle") && !sameText(s, "Running") && !sameText(s, "Busy")) return 1;
  }
  return 0;
}

// Counts over a set of reported machines: the group summary's counts and
// the machines in standby.
struct Tally {
  MvMachineGroupSummary sum;
  int standby = 0;

  void add(MvMachine* m) {
    sum.add(*m);
    PowerStates p = m->PowerFlags();
    if (p == PowerAutoS3 || p == PowerManualS3) standby++;
  }
};

// The handle's reported machines by name, for lookups of many names.
class LiveIndex {
 public:
  // Holds borrowed pointers, so an index must not outlive the machines in the handle's 'live'
  // list. emplace keeps the first machine of a repeated name. A null handle leaves the index
  // empty, and find then returns null.
  explicit LiveIndex(mvr_resmgr_handle* h) {
    if (h == nullptr) return;
    by_name.reserve(h->live.size());
    for (MvMachine* m : h->live) by_name.emplace(m->getName().c_str(), m);
  }
  MvMachine* find(const string& name) const {
    auto it = by_name.find(name.c_str());
    return it != by_name.end() ? it->second : nullptr;
  }

 private:
  std::unordered_map<std::string, MvMachine*> by_name;
};

// The names come in the order the group's traversal visits them, which the range text, the list of
// machines and the choice of the speed below inherit.
std::vector<string> memberNames(MvMachineGroup* g) {
  std::vector<string> names;
  auto collect = [&names](const string& n) { names.push_back(n); };
  g->traverseMemberMachineNames(collect);
  return names;
}

// The group's member counts: the summary the resource manager sent with
// the group, or, from a resource manager that sends none, the counts over
// the members among the handle's reported machines.
MvMachineGroupSummary groupSummary(mvr_resmgr_handle* h, MvMachineGroup* g) {
  MvMachineGroupSummary sum = g->machine_summary();
  // The sent summary wins when it is valid. With no machines to count it is returned even when it
  // is not, so the items then show whatever it holds.
  if (sum.valid || h == nullptr || h->live.empty()) return sum;
  Tally t;
  LiveIndex live(h);
  for (const string& n : memberNames(g)) {
    // A member the handle has no machine for adds nothing. With members a, b and c and machines b
    // and c, the counts cover b and c.
    if (MvMachine* m = live.find(n)) t.add(m);
  }
  return t.sum;
}

// The summary field of a machine-group count item, or null.
int MvMachineGroupSummary::*groupCountField(int spec) {
  // The result is a pointer to member, so one table serves the summary whichever way groupSummary
  // made it. A new count item needs a case here and a number inside the range groupItem tests.
  switch (spec) {
    case MVR_MachineGroupScheddAvail: return &MvMachineGroupSummary::schedd_avail;
    case MVR_MachineGroupScheddDown: return &MvMachineGroupSummary::schedd_down;
    case MVR_MachineGroupScheddDrained: return &MvMachineGroupSummary::schedd_drained;
    case MVR_MachineGroupScheddDraining: return &MvMachineGroupSummary::schedd_draining;
    case MVR_MachineGroupScheddRunning: return &MvMachineGroupSummary::schedd_running;
    case MVR_MachineGroupScheddTotal: return &MvMachineGroupSummary::schedd_total;
    case MVR_MachineGroupScheddTotalJobSteps: return &MvMachineGroupSummary::steps_total;
    case MVR_MachineGroupScheddStepStarting: return &MvMachineGroupSummary::steps_starting;
    case MVR_MachineGroupScheddStepIdle: return &MvMachineGroupSummary::steps_idle;
    case MVR_MachineGroupScheddStepHeld: return &MvMachineGroupSummary::steps_held;
    case MVR_MachineGroupScheddStepPending: return &MvMachineGroupSummary::steps_pending;
    case MVR_MachineGroupScheddStepRemovePending: return &MvMachineGroupSummary::steps_remove_pending;
    case MVR_MachineGroupScheddStepUnexpanded: return &MvMachineGroupSummary::steps_unexpanded;
    case MVR_MachineGroupScheddStepRemoved: return &MvMachineGroupSummary::steps_removed;
    case MVR_MachineGroupScheddStepCompleted: return &MvMachineGroupSummary::steps_completed;
    case MVR_MachineGroupScheddRunningJobs: return &MvMachineGroupSummary::steps_running;
    case MVR_MachineGroupStartdAvail: return &MvMachineGroupSummary::startd_avail;
    case MVR_MachineGroupStartdDown: return &MvMachineGroupSummary::startd_down;
    case MVR_MachineGroupStartdSuspend: return &MvMachineGroupSummary::startd_suspend;
    case MVR_MachineGroupStartdIdle: return &MvMachineGroupSummary::startd_idle;
    case MVR_MachineGroupStartdRunning: return &MvMachineGroupSummary::startd_running;
    case MVR_MachineGroupStartdBusy: return &MvMachineGroupSummary::startd_busy;
    case MVR_MachineGroupStartdTotal: return &MvMachineGroupSummary::startd_total;
    case MVR_MachineGroupStartdTotalRunningTasks: return &MvMachineGroupSummary::running_tasks;
    default: return nullptr;
  }
}

// Returns the result of storing the item, or -1 when a machine has no such item, which
// mvr_get_data turns into its refusal. 'h' may be null; only the group name uses it, to reach the
// configuration.
int machineItem(mvr_resmgr_handle* h, MvMachine* m, int spec, Out out) {
  switch (spec) {
    case MVR_MachineName: return out.text(m->getName());
    case MVR_MachineScheddState: return out.integer(scheddState(m));
    case MVR_MachineStartdState: return out.text(m->get_startd_state());
    case MVR_MachineScheddTotalJobs: return out.integer(m->get_schedd_totaljobs());
    case MVR_MachineStartdRunningJobs: return out.integer(m->get_startd_running());
    case MVR_MachineScheddRunsHere: return out.integer(m->get_schedd_runs_here());
    case MVR_MachineStartdRunsHere: return out.integer(m->get_startd_runs_here());
    case MVR_MachineScheddStepPending: return out.integer(m->get_schedd_pending());
    case MVR_MachineScheddStepRemovePending: return out.integer(m->get_schedd_removepending());
    case MVR_MachineScheddStepStarting: return out.integer(m->get_schedd_starting());
    case MVR_MachineScheddStepRunning: return out.integer(m->get_schedd_running());
    case MVR_MachineMachineGroupName: {
      // Three sources are tried in turn: the group instance the machine carries, if its name is
      // not empty; the configuration's stanza for the machine's name; and last an empty text.
      MvMachineGroupInstance* gi = m->get_machine_group_instance();
      if (gi != nullptr && gi->groupName().length() > 0) return out.text(gi->groupName());
      const ConfigStanza* st = h != nullptr && h->config != nullptr ? h->config->machineGroupOf(m->getName().c_str())
                                                                   : nullptr;
      return out.text(st != nullptr ? st->name() : string());
    }
    case MVR_MachineIsland: return out.text("");  // no island is configured
    default: return -1;
  }
}

int groupItem(mvr_resmgr_handle* h, MvMachineGroup* g, int spec, Out out) {
  const ConfigData* cfg = h != nullptr ? h->config : nullptr;
  // The copy keeps the characters 'name' points at alive through the configuration lookups below.
  string group_name = g->getName();
  const char* name = group_name.c_str();
  // The count items are taken by number range, so they must stay between these two in the
  // enumeration. A number inside the range without a field in the table gives -1, like an unknown
  // item.
  if (spec >= MVR_MachineGroupScheddAvail && spec <= MVR_MachineGroupStartdTotalRunningTasks) {
    int MvMachineGroupSummary::*f = groupCountField(spec);
    if (f == nullptr) return -1;
    return out.integer(groupSummary(h, g).*f);
  }
  switch (spec) {
    case MVR_MachineName:
    case MVR_MachineGroupName: return out.text(g->getName());
    case MVR_MachineGroupNumMachs: return out.integer(g->memberCount());
    case MVR_MachineGroupRange: {
      string range;
      // The names are joined with single blanks: members a, b and c give "a b c", and a group
      // without members gives an empty text.
      for (const string& n : memberNames(g)) {
        if (range.length() > 0) range += " ";
        range += n;
      }
      return out.text(range);
    }
    case MVR_MachineGroupFeatureList:
      return out.list(cfg != nullptr ? cfg->getList(CFG_MACHINE_GROUP, name, "feature") : std::vector<string>());
    case MVR_MachineGroupExplicitlyDefinedMachines: return out.list(memberNames(g));
    case MVR_MachineGroupConfiguredClassList: return out.list(std::vector<string>());  // no classes per group
    case MVR_MachineGroupMachineMode:
      return out.text(cfg != nullptr ? cfg->getString(CFG_MACHINE_GROUP, name, "machine_mode") : string());
    case MVR_MachineGroupMaxStarters:
      return out.integer(cfg != nullptr ? static_cast<int>(cfg->getInt(CFG_MACHINE_GROUP, name, "max_starters", 1)) : 1);
    case MVR_MachineGroupPoolList:
      *static_cast<int**>(out.value) = nullptr;  // no pools are configured
      return MVR_API_OK;
    // Agrees with the null pool list above: a caller that loops up to this size does not touch the
    // pointer.
    case MVR_MachineGroupPoolListSize: return out.integer(0);
    case MVR_MachineGroupReservationPermitted: return out.integer(0);
    case MVR_MachineGroupPrestartedStarters: return out.integer(0);
    case MVR_MachineGroupMaxDstgStarters: return out.integer(0);
    case MVR_MachineGroupRegion: return out.text(g->get_region());
    case MVR_MachineGroupMachineSpeed: {
      double speed = 0.0;
      // The speed is that of the first member, in member order, that the handle has a machine for:
      // with members a, b and c and machines b and c it is b's. It stays 0.0 when there is none.
      if (h != nullptr && !h->live.empty()) {
        LiveIndex live(h);
        for (const string& n : memberNames(g)) {
          if (MvMachine* m = live.find(n)) {
            speed = m->get_machine_speed();
            break;
          }
        }
      }
      return out.real(speed);
    }
    case MVR_MachineGroupIsland: return out.text("");
    default: return -1;
  }
}

// The handle's cluster counts, made from its reported machines once.
void countLive(mvr_resmgr_handle* h) {
  // The flag does more than save work: after a cluster query 'live' holds just the unavailable
  // machines, so counting it again would replace the full counts with smaller ones.
  if (h->live_counted) return;
  // Clears first so that nothing is added to older counts. The reset also clears 'live_counted',
  // which is why the flag is set after the loop.
  mvr_reset_live_counts(h);
  for (MvMachine* m : h->live) mvr_count_live(h, m);
  h->live_counted = 1;
}

int clusterItem(mvr_resmgr_handle* h, MvCluster* c, int spec, Out out) {
  MvMachineGroupSummary sum;
  int standby = 0;
  // Without a handle the counts stay at their initial values, and the count items below still
  // succeed.
  if (h != nullptr) {
    countLive(h);
    sum = h->live_sum;
    standby = h->live_standby;
  }
  switch (spec) {
    case MVR_MachineName: return out.text(c->getName());
    case MVR_ClusterStartdTotal: return out.integer(sum.startd_total);
    case MVR_ClusterStartdAvailable: return out.integer(sum.startd_avail);
    case MVR_ClusterScheddTotal: return out.integer(sum.schedd_total);
    case MVR_ClusterScheddAvailable: return out.integer(sum.schedd_avail);
    case MVR_ClusterJobStepsInQueue: return out.integer(sum.steps_total);
    case MVR_ClusterTasksRunning: return out.integer(sum.running_tasks);
    case MVR_ClusterStartdStandbyTotal: return out.integer(standby);
    case MVR_ClusterResourceManager: return out.text(h != nullptr ? h->resmgr_host : string());
    case MVR_ClusterMachineAbsentList: {
      // Configured machines (submit-only ones aside) that have not reported.
      std::vector<string> absent;
      MvCluster* model = MvConfig::this_cluster;
      if (h != nullptr && model != nullptr) {
        // The model's lists were made from the same configuration when the
        // interface was opened: no lookup per machine again.
        Vector<string>& names = *model->get_machine_list();
        Vector<string>& listed = *model->get_submit_only_machine_list();
        std::unordered_set<std::string> submit_only;
        // Gathered into a set so that the test of each configured machine does not scan the
        // submit-only list again.
        for (int i = 0; i < listed.size(); ++i) submit_only.insert(listed[i].c_str());
        // The marks are positions, so they are used only for the very list they were made on and
        // at the same length. Otherwise 'live_names' is asked, where markReported puts a name it
        // could not mark.
        const bool marked = h->live_list == &names && h->live_listed.size() == static_cast<size_t>(names.size());
        for (int i = 0; i < names.size(); ++i) {
          const string& n = names[i];
          // With configured machines a, b, c and d, a and c reported and d submit-only, a and c
          // are passed over here, d by the next test, and b alone is listed as absent.
          if (marked ? h->live_listed[static_cast<size_t>(i)] : h->live_names.count(n.c_str()) != 0) continue;
          if (submit_only.count(n.c_str()) != 0) continue;
          absent.push_back(n);
        }
      } else if (h != nullptr && h->config != nullptr) {
        // Without a model the configuration itself is walked. The marks belong to the model's
        // list, so just the names are asked, and the submit-only setting is looked up for each
        // machine that has not reported.
        for (const string& n : h->config->machineNames()) {
          if (h->live_names.count(n.c_str()) != 0) continue;
          if (h->config->getBool(CFG_MACHINE, n.c_str(), "submit_only", 0)) continue;
          absent.push_back(n);
        }
      }
      return out.list(absent);
    }
    case MVR_ClusterGetUnavailableMachineList: {
      mvr_data_list* l = static_cast<mvr_data_list*>(out.value);
      size_t n = 0;
      if (h != nullptr) {
        // Counts first so that the array can be allocated in one piece. The second pass applies
        // the same test to the same machines, so it fills n slots and leaves the zeroed last one
        // as the end.
        for (MvMachine* m : h->live) n += unavailable(m);
      }
      void** data = static_cast<void**>(calloc(n + 1, sizeof(void*)));
      if (data == nullptr) return MVR_API_ERROR;
      size_t i = 0;
      if (h != nullptr) {
        for (MvMachine* m : h->live) {
          // The machine is not copied and no reference is added here: an entry is good as long as
          // the handle keeps the machine. The cast matters because the entry travels as a void
          // pointer, and mvr_get_data casts it back to Element, not to MvMachine.
          if (unavailable(m)) data[i++] = static_cast<Element*>(m);
        }
      }
      l->data = data;
      l->cursor = 0;
      return MVR_API_OK;
    }
    default: return -1;
  }
}

}  // namespace

namespace {

// Notes 'name' as reported: a mark at its place in the model's machine list
// when the list is in name order (one bit a configured machine instead of
// a copy of each name), else its name.
void markReported(mvr_resmgr_handle* h, const string& name) {
  MvCluster* model = MvConfig::this_cluster;
  Vector<string>* names = model != nullptr ? model->get_machine_list() : nullptr;
  // A list other than the one marked so far has to pass the order test before it is used. After a
  // reset 'live_list' is null, so the first name of a fetch comes here. A list that fails leaves
  // it null, and the names then go to 'live_names'.
  if (names != nullptr && h->live_list != names) {
    h->live_list = nullptr;
    h->live_listed.clear();
    bool ordered = true;
    // The comparison is strict, so a repeated name counts as out of order too: a mark at one of
    // its places would leave the other looking absent.
    for (int i = 1; i < names->size() && ordered; ++i) ordered = strcmp((*names)[i - 1].c_str(), (*names)[i].c_str()) < 0;
    if (ordered) {
      h->live_list = names;
      h->live_listed.assign(static_cast<size_t>(names->size()), false);
    }
  }
  if (names != nullptr && h->live_list == names) {
    // The place of the last name found, or -1 at the start.
    const int last = h->live_next - 1;
    auto found = [&](int at) {
      h->live_listed[static_cast<size_t>(at)] = true;
      // Only a forward move teaches a step. The first find after a reset has last = -1 and keeps
      // the step of 1, and a jump back keeps the old step.
      if (last >= 0 && at > last) h->live_step = at - last;
      h->live_next = at + 1;
    };
    // Take names reported from places 0, 4 and 8. Place 0 is guessed at once; next, guess 1
    // misses, the search finds 4 and the step becomes 4; then 4 + 4 = 8 is hit with one
    // comparison.
    const int guesses[] = {last + h->live_step, h->live_next};
    for (int at : guesses) {
      // A guess may lie past the end, so its bounds are tested before the names are compared. A
      // wrong guess costs a comparison but never marks a wrong machine.
      if (at >= 0 && at < names->size() && strcmp((*names)[at].c_str(), name.c_str()) == 0) {
        found(at);
        return;
      }
    }
    // A binary search over lo up to but not including hi, right only because the list passed the
    // order test with this same strcmp. It ends with lo == hi when the name is not in the list.
    int lo = 0, hi = names->size();
    while (lo < hi) {
      int mid = lo + (hi - lo) / 2;
      int c = strcmp((*names)[mid].c_str(), name.c_str());
      if (c == 0) {
        found(mid);
        return;
      }
      if (c < 0) lo = mid + 1; else hi = mid;
    }
  }
  // Reached for a machine outside the model's list, or when there is no model or its list is not
  // in order.
  h->live_names.insert(name.c_str());
}

}  // namespace

// Must run once for each reported machine: a second call would mark the same place again but count
// a standby machine twice. The returned flag lets a caller keep just the machines it has to list,
// since the counts and the mark do not need the machine afterwards.
int mvr_count_live(mvr_resmgr_handle* h, MvMachine* m) {
  h->live_sum.add(*m);
  // The machine was just read by this thread and no other holds it: its
  // state needs no lock (nor the lock's name made).
  PowerStates p = m->powerStateLocked();
  if (p == PowerAutoS3 || p == PowerManualS3) h->live_standby++;
  markReported(h, m->getName());
  return unavailable(m);
}

// Leaves 'live' and its references alone, so countLive can reset and then count the same machines.
void mvr_reset_live_counts(mvr_resmgr_handle* h) {
  h->live_sum = MvMachineGroupSummary();
  h->live_standby = 0;
  h->live_names.clear();
  h->live_list = nullptr;
  h->live_listed.clear();
  // With the next place 0 and the step 1, the last place works out as -1 and both guesses of the
  // first lookup are place 0.
  h->live_next = 0;
  h->live_step = 1;
  h->live_counted = 0;
}

// Finds the object's type at run time and hands the item to the branch for it. Returns MVR_API_OK
// with the value stored, or refuses with an error object the caller owns if 'err' is given.
// 'handle' may be null: machine, group and cluster items then do without the configuration and the
// reported machines.
int mvr_get_data(mvr_resmgr_handle_t* handle, mvr_element_t* object, int spec, void* value, mvr_element_t** err) {
  if (object == nullptr || value == nullptr) {
    return refuse(err, new MvError(SEVERROR, nullptr, "mvr_get_data: no object or no value slot.\n"));
  }
  Out out{value};
  // The walk of the unavailable machines works on the list, not on an object.
  if (spec == MVR_ClusterGetFirstUnavailableMachine || spec == MVR_ClusterGetNextUnavailableMachine) {
    mvr_data_list* l = static_cast<mvr_data_list*>(object);
    mvr_element_t** slot = static_cast<mvr_element_t**>(value);
    *slot = nullptr;
    if (l->data == nullptr) return MVR_API_OK;
    // Next moves before it reads, so a walk has to begin with First: for machines A and B, First
    // gives A, Next gives B, and further Next calls stay on the null at the end.
    if (spec == MVR_ClusterGetFirstUnavailableMachine) {
      l->cursor = 0;
    } else if (l->cursor >= 0 && l->data[l->cursor] != nullptr) {
      l->cursor++;
    }
    if (l->cursor >= 0) *slot = l->data[l->cursor];
    return MVR_API_OK;
  }
  // Past this point 'object' must be an Element pointer, which the dynamic_casts rely on. The
  // first type that fits answers, so a type derived from another in this chain has to be tested
  // before it.
  Element* e = static_cast<Element*>(object);
  // Stays -1 when no branch knows the item, which also covers an object of none of the types
  // below.
  int rc = -1;
  if (JobSummary* j = dynamic_cast<JobSummary*>(e)) {
    switch (spec) {
      case MVR_JobSummaryName: rc = out.text(j->name); break;
      case MVR_JobSummaryRunningCount: rc = out.integer(j->running); break;
      case MVR_JobSummaryPendingCount: rc = out.integer(j->pending); break;
      case MVR_JobSummaryWaitingCount: rc = out.integer(j->waiting); break;
      case MVR_JobSummaryHeldCount: rc = out.integer(j->held); break;
      case MVR_JobSummaryPreemptedCount: rc = out.integer(j->preempted); break;
      default: break;
    }
  } else if (WlmStat* w = dynamic_cast<WlmStat*>(e)) {
    // The slots differ in width: the CPU total, both high-water marks and the virtual memory
    // snapshot are int64_t, the other numbers int.
    switch (spec) {
      case MVR_WlmStatStepId: rc = out.text(w->step_id); break;
      case MVR_WlmStatCpuSnapshot: rc = out.integer(w->cpu_snapshot); break;
      case MVR_WlmStatCpuTotal: rc = out.integer64(w->cpu_total); break;
      case MVR_WlmStatRealMemSnapshot: rc = out.integer(w->real_mem_snapshot); break;
      case MVR_WlmStatRealMemHighWater: rc = out.integer64(w->real_mem_high_water); break;
      case MVR_WlmStatVirtMemSnapshot: rc = out.integer64(w->virt_mem_snapshot); break;
      case MVR_WlmStatVirtMemHighWater: rc = out.integer64(w->virt_mem_high_water); break;
      case MVR_WlmStatLargePageSnapshot: rc = out.integer(w->large_page_snapshot); break;
      default: break;
    }
  } else if (Job* j = dynamic_cast<Job*>(e)) {
    switch (spec) {
      case MVR_JobId: rc = out.text(j->id()); break;
      case MVR_JobManager: rc = out.text(j->jobManager()); break;
      case MVR_JobStepCount: rc = out.integer(j->stepList().size()); break;
      default: break;
    }
  } else if (Step* s = dynamic_cast<Step*>(e)) {
    switch (spec) {
      case MVR_StepId: rc = out.text(s->id()); break;
      case MVR_StepState: rc = out.integer(static_cast<int>(s->state())); break;
      default: break;
    }
  } else if (MvMachine* m = dynamic_cast<MvMachine*>(e)) {
    rc = machineItem(handle, m, spec, out);
  } else if (MvMachineGroup* g = dynamic_cast<MvMachineGroup*>(e)) {
    rc = groupItem(handle, g, spec, out);
  } else if (MvCluster* c = dynamic_cast<MvCluster*>(e)) {
    rc = clusterItem(handle, c, spec, out);
  } else if (ConfigContext* c = dynamic_cast<ConfigContext*>(e)) {
    if (spec == MVR_MachineName) rc = out.text(c->getName());
  }
  if (rc == MVR_API_OK) return MVR_API_OK;
  // The branches return MVR_API_ERROR only when an allocation failed, so that code is reported as
  // out of memory. What remains is -1, an item that does not belong to the object's type.
  if (rc == MVR_API_ERROR) return refuse(err, new MvError(SEVERROR, nullptr, "mvr_get_data: out of memory.\n"));
  return refuse(err, new MvError(SEVERROR, nullptr, "mvr_get_data: item %d is not an item of a %s object.\n", spec,
                                 e->type_name()));
}
