// Shared state and helpers of the machine status command.
#include "commands/mvrstatus/status_common.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/cmdutil_platform.h"
#include "h/mvr_api.h"
#include "h/mvr_api_process.h"
#include "lib/api/common/mv_error.h"
#include "lib/config/mv_machine.h"
#include "lib/util/decimal.h"
#include "lib/util/dprintf.h"
#include "lib/util/printer.h"

namespace mvrstatus {

int Cmd_Debug = 0;
int W_option = 0;
int resources_from_startd = 0;
int resource_generated = 0;
int some_startd_is_down = 0;
string ResourceManager;
char* activeResd = nullptr;

namespace {

int rc_value = 0;

int defaultReader(void* rm_handle, Element* object, int spec, void* value) {
  if (object == nullptr || value == nullptr) return -1;
  mvr_element_t* err = nullptr;
  int rc = mvr_get_data(static_cast<mvr_resmgr_handle_t*>(rm_handle), static_cast<void*>(object), spec, value, &err);
  delete static_cast<MvError*>(err);
  return rc == MVR_API_OK ? 0 : -1;
}

DataReader reader = defaultReader;

const char* apiProcessHost() {
  ResourceManagerApiProcess* p = ResourceManagerApiProcess::theResourceManagerApiProcess;
  return p != nullptr ? p->currentResourceManager().c_str() : "";
}

ResmgrHostSource host_source = apiProcessHost;

}  // namespace

int defaultDataReader(void* rm_handle, Element* object, int spec, void* value) {
  return defaultReader(rm_handle, object, spec, value);
}

int readData(void* rm_handle, Element* object, int spec, void* value) {
  return reader(rm_handle, object, spec, value);
}

void setDataReader(DataReader r) { reader = r != nullptr ? r : defaultReader; }

void freeTextList(char** list) {
  if (list == nullptr) return;
  for (char** p = list; *p != nullptr; p++) free(*p);
  free(list);
}

char* strdupx(const char* s) {
  if (s == nullptr) return nullptr;
  char* copy = strdup(s);
  if (copy == nullptr) OutOfMemory();
  return copy;
}

void setActiveResd(const char* name) {
  char* copy = strdupx(name != nullptr ? name : "");
  free(activeResd);
  activeResd = copy;
}

const char* currentResmgrHost() {
  const char* h = host_source();
  return h != nullptr ? h : "";
}

void setResmgrHostSource(ResmgrHostSource source) {
  host_source = source != nullptr ? source : apiProcessHost;
}

void set_rc(int rc) { rc_value = rc; }
int get_rc() { return rc_value; }

void OutOfMemory() {
  dprintfx(D_ALWAYS | D_CATALOG, 1, 10, "%1$s: 2512-010 Unable to allocate memory.\n", cmdutil_program_name());
  exit(1);
}

void InternalErrors() {
  dprintfx(D_ALWAYS | D_CATALOG, 7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n",
           cmdutil_program_name());
  exit(1);
}

const char* heading(DispSpecs spec) {
  DISPLAY_RECORD& r = dispRecs[spec];
  const char* title = r.title != nullptr ? r.title : "";
  if (r.title_msg_number < 0) return title;
  Printer* p = Printer::getDefPrinter();
  if (p == nullptr) return title;
  const char* text = p->msgText(r.title_set_number, r.title_msg_number, title);
  return text != nullptr ? text : title;
}

void headingThrough(string& buf, DispSpecs spec, int adjType) {
  const char* h = heading(spec);
  resize_disp_rec(&dispRecs[spec], h);
  string field;
  print_with_width(field, &dispRecs[spec], h, adjType);
  buf += field;
}

void appendField(string& buf, DispSpecs spec, const char* value, int adjType) {
  // Every field of every line of a listing comes here.
  char field[4096];
  if (char* end = put_with_width(field, sizeof field, dispRecs[spec].width, value, adjType)) {
    *end = '\0';
    buf += field;
    return;
  }
  string text;
  print_with_width(text, &dispRecs[spec], value, adjType);
  buf += text;
}

void appendField(string& buf, DispSpecs spec, int value, int adjType) {
  char text[24];
  *putDecimal(text, value) = '\0';
  appendField(buf, spec, text, adjType);
}

namespace {

const char kLine[] = "%1$s\n";

// Lines held by holdLines(), and whether lines are held.
std::string held_lines;
bool holding = false;
const size_t kHeldBytes = 64 * 1024;

// Whether a line may go to the default printer as its text and a newline,
// without formatting: the printer writes this message, and the catalogue
// gives it the default text. 'p' is the default printer or null.
bool plainLines(Printer* p) {
  return p != nullptr && p->disposition(D_ALWAYS | D_CATALOG) == 1 && p->msgText(17, 6, kLine) == kLine;
}

void writeHeld() {
  if (held_lines.empty()) return;
  Printer* p = Printer::acquireDefPrinter();
  if (p != nullptr) {
    p->write(held_lines.c_str());
    p->rel_ref();
  }
  held_lines.clear();
}

}  // namespace

void printLine(const char* text, size_t len) {
  // While the catalogue gives this message its default text, the line is
  // the text and a newline: written as it is, without formatting it, to
  // the printer dprintfx would format it for (every line of a listing
  // comes here).
  if (holding) {
    // A write ends at a NUL, so a line goes out as far as its first one
    // (then without its newline), as a line written alone does.
    size_t n = strnlen(text, len);
    held_lines.append(text, n);
    if (n == len) held_lines += '\n';
    if (held_lines.size() >= kHeldBytes) writeHeld();
    return;
  }
  Printer* p = Printer::acquireDefPrinter();
  if (plainLines(p)) {
    std::string line;
    line.reserve(len + 1);
    line.append(text, len);
    line += '\n';
    p->write(line.c_str());
    p->rel_ref();
    return;
  }
  if (p != nullptr) p->rel_ref();
  std::string copy(text, len);
  dprintfx(D_ALWAYS | D_CATALOG, 17, 6, kLine, copy.c_str());
}

void printLine(const string& text) { printLine(text.c_str(), static_cast<size_t>(text.length())); }

void printLines(const char* text, size_t len) {
  if (holding) {
    // What printLine collects of each line, as many lines at a time as
    // fill the held piece (written out after the same line as there).
    while (len > 0) {
      size_t room = kHeldBytes > held_lines.size() ? kHeldBytes - held_lines.size() : 0;
      size_t take = len;
      if (take > room) {
        // The line that ends at or past the piece's last byte.
        size_t from = room > 0 ? room - 1 : 0;
        const char* nl = static_cast<const char*>(memchr(text + from, '\n', len - from));
        take = nl != nullptr ? static_cast<size_t>(nl - text) + 1 : len;
      }
      held_lines.append(text, take);
      text += take;
      len -= take;
      if (held_lines.size() >= kHeldBytes) writeHeld();
    }
    return;
  }
  const char* end = text + len;
  for (const char* p = text; p < end;) {
    const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (nl == nullptr) nl = end;
    printLine(p, static_cast<size_t>(nl - p));
    p = nl + 1;
  }
}

void holdLines() {
  if (holding) return;
  Printer* p = Printer::acquireDefPrinter();
  holding = plainLines(p) && !p->decoratesWrites();
  if (p != nullptr) p->rel_ref();
}

void releaseLines() {
  writeHeld();
  holding = false;
  std::string().swap(held_lines);
}

string formatted(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char small[256];
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  string out;
  if (n < 0) {
    out = "";
  } else if (n < static_cast<int>(sizeof small)) {
    out = small;
  } else {
    char* big = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (big == nullptr) {
      va_end(ap);
      OutOfMemory();
    }
    vsnprintf(big, static_cast<size_t>(n) + 1, format, ap);
    out = big;
    free(big);
  }
  va_end(ap);
  return out;
}

}  // namespace mvrstatus
