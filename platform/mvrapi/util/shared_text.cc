#include "lib/util/shared_text.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

struct SharedText::Entry {
  explicit Entry(const string& v) : text(v) {}
  const string text;
  std::atomic<int> holders{1};
};

namespace {

// The pool, keyed by the entries' own texts. A holder count reaches 0
// only under the write lock, and counts are raised from 0 only under a
// lock, so an entry found in the table is never one being deleted.
struct Pool {
  std::shared_mutex lock;
  std::unordered_map<std::string_view, SharedText::Entry*> table;
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: holders may outlive static destructors
  return *p;
}

std::string_view key(const string& v) { return std::string_view(v.c_str(), static_cast<size_t>(v.length())); }

const string& emptyText() {
  static const string* empty = new string();
  return *empty;
}

}  // namespace

SharedText::Entry* SharedText::acquire(const string& v) {
  if (v.length() == 0) return nullptr;
  Pool& p = pool();
  {
    std::shared_lock<std::shared_mutex> hold(p.lock);
    auto it = p.table.find(key(v));
    if (it != p.table.end()) {
      it->second->holders.fetch_add(1, std::memory_order_relaxed);
      return it->second;
    }
  }
  std::unique_lock<std::shared_mutex> hold(p.lock);
  auto it = p.table.find(key(v));
  if (it != p.table.end()) {
    it->second->holders.fetch_add(1, std::memory_order_relaxed);
    return it->second;
  }
  Entry* e = new Entry(v);
  p.table.emplace(key(e->text), e);
  return e;
}

void SharedText::retain(Entry* e) {
  if (e != nullptr) e->holders.fetch_add(1, std::memory_order_relaxed);
}

void SharedText::release(Entry* e) {
  if (e == nullptr) return;
  // Above one holder the count drops without the lock; the last holder
  // takes the write lock, so no lookup can pick the entry up meanwhile.
  int n = e->holders.load(std::memory_order_relaxed);
  while (n > 1) {
    if (e->holders.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return;
  }
  Pool& p = pool();
  std::unique_lock<std::shared_mutex> hold(p.lock);
  if (e->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  p.table.erase(key(e->text));
  hold.unlock();
  delete e;
}

SharedText& SharedText::operator=(const SharedText& o) {
  if (entry_ == o.entry_) return *this;
  retain(o.entry_);
  release(entry_);
  entry_ = o.entry_;
  return *this;
}

SharedText& SharedText::operator=(const string& v) {
  if (get() == v) return *this;
  Entry* e = acquire(v);
  release(entry_);
  entry_ = e;
  return *this;
}

const string& SharedText::get() const { return entry_ != nullptr ? entry_->text : emptyText(); }

int SharedText::pooledCount() {
  Pool& p = pool();
  std::shared_lock<std::shared_mutex> hold(p.lock);
  return static_cast<int>(p.table.size());
}
