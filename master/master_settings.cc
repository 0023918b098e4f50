/*
 * Turns the parsed configuration into plain values the master can work from, then derives from
 * them which daemons run on this host and how long a failover heartbeat waits. The machine name
 * ties the steps together: masterMachineName picks it, readMasterSettings uses it as the key to
 * the machine's stanza and its region, and runnableDaemons compares it with the heads of the
 * manager lists. An empty name is a regular result, meaning a host the configuration does not
 * list. The functions keep no state between calls.
 */
#include "master/master_settings.h"

#include <cstring>

#include "lib/config/config_data.h"
#include "lib/fwork/machine.h"

namespace {

// An empty name matches nothing, not even another empty name, so a host without a machine name is
// never taken for the head of a list.
bool sameMachine(const string& a, const string& b) {
  return a.length() > 0 && b.length() > 0 && Machine::nameCompare(a, b) == 0;
}

// One keyword gives three lookups: "SCHEDD" reads SCHEDD, SCHEDD_LOG and SCHEDD_COREDUMP_DIR.
// 'name' takes no part in them.
DaemonSettings daemonFrom(const ConfigData& cfg, const char* keyword, const char* name) {
  DaemonSettings d;
  d.name = string(name);
  d.program = cfg.globalString(keyword);
  std::string k(keyword);
  d.log = cfg.globalString((k + "_LOG").c_str());
  d.coredump_dir = cfg.globalString((k + "_COREDUMP_DIR").c_str());
  return d;
}

int port(const ConfigData& cfg, const char* keyword) { return static_cast<int>(cfg.globalInt(keyword, 0)); }

}  // namespace

string masterMachineName(const ConfigData& cfg, const string& forced, const string& host) {
  // A forced name the configuration lacks ends in "" and does not fall back to 'host': forced "n9"
  // on host n1 gives "", not "n1".
  if (forced.length() > 0) {
    const ConfigStanza* st = cfg.machineByName(forced.c_str());
    return st != nullptr ? st->name() : string();
  }
  for (const string& name : cfg.machineNames()) {
    if (sameMachine(name, host)) return name;
  }
  return string();
}

