/*
 * Keeps three hash maps from name to machine and answers a lookup by trying them from the
 * strictest match to the loosest. add() fills them together, so find() needs at most three probes
 * and no walk.
 */
#include "master/machine_name_index.h"

#include <cctype>

namespace {

std::string lowered(const char* s, size_t n) {
  std::string out(s, n);
  for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void MachineNameIndex::clear() {
  exact_.clear();
  lower_.clear();
  by_short_.clear();
}

void MachineNameIndex::add(const string& name, Machine* m) {
  const char* s = name.c_str() != nullptr ? name.c_str() : "";
  std::string text(s);
  if (text.empty() || m == nullptr) return;
  exact_.emplace(text, m);
  lower_.emplace(lowered(s, text.size()), m);
  size_t dot = text.find('.');
  // "Node2.example.org" is filed under "node2"; emplace leaves an existing key alone, so the first
  // machine added keeps it.
  if (dot != std::string::npos && dot > 0) by_short_.emplace(lowered(s, dot), m);
}

Machine* MachineNameIndex::find(const string& name) const {
  const char* s = name.c_str() != nullptr ? name.c_str() : "";
  std::string text(s);
  if (text.empty()) return nullptr;
  auto it = exact_.find(text);
  if (it != exact_.end()) return it->second;
  it = lower_.find(lowered(s, text.size()));
  if (it != lower_.end()) return it->second;
  size_t dot = text.find('.');
  if (dot == std::string::npos) {
    // A short name: a machine known by a qualified form of it.
    it = by_short_.find(lowered(s, text.size()));
    return it != by_short_.end() ? it->second : nullptr;
  }
  // A qualified name: a machine known by its short form.
  if (dot == 0) return nullptr;
  // "n1.example.org" finds a machine added as "n1", but not one added as "n1.other.org", whose
  // full name is its key in lower_.
  it = lower_.find(lowered(s, dot));
  return it != lower_.end() ? it->second : nullptr;
}
