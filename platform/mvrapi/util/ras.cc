// Bodies of RAS records and the RAS module with its writer thread.
#include "lib/util/ras.h"

#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/thread/thread.h"
#include "lib/util/dprintf.h"

namespace {

// Guards RASModule::defaultRASModule and the retired modules.
pthread_mutex_t g_def_ras_lock = PTHREAD_MUTEX_INITIALIZER;

// Default modules that a newer one replaced. Another thread may still be
// raising an event through the pointer it read from getDefRASModule(), so
// a replaced module is finalised (its calls then answer -1) but kept.
UiList<RASModule>* g_retired = nullptr;

// A time of zero means "not set" and is shown as the current time; the record itself keeps its
// zero, since only the copy is filled in. Microseconds are padded to six digits, so 42 appears as
// ".000042".
void appendTime(String& out, const struct timeval& tv) {
  struct timeval t = tv;
  if (t.tv_sec == 0 && t.tv_usec == 0) gettimeofday(&t, nullptr);
  time_t secs = t.tv_sec;
  struct tm tmv;
  localtime_r(&secs, &tmv);
  char buf[48];
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tmv);
  snprintf(buf + n, sizeof buf - n, ".%06ld", static_cast<long>(t.tv_usec));
  out += buf;
}

const char* typeName(RASMessageType_t t) {
  switch (t) {
    case RAS_ERROR:
      return "ERROR";
    case RAS_WARN:
      return "WARN";
    case RAS_INFO:
      return "INFO";
    case RAS_TRACE:
      return "TRACE";
  }
  return "UNKNOWN";
}

}  // namespace

// ------------------------------------------------------------------- RASMsg

String RASMsg::_field_sep_char("|");

RASMsg::RASMsg(RASMessageType_t type, const char* subject, const char* node, const char* reporter,
               const char* message) {
  // Must come before the replace() calls, which free the old pointer of each field. time_logged
  // stays zero, so toString() shows the current time there until setLoggedTime() is called.
  memset(&_msg, 0, sizeof _msg);
  _msg.msgtype = type;
  gettimeofday(&_msg.time_occurred, nullptr);
  replace(_msg.subject, subject);
  replace(_msg.node, node);
  replace(_msg.reporter, reporter);
  replace(_msg.message, message);
}

RASMsg::~RASMsg() { clear(); }

// Stores a private copy, or null for null. The old text is freed first, so 's' must not point into
// the field being replaced.
void RASMsg::replace(char*& field, const char* s) {
  free(field);
  field = s != nullptr ? strdup(s) : nullptr;
}

void RASMsg::append(char*& field, const char* s) {
  if (s == nullptr || *s == '\0') return;
  if (field == nullptr) {
    field = strdup(s);
    return;
  }
  size_t a = strlen(field), b = strlen(s);
  char* joined = static_cast<char*>(malloc(a + b + 1));
  // When memory runs out the field keeps its old text, because that is freed only after the joined
  // copy is complete.
  if (joined == nullptr) return;
  memcpy(joined, field, a);
  memcpy(joined + a, s, b + 1);
  free(field);
  field = joined;
}

void RASMsg::clear() {
  // Each text the record owns has to be listed here, as the destructor relies on this to free
  // them. The message type is left as it was.
  char** texts[] = {&_msg.subject, &_msg.reporter,     &_msg.node,      &_msg.message,
                    &_msg.detail,  &_msg.raw_data,     &_msg.jobStepID, &_msg.tag1,
                    &_msg.tag2,    &_msg.functionName, &_msg.eventID};
  for (char** t : texts) {
    free(*t);
    *t = nullptr;
  }
  _msg.tid = 0;
  _msg.lineNumber = 0;
  memset(&_msg.time_occurred, 0, sizeof _msg.time_occurred);
  memset(&_msg.time_logged, 0, sizeof _msg.time_logged);
}

void RASMsg::setLoggedTime(const struct timeval* tv) {
  if (tv != nullptr) {
    _msg.time_logged = *tv;
  } else {
    gettimeofday(&_msg.time_logged, nullptr);
  }
}

