// The column table of the machine status command and the category lists of
// its -f and -r options. Every table the command prints is laid out through
// dispRecs: main fills the entries a listing uses with their default
// heading, catalogue message and width, the printers widen them in their
// sizing passes and print through them. A heading is printed through the
// catalogue: message title_msg_number of set title_set_number with the
// title as default text; an entry with number -1 and an empty title is a
// spacer column whose width alone matters.
//
// Everything here is in the namespace mvrstatus, so that the job queue
// command, which has a column table and category parser of its own under
// the same names, can link the same library. Single-threaded, like the
// commands.
#ifndef MORV_COMMANDS_MVRSTATUS_STATUS_COLUMNS_H
#define MORV_COMMANDS_MVRSTATUS_STATUS_COLUMNS_H

#include "commands/cmdutil.h"

namespace mvrstatus {

// Indexes of dispRecs.
enum DispSpecs {
  DSP_STD_MACHINE_NAME = 0,
  DSP_STD_SCHEDD_AVAIL,
  DSP_STD_JOBS_INQ,
  DSP_STD_JOBS_DISPATCH,
  DSP_STD_STARTD_STATE,
  DSP_STD_LOAD_AVERAGE,
  DSP_STD_KBDD_IDLE,
  DSP_STD_ARCHITECTURE,
  DSP_STD_OP_SYS,
  DSP_STD_SUPER_NODE,
  DSP_CR_MACHINE_NAME,  // 10
  DSP_CR_CONSUMABLE_RES,
  DSP_CAT_MACHINE_NAME,
  DSP_CAT_SCHEDD_AVAIL,
  DSP_CAT_STARTD_AVAIL,
  DSP_CAT_SCHEDD_STATE,
  DSP_CAT_STARTD_STATE,
  DSP_CAT_JOBS_INQ,
  DSP_CAT_JOBS_DISPATCH,
  DSP_CAT_JOBS_RUNNING,
  DSP_CAT_LOAD_AVERAGE,  // 20
  DSP_CAT_KBDD_IDLE,
  DSP_CAT_OP_SYS,
  DSP_CAT_ARCHITECTURE,
  DSP_CAT_VIRT_MEMORY,
  DSP_CAT_REAL_MEMORY,
  DSP_CAT_AVAIL_DISK,
  DSP_CAT_NO_OF_CPUS,
  DSP_CAT_CUSTOM_METRIC,
  DSP_CLUSTER_STATE_DOWN,
  DSP_CLUSTER_STATE_DRAINED,  // 30
  DSP_CLUSTER_STATE_DRAINING,
  DSP_CLUSTER_STATE_FLUSH,
  DSP_CLUSTER_STATE_SUSPEND,
  DSP_CLUSTER_STATE_ALTERNATE,
  DSP_CLUSTER_COL1,
  DSP_CLUSTER_COL2,
  DSP_CLUSTER_MACHINE_NAME,
  DSP_CLUSTER_SCHEDD_STATE,
  DSP_CLUSTER_STARTD_STATE,
  DSP_CLUSTER_REGION_MANAGER_STATE,  // 40
  DSP_MACHINE_GROUP_NAME,
  DSP_MACHINE_GROUP_SCHEDD,
  DSP_MACHINE_GROUP_INQ,
  DSP_MACHINE_GROUP_ACT,
  DSP_MACHINE_GROUP_STARTD,
  DSP_MACHINE_GROUP_RUN,
  DSP_MACHINE_GROUP_NUMBER_OF_MACHINES,
  DSP_MACHINE_GROUP_COL1,
  DSP_MACHINE_GROUP_COL2,
  DSP_MACHINE_GROUP_COL3,  // 50
  DSP_MACHINE_GROUP_COL4,
  DSP_SUPER_NODE_NAME,
  DSP_SUPER_SEGMENT_NAME,
  DSP_SUPER_SHUFFLE_NAME,
  DSP_SUPER_SECTOR_NAME,
  DSP_SUPER_NUMBER_OF_MACHINES,
  DSP_SUPER_IDLE,
  DSP_LAST_SPEC,  // 58, the count
};

// The column table; all zero at program start.
extern DISPLAY_RECORD dispRecs[DSP_LAST_SPEC];

// 1 after -T (supernode view of the standard table); set by main.
extern int T_option;

// Width flags, set from the machine records before the table is filled.
extern int ShortFormat_wide;         // standard InQ and Act columns 6 wide
extern int F_FORMAT_load_avg_large;  // -f load average column 11 wide
extern int F_FORMAT_virt_mem_64;     // -f memory and disk columns 20 wide
extern int F_FORMAT_real_mem_64;
extern int F_FORMAT_exe_disk_64;

// Category codes of -f and -r; a category word is given after a "%".
enum UserFormatFlags {
  STATUS_MACHINE_NAME = 1,       // n
  STATUS_SCHEDD_AVAIL = 2,       // sca
  STATUS_STARTD_AVAIL = 4,       // sta
  STATUS_SCHEDD_STATE = 8,       // scs
  STATUS_STARTD_STATE = 16,      // sts
  STATUS_JOBS_INQ = 32,          // inq
  STATUS_JOBS_DISPATCH = 64,     // act
  STATUS_LOAD_AVERAGE = 128,     // l
  STATUS_KBDD_IDLE = 256,        // i
  STATUS_OP_SYS = 512,           // o
  STATUS_ARCHITECTURE = 1024,    // a
  STATUS_FREE_WINDOWS = 2048,    // no word
  STATUS_VIRT_MEMORY = 4096,     // v
  STATUS_REAL_MEMORY = 8192,     // m
  STATUS_AVAIL_DISK = 16384,     // d
  STATUS_NO_OF_CPUS = 32768,     // cpu
  STATUS_CUSTOM_METRIC = 65536,  // cm
};

// Room of a category list (the caller's array of codes).
const int FORMAT_LIST_MAX = 32;

// Fill the entries of one kind of listing with their defaults:
// the machine tables (0 to 28; 9 only with T_option; then the width flags),
// the cluster (29 to 40), machine groups (41 to 51), the across-supernode
// view (53 to 57) and the supernode view (52, 56, 57).
void init_default_disp_recs();
void init_default_cluster_disp_recs();
void init_default_machine_group_disp_recs();
void init_default_across_supernode_disp_recs();
void init_default_supernode_disp_recs();

// Looks the category word 'new_f' (without its "%") up, case-sensitively.
// -1 with '*new_code' -1 when it is no category; -2 with its code when the
// code is among the first 'spc_size' of 'specified_codes'; else 0 with its
// code.
int CheckUserFormat(const char* new_f, const int* specified_codes, int spc_size, int* new_code);

// Parses the "%word" list of -f or -r at the cursor into 'format_list'
// (room for FORMAT_LIST_MAX codes), moving the cursor to the first word
// without "%". Each bad word prints 2512-296 (unknown) or 2512-293
// (duplicate) and is stored as well (-1 for an unknown one), so the count
// tells how many words were taken, up to FORMAT_LIST_MAX; words beyond that
// are checked and reported but not stored. 0 when every word was a new,
// valid category; -1 otherwise, and -1 with count 0 when the cursor stands
// on the end.
int GetUserFormatList(char*** argv, int* format_list, int* format_list_size);

// Prints an empty line.
void NewLine();
// Prints "key = value", or the separator line when either is null.
void DisplayConfigEntryLongFormat(const char* key, const char* value);

}  // namespace mvrstatus

#endif  // MORV_COMMANDS_MVRSTATUS_STATUS_COLUMNS_H
