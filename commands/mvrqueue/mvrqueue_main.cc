// The main flow of the job queue command: printers, the first pass over the
// arguments, the query interface and the configuration, the second pass and
// its checks, then one query for the selection and the report of its
// result, and the release of everything before the exit.
#include <strings.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "commands/cmdutil_platform.h"
#include "commands/mvrqueue/mvrqueue.h"
#include "commands/mvrqueue/options.h"
#include "h/mvr_api_process.h"
#include "lib/api/common/mv_error.h"
#include "lib/config/config_data.h"
#include "lib/config/mv_cluster.h"
#include "lib/config/mv_config.h"
#include "lib/job/job.h"
#include "lib/job/job_fields.h"
#include "lib/util/printer.h"
#include "lib/util/simple_vector.h"
#include "lib/util/vector.h"

namespace mvrqueue {

namespace {

// The cluster keyword that says whether consumable resources are enforced
// (the workload-manager statistics exist only then).
const char* const kEnforceKeyword = "CONSUMABLE_RESOURCES_ENFORCED";

// Whether the cluster enforces any consumable resource: the cluster
// model's setting, or, without a model, a non-empty keyword value that is
// not one of the words for none.
int consumablesEnforced(const ConfigData* cfg) {
  if (MvConfig::this_cluster != nullptr) return MvConfig::this_cluster->get_resource_enforcement();
  if (cfg == nullptr) return 0;
  string v = cfg->globalString(kEnforceKeyword);
  v.strip();
  const char* t = v.c_str();
  if (t == nullptr || *t == '\0') return 0;
  for (const char* none : {"false", "no", "off", "0"})
    if (strcasecmp(t, none) == 0) return 0;
  return 1;
}

mvr_resmgr_handle_t* rm_handle = nullptr;
ResourceManagerApiProcess* api_process = nullptr;
char* activeResd = nullptr;
string UserName;
const char* User_Name = nullptr;
int UserIsAdministrator = 0;

Printer* null_printer = nullptr;
Printer* out_printer = nullptr;
Printer* err_printer = nullptr;

void makePrinters() {
  null_printer = new MvPrinter(new PrinterToFile("/dev/null", "a"), D_ALWAYS);
  out_printer = new MvPrinter(new PrinterToStdout(), 1);
  err_printer = new MvPrinter(new PrinterToStderr(), 0x80000000ULL);
  for (Printer* p : {null_printer, out_printer, err_printer}) {
    p->catalog("morv.cat", MyName, 0);
    p->get_ref("mvrqueue");
  }
  Printer::setDefPrinter(out_printer);
}

void releasePrinters() {
  Printer::setDefPrinter(nullptr);
  for (Printer*& p : {std::ref(null_printer), std::ref(out_printer), std::ref(err_printer)}) {
    if (p != nullptr) p->rel_ref("mvrqueue");
    p = nullptr;
  }
}

// Gives back the interface (and the configuration model it loaded) before
// a failure ends the command.
void closeResmgr() {
  if (rm_handle == nullptr) return;
  mvr_element_t* err = nullptr;
  mvr_free_resmgr(&rm_handle, &err);
  delete static_cast<MvError*>(err);
  rm_handle = nullptr;
}

[[noreturn]] void explainAndExit(mvr_element_t* err) {
  MvError* e = static_cast<MvError*>(err);
  if (e != nullptr) {
    e->explain(D_ALWAYS);
    delete e;
  }
  closeResmgr();
  exit(1);
}

// Elements of a null-terminated array.
int countOf(mvr_element_t** elements) {
  int n = 0;
  while (elements != nullptr && elements[n] != nullptr) n++;
  return n;
}

[[noreturn]] void resmgrCommFailure() {
  const char* host = api_process != nullptr ? api_process->currentResourceManager().c_str() : activeResd;
  dprintfx(D_ALWAYS | D_CATALOG, 17, 113,
           "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n", MyName,
           "Morv_resource_mgr", host != nullptr ? host : "");
  closeResmgr();
  exit(1);
}

// The job records made while the reply is read (mvr_query_get_each).
struct TakenJobs {
  int medium;
  std::vector<MVQ_JOB*> records;
  int major = QRY_STD;
  int standard = 0;  // the records hold what the standard table reads
};

// The job a reply object is; any other object is given back (null).
Job* replyJob(mvr_element_t* object) {
  Element* e = static_cast<Element*>(object);
  Job* job = e != nullptr && e->type() == MV_ContextType ? dynamic_cast<Job*>(static_cast<Context*>(e)) : nullptr;
  if (job == nullptr) mvr_free_object(object);
  return job;
}

// Makes the record of a job of the reply and gives the job back.
void takeJob(mvr_element_t* object, void* arg) {
  TakenJobs* taken = static_cast<TakenJobs*>(arg);
  Job* job = replyJob(object);
  if (job == nullptr) return;
  job->get_ref("mvrqueue take");
  MVQ_JOB* rec = Create_MVQ_JOB(job, taken->medium, taken->standard);
  Detach_MVQ_JOB(rec);
  if (rec != nullptr) taken->records.push_back(rec);
  job->rel_ref("mvrqueue take");
}

// Lists a job of the reply as it is read (the standard listing without
// -W, the long listing): its record tree is made and listed, then the tree
// and the job are given back. The long listing reads the job objects
// through the tree, which holds them until it is freed.
void listJob(mvr_element_t* object, void* arg) {
  TakenJobs* taken = static_cast<TakenJobs*>(arg);
  Job* job = replyJob(object);
  if (job == nullptr) return;
  job->get_ref("mvrqueue take");
  MVQ_JOB* rec = Create_MVQ_JOB(job, taken->medium, taken->standard);
  if (taken->major != QRY_LONG) Detach_MVQ_JOB(rec);
  ListEachJob(rec, taken->major, QRY_REGULAR);
  ResetRecordArena();
  job->rel_ref("mvrqueue take");
}

// The standard table's rows made on a thread of their own while the reply
// is read (the listing without -W). The reading thread copies what the
// table reads of each job as the job is read (CaptureStandardJob, a few
// bytes a step) and gives the job back at once, as listJob does, so the
// objects' memory never leaves that thread; the copies of a batch of jobs
// go in an arena of their own to the rows' thread, which makes their
// records (in an arena of its own, reused job by job) and rows in the
// order read and hands the arena back for a later batch. Only the rows'
// thread touches the records, the rows and the listing's counts until
// finish() has joined it. At most kMaxBatches batches wait: the reader
// waits when the rows fall behind.
class RowMaker {
 public:
  explicit RowMaker(TakenJobs* taken) : taken_(taken), queued_(kMaxBatches) {}
  // Starts the rows' thread; false, with everything as before, when it
  // cannot be made (the caller then lists job by job on its own thread).
  bool start() {
    current_.arena = MakeRecordArena();
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      FreeRecordArena(current_.arena);
      current_.arena = nullptr;
      return false;
    }
    return true;
  }
  RowMaker(const RowMaker&) = delete;
  RowMaker& operator=(const RowMaker&) = delete;
  ~RowMaker() { finish(); }

