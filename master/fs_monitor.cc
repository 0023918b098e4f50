/*
 * Reads free bytes and free inodes of file systems and acts when a reading crosses a bound.
 * buildFsMonitors groups the configured directories into one monitor per file system and kind,
 * each with a terminate, a suspend and a notify threshold. A timer pass checks each monitor: it
 * reads the file system once and hands the figure to its thresholds in that order, and these act
 * through FsActions. When a set is replaced, handOverSuspensions has to run after the new set is
 * built and before its first check, while the old set still exists and is no longer being checked.
 */
#include "master/fs_monitor.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "lib/util/dprintf.h"

FsStatfsFn fs_statfs = &::statfs;

namespace {

constexpr long kReiserMagic = 0x52654973;

std::string errorText(int e) { return std::string(strerror(e)); }

// The buffer holds the longest int64_t (20 characters with its sign), and snprintf cuts an
// overlong unit instead of overrunning. 2684354560 with "B" gives "2684354560 B"; an empty unit
// leaves no trailing space.
std::string withUnit(int64_t v, const std::string& unit) {
  char b[64];
  snprintf(b, sizeof b, "%" PRId64 "%s%s", v, unit.empty() ? "" : " ", unit.c_str());
  return b;
}

}  // namespace

// Directories count as being on one file system when both words of the id match; create and
// handOverSuspensions rely on this.
bool operator==(const fsid_t& a, const fsid_t& b) { return a.__val[0] == b.__val[0] && a.__val[1] == b.__val[1]; }

// The slash is kept so that a file in the root gives "/" and not an empty path: in "/history" it
// is at position 0, and one character is taken.
std::string historyDirectory(const std::string& file) {
  size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string(".") : file.substr(0, slash + 1);
}

// --- thresholds -----------------------------------------------------------

Threshhold::Threshhold(const std::string& name, const std::string& unit, int64_t lower, int64_t upper,
                       FsActions* actions)
    : _name(name), _unit(unit), _lower_threshhold(lower), _upper_threshhold(upper), _actions(actions),
      _prev_value(lower + 1) {}

std::string Threshhold::number(int64_t v) const { return withUnit(v, _unit); }

// GOING_DOWN waits for a reading under the lower bound, GOING_UP for one over the upper bound, so
// nothing happens between them. The constructor sets the previous value to lower + 1, which makes
// a first reading that is already low count as a fall. With bounds 100 and 200, the readings 500,
// 50, 150, 40, 250 act low at 50 and high at 250; 40 is passed over because the direction is
// already up. A lower bound of -1 is never crossed, as free counts are not negative.
void Threshhold::check(int64_t value, const std::string& msg) {
  _current_value = value;
  if (_direction == GOING_DOWN) {
    if (_prev_value >= _lower_threshhold && value < _lower_threshhold) {
      lowAction(msg);
      _direction = GOING_UP;
    } else if (_inherited != 0 && value >= _lower_threshhold) {
      // A suspension of the replaced set: the file system has not fallen
      // again, so only its resume is awaited.
      _direction = GOING_UP;
    }
  }
  // Tested after the block above and not as its alternative, so an inherited suspension can be
  // resumed in the same call: with bounds 100 and 200 and a first reading of 250, the direction
  // turns up, the previous value is 101, and highAction runs at once.
  if (_direction == GOING_UP && _prev_value <= _upper_threshhold && value > _upper_threshhold) {
    highAction(msg);
    _direction = GOING_DOWN;
  }
  // Stored last, because both tests compare with the reading of the pass before.
  _prev_value = value;
}

void NotifyThreshhold::lowAction(const std::string& msg) {
  std::string text = msg + "\n" + _name + " has fallen below the specified lower Notify threshhold of " +
                     number(_lower_threshhold) + "\nit is currently at " + number(_current_value);
  dprintfx(D_ALWAYS, "%s\n", text.c_str());
  if (_actions != nullptr) _actions->tellAdministrator(_name + " Low", text);
}

void NotifyThreshhold::highAction(const std::string& msg) {
  std::string text = msg + "\n" + _name + " has recovered and is now above specified upper Notify threshhold of " +
                     number(_upper_threshhold) + "\nit is currently at " + number(_current_value);
  dprintfx(D_ALWAYS, "%s\n", text.c_str());
  if (_actions != nullptr) _actions->tellAdministrator("Filesystem Space recovered", text);
}

