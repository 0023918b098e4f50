// The configuration segment: header, two slots, the semaphore set, and the
// removal scan over /proc/sysvipc/shm. Layout: doc/config-segment.md.
#include "lib/config/mv_shm_config.h"

#include <errno.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/config/master_config.h"
#include "lib/sdo/net_record_stream.h"
#include "lib/util/dprintf.h"

namespace {

const char kMagic[8] = {'M', 'O', 'R', 'V', 'C', 'F', 'G', 0};
// kLayout is the header's; kContentsLayout the published contents' (2: the
// stanza bodies carry their change marks).
enum { kLayout = 1, kContentsLayout = 2, kSemCount = 2, kLockSem = 0, kReplaceSem = 1 };
// Room of each slot in a new segment, and what a grown slot adds.
const size_t kInitialCapacity = 64 * 1024;
// Slot 0 starts here. With the initial capacity of 65536 the slots lie at 4096 and 69632, and the
// segment has 135168 bytes.
const size_t kHeaderRoom = 4096;
// The base of the derived keys: "Mv" in the top bytes.
const key_t kKeyBase = 0x4d760000;

// Xor, then multiply, wrapping at 64 bits. commit() stores the result and readContents()
// recomputes it, so changing either constant makes segments already loaded look damaged.
uint64_t fnv1a(const void* p, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  uint64_t h = 1469598103934665603ULL;
  for (size_t i = 0; i < n; ++i) {
    h ^= b[i];
    h *= 1099511628211ULL;
  }
  return h;
}

// Repeats the operation when a signal interrupts it. Other failures return -1 with errno still set
// for the caller's message.
int semDo(int id, struct sembuf* ops, size_t n) {
  for (;;) {
    if (semop(id, ops, n) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

string errnoText(const char* what) {
  char buf[256];
  snprintf(buf, sizeof buf, "%s failed: errno = %d [%s]", what, errno, strerror(errno));
  return string(buf);
}

}  // namespace

// This is the shared memory layout itself, so processes built with different field orders would
// misread each other; a change needs a new kLayout. Loads alternate between the slots: the first
// publishes state 2 (generation 1, slot 0), the second 5 (generation 2, slot 1), the third 6
// (generation 3, slot 0).
struct MvShmConfig::Header {
  char magic[8];
  uint32_t layout;
  uint32_t header_size;
  uint64_t state;  // generation << 1 | active slot; written atomically
  struct Slot {
    uint64_t offset;
    uint64_t capacity;
    uint64_t length;
    uint64_t checksum;
    uint64_t generation;
  } slot[2];
};

// Only the low byte of the seed counts: 1 gives 0x4d760001, and so does 257.
key_t generateShmKey(int seed) { return kKeyBase + key_t(seed & 0xff); }

// The configured key wins, then the environment's, then the derived default. The environment is
// consulted only if the master file's flags allow a configured key but its value is 0.
key_t nodeShmKey(const MasterConfigData& master) {
  key_t key = 0;
  if (master._flags & SHM_KEY_IS_CONFIGURED) {
    key = master.configured_shmkey;
    const char* env = getenv("MORV_SHM_KEY");
    // A set-user-id program takes the override from root alone.
    if (key == 0 && env != nullptr && env[0] != '\0' && getuid() == 0) key = key_t(strtol(env, nullptr, 10));
  }
  return key != 0 ? key : generateShmKey(1);
}

MvShmConfig::MvShmConfig(key_t key, attach_type kind) : key_(key), kind_(kind) {}

// Buffers staged but not committed are dropped here, so a load that fails early leaves the
// published contents alone. The segment is detached before the lock is given up.
MvShmConfig::~MvShmConfig() {
  detachShm();
  unlock();
  free(staged_source_.dptr);
  for (auto& b : staged_) free(b.second.dptr);
}

// A second call on the same object returns at once. Only a writer creates a missing set; an
// existing set with fewer than kSemCount semaphores is refused by semget.
int MvShmConfig::lock() {
  if (locked_) return 0;
  if (sem_id_ < 0) {
    sem_id_ = semget(key_, kSemCount, kind_ == SHM_WRITE ? IPC_CREAT | 0644 : 0);
    if (sem_id_ < 0) {
      dprintfx(D_DATABASE, "MvShmConfig::lock: no semaphore set of this system at key 0x%08x: %s\n",
               unsigned(key_), strerror(errno));
      return -1;
    }
  }
  // Free is 0: wait for it, and take it, in one step.
  struct sembuf ops[2] = {{kLockSem, 0, 0}, {kLockSem, 1, SEM_UNDO}};
  // Waits without a time limit. SEM_UNDO makes the kernel return the lock if its holder dies, so a
  // crashed load does not block the next one.
  if (semDo(sem_id_, ops, 2) != 0) {
    dprintfx(D_ALWAYS, "MvShmConfig::lock: %s\n", errnoText("semop").c_str());
    return -1;
  }
  locked_ = 1;
  return 0;
}

void MvShmConfig::unlock() {
  if (!locked_) return;
  // SEM_UNDO here cancels the adjustment recorded by lock(); without it the kernel would lower the
  // semaphore a second time at exit.
  struct sembuf op = {kLockSem, -1, short(SEM_UNDO | IPC_NOWAIT)};
  semDo(sem_id_, &op, 1);  // fails only when the set was removed meanwhile
  locked_ = 0;
}

int MvShmConfig::create(size_t capacity, int mode, string* why) {
  size_t size = kHeaderRoom + 2 * capacity;
  // IPC_EXCL makes this fail if another process has created the key meanwhile, so an existing
  // segment is not wiped by the memset below.
  shm_id_ = shmget(key_, size, IPC_CREAT | IPC_EXCL | mode);
  if (shm_id_ < 0) {
    *why = errnoText("shmget");
    return -1;
  }
  addr_ = shmat(shm_id_, nullptr, 0);
  if (addr_ == reinterpret_cast<void*>(-1)) {
    addr_ = nullptr;
    *why = errnoText("shmat");
    return -1;
  }
  size_ = size;
  Header* h = header();
  // Zero state means generation 0, which readContents() reports as never completed until the first
  // commit().
  memset(h, 0, sizeof *h);
  memcpy(h->magic, kMagic, sizeof kMagic);
  h->layout = kLayout;
  h->header_size = sizeof(Header);
  for (int i = 0; i < 2; ++i) {
    h->slot[i].offset = kHeaderRoom + i * capacity;
    h->slot[i].capacity = capacity;
  }
  return 0;
}

// Attaches to the segment now at the key, dropping an earlier attachment first. A reader gets an
// error if there is none; a writer creates an empty one in incomplete mode.
int MvShmConfig::attachShm(string* why) {
  detachShm();
  shm_id_ = shmget(key_, 0, 0);
  if (shm_id_ < 0 && errno == ENOENT && kind_ == SHM_WRITE)
    return create(kInitialCapacity, SHM_MODE_INCOMPLETE, why);
  // readConfigFromShm() looks at errno after this failure to recognize a missing segment, so steps
  // added on this path must preserve it.
  if (shm_id_ < 0) {
    *why = errnoText("shmget");
    return -1;
  }
  addr_ = shmat(shm_id_, nullptr, kind_ == SHM_READ ? SHM_RDONLY : 0);
  if (addr_ == reinterpret_cast<void*>(-1)) {
    addr_ = nullptr;
    *why = errnoText("shmat");
    return -1;
  }
  struct shmid_ds ds;
  if (shmctl(shm_id_, IPC_STAT, &ds) != 0) {
    *why = errnoText("shmctl");
    detachShm();
    return -1;
  }
  // The size comes from the kernel and not from the header, because the header's offsets are
  // checked against it.
  size_ = ds.shm_segsz;
  return 0;
}

int MvShmConfig::verifyShm() const {
  if (addr_ == nullptr || size_ < sizeof(Header)) return 0;
  const Header* h = header();
  if (memcmp(h->magic, kMagic, sizeof kMagic) != 0 || h->layout != kLayout ||
      h->header_size != sizeof(Header))
    return 0;
  for (int i = 0; i < 2; ++i) {
    const Header::Slot& s = h->slot[i];
    // Capacity is compared first so that the subtraction cannot wrap, and no sum is formed that
    // could overflow. At size 135168 and capacity 65536, the largest offset accepted is 69632.
    if (s.offset < sizeof(Header) || s.capacity > size_ || s.offset > size_ - s.capacity) return 0;
  }
  return 1;
}

int MvShmConfig::getShmPerm(struct ipc_perm* perm) const {
  struct shmid_ds ds;
  if (shm_id_ < 0 || shmctl(shm_id_, IPC_STAT, &ds) != 0) return -1;
  *perm = ds.shm_perm;
  return 0;
}

// The current data are fetched first because IPC_SET also writes the owner and group. Only the
// nine permission bits change; readers take them as the mark of a complete or incomplete segment.
int MvShmConfig::setShmMode(int mode) {
  struct shmid_ds ds;
  if (shm_id_ < 0 || shmctl(shm_id_, IPC_STAT, &ds) != 0) return -1;
  ds.shm_perm.mode = (ds.shm_perm.mode & ~0777) | (mode & 0777);
  return shmctl(shm_id_, IPC_SET, &ds) == 0 ? 0 : -1;
}

// shm_id_ is kept, so getShmPerm() and setShmMode() still work after detaching, while the zero
// size and null address make verifyShm() fail.
void MvShmConfig::detachShm() {
  if (addr_ != nullptr) shmdt(addr_);
  addr_ = nullptr;
  size_ = 0;
}

void MvShmConfig::updateConfigSourceData(const datum& source) {
  free(staged_source_.dptr);
  // The extra byte keeps the request above zero when the data are empty.
  staged_source_.dptr = malloc(size_t(source.dsize) + 1);
  memcpy(staged_source_.dptr, source.dptr, size_t(source.dsize));
  staged_source_.dsize = source.dsize;
}

// Keeps its own copy, in call order. A kind passed twice is stored twice, not replaced.
void MvShmConfig::writeBuffer(const datum& buffer, int kind) {
  datum copy;
  copy.dptr = malloc(size_t(buffer.dsize) + 1);
  if (buffer.dsize > 0) memcpy(copy.dptr, buffer.dptr, size_t(buffer.dsize));
  copy.dsize = buffer.dsize;
  staged_.emplace_back(kind, copy);
}

// Publishes the staged data as the next generation. The caller must hold lock(): the state is read
// here and stored much later, so two writers at once would pick the same slot and generation. The
// segment's mode is not changed; marking it complete is a separate setShmMode() call.
int MvShmConfig::commit(string* why) {
  if (addr_ == nullptr || kind_ != SHM_WRITE || !verifyShm()) {
    *why = "the segment is not attached for writing";
    return -1;
  }
  // The contents: layout, source data, then the tagged buffers.
  datum payload;
  {
    NetRecordStream s(payload, XDR_ENCODE);
    int layout = kContentsLayout, n = int(staged_.size());
    int ok = s.route(layout) && s.route(staged_source_) && s.route(n);
    for (auto& b : staged_) ok = ok && s.route(b.first) && s.route(b.second);
    if (!ok || !xdrbuf_flush(s)) {
      free(payload.dptr);
      *why = "the segment contents cannot be encoded";
      return -1;
    }
  }
  size_t length = size_t(payload.dsize);
  uint64_t checksum = fnv1a(payload.dptr, length);
  Header* h = header();
  uint64_t state = __atomic_load_n(&h->state, __ATOMIC_ACQUIRE);
  uint64_t generation = (state >> 1) + 1;
  // Writes go to the slot readers are not using. State 5 (generation 2, slot 1) gives generation
  // 3, target 0 and finally state 6.
  int target = (state >> 1) == 0 ? 0 : int(state & 1) ^ 1;

  if (length > h->slot[target].capacity) {
    // A larger segment at the same key. Readers that find none meanwhile
    // wait for the replacement flag.
    struct shmid_ds ds;
    int mode = shmctl(shm_id_, IPC_STAT, &ds) == 0 ? int(ds.shm_perm.mode & 0777) : SHM_MODE_INCOMPLETE;
    struct sembuf raise = {kReplaceSem, 1, SEM_UNDO};
    // The flag must be up before the old segment goes, or a reader finding no segment would take
    // it for absent. It lives in the set opened by lock(), so growing without that call fails
    // here.
    if (sem_id_ < 0 || semDo(sem_id_, &raise, 1) != 0) {
      free(payload.dptr);
      *why = errnoText("semop");
      return -1;
    }
    // The old id is saved because create() overwrites shm_id_. Processes still attached keep the
    // removed segment's memory until they detach.
    int old = shm_id_;
    detachShm();
    shmctl(old, IPC_RMID, nullptr);
    // Leaves a quarter plus 64 KiB to spare: 3145728 bytes of contents give slots of 3997696 each.
    size_t capacity = length + length / 4 + kInitialCapacity;
    int rc = create(capacity, mode, why);
    struct sembuf lower = {kReplaceSem, -1, short(SEM_UNDO | IPC_NOWAIT)};
    if (rc != 0) {
      semDo(sem_id_, &lower, 1);
      free(payload.dptr);
      return -1;
    }
    h = header();
    target = 0;
    memcpy(static_cast<char*>(addr_) + h->slot[0].offset, payload.dptr, length);
    h->slot[0].length = length;
    h->slot[0].checksum = checksum;
    h->slot[0].generation = generation;
    __atomic_store_n(&h->state, (generation << 1) | 0, __ATOMIC_RELEASE);
    // Lowered after the state is stored, so a reader woken by it finds finished contents. The
    // generation continues from the old segment's count.
    semDo(sem_id_, &lower, 1);
    free(payload.dptr);
    return 0;
  }

  Header::Slot& slot = h->slot[target];
  memcpy(static_cast<char*>(addr_) + slot.offset, payload.dptr, length);
  slot.length = length;
  slot.checksum = checksum;
  slot.generation = generation;
  // This store makes the load visible and must come last. Its release order ensures that a reader
  // who sees the new state also sees the slot's bytes, length and checksum.
  __atomic_store_n(&h->state, (generation << 1) | uint64_t(target), __ATOMIC_RELEASE);
  free(payload.dptr);
  return 0;
}

// Reads without the lock: it copies the active slot and accepts the copy only if the state did not
// move meanwhile. On success the caller owns source and each buffer and must free them; on failure
// neither output is touched.
int MvShmConfig::readContents(datum* source, std::vector<std::pair<int, datum>>* buffers, string* why) {
  if (!verifyShm()) {
    *why = "not a configuration segment";
    return -1;
  }
  const Header* h = header();
  std::string bytes;
  for (int attempt = 0;; ++attempt) {
    if (attempt == 10) {
      *why = "the segment changed during every read";
      return -1;
    }
    uint64_t s1 = __atomic_load_n(&h->state, __ATOMIC_ACQUIRE);
    uint64_t generation = s1 >> 1;
    if (generation == 0) {
      *why = "the segment was never completed";
      return -1;
    }
    Header::Slot slot;
    // A private copy, so that the values checked below are the ones used.
    memcpy(&slot, &h->slot[s1 & 1], sizeof slot);
    uint64_t s2 = __atomic_load_n(&h->state, __ATOMIC_ACQUIRE);
    if (s1 != s2) continue;
    if (slot.generation != generation || slot.offset < sizeof(Header) || slot.offset > size_ ||
        slot.length > size_ - slot.offset || slot.length > slot.capacity) {
      *why = "the segment's slot does not fit the segment";
      return -1;
    }
    bytes.assign(static_cast<const char*>(addr_) + slot.offset, size_t(slot.length));
    // Keeps the reads of the copy from being moved past the state check that follows. A writer
    // returns to this slot only after publishing another state, so an unchanged state shows the
    // copy was not overwritten.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (__atomic_load_n(&h->state, __ATOMIC_ACQUIRE) != s1) continue;
    if (fnv1a(bytes.data(), bytes.size()) != slot.checksum) {
      *why = "the segment's contents are damaged";
      return -1;
    }
    break;
  }
  datum in;
  in.dptr = &bytes[0];
  in.dsize = int(bytes.size());
  NetRecordStream s(in, XDR_DECODE);
  int layout = 0, n = 0;
  datum src;
  // A count outside 0 to 64 is refused before the loop.
  if (!s.route(layout) || layout != kContentsLayout || !s.route(src) || !s.route(n) || n < 0 || n > 64) {
    free(src.dptr);
    *why = "the segment's contents are truncated";
    return -1;
  }
  std::vector<std::pair<int, datum>> got;
  for (int i = 0; i < n; ++i) {
    int kind = 0;
    datum d;
    if (!s.route(kind) || !s.route(d)) {
      free(src.dptr);
      for (auto& g : got) free(g.second.dptr);
      *why = "the segment's contents are truncated";
      return -1;
    }
    got.emplace_back(kind, d);
  }
  *source = src;
  *buffers = std::move(got);
  return 0;
}

size_t MvShmConfig::segmentSize() const { return size_; }

// Length of the encoded contents, source data included; 0 if detached, not a configuration segment
// or never completed.
size_t MvShmConfig::contentsSize() const {
  if (!verifyShm()) return 0;
  uint64_t s = __atomic_load_n(&header()->state, __ATOMIC_ACQUIRE);
  return (s >> 1) == 0 ? 0 : size_t(header()->slot[s & 1].length);
}

// Returns 1 when no replacement is running or it has ended, and 0 when the time runs out. A
// missing set, or one without this semaphore, counts as no replacement.
int MvShmConfig::waitForReplacement(key_t key, int seconds) {
  int id = semget(key, 0, 0);
  if (id < 0) return 1;
  int v = semctl(id, kReplaceSem, GETVAL);
  if (v <= 0) return 1;
  struct sembuf op = {kReplaceSem, 0, 0};
  struct timespec t = {seconds, 0};
  for (;;) {
    if (semtimedop(id, &op, 1, &t) == 0) return 1;
    // A set removed during the wait ends it as success; a timeout arrives as EAGAIN and gives 0.
    if (errno != EINTR) return errno == EIDRM || errno == EINVAL;
  }
}

// ---------------------------------------------------------------------------
// The removal scan.

namespace {

struct ShmEntry {
  key_t key;
  int id;
};

// Every segment of the node but those of keys 0, 0xffffffff and 'keep'.
std::vector<ShmEntry> listSegments(key_t keep) {
  std::vector<ShmEntry> out;
  FILE* f = fopen("/proc/sysvipc/shm", "re");
  if (f == nullptr) {
    dprintfx(D_ALWAYS, "removeConfigSegments: cannot read /proc/sysvipc/shm: %s\n", strerror(errno));
    return out;
  }
  char line[512];
  if (fgets(line, sizeof line, f) == nullptr) {  // the heading
    fclose(f);
    return out;
  }
  while (fgets(line, sizeof line, f) != nullptr) {
    long long key = 0;
    int id = 0;
    if (sscanf(line, "%lld %d", &key, &id) != 2) continue;
    // The key may be printed signed or unsigned; -1 and 4294967295 both become 0xffffffff here.
    key_t k = key_t(uint32_t(key));
    if (k == 0 || uint32_t(k) == 0xffffffffu || (keep != 0 && k == keep)) continue;
    out.push_back({k, id});
  }
  fclose(f);
  return out;
}

}  // namespace

// Handles each segment on its own: a failure is logged or skipped and the scan goes on, so the
// result is 0 even then. The counts tell what was removed.
int removeConfigSegments(key_t keep, int* sem_count, int* shm_count, int wait_seconds) {
  static const char* me = "removeConfigSegments";
  if (sem_count != nullptr) *sem_count = 0;
  if (shm_count != nullptr) *shm_count = 0;
  for (const ShmEntry& e : listSegments(keep)) {
    struct shmid_ds ds;
    if (shmctl(e.id, IPC_STAT, &ds) != 0) {
      dprintfx(D_DATABASE, "%s: Error occurs while invoking shmctl! errno = %d [%s].\n", me, errno,
               strerror(errno));
      continue;
    }
    int sem_id = semget(e.key, 0, 0);
    // A missing set is no obstacle: sem_id stays -1 and the segment is removed without locking.
    if (sem_id < 0 && errno != EINVAL && errno != ENOENT) {
      dprintfx(D_DATABASE, "%s: Error occurs while invoking semget! errno = %d [%s].\n", me, errno,
               strerror(errno));
      continue;
    }
    dprintfx(D_DATABASE, "key: 0x%08x, sem_id = %d, shm_id = %d\n", unsigned(e.key), sem_id, e.id);
    MvShmConfig seg(e.key, SHM_READ);
    string why;
    if (seg.attachShm(&why) != 0 || !seg.verifyShm() || seg.shmId() != e.id) {
      dprintfx(D_DATABASE, "The shm %d/0x%08x is not belong to MV, ignor it.\n", e.id, unsigned(e.key));
      continue;
    }
    seg.detachShm();
    // A loading configurator holds the lock: wait for it.
    if (sem_id >= 0 && seg.lock() != 0) continue;
    // Checked again because a load that held the lock may have replaced the segment, leaving a new
    // id at the same key.
    if (seg.attachShm(&why) != 0 || !seg.verifyShm() || seg.shmId() != e.id) {
      dprintfx(D_DATABASE, "The shm %d/0x%08x is not belong to MV, ignor it.\n", e.id, unsigned(e.key));
      continue;
    }
    // Detached before the attachments are counted, or this process would count itself.
    seg.detachShm();
    // New readers refuse an incomplete segment, so the number of attachments can fall during the
    // wait.
    seg.setShmMode(SHM_MODE_INCOMPLETE);
    if (shmctl(e.id, IPC_STAT, &ds) != 0) {
      dprintfx(D_DATABASE, "%s: Error occurs while invoking shmctl! errno = %d [%s].\n", me, errno,
               strerror(errno));
      continue;
    }
    if (ds.shm_nattch > 0) {
      dprintfx(D_DATABASE, "Waiting for the shm %d(0x%08x)...\n", e.id, unsigned(e.key));
      if (wait_seconds > 0) sleep(unsigned(wait_seconds));
      if (shmctl(e.id, IPC_STAT, &ds) != 0) {
        dprintfx(D_DATABASE, "%s: Error occurs while invoking shmctl! errno = %d [%s].\n", me, errno,
                 strerror(errno));
        continue;
      }
      if (ds.shm_nattch > 0)
        dprintfx(D_DATABASE, "WARNING: The shm %d(0x%08x) is still been attached with bad behave process.\n",
                 e.id, unsigned(e.key));
    }
    // Goes ahead even with processes attached; the kernel frees the memory when the last one
    // detaches.
    if (shmctl(e.id, IPC_RMID, nullptr) != 0) {
      dprintfx(D_DATABASE, "%s: Error occurs while invoking shmctl! errno = %d [%s].\n", me, errno,
               strerror(errno));
      continue;
    }
    if (shm_count != nullptr) ++*shm_count;
    // The set goes after the segment because it holds the lock taken above. Its removal wakes
    // processes waiting in lock() with an error.
    if (sem_id >= 0) {
      if (semctl(sem_id, 0, IPC_RMID) == 0) {
        if (sem_count != nullptr) ++*sem_count;
      } else {
        dprintfx(D_DATABASE, "%s: Error occurs while invoking semctl! errno = %d [%s].\n", me, errno,
                 strerror(errno));
      }
    }
  }
  return 0;
}
