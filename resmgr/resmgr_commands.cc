// The resource manager's command table: every transaction the daemon
// accepts, in one place. A slot whose transaction is not built into this
// daemon yet keeps its name and no driver, so its number is refused as an
// empty slot.

#include "lib/fwork/command_driver.h"
#include "lib/fwork/command_table.h"
#include "lib/job/power_management.h"
#include "resmgr/collector_cmds.h"
#include "resmgr/heartbeat_status_cmds.h"
#include "resmgr/query_service.h"
#include "resmgr/regmgr_cmds.h"
#include "resmgr/resmgr_daemon.h"
#include "resmgr/scheduler_events.h"
#include "resmgr/scheduler_registrations.h"
#include "resmgr/startd_info_forward.h"
#include "resmgr/startd_verify.h"

namespace {

// Connects the transaction numbers the daemon receives to the code that runs them. Constant rows
// pair a number with a printable name and a driver function, and a second list picks out the
// numbers open to user programs. At start-up one method hands the command table the daemon as
// context, registers the rows, and then opens the picked numbers to users. The second list holds
// bare numbers, so a command meant for users needs an entry in both lists, while one entered as a
// row alone stays closed to them.
struct Slot {
  // The key of the row: both registration and kUserSlots go by this number, so the order of the
  // rows carries no meaning for lookup.
  int number;
  // Free text that need not match the constant's spelling: RegmgrInfoTransaction goes by
  // "RegionMgrInfo", and GetEnergyCoEfficientsCmd by "GetNodeCoEfficients".
  const char* name;
  // An instance of CommandDriver's static run for one transaction class. The compiler cannot tell
  // whether that class belongs to the number beside it, so the pairing has to be checked by hand
  // when a row is added.
  CommandRun_t run;
};

// In the order the slots are filled.
const Slot kSlots[] = {
    {SendAllAdapters, "SendAllAdapters", CommandDriver<SendAllAdaptersInboundTransaction>::run},
    {RegMgrNotifyCmd, "RegMgrNotifyCmd", CommandDriver<RegMgrNotifyCommand>::run},
    {RegmgrInfoTransaction, "RegionMgrInfo", CommandDriver<RegMgrInfoInboundTransaction>::run},
    {StartdInfoTransaction, "StartdInfo", CommandDriver<StartdInfoInboundTransaction>::run},
    {StartdShutdownCmd, "StartdShutdown", CommandDriver<StartdShutdownCommand>::run},
    {QueryRegionsCmd, "QueryRegions", CommandDriver<QueryRegions>::run},
    {QueryJobsCmd, "QueryJobs", CommandDriver<QueryJobs>::run},
    {QueryMachinesCmd, "QueryMachines", CommandDriver<QueryMachines>::run},
    {RmRegisterCmd, "RegisterScheduler", CommandDriver<RmRegistrationInboundTransaction>::run},
    {ForwardStartdInfoTransaction, "ForwardStartdInfo",
     CommandDriver<ForwardStartdInfoInboundTransaction>::run},
    {GetActiveScheddsCmd, "GetActiveScheddsCmd", CommandDriver<GetActiveScheddsInboundTransaction>::run},
    {QueryMachineGroupCmd, "QueryMachineGroup", CommandDriver<QueryMachineGroup>::run},
    {QueryClustersCmd, "QueryClusters", CommandDriver<QueryClusters>::run},
    {QueryJobQueueSummaryCmd, "QueryJobQueueSummary", CommandDriver<QueryJobQueueSummary>::run},
    {CMnotifyCmd, "CMnotifyResd", CommandDriver<CMnotifyCommand>::run},
    {StartdVerifyNeededCmd, "StartdVerifyNeeded", CommandDriver<StartdVerifyNeededInboundTransaction>::run},
    {ScheddResetCmd, "ScheddReset", CommandDriver<ScheddResetCommand>::run},
    {ScheddShutdownCmd, "ScheddShutdown", CommandDriver<ScheddShutdownCommand>::run},
    {ScheddInfoTransaction, "ScheddInfo", CommandDriver<ScheddInfoInboundTransaction>::run},
    {SendHeartbeatStatusCmd, "HeartbeatStatus", CommandDriver<HeartbeatStatusInboundTransaction>::run},
    {RmApiEventCmd, "RmApiEvent", CommandDriver<RmdEventInboundTransaction>::run},
    {QueryRegisteredHostsCmd, "QueryRegisteredHosts",
     CommandDriver<QueryRegisteredHostsInboundTransaction>::run},
    {EventQueueDisabledCmd, "EventQueueDisabled", CommandDriver<EventQueueDisabledInboundTransaction>::run},
    {MoveSpoolJobsCmd, "MoveSpoolJobs", CommandDriver<MoveSpoolJobsInboundTransaction>::run},
    {QueryMachineVersionCmd, "QueryMachineVersion", CommandDriver<QueryMachineVersionCommand>::run},
    {JobEligibleCmd, "JobEligible", CommandDriver<JobEligibleInboundTransaction>::run},
    {GetEnergyCoEfficientsCmd, "GetNodeCoEfficients", CommandDriver<GetEnergyCoEfficientsCommand>::run},
    {QueryEnergyTagCmd, "QueryEnergyTag", CommandDriver<QueryEnergyTags>::run},
    {DeleteEnergyTagCmd, "DeleteEnergyTag", CommandDriver<RmDeleteETagCmdInboundTransaction>::run},
    {SendPowerModeCmd, "SendPowerModeCmd", CommandDriver<SendPowerModeCmdInboundTransaction>::run},
    {ChangePowerModeCmd, "ChangePowerModeCmd", CommandDriver<ChangePowerModeCmdInboundTransaction>::run},
    {GetPowerStateCmd, "GetPowerStateCmd", CommandDriver<GetPowerStateInboundTransaction>::run},
    {VerifyStartdCmd, "VerifyStartdCmd", CommandDriver<VerifyStartdsInboundTransaction>::run},
};

// The slots that users' programs (commands, the query interface, external
// schedulers) may send; the rest come only from daemons (doc/security.md).
const int kUserSlots[] = {
    QueryRegionsCmd,         QueryJobsCmd,         QueryMachinesCmd,        RmRegisterCmd,
    QueryMachineGroupCmd,    QueryClustersCmd,     QueryJobQueueSummaryCmd, RmApiEventCmd,
    QueryRegisteredHostsCmd, EventQueueDisabledCmd, QueryEnergyTagCmd,      DeleteEnergyTagCmd,
    ChangePowerModeCmd,
};

}  // namespace

// Called by initialize once the configuration is loaded and the log is set up.
void ResMgrDaemon::fillCommandTable() {
  CommandTable* t = commandTable();
  // Set before the first driver is registered, so that no row is entered in a table that has no
  // daemon behind it.
  t->setContext(this);
  for (const Slot& s : kSlots) t->initCmd(s.number, string(s.name), s.run);
  // Permission is given per number after the rows are in; for example QueryJobsCmd is registered
  // above and opened here, while ScheddShutdownCmd is only registered.
  for (int n : kUserSlots) t->allowUsers(n);
}
