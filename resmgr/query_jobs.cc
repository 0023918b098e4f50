// The job query (31) and the job queue summary query (231). Both read the
// job and step registry through the query source: the steps (or, for the
// whole queue, their jobs) are listed with a reference each under the step
// tree's read lock, and the reply is written after that lock is released.
#include <malloc.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "h/mvr_query_objects.h"
#include "lib/fwork/all_commands.h"
#include "lib/job/job.h"
#include "lib/job/step.h"
#include "lib/sdo/mv_stream.h"
#include "lib/sdo/net_record_stream.h"
#include "lib/sdo/peer_version.h"
#include "lib/util/datum.h"
#include "lib/util/dprintf.h"
#include "resmgr/query_service.h"
#include "resmgr/reply_helpers.h"

size_t QueryJobs::parallel_from = 2048;

namespace {

// The whole queue's reply encoded on helper threads while it is listed:
// one helper walks the step tree (under its read lock, as listJobs does)
// and hands the jobs out in batches as it finds them, then encodes as the
// others do; each batch is encoded into memory, each job under its own
// read lock, with the settings of the reply's stream; the transaction's
// thread writes the finished batches to its stream in order. So the reply
// holds the same bytes as when one thread lists every job and then routes
// each, and its first bytes leave before the walk is over. The walk never
// waits for the encoders (a registry writer may be waiting for the tree's
// lock); at most kAhead encoded batches wait to be written.
class ParallelJobRouter {
 public:
  static constexpr size_t kBatch = 128;  // jobs a batch
  static constexpr size_t kAhead = 8;    // batches encoded ahead of the writer
  static constexpr int kMaxHelpers = 2;       // a query, the walker with them
  static constexpr int kMaxHelpersInAll = 6;  // all job queries of the process

  ParallelJobRouter(MvStream& s, QueryJobs* q, QuerySource* src, const char* label)
      : out(s), query(q), source(src), label(label) {}

  // Routes every listed job: 1 when every job was routed, 0 at the first
  // failure; -1 when no helper thread could be started (nothing was
  // listed or written: route serially). The listed jobs, each with its
  // reference, are left in 'listed' in their order.
  int run(std::vector<Job*>& listed) {
    // The first helper walks, then encodes with the others.
    std::vector<std::thread> threads =
        reply_helpers::start(kMaxHelpers, helpers_in_all, kMaxHelpersInAll, [this](int i) {
          if (i == 0) walk();
          encodeBatches();
        });
    if (threads.empty()) return -1;
    int ok = 1;
    for (size_t b = 0;; ++b) {
      Bytes bytes;
      int state;
      const Batch* found;
      {
        std::unique_lock<std::mutex> hold(lock);
        done.wait(hold, [&] { return (b < batches.size() && batches[b].state >= kEncoded) || (walked && b >= batches.size()); });
        if (b >= batches.size()) break;
        // Found under the lock: the walker may grow the deque's index
        // meanwhile (the batches themselves stay in place).
        found = &batches[b];
        state = found->state;
        bytes = std::move(batches[b].bytes);
        written = b + 1;
      }
      space.notify_all();
      const Batch& batch = *found;  // its jobs no longer change
      if (batch.has_step) query->CmdStepFound = 1;
      if (state != kEncoded || bytes.size > UINT_MAX ||
          !out.putBytes(bytes.data, static_cast<unsigned>(bytes.size))) {
        Job* failed = state == kEncoded ? batch.jobs.front() : batch.jobs[batch.failed_at];
        dprintfx(D_ALWAYS, "Cannot send job %s\n", failed->id().c_str());
        ok = 0;
        break;
      }
      // The batch's memory goes back to the helpers for a later batch.
      bytes.size = 0;
      std::lock_guard<std::mutex> hold(lock);
      spare.push_back(std::move(bytes));
    }
    {
      std::lock_guard<std::mutex> hold(lock);
      stop = true;
    }
    space.notify_all();
    for (std::thread& t : threads) t.join();
    for (const Batch& b : batches) listed.insert(listed.end(), b.jobs.begin(), b.jobs.end());
    return ok;
  }