// Drain commands go out while the text is being put together; logs, save logs and accounting are
// switched off at the end. Without _actions the text is still logged.
void SuspendThreshhold::lowAction(const std::string& msg) {
  std::string text = msg + "\n" + _name + " has fallen below the specified lower Suspend threshhold of " +
                     number(_lower_threshhold) + "\nit is currently at " + number(_current_value);
  if (_flags & FS_LOGS) text += "\nMorvane logs are being stopped";
  if (_flags & FS_SAVELOGS) text += "\nMorvane savelogs are being stopped";
  if (_flags & FS_SCHEDD) {
    if (_actions != nullptr) _actions->sendDrainCommand(1);
    text += "\nSchedd is being drained";
  }
  if (_flags & FS_STARTD) {
    if (_actions != nullptr) _actions->sendDrainCommand(2);
    text += "\nStartd is being drained";
  }
  if (_flags & FS_HISTORY) text += "\nAccounting is being turned off";
  if (_flags & FS_RESERVATION_HISTORY) text += "\nReservation accounting is being turned off";
  // Has to come before enableLogs(0), or the line that explains the suspension would be written
  // after logging was stopped.
  dprintfx(D_ALWAYS, "%s\n", text.c_str());
  if (_actions == nullptr) return;
  _actions->tellAdministrator("Morvane suspended", text);
  if (_flags & FS_LOGS) _actions->enableLogs(0);
  if (_flags & FS_SAVELOGS) _actions->enableSavelogs(0);
  if (_flags & FS_HISTORY) _actions->enableAccounting(0);
  if (_flags & FS_RESERVATION_HISTORY) _actions->enableReservationAccounting(0);
}

// Works from the flags alone, so handOverSuspensions can call it when no new threshold takes the
// suspension over. The arguments 1 and 2 mean schedd and startd, as in the drain commands.
void fsResume(FsActions* a, int flags, const std::string& subject, const std::string& head) {
  std::string text = head;
  if (flags & FS_LOGS) text += "\nMorvane logs are being resumed";
  if (flags & FS_SAVELOGS) text += "\nMorvane savelogs are being resumed";
  if (flags & FS_SCHEDD) {
    if (a != nullptr) a->sendResumeCommand(1);
    text += "\nSchedd is being resumed";
  }
  if (flags & FS_STARTD) {
    if (a != nullptr) a->sendResumeCommand(2);
    text += "\nStartd is being resumed";
  }
  if (flags & FS_HISTORY) text += "\nAccounting is being turned on";
  if (flags & FS_RESERVATION_HISTORY) text += "\nReservation accounting is being turned on";
  dprintfx(D_ALWAYS, "%s\n", text.c_str());
  if (a == nullptr) return;
  a->tellAdministrator(subject, text);
  if (flags & FS_LOGS) a->enableLogs(1);
  if (flags & FS_SAVELOGS) a->enableSavelogs(1);
  if (flags & FS_HISTORY) a->enableAccounting(1);
  if (flags & FS_RESERVATION_HISTORY) a->enableReservationAccounting(1);
}

void SuspendThreshhold::highAction(const std::string& msg) {
  // What this set suspended and what the replaced set left suspended.
  int flags = _flags | _inherited;
  // Cleared so that the inherited suspension is resumed once. With own flags 8 and inherited flags
  // 1, this resume covers 9 and one after a later fall covers 8.
  _inherited = 0;
  fsResume(_actions, flags, "Morvane resumed",
           msg + "\n" + _name + " has risen above the upper Suspend threshhold of " + number(_upper_threshhold) +
               "\nit is currently at " + number(_current_value));
}

