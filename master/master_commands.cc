// The master's command table: every transaction the master accepts, in one
// place, by their names. A slot whose transaction is not built into the
// master yet keeps its name and no driver, so its number is refused as an
// empty slot.

#include "lib/fwork/command_driver.h"
#include "lib/fwork/command_table.h"
#include "lib/util/dprintf.h"
#include "master/master.h"
#include "master/config_service.h"
#include "master/failover_transactions.h"
#include "master/master_control.h"
#include "master/resd_notify.h"

namespace {

struct Slot {
  int number;
  const char* name;
  CommandRun_t run;
};

const Slot kSlots[] = {
    {ConfigStatsCmd, "ConfigStats", CommandDriver<MvConfigStatsInboundTx>::run},
    {GetScheddListTx, "GetScheddListTx", CommandDriver<GetScheddListInboundTransaction>::run},
    {ProtocolResetCmd, "ProtocolReset", CommandDriver<MasterProtocolResetCommand>::run},
    {CMtimeoutCmd, "CMtimeout", nullptr},
    {CMnotifyCmd, "CMnotify", nullptr},
    {CMheartbeatCmd, "CMheartbeat", nullptr},
    {CMrequestCmd, "CMrequest", nullptr},
    {CMretiringCmd, "CMretiring", nullptr},
    {ControlCmd, "Control", CommandDriver<ControlCommand>::run},
    {RawCfgCmd, "RawCfgCmd", CommandDriver<InboundRawConfiguratorTransAction>::run},
    {CkptOrderCmd, "CkptOrder", nullptr},
    {HierarchicalFailureCmd, "HierarchicalFailure", nullptr},
    {HierarchicalMessageCmd, "HierarchicalMessage", nullptr},
    {DisableSavelogCmd, "DisableSavelog", CommandDriver<DisableSavelogCommandIn>::run},
    {RegMgrNotifyCmd, "RegMgrNotify", nullptr},
    {RESDtimeoutCmd, "RESDtimeout", nullptr},
    {RESDnotifyCmd, "RESDnotify", CommandDriver<RESDnotifyCommandIn>::run},
    {RESDheartbeatCmd, "RESDheartbeat", nullptr},
    {RESDrequestCmd, "RESDrequest", nullptr},
    {RESDretiringCmd, "RESDretiring", nullptr},
    {RegMgrTimeoutCmd, "RegMgrTimeout", nullptr},
    {RegMgrHeartbeatCmd, "RegMgrHeartbeat", nullptr},
    {RegMgrRequestCmd, "RegMgrRequest", nullptr},
    {RegMgrRetiringCmd, "RegMgrRetiring", nullptr},
    {DeregisterHostCmd, "DeregisterHostCmd", CommandDriver<DeregisterHostCommandIn>::run},
    {MigrateOrderCmd, "MigrateOrder", nullptr},
    {MigrateUpdateCmd, "MigrateUpdate", nullptr},
};

}  // namespace

void Master::fillCommandTable() {
  CommandTable* t = commandTable();
  if (t == nullptr) return;
  // Transactions reach the master as their parm (Master::of).
  t->setContext(static_cast<Master*>(this));
  for (const Slot& s : kSlots) {
    // The framework's own handler stays where the master builds none yet.
    if (s.run == nullptr && t->is_valid(s.number)) continue;
    t->initCmd(s.number, string(s.name), s.run);
  }
  // Manager failover's transactions (failover_transactions.cc).
  fillFailoverCommands(t);
  // The checkpoint and migration tools' transactions (master_tools.cc).
  fillToolCommands(t);
  // Administrators' commands send the control request; the master proves
  // the user itself (master_control.cc).
  t->allowUsers(ControlCmd);
  // Any program may ask for the public schedds.
  t->allowUsers(GetScheddListTx);
}

Master* Master::of(const InboundTransAction& tx) { return static_cast<Master*>(tx.getParm()); }

void Master::resourceManagerNotice(const string& host) {
  std::lock_guard<std::mutex> hold(notice_lock);
  Last_known_RESD = host;
}

string Master::lastKnownResd() {
  std::lock_guard<std::mutex> hold(notice_lock);
  return Last_known_RESD;
}
