// The configuration service of a configuration host's master: the nodes
// whose configuration comes from a configuration host fetch the raw
// configuration buffers of this master (79 RawCfgCmd), deregister
// (224 DeregisterHostCmd) and ask for the configuration statistics after a
// check for changes (13 ConfigStatsCmd). The service exists only while the
// master's own configuration comes from the database; its listener is the
// master configuration port. The wire forms: doc/config-service.md.
//
// Thread-safety: the transactions run on connection workers; the change
// check on its thread of its own (ConfigCheck); the statistics object is
// reference counted and constant once made.
#ifndef MORV_MASTER_CONFIG_SERVICE_H
#define MORV_MASTER_CONFIG_SERVICE_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/config/mv_config_stats.h"
#include "lib/fwork/route_flag.h"
#include "lib/fwork/trans_action.h"
#include "lib/sdo/context.h"
#include "lib/util/datum.h"
#include "lib/util/mvstring.h"

// The data items of the statistics object.
constexpr MV_Specification MV_VarMvConfigDBStatsORIGIN = static_cast<MV_Specification>(148000);
constexpr MV_Specification MV_VarMvConfigDBStatsClassListMod = static_cast<MV_Specification>(148001);
constexpr MV_Specification MV_VarMvConfigDBStatsUserListMod = static_cast<MV_Specification>(148002);
constexpr MV_Specification MV_VarMvConfigDBStatsGroupListMod = static_cast<MV_Specification>(148003);
constexpr MV_Specification MV_VarMvConfigDBStatsMClusterListMod = static_cast<MV_Specification>(148004);
constexpr MV_Specification MV_VarMvConfigDBStatsMachineGroupListMod = static_cast<MV_Specification>(148005);
constexpr MV_Specification MV_VarMvConfigDBStatsClusterMod = static_cast<MV_Specification>(148006);
constexpr MV_Specification MV_VarMvConfigDBStatsMAX = static_cast<MV_Specification>(148007);

// The stream word the statistics object is routed under.
constexpr RouteFlag_t kConfigStatsWord = makeRouteFlag(MV_XactConfigurator, MV_XactMaster, ConfigStatsCmd);

// What the configuration in force was read from: the change marks of the
// six parts of the configuration in the database (class list, user list,
// group list, multicluster list, machine group list, cluster) and the
// master configuration file's identity. The database keeps no times of
// its own, so a part's mark is a 64-bit digest of its rows: it changes
// whenever a row of that part does. Only the marks travel.
class MvConfigDBStats : public Context {
 public:
  enum { CLASS_LIST, USER_LIST, GROUP_LIST, MCLUSTER_LIST, MACHINE_GROUP_LIST, CLUSTER, PARTS };

  MV_Type sub_type() const override { return MV_ConfigDBStatsType; }
  const char* type_name() const override { return "MvConfigDBStats"; }
  int encode(MvStream& s) override;
  int do_insert(MV_Specification spec, Element* e) override;
  Element* fetch(MV_Specification spec) override;

  // Non-zero when the master configuration file is not the one read.
  int isMasterFileChanged() const;
  // Non-zero when 'now' holds other marks than these.
  int differs(const MvConfigDBStats& now) const;

  int64_t mod[PARTS] = {};
  MvConfigFileStat master_file;
};

// Reads the change marks of the configuration in the database through the
// process's pool into 'out'. 0, or -1 (logged) when the database cannot
// be read.
int getDBTimes(MvConfigDBStats* out);

// Runs "'program' -r" (the configurator) and reads the raw configuration
// buffers it writes to its standard output into 'out' (new malloc memory
// the caller frees). 0, or -1 with 'why' when it cannot be run, fails or
// writes something else, or does not end within 'seconds' (it is then
// killed).
int fetchRawConfigBuffers(const string& program, std::vector<datum>* out, string* why, int seconds = 300);

// The raw buffers a master holds, freed with it.
struct RawConfigBuffers {
  RawConfigBuffers() {}
  ~RawConfigBuffers();
  RawConfigBuffers(const RawConfigBuffers&) = delete;
  RawConfigBuffers& operator=(const RawConfigBuffers&) = delete;
  std::vector<datum> buffers;
};

// The hand-over between statistics requests and the change-check thread
// ("Get configuration from DB"): a request waits until a check that ends
// after its arrival has run; all the requests that wait when a check ends
// are answered by it, so requests that arrive together cost one check.
// Without its thread (it could not start) a request runs the check
// itself, one at a time. Thread-safe; the object must outlive its thread
// (it runs as long as the process).
class ConfigCheck {
 public:
  explicit ConfigCheck(std::function<void()> check) : check_(std::move(check)) {}

  // Stops the thread and waits for it; waiting requests return.
  ~ConfigCheck();

  // Starts the thread; its result (negative: not started, logged).
  int start();
  // Asks for a check and returns once one has ended after the call.
  void awaitCheck();
  // Checks ended so far; requests waiting for one now.
  int checksRun();
  int waiting();

 private:
  static void getConfigFromDBThread(void* self);
  void loop();

  std::function<void()> check_;  // constant after construction
  std::mutex get_db_conf_mtx;    // guards everything below
  std::condition_variable start_get_db_conf_cnd;
  std::condition_variable fin_get_db_conf_cnd;
  int db_conf_req_count = 0;
  int64_t checks_ended = 0;
  bool running = false;        // the thread runs
  bool stopping = false;
  std::mutex own_check_lock;   // one check at a time without the thread
};

// 13: the configuration statistics after a check for changes. Gives up the
// thread control: it waits for the check.
class MvConfigStatsInboundTx : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
};

// 79: the raw configuration buffers; the asking host is then registered.
class InboundRawConfiguratorTransAction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 224: the asking host is deregistered. No reply.
class DeregisterHostCommandIn : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// What the transactions need of the master.
class ConfigServiceHost {
 public:
  virtual ~ConfigServiceHost() {}
  // Whether the configuration in force comes from the database.
  virtual bool dbConfigured() = 0;
  // The statistics of the configuration in force with a reference for the
  // caller, or null.
  virtual MvConfigDBStats* configStats() = 0;
  // The raw buffers of the configuration in force (never null).
  virtual std::shared_ptr<const RawConfigBuffers> rawConfigBuffers() = 0;
  // Returns once a check for changes that ended after the call has run.
  virtual void awaitConfigCheck() = 0;
  virtual void requestHostRegistration(const string& host) = 0;
  virtual void requestHostDeregistration(const string& host) = 0;
};

// The port of the configuration service: 'configured' when above 0, else
// the services database's port of "MasterConfigService", else 9601.
int masterConfigPort(int configured);

#endif  // MORV_MASTER_CONFIG_SERVICE_H
