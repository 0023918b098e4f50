// Reading a debug-flags setting into the printer's category bits.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "lib/util/dprintf.h"
#include "lib/util/mvstring.h"

namespace {

struct FlagName {
  const char* name;
  DebugFlags_t bits;
};
const FlagName kFlagNames[] = {
    {"D_ALWAYS", D_ALWAYS},         {"D_COMMAND_FILTER", D_COMMAND_FILTER}, {"D_THREAD", D_THREAD},
    {"D_LOCK", D_LOCK},             {"D_STREAM", D_STREAM},                 {"D_ROUTE", D_ROUTE},
    {"D_MACHINE_GROUPS", D_MACHINE_GROUPS}, {"D_DAEMON", D_DAEMON},         {"D_DATABASE", D_DATABASE},
    {"D_HEARTBEAT", D_HEARTBEAT},   {"D_TOPOLOGY", D_TOPOLOGY},             {"D_REFCOUNT", D_REFCOUNT},
    {"D_TRANSACTION", D_TRANSACTION}, {"D_AFS", D_AFS}, {"D_LOCK_HISTORY", D_LOCK_HISTORY},
    {"D_CKPT", D_CKPT},
};

}  // namespace

DebugFlags_t parseDebugFlags(const string& text) {
  // Starting from D_ALWAYS means that empty text, or text with no known word, still returns that
  // bit; the loop below adds bits and never clears one.
  DebugFlags_t flags = D_ALWAYS;
  std::string s(text.c_str());
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (isspace(static_cast<unsigned char>(s[i])) || s[i] == ',')) ++i;
    size_t j = i;
    while (j < s.size() && !isspace(static_cast<unsigned char>(s[j])) && s[j] != ',') ++j;
    if (j > i) {
      std::string w = s.substr(i, j - i);
      // A word that starts with a digit is a raw mask. Base 0 lets the prefix choose the radix, so
      // 0x10 and 16 set the same bit while 010 gives 8.
      if (isdigit(static_cast<unsigned char>(w[0]))) {
        flags |= strtoull(w.c_str(), nullptr, 0);
      } else {
        // The match ignores case, and a word that is not in the table adds nothing.
        for (const FlagName& f : kFlagNames) {
          if (strcasecmp(w.c_str(), f.name) == 0) flags |= f.bits;
        }
      }
    }
    i = j;
  }
  return flags;
}

