// Bodies of the printers, their output objects and the logging calls of
// lib/util/dprintf.h.
#include "lib/util/printer.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/util/dprintf.h"
#include "lib/util/mvstring.h"
#include "lib/util/ui_list.h"

namespace morv_catalog {
bool compatible(const char* catalog_text, const char* default_text);
}

namespace {

// Guards Printer::defPrinter and the explicit command name. Taken before a
// printer's own lock, never after it.
pthread_mutex_t g_def_lock = PTHREAD_MUTEX_INITIALIZER;
String* g_command = nullptr;  // guarded by g_def_lock; set once, never freed

// The categories the default printer writes or buffers (D_ALWAYS while
// there is none). Every logging call tests it without a lock, so a line of
// a disabled category costs one load. Written under g_def_lock by
// Printer::publishDefault; a change reaches other threads promptly, not
// instantly, as a debug-flag change may.
std::atomic<DebugFlags_t> g_def_categories{D_ALWAYS};

// Lines written while no default printer exists go to standard error, one
// whole line at a time.
pthread_mutex_t g_stderr_lock = PTHREAD_MUTEX_INITIALIZER;

// Holds either kind of mutex for the length of a scope. A constructor sets one pointer and the
// other stays null, so the destructor unlocks just what was locked. Copying is deleted because a
// copy would unlock the same mutex a second time.
class Locked {
 public:
  explicit Locked(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  explicit Locked(Mutex* m) : mtx_(m) { mtx_->lock(); }
  ~Locked() {
    if (m_ != nullptr) pthread_mutex_unlock(m_);
    if (mtx_ != nullptr) mtx_->unlock();
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pthread_mutex_t* m_ = nullptr;
  Mutex* mtx_ = nullptr;
};

int writeStderr(const char* text) {
  Locked g(&g_stderr_lock);
  int n = fprintf(stderr, "%s", text);
  fflush(stderr);
  return n;
}

// Opens a log file for writing: "w" truncates, anything else appends.
FILE* openLog(const char* path, const char* mode, bool no_follow) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (strchr(mode, 'w') != nullptr ? O_TRUNC : O_APPEND);
  // A mode with 'r' and no '+' replaces the write flags altogether, so a missing file is not
  // created. "r+" keeps them and therefore appends.
  if (strchr(mode, 'r') != nullptr && strchr(mode, '+') == nullptr) flags = O_RDONLY | O_CLOEXEC;
  if (no_follow) flags |= O_NOFOLLOW;
  int fd = ::open(path, flags, 0644);
  if (fd < 0) return nullptr;
  // The stream mode is worked out from the flags, not from 'mode', so that stream and descriptor
  // agree: "r+" became O_APPEND above and gives "a" here. When fdopen fails nothing owns the
  // descriptor, so it is closed by hand.
  FILE* fp = fdopen(fd, (flags & O_ACCMODE) == O_RDONLY ? "r" : (flags & O_TRUNC) ? "w" : "a");
  if (fp == nullptr) close(fd);
  return fp;
}

// The flags of a call without the catalogue mark.
DebugFlags_t categories(DebugFlags_t flags) { return flags & ~static_cast<DebugFlags_t>(D_CATALOG); }

// Formats a catalogued message with the default printer's catalogue (when
// there is one) into 'out'.
void formatCatalogued(String& out, int set, int number, const char* format, va_list ap) {
  // The reference keeps the printer, and with it the catalogue, alive while the text is formatted,
  // even if another thread replaces the default printer meanwhile.
  Printer* p = Printer::acquireDefPrinter();
  if (p == nullptr) {
    formatString(out, format, ap);
    return;
  }
  p->formatCatalogued(out, set, number, format, ap);
  p->rel_ref("formatCatalogued");
}

}  // namespace

// ---------------------------------------------------------------- PrinterObj

PrinterObj::PrinterObj() : ref_count(0) {}

PrinterObj::~PrinterObj() {}

int PrinterObj::get_ref(const char*) {
  Locked g(&ref_lock);
  return ++ref_count;
}

// A new object starts at zero and has no owner until the first get_ref(). The count is copied out
// and the lock released before the delete, because ref_lock is part of the object being destroyed.
// One release too many takes the count below zero and aborts the process.
int PrinterObj::rel_ref(const char*) {
  int count;
  {
    Locked g(&ref_lock);
    count = --ref_count;
  }
  if (count < 0) abort();
  if (count == 0) delete this;
  return count;
}

// ------------------------------------------------------------- PrinterToFile

PrinterToFile::PrinterToFile(FILE* fp, const char* name, int)
    : name_(name),
      fp_(fp),
      lock_(new Mutex),
      owns_fp_(false),
      no_follow_(false),
      max_size_(0),
      cur_size_(0) {}

// A failed open is not reported here: fp_ stays null and each later dprintfx() returns -1 until
// open() succeeds. A max_size of zero or less means the file is not rolled over.
PrinterToFile::PrinterToFile(const char* path, const char* mode, int64_t max_size, bool no_follow)
    : name_(path),
      saved_name_(String(path) + ".old"),
      fp_(nullptr),
      lock_(new Mutex),
      owns_fp_(true),
      no_follow_(no_follow),
      mode_(mode != nullptr ? mode : "a"),
      max_size_(max_size > 0 ? max_size : 0),
      cur_size_(0) {
  open(const_cast<char*>(path));
}

PrinterToFile::~PrinterToFile() {
  if (owns_fp_ && fp_ != nullptr) fclose(fp_);
  fp_ = nullptr;
  delete lock_;
}

// Reopens the log, under a new name if one is given; null keeps the current path. A stream handed
// in by the caller is left alone and counts as success. The old file is closed first, so after a
// failure there is no file at all.
int PrinterToFile::open(char* name) {
  Locked g(lock_);
  if (!owns_fp_) return 0;
  if (name != nullptr && strcmpx(name_.c_str(), name) != 0) {
    name_ = name;
    saved_name_ = name_ + ".old";
  }
  if (fp_ != nullptr) fclose(fp_);
  fp_ = openLog(name_.c_str(), mode_.c_str(), no_follow_);
  if (fp_ == nullptr) return -1;
  struct stat st;
  // An appended file starts with its existing length, so the size limit covers what earlier runs
  // wrote as well.
  cur_size_ = fstat(fileno(fp_), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  return 0;
}

// Called with lock_ held. The open stream follows the file through the rename, so fp_ remains
// usable until the fresh file is open and is closed only then. The rename replaces an earlier
// ".old" file, so one saved generation exists at a time.
void PrinterToFile::rollOver() {
  if (!owns_fp_ || fp_ == nullptr) return;
  fflush(fp_);
  if (rename(name_.c_str(), saved_name_.c_str()) != 0) return;
  FILE* fresh = openLog(name_.c_str(), "w", no_follow_);
  if (fresh == nullptr) {
    // Keep writing to the saved copy rather than losing the lines.
    rename(saved_name_.c_str(), name_.c_str());
    return;
  }
  fclose(fp_);
  fp_ = fresh;
  cur_size_ = 0;
}

// Takes over 'line' and deletes it on every path, so a caller must not use it afterwards. Returns
// the bytes written, or -1 when there is no file or the stream reports an error.
int PrinterToFile::dprintfx(String* line) {
  int rc = -1;
  {
    Locked g(lock_);
    if (fp_ != nullptr && line != nullptr) {
      int64_t len = line->length();
      // With a limit of 100, a size of 90 and a line of 20, the sum 110 exceeds the limit and the
      // file rolls over first. An empty file is not rolled, so a line longer than the whole limit
      // still gets written, alone.
      if (max_size_ > 0 && cur_size_ > 0 && cur_size_ + len > max_size_) rollOver();
      rc = fprintf(fp_, "%s", line->c_str());
      // The error mark of a stream is sticky: without clearerr one failed write would make all
      // later lines report -1 too.
      if ((line_flush_ && fflush(fp_) != 0) || ferror(fp_)) {
        clearerr(fp_);
        rc = -1;
      }
      if (rc > 0) cur_size_ += rc;
    }
  }
  delete line;
  return rc;
}

// ------------------------------------------------------------------- Printer

Printer* Printer::defPrinter = nullptr;

Printer::Printer(PrinterObj* out, DebugFlags_t flags)
    : flags_(flags),
      saved_flags_(flags),
      off_(false),
      catd_(reinterpret_cast<nl_catd>(-1)),
      stamps_(false),
      ref_count(0),
      out_(out),
      buffer_max_(0),
      buffer_flags_(0),
      buffer_(new UiList<string>),
      buffer_bytes_(0) {
  if (out_ != nullptr) out_->get_ref("Printer");
}

// The new output object has no references yet, so the one taken by the delegated constructor is
// its first, and dropping it in the destructor can free the object.
Printer::Printer(const char* path, int64_t max_size, bool truncate, DebugFlags_t flags)
    : Printer(new PrinterToFile(path, truncate ? "w" : "a", max_size), flags) {}

Printer::~Printer() {
  if (catd_ != reinterpret_cast<nl_catd>(-1)) catclose(catd_);
  if (out_ != nullptr) out_->rel_ref("Printer");
  while (string* l = buffer_->delete_first()) delete l;
  delete buffer_;
}

PrinterObj* Printer::output() const {
  Locked g(&lock_);
  return out_;
}

// The new output is referenced before the old one is released, so passing the current output again
// cannot destroy it in between. Null is allowed: emit() then writes to standard error.
void Printer::setOutput(PrinterObj* out) {
  if (out != nullptr) out->get_ref("Printer");
  PrinterObj* old;
  {
    Locked g(&lock_);
    old = out_;
    out_ = out;
  }
  // A writer holds its own reference while it writes.
  if (old != nullptr) old->rel_ref("Printer");
}

// The reference held as default printer is the only one on the returned object. A caller who wants
// to keep the pointer beyond the next setDefPrinter() must take a reference of its own.
Printer* Printer::setDefLog(const char* path, DebugFlags_t flags, int64_t max_size, bool truncate) {
  Printer* p = new Printer(path, max_size, truncate, flags);
  setDefPrinter(p);
  return p;
}

// Zero or a negative size turns buffering off and discards the stored lines. A smaller positive
// size trims nothing yet; the next buffer() call does. publishDefault() runs after lock_ is
// released, because it takes g_def_lock first and then the printer's lock.
void Printer::setLogBuffer(int max_bytes, DebugFlags_t flags) {
  {
    Locked g(&lock_);
    buffer_max_ = max_bytes > 0 ? max_bytes : 0;
    buffer_flags_ = buffer_max_ > 0 ? flags : 0;
    if (buffer_max_ == 0) {
      while (string* l = buffer_->delete_first()) delete l;
      buffer_bytes_ = 0;
    }
  }
  publishDefault();
}

void Printer::buffer(const char* text) {
  string* line = new string(text);
  Locked g(&lock_);
  // Checked again because disposition() released the lock before this call, and buffering may have
  // been turned off since.
  if (buffer_max_ == 0) {
    delete line;
    return;
  }
  buffer_->insert_last(line);
  buffer_bytes_ += line->length();
  // Drop the oldest lines; a single line longer than the buffer is kept
  // alone.
  while (buffer_bytes_ > buffer_max_ && buffer_->size() > 1) {
    string* old = buffer_->delete_first();
    buffer_bytes_ -= old->length();
    delete old;
  }
}

// Returns -3 when buffering is off, -4 when nothing is stored, -1 when a write failed or printing
// is off, and otherwise 0. A failed line does not stop the rest from being tried.
int Printer::dumpLogsToFile() {
  UiList<string> lines;
  {
    Locked g(&lock_);
    if (buffer_max_ == 0) return -3;
    if (buffer_->size() == 0) return -4;
    // The lines move to a local list because emit() takes the same lock. Lines logged during the
    // dump go into the emptied buffer and wait for the next dump.
    lines.transfer(*buffer_);
    buffer_bytes_ = 0;
  }
  int rc = 0;
  bool off;
  {
    Locked g(&lock_);
    off = off_;
  }
  if (off) rc = -1;  // nowhere to write; the lines are lost with the buffer
  if (!off && emit("=== Start of buffered log lines ===\n") < 0) rc = -1;
  while (string* l = lines.delete_first()) {
    if (!off && emit(l->c_str()) < 0) rc = -1;
    delete l;
  }
  if (!off && emit("=== End of buffered log lines ===\n") < 0) rc = -1;
  return rc;
}

DebugFlags_t Printer::enabledCategories() const {
  Locked g(&lock_);
  // D_ALWAYS is added only while some print flag is set, so a printer that is switched off leaves
  // just its buffered categories enabled. This must cover all that disposition() accepts, or the
  // logging calls would drop lines before it is asked.
  return (flags_ != 0 ? flags_ | D_ALWAYS : 0) | buffer_flags_;
}

void Printer::publishDefault() {
  Locked g(&g_def_lock);
  g_def_categories.store(defPrinter != nullptr ? defPrinter->enabledCategories() : D_ALWAYS,
                         std::memory_order_relaxed);
}

// Tells what happens to a line: 1 writes it, 2 buffers it, 0 drops it. Writing is tested first, so
// a category in both sets is written and not stored as well.
int Printer::disposition(DebugFlags_t flags) const {
  DebugFlags_t cats = categories(flags);
  Locked g(&lock_);
  if (flags_ != 0 && (cats & (flags_ | D_ALWAYS)) != 0) return 1;
  if ((cats & buffer_flags_) != 0) return 2;
  return 0;
}

Printer* Printer::getDefPrinter() {
  Locked g(&g_def_lock);
  return defPrinter;
}

void Printer::setDefPrinter(Printer* p) {
  Printer* old;
  {
    Locked g(&g_def_lock);
    old = defPrinter;
    // Referenced before the old printer is released, so setting the same printer again leaves its
    // count unchanged and does not delete it.
    if (p != nullptr) p->get_ref("default printer");
    defPrinter = p;
    g_def_categories.store(p != nullptr ? p->enabledCategories() : D_ALWAYS,
                           std::memory_order_relaxed);
  }
  if (old != nullptr) old->rel_ref("default printer");
}

// Reading the pointer and adding the reference happen under one lock; otherwise setDefPrinter()
// could drop the last reference between the two. A caller that gets a printer must pair this with
// rel_ref().
Printer* Printer::acquireDefPrinter() {
  Locked g(&g_def_lock);
  if (defPrinter != nullptr) defPrinter->get_ref("acquireDefPrinter");
  return defPrinter;
}

DebugFlags_t Printer::getPrintFlags() const {
  Locked g(&lock_);
  return flags_;
}

void Printer::setPrintFlags(DebugFlags_t flags) {
  {
    Locked g(&lock_);
    // While printing is off the new flags are only remembered, and enablePrint() puts them into
    // force later.
    if (off_) {
      saved_flags_ = flags;
    } else {
      flags_ = flags;
    }
  }
  publishDefault();
}

// Zero switches printing off and saves the flags; a second zero leaves the saved ones alone.
// Switching on again restores them and ignores 'on' unless nothing was saved: flags 5, then
// enablePrint(0), then enablePrint(2) gives 5. While printing is on, 'on' replaces the flags.
void Printer::enablePrint(DebugFlags_t on) {
  {
    Locked g(&lock_);
    if (on == 0) {
      if (!off_) saved_flags_ = flags_;
      off_ = true;
      flags_ = 0;
    } else if (off_) {
      off_ = false;
      flags_ = saved_flags_ != 0 ? saved_flags_ : on;
    } else {
      flags_ = on;
    }
  }
  publishDefault();
}

void Printer::disablePrint() {
  enablePrint(0);
  if (out_ != nullptr) out_->disablePrint();
}

nl_catd Printer::catalog() const {
  Locked g(&lock_);
  return catd_;
}

// A null name, or a catalogue that cannot be opened, leaves -1, and messages then use their
// built-in text. A null program keeps the earlier name. catopen and catclose run outside the lock,
// so lines being logged do not wait for them.
void Printer::catalog(const char* name, const char* program, int oflag) {
  nl_catd fresh = name != nullptr ? catopen(name, oflag) : reinterpret_cast<nl_catd>(-1);
  nl_catd old;
  {
    Locked g(&lock_);
    old = catd_;
    catd_ = fresh;
    if (program != nullptr) program_ = program;
  }
  if (old != reinterpret_cast<nl_catd>(-1)) catclose(old);
}

const char* Printer::msgText(int set, int number, const char* dflt) const {
  nl_catd cd = catalog();
  if (cd == reinterpret_cast<nl_catd>(-1) || dflt == nullptr) return dflt;
  // catgets answers from the open catalogue's memory; the text stays valid
  // while the catalogue is open.
  const char* text = catgets(cd, set, number, dflt);
  if (text == nullptr || text == dflt) return dflt;
  return morv_catalog::compatible(text, dflt) ? text : dflt;
}

const char* Printer::programName() const {
  Locked g(&lock_);
  return program_.c_str();
}

void Printer::copyProgramName(char* buf, size_t size) const {
  Locked g(&lock_);
  snprintf(buf, size, "%s", program_.c_str());
}

void Printer::formatCatalogued(String& out, int set, int number, const char* format, va_list ap) {
  // Under the lock, so that the catalogue is not closed while its text is
  // in use.
  Locked g(&lock_);
  const char* text = format;
  if (catd_ != reinterpret_cast<nl_catd>(-1) && format != nullptr) {
    const char* cat = catgets(catd_, set, number, format);
    // catgets hands back the very pointer 'format' when the message is missing. A catalogue text
    // is used only if compatible() accepts it, since its conversions will read the same argument
    // list.
    if (cat != nullptr && cat != format && morv_catalog::compatible(cat, format)) text = cat;
  }
  formatString(out, text, ap);
}

void Printer::setPrefix(const char* prefix) {
  Locked g(&lock_);
  prefix_ = prefix;
}

void Printer::setTimeStamps(bool on) {
  Locked g(&lock_);
  stamps_ = on;
}

// Builds the whole line as time stamp, prefix, text, and hands it to the output, which then owns
// it. Returns 0 when printing is off, otherwise the result of the output or of standard error.
int Printer::emit(const char* text) {
  String* line = new String();
  {
    Locked g(&lock_);
    if (off_) {
      delete line;
      return 0;
    }
    if (stamps_) {
      char stamp[32];
      time_t now = time(nullptr);
      struct tm tmv;
      localtime_r(&now, &tmv);
      strftime(stamp, sizeof stamp, "%m/%d %H:%M:%S ", &tmv);
      *line += stamp;
    }
    if (prefix_.length() > 0) *line += prefix_;
  }
  *line += text;
  PrinterObj* out;
  {
    Locked g(&lock_);
    out = out_;
    // This reference lets the write run without the printer's lock: setOutput() may swap the
    // output meanwhile, and the old one lives until the release below.
    if (out != nullptr) out->get_ref("emit");
  }
  if (out == nullptr) {
    int rc = writeStderr(line->c_str());
    delete line;
    return rc;
  }
  int rc = out->dprintfx(line);
  out->rel_ref("emit");
  return rc;
}

int Printer::write(const char* text) { return emit(text != nullptr ? text : ""); }

bool Printer::decoratesWrites() const {
  Locked g(&lock_);
  return stamps_ || prefix_.length() > 0;
}

int Printer::vprint(DebugFlags_t flags, const char* format, va_list ap) {
  int how = disposition(flags);
  if (how == 0) return 0;
  String text;
  formatString(text, format, ap);
  // The stored text has neither stamp nor prefix. emit() adds them when the buffer is dumped, so a
  // stamp there shows the time of the dump.
  if (how == 2) {
    buffer(text.c_str());
    return 0;
  }
  return emit(text.c_str());
}

int Printer::vprint(DebugFlags_t flags, int set, int number, const char* format, va_list ap) {
  int how = disposition(flags);
  if (how == 0) return 0;
  String text;
  formatCatalogued(text, set, number, format, ap);
  if (how == 2) {
    buffer(text.c_str());
    return 0;
  }
  return emit(text.c_str());
}

int Printer::get_ref(const char*) {
  Locked g(&lock_);
  return ++ref_count;
}

int Printer::rel_ref(const char*) {
  int count;
  {
    Locked g(&lock_);
    count = --ref_count;
  }
  if (count < 0) abort();
  if (count == 0) delete this;
  return count;
}

int Printer::display_ref() const {
  Locked g(&lock_);
  return ref_count;
}

// ------------------------------------------------------------ logging calls

void dprintfx(DebugFlags_t flags, const char* format, ...) {
  // A cheap first test that spares disabled lines the lock and the formatting. The value may lag
  // behind a flag change, so vprint() decides again under the printer's own lock.
  if ((categories(flags) & g_def_categories.load(std::memory_order_relaxed)) == 0) return;
  Printer* p = Printer::acquireDefPrinter();
  va_list ap;
  va_start(ap, format);
  if (p != nullptr) {
    p->vprint(flags, format, ap);
    p->rel_ref("dprintfx");
  } else if (categories(flags) & D_ALWAYS) {
    String text;
    formatString(text, format, ap);
    writeStderr(text.c_str());
  }
  va_end(ap);
}

void dprintfx(DebugFlags_t flags, int set, int number, const char* format, ...) {
  if ((categories(flags) & g_def_categories.load(std::memory_order_relaxed)) == 0) return;
  Printer* p = Printer::acquireDefPrinter();
  va_list ap;
  va_start(ap, format);
  if (p != nullptr) {
    p->vprint(flags, set, number, format, ap);
    p->rel_ref("dprintfx");
  } else if (categories(flags) & D_ALWAYS) {
    String text;
    formatString(text, format, ap);
    writeStderr(text.c_str());
  }
  va_end(ap);
}

int dprintf_flag_is_set(DebugFlags_t bits) {
  return (categories(bits) & g_def_categories.load(std::memory_order_relaxed)) != 0;
}

void dprintf_set_command(const char* name) {
  Locked g(&g_def_lock);
  if (g_command == nullptr) g_command = new String();
  *g_command = name;
}

// Prefers the explicit command name, then the default printer's program name, then the name the
// process was started under. Names are cut to 255 characters, and a result holds until the same
// thread calls again.
const char* dprintf_command() {
  // A copy per thread: the name may change, or its printer go away, while
  // the caller still formats with it.
  thread_local char name[256];
  {
    Locked g(&g_def_lock);
    const char* src = nullptr;
    if (g_command != nullptr && g_command->length() > 0) {
      src = g_command->c_str();
    } else if (Printer::defPrinter != nullptr) {
      Printer::defPrinter->copyProgramName(name, sizeof name);
      if (name[0] != '\0') return name;
    }
    if (src != nullptr) {
      snprintf(name, sizeof name, "%s", src);
      return name;
    }
  }
  return program_invocation_short_name;
}

void dprintfToBuf(string& buf, DebugFlags_t, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  formatString(buf, format, ap);
  va_end(ap);
}

void dprintfToBuf(string& buf, DebugFlags_t, int set, int number, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  formatCatalogued(buf, set, number, format, ap);
  va_end(ap);
}

void mvexcept(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  String text;
  formatString(text, format, ap);
  va_end(ap);
  Printer* p = Printer::acquireDefPrinter();
  // write() gives 0 when the printer is switched off and a negative value on failure; in both
  // cases the message still reaches standard error.
  if (p == nullptr || p->write(text.c_str()) <= 0) writeStderr(text.c_str());
  // Other threads keep running until the process ends, so static
  // destructors must not run under them: flush what is buffered and leave.
  fflush(nullptr);
  _exit(1);
}
