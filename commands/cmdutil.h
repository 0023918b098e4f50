// Command-line support shared by the query and administration commands:
// output columns and the three operations on them, the query level of the
// status command, collectors that turn runs of argument words into
// null-terminated lists, the split of job and step identifiers into name
// lists, the argument text check and the central-manager record reader.
//
// Plain functions without state between calls. Lists they return are heap
// arrays (malloc) of heap strings that the caller owns: free every entry,
// then the array, with free() (FreeStrings and FreeProcs do just that).
// Messages go through the catalogue form of dprintfx under the program name
// MyName (commands/cmdutil_platform.h). Not thread-safe where noted
// (OpenCmFile changes the process umask); the commands are single-threaded.
#ifndef MORV_COMMANDS_CMDUTIL_H
#define MORV_COMMANDS_CMDUTIL_H

#include <cstdio>
#include <functional>

class string;

// ---------------------------------------------------------------- columns

// One output column. 'width' above 0 pads every value to 'width' characters
// and cuts longer ones; below 0 pads to its magnitude and never cuts; 0 means
// no width at all. Resizing keeps the sign (0 counts as positive).
struct DISPLAY_RECORD {
  const char* title;     // default text of the heading
  int title_set_number;  // catalogue set of the heading
  int title_msg_number;  // catalogue number of the heading; -1 for a spacer
  int width;
};

// How print_with_width pads a value.
enum AdjustType { LEFT_ADJUSTED = 0, RIGHT_ADJUSTED = 1 };

// The passes of a table printer; a display routine acts on the one it gets.
enum ShowTypes {
  SHOW_HEADER = 1,     // print the heading line
  SHOW_SEPARATOR = 2,  // print the line under the heading
  SHOW_INFO = 4,       // print one row
  SHOW_SIZING = 8,     // print nothing; widen the columns to fit the row
};

// Stores the four fields.
void set_disp_rec(DISPLAY_RECORD* dispRec, const char* title, int title_set_number, int title_msg_number,
                  int width);

// Replaces 'buf' with 'field_str' (null counts as empty) formatted to the
// column, padded on the right for LEFT_ADJUSTED and on the left otherwise.
void print_with_width(string& buf, DISPLAY_RECORD* dispRec, const char* field_str, int adjType);
// The field print_with_width makes for a column of 'width', written at 'out'
// without formatting when it fits in 'room' bytes with a terminating zero:
// returns its end (no zero written), or null (print_with_width then
// formats it). For the fields of every line of a listing.
char* put_with_width(char* out, size_t room, int width, const char* field_str, int adjType);

// Widens the column to the length of 'field_str' when that is longer than
// the width's magnitude; the sign is kept.
void resize_disp_rec(DISPLAY_RECORD* dispRec, const char* field_str);
// The magnitude becomes the larger of its own and that of 'new_width'; the
// sign is kept.
void resize_disp_rec(DISPLAY_RECORD* dispRec, int new_width);

// 'buf' becomes 'ch_sep' repeated as often as the width's magnitude, and at
// least once.
void print_separator(string& buf, DISPLAY_RECORD* dispRec, const char* ch_sep);

// ------------------------------------------------------------ query level

// The level of a status query.
enum QueryLevel {
  CLUSTER_LEVEL = 0,
  MACHINE_GROUP_LEVEL = 1,
  MACHINE_LEVEL = 2,
  ACROSS_SUPER_LEVEL = 3,
  SUPER_LEVEL = 4,
};

// Sets 'query_level' from MORV_STATUS_LEVEL when it holds one of the level
// words "CLUSTER", "MACHINE_GROUP", "MACHINE", "ACROSS_SUPER", "SUPER" (any
// case); otherwise leaves it as it is.
void initialQueryLevel(QueryLevel& query_level);

// Looks at the word under the cursor without moving it: 0 with
// 'query_level' set when it is a level word (any case); 1 when the cursor,
// the array or the word is null or the word is no level word. Prints
// nothing; the caller reports a bad word.
int parseQueryLevel(char*** argv, QueryLevel& query_level);

// ------------------------------------------------------------- collectors
//
// The collectors take the address of a cursor into a null-terminated array
// of argument words and move it past the words they take. A word that
// begins with "-" is the next option and ends a list; on return the cursor
// stands on it or on the terminating null. A list starts with room for 128
// entries and grows by 32; there is always a null pointer after the last
// entry.

