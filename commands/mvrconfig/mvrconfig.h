// The configuration database command: its option handling and output
// (mvrconfig_main.cc), the initialisation path of -i (mvrconfig_init.cc),
// and the helpers both use: the conversion of -c words into items, the
// conversion of a topology file into configuration files, and the rewrite
// of the master configuration file. Single-threaded, like the command.
#ifndef MORV_COMMANDS_MVRCONFIG_MVRCONFIG_H
#define MORV_COMMANDS_MVRCONFIG_MVRCONFIG_H

#include <sys/types.h>

#include <string>

namespace mvrconfig {

// The whole command; returns the exit status.
int MvrConfigMain(int argc, char** argv);

// The initialisation of -i, after the options were accepted and the ODBC
// driver was loaded. 'files' (may be null) are the -f files; 'topology'
// the -t file or null. Returns the exit status.
int InitializeDatabase(char** files, const char* topology, int quiet, int no_reconfig);

// Turns command-line words into "keyword=value" items (the rules of the
// -c option): a new null-terminated malloc list, or null when the words do
// not form such items. Only "=" is accepted as 'delimiter'.
char** strings_convert(char** list, const char* delimiter);

// True when 'line' is a stanza header of a topology file: not a comment or
// blank, and one word at the start of the line directly followed by ":",
// with no "=" before it. Indented lines belong to the stanza above them.
int is_label_line(const char* line);

// Converts the "mv-config" and "mv-setup" stanzas of the topology file into
// the configuration file 'config_file' (appended) and its "mv-regions"
// stanzas into the administration file 'admin_file' (appended). Returns
// the number of "mv-config" and "mv-regions" stanzas converted; 0 when the
// topology file cannot be read.
int gen_tmp_configs(const char* topology, const char* config_file, const char* admin_file);

// The master configuration file as this command rewrites it.
class MasterFile {
 public:
  // The rewrites that set MorvDB and comment out MorvConfig. Lines are
  // matched by their keyword (any letter case), never by a part of it;
  // comments and blank lines stay as they are.
  static std::string setDb(const std::string& text, const std::string& dsn);
  static std::string commentConfig(const std::string& text);

  // Reads the whole file; false when it cannot be read.
  static bool read(const char* path, std::string* text);
  // Replaces the file with 'text' atomically (a temporary file beside it,
  // fsync, rename), with the mode 'mode' and, when the file existed, its
  // owner. False when it failed (the old file is then unchanged).
  static bool replace(const char* path, const std::string& text, mode_t mode);
};

}  // namespace mvrconfig

#endif  // MORV_COMMANDS_MVRCONFIG_MVRCONFIG_H
