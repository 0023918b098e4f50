// Cluster, region and energy-coefficient views of the machine status command.
#include "commands/mvrstatus/cluster_view.h"

#include <strings.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lib/api/common/mv_error.h"
#include "lib/config/mv_cluster.h"
#include "lib/config/mv_machine.h"
#include "lib/config/mv_region.h"
#include "lib/util/dprintf.h"

namespace mvrstatus {

namespace {

// Counts of the cluster block are printed within 0..999999999.
int clampCount(int v) { return v < 0 ? 0 : (v > 999999999 ? 999999999 : v); }

// A failed read gives 0, so callers cannot tell it from a real zero. Where that difference
// matters, as with the schedd state, the code calls readData itself.
int readInt(void* h, Element* object, int spec) {
  int v = 0;
  return readData(h, object, spec, &v) == 0 ? v : 0;
}

// The text belongs to the caller, who frees it or stores it in a record that is freed later. Null
// means the read failed.
char* readText(void* h, Element* object, int spec) {
  char* v = nullptr;
  return readData(h, object, spec, &v) == 0 ? v : nullptr;
}

// Counts up to the terminating null; a null list counts as empty.
int listLength(char** list) {
  int n = 0;
  for (char** p = list; p != nullptr && *p != nullptr; p++) n++;
  return n;
}

// The unavailable machines of the cluster, in list order. The list item
// gives a malloc array of the machine elements, which stay the query's;
// the walk steps through it as the first and next items do.
class UnavailableWalk {
 public:
  // The data pointer is null before the read and set back to null if the read fails. A failed
  // query therefore acts as an empty list: first() returns null and the destructor frees nothing.
  UnavailableWalk(void* h, Element* cluster) {
    list_.data = nullptr;
    list_.cursor = 0;
    if (readData(h, cluster, MVR_ClusterGetUnavailableMachineList, &list_) != 0) list_.data = nullptr;
  }
  ~UnavailableWalk() { free(list_.data); }
  // A copy would share the malloc array, and both destructors would free it.
  UnavailableWalk(const UnavailableWalk&) = delete;
  UnavailableWalk& operator=(const UnavailableWalk&) = delete;
  Element* first() {
    list_.cursor = 0;
    return current();
  }
  Element* next() {
    // The cursor never moves past the terminating null, so calling next() again at the end keeps
    // returning null instead of reading beyond the array.
    if (current() == nullptr) return nullptr;
    list_.cursor++;
    return current();
  }

