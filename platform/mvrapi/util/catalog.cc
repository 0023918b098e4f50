// Message catalogue checks and positional formatting for the printers.
//
// A catalogue text replaces the default text of a message only when it
// takes the same arguments: a catalogue file with a wrong conversion would
// otherwise make the formatting read arguments as the wrong type.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/util/decimal.h"
#include "lib/util/printer.h"

namespace morv_catalog {

// True when 'catalog_text' reads the same arguments as 'default_text', in
// the same positions and of the same types (it may leave trailing ones out).
bool compatible(const char* catalog_text, const char* default_text);

namespace {

enum { kMaxArgs = 64 };

// Kind of argument a conversion reads, by what va_arg must take.
enum ArgKind : char {
  ARG_NONE = 0,
  ARG_INT = 'i',
  ARG_LONG = 'l',
  ARG_LLONG = 'q',
  ARG_SIZE = 'z',
  ARG_DOUBLE = 'd',
  ARG_LDOUBLE = 'D',
  ARG_STR = 's',
  ARG_PTR = 'p',
  ARG_WSTR = 'S',
};

// Fills kinds[position - 1] for every argument the format reads. Returns the
// number of argument positions, or -1 for a format that cannot be trusted
// (%n, mixed positional and sequential placeholders, too many arguments,
// a conversion it does not know, two uses of one position as two kinds).
int signature(const char* f, char kinds[kMaxArgs]) {
  memset(kinds, 0, kMaxArgs);
  int next = 0;  // sequential position count
  int highest = 0;
  int positional = -1;  // unknown yet; 1 positional, 0 sequential
  auto record = [&](int pos, char kind) -> bool {
    if (pos < 1 || pos > kMaxArgs) return false;
    if (kinds[pos - 1] != ARG_NONE && kinds[pos - 1] != kind) return false;
    kinds[pos - 1] = kind;
    if (pos > highest) highest = pos;
    return true;
  };
  // Reads "N$" after a '%' or '*'; 0 when absent.
  auto readPos = [](const char*& p) -> int {
    const char* q = p;
    int n = 0;
    while (*q >= '0' && *q <= '9' && n < 10000) n = n * 10 + (*q++ - '0');
    if (q != p && *q == '$') {
      p = q + 1;
      return n;
    }
    return 0;
  };
  auto mode = [&](bool pos) -> bool {
    int m = pos ? 1 : 0;
    if (positional == -1) positional = m;
    return positional == m;
  };
  for (const char* p = f; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    if (*p == '\0') return -1;
    int pos = readPos(p);  // 0: sequential, numbered after width and precision
    if (!mode(pos != 0)) return -1;
    while (*p != '\0' && strchr("-+ #0'I", *p) != nullptr) ++p;
    // Width and precision, possibly taken from an argument.
    for (int part = 0; part < 2; ++part) {
      if (part == 1) {
        if (*p != '.') break;
        ++p;
      }
      if (*p == '*') {
        ++p;
        int wpos = readPos(p);
        if (!mode(wpos != 0)) return -1;
        if (wpos == 0) wpos = ++next;
        if (!record(wpos, ARG_INT)) return -1;
      } else {
        while (*p >= '0' && *p <= '9') ++p;
      }
    }
    int longs = 0;
    bool half = false, size = false, ldouble = false;
    for (;; ++p) {
      if (*p == 'l') {
        ++longs;
      } else if (*p == 'h') {
        half = true;
      } else if (*p == 'z' || *p == 't' || *p == 'j') {
        size = true;
      } else if (*p == 'L' || *p == 'q') {
        ldouble = true;
        longs = 2;
      } else {
        break;
      }
    }
    char kind;
    switch (*p) {
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X':
        kind = size ? ARG_SIZE : longs >= 2 ? ARG_LLONG : longs == 1 ? ARG_LONG : ARG_INT;
        break;
      case 'c':
        kind = ARG_INT;  // char and wint_t both travel as int
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        kind = ldouble ? ARG_LDOUBLE : ARG_DOUBLE;
        break;
      case 's':
        kind = longs ? ARG_WSTR : ARG_STR;
        break;
      case 'p':
        kind = ARG_PTR;
        break;
      case 'm':
        continue;  // reads no argument
      default:
        return -1;  // %n and anything unknown
    }
    (void)half;
    if (pos == 0) pos = ++next;
    if (!record(pos, kind)) return -1;
  }
  // Positional formats must not leave a gap: the formatter cannot skip an
  // argument it does not know the type of.
  for (int i = 0; i < highest; ++i) {
    if (kinds[i] == ARG_NONE) return -1;
  }
  return highest;
}

}  // namespace

bool compatible(const char* catalog_text, const char* default_text) {
  if (catalog_text == nullptr || default_text == nullptr) return false;
  char want[kMaxArgs], have[kMaxArgs];
  int nwant = signature(default_text, want);
  int nhave = signature(catalog_text, have);
  if (nwant < 0 || nhave < 0) return false;
  // A translated text may leave trailing arguments out, never change one.
  if (nhave > nwant) return false;
  for (int i = 0; i < nhave; ++i) {
    if (have[i] != want[i]) return false;
  }
  return true;
}

}  // namespace morv_catalog

