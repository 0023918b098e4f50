// The master's command line: at most five options, each an argument that
// begins with "-" and is chosen by its second character alone.
#ifndef MORV_MASTER_MASTER_OPTIONS_H
#define MORV_MASTER_MASTER_OPTIONS_H

#include "lib/util/mvstring.h"

struct MasterOptions {
  string core_dir;      // -C dir
  int full_version = 0; // -V 1, -E 2
  int check = 0;        // -c
  int drain_startd = 0; // -d
  int foreground = 0;   // -f (counted)
  int not_start = 0;    // -n
  int quiet = 0;        // -q
  int recycle = 0;      // -r
  int term_log = 0;     // -t
  int version = 0;      // -v
};

enum MasterOptionsResult { OPTIONS_OK = 0, OPTIONS_USAGE = 1 };

// Parses argv[1..argc-1]; OPTIONS_USAGE for more than five options, an
// argument without a leading "-", an unknown letter or -C without its
// directory. -c and -v act at once: the options after them are not read.
int parseMasterOptions(int argc, char** argv, MasterOptions* out);

#endif  // MORV_MASTER_MASTER_OPTIONS_H
