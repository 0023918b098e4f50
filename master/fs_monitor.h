// The file-system monitor: free bytes and free inodes of the file systems
// that hold the node's working directories (log, save-log, spool, execute
// and history directories), each checked against three pairs of bounds
// (terminate, suspend, notify) at an interval. Falling below a lower bound
// acts once (mail; stopping logs and accounting and draining the schedd or
// startd; or stopping the master), rising above the matching upper bound
// undoes it. A suspension outlives a reconfiguration: the new set resumes
// what the old one suspended, or the hand-over resumes it at once when the
// file system is no longer watched.
// Thread-safety: a set of monitors is checked by one thread at a time (the
// configuring thread for the first pass, then the timer's thread).
#ifndef MORV_MASTER_FS_MONITOR_H
#define MORV_MASTER_FS_MONITOR_H

#include <sys/statfs.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/fwork/interval_timer.h"

// Reads a file system's figures; statfs unless a test replaces it.
typedef int (*FsStatfsFn)(const char* path, struct statfs* out);
extern FsStatfsFn fs_statfs;

// What the actions of the thresholds do; the master's operations.
class FsActions {
 public:
  virtual ~FsActions() {}
  virtual int enableLogs(int on) = 0;  // the log's state before
  virtual void enableSavelogs(int on) = 0;
  virtual void sendDrainCommand(int who) = 0;
  virtual void sendResumeCommand(int who) = 0;
  virtual void enableAccounting(int on) = 0;
  virtual void enableReservationAccounting(int on) = 0;
  virtual void tellAdministrator(const std::string& subject, const std::string& text) = 0;
  virtual void shutdown() = 0;
};

enum Direction_t { GOING_UP = 0, GOING_DOWN = 1 };

class Threshhold {
 public:
  Threshhold(const std::string& name, const std::string& unit, int64_t lower, int64_t upper, FsActions* actions);
  virtual ~Threshhold() {}
  virtual void setFlag(int /*bit*/, int /*on*/) {}
  virtual void lowAction(const std::string&) {}
  virtual void highAction(const std::string&) {}
  // The hysteresis step for the reading 'value'; 'msg' describes the
  // monitor.
  void check(int64_t value, const std::string& msg);
  Direction_t direction() const { return _direction; }

 protected:
  // "N has <what> V" lines use these.
  std::string number(int64_t v) const;
  std::string _name, _unit;
  int64_t _current_value = 0;
  int64_t _lower_threshhold, _upper_threshhold;
  FsActions* _actions;
  int64_t _prev_value;
  Direction_t _direction = GOING_DOWN;
  // A suspension handed over from the set this one replaced, waiting for
  // its resume (SuspendThreshhold only).
  int _inherited = 0;
};

// The flags of a suspend threshold: what it stops and resumes.
enum { FS_LOGS = 1, FS_SAVELOGS = 2, FS_SCHEDD = 4, FS_STARTD = 8, FS_HISTORY = 16, FS_RESERVATION_HISTORY = 32 };

class SuspendThreshhold : public Threshhold {
 public:
  using Threshhold::Threshhold;
  void setFlag(int bit, int on) override { _flags = (on & 1) ? (_flags | bit) : (_flags & ~bit); }
  void lowAction(const std::string& msg) override;
  void highAction(const std::string& msg) override;
  int flags() const { return _flags; }
  // What is suspended now and waits for a resume.
  int outstanding() const { return (_direction == GOING_UP ? _flags : 0) | _inherited; }
  // Takes over a suspension of the replaced set.
  void inherit(int flags) { _inherited |= flags; }

 private:
  int _flags = 0;
};

class NotifyThreshhold : public Threshhold {
 public:
  using Threshhold::Threshhold;
  void lowAction(const std::string& msg) override;
  void highAction(const std::string& msg) override;
};

class TerminateThreshhold : public Threshhold {
 public:
  using Threshhold::Threshhold;
  void lowAction(const std::string& msg) override;
};

