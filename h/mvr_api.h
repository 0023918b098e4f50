// The query interface of the framework library: what the status commands
// call to ask the resource manager (or one startd) for objects. A command
// opens the interface once (mvr_init_resmgr), defines a query
// (mvr_query_set), runs it (mvr_query_get_data), reads the returned objects
// through their classes or mvr_get_data, and frees the query and the
// interface. Every call that can fail takes an error-object slot: on
// failure it receives a new MvError (lib/api/common/mv_error.h) that the
// caller explains and deletes.
//
// A daemon that cannot be reached, or that does not answer within the
// interface's wait, gives MVR_API_COMM_ERROR; no call waits without bound.
// Single-threaded: one command thread uses a handle.
#ifndef MORV_H_MVR_API_H
#define MORV_H_MVR_API_H

#include "lib/api/common/query_parms.h"  // mvr_query_type

// The version a command passes to mvr_init_resmgr.
enum { MVR_API_VERSION = 410 };

// Results of the interface calls.
enum mvr_api_rc { MVR_API_OK = 0, MVR_API_COMM_ERROR = 1, MVR_API_ERROR = 2 };

// Which daemon a query is run against.
enum mvr_query_daemon { MVR_QUERY_RESOURCE_MANAGER = 0, MVR_QUERY_STARTD = 1 };

// The kinds of filter of a query definition.
enum mvr_query_filter_type {
  MVR_QUERY_ALL = 0,
  MVR_QUERY_JOBID = 1,
  MVR_QUERY_STEPID = 2,
  MVR_QUERY_USER = 3,
  MVR_QUERY_GROUP = 4,
  MVR_QUERY_CLASS = 5,
  MVR_QUERY_HOST = 6,
  MVR_QUERY_MEDIUM = 7,
  MVR_QUERY_ETAGNAME = 8,
  MVR_QUERY_ENERGY = 10,
};

// One filter: its kind and a null-terminated list of words (null when the
// kind takes none). The interface copies the words.
struct mvr_query_filter {
  int filter_type;
  char** filter_data;
};

// Opaque handles and the objects the interface hands out. An object of a
// result array is an object of the cluster or job model (MvMachine,
// MvMachineGroup, MvRegion, MvCluster, Job, JobSummary, WlmStat); an error
// object is an MvError.
typedef struct mvr_resmgr_handle mvr_resmgr_handle_t;
typedef struct mvr_query_handle mvr_query_handle_t;
typedef void mvr_element_t;

// Items that mvr_get_data reads. 'value' points to an int for the
// counters, an int64_t for the 64-bit items, and a char* for a text (new
// malloc memory that the caller frees).
enum MVR_Specification {
  MVR_JobSummaryName = 4000,            // text
  MVR_JobSummaryRunningCount = 4001,    // int
  MVR_JobSummaryPendingCount = 4002,    // int
  MVR_JobSummaryWaitingCount = 4003,    // int
  MVR_JobSummaryHeldCount = 4004,       // int
  MVR_JobSummaryPreemptedCount = 4005,  // int
  MVR_WlmStatStepId = 4100,             // text
  MVR_WlmStatCpuSnapshot = 4101,        // int
  MVR_WlmStatCpuTotal = 4102,           // int64_t
  MVR_WlmStatRealMemSnapshot = 4103,    // int
  MVR_WlmStatRealMemHighWater = 4104,   // int64_t
  MVR_WlmStatVirtMemSnapshot = 4105,    // int64_t
  MVR_WlmStatVirtMemHighWater = 4106,   // int64_t
  MVR_WlmStatLargePageSnapshot = 4107,  // int
  MVR_JobId = 4200,                     // text
  MVR_JobManager = 4201,                // text: the schedd of the job
  MVR_JobStepCount = 4202,              // int
  MVR_StepId = 4300,                    // text
  MVR_StepState = 4301,                 // int (Step::state_code)
  MVR_MachineName = 4400,               // text, also for groups, regions and the cluster
  MVR_MachineStartdState = 4401,        // text
  MVR_MachineScheddState = 4402,        // int
};

// Opens the interface: reads the node's configuration and builds the
// command's process object (ResourceManagerApiProcess) and the cluster
// object. 'version' must be MVR_API_VERSION. MVR_API_OK with '*handle'
// set, else MVR_API_ERROR with '*err' set.
int mvr_init_resmgr(int version, mvr_resmgr_handle_t** handle, mvr_element_t** err);

// Defines a query of 'type' (mvr_query_type) with 'count' filters. A new
// query handle is made when '*query' is null; an existing one is
// redefined, and the objects of its last run are freed. MVR_API_OK, or
// MVR_API_ERROR for an unknown type or filter, or a filter the type does
// not take.
int mvr_query_set(mvr_resmgr_handle_t* handle, mvr_query_handle_t** query, int type, int count,
                  mvr_query_filter* filters, mvr_element_t** err);

// Runs the query against 'daemon' (mvr_query_daemon); 'host' names the
// startd's machine and is ignored for the resource manager. On MVR_API_OK
// '*objects' is a null-terminated array of objects owned by the query
// (valid until it is run again or freed), or null when the reply held
// none. MVR_API_COMM_ERROR when the daemon could not be reached or the
// reply could not be read; MVR_API_ERROR for a bad handle or host.
int mvr_query_get_data(mvr_resmgr_handle_t* handle, mvr_query_handle_t* query, int daemon,
                       const char* host, mvr_element_t*** objects, mvr_element_t** err);

// The administrator indicator of the last reply of 'query': 2 when the
// request carried no user name, 1 for a verified administrator, 0
// otherwise; -1 before a reply was read.
int mvr_query_admin_indicator(mvr_query_handle_t* query);

// The count that precedes the energy tags of the last reply of an energy
// tag query: the number of tags, or -2 when energy awareness is disabled
// for the cluster; 0 for other queries.
int mvr_query_energy_count(mvr_query_handle_t* query);

// Reads item 'spec' (MVR_Specification) of 'object' into '*value'.
// MVR_API_OK, or MVR_API_ERROR for an object or item it does not know.
int mvr_get_data(mvr_resmgr_handle_t* handle, mvr_element_t* object, int spec, void* value,
                 mvr_element_t** err);

// Frees the query with its objects and clears '*query'.
int mvr_query_free_data(mvr_resmgr_handle_t* handle, mvr_query_handle_t** query, mvr_element_t** err);

// Closes the interface, deletes the process object and clears '*handle'.
int mvr_free_resmgr(mvr_resmgr_handle_t** handle, mvr_element_t** err);

#endif  // MORV_H_MVR_API_H