void TerminateThreshhold::lowAction(const std::string& msg) {
  std::string text = "Morvane is being terminated because " + msg + "\n" + _name +
                     " has fallen below the specified lower Terminate threshhold of " + number(_lower_threshhold) +
                     "\nit is currently at " + number(_current_value);
  // An earlier suspension may have stopped the log, so it is switched on for this one message and
  // then put back to the state that enableLogs returned.
  int was = _actions != nullptr ? _actions->enableLogs(1) : 1;
  dprintfx(D_ALWAYS, "%s\n", text.c_str());
  if (_actions == nullptr) return;
  _actions->enableLogs(was);
  _actions->tellAdministrator("Morvane terminated", text);
  // Comes after the mail. If this call returns, the pass goes on, and the suspend and notify
  // thresholds of the same monitor can still act.
  _actions->shutdown();
}

// --- monitors -------------------------------------------------------------

FileSystemMonitor::FileSystemMonitor(Kind kind, const std::string& dir, const struct statfs& info)
    : _kind(kind), _fs_info(info) {
  _directories.push_back(dir);
}

FileSystemMonitor::~FileSystemMonitor() {}

// The search compares file system ids and not kinds, so 'list' must hold monitors of one kind
// only; otherwise an inode request could get a size monitor. The list owns the monitor that is
// returned.
FileSystemMonitor* FileSystemMonitor::create(Kind kind, const std::string& dir,
                                             std::vector<std::unique_ptr<FileSystemMonitor>>& list) {
  const char* what = kind == SIZE ? "FileSystemSizeMonitor" : "FileSystemInodeMonitor";
  struct statfs info;
  memset(&info, 0, sizeof info);
  if (fs_statfs(dir.c_str(), &info) != 0) {
    // Saved at once, since the calls made for the log line may change errno.
    int e = errno;
    dprintfx(D_ALWAYS, "%s: statfs failed trying to locate a %s for %s.\nError was %s\n", __PRETTY_FUNCTION__, what,
             dir.c_str(), errorText(e).c_str());
    return nullptr;
  }
  if (kind == INODE && static_cast<long>(info.f_type) == kReiserMagic) {
    dprintfx(D_ALWAYS,
             "Inode monitoring will not be performed on %s because it is a Reiser Filesystem which does not limit "
             "the number of inodes.\n",
             dir.c_str());
    return nullptr;
  }
  if (kind == SIZE) {
    dprintfx(D_DAEMON, "%s: FileSystem id for %s is %x-%x\n", __PRETTY_FUNCTION__, dir.c_str(),
             static_cast<unsigned>(info.f_fsid.__val[0]), static_cast<unsigned>(info.f_fsid.__val[1]));
  } else {
    dprintfx(D_DAEMON, "%s: FileSystem id for %s is %x-%x.  Type is %x\n", __PRETTY_FUNCTION__, dir.c_str(),
             static_cast<unsigned>(info.f_fsid.__val[0]), static_cast<unsigned>(info.f_fsid.__val[1]),
             static_cast<unsigned>(info.f_type));
  }
  for (auto& m : list) {
    if (m->fsid() == info.f_fsid) {
      m->addDir(dir);
      return m.get();
    }
  }
  dprintfx(D_DAEMON, "%s: creating new %s\n", __PRETTY_FUNCTION__, what);
  // The new monitor has no thresholds yet; addKind adds them when it sees that the list has grown.
  list.emplace_back(new FileSystemMonitor(kind, dir, info));
  return list.back().get();
}

// A directory configured for two purposes is listed once. Directories have to be added before the
// first check, which builds the message text and keeps it.
void FileSystemMonitor::addDir(const std::string& dir) {
  for (const std::string& d : _directories) {
    if (d == dir) return;
  }
  _directories.push_back(dir);
}

// One directory is enough, because create groups directories by file system id. With no directory
// the old figures stay and the call succeeds.
bool FileSystemMonitor::refresh() {
  if (_directories.empty()) return true;
  return fs_statfs(_directories[0].c_str(), &_fs_info) == 0;
}

SuspendThreshhold* FileSystemMonitor::suspendThreshhold() {
  for (auto& t : _threshholds) {
    if (auto* s = dynamic_cast<SuspendThreshhold*>(t.get())) return s;
  }
  return nullptr;
}

