// The keyword table of the configuration files. Kept in one array so that the
// reader, the lookups and doc/configuration.md agree on every keyword.
#include "lib/config/config_keyword.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace {

// Holds the fixed table of configuration keywords and answers questions about it: names for kinds
// and types, lookup by name or position, and whether a keyword belongs to its own stanza.
// Everything returned points into static data, so one keyword has one address, and callers can
// compare entries by pointer or turn them into positions. A name goes through a hash index that is
// built from the table on first use and ignores letter case. The own-keyword flags are resolved
// through that same index and then read by position. No call has to come first, because each
// derived structure builds itself when it is first needed.
const char* const kKindNames[CFG_KIND_COUNT] = {
    "cluster", "machine", "machine_group", "region", "adapter", "class", "user", "group",
};

// Indexed directly by ConfigValueType, so the order must follow the enumeration, starting with
// CFG_STRING at 0. The array takes its size from the list, which means the compiler does not
// notice a forgotten name. A new type needs its name at the matching place here and, if it comes
// last, a new upper bound in configTypeName.
const char* const kTypeNames[] = {
    "string", "path", "integer", "boolean", "list", "address", "family", "range",
    "resources", "enforced resources", "memory basis",
};

// The limits are held in 64 bits because the same two columns of the table also carry ranges up to
// INT64_MAX, such as those for free bytes and inodes.
constexpr int64_t kIntMin = INT_MIN;
// One row narrows this further: MACHINE_UPDATE_INTERVAL stops at kIntMax / 1000, which is 2147483,
// the largest number of seconds that still fits an int after multiplication by 1000 (2147483000
// against 2147483647).
constexpr int64_t kIntMax = INT_MAX;
// The highest number a 16-bit port field can carry.
constexpr int64_t kPortMax = 65535;

// Keywords a machine takes from its machine group and from the "default"
// machine stanza when it does not give them itself.
constexpr unsigned kMachineSide = CFGK_MACHINE | CFGK_MACHINE_GROUP;

// The settings of one daemon program: its path, log, debug flags, log limits
// and core-dump directory, all cluster-wide.
#define MORV_DAEMON_KEYWORDS(P, PROGRAM, LOGNAME, WHAT)                                      \
  {P, CFGK_CLUSTER, CFG_PATH, "$(BIN)/" PROGRAM, 0, 0, "program of the " WHAT},              \
  {P "_LOG", CFGK_CLUSTER, CFG_PATH, "$(LOG)/" LOGNAME, 0, 0, "log file of the " WHAT},      \
  {P "_DEBUG", CFGK_CLUSTER, CFG_STRING, "", 0, 0, "debug flags of the " WHAT},              \
  {"MAX_" P "_LOG", CFGK_CLUSTER, CFG_INT, "65536", 0, kIntMax,                              \
   "size in bytes at which the " WHAT " log is rolled over"},                                \
  {"MAX_" P "_LOGBUFFER", CFGK_CLUSTER, CFG_INT, "0", 0, kIntMax,                            \
   "size in bytes of the " WHAT " log buffer (0: none)"},                                    \
  {"TRUNC_" P "_LOG_ON_OPEN", CFGK_CLUSTER, CFG_BOOL, "false", 0, 0,                         \
   "empty the " WHAT " log when it is opened"},                                              \
  {P "_COREDUMP_DIR", CFGK_CLUSTER, CFG_PATH, "/tmp", 0, 0, "core-dump directory of the " WHAT}