// Writes 16 fields in a fixed order, ending with a newline. A null text still yields its
// separator, so later fields keep their positions. The returned reference is to a member that the
// next call overwrites.
String& RASMsg::toString() {
  const char* sep = _field_sep_char.c_str();
  String line;
  bool first = true;
  // A field must not break the line or add a field of its own.
  auto field = [&](const char* text) {
    if (!first) line += sep;
    first = false;
    if (text == nullptr) return;
    for (const char* p = text; *p != '\0'; ++p) {
      char c = *p;
      // With the separator "|", a text "a|b" is written as "a b".
      if (c == '\n' || c == '\r' || (sep[0] != '\0' && strchr(sep, c) != nullptr)) c = ' ';
      line += c;
    }
  };
  String occurred, logged;
  appendTime(occurred, _msg.time_occurred);
  appendTime(logged, _msg.time_logged);
  field(_msg.eventID);
  field(typeName(_msg.msgtype));
  field(occurred.c_str());
  field(logged.c_str());
  field(_msg.node);
  field(_msg.subject);
  field(_msg.reporter);
  field(_msg.jobStepID);
  field(string(static_cast<int>(_msg.tid)).c_str());
  field(_msg.functionName);
  field(string(_msg.lineNumber).c_str());
  field(_msg.message);
  field(_msg.detail);
  field(_msg.raw_data);
  field(_msg.tag1);
  field(_msg.tag2);
  line += '\n';
  str_fmt_ras_msg = line;
  return str_fmt_ras_msg;
}

// ---------------------------------------------------------------- RASModule

RASModule* RASModule::defaultRASModule = nullptr;

// The queue limit counts thousands of records and is at least 1, that is 1000; a log count of zero
// or less means no roll-over. If the file or the thread cannot be started, the object still
// exists, but queueMsg() refuses records and getEnable() answers false.
RASModule::RASModule(const char* log_path, int max_queue_size, int max_log_cnt, const char* loading_prog,
                     const char* interpreter_prog, const char* mode)
    : _log_path(log_path),
      _fp(nullptr),
      _mode(mode != nullptr && *mode != '\0' ? mode : "a"),
      _loading_prog(loading_prog),
      _interpreter_prog(interpreter_prog),
      _ras_timer(nullptr),
      _max_queue_size(max_queue_size > 0 ? max_queue_size : 1),
      _max_log_cnt(max_log_cnt > 0 ? max_log_cnt : 0),
      _curr_queue_cnt(0),
      _curr_log_cnt(0),
      _is_env_ready(false),
      _is_enable_init(false),
      _enable_flag_init(0),
      _is_enable(true),
      _enable_flag(1),
      writingThreadId(-1),
      loadingThreadId(-1),
      _ras_msg_queue_cnd(_ras_msg_queue_mtx),
      _ras_exit_cnd(_ras_exit_mtx),
      _ras_ref_count(0),
      stopping_(false),
      writer_busy_(false),
      queued_total_(0),
      written_total_(0),
      dropped_(0),
      writer_running_(false) {
  gettimeofday(&_start_time, nullptr);
  memset(&_end_time, 0, sizeof _end_time);
  // Only the module's own modes; anything else appends.
  if (_mode != "w" && _mode != "a") _mode = "a";
  if (log_path != nullptr && *log_path != '\0') _fp = fopen(_log_path.c_str(), _mode.c_str());
  if (_fp == nullptr) {
    dprintfx(D_ALWAYS, "%s: Cannot open RAS log %s.\n", __PRETTY_FUNCTION__, _log_path.c_str());
    return;
  }
  // Set before the start so that the flag is true whenever the thread runs; a failed start takes
  // it back.
  writer_running_ = true;
  writingThreadId = Thread::start(&RASModule::writerMain, this, 0, "RAS writer");
  if (writingThreadId < 0) {
    writer_running_ = false;
    fclose(_fp);
    _fp = nullptr;
    return;
  }
  _is_env_ready = true;
}

