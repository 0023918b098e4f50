// XDR records read and written by hand, byte by byte, for the stand-ins of
// the proxies' peers: they must not share the system's encoders, so that a
// fault in those cannot pass both sides. Header-only.
#ifndef MORV_TESTING_PROXY_HAND_WIRE_H
#define MORV_TESTING_PROXY_HAND_WIRE_H

#include <unistd.h>

#include <string>

namespace hand_wire {

inline bool readExactly(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The big-endian uint at 'at' of 'b' (0 past its end).
inline unsigned getUint(const std::string& b, size_t at) {
  if (at + 4 > b.size()) return 0;
  const unsigned char* u = reinterpret_cast<const unsigned char*>(b.data()) + at;
  return (static_cast<unsigned>(u[0]) << 24) | (static_cast<unsigned>(u[1]) << 16) |
         (static_cast<unsigned>(u[2]) << 8) | u[3];
}

// A counted text at '*at', moved past it and its padding.
inline std::string getText(const std::string& b, size_t* at) {
  unsigned n = getUint(b, *at);
  *at += 4;
  if (*at + n > b.size()) return std::string();
  std::string t = b.substr(*at, n);
  *at += (n + 3) / 4 * 4;
  return t;
}

inline void putUint(std::string& out, unsigned v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline void putText(std::string& out, const std::string& t) {
  putUint(out, static_cast<unsigned>(t.size()));
  out += t;
  while (out.size() % 4 != 0) out.push_back('\0');
}

// One whole record, its fragments joined; false at the end of input.
inline bool readRecord(int fd, std::string& rec) {
  rec.clear();
  for (;;) {
    char mark[4];
    if (!readExactly(fd, mark, 4)) return false;
    unsigned m = getUint(std::string(mark, 4), 0);
    std::string frag(m & 0x7FFFFFFF, '\0');
    if (!frag.empty() && !readExactly(fd, &frag[0], frag.size())) return false;
    rec += frag;
    if (m & 0x80000000u) return true;
  }
}

// 'body' as one record (a single last fragment).
inline std::string record(const std::string& body) {
  std::string r;
  putUint(r, 0x80000000u | static_cast<unsigned>(body.size()));
  return r + body;
}

}  // namespace hand_wire

#endif  // MORV_TESTING_PROXY_HAND_WIRE_H
