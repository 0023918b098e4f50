// The main flow of the machine status command: printers, the two option
// passes with their conflicts, the query level, the queries and their
// filters, the choice of records and listing, the sort and the summary.
//
// The option passes are functions of their own so that they can be run
// without a daemon: each returns -1 to go on, or the exit status after it
// printed what the command prints.
#ifndef MORV_COMMANDS_MVRSTATUS_STATUS_MAIN_H
#define MORV_COMMANDS_MVRSTATUS_STATUS_MAIN_H

#include "commands/cmdutil.h"
#include "commands/mvrstatus/status_columns.h"

namespace mvrstatus {

// The listing the options chose.
enum DisplayFormat {
  STATUS_SHORT_FORMAT = 0,
  STATUS_LONG_FORMAT = 1,
  STATUS_USER_F_FORMAT = 2,
  STATUS_USER_R_FORMAT = 3,
  STATUS_ADAPTER_LONG_FORMAT = 4,
  STATUS_MACH_RES_FORMAT = 5,
  STATUS_MACH_MCM_FORMAT = 6,
  STATUS_REGION_MGR_FORMAT = 7,
  STATUS_SUPER_FORMAT = 8,
};

// What the options asked for.
struct StatusOptions {
  QueryLevel query_level = CLUSTER_LEVEL;
  DisplayFormat display_choice = STATUS_SHORT_FORMAT;
  int l_option = 0, a_option = 0, f_option = 0, r_option = 0, d_option = 0;
  int R_option = 0, M_option = 0, h_option = 0, L_option = 0, e_option = 0;
  char** hostlist = nullptr;  // owned (FreeStrings)
  int format_list[FORMAT_LIST_MAX] = {0};
  int format_list_size = 0;
  string* super_group = nullptr;  // -T group, owned
  StatusOptions() = default;
  StatusOptions(const StatusOptions&) = delete;
  StatusOptions& operator=(const StatusOptions&) = delete;
  ~StatusOptions();
};

// The level from MORV_STATUS_LEVEL, with the supernode listing for the two
// supernode levels.
void InitialLevel(StatusOptions& o);
// The first pass: -?, -H, -v and -L.
int FirstPass(int argc, char** argv, StatusOptions& o);
// The second pass and the late check of -e.
int SecondPass(int argc, char** argv, StatusOptions& o);

// The short usage and the extended help, printed (they do not exit).
void PrintUsage();
void PrintExtendedUsage();

// Prints 2512-039 and the usage; returns 1.
int flagIncompatibility(const char* current_option, const char* incompatible_options);

// The comparison of the machine sort (MACH_STATUS_SHORT**).
int Name_Comp(const void* p1, const void* p2);

// The whole command; returns the exit status. With 'process_ends' (the
// command's own program, which exits next), what the interface built is
// left to the process's end instead of being given back piece by piece.
int StatusMain(int argc, char** argv, bool process_ends = false);

}  // namespace mvrstatus

#endif  // MORV_COMMANDS_MVRSTATUS_STATUS_MAIN_H
