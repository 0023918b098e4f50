// The job query (31) and the job queue summary query (231). Both read the
// job and step registry through the query source: the steps (or, for the
// whole queue, their jobs) are listed with a reference each under the step
// tree's read lock, and the reply is written after that lock is released.
#include <malloc.h>

#include <atomic>
#include <string>
#include <vector>

#include "h/mvr_query_objects.h"
#include "lib/fwork/all_commands.h"
#include "lib/job/job.h"
#include "lib/job/step.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"
#include "resmgr/query_service.h"
#include "resmgr/reply_helpers.h"

size_t QueryJobs::parallel_from = 2048;

namespace {

// The whole queue's reply encoded on helper threads while it is listed
// (reply_helpers::BatchedReply): the first helper walks the step tree
// (under its read lock, as listJobs does) and hands the jobs over as it
// finds them, then encodes as the others do, each job under its own read
// lock. So the reply holds the same bytes as when one thread lists every
// job and then routes each, and its first bytes leave before the walk is
// over.
class ParallelJobRouter {
 public:
  static constexpr reply_helpers::BatchSizes kSizes{
      128,  // jobs a batch
      128,  // no smaller first batches
      8,    // batches encoded ahead of the writer
      2,    // helpers a query, the walker with them
      6,    // helpers of all job queries of the process
  };

  ParallelJobRouter(MvStream& s, QueryJobs* q, QuerySource* src, const char* label)
      : reply(s, kSizes, helpers_in_all), query(q), source(src), label(label) {}

  // Routes every listed job: 1 when every job was routed, 0 at the first
  // failure; -1 when no helper thread could be started (nothing was
  // listed or written: route serially). The listed jobs, each with its
  // reference, are left in 'listed' in their order.
  int run(std::vector<Job*>& listed) {
    QueryJobs* q = query;
    int ok = reply.run(
        [this] { walk(); },
        [q](MvStream& mem, Job* j, BatchNotes& notes) {
          MV_READ_LOCK(j->jobLock(), "Lock for Job");
          StepList::cursor_t c = nullptr;
          if (j->getFirstJobStep(c) != nullptr) notes.has_step = true;
          int routed = j->routeSelected(mem, [q](Step* s) { return q->enableRoute(s); });
          MV_RELEASE_LOCK(j->jobLock(), "Lock for Job");
          return routed;
        },
        [q](const Reply::Batch& batch, Job* const* failed) {
          if (batch.extra.has_step) q->CmdStepFound = 1;
          if (failed != nullptr) dprintfx(D_ALWAYS, "Cannot send job %s\n", (*failed)->id().c_str());
        });
    if (ok >= 0) reply.items(listed);
    return ok;
  }

  // Whether the reply failed without the bytes of a batch: the ending
  // must not follow, or the reader would take the reply for whole.
  bool lostBytes() const { return reply.lostBytes(); }

 private:
  // What a batch's encoding notes: whether one of its jobs has a step.
  struct BatchNotes {
    bool has_step = false;
  };
  using Reply = reply_helpers::BatchedReply<Job*, BatchNotes>;

  // The walker: the jobs in walk order, handed over as they are found.
  void walk() {
    if (source == nullptr) return;
    source->forEachListedJob([](Job* j, void* arg) { static_cast<Reply*>(arg)->add(j); }, &reply, label);
  }

  static std::atomic<int> helpers_in_all;

  Reply reply;
  QueryJobs* query;
  QuerySource* source;
  const char* label;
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
    bool lost = false;  // the helpers lost a batch's bytes
    if (src != nullptr && src->stepCount() >= parallel_from &&
        !dprintf_flag_is_set(D_DAEMON | D_LOCK | D_LOCK_HISTORY)) {
      ParallelJobRouter router(*stream, this, src, fn);
      parallel = router.run(listed);
      lost = parallel == 0 && router.lostBytes();
    }
    if (parallel >= 0) {
      streamStatus = parallel;
      if (!streamStatus) clear_route_word();
      if (lost) {
        dprintfx(D_ALWAYS, "QueryJobs: the reply is cut short\n");
      } else {
        dprintfx(D_ALWAYS, "QueryJobs: All steps sent\n");
        send_ending_integer();
      }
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
