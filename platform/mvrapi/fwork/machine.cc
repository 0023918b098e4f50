#include "lib/fwork/machine.h"

#include <strings.h>

#include <cstdint>
#include <cstring>

#include "lib/fwork/machine_queue.h"
#include "lib/fwork/trans_action.h"
#include "lib/util/dprintf.h"

Machine::Machine(const string& n, const string& a) : name(n), address(a) {}

std::mutex& Machine::queueLockOf(const Machine* m) {
  constexpr size_t kLocks = 64;
  static std::mutex* const locks = new std::mutex[kLocks];  // never destroyed: used until exit
  uintptr_t p = reinterpret_cast<uintptr_t>(m);
  return locks[(p >> 4 ^ p >> 12) % kLocks];
}

Machine::~Machine() {
  {
    // A run deferred past its caller no longer finds this machine.
    std::lock_guard<std::mutex> hold(queueLock());
    if (localQueue != nullptr) localQueue->owner.store(nullptr);
  }
  MachineQueue* qs[] = {masterStreamQueue, masterDgramQueue, startdQueue, scheddQueue, localQueue};
  for (MachineQueue* q : qs) {
    if (q != nullptr) q->rel_ref();
  }
}

MachineQueue* Machine::queueFor(MachineQueue*& slot, int port, SocketType type) {
  std::lock_guard<std::mutex> hold(queueLock());
  if (slot == nullptr) {
    SocketFamily family = address.find(':') >= 0 ? AfInet6 : AfInet;
    slot = new MachineQueue(family, address, port, type);
  }
  return slot;
}

namespace {

int put(MachineQueue* q, OutboundTransAction* tx, Machine* m, bool runHere = false) {
  if (tx == nullptr) return -1;
  tx->get_ref();
  int rc = runHere ? q->enqueueOrRun(tx, m) : q->enqueue(tx, m);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "%s: Transaction %d to %s not queued: the queue (%s) is closed.\n", __PRETTY_FUNCTION__,
             tx->commandNumber(), m->getName().c_str(), q->description().c_str());
  }
  tx->rel_ref();
  return rc;
}

}  // namespace

int Machine::queueStreamMaster(OutboundTransAction* tx) {
  return put(queueFor(masterStreamQueue, masterPort, SockStream), tx, this);
}
int Machine::queueDgramMaster(OutboundTransAction* tx) {
  return put(queueFor(masterDgramQueue, masterDgramPort, SockDgram), tx, this);
}
int Machine::queueStartd(OutboundTransAction* tx) {
  return put(queueFor(startdQueue, startdPort, SockStream), tx, this);
}
int Machine::queueSchedd(OutboundTransAction* tx) {
  return put(queueFor(scheddQueue, scheddPort, SockStream), tx, this);
}
MachineQueue* Machine::localQueueRef() {
  std::lock_guard<std::mutex> hold(queueLock());
  if (localQueue == nullptr) {
    localQueue = MachineQueue::createLocal(name);
    localQueue->owner.store(this);
  }
  localQueue->get_ref("Machine::localQueueRef");
  return localQueue;
}

void Machine::dropIdleLocalQueue(MachineQueue* q) {
  // Every other user of the queue took a reference under the queue lock,
  // so no one can start using it once it is seen idle there with only the
  // machine's reference and the caller's.
  dropIdleLocalQueueOf(q, 2);
  q->rel_ref("Machine::localQueueRef");
}

void Machine::dropIdleLocalQueueOf(MachineQueue* q, int refs) {
  Machine* m = q->owner.load();
  if (m == nullptr) return;
  std::lock_guard<std::mutex> hold(queueLockOf(m));
  // Still the owner under its lock: the machine clears the link under the
  // same lock before it goes, so it is alive here.
  if (q->owner.load() != m || m->localQueue != q || !q->idleWithRefs(refs)) return;
  m->localQueue = nullptr;
  q->owner.store(nullptr);
  q->rel_ref("Machine::localQueue");  // the caller's reference keeps it
}

bool Machine::hasLocalQueue() const {
  std::lock_guard<std::mutex> hold(queueLock());
  return localQueue != nullptr;
}

int Machine::queueLocal(OutboundTransAction* tx) {
  MachineQueue* q = localQueueRef();
  int rc = put(q, tx, this);
  dropIdleLocalQueue(q);
  return rc;
}

int Machine::runLocal(OutboundTransAction* tx) {
  MachineQueue* q = localQueueRef();
  int rc = put(q, tx, this, true);
  dropIdleLocalQueue(q);
  return rc;
}

bool Machine::sameName(const char* x, const char* y) {
  if (x == nullptr) x = "";
  if (y == nullptr) y = "";
  if (strcasecmp(x, y) == 0) return true;
  // A short name matches its domain-qualified form.
  size_t lx = std::strlen(x), ly = std::strlen(y);
  const char* shorter = lx < ly ? x : y;
  const char* longer = lx < ly ? y : x;
  size_t ls = std::strlen(shorter);
  return ls > 0 && std::strchr(shorter, '.') == nullptr && strncasecmp(shorter, longer, ls) == 0 &&
         longer[ls] == '.';
}

int Machine::nameCompare(const string& a, const string& b) {
  const char* x = a.c_str() ? a.c_str() : "";
  const char* y = b.c_str() ? b.c_str() : "";
  if (sameName(x, y)) return 0;
  return strcasecmp(x, y) < 0 ? -1 : 1;
}
