// The process printer behind every log and message call, and the output
// objects it writes through.
//
// A Printer holds the debug flags that decide which lines are written, the
// message catalogue of its program, and one output object (PrinterObj): a
// log file, standard output or standard error. One printer of the process is
// the default printer (Printer::getDefPrinter), the one dprintfx() and its
// relatives of lib/util/dprintf.h write through; with no default printer
// they write to standard error.
//
// Printers and output objects are reference counted: a new one has count 0,
// its user takes a reference with get_ref() and gives it back with
// rel_ref(), which deletes the object when the count reaches 0 and aborts
// the process when it goes below 0.
#ifndef MORV_LIB_UTIL_PRINTER_H
#define MORV_LIB_UTIL_PRINTER_H

#include <nl_types.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "lib/thread/mutex.h"
#include "lib/util/dprintf.h"
#include "lib/util/mvstring.h"

template <class T>
class UiList;

// An output object: where a printer's lines go. Thread-safety is the
// subclass's; PrinterToFile serialises whole lines.
class PrinterObj {
 public:
  PrinterObj();
  virtual ~PrinterObj();
  PrinterObj(const PrinterObj&) = delete;
  PrinterObj& operator=(const PrinterObj&) = delete;

  // Opens the output named 'name'; 0 on success, -1 on failure.
  virtual int open(char* name) = 0;
  // Writes the text of 'line' and deletes it (the object takes the string,
  // also when the write fails). Characters written, negative on error.
  virtual int dprintfx(String* line) = 0;
  // Copies the output to the file 'name'; 0 on success, -1 when not
  // supported.
  virtual int dcopy(char* name) = 0;
  virtual const char* getName() = 0;
  virtual FILE* get_fp() { return nullptr; }
  virtual void disablePrint() {}
  virtual void flushPrint() {}
  virtual void dequeueMsgList(UiList<string>&) {}
  virtual int printQueues(UiList<string>&) { return 0; }

  // Labelled reference count; the label serves tracing only.
  int get_ref(const char* label = nullptr);
  int rel_ref(const char* label = nullptr);
  int display_ref() const { return ref_count; }

 protected:
  mutable Mutex ref_lock;  // guards ref_count
  int ref_count;
};

// Output to a stdio stream: a log file that it opens itself, or a stream
// that is already open (standard output or error). A log file may have a
// size limit: a line that would take the file past it first moves the file
// to its saved copy (the name with ".old" appended, replacing an older
// copy) and starts a new, empty file.
class PrinterToFile : public PrinterObj {
 public:
  // Over an open stream that the object does not close; 'name' names it.
  PrinterToFile(FILE* fp, const char* name, int unused = 0);
  // Over the file 'path', opened with 'mode' ("a" to append, "w" to
  // truncate; created with mode 0644 when missing; never inherited by
  // child programs). 'max_size' is the size limit in bytes, 0 for none.
  // With 'no_follow', a symbolic link at 'path' is refused (for files in
  // shared directories such as /tmp). When the file cannot be opened,
  // get_fp() is null and every write fails.
  PrinterToFile(const char* path, const char* mode, int64_t max_size = 0, bool no_follow = false);
  ~PrinterToFile() override;

  int open(char* name) override;
  int dprintfx(String* line) override;
  int dcopy(char*) override { return -1; }
  const char* getName() override { return name_.c_str(); }
  FILE* get_fp() override { return fp_; }
  void flushPrint() override {}

  // Whether each line is flushed to the stream as it is written (the
  // default); a command writing a long listing to its standard output may
  // leave it to the stream's buffer.
  void setLineFlush(bool on) { line_flush_ = on; }

  // Name of the saved copy kept when the size limit is reached.
  const char* savedName() const { return saved_name_.c_str(); }
  int64_t maxSize() const { return max_size_; }

 protected:
  // Caller holds the lock. Moves the full log aside and reopens it; on
  // failure the old file stays in use.
  void rollOver();

  String name_;
  String saved_name_;
  FILE* fp_;
  Mutex* lock_;  // owned; serialises whole lines
  bool owns_fp_;
  bool no_follow_;
  String mode_;
  int64_t max_size_;
  int64_t cur_size_;  // guarded by lock_
  bool line_flush_ = true;
};

// The process's standard output, named "stdout".
class PrinterToStdout : public PrinterToFile {
 public:
  PrinterToStdout() : PrinterToFile(stdout, "stdout", 0) {}
  int open(char*) override { return 0; }
};

// The process's standard error, named "stderr". What standard output holds
// is written out first, so that the two keep their order where they meet.
class PrinterToStderr : public PrinterToFile {
 public:
  PrinterToStderr() : PrinterToFile(stderr, "stderr", 0) {}
  int open(char*) override { return 0; }
  int dprintfx(String* line) override {
    fflush(stdout);
    return PrinterToFile::dprintfx(line);
  }
};

// A printer: debug flags, catalogue and output. Thread-safe.
class Printer {
 public:
  // Writes through 'out' (a reference is taken on it; null writes to
  // standard error) with the debug flags 'flags'.
  explicit Printer(PrinterObj* out = nullptr, DebugFlags_t flags = D_ALWAYS);
  // Writes to the log file 'path' (appending unless 'truncate'), with the
  // size limit 'max_size' (0 for none).
  Printer(const char* path, int64_t max_size, bool truncate, DebugFlags_t flags);
  virtual ~Printer();
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // The default printer of the process, null when none. getDefPrinter()
  // hands out the pointer only; a caller that keeps it across a change of
  // the default takes its own reference. setDefPrinter takes a reference on
  // the new printer and gives back the one it held on the old.
  static Printer* defPrinter;
  static Printer* getDefPrinter();
  static void setDefPrinter(Printer* p);
  // The default printer with a reference taken for the caller, or null.
  static Printer* acquireDefPrinter();