RASModule::~RASModule() {
  finalize();
  pthread_mutex_lock(&g_def_ras_lock);
  if (defaultRASModule == this) defaultRASModule = nullptr;
  pthread_mutex_unlock(&g_def_ras_lock);
}

bool RASModule::isEnvEnabled() {
  MV_READ_LOCK(_ras_flag_sem, "Check ENV");
  bool ready = _is_env_ready;
  MV_RELEASE_LOCK(_ras_flag_sem, "Check ENV");
  return ready;
}

bool RASModule::getEnable() {
  MV_READ_LOCK(_ras_flag_sem, "Get Enable");
  // Both conditions are needed, so setEnable(true) on a finalised module, or on one whose log did
  // not open, has no effect here.
  bool on = _is_env_ready && _is_enable;
  MV_RELEASE_LOCK(_ras_flag_sem, "Get Enable");
  return on;
}

void RASModule::setEnable(bool on) {
  MV_WRITE_LOCK(_ras_flag_sem, "Set Enable");
  _is_enable = on;
  _enable_flag = on ? 1 : 0;
  MV_RELEASE_LOCK(_ras_flag_sem, "Set Enable");
}

// Takes ownership of 'line' in every case: a refused record is deleted here, an accepted one by
// the writer. Refusals while stopping return -1 but are not counted as dropped; only a full queue
// counts. A limit of 2 allows 2000 waiting records, not counting a batch the writer has already
// taken.
int RASModule::queueMsg(string* line) {
  if (line == nullptr) return -1;
  _ras_msg_queue_mtx.lock();
  if (stopping_ || !writer_running_ || _curr_queue_cnt >= _max_queue_size * 1000) {
    bool full = !stopping_ && writer_running_;
    if (full) ++dropped_;
    _ras_msg_queue_mtx.unlock();
    if (full)
      dprintfx(D_ALWAYS, "%s: RAS queue of %s is full; record dropped.\n", __PRETTY_FUNCTION__,
               _log_path.c_str());
    delete line;
    return -1;
  }
  _msg_queue.insert_last(line);
  ++_curr_queue_cnt;
  ++queued_total_;
  // The writer and the flush() callers wait on this same condition, so waking a single thread
  // could pick the wrong one.
  _ras_msg_queue_cnd.broadcast();
  _ras_msg_queue_mtx.unlock();
  return 0;
}

void RASModule::flush() {
  _ras_msg_queue_mtx.lock();
  // Waits only for records queued up to now; with 7 queued and 5 written it ends once 7 are
  // reached, however many are added later. It also ends when the writer stops.
  uint64_t target = queued_total_;
  while (writer_running_ && written_total_ < target) _ras_msg_queue_cnd.wait();
  _ras_msg_queue_mtx.unlock();
  _ras_file_mtx.lock();
  if (_fp != nullptr) fflush(_fp);
  _ras_file_mtx.unlock();
}

// The order matters: new records are refused first, then the writer empties the queue and ends,
// and only then is the file closed. A second call finds the writer gone and the file closed, and
// does no harm.
void RASModule::finalize() {
  _ras_msg_queue_mtx.lock();
  stopping_ = true;
  _ras_msg_queue_cnd.broadcast();
  _ras_msg_queue_mtx.unlock();

  _ras_exit_mtx.lock();
  while (writer_running_) _ras_exit_cnd.wait();
  _ras_exit_mtx.unlock();

  _ras_file_mtx.lock();
  if (_fp != nullptr) {
    fclose(_fp);
    _fp = nullptr;
    gettimeofday(&_end_time, nullptr);
  }
  _ras_file_mtx.unlock();

  MV_WRITE_LOCK(_ras_flag_sem, "Set Enable");
  _is_env_ready = false;
  MV_RELEASE_LOCK(_ras_flag_sem, "Set Enable");
}

// Counts the records in the current log since this module opened it or last rolled it over, not
// all it has ever written.
int RASModule::logCount() {
  _ras_file_mtx.lock();
  int n = _curr_log_cnt;
  _ras_file_mtx.unlock();
  return n;
}

