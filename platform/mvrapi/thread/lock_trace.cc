// The lock-trace protocol of every traced lock site, and the lock history.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "lib/thread/sync_event.h"
#include "lib/util/dprintf.h"

namespace {

// The most recent records, in a ring; the oldest are overwritten.
constexpr int kHistorySize = 4096;

// A single mutex orders the records of all threads, so the ring shows them in the order their
// loglock() calls got it.
struct History {
  std::mutex mtx;  // guards everything below
  LockRecord ring[kHistorySize];
  // Counts the records ever written and also gives the write position: total % kHistorySize is the
  // next slot.
  unsigned long total = 0;
};

History& history() {
  static History* h = new History;  // never destroyed: locks may be traced at exit
  return *h;
}

// Cuts the text to size - 1 characters, so size must be at least 1. strncpy fills the rest of the
// field with zeros, so nothing of the slot's previous record is left behind a shorter text.
void copy_text(char* to, size_t size, const char* from) {
  if (from == nullptr) from = "";
  strncpy(to, from, size - 1);
  to[size - 1] = '\0';
}

// Hold timing: while on, each thread keeps the traced locks it holds with
// the time it got them, and a release by that thread measures the hold.
std::atomic<bool> hold_timing{false};

struct Held {
  const Semaphore* lock;
  std::chrono::steady_clock::time_point since;
};
// Each thread touches only its own list, so no mutex is needed. A read lock got twice by a thread
// has two entries.
thread_local std::vector<Held> held_now;

struct Longest {
  std::mutex mtx;  // guards everything below
  int64_t ns = 0;
  std::string name;
};
Longest& longest() {
  static Longest* l = new Longest;  // never destroyed, like the history
  return *l;
}

// Called once the lock is got, so the time spent waiting for it is not part of the hold.
void note_held(const Semaphore& lock) {
  if (!hold_timing.load(std::memory_order_relaxed)) return;
  held_now.push_back(Held{&lock, std::chrono::steady_clock::now()});
}

// Measures the hold that ends now and keeps it if it beats the longest so far. A lock got while
// timing was off, or by another thread, has no entry here and is passed over without a
// measurement.
void note_released(const Semaphore& lock, const char* name) {
  if (!hold_timing.load(std::memory_order_relaxed)) return;
  // Newest first, so nested holds of one lock pair up like brackets. The test comes before the
  // decrement: with three entries i takes the values 2, 1, 0 and the loop ends without wrapping.
  for (size_t i = held_now.size(); i-- > 0;) {
    if (held_now[i].lock != &lock) continue;
    // Taken before l.mtx is locked, so a wait for that mutex does not lengthen the measured hold.
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                      held_now[i].since)
                     .count();
    held_now.erase(held_now.begin() + static_cast<long>(i));
    Longest& l = longest();
    std::lock_guard<std::mutex> g(l.mtx);
    if (ns > l.ns) {
      l.ns = ns;
      l.name = name != nullptr ? name : "";
    }
    return;
  }
}

}  // namespace

// Turning timing on starts a new measurement from zero; turning it off keeps the last result for
// lock_hold_longest().
void lock_hold_timing(bool on) {
  if (on) {
    Longest& l = longest();
    std::lock_guard<std::mutex> g(l.mtx);
    l.ns = 0;
    l.name.clear();
  }
  hold_timing.store(on);
}

// Returns nanoseconds, 0 with an empty name when no hold was measured. Both are read under one
// lock, so the name belongs to the time returned.
int64_t lock_hold_longest(std::string* name) {
  Longest& l = longest();
  std::lock_guard<std::mutex> g(l.mtx);
  if (name != nullptr) *name = l.name;
  return l.ns;
}

// The type is 0 for read, 1 for write and 2 for a release, as the traced functions below pass it.
// Texts are copied, so the caller's strings need not outlive the call.
void loglock(Semaphore* lock, LockState state, int type, const char* function, int line,
             const char* name) {
  History& h = history();
  std::lock_guard<std::mutex> l(h.mtx);
  LockRecord& r = h.ring[h.total % kHistorySize];
  r.lock_id = lock != nullptr ? lock->lock_id() : 0;
  r.state = state;
  r.type = type;
  r.thread = static_cast<unsigned long>(pthread_self());
  r.line = line;
  copy_text(r.function, sizeof r.function, function);
  copy_text(r.name, sizeof r.name, name);
  ++h.total;
}

// Copies the newest records, at most max of them, oldest first, and returns how many. A negative
// max counts as 0.
int lock_history_records(LockRecord* out, int max) {
  History& h = history();
  std::lock_guard<std::mutex> l(h.mtx);
  unsigned long have = h.total < kHistorySize ? h.total : kHistorySize;
  if (max < 0) max = 0;
  unsigned long n = have < static_cast<unsigned long>(max) ? have : static_cast<unsigned long>(max);
  // With total 5000 and n 4096 the copy starts at slot 904, the oldest record left, wraps after
  // 4095 and ends at slot 903, the newest.
  for (unsigned long i = 0; i < n; ++i) out[i] = h.ring[(h.total - n + i) % kHistorySize];
  return static_cast<int>(n);
}

// Includes records already overwritten, so the difference of two totals is the number of records
// written in between, even beyond the ring's size.
unsigned long lock_history_total() {
  History& h = history();
  std::lock_guard<std::mutex> l(h.mtx);
  return h.total;
}