void FileSystemMonitor::check() {
  if (!refresh()) {
    int e = errno;
    dprintfx(D_ALWAYS, "%s: statfs failed trying to check a FileSystemMonitor for %s.\nError was %s\n",
             __PRETTY_FUNCTION__, _directories.empty() ? "" : _directories[0].c_str(), errorText(e).c_str());
    // Leaving here keeps each threshold's direction and previous value, so the next good reading
    // is compared with the last good one and a fall in between is still noticed.
    return;
  }
  if (_msg.empty()) {
    char id[64];
    snprintf(id, sizeof id, "%x %x", static_cast<unsigned>(_fs_info.f_fsid.__val[0]),
             static_cast<unsigned>(_fs_info.f_fsid.__val[1]));
    _msg = std::string("Filesystem ID = ") + id + "\nDirectory(ies) =";
    for (size_t i = 0; i < _directories.size(); ++i) _msg += (i == 0 ? "" : ", ") + _directories[i];
  }
  // Full width: a reading above 2^31 stays exact.
  int64_t reading = _kind == SIZE ? static_cast<int64_t>(_fs_info.f_bsize) * static_cast<int64_t>(_fs_info.f_bfree)
                                  : static_cast<int64_t>(_fs_info.f_ffree);
  if (_kind == SIZE) {
    dprintfx(D_DAEMON, "%s: FileSystemMonitor for %s is %s bytes\n", __PRETTY_FUNCTION__, _msg.c_str(),
             withUnit(reading, "B").c_str());
  } else {
    dprintfx(D_DAEMON, "%s: FileSystemMonitor for %s is %s\n", __PRETTY_FUNCTION__, _msg.c_str(),
             withUnit(reading, "").c_str());
  }
  // The order is that of the addThreshhold calls in addKind, so a fall past several bounds
  // terminates first, then suspends, then notifies.
  for (auto& t : _threshholds) t->check(reading, _msg);
}

// --- building a set -------------------------------------------------------

namespace {

struct DirKind {
  const char* label;  // in "Initializing file system monitor for %s directory"
  const char* skip;   // null: never skipped
  const char* files;  // in "Found existing filesystem object for %s"
  int flag;
};

// The entries must stay in the order of the 'dirs' array in buildFsMonitors, which is matched to
// them by index.
const DirKind kKinds[] = {
    {"log", nullptr, "log files", FS_LOGS},
    {"savelogs", "savelogs is empty -- will not monitor\n", "savelog files", FS_SAVELOGS},
    {"spool", "Schedd not running here -- will not monitor spool\n", "spool", FS_SCHEDD},
    {"execute", "Startd not running here -- will not monitor execute directory\n", "executable files", FS_STARTD},
    {"history", "Accounting not enabled here -- will not monitor history file\n", "history directory", FS_HISTORY},
    {"reservation history",
     "Reservation accounting not enabled here -- will not monitor reservation history file\n",
     "reservation history directory", FS_RESERVATION_HISTORY},
};

void addKind(FileSystemMonitor::Kind kind, const std::string& dir, const DirKind& k, const FsSettings& s,
             FsActions* actions, std::vector<std::unique_ptr<FileSystemMonitor>>& list) {
  // create returns a monitor whether it found or made one; the list length tells the two apart.
  size_t before = list.size();
  FileSystemMonitor* m = FileSystemMonitor::create(kind, dir, list);
  if (m == nullptr) return;
  const char* object = kind == FileSystemMonitor::SIZE ? "filesystem" : "inode";
  if (list.size() == before) {
    // The bounds do not depend on the directory, so a monitor that exists needs just the extra
    // flag. Log and spool on one file system give 1 | 4 = 5, and one fall then stops the logs and
    // drains the schedd.
    m->setFlag(k.flag, 1);
    dprintfx(D_DAEMON, "Found existing %s object for %s\n", object, k.files);
    return;
  }
  bool size = kind == FileSystemMonitor::SIZE;
  std::string name = size ? "File System Size" : "Available Inodes";
  std::string unit = size ? "B" : "";
  const int64_t* term = size ? s.fs_terminate : s.inode_terminate;
  const int64_t* susp = size ? s.fs_suspend : s.inode_suspend;
  const int64_t* note = size ? s.fs_notify : s.inode_notify;
  m->addThreshhold(new TerminateThreshhold(name, unit, term[0], term[1], actions));
  m->addThreshhold(new SuspendThreshhold(name, unit, susp[0], susp[1], actions));
  m->addThreshhold(new NotifyThreshhold(name, unit, note[0], note[1], actions));
  // setFlag reaches the thresholds present at this moment, so it has to follow the addThreshhold
  // calls; before them the flag would be lost.
  m->setFlag(k.flag, 1);
  dprintfx(D_DAEMON, "Create %s object for %s\n", object, k.files);
}

}  // namespace

