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
// counters and flags, an int64_t for the 64-bit items, a double for the
// speeds, and a char* for a text (new malloc memory that the caller
// frees). A list item gives a null-terminated malloc array of malloc texts
// (the caller frees both); MVR_MachineGroupPoolList gives a malloc int
// array of MVR_MachineGroupPoolListSize entries (null when empty).
//
// Machine, machine-group and cluster items are answered from the objects
// of the query and the machines the resource manager reported (a cluster
// or machine-group query also fetches those, doc/query-protocol.md).
enum MVR_Specification {
  // Machines (MvMachine). MVR_MachineName also names a group, a region or
  // the cluster.
  MVR_MachineName = 803,                     // text
  MVR_MachineScheddState = 815,              // int, mvr_job_mgr_state_t
  MVR_MachineStartdState = 835,              // text
  MVR_MachineScheddTotalJobs = 837,          // int
  MVR_MachineStartdRunningJobs = 838,        // int
  MVR_MachineScheddRunsHere = 858,           // int
  MVR_MachineStartdRunsHere = 859,           // int
  MVR_MachineScheddStepPending = 861,        // int
  MVR_MachineScheddStepRemovePending = 862,  // int
  MVR_MachineScheddStepStarting = 863,       // int
  MVR_MachineScheddStepRunning = 864,        // int
  MVR_MachineMachineGroupName = 880,         // text: the machine's group
  MVR_MachineIsland = 881,                   // text

  // Machine groups (MvMachineGroup): counts over the members that reported.
  MVR_MachineGroupName = 3900,                     // text
  MVR_MachineGroupScheddAvail = 3901,              // int
  MVR_MachineGroupScheddDown = 3902,               // int
  MVR_MachineGroupScheddDrained = 3903,            // int
  MVR_MachineGroupScheddDraining = 3904,           // int
  MVR_MachineGroupScheddRunning = 3905,            // int
  MVR_MachineGroupScheddTotal = 3906,              // int
  MVR_MachineGroupScheddTotalJobSteps = 3907,      // int
  MVR_MachineGroupScheddStepStarting = 3908,       // int
  MVR_MachineGroupScheddStepIdle = 3909,           // int
  MVR_MachineGroupScheddStepHeld = 3910,           // int
  MVR_MachineGroupScheddStepPending = 3911,        // int
  MVR_MachineGroupScheddStepRemovePending = 3912,  // int
  MVR_MachineGroupScheddStepUnexpanded = 3913,     // int
  MVR_MachineGroupScheddStepRemoved = 3914,        // int
  MVR_MachineGroupScheddStepCompleted = 3915,      // int
  MVR_MachineGroupScheddRunningJobs = 3916,        // int
  MVR_MachineGroupStartdAvail = 3917,              // int
  MVR_MachineGroupStartdDown = 3918,               // int
  MVR_MachineGroupStartdSuspend = 3919,            // int
  MVR_MachineGroupStartdIdle = 3920,               // int
  MVR_MachineGroupStartdRunning = 3921,            // int
  MVR_MachineGroupStartdBusy = 3922,               // int
  MVR_MachineGroupStartdTotal = 3923,              // int
  MVR_MachineGroupStartdTotalRunningTasks = 3924,  // int
  MVR_MachineGroupNumMachs = 3925,                 // int: configured members
  MVR_MachineGroupRange = 3926,                    // text: the member names
  MVR_MachineGroupFeatureList = 3927,              // list
  MVR_MachineGroupConfiguredClassList = 3928,      // list
  MVR_MachineGroupMachineMode = 3929,              // text
  MVR_MachineGroupMaxStarters = 3930,              // int
  MVR_MachineGroupPoolList = 3931,                 // int array
  MVR_MachineGroupPoolListSize = 3932,             // int
  MVR_MachineGroupExplicitlyDefinedMachines = 3936,  // list
  MVR_MachineGroupReservationPermitted = 3937,     // int
  MVR_MachineGroupPrestartedStarters = 3938,       // int
  MVR_MachineGroupRegion = 3939,                   // text
  MVR_MachineGroupMaxDstgStarters = 3940,          // int
  MVR_MachineGroupMachineSpeed = 3941,             // double
  MVR_MachineGroupIsland = 3942,                   // text

  // Job queue summary records (JobSummary).
  MVR_JobSummaryName = 4000,            // text
  MVR_JobSummaryRunningCount = 4001,    // int
  MVR_JobSummaryPendingCount = 4002,    // int
  MVR_JobSummaryWaitingCount = 4003,    // int
  MVR_JobSummaryHeldCount = 4004,       // int
  MVR_JobSummaryPreemptedCount = 4005,  // int

