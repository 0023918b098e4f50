/*
 * Names the program for debug output and installs the default printer: a file in /tmp opened for
 * append when MV_COMMAND_DEBUG is set, even to nothing, and otherwise standard error.
 */
#include "lib/api/common/command_printer.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "lib/util/dprintf.h"
#include "lib/util/printer.h"

void install_command_printer(const char* program) {
  dprintf_set_command(program);
  if (getenv("MV_COMMAND_DEBUG") != nullptr) {
    std::string path = std::string("/tmp/") + program + "." + std::to_string(getpid());
    PrinterToFile* out = new PrinterToFile(path.c_str(), "a", 0, true);
    Printer::setDefPrinter(new Printer(out, 0x1ULL));
    return;
  }
  Printer::setDefPrinter(new Printer(new PrinterToStderr, 0x80000000ULL));
}
