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

struct Slot {
  int number;
  const char* name;
  CommandRun_t run;
};

// In the order the slots are filled.
const Slot kSlots[] = {
    {120, "SendAllAdapters", CommandDriver<SendAllAdaptersInboundTransaction>::run},
    {189, "RegMgrNotifyCmd", CommandDriver<RegMgrNotifyCommand>::run},
    {208, "RegionMgrInfo", CommandDriver<RegMgrInfoInboundTransaction>::run},
    {20, "StartdInfo", CommandDriver<StartdInfoInboundTransaction>::run},
    {27, "StartdShutdown", CommandDriver<StartdShutdownCommand>::run},
    {207, "QueryRegions", CommandDriver<QueryRegions>::run},
    {31, "QueryJobs", CommandDriver<QueryJobs>::run},
    {32, "QueryMachines", CommandDriver<QueryMachines>::run},
    {202, "RegisterScheduler", CommandDriver<RmRegistrationInboundTransaction>::run},
    {228, "ForwardStartdInfo", CommandDriver<ForwardStartdInfoInboundTransaction>::run},
    {14, "GetActiveScheddsCmd", CommandDriver<GetActiveScheddsInboundTransaction>::run},
    {230, "QueryMachineGroup", CommandDriver<QueryMachineGroup>::run},
    {18, "QueryClusters", CommandDriver<QueryClusters>::run},
    {231, "QueryJobQueueSummary", CommandDriver<QueryJobQueueSummary>::run},
    {67, "CMnotifyResd", CommandDriver<CMnotifyCommand>::run},
    {263, "StartdVerifyNeeded", CommandDriver<StartdVerifyNeededInboundTransaction>::run},
    {22, "ScheddReset", CommandDriver<ScheddResetCommand>::run},
    {24, "ScheddShutdown", CommandDriver<ScheddShutdownCommand>::run},
    {19, "ScheddInfo", CommandDriver<ScheddInfoInboundTransaction>::run},
    {206, "HeartbeatStatus", CommandDriver<HeartbeatStatusInboundTransaction>::run},
    {203, "RmApiEvent", CommandDriver<RmdEventInboundTransaction>::run},
    {223, "QueryRegisteredHosts", CommandDriver<QueryRegisteredHostsInboundTransaction>::run},
    {225, "EventQueueDisabled", CommandDriver<EventQueueDisabledInboundTransaction>::run},
    {156, "MoveSpoolJobs", CommandDriver<MoveSpoolJobsInboundTransaction>::run},
    {234, "QueryMachineVersion", CommandDriver<QueryMachineVersionCommand>::run},
    {235, "JobEligible", CommandDriver<JobEligibleInboundTransaction>::run},
    {249, "GetNodeCoEfficients", CommandDriver<GetEnergyCoEfficientsCommand>::run},
    {247, "QueryEnergyTag", CommandDriver<QueryEnergyTags>::run},
    {248, "DeleteEnergyTag", CommandDriver<RmDeleteETagCmdInboundTransaction>::run},
    {257, "SendPowerModeCmd", CommandDriver<SendPowerModeCmdInboundTransaction>::run},
    {258, "ChangePowerModeCmd", CommandDriver<ChangePowerModeCmdInboundTransaction>::run},
    {266, "GetPowerStateCmd", CommandDriver<GetPowerStateInboundTransaction>::run},
    {50, "VerifyStartdCmd", CommandDriver<VerifyStartdsInboundTransaction>::run},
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

void ResMgrDaemon::fillCommandTable() {
  CommandTable* t = commandTable();
  t->setContext(this);
  for (const Slot& s : kSlots) t->initCmd(s.number, string(s.name), s.run);
  for (int n : kUserSlots) t->allowUsers(n);
}
