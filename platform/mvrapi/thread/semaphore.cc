/*
 * Implements the shared and exclusive lock and the Semaphore that forwards to it. Lockers count
 * themselves as waiting, sleep until the holders allow them in, then change the holder fields, all
 * under the object's mutex. Whatever changes the holders or waiters calls update_value(), and
 * releases, promotions and demotions then call wake().
 */
#include "lib/thread/sync_event.h"
#include "platform/mvrapi/thread/sem_internal.h"

#include <cstdint>

namespace {

constexpr size_t kConditions = 64;

}  // namespace

std::condition_variable_any& SemInternal::cv() const {
  // Never destroyed: threads may still wait while the process exits.
  static std::condition_variable_any* const conditions = new std::condition_variable_any[kConditions];
  // The low four bits are dropped, as alignment makes them mostly equal. Address 0x1230 gives 291
  // ^ 4 = 295, and 295 % 64 picks condition 39.
  uintptr_t a = reinterpret_cast<uintptr_t>(this);
  return conditions[(a >> 4 ^ a >> 10) % kConditions];
}

void SemInternal::wake() {
  // Waiters count themselves under the mutex before they wait, so with
  // none counted there is no one to wake (and no shared condition to touch).
  if (writers_waiting_ > 0 || readers_waiting_ > 0 || promoting_) cv().notify_all();
}

SemInternal::SemInternal(int v, int readers) : value(1), reader_count(0) {
  if (readers > 0) {
    reader_count = readers;
  } else if (v <= 0) {
    writer_ = true;
  }
  update_value();
}

// A writer inside with two readers waiting gives 1 - 1 - 2 = -2.
void SemInternal::update_value() {
  int held = (writer_ || reader_count > 0) ? 1 : 0;
  value = 1 - held - writers_waiting_ - readers_waiting_ - (promoting_ ? 1 : 0);
}

void SemInternal::p() {
  std::unique_lock<std::mutex> l(mtx_);
  ++writers_waiting_;
  update_value();
  cv().wait(l, [this] { return !writer_ && reader_count == 0 && !promoting_; });
  --writers_waiting_;
  writer_ = true;
  update_value();
}

// A waiting writer blocks this even for a thread that already reads, so taking a second read lock
// can deadlock: the writer waits for the first one.
void SemInternal::pr() {
  std::unique_lock<std::mutex> l(mtx_);
  ++readers_waiting_;
  update_value();
  cv().wait(l, [this] { return !writer_ && writers_waiting_ == 0 && !promoting_; });
  --readers_waiting_;
  ++reader_count;
  update_value();
}

void SemInternal::v() {
  std::lock_guard<std::mutex> l(mtx_);
  if (writer_) {
    writer_ = false;
  } else if (reader_count > 0) {
    --reader_count;
  } else {
    return;  // already free: nothing to release
  }
  update_value();
  wake();
}

// The caller must hold a read lock. New lockers are held off meanwhile, so the count can only fall
// to the caller's own. On -1 the caller still has its read lock.
int SemInternal::promote() {
  std::unique_lock<std::mutex> l(mtx_);
  if (promoting_ || reader_count <= 0) return -1;
  promoting_ = true;
  update_value();
  cv().wait(l, [this] { return reader_count == 1; });
  promoting_ = false;
  reader_count = 0;
  writer_ = true;
  update_value();
  wake();  // waiters re-check; all stay blocked behind the writer
  return 0;
}

// Ends with the write lock either way. 1 means it was held throughout; after 0 another writer may
// have been in between, so anything read before must be read again.
int SemInternal::pr_promote() {
  if (promote() == 0) return 1;
  v();
  p();
  return 0;
}

// Goes from writer to reader in one step, so no other writer can slip in.
void SemInternal::demote() {
  std::lock_guard<std::mutex> l(mtx_);
  if (!writer_) return;
  writer_ = false;
  reader_count = 1;
  update_value();
  wake();
}

const char* SemInternal::state() const {
  std::lock_guard<std::mutex> l(mtx_);
  if (writer_) return "Locked Exclusive";
  if (reader_count > 0) return "Shared Lock";
  return "Unlocked";
}

int SemInternal::current_value() const {
  std::lock_guard<std::mutex> l(mtx_);
  return value;
}

int SemInternal::readers() const {
  std::lock_guard<std::mutex> l(mtx_);
  return reader_count;
}

pthread_mutex_t Semaphore::lock_id_mtx = PTHREAD_MUTEX_INITIALIZER;
int Semaphore::next_lock_id = 0;

Semaphore::Semaphore(int value, int readers, sem_type)
    : internal_sem(new SemInternal(value, readers)) {
  pthread_mutex_lock(&lock_id_mtx);
  id = static_cast<unsigned int>(next_lock_id++);
  pthread_mutex_unlock(&lock_id_mtx);
}

Semaphore::~Semaphore() {
  delete internal_sem;
  internal_sem = nullptr;
}

void Semaphore::p() { internal_sem->p(); }
void Semaphore::pr() { internal_sem->pr(); }
void Semaphore::v() { internal_sem->v(); }
void Semaphore::p(Thread* t) { internal_sem->p(t); }
void Semaphore::pr(Thread* t) { internal_sem->pr(t); }
void Semaphore::v(Thread* t) { internal_sem->v(t); }
int Semaphore::pr_promote() { return internal_sem->pr_promote(); }
int Semaphore::promote() { return internal_sem->promote(); }
void Semaphore::demote() { internal_sem->demote(); }
const char* Semaphore::state() const { return internal_sem->state(); }
int Semaphore::reader_count() const { return internal_sem->readers(); }