// Each row gives the name, the mask of stanza kinds that accept it, the value type, the default
// text, the lowest and highest value, and a description. Types without a numeric range leave both
// limits at 0. A null default differs from an empty one: it marks a keyword with no default text
// at all, as JOB_LIMIT_POLICY does. Defaults such as $(SPOOL)/history are stored unexpanded. One
// daemon line becomes seven rows by joining string literals, so "CM" yields CM, CM_LOG, CM_DEBUG,
// MAX_CM_LOG, MAX_CM_LOGBUFFER, TRUNC_CM_LOG_ON_OPEN and CM_COREDUMP_DIR. Names must stay unique
// even when letter case is ignored.
const ConfigKeyword kKeywords[] = {
    // Files and directories.
    {"ADMIN_FILE", CFGK_CLUSTER, CFG_PATH, "", 0, 0,
     "administration file holding the stanzas; relative to the configuration file's folder"},
    {"BIN", CFGK_CLUSTER, CFG_PATH, "/usr/bin", 0, 0, "folder of the system's programs"},
    {"LOG", CFGK_CLUSTER, CFG_PATH, "/var/morv/log", 0, 0, "log directory"},
    {"SPOOL", CFGK_CLUSTER, CFG_PATH, "/var/morv/spool", 0, 0, "spool directory"},
    {"EXECUTE", CFGK_CLUSTER, CFG_PATH, "/var/morv/execute", 0, 0, "execute directory"},
    {"COMM", CFGK_CLUSTER, CFG_PATH, "/var/morv/comm", 0, 0, "communication directory"},
    {"RAS_DIR", CFGK_CLUSTER, CFG_PATH, "", 0, 0, "directory of the RAS logs (empty: LOG)"},
    {"HISTORY", CFGK_CLUSTER, CFG_PATH, "$(SPOOL)/history", 0, 0, "job history file"},
    {"RESERVATION_HISTORY", CFGK_CLUSTER, CFG_PATH, "$(SPOOL)/reservation_history", 0, 0,
     "reservation history file"},
    {"GLOBAL_HISTORY", CFGK_CLUSTER, CFG_PATH, "$(SPOOL)", 0, 0,
     "directory of merged global history files"},
    {"SAVELOGS", CFGK_CLUSTER, CFG_PATH, "", 0, 0, "save-log directory (empty: logs are not saved)"},
    {"MAIL", CFGK_CLUSTER, CFG_PATH, "/usr/sbin/sendmail", 0, 0, "local mailer program"},

    // Daemon programs and their logs.
    MORV_DAEMON_KEYWORDS("MASTER", "Morv_master", "MasterLog", "master"),
    MORV_DAEMON_KEYWORDS("CM", "Morv_CM", "CMLog", "central manager"),
    MORV_DAEMON_KEYWORDS("SCHEDD", "Morv_schedd", "ScheddLog", "schedd"),
    MORV_DAEMON_KEYWORDS("STARTD", "Morv_startd", "StartdLog", "startd"),
    MORV_DAEMON_KEYWORDS("STARTER", "Morv_starter", "StarterLog", "starter"),
    MORV_DAEMON_KEYWORDS("KBDD", "Morv_kbdd", "KbddLog", "keyboard activity daemon"),
    MORV_DAEMON_KEYWORDS("REGION_MGR", "Morv_region_mgr", "RegionMgrLog", "region manager"),
    MORV_DAEMON_KEYWORDS("RESOURCE_MGR", "Morv_resource_mgr", "ResourceMgrLog", "resource manager"),
    {"MVUSERPROXY_DEBUG", CFGK_CLUSTER, CFG_STRING, "", 0, 0, "debug flags of the user file proxy"},

    // Ports; 0 lets the system choose (tests only).
    {"MASTER_STREAM_PORT", CFGK_CLUSTER, CFG_INT, "9616", 0, kPortMax, "master stream port"},
    {"MASTER_DGRAM_PORT", CFGK_CLUSTER, CFG_INT, "9617", 0, kPortMax, "master datagram port"},
    {"MASTER_CONFIG_PORT", CFGK_CLUSTER, CFG_INT, "9601", 0, kPortMax,
     "master configuration service port"},
    {"SCHEDD_STREAM_PORT", CFGK_CLUSTER, CFG_INT, "9605", 0, kPortMax, "schedd stream port"},
    {"SCHEDD_STATUS_PORT", CFGK_CLUSTER, CFG_INT, "9606", 0, kPortMax, "schedd status port"},
    {"STARTD_STREAM_PORT", CFGK_CLUSTER, CFG_INT, "9611", 0, kPortMax, "startd stream port"},
    {"STARTD_DGRAM_PORT", CFGK_CLUSTER, CFG_INT, "9615", 0, kPortMax, "startd datagram port"},
    {"NEGOTIATOR_STREAM_PORT", CFGK_CLUSTER, CFG_INT, "9614", 0, kPortMax, "negotiator port"},
    {"COLLECTOR_STREAM_PORT", CFGK_CLUSTER, CFG_INT, "9612", 0, kPortMax,
     "negotiator collector stream port"},
    {"COLLECTOR_DGRAM_PORT", CFGK_CLUSTER, CFG_INT, "9613", 0, kPortMax,
     "negotiator collector datagram port"},
    {"RESOURCE_MGR_STREAM_PORT", CFGK_CLUSTER, CFG_INT, "9618", 0, kPortMax,
     "resource manager stream port"},
    {"RESOURCE_MGR_DGRAM_PORT", CFGK_CLUSTER, CFG_INT, "9619", 0, kPortMax,
     "resource manager datagram port"},
    {"REGION_MGR_STREAM_PORT", CFGK_CLUSTER, CFG_INT, "9680", 0, kPortMax,
     "region manager stream port"},
    {"INTERNAL_DAEMON_SOCKET_FAMILY", CFGK_CLUSTER, CFG_FAMILY, "AF_INET", 0, 0,
     "address family the daemons use between themselves"},

    // Managers, administrators and security.
    {"CENTRAL_MANAGER_LIST", CFGK_CLUSTER, CFG_LIST, "", 0, 0,
     "central manager candidates, primary first (machine names)"},
    {"RESOURCE_MGR_LIST", CFGK_CLUSTER, CFG_LIST, "", 0, 0,
     "resource manager candidates, primary first (machine names)"},
    {"MORV_ADMIN", CFGK_CLUSTER, CFG_LIST, "", 0, 0, "administrators (user names)"},
    {"MACHINE_AUTHENTICATE", CFGK_CLUSTER, CFG_BOOL, "false", 0, 0,
     "only machines of the configuration may run the daemons"},
    {"DAEMON_PRIVILEGED_PORTS", CFGK_CLUSTER, CFG_BOOL, "true", 0, 0,
     "daemons on other hosts prove themselves by a privileged source port (false: by their address)"},
    {"SEC_ENABLEMENT", CFGK_CLUSTER, CFG_STRING, "", 0, 0, "security mechanism (TRELVO or empty)"},
    {"CM_CHECK_USERID", CFGK_CLUSTER, CFG_BOOL, "true", 0, 0,
     "job queries answer only users known on the resource manager's host"},
    {"SEC_ADMIN_GROUP", CFGK_CLUSTER, CFG_STRING, "", 0, 0, "security administrator group"},
    {"SEC_SERVICES_GROUP", CFGK_CLUSTER, CFG_STRING, "", 0, 0, "security services group"},
    {"CLUSTER_AUTH_DIR", CFGK_CLUSTER, CFG_PATH, "/var/morv/security", 0, 0,
     "folder of the cluster's key, certificate and authorized keys (mvrclusterauth -k)"},
    {"MV_RSH_COMMAND", CFGK_CLUSTER, CFG_STRING, "default", 0, 0,
     "remote shell of mvrctl: an absolute path, or default (/usr/bin/rsh)"},

    // Master.
    {"START_DAEMONS", CFGK_CLUSTER, CFG_BOOL, "true", 0, 0, "the master starts the local daemons"},
    {"RESTARTS_PER_HOUR", CFGK_CLUSTER, CFG_INT, "12", 0, kIntMax,
     "restart budget of each daemon per hour (the master lowers values above 120)"},
    {"PUBLISH_OBITUARIES", CFGK_CLUSTER, CFG_BOOL, "true", 0, 0,
     "mail the administrators when a daemon dies"},
    {"OBITUARY_LOG_LENGTH", CFGK_CLUSTER, CFG_INT, "25", 0, 100000,
     "log lines sent with an obituary"},
    {"MASTER_STOP_WAIT", CFGK_CLUSTER, CFG_INT, "30", 0, kIntMax,
     "seconds a daemon the master stops gets between SIGTERM and SIGKILL"},
    {"KBDD_RUNS_HERE", CFGK_CLUSTER, CFG_BOOL, "false", 0, 0, "the keyboard activity daemon runs on the nodes"},
    {"SCHEDULER_VERSION_FILE", CFGK_CLUSTER, CFG_PATH, "/opt/quendrymv/Morv/scheduler/vrmfFile", 0, 0,
     "version file of the scheduler package (missing or empty: not compared)"},
    {"RESOURCE_MGR_VERSION_FILE", CFGK_CLUSTER, CFG_PATH, "/opt/quendrymv/Morv/resmgr/vrmfFile", 0, 0,
     "version file of the resource manager package (missing or empty: not compared)"},
    {"RESOURCE_MGR_BIN", CFGK_CLUSTER, CFG_PATH, "/opt/quendrymv/Morv/resmgr/full/bin", 0, 0,
     "folder of the resource manager package's commands (Morv_master -E)"},
    {"TCP_TW_RECYCLE_FILE", CFGK_CLUSTER, CFG_PATH, "/proc/sys/net/ipv4/tcp_tw_recycle", 0, 0,
     "kernel setting the master turns on while it stops daemons (with MV_ENABLE_TCP_REUSE=yes)"},
    {"FAILOVER_HEARTBEAT_INTERVAL", CFGK_CLUSTER, CFG_INT, "300", kIntMin, kIntMax,
     "seconds between manager heartbeats (the master replaces values below 1)"},
    {"FAILOVER_HEARTBEAT_RETRIES", CFGK_CLUSTER, CFG_INT, "6", kIntMin, kIntMax,
     "missed manager heartbeats before a take-over (the master replaces values below 1)"},
    {"FAILOVER_NOTIFY_WAIT", CFGK_CLUSTER, CFG_INT, "60", 1, 86400,
     "seconds a manager change notification waits for the masters' protocol versions"},
    {"FAILOVER_NOTIFY_THREADS", CFGK_CLUSTER, CFG_INT, "8", 1, 256,
     "most threads a master uses to tell the cluster of a manager change"},
    {"JOB_LIMIT_POLICY", CFGK_CLUSTER, CFG_INT, nullptr, kIntMin, kIntMax,
     "seconds between job limit checks (not set: POLLING_FREQUENCY x POLLS_PER_UPDATE)"},
    {"JOB_ACCT_Q_POLICY", CFGK_CLUSTER, CFG_INT, "300", kIntMin, kIntMax,
     "seconds between accounting updates"},
    {"POLLING_FREQUENCY", CFGK_CLUSTER, CFG_INT, "0", 0, kIntMax,
     "keyboard activity polling period in seconds"},
    {"POLLS_PER_UPDATE", CFGK_CLUSTER, CFG_INT, "0", 0, kIntMax,
     "polls between display reconnection attempts"},
    {"FS_INTERVAL", CFGK_CLUSTER, CFG_INT, "5", 0, kIntMax,
     "minutes between file-system checks (0: no checks)"},
    {"FS_NOTIFY", CFGK_CLUSTER, CFG_RANGE, nullptr, -1, INT64_MAX,
     "free bytes: mail below low, all clear above high"},
    {"FS_SUSPEND", CFGK_CLUSTER, CFG_RANGE, nullptr, -1, INT64_MAX,
     "free bytes: suspend below low, resume above high"},
    {"FS_TERMINATE", CFGK_CLUSTER, CFG_RANGE, nullptr, -1, INT64_MAX,
     "free bytes: stop the master below low"},
    {"INODE_NOTIFY", CFGK_CLUSTER, CFG_RANGE, nullptr, -1, INT64_MAX,
     "free inodes: mail below low, all clear above high"},
    {"INODE_SUSPEND", CFGK_CLUSTER, CFG_RANGE, nullptr, -1, INT64_MAX,
     "free inodes: suspend below low, resume above high"},
    {"INODE_TERMINATE", CFGK_CLUSTER, CFG_RANGE, nullptr, -1, INT64_MAX,
     "free inodes: stop the master below low"},

    // Resource manager.
    {"MACHINE_UPDATE_INTERVAL", CFGK_CLUSTER, CFG_INT, "300", 0, kIntMax / 1000,
     "seconds without news after which a daemon counts as down"},
    {"STALE_ENERGY_TAG_CLEANUP", CFGK_CLUSTER, CFG_INT, "0", kIntMin, kIntMax,
     "days after which unused energy tags are removed (below 1: never)"},
    {"CONSUMABLE_RESOURCES_ENFORCED", CFGK_CLUSTER, CFG_ENFORCED, "", 0, 0,
     "consumable resources held to what the startds report: ALL, or some of ConsumableCpus, "
     "ConsumableMemory, ConsumableVirtualMemory, ConsumableLargePageMemory (empty: none)"},
    {"CONSUMABLE_MEMORY_BASIS", CFGK_CLUSTER, CFG_MEMORY_BASIS, "REAL", 0, 0,
     "memory that ConsumableMemory is held to: TOTAL (real plus large-page memory) or REAL"},

    // Energy and power management (doc/power.md).
    {"POWER_PROGRAM", CFGK_CLUSTER, CFG_STRING, "/opt/ktopo/bin/rpower", 0, 0,
     "absolute path of the remote power program that suspends, wakes and queries nodes"},
    {"POWER_ACTION", CFGK_CLUSTER, CFG_STRING, "", 0, 0,
     "what the power program does besides: shutdown (-o), reset (-r) or nothing"},
    {"POWER_VERSION_CHECK_OVERRIDE", CFGK_CLUSTER, CFG_BOOL, "false", 0, 0,
     "accept a power program that fails the version check (honoured only by test builds)"},
    {"ENERGY_DATABASE", CFGK_CLUSTER, CFG_STRING, "", 0, 0,
     "ODBC data source of the energy coefficients and energy policy tags (empty: none)"},

    // Stanza type of every stanza.
    {"type", (1u << CFG_KIND_COUNT) - 1, CFG_STRING, nullptr, 0, 0,
     "kind of the stanza"},

    // Machines (and, for the inherited ones, machine groups and the default).
    {"address", CFGK_MACHINE, CFG_ADDRESS, nullptr, 0, 0,
     "address the machine is reached at and connects from (not set: its name is resolved)"},
    {"alias", CFGK_MACHINE, CFG_LIST, "", 0, 0, "further names of the machine"},
    {"adapter_stanzas", CFGK_MACHINE, CFG_LIST, "", 0, 0, "the machine's adapter stanzas"},
    {"region", kMachineSide, CFG_STRING, "", 0, 0, "region stanza the machine belongs to"},
    {"schedd_runs_here", kMachineSide, CFG_BOOL, "false", 0, 0, "a schedd runs on the machine"},
    {"startd_runs_here", kMachineSide, CFG_BOOL, "true", 0, 0, "a startd runs on the machine"},
    {"schedd_host", kMachineSide, CFG_BOOL, "false", 0, 0, "the machine is a public schedd host"},
    {"submit_only", kMachineSide, CFG_BOOL, "false", 0, 0, "the machine only submits jobs"},
    {"master_node_exclusive", kMachineSide, CFG_BOOL, "false", 0, 0,
     "the machine runs master tasks of parallel jobs only"},
    {"max_starters", kMachineSide, CFG_INT, "1", 0, kIntMax, "job steps the startd runs at once"},
    {"machine_mode", kMachineSide, CFG_STRING, "general", 0, 0,
     "kind of work the machine accepts"},
    {"feature", kMachineSide, CFG_LIST, "", 0, 0, "features of the machine"},
    {"resources", kMachineSide, CFG_RESOURCES, "", 0, 0,
     "consumable resources of the machine: name(amount) entries; memory in megabytes unless a "
     "unit is given; name(ALL): the amount the startd reports"},
    {"super_node", kMachineSide, CFG_INT, "-1", -1, kIntMax, "super node index (-1: none)"},
    {"super_segment", kMachineSide, CFG_INT, "-1", -1, kIntMax, "super segment index (-1: none)"},
    {"shuffle_exchange_segment", kMachineSide, CFG_INT, "-1", -1, kIntMax,
     "shuffle-exchange segment index (-1: none)"},
    {"sector", kMachineSide, CFG_INT, "-1", -1, kIntMax, "sector index (-1: none)"},

    {"machine_power_management_policy", kMachineSide, CFG_STRING, "off", 0, 0,
     "when the machine may be put in standby: five crontab fields and minutes, all, or off"},

    // Machine groups.
    {"machine_list", CFGK_MACHINE_GROUP, CFG_LIST, "", 0, 0, "member machine names"},

    // Regions.
    {"region_mgr_list", CFGK_REGION, CFG_LIST, "", 0, 0,
     "region manager candidates, primary first (machine names)"},
    {"adapter_heartbeat_interval", CFGK_REGION, CFG_INT, "30", 0, kIntMax,
     "seconds between adapter heartbeats"},
    {"adapter_heartbeat_retries", CFGK_REGION, CFG_INT, "3", 0, kIntMax,
     "missed adapter heartbeats before an adapter counts as down"},
    {"adapter_heartbeat_port", CFGK_REGION, CFG_INT, "9681", 0, kPortMax,
     "datagram port of the adapter heartbeats"},

    // Adapters.
    {"adapter_name", CFGK_ADAPTER, CFG_STRING, "", 0, 0, "device name (eth0, ib0, ...)"},
    {"network_type", CFGK_ADAPTER, CFG_STRING, "", 0, 0, "network type the jobs ask for"},
    {"interface_name", CFGK_ADAPTER, CFG_STRING, "", 0, 0, "host name of the interface"},
    {"interface_address", CFGK_ADAPTER, CFG_ADDRESS, nullptr, 0, 0, "address of the interface"},
    {"interface_netmask", CFGK_ADAPTER, CFG_ADDRESS, nullptr, 0, 0, "netmask of the interface"},
    {"adapter_kind", CFGK_ADAPTER, CFG_STRING, "", 0, 0,
     "ethernet, switch, infiniband, infiniband_port, hfi, striped or aggregate"},
    {"network_id", CFGK_ADAPTER, CFG_INT, "0", 0, INT64_MAX, "switch network the adapter is on"},
    {"adapter_windows", CFGK_ADAPTER, CFG_INT, "0", 0, kIntMax, "windows a switch adapter offers"},
    {"adapter_memory", CFGK_ADAPTER, CFG_INT, "0", 0, INT64_MAX, "memory of a switch adapter, bytes"},
    {"port_number", CFGK_ADAPTER, CFG_INT, "0", 0, kIntMax, "port of an InfiniBand adapter port"},
    {"collective_groups", CFGK_ADAPTER, CFG_INT, "0", 0, kIntMax, "collective groups of an HFI adapter"},
    {"member_adapters", CFGK_ADAPTER, CFG_LIST, "", 0, 0, "adapter stanzas an aggregate adapter manages"},

    // Classes, users and groups.
    {"class_comment", CFGK_CLASS, CFG_STRING, "", 0, 0, "description of the class"},
    {"priority", CFGK_CLASS | CFGK_USER | CFGK_GROUP, CFG_INT, "0", kIntMin, kIntMax,
     "priority of the class, user or group"},
    {"maxjobs", CFGK_CLASS | CFGK_USER | CFGK_GROUP, CFG_INT, "-1", -1, kIntMax,
     "jobs at once (-1: no limit)"},
    {"default_class", CFGK_USER, CFG_STRING, "", 0, 0, "class of the user's jobs by default"},
    {"default_group", CFGK_USER, CFG_STRING, "", 0, 0, "group of the user's jobs by default"},
    {"include_users", CFGK_CLASS | CFGK_GROUP, CFG_LIST, "", 0, 0,
     "users allowed (empty: every user)"},
    {"exclude_users", CFGK_CLASS | CFGK_GROUP, CFG_LIST, "", 0, 0, "users refused"},
};