  // The reading thread: a job of the reply (any other object is given
  // back here).
  static void take(mvr_element_t* object, void* arg) {
    RowMaker* self = static_cast<RowMaker*>(arg);
    Job* job = replyJob(object);
    if (job == nullptr) return;
    job->get_ref("mvrqueue take");
    StandardJob* copy = CaptureStandardJob(job, self->taken_->medium, self->current_.arena);
    job->rel_ref("mvrqueue take");
    if (copy == nullptr) return;
    self->current_.jobs.push_back(copy);
    if (self->current_.jobs.size() >= kBatchJobs) self->handOver();
  }

  // Hands over what is left and waits until every row is made.
  void finish() {
    if (!thread_.joinable()) return;
    handOver();
    {
      std::lock_guard<std::mutex> l(mu_);
      done_ = true;
    }
    ready_.notify_one();
    thread_.join();
    FreeRecordArena(current_.arena);
    current_.arena = nullptr;
    for (RecordArena* a : spare_) FreeRecordArena(a);
    spare_.clear();
  }

 private:
  // A batch is about 256 steps; the rows' thread is woken for two batches
  // at a time, so that it does not sleep and wake for each.
  static const size_t kBatchJobs = 128;
  static const size_t kMaxBatches = 8;
  static const size_t kWakeAt = 2;
  static const size_t kColdArenas = 40;  // arenas left to go cold

  struct Batch {
    RecordArena* arena = nullptr;
    std::vector<StandardJob*> jobs;
  };

