// The job queue command: what its parts share. The command asks the
// resource manager for jobs (or summaries, or workload-manager statistics),
// copies each job into a tree of plain records (records.cc), and prints the
// records as the standard table, user-chosen columns, raw fields, the long
// listing, a summary or statistics blocks.
//
// Everything is in the namespace mvrqueue: the machine status command has a
// column table and a category parser under the same names in the namespace
// mvrstatus, and both link the same command-line library.
//
// Single-threaded: the process-wide state below belongs to the command's one
// thread.
#ifndef MORV_COMMANDS_MVRQUEUE_MVRQUEUE_H
#define MORV_COMMANDS_MVRQUEUE_MVRQUEUE_H

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <vector>

#include "commands/cmdutil.h"
#include "h/mvr_api.h"
#include "lib/job/step_state.h"
#include "lib/util/mvstring.h"

class Job;
class Step;
class Node;
class Task;
class TaskInstance;
class AdapterReq;
class StepVars;
class MvMachine;
template <class T>
class Vector;
template <class T>
class SimpleVector;

namespace mvrqueue {

// ------------------------------------------------------------ display mode

enum MajorDisplayOption { QRY_LONG = 1, QRY_STD = 2, QRY_FF = 4, QRY_RAW = 8, QRY_SUMMARY = 16 };

enum MinorDisplayOption {
  QRY_REGULAR = 1,
  QRY_WLMSTAT = 2,
  QRY_USER = 8,
  QRY_GROUP = 16,
  QRY_CLASSES = 32,
  QRY_TOTAL = 64
};

// Indexes of dispRecs.
enum DispSpecs {
  DSP_STD_STEP_ID = 0,
  DSP_STD_OWNER,
  DSP_STD_QUEUE_DATE,
  DSP_STD_STATUS,
  DSP_STD_CLASS,
  DSP_STD_HOST_NAME,
  DSP_CAT_JOB_NAME,
  DSP_CAT_STEP_NAME,
  DSP_CAT_STEP_ID,
  DSP_CAT_OWNER,
  DSP_CAT_STATUS,  // 10
  DSP_CAT_QUEUE_DATE,
  DSP_CAT_DISPATCH_DATE,
  DSP_CAT_START_DATE,
  DSP_CAT_COMPLETION_DATE,
  DSP_CAT_HOLD_DATE,
  DSP_CAT_COMPLETION_CODE,
  DSP_CAT_VIRT_IM_SIZE,
  DSP_CAT_JOB_TYPE,
  DSP_CAT_NUM_HOSTS_ALLOC,
  DSP_CAT_NUM_USER_WIN_ALLOC,  // 20
  DSP_CAT_CLASS,
  DSP_CAT_MV_GROUP,
  DSP_CAT_UNIX_GROUP,
  DSP_CAT_ACCT_NUM,
  DSP_CAT_HOST_NAME,
  DSP_LAST_SPEC  // 26, the count
};

// Codes of the -f and -r categories.
enum FormatSpecs {
  QRY_JOB_NAME = 1,
  QRY_STEP_NAME = 2,
  QRY_STEP_ID = 4,
  QRY_OWNER = 8,
  QRY_STATUS = 16,
  QRY_QUEUE_DATE = 32,
  QRY_DISPATCH_DATE = 64,
  QRY_START_DATE = 128,
  QRY_COMPLETION_DATE = 256,
  QRY_HOLD_DATE = 512,
  QRY_COMPLETION_CODE = 1024,
  QRY_VIRT_IM_SIZE = 2048,
  QRY_JOB_TYPE = 4096,
  QRY_NUM_HOSTS_ALLOC = 8192,
  QRY_NUM_USER_WIN_ALLOC = 16384,
  QRY_CLASS = 32768,
  QRY_MV_GROUP = 65536,
  QRY_UNIX_GROUP = 131072,
  QRY_ACCT_NUM = 262144,
  QRY_HOST_NAME = 524288,
};

// The most category codes a -f or -r list stores.
enum { MAX_FORMAT_CODES = 32 };

// ------------------------------------------------------------ step values

// Step states as the records hold them: StepStates::state_code (lib/job/step_state.h).
enum ParallelMode { SERIAL = 0, PARALLEL = 1, PVM = 2, NQS = 3, VOSSA_KIRN = 4, MPICH = 5 };
enum SharingType { SHARED = 0, SHARED_STEP = 1, NOT_SHARED_STEP = 2, NOT_SHARED = 3, SLICE_NOT_SHARED = 4 };
enum CheckpointType {
  USER_INITIATED = 0,
  SYSTEM_INITIATED = 1,
  CHECKPOINT_NO = 2,
  CHECKPOINT_YES = 3,
  CHECKPOINT_REF = 4,
  CHECKPOINT_INTERVAL = 5
};
enum HoldType { NO_HOLD = 0, USER_HOLD = 1, SYSTEM_HOLD = 2, USERSYS_HOLD = 3, REF_HOLD = 4 };
enum TaskParallelType { TASK_OTHER = 0, MASTER = 1 };

// Kinds of a job record.
enum MVQJ_Flags { MVQJ_SERIAL = 1, MVQJ_PARALLEL = 2, MVQJ_PVM = 4, MVQJ_NQS = 8 };

// Bits of a step record's flags.
enum MVQS_Flags {
  MVQS_REF_HOLD = 0x2,
  MVQS_USER_HOLD = 0x4,
  MVQS_SYSTEM_HOLD = 0x8,
  MVQS_USER_INITIATED = 0x20,
  MVQS_SYSTEM_INITIATED = 0x40,
  MVQS_CHECKPOINT_NO = 0x80,
  MVQS_CHECKPOINT_YES = 0x100,
  MVQS_CHECKPOINT_INTERVAL = 0x200,
  MVQS_SERIAL = 0x400,
  MVQS_PARALLEL = 0x800,
  MVQS_PVM = 0x1000,
  MVQS_NQS = 0x2000,
  MVQS_VOSSA_KIRN = 0x4000,
  MVQS_BATCH = 0x8000,
  MVQS_INTERACTIVE = 0x10000,
  MVQS_SHARED = 0x20000,
  MVQS_SHARED_STEP = 0x40000,
  MVQS_NOT_SHARED_STEP = 0x80000,
  MVQS_NOT_SHARED = 0x100000,
  MVQS_NO_RESTART = 0x200000,
  MVQS_RESTART = 0x400000,
  MVQS_CHECKPOINTING = 0x800000,
  MVQS_RESTART_ON_SAME_NODES = 0x1000000,
  MVQS_RESTART_FROM_CHECKPOINT = 0x2000000,
  MVQS_SLICE_NOT_SHARED = 0x4000000,
  MVQS_MOVE_JOB_HOLD = 0x8000000,
  MVQS_FAVOREDJOB = 0x10000000,
  MVQS_STAGE_IN_STEP = 0x20000000,
  MVQS_STAGE_OUT_STEP = 0x40000000,
};

// --------------------------------------------------------------- records
//
// Plain heap records (malloc, cleared to zero) holding heap copies of every
// text. Arrays of record pointers hold one more slot than their count, and
// that slot is null. Built by the Create_ operations and released by the
// Free_ operations of records.cc.

struct _mvq_job;
struct _mvq_step;
struct _mvq_node;
struct _mvq_task;

struct _mvq_task_cpu {
  char* cpu_usage_string;
};

struct _mvq_mach {
  char* name;
  char* virtual_addr;
  char* status;  // null when built without a step
  int task_cpu_count;
  _mvq_task_cpu** task_cpu;
};

struct _mvq_adapter_req {
  char* name;
  char* comm;
  int subsystem;
  int sharing;
  int comm_level;
  int instances;
  int rcxtblocks;
  AdapterReq* req;  // the library's requirement (not owned)
};

struct _mvq_limits {
  int64_t cpu_hard_limit, cpu_soft_limit;
  int64_t data_hard_limit, data_soft_limit;
  int64_t core_hard_limit, core_soft_limit;
  int64_t file_hard_limit, file_soft_limit;
  int64_t rss_hard_limit, rss_soft_limit;
  int64_t stack_hard_limit, stack_soft_limit;
  int64_t hard_cpu_step_limit, soft_cpu_step_limit;
  int64_t hard_wall_clock_limit, soft_wall_clock_limit;
  int ckpt_time_hard_limit, ckpt_time_soft_limit;
  int64_t as_hard_limit, as_soft_limit;
  int64_t nproc_hard_limit, nproc_soft_limit;
  int64_t memlock_hard_limit, memlock_soft_limit;
  int64_t locks_hard_limit, locks_soft_limit;
  int64_t nofile_hard_limit, nofile_soft_limit;
};

struct _mvq_usage {
  char* running_host;
  double machine_speed;
};

struct _mvq_switch {
  int dummy;
};

struct _mvq_task_inst {
  int id;
  char* state_name;
  _mvq_mach* machine;
  int task_cpu_count;
  _mvq_task_cpu** task_cpu;
  _mvq_task* p_task;
};

struct _mvq_task {
  char* name;
  int parallel_type;
  char* executable;
  char* exec_args;
  char* exec_base;
  char* exec_path;
  char* consumable_res_req;
  int64_t exec_size;
  int task_inst_count;
  _mvq_task_inst** task_inst;
  _mvq_node* p_node;
  Task* task_obj;  // not owned
};

struct _mvq_node {
  char* name;
  int min_instances;
  int max_instances;
  char* requirements;
  char* preferences;
  int machine_count;
  _mvq_mach** machine;
  int task_count;
  _mvq_task** task;
  _mvq_step* p_step;
  void* bit_vector;
  void* mx_node_fail_machs_msgs;
  void* mx_node_pass_machs_msgs;
  Node* node_obj;  // not owned
  char* consumable_res_req;
};

struct _mvq_step {
  PROC_ID id;
  char* name;
  int step_mode;
  int mpich_job;
  int step_type;
  time_t dispatch_time, eligible_time, start_time, hold_until, completion_date;
  int completion_code;
  int flags;
  int status;
  int machine_count;
  _mvq_mach** machine;
  void* nqs_info;
  char* tracker;
  char* tracker_args;
  int start_count;
  char* umask;
  int sharing;
  char* dependency;
  char* dstgDependency;
  char* task_geometry;
  _mvq_usage* usage;
  int bulkxfer;
  int rcxtblocks;
  int adapter_req_count;
  _mvq_adapter_req** adapter_req;
  char* account;
  char* blocking;
  _mvq_limits* limits;
  int checkpoint;
  char* jobclass;
  char* comment;
  char* err;
  char* in;
  char* out;
  char* iwd;
  char* parallel_path;
  char* shell;
  char* group_name;
  char* notify_user;
  char* env;
  int64_t image_size;
  int hold;
  int notification;
  int restart;
  time_t start_date;
  _mvq_switch* switch_table;
  int node_count;
  _mvq_node** node;
  _mvq_job* p_job;
  Step* step_obj;  // referenced while the record lives
  time_t ckpt_start_time, last_good_ckpt_start_time;
  int last_good_ckpt_elapse_time;
  time_t last_fail_ckpt_start_time;
  int accum_ckpt_time;
  int restart_on_same_nodes;
  int restart_from_checkpoint;
  char* ckpt_dir;
  char* ckpt_file;
  char* ckpt_execute_dir;
  int large_page;
  int preemptable;
  Vector<string>* preempt_wait_list;  // the step object's (not owned)
  int preempt_wait_count;
  char* rset;
  char* mcm_affinity_options;
  char* task_affinity;
  int cpus_per_core;
  int parallel_threads;
  string* psid;  // owned; null reads as the empty text
  int coschedule;
  int smt_required;
  int velkor_job;
  int velkor_jobID;
  int fan_out;
  int userxfer;
  char* recurring;
  char* soft;
  char* cluster_option;
  string* preemptionlog;  // owned; null reads as the empty text
  int trace;
  char* topology_group;
  char* topology_require;
  int island_count[2];
  int ckpt_interval;
  int energy_on;
  char* power_policy_tag;
  int power_cpu_freq;
  double estimated_power;
  int estimated_time;
  int perf_degradation;
  int energy_sav_pct;
};

struct _mvq_job {
  int version;
  int number;
  char* name;
  char* schedd_host;
  char* submit_host;
  time_t q_date;
  time_t completion_date;
  int job_type;
  char* uname;
  uid_t uid;
  char* gname;
  gid_t gid;
  char* dce_principal;
  int api_port;
  int step_count;
  _mvq_step** step;
  Job* job_obj;  // referenced while the record lives
  int job_queue_key;
  char* scheduler_id;
};

typedef _mvq_job MVQ_JOB;
typedef _mvq_step MVQ_STEP;
typedef _mvq_node MVQ_NODE;
typedef _mvq_task MVQ_TASK;
typedef _mvq_task_inst MVQ_TASK_INST;
typedef _mvq_mach MVQ_MACH;
typedef _mvq_task_cpu MVQ_TASK_CPU;
typedef _mvq_adapter_req MVQ_ADAPTER_REQ;
typedef _mvq_limits MVQ_LIMITS;
typedef _mvq_usage MVQ_USAGE;
typedef _mvq_switch MVQ_SWITCH;

// One buffered row of the standard table.
struct MVQ_STATUS_LINE {
  int sort_key1;      // weight of the step state
  time_t sort_key2;   // queue date of the step's job
  char* status_line;  // owned
};

// ---------------------------------------------------- process-wide state

extern int query_all_jobs;  // 1 until -h, -u or a job list narrows the query
extern int first_trip;      // headers not yet printed
extern int W_option;        // -W: widen columns to the widest entry
extern int Cmd_Debug;       // -D: debugging lines
extern int query_main;      // read only; see the long listing
extern DISPLAY_RECORD dispRecs[DSP_LAST_SPEC];
extern SimpleVector<MVQ_STATUS_LINE*> query_status_lines;
// The order the held rows are printed in, kept as DisplayStepStandard
// holds each row (see listing.cc). order() fills 'out' with the n held
// rows in the order of Comp_QS_Lines, stable; false (and 'out' not to be
// used) when the rows were not all held through add().
class HeldRowOrder {
 public:
  void add(MVQ_STATUS_LINE* row);
  bool order(MVQ_STATUS_LINE** out, size_t n);
  void clear();

