// Out-of-line half of the system's string class.
#include "lib/util/mvstring.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

// Keeps short text inside the object and longer text in a heap buffer, with the length alone
// telling which of the two is in use. Assigning, appending, cutting and padding go through
// set_length, which switches between the two stores and writes the terminator; moves take over a
// heap buffer directly. The text stays null-terminated, so the C library functions can read rep as
// it is. A null C string is taken as empty when constructing, assigning or comparing.
int strcmpx(const char* a, const char* b) {
  return strcmp(a != nullptr ? a : "", b != nullptr ? b : "");
}

// Keeps the old text up to the shorter of the two lengths. Bytes gained by growing are left unset,
// so the caller has to fill them.
void string::set_length(int n) {
  if (n < 0) n = 0;
  if (n < FIXED_REP_SIZE) {
    if (len >= FIXED_REP_SIZE) {
      // Shrinking back into the object: the heap buffer must go now, since
      // the destructor judges by the length alone.
      memcpy(fixed_rep, rep, n);
      delete[] rep;
      cap_ = 0;
    }
    rep = fixed_rep;
  } else if (len < FIXED_REP_SIZE || n + 1 > cap_) {
    int cap = n + 1;
    // Growing from length 30 with cap_ 31 to length 31 needs 32 bytes but gets 62, so a run of
    // small appends seldom reallocates.
    if (len >= FIXED_REP_SIZE && cap < cap_ * 2) cap = cap_ * 2;  // amortised growth
    char* buf = new char[cap];
    int keep = len < n ? len : n;
    memcpy(buf, rep, keep);
    if (len >= FIXED_REP_SIZE) delete[] rep;
    rep = buf;
    cap_ = cap;
  }
  len = n;
  rep[len] = '\0';
}

void string::assign(const char* s, int n) {
  // set_length may free the buffer that s points into, so the piece is copied out first.
  if (s >= rep && s <= rep + len) {  // assigning a piece of ourselves
    string copy(s, n);
    *this = std::move(copy);
    return;
  }
  set_length(n);
  memcpy(rep, s, n);
}

void string::append(const char* s, int n) {
  if (n <= 0) return;
  // Same hazard as in assign: appending a string to itself could read a buffer that growing has
  // just freed.
  if (s >= rep && s <= rep + len) {
    string copy(s, n);
    append(copy.rep, n);
    return;
  }
  int old = len;
  set_length(old + n);
  memcpy(rep + old, s, n);
}

string::string() : rep(fixed_rep), len(0) { fixed_rep[0] = '\0'; }

string::string(const char* s) : string() {
  if (s != nullptr) assign(s, static_cast<int>(strlen(s)));
}

string::string(const char* s, int n) : string() {
  if (s == nullptr || n <= 0) return;
  // n is only an upper limit: a null byte before it ends the text, and s needs no terminator when
  // n bytes are readable.
  int m = static_cast<int>(strnlen(s, n));
  assign(s, m);
}

string::string(const string& s) : string() { assign(s.rep, s.len); }

string::string(string&& s) noexcept : string() {
  // A heap buffer changes owner, and the source goes back to empty inline text so that its
  // destructor does not free the buffer too. Inline text has to be copied, since its rep points
  // into the source object.
  if (s.len >= FIXED_REP_SIZE) {
    rep = s.rep;
    len = s.len;
    cap_ = s.cap_;
    s.rep = s.fixed_rep;
    s.len = 0;
    s.cap_ = 0;
    s.fixed_rep[0] = '\0';
  } else {
    memcpy(fixed_rep, s.rep, s.len + 1);
    len = s.len;
  }
}

string::string(int n) : string() {
  char buf[16];
  assign(buf, snprintf(buf, sizeof buf, "%d", n));
}

string::string(int64_t n) : string() {
  char buf[32];
  assign(buf, snprintf(buf, sizeof buf, "%" PRId64, n));
}

string::string(uint64_t n) : string() {
  char buf[32];
  assign(buf, snprintf(buf, sizeof buf, "%" PRIu64, n));
}

string::string(float f) : string(static_cast<double>(f)) {}

string::string(double d) : string() {
  char buf[64];
  // %g keeps six significant digits: 1234567.0 becomes 1.23457e+06.
  assign(buf, snprintf(buf, sizeof buf, "%g", d));
}

string& string::operator=(const string& s) {
  if (this != &s) assign(s.rep, s.len);
  return *this;
}

string& string::operator=(string&& s) noexcept {
  if (this == &s) return *this;
  if (s.len >= FIXED_REP_SIZE) {
    if (len >= FIXED_REP_SIZE) delete[] rep;
    rep = s.rep;
    len = s.len;
    cap_ = s.cap_;
    s.rep = s.fixed_rep;
    s.len = 0;
    s.cap_ = 0;
    s.fixed_rep[0] = '\0';
  } else {
    set_length(s.len);
    memcpy(rep, s.rep, s.len);
  }
  return *this;
}

string& string::operator=(const char* s) {
  if (s == nullptr) {
    set_length(0);
  } else {
    assign(s, static_cast<int>(strlen(s)));
  }
  return *this;
}

string& string::operator+=(const string& s) {
  append(s.rep, s.len);
  return *this;
}

string& string::operator+=(const char* s) {
  if (s != nullptr) append(s, static_cast<int>(strlen(s)));
  return *this;
}

string& string::operator+=(char c) {
  append(&c, 1);
  return *this;
}

string& string::operator+=(int n) { return *this += string(n); }

int string::find(char c, int start) const {
  if (start < 0) start = 0;
  if (start >= len) return -1;
  const void* p = memchr(rep + start, c, len - start);
  return p == nullptr ? -1 : static_cast<int>(static_cast<const char*>(p) - rep);
}

