// Morv_resource_mgr: create the process object, hand control to the
// framework, delete it. "-v" prints the version line and ends at once. Without "-f" the daemon detaches first, before any
// thread exists; the starting process returns the daemon's start result.
#include <malloc.h>

#include "resmgr/resmgr_daemon.h"

int main(int argc, char** argv) {
  // Every thread that allocates would otherwise get a heap arena of its own
  // (up to eight per core), each holding freed memory and a 64 MiB
  // reservation: with a few dozen threads that is most of the daemon's
  // resident memory. Two arenas keep allocation contention low for the
  // listener, connection workers and queue senders.
  mallopt(M_ARENA_MAX, 2);
  // A block of 128 KiB or more (a query's reply pieces, the buffers of a
  // burst of updates) gets pages of its own, given back when it is freed.
  // Left to itself the allocator raises this bound to the largest block
  // freed so far, and such blocks then stay in the heap, resident, after
  // the burst is over.
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  if (ResMgrDaemon::answerVersion(argc, argv)) return 0;
  int rc = ResMgrDaemon::detach(argc, argv);
  if (rc >= 0) return rc;
  ResMgrDaemon* daemon = new ResMgrDaemon;
  rc = daemon->main(argc, argv);
  delete daemon;
  return rc;
}
