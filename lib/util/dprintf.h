// The logging calls every program uses. Each line goes through the process
// printer (lib/util/printer.h) and is written when one of the category bits
// of 'flags' is enabled; D_ALWAYS is always enabled. The catalogue form is
// marked by D_CATALOG in 'flags': message 'number' of set 'set' is looked up
// in the message catalogue, and 'format' is the text used when the catalogue
// or the message is missing. Formats may use positional placeholders
// ("%1$s"); by convention the first argument of a catalogued message is
// dprintf_command(). Thread-safe: each line is written whole.
#ifndef MORV_LIB_UTIL_DPRINTF_H
#define MORV_LIB_UTIL_DPRINTF_H

class string;

typedef unsigned long long DebugFlags_t;

// Category bits used throughout the system.
enum : DebugFlags_t {
  D_ALWAYS = 0x1ULL,
  D_ROUTE_FAILURE = 0x2ULL,  // with D_ALWAYS: a data item of a context failed to route
  D_COMMAND_FILTER = 0x8ULL,
  D_THREAD = 0x10ULL,
  D_LOCK = 0x20ULL,
  D_STREAM = 0x40ULL,
  D_CATALOG = 0x80ULL,
  D_CKPT = 0x200ULL,
  D_ROUTE = 0x400ULL,
  D_SPOOL_MOVE = 0x8000ULL,  // moving a job's spool between schedds (156)
  D_MACHINE_GROUPS = 0x10000ULL,
  D_DAEMON = 0x20000ULL,
  D_DATABASE = 0x80000ULL,
  D_HEARTBEAT = 0x2000000ULL,
  D_TOPOLOGY = 0x4000000ULL,
  D_AFS = 0x10000000ULL,
  D_REFCOUNT = 0x200000000ULL,
  D_TRANSACTION = 0x20000000000ULL,
  D_LOCK_HISTORY = 0x100000000000ULL,
};

void dprintfx(DebugFlags_t flags, const char* format, ...) __attribute__((format(printf, 2, 3)));
void dprintfx(DebugFlags_t flags, int set, int number, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Non-zero when one of 'bits' is enabled (D_ALWAYS always is).
int dprintf_flag_is_set(DebugFlags_t bits);

// The program name: the first argument of catalogued messages. It is the
// name set with dprintf_set_command, else the default printer's program
// name (Printer::catalog), else the base name the process was started with.
const char* dprintf_command();
void dprintf_set_command(const char* name);

// Formats like dprintfx (both forms, chosen by D_CATALOG in 'flags') into
// 'buf' instead of the log; 'buf' is replaced, whatever the flags.
void dprintfToBuf(string& buf, DebugFlags_t flags, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void dprintfToBuf(string& buf, DebugFlags_t flags, int set, int number, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// The bits of a daemon's debug-flags setting: words such as "D_LOCK D_DAEMON"
// (space or comma separated), or numbers (decimal or 0x...) taken as the
// bits themselves; unknown words are ignored. D_ALWAYS is always set.
DebugFlags_t parseDebugFlags(const string& text);

// Logs the message and ends the process with exit code 1.
[[noreturn]] void mvexcept(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif  // MORV_LIB_UTIL_DPRINTF_H
