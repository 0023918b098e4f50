// The machine-group and supernode views of the machine status command: one
// line or one block per machine group (machines of no group shown as the
// group "OTHERS"), and the machine and idle counts per supernode, segment,
// shuffle-exchange segment and sector. Records are owned by the caller;
// their texts are malloc copies.
#ifndef MORV_COMMANDS_MVRSTATUS_GROUP_VIEW_H
#define MORV_COMMANDS_MVRSTATUS_GROUP_VIEW_H

#include "commands/mvrstatus/status_common.h"
#include "lib/util/vector.h"

class MvMachine;
class MvMachineGroup;

namespace mvrstatus {

struct MACHINE_GROUP_STATUS_SHORT {
  char* machine_group_name;
  int schedd_avail;
  int schedd_total;
  int schedd_total_job_steps;
  int jobs_scheduled;
  int startd_avail;
  int startd_total;
  int startd_total_running_tasks;
  int number_of_machines;
};

struct MACHINE_GROUP_STATUS_LONG {
  char* name;
  char* machine_list;
  int number_of_machines;
  char* configured_classes;
  char* pool;
  char* feature;
  int max_starters;
  int max_dstg_starters;
  int prestarted_starters;
  double speed;
  char* machine_mode;
  int reservation_permitted;
  char* region;
  char* explicitly_defined;
  int startd_avail;
  char* state;
  int running_tasks;
  int schedd_avail;
  char* schedd_state;
  int schedd_running;
  int pending;
  int starting;
  int idle;
  int unexpanded;
  int held;
  int removed;
  int remove_pending;
  int completed;
  int total_jobs;
  int running_steps;
  char* island;
};

struct SUPER_STATUS {
  char* group;  // null or empty: a placeholder, never printed
  int machs_num;
  int idle_machs;
};

// Slots of the supernode tables: supernode numbers 0..511; segment,
// shuffle-exchange segment and sector numbers 0..5.
const int SUPER_NODE_SLOTS = 512;
const int ACROSS_SUPER_ROWS = 3;
const int ACROSS_SUPER_SLOTS = 6;

void CreateMachineGroupStatusShort(MvMachineGroup* mv_machinegroup, MACHINE_GROUP_STATUS_SHORT* status,
                                   void* rm_handle);
// The "OTHERS" record of the machines of no group.
void CreateMachineGroupStatusShort(Vector<MvMachine*> other_machines, MACHINE_GROUP_STATUS_SHORT* status,
                                   void* rm_handle);
void CreateMachineGroupStatusLong(MvMachineGroup* mv_machinegroup, MACHINE_GROUP_STATUS_LONG* status,
                                  void* rm_handle);
void DisplayMachineGroupShortFormat(int showType, MACHINE_GROUP_STATUS_SHORT* status);
void DisplayMachineGroupLongFormat(MACHINE_GROUP_STATUS_LONG* status);
void DisplaySuperFormat(int showType, SUPER_STATUS* status);
void DisplayAcrossSuperFormat(int showType, SUPER_STATUS* status, int tlno);

// Free the texts of a record (not the record) and clear them.
void FreeMachineGroupStatusShort(MACHINE_GROUP_STATUS_SHORT* status);
void FreeMachineGroupStatusLong(MACHINE_GROUP_STATUS_LONG* status);
// Frees every entry of a supernode table (its text and the entry) and
// clears the slots.
void FreeSuperStatus(SUPER_STATUS** table, int slots);

// Counting of machines into the tables. Returns 0 when the machine was
// counted (or had no number), -1 when a number lies outside the table; such
// a machine is left out of that table.
int CountSupernode(SUPER_STATUS* table[SUPER_NODE_SLOTS], int supernode, const char* startd_state);
int CountAcrossSupernode(SUPER_STATUS* table[ACROSS_SUPER_ROWS][ACROSS_SUPER_SLOTS], int segment, int shuffle,
                         int sector, const char* startd_state);

}  // namespace mvrstatus

#endif  // MORV_COMMANDS_MVRSTATUS_GROUP_VIEW_H
