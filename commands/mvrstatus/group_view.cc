// Machine-group and supernode views of the machine status command.
#include "commands/mvrstatus/group_view.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "lib/config/mv_machine.h"
#include "lib/config/mv_machine_group.h"
#include "lib/util/dprintf.h"

namespace mvrstatus {

namespace {

// Keeps a printed count within six digits and never negative: -3 becomes 0 and 1234567 becomes
// 999999. Only the display goes through this; the records keep the raw values.
int clampCount(int v) { return v < 0 ? 0 : (v > 999999 ? 999999 : v); }

// Reads into a local first, so a failed read leaves *field at the value it had before. The caller
// therefore decides the default by what it puts in the record beforehand.
void readInt(void* h, Element* o, int spec, int* field) {
  int v = 0;
  if (readData(h, o, spec, &v) == 0) *field = v;
}

// For items that are summed or tested: a failed read counts as 0, so one missing item does not
// spoil a sum.
int intItem(void* h, Element* o, int spec) {
  int v = 0;
  return readData(h, o, spec, &v) == 0 ? v : 0;
}

// On success the malloc'ed text returned by readData passes to *field, which must hold null or a
// malloc'ed text beforehand because the old one is freed. On failure the old text stays.
void readText(void* h, Element* o, int spec, char** field) {
  char* v = nullptr;
  if (readData(h, o, spec, &v) == 0) {
    free(*field);
    *field = v;
  }
}

// The entries of a list item, each followed by one blank; the list is freed.
void readJoined(void* h, Element* o, int spec, char** field) {
  // The entries "small" and "big" give "small big ", trailing blank included. An empty list gives
  // an empty text, while a failed read leaves the old text alone.
  char** list = nullptr;
  if (readData(h, o, spec, &list) != 0) return;
  string text;
  for (char** p = list; p != nullptr && *p != nullptr; p++) {
    text += *p;
    text += " ";
  }
  // The list can go before the result is stored, because text already holds copies of its entries.
  freeTextList(list);
  free(*field);
  *field = strdupx(text.c_str());
}

// "Label(count) " for each count above 0.
void addState(string& text, const char* label, int count, const char* tail) {
  if (count <= 0) return;
  text += label;
  // The string class used here appends an int as decimal digits, so a count of 2 under the label
  // "Down(" gives "Down(2". A std::string would append a single character instead.
  text += count;
  text += tail;
}

// Record texts stay null when their item could not be read, and a null must not reach a %s
// conversion.
const char* orEmpty(const char* s) { return s != nullptr ? s : ""; }

void appendCount(string& b, DispSpecs spec, int v, int adj) { appendField(b, spec, clampCount(v), adj); }

// Index 0 is segment, 1 is shuffle and 2 is sector. The same order holds in kAcrossColumn, in the
// rows of the across table and in the numbers array of CountAcrossSupernode, so a change to one
// needs the same change in the others.
const char* const kSuperPrefix[ACROSS_SUPER_ROWS] = {"segment_", "shuffle_", "sector_"};
const DispSpecs kAcrossColumn[ACROSS_SUPER_ROWS] = {DSP_SUPER_SEGMENT_NAME, DSP_SUPER_SHUFFLE_NAME,
                                                     DSP_SUPER_SECTOR_NAME};

// Counts one machine into 'slot', replacing a placeholder first.
void countInto(SUPER_STATUS** slot, const char* prefix, int number, const char* startd_state) {
  // A slot with a null or empty group text is only a placeholder. The first machine counted there
  // gets a fresh record, and whatever counts the placeholder held are dropped.
  if (*slot == nullptr || (*slot)->group == nullptr || (*slot)->group[0] == '\0') {
    // calloc starts both counters at 0, so the increments below give 1 machine for a new slot.
    SUPER_STATUS* s = static_cast<SUPER_STATUS*>(calloc(1, sizeof(SUPER_STATUS)));
    if (s == nullptr) OutOfMemory();
    // The number is padded to three digits, so supernode 7 is named "supernode_007".
    s->group = strdupx(formatted("%s%03d", prefix, number).c_str());
    // A placeholder and its text are released with free, so a caller that pre-fills slots must
    // allocate both with malloc or calloc.
    if (*slot != nullptr) {
      free((*slot)->group);
      free(*slot);
    }
    *slot = s;
  }
  (*slot)->machs_num++;
  // The comparison is exact: "idle" or "Idle " still adds to machs_num but not to idle_machs.
  if (startd_state != nullptr && strcmp(startd_state, "Idle") == 0) (*slot)->idle_machs++;
}

// Shared by both supernode displays, which differ only in the first column. A null status with
// SHOW_INFO, or any show type other than header and info, prints nothing.
void superLine(int showType, SUPER_STATUS* status, DispSpecs first) {
  string b;
  if (showType == SHOW_HEADER) {
    headingThrough(b, first, LEFT_ADJUSTED);
    b += " ";
    headingThrough(b, DSP_SUPER_NUMBER_OF_MACHINES, LEFT_ADJUSTED);
    // The gap of six blanks has to equal the one in the SHOW_INFO branch, or the idle counts no
    // longer stand under their heading.
    b += "      ";
    headingThrough(b, DSP_SUPER_IDLE, LEFT_ADJUSTED);
  } else if (showType == SHOW_INFO && status != nullptr) {
    appendField(b, first, orEmpty(status->group), LEFT_ADJUSTED);
    b += " ";
    appendCount(b, DSP_SUPER_NUMBER_OF_MACHINES, status->machs_num, LEFT_ADJUSTED);
    b += "      ";
    appendCount(b, DSP_SUPER_IDLE, status->idle_machs, LEFT_ADJUSTED);
  } else {
    return;
  }
  printLine(b);
}

}  // namespace

// Refills a record from one group. The record must be zeroed or filled earlier, since its old name
// is freed here. With a null group it ends up all zero, and an item that cannot be read stays 0.
void CreateMachineGroupStatusShort(MvMachineGroup* g, MACHINE_GROUP_STATUS_SHORT* s, void* h) {
  if (s == nullptr) return;
  // The name must be freed before the memset, which would otherwise wipe the only pointer to it.
  free(s->machine_group_name);
  memset(s, 0, sizeof *s);
  if (g == nullptr) return;
  // This conversion to the base class needs the full definition of MvMachineGroup, so the forward
  // declaration in the header is not enough here.
  Element* o = g;
  readText(h, o, MVR_MachineGroupName, &s->machine_group_name);
  readInt(h, o, MVR_MachineGroupScheddAvail, &s->schedd_avail);
  readInt(h, o, MVR_MachineGroupScheddTotal, &s->schedd_total);
  readInt(h, o, MVR_MachineGroupScheddTotalJobSteps, &s->schedd_total_job_steps);
  // Steps count as scheduled when pending, remove pending, starting or running: 1, 2, 3 and 4 of
  // them give 10. An unreadable item adds 0.
  s->jobs_scheduled = intItem(h, o, MVR_MachineGroupScheddStepPending) +
                      intItem(h, o, MVR_MachineGroupScheddStepRemovePending) +
                      intItem(h, o, MVR_MachineGroupScheddStepStarting) +
                      intItem(h, o, MVR_MachineGroupScheddRunningJobs);
  readInt(h, o, MVR_MachineGroupStartdAvail, &s->startd_avail);
  readInt(h, o, MVR_MachineGroupStartdTotal, &s->startd_total);
  readInt(h, o, MVR_MachineGroupStartdTotalRunningTasks, &s->startd_total_running_tasks);
  readInt(h, o, MVR_MachineGroupNumMachs, &s->number_of_machines);
}

// Builds the same record by adding up single machines, because these have no group object that
// holds the totals. The record must be zeroed or filled earlier, as for the group version.
void CreateMachineGroupStatusShort(Vector<MvMachine*> others, MACHINE_GROUP_STATUS_SHORT* s, void* h) {
  if (s == nullptr) return;
  free(s->machine_group_name);
  memset(s, 0, sizeof *s);
  s->machine_group_name = strdupx("OTHERS");
  s->number_of_machines = others.size();
  for (int i = 0; i < others.size(); i++) {
    if (others[i] == nullptr) continue;
    Element* m = others[i];
    int schedd_state = -1;
    // The state is set back to -1 after a failed read, whatever the call may have left in it.
    // Below, only a value equal to MVR_JOB_MGR_DOWN keeps the machine out of schedd_avail.
    if (readData(h, m, MVR_MachineScheddState, &schedd_state) != 0) schedd_state = -1;
    if (schedd_state != MVR_JOB_MGR_DOWN) s->schedd_avail++;
    if (intItem(h, m, MVR_MachineScheddRunsHere)) s->schedd_total++;
    s->schedd_total_job_steps += intItem(h, m, MVR_MachineScheddTotalJobs);
    s->jobs_scheduled += intItem(h, m, MVR_MachineScheddStepPending) +
                         intItem(h, m, MVR_MachineScheddStepRemovePending) +
                         intItem(h, m, MVR_MachineScheddStepStarting) + intItem(h, m, MVR_MachineScheddStepRunning);
    char* startd = nullptr;
    if (readData(h, m, MVR_MachineStartdState, &startd) != 0) startd = nullptr;
    // Unlike the exact "Idle" test for supernodes, this ignores case, so "down" also counts as
    // down. A machine whose state could not be read has a null text here and counts as available.
    if (startd == nullptr || strcasecmp(startd, "Down") != 0) s->startd_avail++;
    // The text returned by readData belongs to this loop and is released for each machine; free
    // accepts the null of a failed read.
    free(startd);
    if (intItem(h, m, MVR_MachineStartdRunsHere)) s->startd_total++;
    s->startd_total_running_tasks += intItem(h, m, MVR_MachineStartdRunningJobs);
  }
}

// Unlike the short version this does not clear the record first: apart from the island, an item
// that cannot be read keeps its earlier value. Start from a zeroed record. A null record or group
// changes nothing.
void CreateMachineGroupStatusLong(MvMachineGroup* g, MACHINE_GROUP_STATUS_LONG* s, void* h) {
  if (s == nullptr || g == nullptr) return;
  Element* o = g;
  readText(h, o, MVR_MachineGroupName, &s->name);
  readText(h, o, MVR_MachineGroupRange, &s->machine_list);
  readInt(h, o, MVR_MachineGroupNumMachs, &s->number_of_machines);
  readJoined(h, o, MVR_MachineGroupConfiguredClassList, &s->configured_classes);

  int pool_count = 0;
  int* pools = nullptr;
  // The pool array carries no end mark, so its size has to be read as well and bounds the loop. If
  // either read fails, the old pool text stays.
  if (readData(h, o, MVR_MachineGroupPoolListSize, &pool_count) == 0 &&
      readData(h, o, MVR_MachineGroupPoolList, &pools) == 0) {
    string text;
    for (int i = 0; pools != nullptr && i < pool_count; i++) {
      text += pools[i];
      text += " ";
    }
    // The array was allocated for this caller and is freed once its numbers are in the text; size
    // 2 with pools 1 and 7 gives "1 7 ".
    free(pools);
    free(s->pool);
    s->pool = strdupx(text.c_str());
  }
  readJoined(h, o, MVR_MachineGroupFeatureList, &s->feature);
  readInt(h, o, MVR_MachineGroupMaxStarters, &s->max_starters);
  readInt(h, o, MVR_MachineGroupMaxDstgStarters, &s->max_dstg_starters);
  readInt(h, o, MVR_MachineGroupPrestartedStarters, &s->prestarted_starters);
  double speed = 0;
  if (readData(h, o, MVR_MachineGroupMachineSpeed, &speed) == 0) s->speed = speed;
  readText(h, o, MVR_MachineGroupMachineMode, &s->machine_mode);
  readInt(h, o, MVR_MachineGroupReservationPermitted, &s->reservation_permitted);
  readText(h, o, MVR_MachineGroupRegion, &s->region);
  readJoined(h, o, MVR_MachineGroupExplicitlyDefinedMachines, &s->explicitly_defined);

  readInt(h, o, MVR_MachineGroupStartdAvail, &s->startd_avail);
  // Only states with a count above 0 appear, in this fixed order: 2 down and 5 running give
  // "Down(2) Running(5) ". With no such state the text is empty, not null.
  string state;
  addState(state, "Down(", intItem(h, o, MVR_MachineGroupStartdDown), ") ");
  addState(state, "Suspend(", intItem(h, o, MVR_MachineGroupStartdSuspend), ") ");
  addState(state, "Idle(", intItem(h, o, MVR_MachineGroupStartdIdle), ") ");
  addState(state, "Running(", intItem(h, o, MVR_MachineGroupStartdRunning), ") ");
  addState(state, "Busy(", intItem(h, o, MVR_MachineGroupStartdBusy), ")");
  // The state text is replaced on every call, even when all its reads fail, because those count as
  // 0.
  free(s->state);
  s->state = strdupx(state.c_str());

  readInt(h, o, MVR_MachineGroupStartdTotalRunningTasks, &s->running_tasks);
  readInt(h, o, MVR_MachineGroupScheddAvail, &s->schedd_avail);
  string schedd;
  addState(schedd, "Down(", intItem(h, o, MVR_MachineGroupScheddDown), ") ");
  addState(schedd, "Drained(", intItem(h, o, MVR_MachineGroupScheddDrained), ") ");
  addState(schedd, "Draining(", intItem(h, o, MVR_MachineGroupScheddDraining), ") ");
  addState(schedd, "Running(", intItem(h, o, MVR_MachineGroupScheddRunning), ") ");
  free(s->schedd_state);
  s->schedd_state = strdupx(schedd.c_str());

  readInt(h, o, MVR_MachineGroupScheddRunningJobs, &s->schedd_running);
  readInt(h, o, MVR_MachineGroupScheddStepStarting, &s->starting);
  readInt(h, o, MVR_MachineGroupScheddStepPending, &s->pending);
  readInt(h, o, MVR_MachineGroupScheddStepIdle, &s->idle);
  readInt(h, o, MVR_MachineGroupScheddStepUnexpanded, &s->unexpanded);
  readInt(h, o, MVR_MachineGroupScheddStepHeld, &s->held);
  readInt(h, o, MVR_MachineGroupScheddStepRemoved, &s->removed);
  readInt(h, o, MVR_MachineGroupScheddStepRemovePending, &s->remove_pending);
  readInt(h, o, MVR_MachineGroupScheddStepCompleted, &s->completed);
  readInt(h, o, MVR_MachineGroupScheddTotalJobSteps, &s->total_jobs);
  readInt(h, o, MVR_MachineGroupScheddRunningJobs, &s->running_steps);
  // Cleared before the read, so a group whose island cannot be read shows a blank rather than the
  // island of the group shown before it.
  free(s->island);
  s->island = nullptr;
  readText(h, o, MVR_MachineGroupIsland, &s->island);
}

// SHOW_SIZING prints nothing but adjusts the shared name column in dispRecs. Run it for every
// record before the header, so that heading and lines use the same width.
void DisplayMachineGroupShortFormat(int showType, MACHINE_GROUP_STATUS_SHORT* s) {
  string b;
  switch (showType) {
    case SHOW_SIZING:
      if (s != nullptr) resize_disp_rec(&dispRecs[DSP_MACHINE_GROUP_NAME], orEmpty(s->machine_group_name));
      return;
    case SHOW_HEADER: {
      // Seven headings stand over nine fields: the Schedd and Startd headings each cover an
      // "available/total" pair that the info line prints as two columns.
      const DispSpecs cols[] = {DSP_MACHINE_GROUP_NAME, DSP_MACHINE_GROUP_SCHEDD, DSP_MACHINE_GROUP_INQ,
                                DSP_MACHINE_GROUP_ACT,  DSP_MACHINE_GROUP_STARTD, DSP_MACHINE_GROUP_RUN,
                                DSP_MACHINE_GROUP_NUMBER_OF_MACHINES};
      for (DispSpecs c : cols) {
        headingThrough(b, c, LEFT_ADJUSTED);
        b += " ";
      }
      break;
    }
    case SHOW_INFO:
      if (s == nullptr) return;
      appendField(b, DSP_MACHINE_GROUP_NAME, orEmpty(s->machine_group_name), LEFT_ADJUSTED);
      b += " ";
      // The left number is right-adjusted and the right one left-adjusted, so 3 and 4 meet as
      // "3/4" and the slashes line up from row to row.
      appendCount(b, DSP_MACHINE_GROUP_COL1, s->schedd_avail, RIGHT_ADJUSTED);
      b += "/";
      appendCount(b, DSP_MACHINE_GROUP_COL2, s->schedd_total, LEFT_ADJUSTED);
      b += " ";
      appendCount(b, DSP_MACHINE_GROUP_INQ, s->schedd_total_job_steps, LEFT_ADJUSTED);
      b += " ";
      appendCount(b, DSP_MACHINE_GROUP_ACT, s->jobs_scheduled, LEFT_ADJUSTED);
      b += " ";
      appendCount(b, DSP_MACHINE_GROUP_COL3, s->startd_avail, RIGHT_ADJUSTED);
      b += "/";
      appendCount(b, DSP_MACHINE_GROUP_COL4, s->startd_total, LEFT_ADJUSTED);
      b += " ";
      appendCount(b, DSP_MACHINE_GROUP_RUN, s->startd_total_running_tasks, LEFT_ADJUSTED);
      b += " ";
      appendCount(b, DSP_MACHINE_GROUP_NUMBER_OF_MACHINES, s->number_of_machines, LEFT_ADJUSTED);
      break;
    default:
      return;
  }
  printLine(b);
}

// A null record prints the separator line, so a caller passes null before a block and then the
// record itself.
void DisplayMachineGroupLongFormat(MACHINE_GROUP_STATUS_LONG* s) {
  const DebugFlags_t f = D_ALWAYS | D_CATALOG;
  if (s == nullptr) {
    dprintfx(f, 17, 74, "===============================================================================\n");
    return;
  }
  // The number after 17 belongs to the message text, not to its place in the block: 292 stands
  // between 272 and 273. A line can move, but must take its number along.
  dprintfx(f, 17, 8, "Name                = %1$s\n", orEmpty(s->name));
  dprintfx(f, 17, 265, "Machine List        = %1$s\n", orEmpty(s->machine_list));
  dprintfx(f, 17, 266, "Number of Machines  = %1$d\n", s->number_of_machines);
  dprintfx(f, 17, 267, "ConfiguredClasses   = %1$s\n", orEmpty(s->configured_classes));
  dprintfx(f, 17, 268, "Pool                = %1$s\n", orEmpty(s->pool));
  dprintfx(f, 17, 269, "Feature             = %1$s\n", orEmpty(s->feature));
  dprintfx(f, 17, 270, "Max_Starters        = %1$d\n", s->max_starters);
  dprintfx(f, 17, 271, "Max_Dstg_Starters   = %1$d\n", s->max_dstg_starters);
  dprintfx(f, 17, 272, "Prestarted_Starters = %1$d\n", s->prestarted_starters);
  dprintfx(f, 17, 292, "Machine Mode        = %1$s\n", orEmpty(s->machine_mode));
  dprintfx(f, 17, 273, "Speed               = %1$f\n", s->speed);
  dprintfx(f, 17, 274, "ReservationPermitted= %1$s\n", s->reservation_permitted ? "T" : "F");
  dprintfx(f, 17, 275, "Region              = %1$s\n", orEmpty(s->region));
  dprintfx(f, 17, 305, "Island              = %1$s\n", orEmpty(s->island));
  dprintfx(f, 17, 276, "Explicitly Defined  = %1$s\n", orEmpty(s->explicitly_defined));
  dprintfx(f, 17, 277, "StartdAvail         = %1$d\n", s->startd_avail);
  dprintfx(f, 17, 278, "State               = %1$s\n", orEmpty(s->state));
  dprintfx(f, 17, 279, "Running Tasks       = %1$d\n", s->running_tasks);
  dprintfx(f, 17, 280, "ScheddAvail         = %1$d\n", s->schedd_avail);
  dprintfx(f, 17, 281, "ScheddState         = %1$s\n", orEmpty(s->schedd_state));
  dprintfx(f, 17, 282, "ScheddRunning       = %1$d\n", s->schedd_running);
  dprintfx(f, 17, 283, "Pending             = %1$d\n", s->pending);
  dprintfx(f, 17, 284, "Starting            = %1$d\n", s->starting);
  dprintfx(f, 17, 285, "Idle                = %1$d\n", s->idle);
  dprintfx(f, 17, 286, "Unexpanded          = %1$d\n", s->unexpanded);
  dprintfx(f, 17, 287, "Held                = %1$d\n", s->held);
  dprintfx(f, 17, 288, "Removed             = %1$d\n", s->removed);
  dprintfx(f, 17, 289, "RemovePending       = %1$d\n", s->remove_pending);
  dprintfx(f, 17, 290, "Completed           = %1$d\n", s->completed);
  dprintfx(f, 17, 291, "TotalJobs           = %1$d\n", s->total_jobs);
}

void DisplaySuperFormat(int showType, SUPER_STATUS* status) { superLine(showType, status, DSP_SUPER_NODE_NAME); }

void DisplayAcrossSuperFormat(int showType, SUPER_STATUS* status, int tlno) {
  // tlno picks the heading from kAcrossColumn, so anything outside 0 to 2 has to be turned away
  // before the array is indexed.
  if (tlno < 0 || tlno >= ACROSS_SUPER_ROWS) return;
  superLine(showType, status, kAcrossColumn[tlno]);
}

int CountSupernode(SUPER_STATUS* table[SUPER_NODE_SLOTS], int supernode, const char* startd_state) {
  // -1 means that the machine has no supernode, which is no error. Other negative numbers, such as
  // -2, and numbers from 512 up return -1.
  if (supernode == -1) return 0;
  if (supernode < 0 || supernode >= SUPER_NODE_SLOTS) return -1;
  countInto(&table[supernode], "supernode_", supernode, startd_state);
  return 0;
}

// Each of the three numbers is counted on its own. Segment 6 with shuffle 2 and sector -1 returns
// -1 for the segment, yet the machine is counted in shuffle_002.
int CountAcrossSupernode(SUPER_STATUS* table[ACROSS_SUPER_ROWS][ACROSS_SUPER_SLOTS], int segment, int shuffle,
                         int sector, const char* startd_state) {
  const int numbers[ACROSS_SUPER_ROWS] = {segment, shuffle, sector};
  int rc = 0;
  for (int row = 0; row < ACROSS_SUPER_ROWS; row++) {
    int n = numbers[row];
    if (n == -1) continue;
    if (n < 0 || n >= ACROSS_SUPER_SLOTS) {
      rc = -1;
      continue;
    }
    countInto(&table[row][n], kSuperPrefix[row], n, startd_state);
  }
  return rc;
}

// Setting the pointer to null makes a second call harmless and leaves the record fit to be
// refilled.
void FreeMachineGroupStatusShort(MACHINE_GROUP_STATUS_SHORT* s) {
  if (s == nullptr) return;
  free(s->machine_group_name);
  s->machine_group_name = nullptr;
}

void FreeMachineGroupStatusLong(MACHINE_GROUP_STATUS_LONG* s) {
  if (s == nullptr) return;
  // This has to name every char* member of the record, at present eleven; a text member added to
  // the struct and not here would leak. The numbers keep their values.
  char** texts[] = {&s->name,   &s->machine_list, &s->configured_classes, &s->pool,
                    &s->feature, &s->machine_mode, &s->region, &s->explicitly_defined,
                    &s->state,  &s->schedd_state, &s->island};
  for (char** t : texts) {
    free(*t);
    *t = nullptr;
  }
}

// The array itself stays with the caller. The across table is two-dimensional, so it is freed one
// row at a time, with ACROSS_SUPER_SLOTS as the slot count.
void FreeSuperStatus(SUPER_STATUS** table, int slots) {
  for (int i = 0; i < slots; i++) {
    if (table[i] == nullptr) continue;
    free(table[i]->group);
    free(table[i]);
    table[i] = nullptr;
  }
}

}  // namespace mvrstatus
