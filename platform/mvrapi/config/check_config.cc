// The configuration check of "Morv_master -c".
#include "lib/config/config_reader.h"
#include "lib/config/node_config.h"
#include "lib/util/dprintf.h"

// Returns the number of problems found, so 0 means the configuration was accepted.
int checkConfig(const char* file) {
  std::vector<string> problems;
  // Without a file the node's own configuration is read as the master does; with one, that file
  // alone is read.
  if (file == nullptr) {
    MasterConfigData master;
    readNodeConfig(&master, &problems);
  } else {
    ConfigReader reader;
    if (reader.read(file) == nullptr) {
      for (const ConfigError& e : reader.errors()) problems.push_back(e.text());
      // Errors the reader did not keep count as one more problem: 3 kept and 5 dropped give 4.
      if (reader.droppedErrors() > 0)
        problems.push_back(string(reader.droppedErrors()) + " further configuration errors");
    }
  }
  for (const string& p : problems) {
    dprintfx(D_ALWAYS | D_CATALOG, 28, 115,
             "%1$s: 2539-355 Error processing configuration file. %2$s\n", dprintf_command(),
             p.c_str());
  }
  return int(problems.size());
}
