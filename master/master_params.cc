// The master's configuration: the environment its children inherit, the
// parameter step in its order (environment checks, the configuration read,
// the log, the checks of the configuration, the restart budget and the
// failover heartbeats), the communication directory, the product user's
// start-up script and the kernel's TIME_WAIT toggle.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/config/config_data.h"
#include "lib/config/master_config.h"
#include "lib/config/node_config.h"
#include "lib/fwork/machine.h"
#include "lib/util/dprintf.h"
#include "lib/util/printer.h"
#include "lib/util/root_override.h"
#include "master/error_log.h"
#include "master/master.h"
#include "master/master_control.h"
#include "master/startup_script.h"

extern char** environ;

namespace {

// Looks at the mode bits instead of calling access(), which would succeed for root on a directory
// closed to other users. The error number is stored only when the result is false.
bool fullAccess(const char* dir, int* err) {
  struct stat st;
  if (stat(dir, &st) != 0) {
    *err = errno;
    return false;
  }
  // Read, write and search for the owner, the group and everyone else.
  const mode_t needed[] = {S_IRUSR | S_IRGRP | S_IROTH, S_IWUSR | S_IWGRP | S_IWOTH, S_IXUSR | S_IXGRP | S_IXOTH};
  // The masks are 0444, 0222 and 0111, and all three bits of each must be set. Mode 0777 passes,
  // while 0775 fails at the second mask because others cannot write.
  for (mode_t m : needed) {
    if ((st.st_mode & m) != m) {
      *err = EACCES;
      return false;
    }
  }
  return true;
}

}  // namespace

int Master::config() {
  // -v and -c have ended the run already.
  if (stopping()) return 0;
  dprintfx(D_DAEMON, "Entering Master::config\n");
  // Comes before init_params, which runs the start-up script, so that PATH is set by then.
  init_environ();
  int rc = init_params();
  dprintfx(D_DAEMON, "Leaving Master::config\n");
  // A start that is being stopped ends through its shutdown; the framework
  // then skips the other start-up steps.
  (void)rc;
  return 0;
}

void Master::init_environ() {
  // An empty PATH counts as set and is left as it is.
  if (getenv("PATH") == nullptr) setenv("PATH", "/bin:/usr/bin:/usr/ucb:/etc:/usr/etc", 1);
  dprintfx(D_DAEMON, "New environment\n");
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) dprintfx(D_DAEMON, "%s\n", *e);
}

