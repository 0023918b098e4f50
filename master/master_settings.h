// The settings the master takes from its node's configuration, read in one
// piece so that a reconfiguration swaps them whole. Built by
// readMasterSettings; then only read.
#ifndef MORV_MASTER_MASTER_SETTINGS_H
#define MORV_MASTER_MASTER_SETTINGS_H

#include <vector>

#include "lib/util/mvstring.h"
#include "master/daemon_process.h"

class ConfigData;

struct MasterSettings {
  string machine;          // this host's machine name ("" when not in the configuration)
  string machine_address;  // its address ("" when none is configured)
  bool on_machine_list = false;

  string master_exec;  // MASTER
  string master_log;   // MASTER_LOG
  string debug_flags;  // MASTER_DEBUG
  int max_log_size = 65536;
  int max_logbuffer_size = 0;
  int trunc_on_open = 0;
  string bin;        // BIN
  string log_dir;    // LOG
  string comm;       // COMM
  string mail;       // MAIL
  std::vector<string> admins;  // MORV_ADMIN
  int machine_authenticate = 0;
  string security;   // SEC_ENABLEMENT
  int restarts_per_hour = 12;
  int publish_obituaries = 1;
  int lines = 25;
  int heartbeat_interval = 300;
  int heartbeat_retries = 6;
  bool job_limit_policy_set = false;
  int job_limit_policy = 0;
  int job_acct_q_policy = 300;
  int start_daemons = 1;
  int stop_wait = 30;  // seconds a child gets between SIGTERM and SIGKILL

  int stream_port = 9616;
  int dgram_port = 9617;
  int config_port = 9601;
  // Ports of the start-up report's check, in its order.
  struct Port {
    const char* daemon;
    int port;
  };
  std::vector<Port> daemon_ports;

  std::vector<string> cm_list;
  std::vector<string> resd_list;
  std::vector<string> regmgr_list;  // of this machine's region ("" region: empty)
  bool has_region = false;
  int startd_runs_here = 0;
  int schedd_runs_here = 0;
  int kbdd_runs_here = 0;

  DaemonSettings daemons[STARTER + 1];

  string scheduler_version_file;
  string resmgr_version_file;
  string resmgr_bin;      // the resource-manager package's bin directory (-E)
  string tcp_recycle_file;
  string product_user;    // MorvUserid
};

// Fills 'out' from 'cfg' for the machine 'machine' (empty: this host is not
// in the configuration). 'qryhelper' is the query helper's program from the
// environment, or empty.
void readMasterSettings(const ConfigData& cfg, const string& machine, const string& qryhelper,
                        MasterSettings* out);

// The machine of 'cfg' this master runs for: 'forced' when it names one,
// else the one named like 'host' (its short name counts), else "".
string masterMachineName(const ConfigData& cfg, const string& forced, const string& host);

// Which daemons run here, one 0/1 entry per slot: the central manager, the
// resource manager and the region manager only on the first machine of
// their lists; the query helper with the central manager when
// 'qryhelper_enabled'; the startd, schedd and keyboard daemon by their
// flags.
void runnableDaemons(const MasterSettings& s, bool qryhelper_enabled, int runs[MAX_DAEMON_COUNT]);

// The failover heartbeat of a role: the interval (300 when not positive)
// and the time-out, retries x interval (6 x interval when retries is not
// positive), both in seconds.
struct Heartbeat {
  int interval;
  int timeout;
};
Heartbeat failoverHeartbeat(int interval, int retries);

#endif  // MORV_MASTER_MASTER_SETTINGS_H
