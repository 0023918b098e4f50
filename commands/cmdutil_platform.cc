// Bodies of the platform calls of commands/cmdutil_platform.h.
#include "commands/cmdutil_platform.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/util/dprintf.h"
#include "lib/util/mvstring.h"

// Holds just the pointer, so the string it is set to must stay alive for as long as messages are
// printed.
const char* MyName = nullptr;

const char* cmdutil_program_name() { return MyName != nullptr ? MyName : dprintf_command(); }

int nls_verify_string(const char*, const char* text) {
  if (text == nullptr) return 0;
  // The bytes are read as unsigned because 0xc3 in a signed char is -61, which would pass the test
  // against 0x80.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; p++) {
    if (*p >= 0x80) return 1;
  }
  return 0;
}

char* strtok_rx(char* s, const char* delim, char** save_ptr) { return strtok_r(s, delim, save_ptr); }

namespace {

bool allDigits(const char* s, size_t n) {
  // An empty run is no number, which is what rejects "h." with its empty tail.
  if (n == 0) return false;
  for (size_t i = 0; i < n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Decimal digits within int.
bool parseNumber(const char* s, size_t n, int* out) {
  if (!allDigits(s, n)) return false;
  long long v = 0;
  for (size_t i = 0; i < n; i++) {
    v = v * 10 + (s[i] - '0');
    // Checked after each digit: v is at most INT_MAX before a step, so v * 10 + 9 fits in long
    // long however long the text is.
    if (v > INT_MAX) return false;
  }
  *out = static_cast<int>(v);
  return true;
}

bool validHost(const char* s, size_t n) {
  // The length test comes first because s[0] and s[n - 1] do not exist when n is 0; ".5" arrives
  // here with such an empty host.
  if (n == 0 || s[0] == '-' || s[0] == '.' || s[n - 1] == '.') return false;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c <= ' ' || c == 0x7f || c == '@') return false;
    if (c == '.' && i + 1 < n && s[i + 1] == '.') return false;
  }
  return true;
}

// Position of the last '.' in s[0, n), or null.
const char* lastDot(const char* s, size_t n) {
  // i runs one ahead of the index because a size_t cannot go below zero; n of 0 gives null.
  for (size_t i = n; i > 0; i--) {
    if (s[i - 1] == '.') return s + i - 1;
  }
  return nullptr;
}

}  // namespace

// Works from the right, since the host may itself contain dots. In "sched1.cl.net.42.7" the tail
// is "7" and the label before it, "42", is digits, so they are step and job. In "h.x.5" the label
// "x" is not, so "h.x" is the host and 5 the job.
PROC_ID* ConvertToProcId(const char* text) {
  if (text == nullptr) return nullptr;
  size_t len = strlen(text);
  const char* host = nullptr;
  size_t host_len = 0;
  const char* job = text;
  size_t job_len = len;
  const char* step = nullptr;
  size_t step_len = 0;

  const char* last = lastDot(text, len);
  if (last != nullptr) {
    const char* tail = last + 1;
    size_t tail_len = len - (tail - text);
    if (!allDigits(tail, tail_len)) return nullptr;
    const char* prev = lastDot(text, last - text);
    const char* mid = prev != nullptr ? prev + 1 : text;
    size_t mid_len = last - mid;
    if (allDigits(mid, mid_len)) {  // [host.]job.step
      job = mid;
      job_len = mid_len;
      step = tail;
      step_len = tail_len;
      if (prev != nullptr) {
        host = text;
        host_len = prev - text;
      }
    } else {  // host.job
      host = text;
      host_len = last - text;
      job = tail;
      job_len = tail_len;
    }
  }

  // proc keeps its -1 unless a step was found.
  PROC_ID id = {0, -1, nullptr};
  if (!parseNumber(job, job_len, &id.cluster) || id.cluster < 1) return nullptr;
  if (step != nullptr && !parseNumber(step, step_len, &id.proc)) return nullptr;
  if (host != nullptr && !validHost(host, host_len)) return nullptr;

  // Allocation waits until the checks have passed, so a rejected text leaves nothing to free.
  PROC_ID* out = static_cast<PROC_ID*>(malloc(sizeof(PROC_ID)));
  if (out == nullptr) return nullptr;
  *out = id;
  if (host != nullptr) {
    // The host is a slice of 'text' with no terminator of its own, hence strndup with a length.
    out->from_host = strndup(host, host_len);
    if (out->from_host == nullptr) {
      free(out);
      return nullptr;
    }
  }
  return out;
}

namespace {

// The part after the first "." of 'name', without a trailing ".".
std::string domainOf(const char* name) {
  const char* dot = name != nullptr ? strchr(name, '.') : nullptr;
  if (dot == nullptr) return "";
  std::string d(dot + 1);
  while (!d.empty() && d.back() == '.') d.pop_back();
  return d;
}

std::string lookupLocalDomain() {
  char host[HOST_NAME_MAX + 1];
  if (gethostname(host, sizeof host) != 0) return "";
  // gethostname may leave a truncated name without a terminator.
  host[sizeof host - 1] = '\0';
  std::string d = domainOf(host);
  // The resolver is asked only when the host name itself has no domain.
  if (!d.empty()) return d;
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0) return "";
  if (res != nullptr && res->ai_canonname != nullptr) d = domainOf(res->ai_canonname);
  // d is a separate string, so it outlives the resolver's list.
  freeaddrinfo(res);
  return d;
}

}  // namespace

const char* localDomain() {
  // The static is initialised on the first call; an empty result is kept too and not looked up
  // again.
  static const std::string domain = lookupLocalDomain();
  return domain.c_str();
}

void completeHostName(string& name, const char* domain) {
  if (domain == nullptr || domain[0] == '\0' || name.length() == 0) return;
  // Relies on find returning a signed position that is negative when there is no dot; with an
  // unsigned one this would return for every name.
  if (name.find('.') >= 0) return;
  name += ".";
  name += domain;
}

void adjustHostName(string& name) { completeHostName(name, localDomain()); }
