// mvcheckpriv: checks, for the starter, that a job's input file can be read
// and its output and error files written. Exit 0, or -1, -2, -3 for the
// first check that failed; 1 for a wrong command line.
#include <string.h>

#include "lib/api/common/version.h"
#include "lib/util/dprintf.h"
#include "lib/util/printer.h"
#include "starter/check_priv.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "-v", 2) == 0) {
      printVersionLine("mvcheckpriv");
      return 0;
    }
  }
  dprintf_set_command("mvcheckpriv");
  Printer::setDefPrinter(new Printer(new PrinterToStderr, D_ALWAYS));
  if (argc != 5) {
    dprintfx(D_ALWAYS, "Usage: mvcheckpriv initial_dir input_file output_file error_file\n");
    return 1;
  }
  return check_job_files(argv[1], argv[2], argv[3], argv[4]);
}
