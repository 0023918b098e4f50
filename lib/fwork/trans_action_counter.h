// Transaction statistics of one peer machine: connections and transactions
// in and out, total and failed. Raised by the framework's dispatch and by the
// command drivers. Thread-safe: every change and read is under 'dataLock'.
#ifndef MORV_LIB_FWORK_TRANS_ACTION_COUNTER_H
#define MORV_LIB_FWORK_TRANS_ACTION_COUNTER_H

#include "lib/thread/sync_event.h"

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
    dataLock.p();
    if (int* c = slot(type)) ++*c;
    dataLock.v();
  }
  // The current value of one counter; 0 for an unknown type.
  int getData(countType type) const {
    dataLock.pr();
    const int* c = const_cast<TransActionCounter*>(this)->slot(type);
    int v = c ? *c : 0;
    dataLock.v();
    return v;
  }

 private:
  int* slot(countType type) {
    switch (type) {
      case TOTAL_CONNECTIONS: return &totalConnections;
      case FAILED_CONNECTIONS: return &failedConnections;
      case TOTAL_IN_TRANSACTIONS: return &totalInboundTransactions;
      case FAILED_IN_TRANSACTIONS: return &failedInboundTransactions;
      case TOTAL_OUT_TRANSACTIONS: return &totalOutboundTransactions;
      case FAILED_OUT_TRANSACTIONS: return &failedOutboundTransactions;
    }
    return nullptr;
  }

  mutable Semaphore dataLock{1, 0, SEM_DEFAULT};  // guards the six counters
  int totalConnections = 0;
  int failedConnections = 0;
  int totalInboundTransactions = 0;
  int failedInboundTransactions = 0;
  int totalOutboundTransactions = 0;
  int failedOutboundTransactions = 0;
};

#endif  // MORV_LIB_FWORK_TRANS_ACTION_COUNTER_H