  // The reading thread: queues the current batch and starts the next in
  // an arena given back or a new one.
  void handOver() {
    if (current_.jobs.empty()) return;
    RecordArena* next = nullptr;
    {
      std::unique_lock<std::mutex> l(mu_);
      if (count_ >= kMaxBatches) {
        reader_waits_ = true;
        room_.wait(l, [this] { return count_ < kMaxBatches; });
        reader_waits_ = false;
      }
      Batch& slot = queued_[(head_ + count_) % kMaxBatches];
      slot.arena = current_.arena;
      slot.jobs.swap(current_.jobs);
      ++count_;
      // The arena the rows' thread let go longest ago, once there are
      // enough of them: by then its lines have left that thread's cache,
      // so filling it again does not wait for them to come back.
      if (spare_.size() > kColdArenas) {
        next = spare_.front();
        spare_.pop_front();
      }
      bool wake = lister_waits_ && count_ >= kWakeAt;
      l.unlock();
      if (wake) ready_.notify_one();
    }
    current_.jobs.clear();
    current_.arena = next != nullptr ? next : MakeRecordArena();
  }

  void run() {
    // The records of one job at a time, in memory this thread reuses.
    RecordArena* records = MakeRecordArena();
    SetRecordArena(records);
    Batch batch;
    bool wake = false;
    for (;;) {
      {
        std::unique_lock<std::mutex> l(mu_);
        if (batch.arena != nullptr) spare_.push_back(batch.arena);
        batch.arena = nullptr;
        if (count_ == 0 && !done_) {
          lister_waits_ = true;
          ready_.wait(l, [this] { return count_ >= kWakeAt || done_; });
          lister_waits_ = false;
        }
        if (count_ == 0) break;
        Batch& slot = queued_[head_];
        batch.arena = slot.arena;
        batch.jobs.swap(slot.jobs);
        slot.arena = nullptr;
        head_ = (head_ + 1) % kMaxBatches;
        --count_;
        wake = reader_waits_;
      }
      if (wake) room_.notify_one();
      for (StandardJob* copy : batch.jobs) {
        ListEachJob(BuildStandardJob(copy), taken_->major, QRY_REGULAR);
        ResetRecordArena();
      }
      ResetRecordArena(batch.arena);
      batch.jobs.clear();
    }
    SetRecordArena(nullptr);
    FreeRecordArena(records);
  }

  TakenJobs* taken_;
  Batch current_;                    // the reading thread's
  std::mutex mu_;                    // guards what follows
  std::condition_variable ready_, room_;
  std::vector<Batch> queued_;        // a ring of kMaxBatches
  size_t head_ = 0, count_ = 0;
  std::deque<RecordArena*> spare_;   // emptied arenas, oldest first
  bool done_ = false;
  bool lister_waits_ = false, reader_waits_ = false;
  std::thread thread_;
};

// The plain items that the standard table reads: of the job its id,
// manager, owner and queue date; of a step its id, state, hold flags,
// class, the checkpointing and preemption marks of its state, the
// scale-across option of its machine column, with the mode and kind whose
// checks fail a malformed step. The steps' machines and every object are
// always kept.
const int kStandardItems[] = {MV_VarJobId,          MV_VarJobManager,     MV_VarJobOwner,
                              MV_VarJobQueueDate,   MV_VarStepId,         MV_VarStepState,
                              MV_VarStepFlags,      MV_VarStepClass,      MV_VarStepMode,
                              MV_VarStepKind,       MV_VarStepPreemptId,  MV_VarStepCheckpointing,
                              MV_VarStepVarsClusterOption};

}  // namespace