#undef MORV_DAEMON_KEYWORDS

// Derived from the array, so rows produced by the daemon macro are counted too and a new row needs
// no change here. It is a compile-time constant because the flag array in configKeywordIsOwn uses
// it as its size.
constexpr int kKeywordCount = sizeof(kKeywords) / sizeof(kKeywords[0]);

}  // namespace

// The result is a static string that the caller must not free. A number outside the enumeration,
// for example one cast from an integer, gives "unknown" instead of reading past the array.
const char* configKindName(ConfigStanzaKind kind) {
  if (kind < 0 || kind >= CFG_KIND_COUNT) return "unknown";
  return kKindNames[kind];
}

// The reverse of configKindName, ignoring letter case. It returns 0 and sets *kind on a match; on
// -1 it leaves *kind untouched, so a caller must check the result before using it. The kind
// pointer itself is not checked and must be valid.
int configKindFromName(const char* word, ConfigStanzaKind* kind) {
  if (word == nullptr) return -1;
  // The loop counts with an int because a plain enumeration has no ++ operator; the cast on a
  // match turns the position back into a kind.
  for (int k = 0; k < CFG_KIND_COUNT; ++k) {
    // The whole word has to match, so "machine" cannot be taken for "machine_group" and the order
    // of the names does not affect the result. "Region", for instance, matches at position 3.
    if (strcasecmp(word, kKindNames[k]) == 0) {
      *kind = static_cast<ConfigStanzaKind>(k);
      return 0;
    }
  }
  // A second spelling of machine_group. It stands outside kKindNames because that array has
  // exactly one name for each kind; converting the kind back with configKindName therefore gives
  // "machine_group", not the short form.
  if (strcasecmp(word, "mach_group") == 0) {
    *kind = CFG_MACHINE_GROUP;
    return 0;
  }
  // Reached only when neither the names nor the short form matched; an empty word ends up here as
  // well.
  return -1;
}