// Reads the configuration and puts it in force. Both failure returns come before the settings are
// swapped, so after -1 the former configuration still holds. init_params decides whether that ends
// the master.
int Master::loadConfiguration() {
  MasterConfigData master;
  std::vector<string> errors;
  std::unique_ptr<ConfigData> read = readNodeConfig(&master, &errors);
  if (!read) {
    std::string why;
    for (const string& e : errors) why += std::string(e.c_str()) + "\n";
    why += "The configuration could not be read. Morvane will be terminated.\n";
    dprintfx(D_ALWAYS, "%s", why.c_str());
    // Once the log file is open, descriptor 2 leads to /dev/null, so the reason is also written to
    // the descriptor kept from the start. This applies until the master serves.
    if (!served && log_ready && start_stderr_fd >= 0 && write(start_stderr_fd, why.data(), why.size()) < 0) {
      // The starting command's terminal has gone.
    }
    return -1;
  }
  // A configuration host's master also keeps what it serves.
  std::shared_ptr<const RawConfigBuffers> raw = std::make_shared<const RawConfigBuffers>();
  MvConfigDBStats* stats = nullptr;
  bool from_db = (master._flags & SOURCE_IS_DB) != 0;
  // The call is given the addresses of the configuration, the raw buffers and the statistics, so
  // it can fill or replace them. It must come before the configuration moves to the shared pointer
  // below.
  if (from_db && readDatabaseConfiguration(&master, &read, &raw, &stats) != 0) return -1;
  // From here on read is null and cfg is the owner.
  std::shared_ptr<const ConfigData> cfg(read.release());
  char host[256] = "";
  // The last byte is kept out of reach and stays zero, because gethostname need not terminate a
  // name it cuts.
  gethostname(host, sizeof host - 1);
  const char* forced = rootOverride("MORV_MACHINE");
  string machine = masterMachineName(*cfg, forced != nullptr ? string(forced) : string(), string(host));
  const char* qry = rootOverride("QRYHELPER");
  auto s = std::make_shared<MasterSettings>();
  readMasterSettings(*cfg, machine, qry != nullptr ? string(qry) : string(), s.get());
  s->product_user = master.userid.length() > 0 ? master.userid : string("morv");
  // Who proves a daemon on this master's connections (doc/security.md).
  setProcessUidName(s->product_user);
  setPrivilegedPortsFromOtherHosts(cfg->globalBool("DAEMON_PRIVILEGED_PORTS", 1) != 0);
  // The machine a master runs for is settled by its first configuration;
  // the supervising threads read the name without a lock.
  if (my_machine.length() == 0) my_machine = machine.length() > 0 ? machine : string(host);
  for (const string& name : cfg->machineNames()) {
    string address = cfg->getString(CFG_MACHINE, name.c_str(), "address");
    if (address.length() == 0) continue;
    // The key joins name and address, so a machine whose address changes gets a new entry and the
    // earlier Machine stays in the map.
    std::string key = std::string(name.c_str()) + " " + address.c_str();
    auto& slot = peer_machines[key];
    // A Machine is created and registered once; later configurations reuse it and just set its
    // ports again.
    if (!slot) {
      slot.reset(new Machine(name, address));
      registerPeer(slot.get());
    }
    // Every master of the cluster listens on the configured master ports.
    slot->setMasterPort(s->stream_port);
    slot->setMasterDgramPort(s->dgram_port);
    if (name == machine) setLocalMachine(slot.get());
  }
  debug_flags = s->debug_flags;
  {
    // Settings, configuration and raw buffers change together under the lock, so a reader that
    // copies them under it, as start_fs_monitor does, never mixes two configurations.
    std::lock_guard<std::mutex> hold(settings_lock);
    settings_ = s;
    config_data = cfg;
    raw_buffers = raw;
    // Gives back the reference to the former statistics before the pointer is overwritten. For a
    // configuration that is not from the database the new pointer is null.
    if (config_stats != nullptr) config_stats->rel_ref("Master");
    config_stats = stats;
  }
  db_configured = from_db;
  setRelayDestinations();
  return 0;
}

// Opens the log file named by MasterLog. With no settings or no name it returns early and leaves
// log_ready as it was; when the log cannot be set up, log_ready becomes false and init_printer
// keeps the terminal open.
void Master::setUpLog() {
  std::shared_ptr<const MasterSettings> s = settings();
  if (!s || MasterLog.length() == 0) return;
  Printer* p = Printer::setDefLog(MasterLog.c_str(), parseDebugFlags(s->debug_flags), s->max_log_size,
                                  s->trunc_on_open != 0);
  if (p != nullptr) p->setTimeStamps(true);
  log_ready = p != nullptr;
  dprintf_set_command(myName());
}

// Moves the output from the terminal to the log. The argument is the count of reconfigurations,
// and 0 means the first start, the one time descriptor 2 is redirected.
void Master::init_printer(int reconfig) {
  write_to_stderr();
  if (stopping() || shuttingDown()) return;
  if (TermLog) return;  // the log stays on the terminal
  setUpLog();
  // Without a log file the terminal keeps what the master says.
  if (reconfig == 0 && log_ready) {
    close(2);
    // Descriptor 2 must stay occupied, or a file opened later could get that number and receive
    // whatever is written to stderr. open takes the lowest free number: with 0 and 1 in use that
    // is 2 itself, and with 0 free it is 0, which is then copied to 2 and closed.
    int fd = open("/dev/null", O_RDWR);
    if (fd >= 0 && fd != 2) {
      dup2(fd, 2);
      close(fd);
    }
  }
}

