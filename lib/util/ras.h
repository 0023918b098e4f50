// RAS records: operator-visible events (a daemon found down, a manager
// down) written one line each into a daemon's RAS log ("RM.RAS",
// "MASTER.RAS", "RegionMgr.RAS").
//
// A RASMsg is one record. A RASModule owns the log file, a queue of
// formatted lines and a writer thread that appends them to the file, so a
// caller never waits for the disk. Line layout (RASMsg::toString): the
// fields below joined by RASMsg::_field_sep_char ("|"), ended by a newline;
// a separator, newline or carriage return inside a field becomes a blank:
//   eventID|type|time occurred|time logged|node|subject|reporter|jobStepID|
//   tid|functionName|lineNumber|message|detail|raw_data|tag1|tag2
// Times are local "YYYY/MM/DD HH:MM:SS.uuuuuu"; an unset logged time is
// the time the line is formatted. type is ERROR, WARN, INFO or TRACE.
// When the log holds its record limit it is moved to its saved copy (the
// name with ".old" appended) and a new one is started.
#ifndef MORV_LIB_UTIL_RAS_H
#define MORV_LIB_UTIL_RAS_H

#include <sys/time.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/thread/mutex.h"
#include "lib/thread/sync_event.h"
#include "lib/util/mvstring.h"
#include "lib/util/printer.h"
#include "lib/util/ui_list.h"

class Timer;

enum RASMessageType_t { RAS_ERROR = 0, RAS_WARN = 1, RAS_INFO = 2, RAS_TRACE = 3 };

// One record. Texts are heap copies owned by the record (malloc/free);
// a null text is an empty one.
struct RASMessage_t {
  char* subject;
  char* reporter;
  struct timeval time_occurred;
  struct timeval time_logged;
  char* node;
  RASMessageType_t msgtype;
  char* message;
  char* detail;
  char* raw_data;
  char* jobStepID;
  char* tag1;
  char* tag2;
  int32_t tid;
  char* functionName;
  int lineNumber;
  char* eventID;
};

// A RAS record and its formatted line. Not thread-safe: one thread builds
// a record and hands its line to a module.
class RASMsg {
 public:
  // The occurred time is the time of construction.
  RASMsg(RASMessageType_t type, const char* subject, const char* node, const char* reporter,
         const char* message);
  virtual ~RASMsg();
  RASMsg(const RASMsg&) = delete;
  RASMsg& operator=(const RASMsg&) = delete;

  // The record as one line (layout above); the string lives in the record
  // until the next toString() or until the record is deleted.
  String& toString();

  // Null 'tv' stands for now.
  void setLoggedTime(const struct timeval* tv = nullptr);
  void setEventId(const char* id) { replace(_msg.eventID, id); }
  void setNode(const char* node) { replace(_msg.node, node); }
  void setMsgType(RASMessageType_t t) { _msg.msgtype = t; }
  void setTid(int32_t tid) { _msg.tid = tid; }
  void setFuncInfo(const char* function, int line) {
    replace(_msg.functionName, function);
    _msg.lineNumber = line;
  }
  void setJobStepID(const char* id) { replace(_msg.jobStepID, id); }
  void setTag1(const char* t) { replace(_msg.tag1, t); }
  void setTag2(const char* t) { replace(_msg.tag2, t); }
  void setMsg(const char* m) { replace(_msg.message, m); }
  void appendMsg(const char* m) { append(_msg.message, m); }
  void clearMsg() { replace(_msg.message, nullptr); }
  void setDetail(const char* d) { replace(_msg.detail, d); }
  void appendDetail(const char* d) { append(_msg.detail, d); }
  void clearDetail() { replace(_msg.detail, nullptr); }
  void setSubject(const char* s) { replace(_msg.subject, s); }
  void appendSubject(const char* s) { append(_msg.subject, s); }
  void clearSubject() { replace(_msg.subject, nullptr); }
  const char* getSubject() const { return _msg.subject != nullptr ? _msg.subject : ""; }
  void setRawData(const char* r) { replace(_msg.raw_data, r); }
  void appendRawData(const char* r) { append(_msg.raw_data, r); }
  void clearRawData() { replace(_msg.raw_data, nullptr); }

  // Frees the old reporter text and stores the printf-style formatting of
  // the arguments (usually "%s:%s", host and daemon).
  void setReporter(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    free(_msg.reporter);
    _msg.reporter = nullptr;
    String text;
    va_list ap;
    va_start(ap, format);
    formatString(text, format, ap);
    va_end(ap);
    _msg.reporter = strdup(text.c_str());
  }

  // Formats like vsnprintf (positional placeholders included) into 'out'.
  static void formatString(String& out, const char* format, va_list ap) { ::formatString(out, format, ap); }

  // Empties every text and clears the numbers, keeping the type.
  void clear();

  const RASMessage_t& msg() const { return _msg; }

  static String _field_sep_char;

 protected:
  // Replaces a heap text with a copy of 's' (null frees it).
  static void replace(char*& field, const char* s);
  static void append(char*& field, const char* s);