std::vector<std::unique_ptr<FileSystemMonitor>> buildFsMonitors(const FsSettings& s, FsActions* actions) {
  const std::string* dirs[] = {&s.log, &s.savelogs, &s.spool, &s.execute, &s.history, &s.reservation_history};
  // Kept apart while building, because create would otherwise match a size monitor to an inode
  // request.
  std::vector<std::unique_ptr<FileSystemMonitor>> sizes, inodes;
  for (size_t i = 0; i < sizeof kKinds / sizeof kKinds[0]; ++i) {
    const DirKind& k = kKinds[i];
    // The log directory has no skip text, so it is tried even when its path is empty; if statfs
    // then fails, no monitor is made for it.
    if (dirs[i]->empty() && k.skip != nullptr) {
      dprintfx(D_DAEMON, "%s", k.skip);
      continue;
    }
    dprintfx(D_DAEMON, "Initializing file system monitor for %s directory: %s\n", k.label, dirs[i]->c_str());
    addKind(FileSystemMonitor::SIZE, *dirs[i], k, s, actions, sizes);
    addKind(FileSystemMonitor::INODE, *dirs[i], k, s, actions, inodes);
  }
  for (auto& m : inodes) sizes.push_back(std::move(m));
  return sizes;
}

// Must run before the first check of 'now'. If that check had already read 250 with an upper bound
// of 200, the previous value would be above the bound, and the inherited suspension would wait for
// another dip before it was resumed.
void handOverSuspensions(const std::vector<std::unique_ptr<FileSystemMonitor>>& old,
                         const std::vector<std::unique_ptr<FileSystemMonitor>>& now, FsActions* actions) {
  for (const auto& o : old) {
    SuspendThreshhold* os = o->suspendThreshhold();
    // The flags include what the old set had itself inherited, so a suspension survives several
    // replacements in a row.
    int flags = os != nullptr ? os->outstanding() : 0;
    if (flags == 0) continue;
    SuspendThreshhold* ns = nullptr;
    for (const auto& n : now) {
      if (n->kind() == o->kind() && n->fsid() == o->fsid()) ns = n->suspendThreshhold();
    }
    if (ns != nullptr) {
      // The new threshold resumes these flags even if its own flags lack them, for example when a
      // directory was dropped from the configuration.
      ns->inherit(flags);
      continue;
    }
    // Nothing watches that file system any more: what was suspended for
    // it is resumed now rather than never.
    std::string dirs;
    for (const std::string& d : o->directories()) dirs += (dirs.empty() ? "" : ", ") + d;
    fsResume(actions, flags, "Morvane resumed",
             "Directory(ies) =" + dirs + "\nare no longer monitored; what was suspended for them is resumed");
  }
}

// --- the timer ------------------------------------------------------------

FileSystemIntervalTimer::FileSystemIntervalTimer(std::vector<std::unique_ptr<FileSystemMonitor>> monitors,
                                                 int minutes, bool pass_now)
    : _interval(minutes * 60000), _monitors(std::move(monitors)) {
  // The first pass runs before the timer starts, so its actions happen on the constructing thread.
  // A suspension to be taken over must be handed over before this.
  if (pass_now) work();
  if (start("FileSystemIntervalTimer") == 0) update_interval(_interval);
}

// Stops here, while the monitors and the lock still exist, because a running pass uses both.
FileSystemIntervalTimer::~FileSystemIntervalTimer() { stop(); }

void FileSystemIntervalTimer::stop() {
  // The interval is cleared before the wait, in the order that ends the timer first and then lets
  // a running pass finish.
  update_interval(0);
  wait_till_inactive();
}

void FileSystemIntervalTimer::work() {
  // Held while the threshold actions run, so an action must not call work() on the same thread:
  // std::mutex is not recursive.
  std::lock_guard<std::mutex> hold(_pass_lock);
  for (auto& m : _monitors) m->check();
}
