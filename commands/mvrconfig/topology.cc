// The conversion of a topology file into a configuration file and an
// administration file.
#include <stdio.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <string>

#include "commands/mvrconfig/mvrconfig.h"
#include "lib/config/master_config.h"
#include "lib/util/dprintf.h"

namespace mvrconfig {

namespace {

// The label and the rest of a label line.
void splitLabel(const std::string& line, std::string* label, std::string* rest) {
  size_t b = 0;
  while (b < line.size() && isspace(static_cast<unsigned char>(line[b]))) ++b;
  size_t colon = line.find(':', b);
  *label = line.substr(b, colon - b);
  *rest = colon == std::string::npos ? std::string() : line.substr(colon + 1);
}

bool labelIs(const std::string& label, const char* name) { return strcasecmp(label.c_str(), name) == 0; }

}  // namespace

int is_label_line(const char* line) {
  if (line == nullptr || ckcommentln(line) || line[0] == '#' || blankline(line)) return 0;
  // A header begins the line; the lines of a stanza are indented, so an
  // indented region stanza ("  west: type = region") stays inside its
  // "mv-regions" stanza. One word, directly followed by the colon: a line
  // such as "HOSTS = a:b" or "two words: x" is a statement, not a header.
  const char* p = line;
  const char* start = p;
  while (*p != '\0' && *p != ':' && *p != '=' && !isspace(static_cast<unsigned char>(*p))) ++p;
  return *p == ':' && p > start;
}

int gen_tmp_configs(const char* topology, const char* config_file, const char* admin_file) {
  std::ifstream in(topology);
  if (!in.is_open()) return 0;
  int count = 0;
  std::string config;
  FILE* admin = nullptr;
  enum { SKIP, CONFIG, REGIONS } mode = SKIP;
  std::string line;
  bool failed = false;
  while (std::getline(in, line)) {
    if (is_label_line(line.c_str())) {
      if (admin != nullptr) {
        fclose(admin);
        admin = nullptr;
      }
      std::string label, rest;
      splitLabel(line, &label, &rest);
      if (labelIs(label, "mv-config") || labelIs(label, "mv-setup")) {
        config += "# Automatically generated from stanza " + label + " of file " + topology + ".\n";
        config += "# " + label + ":\n";
        if (!rest.empty()) config += rest + "\n";
        if (labelIs(label, "mv-config")) ++count;
        mode = CONFIG;
      } else if (labelIs(label, "mv-regions")) {
        admin = fopen(admin_file, "ae");
        if (admin == nullptr) {
          dprintfx(0x83, 1, 55, "%1$s: 2512-409 unable to create file %2$s.\n", "mvrconfig", admin_file);
          failed = true;
          break;
        }
        fprintf(admin, "\n# Automatically generated from stanza %s of file %s.\n", label.c_str(), topology);
        ++count;
        fprintf(admin, "%s: ", label.c_str());
        if (!rest.empty()) fputs(rest.c_str(), admin);
        fputs("\n", admin);
        mode = REGIONS;
      } else {
        mode = SKIP;
      }
      continue;
    }
    if (mode == CONFIG) {
      config += line + "\n";
    } else if (mode == REGIONS) {
      fputs(line.c_str(), admin);
      fputs("\n", admin);
    }
  }
  if (admin != nullptr) fclose(admin);
  if (failed) return count;
  if (count > 1) config += std::string("ADMIN_FILE = ") + admin_file + "\n";
  FILE* out = fopen(config_file, "ae");
  if (out != nullptr) {
    fputs(config.c_str(), out);
    fclose(out);
  }
  return count;
}

}  // namespace mvrconfig
