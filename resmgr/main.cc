// Morv_resource_mgr: create the process object, hand control to the
// framework, delete it. Without "-f" the daemon detaches first, before any
// thread exists; the starting process returns the daemon's start result.
#include "resmgr/resmgr_daemon.h"

int main(int argc, char** argv) {
  int rc = ResMgrDaemon::detach(argc, argv);
  if (rc >= 0) return rc;
  ResMgrDaemon* daemon = new ResMgrDaemon;
  rc = daemon->main(argc, argv);
  delete daemon;
  return rc;
}
