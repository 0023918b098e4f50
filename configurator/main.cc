// Morv_configurator: loads the node's configuration into its segment.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "configurator/configurator.h"
#include "lib/util/dprintf.h"

int main(int argc, char** argv) {
  if (geteuid() != 0 && seteuid(0) != 0) {
    printf("The %s binary must be owned by root and have its set-user-id bit set.\n", "Morv_configurator");
    dprintfx(D_ALWAYS, "%s owner must be root, and set-user-id bit set. Exiting.\n", argv[0]);
    return 1;
  }
  // Installed set-user-id: the driver manager's settings files (which name
  // the libraries it loads) come from root alone.
  if (getuid() != 0) {
    static const char* const kOdbcSettings[] = {"ODBCINI", "ODBCSYSINI", "ODBCINSTINI", "ODBCSEARCH"};
    for (const char* v : kOdbcSettings) unsetenv(v);
  }
  Configurator* c = new Configurator();
  int rc = c->main(argc, argv);
  delete c;
  return rc;
}
