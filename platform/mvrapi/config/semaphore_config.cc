// The process-wide configuration lock.
#include "lib/config/semaphore_config.h"

SemaphoreConfig& SemaphoreConfig::theConfigLock() {
  // Never destroyed: threads may still release it while the process exits.
  static SemaphoreConfig* lock = new SemaphoreConfig();
  return *lock;
}

void SemaphoreConfig::lockConfigRead(const char* caller) {
  traced_config_read_lock(theConfigLock(), caller);
}

void SemaphoreConfig::lockConfigWrite(const char* caller) {
  traced_config_write_lock(theConfigLock(), caller);
}

void SemaphoreConfig::unlockConfig(const char* caller) {
  traced_config_release(theConfigLock(), caller);
}

const char* SemaphoreConfig::configState() { return theConfigLock().state(); }

int SemaphoreConfig::sharedCount() { return theConfigLock().reader_count(); }
