// The kinds of element of the object model. Every element routed on a
// stream is preceded by its kind, and the decoder builds the element (or,
// for contexts, asks the context factory) from it. The list is kept in one
// place so that the enumeration and the names that logs print cannot drift.
#ifndef MORV_LIB_SDO_MV_TYPE_H
#define MORV_LIB_SDO_MV_TYPE_H

// X(name, value): one kind. Values are part of the wire format: never
// renumber one, only add.
#define MV_TYPE_LIST(X)                                 \
  X(MV_AdapterType, 0)                                  \
  X(MV_ClassType, 2)                                    \
  X(MV_ClusterType, 3)                                  \
  X(MV_FeatureType, 4)                                  \
  X(MV_GroupType, 5)                                    \
  X(MV_MachineType, 6)                                  \
  X(MV_UserType, 9)                                     \
  X(MV_ArrayType, 14)                                   \
  X(MV_CtlParmsType, 16)                                \
  X(MV_ContextType, 17)                                 \
  X(MV_CredentialType, 18)                              \
  X(MV_DatumType, 20)                                   \
  X(MV_FloatType, 26)                                   \
  X(MV_IntegerType, 29)                                 \
  X(MV_Integer64Type, 30)                               \
  X(MV_JobType, 47)                                     \
  X(MV_StepType, 50)                                    \
  X(MV_StepVarsType, 51)                                \
  X(MV_NodeType, 52)                                    \
  X(MV_TaskType, 53)                                    \
  X(MV_TaskInstanceType, 54)                            \
  X(MV_StringType, 55)                                  \
  X(MV_ResourceReqType, 56)                             \
  X(MV_AdapterReqType, 57)                              \
  X(MV_NetworkUsageType, 58)                            \
  X(MV_NodeMachineUsageType, 59)                        \
  X(MV_LmClusterAttributeType, 76)                      \
  X(MV_AggregateAdapterType, 95)                        \
  X(MV_SwitchAdapterType, 96)                           \
  X(MV_StripedAdapterType, 97)                          \
  X(MV_InfiniBandAdapterType, 98)                       \
  X(MV_InfiniBandAdapterPortType, 99)                   \
  X(MV_HFIAdapterType, 100)                             \
  X(MV_CpuManagerType, 101)                             \
  X(MV_McmManagerType, 102)                             \
  X(MV_MClusterType, 117)                               \
  X(MV_QueryParmsType, 130)                             \
  X(MV_MachineGroupType, 176)                           \
  X(MV_MachineGroupInstanceType, 177)                   \
  X(MV_RegionType, 178)                                 \
  X(MV_RmRegistrationParmsType, 185)                    \
  X(MV_SchedulerRegistrationType, 186)                  \
  X(MV_ResourceManagerAddJobEventType, 187)             \
  X(MV_ResourceManagerDeleteJobEventType, 188)          \
  X(MV_ResourceManagerJobStateChangeEventType, 189)     \
  X(MV_ResourceManagerMachineConfigEventType, 190)      \
  X(MV_ResourceManagerMachineUpdateEventType, 191)      \
  X(MV_ResourceManagerMachineDownEventType, 192)        \
  X(MV_ResourceManagerUpEventType, 193)                 \
  X(MV_ResourceManagerDownEventType, 194)               \
  X(MV_ResourceManagerJobMgrUpEventType, 195)           \
  X(MV_ResourceManagerJobMgrDownEventType, 196)         \
  X(MV_ResourceManagerAllJobsEventType, 197)            \
  X(MV_ResourceManagerAllMachinesEventType, 198)        \
  X(MV_ConfigStringContainerType, 199)                  \
  X(MV_ResourceManagerUpdateStepEventType, 203)         \
  X(MV_ResourceManagerJobIdChangeEventType, 204)        \
  X(MV_JobKeySetType, 205)                              \
  X(MV_ResourceManagerUpdateAdapterEventType, 206)      \
  X(MV_JobSummaryType, 209)                             \
  X(MV_WlmStatType, 211)                                \
  X(MV_ConfigDBStatsType, 212)                          \
  X(MV_MigrateUpdateType, 216)                          \
  X(MV_MaxType, 221)

enum MV_Type : int {
#define MV_TYPE_ENUM(name, value) name = value,
  MV_TYPE_LIST(MV_TYPE_ENUM)
#undef MV_TYPE_ENUM
};

// The kind written on the stream in place of a missing element (a null
// pointer). It is not a kind of element and never reaches the factory.
enum { MV_NullElementKind = -1 };

// The name of a kind ("MV_StringType" gives "String", the text after "MV_"
// without "Type"); "Unknown" for a value that names no kind. Never null.
const char* type_to_string(int type);

#endif  // MORV_LIB_SDO_MV_TYPE_H
