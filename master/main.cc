// Morv_master: create the process object, hand control to the framework,
// delete it. Unless the first argument begins with "-f" the master
// detaches first, before any thread exists; the starting command returns
// the master's start result.
#include "master/master.h"

int main(int argc, char** argv) {
  int rc = Master::detach(argc, argv);
  if (rc >= 0) return rc;
  Master* master = new Master;
  rc = master->main(argc, argv);
  delete master;
  return rc;
}
