// What the framework's own threads need of the thread layer, in one place:
// starting a named thread, the process-wide thread control and the calling
// thread's current transaction and remote machine.
#ifndef MORV_PLATFORM_MVRAPI_FWORK_FWORK_THREAD_H
#define MORV_PLATFORM_MVRAPI_FWORK_FWORK_THREAD_H

#include <cstdint>
#include <functional>

class Machine;
class TransAction;

namespace fwork {

// Starts 'body' on a new detached thread named 'name'; 0 on success, -1
// (logged) when the thread cannot be created.
int startThread(const char* name, std::function<void()> body);

// Sets the calling thread's current transaction and remote machine; returns
// the previous values through the out-parameters when not null.
void setCurrentTransaction(TransAction* tx, TransAction** previous = nullptr);
TransAction* currentTransaction();
void setRemoteMachine(Machine* m, Machine** previous = nullptr);
Machine* remoteMachine();

// Monotonic milliseconds.
int64_t nowMillis();

}  // namespace fwork

#endif  // MORV_PLATFORM_MVRAPI_FWORK_FWORK_THREAD_H
