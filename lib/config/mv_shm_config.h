// The configuration shared-memory segment of a node and its semaphore set,
// which share one System V key. The configurator writes the configuration
// into it; every other program attaches it read-only and reads it back
// (doc/config-segment.md holds the layout).
//
// The segment holds a header and two slots. A load writes the new contents
// into the slot that readers are not using and then publishes it with one
// atomic store, so a reader sees the old complete configuration or the new
// one, never a mixture, and a load that fails or dies half way leaves the
// old one in force. The permission bits tell the segment's state: 0700
// while it has never been completed, 0744 once it holds a configuration.
//
// Semaphore 0 is the configurators' lock (a load, the removal scan);
// semaphore 1 is raised while a load replaces the segment by a larger one,
// so that a reader that finds no segment waits for the new one. Both are
// taken with SEM_UNDO: a process that dies gives them back.
//
// One object per attachment; not shared between threads.
#ifndef MORV_LIB_CONFIG_MV_SHM_CONFIG_H
#define MORV_LIB_CONFIG_MV_SHM_CONFIG_H

#include <sys/ipc.h>
#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "lib/util/datum.h"
#include "lib/util/mvstring.h"

struct MasterConfigData;

enum attach_type { SHM_READ = 0, SHM_WRITE = 1 };

// Segment states, as permission bits.
enum { SHM_MODE_INCOMPLETE = 0700, SHM_MODE_COMPLETE = 0744 };

// The key of seed 'seed' (1 to 254): the same seed gives the same key.
key_t generateShmKey(int seed);

// The key a node's programs look for first: the key of MorvConfigShmKey when
// the master file gives one that is not 0; else, when the real user is root
// and the file asks for a configured key, the decimal value of MORV_SHM_KEY;
// else the key of seed 1.
key_t nodeShmKey(const MasterConfigData& master);

class MvShmConfig {
 public:
  MvShmConfig(key_t key, attach_type kind);
  // Detaches and gives back a lock still held.
  ~MvShmConfig();
  MvShmConfig(const MvShmConfig&) = delete;
  MvShmConfig& operator=(const MvShmConfig&) = delete;

  key_t key() const { return key_; }
  int shmId() const { return shm_id_; }

  // Takes the configurators' lock, waiting for another holder; for
  // SHM_WRITE the semaphore set is made when there is none. 0, or -1 when
  // the key's semaphore set is not one of this system's (or cannot be made).
  int lock();
  void unlock();

  // Attaches the segment of the key: read-only for SHM_READ; for SHM_WRITE
  // read-write, making a new incomplete segment when there is none. 0, or
  // -1 with 'why' (the loader turns it into the MvError it throws).
  int attachShm(string* why);
  // Non-zero when the attached segment is a configuration segment of this
  // system (its header and slots fit it).
  int verifyShm() const;
  // The segment's permissions; 0, or -1.
  int getShmPerm(struct ipc_perm* perm) const;
  // Sets the segment's permission bits; 0, or -1.
  int setShmMode(int mode);
  void detachShm();

  // Writing (SHM_WRITE, attached, locked): the source data and the six
  // buffers are gathered and then published together by commit(). The
  // bytes are copied; the caller keeps its datums.
  void updateConfigSourceData(const datum& source);
  void writeBuffer(const datum& buffer, int kind);
  // Publishes what was gathered: into the free slot, or into a new larger
  // segment at the same key when it does not fit. 0, or -1 with 'why';
  // on failure the segment still holds what it held before.
  int commit(string* why);

  // Reading: copies the published contents out. 0 with the source data and
  // the buffers by kind tag (new malloc memory the caller frees), or -1
  // with 'why' (never completed, being replaced, damaged or truncated).
  int readContents(datum* source, std::vector<std::pair<int, datum>>* buffers, string* why);

  // The bytes the segment occupies, and the published contents' size.
  size_t segmentSize() const;
  size_t contentsSize() const;

  // Waits up to 'seconds' while a load replaces the segment of 'key' by a
  // larger one. Non-zero when no replacement is under way (any more).
  static int waitForReplacement(key_t key, int seconds);

 private:
  struct Header;
  Header* header() const { return static_cast<Header*>(addr_); }
  int create(size_t capacity, int mode, string* why);

  key_t key_;
  attach_type kind_;
  int shm_id_ = -1;
  int sem_id_ = -1;
  int locked_ = 0;
  void* addr_ = nullptr;
  size_t size_ = 0;
  datum staged_source_;
  std::vector<std::pair<int, datum>> staged_;
};

// The removal scan: removes every configuration segment of the node (found
// through /proc/sysvipc/shm) but the one of 'keep' (0 spares none), each
// with its semaphore set, taking the segment's lock first. A segment still
// attached is waited for 'wait_seconds' once, then removed all the same.
// The counts, when given, receive the semaphore sets and segments removed.
// Answers 0; each failure is logged and that segment skipped.
int removeConfigSegments(key_t keep, int* sem_count, int* shm_count, int wait_seconds = 5);

#endif  // MORV_LIB_CONFIG_MV_SHM_CONFIG_H