// Works like configKindName, but its bounds are the first and last enumerators instead of a count.
// CFG_MEMORY_BASIS must therefore remain the last type, or later ones would be reported as
// "unknown".
const char* configTypeName(ConfigValueType type) {
  if (type < CFG_STRING || type > CFG_MEMORY_BASIS) return "unknown";
  return kTypeNames[type];
}

namespace {

// A case-insensitive hash and equality over C texts, so that a lookup
// neither copies nor lowers its key.
struct CaseHash {
  // Two names that CaseEqual calls equal must get the same hash, or the map would search the wrong
  // bucket; that is why each byte is lowered before it is mixed in. "BIN" and "bin" give the same
  // number. The text must be zero-terminated and not null, which findConfigKeyword checks
  // beforehand.
  size_t operator()(const char* s) const {
    size_t h = 14695981039346656037ull;  // FNV-1a over the lower-cased bytes
    for (; *s != '\0'; ++s) {
      // The inner cast matters where char is signed: a byte above 127 would reach tolower as a
      // negative number, for which its behaviour is undefined.
      h ^= static_cast<unsigned char>(tolower(static_cast<unsigned char>(*s)));
      // The product is meant to overflow; unsigned arithmetic simply wraps around.
      h *= 1099511628211ull;
    }
    return h;
  }
};
// Without this the map would compare the pointers themselves, and a name held in a caller's buffer
// would not match the table's literal with the same letters.
struct CaseEqual {
  bool operator()(const char* a, const char* b) const { return strcasecmp(a, b) == 0; }
};

// The table by name, ignoring letter case, built on first use: every value
// of every stanza is looked up, so a walk of the table per lookup dominated
// the reading of large configurations. The keys are the table's own names.
const std::unordered_map<const char*, const ConfigKeyword*, CaseHash, CaseEqual>& keywordIndex() {
  // A static local is initialised once, even if several threads make the first call together; the
  // others wait until the map is complete. Afterwards it is const and lookups only read it.
  // Building it on demand also makes it usable from static initialisers in other source files.
  static const std::unordered_map<const char*, const ConfigKeyword*, CaseHash, CaseEqual> index = [] {
    std::unordered_map<const char*, const ConfigKeyword*, CaseHash, CaseEqual> m;
    // Room for twice the number of entries is set aside first, so the map does not rehash while it
    // is being filled and the buckets stay sparsely used.
    m.reserve(kKeywordCount * 2);
    // The map stores addresses of the rows, not copies, which is what lets configKeywordIndex work
    // out a position from a lookup result. If two rows had names differing only in letter case,
    // emplace would keep the earlier one and the later row could not be found by name.
    for (int i = 0; i < kKeywordCount; ++i) m.emplace(kKeywords[i].name, &kKeywords[i]);
    return m;
  }();
  // Handed out by reference, so a lookup does not copy the map.
  return index;
}

}  // namespace

