/*
 * Adapts the thread layer to the framework: callables become thread bodies, and the untyped
 * per-thread pointers become transactions and machines.
 */
#include "platform/mvrapi/fwork/fwork_thread.h"

#include <chrono>

#include "lib/fwork/trans_action.h"
#include "lib/thread/thread.h"

namespace fwork {
namespace {

// Owns 'arg': the callable is deleted on the new thread once it has run.
void runBody(void* arg) {
  std::function<void()>* body = static_cast<std::function<void()>*>(arg);
  (*body)();
  delete body;
}

}  // namespace

int startThread(const char* name, std::function<void()> body) {
  // On the heap, because the thread may outlive this call and its parameter.
  std::function<void()>* b = new std::function<void()>(std::move(body));
  int rc = Thread::start(runBody, b, 0, name);
  if (rc < 0) {
    // No thread runs, so runBody will not delete it.
    delete b;
    return -1;
  }
  return 0;
}

void setCurrentTransaction(TransAction* tx, TransAction** previous) {
  void* old = Thread::txPtr(tx);
  if (previous) *previous = static_cast<TransAction*>(old);
}
TransAction* currentTransaction() { return static_cast<TransAction*>(Thread::txPtr()); }
void setRemoteMachine(Machine* m, Machine** previous) {
  void* old = Thread::remoteMachine(m);
  if (previous) *previous = static_cast<Machine*>(old);
}
Machine* remoteMachine() { return static_cast<Machine*>(Thread::remoteMachine()); }

int64_t nowMillis() {
  using namespace std::chrono;
  // Counts from an arbitrary start, so only differences between two values mean anything.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace fwork

void transactionGainControl() { Thread::gainControl(); }
void transactionReleaseControl() { Thread::loseControl(); }