 private:
  enum { kWaiting = 0, kTaken = 1, kEncoded = 2, kFailed = 3 };
  using Bytes = NetRecordStream::RecordBuffer;
  struct Batch {
    std::vector<Job*> jobs;
    Bytes bytes;
    int state = kWaiting;
    bool has_step = false;
    size_t failed_at = 0;
  };

  // The walker: the jobs in walk order, a batch at a time. A batch is
  // published whole; the deque keeps published batches in place.
  void walk() {
    std::vector<Job*> filling;
    filling.reserve(kBatch);
    struct Feed {
      ParallelJobRouter* r;
      std::vector<Job*>* filling;
    } feed{this, &filling};
    if (source != nullptr) {
      source->forEachListedJob(
          [](Job* j, void* arg) {
            Feed* f = static_cast<Feed*>(arg);
            f->filling->push_back(j);
            if (f->filling->size() >= kBatch) f->r->publish(*f->filling, false);
          },
          &feed, label);
    }
    publish(filling, true);
  }

  void publish(std::vector<Job*>& jobs, bool last) {
    {
      std::lock_guard<std::mutex> hold(lock);
      if (!jobs.empty()) {
        batches.emplace_back();
        batches.back().jobs.swap(jobs);
      }
      if (last) walked = true;
    }
    jobs.clear();
    jobs.reserve(kBatch);
    space.notify_all();
    done.notify_all();
  }

  // A helper thread: takes the next listed batch, encodes it into memory
  // with the settings of the reply's stream, hands the bytes over.
  void encodeBatches() {
    datum unused{};
    MvStream mem(unused, XDR_ENCODE);
    reply_helpers::encodeLike(mem, out, route_peer_version(out));
    for (;;) {
      size_t b;
      Bytes bytes;
      Batch* batch;
      {
        std::unique_lock<std::mutex> hold(lock);
        space.wait(hold, [&] { return stop || (next < batches.size() && next < written + kAhead) || (walked && next >= batches.size()); });
        if (stop || next >= batches.size()) return;
        b = next++;
        batch = &batches[b];
        batch->state = kTaken;
        if (!spare.empty()) {
          bytes = std::move(spare.back());
          spare.pop_back();
        }
      }
      int ok = 1;
      bool has_step = false;
      size_t i = 0;
      for (; ok && i < batch->jobs.size(); ++i) {
        Job* j = batch->jobs[i];
        MV_READ_LOCK(j->jobLock(), "Lock for Job");
        StepList::cursor_t c = nullptr;
        if (j->getFirstJobStep(c) != nullptr) has_step = true;
        ok = j->routeSelected(mem, [this](Step* s) { return query->enableRoute(s); });
        MV_RELEASE_LOCK(j->jobLock(), "Lock for Job");
      }
      // The batch's bytes leave in the stream's own buffer: no copy.
      ok = ok && mem.swapRecordBytes(bytes);
      if (!ok) mem.resetRecords();
      {
        std::lock_guard<std::mutex> hold(lock);
        batch->bytes = std::move(bytes);
        batch->has_step = has_step;
        batch->failed_at = i > 0 ? i - 1 : 0;
        batch->state = ok ? kEncoded : kFailed;
      }
      done.notify_all();
    }
  }

  static std::atomic<int> helpers_in_all;

  MvStream& out;
  QueryJobs* query;
  QuerySource* source;
  const char* label;

  std::mutex lock;  // guards what follows
  std::condition_variable done;   // a batch was listed or encoded, or the walk ended
  std::condition_variable space;  // a batch was listed or written, the walk ended, or stop
  std::deque<Batch> batches;
  std::vector<Bytes> spare;  // emptied batch buffers, for later batches
  size_t next = 0;     // the next batch to encode
  size_t written = 0;  // batches written to the stream
  bool walked = false;
  bool stop = false;
};

std::atomic<int> ParallelJobRouter::helpers_in_all{0};

int inList(const Vector<string>& list, const string& v) {
  for (int i = 0; i < list.size(); ++i) {
    if (list[i] == v) return 1;
  }
  return 0;
}

}  // namespace

