// The transaction numbers every program shares and the default port of each
// daemon service. A transaction number travels in the low 24 bits of the
// transaction word and indexes a daemon's command table, which has a slot
// for 0 to EndOfCommands - 1. A port given in the cluster configuration
// overrides the default of its service.
#ifndef MORV_LIB_FWORK_ALL_COMMANDS_H
#define MORV_LIB_FWORK_ALL_COMMANDS_H

// Every transaction in number order: MORV_COMMAND(name, number).
#define MORV_ALL_COMMANDS(MORV_COMMAND) \
  MORV_COMMAND(EOCMD, 0) \
  MORV_COMMAND(SetDebugFlags, 1) \
  MORV_COMMAND(MachFailureCmd, 2) \
  MORV_COMMAND(JobStartCmd, 3) \
  MORV_COMMAND(JobFlagsCmd, 4) \
  MORV_COMMAND(JobPrioCmd, 5) \
  MORV_COMMAND(UNUSED_JobRemoveCmd, 6) \
  MORV_COMMAND(JobNewCmd, 7) \
  MORV_COMMAND(JobRemovedCmd, 8) \
  MORV_COMMAND(JobStartedCmd, 9) \
  MORV_COMMAND(JobCompletedCmd, 10) \
  MORV_COMMAND(JobRejectedCmd, 11) \
  MORV_COMMAND(JobVacatedCmd, 12) \
  MORV_COMMAND(ConfigStatsCmd, 13) \
  MORV_COMMAND(GetActiveScheddsCmd, 14) \
  MORV_COMMAND(GetScheddListTx, 15) \
  MORV_COMMAND(BarrierCmd, 16) \
  MORV_COMMAND(RmStartdFilesTx, 17) \
  MORV_COMMAND(QueryClustersCmd, 18) \
  MORV_COMMAND(ScheddInfoTransaction, 19) \
  MORV_COMMAND(StartdInfoTransaction, 20) \
  MORV_COMMAND(CleanMachCmd, 21) \
  MORV_COMMAND(ScheddResetCmd, 22) \
  MORV_COMMAND(ScheddInfoCmd, 23) \
  MORV_COMMAND(ScheddShutdownCmd, 24) \
  MORV_COMMAND(SendAllJobsCmd, 25) \
  MORV_COMMAND(RequestDelegationTx, 26) \
  MORV_COMMAND(StartdShutdownCmd, 27) \
  MORV_COMMAND(XEventCmd, 28) \
  MORV_COMMAND(APIEventCmd, 29) \
  MORV_COMMAND(GetJobidCmd, 30) \
  MORV_COMMAND(QueryJobsCmd, 31) \
  MORV_COMMAND(QueryMachinesCmd, 32) \
  MORV_COMMAND(QueryConfigCmd, 33) \
  MORV_COMMAND(JobArrivedCmd, 34) \
  MORV_COMMAND(JobModifyCmd, 35) \
  MORV_COMMAND(ProtocolResetCmd, 36) \
  MORV_COMMAND(GetMachineNameCmd, 37) \
  MORV_COMMAND(PrioCmd, 38) \
  MORV_COMMAND(RemoveCmd, 39) \
  MORV_COMMAND(HoldCmd, 40) \
  MORV_COMMAND(OrderUserCmd, 41) \
  MORV_COMMAND(OrderJobCmd, 42) \
  MORV_COMMAND(GiveStatusLinesCmd, 43) \
  MORV_COMMAND(GiveStatusCmd, 44) \
  MORV_COMMAND(DrainCmd, 45) \
  MORV_COMMAND(ResumeCmd, 46) \
  MORV_COMMAND(FlushCmd, 47) \
  MORV_COMMAND(SuspendCmd, 48) \
  MORV_COMMAND(GetHistoryCmd, 49) \
  MORV_COMMAND(VerifyStartdCmd, 50) \
  MORV_COMMAND(RequestSchedTypeCmd, 51) \
  MORV_COMMAND(CheckpointJobCmd, 52) \
  MORV_COMMAND(KillJobCmd, 53) \
  MORV_COMMAND(InitiateJobCmd, 54) \
  MORV_COMMAND(VerifyJobCmd, 55) \
  MORV_COMMAND(VacateJobCmd, 56) \
  MORV_COMMAND(SendStarterCmd, 57) \
  MORV_COMMAND(CopyOutputFilesCmd, 58) \
  MORV_COMMAND(SendExecutableCmd, 59) \
  MORV_COMMAND(AcctUpdateCmd, 60) \
  MORV_COMMAND(AcctEventCmd, 61) \
  MORV_COMMAND(JobCkptCmd, 62) \
  MORV_COMMAND(JobStatusCmd, 63) \
  MORV_COMMAND(InitiateExecCmd, 64) \
  MORV_COMMAND(JobNotRunCmd, 65) \
  MORV_COMMAND(CMtimeoutCmd, 66) \
  MORV_COMMAND(CMnotifyCmd, 67) \
  MORV_COMMAND(CMheartbeatCmd, 68) \
  MORV_COMMAND(CMrequestCmd, 69) \
  MORV_COMMAND(CMretiringCmd, 70) \
  MORV_COMMAND(ControlCmd, 71) \
  MORV_COMMAND(JobCheckCmd, 72) \
  MORV_COMMAND(JobAPIReconnect, 73) \
  MORV_COMMAND(JobAPINotify, 74) \
  MORV_COMMAND(PingCmd, 75) \
  MORV_COMMAND(PassOpenSocketCmd, 76) \
  MORV_COMMAND(GetHostListCmd, 77) \
  MORV_COMMAND(JobLimitCmd, 78) \
  MORV_COMMAND(RawCfgCmd, 79) \
  MORV_COMMAND(SendContextCmd, 80) \
  MORV_COMMAND(SendCredentialsCmd, 81) \
  MORV_COMMAND(DaemonInfoCmd, 82) \
  MORV_COMMAND(GetjobsCmd, 83) \
  MORV_COMMAND(StartCmd, 84) \
  MORV_COMMAND(DrainClassCmd, 85) \
  MORV_COMMAND(ResumeClassCmd, 86) \
  MORV_COMMAND(StarterFailureCmd, 87) \
  MORV_COMMAND(SendJobStepCmd, 88) \
  MORV_COMMAND(CompleteJobCmd, 89) \
  MORV_COMMAND(StepLimitCmd, 90) \
  MORV_COMMAND(HeartbeatCmd, 91) \
  MORV_COMMAND(SwitchTableFailureCmd, 92) \
  MORV_COMMAND(CkptUpdateCmd, 93) \
  MORV_COMMAND(CkptOrderCmd, 94) \
  MORV_COMMAND(JobPreemptCmd, 95) \
  MORV_COMMAND(JobResumeCmd, 96) \
  MORV_COMMAND(QueryWlmStatCmd, 97) \
  MORV_COMMAND(JobPreemptedCmd, 98) \
  MORV_COMMAND(JobResumedCmd, 99) \
  MORV_COMMAND(SaRemoteJobFilterUpdate, 100) \
  MORV_COMMAND(JobChgJobCmd, 101) \
  MORV_COMMAND(HierarchicalFailureCmd, 102) \
  MORV_COMMAND(HierarchicalMessageCmd, 103) \
  MORV_COMMAND(RemoteCMContactCmd, 104) \
  MORV_COMMAND(JobMapCmd, 105) \
  MORV_COMMAND(CredMapUpdateCmd, 106) \
  MORV_COMMAND(CredMapReplaceCmd, 107) \
  MORV_COMMAND(SendJobMapCmd, 108) \
  MORV_COMMAND(LocalResourcesTx, 109) \
  MORV_COMMAND(ScaleAcrossDispatchTx, 110) \
  MORV_COMMAND(ControlLogCmd, 111) \
  MORV_COMMAND(ControlSavelogCmd, 112) \
  MORV_COMMAND(ControlAccountingCmd, 113) \
  MORV_COMMAND(JobStartingCmd, 114) \
  MORV_COMMAND(ShmCmd, 115) \
  MORV_COMMAND(RefetchJobsTx, 116) \
  MORV_COMMAND(UserTasksTerminatedTx, 117) \
  MORV_COMMAND(EnableNegotiatorQueue, 118) \
  MORV_COMMAND(QueryClassesCmd, 119) \
  MORV_COMMAND(SendAllAdapters, 120) \
  MORV_COMMAND(DisableSavelogCmd, 121) \
  MORV_COMMAND(TaskInstancePidsUpdateCmd, 122) \
  MORV_COMMAND(MakeReservationCmd, 123) \
  MORV_COMMAND(ChangeReservationCmd, 124) \
  MORV_COMMAND(RemoveReservationCmd, 125) \
  MORV_COMMAND(JobBindCmd, 126) \
  MORV_COMMAND(QueryReservationsCmd, 127) \
  MORV_COMMAND(JobStepCmd, 128) \
  MORV_COMMAND(AvailableStarterCmd, 129) \
  MORV_COMMAND(SpawnParallelTaskManagerCmd, 130) \
  MORV_COMMAND(SendAllReservationsCmd, 131) \
  MORV_COMMAND(ReservationSyncCmd, 132) \
  MORV_COMMAND(JobTerminateCmd, 133) \
  MORV_COMMAND(RunSchedulerCmd, 134) \
  MORV_COMMAND(RemoteCmd, 135) \
  MORV_COMMAND(RemoteReturnCmd, 136) \
  MORV_COMMAND(RemoteJobCmd, 137) \
  MORV_COMMAND(ForwardRemoteJobCmd, 138) \
  MORV_COMMAND(RemoteMailCmd, 139) \
  MORV_COMMAND(RemoteJobFilterUpdate, 140) \
  MORV_COMMAND(QueryMClusterCmd, 141) \
  MORV_COMMAND(ScheddRemoteCmd, 142) \
  MORV_COMMAND(MoveJobCmd, 143) \
  MORV_COMMAND(RemoveMovedJobCmd, 144) \
  MORV_COMMAND(ControlReservationAccountingCmd, 145) \
  MORV_COMMAND(RemoteCkptUpdateCmd, 146) \
  MORV_COMMAND(QueryJobScheddCmd, 147) \
  MORV_COMMAND(RemoveDuplicateRemoteJobCmd, 148) \
  MORV_COMMAND(ForwardMailCmd, 149) \
  MORV_COMMAND(QueryZpCmd, 150) \
  MORV_COMMAND(ZpJobInfoCmd, 151) \
  MORV_COMMAND(ClearJobQueueKeyCmd, 152) \
  MORV_COMMAND(SendFairShareDataCmd, 153) \
  MORV_COMMAND(QueryFairShareCmd, 154) \
  MORV_COMMAND(FairShareOrderCmd, 155) \
  MORV_COMMAND(MoveSpoolJobsCmd, 156) \
  MORV_COMMAND(LocalJobStartCmd, 157) \
  MORV_COMMAND(HierarchicalStatusCmd, 158) \
  MORV_COMMAND(HierarchicalStatusFailureCmd, 159) \
  MORV_COMMAND(HierarchicalAcctCmd, 160) \
  MORV_COMMAND(HierarchicalRemoveStepCmd, 161) \
  MORV_COMMAND(HierarchicalChildFailedCmd, 162) \
  MORV_COMMAND(SendMasterPortCmd, 163) \
  MORV_COMMAND(MpichReadyCmd, 164) \
  MORV_COMMAND(MpichErrorCmd, 165) \
  MORV_COMMAND(MpichTerminateStepCmd, 166) \
  MORV_COMMAND(SpawnMpichParallelTaskCmd, 167) \
  MORV_COMMAND(SendTaskStatusCmd, 168) \
  MORV_COMMAND(SendDaemonsRunsHereCmd, 169) \
  MORV_COMMAND(DumplogsCmd, 170) \
  MORV_COMMAND(RecurringJobArrivedCmd, 171) \
  MORV_COMMAND(MetaCmd, 172) \
  MORV_COMMAND(DistributeJobCmd, 173) \
  MORV_COMMAND(RemoteJobRejectedCmd, 174) \
  MORV_COMMAND(RemoteJobStartedCmd, 175) \
  MORV_COMMAND(RemoteJobRemovedCmd, 176) \
  MORV_COMMAND(RemoteJobVacatedCmd, 177) \
  MORV_COMMAND(RemoteJobCompletedCmd, 178) \
  MORV_COMMAND(RemoteJobStartingCmd, 179) \
  MORV_COMMAND(RemoteScheddResetCmd, 180) \
  MORV_COMMAND(RemoteSendAllJobsCmd, 181) \
  MORV_COMMAND(RemoteEnableNegotiatorQueue, 182) \
  MORV_COMMAND(DistributeFailCmd, 183) \
  MORV_COMMAND(PollingLocalCMCmd, 184) \
  MORV_COMMAND(LocalCMResetCmd, 185) \
  MORV_COMMAND(LocalCMShutdownCmd, 186) \
  MORV_COMMAND(ClusterFailureCmd, 187) \
  MORV_COMMAND(ZpJobErrorCmd, 188) \
  MORV_COMMAND(RegMgrNotifyCmd, 189) \
  MORV_COMMAND(AdapterHeartbeatCmd, 190) \
  MORV_COMMAND(AdapterStatusCmd, 191) \
  MORV_COMMAND(RESDtimeoutCmd, 192) \
  MORV_COMMAND(RESDnotifyCmd, 193) \
  MORV_COMMAND(RESDheartbeatCmd, 194) \
  MORV_COMMAND(RESDrequestCmd, 195) \
  MORV_COMMAND(RESDretiringCmd, 196) \
  MORV_COMMAND(RegMgrTimeoutCmd, 197) \
  MORV_COMMAND(RegMgrHeartbeatCmd, 198) \
  MORV_COMMAND(RegMgrRequestCmd, 199) \
  MORV_COMMAND(RegMgrRetiringCmd, 200) \
  MORV_COMMAND(RemoveStartdMonitoringCmd, 201) \
  MORV_COMMAND(RmRegisterCmd, 202) \
  MORV_COMMAND(RmApiEventCmd, 203) \
  MORV_COMMAND(DeleteJobCmd, 204) \
  MORV_COMMAND(JobIdleCmd, 205) \
  MORV_COMMAND(SendHeartbeatStatusCmd, 206) \
  MORV_COMMAND(QueryRegionsCmd, 207) \
  MORV_COMMAND(RegmgrInfoTransaction, 208) \
  MORV_COMMAND(RegmgrShutdownCmd, 209) \
  MORV_COMMAND(SchedulerRegistrationCmd, 210) \
  MORV_COMMAND(MvConfigCmd, 211) \
  MORV_COMMAND(NetworkTableCmd, 212) \
  MORV_COMMAND(ConfigStateCmd, 213) \
  MORV_COMMAND(JobQPackCredsCmd, 214) \
  MORV_COMMAND(CkptStartingJobCmd, 215) \
  MORV_COMMAND(CkptCompleteJobCmd, 216) \
  MORV_COMMAND(RmJobStepStartCmd, 217) \
  MORV_COMMAND(DynamicMachineInfoCmd, 218) \
  MORV_COMMAND(SignalJobCmd, 219) \
  MORV_COMMAND(JobControlSigCmd, 220) \
  MORV_COMMAND(JobControlResumeCmd, 221) \
  MORV_COMMAND(JobControlPreemptCmd, 222) \
  MORV_COMMAND(QueryRegisteredHostsCmd, 223) \
  MORV_COMMAND(DeregisterHostCmd, 224) \
  MORV_COMMAND(EventQueueDisabledCmd, 225) \
  MORV_COMMAND(MachineAdapterInfoCmd, 226) \
  MORV_COMMAND(HierarchicalJobBuffer, 227) \
  MORV_COMMAND(ForwardStartdInfoTransaction, 228) \
  MORV_COMMAND(DumplocksCmd, 229) \
  MORV_COMMAND(QueryMachineGroupCmd, 230) \
  MORV_COMMAND(QueryJobQueueSummaryCmd, 231) \
  MORV_COMMAND(QueryJobMediumCmd, 232) \
  MORV_COMMAND(WQDMAlertCmd, 233) \
  MORV_COMMAND(QueryMachineVersionCmd, 234) \
  MORV_COMMAND(JobEligibleCmd, 235) \
  MORV_COMMAND(QueryClusterLevelCmd, 236) \
  MORV_COMMAND(RejectJobCmd, 237) \
  MORV_COMMAND(MigrateOrderCmd, 238) \
  MORV_COMMAND(MigrateUpdateCmd, 239) \
  MORV_COMMAND(MigrateStartCmd, 240) \
  MORV_COMMAND(SpawnSSHDCmd, 241) \
  MORV_COMMAND(QueryUserEnvCmd, 242) \
  MORV_COMMAND(ZpEventListenerCmd, 243) \
  MORV_COMMAND(ZpBlockInitializedCmd, 244) \
  MORV_COMMAND(ZpBlockInitFailedCmd, 245) \
  MORV_COMMAND(SendEnergyAwareInfoTransaction, 246) \
  MORV_COMMAND(QueryEnergyTagCmd, 247) \
  MORV_COMMAND(DeleteEnergyTagCmd, 248) \
  MORV_COMMAND(GetEnergyCoEfficientsCmd, 249) \
  MORV_COMMAND(ZpClearDrainedCmd, 250) \
  MORV_COMMAND(RmJobStartMigrationCmd, 251) \
  MORV_COMMAND(MigrateDataCmd, 252) \
  MORV_COMMAND(MigrateReadyJobCmd, 253) \
  MORV_COMMAND(MigrateHierarchicalUpdateCmd, 254) \
  MORV_COMMAND(MigrateStartingJobCmd, 255) \
  MORV_COMMAND(MigrateCompleteJobCmd, 256) \
  MORV_COMMAND(SendPowerModeCmd, 257) \
  MORV_COMMAND(ChangePowerModeCmd, 258) \
  MORV_COMMAND(SendChgPowerStateRetCodeCmd, 259) \
  MORV_COMMAND(UpdateWLMCmd, 260) \
  MORV_COMMAND(HierarchicalUpdateConsumableCpuCmd, 261) \
  MORV_COMMAND(HierarchicalUpdateConsumableMemCmd, 262) \
  MORV_COMMAND(StartdVerifyNeededCmd, 263) \
  MORV_COMMAND(StartdVerifyAckCmd, 264) \
  MORV_COMMAND(ZpBlockFreeCmd, 265) \
  MORV_COMMAND(GetPowerStateCmd, 266) \
  MORV_COMMAND(EndOfCommands, 267)