// Finds the row for a complete name in any letter case, or returns null when there is none. The
// same row comes back for every spelling, and the caller does not own it.
const ConfigKeyword* findConfigKeyword(const char* name) {
  // Null has to be turned away here because CaseHash reads the first byte without checking.
  if (name == nullptr) return nullptr;
  const auto& index = keywordIndex();
  // The caller's pointer is used as the key only during the search and is not kept, so a temporary
  // buffer will do.
  auto it = index.find(name);
  return it != index.end() ? it->second : nullptr;
}

// Gives access by position in table order. A caller can walk the table by counting up from 0 until
// null comes back, without knowing the number of rows. Positions shift when a row is inserted, so
// they are no lasting identifiers.
const ConfigKeyword* configKeywordAt(int i) {
  if (i < 0 || i >= kKeywordCount) return nullptr;
  return &kKeywords[i];
}

// The reverse of configKeywordAt. Null, or a pointer that does not lie within the table, gives -1,
// and a copy of a row counts as outside even if its contents are the same.
int configKeywordIndex(const ConfigKeyword* keyword) {
  // Pointer subtraction counts rows, not bytes: the row of SPOOL is the fourth, so its result is
  // 3.
  if (keyword >= &kKeywords[0] && keyword < &kKeywords[kKeywordCount]) return int(keyword - kKeywords);
  return -1;
}

