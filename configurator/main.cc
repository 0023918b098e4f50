// Morv_configurator: loads the node's configuration into its segment.
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "configurator/configurator.h"

int main(int argc, char** argv) {
  if (geteuid() != 0 && seteuid(0) != 0) {
    printf("The %s binary must be owned by root and have its set-user-id bit set.\n", "Morv_configurator");
    // The operating system's error log, under the identifier of
    // configuration and start-up errors.
    syslog(LOG_DAEMON | LOG_ERR, "Morv_configurator[7E329831]: %s owner must be root, and set-user-id bit set. Exiting.",
           argc > 0 && argv[0] != nullptr ? argv[0] : "Morv_configurator");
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