// The enumeration and the name table below are both expanded from MORV_ALL_COMMANDS, so a
// transaction is added or renamed in that one list. A new one goes before EndOfCommands and takes
// its number: an entry 267 moves EndOfCommands to 268, and with it the default size of a
// CommandTable. The assertion on 267 below and the literals in the tests then have to follow. The
// enum is unscoped, so its names sit in the global namespace and convert to int, which lets them
// serve directly as table indexes and sizes.
enum AllCommands {
// An entry turns into one enumerator with its value spelled out, so MORV_COMMAND(JobStartCmd, 3)
// becomes "JobStartCmd = 3,". Because the value is written rather than counted, a misplaced entry
// would still get its own number here, while the name table, which goes by position, would not
// follow it. The comma after the last enumerator is allowed since C++11.
#define MORV_COMMAND_ENUMERATOR(name, number) name = number,
  // The list takes the name of a macro as its argument and applies it to every pair, so the
  // enumerator macro has to be defined before this line. It is removed right after it, which
  // leaves no helper name behind in files that include this header.
  MORV_ALL_COMMANDS(MORV_COMMAND_ENUMERATOR)
#undef MORV_COMMAND_ENUMERATOR
};

// EOCMD ends a machine queue's transmission; EndOfCommands is the size of a
// command table and has no slot itself.
static_assert(EndOfCommands == 267, "a command table has 267 slots");

