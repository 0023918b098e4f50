// Morv_region_mgr: create the process object, hand control to the
// framework, delete it. The master starts it in the foreground ("-f").
#include <malloc.h>

#include "regmgr/regmgr_daemon.h"

int main(int argc, char** argv) {
  // Few heap arenas: the daemon's threads allocate little each.
  mallopt(M_ARENA_MAX, 2);
  RegMgrDaemon* daemon = new RegMgrDaemon;
  int rc = daemon->main(argc, argv);
  delete daemon;
  return rc;
}
