// Query levels, the argument text check and the central-manager record.
#include "commands/cmdutil.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands/cmdutil_platform.h"
#include "lib/util/printer.h"

namespace {

struct LevelWord {
  const char* word;
  QueryLevel level;
};

// Words are compared whole, so MACHINE does not match MACHINE_GROUP and the order of the entries
// has no effect.
const LevelWord kLevelWords[] = {
    {"CLUSTER", CLUSTER_LEVEL}, {"MACHINE_GROUP", MACHINE_GROUP_LEVEL},
    {"MACHINE", MACHINE_LEVEL}, {"ACROSS_SUPER", ACROSS_SUPER_LEVEL},
    {"SUPER", SUPER_LEVEL},
};

// True with 'level' set when 'word' is a level word (any case).
bool levelOfWord(const char* word, QueryLevel& level) {
  // getenv returns null for an unset variable, and initialQueryLevel passes that straight in.
  if (word == nullptr) return false;
  for (const LevelWord& w : kLevelWords) {
    if (strcasecmp(word, w.word) == 0) {
      level = w.level;
      return true;
    }
  }
  return false;
}

// Bytes of the central-manager record that are read.
const size_t kCmRecordMax = 256;

}  // namespace

// The result is dropped on purpose: without a level word the variable keeps its value, so the
// caller sets its default before this call.
void initialQueryLevel(QueryLevel& query_level) { levelOfWord(getenv("MORV_STATUS_LEVEL"), query_level); }

int parseQueryLevel(char*** argv, QueryLevel& query_level) {
  // Tested from the outside in, as each pointer is read through the one before it.
  if (argv == nullptr || *argv == nullptr || **argv == nullptr) return 1;
  return levelOfWord(**argv, query_level) ? 0 : 1;
}

int NLS_CommandLineCheck(int argc, char** argv, const char* caller_name) {
  if (argv == nullptr) return 0;
  for (int i = 0; i < argc; i++) {
    // Stops here even when argc promises more words, so a null is not handed to the check.
    if (argv[i] == nullptr) break;  // the end of the vector
    int rc = nls_verify_string(caller_name, argv[i]);
    if (rc != 0) return rc;
  }
  return 0;
}

bool CommandLineIsAscii(int argc, char** argv, const char* program, unsigned long long flags) {
  // A null argv passes as well, because the check then returns 0.
  if (NLS_CommandLineCheck(argc, argv, program) == 0) return true;
  dprintfx(flags, 17, 90,
           "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
           "Exiting.\n",
           program);
  return false;
}

Printer* CommandPrinter(PrinterObj* out, unsigned long long flags, const char* program) {
  Printer* p = new Printer(out, flags);
  p->get_ref(program);
  p->catalog("morv.cat", program, 0);
  return p;
}

int RunWithPrinters(const char* program, Printer* second, const std::function<int(Printer* out, Printer* second)>& body) {
  // Set before the printer is made and the body runs, since messages are printed under this name.
  MyName = program;
  Printer* out = CommandPrinter(new PrinterToStdout(), 1, program);
  Printer::setDefPrinter(out);
  int rc = body(out, second);
  fflush(stdout);
  fflush(stderr);
  // The default is cleared before the reference is released, so it does not go on naming a printer
  // this call has given up.
  Printer::setDefPrinter(nullptr);
  out->rel_ref(program);
  if (second != nullptr) second->rel_ref(program);
  return rc;
}

FILE* OpenCmFile(const char* dir, const char* mode) {
  if (dir == nullptr || mode == nullptr) return nullptr;
  std::string path = std::string(dir) + "/" + "Morv_CM";
  // fopen asks for mode 0666 when it creates a file, and the mask 022 turns that into 0644: the
  // owner can write, others only read.
  mode_t old = umask(022);
  FILE* fp = fopen(path.c_str(), mode);
  // Restored before the result is looked at, so a failed open also leaves the process umask as it
  // was.
  umask(old);
  return fp;
}

char* ReadCmRec(const char* dir) {
  FILE* fp = OpenCmFile(dir, "rb");
  if (fp == nullptr) return nullptr;
  // One byte more than is read, so the terminator fits after a full 256 bytes.
  char* text = static_cast<char*>(malloc(kCmRecordMax + 1));
  if (text == nullptr) {
    fclose(fp);
    return nullptr;
  }
  // A shorter file gives a smaller n, and the terminator goes right after the bytes read. An empty
  // file therefore gives an empty text, not null.
  size_t n = fread(text, 1, kCmRecordMax, fp);
  text[n] = '\0';
  fclose(fp);
  return text;
}
