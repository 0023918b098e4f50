// Decimal digits of an integer without the C library's formatting, for the
// hot paths of the listings and messages.
#ifndef MORV_LIB_UTIL_DECIMAL_H
#define MORV_LIB_UTIL_DECIMAL_H

// Writes 'v' in decimal at 'p' (as "%lld" does, at most 20 bytes, no
// terminating zero); returns the end.
inline char* putDecimal(char* p, long long v) {
  char digits[20];
  bool negative = v < 0;
  unsigned long long u = negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (negative) *p++ = '-';
  while (n > 0) *p++ = digits[--n];
  return p;
}

// Writes the IPv4 address at 'addr' (4 bytes, network order) at 'p' in
// its dotted form, as inet_ntop does (at most 15 bytes and a terminating
// zero); returns the end, at the zero.
inline char* putIpv4(char* p, const void* addr) {
  const unsigned char* b = static_cast<const unsigned char*>(addr);
  for (int i = 0; i < 4; ++i) {
    unsigned v = b[i];
    if (i > 0) *p++ = '.';
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  *p = '\0';
  return p;
}

#endif  // MORV_LIB_UTIL_DECIMAL_H