QueryJobs::~QueryJobs() { delete QObjPtr; }

void QueryJobs::set_thread_control() { transactionReleaseControl(); }

void* QueryJobs::specificationVector() { return QObjPtr != nullptr ? &QObjPtr->queryEnums() : nullptr; }

int QueryJobs::enableRoute(Element* e) {
  if (CmdT & QUERY_ALL) return 1;
  if (e != nullptr && e->sub_type() == MV_StepType) return inList(step_ids_list, static_cast<Step*>(e)->id());
  return 1;
}

int QueryJobs::check_step(Step* s) {
  if (check_host) {
    Job* j = s->getJob();
    QuerySource* src = source();
    if (j == nullptr || src == nullptr) return 0;
    string host = src->jobScheddHost(j);
    int found = 0;
    for (int i = 0; i < CmdHostList.size() && CmdHostList[i].length() > 0; ++i) {
      if (CmdHostList[i] == host) {
        found = 1;
        break;
      }
    }
    if (!found) return 0;
  }
  CmdStepFound = 1;
  return 1;
}

int QueryJobs::check_job(Job* j) {
  StepList::cursor_t c = nullptr;
  for (Step* s = j->getFirstJobStep(c); s != nullptr; s = j->getNextJobStep(c)) {
    int rc = check_step(s);
    if (rc == 0) return rc;
  }
  return 1;
}

int QueryJobs::markJobSteps(Job* j) {
  StepList::cursor_t c = nullptr;
  if (j->getFirstJobStep(c) != nullptr) CmdStepFound = 1;
  return 1;
}

int QueryJobs::validateFailure() {
  dprintfx(D_ALWAYS, "Validation check failed for Query, returning null step\n");
  stream->encode();
  send_ending_integer();
  return streamStatus;
}

