/*
 * Walks the arguments once and records them in the caller's MasterOptions, whose initial values
 * stand for options not given. Fields set before an error keep their new values when OPTIONS_USAGE
 * is returned.
 */
#include "master/master_options.h"

int parseMasterOptions(int argc, char** argv, MasterOptions* out) {
  // argc counts the program name, and the directory after -C takes one of the five places.
  if (argc > 6) return OPTIONS_USAGE;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a == nullptr || a[0] != '-') return OPTIONS_USAGE;
    switch (a[1]) {
      case 'C':
        if (i + 1 >= argc) return OPTIONS_USAGE;
        out->core_dir = string(argv[++i]);
        break;
      case 'E': out->full_version = 2; break;
      case 'V': out->full_version = 1; break;
      case 'c': out->check = 1; return OPTIONS_OK;  // acts at once
      case 'd': out->drain_startd = 1; break;
      case 'f': out->foreground++; break;
      case 'n': out->not_start++; break;
      case 'q': out->quiet = 1; break;
      case 'r': out->recycle++; break;
      case 't': out->term_log++; break;
      case 'v': out->version = 1; return OPTIONS_OK;  // acts at once
      default: return OPTIONS_USAGE;
    }
  }
  return OPTIONS_OK;
}