// Returns 1 for keywords whose value belongs to the stanza that gives it, such as an address or a
// member list, and 0 for the rest. A lookup that finds nothing in a stanza can use this to decide
// whether to look further.
int configKeywordIsOwn(const ConfigKeyword* keyword) {
  // The single list behind both ways of answering below: the flags for rows of the table and the
  // comparison by name for other entries. A keyword added here takes effect in both.
  static const char* const kOwn[] = {
      "address",           "alias",           "adapter_stanzas", "machine_list",
      "interface_address", "interface_netmask", "interface_name", "type",
  };
  // Resolved once, a flag an entry of the table: every lookup that falls
  // through a stanza asks.
  struct Own {
    // The braces set every flag to false, so only listed names need to be marked. The array is
    // wrapped in a struct because a function, and so the lambda below, cannot return a bare array.
    bool of[kKeywordCount] = {};
  };
  // Filled once, on the first call. Its lookups may trigger the building of the keyword index;
  // this cannot loop back, since building the index does not ask for these flags.
  static const Own own = [] {
    Own o;
    for (const char* name : kOwn) {
      // A listed name without a row in the table is passed over, since there would be no position
      // to mark. The pointer difference is the same position that configKeywordIndex returns.
      if (const ConfigKeyword* k = findConfigKeyword(name)) o.of[k - kKeywords] = true;
    }
    return o;
  }();
  // Lets the result of findConfigKeyword be passed on unchecked: an unknown keyword counts as not
  // own.
  if (keyword == nullptr) return 0;
  // A keyword that is not the table's own entry is judged by its name.
  if (keyword >= &kKeywords[0] && keyword < &kKeywords[kKeywordCount]) return own.of[keyword - kKeywords] ? 1 : 0;
  // Handles entries stored elsewhere, such as a copied row, for which a position in the flags has
  // no meaning. It costs up to eight comparisons, and the entry's name must not be null.
  for (const char* name : kOwn) {
    if (strcasecmp(keyword->name, name) == 0) return 1;
  }
  return 0;
}