void QueryJobs::do_command() {
  static const char fn[] = "virtual void QueryJobs::do_command()";
  dprintfx(D_TRANSACTION, "@@@ QueryJobs\n");
  dprintfx(D_DAEMON, "Got Query jobs command\n");
  QObjPtr = receive_request("QueryJobs");
  if (QObjPtr == nullptr) {
    dprintfx(D_ALWAYS, "Error found processing Query command\n");
    return;
  }
  if (!accept_requesting_user(QObjPtr)) {
    delete QObjPtr;
    QObjPtr = nullptr;
    return;
  }
  CmdUserList = QObjPtr->userList();
  CmdHostList = QObjPtr->hostList();
  CmdStepList = QObjPtr->stepList();
  CmdJobList = QObjPtr->jobList();
  CmdClassList = QObjPtr->classList();
  CmdGroupList = QObjPtr->groupList();
  CmdT = QObjPtr->getFlag();
  check_host = 0;
  dprintfx(D_ALWAYS, "QueryJobs: by %s from %s: start\n", CmdUser.c_str(), peer_name());

  QuerySource* src = source();
  if (CmdT & QUERY_ALL) {
    // One reference per job; the job's read lock, taken while it is
    // written, keeps its step list whole.
    std::vector<Job*> listed;
    stream->encode();
    set_route_word(MV_XactCommand, QueryJobsCmd);
    // A long queue is listed and encoded by helper threads, unless a trace
    // names each job or lock as it is sent. Whether it is long is known
    // from the registry's size, before the walk.
    int parallel = -1;
    if (src != nullptr && src->stepCount() >= parallel_from &&
        !dprintf_flag_is_set(D_DAEMON | D_LOCK | D_LOCK_HISTORY)) {
      ParallelJobRouter router(*stream, this, src, fn);
      parallel = router.run(listed);
    }
    if (parallel >= 0) {
      streamStatus = parallel;
      if (!streamStatus) clear_route_word();
      dprintfx(D_ALWAYS, "QueryJobs: All steps sent\n");
      send_ending_integer();
      for (Job* j : listed) j->rel_ref(fn);
      clear_route_word();
      // The batches' memory goes back to the system now, not at the next burst.
      malloc_trim(0);
      dprintfx(D_ALWAYS, "QueryJobs: by %s from %s: end\n", CmdUser.c_str(), peer_name());
      delete QObjPtr;
      QObjPtr = nullptr;
      return;
    }
    if (src != nullptr) src->listJobs(listed, fn);
    // The jobs lie apart in memory: each is asked for a few jobs ahead of
    // its turn (a hint: nothing is read), so that its first touch seldom
    // waits.
    const size_t kAhead = 8;
    for (size_t i = 0; i < listed.size() && i < kAhead; ++i) listed[i]->prefetchForListing();
    for (size_t i = 0; i < listed.size(); ++i) {
      Job* j = listed[i];
      if (i + kAhead < listed.size()) listed[i + kAhead]->prefetchForListing();
      // Without a host filter every step passes: only the walk's mark.
      if (check_host ? !check_job(j) : !markJobSteps(j)) continue;
      dprintfx(D_DAEMON, "QueryJobs: send job %s\n", j->id().c_str());
      streamStatus = route_job(j);
      if (!streamStatus) {
        dprintfx(D_ALWAYS, "Cannot send job %s\n", j->id().c_str());
        clear_route_word();
        break;
      }
    }
    dprintfx(D_ALWAYS, "QueryJobs: All steps sent\n");
    send_ending_integer();
    for (Job* j : listed) j->rel_ref(fn);
    clear_route_word();
  } else {
    Vector<Step*> steps(0, 5);
    if (CmdJobList.size() > 0 || CmdStepList.size() > 0) {
      if (CmdJobList.size() > 0) scan_cmdjoblist(&steps);
      if (CmdStepList.size() > 0) scan_cmdsteplist(&steps);
    } else {
      std::vector<Step*> listed;
      if (src != nullptr) src->listSteps(listed, fn);
      for (Step* s : listed) {
        Job* j = s->getJob();
        if (j != nullptr) {
          int pass = 1;
          if (pass && (CmdT & QUERY_HOST)) pass = inList(CmdHostList, src->jobScheddHost(j));
          if (pass && (CmdT & QUERY_USER)) pass = inList(CmdUserList, src->jobUser(j));
          if (pass && (CmdT & QUERY_CLASS)) pass = inList(CmdClassList, src->stepClass(s));
          if (pass && (CmdT & QUERY_GROUP)) pass = inList(CmdGroupList, src->stepGroup(s));
          if (pass && check_step(s)) {
            s->get_ref(fn);
            steps.insert(s);
          }
        }
        s->rel_ref(fn);
      }
    }
    stream->encode();
    streamStatus = route_joblist(&steps, (CmdT & QUERY_MEDIUM) ? QueryJobMediumCmd : QueryJobsCmd);
    send_ending_integer();
    release_refs(&steps);
  }
  dprintfx(D_ALWAYS, "QueryJobs: by %s from %s: end\n", CmdUser.c_str(), peer_name());
  delete QObjPtr;
  QObjPtr = nullptr;
}

QueryJobQueueSummary::~QueryJobQueueSummary() { delete QObjPtr; }

void QueryJobQueueSummary::set_thread_control() { transactionReleaseControl(); }

void* QueryJobQueueSummary::specificationVector() {
  return QObjPtr != nullptr ? &QObjPtr->queryEnums() : nullptr;
}

