// The CPUs a task uses on one machine, as the job model and the migration
// parameters carry them. Shared by reference: whoever keeps one holds a
// reference (get_ref/rel_ref); the last release deletes it. The reference
// count is guarded by ref_lock; the CPU list belongs to the holder.
#ifndef MORV_LIB_JOB_CPU_USAGE_H
#define MORV_LIB_JOB_CPU_USAGE_H

#include "lib/thread/sync_event.h"
#include "lib/util/mvstring.h"
#include "lib/util/vector.h"

class CpuUsage {
 public:
  CpuUsage() : cpus(0, 5), ref_lock(1, 0, SEM_DEFAULT) {}
  virtual ~CpuUsage() {}
  CpuUsage(const CpuUsage&) = delete;
  CpuUsage& operator=(const CpuUsage&) = delete;

  // A new record with the same CPUs and no reference.
  CpuUsage* copy() const;

  // Reference count: each returns the new count. The release that brings
  // it to 0 deletes the record; below 0 the process stops.
  int get_ref(const char* label = nullptr);
  int rel_ref(const char* label = nullptr);
  int display_ref() const { return ref_count; }

  Vector<int>& cpuList() { return cpus; }
  // The CPU numbers in list order; runs of consecutive numbers as "a-b",
  // joined by "+" ("0-3+8"). Empty when there are none.
  operator string() const;

 private:
  Vector<int> cpus;
  Semaphore ref_lock;  // guards ref_count
  int ref_count = 0;
};

#endif  // MORV_LIB_JOB_CPU_USAGE_H
