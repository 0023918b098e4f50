// Machine listings of the machine status command.
#include "commands/mvrstatus/machine_listings.h"

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>

#include "commands/mvrstatus/status_categories.h"
#include "lib/util/decimal.h"
#include "lib/util/dprintf.h"
#include "lib/util/printer.h"

namespace mvrstatus {

namespace {

// Calls with these flags pass a set and a message number before the format and use numbered
// arguments such as %1$s. Calls with D_ALWAYS alone start directly with a plain format, so the two
// forms must not be mixed.
const DebugFlags_t kCat = D_ALWAYS | D_CATALOG;

// A text the record does not have is null, and it is shown as an empty field.
const char* orEmpty(const char* s) { return s != nullptr ? s : ""; }

// Adds one field of a table line, with the blank that separates it from
// the previous one.
void field(string& line, bool& first, DispSpecs spec, const char* value, int adj) {
  // The flag is passed by reference and shared by all fields of one line. field and headingField
  // treat it alike, so headings and values get their separating blanks at the same places.
  if (!first) line += " ";
  first = false;
  appendField(line, spec, value, adj);
}

void headingField(string& line, bool& first, DispSpecs spec) {
  if (!first) line += " ";
  first = false;
  headingThrough(line, spec, LEFT_ADJUSTED);
}

// The "%d" text of 'v', made without printf (a column of every line).
string intText(int v) {
  // The longest int text, "-2147483648", has 11 characters. to_chars adds no end mark, so the
  // length is handed to the string explicitly.
  char buf[16];
  std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
  return string(buf, static_cast<int>(r.ptr - buf));
}

// The load average column: "%.2f", "%.1f" or "%.0f" by its size (p_ndec)
// of the value held to 0 to 99999, as printf writes it in the C locale.
void loadText(char* out, size_t room, double v) {
  const char* format = p_ndec(v);
  // The digit at index 2 of the format is the number of decimals: "%.2f" gives 2. Anything outside
  // 0 to 2 is treated as 0.
  int decimals = format[2] - '0';
  if (decimals < 0 || decimals > 2) decimals = 0;
  std::to_chars_result r =
      std::to_chars(out, out + room - 1, p_dmax(v, 99999.0), std::chars_format::fixed, decimals);
  // to_chars does not terminate its output. It was given one byte less than the room, so there is
  // always a place for the '\0'.
  if (r.ec == std::errc()) {
    *r.ptr = '\0';
    return;
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // Reached only when the text did not fit; snprintf then cuts it to the room and still terminates
  // it.
  snprintf(out, room, format, p_dmax(v, 99999.0));
#pragma GCC diagnostic pop
}

int64_t nonNegative(int64_t v) { return v < 0 ? 0 : v; }

// a * b for non-negative values, held at INT64_MAX.
int64_t product(int64_t a, int64_t b) {
  // Besides being the plain answer, this keeps a zero b out of the division below.
  if (a == 0 || b == 0) return 0;
  // The test divides because the multiplication itself could overflow. With b = 16777216 the limit
  // is 549755813887, so an a of 549755813888 gives INT64_MAX.
  if (a > INT64_MAX / b) return INT64_MAX;
  return a * b;
}

// The standard line's columns of a record (without -T), in their order on
// the line, with their values.
struct StandardColumns {
  // value is borrowed: it points to a text of the record or to a buffer of the enclosing object,
  // so both must outlive its use.
  struct Column {
    DispSpecs spec;
    const char* value;
    int adj;
  };
  // These buffers hold the number texts that cols points to. Do not copy a StandardColumns: the
  // pointers of the copy would still lead into the buffers of the first object.
  char load[64];
  char numbers[3][16];
  Column cols[kStandardColumns];
  explicit StandardColumns(const MACH_STATUS_SHORT* s) {
    loadText(load, sizeof load, s->load_avg);
    *putDecimal(numbers[0], p_imax(s->schedd_jobq, 999999)) = '\0';
    *putDecimal(numbers[1], p_imax(s->jobs_scheduled, 999999)) = '\0';
    *putDecimal(numbers[2], p_imax(s->kbd_idle, 9999)) = '\0';
    // The order here has to match StandardWidths and the header list in DisplayShortFormat,
    // because StandardLine pairs value and width by index alone.
    const Column c[kStandardColumns] = {
        {DSP_STD_MACHINE_NAME, orEmpty(s->name), LEFT_ADJUSTED},
        {DSP_STD_SCHEDD_AVAIL, ShortenState(s->schedd_state), LEFT_ADJUSTED},
        {DSP_STD_JOBS_INQ, numbers[0], RIGHT_ADJUSTED},
        {DSP_STD_JOBS_DISPATCH, numbers[1], RIGHT_ADJUSTED},
        {DSP_STD_STARTD_STATE, ShortenState(s->startd_state), LEFT_ADJUSTED},
        {DSP_STD_LOAD_AVERAGE, load, LEFT_ADJUSTED},
        {DSP_STD_KBDD_IDLE, numbers[2], RIGHT_ADJUSTED},
        {DSP_STD_ARCHITECTURE, orEmpty(s->arch), LEFT_ADJUSTED},
        {DSP_STD_OP_SYS, orEmpty(s->op_sys), LEFT_ADJUSTED},
    };
    // Arrays cannot be assigned as a whole, hence the copy entry by entry; the pointers in it stay
    // valid because their buffers are members.
    for (int i = 0; i < kStandardColumns; i++) cols[i] = c[i];
  }
};

}  // namespace

// Takes the widths as they are now, so call it after the sizing pass, which can change the width
// of the name column. The result can serve many lines as long as dispRecs does not change.
void StandardWidths(int widths[kStandardColumns]) {
  const DispSpecs specs[kStandardColumns] = {DSP_STD_MACHINE_NAME, DSP_STD_SCHEDD_AVAIL, DSP_STD_JOBS_INQ,
                                             DSP_STD_JOBS_DISPATCH, DSP_STD_STARTD_STATE, DSP_STD_LOAD_AVERAGE,
                                             DSP_STD_KBDD_IDLE,    DSP_STD_ARCHITECTURE, DSP_STD_OP_SYS};
  for (int i = 0; i < kStandardColumns; i++) widths[i] = dispRecs[specs[i]].width;
}

// Writes one line into out without building a string and returns the position behind its last
// character, or null when it does not fit. The caller takes the length from that pointer, and
// after a null must not use what is in out.
char* StandardLine(const MACH_STATUS_SHORT* s, const int widths[kStandardColumns], char* out, size_t room) {
  StandardColumns cols(s);
  char* p = out;
  char* const end = out + room;
  for (int i = 0; i < kStandardColumns; i++) {
    if (p != out) {
      // The room has to be checked before the blank is written, since the field before it may have
      // filled the buffer exactly.
      if (p == end) return nullptr;
      *p++ = ' ';
    }
    p = put_with_width(p, static_cast<size_t>(end - p), widths[i], cols.cols[i].value, cols.cols[i].adj);
    if (p == nullptr) return nullptr;
  }
  // A line that fills the room to the last byte also counts as too long, so on success at least
  // one byte behind the text is still free.
  return p != end ? p : nullptr;
}

// A "#" at the end marks a machine whose startd is not available, and a "-" marks a shortened
// name. A null record gives an empty name without a mark.
string MarkedName(const MACH_STATUS_SHORT* s, int for_resources) {
  string name(s != nullptr ? orEmpty(s->name) : "");
  bool down = s != nullptr && s->startd_avail == 0;
  int len = name.length();
  if (W_option) {
    // With -W names stay whole, except in the resource listing, where the result is held to 128
    // characters: 128 of the name, or 127 and the "#" for a machine that is down.
    if (for_resources) {
      if (down && len > 127) return string(name.c_str(), 127) + "#";
      if (!down && len > 128) return string(name.c_str(), 128);
    }
    return down ? name + "#" : name;
  }
  // Without -W the result never exceeds 30 characters. A name of 35 becomes 29 characters and "-",
  // or 28 characters and "-#" when the machine is down; a name of 30 stays whole only without the
  // "#".
  if (!down) return len <= 30 ? name : string(name.c_str(), 29) + "-";
  return len <= 29 ? name + "#" : string(name.c_str(), 28) + "-#";
}

// Meant to be called in the order sizing for every record, header, then info for each record.
// Sizing only adjusts the shared name column; a header printed before it would not line up with
// the lines that follow.
void DisplayShortFormat(int showType, MACH_STATUS_SHORT* s) {
  if (showType == SHOW_SIZING) {
    if (s != nullptr) resize_disp_rec(&dispRecs[DSP_STD_MACHINE_NAME], orEmpty(s->name));
    return;
  }
  string line;
  bool first = true;
  if (showType == SHOW_HEADER) {
    // -T selects a separate layout of three columns. The info branch below tests the same option
    // and must keep the same columns in the same order.
    if (T_option) {
      const DispSpecs cols[] = {DSP_STD_MACHINE_NAME, DSP_STD_STARTD_STATE, DSP_STD_SUPER_NODE};
      for (DispSpecs c : cols) headingField(line, first, c);
    } else {
      const DispSpecs cols[] = {DSP_STD_MACHINE_NAME, DSP_STD_SCHEDD_AVAIL, DSP_STD_JOBS_INQ,
                                DSP_STD_JOBS_DISPATCH, DSP_STD_STARTD_STATE, DSP_STD_LOAD_AVERAGE,
                                DSP_STD_KBDD_IDLE,    DSP_STD_ARCHITECTURE, DSP_STD_OP_SYS};
      for (DispSpecs c : cols) headingField(line, first, c);
    }
    printLine(line);
    return;
  }
  if (showType != SHOW_INFO || s == nullptr) return;
  if (T_option) {
    field(line, first, DSP_STD_MACHINE_NAME, orEmpty(s->name), LEFT_ADJUSTED);
    field(line, first, DSP_STD_STARTD_STATE, ShortenState(s->startd_state), LEFT_ADJUSTED);
    field(line, first, DSP_STD_SUPER_NODE, intText(s->supernode).c_str(), RIGHT_ADJUSTED);
    printLine(line);
    return;
  }
  // The widths are fetched again for each line, so a sizing call made in between takes effect.
  int widths[kStandardColumns];
  StandardWidths(widths);
  char text[1024];
  char* p = StandardLine(s, widths, text, sizeof text);
  if (p != nullptr) {
    // Printed by length, because StandardLine promises only the end position and not a terminated
    // text.
    printLine(text, static_cast<size_t>(p - text));
    return;
  }
  // A line too long for it (a long name under -W) goes field by field into
  // a text.
  StandardColumns cols(s);
  // Builds the same columns as StandardLine, from the same StandardColumns order, but into a
  // string that grows as needed.
  for (const auto& c : cols.cols) field(line, first, c.spec, c.value, c.adj);
  printLine(line);
}

// Prints the columns that the user picked, in the order of format_list. The header and every info
// line must get the same list, or headings and values no longer match.
void DisplayUser_F_Format(int showType, int* format_list, int format_list_size, MACH_STATUS_SHORT* s) {
  if (format_list == nullptr) return;
  if (showType == SHOW_SIZING) {
    if (s == nullptr) return;
    for (int i = 0; i < format_list_size; i++) {
      // Only the machine name column is sized. It is a different entry of dispRecs from the one in
      // the standard listing, so sizing one listing does not affect the other.
      if (format_list[i] == STATUS_MACHINE_NAME) resize_disp_rec(&dispRecs[DSP_CAT_MACHINE_NAME], orEmpty(s->name));
    }
    return;
  }
  // A header needs no record, but an info line does; any other show type prints nothing.
  if (showType != SHOW_HEADER && (showType != SHOW_INFO || s == nullptr)) return;
  string line;
  bool first = true;
  for (int i = 0; i < format_list_size; i++) {
    const StatusCategory* category = statusCategoryOfCode(format_list[i]);
    if (category == nullptr) {
      // A code without a column prints an empty field.
      if (!first) line += " ";
      // The flag must be cleared here too. If the first code is unknown, the next field still gets
      // its blank, in the header as well as in the info lines.
      first = false;
      continue;
    }
    if (showType == SHOW_HEADER) {
      headingField(line, first, category->column);
    } else {
      field(line, first, category->column, category->value(*s).c_str(), LEFT_ADJUSTED);
    }
  }
  printLine(line);
}

// Raw output for other programs to split: values without padding or heading, separated by "!".
void DisplayUser_R_Format(int* format_list, int format_list_size, MACH_STATUS_SHORT* s) {
  if (format_list == nullptr || s == nullptr) return;
  string line;
  for (int i = 0; i < format_list_size; i++) {
    const StatusCategory* category = statusCategoryOfCode(format_list[i]);
    // An unknown code adds no value but still gets its "!", so the later values keep their
    // position: "a", unknown, "b" gives "a!!b".
    if (category != nullptr) line += category->raw(*s);
    line += "!";
  }
  // Each value was followed by a "!", so the last one is cut off: "a!b!" becomes "a!b". An empty
  // list leaves the line empty, and the length test avoids a length of -1.
  if (line.length() > 0) line = string(line.c_str(), line.length() - 1);
  printLine(line);
}

// Sizing has to run over all records first, because header, separator and info lines all take
// their widths from the same two dispRecs entries.
void DisplayMachineResourceFormat(int showType, MACH_STATUS_SHORT* s) {
  string line;
  switch (showType) {
    case SHOW_SIZING:
      // Sized with the marked name, exactly as SHOW_INFO prints it, so that the "#" and any
      // shortening are part of the width.
      if (s != nullptr) resize_disp_rec(&dispRecs[DSP_CR_MACHINE_NAME], MarkedName(s, 1).c_str());
      return;
    case SHOW_HEADER:
      headingThrough(line, DSP_CR_MACHINE_NAME, LEFT_ADJUSTED);
      line += " ";
      headingThrough(line, DSP_CR_CONSUMABLE_RES, LEFT_ADJUSTED);
      break;
    case SHOW_SEPARATOR: {
      Printer* p = Printer::getDefPrinter();
      // The dash comes from the message catalog when there is a default printer; without one the
      // plain "-" is used.
      const char* dash = p != nullptr ? p->msgText(17, 214, "-") : "-";
      string part;
      print_separator(part, &dispRecs[DSP_CR_MACHINE_NAME], dash);
      line += part;
      line += " ";
      print_separator(part, &dispRecs[DSP_CR_CONSUMABLE_RES], dash);
      line += part;
      break;
    }
    case SHOW_INFO:
      if (s == nullptr) return;
      appendField(line, DSP_CR_MACHINE_NAME, MarkedName(s, 1).c_str(), LEFT_ADJUSTED);
      line += " ";
      appendField(line, DSP_CR_CONSUMABLE_RES, orEmpty(s->consumable_res), LEFT_ADJUSTED);
      break;
    default:
      return;
  }
  printLine(line);
}

// The heading is printed by a call with null, once before the records. Each machine then takes its
// name on one line and its MCM text after it.
void DisplayMCMFormat(MACH_STATUS_SHORT* s) {
  if (s == nullptr) {
    dprintfx(D_ALWAYS, "Machine               MCM details \n");
    dprintfx(D_ALWAYS, "--------------------- -------------------------------------------------\n");
    return;
  }
  // The 0 means that the 128-character limit of the resource listing does not apply, so with -W
  // the name is printed in full.
  dprintfx(D_ALWAYS, "%s\n", MarkedName(s, 0).c_str());
  dprintfx(D_ALWAYS, "%s\n", orEmpty(s->mcms));
}

// Prints one block per machine. A null record prints only the separator line, which a caller puts
// before each block.
void DisplayLongFormat(MACH_STATUS_LONG* s) {
  if (s == nullptr) {
    dprintfx(kCat, 17, 74, "===============================================================================\n");
    return;
  }
  // The lambdas return temporary strings. The c_str() of such a string is valid until the end of
  // the dprintfx call it is used in, so it must not be kept in a pointer.
  auto kb = [](int64_t v) { return formatted("%lld kb", static_cast<long long>(v)); };
  auto mb = [](int64_t v) { return formatted("%lld mb", static_cast<long long>(v)); };
  dprintfx(kCat, 17, 8, "Name                = %1$s\n", orEmpty(s->name));
  dprintfx(kCat, 17, 9, "Machine             = %1$s\n", orEmpty(s->full_name));
  dprintfx(kCat, 17, 294, "Machine Group       = %1$s\n", orEmpty(s->machine_group));
  dprintfx(kCat, 17, 10, "Arch                = %1$s\n", orEmpty(s->arch));
  dprintfx(kCat, 17, 11, "OpSys               = %1$s\n", orEmpty(s->op_sys));
  dprintfx(kCat, 17, 305, "Island              = %1$s\n", orEmpty(s->island));
  // The value is held at 0 from below, so a negative one is shown as "0 kb".
  dprintfx(kCat, 17, 117, "VirtualMemory       = %1$s\n", kb(nonNegative(s->virt_mem)).c_str());
  dprintfx(kCat, 17, 118, "Disk                = %1$s\n", kb(s->exe_disk).c_str());
  dprintfx(kCat, 17, 16, "KeyboardIdle        = %1$d\n", s->kbd_idle);
  dprintfx(kCat, 17, 119, "Tmp                 = %1$s\n", kb(s->tmp).c_str());
  dprintfx(kCat, 17, 18, "LoadAvg             = %1$f\n", s->load_avg);
  dprintfx(kCat, 17, 19, "ConfiguredClasses   = %1$s\n", orEmpty(s->config_classes));
  dprintfx(kCat, 17, 23, "Pool                = %1$s\n", orEmpty(s->pool_list));
  dprintfx(kCat, 17, 93, "FabricConnectivity  = %1$s\n", orEmpty(s->switchConnectivity));
  dprintfx(kCat, 17, 24, "Adapter             = %1$s\n", orEmpty(s->adapter_list));
  dprintfx(kCat, 17, 25, "Feature             = %1$s\n", orEmpty(s->feature_list));
  dprintfx(kCat, 17, 26, "Max_Starters        = %1$d\n", s->max_tasks);
  dprintfx(kCat, 17, 247, "Max_Dstg_Starters   = %1$d\n", s->max_dstg_tasks);
  dprintfx(kCat, 17, 132, "Prestarted_Starters = %1$d\n", s->prestarted_starters);
  dprintfx(kCat, 17, 131, "Total Memory        = %1$s\n", mb(nonNegative(s->total_real_mem)).c_str());
  dprintfx(kCat, 17, 120, "Memory              = %1$s\n", mb(nonNegative(s->real_mem)).c_str());
  dprintfx(kCat, 17, 121, "FreeRealMemory      = %1$s\n", mb(s->free_real_memory).c_str());
  // An unknown or negative page size becomes 0. The size is then shown as "undefined", and both
  // page memory lines below multiply by 0 and show no memory.
  int64_t page = s->large_page_size > 0 ? s->large_page_size : 0;
  string page_text = page > 0 ? ShortByteSize(page) : string("undefined");
  dprintfx(kCat, 17, 128, "LargePageSize       = %1$s\n", page_text.c_str());
  // Pages times page size in bytes: 10 pages of 16777216 bytes pass 167772160 to ShortByteSize.
  // product holds the result at INT64_MAX instead of letting it overflow.
  dprintfx(kCat, 17, 129, "LargePageMemory     = %1$s\n",
           ShortByteSize(product(nonNegative(s->large_page_count), page)).c_str());
  dprintfx(kCat, 17, 130, "FreeLargePageMemory = %1$s\n",
           ShortByteSize(product(nonNegative(s->large_page_free), page)).c_str());
  dprintfx(kCat, 17, 122, "PagesFreed          = %1$lld\n", static_cast<long long>(s->pages_freed));
  dprintfx(kCat, 17, 123, "PagesScanned        = %1$lld\n", static_cast<long long>(s->pages_scanned));
  dprintfx(kCat, 17, 124, "PagesPagedIn        = %1$lld\n", static_cast<long long>(s->pages_paged_in));
  dprintfx(kCat, 17, 125, "PagesPagedOut       = %1$lld\n", static_cast<long long>(s->pages_paged_out));
  dprintfx(kCat, 17, 99, "ConsumableResources = %1$s\n", orEmpty(s->consumable_res));
  dprintfx(kCat, 17, 28, "ConfigTimeStamp     = %1$s\n", TimeText(s->config_time_stamp).c_str());
  dprintfx(kCat, 17, 29, "Cpus                = %1$d\n", s->cpus);
  dprintfx(D_ALWAYS, "RSetSupportType     = %s\n", orEmpty(s->rset_sup_type));
  // The MCM line belongs only to this one support type, and the comparison is exact and
  // case-sensitive; for any other type the line is left out.
  if (s->rset_sup_type != nullptr && strcmp(s->rset_sup_type, "RSET_MCM_AFFINITY") == 0) {
    // Has no newline, because the next call completes the same line.
    dprintfx(D_ALWAYS, "Mcms                = ");
    dprintfx(D_ALWAYS, "%s\n", orEmpty(s->mcms));
  }
  dprintfx(kCat, 17, 30, "Speed               = %1$f\n", s->speed);
  dprintfx(kCat, 17, 31, "Subnet              = %1$s\n", orEmpty(s->subnet));
  dprintfx(kCat, 17, 32, "MasterMachPriority  = %1$f\n", s->master_mach_prio);
  dprintfx(kCat, 17, 33, "CustomMetric        = %1$d\n", s->custom_metric);
  dprintfx(kCat, 17, 34, "StartdAvail         = %1$d\n", s->startd_avail);
  dprintfx(kCat, 17, 35, "State               = %1$s\n", orEmpty(s->startd_state));
  dprintfx(kCat, 17, 36, "EnteredCurrentState = %1$s\n", TimeText(s->entered_cur_state).c_str());
  dprintfx(kCat, 17, 37, "START               = %1$s\n", orEmpty(s->start_expr));
  dprintfx(kCat, 17, 38, "SUSPEND             = %1$s\n", orEmpty(s->suspend_expr));
  dprintfx(kCat, 17, 39, "CONTINUE            = %1$s\n", orEmpty(s->continue_expr));
  dprintfx(kCat, 17, 40, "VACATE              = %1$s\n", orEmpty(s->vacate_expr));
  dprintfx(kCat, 17, 41, "KILL                = %1$s\n", orEmpty(s->kill_expr));
  dprintfx(kCat, 17, 82, "Machine Mode        = %1$s\n", orEmpty(s->machine_mode));
  dprintfx(kCat, 17, 43, "ScheddAvail         = %1$d\n", s->schedd_avail);
  dprintfx(kCat, 17, 44, "ScheddState         = %1$s\n", orEmpty(s->schedd_state));
  dprintfx(kCat, 17, 45, "ScheddRunning       = %1$d\n", s->schedd_running);
  dprintfx(kCat, 17, 46, "Pending             = %1$d\n", s->schedd_pending);
  dprintfx(kCat, 17, 47, "Starting            = %1$d\n", s->schedd_starting);
  dprintfx(kCat, 17, 48, "Idle                = %1$d\n", s->schedd_idle);
  dprintfx(kCat, 17, 49, "Unexpanded          = %1$d\n", s->schedd_unexpanded);
  dprintfx(kCat, 17, 50, "Held                = %1$d\n", s->schedd_held);
  dprintfx(kCat, 17, 51, "Removed             = %1$d\n", s->schedd_removed);
  dprintfx(kCat, 17, 52, "RemovedPending      = %1$d\n", s->schedd_removed_pending);
  dprintfx(kCat, 17, 53, "Completed           = %1$d\n", s->schedd_completed);
  // This is the same field that the standard listing shows as its jobs-in-queue column, there
  // limited to 999999.
  dprintfx(kCat, 17, 54, "TotalJobs           = %1$d\n", s->schedd_jobq);
  dprintfx(kCat, 17, 133, "Running Steps       = %1$s\n", orEmpty(s->step_ids));
  dprintfx(kCat, 17, 213, "SMT                 = %1$s\n", orEmpty(s->smt_state));
  dprintfx(kCat, 17, 253, "Region              = %1$s\n", orEmpty(s->region));
  dprintfx(kCat, 17, 55, "TimeStamp           = %1$s\n", TimeText(s->time_stamp).c_str());
  // An interval of 0 leaves out both heartbeat lines, so a retry count is never shown without its
  // interval.
  if (s->adapter_heartbeat_interval != 0) {
    dprintfx(kCat, 17, 249, "AdapterHBInterval   = %1$d\n", s->adapter_heartbeat_interval);
    dprintfx(kCat, 17, 250, "AdapterHBRetries    = %1$d\n", s->adapter_heartbeat_retries);
  }
  dprintfx(kCat, 17, 309, "Power Policy        = %1$s\n", orEmpty(s->power_policy));
  dprintfx(kCat, 17, 310, "Power State         = %1$s\n", orEmpty(s->power_state));
  // The frequency lines appear only where energy awareness is enabled; the two power lines above
  // are printed for every machine.
  if (s->energy_aware_enabled != 0) {
    // The stored value is in kilohertz, given the division and the GHZ label: 2300000 prints as
    // 2.30 GHZ. The divisor is a double, so the decimals are not lost.
    dprintfx(kCat, 17, 306, "Current Frequency   = %1$.2f GHZ\n", s->current_power_frequency / 1000000.0);
    dprintfx(kCat, 17, 307, "Supported Freq. List= %1$s\n", orEmpty(s->supported_power_frequency));
  }
}

// Works like the long machine listing: null prints the separator, and a record prints the machine
// name followed by its adapters.
void DisplayAdapterLongFormat(ADAPTER_STATUS_LONG* s) {
  if (s == nullptr) {
    dprintfx(kCat, 17, 74, "===============================================================================\n");
    return;
  }
  dprintfx(D_ALWAYS, "%s\n", orEmpty(s->name));
  // Null and empty are treated alike, so a machine without adapters gets the message below instead
  // of an empty line.
  if (s->adapter_list != nullptr && s->adapter_list[0] != '\0') {
    // The list is passed as an argument and not as the format, so a percent sign in it is printed
    // as it stands.
    dprintfx(D_ALWAYS, "%s\n", s->adapter_list);
  } else {
    // The second newline leaves a blank line after the message.
    dprintfx(kCat, 17, 252, "No adapters are available.\n\n");
  }
}

}  // namespace mvrstatus