void readMasterSettings(const ConfigData& cfg, const string& machine, const string& qryhelper,
                        MasterSettings* out) {
  MasterSettings& s = *out;
  s.machine = machine;
  s.on_machine_list = machine.length() > 0;
  if (machine.length() > 0) s.machine_address = cfg.getString(CFG_MACHINE, machine.c_str(), "address");
  s.master_exec = cfg.globalString("MASTER");
  s.master_log = cfg.globalString("MASTER_LOG");
  s.debug_flags = cfg.globalString("MASTER_DEBUG");
  s.max_log_size = static_cast<int>(cfg.globalInt("MAX_MASTER_LOG", 65536));
  s.max_logbuffer_size = static_cast<int>(cfg.globalInt("MAX_MASTER_LOGBUFFER", 0));
  s.trunc_on_open = cfg.globalBool("TRUNC_MASTER_LOG_ON_OPEN", 0);
  s.bin = cfg.globalString("BIN");
  s.log_dir = cfg.globalString("LOG");
  s.comm = cfg.globalString("COMM");
  s.mail = cfg.globalString("MAIL");
  s.admins = cfg.globalList("MORV_ADMIN");
  s.machine_authenticate = cfg.globalBool("MACHINE_AUTHENTICATE", 0);
  s.security = cfg.globalString("SEC_ENABLEMENT");
  s.restarts_per_hour = static_cast<int>(cfg.globalInt("RESTARTS_PER_HOUR", 12));
  s.publish_obituaries = cfg.globalBool("PUBLISH_OBITUARIES", 1);
  s.lines = static_cast<int>(cfg.globalInt("OBITUARY_LOG_LENGTH", 25));
  s.heartbeat_interval = static_cast<int>(cfg.globalInt("FAILOVER_HEARTBEAT_INTERVAL", 300));
  s.heartbeat_retries = static_cast<int>(cfg.globalInt("FAILOVER_HEARTBEAT_RETRIES", 6));
  // Looked up as a pointer because a policy set to 0 must differ from no policy: the number is 0
  // in both cases, and only job_limit_policy_set tells them apart.
  const ConfigValue* jlp = cfg.global("JOB_LIMIT_POLICY");
  s.job_limit_policy_set = jlp != nullptr;
  s.job_limit_policy = jlp != nullptr ? static_cast<int>(jlp->asInt()) : 0;
  s.job_acct_q_policy = static_cast<int>(cfg.globalInt("JOB_ACCT_Q_POLICY", 300));
  s.start_daemons = cfg.globalBool("START_DAEMONS", 1);
  s.stop_wait = static_cast<int>(cfg.globalInt("MASTER_STOP_WAIT", 30));

  s.stream_port = port(cfg, "MASTER_STREAM_PORT");
  s.dgram_port = port(cfg, "MASTER_DGRAM_PORT");
  s.config_port = port(cfg, "MASTER_CONFIG_PORT");
  // Needs stream_port read first, since the Morv_master entry reuses it. Assigning the whole list
  // keeps a second read from appending.
  s.daemon_ports = {
      {"Morv_startd", port(cfg, "STARTD_STREAM_PORT")},
      {"Morv_negotiator", port(cfg, "NEGOTIATOR_STREAM_PORT")},
      {"Morv_negotiator_collector", port(cfg, "COLLECTOR_STREAM_PORT")},
      {"Morv_schedd", port(cfg, "SCHEDD_STREAM_PORT")},
      {"Morv_schedd_status", port(cfg, "SCHEDD_STATUS_PORT")},
      {"Morv_master", s.stream_port},
      {"Morv_resource_mgr", port(cfg, "RESOURCE_MGR_STREAM_PORT")},
      {"Morv_region_mgr", port(cfg, "REGION_MGR_STREAM_PORT")},
  };

  s.cm_list = cfg.globalList("CENTRAL_MANAGER_LIST");
  s.resd_list = cfg.globalList("RESOURCE_MGR_LIST");
  // Reset first because the branches below may leave both untouched; a reused 'out' would
  // otherwise keep the region of an earlier read.
  s.regmgr_list.clear();
  s.has_region = false;
  if (machine.length() > 0) {
    string region = cfg.getString(CFG_MACHINE, machine.c_str(), "region");
    // A region name without a region stanza counts as no region.
    if (region.length() > 0 && cfg.find(CFG_REGION, region.c_str()) != nullptr) {
      s.has_region = true;
      s.regmgr_list = cfg.getList(CFG_REGION, region.c_str(), "region_mgr_list");
    }
    s.startd_runs_here = cfg.getBool(CFG_MACHINE, machine.c_str(), "startd_runs_here", 0);
    s.schedd_runs_here = cfg.getBool(CFG_MACHINE, machine.c_str(), "schedd_runs_here", 0);
  } else {
    // A host without a stanza is answered from the default machine's, where the startd falls back
    // to running and the schedd to not running.
    s.startd_runs_here = cfg.getBool(CFG_MACHINE, ConfigData::kDefaultName, "startd_runs_here", 1);
    s.schedd_runs_here = cfg.getBool(CFG_MACHINE, ConfigData::kDefaultName, "schedd_runs_here", 0);
  }
  s.kbdd_runs_here = cfg.globalBool("KBDD_RUNS_HERE", 0);

  s.daemons[CM] = daemonFrom(cfg, "CM", "Morv_CM");
  s.daemons[SCHEDD] = daemonFrom(cfg, "SCHEDD", "Morv_schedd");
  s.daemons[STARTD] = daemonFrom(cfg, "STARTD", "Morv_startd");
  s.daemons[KBDD] = daemonFrom(cfg, "KBDD", "Morv_kbdd");
  s.daemons[REGMGR] = daemonFrom(cfg, "REGION_MGR", "Morv_region_mgr");
  s.daemons[RESD] = daemonFrom(cfg, "RESOURCE_MGR", "Morv_resource_mgr");
  s.daemons[STARTER] = daemonFrom(cfg, "STARTER", "Morv_starter");
  // The query helper has no keywords of its own; its values derive from the CM slot, which must be
  // filled before this.
  DaemonSettings& q = s.daemons[QRYHELPER];
  q.name = string("Morv_qryhelper");
  if (qryhelper.length() > 0) {
    q.program = qryhelper;
  } else {
    std::string cm(s.daemons[CM].program.c_str());
    // "/opt/cm/bin/Morv_CM" has its last slash at 11, giving "/opt/cm/bin/Morv_qryhelper"; a
    // program without a slash gives "./Morv_qryhelper".
    size_t slash = cm.rfind('/');
    q.program = string((slash == std::string::npos ? std::string(".") : cm.substr(0, slash)).c_str()) +
                "/Morv_qryhelper";
  }
  q.log = s.daemons[CM].log.length() > 0 ? s.daemons[CM].log + ".qryhelper" : string();
  q.coredump_dir = s.daemons[CM].coredump_dir;

  s.scheduler_version_file = cfg.globalString("SCHEDULER_VERSION_FILE");
  s.resmgr_version_file = cfg.globalString("RESOURCE_MGR_VERSION_FILE");
  s.resmgr_bin = cfg.globalString("RESOURCE_MGR_BIN");
  s.tcp_recycle_file = cfg.globalString("TCP_TW_RECYCLE_FILE");
}

void runnableDaemons(const MasterSettings& s, bool qryhelper_enabled, int runs[MAX_DAEMON_COUNT]) {
  // Cleared first so that a slot without a rule below reads 0 and not what the caller's array
  // held.
  for (int i = 0; i < MAX_DAEMON_COUNT; ++i) runs[i] = 0;
  // The emptiness test must come before the index, here and for the other two lists.
  runs[CM] = !s.cm_list.empty() && sameMachine(s.cm_list[0], s.machine) ? 1 : 0;
  runs[QRYHELPER] = runs[CM] && qryhelper_enabled ? 1 : 0;
  runs[RESD] = !s.resd_list.empty() && sameMachine(s.resd_list[0], s.machine) ? 1 : 0;
  runs[STARTD] = s.startd_runs_here ? 1 : 0;
  runs[SCHEDD] = s.schedd_runs_here ? 1 : 0;
  runs[KBDD] = s.kbdd_runs_here ? 1 : 0;
  runs[REGMGR] = s.has_region && !s.regmgr_list.empty() && sameMachine(s.regmgr_list[0], s.machine) ? 1 : 0;
}

Heartbeat failoverHeartbeat(int interval, int retries) {
  Heartbeat h;
  // Corrected before the time-out is computed from it: -5 with 6 retries gives 300 and 1800, and
  // 20 with 0 retries gives 20 and 120.
  h.interval = interval < 1 ? 300 : interval;
  h.timeout = retries < 1 ? 6 * h.interval : retries * h.interval;
  return h;
}
