// The job record trees: plain heap copies of what the listings print of a
// job, its steps and their machines, and the release of those copies.
//
// The records are filled from the job model the query interface returns.
// Values the model does not carry (usage, switch table, energy data, the
// preemption identifier) stay cleared, so their listing cells are empty.
#include <strings.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "commands/mvrqueue/mvrqueue.h"
#include "lib/config/mv_machine.h"
#include "lib/job/job.h"
#include "lib/job/node.h"
#include "lib/job/step.h"
#include "lib/job/step_vars.h"
#include "lib/job/task.h"
#include "lib/util/attributed_set.h"
#include "lib/util/dprintf.h"
#include "lib/util/vector.h"

namespace mvrqueue {

namespace {

// The number after the last "." of an identifier text, or 0 when that part
// is not a decimal number.
int trailingNumber(const string& id) {
  // The identifier host.12.3 gives 3 and host.12 gives 12; a text without a dot is read whole. A
  // failed reading gives 0 as well, so callers cannot tell it from a real number 0.
  const char* s = id.c_str();
  if (s == nullptr) return 0;
  const char* dot = strrchr(s, '.');
  const char* digits = dot != nullptr ? dot + 1 : s;
  if (*digits == '\0') return 0;
  long v = 0;
  for (const char* p = digits; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return 0;
    v = v * 10 + (*p - '0');
    // Tested after each digit, so the value is dropped as soon as it passes the int range:
    // 2147483647 is kept, 2147483648 gives 0.
    if (v > 0x7fffffff) return 0;
  }
  return static_cast<int>(v);
}

// The length of the text before the last "." of an identifier; the whole
// text without one.
size_t hostPartLength(const char* id) {
  // The last dot counts, not the first, because host names may contain dots: h.cl.net.12 gives 8,
  // the length of h.cl.net.
  const char* dot = strrchr(id, '.');
  return dot != nullptr ? static_cast<size_t>(dot - id) : strlen(id);
}

// The host part of an identifier, as a record text.
char* hostPartOf(const string& id) {
  const char* s = id.c_str();
  if (s == nullptr) return nullptr;
  size_t n = hostPartLength(s);
  // The memory comes cleared and is one byte longer than the copied part, so that last byte ends
  // the text.
  char* out = static_cast<char*>(rec_calloc(n + 1, 1));
  memcpy(out, s, n);
  return out;
}

// Takes the pointer by reference and clears it, so releasing the same field a second time does
// nothing.
void freeText(char*& p) {
  rec_free(p);
  p = nullptr;
}

// Contents go first, then the entry, then the array. The count has to be the one the array was
// filled with; null entries are accepted, and the caller's count field is left as it is.
void freeCpuArray(MVQ_TASK_CPU**& cpus, int count) {
  if (cpus == nullptr) return;
  for (int i = 0; i < count; i++) {
    Free_MVQ_TASK_CPU(cpus[i]);
    rec_free(cpus[i]);
    cpus[i] = nullptr;
  }
  rec_free(cpus);
  cpus = nullptr;
}

// The null test matters for step records: one made with 'medium' has a machine count but no array.
void freeMachArray(MVQ_MACH**& machs, int count) {
  if (machs == nullptr) return;
  for (int i = 0; i < count; i++) {
    Free_MVQ_MACH(machs[i]);
    rec_free(machs[i]);
    machs[i] = nullptr;
  }
  rec_free(machs);
  machs = nullptr;
}

// A heap copy of a model text; an empty text gives null, which every
// reader takes as the empty text (and which saves an allocation per unset
// field of every step).
char* dupText(const string& s) {
  const char* t = s.c_str();
  return t != nullptr && *t != '\0' ? rec_strdup(t) : nullptr;
}

// The texts joined by single spaces, as one record text (never empty).
char* joinWords(const char* const* words, int n) {
  // Fixed room for eight words; a count outside 1 to 8 gives null instead of writing past it.
  size_t len[8];
  size_t total = 0;
  if (n < 1 || n > 8) return nullptr;
  for (int i = 0; i < n; i++) {
    len[i] = words[i] != nullptr ? strlen(words[i]) : 0;
    // One byte more per word covers the n - 1 spaces and the closing zero. The words ab, null and
    // c give 3 + 1 + 2 = 6 bytes: ab, two spaces, c and the zero.
    total += len[i] + 1;
  }
  char* out = static_cast<char*>(rec_calloc(1, total));
  char* p = out;
  for (int i = 0; i < n; i++) {
    if (i > 0) *p++ = ' ';
    if (len[i] > 0) memcpy(p, words[i], len[i]);
    p += len[i];
  }
  *p = '\0';
  return out;
}

// The requirement items of a task: name(amount), memory amounts as short
// byte sizes, each distinct item once, joined with single spaces.
char* taskRequirementText(Task* task) {
  Vector<string> items(0, 5);
  int c = 0;
  for (MvResourceReq* r = task->getFirstResourceReq(c); r != nullptr; r = task->getNextResourceReq(c)) {
    string item(r->name());
    item += "(";
    if (r->isMemory()) {
      item += AbbreviatedByteFormat3(r->amount());
    } else {
      char buf[32];
      snprintf(buf, sizeof buf, "%" PRIu64, r->amount());
      item += buf;
    }
    item += ")";
    // Whole items are compared, so the same name with two different amounts stays twice.
    bool seen = false;
    for (int i = 0; i < items.size() && !seen; i++) seen = items[i] == item;
    if (!seen) items.insert(item);
  }
  // A task without requirements gives an empty text here, not null, unlike nodeRequirementText,
  // which ends in dupText.
  return VectorStringToChar3(&items);
}

// The node's requirement items name(amount) in decimal; an item whose text
// already occurs in the collected text is left out.
char* nodeRequirementText(Node* node) {
  string reqs;
  int c = 0;
  for (MvResourceReq* r = node->getFirstResourceReq(c); r != nullptr; r = node->getNextResourceReq(c)) {
    char buf[32];
    snprintf(buf, sizeof buf, "%" PRIu64, r->amount());
    string item(r->name());
    item += "(";
    item += buf;
    item += ")";
    if (reqs.length() > 0 && reqs.find(item) >= 0) continue;
    if (reqs.length() > 0) reqs += " ";
    reqs += item;
  }
  return dupText(reqs);
}

// The checkpoint/restart product's job id: -1 when the text is not a number.
int jobIdNumber(const string& text) {
  const char* p = text.c_str();
  if (p == nullptr || *p == '\0') return -1;
  // strtol sets errno on an overflow but does not clear it on success, so an older error would
  // otherwise be taken for one of this call.
  errno = 0;
  char* end = nullptr;
  long v = strtol(p, &end, 10);
  // The whole text must be used up and the value must fit an int, since long may be wider: 42
  // gives 42, while 42x and 3000000000 give -1.
  if (errno != 0 || end == p || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return -1;
  return static_cast<int>(v);
}

}  // namespace

void* mvq_calloc(size_t n, size_t size) {
  // Zero counts and sizes are raised to 1 because calloc may return null for an empty request,
  // which the next line would take for exhausted memory.
  void* p = calloc(n == 0 ? 1 : n, size == 0 ? 1 : size);
  if (p == nullptr) OutOfMemory();
  return p;
}

char* mvq_strdup(const char* text) {
  if (text == nullptr) return nullptr;
  char* p = strdup(text);
  if (p == nullptr) OutOfMemory();
  return p;
}

// ------------------------------------------------------- record memory

// Blocks of 64 KiB handed out in 8-byte steps, cleared as they are given;
// a request of more than a quarter block gets a block of its own.
class RecordArena {
 public:
  // reset() frees the single large pieces but keeps the blocks, so the blocks have to be freed
  // here.
  ~RecordArena() {
    reset();
    for (char* b : blocks_) free(b);
  }
  void* alloc(size_t n) {
    // Rounds up to a multiple of 8, so 13 becomes 16 and each piece starts on an 8-byte step of
    // its block. A request of 0 stays 0 and is raised to 8 below, so it still gets an address of
    // its own.
    n = (n + 7) & ~static_cast<size_t>(7);
    if (n == 0) n = 8;
    // The limit is 16384 bytes: a request of exactly that size still comes from a block, and the
    // next larger one, 16392, gets its own piece, already cleared by calloc.
    if (n > kBlock / 4) {
      void* big = calloc(1, n);
      if (big == nullptr) OutOfMemory();
      big_.push_back(big);
      return big;
    }
    // A request that does not fit the rest of the block leaves that rest unused and starts the
    // next block. Since used_ starts at kBlock, this also fetches the first block while block_ is
    // still null.
    if (used_ + n > kBlock) {
      // Blocks kept by a reset are taken again first; a new one is made when all of them are in
      // use.
      if (next_ == blocks_.size()) {
        char* b = static_cast<char*>(malloc(kBlock));
        if (b == nullptr) OutOfMemory();
        blocks_.push_back(b);
      }
      block_ = blocks_[next_++];
      used_ = 0;
    }
    char* p = block_ + used_;
    used_ += n;
    // Needed for each piece, because a block comes uncleared from malloc or holds old records
    // after a reset. The builders rely on it: fields they do not set must read as zero or null.
    memset(p, 0, n);
    return p;
  }
  // A copy of the 'n' bytes at 'text' with a terminating zero.
  char* copy(const char* text, size_t n) {
    // The source needs no terminator after n bytes, which lets a caller copy just the front of an
    // identifier.
    char* p = static_cast<char*>(alloc(n + 1));
    memcpy(p, text, n);  // alloc cleared the zero
    return p;
  }
  char* copy(const char* text) { return text != nullptr ? copy(text, strlen(text)) : nullptr; }
  // Every record given so far is gone; the blocks are kept for the next.
  void reset() {
    // No destructors run here. What a record holds on the heap, and its references to jobs and
    // steps, must be given back by the Free or Detach functions before this, while the record can
    // still be read.
    for (void* b : big_) free(b);
    big_.clear();
    next_ = 0;
    block_ = nullptr;
    // Marks the current block as full, so the next request goes through the block change and
    // starts again at the first kept block.
    used_ = kBlock;
  }