 private:
  Element* current() const {
    if (list_.data == nullptr) return nullptr;
    return static_cast<Element*>(list_.data[list_.cursor]);
  }
  mvr_data_list list_;
};

// A region's configured managers and its active manager, each read under
// the region's own lock.
struct RegionView {
  string name;
  Vector<string> managers;
  string active;
  explicit RegionView(MvRegion* r) {
    r->get_name(name);
    r->get_region_mgr_list(managers);
    r->get_activeRegMgr(active);
  }
  // The text "None" means the same as an empty name: no manager is active.
  bool activeIsSet() const { return active.length() > 0 && active != "None"; }
  // The first configured manager is the regular one; a different active manager counts as an
  // alternate. The pointer refers to text inside this view and must not outlive it.
  const char* first() const { return managers.size() > 0 ? managers[0].c_str() : ""; }
};

// The resource manager in use, from the query interface when it names one.
void refreshActiveResd() {
  // A null or empty host leaves the earlier value of activeResd in place.
  const char* host = currentResmgrHost();
  if (host != nullptr && host[0] != '\0') setActiveResd(host);
}

// Turns an unset name into empty text, so that it can be compared with a string and printed with
// %s.
const char* active() { return activeResd != nullptr ? activeResd : ""; }

// Clamps before formatting: a count of -5 is printed as 0.
void appendCount(string& buf, DispSpecs spec, int value, int adj) { appendField(buf, spec, clampCount(value), adj); }

}  // namespace

// Fills the record in three steps: cluster-wide counts, a walk over the unavailable machines, then
// the regions. The record is zeroed first, without freeing texts it may still hold, so a record
// used before must go through FreeClusterStatusShort beforehand.
void CreateClusterStatusShort(MvCluster* mv_cluster, CLUSTER_STATUS_SHORT* status, string /*cluster_name*/,
                              MvRegion** region_array, void* rm_handle) {
  if (status == nullptr) return;
  memset(status, 0, sizeof *status);
  if (mv_cluster == nullptr) return;
  // Submit-only machines are left out of the total: 10 machines of which 2 are submit-only count
  // as 8.
  status->total_machine = mv_cluster->get_machine_list()->size() - mv_cluster->get_submit_only_machine_list()->size();
  Element* c = mv_cluster;

  char** absent = nullptr;
  if (readData(rm_handle, c, MVR_ClusterMachineAbsentList, &absent) == 0) {
    status->absent_machine = listLength(absent);
    // The short block needs just the number of names, so the list is released as soon as it has
    // been counted.
    freeTextList(absent);
  }
  status->schedd_total = readInt(rm_handle, c, MVR_ClusterScheddTotal);
  status->schedd_avail = readInt(rm_handle, c, MVR_ClusterScheddAvailable);
  status->job_steps_in_queue = readInt(rm_handle, c, MVR_ClusterJobStepsInQueue);
  status->startd_total = readInt(rm_handle, c, MVR_ClusterStartdTotal);
  status->startd_avail = readInt(rm_handle, c, MVR_ClusterStartdAvailable);
  status->tasks_running = readInt(rm_handle, c, MVR_ClusterTasksRunning);
  status->resource_manager = readText(rm_handle, c, MVR_ClusterResourceManager);
  status->startd_standby = readInt(rm_handle, c, MVR_ClusterStartdStandbyTotal);

  UnavailableWalk walk(rm_handle, c);
  for (Element* m = walk.first(); m != nullptr; m = walk.next()) {
    // A daemon's state is counted only on machines where that daemon is set to run. A machine can
    // add to both the startd and the schedd counts.
    if (readInt(rm_handle, m, MVR_MachineStartdRunsHere)) {
      char* state = readText(rm_handle, m, MVR_MachineStartdState);
      int running = readInt(rm_handle, m, MVR_MachineStartdRunningJobs);
      if (state != nullptr) {
        if (strcasecmp(state, "Down") == 0) {
          status->startd_down++;
        } else if (strcasecmp(state, "Drain") == 0) {
          // "Drain" is split by the jobs still running: with 0 the machine is drained, with 3 it
          // is still draining.
          if (running == 0) {
            status->startd_drained++;
          } else {
            status->startd_draining++;
          }
        } else if (strcasecmp(state, "Suspend") == 0) {
          status->startd_suspend++;
        }
      }
      free(state);
    }
    if (readInt(rm_handle, m, MVR_MachineScheddRunsHere)) {
      // -1 marks a state that could not be read. The 0 that readInt gives on failure could not be
      // told apart from a state whose value is 0.
      int state = -1;
      if (readData(rm_handle, m, MVR_MachineScheddState, &state) != 0) state = -1;
      if (state == MVR_JOB_MGR_DRAINING) status->schedd_draining++;
      if (state == MVR_JOB_MGR_DOWN) status->schedd_down++;
      if (state == MVR_JOB_MGR_DRAINED) status->schedd_drained++;
    }
  }

  for (MvRegion** r = region_array; r != nullptr && *r != nullptr; r++) {
    RegionView v(*r);
    status->region_total++;
    bool set = v.activeIsSet();
    bool listed = v.managers.size() > 0;
    // An empty manager list must be tested first, because managers[0] does not exist then. With m3
    // configured first and m4 active, the region counts as active, down and alternate at once.
    // With "None" active it counts as down only.
    bool differs = !listed || v.active != v.managers[0];
    if (set) status->active_region_manager++;
    if (!set || !listed || differs) status->region_manager_down++;
    if (set && listed && differs) status->region_manager_alternate++;
  }
}

// Builds three parallel arrays for the unavailable machines, where index i describes the same
// machine in each. The cluster name is copied before the null check, so a null cluster still gives
// a record with its name.
void CreateClusterStatusLong(MvCluster* mv_cluster, CLUSTER_STATUS_LONG* status, string cluster_name,
                             void* rm_handle) {
  if (status == nullptr) return;
  memset(status, 0, sizeof *status);
  status->cluster_name = strdupx(cluster_name.c_str());
  if (mv_cluster == nullptr) return;
  Element* c = mv_cluster;
  // The record takes over the list itself, and FreeClusterStatusLong releases it. The short block
  // treats a failure of this same read as no absent machines, whereas here it ends the command.
  if (readData(rm_handle, c, MVR_ClusterMachineAbsentList, &status->absent_machine_names) != 0) {
    MvError e(SEVERROR, nullptr, "%s: The list of absent machines could not be read.\n", "mvr_get_data");
    e.explain(D_ALWAYS);
    exit(1);
  }
  status->resource_manager = readText(rm_handle, c, MVR_ClusterResourceManager);

  // This walk does nothing but count, to size the arrays. The inner scope frees its list before
  // the second walk reads a new one.
  int count = 0;
  {
    UnavailableWalk walk(rm_handle, c);
    for (Element* m = walk.first(); m != nullptr; m = walk.next()) count++;
  }
  // The extra slot stays null from calloc and terminates each array: 3 machines take 4 slots.
  size_t slots = static_cast<size_t>(count) + 1;
  status->unavailable_machine_names = static_cast<char**>(calloc(slots, sizeof(char*)));
  status->unavailable_machine_schedd_states = static_cast<char**>(calloc(slots, sizeof(char*)));
  status->unavailable_machine_startd_states = static_cast<char**>(calloc(slots, sizeof(char*)));
  if (status->unavailable_machine_names == nullptr || status->unavailable_machine_schedd_states == nullptr ||
      status->unavailable_machine_startd_states == nullptr) {
    OutOfMemory();
  }
  UnavailableWalk walk(rm_handle, c);
  int i = 0;
  // The second walk stops at the count of the first, should the list grow.
  for (Element* m = walk.first(); m != nullptr && i < count; m = walk.next(), i++) {
    char* name = readText(rm_handle, m, MVR_MachineName);
    // A missing name becomes empty text, because a null entry would end the array early and hide
    // the machines after it.
    status->unavailable_machine_names[i] = name != nullptr ? name : strdupx("");
    // "NC" stays when the schedd does not run on this machine, whatever state is reported for it.
    const char* schedd = "NC";
    if (readInt(rm_handle, m, MVR_MachineScheddRunsHere)) {
      int state = -1;
      if (readData(rm_handle, m, MVR_MachineScheddState, &state) != 0) state = -1;
      switch (state) {
        case MVR_JOB_MGR_RUNING: schedd = "Avail"; break;
        case MVR_JOB_MGR_DRAINED: schedd = "Drained"; break;
        case MVR_JOB_MGR_DRAINING: schedd = "Draining"; break;
        case MVR_JOB_MGR_DOWN: schedd = "Down"; break;
        // Takes in the failed read (-1) as well as states without a case of their own, such as
        // MVR_JOB_MGR_FLUSHED.
        default: schedd = "Unknown"; break;
      }
    }
    status->unavailable_machine_schedd_states[i] = strdupx(schedd);
    char* startd = nullptr;
    if (readInt(rm_handle, m, MVR_MachineStartdRunsHere)) {
      startd = readText(rm_handle, m, MVR_MachineStartdState);
      // "Drain" is replaced by a more exact word, and the text that was read is freed first. Other
      // states are shown as they were read.
      if (startd != nullptr && strcasecmp(startd, "Drain") == 0) {
        int running = readInt(rm_handle, m, MVR_MachineStartdRunningJobs);
        free(startd);
        startd = strdupx(running != 0 ? "Draining" : "Drained");
      }
      // Null would end this array before the names array does, so an unread state is stored as
      // empty text.
      if (startd == nullptr) startd = strdupx("");
    } else {
      startd = strdupx("NC");
    }
    status->unavailable_machine_startd_states[i] = startd;
  }
}

// Gathers the whole block in one string and prints it with a single call. Show types other than
// SHOW_INFO print nothing.
void DisplayClusterShortFormat(int showType, CLUSTER_STATUS_SHORT* s) {
  if (showType != SHOW_INFO || s == nullptr) return;
  string b;
  b += "Active   ";
  // The machines that are present are derived here: 10 in total with 2 absent prints 8/10.
  appendCount(b, DSP_CLUSTER_COL1, s->total_machine - s->absent_machine, RIGHT_ADJUSTED);
  b += "/";
  // The last number on the line needs no padding, so it is formatted directly, but still clamped.
  b += formatted("%d\n", clampCount(s->total_machine));
  b += "Schedd   ";
  appendCount(b, DSP_CLUSTER_COL1, s->schedd_avail, RIGHT_ADJUSTED);
  b += "/";
  appendCount(b, DSP_CLUSTER_COL1, s->schedd_total, LEFT_ADJUSTED);
  appendCount(b, DSP_CLUSTER_COL2, s->job_steps_in_queue, RIGHT_ADJUSTED);
  b += " job steps\n";
  b += "Startd   ";
  appendCount(b, DSP_CLUSTER_COL1, s->startd_avail, RIGHT_ADJUSTED);
  b += "/";
  appendCount(b, DSP_CLUSTER_COL1, s->startd_total, LEFT_ADJUSTED);
  appendCount(b, DSP_CLUSTER_COL2, s->tasks_running, RIGHT_ADJUSTED);
  b += " running tasks\n";
  b += "RegionMgr";
  appendCount(b, DSP_CLUSTER_COL1, s->active_region_manager, RIGHT_ADJUSTED);
  b += "/";
  b += formatted("%d\n", clampCount(s->region_total));
  if (s->startd_standby > 0) {
    b += formatted("\nTotal Computing nodes in Standby (S3) state    %d machines\n\n", s->startd_standby);
  }
  // Must come before the comparison and the messages, since active() reads the value that this
  // call updates.
  refreshActiveResd();
  if (ResourceManager == active()) {
    b += formatted("The Resource Manager is defined on %s\n", active());
  } else {
    b += formatted("The Resource Manager is defined on %s, but is unusable\nAlternate Resource Manager is serving from %s\n",
                   ResourceManager.c_str(), active());
  }
  b += "\n\n";
  b += "Absent:   ";
  appendCount(b, DSP_CLUSTER_STATE_DOWN, s->absent_machine, RIGHT_ADJUSTED);
  b += "\n";

  b += "Startd:   ";
  // Headings and counts use the same column specs in the same order, which keeps each count under
  // its heading. Changing a spec in one row means changing it in the other.
  headingThrough(b, DSP_CLUSTER_STATE_DOWN, RIGHT_ADJUSTED);
  b += " ";
  headingThrough(b, DSP_CLUSTER_STATE_SUSPEND, RIGHT_ADJUSTED);
  b += "\n          ";
  appendCount(b, DSP_CLUSTER_STATE_DOWN, s->startd_down, RIGHT_ADJUSTED);
  b += " ";
  appendCount(b, DSP_CLUSTER_STATE_SUSPEND, s->startd_suspend, RIGHT_ADJUSTED);
  b += "\n";

  b += "Schedd:   ";
  headingThrough(b, DSP_CLUSTER_STATE_DOWN, RIGHT_ADJUSTED);
  b += " ";
  headingThrough(b, DSP_CLUSTER_STATE_DRAINED, RIGHT_ADJUSTED);
  b += " ";
  headingThrough(b, DSP_CLUSTER_STATE_DRAINING, RIGHT_ADJUSTED);
  b += "\n          ";
  appendCount(b, DSP_CLUSTER_STATE_DOWN, s->schedd_down, RIGHT_ADJUSTED);
  b += " ";
  appendCount(b, DSP_CLUSTER_STATE_DRAINED, s->schedd_drained, RIGHT_ADJUSTED);
  b += " ";
  appendCount(b, DSP_CLUSTER_STATE_DRAINING, s->schedd_draining, RIGHT_ADJUSTED);
  b += "\n";

  b += "RegionMgr:";
  headingThrough(b, DSP_CLUSTER_STATE_DOWN, RIGHT_ADJUSTED);
  b += " ";
  headingThrough(b, DSP_CLUSTER_STATE_ALTERNATE, RIGHT_ADJUSTED);
  b += "\n          ";
  // These two columns overlap: a region served by an alternate manager is also counted as down,
  // because its first manager is not the one in use.
  appendCount(b, DSP_CLUSTER_STATE_DOWN, s->region_manager_down, RIGHT_ADJUSTED);
  b += " ";
  appendCount(b, DSP_CLUSTER_STATE_ALTERNATE, s->region_manager_alternate, RIGHT_ADJUSTED);
  b += "\n";
  printLine(b);
}

// Meant to be called twice with the same record. The SHOW_SIZING pass prints nothing and offers
// each machine name to the name column's width; the SHOW_INFO pass then prints with that width.
// Sizing after printing would have no effect on the table.
void DisplayClusterLongFormat(int showType, CLUSTER_STATUS_LONG* s, MvRegion** region_array) {
  if (s == nullptr) return;
  if (showType == SHOW_SIZING) {
    for (char** n = s->unavailable_machine_names; n != nullptr && *n != nullptr; n++) {
      resize_disp_rec(&dispRecs[DSP_CLUSTER_MACHINE_NAME], *n);
    }
    return;
  }
  if (showType != SHOW_INFO) return;
  string b;
  // With no unavailable machine the heading and its blank line are left out as well.
  if (s->unavailable_machine_names != nullptr && s->unavailable_machine_names[0] != nullptr) {
    headingThrough(b, DSP_CLUSTER_MACHINE_NAME, LEFT_ADJUSTED);
    b += " ";
    b += "schedd   ";
    b += "startd";
    b += "\n";
    // The names array alone ends the loop, so the two state arrays must hold an entry for each
    // name.
    for (int i = 0; s->unavailable_machine_names[i] != nullptr; i++) {
      appendField(b, DSP_CLUSTER_MACHINE_NAME, s->unavailable_machine_names[i], LEFT_ADJUSTED);
      b += " ";
      appendField(b, DSP_CLUSTER_SCHEDD_STATE, s->unavailable_machine_schedd_states[i], LEFT_ADJUSTED);
      b += " ";
      appendField(b, DSP_CLUSTER_STARTD_STATE, s->unavailable_machine_startd_states[i], LEFT_ADJUSTED);
      b += " ";
      b += "\n";
    }
    b += "\n";
  }
  int absent = listLength(s->absent_machine_names);
  if (absent > 0) {
    b += formatted("%d machines are absent:\n", absent);
    for (int i = 0; i < absent; i++) {
      b += "    ";
      b += s->absent_machine_names[i];
      b += "\n";
    }
    b += "\n";
  }
  refreshActiveResd();
  if (ResourceManager == active()) {
    b += formatted("The Resource Manager is defined on %s.\n\n", active());
  } else {
    b += formatted("The Resource Manager is defined on %s, but is unusable\nAlternate Resource Manager is serving from %s.\n",
                   ResourceManager.c_str(), active());
  }
  b += "\n\n";
  for (MvRegion** r = region_array; r != nullptr && *r != nullptr; r++) {
    // Reads the names once, so that all the sentences about a region come from the same copies.
    RegionView v(*r);
    bool listed = v.managers.size() > 0;
    // The list is checked first, because managers[0] does not exist when it is empty.
    bool is_first = listed && Machine::nameCompare(v.active, v.managers[0]) == 0;
    b += "The Region Manager for ";
    b += v.name;
    b += " is defined on ";
    // With m1 first and active, one plain sentence is printed. With m3 first and m4 active, m3 is
    // called unusable and m4 is named as the alternate. With "None" active, the first manager is
    // called unusable and a sentence says that none is serving.
    if (v.activeIsSet() && is_first) {
      b += v.active;
    } else {
      b += v.first();
      b += " but is unusable";
    }
    b += ".\n";
    if (!v.activeIsSet()) {
      b += "There is no Region Manager serving ";
      b += v.name;
      b += ".\n";
    } else if (listed && !is_first) {
      b += "Alternate Region Manager is serving from ";
      b += v.active;
      b += ".\n";
    }
  }
  printLine(b);
}

// A null record asks for the separator line. A record with null texts still prints its line, with
// empty text in their place.
void DisplayRegionFormat(REGION_STATUS* status) {
  if (status == nullptr) {
    dprintfx(D_ALWAYS | D_CATALOG, 17, 74,
             "===============================================================================\n");
    return;
  }
  dprintfx(D_ALWAYS, "%s: %s\n", status->name != nullptr ? status->name : "",
           status->active_region_mgr != nullptr ? status->active_region_mgr : "");
}

void CreateEnergyCoeffsStatusShort(MvCluster* mv_cluster, ENERGY_COEFFS_STATUS* status_vec, string) {
  if (mv_cluster == nullptr || status_vec == nullptr) return;
  Vector<datum>& coeffs = mv_cluster->get_energy_coeffs();
  for (int i = 0; i < coeffs.size(); i++) {
    const ENERGY_COEFFICIENTS* c = static_cast<const ENERGY_COEFFICIENTS*>(coeffs[i].dptr);
    // The size is checked before the record is copied, since a shorter buffer would be read past
    // its end.
    if (c == nullptr || coeffs[i].dsize < static_cast<int>(sizeof(ENERGY_COEFFICIENTS))) {
      // A set without its record ends the list; none of it is shown.
      status_vec->energy_coefficients.clear();
      return;
    }
    SimpleVector<ENERGY_COEFFICIENTS>& v = status_vec->energy_coefficients;
    // Writing at index size() appends, which relies on SimpleVector growing when it is indexed
    // there.
    v[v.size()] = *c;
  }
}

void DisplayEnergyCoeffsStatusShort(int showType, ENERGY_COEFFS_STATUS* status) {
  if (showType != SHOW_INFO || status == nullptr) return;
  string b;
  SimpleVector<ENERGY_COEFFICIENTS>& v = status->energy_coefficients;
  for (int i = 0; i < v.size(); i++) {
    const ENERGY_COEFFICIENTS& c = v[i];
    // The fraction is cut off before scaling: 2400000.7 becomes 2400000 and prints as 2.40.
    double ghz = std::trunc(c.power_frequency) / 1000000.0;
    // Written as a negation so that a NaN, which fails every comparison, becomes 0 along with the
    // negative values.
    if (!(ghz >= 0)) ghz = 0;
    // The shown value has a ceiling: 12000000 gives 12, which is printed as 9.00.
    if (ghz > 9) ghz = 9;
    b += "Frequency: ";
    b += formatted("%.2f GHZ\n", ghz);
    b += "Coefficients: ";
    b += formatted("A = %.2f  ", c.power_factor_a);
    b += formatted("B = %.2f  ", c.power_factor_b);
    b += formatted("C = %.2f  ", c.power_factor_c);
    b += formatted("D = %.2f  ", c.power_factor_d);
    b += formatted("E = %.2f  ", c.power_factor_e);
    b += formatted("F = %.2f\n", c.power_factor_f);
    b += "\n";
  }
  // Added even when there are no sets, so an empty list prints blank lines only.
  b += "\n";
  printLine(b);
}

// Adds whole strings until the next one would not fit, and drops the rest. Twenty strings of 1000
// characters with delimiters stop after eight: 8 * 1000 + 7 * 23 = 8161, and a ninth would pass
// 8190.
char* VectorStringToChar3(Vector<string>* pv_string, int delimit) {
  if (pv_string == nullptr) return nullptr;
  const int kLimit = 8190;
  string text;
  for (int i = 0; i < pv_string->size(); i++) {
    const string& s = (*pv_string)[i];
    // The separator is not part of this sum. At 7180 characters a string of 1000 passes the test,
    // but the 23 separator characters bring the result to 8203, which the cut after the loop
    // brings back to 8190.
    if (text.length() + s.length() > kLimit) {
      if (Cmd_Debug) {
        dprintfx(D_ALWAYS, "Warning: buffer size of 8192 bytes exceeded. The following string will be truncated.\n");
        dprintfx(D_ALWAYS, "%s\n", text.c_str());
      }
      break;
    }
    if (i > 0 && delimit) {
      text += "\n                      ";  // a newline and 22 blanks
      if (text.length() > kLimit) break;
    }
    text += s;
  }
  // The separators may not carry the text past the buffer either.
  if (text.length() > kLimit) text = string(text.c_str(), kLimit);
  return strdupx(text.c_str());
}

// The buffer needs room for max_len + 1 characters, because the terminator comes on top of the
// copied text. With a null source or a max_len below 1 the buffer is emptied and null is returned,
// so a null result does not mean an untouched buffer.
char* truncate_string(char* buffer, const char* source_str, int max_len) {
  if (buffer == nullptr) return nullptr;
  if (max_len < 1 || source_str == nullptr) {
    buffer[0] = '\0';
    return nullptr;
  }
  size_t n = strlen(source_str);
  // max_len is at least 1 here, so the cast to an unsigned type cannot wrap.
  if (n > static_cast<size_t>(max_len)) n = static_cast<size_t>(max_len);
  memcpy(buffer, source_str, n);
  buffer[n] = '\0';
  return buffer;
}

void FreeClusterStatusShort(CLUSTER_STATUS_SHORT* s) {
  if (s == nullptr) return;
  free(s->central_manager);
  free(s->resource_manager);
  // Clearing the pointers makes a second call harmless; the counts are kept.
  s->central_manager = s->resource_manager = nullptr;
}

void FreeClusterStatusLong(CLUSTER_STATUS_LONG* s) {
  if (s == nullptr) return;
  freeTextList(s->unavailable_machine_names);
  freeTextList(s->unavailable_machine_schedd_states);
  freeTextList(s->unavailable_machine_startd_states);
  freeTextList(s->absent_machine_names);
  free(s->central_manager);
  free(s->resource_manager);
  free(s->cluster_name);
  // Drops all the freed pointers at once, so the record reads as empty afterwards.
  memset(s, 0, sizeof *s);
}

}  // namespace mvrstatus