namespace {

// Messages are mostly text with a few "%1$s" and "%2$d": those are made
// here, the bytes vsnprintf gives, without its positional machinery. Only
// plain %s and %d conversions (all positional or none, no flags, width or
// length, non-null texts) are taken; for anything else false, with nothing
// read from 'ap'.
bool formatPlain(std::string& out, const char* format, va_list ap) {
  enum { kMax = 16 };
  char kinds[kMax] = {};
  int highest = 0, sequential = 0, positional = 0;
  for (const char* p = strchr(format, '%'); p != nullptr; p = strchr(p + 1, '%')) {
    ++p;
    if (*p == '%') continue;
    int pos = 0;
    if (*p >= '1' && *p <= '9') {
      const char* q = p;
      while (*q >= '0' && *q <= '9') pos = pos * 10 + (*q++ - '0');
      if (*q != '$' || pos > kMax) return false;
      p = q + 1;
      ++positional;
    } else {
      pos = ++sequential;
      if (pos > kMax) return false;
    }
    if (*p != 's' && *p != 'd') return false;
    if (kinds[pos - 1] != 0 && kinds[pos - 1] != *p) return false;
    kinds[pos - 1] = *p;
    if (pos > highest) highest = pos;
  }
  if (positional > 0 && sequential > 0) return false;
  const char* texts[kMax] = {};
  int numbers[kMax] = {};
  va_list copy;
  va_copy(copy, ap);
  bool ok = true;
  for (int i = 0; i < highest && ok; ++i) {
    if (kinds[i] == 's') {
      texts[i] = va_arg(copy, const char*);
      ok = texts[i] != nullptr;
    } else if (kinds[i] == 'd') {
      numbers[i] = va_arg(copy, int);
    } else {
      ok = false;  // a position no conversion reads
    }
  }
  va_end(copy);
  if (!ok) return false;
  out.clear();
  sequential = 0;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      const char* next = strchr(p, '%');
      if (next == nullptr) {
        out.append(p);
        break;
      }
      out.append(p, static_cast<size_t>(next - p));
      p = next;
    }
    ++p;
    if (*p == '%') {
      out += '%';
      continue;
    }
    int pos = 0;
    if (*p >= '1' && *p <= '9') {
      while (*p >= '0' && *p <= '9') pos = pos * 10 + (*p++ - '0');
      ++p;  // the '$'
    } else {
      pos = ++sequential;
    }
    if (*p == 's') {
      out += texts[pos - 1];
    } else {
      char digits[20];
      out.append(digits, static_cast<size_t>(putDecimal(digits, numbers[pos - 1]) - digits));
    }
  }
  return true;
}

}  // namespace

void formatString(String& out, const char* format, va_list ap) {
  if (format == nullptr) {
    out = "";
    return;
  }
  {
    thread_local std::string plain;
    if (formatPlain(plain, format, ap)) {
      out = plain.c_str();
      return;
    }
  }
  char small[512];
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) {
    out = format;  // a format the C library refuses: show it as it is
    return;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    out = small;
    return;
  }
  char* big = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
  if (big == nullptr) {
    out = string(small, static_cast<int>(sizeof small) - 1);
    return;
  }
  vsnprintf(big, static_cast<size_t>(n) + 1, format, ap);
  out = big;
  free(big);
}
