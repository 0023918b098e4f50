// The registration of one external scheduler that receives resource-manager
// events, and the manager that keeps the registrations and hands events to
// them. Delivery: an event queued for a registration whose event queue is
// enabled is sent as transaction 203 (RmApiEventCmd) to the scheduler's
// host and port, on a machine queue of the registration's own, in the order
// the events were queued; an event that no enabled registration takes is
// freed at once.
//
// Thread-safety: the manager's lock ("scheduler_registrations") guards the
// list and the registrations' identity fields. Producers of events take no
// lock of the manager's: queueEvent hands the event to the registrations of
// the list as it stood at its last change (a copy the manager keeps for
// them), and each registration guards its own delivery queue.
#ifndef MORV_LIB_JOB_SCHEDULER_REGISTRATION_H
#define MORV_LIB_JOB_SCHEDULER_REGISTRATION_H

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/fwork/trans_action.h"
#include "lib/sdo/context.h"
#include "lib/sdo/context_list.h"
#include "lib/thread/sync_event.h"
#include "lib/util/mvstring.h"

class MachineQueue;
class RmEvent;
class SchedulerRegistrationManager;

#define MV_SR_ITEM(name, value) constexpr MV_Specification name = static_cast<MV_Specification>(value)
MV_SR_ITEM(MV_VarSchedulerRegistration_scheduler_id, 141001);
MV_SR_ITEM(MV_VarSchedulerRegistration_scheduler_hostname, 141002);
MV_SR_ITEM(MV_VarSchedulerRegistration_scheduler_port, 141003);
MV_SR_ITEM(MV_VarSchedulerRegistration_registration_time, 141004);
#undef MV_SR_ITEM

class SchedulerRegistration : public Context {
 public:
  SchedulerRegistration() {}
  ~SchedulerRegistration() override;

  MV_Type type() const override { return MV_ContextType; }
  MV_Type sub_type() const override { return MV_SchedulerRegistrationType; }
  const char* type_name() const override { return "SchedulerRegistration"; }
  static Context* createNew() { return new SchedulerRegistration(); }

  const string& schedulerId() const { return scheduler_id; }
  void schedulerId(const string& v) { scheduler_id = v; }
  const string& schedulerHostname() const { return scheduler_hostname; }
  void schedulerHostname(const string& v) { scheduler_hostname = v; }
  int schedulerPort() const { return scheduler_port; }
  void schedulerPort(int v) { scheduler_port = v; }
  long registrationTime() const { return registration_time; }
  void registrationTime(long v) { registration_time = v; }
  int queueEnabled() const { return queue_enabled.load(std::memory_order_relaxed); }
  // An event queued after this returns sees the new setting.
  void queueEnabled(int v) {
    std::lock_guard<std::mutex> hold(queue_lock);
    queue_enabled.store(v, std::memory_order_relaxed);
  }

  int encode(MvStream& s) override;
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;
  // The compact record: id, host name, port, registration time.
  int routeFastPath(MvStream& s) override;
  // A new string element holding the scheduler id.
  Element* key();
  // Whether 'e' (a string element) names this registration's id.
  int matches(Element* e);
  int enableRoute() { return 1; }

  // Takes the event over: sends it to the scheduler when the queue is
  // enabled and the host has an address (numeric, or found by
  // resolveHost), else frees it. 0 when it was queued for sending, -1 when
  // it was freed. Thread-safe; events queued by one thread go out in the
  // order it queued them ('mgr' may be null for a lone registration).
  // Never waits for the resolver.
  int queueEvent(RmEvent* event, SchedulerRegistrationManager* mgr);
  // Finds the address of 'host' (a numeric address, the configured address
  // of that machine, else the resolver's first) and keeps it for event
  // delivery. Called when a scheduler registers and when the registrations
  // are loaded, never under the manager's lock: the resolver may wait.
  // 0 when the host has an address, -1 when it has none (kept for none, so
  // a later registration looks again). Thread-safe.
  static int resolveHost(const string& host);
  int resolveAddress() { return resolveHost(scheduler_hostname); }
  // Stops delivery: drops the machine queue (events not yet sent are
  // dropped with it).
  void closeEventQueue();
  // The delivery queue with a reference for the caller, or null when no
  // event was ever queued.
  MachineQueue* eventQueue();

