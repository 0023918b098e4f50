// The -f and -r categories (status_categories.h).
#include "commands/mvrstatus/status_categories.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "commands/mvrstatus/machine_records.h"

namespace mvrstatus {

namespace {

// Turns the fields of a machine record into the texts of the -f and -r columns and ties each text
// to its category's word, code, heading and width. Small helpers format a possibly null string, an
// int, a 64-bit figure, a memory size or a load; the functions after them pick one field each and
// are reached through the value and raw pointers of the kCategories rows. The lookups scan that
// constant table and return pointers into it, so there is nothing to free. The F_FORMAT flags must
// be set before a value function runs, since they choose the form of its text.
const char* orEmpty(const char* s) { return s != nullptr ? s : ""; }
string intText(int v) { return formatted("%d", v); }
// The cast is needed because "%lld" takes a long long, while int64_t is a plain long on some
// platforms.
string longText(int64_t v) { return formatted("%lld", static_cast<long long>(v)); }

// A memory figure of the -f table: 64-bit when its column is wide, else
// held to an int.
string memoryText(int64_t v, int wide) {
  if (wide) return longText(z_imax64(v, INT64_MAX));
  // Held to the int range before the cast, which could otherwise change the value: 3000000000
  // becomes 2147483647, and any negative figure becomes -1.
  int narrow = v > INT_MAX ? INT_MAX : (v < 0 ? -1 : static_cast<int>(v));
  return intText(z_imax(narrow, INT_MAX));
}

string loadText(double v, bool large) {
  // Exponent form only above 999.99 and only when 'large' is set: 12345.678 gives "1.23e+04" then,
  // but "12345.68" without it. 999.99 itself stays in fixed form.
  return large && v > 999.99 ? formatted("%.2e", v) : formatted("%.2f", v);
}

string name(const MACH_STATUS_SHORT& s) { return orEmpty(s.name); }
string scheddAvail(const MACH_STATUS_SHORT& s) { return intText(s.schedd_avail); }
string startdAvail(const MACH_STATUS_SHORT& s) { return intText(s.startd_avail); }
string scheddState(const MACH_STATUS_SHORT& s) { return ShortenState(s.schedd_state); }
string scheddStateRaw(const MACH_STATUS_SHORT& s) { return orEmpty(s.schedd_state); }
string startdState(const MACH_STATUS_SHORT& s) { return ShortenState(s.startd_state); }
string startdStateRaw(const MACH_STATUS_SHORT& s) { return orEmpty(s.startd_state); }
// The limit passed here, 999999, has six digits, one fewer than the column's width of 7; the idle
// and cpu limits, 9999, stand the same way to their width of 5. The Raw twins pass the record's
// number on unchanged.
string jobsInQueue(const MACH_STATUS_SHORT& s) { return intText(p_imax(s.schedd_jobq, 999999)); }
string jobsInQueueRaw(const MACH_STATUS_SHORT& s) { return intText(s.schedd_jobq); }
string jobsDispatched(const MACH_STATUS_SHORT& s) { return intText(p_imax(s.jobs_scheduled, 999999)); }
string jobsDispatchedRaw(const MACH_STATUS_SHORT& s) { return intText(s.jobs_scheduled); }
// The same flag widens this column to 11 in init_default_disp_recs, so text and width change
// together. The raw form passes true and so ignores the flag: 1234.5 is always "1.23e+03" there.
string loadAverage(const MACH_STATUS_SHORT& s) { return loadText(s.load_avg, F_FORMAT_load_avg_large != 0); }
string loadAverageRaw(const MACH_STATUS_SHORT& s) { return loadText(s.load_avg, true); }
string kbddIdle(const MACH_STATUS_SHORT& s) { return intText(p_imax(s.kbd_idle, 9999)); }
string kbddIdleRaw(const MACH_STATUS_SHORT& s) { return intText(s.kbd_idle); }
string opSys(const MACH_STATUS_SHORT& s) { return orEmpty(s.op_sys); }
string arch(const MACH_STATUS_SHORT& s) { return orEmpty(s.arch); }
string virtMemory(const MACH_STATUS_SHORT& s) { return memoryText(s.virt_mem, F_FORMAT_virt_mem_64); }
string virtMemoryRaw(const MACH_STATUS_SHORT& s) { return longText(s.virt_mem); }
string availDisk(const MACH_STATUS_SHORT& s) { return memoryText(s.exe_disk, F_FORMAT_exe_disk_64); }
string availDiskRaw(const MACH_STATUS_SHORT& s) { return longText(s.exe_disk); }
string realMemory(const MACH_STATUS_SHORT& s) { return memoryText(s.real_mem, F_FORMAT_real_mem_64); }
string realMemoryRaw(const MACH_STATUS_SHORT& s) { return longText(s.real_mem); }
string cpus(const MACH_STATUS_SHORT& s) { return intText(z_imax(s.cpus, 9999)); }
string cpusRaw(const MACH_STATUS_SHORT& s) { return intText(s.cpus); }
string customMetric(const MACH_STATUS_SHORT& s) { return intText(s.custom_metric); }

// Each row ends with its -f function, then its -r function; a field that needs no shortening names
// the same one twice. Row order is the help's order. The column must be the category's own DSP_CAT
// index, because init_default_disp_recs fills that entry from the row.
const StatusCategory kCategories[] = {
    {"n", STATUS_MACHINE_NAME, DSP_CAT_MACHINE_NAME, "Name", 56, 25, "Machine Name", name, name},
    {"sca", STATUS_SCHEDD_AVAIL, DSP_CAT_SCHEDD_AVAIL, "ScA", 57, 4, "Schedd Availability", scheddAvail,
     scheddAvail},
    {"sta", STATUS_STARTD_AVAIL, DSP_CAT_STARTD_AVAIL, "StA", 58, 4, "Startd Availability", startdAvail,
     startdAvail},
    {"scs", STATUS_SCHEDD_STATE, DSP_CAT_SCHEDD_STATE, "Schedd", 59, 8, "State of the schedd daemon",
     scheddState, scheddStateRaw},
    {"sts", STATUS_STARTD_STATE, DSP_CAT_STARTD_STATE, "Startd", 60, 8, "State of the startd daemon",
     startdState, startdStateRaw},
    {"inq", STATUS_JOBS_INQ, DSP_CAT_JOBS_INQ, "InQ", 61, 7,
     "Number of jobs in the queue that are\nscheduled from this machine", jobsInQueue, jobsInQueueRaw},
    {"act", STATUS_JOBS_DISPATCH, DSP_CAT_JOBS_DISPATCH, "Act", 62, 7,
     "Number of jobs that the schedd has dispatched", jobsDispatched, jobsDispatchedRaw},
    {"l", STATUS_LOAD_AVERAGE, DSP_CAT_LOAD_AVERAGE, "LdAvg", 64, 7, "Berkeley one-minute load average",
     loadAverage, loadAverageRaw},
    {"i", STATUS_KBDD_IDLE, DSP_CAT_KBDD_IDLE, "Idle", 65, 5,
     "Number of seconds since keyboard or mouse\nactivity was detected", kbddIdle, kbddIdleRaw},
    {"o", STATUS_OP_SYS, DSP_CAT_OP_SYS, "OpSys", 66, 8, "OpSys. Operating System", opSys, opSys},
    {"a", STATUS_ARCHITECTURE, DSP_CAT_ARCHITECTURE, "Arch", 67, 8, "Arch. Hardware Architecture", arch,
     arch},
    {"v", STATUS_VIRT_MEMORY, DSP_CAT_VIRT_MEMORY, "FreeVMemory", 68, 12,
     "Free virtual memory. Available swap space", virtMemory, virtMemoryRaw},
    {"d", STATUS_AVAIL_DISK, DSP_CAT_AVAIL_DISK, "FreeDisk", 70, 12,
     "Available disk space in Morvane execute directory", availDisk, availDiskRaw},
    {"m", STATUS_REAL_MEMORY, DSP_CAT_REAL_MEMORY, "Memory", 69, 12, "Physical memory", realMemory,
     realMemoryRaw},
    {"cpu", STATUS_NO_OF_CPUS, DSP_CAT_NO_OF_CPUS, "Cpus", 72, 5, "Number of CPUs on this machine", cpus,
     cpusRaw},
    {"cm", STATUS_CUSTOM_METRIC, DSP_CAT_CUSTOM_METRIC, "CustMetric", 73, 12, "CustomMetric", customMetric,
     customMetric},
};
const int kCategoryCount = sizeof kCategories / sizeof kCategories[0];

}  // namespace

const StatusCategory* statusCategories(int* count) {
  if (count != nullptr) *count = kCategoryCount;
  return kCategories;
}

// Compares for equality, not by bits: 3 (name and schedd availability together) finds nothing, nor
// does STATUS_FREE_WINDOWS, which has no row.
const StatusCategory* statusCategoryOfCode(int code) {
  for (const StatusCategory& c : kCategories)
    if (c.code == code) return &c;
  return nullptr;
}

// The whole word must match, so "c" finds neither "cpu" nor "cm".
const StatusCategory* statusCategoryOfWord(const char* word) {
  if (word == nullptr) return nullptr;
  for (const StatusCategory& c : kCategories)
    if (strcmp(word, c.word) == 0) return &c;
  return nullptr;
}

string statusCategoryHelp(const char* indent) {
  string out;
  for (const StatusCategory& c : kCategories) {
    out += indent;
    // The four percent signs come out as two, so the result is still a format string for a later
    // print: "cpu" gives "%%cpu   " here. Help text added to the table is subject to that later
    // formatting too.
    out += formatted("%%%%%-6s", c.word);
    for (const char* p = c.help; *p != '\0'; ++p) {
      // A line break in the help repeats the indent, so the second line of "inq" starts under its
      // "%" and not under the help text.
      if (*p == '\n') {
        out += "\n";
        out += indent;
      } else {
        char one[2] = {*p, '\0'};
        out += one;
      }
    }
    out += "\n";
  }
  return out;
}

}  // namespace mvrstatus
