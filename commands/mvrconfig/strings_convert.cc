// The -c words as "keyword=value" items.
#include <stdlib.h>
#include <string.h>

#include <cctype>
#include <string>
#include <vector>

#include "commands/mvrconfig/mvrconfig.h"
#include "lib/util/dprintf.h"

namespace mvrconfig {

namespace {

// Ends the program, so callers need no path for a null result.
[[noreturn]] void outOfMemory() {
  dprintfx(0x83, 1, 10, "%1$s: 2512-010 Unable to allocate memory.\n", "mvrconfig");
  exit(-1);
}

bool isSignBefore(char c) { return c == '!' || c == '=' || c == '>' || c == '<'; }

}  // namespace

char** strings_convert(char** list, const char* delimiter) {
  if (list == nullptr || delimiter == nullptr || strcmp(delimiter, "=") != 0) return nullptr;
  std::string text;
  // Each word gets a blank after it, so "x", "=", "1" is scanned as "x = 1 " and blanks around a
  // "=" do no harm.
  for (int i = 0; list[i] != nullptr; ++i) text += std::string(list[i]) + " ";
  if (text.empty()) return nullptr;

  // Scanning from the end, a value runs back to its "=", and the word
  // before that "=" is its keyword; the blank (or "=") before the keyword
  // ends the previous item. "==", "!=", ">=", "<=" belong to a value.
  std::vector<bool> cut(text.size(), false);
  // sign: a "=" was passed and its keyword is due. keyword: the scan is inside that keyword.
  // unclaimed: value text was read that no keyword has claimed yet.
  bool sign = false, keyword = false, unclaimed = false;
  for (size_t n = text.size(); n-- > 0;) {
    char c = text[n];
    if (c == '=' && n > 0 && isSignBefore(text[n - 1])) {
      if (sign) return nullptr;
      --n;
      sign = false;
      unclaimed = true;
    } else if (c == '=' && n == 0) {
      return nullptr;
    } else if (c == '=') {
      if (sign) {
        if (!keyword) return nullptr;
        // In "a=b=c" the "=" before the keyword b is the cut, which leaves "a" and "b=c ".
        cut[n] = true;
        keyword = false;
      }
      sign = true;
    } else if (isspace(static_cast<unsigned char>(c))) {
      if (keyword) {
        cut[n] = true;
        keyword = false;
        sign = false;
      }
    } else if (sign) {
      keyword = true;
      unclaimed = false;
    } else {
      unclaimed = true;
    }
  }
  // Text left over at the front, such as the y of "y x=1", fails the whole list.
  if (unclaimed) return nullptr;

  std::vector<std::string> items;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    if (cut[i]) {
      items.push_back(cur);
      cur.clear();
    } else {
      cur += text[i];
    }
  }
  items.push_back(cur);
  // The extra zeroed entry ends the array. The caller frees each string and then the array.
  char** out = static_cast<char**>(calloc(items.size() + 1, sizeof(char*)));
  if (out == nullptr) outOfMemory();
  for (size_t i = 0; i < items.size(); ++i) {
    // A "=" used as a cut is dropped from the text, so the item before it gets its sign back, with
    // an empty value.
    if (items[i].find('=') == std::string::npos) items[i] += "=";
    out[i] = strdup(items[i].c_str());
    if (out[i] == nullptr) outOfMemory();
  }
  return out;
}

}  // namespace mvrconfig
