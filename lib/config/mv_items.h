// Data-item numbers of the cluster model: machine, machine group, machine
// group instance, region, adapter and cluster. They are part of the wire
// format (doc/cluster-model.md): never renumber one, only add.
//
// Each class has a range with a change bit per item (ORIGIN to MAX, both
// exclusive). Items numbered outside every change-bit range (the name, and
// the few extension items) have no bit: they travel on every routing of the
// object, a routing of changed items included.
#ifndef MORV_LIB_CONFIG_MV_ITEMS_H
#define MORV_LIB_CONFIG_MV_ITEMS_H

#include "lib/sdo/mv_specification.h"

#define MV_ITEM(name, value) constexpr MV_Specification name = static_cast<MV_Specification>(value)

// Every configuration object: its name. No change bit.
MV_ITEM(MV_VarConfigName, 20001);

// Machines.
MV_ITEM(MV_MvMachineORIGIN, 25000);
MV_ITEM(MV_VarArchitecture, 25001);
MV_ITEM(MV_VarOpSys, 25002);
MV_ITEM(MV_VarStartdState, 25003);
MV_ITEM(MV_VarFeatureList, 25004);
MV_ITEM(MV_VarCustomMetric, 25005);
MV_ITEM(MV_VarMasterNodeExclusive, 25006);
MV_ITEM(MV_VarKeyboardIdle, 25007);
MV_ITEM(MV_VarStartdRunning, 25008);
MV_ITEM(MV_VarStartdEnteredCurrentState, 25009);
MV_ITEM(MV_VarStartdMicroSecTime, 25010);
MV_ITEM(MV_VarStartdConfigTime, 25011);
MV_ITEM(MV_VarSuperNode, 25012);
MV_ITEM(MV_VarSuperSegment, 25013);
MV_ITEM(MV_VarShuffleExchangeSegment, 25014);
MV_ITEM(MV_VarSector, 25015);
MV_ITEM(MV_VarDisk, 25016);
MV_ITEM(MV_VarFreeRealMemory, 25017);
MV_ITEM(MV_VarLargePageFree, 25018);
MV_ITEM(MV_VarMachineTmp, 25019);
MV_ITEM(MV_VarLoadAverage, 25020);
MV_ITEM(MV_VarMachineLevelDelay, 25021);
MV_ITEM(MV_VarMachineSpeed, 25022);
MV_ITEM(MV_VarPoolList, 25023);
MV_ITEM(MV_VarCpus, 25024);
MV_ITEM(MV_VarLargePageSize, 25025);
MV_ITEM(MV_VarLargePageCount, 25026);
MV_ITEM(MV_VarLargePageRealMemory, 25027);
MV_ITEM(MV_VarTotalRealMemory, 25028);
MV_ITEM(MV_VarRealMemory, 25029);
MV_ITEM(MV_VarSubnet, 25030);
MV_ITEM(MV_VarSwapSpace, 25031);
MV_ITEM(MV_VarStepList, 25032);
MV_ITEM(MV_VarReservationList, 25033);
MV_ITEM(MV_VarScheddState, 25034);
MV_ITEM(MV_VarScheddTotalJobs, 25035);
MV_ITEM(MV_VarScheddRunning, 25036);
MV_ITEM(MV_VarScheddPending, 25037);
MV_ITEM(MV_VarScheddStarting, 25038);
MV_ITEM(MV_VarScheddIdle, 25039);
MV_ITEM(MV_VarScheddUnexpanded, 25040);
MV_ITEM(MV_VarScheddHeld, 25041);
MV_ITEM(MV_VarScheddRemoved, 25042);
MV_ITEM(MV_VarScheddRemovePending, 25043);
MV_ITEM(MV_VarScheddCompleted, 25044);
MV_ITEM(MV_VarStartdRunsHere, 25045);
MV_ITEM(MV_VarScheddRunsHere, 25046);
MV_ITEM(MV_VarScheddHost, 25047);
MV_ITEM(MV_VarSubmitOnly, 25048);
MV_ITEM(MV_VarMachineRegion, 25049);
MV_ITEM(MV_VarMachineAddress, 25050);
MV_ITEM(MV_VarMachineAdapterList, 25051);
MV_ITEM(MV_VarMachineTimeStamp, 25052);
MV_ITEM(MV_VarMachineGroupInstance, 25053);
MV_ITEM(MV_VarMachineEnergyAwareEnabled, 25054);
MV_ITEM(MV_VarMachinePowerFrequency, 25055);
MV_ITEM(MV_VarMachineSupportedFreqs, 25056);
MV_ITEM(MV_VarMachinePowerFlags, 25057);
MV_ITEM(MV_VarMachineSmtState, 25058);
MV_ITEM(MV_VarMachineRSetSupportType, 25059);
MV_ITEM(MV_VarMachineResourceList, 25060);
MV_ITEM(MV_VarStartdUpTime, 25061);
MV_ITEM(MV_VarMachineConsumableCpus, 25062);
MV_ITEM(MV_VarMachineEnforceResources, 25063);
MV_ITEM(MV_MvMachineMAX, 25064);
// Machines, extension without change bits: virtual-memory statistics,
// which change on every report and are always sent.
MV_ITEM(MV_VarPagesFreed, 25501);
MV_ITEM(MV_VarPagesPagedIn, 25502);
MV_ITEM(MV_VarPagesPagedOut, 25503);
MV_ITEM(MV_VarPagesScanned, 25504);
// Machines, extension without change bits: the processor and multi-chip
// module managers, sent whole when the machine has them.
MV_ITEM(MV_VarMachineCpuManager, 25505);
MV_ITEM(MV_VarMachineMcmManager, 25506);

