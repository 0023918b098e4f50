// The job queue summary (-S) and the workload-manager statistics of running
// steps (-w), which ask the startd of every machine that runs the step.
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "commands/cmdutil_platform.h"
#include "commands/mvrqueue/mvrqueue.h"
#include "lib/api/common/mv_error.h"
#include "lib/config/mv_machine.h"
#include "lib/job/job.h"
#include "lib/job/step.h"
#include "lib/util/dprintf.h"

namespace mvrqueue {

namespace {

void noJobStatus() {
  dprintfx(D_ALWAYS | D_CATALOG, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
}

// The API returns its errors as mvr_element_t pointers that are really MvError objects, so only an
// error pointer may be passed here. The caller's variable is set to null, which makes it ready for
// the next call and a second drop harmless.
void explainAndDrop(mvr_element_t*& err) {
  MvError* e = static_cast<MvError*>(err);
  if (e != nullptr) {
    e->explain(D_ALWAYS);
    delete e;
  }
  err = nullptr;
}

// For errors that need no message. Deleting a null pointer does nothing, so this can follow a call
// that succeeded.
void dropError(mvr_element_t*& err) {
  delete static_cast<MvError*>(err);
  err = nullptr;
}

void commFailure(const char* host) {
  // A null host becomes empty text, since a null pointer is not valid for a string format.
  dprintfx(D_ALWAYS | D_CATALOG, 17, 113,
           "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n", MyName,
           "Morv_startd", host != nullptr ? host : "");
}

// A value that cannot be read counts as 0 and its error is dropped, so the caller cannot tell it
// from a real 0. The spec must name a value delivered as an int, because mvr_get_data writes
// through the address of v.
int readInt(mvr_resmgr_handle_t* h, mvr_element_t* e, int spec) {
  int v = 0;
  mvr_element_t* err = nullptr;
  if (mvr_get_data(h, e, spec, &v, &err) != MVR_API_OK) v = 0;
  dropError(err);
  return v;
}

// The counterpart for values delivered as 64 bits; the spec decides which of the two readers fits.
int64_t readInt64(mvr_resmgr_handle_t* h, mvr_element_t* e, int spec) {
  int64_t v = 0;
  mvr_element_t* err = nullptr;
  if (mvr_get_data(h, e, spec, &v, &err) != MVR_API_OK) v = 0;
  dropError(err);
  return v;
}

}  // namespace

// Prints one line per summary element and a total, or only the total when kind is QRY_TOTAL. For
// elements with 3 running and 1 held, then 2 waiting, the lines show 4 and 2 steps and the total
// 6. A null array ends the program with status 1.
void DisplayJobSummaryInfo(mvr_resmgr_handle_t* handle, mvr_element_t** elements, int count, int kind) {
  if (elements == nullptr) exit(1);
  int sum_waiting = 0, sum_pending = 0, sum_running = 0, sum_held = 0, sum_preempted = 0, grand = 0;
  // Stops at count or at the first null entry, whichever comes first; count is tested first so
  // that no entry past the end is read.
  for (int i = 0; i < count && elements[i] != nullptr; i++) {
    mvr_element_t* e = elements[i];
    char* name = nullptr;
    mvr_element_t* err = nullptr;
    if (mvr_get_data(handle, e, MVR_JobSummaryName, &name, &err) != MVR_API_OK) name = nullptr;
    dropError(err);
    int running = readInt(handle, e, MVR_JobSummaryRunningCount);
    int pending = readInt(handle, e, MVR_JobSummaryPendingCount);
    int waiting = readInt(handle, e, MVR_JobSummaryWaitingCount);
    int held = readInt(handle, e, MVR_JobSummaryHeldCount);
    int preempted = readInt(handle, e, MVR_JobSummaryPreemptedCount);
    int total = running + pending + waiting + held + preempted;
    if (kind != QRY_TOTAL) {
      dprintfx(D_ALWAYS | D_CATALOG, 14, 836,
               "%1$s: %2$d job steps in queue, %3$d waiting, %4$d pending, %5$d running, %6$d held, %7$d preempted.\n",
               name != nullptr ? name : "", total, waiting, pending, running, held, preempted);
    }
    // The name was allocated for the caller. After a failed read it is null, and free accepts
    // that.
    free(name);
    sum_waiting += waiting;
    sum_pending += pending;
    sum_running += running;
    sum_held += held;
    sum_preempted += preempted;
    grand += total;
  }
  // The test is on the sum, so elements whose counts are all 0 also lead to the message in place
  // of a total line.
  if (grand != 0) {
    dprintfx(D_ALWAYS | D_CATALOG, 14, 836,
             "%1$s: %2$d job steps in queue, %3$d waiting, %4$d pending, %5$d running, %6$d held, %7$d preempted.\n",
             "Total", grand, sum_waiting, sum_pending, sum_running, sum_held, sum_preempted);
  } else {
    noJobStatus();
  }
}

// Returns -1 without printing if there is no statistics element, otherwise 0. Values that cannot
// be read appear as 0.
int DisplayWlmStatInfo(const char* host, mvr_resmgr_handle_t* handle, mvr_element_t* stat) {
  if (stat == nullptr) return -1;
  dprintfx(D_ALWAYS | D_CATALOG, 14, 410, "%1$s", host != nullptr ? host : "");
  dprintfx(D_ALWAYS, ":\n");
  dprintfx(D_ALWAYS | D_CATALOG, 14, 447, "\tResource: CPU\n");
  dprintfx(D_ALWAYS | D_CATALOG, 14, 448, "\t\tsnapshot: %1$d\n", readInt(handle, stat, MVR_WlmStatCpuSnapshot));
  // int64_t is not long long on every platform, so the cast makes the argument match %lld.
  dprintfx(D_ALWAYS | D_CATALOG, 14, 449, "\t\ttotal: %1$lld\n",
           static_cast<long long>(readInt64(handle, stat, MVR_WlmStatCpuTotal)));
  dprintfx(D_ALWAYS | D_CATALOG, 14, 450, "\tResource: Real Memory\n");
  dprintfx(D_ALWAYS | D_CATALOG, 14, 448, "\t\tsnapshot: %1$d\n", readInt(handle, stat, MVR_WlmStatRealMemSnapshot));
  dprintfx(D_ALWAYS | D_CATALOG, 14, 451, "\t\thigh water: %1$lld\n",
           static_cast<long long>(readInt64(handle, stat, MVR_WlmStatRealMemHighWater)));
  dprintfx(D_ALWAYS | D_CATALOG, 14, 805, "\tResource: Virtual Memory\n");
  dprintfx(D_ALWAYS | D_CATALOG, 14, 806, "\t\tsnapshot: %1$lld\n",
           static_cast<long long>(readInt64(handle, stat, MVR_WlmStatVirtMemSnapshot)));
  dprintfx(D_ALWAYS | D_CATALOG, 14, 451, "\t\thigh water: %1$lld\n",
           static_cast<long long>(readInt64(handle, stat, MVR_WlmStatVirtMemHighWater)));
  dprintfx(D_ALWAYS | D_CATALOG, 14, 808, "\tResource: Large Page Memory\n");
  dprintfx(D_ALWAYS | D_CATALOG, 14, 448, "\t\tsnapshot: %1$d\n", readInt(handle, stat, MVR_WlmStatLargePageSnapshot));
  return 0;
}

// Sends one query per running step and asks the startd of each of its machines in turn. A machine
// that fails is reported and noted with set_rc(1), but the loop goes on and the function still
// returns 0. Only a null job array or a query that cannot be set up gives -1.
int ProcessJobsForWlmStat(mvr_resmgr_handle_t* handle, Job** jobs) {
  if (jobs == nullptr) {
    set_rc(1);
    return -1;
  }
  if (jobs[0] == nullptr) {
    noJobStatus();
    return 0;
  }
  bool found = false;
  for (int j = 0; jobs[j] != nullptr; j++) {
    Job* job = jobs[j];
    StepList::cursor_t sc = nullptr;
    for (Step* step = job->getFirstJobStep(sc); step != nullptr; step = job->getNextJobStep(sc)) {
      if (step->state() != Step::STATE_RUNNING) continue;
      found = true;
      // The filter takes a writable char*, so it gets a copy of the id. The copy must be freed on
      // both ways out of this block.
      char* id = mvq_strdup(step->id().c_str() != nullptr ? step->id().c_str() : "");
      dprintfx(D_ALWAYS | D_CATALOG, 14, 446, "=============== Job Step %1$s ===============\n", id);
      char* words[2] = {id, nullptr};
      mvr_query_filter filter = {MVR_QUERY_STEPID, words};
      mvr_query_handle_t* query = nullptr;
      mvr_element_t* err = nullptr;
      // Failing to set up the query ends the whole run, leaving later steps and jobs unasked.
      if (mvr_query_set(handle, &query, MVR_WLMSTAT_QUERY, 1, &filter, &err) != MVR_API_OK) {
        explainAndDrop(err);
        set_rc(1);
        free(id);
        return -1;
      }
      UiList<MvMachine>::cursor_t mc = nullptr;
      // A step decoded from the query names its machines only; bind the
      // names to the command's machine table once.
      if (step->getFirstMachine(mc) == nullptr && step->assignmentCount() > 0) step->refreshMachineList();
      // The test above has moved the cursor, so it is reset to start again from the first machine.
      mc = nullptr;
      for (MvMachine* m = step->getFirstMachine(mc); m != nullptr; m = step->getNextMachine(mc)) {
        // Clears what the previous machine's request may have left in err before the variable is
        // used again.
        dropError(err);
        const char* host = m->getName().c_str();
        mvr_element_t** stats = nullptr;
        int rc = mvr_query_get_data(handle, query, MVR_QUERY_STARTD, host, &stats, &err);
        if (rc == MVR_API_COMM_ERROR) {
          commFailure(host);
          dropError(err);
          set_rc(1);
        } else if (rc != MVR_API_OK) {
          explainAndDrop(err);
          set_rc(1);
        } else if (stats != nullptr && stats[0] != nullptr) {
          DisplayWlmStatInfo(host, handle, stats[0]);
        } else {
          noJobStatus();
        }
      }
      // The query is released before id, because the filter it was set up with points at that
      // text.
      dropError(err);
      mvr_query_free_data(handle, &query, &err);
      dropError(err);
      free(id);
    }
  }
  // Printed once if no job had a running step; a machine without data has its own message in the
  // loop.
  if (!found) noJobStatus();
  return 0;
}

// Handles a host, and possibly steps, named by the user, without any Job objects. Only the first
// host is asked. A null steplist means a query without a filter, and a null hostlist passes a null
// host on to the request.
int ProcessWlmStat(mvr_resmgr_handle_t* handle, char** hostlist, char** steplist) {
  const char* host = hostlist != nullptr ? hostlist[0] : nullptr;
  mvr_query_filter filter = {MVR_QUERY_STEPID, steplist};
  mvr_query_handle_t* query = nullptr;
  mvr_element_t* err = nullptr;
  int rc = mvr_query_set(handle, &query, MVR_WLMSTAT_QUERY, steplist != nullptr ? 1 : 0,
                         steplist != nullptr ? &filter : nullptr, &err);
  if (rc == MVR_API_OK) {
    mvr_element_t** stats = nullptr;
    rc = mvr_query_get_data(handle, query, MVR_QUERY_STARTD, host, &stats, &err);
    if (rc == MVR_API_OK) {
      if (stats != nullptr && stats[0] != nullptr) {
        string heading(steplist != nullptr && steplist[0] != nullptr ? steplist[0] : "");
        heading += "@";
        heading += host != nullptr ? host : "";
        dprintfx(D_ALWAYS | D_CATALOG, 14, 446, "=============== Job Step %1$s ===============\n", heading.c_str());
        rc = DisplayWlmStatInfo(host, handle, stats[0]);
      } else {
        noJobStatus();
      }
    }
  }
  // Reached from a failed set-up as well as a failed request, since rc carries the result of
  // whichever call came last.
  if (rc == MVR_API_COMM_ERROR) {
    commFailure(host);
    dropError(err);
    set_rc(1);
  } else if (rc != MVR_API_OK && err != nullptr) {
    explainAndDrop(err);
    set_rc(1);
  }
  // Runs after failures too, as long as a query handle exists. The release has its own error
  // variable and leaves rc alone, so the caller gets the result of the query itself.
  if (query != nullptr) {
    mvr_element_t* ferr = nullptr;
    mvr_query_free_data(handle, &query, &ferr);
    dropError(ferr);
  }
  return rc;
}

}  // namespace mvrqueue
