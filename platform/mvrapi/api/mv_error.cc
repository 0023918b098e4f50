// The error object.
#include "lib/api/common/mv_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Formats in two passes: the first measures, on a copy because vsnprintf uses up the list it is
// given, and the second writes. "step %d" with 7 measures 6, so the buffer has 7 bytes; the last
// takes the terminating null, which the returned string leaves out.
string vformat(const char* format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return string(format);
  std::vector<char> buf(size_t(n) + 1);
  vsnprintf(buf.data(), buf.size(), format, ap);
  return string(buf.data(), n);
}

}  // namespace

MvError::MvError(int severity, MvError* cause, const char* format, ...)
    : severity_(severity), cause_(cause) {
  va_list ap;
  va_start(ap, format);
  text_ = vformat(format ? format : "", ap);
  va_end(ap);
}

MvError::MvError(int severity, MvError* cause, int set, int number, const char* format, ...)
    : severity_(severity), cause_(cause), set_(set), number_(number) {
  // The catalogue holds these texts as given here; the default text is the
  // message.
  va_list ap;
  va_start(ap, format);
  text_ = vformat(format ? format : "", ap);
  va_end(ap);
}

// Deleting an error deletes its causes too, so a cause must come from new and belong to one chain.
// Each link is cut off before its delete, so the nested destructor finds no cause and ends at
// once.
MvError::~MvError() {
  // Iteratively, so that a long chain cannot exhaust the stack.
  MvError* c = cause_;
  cause_ = nullptr;
  while (c != nullptr) {
    MvError* next = c->cause_;
    c->cause_ = nullptr;
    delete c;
    c = next;
  }
}

void MvError::explain(DebugFlags_t flags) const {
  for (const MvError* e = this; e != nullptr; e = e->cause_) {
    const char* t = e->text_.c_str();
    size_t n = t ? strlen(t) : 0;
    dprintfx(flags, n > 0 && t[n - 1] == '\n' ? "%s" : "%s\n", t ? t : "");
  }
}

// Joins the texts with nothing between them; unlike the other explain, it adds no newline.
void MvError::explain(string& out) const {
  for (const MvError* e = this; e != nullptr; e = e->cause_) out += e->text_;
}
