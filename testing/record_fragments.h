// A record's body framed as a record stream sends it: one fragment of
// 'first' bytes (none when 'first' is 0), then fragments of 'chunk' bytes
// (the rest in one when 'chunk' is 0), each after its 4-byte mark, the
// last one marked last. For tests of readers across fragment marks.
#ifndef MORV_TESTING_RECORD_FRAGMENTS_H
#define MORV_TESTING_RECORD_FRAGMENTS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

inline std::string recordFragments(const std::string& body, size_t first, size_t chunk) {
  std::vector<size_t> cuts;
  if (first > 0) cuts.push_back(first);
  for (size_t at = first + chunk; chunk > 0 && at < body.size(); at += chunk) cuts.push_back(at);
  cuts.push_back(body.size());
  std::string out;
  size_t from = 0;
  for (size_t i = 0; i < cuts.size(); ++i) {
    uint32_t len = static_cast<uint32_t>(cuts[i] - from);
    uint32_t mark = len | (i + 1 == cuts.size() ? 0x80000000u : 0);
    for (int sh = 24; sh >= 0; sh -= 8) out += static_cast<char>((mark >> sh) & 0xff);
    out.append(body, from, len);
    from = cuts[i];
  }
  return out;
}

}  // namespace testing_support

#endif  // MORV_TESTING_RECORD_FRAGMENTS_H
