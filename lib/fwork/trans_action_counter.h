// Transaction statistics of one peer machine: connections and transactions
// in and out, total and failed. Raised by the framework's dispatch and by the
// command drivers. Thread-safe: the counters are atomic.
#ifndef MORV_LIB_FWORK_TRANS_ACTION_COUNTER_H
#define MORV_LIB_FWORK_TRANS_ACTION_COUNTER_H

#include <atomic>

class TransActionCounter {
 public:
  enum countType {
    TOTAL_CONNECTIONS = 0,
    FAILED_CONNECTIONS = 1,
    TOTAL_IN_TRANSACTIONS = 2,
    FAILED_IN_TRANSACTIONS = 3,
    TOTAL_OUT_TRANSACTIONS = 4,
    FAILED_OUT_TRANSACTIONS = 5,
  };

  TransActionCounter() = default;
  TransActionCounter(const TransActionCounter&) = delete;
  TransActionCounter& operator=(const TransActionCounter&) = delete;

  // Raises one counter by one; an unknown type changes nothing.
  void incrData(countType type) {
    if (valid(type)) counts[type].fetch_add(1, std::memory_order_relaxed);
  }
  // The current value of one counter; 0 for an unknown type.
  int getData(countType type) const {
    return valid(type) ? counts[type].load(std::memory_order_relaxed) : 0;
  }

 private:
  static bool valid(countType type) { return type >= TOTAL_CONNECTIONS && type <= FAILED_OUT_TRANSACTIONS; }

  // Each counter on its own: no reader needs two of them to agree, and a
  // machine of a large cluster should not pay for a lock here.
  std::atomic<int> counts[FAILED_OUT_TRANSACTIONS + 1] = {};
};

#endif  // MORV_LIB_FWORK_TRANS_ACTION_COUNTER_H
