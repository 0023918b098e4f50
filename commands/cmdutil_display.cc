// Output columns: filling, widening and printing through a DISPLAY_RECORD.
#include <climits>
#include <cstdio>
#include <cstring>

#include "commands/cmdutil.h"
#include "lib/util/dprintf.h"
#include "lib/util/mvstring.h"

namespace {

// The plain (non-catalogue) flags the column text is formatted with.
const DebugFlags_t kPlainFlags = 3;

// Magnitude of a width; INT_MIN, which has none in int, counts as INT_MAX.
int magnitude(int width) {
  if (width == INT_MIN) return INT_MAX;
  return width < 0 ? -width : width;
}

// 'mag' with the sign of 'width' (0 counts as positive).
int withSignOf(int width, int mag) { return width < 0 ? -mag : mag; }

int textLength(const char* s) {
  if (s == nullptr) return 0;
  size_t n = strlen(s);
  return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

}  // namespace

void set_disp_rec(DISPLAY_RECORD* dispRec, const char* title, int title_set_number, int title_msg_number,
                  int width) {
  if (dispRec == nullptr) return;
  dispRec->title = title;
  dispRec->title_set_number = title_set_number;
  dispRec->title_msg_number = title_msg_number;
  dispRec->width = width;
}

char* put_with_width(char* out, size_t room, int width, const char* field_str, int adjType) {
  if (field_str == nullptr) field_str = "";
  size_t len = strlen(field_str);
  size_t target = width > 0 ? static_cast<size_t>(width) : width < 0 ? static_cast<size_t>(magnitude(width)) : 0;
  if (width > 0 && len > target) len = target;
  size_t pad = target > len ? target - len : 0;
  if (len + pad >= room) return nullptr;
  char* p = out;
  if (adjType != LEFT_ADJUSTED) p = static_cast<char*>(memset(p, ' ', pad)) + pad;
  memcpy(p, field_str, len);
  p += len;
  if (adjType == LEFT_ADJUSTED) p = static_cast<char*>(memset(p, ' ', pad)) + pad;
  return p;
}

void print_with_width(string& buf, DISPLAY_RECORD* dispRec, const char* field_str, int adjType) {
  if (field_str == nullptr) field_str = "";
  int width = dispRec != nullptr ? dispRec->width : 0;
  // The common case, every field of every line of a listing: the padded
  // (and, for a positive width, cut) text made in place, the bytes the
  // format below gives, without formatting.
  char line[4096];
  if (char* end = put_with_width(line, sizeof line, width, field_str, adjType)) {
    *end = '\0';
    buf = line;
    return;
  }
  // The format is "%[-]W.Ws" (pad and cut), "%[-]Ws" (pad only) or "%[-]s".
  char format[512];
  const char* adjust = adjType == LEFT_ADJUSTED ? "-" : "";
  if (width > 0) {
    snprintf(format, sizeof format, "%%%s%d.%ds", adjust, width, width);
  } else if (width < 0) {
    snprintf(format, sizeof format, "%%%s%ds", adjust, magnitude(width));
  } else {
    snprintf(format, sizeof format, "%%%ss", adjust);
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  dprintfToBuf(buf, kPlainFlags, format, field_str);
#pragma GCC diagnostic pop
}

void resize_disp_rec(DISPLAY_RECORD* dispRec, const char* field_str) {
  if (dispRec == nullptr) return;
  int len = textLength(field_str);
  if (len > magnitude(dispRec->width)) dispRec->width = withSignOf(dispRec->width, len);
}

void resize_disp_rec(DISPLAY_RECORD* dispRec, int new_width) {
  if (dispRec == nullptr) return;
  int mag = magnitude(new_width);
  if (mag > magnitude(dispRec->width)) dispRec->width = withSignOf(dispRec->width, mag);
}

void print_separator(string& buf, DISPLAY_RECORD* dispRec, const char* ch_sep) {
  if (ch_sep == nullptr) ch_sep = "";
  int times = dispRec != nullptr ? magnitude(dispRec->width) : 0;
  if (times < 1) times = 1;
  buf = "";
  int sep_len = textLength(ch_sep);
  long long total = static_cast<long long>(sep_len) * times;
  if (total > 0 && total < INT_MAX) buf.preallocate(static_cast<int>(total));
  for (int i = 0; i < times; i++) buf += ch_sep;
}
