// The consumable-resource keyword values (lib/config/config_resources.h).
#include "lib/config/config_resources.h"

#include <strings.h>

#include <cctype>
#include <cstdio>

namespace {

// Enforcement bits, as lib/config/mv_cluster.h numbers them.
const struct {
  // Names match without regard to case in parseEnforcedResources, where "ALL" is the literal 0xF,
  // these four bits together. A row added here needs that literal and the error text extended too.
  const char* name;
  unsigned bit;
} kEnforceable[] = {
    {"ConsumableCpus", 0x1},
    {"ConsumableMemory", 0x2},
    {"ConsumableVirtualMemory", 0x4},
    {"ConsumableLargePageMemory", 0x8},
};

// A newline is no separator: between two entries of a resource list it leaves an empty name, which
// parseConfigResources refuses.
bool isSeparator(char c) { return c == ' ' || c == '\t' || c == ','; }

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Returns -1 so that a caller can set the message and leave in one statement. 'error' may be null.
int fail(std::string* error, const std::string& message) {
  if (error != nullptr) *error = message;
  return -1;
}

// The amount inside the parentheses of 'entry' into 'r'.
int parseAmount(const std::string& inside, ConfigResource* r, std::string* error) {
  // r->name must be set before the call: it decides whether a unit is allowed and is quoted in the
  // messages.
  std::string t = trimmed(inside);
  if (strcasecmp(t.c_str(), "ALL") == 0) {
    // The zero amount carries no meaning here, so a reader has to look at 'all' first.
    r->all = true;
    r->amount = 0;
    return 0;
  }
  size_t i = 0;
  int64_t v = 0;
  const int64_t kLimit = INT64_MAX / 10;
  while (i < t.size() && isdigit(static_cast<unsigned char>(t[i]))) {
    if (v > kLimit) return fail(error, "the amount of resource \"" + r->name + "\" is too large");
    v = v * 10 + (t[i] - '0');
    ++i;
  }
  // Without a leading digit there is no amount: "()" and "(-1)" both end here, so a sign is
  // refused.
  if (i == 0) return fail(error, "resource \"" + r->name + "\" has no amount: \"" + t + "\"");
  std::string unit = lowered(trimmed(t.substr(i)));
  if (!isMemoryResourceName(r->name)) {
    if (!unit.empty()) return fail(error, "resource \"" + r->name + "\" takes no unit: \"" + t + "\"");
    r->amount = v;
    return 0;
  }
  // Kept in megabytes.
  static const struct {
    const char* unit;
    int shift;  // power of two against a megabyte; negative divides
  } kUnits[] = {{"b", -20}, {"kb", -10}, {"", 0}, {"mb", 0}, {"gb", 10}, {"tb", 20}, {"pb", 30}};
  for (const auto& u : kUnits) {
    if (unit != u.unit) continue;
    if (u.shift < 0) {
      // The right shift drops the remainder: 3072 kb becomes 3, but 1023 kb becomes 0.
      r->amount = v >> (-u.shift);
    } else {
      // Tested before shifting, because afterwards the lost high bits could not be seen. For gb
      // the largest v is INT64_MAX >> 10; "2 gb" gives 2 << 10 = 2048.
      if (u.shift > 0 && v > (INT64_MAX >> u.shift))
        return fail(error, "the amount of resource \"" + r->name + "\" is too large");
      r->amount = v << u.shift;
    }
    return 0;
  }
  return fail(error, "resource \"" + r->name + "\" has an unknown unit: \"" + unit + "\"");
}

}  // namespace

bool isMemoryResourceName(const std::string& name) {
  return strcasecmp(name.c_str(), "ConsumableMemory") == 0 ||
         strcasecmp(name.c_str(), "ConsumableVirtualMemory") == 0 ||
         strcasecmp(name.c_str(), "ConsumableLargePageMemory") == 0;
}

