// Logging of configuration errors; kept apart from the reader so that a
// program that only reads files needs no printer.
#include "lib/config/config_reader.h"
#include "lib/util/dprintf.h"

void ConfigReader::logErrors() const {
  for (const ConfigError& e : errors_) {
    dprintfx(D_ALWAYS | D_CATALOG, 28, 115,
             "%1$s: 2539-355 Error processing configuration file. %2$s\n", dprintf_command(),
             e.text().c_str());
  }
  if (dropped_ > 0) {
    dprintfx(D_ALWAYS, "%s: %d further configuration errors are not shown.\n", dprintf_command(),
             dropped_);
  }
}