  RASMessage_t _msg;
  String str_fmt_ras_msg;
};

// The RAS log of a daemon. The writer thread starts with the module and
// ends in finalize() (or the destructor), after writing every queued line.
// Thread-safe.
class RASModule {
 public:
  // 'log_path' is opened with 'mode' ("w" truncates, "a" appends).
  // 'max_queue_size' times 1000 lines may wait for the writer at most (a
  // line beyond is dropped and counted, so a stuck disk cannot exhaust
  // memory); 'max_log_cnt' records fill one log before it moves to its
  // saved copy (0 for no limit). The merge program and its interpreter are
  // kept for the record; this module runs no program. The environment
  // supports RAS (isEnvEnabled) when the log could be opened and the writer
  // started. Output starts switched on.
  RASModule(const char* log_path, int max_queue_size, int max_log_cnt, const char* loading_prog,
            const char* interpreter_prog, const char* mode);
  virtual ~RASModule();
  RASModule(const RASModule&) = delete;
  RASModule& operator=(const RASModule&) = delete;

  bool isEnvEnabled();
  bool getEnable();
  void setEnable(bool on);

  // Queues the record's line, switching output on for it when it is off
  // and restoring the switch afterwards. The line's length, or -1 when the
  // environment does not support RAS or the line could not be queued.
  int printOSKEMsg(RASMsg* m) {
    if (!isEnvEnabled()) return -1;
    bool was_enabled = getEnable();
    if (!was_enabled) setEnable(true);
    String& line = m->toString();
    int rc = -1;
    if (getEnable()) {
      String* copy = new String(line);
      int len = copy->length();
      rc = queueMsg(copy) == 0 ? len : -1;
    }
    if (!was_enabled) setEnable(false);
    return rc;
  }

  // Takes 'line' (deleted when it cannot be queued). 0 when queued, -1
  // when the module is finished or its queue is full.
  int queueMsg(string* line);

  // Waits until every line queued before the call is in the file and the
  // file is flushed. The flush timer of a daemon calls it.
  void flush();
  // Writes what is queued, stops the writer and closes the log. Later
  // queueMsg calls fail. Safe to call twice.
  void finalize();

  const char* logPath() const { return _log_path.c_str(); }
  // Records in the current log file.
  int logCount();
  // Lines dropped because the queue was full.
  int droppedCount();

  // The process default module (not owned by the caller of get), or null.
  // Installing a module replaces the previous default, which is finalised
  // (its records are written, later calls answer -1) and kept, since a
  // thread may still hold its pointer; the module installed is owned by
  // the process from then on.
  static RASModule* getDefRASModule();
  static void setDefRASModule(RASModule* m);
  void setDefRASModule() { setDefRASModule(this); }

  static RASModule* defaultRASModule;

 private:
  static void writerMain(void* self);
  void writerLoop();
  // Caller holds _ras_file_mtx.
  void writeLine(const string& line);
  void rollOver();

  String _log_path;
  FILE* _fp;  // guarded by _ras_file_mtx
  String _mode;
  String _loading_prog;
  String _interpreter_prog;
  // Members marked maybe_unused keep the documented layout; the module
  // itself does not use them.
  [[maybe_unused]] Timer* _ras_timer;  // flush timer of the daemon
  int _max_queue_size;
  int _max_log_cnt;
  int _curr_queue_cnt;  // guarded by _ras_msg_queue_mtx
  int _curr_log_cnt;    // guarded by _ras_file_mtx
  bool _is_env_ready;   // these four guarded by _ras_flag_sem
  [[maybe_unused]] bool _is_enable_init;
  [[maybe_unused]] int _enable_flag_init;
  bool _is_enable;
  int _enable_flag;
  struct timeval _start_time;
  struct timeval _end_time;
  UiList<string> _msg_queue;  // guarded by _ras_msg_queue_mtx
  int writingThreadId;
  [[maybe_unused]] int loadingThreadId;  // no merge thread is run
  // Lock order: _ras_msg_queue_mtx is never held while _ras_file_mtx is
  // taken; the writer takes them one after the other.
  Mutex _ras_file_mtx;
  Mutex _ras_msg_queue_mtx;
  Condition _ras_msg_queue_cnd;  // lines queued, stop asked, or lines written
  Mutex _ras_loading_mtx;
  Mutex _ras_exit_mtx;
  Condition _ras_exit_cnd;  // the writer has ended
  Semaphore _ras_flag_sem;
  Mutex _ras_ref_lock;
  [[maybe_unused]] int _ras_ref_count;  // the module is not reference counted

  // Guarded by _ras_msg_queue_mtx.
  bool stopping_;
  bool writer_busy_;        // the writer holds lines taken off the queue
  uint64_t queued_total_;   // lines ever queued
  uint64_t written_total_;  // lines ever taken and written (or failed)
  int dropped_;
  // Guarded by _ras_exit_mtx.
  bool writer_running_;
};

#endif  // MORV_LIB_UTIL_RAS_H
