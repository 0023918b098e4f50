// The region manager's command table: every transaction the daemon
// accepts, in one place.

#include "lib/fwork/command_driver.h"
#include "lib/fwork/command_table.h"
#include "regmgr/adapter_cmds.h"
#include "regmgr/registration.h"
#include "regmgr/regmgr_daemon.h"
#include "regmgr/regmgr_machine.h"
#include "regmgr/verify_relay.h"

namespace {

// One row: the transaction number that arrives on a connection, the name it is registered under,
// and the static function that runs its handler.
struct Slot {
  int number;
  const char* name;
  CommandRun_t run;
};

// A new inbound transaction needs its handler class and a row here; a number without a row is not
// registered by fillCommandTable. The driver's template argument ties the number to the class
// whose do_command reads the record, so the two must agree on the record's layout.
const Slot kSlots[] = {
    {StartdInfoTransaction, "StartdInfo", CommandDriver<StartdInfoInboundTransaction>::run},
    {StartdShutdownCmd, "StartdShutdown", CommandDriver<StartdShutdownCommand>::run},
    {VerifyStartdCmd, "VerifyStartdCmd", CommandDriver<VerifyStartdsInboundTransaction>::run},
    {SendAllAdapters, "SendAllAdapters", CommandDriver<SendAllAdaptersInboundTransaction>::run},
    {AdapterStatusCmd, "AdapterStatus", CommandDriver<AdapterStatusInboundTransaction>::run},
    {RESDnotifyCmd, "RESDnotify", CommandDriver<RESDnotifyInboundTransaction>::run},
    {RemoveStartdMonitoringCmd, "RemoveStartdMonitoring",
     CommandDriver<RemoveStartdMonitoringInboundTransaction>::run},
    {GetEnergyCoEfficientsCmd, "GetNodeCoEfficients", CommandDriver<RegMgrCoefficientsCommand>::run},
    {SendPowerModeCmd, "SendPowerModeCmd", CommandDriver<RegMgrPowerModeInboundTransaction>::run},
    {StartdVerifyNeededCmd, "StartdVerifyNeeded", CommandDriver<StartdVerifyNeededInboundTransaction>::run},
    {StartdVerifyAckCmd, "StartdVerifyAck", CommandDriver<StartdVerifyAckInboundTransaction>::run},
};

}  // namespace

// Called by initialize once the configuration has loaded, and so before startThreads opens the
// listeners: the first connection already finds the table filled.
void RegMgrDaemon::fillCommandTable() {
  CommandTable* t = commandTable();
  for (const Slot& s : kSlots) t->initCmd(s.number, string(s.name), s.run);
}
