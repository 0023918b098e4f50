// Morv_kbdd: create the process object, hand control to the framework. The
// object lives until the process ends.
#include "kbdd/kbdd.h"

int main(int argc, char** argv) {
  Kbdd* daemon = new Kbdd;
  int rc = daemon->main(argc, argv);
  delete daemon;
  return rc;
}
