// The driver of one inbound transaction class T: builds T on the accepted
// stream and the peer, counts it in the peer's statistics, runs it unless its
// filter refuses, counts a failure and drops its reference. Its 'run' is what
// a command table slot stores. Runs on the thread that accepted the stream.
#ifndef MORV_LIB_FWORK_COMMAND_DRIVER_H
#define MORV_LIB_FWORK_COMMAND_DRIVER_H

#include "lib/fwork/machine.h"
#include "lib/fwork/trans_action.h"
#include "lib/fwork/trans_action_counter.h"
#include "lib/util/dprintf.h"

template <class T>
class CommandDriver {
 public:
  // Returns 1 when the transaction's stream operations succeeded (a
  // filtered transaction counts as such) and the stream still holds its
  // connection, else 0.
  static int run(MvStream& stream, Machine* peer, void* param) {
    T* tx = new T(stream, peer);
    tx->get_ref();
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", __PRETTY_FUNCTION__,
             static_cast<void*>(tx), tx->display_ref());
    tx->setParm(param);
    if (peer != nullptr) peer->getTransactionCounter().incrData(TransActionCounter::TOTAL_IN_TRANSACTIONS);

    if (tx->commandFilter() == 0) {
      tx->execute();
      transactionReleaseControl();
    } else {
      dprintfx(D_COMMAND_FILTER | D_CATALOG, 30, 1, "%1$s: Filter prevented transaction from executing.\n",
               dprintf_command());
    }

    int result;
    if (tx->getStreamStatus() == 0) {
      if (peer != nullptr) peer->getTransactionCounter().incrData(TransActionCounter::FAILED_IN_TRANSACTIONS);
      result = 0;
    } else {
      result = tx->streamConnected() ? 1 : 0;
    }
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", __PRETTY_FUNCTION__,
             static_cast<void*>(tx), tx->display_ref() - 1);
    tx->rel_ref();
    return result;
  }
};

#endif  // MORV_LIB_FWORK_COMMAND_DRIVER_H