// Resumes the suspensions 'flags' (drain/resume at once, then the log line
// and mail, then logs, save logs and accounting), as a suspend threshold's
// high action does. 'head' starts the text.
void fsResume(FsActions* a, int flags, const std::string& subject, const std::string& head);

class FileSystemMonitor {
 public:
  enum Kind { SIZE, INODE };
  FileSystemMonitor(Kind kind, const std::string& dir, const struct statfs& info);
  ~FileSystemMonitor();
  FileSystemMonitor(const FileSystemMonitor&) = delete;
  FileSystemMonitor& operator=(const FileSystemMonitor&) = delete;

  // The monitor of this kind in 'list' for the file system of 'dir' (with
  // 'dir' added), or a new one appended to 'list'; null when the file
  // system cannot be read (or, for inodes, does not limit them).
  static FileSystemMonitor* create(Kind kind, const std::string& dir,
                                   std::vector<std::unique_ptr<FileSystemMonitor>>& list);

  void addDir(const std::string& dir);
  bool refresh();
  void addThreshhold(Threshhold* t) { _threshholds.emplace_back(t); }
  void setFlag(int bit, int on) {
    for (auto& t : _threshholds) t->setFlag(bit, on);
  }
  void check();

  Kind kind() const { return _kind; }
  const fsid_t& fsid() const { return _fs_info.f_fsid; }
  const std::vector<std::string>& directories() const { return _directories; }
  SuspendThreshhold* suspendThreshhold();
  const std::vector<std::unique_ptr<Threshhold>>& threshholds() const { return _threshholds; }

 private:
  Kind _kind;
  std::vector<std::string> _directories;
  std::vector<std::unique_ptr<Threshhold>> _threshholds;  // terminate, suspend, notify
  std::string _msg;
  struct statfs _fs_info;
};

bool operator==(const fsid_t& a, const fsid_t& b);

// What the monitor watches, from the configuration.
struct FsSettings {
  int interval = 0;  // minutes
  int64_t fs_notify[2] = {-1, -1}, fs_suspend[2] = {-1, -1}, fs_terminate[2] = {-1, -1};
  int64_t inode_notify[2] = {-1, -1}, inode_suspend[2] = {-1, -1}, inode_terminate[2] = {-1, -1};
  std::string log, savelogs, spool, execute, history, reservation_history;  // "" not watched
};

// Builds the monitors: every size monitor in creation order, then every
// inode monitor.
std::vector<std::unique_ptr<FileSystemMonitor>> buildFsMonitors(const FsSettings& s, FsActions* actions);

// Hands the suspensions of 'old' over to 'now': to the suspend threshold
// of the same kind of monitor on the same file system, else they are
// resumed at once.
void handOverSuspensions(const std::vector<std::unique_ptr<FileSystemMonitor>>& old,
                         const std::vector<std::unique_ptr<FileSystemMonitor>>& now, FsActions* actions);

// The directory of a history file: up to and including the last "/", or
// ".".
std::string historyDirectory(const std::string& file);

class FileSystemIntervalTimer : public IntervalTimer {
 public:
  // Runs one pass at once on the calling thread when 'pass_now', then
  // every 'minutes'.
  FileSystemIntervalTimer(std::vector<std::unique_ptr<FileSystemMonitor>> monitors, int minutes,
                          bool pass_now = true);
  ~FileSystemIntervalTimer() override;
  void work();
  void IntervalAction() override { work(); }
  // Stops the timer and waits for a running pass; the monitors stay.
  void stop();
  const std::vector<std::unique_ptr<FileSystemMonitor>>& monitors() const { return _monitors; }

 private:
  int _interval;
  std::mutex _pass_lock;  // one pass at a time
  std::vector<std::unique_ptr<FileSystemMonitor>> _monitors;
};

#endif  // MORV_MASTER_FS_MONITOR_H
