// The process-wide read/write lock over the configuration. Work runs holding
// it for read; reading the configuration again (start-up, SIGHUP) and a
// manager-role change take it for write. An upgrade is unlockConfig()
// followed by lockConfigWrite(), so it is not atomic: a caller re-reads what
// it looked at under the read lock. Every operation writes the lock trace
// ("LOCK: %s: Attempting to lock Configuration for write, ...") with the
// caller's signature under the lock-trace bit. Thread-safe.
//
// Lock order: the configuration lock comes before every other lock of a
// daemon (MachineSync, machine locks, queue locks).
#ifndef MORV_LIB_CONFIG_SEMAPHORE_CONFIG_H
#define MORV_LIB_CONFIG_SEMAPHORE_CONFIG_H

#include "lib/thread/sync_event.h"

class SemaphoreConfig : public Semaphore {
 public:
  SemaphoreConfig() : Semaphore(1, 0, SEM_DEFAULT) {}

  // The one configuration lock of the process.
  static SemaphoreConfig& theConfigLock();

  // Take it for read, take it for write, release one hold; 'caller' is the
  // signature text the trace lines show.
  static void lockConfigRead(const char* caller);
  static void lockConfigWrite(const char* caller);
  static void unlockConfig(const char* caller);

  // The lock's state text ("Unlocked", "Shared Lock", "Locked Exclusive") and
  // its number of read holders, for traces.
  static const char* configState();
  static int sharedCount();
};

// The calls with the calling function's signature.
#define MV_CONFIG_READ_LOCK() SemaphoreConfig::lockConfigRead(__PRETTY_FUNCTION__)
#define MV_CONFIG_WRITE_LOCK() SemaphoreConfig::lockConfigWrite(__PRETTY_FUNCTION__)
#define MV_CONFIG_UNLOCK() SemaphoreConfig::unlockConfig(__PRETTY_FUNCTION__)

#endif  // MORV_LIB_CONFIG_SEMAPHORE_CONFIG_H
