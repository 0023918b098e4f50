// Reads the configuration file, and the administration file it names with
// ADMIN_FILE, into a ConfigData. The format is described in
// doc/configuration.md. Every error found is reported with the file, the line
// and what is wrong; a configuration with any error is not used.
// One reader per read; not shared between threads.
#ifndef MORV_LIB_CONFIG_CONFIG_READER_H
#define MORV_LIB_CONFIG_CONFIG_READER_H

#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/config/config_data.h"
#include "lib/util/mvstring.h"

// One error: where it is and what is wrong. 'line' is 0 for an error of the
// whole file (it cannot be opened, it is too large).
struct ConfigError {
  string file;
  int line = 0;
  string message;

  // "file:line: message", or "file: message" when line is 0.
  string text() const;
};

// The blanks of isspace(), looked up in a table made at once (the current
// locale's answer for each byte).
struct ConfigBlanks {
  ConfigBlanks() {
    for (int c = 0; c < 256; ++c) blank[c] = std::isspace(c) != 0;
  }
  bool operator()(char c) const { return blank[static_cast<unsigned char>(c)]; }
  bool blank[256];
};

class ConfigReader {
 public:
  // At most this many errors are kept; further ones are only counted.
  enum { MAX_ERRORS = 100 };
  // Limits that keep a damaged file from exhausting memory.
  enum { MAX_FILE_BYTES = 64 * 1024 * 1024, MAX_LINE_CHARS = 64 * 1024, MAX_NESTING = 16 };

  ConfigReader() = default;

  // Reads 'config_file' and the administration file it names. Returns the
  // configuration, owned by the caller, or null when there was any error;
  // errors() then holds them in file order.
  std::unique_ptr<ConfigData> read(const char* config_file);

  // Reads the configuration from texts in memory, as if 'config_text' were
  // the file 'config_name'. An ADMIN_FILE statement is read from disk.
  std::unique_ptr<ConfigData> readText(const char* config_name, const string& config_text);

  // Reads several configuration files, each with the administration file
  // it names, as one configuration: the global statements of all files
  // together (a keyword given in two files is an error, except ADMIN_FILE,
  // which each file may give for its own administration file), then every
  // stanza. The first file is the configuration's name; errors() lists the
  // problems in file order.
  std::unique_ptr<ConfigData> readFiles(const std::vector<string>& files);

  const std::vector<ConfigError>& errors() const { return errors_; }
  // Errors found beyond MAX_ERRORS.
  int droppedErrors() const { return dropped_; }

  // Writes every error to the log (catalogue message 2539-355), one line each.
  void logErrors() const;

 private:
  struct Statement;
  struct RawStanza;
  struct Parsed;
  struct FileText;

  void error(const string& file, int line, const string& message);
  int loadFile(const char* path, FileText* text);
  void parse(const string& file, const char* text, size_t size, int admin, Parsed* out);
  // readText() on a text that lives until it returns.
  std::unique_ptr<ConfigData> readSource(const char* config_name, const char* text, size_t size);
  // Reads the administration file named by the ADMIN_FILE statement 'st'
  // of 'config_name' into 'parsed'.
  void readAdminFile(const char* config_name, const Statement& st, Parsed* parsed);
  std::unique_ptr<ConfigData> build(Parsed* parsed);
  int expand(const Parsed& parsed, const Statement& st, string* out);
  int expandText(const Parsed& parsed, std::string_view text, const string& file, int line,
                 int depth, std::vector<std::string>* chain, string* out);
  // Checks '*text' against the keyword's type into 'value', taking the
  // text over.
  int checkValue(const ConfigKeyword* kw, string* text, const string& file, int line,
                 ConfigValue* value, int report);
  bool isBlank(char c) const { return blanks_(c); }
  void crossCheck(ConfigData* data);

  std::vector<ConfigError> errors_;
  int dropped_ = 0;
  // The blanks of isspace() in the current locale, set as a build starts.
  ConfigBlanks blanks_;
};

#endif  // MORV_LIB_CONFIG_CONFIG_READER_H