  // The cluster (MvCluster): counts over the machines that reported.
  MVR_ClusterStartdTotal = 4100,                 // int
  MVR_ClusterStartdAvailable = 4101,             // int
  MVR_ClusterScheddTotal = 4102,                 // int
  MVR_ClusterScheddAvailable = 4103,             // int
  MVR_ClusterJobStepsInQueue = 4104,             // int
  MVR_ClusterTasksRunning = 4105,                // int
  MVR_ClusterResourceManager = 4106,             // text
  MVR_ClusterMachineAbsentList = 4107,           // list: configured, never reported
  MVR_ClusterGetUnavailableMachineList = 4108,   // mvr_data_list (below)
  MVR_ClusterGetFirstUnavailableMachine = 4109,  // on an mvr_data_list: mvr_element_t*
  MVR_ClusterGetNextUnavailableMachine = 4110,   // on an mvr_data_list: mvr_element_t*
  MVR_ClusterStartdStandbyTotal = 4111,          // int

  // Jobs and steps (Job, Step).
  MVR_JobId = 4200,         // text
  MVR_JobManager = 4201,    // text: the schedd of the job
  MVR_JobStepCount = 4202,  // int
  MVR_StepId = 4300,        // text
  MVR_StepState = 4301,     // int (Step::state_code)

  // Workload-manager statistics of one step (WlmStat).
  MVR_WlmStatStepId = 4600,             // text
  MVR_WlmStatCpuSnapshot = 4601,        // int
  MVR_WlmStatCpuTotal = 4602,           // int64_t
  MVR_WlmStatRealMemSnapshot = 4603,    // int
  MVR_WlmStatRealMemHighWater = 4604,   // int64_t
  MVR_WlmStatVirtMemSnapshot = 4605,    // int64_t
  MVR_WlmStatVirtMemHighWater = 4606,   // int64_t
  MVR_WlmStatLargePageSnapshot = 4607,  // int
};

// The schedd state of MVR_MachineScheddState.
enum mvr_job_mgr_state_t {
  MVR_JOB_MGR_RUNING = 0,
  MVR_JOB_MGR_DRAINED = 1,
  MVR_JOB_MGR_DRAINING = 2,
  MVR_JOB_MGR_FLUSHED = 3,
  MVR_JOB_MGR_FLUSHING = 4,
  MVR_JOB_MGR_DOWN = 5,
};

// The unavailable machines of a cluster. MVR_ClusterGetUnavailableMachineList
// (on the cluster, 'value' an mvr_data_list*) sets 'data' to a
// null-terminated malloc array of the machine elements and 'cursor' to 0;
// the caller frees the array, the elements stay the interface's (valid
// until the interface is closed or the next cluster or machine-group query
// runs). MVR_ClusterGetFirstUnavailableMachine and
// MVR_ClusterGetNextUnavailableMachine take the list itself as 'object'
// and store the first or following element (null after the last) into
// '*(mvr_element_t**)value'.
struct mvr_data_list {
  void** data;
  int cursor;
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
// '*objects' is a null-terminated array of objects, or null when the reply
// held none. The query holds one reference on each object and gives it
// back when it is run again, redefined or freed; a holder that keeps an
// object longer takes a reference of its own (get_ref/rel_ref). MVR_API_COMM_ERROR when the daemon could not be reached or the
// reply could not be read; MVR_API_ERROR for a bad handle or host.
int mvr_query_get_data(mvr_resmgr_handle_t* handle, mvr_query_handle_t* query, int daemon,
                       const char* host, mvr_element_t*** objects, mvr_element_t** err);

// What mvr_init_resmgr builds of the configured cluster: everything
// (MVR_MODEL_FULL, the default: a machine and a machine group object per
// stanza, which the job objects of a reply refer to), or only the cluster
// object with its settings, regions and the names of its machines
// (MVR_MODEL_CLUSTER), for a command that asks the resource manager for
// the machines it shows. Set before mvr_init_resmgr.
enum mvr_model_scope { MVR_MODEL_FULL = 0, MVR_MODEL_CLUSTER = 1 };
void mvr_set_model_scope(int scope);

// As mvr_query_get_data, but each object of the reply is handed to 'take'
// as soon as it is read, with 'arg', instead of being kept by the query:
// a command that turns each object into a line of its listing never holds
// the whole reply. 'take' owns the object and gives it back with
// mvr_free_object when it is done with it. The objects handed over before
// a failure stay the taker's.
int mvr_query_get_each(mvr_resmgr_handle_t* handle, mvr_query_handle_t* query, int daemon, const char* host,
                       void (*take)(mvr_element_t* object, void* arg), void* arg, mvr_element_t** err);

// Makes the machines of the next replies of 'query' keep only the items
// 'items' (count of them, MV_Specification numbers of the machine): the
// others are read past without being stored, for a listing that shows
// only those. Objects a machine holds (its adapters, resources and
// managers) are always kept; its group instance only when named (else the
// machine takes only the swap space it carries). A count of 0 keeps every item again;
// mvr_query_set resets it. MVR_API_OK, or MVR_API_ERROR for a bad query.
int mvr_query_decode_only(mvr_query_handle_t* query, const int* items, int count);

// Gives back an object that mvr_query_get_each handed over.
void mvr_free_object(mvr_element_t* object);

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

// Closes the interface: frees the machines it fetched, deletes the process
// object, unloads the configuration model that mvr_init_resmgr built, and
// clears '*handle'.
int mvr_free_resmgr(mvr_resmgr_handle_t** handle, mvr_element_t** err);

#endif  // MORV_H_MVR_API_H