// The name of transaction 'number' for logs; "unknown" outside 0 to
// EndOfCommands.
inline const char* all_commands_name(int number) {
  // Holds the names by position: the first string is entry 0, the next entry 1, and the number in
  // the list is not consulted. The list therefore has to stay in ascending order without gaps, and
  // number 6 needs its entry too: taking it out would make names[6] "JobNewCmd" and shift all
  // later names down by one. The # operator turns the identifier itself into text, so a log shows
  // exactly the spelling used in the code. The array is static and its strings are literals, so
  // nothing is allocated per call.
  static const char* const names[] = {
#define MORV_COMMAND_NAME(name, number) #name,
      MORV_ALL_COMMANDS(MORV_COMMAND_NAME)
#undef MORV_COMMAND_NAME
  };
  // Counts the strings at compile time: 267 slots plus the entry of EndOfCommands itself make 268.
  // An entry left out gives 267 and an extra one that repeats a number gives 269, and either stops
  // the build before names[number] could yield a wrong string or run past the end. The count does
  // not depend on the order: two entries exchanged still add up to 268, and the text comparisons
  // in all_commands_test.cc cover that for the numbers they list.
  static_assert(sizeof(names) / sizeof(names[0]) == EndOfCommands + 1, "one name per number");
  // Has to come before the array access, since the argument is a plain int and the 24 bits of a
  // transaction word can hold values up to 16777215. The upper test is > and not >=, because
  // EndOfCommands has a name although it has no slot: 267 gives "EndOfCommands", while 268 and -1
  // give "unknown". A name other than "unknown" is thus no proof that a command table can run the
  // number.
  if (number < 0 || number > EndOfCommands) return "unknown";
  // The index is now within 0 to 267, so names[3] yields "JobStartCmd". The pointer refers to a
  // string literal: it stays valid until the process ends and is never null, and a caller must
  // neither free nor change it.
  return names[number];
}

