// Text forms of sizes, limits and times in the long listing.
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "commands/mvrqueue/mvrqueue.h"

namespace mvrqueue {

namespace {

// Turns sizes, limits and times into listing text. A negative value or INT64_MAX means no limit,
// and the limit formatters test for it first, since AbbreviatedByteFormat alone would show a
// negative size as "0 b".
bool unlimited(int64_t v) { return v < 0 || v == INT64_MAX; }

}  // namespace

string AbbreviatedByteFormat(int64_t bytes) {
  static const char* units[] = {"kb", "mb", "gb", "tb", "pb", "eb"};
  char buf[64];
  if (bytes < 0) bytes = 0;
  if (bytes < 1024) {
    snprintf(buf, sizeof buf, "%" PRId64 " b", bytes);
    return string(buf);
  }
  double v = static_cast<double>(bytes) / 1024.0;
  int u = 0;
  // Stops at "eb", the last unit. 1536 bytes give "1.500 kb"; 1048576 reach 1024.0 and become
  // "1.000 mb".
  while (v >= 1024.0 && u < 5) {
    v /= 1024.0;
    u++;
  }
  snprintf(buf, sizeof buf, "%.3f %s", v, units[u]);
  return string(buf);
}

string FormatTimeLimit(int64_t seconds) {
  if (unlimited(seconds)) return string("unlimited");
  char buf[96];
  // Hours are not folded into days: 90061 gives "25:01:01 (90061 seconds)".
  snprintf(buf, sizeof buf, "%02" PRId64 ":%02d:%02d (%" PRId64 " seconds)", seconds / 3600,
           static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60), seconds);
  return string(buf);
}

string FormatByteLimit(int64_t bytes) {
  if (unlimited(bytes)) return string("unlimited");
  return AbbreviatedByteFormat(bytes);
}

string FormatUnitLimit(int64_t count) {
  if (unlimited(count)) return string("unlimited");
  char buf[32];
  snprintf(buf, sizeof buf, "%" PRId64, count);
  return string(buf);
}

string NLS_Time(time_t t) {
  // Zero or a negative time counts as not set and gives an empty text.
  if (t <= 0) return string();
  struct tm tmv;
  if (localtime_r(&t, &tmv) == nullptr) return string();
  char buf[64];
  strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tmv);
  return string(buf);
}

}  // namespace mvrqueue