int mvrqueue_main(int argc, char** argv) {
  MyName = "mvrq";
  makePrinters();

  if (NLS_CommandLineCheck(argc, argv, MyName) != 0) {
    dprintfx(D_ALWAYS | D_CATALOG, 17, 90,
             "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
             "Exiting.\n",
             MyName);
    exit(1);
  }

  CommandLine cl;
  Printer::setDefPrinter(out_printer);
  int rc = FirstPass(argc, argv, &cl);
  if (rc != CONTINUE) exit(rc);

  mvr_element_t* error = nullptr;
  if (mvr_init_resmgr(MVR_API_VERSION, &rm_handle, &error) != MVR_API_OK) explainAndExit(error);
  api_process = ResourceManagerApiProcess::theResourceManagerApiProcess;
  const ConfigData* cfg = api_process != nullptr ? api_process->configData() : nullptr;
  if (cfg == nullptr) {
    dprintfx(D_ALWAYS | D_CATALOG, 1, 17, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
    exit(1);
  }

  string resd;
  if (MvConfig::this_cluster != nullptr && MvConfig::this_cluster->get_resd_list().size() > 0) {
    resd = MvConfig::this_cluster->get_resd_list()[0];
  } else {
    std::vector<string> list = cfg->globalList("RESOURCE_MGR_LIST");
    if (!list.empty()) resd = list[0];
  }
  if (resd.length() == 0) {
    dprintfx(D_ALWAYS, "%s: The resource manager is not defined in the Morvane configuration file.\n", MyName);
    exit(1);
  }
  activeResd = mvq_strdup(resd.c_str());
  if (api_process->currentResourceManager().length() > 0) {
    free(activeResd);
    activeResd = mvq_strdup(api_process->currentResourceManager().c_str());
  }

  UserName = api_process->processEuidName;
  User_Name = UserName.c_str();
  UserIsAdministrator = 0;
  if (MvConfig::this_cluster != nullptr) {
    Vector<string>& admins = MvConfig::this_cluster->get_administrator_list();
    for (int i = 0; i < admins.size(); i++) {
      if (admins[i] == UserName) UserIsAdministrator = 1;
    }
  }

  if (cl.S_option) {
    cl.minor_option = cl.summary_kind;
    cl.major_option = QRY_SUMMARY;
  }

  rc = SecondPass(argc, argv, &cl);
  if (rc != CONTINUE) exit(rc);
  rc = CheckSelection(&cl);
  if (rc != CONTINUE) exit(rc);
  Printer::setDefPrinter(out_printer);

  init_default_disp_recs();
  first_trip = 1;

  mvr_query_handle_t* query = nullptr;
  mvr_query_filter filters[2];
  int nfilters = 0;
  mvr_element_t** elements = nullptr;

  switch (cl.minor_option) {
    case QRY_USER:
    case QRY_CLASSES:
    case QRY_GROUP:
    case QRY_TOTAL: {
      if (cl.minor_option != QRY_TOTAL) {
        int type = cl.minor_option == QRY_USER ? MVR_QUERY_USER : cl.minor_option == QRY_CLASSES ? MVR_QUERY_CLASS
                                                                                                 : MVR_QUERY_GROUP;
        filters[nfilters++] = {type, nullptr};
      }
      if (mvr_query_set(rm_handle, &query, MVR_JOBQ_SUMMARY_QUERY, nfilters, filters, &error) != MVR_API_OK)
        explainAndExit(error);
      int got = mvr_query_get_data(rm_handle, query, MVR_QUERY_RESOURCE_MANAGER, nullptr, &elements, &error);
      if (got == MVR_API_COMM_ERROR) resmgrCommFailure();
      if (got != MVR_API_OK) explainAndExit(error);
      if (elements == nullptr) {
        dprintfx(D_ALWAYS | D_CATALOG, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
      } else {
        DisplayJobSummaryInfo(rm_handle, elements, countOf(elements), cl.minor_option);
      }
      break;
    }
    case QRY_REGULAR: {
      // The listing's records and rows live until the exit: they come from
      // the record arena, which the exit gives back whole.
      UseRecordArena(1);
      if (cl.joblist_exists) {
        if (cl.joblist_len > 0) filters[nfilters++] = {MVR_QUERY_JOBID, cl.joblist};
        if (cl.steplist_len > 0) filters[nfilters++] = {MVR_QUERY_STEPID, cl.steplist};
      } else {
        if (cl.m_option && cl.h_option && cl.u_option) InternalErrors();
        if (cl.h_option) filters[nfilters++] = {MVR_QUERY_HOST, cl.hostlist};
        if (cl.u_option) filters[nfilters++] = {MVR_QUERY_USER, cl.userlist};
        if (cl.m_option) filters[nfilters++] = {MVR_QUERY_MEDIUM, nullptr};
      }
      if (mvr_query_set(rm_handle, &query, MVR_JOBS_QUERY, nfilters, filters, &error) != MVR_API_OK)
        explainAndExit(error);
      // The standard table's steps keep only the items it shows.
      static const job_fields::DecodeItems standard_items(
          kStandardItems, static_cast<int>(sizeof kStandardItems / sizeof kStandardItems[0]));
      job_fields::DecodeOnly decode_only(cl.major_option == QRY_STD ? &standard_items : nullptr);
      if (CanListEachJob(cl.major_option)) {
        TakenJobs taken{cl.m_option, {}, cl.major_option, cl.major_option == QRY_STD};
        BeginEachJobListing();
        int got;
        if (cl.major_option == QRY_STD) {
          // The rows are held to the end: made beside the reading, they
          // are the same rows in the same order.
          RowMaker rows(&taken);
          if (rows.start()) {
            got = mvr_query_get_each(rm_handle, query, MVR_QUERY_RESOURCE_MANAGER, nullptr, RowMaker::take, &rows,
                                     &error);
            rows.finish();
          } else {
            got = mvr_query_get_each(rm_handle, query, MVR_QUERY_RESOURCE_MANAGER, nullptr, listJob, &taken, &error);
          }
        } else {
          got = mvr_query_get_each(rm_handle, query, MVR_QUERY_RESOURCE_MANAGER, nullptr, listJob, &taken, &error);
        }
        if (got == MVR_API_COMM_ERROR) resmgrCommFailure();
        if (got != MVR_API_OK) explainAndExit(error);
        EndEachJobListing(cl.major_option);
        break;
      }
      // The other listings make each job's record as the job is read and
      // give the job back at once, so the reply is never held whole.
      TakenJobs taken{cl.m_option, {}, QRY_STD, cl.major_option == QRY_STD};
      int got = mvr_query_get_each(rm_handle, query, MVR_QUERY_RESOURCE_MANAGER, nullptr, takeJob, &taken, &error);
      if (got == MVR_API_COMM_ERROR) resmgrCommFailure();
      if (got != MVR_API_OK) explainAndExit(error);
      // The listing frees the array with the records.
      int n = static_cast<int>(taken.records.size());
      MVQ_JOB** records = static_cast<MVQ_JOB**>(mvq_calloc(n + 1, sizeof(MVQ_JOB*)));
      std::copy(taken.records.begin(), taken.records.end(), records);
      taken.records.clear();
      DisplayJobRecords(records, n, cl.formatlist, cl.formatlist_len, cl.major_option, QRY_REGULAR);
      break;
    }
    case QRY_WLMSTAT: {
      if (!consumablesEnforced(cfg)) {
        dprintfx(D_ALWAYS, "%s: Consumable resources are not being enforced for this cluster.\n", MyName);
        break;
      }
      if (cl.h_option && cl.joblist_exists) {
        if (cl.steplist_len > 0) ProcessWlmStat(rm_handle, cl.hostlist, cl.steplist);
        break;
      }
      if (cl.joblist_exists) {
        if (cl.steplist_len > 0) filters[nfilters++] = {MVR_QUERY_STEPID, cl.steplist};
        if (cl.joblist_len > 0) filters[nfilters++] = {MVR_QUERY_JOBID, cl.joblist};
      }
      int set = mvr_query_set(rm_handle, &query, MVR_JOBS_QUERY, nfilters, filters, &error);
      if (set == MVR_API_COMM_ERROR) resmgrCommFailure();
      if (set != MVR_API_OK) explainAndExit(error);
      int got = mvr_query_get_data(rm_handle, query, MVR_QUERY_RESOURCE_MANAGER, nullptr, &elements, &error);
      if (got == MVR_API_COMM_ERROR) resmgrCommFailure();
      if (got != MVR_API_OK) explainAndExit(error);
      if (elements == nullptr) {
        dprintfx(D_ALWAYS | D_CATALOG, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
      } else {
        ProcessJobsForWlmStat(rm_handle, reinterpret_cast<Job**>(elements));
      }
      break;
    }
    default: InternalErrors();
  }

  delete static_cast<MvError*>(error);
  error = nullptr;
  if (query != nullptr) {
    mvr_query_free_data(rm_handle, &query, &error);
    delete static_cast<MvError*>(error);
    error = nullptr;
  }
  if (rm_handle != nullptr) {
    mvr_free_resmgr(&rm_handle, &error);
    delete static_cast<MvError*>(error);
    error = nullptr;
  }
  FreeQueryStatusLines();
  free(activeResd);
  activeResd = nullptr;
  releasePrinters();
  return get_rc();
}

}  // namespace mvrqueue
