// The machine listings of the machine status command: the standard table,
// the -f table of chosen columns, the -r raw listing, the consumable
// resource table (-R), the MCM listing (-M), the long listing (-l) and the
// adapter listing (-a). Each prints records of machine_records.h, one call
// per record and pass; the caller drives the passes.
#ifndef MORV_COMMANDS_MVRSTATUS_MACHINE_LISTINGS_H
#define MORV_COMMANDS_MVRSTATUS_MACHINE_LISTINGS_H

#include <cstddef>

#include "commands/mvrstatus/machine_records.h"

namespace mvrstatus {

void DisplayShortFormat(int showType, MACH_STATUS_SHORT* status);

// The standard table's columns (without -T), as many as on its line.
const int kStandardColumns = 9;
// The widths the standard table's columns have now, in their order.
void StandardWidths(int widths[kStandardColumns]);
// The standard line of 's' (without -T) with its columns at 'widths', as
// DisplayShortFormat prints it, in 'out' of 'room' bytes: the end of the
// text, or null when it does not fit.
char* StandardLine(const MACH_STATUS_SHORT* s, const int widths[kStandardColumns], char* out, size_t room);
void DisplayUser_F_Format(int showType, int* format_list, int format_list_size, MACH_STATUS_SHORT* status);
void DisplayUser_R_Format(int* format_list, int format_list_size, MACH_STATUS_SHORT* status);
void DisplayMachineResourceFormat(int showType, MACH_STATUS_SHORT* status);
void DisplayMCMFormat(MACH_STATUS_SHORT* status);
void DisplayLongFormat(MACH_STATUS_LONG* status);
void DisplayAdapterLongFormat(ADAPTER_STATUS_LONG* status);

// The name of a machine as the -R and -M listings show it: "#" marks a
// machine whose startd is down, "-" a name that was cut.
string MarkedName(const MACH_STATUS_SHORT* status, int for_resources);

}  // namespace mvrstatus

#endif  // MORV_COMMANDS_MVRSTATUS_MACHINE_LISTINGS_H
