// A peer host as the framework sees it: its name, its address, its
// transaction statistics, its last known protocol version and the outbound
// queues to the daemons on it. The cluster model's machine classes build on
// it. Thread-safety: the counters and the version are atomic; the queues
// are created under 'queueLock'; name and address are constant once the
// machine is published.
#ifndef MORV_LIB_FWORK_MACHINE_H
#define MORV_LIB_FWORK_MACHINE_H

#include <atomic>
#include <mutex>

#include "lib/fwork/trans_action.h"
#include "lib/fwork/trans_action_counter.h"
#include "lib/util/mvstring.h"

class MachineQueue;
class OutboundTransAction;

class Machine {
 public:
  // 'address' is the host's numeric address text (IPv4 or IPv6).
  Machine(const string& name, const string& address);
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;
  virtual ~Machine();

  const string& getName() const { return name; }
  const string& getAddress() const { return address; }
  TransActionCounter& getTransactionCounter() { return counter; }

  // The protocol version the daemons of this host last spoke, -1 while
  // unknown. The framework
  // records it from each request's header on a connection that proves a
  // daemon sent it; a protocol reset (36) sets it again.
  int getLastKnownVersion() const { return lastKnownVersion.load(std::memory_order_acquire); }
  void setLastKnownVersion(int v) { lastKnownVersion.store(v, std::memory_order_release); }

  // Ports of the daemons on this host, used when their queues are created.
  void setMasterPort(int p) { masterPort = p; }
  void setMasterDgramPort(int p) { masterDgramPort = p; }
  void setStartdPort(int p) { startdPort = p; }
  void setScheddPort(int p) { scheddPort = p; }
  int startdStreamPort() const { return startdPort; }

  // Put 'tx' on the queue to that daemon of this host; the queue owns it
  // from then on (on failure it is released). 0 on success, -1 when the
  // queue refused it.
  int queueStreamMaster(OutboundTransAction* tx);
  int queueDgramMaster(OutboundTransAction* tx);
  int queueStartd(OutboundTransAction* tx);
  int queueSchedd(OutboundTransAction* tx);
  // A queue of transactions run on this machine's queue thread without a
  // connection: the updates of this machine are applied one at a time in
  // arrival order. The queue exists only while it has work.
  int queueLocal(OutboundTransAction* tx);
  // The same, but 'tx' runs at once on the calling thread when nothing of
  // this machine is queued or running (MachineQueue::enqueueOrRun): a
  // request's worker applies it without a hand-off, and the order of the
  // machine's updates is kept.
  int runLocal(OutboundTransAction* tx);
  // Whether the machine holds a local queue now (for tests).
  bool hasLocalQueue() const;

  // Compares host names; 0 when they name the same host (case-blind, and a
  // short name matches its domain-qualified form).
  int nameCompare(const string& other) const { return nameCompare(name, other); }
  static int nameCompare(const string& a, const string& b);
  // Whether nameCompare gives 0 for the two names (null is empty).
  static bool sameName(const char* a, const char* b);

 private:
  MachineQueue* queueFor(MachineQueue*& slot, int port, SocketType type);
  // The local queue, made when missing, with a reference for the caller.
  MachineQueue* localQueueRef();
  // Gives back the caller's reference on 'q', and the machine's own when
  // 'q' is idle (nothing queued, running or handed to the senders): a
  // machine keeps a local queue only while it has work in it, so the
  // thousands of idle machines of a large cluster pay nothing for one.
  void dropIdleLocalQueue(MachineQueue* q);
  // The same for a local queue that ran work after its caller returned
  // (the caller holds one reference of its own, 'refs' in all with the
  // machine's): lets 'q' go from the machine that still owns it, if any.
  static void dropIdleLocalQueueOf(MachineQueue* q, int refs);
  friend class MachineQueue;

  const string name;
  const string address;
  TransActionCounter counter;
  // Atomic: one word, read by every request of the host.
  std::atomic<int> lastKnownVersion{-1};

  int masterPort = 9616;
  int masterDgramPort = 9617;
  int startdPort = 9611;
  int scheddPort = 9605;

  // Guards the queue pointers below: one of a few locks shared by all
  // machines (it is held only to make or let go of a queue), so that a
  // machine pays no lock of its own for it.
  std::mutex& queueLock() const { return queueLockOf(this); }
  // The queue lock of the machine at 'm' (from its address alone: 'm' is
  // not read).
  static std::mutex& queueLockOf(const Machine* m);
  MachineQueue* masterStreamQueue = nullptr;
  MachineQueue* masterDgramQueue = nullptr;
  MachineQueue* startdQueue = nullptr;
  MachineQueue* scheddQueue = nullptr;
  MachineQueue* localQueue = nullptr;
};

#endif  // MORV_LIB_FWORK_MACHINE_H