// The protocol version from which a peer understands an item; older peers
// are not sent it.
enum {
  MV_VERSION_LEVEL_DELAY = 220,
  MV_VERSION_ENERGY = 230,
};

// Machine groups.
MV_ITEM(MV_MvMachineGroupORIGIN, 26000);
MV_ITEM(MV_VarMachineGroupMemberNames, 26001);
MV_ITEM(MV_VarMachineGroupRegion, 26002);
MV_ITEM(MV_VarMachineGroupPowerPolicy, 26003);
MV_ITEM(MV_MvMachineGroupMAX, 26004);
// Machine groups, extension without a change bit: the member machines
// themselves, routed only under a word of startd information (228).
MV_ITEM(MV_VarMachineGroupMachines, 26501);
// Machine groups, extension without a change bit: the summary of the
// members the resource manager counted when it answered a group query
// (MvMachineGroupSummary), one int each, sent only once counted.
MV_ITEM(MV_VarMachineGroupSummaryFirst, 26601);
MV_ITEM(MV_VarMachineGroupScheddTotal, 26601);
MV_ITEM(MV_VarMachineGroupScheddAvail, 26602);
MV_ITEM(MV_VarMachineGroupScheddDown, 26603);
MV_ITEM(MV_VarMachineGroupScheddDrained, 26604);
MV_ITEM(MV_VarMachineGroupScheddDraining, 26605);
MV_ITEM(MV_VarMachineGroupScheddRunning, 26606);
MV_ITEM(MV_VarMachineGroupStepsTotal, 26607);
MV_ITEM(MV_VarMachineGroupStepsStarting, 26608);
MV_ITEM(MV_VarMachineGroupStepsIdle, 26609);
MV_ITEM(MV_VarMachineGroupStepsHeld, 26610);
MV_ITEM(MV_VarMachineGroupStepsPending, 26611);
MV_ITEM(MV_VarMachineGroupStepsRemovePending, 26612);
MV_ITEM(MV_VarMachineGroupStepsUnexpanded, 26613);
MV_ITEM(MV_VarMachineGroupStepsRemoved, 26614);
MV_ITEM(MV_VarMachineGroupStepsCompleted, 26615);
MV_ITEM(MV_VarMachineGroupStepsRunning, 26616);
MV_ITEM(MV_VarMachineGroupStartdTotal, 26617);
MV_ITEM(MV_VarMachineGroupStartdAvail, 26618);
MV_ITEM(MV_VarMachineGroupStartdDown, 26619);
MV_ITEM(MV_VarMachineGroupStartdSuspend, 26620);
MV_ITEM(MV_VarMachineGroupStartdIdle, 26621);
MV_ITEM(MV_VarMachineGroupStartdRunning, 26622);
MV_ITEM(MV_VarMachineGroupStartdBusy, 26623);
MV_ITEM(MV_VarMachineGroupRunningTasks, 26624);
MV_ITEM(MV_VarMachineGroupSummaryLast, 26624);