// Applies a configuration, at the start and again at each reconfiguration. A failed check reports
// through startFailure and returns -1 at once, so the later steps, among them the roles, the
// monitor and the script, do not run.
int Master::init_params() {
  // 1, 2: environments the daemons cannot run in.
  const char* malloctype = getenv("MALLOCTYPE");
  // The variable is tolerated when MV_MALLOCTYPE holds exactly the same text, case included. A
  // non-zero FullVersion skips this check and the next one.
  if (malloctype != nullptr && malloctype[0] != '\0' && FullVersion == 0) {
    const char* mv = getenv("MV_MALLOCTYPE");
    if (mv == nullptr || strcmp(mv, malloctype) != 0) {
      dprintfx(D_ALWAYS, "MALLOCTYPE = %s\n", malloctype);
      startFailure(1, "Morvane daemons cannot be run with environment variable MALLOCTYPE set. Morvane has NOT "
                      "been started.\n");
      return -1;
    }
  }
  const char* ldr = getenv("LDR_CNTRL");
  // The whole value is compared without regard to case: "LARGE_PAGE_DATA=Y" is refused and
  // "large_page_data=n" passes.
  if (ldr != nullptr && ldr[0] != '\0' && FullVersion == 0 &&
      (strcasecmp(ldr, "large_page_data=y") == 0 || strcasecmp(ldr, "large_page_data=m") == 0)) {
    dprintfx(D_ALWAYS, "LDR_CNTRL = %s\n", ldr);
    startFailure(1, "Morvane daemons cannot be run with large pages enabled.\n You must disable large pages in "
                    "your environment before starting Morvane.  Morvane has NOT been started.\n");
    return -1;
  }
  // 3.
  const char* reuse = getenv("MV_ENABLE_TCP_REUSE");
  tcp_reuse_env_var_set = reuse != nullptr && strcasecmp(reuse, "yes") == 0;

  // 5: the configuration, then the start-up report and the log.
  if (loadConfiguration() != 0) {
    // Without a first configuration the master has nothing to run with and shuts down; later the
    // failure costs no more than the update.
    if (reconfig_count == 0) {
      failed_start = true;
      sigShutdown(1);
      return -1;
    }
    dprintfx(D_ALWAYS, "The configuration in force is kept.\n");
    return -1;
  }
  std::shared_ptr<const MasterSettings> s = settings();
  // Copied before init_printer, because setUpLog takes the file name from MasterLog.
  MasterExec = s->master_exec;
  MasterLog = s->master_log;
  init_printer(reconfig_count);
  // A stop may have been requested by now, in which case init_printer has returned without opening
  // the log.
  if (stopping() || shuttingDown()) return -1;

  char why[1024];
  // 6: security mechanisms this release does not offer.
  if (strcasecmp(s->security.c_str(), "DCE") == 0 || strcasecmp(s->security.c_str(), "TRELVO") == 0) {
    snprintf(why, sizeof why,
             "%s: 2512-047 Version %s of Morvane for Linux does not support %s security.\nMorvane will be "
             "terminated.\n",
             myName(), "2.3.4.0", s->security.c_str());
    startFailure(1, why);
    return -1;
  }
  // 7: the product user.
  if (getpwnam(s->product_user.c_str()) == nullptr) {
    snprintf(why, sizeof why,
             "%s: 2512-712 Morvane daemons cannot be run while MorvUserid \"%s\" is not in /etc/passwd file.\n"
             "Morvane will be terminated.\n",
             myName(), s->product_user.c_str());
    startFailure(1, why);
    return -1;
  }
  // 8, 9: the master's own program and log.
  if (MasterExec.length() == 0) {
    masterErrorLog(kErrorLogConfig, "MASTER not specified in config file. Exiting");
    startFailure(1, "MASTER not specified in config file.\nMorvane will be terminated\n");
    return -1;
  }
  errno = 0;
  int arc = access(MasterExec.c_str(), X_OK);
  if (arc != 0) {
    // Saved at once, since the formatting and logging calls that follow may change errno before
    // the second message uses it.
    int err = errno;
    snprintf(why, sizeof why, "MASTER=%s: cannot execute. Exiting", MasterExec.c_str());
    masterErrorLog(kErrorLogConfig, why);
    snprintf(why, sizeof why, "MASTER=%s: cannot execute, accessx rc = %d, errno = %d\nMorvane will be terminated\n",
             MasterExec.c_str(), arc, err);
    startFailure(1, why);
    return -1;
  }
  // With no name setUpLog has opened nothing, so at a first start this message can still reach the
  // terminal.
  if (MasterLog.length() == 0) {
    masterErrorLog(kErrorLogConfig, "MASTER_LOG not specified in config file. Exiting.");
    startFailure(1, "MASTER_LOG not specified in config file.\nMorvane will be terminated\n");
    return -1;
  }
  // 10: this host on the machine list.
  Machine_Authenticate = s->machine_authenticate;
  // A host missing from the list is refused only if Machine_Authenticate is set; otherwise the
  // start goes on.
  if (s->on_machine_list) {
    dprintfx(D_ALWAYS, "%s is on the cluster machine list\n", s->machine.c_str());
  } else if (Machine_Authenticate) {
    masterErrorLog(kErrorLogConfig, "This machine is not in machine list. Exiting");
    startFailure(1, "Morvane cannot continue; this host not in machine list\n");
    return -1;
  }
  // 11: the administrators.
  if (s->admins.empty() || s->admins[0].length() == 0) {
    masterErrorLog(kErrorLogConfig, "MORV_ADMIN not specified in config file. Exiting");
    startFailure(1, "MORV_ADMIN not specified in config file\nMorvane will be terminated\n");
    return -1;
  }
  for (const string& a : s->admins) {
    if (a.length() == 0) break;
    dprintfx(D_ALWAYS, "%s is a Morvane administrator \n", a.c_str());
  }
  // 12.
  MorvBin = s->bin;
  if (MorvBin.length() == 0) dprintfx(D_ALWAYS, "BIN not specified in config file; function may be lost.\n");
  LogDir = s->log_dir;
  // 13: the central manager role.
  MachineType = 0;
  cmr_init();
  // 14: obituaries and the restart budget.
  PublishObituaries = s->publish_obituaries;
  Lines = s->lines;
  int budget = 0;
  // The budget comes back through the second argument, and that value, not the raw setting, is
  // what the restart mail quotes.
  RestartInterval = restartIntervalMs(s->restarts_per_hour, &budget);
  RestartsPerHour = budget;
  // Until the master serves, the timer is given 0 and the interval is just remembered in
  // RestartInterval.
  theRestartTimer.update_interval(served ? RestartInterval : 0);
  // 15: accounting policies (warnings only).
  if (s->job_limit_policy_set && s->job_limit_policy < 1) {
    dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_LIMIT_POLICY (%d) is invalid\n", s->job_limit_policy);
    dprintfx(D_ALWAYS, "%8s Default value (POLLING_FREQUENCY*POLLS_PER_UPDATE)\n", " ");
    dprintfx(D_ALWAYS, "%8s will be used\n\n", " ");
  }
  if (s->job_acct_q_policy < 1) {
    dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_ACCT_Q_POLICY (%d) is invalid\n", s->job_acct_q_policy);
    dprintfx(D_ALWAYS, "%8s Default value (%d) will be used\n\n", " ", 300);
  }
  // 16: the heartbeats of the three roles.
  const struct {
    const char* interval_name;
    const char* timeout_name;
    int* heartbeat;
    int* timeout;
    int* interval;
  } roles[] = {
      {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL", "CENTRAL_MANAGER_TIMEOUT", &CM_heartbeat, &CM_timeout, &cmrInterval},
      {"RESOURCE_MANAGER_HEARTBEAT_INTERVAL", "RESOURCE_MANAGER_TIMEOUT", &RESD_heartbeat, &RESD_timeout,
       &resdrInterval},
      {"FAILOVER_HEARTBEAT_INTERVAL", "FAILOVER_HEARTBEAT_RETRIES", &RegMgr_heartbeat, &RegMgr_timeout,
       &regmgrrInterval},
  };
  const char* const trace[3][2] = {{"CM_heartbeat", "CM_timeout"},
                                   {"RESD_heartbeat", "RESD_timeout"},
                                   {"REGMGR_heartbeat", "REGMGR_timeout"}};
  // The three roles share one interval and one retry count, so they end up with equal values. An
  // invalid setting is therefore reported three times, under the keyword names of each role.
  for (int r = 0; r < 3; ++r) {
    // Each role after its set-up (the central manager's came first).
    if (r == 1) resdr_init();
    if (r == 2) regmgrr_init();
    // Gets the settings as configured, even below 1; the warnings that follow print the default
    // but assign nothing.
    Heartbeat h = failoverHeartbeat(s->heartbeat_interval, s->heartbeat_retries);
    if (s->heartbeat_interval < 1) {
      dprintfx(D_ALWAYS, "WARNING: Value specified for %s\n", roles[r].interval_name);
      dprintfx(D_ALWAYS, "%8s (%d) is invalid. Default value (%d) will be used.\n\n", " ", s->heartbeat_interval, 300);
    }
    if (s->heartbeat_retries < 1) {
      dprintfx(D_ALWAYS, "WARNING: Value specified for %s (%d) \n", roles[r].timeout_name, s->heartbeat_retries);
      dprintfx(D_ALWAYS, "%8s is invalid. Default value (%d) will be used.\n\n", " ", 6);
    }
    *roles[r].heartbeat = h.interval;
    *roles[r].timeout = h.timeout;
    *roles[r].interval = h.interval;
    dprintfx(D_DAEMON, "CONFIG - Master::init_params - %s = %d\n", trace[r][0], h.interval);
    dprintfx(D_DAEMON, "CONFIG - Master::init_params - %s = %d\n", trace[r][1], h.timeout);
  }
  // 17: the RAS log belongs to hosts with a manager role; with no role
  // none is written.
  // The file-system monitor, rebuilt at every configuration.
  start_fs_monitor();
  // 18: the product user's start-up script.
  run_morvrc();
  // 19.
  if (!s->startd_runs_here && !s->schedd_runs_here) {
    dprintfx(D_ALWAYS, "Startd and Schedd are both configured to FALSE, updating Central Manager. \n");
    queueNegotiator(new SendCMDaemonsRunsHereOutboundTransaction(s->startd_runs_here, s->schedd_runs_here));
  }
  // 21.
  dprintfx(D_DAEMON, "CONFIG - Master::init_params - Master_executable = %s\n", MasterExec.c_str());
  dprintfx(D_DAEMON, "CONFIG - Master::init_params - Master_log = %s\n", MasterLog.c_str());
  dprintfx(D_DAEMON, "CONFIG - Master::init_params - Machine_Authenticate = %d\n", Machine_Authenticate);
  if (MorvBin.length() > 0) dprintfx(D_DAEMON, "CONFIG - Master::init_params - MorvBin = %s\n", MorvBin.c_str());
  dprintfx(D_DAEMON, "CONFIG - Master::init_params - PublishObituaries = %d\n", PublishObituaries.load());
  dprintfx(D_DAEMON, "CONFIG - Master::init_params - Lines = %d\n", Lines.load());
  dprintfx(D_DAEMON, "CONFIG - Master::init_params - RestartsPerHour = %d\n", RestartsPerHour.load());
  dprintfx(D_DAEMON, "Leaving Master::init_params\n");
  return 0;
}

// Returns the communication directory after testing it on first use. A directory that passed is
// remembered, so a later change of COMM has no effect on this method. An empty result means there
// are no settings or access is denied; in the second case the shutdown has been started.
const string& Master::commDirectory() {
  if (comm_directory.length() > 0) return comm_directory;
  std::shared_ptr<const MasterSettings> s = settings();
  // Static, because the method returns a reference that must stay valid after the return.
  static const string none;
  if (!s) return none;
  int err = 0;
  // A missing directory gives ENOENT from stat, one with too few permissions gives EACCES.
  if (!fullAccess(s->comm.c_str(), &err)) {
    char buf[2048];
    std::string text;
    snprintf(buf, sizeof buf,
             "Access is not permitted for all users to the communication directory %s specified by the COMM "
             "configuration keyword. errno=%d [%s]\n\n",
             s->comm.c_str(), err, strerror(err));
    text += buf;
    snprintf(buf, sizeof buf, "Morvane daemons cannot run on %s with this communication directory access problem.\n\n",
             my_machine.c_str());
    text += buf;
    snprintf(buf, sizeof buf, "The \"COMM\" keyword in the configuration file must be changed on %s\n",
             my_machine.c_str());
    text += buf;
    dprintfx(D_ALWAYS, "%s", text.c_str());
    dprintfx(D_ALWAYS, "Reporting communication directory access problem to administrators.\n");
    // Mailed before the shutdown begins. Nothing is remembered on this path, so another call would
    // test the directory again.
    mail_to_admin("Morvane Problem\n", text.c_str(), 0);
    failed_start = true;
    sigShutdown(1);
    return none;
  }
  comm_directory = s->comm;
  return comm_directory;
}

// Runs .mvrc from the product user's home directory under that user's ids. A missing user or
// script is no error and passes without a message.
void Master::run_morvrc() {
  std::shared_ptr<const MasterSettings> s = settings();
  if (!s) return;
  struct passwd pw;
  struct passwd* found = nullptr;
  // The strings of pw lie in this buffer, so it has to live until the script has been started. An
  // entry too large for it makes the lookup fail, and the script is skipped.
  char buf[4096];
  if (getpwnam_r(s->product_user.c_str(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return;
  std::string path = std::string(pw.pw_dir) + "/.mvrc";
  if (access(path.c_str(), F_OK) != 0) return;
  gid_t groups[64];
  int ngroups = 64;
  // With more than 64 groups the call fails, and the script is given the primary group with an
  // empty group list.
  if (getgrouplist(pw.pw_name, pw.pw_gid, groups, &ngroups) < 0) ngroups = 0;
  // The exit status is not looked at.
  runStartupScript(path, pw.pw_uid, pw.pw_gid, groups, ngroups);
}

// Switches the kernel setting on when MV_ENABLE_TCP_REUSE was "yes" at the last configuration.
void Master::modifyTCPreuse() {
  if (!tcp_reuse_env_var_set) return;
  std::shared_ptr<const MasterSettings> s = settings();
  if (!s) return;
  int fd = open(s->tcp_recycle_file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    dprintfx(D_ALWAYS, "%s cannot be opened (errno = %d); TIME_WAIT recycling is left alone.\n",
             s->tcp_recycle_file.c_str(), errno);
    return;
  }
  char c = 0;
  // Only a '0' is turned into '1', and the flag records that this master did it. If the file
  // already held '1', the flag stays unset and restoreTCPreuse leaves the file alone. Offset 0 in
  // both calls makes the write replace the byte just read.
  if (pread(fd, &c, 1, 0) == 1 && c == '0' && pwrite(fd, "1", 1, 0) == 1) tcp_reuse_setting_modified = true;
  close(fd);
}

// Undoes modifyTCPreuse, provided that this master made the change.
void Master::restoreTCPreuse() {
  if (!tcp_reuse_env_var_set || !tcp_reuse_setting_modified) return;
  std::shared_ptr<const MasterSettings> s = settings();
  if (!s) return;
  int fd = open(s->tcp_recycle_file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  char c = 0;
  // A value other than '1' means the setting was changed since, so it is kept. The flag is cleared
  // after a successful write, which turns a second call into a no-op.
  if (pread(fd, &c, 1, 0) == 1 && c == '1' && pwrite(fd, "0", 1, 0) == 1) tcp_reuse_setting_modified = false;
  close(fd);
}