void lock_history_print() {
  // Static because a copy of the whole ring is large for a thread's stack. The history mutex is
  // held only while copying, so other threads can go on recording while the lines are printed.
  static LockRecord recs[kHistorySize];
  static std::mutex print_mtx;  // guards recs
  std::lock_guard<std::mutex> pl(print_mtx);
  int n = lock_history_records(recs, kHistorySize);
  // A (thread, lock) pair whose last record is not a release is still
  // requested or held; walk from the newest so the last record wins.
  for (int i = n - 1; i >= 0; --i) {
    // Looks for a newer record of the same pair. If there is one, it has already decided whether
    // the pair is reported.
    bool seen = false;
    for (int j = i + 1; j < n && !seen; ++j)
      seen = recs[j].thread == recs[i].thread && recs[j].lock_id == recs[i].lock_id;
    if (seen || recs[i].state == LOCK_RELEASE) continue;
    dprintfx(D_ALWAYS, "LOCK HISTORY: thread %lu %s %s lock %s (%s, %d)\n", recs[i].thread,
             recs[i].state == LOCK_HOLD ? "holds" : "requests", recs[i].type == 1 ? "write" : "read",
             recs[i].name, recs[i].function, recs[i].line);
  }
}

// The request is recorded before pr() may block and the hold after it returns, so a thread stuck
// here shows up in lock_history_print() as requesting the lock. Without a name the lock goes by
// the calling function's.
void traced_read_lock(Semaphore& lock, const char* function, int line, const char* name) {
  if (name == nullptr) name = function;
  if (dprintf_flag_is_set(D_LOCK))
    dprintfx(D_LOCK,
             "LOCK: (%s, %d) Attempting to lock %s for read.  Current state is %s, %d shared locks\n",
             function, line, name, lock.state(), lock.reader_count());
  if (dprintf_flag_is_set(D_LOCK_HISTORY)) loglock(&lock, LOCK_REQUEST, 0, function, line, name);
  lock.pr();
  note_held(lock);
  if (dprintf_flag_is_set(D_LOCK))
    dprintfx(D_LOCK, "%s, %d : Got %s read lock.  state = %s, %d shared locks\n", function, line,
             name, lock.state(), lock.reader_count());
  if (dprintf_flag_is_set(D_LOCK_HISTORY)) loglock(&lock, LOCK_HOLD, 0, function, line, name);
}

// Same steps as traced_read_lock(), with p() for exclusive access and type 1 in the history.
void traced_write_lock(Semaphore& lock, const char* function, int line, const char* name) {
  if (name == nullptr) name = function;
  if (dprintf_flag_is_set(D_LOCK))
    dprintfx(D_LOCK,
             "LOCK: (%s, %d) Attempting to lock %s for write.  Current state is %s, %d shared locks\n",
             function, line, name, lock.state(), lock.reader_count());
  if (dprintf_flag_is_set(D_LOCK_HISTORY)) loglock(&lock, LOCK_REQUEST, 1, function, line, name);
  lock.p();
  note_held(lock);
  if (dprintf_flag_is_set(D_LOCK))
    dprintfx(D_LOCK, "%s, %d : Got %s write lock.  state = %s, %d shared locks\n", function, line,
             name, lock.state(), lock.reader_count());
  if (dprintf_flag_is_set(D_LOCK_HISTORY)) loglock(&lock, LOCK_HOLD, 1, function, line, name);
}

void traced_release(Semaphore& lock, const char* function, int line, const char* name) {
  if (name == nullptr) name = function;
  if (dprintf_flag_is_set(D_LOCK))
    dprintfx(D_LOCK, "LOCK: (%s, %d) Releasing lock on %s.  state = %s, %d shared locks\n",
             function, line, name, lock.state(), lock.reader_count());
  // Recorded while the lock is still held. After v() another thread could get in and record its
  // hold first, and the history would show two holders at once.
  if (dprintf_flag_is_set(D_LOCK_HISTORY)) loglock(&lock, LOCK_RELEASE, 2, function, line, name);
  note_released(lock, name);
  lock.v();
}

void traced_config_write_lock(Semaphore& lock, const char* function) {
  if (dprintf_flag_is_set(D_LOCK))
    dprintfx(D_LOCK, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n",
             function, lock.state());
  if (dprintf_flag_is_set(D_LOCK_HISTORY))
    loglock(&lock, LOCK_REQUEST, 1, function, 0, "Configuration");
  lock.p();
  note_held(lock);
  if (dprintf_flag_is_set(D_LOCK))
    dprintfx(D_LOCK, "%s: Got Configuration write lock, (Current state is %s)\n", function,
             lock.state());
  if (dprintf_flag_is_set(D_LOCK_HISTORY))
    loglock(&lock, LOCK_HOLD, 1, function, 0, "Configuration");
}

void traced_config_read_lock(Semaphore& lock, const char* function) {
  if (dprintf_flag_is_set(D_LOCK))
    dprintfx(D_LOCK, "LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n",
             function, lock.state());
  if (dprintf_flag_is_set(D_LOCK_HISTORY))
    loglock(&lock, LOCK_REQUEST, 0, function, 0, "Configuration");
  lock.pr();
  note_held(lock);
  if (dprintf_flag_is_set(D_LOCK))
    dprintfx(D_LOCK, "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n",
             function, lock.state(), lock.reader_count());
  if (dprintf_flag_is_set(D_LOCK_HISTORY))
    loglock(&lock, LOCK_HOLD, 0, function, 0, "Configuration");
}

// Unlike traced_release() it logs after v(), to show the shared locks that remain. Another thread
// may have taken the lock by then, and the lock object must still exist when its state is read.
void traced_config_release(Semaphore& lock, const char* function) {
  if (dprintf_flag_is_set(D_LOCK_HISTORY))
    loglock(&lock, LOCK_RELEASE, 2, function, 0, "Configuration");
  note_released(lock, "Configuration");
  lock.v();
  if (dprintf_flag_is_set(D_LOCK))
    dprintfx(D_LOCK,
             "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n",
             function, lock.state(), lock.reader_count());
}
