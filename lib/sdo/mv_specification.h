// Data-item numbers of the object model. Each routable class owns a range
// (its ORIGIN to its MAX value, both exclusive) and its items are the
// numbers between. Items travel on the stream as their number followed by
// the item's element, so the numbers are part of the wire format: never
// renumber one, only add. Classes whose items are not listed here pass
// their own numbers through static_cast; their names print as "Unknown".
#ifndef MORV_LIB_SDO_MV_SPECIFICATION_H
#define MORV_LIB_SDO_MV_SPECIFICATION_H

// X(name, value): one data item or range bound.
#define MV_SPECIFICATION_LIST(X)                      \
  X(MV_VarEndOfObject, 0)                             \
  X(MV_VarAttributedListORIGIN, 2000)                 \
  X(MV_VarAttributedListItems, 2001)                  \
  X(MV_VarAttributedListRefreshRoute, 2002)           \
  X(MV_VarAttributedListLocate, 2003)                 \
  X(MV_VarAttributedListMAX, 2004)                    \
  X(MV_VarContextListORIGIN, 5000)                    \
  X(MV_VarContextListItems, 5001)                     \
  X(MV_VarContextListRefreshRoute, 5002)              \
  X(MV_VarContextListOwner, 5003)                     \
  X(MV_VarContextListLocate, 5004)                    \
  X(MV_VarContextListMAX, 5005)                       \
  X(MV_VarQueryParmsORIGIN, 37000)                    \
  X(MV_VarQueryParmsFlag, 37001)                      \
  X(MV_VarQueryParmsDataFilter, 37002)                \
  X(MV_VarQueryParmsClassList, 37003)                 \
  X(MV_VarQueryParmsGroupList, 37004)                 \
  X(MV_VarQueryParmsHostList, 37005)                  \
  X(MV_VarQueryParmsJobList, 37006)                   \
  X(MV_VarQueryParmsStepList, 37007)                  \
  X(MV_VarQueryParmsUserList, 37008)                  \
  X(MV_VarQueryParmsOptions, 37009)                   \
  X(MV_VarQueryParmsEnumVector, 37010)                \
  X(MV_VarQueryParmsProcList, 37011)                  \
  X(MV_VarQueryParmsReservationList, 37012)           \
  X(MV_VarQueryParmsBlockList, 37013)                 \
  X(MV_VarQueryParmsMidplaneList, 37014)              \
  X(MV_VarQueryParmsETagList, 37015)                  \
  X(MV_VarQueryParmsMAX, 37016)                       \
  X(MV_VarMvRegionTypeORIG, 140000)                   \
  X(MV_VarRegionRegionMgrList, 140001)                \
  X(MV_VarRegionActiveRegionMgr, 140002)              \
  X(MV_VarMvRegionTypeMAX, 140003)                    \
  X(MV_VarSchedulerRegistrationTypeORIGIN, 141000)    \
  X(MV_VarSchedulerRegistrationTypeMAX, 141005)       \
  X(MV_VarRmRegistrationParmsOp, 144001)              \
  X(MV_VarRmRegistrationParmsRegData, 144002)         \
  X(MV_VarResourceManagerEventTypeORIGIN, 145000)     \
  X(MV_VarResourceManagerEventTypeMAX, 145018)        \
  X(MV_VarConfigStringContainerVecStatementKey, 146001)   \
  X(MV_VarConfigStringContainerVecStatementValue, 146002) \
  X(MV_VarConfigStringContainerVecExprKey, 146003)        \
  X(MV_VarConfigStringContainerVecExprValue, 146004)      \
  X(MV_VarJobKeySetTypeORIGIN, 150000)                \
  X(MV_VarJobKeySetTypeMAX, 150003)                   \
  X(MV_VarJobSummaryName, 151001)                     \
  X(MV_VarJobSummaryRunningCount, 151002)             \
  X(MV_VarJobSummaryPendingCount, 151003)             \
  X(MV_VarJobSummaryWaitingCount, 151004)             \
  X(MV_VarJobSummaryHeldCount, 151005)                \
  X(MV_VarJobSummaryPreemptedCount, 151006)

enum MV_Specification : int {
#define MV_SPECIFICATION_ENUM(name, value) name = value,
  MV_SPECIFICATION_LIST(MV_SPECIFICATION_ENUM)
#undef MV_SPECIFICATION_ENUM
};

// The identifier of a data item without its "MV_Var" prefix
// (MV_VarContextListOwner gives "ContextListOwner"); "Unknown" for a number
// that is not listed. Never null.
const char* specification_name(int spec);

#endif  // MORV_LIB_SDO_MV_SPECIFICATION_H