// Machine group instances (a machine's copy of its group's settings).
MV_ITEM(MV_MvMachineGroupInstanceORIGIN, 26100);
MV_ITEM(MV_VarInstanceGroupName, 26101);
MV_ITEM(MV_VarInstanceNumber, 26102);
MV_ITEM(MV_VarInstanceRegion, 26103);
MV_ITEM(MV_VarInstancePowerPolicy, 26104);
MV_ITEM(MV_VarMachineGroupInstanceSwapSpace, 26105);
MV_ITEM(MV_MvMachineGroupInstanceMAX, 26106);

// Regions, extension without change bits (the numbered range of a region
// holds only its manager list and its active manager).
MV_ITEM(MV_VarRegionAdapterHeartbeatInterval, 140101);
MV_ITEM(MV_VarRegionAdapterHeartbeatRetries, 140102);
MV_ITEM(MV_VarRegionAdapterHeartbeatPort, 140103);

// Adapters.
MV_ITEM(MV_MvAdapterORIGIN, 27000);
MV_ITEM(MV_VarAdapterName, 27001);
MV_ITEM(MV_VarAdapterNetworkType, 27002);
MV_ITEM(MV_VarAdapterInterfaceName, 27003);
MV_ITEM(MV_VarAdapterInterfaceAddress, 27004);
MV_ITEM(MV_VarAdapterInterfaceNetmask, 27005);
MV_ITEM(MV_VarAdapterNodeNumber, 27006);
MV_ITEM(MV_VarAdapterHeartbeatState, 27007);
MV_ITEM(MV_VarAdapterConfigState, 27008);
MV_ITEM(MV_VarAdapterConnectionState, 27009);
MV_ITEM(MV_VarAdapterInterfaceAddressIpv6, 27010);
MV_ITEM(MV_VarAdapterInterfaceNetmaskIpv6, 27011);
MV_ITEM(MV_MvAdapterMAX, 27012);

// The cluster.
MV_ITEM(MV_MvClusterORIGIN, 28000);
MV_ITEM(MV_VarClusterCentralManagerList, 28001);
MV_ITEM(MV_VarClusterResourceMgrList, 28002);
MV_ITEM(MV_VarClusterAdministratorList, 28003);
MV_ITEM(MV_VarClusterMachineList, 28004);
MV_ITEM(MV_VarClusterSubmitOnlyList, 28005);
MV_ITEM(MV_VarClusterSecEnablement, 28006);
MV_ITEM(MV_VarClusterSecAdminGroup, 28007);
MV_ITEM(MV_VarClusterMasterConfigPort, 28008);
MV_ITEM(MV_VarClusterSocketFamily, 28009);
MV_ITEM(MV_VarClusterCommDirectory, 28010);
MV_ITEM(MV_VarClusterLogDirectory, 28011);
MV_ITEM(MV_VarClusterSpoolDirectory, 28012);
MV_ITEM(MV_VarClusterExecuteDirectory, 28013);
MV_ITEM(MV_VarClusterHistoryFile, 28014);
MV_ITEM(MV_VarClusterReservationHistory, 28015);
MV_ITEM(MV_VarClusterSavelogs, 28016);
MV_ITEM(MV_VarClusterSavelogsEnabled, 28017);
MV_ITEM(MV_VarClusterFailoverInterval, 28018);
MV_ITEM(MV_VarClusterFailoverRetries, 28019);
MV_ITEM(MV_VarClusterMachineUpdateInterval, 28020);
MV_ITEM(MV_VarClusterEnergyAwareEnabled, 28021);
MV_ITEM(MV_VarClusterStaleEnergyTagCleanup, 28022);
MV_ITEM(MV_VarClusterRegionNames, 28023);
MV_ITEM(MV_VarClusterResourceEnforcement, 28024);
MV_ITEM(MV_VarClusterMemoryBasis, 28025);
MV_ITEM(MV_VarClusterEnergyCoeffs, 28026);
MV_ITEM(MV_MvClusterMAX, 28027);

#undef MV_ITEM

#endif  // MORV_LIB_CONFIG_MV_ITEMS_H