// The port a daemon service listens on when the cluster configuration gives
// none. The region manager's stream port (9680) is its own port hook's value.
enum DefaultPorts {
  // The values are written out one by one because they are not consecutive: 9602 to 9604 and 9607
  // to 9610 have no enumerator here. All lie above 1023, so binding them needs no root privilege
  // on a Unix system with the usual limit.
  MasterConfigPort = 9601,
  ScheddPort = 9605,
  ScheddStatusPort = 9606,
  // The stream and datagram numbers of this pair are 9611 and 9615, with others between them,
  // whereas 9612/9613, 9616/9617 and 9618/9619 are neighbours. A datagram port cannot be worked
  // out by adding one to the stream port; use its own enumerator.
  StartdStreamPort = 9611,
  NegotiatorCollectorStreamPort = 9612,
  NegotiatorCollectorDgramPort = 9613,
  NegotiatorPort = 9614,
  StartdDgramPort = 9615,
  MasterPort = 9616,
  MasterDgramPort = 9617,
  // The spelling ResourceManger is part of the identifier here and in the next enumerator, and the
  // tests use it as it stands, so a rename has to change every use together.
  ResourceMangerStreamPort = 9618,
  ResourceMangerDgramPort = 9619
};

#endif  // MORV_LIB_FWORK_ALL_COMMANDS_H