 private:
  static const size_t kBlock = 64 * 1024;
  std::vector<char*> blocks_;
  // Pieces too large for a block, each freed on its own at reset.
  std::vector<void*> big_;
  size_t next_ = 0;  // the next of blocks_ to take
  // The block being filled, with used_ as the offset of its free part; null until the first small
  // request after construction or a reset.
  char* block_ = nullptr;
  size_t used_ = kBlock;
};

namespace {

// The calling thread's record arena; the rows' arena is the process's
// (only one thread makes rows at a time).
thread_local RecordArena* record_arena = nullptr;
RecordArena* row_arena = nullptr;

}  // namespace

RecordArena* MakeRecordArena() { return new RecordArena(); }

void FreeRecordArena(RecordArena* arena) { delete arena; }

// Ownership does not move: the caller keeps both arenas and can put the returned one back later.
// The setting holds for the calling thread alone.
RecordArena* SetRecordArena(RecordArena* arena) {
  RecordArena* was = record_arena;
  record_arena = arena;
  return was;
}

// Both arenas are made and dropped together, decided by the calling thread's pointer, so a
// repeated call with the same value does nothing. Switching off frees the memory of the records
// and rows still lying in them.
void UseRecordArena(int on) {
  if (on && record_arena == nullptr) {
    record_arena = new RecordArena();
    row_arena = new RecordArena();
  }
  if (!on && record_arena != nullptr) {
    delete record_arena;
    delete row_arena;
    record_arena = nullptr;
    row_arena = nullptr;
  }
}

void* row_calloc(size_t n, size_t size) {
  if (row_arena == nullptr) return mvq_calloc(n, size);
  // The arena receives the finished product, so the multiplication has to be checked here; in the
  // heap branch calloc gets both factors and checks them itself.
  if (size != 0 && n > SIZE_MAX / size) OutOfMemory();
  return row_arena->alloc(n * size);
}

char* row_strdup(const char* text) {
  if (text == nullptr) return nullptr;
  return row_arena != nullptr ? row_arena->copy(text) : mvq_strdup(text);
}

void row_free(void* p) {
  // Arena rows are given back together with the arena, and free() must not see a pointer into the
  // middle of a block.
  if (row_arena == nullptr) free(p);
}

// Clears the calling thread's current arena; the overload below takes one by pointer, whichever
// thread uses it.
void ResetRecordArena() {
  if (record_arena != nullptr) record_arena->reset();
}

void ResetRecordArena(RecordArena* arena) {
  if (arena != nullptr) arena->reset();
}

void* rec_calloc(size_t n, size_t size) {
  if (record_arena == nullptr) return mvq_calloc(n, size);
  if (size != 0 && n > SIZE_MAX / size) OutOfMemory();
  return record_arena->alloc(n * size);
}

char* rec_strdup(const char* text) {
  if (text == nullptr) return nullptr;
  return record_arena != nullptr ? record_arena->copy(text) : mvq_strdup(text);
}

// The choice follows the arena in force now, not where the pointer came from. A record therefore
// has to be released under the same setting it was made with: a heap record would leak under an
// arena, and an arena pointer would reach free() without one.
void rec_free(void* p) {
  if (record_arena == nullptr) free(p);
}

// ------------------------------------------------------------ builders

namespace {

// A step's record holding a reference to the step, with its id.
MVQ_STEP* newStepRecord(Step* step, MVQ_JOB* job) {
  MVQ_STEP* rec = static_cast<MVQ_STEP*>(rec_calloc(1, sizeof(MVQ_STEP)));
  // The record keeps a pointer to the step, so it takes a reference with it. That is given back in
  // freeStepHeapParts or Detach_MVQ_JOB, whichever comes first.
  rec->step_obj = step;
  step->get_ref("MVQ_STEP* Create_MVQ_STEP(Step*, MVQ_JOB*, int)");
  // Reads the job record, so its number and job_obj must be set before its steps are made. Without
  // a job record the number is 0 and the host part stays null.
  rec->id.cluster = job != nullptr ? job->number : 0;
  rec->id.proc = trailingNumber(step->id());
  if (job != nullptr && job->job_obj != nullptr) rec->id.from_host = hostPartOf(job->job_obj->id());
  return rec;
}

// The kind of a job record from its steps' modes.
int jobTypeOf(const MVQ_JOB* rec) {
  // The first step that is PARALLEL or PVM decides: serial, PVM, parallel gives MVQJ_PVM. Empty
  // slots are passed over, and a job with neither kind is serial.
  for (int k = 0; k < rec->step_count; k++) {
    const MVQ_STEP* st = rec->step[k];
    if (st == nullptr) continue;
    if (st->step_mode == PARALLEL) return MVQJ_PARALLEL;
    if (st->step_mode == PVM) return MVQJ_PVM;
  }
  return MVQJ_SERIAL;
}

// The count of the step's machines. A step decoded from the query names
// its machines only: the names are bound to the command's machine table
// once, first.
int boundMachineCount(Step* step) {
  UiList<MvMachine>::cursor_t mc = nullptr;
  // Binding is tried when no machine is found although the step has assignments. A step already
  // bound is left alone, so later calls just count.
  if (step->getFirstMachine(mc) == nullptr && step->assignmentCount() > 0) step->refreshMachineList();
  // The cursor was moved by the probe above, and the list may have been rebuilt since, so the walk
  // starts anew.
  mc = nullptr;
  int machines = 0;
  for (MvMachine* m = step->getFirstMachine(mc); m != nullptr; m = step->getNextMachine(mc)) machines++;
  return machines;
}

// The step's machines: their count, and (unless 'medium') a record each.
void addMachines(MVQ_STEP* rec, Step* step, int medium) {
  const int machines = boundMachineCount(step);
  // The count is stored even with 'medium', while the array stays null, so a reader must test the
  // array before indexing it by the count.
  rec->machine_count = machines;
  if (!medium && machines >= 1) {
    // One cell more than needed: as the memory is cleared, the array also ends in a null pointer.
    // The other record arrays here are made the same way.
    rec->machine = static_cast<MVQ_MACH**>(rec_calloc(machines + 1, sizeof(MVQ_MACH*)));
    UiList<MvMachine>::cursor_t mc = nullptr;
    int i = 0;
    for (MvMachine* m = step->getFirstMachine(mc); m != nullptr && i < machines; m = step->getNextMachine(mc)) {
      rec->machine[i++] = Create_MVQ_MACH(m, nullptr, nullptr);
    }
  }
}

}  // namespace

MVQ_JOB* Create_MVQ_JOB(Job* job, int medium) { return Create_MVQ_JOB(job, medium, 0); }

MVQ_JOB* Create_MVQ_JOB(Job* job, int medium, int standard) {
  if (job == nullptr) return nullptr;
  if (standard) {
    // Copied into a scratch arena of the thread's, made into records, and
    // the copy let go.
    thread_local RecordArena scratch;
    // The build duplicates the texts it takes over, so nothing in the new record points into the
    // scratch arena when it is reset. Such a record holds no reference to the job or its steps.
    MVQ_JOB* rec = BuildStandardJob(CaptureStandardJob(job, medium, &scratch));
    scratch.reset();
    return rec;
  }
  MVQ_JOB* rec = static_cast<MVQ_JOB*>(rec_calloc(1, sizeof(MVQ_JOB)));
  // The reference keeps the job alive as long as the record points to it; Free_MVQ_JOB or
  // Detach_MVQ_JOB gives it back.
  rec->job_obj = job;
  job->get_ref("MVQ_JOB* Create_MVQ_JOB(Job*, int)");
  rec->version = 10;
  // Set before the steps are made, because each step record copies this number into its own id.
  rec->number = trailingNumber(job->id());
  // rec_strdup keeps an empty text as an empty text, where dupText would store null.
  rec->name = rec_strdup(job->name().c_str());
  rec->schedd_host = rec_strdup(job->jobManager().c_str());
  rec->submit_host = rec_strdup(job->submitHost().c_str());
  rec->q_date = job->queueDate();
  rec->uname = rec_strdup(job->owner().c_str());
  rec->uid = job->uid();
  rec->gname = rec_strdup(job->unixGroup().c_str());
  rec->gid = job->gid();
  rec->dce_principal = nullptr;

  rec->step_count = job->stepList().size();
  if (rec->step_count <= 0) {
    rec->step_count = 0;
    rec->step = nullptr;
    rec->job_type = MVQJ_SERIAL;
  } else {
    rec->step = static_cast<MVQ_STEP**>(rec_calloc(rec->step_count + 1, sizeof(MVQ_STEP*)));
    StepList::cursor_t c = nullptr;
    int i = 0;
    // The walk is bounded by the count as well as by the list's end, so the array cannot be
    // overrun if the two differ.
    for (Step* s = job->getFirstJobStep(c); s != nullptr && i < rec->step_count; s = job->getNextJobStep(c), i++) {
      rec->step[i] = Create_MVQ_STEP(s, rec, medium);
      if (rec->step[i] == nullptr && Cmd_Debug) {
        dprintfx(D_ALWAYS, "Warning: Cannot process step number %d of Job %s\n", i, rec->name ? rec->name : "");
      }
    }
    // Has to follow the loop, since it reads the modes from the finished step records.
    rec->job_type = jobTypeOf(rec);
  }
  return rec;
}

MVQ_STEP* Create_MVQ_STEP(Step* step, MVQ_JOB* job, int medium) {
  if (step == nullptr) return nullptr;
  MVQ_STEP* rec = newStepRecord(step, job);
  rec->name = rec_strdup(step->name().c_str());
  rec->step_mode = step->parallel_mode();
  rec->step_type = step->kind() == Step::KIND_INTERACTIVE ? 1 : 0;
  rec->dispatch_time = step->dispatchTime();
  rec->start_count = step->startCount();
  rec->jobclass = rec_strdup(step->stepClass().c_str());
  rec->group_name = rec_strdup(step->group().c_str());
  rec->account = rec_strdup(step->account().c_str());
  rec->comment = rec_strdup(step->comment().c_str());
  rec->eligible_time = step->eligibilityTime();
  rec->completion_date = step->completionDate();
  rec->completion_code = step->completionCode();
  rec->status = static_cast<int>(step->state());

  // Sets machine_count, which the energy estimate at the end multiplies by.
  addMachines(rec, step, medium);

  rec->tracker = dupText(step->tracker());
  rec->tracker_args = dupText(step->trackerArgs());
  rec->umask = dupText(step->umask());
  rec->sharing = step->sharing();
  rec->dependency = dupText(step->dependency());
  rec->task_geometry = dupText(step->taskGeometry());
  rec->preemptable = step->preemptable();
  rec->bulkxfer = (step->flags() & Step::FLAG_BULKXFER) ? 1 : 0;
  rec->userxfer = (step->flags() & Step::FLAG_USERXFER) ? 1 : 0;
  rec->trace = step->trace();
  rec->cpus_per_core = step->cpusPerCore();
  rec->parallel_threads = step->parallelThreads();
  rec->fan_out = step->fanOut();
  rec->topology_group = dupText(step->topologyGroup());
  rec->topology_require = dupText(step->topologyRequire());

  // Placement: the resource set, the MCM affinity options (tasks, memory,
  // adapter) and the task affinity.
  const Step::Settings& st = step->settings();
  // A user-defined set is shown by its own name, the other kinds by the name of the kind.
  if (st.rset_type == RSET_USER_DEFINED) {
    rec->rset = dupText(st.rset_name);
  } else {
    rec->rset = rec_strdup(enum_to_string(static_cast<RSetSupportType>(st.rset_type)));
  }
  const char* mcm[3] = {enum_to_string(static_cast<McmTaskPlacement>(st.mcm_tasks)),
                        enum_to_string(static_cast<McmMemoryAffinity>(st.mcm_memory)),
                        enum_to_string(static_cast<McmAdapterAffinity>(st.mcm_adapter))};
  rec->mcm_affinity_options = joinWords(mcm, 3);
  rec->task_affinity = dupText(step->taskAffinityText());
  // Points into the step itself and is not a copy, so it may be read only while the record holds
  // its reference to the step, not after Detach_MVQ_JOB.
  rec->preempt_wait_list = &step->preemptWaitList();
  rec->preempt_wait_count = step->preemptWaitList().size();
  const Vector<int>& islands = step->islandCounts();
  // A single value fills both cells: 3 gives 3 and 3, while 2 and 5 give 2 and 5. With no value
  // both stay 0.
  if (islands.size() >= 1) {
    rec->island_count[0] = islands[0];
    rec->island_count[1] = islands.size() >= 2 ? islands[1] : islands[0];
  }

  int ac = 0;
  rec->adapter_req_count = step->adapterReqs().size();
  if (rec->adapter_req_count > 0) {
    rec->adapter_req = static_cast<MVQ_ADAPTER_REQ**>(rec_calloc(rec->adapter_req_count + 1, sizeof(MVQ_ADAPTER_REQ*)));
    int i = 0;
    for (AdapterReq* a = step->getFirstAdapterReq(ac); a != nullptr && i < rec->adapter_req_count;
         a = step->getNextAdapterReq(ac))
      rec->adapter_req[i++] = Create_MVQ_ADAPTER_REQ(a);
  }

  // Set ahead of the test below, so that a step without variables reads as having no number; the
  // cleared 0 would look like an id.
  rec->velkor_jobID = -1;
  StepVars* vars = step->stepVars();
  if (vars != nullptr) {
    if (vars->blocking_kind == StepVars::BLOCKING_UNSPECIFIED) {
      rec->blocking = rec_strdup("UNSPECIFIED");
    } else if (vars->blocking_kind == StepVars::BLOCKING_UNLIMITED) {
      rec->blocking = rec_strdup("UNLIMITED");
    } else {
      // Sixteen bytes hold any 32-bit int: at most eleven characters with the sign, and the zero.
      char buf[16];
      snprintf(buf, sizeof buf, "%d", vars->blocking_factor);
      rec->blocking = rec_strdup(buf);
    }
    rec->limits = Create_MVQ_LIMITS(vars);
    rec->checkpoint = vars->checkpoint;
    rec->ckpt_interval = vars->ckpt_interval;
    rec->err = dupText(vars->err);
    rec->in = dupText(vars->in);
    rec->out = dupText(vars->out);
    rec->iwd = dupText(vars->iwd);
    rec->parallel_path = dupText(vars->parallel_path);
    rec->shell = dupText(vars->shell);
    rec->notify_user = dupText(vars->notify_user);
    rec->env = VectorStringToChar3(&vars->environment);
    rec->image_size = vars->image_size < 0 ? 0 : vars->image_size;
    rec->large_page = vars->large_page;
    rec->velkor_job = (vars->flags & STEPVARS_FLAG_VELKOR_JOB) ? 1 : 0;
    rec->velkor_jobID = jobIdNumber(vars->velkor_job_id);
    rec->hold = vars->hold;
    rec->notification = vars->notification;
    rec->restart = (vars->flags & STEPVARS_FLAG_RESTART) ? 1 : 0;
    rec->start_date = static_cast<time_t>(vars->start_date);
    rec->ckpt_dir = dupText(vars->ckpt_dir);
    size_t dl = rec->ckpt_dir != nullptr ? strlen(rec->ckpt_dir) : 0;
    // Takes off one closing slash, so /ckpt/ becomes /ckpt. The length test keeps a plain / whole
    // and skips a null or empty directory.
    if (dl > 1 && rec->ckpt_dir[dl - 1] == '/') rec->ckpt_dir[dl - 1] = '\0';
    rec->ckpt_file = dupText(vars->ckpt_file);
    rec->ckpt_execute_dir = dupText(vars->ckpt_execute_dir);
    rec->restart_on_same_nodes = (vars->flags & STEPVARS_FLAG_RESTART_ON_SAME_NODES) ? 1 : 0;
    rec->restart_from_checkpoint = (vars->flags & STEPVARS_FLAG_RESTART_FROM_CKPT) ? 1 : 0;
    rec->mpich_job = (vars->flags & STEPVARS_FLAG_MPICHJOB) ? 1 : 0;
    rec->cluster_option = dupText(vars->cluster_option);
    rec->coschedule = (vars->flags & STEPVARS_FLAG_COSCHEDULE) ? 1 : 0;
    rec->smt_required = vars->smt_required;
    rec->dstgDependency = dupText(vars->dstg_dependency);
  }
  // Create_MVQ_SWITCH returns null for each step, so the field stays empty.
  rec->switch_table = Create_MVQ_SWITCH(step);
  // The preemption log stays null, which every reader takes as the empty
  // text; so does psid when no preemption holds the step.
  if (st.preempt_id.length() > 0) rec->psid = new string(st.preempt_id);

  // As with the machines, the count is stored with 'medium' too, while the node array stays null.
  rec->node_count = step->nodeList().size();
  if (!medium && rec->node_count > 0) {
    rec->node = static_cast<MVQ_NODE**>(rec_calloc(rec->node_count + 1, sizeof(MVQ_NODE*)));
    int nc = 0, i = 0;
    // The step is passed on so that the node's machine records can look up their state in it.
    for (Node* n = step->getFirstNode(nc); n != nullptr && i < rec->node_count; n = step->getNextNode(nc))
      rec->node[i++] = Create_MVQ_NODE(n, rec, step);
  }

  // Flags, built from the values above in the fixed order.
  int flags = rec->step_type == 0 ? MVQS_BATCH : MVQS_INTERACTIVE;
  if (rec->step_mode == PARALLEL) flags |= MVQS_PARALLEL;
  else if (rec->step_mode == PVM) flags |= MVQS_PVM;
  else if (rec->step_mode == SERIAL) flags |= MVQS_SERIAL;
  const int step_flags = step->flags();
  if (step_flags & Step::FLAG_USER_HOLD) flags |= MVQS_USER_HOLD;
  // A move-job hold sets two flags: the system hold here and its own flag below. A reader that
  // tests for the system hold alone therefore sees it as well.
  if (step_flags & (Step::FLAG_MOVE_JOB_HOLD | Step::FLAG_SYSTEM_HOLD | Step::FLAG_MODIFY_HOLD))
    flags |= MVQS_SYSTEM_HOLD;
  if (step_flags & Step::FLAG_MOVE_JOB_HOLD) flags |= MVQS_MOVE_JOB_HOLD;
  if (rec->checkpoint == CHECKPOINT_YES) flags |= MVQS_CHECKPOINT_YES;
  else if (rec->checkpoint == CHECKPOINT_INTERVAL) flags |= MVQS_CHECKPOINT_INTERVAL;
  else if (rec->checkpoint == CHECKPOINT_NO) flags |= MVQS_CHECKPOINT_NO;
  if (st.checkpointing) flags |= MVQS_CHECKPOINTING;
  // The restart field is filled from the step variables, so a step without them counts as not
  // restartable.
  flags |= rec->restart == 0 ? MVQS_NO_RESTART : MVQS_RESTART;
  switch (rec->sharing) {
    case SHARED: flags |= MVQS_SHARED; break;
    case SHARED_STEP: flags |= MVQS_SHARED_STEP; break;
    case NOT_SHARED_STEP: flags |= MVQS_NOT_SHARED_STEP; break;
    case NOT_SHARED: flags |= MVQS_NOT_SHARED; break;
    case SLICE_NOT_SHARED: flags |= MVQS_SLICE_NOT_SHARED; break;
    default: break;
  }
  if (vars != nullptr) {
    // A step marked for both directions gets the stage-in flag alone.
    if (vars->flags & STEPVARS_FLAG_STAGE_IN_STEP) flags |= MVQS_STAGE_IN_STEP;
    else if (vars->flags & STEPVARS_FLAG_STAGE_OUT_STEP) flags |= MVQS_STAGE_OUT_STEP;
  }
  rec->flags = flags;
  rec->p_job = job;

  // Energy figures, for a step with energy data that has its machines to
  // itself.
  if ((st.energy_flags & STEP_ENERGY_DATA) && (flags & MVQS_NOT_SHARED)) {
    // The condition asks for MVQS_NOT_SHARED itself; the step-wise and slice-wise forms of not
    // sharing do not satisfy it, and their energy fields stay 0.
    rec->energy_on = 1;
    rec->power_policy_tag = dupText(st.power_policy_tag);
    rec->perf_degradation = st.perf_degradation;
    rec->energy_sav_pct = st.energy_saving;
    rec->power_cpu_freq = st.cpu_frequency;
    if (!(st.energy_flags & STEP_ENERGY_NO_ESTIMATE)) {
      // Must be stored before the next statement, which reads it back from the record.
      rec->estimated_time = st.estimated_time;
      // Machines times power times time: 4 machines at 200 for 3600 give 2880000. The first factor
      // is cast so that the product is formed in double and not in integers. Without an estimate
      // both fields stay 0.
      rec->estimated_power = static_cast<double>(rec->machine_count) * st.estimated_power *
                             static_cast<double>(rec->estimated_time);
    }
  }
  return rec;
}

// ------------------------------------------------ standard table copies

// What the standard table and its count line read of a step, as
// Create_MVQ_STEP makes it: the id, state, class, flags, machines, the
// scale-across option and the preemption id. Texts are the arena's, null
// where the record's would be null.
struct CapturedStep {
  // Filled by captureStep and read by buildStandardStep; a field the table comes to need has to be
  // added in both.
  int proc;
  int step_mode;
  int step_type;
  int status;
  int flags;
  int machine_count;
  const char* jobclass;
  const char* cluster_option;
  const char* psid;       // null when no preemption holds the step
  // Sized to machine_count exactly, without a closing null, so it has to be walked by the count.
  const char** machines;  // machine_count names; null for no records of them
};

struct StandardJob {
  int number;
  int step_count;  // as the job's record counts them
  int captured;    // steps copied, at most step_count
  uid_t uid;
  gid_t gid;
  time_t q_date;
  const char* name;
  const char* schedd_host;
  const char* submit_host;
  const char* uname;
  const char* gname;
  const char* from_host;  // of every step's id
  CapturedStep* steps;
};

namespace {

// Expects 'out' to be cleared: machines, cluster_option and psid are written only when there is
// something to store, and null is their unset value.
void captureStep(Step* step, int medium, RecordArena* arena, CapturedStep& out) {
  out.proc = trailingNumber(step->id());
  out.step_mode = step->parallel_mode();
  out.step_type = step->kind() == Step::KIND_INTERACTIVE ? 1 : 0;
  out.jobclass = arena->copy(step->stepClass().c_str());
  out.status = static_cast<int>(step->state());

  const int machines = boundMachineCount(step);
  out.machine_count = machines;
  if (!medium && machines >= 1) {
    // Cells the walk does not reach stay null from the cleared arena, and Create_MVQ_MACH_named
    // turns a null name into a null record.
    out.machines = static_cast<const char**>(arena->alloc(machines * sizeof(const char*)));
    UiList<MvMachine>::cursor_t mc = nullptr;
    int i = 0;
    for (MvMachine* m = step->getFirstMachine(mc); m != nullptr && i < machines; m = step->getNextMachine(mc))
      out.machines[i++] = arena->copy(m->getName().c_str());
  }

  StepVars* vars = step->stepVars();
  if (vars != nullptr) {
    const char* t = vars->cluster_option.c_str();
    // An empty option is left null, the same result dupText gives in the full record.
    if (t != nullptr && *t != '\0') out.cluster_option = arena->copy(t);
  }
  const Step::Settings& st = step->settings();
  if (st.preempt_id.length() > 0) out.psid = arena->copy(st.preempt_id.c_str());

  // The flags the state column reads, as Create_MVQ_STEP makes them.
  int flags = out.step_type == 0 ? MVQS_BATCH : MVQS_INTERACTIVE;
  // Just the kind, hold and checkpointing flags are built. The mode, sharing, restart and staging
  // bits stay unset, so a standard record must not be asked for them.
  const int step_flags = step->flags();
  if (step_flags & Step::FLAG_USER_HOLD) flags |= MVQS_USER_HOLD;
  if (step_flags & (Step::FLAG_MOVE_JOB_HOLD | Step::FLAG_SYSTEM_HOLD | Step::FLAG_MODIFY_HOLD))
    flags |= MVQS_SYSTEM_HOLD;
  if (step_flags & Step::FLAG_MOVE_JOB_HOLD) flags |= MVQS_MOVE_JOB_HOLD;
  if (st.checkpointing) flags |= MVQS_CHECKPOINTING;
  out.flags = flags;
}

MVQ_STEP* buildStandardStep(const CapturedStep& c, MVQ_JOB* job, const char* from_host) {
  // Works from the copy alone and touches no job model object. step_obj stays null, so the release
  // functions find no reference to give back.
  MVQ_STEP* rec = static_cast<MVQ_STEP*>(rec_calloc(1, sizeof(MVQ_STEP)));
  rec->id.cluster = job->number;
  rec->id.proc = c.proc;
  rec->id.from_host = rec_strdup(from_host);
  rec->step_mode = c.step_mode;
  rec->step_type = c.step_type;
  rec->jobclass = rec_strdup(c.jobclass);
  rec->status = c.status;
  rec->machine_count = c.machine_count;
  if (c.machines != nullptr) {
    rec->machine = static_cast<MVQ_MACH**>(rec_calloc(c.machine_count + 1, sizeof(MVQ_MACH*)));
    for (int i = 0; i < c.machine_count; i++) rec->machine[i] = Create_MVQ_MACH_named(c.machines[i], nullptr, nullptr);
  }
  rec->cluster_option = rec_strdup(c.cluster_option);
  // This string lives on the heap even when the record lies in an arena, so freeStepHeapParts has
  // to delete it before the arena is reset.
  if (c.psid != nullptr) rec->psid = new string(c.psid);
  rec->flags = c.flags;
  rec->p_job = job;
  return rec;
}

}  // namespace

StandardJob* CaptureStandardJob(Job* job, int medium, RecordArena* arena) {
  // All reading of the job model for a standard record happens in this function and captureStep.
  // The result depends on the arena alone, so it can be built into records later, as long as the
  // arena has not been reset.
  if (job == nullptr || arena == nullptr) return nullptr;
  StandardJob* c = static_cast<StandardJob*>(arena->alloc(sizeof(StandardJob)));
  c->number = trailingNumber(job->id());
  c->name = arena->copy(job->name().c_str());
  c->schedd_host = arena->copy(job->jobManager().c_str());
  c->submit_host = arena->copy(job->submitHost().c_str());
  c->q_date = job->queueDate();
  c->uname = arena->copy(job->owner().c_str());
  c->uid = job->uid();
  c->gname = arena->copy(job->unixGroup().c_str());
  c->gid = job->gid();
  // The host part of the job's id, as hostPartOf makes it.
  const char* id = job->id().c_str();
  if (id != nullptr) c->from_host = arena->copy(id, hostPartLength(id));
  // Kept as the list reports it; with no steps the copy returns early, and 'steps' stays null.
  c->step_count = job->stepList().size();
  if (c->step_count <= 0) return c;
  c->steps = static_cast<CapturedStep*>(arena->alloc(c->step_count * sizeof(CapturedStep)));
  StepList::cursor_t sc = nullptr;
  // 'captured' is both the next index and the count of filled entries. It starts at 0 because the
  // arena clears the structure.
  for (Step* s = job->getFirstJobStep(sc); s != nullptr && c->captured < c->step_count; s = job->getNextJobStep(sc))
    captureStep(s, medium, arena, c->steps[c->captured++]);
  return c;
}

MVQ_JOB* BuildStandardJob(const StandardJob* c) {
  if (c == nullptr) return nullptr;
  // The record's memory follows the calling thread's current setting, its arena or the heap, and
  // not the arena that holds the copy.
  MVQ_JOB* rec = static_cast<MVQ_JOB*>(rec_calloc(1, sizeof(MVQ_JOB)));
  rec->version = 10;
  rec->number = c->number;
  rec->name = rec_strdup(c->name);
  rec->schedd_host = rec_strdup(c->schedd_host);
  rec->submit_host = rec_strdup(c->submit_host);
  rec->q_date = c->q_date;
  rec->uname = rec_strdup(c->uname);
  rec->uid = c->uid;
  rec->gname = rec_strdup(c->gname);
  rec->gid = c->gid;
  rec->job_type = MVQJ_SERIAL;
  // Returning here leaves the record's step count at the cleared 0, even if the copied count was
  // negative.
  if (c->step_count <= 0) return rec;
  rec->step_count = c->step_count;
  // Sized by step_count but filled up to 'captured'; slots beyond that stay null, and jobTypeOf
  // and the release functions accept them.
  rec->step = static_cast<MVQ_STEP**>(rec_calloc(rec->step_count + 1, sizeof(MVQ_STEP*)));
  for (int i = 0; i < c->captured; i++) rec->step[i] = buildStandardStep(c->steps[i], rec, c->from_host);
  rec->job_type = jobTypeOf(rec);
  return rec;
}


MVQ_MACH* Create_MVQ_MACH(MvMachine* machine, Step* step, Node* node) {
  if (machine == nullptr) return nullptr;
  return Create_MVQ_MACH_named(machine->getName().c_str(), step, node);
}

// The step and the node are each optional: without a step the status stays null, and without a
// node there is no CPU usage. Callers that need just the name pass null for both.
MVQ_MACH* Create_MVQ_MACH_named(const char* name, Step* step, Node* node) {
  if (name == nullptr) return nullptr;
  MVQ_MACH* rec = static_cast<MVQ_MACH*>(rec_calloc(1, sizeof(MVQ_MACH)));
  rec->name = rec_strdup(name);
  string key(name);
  if (step != nullptr) {
    Status* st = step->machineStatus(key);
    // IDLE is the text when the step knows no status for this machine; null means that no step was
    // given.
    rec->status = rec_strdup(st != nullptr ? st->stateName().c_str() : "IDLE");
  }
  if (node != nullptr) {
    NodeMachineUsage* u = node->machineUsage(key);
    // A machine the node has no usage for still gives a valid record, with its name and, where a
    // step was given, its status.
    if (u == nullptr) return rec;
    int n = u->cpuUsageCount();
    if (n > 0) {
      rec->task_cpu = static_cast<MVQ_TASK_CPU**>(rec_calloc(n + 1, sizeof(MVQ_TASK_CPU*)));
      for (int i = 0; i < n; i++) {
        // The text is a local copy, which is enough because Create_MVQ_TASK_CPU duplicates it
        // before the loop goes on.
        string text = static_cast<string>(*u->cpuUsage(i));
        rec->task_cpu[i] = Create_MVQ_TASK_CPU(text.c_str() != nullptr ? text.c_str() : "");
      }
      rec->task_cpu_count = n;
    }
    // The address is copied only for a step whose variables carry the STEPVARS_FLAG_VELKOR_JOB
    // flag; otherwise it stays null.
    StepVars* vars = step != nullptr ? step->stepVars() : nullptr;
    if (vars != nullptr && (vars->flags & STEPVARS_FLAG_VELKOR_JOB)) rec->virtual_addr = dupText(u->virtualAddress());
  }
  return rec;
}

MVQ_NODE* Create_MVQ_NODE(Node* node, MVQ_STEP* step, Step* step_obj) {
  if (node == nullptr) return nullptr;
  MVQ_NODE* rec = static_cast<MVQ_NODE*>(rec_calloc(1, sizeof(MVQ_NODE)));
  rec->name = dupText(node->name());
  rec->min_instances = node->minInstances();
  rec->max_instances = node->maxInstances();
  rec->requirements = dupText(node->requirements());
  rec->preferences = dupText(node->preferences());
  // A borrowed pointer without a reference of its own; the step's reference stands behind it.
  // Detach_MVQ_JOB clears it when that reference goes.
  rec->node_obj = node;
  rec->machine_count = node->machineUsages().size();
  if (rec->machine_count > 0) {
    rec->machine = static_cast<MVQ_MACH**>(rec_calloc(rec->machine_count + 1, sizeof(MVQ_MACH*)));
    int c = 0, i = 0;
    for (NodeMachineUsage* u = node->getFirstMachineUsage(c); u != nullptr && i < rec->machine_count;
         u = node->getNextMachineUsage(c)) {
      const char* n = u->machineName().c_str();
      // A missing name is passed as an empty text, because a null name would give no record and
      // leave a hole in the array.
      rec->machine[i++] = Create_MVQ_MACH_named(n != nullptr ? n : "", step_obj, node);
    }
  }
  rec->consumable_res_req = nodeRequirementText(node);
  rec->task_count = node->taskList().size();
  if (rec->task_count > 0) {
    rec->task = static_cast<MVQ_TASK**>(rec_calloc(rec->task_count + 1, sizeof(MVQ_TASK*)));
    int c = 0, i = 0;
    for (Task* t = node->getFirstTask(c); t != nullptr && i < rec->task_count; t = node->getNextTask(c))
      rec->task[i++] = Create_MVQ_TASK(t, rec);
  }
  // A pointer back to the owner; the release functions do not follow it.
  rec->p_step = step;
  return rec;
}

MVQ_TASK* Create_MVQ_TASK(Task* task, MVQ_NODE* node) {
  if (task == nullptr) return nullptr;
  MVQ_TASK* rec = static_cast<MVQ_TASK*>(rec_calloc(1, sizeof(MVQ_TASK)));
  rec->name = dupText(task->name());
  rec->parallel_type = task->parallelType();
  const Task::TaskVars& v = task->taskVars();
  rec->executable = dupText(v.executable);
  rec->exec_args = dupText(v.exec_args);
  rec->exec_base = dupText(v.exec_base);
  rec->exec_path = dupText(v.exec_path);
  rec->exec_size = v.exec_size;
  rec->consumable_res_req = taskRequirementText(task);
  rec->task_inst_count = task->taskInstances().size();
  if (rec->task_inst_count > 0) {
    rec->task_inst = static_cast<MVQ_TASK_INST**>(rec_calloc(rec->task_inst_count + 1, sizeof(MVQ_TASK_INST*)));
    int c = 0, i = 0;
    for (TaskInstance* ti = task->getFirstTaskInstance(c); ti != nullptr && i < rec->task_inst_count;
         ti = task->getNextTaskInstance(c))
      rec->task_inst[i++] = Create_MVQ_TASK_INST(ti, rec);
  }
  rec->p_node = node;
  rec->task_obj = task;
  return rec;
}

MVQ_TASK_INST* Create_MVQ_TASK_INST(TaskInstance* inst, MVQ_TASK* task) {
  if (inst == nullptr) return nullptr;
  MVQ_TASK_INST* rec = static_cast<MVQ_TASK_INST*>(rec_calloc(1, sizeof(MVQ_TASK_INST)));
  rec->id = inst->id();
  rec->state_name = dupText(inst->stateName());
  // An instance without a machine name keeps a null machine. The record made here has just a name,
  // as neither step nor node is passed.
  if (inst->machineName().length() > 0) rec->machine = Create_MVQ_MACH_named(inst->machineName().c_str(), nullptr, nullptr);
  // One entry and the closing null. The entry is made even for an empty usage text, so task_cpu[0]
  // can be read without a test.
  rec->task_cpu = static_cast<MVQ_TASK_CPU**>(rec_calloc(2, sizeof(MVQ_TASK_CPU*)));
  string text = static_cast<string>(inst->cpuUsage());
  rec->task_cpu[0] = Create_MVQ_TASK_CPU(text.c_str() != nullptr ? text.c_str() : "");
  rec->task_cpu_count = 1;
  rec->p_task = task;
  return rec;
}

MVQ_ADAPTER_REQ* Create_MVQ_ADAPTER_REQ(AdapterReq* req) {
  if (req == nullptr) return nullptr;
  MVQ_ADAPTER_REQ* rec = static_cast<MVQ_ADAPTER_REQ*>(rec_calloc(1, sizeof(MVQ_ADAPTER_REQ)));
  rec->name = dupText(req->name());
  rec->comm = dupText(req->comm());
  rec->subsystem = req->subsystem();
  rec->sharing = req->sharing();
  rec->comm_level = req->commLevel();
  rec->instances = req->instances();
  // The extra block counts only when the value is exactly 1: 4 blocks and an extra of 1 give 5,
  // any other value leaves 4.
  rec->rcxtblocks = req->rcxtBlocks() + (req->rcxtExtra() == 1 ? 1 : 0);
  rec->req = req;
  return rec;
}

MVQ_LIMITS* Create_MVQ_LIMITS(StepVars* vars) {
  if (vars == nullptr) return nullptr;
  MVQ_LIMITS* l = static_cast<MVQ_LIMITS*>(rec_calloc(1, sizeof(MVQ_LIMITS)));
  // Ties each limit kind to the two fields that receive it, so one loop can treat them alike; a
  // new 64-bit limit needs just one more row.
  struct Pair {
    StepVars::LimitKind kind;
    int64_t* hard;
    int64_t* soft;
  } pairs[] = {
      {StepVars::LIMIT_CPU, &l->cpu_hard_limit, &l->cpu_soft_limit},
      {StepVars::LIMIT_DATA, &l->data_hard_limit, &l->data_soft_limit},
      {StepVars::LIMIT_CORE, &l->core_hard_limit, &l->core_soft_limit},
      {StepVars::LIMIT_FILE, &l->file_hard_limit, &l->file_soft_limit},
      {StepVars::LIMIT_RSS, &l->rss_hard_limit, &l->rss_soft_limit},
      {StepVars::LIMIT_STACK, &l->stack_hard_limit, &l->stack_soft_limit},
      {StepVars::LIMIT_STEP_CPU, &l->hard_cpu_step_limit, &l->soft_cpu_step_limit},
      {StepVars::LIMIT_WALL_CLOCK, &l->hard_wall_clock_limit, &l->soft_wall_clock_limit},
      {StepVars::LIMIT_AS, &l->as_hard_limit, &l->as_soft_limit},
      {StepVars::LIMIT_NPROC, &l->nproc_hard_limit, &l->nproc_soft_limit},
      {StepVars::LIMIT_MEMLOCK, &l->memlock_hard_limit, &l->memlock_soft_limit},
      {StepVars::LIMIT_LOCKS, &l->locks_hard_limit, &l->locks_soft_limit},
      {StepVars::LIMIT_NOFILE, &l->nofile_hard_limit, &l->nofile_soft_limit},
  };
  for (const Pair& p : pairs) {
    *p.hard = vars->limit(p.kind).hard;
    *p.soft = vars->limit(p.kind).soft;
    // Takes both fields by address, so it has to run after the two values are stored.
    AdjustSoftLimit64(p.hard, p.soft);
  }
  // The checkpoint time pair is a 32-bit one; a value beyond it reads as no limit.
  const LimitPair& ck = vars->limit(StepVars::LIMIT_CKPT_TIME);
  // Cut down before the adjustment, which works on 32-bit fields: 3600 stays 3600, while
  // 3000000000 and every negative value become -1 instead of wrapping in the cast.
  l->ckpt_time_hard_limit = ck.hard < 0 || ck.hard > INT32_MAX ? -1 : static_cast<int>(ck.hard);
  l->ckpt_time_soft_limit = ck.soft < 0 || ck.soft > INT32_MAX ? -1 : static_cast<int>(ck.soft);
  AdjustSoftLimit32(&l->ckpt_time_hard_limit, &l->ckpt_time_soft_limit);
  return l;
}

MVQ_TASK_CPU* Create_MVQ_TASK_CPU(const char* usage_text) {
  if (usage_text == nullptr) return nullptr;
  MVQ_TASK_CPU* rec = static_cast<MVQ_TASK_CPU*>(rec_calloc(1, sizeof(MVQ_TASK_CPU)));
  rec->cpu_usage_string = rec_strdup(usage_text);
  return rec;
}

MVQ_SWITCH* Create_MVQ_SWITCH(Step*) { return nullptr; }

// ------------------------------------------------------------- release

void Free_MVQ_TASK_CPU(MVQ_TASK_CPU* cpu) {
  // Like the other Free functions here, this releases what the record holds and not the record
  // itself; the caller passes that to rec_free afterwards.
  if (cpu == nullptr) return;
  freeText(cpu->cpu_usage_string);
}

void Free_MVQ_MACH(MVQ_MACH* mach) {
  if (mach == nullptr) return;
  freeText(mach->name);
  freeText(mach->virtual_addr);
  freeText(mach->status);
  freeCpuArray(mach->task_cpu, mach->task_cpu_count);
}

void Free_MVQ_ADAPTER_REQ(MVQ_ADAPTER_REQ* req) {
  if (req == nullptr) return;
  freeText(req->name);
  freeText(req->comm);
}

void Free_MVQ_USAGE(MVQ_USAGE* usage) {
  if (usage == nullptr) return;
  freeText(usage->running_host);
}

void Free_MVQ_SWITCH(MVQ_SWITCH*) {}

void Free_MVQ_TASK_INST(MVQ_TASK_INST* inst) {
  if (inst == nullptr) return;
  freeText(inst->state_name);
  // The machine record belongs to this instance alone, so both its contents and the record go
  // here.
  if (inst->machine != nullptr) {
    Free_MVQ_MACH(inst->machine);
    rec_free(inst->machine);
    inst->machine = nullptr;
  }
  freeCpuArray(inst->task_cpu, inst->task_cpu_count);
}

void Free_MVQ_TASK(MVQ_TASK* task) {
  if (task == nullptr) return;
  freeText(task->name);
  freeText(task->executable);
  freeText(task->exec_args);
  freeText(task->exec_base);
  freeText(task->exec_path);
  freeText(task->consumable_res_req);
  // The instances are released through the array before the array itself, since it holds the only
  // pointers to them.
  if (task->task_inst != nullptr) {
    for (int i = 0; i < task->task_inst_count; i++) {
      Free_MVQ_TASK_INST(task->task_inst[i]);
      rec_free(task->task_inst[i]);
      task->task_inst[i] = nullptr;
    }
    rec_free(task->task_inst);
    task->task_inst = nullptr;
  }
}

void Free_MVQ_NODE(MVQ_NODE* node) {
  if (node == nullptr) return;
  freeText(node->name);
  freeText(node->requirements);
  freeText(node->preferences);
  freeText(node->consumable_res_req);
  freeMachArray(node->machine, node->machine_count);
  if (node->task != nullptr) {
    for (int i = 0; i < node->task_count; i++) {
      Free_MVQ_TASK(node->task[i]);
      rec_free(node->task[i]);
      node->task[i] = nullptr;
    }
    rec_free(node->task);
    node->task = nullptr;
  }
}

namespace {

// What a step's record holds outside the record arena: its preemption
// objects and its reference to the step.
void freeStepHeapParts(MVQ_STEP* s) {
  // These come from new, not from the record memory, so delete is right with or without an arena;
  // deleting null does nothing.
  delete s->psid;
  s->psid = nullptr;
  delete s->preemptionlog;
  s->preemptionlog = nullptr;
  // Null for a standard or detached record. Clearing it after the release keeps the reference from
  // being given back twice.
  if (s->step_obj != nullptr) {
    s->step_obj->rel_ref("void Free_MVQ_STEP(MVQ_STEP*)");
    s->step_obj = nullptr;
  }
}

}  // namespace

void Free_MVQ_STEP(MVQ_STEP* s) {
  if (s == nullptr) return;
  if (record_arena != nullptr) {
    // The texts and the arrays are the arena's, given back with it: only
    // what the heap holds, and the step's reference, are given back here.
    freeStepHeapParts(s);
    return;
  }
  freeText(s->id.from_host);
  // The table holds the addresses of the fields, so that freeText clears the fields themselves. A
  // text field added to the step record has to be added here too, or it leaks when no arena is in
  // use.
  char** texts[] = {&s->name,        &s->tracker,       &s->tracker_args,   &s->umask,
                    &s->dependency,  &s->dstgDependency, &s->task_geometry, &s->account,
                    &s->blocking,    &s->jobclass,      &s->comment,        &s->err,
                    &s->in,          &s->out,           &s->iwd,            &s->parallel_path,
                    &s->shell,       &s->group_name,    &s->notify_user,    &s->env,
                    &s->ckpt_dir,    &s->ckpt_file,     &s->ckpt_execute_dir, &s->rset,
                    &s->mcm_affinity_options, &s->task_affinity, &s->recurring, &s->soft,
                    &s->cluster_option, &s->topology_group, &s->topology_require, &s->power_policy_tag};
  for (char** t : texts) freeText(*t);
  freeMachArray(s->machine, s->machine_count);
  if (s->adapter_req != nullptr) {
    for (int i = 0; i < s->adapter_req_count; i++) {
      Free_MVQ_ADAPTER_REQ(s->adapter_req[i]);
      rec_free(s->adapter_req[i]);
      s->adapter_req[i] = nullptr;
    }
    rec_free(s->adapter_req);
    s->adapter_req = nullptr;
  }
  // Create_MVQ_LIMITS stores only numbers, so one call releases it whole.
  rec_free(s->limits);
  s->limits = nullptr;
  if (s->usage != nullptr) {
    Free_MVQ_USAGE(s->usage);
    rec_free(s->usage);
    s->usage = nullptr;
  }
  if (s->switch_table != nullptr) {
    Free_MVQ_SWITCH(s->switch_table);
    rec_free(s->switch_table);
    s->switch_table = nullptr;
  }
  if (s->node != nullptr) {
    for (int i = 0; i < s->node_count; i++) {
      Free_MVQ_NODE(s->node[i]);
      rec_free(s->node[i]);
      s->node[i] = nullptr;
    }
    rec_free(s->node);
    s->node = nullptr;
  }
  freeStepHeapParts(s);
}

void Free_MVQ_JOB(MVQ_JOB* j) {
  // Needed with an arena too: rec_free then does nothing, but the walk over the steps still
  // deletes their heap strings and gives back the references. It has to run before the arena is
  // reset.
  if (j == nullptr) return;
  freeText(j->name);
  freeText(j->schedd_host);
  freeText(j->submit_host);
  freeText(j->uname);
  freeText(j->gname);
  freeText(j->dce_principal);
  freeText(j->scheduler_id);
  if (j->step != nullptr) {
    for (int i = 0; i < j->step_count; i++) {
      Free_MVQ_STEP(j->step[i]);
      rec_free(j->step[i]);
      j->step[i] = nullptr;
    }
    rec_free(j->step);
    j->step = nullptr;
  }
  if (j->job_obj != nullptr) {
    j->job_obj->rel_ref("void Free_MVQ_JOB(MVQ_JOB*)");
    j->job_obj = nullptr;
  }
}

void Detach_MVQ_JOB(MVQ_JOB* j) {
  // Lets go of the job model while the record stays readable: texts, counts and arrays are kept. A
  // later Free_MVQ_JOB finds the cleared pointers and does not release the references again.
  if (j == nullptr) return;
  for (int i = 0; j->step != nullptr && i < j->step_count; i++) {
    MVQ_STEP* s = j->step[i];
    if (s == nullptr) continue;
    // The node pointers rest on the step's reference, so they are cleared before it is given back;
    // the node may vanish with the step.
    for (int k = 0; s->node != nullptr && k < s->node_count; k++)
      if (s->node[k] != nullptr) s->node[k]->node_obj = nullptr;
    if (s->step_obj != nullptr) {
      s->step_obj->rel_ref("void Free_MVQ_STEP(MVQ_STEP*)");
      s->step_obj = nullptr;
    }
  }
  if (j->job_obj != nullptr) {
    j->job_obj->rel_ref("void Free_MVQ_JOB(MVQ_JOB*)");
    j->job_obj = nullptr;
  }
}

// ------------------------------------------------------- small helpers

char* VectorStringToChar3(Vector<string>* v) {
  // A null vector gives null, an empty one an empty text. The items a, b and c give "a b c", in
  // the vector's order and with repeats kept.
  if (v == nullptr) return nullptr;
  string joined;
  for (int i = 0; i < v->size(); i++) {
    if (i > 0) joined += " ";
    joined += (*v)[i];
  }
  return rec_strdup(joined.c_str() != nullptr ? joined.c_str() : "");
}

int Comp_MVQ_NODE(const void* a, const void* b) {
  // The elements sorted are pointers to records, so each argument is a pointer to such a pointer,
  // as qsort passes it.
  const MVQ_NODE* x = *static_cast<MVQ_NODE* const*>(a);
  const MVQ_NODE* y = *static_cast<MVQ_NODE* const*>(b);
  // A missing record or a detached node counts as 0. Sorting therefore has to come before
  // Detach_MVQ_JOB, after which all nodes compare equal.
  int cx = x != nullptr && x->node_obj != nullptr ? x->node_obj->initiatorCount(0) : 0;
  int cy = y != nullptr && y->node_obj != nullptr ? y->node_obj->initiatorCount(0) : 0;
  // Larger counts come first: 8 against 2 gives -1. Equal counts give 0, and qsort promises no
  // order among those.
  if (cx > cy) return -1;
  if (cx < cy) return 1;
  return 0;
}

// The list has to end in a null pointer, which is not counted; a null list has size 0.
int size_of_list(void** list) {
  int n = 0;
  if (list == nullptr) return 0;
  while (list[n] != nullptr) n++;
  return n;
}

char** create_new_list(const char* text) {
  if (text == nullptr) return nullptr;
  // Two cells, the text and the closing null. The memory is from the heap and not from an arena,
  // since add_string_to_list grows it with realloc.
  char** list = static_cast<char**>(mvq_calloc(2, sizeof(char*)));
  list[0] = mvq_strdup(text);
  return list;
}

void add_string_to_list(char*** list, const char* text) {
  // Does not start a list: a null list is left null, so the first text has to go through
  // create_new_list.
  if (list == nullptr || *list == nullptr || text == nullptr) return;
  int n = size_of_list(reinterpret_cast<void**>(*list));
  for (int i = 0; i < n; i++) {
    // A text that is already in the list is not added again, and the list keeps its size.
    if (strcmpx((*list)[i], text) == 0) return;
  }
  // Room for the old entries, the new text and the closing null: a list of one text grows to 3
  // cells. The block may move, so the caller's pointer is replaced at the end.
  char** grown = static_cast<char**>(realloc(*list, (n + 2) * sizeof(char*)));
  if (grown == nullptr) OutOfMemory();
  grown[n] = mvq_strdup(text);
  grown[n + 1] = nullptr;
  *list = grown;
}

}  // namespace mvrqueue