void QueryJobQueueSummary::update_job_summary(JobSummary* r, Step* s) {
  QuerySource* src = source();
  int flags = src != nullptr ? src->stepFlags(s) : 0;
  switch (s->state()) {
    case Step::STATE_IDLE:
    case Step::STATE_UNEXPANDED: {
      const int holds = FLAG_USER_HOLD | FLAG_MOVE_JOB_HOLD | FLAG_SYSTEM_HOLD | FLAG_MODIFY_HOLD;
      if ((flags & FLAG_JOB_USER_EXITS_OK) && (flags & holds)) {
        ++r->held;
      } else {
        ++r->waiting;
      }
      break;
    }
    case Step::STATE_PENDING:
    case Step::STATE_STARTING:
    case Step::STATE_PREEMPT_PENDING:
    case Step::STATE_RESUME_PENDING: ++r->pending; break;
    case Step::STATE_RUNNING: ++r->running; break;
    case Step::STATE_HOLD:
    case Step::STATE_DEFERRED:
    case Step::STATE_NOTQUEUED: ++r->held; break;
    case Step::STATE_PREEMPTED: ++r->preempted; break;
    default: break;
  }
}

namespace {

struct TotalCount {
  QueryJobQueueSummary* q;
  JobSummary* record;
};

void countOne(Step* s, void* arg) {
  TotalCount* t = static_cast<TotalCount*>(arg);
  t->q->update_job_summary(t->record, s);
}

}  // namespace

void QueryJobQueueSummary::do_command() {
  static const char fn[] = "virtual void QueryJobQueueSummary::do_command()";
  dprintfx(D_TRANSACTION, "@@@ QueryJobQueueSummary\n");
  dprintfx(D_DAEMON, "Got Query job summary command\n");
  QObjPtr = receive_request("QueryJobQueueSummary");
  if (QObjPtr == nullptr) {
    dprintfx(D_ALWAYS, "Error found processing Query command\n");
    return;
  }
  if (!accept_requesting_user(QObjPtr)) {
    delete QObjPtr;
    QObjPtr = nullptr;
    return;
  }
  CmdUserList = QObjPtr->userList();
  CmdClassList = QObjPtr->classList();
  CmdGroupList = QObjPtr->groupList();
  CmdT = QObjPtr->getFlag();

  QuerySource* src = source();
  if (CmdT & QUERY_ALL) {
    JobSummary* total = new JobSummary(string());
    total->get_ref(fn);
    TotalCount t{this, total};
    if (src != nullptr) src->forEachStep(countOne, &t);
    set_route_word(MV_XactCommand, QueryJobQueueSummaryCmd);
    stream->encode();
    streamStatus = route_object(total);
    if (!streamStatus) {
      dprintfx(D_ALWAYS, "Cannot send job summary %s\n", total->name.c_str());
      clear_route_word();
    }
    dprintfx(D_ALWAYS, "%s: job summary sent\n", fn);
    send_ending_integer();
    clear_route_word();
    total->rel_ref(fn);
  } else {
    std::vector<Step*> listed;
    if (src != nullptr) src->listSteps(listed, fn);
    std::vector<JobSummary*> records;
    for (Step* s : listed) {
      Job* j = s->getJob();
      if (j != nullptr) {
        int have = 1;
        string key;
        if (CmdT & QUERY_USER) key = src->jobUser(j);
        else if (CmdT & QUERY_CLASS) key = src->stepClass(s);
        else if (CmdT & QUERY_GROUP) key = src->stepGroup(s);
        else have = 0;
        if (have) {
          JobSummary* r = nullptr;
          for (JobSummary* x : records) {
            if (x->name == key) {
              r = x;
              break;
            }
          }
          if (r == nullptr) {
            r = new JobSummary(key);
            r->get_ref(fn);
            records.push_back(r);
          }
          update_job_summary(r, s);
        }
      }
      s->rel_ref(fn);
    }
    set_route_word(MV_XactAPI, QueryJobQueueSummaryCmd);
    stream->encode();
    for (JobSummary* r : records) {
      if (!route_object(r)) dprintfx(D_ALWAYS, "Cannot send job %s\n", r->name.c_str());
      r->rel_ref(fn);
    }
    send_ending_integer();
    clear_route_word();
  }
  dprintfx(D_ALWAYS, "mvq: by %s from %s: end\n", CmdUser.c_str(), peer_name());
  delete QObjPtr;
  QObjPtr = nullptr;
}