int RASModule::droppedCount() {
  _ras_msg_queue_mtx.lock();
  int n = dropped_;
  _ras_msg_queue_mtx.unlock();
  return n;
}

void RASModule::writerMain(void* self) { static_cast<RASModule*>(self)->writerLoop(); }

void RASModule::writerLoop() {
  for (;;) {
    UiList<string> batch;
    _ras_msg_queue_mtx.lock();
    while (_msg_queue.size() == 0 && !stopping_) _ras_msg_queue_cnd.wait();
    // Read under the same lock as the transfer. queueMsg() refuses records once stopping_ is set,
    // so a batch taken then is the final one.
    bool last = stopping_;
    batch.transfer(_msg_queue);
    _curr_queue_cnt = 0;
    writer_busy_ = batch.size() > 0;
    _ras_msg_queue_mtx.unlock();

    int taken = 0;
    // Only the file mutex is held during the writes, so other threads can go on queueing records.
    _ras_file_mtx.lock();
    while (string* line = batch.delete_first()) {
      writeLine(*line);
      delete line;
      ++taken;
    }
    if (_fp != nullptr) fflush(_fp);
    _ras_file_mtx.unlock();

    _ras_msg_queue_mtx.lock();
    // Counts each record taken, even one that could not be written; otherwise flush() would wait
    // for it forever.
    written_total_ += static_cast<uint64_t>(taken);
    writer_busy_ = false;
    bool done = last && _msg_queue.size() == 0;
    _ras_msg_queue_cnd.broadcast();
    _ras_msg_queue_mtx.unlock();
    if (done) break;
  }
  // The module may be deleted as soon as writer_running_ is false: touch
  // nothing of it after the exit mutex is released.
  _ras_exit_mtx.lock();
  // Both mutexes are held for the change because finalize() reads the flag under the exit mutex,
  // and queueMsg() and flush() read it under the queue mutex.
  _ras_msg_queue_mtx.lock();
  writer_running_ = false;
  _ras_msg_queue_cnd.broadcast();  // flush() waiters
  _ras_msg_queue_mtx.unlock();
  _ras_exit_cnd.broadcast();
  _ras_exit_mtx.unlock();
}

void RASModule::writeLine(const string& line) {
  if (_fp == nullptr) return;
  // Called with the file mutex held. With a limit of 3, the fourth record finds a count of 3,
  // rolls the log over and becomes the first of the new file.
  if (_max_log_cnt > 0 && _curr_log_cnt >= _max_log_cnt) rollOver();
  if (fputs(line.c_str(), _fp) >= 0) ++_curr_log_cnt;
}

void RASModule::rollOver() {
  fflush(_fp);
  String saved = _log_path + ".old";
  // A failed rename leaves the count at the limit, so the next record tries the roll-over again.
  if (rename(_log_path.c_str(), saved.c_str()) != 0) return;
  FILE* fresh = fopen(_log_path.c_str(), "w");
  if (fresh == nullptr) {
    rename(saved.c_str(), _log_path.c_str());  // keep writing the full log
    return;
  }
  fclose(_fp);
  _fp = fresh;
  _curr_log_cnt = 0;
}

RASModule* RASModule::getDefRASModule() {
  pthread_mutex_lock(&g_def_ras_lock);
  RASModule* m = defaultRASModule;
  pthread_mutex_unlock(&g_def_ras_lock);
  return m;
}

void RASModule::setDefRASModule(RASModule* m) {
  pthread_mutex_lock(&g_def_ras_lock);
  RASModule* old = defaultRASModule;
  defaultRASModule = m;
  // Setting the same module again must not retire it, as that would finalise the module still in
  // use. Null is allowed and leaves no default.
  if (old != nullptr && old != m) {
    if (g_retired == nullptr) g_retired = new UiList<RASModule>;
    g_retired->insert_last(old);
  }
  pthread_mutex_unlock(&g_def_ras_lock);
  // Done after the lock is released, because finalize() waits for the writer to drain its queue
  // and would block everyone asking for the default module.
  if (old != nullptr && old != m) old->finalize();
}
