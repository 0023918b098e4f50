// What the threads of a test did, in order: entries added from any thread,
// read back whole. Header-only.
#ifndef MORV_TESTING_JOURNAL_H
#define MORV_TESTING_JOURNAL_H

#include <mutex>
#include <string>
#include <vector>

class Journal {
 public:
  void add(const std::string& s) {
    std::lock_guard<std::mutex> l(m_);
    v_.push_back(s);
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> l(m_);
    return v_;
  }
  size_t size() { return get().size(); }

 private:
  std::mutex m_;
  std::vector<std::string> v_;
};

#endif  // MORV_TESTING_JOURNAL_H
