// The machine status command's column table and -f/-r category parser.
#include "commands/mvrstatus/status_columns.h"

#include <cstring>

#include "commands/cmdutil_platform.h"
#include "commands/mvrstatus/status_categories.h"
#include "lib/util/dprintf.h"

namespace mvrstatus {

// Holds the column table that the command's listings are laid out by, fills it with defaults for
// each kind of listing, and parses the category lists of -f and -r. An init function overwrites
// its own group of entries, so it has to run before any sizing pass widens them, and the width
// flags must be set before init_default_disp_recs reads them. The parser takes words from the
// argument cursor, has CheckUserFormat look each one up in the category table, and collects the
// codes. Bad words are reported and parsing goes on, so one run shows every mistake.
DISPLAY_RECORD dispRecs[DSP_LAST_SPEC];

int T_option = 0;

// These flags start at 0, the narrow layout. The F_FORMAT ones are also read by the value
// functions of the categories, so changing one between filling the table and printing would leave
// text and width at odds.
int ShortFormat_wide = 0;
int F_FORMAT_load_avg_large = 0;
int F_FORMAT_virt_mem_64 = 0;
int F_FORMAT_real_mem_64 = 0;
int F_FORMAT_exe_disk_64 = 0;

namespace {

// Every heading of the command is in this catalogue set.
const int kTitleSet = 17;

void fill(DispSpecs spec, const char* title, int number, int width) {
  set_disp_rec(&dispRecs[spec], title, kTitleSet, number, width);
}

}  // namespace

// May be called again once the flags are known: the defaults are written afresh, and widths set
// since the last call are lost.
void init_default_disp_recs() {
  fill(DSP_STD_MACHINE_NAME, "Name", 215, 25);
  fill(DSP_STD_SCHEDD_AVAIL, "Schedd", 216, 6);
  fill(DSP_STD_JOBS_INQ, "InQ", 217, 4);
  fill(DSP_STD_JOBS_DISPATCH, "Act", 218, 3);
  fill(DSP_STD_STARTD_STATE, "Startd", 219, 6);
  fill(DSP_STD_LOAD_AVERAGE, "LdAvg", 221, 5);
  fill(DSP_STD_KBDD_IDLE, "Idle", 222, 4);
  fill(DSP_STD_ARCHITECTURE, "Arch", 223, 9);
  fill(DSP_STD_OP_SYS, "OpSys", 224, 9);
  // Without T_option this entry is left as it was.
  if (T_option) fill(DSP_STD_SUPER_NODE, "Supenode", 296, 3);
  fill(DSP_CR_MACHINE_NAME, "Machine", 227, 30);
  fill(DSP_CR_CONSUMABLE_RES, "Consumable Resource(Total)", 229, -49);
  int categories = 0;
  const StatusCategory* category = statusCategories(&categories);
  // Takes each -f column from its category row, so a new category needs no line here.
  for (int i = 0; i < categories; ++i)
    fill(category[i].column, category[i].heading, category[i].heading_number, category[i].width);
  fill(DSP_CAT_JOBS_RUNNING, "Run", 63, 7);  // a column without a category

  // Must come after the fills, which would put the narrow widths back: InQ goes from 4 to 6 and
  // Act from 3 to 6, room for a count such as 12345.
  if (ShortFormat_wide) {
    dispRecs[DSP_STD_JOBS_INQ].width = 6;
    dispRecs[DSP_STD_JOBS_DISPATCH].width = 6;
  }
  if (F_FORMAT_load_avg_large) dispRecs[DSP_CAT_LOAD_AVERAGE].width = 11;
  // The largest 64-bit figure has 19 digits, so 20 leaves room for a sign or a gap.
  if (F_FORMAT_virt_mem_64) dispRecs[DSP_CAT_VIRT_MEMORY].width = 20;
  if (F_FORMAT_real_mem_64) dispRecs[DSP_CAT_REAL_MEMORY].width = 20;
  if (F_FORMAT_exe_disk_64) dispRecs[DSP_CAT_AVAIL_DISK].width = 20;
}

void init_default_cluster_disp_recs() {
  fill(DSP_CLUSTER_STATE_DOWN, "Down", 255, 10);
  fill(DSP_CLUSTER_STATE_DRAINED, "Drained", 256, 10);
  fill(DSP_CLUSTER_STATE_DRAINING, "Draining", 257, 10);
  fill(DSP_CLUSTER_STATE_FLUSH, "Flush", 258, 10);
  fill(DSP_CLUSTER_STATE_SUSPEND, "Suspend", 259, 10);
  fill(DSP_CLUSTER_STATE_ALTERNATE, "Alternate", 293, 10);
  fill(DSP_CLUSTER_COL1, "", -1, 10);
  fill(DSP_CLUSTER_COL2, "", -1, 10);
  fill(DSP_CLUSTER_MACHINE_NAME, "Name", 260, 25);
  fill(DSP_CLUSTER_SCHEDD_STATE, "", -1, 8);
  fill(DSP_CLUSTER_STARTD_STATE, "", -1, 8);
  fill(DSP_CLUSTER_REGION_MANAGER_STATE, "", -1, 8);
}

void init_default_machine_group_disp_recs() {
  fill(DSP_MACHINE_GROUP_NAME, "GROUP_NAME", 261, 25);
  fill(DSP_MACHINE_GROUP_SCHEDD, "   Schedd", 263, 13);
  fill(DSP_MACHINE_GROUP_INQ, "InQ", 217, 6);
  fill(DSP_MACHINE_GROUP_ACT, "Act", 218, 6);
  fill(DSP_MACHINE_GROUP_STARTD, "   Startd", 264, 13);
  fill(DSP_MACHINE_GROUP_RUN, "Run", 220, 6);
  fill(DSP_MACHINE_GROUP_NUMBER_OF_MACHINES, "NMachs", 262, 6);
  fill(DSP_MACHINE_GROUP_COL1, "", -1, 6);
  fill(DSP_MACHINE_GROUP_COL2, "", -1, 6);
  fill(DSP_MACHINE_GROUP_COL3, "", -1, 6);
  fill(DSP_MACHINE_GROUP_COL4, "", -1, 6);
}

void init_default_across_supernode_disp_recs() {
  fill(DSP_SUPER_SEGMENT_NAME, "SuperSegment", 297, 20);
  fill(DSP_SUPER_SHUFFLE_NAME, "ShuffleExSegment", 298, 20);
  fill(DSP_SUPER_SECTOR_NAME, "Sector", 299, 20);
  fill(DSP_SUPER_NUMBER_OF_MACHINES, "NMachs", 300, 6);
  fill(DSP_SUPER_IDLE, "Idle", 301, 6);
}

// The machine count and idle entries are shared with the across-supernode view and get the same
// defaults there, so the order of the two calls does not matter.
void init_default_supernode_disp_recs() {
  fill(DSP_SUPER_NODE_NAME, "Supernode", 296, 20);
  fill(DSP_SUPER_NUMBER_OF_MACHINES, "NMachs", 300, 6);
  fill(DSP_SUPER_IDLE, "Idle", 301, 6);
}

int CheckUserFormat(const char* new_f, const int* specified_codes, int spc_size, int* new_code) {
  const StatusCategory* category = statusCategoryOfWord(new_f);
  int code = category != nullptr ? category->code : -1;
  // Set before the duplicate check, so that a caller who gets -2 also gets the code.
  if (new_code != nullptr) *new_code = code;
  if (code == -1) return -1;
  // An unknown word has already returned, so a -1 stored for an earlier bad word never counts as a
  // duplicate. A null list skips the check.
  for (int i = 0; specified_codes != nullptr && i < spc_size; i++) {
    if (specified_codes[i] == code) return -2;
  }
  return 0;
}

// For "%n %zz %n host" the list becomes 1, -1, 1 with count 3, both messages are printed, the
// result is -1 and the cursor stands on "host". If the first word has no "%", the result is 0 with
// count 0 and the cursor stays put.
int GetUserFormatList(char*** argv, int* format_list, int* format_list_size) {
  if (format_list_size != nullptr) *format_list_size = 0;
  if (argv == nullptr || *argv == nullptr || **argv == nullptr) return -1;
  int result = 0;
  int count = 0;
  char** cur = *argv;
  for (; *cur != nullptr && (*cur)[0] == '%'; cur++) {
    int code = -1;
    // Passing 'count' as the size limits the duplicate check to the codes stored so far.
    int rc = CheckUserFormat(*cur + 1, format_list, count, &code);
    if (rc == -1) {
      dprintfx(D_ALWAYS | D_CATALOG, 17, 89,
               "%1$s: 2512-296 An invalid category associated with -f or -r option has been "
               "specified.\n",
               cmdutil_program_name());
      result = -1;
    } else if (rc == -2) {
      dprintfx(D_ALWAYS | D_CATALOG, 17, 86,
               "%1$s: 2512-293 A duplicate category associated with -f or -r option has been "
               "specified.\n",
               cmdutil_program_name());
      result = -1;
    }
    // Keeps the write inside the caller's array. A null 'format_list' stores nothing and so makes
    // any word fail.
    if (format_list != nullptr && count < FORMAT_LIST_MAX) {
      format_list[count++] = code;
    } else {
      // More words than the list holds: with 16 categories such a list
      // always repeats or misspells one, so it can never be accepted.
      result = -1;
    }
  }
  *argv = cur;
  // By now the cursor is past the whole list even after a bad word, so the caller can go on with
  // the arguments behind it.
  if (format_list_size != nullptr) *format_list_size = count;
  return result;
}

void NewLine() { dprintfx(D_ALWAYS | D_CATALOG, 17, 6, "%1$s\n", ""); }

void DisplayConfigEntryLongFormat(const char* key, const char* value) {
  if (key != nullptr && value != nullptr) {
    // Key and value are passed as arguments, so a "%" in them prints as it is. An empty value
    // still gives a "key = " line; only null gives the separator.
    dprintfx(D_ALWAYS, "%s = %s\n", key, value);
  } else {
    dprintfx(D_ALWAYS | D_CATALOG, 17, 74,
             "============================================================================="
             "==\n");
  }
}

}  // namespace mvrstatus