  DebugFlags_t getPrintFlags() const;
  void setPrintFlags(DebugFlags_t flags);
  int flagIsSet(DebugFlags_t bits) const { return (getPrintFlags() & bits) != 0; }

  // Turns output off (on == 0) or back on (the flags before it was turned
  // off, or 'on' itself when it was never turned off). Off: no line is
  // written, D_ALWAYS included.
  void enablePrint(DebugFlags_t on);
  void disablePrint();

  // The message catalogue descriptor, (nl_catd)-1 when none is open.
  nl_catd catalog() const;
  // Opens the catalogue 'name' (looked up through NLSPATH by catopen with
  // 'oflag'), closing the one open before; 'program' becomes the printer's
  // program name unless null. A missing catalogue leaves the descriptor at
  // (nl_catd)-1, so the default texts are used.
  void catalog(const char* name, const char* program, int oflag);
  // Text of message 'number' of set 'set', or 'dflt' when the catalogue or
  // the message is missing, or when the catalogue text does not take the
  // same arguments as 'dflt'.
  // The text stays valid while this catalogue is open.
  const char* msgText(int set, int number, const char* dflt) const;
  // Formats message 'number' of set 'set' (the rules of msgText) into 'out'.
  void formatCatalogued(String& out, int set, int number, const char* format, va_list ap);
  // The program name; the text changes with the next catalog() call.
  const char* programName() const;
  void copyProgramName(char* buf, size_t size) const;

  // Text put in front of every line (for example " Morv_configurator ").
  void setPrefix(const char* prefix);
  // When on, every line begins with the date and time ("12/21 22:11:38 ").
  void setTimeStamps(bool on);

  // Writes the line when one of 'flags' is enabled (D_CATALOG is not a
  // category; D_ALWAYS is always enabled while output is on). Returns the
  // result of the output, 0 when nothing was written.
  int vprint(DebugFlags_t flags, const char* format, va_list ap);
  int vprint(DebugFlags_t flags, int set, int number, const char* format, va_list ap);
  // Writes 'text' as it is, whatever the flags (except while off).
  int write(const char* text);
  // Whether each write gets a time stamp or a prefix before its text (then
  // a run of lines written at once differs from the lines written one by
  // one).
  bool decoratesWrites() const;

  // The output object (no reference is taken for the caller).
  PrinterObj* output() const;
  // Writes through 'out' from now on (a reference is taken on it; null
  // writes to standard error); the reference on the old output is given
  // back once no line is being written through it.
  void setOutput(PrinterObj* out);

  // Makes a printer over the log file 'path' (appending unless 'truncate',
  // size limit 'max_size', 0 for none) with the debug flags 'flags' the
  // default printer, and returns it; the default holds its reference. For
  // tests and for programs that log to a file of their own.
  static Printer* setDefLog(const char* path, DebugFlags_t flags, int64_t max_size = 0,
                            bool truncate = false);

  // The in-memory log buffer: with 'max_bytes' above 0, lines of the
  // categories 'flags' that the debug flags do not write are kept, the
  // most recent 'max_bytes' of them, until dumpLogsToFile() writes them to
  // the output. 0 turns the buffer off and empties it.
  void setLogBuffer(int max_bytes, DebugFlags_t flags);
  // 0 when the buffered lines were written (the buffer is then empty), -3
  // when the buffer is off, -4 when it is empty, -1 when the write failed.
  int dumpLogsToFile();

  // Whether a line of the categories 'flags' is written (1), only kept in
  // the log buffer (2) or dropped (0).
  int disposition(DebugFlags_t flags) const;
  // The categories whose lines disposition() does not drop.
  DebugFlags_t enabledCategories() const;

  int get_ref(const char* label = nullptr);
  int rel_ref(const char* label = nullptr);
  int display_ref() const;

 protected:
  int emit(const char* text);
  void buffer(const char* text);
  // Copies the default printer's enabledCategories() (D_ALWAYS while there
  // is none) to the copy that the logging calls read without a lock. Called
  // after every change of the default printer or of its categories, with
  // neither lock held.
  static void publishDefault();

  mutable Mutex lock_;  // guards every field below
  DebugFlags_t flags_;
  DebugFlags_t saved_flags_;  // flags before output was turned off
  bool off_;
  nl_catd catd_;
  String program_;
  String prefix_;
  bool stamps_;
  int ref_count;
  PrinterObj* out_;  // one reference held
  int buffer_max_;
  DebugFlags_t buffer_flags_;
  UiList<string>* buffer_;  // owned, with its strings
  int buffer_bytes_;
};

// The framework's printer: a Printer whose name text is put in front of its
// lines; built with no arguments it writes to standard error until the
// framework points it at the program's log file.
class MvPrinter : public Printer {
 public:
  MvPrinter() : Printer(nullptr, D_ALWAYS) {}
  explicit MvPrinter(PrinterObj* out, DebugFlags_t flags = D_ALWAYS) : Printer(out, flags) {}
  MvPrinter(const char* path, int64_t max_size, bool truncate, DebugFlags_t flags)
      : Printer(path, max_size, truncate, flags) {}
};

// Formats like vsnprintf, positional placeholders ("%1$s") included, into
// 'out', whatever the length. A format the C library refuses is copied as it
// is. Used by the logging calls and RAS records.
void formatString(String& out, const char* format, va_list ap);

#endif  // MORV_LIB_UTIL_PRINTER_H