int string::find(const char* s, int start) const {
  if (s == nullptr) return -1;
  if (start < 0) start = 0;
  // A start equal to len is let through, so an empty s is found at the very end.
  if (start > len) return -1;
  const char* p = strstr(rep + start, s);
  return p == nullptr ? -1 : static_cast<int>(p - rep);
}

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

string& string::strip() {
  int b = 0;
  while (b < len && is_blank(rep[b])) b++;
  int e = len;
  while (e > b && is_blank(rep[e - 1])) e--;
  // The move comes before set_length, which keeps only the leading bytes when it changes buffers.
  // The ranges can overlap, hence memmove.
  if (b > 0) memmove(rep, rep + b, e - b);
  set_length(e - b);
  return *this;
}

string& string::strtrunc(char c) {
  int p = find(c, 0);
  if (p >= 0) set_length(p);
  return *this;
}

// Cuts just before the n-th c: "a.b.c" with '.' and 2 becomes "a.b". With fewer than n
// occurrences, or n below 1, the text stays whole.
string& string::strcut(char c, int n) {
  int p = -1;
  for (int i = 0; i < n; i++) {
    p = find(c, p + 1);
    if (p < 0) return *this;
  }
  if (p >= 0) set_length(p);
  return *this;
}

// Splits at the first delimiter and drops it: "a:b:c" with ":" gives head "a", rest "b:c" and
// returns 1. Without a delimiter head gets everything and the result is -1. Both parts are built
// in locals first, because head or rest may be this very string.
int string::token(string& head, string& rest, const string& delimiters) const {
  int p = static_cast<int>(strcspn(rep, delimiters.rep));
  if (p >= len) {
    string whole(*this);
    head = std::move(whole);
    rest.clear();
    return -1;
  }
  string h(rep, p);
  string r(rep + p + 1);
  head = std::move(h);
  rest = std::move(r);
  return p;
}

void string::clear() { set_length(0); }

string& string::margin(const string& m) {
  if (len == 0) return *this;
  string out(m);
  for (int i = 0; i < len; i++) {
    out += rep[i];
    // A newline that ends the text gets no margin after it: "a\nb\n" with "> " becomes "> a\n>
    // b\n".
    if (rep[i] == '\n' && i + 1 < len) out += m;
  }
  *this = std::move(out);
  return *this;
}

string& string::strlower() {
  for (int i = 0; i < len; i++) {
    if (rep[i] >= 'A' && rep[i] <= 'Z') rep[i] = static_cast<char>(rep[i] - 'A' + 'a');
  }
  return *this;
}

string& string::replace(const string& from, const string& to) {
  // An empty 'from' would match at the same place forever.
  if (from.len == 0) return *this;
  string out;
  int i = 0;
  // The search resumes after each match and never looks at inserted text: replacing "aa" by "b" in
  // "aaa" gives "ba".
  for (int p = find(from, 0); p >= 0; p = find(from, i)) {
    out.append(rep + i, p - i);
    out += to;
    i = p + from.len;
  }
  out.append(rep + i, len - i);
  *this = std::move(out);
  return *this;
}

int string::isint() const {
  if (len == 0) return 0;
  int i = (rep[0] == '-' || rep[0] == '+') ? 1 : 0;
  if (i == len) return 0;
  for (; i < len; i++) {
    if (rep[i] < '0' || rep[i] > '9') return 0;
  }
  return 1;
}

int string::isfloat() const {
  if (len == 0) return 0;
  char* end = nullptr;
  errno = 0;
  strtod(rep, &end);
  // The whole text must be consumed, so "1.5x" fails, and errno rejects values out of range such
  // as 1e999.
  return end == rep + len && errno == 0;
}

int string::toint() const { return static_cast<int>(strtol(rep, nullptr, 10)); }
int64_t string::toint64() const { return strtoll(rep, nullptr, 10); }
uint64_t string::touint64() const { return strtoull(rep, nullptr, 10); }
double string::tofloat() const { return strtod(rep, nullptr); }

// Enlarges a heap buffer without changing the length, so later growth up to n characters needs no
// new allocation.
void string::preallocate(int n) {
  if (n < FIXED_REP_SIZE || n + 1 <= cap_) return;
  int keep = len;
  if (len < FIXED_REP_SIZE) {
    // Stays inline until the text itself reaches 24 characters.
    return;
  }
  char* buf = new char[n + 1];
  memcpy(buf, rep, keep + 1);
  delete[] rep;
  rep = buf;
  cap_ = n + 1;
}

void string::resize(int n) {
  int old = len;
  set_length(n);
  // Growing pads with blanks, as set_length leaves the new bytes unset; when shrinking, the loop
  // does not run.
  for (int i = old; i < n; i++) rep[i] = ' ';
}

char& string::operator[](int i) {
  // An index out of range yields the terminator, so reading there gives a null character.
  if (i < 0 || i >= len) return rep[len];
  return rep[i];
}

string operator+(const string& a, const string& b) {
  string r(a);
  r += b;
  return r;
}

string operator+(const string& a, const char* b) {
  string r(a);
  r += b;
  return r;
}

string operator+(const char* a, const string& b) {
  string r(a);
  r += b;
  return r;
}

string operator+(const string& a, int n) {
  string r(a);
  r += n;
  return r;
}

string substr(const string& s, int start, int count) {
  return substr(static_cast<char*>(s), start, count);
}

string substr(const char* s, int start, int count) {
  if (s == nullptr) return string();
  int n = static_cast<int>(strlen(s));
  if (start < 0) start = 0;
  if (start >= n || count <= 0) return string();
  // Comparing with n - start avoids the overflow that start + count could cause; "hello" from 3
  // with count 10 gives "lo".
  if (count > n - start) count = n - start;
  return string(s + start, count);
}