 private:
  static const int kGroups = 64;  // first keys 0 to 63: the states' weights
  struct Held {
    time_t key2;
    MVQ_STATUS_LINE* row;
  };
  static void sortRuns(std::vector<Held>& v);
  std::vector<Held> groups_[kGroups];
  size_t added_ = 0;
  bool usable_ = true;  // every first key within the groups
};
HeldRowOrder& heldRowOrder();
extern SimpleVector<MVQ_MACH*> step_all_machines;

void set_rc(int rc);
int get_rc();

// ----------------------------------------------------- process endings

// 2512-010, exit 1.
[[noreturn]] void OutOfMemory();
// 2512-176, exit 1.
[[noreturn]] void InternalErrors();

// ----------------------------------------------------------- options

// Fills dispRecs with the default titles, catalogue numbers and widths.
void init_default_disp_recs();

// Parses a -f or -r category list from the cursor '*list' (moved past the
// entries taken). 0 when every category is good, -1 otherwise (after
// 2512-296 or 2512-293 for each bad entry). At most MAX_FORMAT_CODES codes
// are stored.
int GetUserFormatList(char*** list, int* codes, int* count);
// 0 for a new category (with '*code' set), -2 for one already among
// 'codes', -1 for an unknown name.
int CheckUserFormat(const char* name, const int* codes, int ncodes, int* code);

// The usage text; with 'fail' non-zero the process exits with status 1.
void usage(int fail);
// The usage text and the extended help; exits with status 0.
[[noreturn]] void extended_usage();
// The same texts without the exit, for tests.
void print_usage();
void print_extended_help();

// ------------------------------------------------------- record trees

MVQ_JOB* Create_MVQ_JOB(Job* job, int medium);
MVQ_STEP* Create_MVQ_STEP(Step* step, MVQ_JOB* job, int medium);
// With 'standard' set, each step's record holds only what the standard
// table and its count line read, and the records hold no reference to the
// job and step objects (as Detach_MVQ_JOB leaves them): the records
// BuildStandardJob makes of CaptureStandardJob's copy.
MVQ_JOB* Create_MVQ_JOB(Job* job, int medium, int standard);
// What the standard table's records hold of a job, copied into 'arena'
// (MakeRecordArena), so that one thread can read the reply while another
// makes the records, in memory of its own, of the few bytes a step copied.
// Null for a null job or arena; the copy lives until the arena is reset.
struct StandardJob;
class RecordArena;
StandardJob* CaptureStandardJob(Job* job, int medium, RecordArena* arena);
MVQ_JOB* BuildStandardJob(const StandardJob* captured);
// Gives back the record tree's references on its job and step objects (and
// forgets their nodes): the records keep their own copies of what the
// listings other than -l print.
void Detach_MVQ_JOB(MVQ_JOB* j);
MVQ_NODE* Create_MVQ_NODE(Node* node, MVQ_STEP* step, Step* step_obj);
MVQ_TASK* Create_MVQ_TASK(Task* task, MVQ_NODE* node);
MVQ_TASK_INST* Create_MVQ_TASK_INST(TaskInstance* inst, MVQ_TASK* task);
MVQ_MACH* Create_MVQ_MACH(MvMachine* machine, Step* step, Node* node);
// The same for a machine known by name only (a node's machine, a task
// instance's machine, a machine of another cluster).
MVQ_MACH* Create_MVQ_MACH_named(const char* name, Step* step, Node* node);
MVQ_TASK_CPU* Create_MVQ_TASK_CPU(const char* usage_text);
MVQ_ADAPTER_REQ* Create_MVQ_ADAPTER_REQ(AdapterReq* req);
MVQ_LIMITS* Create_MVQ_LIMITS(StepVars* vars);
MVQ_SWITCH* Create_MVQ_SWITCH(Step*);

void Free_MVQ_JOB(MVQ_JOB* job);
void Free_MVQ_STEP(MVQ_STEP* step);
void Free_MVQ_NODE(MVQ_NODE* node);
void Free_MVQ_TASK(MVQ_TASK* task);
void Free_MVQ_TASK_INST(MVQ_TASK_INST* inst);
void Free_MVQ_MACH(MVQ_MACH* mach);
void Free_MVQ_TASK_CPU(MVQ_TASK_CPU* cpu);
void Free_MVQ_ADAPTER_REQ(MVQ_ADAPTER_REQ* req);
void Free_MVQ_USAGE(MVQ_USAGE* usage);
void Free_MVQ_SWITCH(MVQ_SWITCH* sw);

// The memory of the record trees and the buffered rows. While the record
// arena is on, they and their texts come from blocks that are given back
// only by ResetRecordArena (all of them at once) or at exit, and rec_free
// does nothing; while it is off (the start), each is cleared heap memory
// of its own that rec_free gives back.
void UseRecordArena(int on);
void ResetRecordArena();
// The record arena is each thread's own: UseRecordArena sets the calling
// thread's. A listing made on two threads gives each batch of records an
// arena of its own (MakeRecordArena), makes it the current one of the
// thread that fills it and then of the thread that reads and frees the
// records (SetRecordArena, which returns the arena it replaces; null: the
// heap), and resets it for a later batch once it is done.
class RecordArena;
RecordArena* MakeRecordArena();
void FreeRecordArena(RecordArena* arena);
RecordArena* SetRecordArena(RecordArena* arena);
// Gives back every record of 'arena' (kept for the next).
void ResetRecordArena(RecordArena* arena);
void* rec_calloc(size_t n, size_t size);
char* rec_strdup(const char* text);
void rec_free(void* p);
// The same for the buffered rows of the standard table, from an arena of
// their own that ResetRecordArena leaves alone.
void* row_calloc(size_t n, size_t size);
char* row_strdup(const char* text);
void row_free(void* p);

// Cleared heap memory, or OutOfMemory.
void* mvq_calloc(size_t n, size_t size);
// Heap copy of 'text'; null stays null. OutOfMemory on failure.
char* mvq_strdup(const char* text);

// A new heap text of the elements joined with single spaces; null for null.
char* VectorStringToChar3(Vector<string>* v);
// qsort comparator over pointers to node records: the node whose node
// object asks for more task initiators first; equal counts compare equal.
int Comp_MVQ_NODE(const void* a, const void* b);
// Entries before the terminator; 0 for null.
int size_of_list(void** list);
// A two-slot list holding a copy of 'text'; null for null.
char** create_new_list(const char* text);
// Appends a copy of 'text' unless an equal text is already in the list.
void add_string_to_list(char*** list, const char* text);

// ------------------------------------------------------------ listings

// Builds the record tree of every job and lists them (see DisplayJobRecords).
void DisplayJobInfo(Job** job_list, int num_jobs, int* format_list, int format_list_size, int major_opt,
                    int minor_opt, int m_option);
// Lists the job record trees 'jobs' (count 'num_jobs'; the slot array and
// the trees are taken over and freed): counts the steps, prints the rows and
// the count line.
void DisplayJobRecords(MVQ_JOB** jobs, int num_jobs, int* format_list, int format_list_size, int major_opt,
                       int minor_opt);

// The standard listing without -W, and the long listing, taken job by job
// as the reply is read (the same output as DisplayJobRecords over the whole
// reply): Begin, then ListEachJob for each job's record tree (its steps
// counted and listed or turned into rows, the tree freed), then End
// (headings, rows, count line). With -W the columns are sized over every
// step first, so the whole reply is needed. The long listing prints each
// job as it comes: a reply cut short has the jobs before the cut listed.
bool CanListEachJob(int major_opt);
void BeginEachJobListing();
void ListEachJob(MVQ_JOB* job, int major_opt, int minor_opt);
void EndEachJobListing(int major_opt);

void DisplayStepStandard(int showType, MVQ_STEP* step, int minor_opt);
void Display_F_Format(int showType, MVQ_STEP* step, int* format_list, int format_list_size);
void Display_R_Format(MVQ_STEP* step, int* format_list, int format_list_size);
void DisplayQueryStatusLines();
// Frees the buffered rows and empties the vector.
void FreeQueryStatusLines();

const char* GetStepStatus(int status, int flags, int dispType, int* job_is_running, int* job_is_idle,
                          const string& psid);
const char* CreateIdString(MVQ_STEP* step, int name_len, int job_len, int step_len);
const char* CreateTimeString(time_t* t, int format);
const char* trunc_string(const char* text, int max_length);
int z_imax(int value, int limit);
void NewLine();
int Comp_QS_Lines(const void* a, const void* b);
// Weight of a state in the sort of the standard table.
int StateWeight(int status);
// A host name without its domain (the text before the first ".").
string trim_domain(const char* host);

// ------------------------------------------------------- long listing

void DisplayStepLong(int showType, MVQ_STEP* mvq_step, int minor_opt, Job* mvjob);
void display_step_etag_info(MVQ_STEP* step);
// The topology requirement "island" with the step's island counts:
// "island", "island(<n>)" or "island(<first>,<second>)".
void formatIslandTopology(int first, int second, string& text);
void FormatCpuList(MVQ_TASK_CPU** list, int count, string& out);
const char* FormatAdapterReqList(MVQ_ADAPTER_REQ** list, int count);
const char* FormatTaskInstance(MVQ_TASK_INST* inst);
void DisplayStepHTreePreorder(int sub_root, int level, int level_size, const char* cluster_name);
extern int hic_fan_out;
// The fan-out a host tree uses when the step names none.
extern int HierarchicalCommunique_global_fanout;

// Short byte sizes ("1.000 kb") and limits texts of the long listing.
string AbbreviatedByteFormat(int64_t bytes);
// The resource requirement texts of the long listing (each item a blank,
// the name and the amount in parentheses; leading and trailing blanks
// removed): the step's own, its first node's, and a task's (any
// non-master task of a parallel step, else the master task).
string StepResourcesText(Step* step);
string NodeResourcesText(Step* step);
string TaskResourcesText(Step* step);
// The network usage text of the long listing.
void FormatNetworkUsage(Step* step, string& result);
string FormatTimeLimit(int64_t seconds);
string FormatByteLimit(int64_t bytes);
string FormatUnitLimit(int64_t count);
// Local time text of the long listing; empty for a time not above 0.
string NLS_Time(time_t t);

// ------------------------------------------- summary and statistics

// -S: one line per summary element (unless 'kind' is QRY_TOTAL) and the
// total line.
void DisplayJobSummaryInfo(mvr_resmgr_handle_t* handle, mvr_element_t** elements, int count, int kind);
// -w over every running step of 'jobs': asks the startd of each machine of
// the step. 0, or -1 for a null array or a query that cannot be defined.
int ProcessJobsForWlmStat(mvr_resmgr_handle_t* handle, Job** jobs);
// -w -h: the first step of 'steplist' on the first host of 'hostlist'.
int ProcessWlmStat(mvr_resmgr_handle_t* handle, char** hostlist, char** steplist);
// One statistics block; 0, or -1 for a null record.
int DisplayWlmStatInfo(const char* host, mvr_resmgr_handle_t* handle, mvr_element_t* stat);

// -------------------------------------------------------------- main

// The whole command; returns the exit status of a completed run (every
// failure exits at once).
int mvrqueue_main(int argc, char** argv);

}  // namespace mvrqueue

#endif  // MORV_COMMANDS_MVRQUEUE_MVRQUEUE_H
