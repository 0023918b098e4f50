// The test daemon: create the process object, hand control to the
// framework, delete it.
#include "testing/test_daemon.h"

int main(int argc, char** argv) {
  TestDaemon* daemon = new TestDaemon;
  int rc = daemon->main(argc, argv);
  delete daemon;
  return rc;
}
