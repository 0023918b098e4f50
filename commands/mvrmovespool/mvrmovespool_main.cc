// The spool move command: hands the job records of a spool folder to the
// schedd of one host and reports each job.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "commands/cmdutil.h"
#include "commands/cmdutil_platform.h"
#include "commands/mvrmovespool/mvrmovespool.h"
#include "h/mvr_admin_api.h"
#include "h/mvr_api.h"
#include "lib/api/common/mv_error.h"
#include "lib/api/common/mv_getopt.h"
#include "lib/api/common/version.h"
#include "lib/util/dprintf.h"
#include "lib/util/printer.h"

namespace mvrmovespool {

namespace {

// Reads the options, settles on a host and a spool folder, and has the resource manager API move
// the job records, with mv_print_job_status as the callback that reports on a job.
// MvrMoveSpoolMain sets both printer globals before run starts, because run and the callback
// switch the default printer between them. A bad option, a missing host or a failed move ends in
// exit status 1.
const char kProgram[] = "mvrmovespool";
const DebugFlags_t kMsg = 0x83;

// Kept at file level because the callback's parameters have no room for a printer.
Printer* out_printer = nullptr;
Printer* severe_printer = nullptr;

std::string piece(int number, const char* text) {
  Printer* p = Printer::getDefPrinter();
  return p != nullptr ? p->msgText(1, number, text) : text;
}

// The result is still a format string: its %1$s stays in place until dprintfx fills in the program
// name.
std::string usageLine() {
  return piece(42, "Usage: %1$s") + piece(45, " {") + piece(49, " -?") + piece(48, " |") + piece(47, " -H") +
         piece(48, " |") + piece(50, " -v") + piece(48, " |") + piece(43, " [") + piece(83, " -d") +
         piece(158, " directory") + piece(44, " ]") + piece(87, " -h") + piece(157, " hostname") + piece(46, " }") +
         "\n";
}

void usage() { dprintfx(D_ALWAYS, usageLine().c_str(), kProgram); }

void extendedHelp() {
  std::string text = usageLine() + "\n" + piece(62, "Options:") + "\n\n" +
                     piece(64, " -?  Provides a short usage message.") + "\n\n" +
                     piece(63, " -H  Provides extended help information.") + "\n\n" +
                     piece(120,
                           " -v  Outputs the name of the command, release number, service level,\n     service level "
                           "date, and operating system used to build the command.") +
                     "\n\n" + piece(83, " -d") + piece(158, " directory") +
                     piece(159, "\n\n     Specifies a directory name.") + "\n\n" + piece(87, " -h") +
                     piece(157, " hostname") + piece(160, "\n\n     Specifies a single hostname.") + "\n\n";
  dprintfx(D_ALWAYS, text.c_str(), kProgram);
}

// Picks the printer by result before mvr_error makes the message text, and leaves severe_printer
// as the default, which is the state run set up before the move, so the next job starts from the
// same place.
void mv_print_job_status(char* job_id, int result, MvError** message) {
  char* text = nullptr;
  if (result != 0) {
    Printer::setDefPrinter(severe_printer);
    text = mvr_error(message, MVR_ERROR_PRINT_STDERR);
    Printer::setDefPrinter(out_printer);
    dprintfx(kMsg, 60, 4, "The records for job %1$s were not transferred.\n", job_id);
  } else {
    Printer::setDefPrinter(out_printer);
    text = mvr_error(message, MVR_ERROR_PRINT_STDOUT);
  }
  free(text);
  Printer::setDefPrinter(severe_printer);
}

int run(int argc, char** argv) {
  if (!CommandLineIsAscii(argc, argv, kProgram, kMsg)) {
    return 1;
  }
  std::string host, dir;
  bool have_host = false, have_dir = false;
  // Options act in the order given, so "-v -x" prints the version and returns 0 before -x is seen.
  // -q is accepted and changes nothing here.
  MvGetOpt opt(argc, argv, "?Hqvh:d:");
  for (int c; (c = opt.next()) != MvGetOpt::END;) {
    switch (c) {
      case '?':
        usage();
        return 0;
      case 'H':
        extendedHelp();
        return 0;
      case 'v':
        printVersionLine(kProgram);
        return 0;
      case 'q':
        break;
      case 'h':
        if (opt.value() == nullptr) return usage(), 1;
        host = opt.value();
        have_host = true;
        break;
      case 'd':
        if (opt.value() == nullptr) return usage(), 1;
        dir = opt.value();
        have_dir = true;
        break;
      default:
        usage();
        return 1;
    }
  }
  // An empty host name counts as a missing -h.
  if (!have_host || host.empty()) {
    usage();
    return 1;
  }
  if (!have_dir) {
    char buf[4096];
    if (getcwd(buf, sizeof buf) == nullptr) {
      char why[128];
      // This is the GNU strerror_r, whose returned pointer need not be the buffer, so the return
      // value is what gets printed.
      const char* text = strerror_r(errno, why, sizeof why);
      dprintfx(kMsg, 2, 58, "%1$s: 2512-090 The getcwd function failed with error %2$s.\n", kProgram, text);
      return 1;
    }
    dir = buf;
  }
  dprintfx(kMsg, 60, 1, "The job spool records in %1$s are being moved to %2$s.\n", dir.c_str(), host.c_str());

  Printer::setDefPrinter(severe_printer);
  mvr_resmgr_handle_t* handle = nullptr;
  mvr_element_t* init_err = nullptr;
  MvError* error = nullptr;
  int rc = mvr_init_resmgr(MVR_API_VERSION, &handle, &init_err);
  if (rc != MVR_API_OK) {
    // A failed start reports through init_err; moving it to error lets both kinds of failure share
    // the explain and delete below.
    error = static_cast<MvError*>(init_err);
  } else {
    // The host list and the request list both end with a null pointer. They point into host and
    // dir, which must stay unchanged until the call returns.
    char* hosts[] = {&host[0], nullptr};
    mvr_move_spool_param param = {hosts, &dir[0], MVR_MOVE_SPOOL_JOBS};
    mvr_move_spool_param* requests[] = {&param, nullptr};
    rc = mvr_move_spool(handle, requests, mv_print_job_status, &error);
  }
  Printer::setDefPrinter(out_printer);
  if (rc != 0) {
    if (error != nullptr) error->explain(D_ALWAYS);
    delete error;
  } else {
    dprintfx(kMsg, 60, 3, "The transfer is complete.\n");
  }
  // The handle can still be null when the start failed. An error from freeing it is dropped and
  // does not alter the exit status.
  if (handle != nullptr) {
    mvr_element_t* e = nullptr;
    mvr_free_resmgr(&handle, &e);
    delete static_cast<MvError*>(e);
  }
  return rc == 0 ? 0 : 1;
}

}  // namespace

int MvrMoveSpoolMain(int argc, char** argv) {
  severe_printer = CommandPrinter(new PrinterToStderr(), 0x80000000ULL, kProgram);
  return RunWithPrinters(kProgram, severe_printer, [&](Printer* out, Printer*) {
    out_printer = out;
    return run(argc, argv);
  });
}

}  // namespace mvrmovespool