 private:
  string scheduler_id;
  string scheduler_hostname;
  int scheduler_port = 0;
  long registration_time = 0;
  std::mutex queue_lock;  // guards event_queue; held while an event is queued
  std::atomic<int> queue_enabled{1};  // set under queue_lock
  MachineQueue* event_queue = nullptr;  // delivery state: made on first use
};

class SchedulerRegistrationManager {
 public:
  SchedulerRegistrationManager();
  virtual ~SchedulerRegistrationManager();
  SchedulerRegistrationManager(const SchedulerRegistrationManager&) = delete;
  SchedulerRegistrationManager& operator=(const SchedulerRegistrationManager&) = delete;

  // The registration lock and its trace name.
  Semaphore& lock() { return registration_lock; }
  static const char* lockName() { return "scheduler_registrations"; }

  // The list operations; the caller holds the lock.
  // Appends 'r' (the list takes a reference); a registration with the same
  // id is replaced.
  virtual void addSchedulerRegistration(SchedulerRegistration* r);
  // The registration of that id, or null; no reference is taken.
  SchedulerRegistration* getSchedulerRegistration(const string& id);
  // True when a registration of that id was removed.
  virtual bool removeSchedulerRegistration(const string& id);
  // The registrations become exactly those of 'list'.
  virtual void replaceSchedulerRegistrations(ContextList<SchedulerRegistration>& list);
  virtual void destroySchedulerRegistrations();
  int count() const { return registrations.size(); }
  // Whether any registration was there at the last change of the list:
  // read without the lock (so it may be a change behind), for producers
  // that prepare an event only when someone may receive it.
  bool mayDeliver() const { return known_count.load(std::memory_order_relaxed) > 0; }
  ContextList<SchedulerRegistration>& list() { return registrations; }

  // Hands 'event' to the registration it is addressed to, or to every
  // registration when its scheduler id is empty, and takes the event
  // over: it is freed once every registration is done with it (at once
  // when none took it). Needs no lock (the caller may hold it): the
  // registrations are those of the list at its last change.
  void queueEvent(RmEvent* event);

  // Back-pressure for the producers of events: waits, at most
  // 'timeout_ms', while the event queue of a registration holds more than
  // kEventBacklog events and is getting them through to its scheduler
  // (MachineQueue::waitForRoom: a scheduler that fails or has answered
  // nothing for kEventStallMs holds nobody back). So a scheduler slower
  // than the updates slows the taking of updates instead of filling memory,
  // and no event is dropped for it. Needs no lock; the caller holds none
  // that an event's sender takes. True when there is room.
  static constexpr int kEventBacklog = 2048;
  static constexpr int kEventStallMs = 2000;
  bool waitForEventRoom(int timeout_ms);

  // At shutdown: every registration's queue stops taking events, and what
  // is queued gets one more attempt; waits until all are sent or dropped,
  // at most 'timeout_ms' in all. 0 when drained, -1 at the deadline. Takes
  // the lock itself (the caller must not hold it) only to list the queues.
  int drainEventQueues(int timeout_ms);

 protected:
  // After every change of the list, under the lock: the copy the
  // producers of events read is made anew.
  void noteCount();

  Semaphore registration_lock;
  ContextList<SchedulerRegistration> registrations;  // notOwner: one reference each
  std::atomic<int> known_count{0};  // the list's size at its last change

 private:
  // The registrations at the last change of the list, each with a
  // reference of the copy's own, released when the last reader drops it.
  typedef std::vector<SchedulerRegistration*> Delivery;
  std::shared_ptr<const Delivery> current() const;
  mutable std::mutex delivery_lock;  // guards delivery (a leaf lock)
  std::shared_ptr<const Delivery> delivery;
};

#endif  // MORV_LIB_JOB_SCHEDULER_REGISTRATION_H
