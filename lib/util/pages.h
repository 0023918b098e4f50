// Making the pages of a fresh piece of memory present at once, in one
// call, instead of one fault a page as it is first written. Header-only.
#ifndef MORV_LIB_UTIL_PAGES_H
#define MORV_LIB_UTIL_PAGES_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

// The whole pages of the 'n' bytes at 'p' are made present for writing;
// best effort: a kernel without it leaves them to their faults.
inline void makePagesPresent(const void* p, size_t n) {
#ifdef MADV_POPULATE_WRITE
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
  if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

#endif  // MORV_LIB_UTIL_PAGES_H
