// The master's side of the file-system monitor: its settings from the
// configuration in force, the actions on the master, and the rebuild at
// every configuration.

#include <cstring>

#include "lib/config/config_data.h"
#include "lib/util/dprintf.h"
#include "master/fs_monitor.h"
#include "master/master.h"

namespace {

// Thin adapter that lets the file-system monitors act on the master through the FsActions
// interface. It holds a plain pointer to the Master and owns nothing, so the Master must outlive
// it.
class MasterFsActions : public FsActions {
 public:
  explicit MasterFsActions(Master* m) : m_(m) {}
  int enableLogs(int on) override { return m_->enableLogs(on); }
  void enableSavelogs(int on) override { m_->enableSavelogs(on); }
  void sendDrainCommand(int who) override { m_->sendDrainCommand(who); }
  void sendResumeCommand(int who) override { m_->sendResumeCommand(who); }
  void enableAccounting(int on) override { m_->enableAccounting(on); }
  void enableReservationAccounting(int on) override { m_->enableReservationAccounting(on); }
  void tellAdministrator(const std::string& subject, const std::string& text) override {
    // The 0 asks mail_to_admin for no log tail, so the mail carries the text alone.
    m_->mail_to_admin(subject.c_str(), text.c_str(), 0);
  }
  void shutdown() override { m_->sigShutdown(0); }

 private:
  Master* m_;
};

// Leaves out untouched when the keyword is absent, so the values FsSettings was built with stay in
// place.
void range(const ConfigData& cfg, const char* keyword, int64_t out[2]) {
  const ConfigValue* v = cfg.global(keyword);
  if (v == nullptr) return;  // no bounds: never crossed
  out[0] = v->rangeLow();
  out[1] = v->rangeHigh();
}

// Whether the word 'word' is in the ACCT setting.
bool accounting(const ConfigData& cfg, const char* word) {
  // The comparison ignores case, so "a_on" in the setting matches the word "A_ON".
  for (const string& w : cfg.globalList("ACCT")) {
    if (strcasecmp(w.c_str(), word) == 0) return true;
  }
  return false;
}

std::string text(const ConfigData& cfg, const char* keyword) { return cfg.globalString(keyword).c_str(); }

}  // namespace

// Replaces the running set of monitors by one built from the configuration in force. init_params
// calls it after its checks have passed, so a refused configuration leaves the former monitors
// running.
void Master::start_fs_monitor() {
  std::shared_ptr<const MasterSettings> s;
  std::shared_ptr<const ConfigData> cfg;
  {
    // Both pointers are copied under one lock because loadConfiguration swaps them under it; that
    // way they belong to the same configuration. The shared pointers then keep the data alive
    // without the lock.
    std::lock_guard<std::mutex> hold(settings_lock);
    s = settings_;
    cfg = config_data;
  }
  if (!s || !cfg) {
    dprintfx(D_ALWAYS, "%s: Filesystem monitor cannot be started because cluster does not exist\n",
             __PRETTY_FUNCTION__);
    return;
  }
  // Keeps fs_first_pass and stop_fs_monitor away while the timer is exchanged. settings_lock has
  // been released by now, so the two locks are not nested here.
  std::lock_guard<std::mutex> hold(fs_lock);
  // Made once and used again by later rebuilds.
  if (fs_actions == nullptr) fs_actions = new MasterFsActions(this);
  // The old set stops first; what it suspended goes to the new set.
  FileSystemIntervalTimer* old = fs_timer;
  // Cleared before the early return below, so that fs_timer cannot point at a deleted timer.
  fs_timer = nullptr;
  if (old != nullptr) old->stop();

  FsSettings f;
  f.interval = static_cast<int>(cfg->globalInt("FS_INTERVAL", 5));
  range(*cfg, "FS_NOTIFY", f.fs_notify);
  range(*cfg, "FS_SUSPEND", f.fs_suspend);
  range(*cfg, "FS_TERMINATE", f.fs_terminate);
  range(*cfg, "INODE_NOTIFY", f.inode_notify);
  range(*cfg, "INODE_SUSPEND", f.inode_suspend);
  range(*cfg, "INODE_TERMINATE", f.inode_terminate);
  std::vector<std::unique_ptr<FileSystemMonitor>> none;
  // An interval of 0 ends here with fs_timer null; the old monitors hand over to an empty set.
  if (f.interval < 1) {
    dprintfx(D_DAEMON, "%s: Filesystem monitor interval is %d minutes so no monitoring will occur.\n",
             __PRETTY_FUNCTION__, f.interval);
    if (old != nullptr) handOverSuspensions(old->monitors(), none, fs_actions);
    delete old;
    return;
  }
  f.log = s->log_dir.c_str();
  f.savelogs = text(*cfg, "SAVELOGS");
  // The spool and history directories are filled in just where the schedd runs, and the execute
  // directory where the startd runs; the log directory is set in both cases.
  if (s->schedd_runs_here) {
    f.spool = text(*cfg, "SPOOL");
    if (accounting(*cfg, "A_ON")) f.history = historyDirectory(text(*cfg, "HISTORY"));
    if (accounting(*cfg, "A_RES")) f.reservation_history = historyDirectory(text(*cfg, "RESERVATION_HISTORY"));
  }
  if (s->startd_runs_here) f.execute = text(*cfg, "EXECUTE");
  dprintfx(D_DAEMON,
           "%s:\n\tNotify Interval = %d minute%s\n\tFilesystem Size Notify range = %lld B bytes to %lld B bytes\n"
           "\tFilesystem Size Suspend range = %lld B bytes to %lld B bytes \n\tFilesystem Size Terminate range = "
           "%lld B bytes to %lld B bytes \n\tInode Size Notify range = %lld bytes to %lld bytes\n\tInode Size "
           "Suspend range = %lld bytes to %lld bytes \n\tInode Size Terminate range = %lld bytes to %lld bytes \n",
           __PRETTY_FUNCTION__, f.interval, f.interval == 1 ? "" : "s", (long long)f.fs_notify[0],
           (long long)f.fs_notify[1], (long long)f.fs_suspend[0], (long long)f.fs_suspend[1],
           (long long)f.fs_terminate[0], (long long)f.fs_terminate[1], (long long)f.inode_notify[0],
           (long long)f.inode_notify[1], (long long)f.inode_suspend[0], (long long)f.inode_suspend[1],
           (long long)f.inode_terminate[0], (long long)f.inode_terminate[1]);
  std::vector<std::unique_ptr<FileSystemMonitor>> set = buildFsMonitors(f, fs_actions);
  // The old timer is deleted after the hand-over, because its monitors are still read here.
  if (old != nullptr) handOverSuspensions(old->monitors(), set, fs_actions);
  delete old;
  // At start-up the first pass waits for the daemons (fs_first_pass): a
  // drain sent before they are in the table would reach none of them.
  fs_timer = new FileSystemIntervalTimer(std::move(set), f.interval, served);
}

// Does nothing when no timer exists, for instance after an interval below 1.
void Master::fs_first_pass() {
  std::lock_guard<std::mutex> hold(fs_lock);
  if (fs_timer != nullptr) fs_timer->work();
}

void Master::stop_fs_monitor() {
  std::lock_guard<std::mutex> hold(fs_lock);
  // Deleting a null pointer is harmless, so a second call has no effect. No suspension is handed
  // over on this path.
  delete fs_timer;
  fs_timer = nullptr;
}