// Entries gather in 'got' and reach 'out' by the swap at the end, so an error in the last entry
// leaves the caller's list as it was. A null 'out' just checks the text, and empty text gives an
// empty list.
int parseConfigResources(const std::string& text, std::vector<ConfigResource>* out, std::string* error) {
  std::vector<ConfigResource> got;
  size_t i = 0;
  const size_t n = text.size();
  for (;;) {
    while (i < n && isSeparator(text[i])) ++i;
    if (i >= n) break;
    ConfigResource r;
    size_t b = i;
    while (i < n && (isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) ++i;
    r.name = text.substr(b, i - b);
    if (r.name.empty())
      return fail(error, "a resource name is expected at \"" + text.substr(b, 20) + "\"");
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= n || text[i] != '(')
      return fail(error, "resource \"" + r.name + "\" needs an amount in parentheses: name(amount)");
    // The first ")" ends the amount, so parentheses cannot nest.
    size_t close = text.find(')', i);
    if (close == std::string::npos) return fail(error, "resource \"" + r.name + "\" has no closing \")\"");
    if (parseAmount(text.substr(i + 1, close - i - 1), &r, error) != 0) return -1;
    i = close + 1;
    // Names compare without regard to case, so "Cpu(1) cpu(2)" is a duplicate. The scan is
    // quadratic over the list, which the limit below keeps bounded.
    for (const ConfigResource& g : got)
      if (strcasecmp(g.name.c_str(), r.name.c_str()) == 0)
        return fail(error, "resource \"" + r.name + "\" is given twice");
    if (got.size() >= static_cast<size_t>(kMaxConfigResources))
      return fail(error, "more than 1024 resources");
    got.push_back(r);
  }
  if (out != nullptr) out->swap(got);
  return 0;
}

int parseEnforcedResources(const std::string& text, unsigned* bits, std::string* error) {
  unsigned b = 0;
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSeparator(text[i])) ++i;
    size_t s = i;
    while (i < text.size() && !isSeparator(text[i])) ++i;
    if (i > s) words.push_back(text.substr(s, i - s));
  }
  if (words.size() == 1) {
    // A word such as "true" means all four resources when it stands alone. In "true
    // ConsumableCpus" it is taken for a resource name and refused.
    static const char* const kTrue[] = {"true", "yes", "on", "1"};
    static const char* const kFalse[] = {"false", "no", "off", "0"};
    for (const char* w : kTrue)
      if (strcasecmp(words[0].c_str(), w) == 0) words[0] = "ALL";
    for (const char* w : kFalse)
      if (strcasecmp(words[0].c_str(), w) == 0) words.clear();
  }
  for (const std::string& w : words) {
    if (strcasecmp(w.c_str(), "ALL") == 0) {
      // The loop goes on after ALL, so an unknown word behind it is still refused.
      b |= 0xF;
      continue;
    }
    // Zero stands for not found, so a table row must have a nonzero bit.
    unsigned bit = 0;
    for (const auto& k : kEnforceable)
      if (strcasecmp(k.name, w.c_str()) == 0) bit = k.bit;
    if (bit == 0)
      return fail(error, "\"" + w +
                             "\" is not ALL, ConsumableCpus, ConsumableMemory, ConsumableVirtualMemory or "
                             "ConsumableLargePageMemory");
    b |= bit;
  }
  if (bits != nullptr) *bits = b;
  return 0;
}

// Gives 1 for TOTAL and 0 for REAL, ignoring case and outer whitespace. Empty text is refused, and
// '*total' keeps its value on failure.
int parseMemoryBasis(const std::string& text, int* total, std::string* error) {
  std::string t = trimmed(text);
  int v;
  if (strcasecmp(t.c_str(), "TOTAL") == 0) {
    v = 1;
  } else if (strcasecmp(t.c_str(), "REAL") == 0) {
    v = 0;
  } else {
    return fail(error, "\"" + t + "\" is not TOTAL or REAL");
  }
  if (total != nullptr) *total = v;
  return 0;
}
