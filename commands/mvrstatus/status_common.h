// What every part of the machine status command shares: the process-wide
// option flags and footnote flags, the resource manager names, the items of
// the query interface that the records read, the reader of those items (a
// seam, so that tests feed model objects without a daemon), the heading
// lookup, the line printer and the two fatal exits.
//
// Single-threaded, like the command.
#ifndef MORV_COMMANDS_MVRSTATUS_STATUS_COMMON_H
#define MORV_COMMANDS_MVRSTATUS_STATUS_COMMON_H

#include "commands/mvrstatus/status_columns.h"
#include "h/mvr_api.h"
#include "lib/util/mvstring.h"

class Element;

namespace mvrstatus {

// The items the records read, their schedd states and the walk of the
// unavailable machines are the query interface's (h/mvr_api.h): a text
// item gives new malloc memory, a counter an int, a list item a
// null-terminated malloc array of malloc texts.

// Reads item 'spec' of 'object' into '*value'; 0 on success. The default
// asks the query interface (mvr_get_data) through 'rm_handle'.
typedef int (*DataReader)(void* rm_handle, Element* object, int spec, void* value);
int readData(void* rm_handle, Element* object, int spec, void* value);
// The default reader.
int defaultDataReader(void* rm_handle, Element* object, int spec, void* value);
// Installs another reader (tests); null restores the default.
void setDataReader(DataReader reader);

// Frees a null-terminated list of malloc texts; null is allowed.
void freeTextList(char** list);
// A malloc copy of 's' (null gives null); OutOfMemory when memory runs out.
char* strdupx(const char* s);

// ------------------------------------------------------- process state

extern int Cmd_Debug;  // -D
extern int W_option;   // -W
// Footnotes of the consumable-resource listing.
extern int resources_from_startd;
extern int resource_generated;
extern int some_startd_is_down;

// The resource manager of the configuration, and the one in use.
extern string ResourceManager;
extern char* activeResd;
// Replaces activeResd with a copy of 'name'.
void setActiveResd(const char* name);

// The resource-manager host that the query interface talks to now, empty
// before the interface is open. A seam for tests.
typedef const char* (*ResmgrHostSource)();
const char* currentResmgrHost();
void setResmgrHostSource(ResmgrHostSource source);

void set_rc(int rc);
int get_rc();

// 2512-010 and exit 1; 2512-176 and exit 1.
[[noreturn]] void OutOfMemory();
[[noreturn]] void InternalErrors();

// ------------------------------------------------------------- printing

// The catalogue text of a column's heading, its title when there is none.
const char* heading(DispSpecs spec);
// Widens the column to its heading and puts the heading, adjusted, in 'buf'.
void headingThrough(string& buf, DispSpecs spec, int adjType);
// 'buf' += the value formatted through the column.
void appendField(string& buf, DispSpecs spec, const char* value, int adjType);
void appendField(string& buf, DispSpecs spec, int value, int adjType);
// Prints one listing text with the catalogue message "%1$s\n" (17, 6).
void printLine(const string& text);
void printLine(const char* text, size_t len);
// printLine of each line of 'text' ('len' bytes of whole lines, each with
// its newline, none with a NUL).
void printLines(const char* text, size_t len);
// Between the two, printLine collects its lines and writes them a large
// piece at a time (the same bytes), while the catalogue gives the message
// its default text and the printer adds nothing to a write; otherwise each
// line goes out at once. Nothing else may print in between. Release
// writes out what is held.
void holdLines();
void releaseLines();
// printf into a string.
string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace mvrstatus

#endif  // MORV_COMMANDS_MVRSTATUS_STATUS_COMMON_H