// A job or job-step identifier. A list of them ends with 'cluster' 0.
struct PROC_ID {
  int cluster;      // job number; 0 ends a list; negative: skip the entry
  int proc;         // step number, -1 for the whole job
  char* from_host;  // host whose schedd owns the job (heap text), or null
};

// Copies of the words up to the next option word or the end. Null when the
// cursor already stands on the terminating null, or after 2512-010 when
// memory runs out; an empty list when the first word is an option word.
char** GetStrings(char*** argv);
// The same; '*strings_len' gets the number of entries (0 for null).
char** GetStrings2(char*** argv, int* strings_len);

// As GetStrings; with 'append_domain' 1 each name goes through
// adjustHostName first.
char** GetHosts(char*** argv, int append_domain);
// As GetHosts with the names always adjusted; '*hosts_len' gets the count.
char** GetHosts2(char*** argv, int* hosts_len);

// Converts the words up to the next option word or the end into
// identifiers (ConvertToProcId). Each word is first ended in place at an
// at-sign that follows some other character ("h.5.0@h2" becomes "h.5.0").
// 1 with '*list' (ended by cluster 0) and '*list_size' set, also for no
// words; 0 with '*list' null and '*list_size' 0 after 2512-232 for a word
// that is no identifier, or after 2512-010 when memory runs out.
int GetProcs2(char*** argv, PROC_ID** list, int* list_size);
// As GetProcs2 without the count and the at-sign cut, taking every
// remaining word (an option word does not end it).
int GetProcs(char*** argv, PROC_ID** list);

// Splits the identifiers up to the first with 'cluster' 0: a whole job
// (proc -1) adds "host.job" to '*joblist', a step (proc 0 or more) adds
// "host.job.step" to '*steplist'. Entries with a negative cluster, without a
// host, with a host longer than 255 characters or with another proc are
// skipped. 1 with both lists and counts set; 0 with both null and 0 when
// 'procl' is null or empty, or (after 2512-010) when memory runs out.
int CreateSteplistJoblist2(char*** steplist, char*** joblist, PROC_ID* procl, int* steplist_len,
                           int* joblist_len);
// The same without the counts.
int CreateSteplistJoblist(char*** steplist, char*** joblist, PROC_ID* procl);

// Frees a string list and its entries; null is allowed.
void FreeStrings(char** list);
// Frees an identifier list (up to the entry with cluster 0) with its host
// texts; null is allowed.
void FreeProcs(PROC_ID* list);

// --------------------------------------------------------- argument check

// Checks argv[0] to argv[argc-1] in order with nls_verify_string and returns
// the first non-zero result, or 0 when every argument passes. The caller
// prints 2512-297 and exits on a non-zero result.
int NLS_CommandLineCheck(int argc, char** argv, const char* caller_name);
// NLS_CommandLineCheck for 'program', printing 2512-297 with the message
// flags 'flags' when an argument fails; true when every argument passes.
bool CommandLineIsAscii(int argc, char** argv, const char* program, unsigned long long flags);

// A printer of a command's messages writing through 'out' with the debug
// flags 'flags', holding a reference under 'program' and reading the
// product's message catalogue; the caller releases it with rel_ref(program).
class Printer;
class PrinterObj;
Printer* CommandPrinter(PrinterObj* out, unsigned long long flags, const char* program);
// The frame of a small command's main: names the program 'program', makes
// its standard-output printer the default, runs 'body' with it and with
// 'second' (the command's other printer, whose reference under 'program'
// passes to this call), flushes both streams, and releases both printers.
// Returns what 'body' returns.
int RunWithPrinters(const char* program, Printer* second, const std::function<int(Printer* out, Printer* second)>& body);

// ------------------------------------------------- central-manager record

// Opens "<dir>/Morv_CM" with fopen and 'mode' under umask 022 (the process
// umask is restored afterwards). Null when 'dir' is null or the open fails.
FILE* OpenCmFile(const char* dir, const char* mode);
// The first 256 bytes (at most) of the record, NUL-terminated, in a heap
// text the caller frees; null when the file cannot be opened.
char* ReadCmRec(const char* dir);

#endif  // MORV_COMMANDS_CMDUTIL_H
