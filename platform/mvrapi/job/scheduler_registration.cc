// Scheduler registrations: routing, and the delivery of events to the
// registered schedulers as transaction 203 on a machine queue of each
// registration.
#include "lib/job/scheduler_registration.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/config/mv_machine.h"
#include "lib/fwork/all_commands.h"
#include "lib/fwork/machine_queue.h"
#include "lib/fwork/route_flag.h"
#include "lib/job/rm_event.h"
#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"

namespace {

// Names the transaction's hold on its event, both when it is taken and when it is released.
const char kEventLabel[] = "RmEventOutboundTransaction";

// One event on its way to one scheduler: the event element, the end of the
// record, then the scheduler's answer (one int). Tried three times.
class RmEventOutboundTransaction : public OutboundTransAction {
 public:
  // The reference lasts as long as the transaction, so the event stays alive in the queue after
  // the producer has let go of it. One event can thus wait in several schedulers' queues at once.
  explicit RmEventOutboundTransaction(RmEvent* e) : OutboundTransAction(RmApiEventCmd, SockStream), event(e) {
    event->get_ref(kEventLabel);
    origin(MV_XactResd);
    destination(MV_XactAPI);
  }
  ~RmEventOutboundTransaction() override { event->rel_ref(kEventLabel); }

  void set_thread_control() override { transactionReleaseControl(); }
  // The whole exchange in one go: the event, the end of the record, then the answer. The value of
  // the answer is not examined; it only matters that one could be read.
  void do_command() override {
    stream->encode();
    // The record is sent at once, since the scheduler can only answer a request that has left the
    // buffer.
    int rc = putEvent() && stream->endofrecord(TRUE);
    if (rc) {
      stream->decode();
      int ack = 0;
      rc = stream->route(ack);
    }
    streamStatus = rc;
    if (!rc)
      dprintfx(D_ALWAYS, "%s: %s could not be sent.\n", __PRETTY_FUNCTION__,
               mvr_event_type_name(event->eventType()));
  }
  // A run of events to one scheduler goes out before their answers are
  // read: the scheduler answers the records of a connection in order.
  bool hasSplitForm() const override { return true; }
  // The first half of do_command, without waiting for the answer. Each request sent this way needs
  // one splitReply, in the same order.
  void splitRequest() override {
    stream->encode();
    streamStatus = putEvent() && stream->endofrecord(TRUE);
    if (!streamStatus) logNotSent();
  }
  // Reads exactly one answer. Reading more or fewer would pair later answers with the wrong
  // events.
  void splitReply() override {
    stream->decode();
    int ack = 0;
    streamStatus = stream->route(ack);
    if (!streamStatus) logNotSent();
  }
  // Attempts 1 and 2 give RETRY and attempt 3 gives DEQUEUE, so an event that cannot be delivered
  // does not stay at the head of the queue.
  ReInitRC_t reInit(int attempts) override { return attempts < 3 ? RETRY : DEQUEUE; }

 private:
  // The event's bytes as they were made when it was queued, else the
  // event encoded now.
  int putEvent() {
    // Empty when encodeOnce was not called or failed; the event is then encoded on this stream
    // instead.
    const std::string& bytes = event->encodedBytes();
    if (!bytes.empty()) return stream->putBytes(bytes.data(), static_cast<unsigned>(bytes.size()));
    Element* e = event;
    return stream->route(e);
  }
  void logNotSent() {
    dprintfx(D_ALWAYS, "%s: %s could not be sent.\n", __PRETTY_FUNCTION__, mvr_event_type_name(event->eventType()));
  }
  RmEvent* event;
};

// The buffer has the size of an IPv6 address and so holds an IPv4 one too. inet_pton gives 1 only
// for a valid text; 0 and -1 both mean it is not numeric.
bool isNumericAddress(const char* h) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, h, buf) == 1 || inet_pton(AF_INET6, h, buf) == 1;
}

// The addresses found by resolveHost, by host name.
std::mutex known_addresses_lock;  // guards known_addresses
// Filled by resolveHost and read by knownAddress, so that queueing an event never has to look up a
// name.
std::map<std::string, std::string> known_addresses;

// The address of 'host' as resolveHost found it; empty when it found none or
// never looked. Does not wait for the resolver.
string knownAddress(const string& host) {
  const char* h = host.c_str() ? host.c_str() : "";
  // An empty name, or one that begins with a dash, counts as no host and is not looked up.
  if (*h == '\0' || *h == '-') return string();
  if (isNumericAddress(h)) return host;
  // The address is copied out while the lock is held, because resolveHost may replace or erase the
  // entry afterwards.
  std::lock_guard<std::mutex> hold(known_addresses_lock);
  auto it = known_addresses.find(h);
  return it == known_addresses.end() ? string() : string(it->second.c_str());
}

// The numeric address of 'host': the text itself when it is one, the
// configured address of that machine, else the first address the resolver
// gives. Empty when there is none.
string addressOf(const string& host) {
  const char* h = host.c_str() ? host.c_str() : "";
  if (*h == '\0' || *h == '-') return string();
  if (isNumericAddress(h)) return host;
  // A configured machine takes precedence over the resolver. One without an address falls through
  // to getaddrinfo.
  MvMachine* m = MvMachine::find_machine(h, "SchedulerRegistration address");
  if (m != nullptr) {
    // Copied into a local string before the machine's reference is given back.
    string a = m->get_machine_address();
    m->rel_ref("SchedulerRegistration address");
    if (a.length() > 0) return a;
  }
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  // This can wait on the network, so it must not be called with known_addresses_lock or a queue
  // lock held.
  if (getaddrinfo(h, nullptr, &hints, &res) != 0 || res == nullptr) return string();
  // Stays empty for any address family other than the two below, which callers take as no address
  // found.
  char text[INET6_ADDRSTRLEN] = "";
  if (res->ai_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
  else if (res->ai_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<struct sockaddr_in6*>(res->ai_addr)->sin6_addr, text, sizeof text);
  freeaddrinfo(res);
  return string(text);
}

}  // namespace

// Looks a host up and keeps the answer for knownAddress. It has to run for a named host before
// events are queued, as queueEvent only consults the table. Returns 0 when there is an address,
// else -1.
int SchedulerRegistration::resolveHost(const string& host) {
  const char* h = host.c_str() ? host.c_str() : "";
  // These names never enter the table, since knownAddress settles them without it.
  if (*h == '\0' || *h == '-' || isNumericAddress(h)) return addressOf(host).length() > 0 ? 0 : -1;
  // Resolved before the lock is taken, so a slow lookup does not hold up threads that are queueing
  // events.
  string address = addressOf(host);
  std::lock_guard<std::mutex> hold(known_addresses_lock);
  if (address.length() == 0) {
    // A failed lookup also forgets an earlier address, so new queues are not made for a host that
    // no longer resolves.
    known_addresses.erase(h);
    return -1;
  }
  known_addresses[h] = address.c_str();
  return 0;
}

SchedulerRegistration::~SchedulerRegistration() { closeEventQueue(); }

// The pointer is taken out under the lock, so two callers cannot both release the queue, and the
// release itself runs outside it. Closing does not disable the registration: a later queueEvent
// makes a new queue if events are still enabled.
void SchedulerRegistration::closeEventQueue() {
  MachineQueue* q;
  {
    std::lock_guard<std::mutex> hold(queue_lock);
    q = event_queue;
    event_queue = nullptr;
  }
  if (q != nullptr) q->rel_ref("SchedulerRegistration");
}

// The reference is taken under the lock, so closeEventQueue cannot release the queue in between.
// The caller gives it back under the same label. Null means that no queue is open.
MachineQueue* SchedulerRegistration::eventQueue() {
  std::lock_guard<std::mutex> hold(queue_lock);
  if (event_queue != nullptr) event_queue->get_ref("SchedulerRegistration::eventQueue");
  return event_queue;
}

int SchedulerRegistration::encode(MvStream& s) {
  return route_variable(s, MV_VarSchedulerRegistration_scheduler_id) &&
         route_variable(s, MV_VarSchedulerRegistration_scheduler_hostname) &&
         route_variable(s, MV_VarSchedulerRegistration_scheduler_port) &&
         route_variable(s, MV_VarSchedulerRegistration_registration_time);
}

Element* SchedulerRegistration::fetch(MV_Specification spec) {
  switch (static_cast<int>(spec)) {
    case MV_VarSchedulerRegistration_scheduler_id: return Element::allocate_string(scheduler_id);
    case MV_VarSchedulerRegistration_scheduler_hostname: return Element::allocate_string(scheduler_hostname);
    case MV_VarSchedulerRegistration_scheduler_port: return Element::allocate_int(scheduler_port);
    case MV_VarSchedulerRegistration_registration_time: return Element::allocate_int64(registration_time);
    default: return nullptr;
  }
}

int SchedulerRegistration::do_insert(MV_Specification spec, Element* e) {
  // The time travels as a 64-bit value while the field is a long, so it passes through this
  // variable and is stored only after a successful conversion.
  int64 t = 0;
  switch (static_cast<int>(spec)) {
    case MV_VarSchedulerRegistration_scheduler_id: return e != nullptr && e->to_string(scheduler_id);
    case MV_VarSchedulerRegistration_scheduler_hostname: return e != nullptr && e->to_string(scheduler_hostname);
    case MV_VarSchedulerRegistration_scheduler_port: return e != nullptr && e->to_int(scheduler_port);
    case MV_VarSchedulerRegistration_registration_time:
      if (e == nullptr || !e->to_int64(t)) return 0;
      registration_time = static_cast<long>(t);
      return 1;
    default:
      return Context::do_insert(spec, e);
  }
}

// The four fields in a fixed order without tags. The same line serves both directions, so a change
// of order or type changes the format for both sides.
int SchedulerRegistration::routeFastPath(MvStream& s) {
  int64_t t = registration_time;
  int rc = s.route(scheduler_id) && s.route(scheduler_hostname) && s.route(scheduler_port) && s.route(t);
  // When encoding, t was only a copy; when decoding, the field is set only after all four items
  // have arrived.
  if (rc && s.isDecoding()) registration_time = static_cast<long>(t);
  return rc;
}

// The scheduler id alone identifies a registration, here and in matches; host, port and time play
// no part.
Element* SchedulerRegistration::key() { return Element::allocate_string(scheduler_id); }

int SchedulerRegistration::matches(Element* e) {
  string other;
  return e != nullptr && e->to_string(other) && other == scheduler_id;
}

// Puts the event on this scheduler's queue, opening the queue on first use. Returns 0 once it is
// queued and -1 otherwise; 0 says nothing about delivery.
int SchedulerRegistration::queueEvent(RmEvent* event, SchedulerRegistrationManager*) {
  if (event == nullptr) return -1;
  // An early test that saves building a transaction. It is repeated under the lock, since the
  // queue may be disabled in between.
  if (!queueEnabled()) {
    dprintfx(D_DAEMON, "%s: event queue of scheduler %s is disabled; %s not sent.\n", __PRETTY_FUNCTION__,
             scheduler_id.c_str(), mvr_event_type_name(event->eventType()));
    return -1;
  }
  // Made before the lock: only the queueing itself is serialised.
  RmEventOutboundTransaction* tx = new RmEventOutboundTransaction(event);
  // Our own reference keeps the transaction valid until the end of the method. If it was not
  // queued, the release below frees it and with it its hold on the event.
  tx->get_ref("SchedulerRegistration::queueEvent");
  int rc = -1;
  {
    std::lock_guard<std::mutex> hold(queue_lock);
    if (!queue_enabled.load(std::memory_order_relaxed)) {
      dprintfx(D_DAEMON, "%s: event queue of scheduler %s is disabled; %s not sent.\n", __PRETTY_FUNCTION__,
               scheduler_id.c_str(), mvr_event_type_name(event->eventType()));
    } else if (event_queue == nullptr && (scheduler_port <= 0 || scheduler_port > 65535)) {
      // The port must lie between 1 and 65535, but is checked only when a queue has to be made. An
      // open queue keeps its address and port until closeEventQueue.
      dprintfx(D_ALWAYS, "%s: scheduler %s has no valid port (%d).\n", __PRETTY_FUNCTION__, scheduler_id.c_str(),
               scheduler_port);
    } else {
      if (event_queue == nullptr) {
        // Only the table is consulted, because a name lookup here would hold the lock. An address
        // that contains a colon gives an IPv6 queue, any other an IPv4 one. If none is known,
        // event_queue stays null and the next event tries again.
        string address = knownAddress(scheduler_hostname);
        if (address.length() > 0)
          event_queue =
              new MachineQueue(address.find(':') >= 0 ? AfInet6 : AfInet, address, scheduler_port, SockStream);
        else
          dprintfx(D_ALWAYS, "%s: host %s of scheduler %s cannot be reached.\n", __PRETTY_FUNCTION__,
                   scheduler_hostname.c_str(), scheduler_id.c_str());
      }
      // Still under the lock, so closeEventQueue cannot release the queue during the call.
      if (event_queue != nullptr) rc = event_queue->enqueue(tx);
    }
  }
  tx->rel_ref("SchedulerRegistration::queueEvent");
  return rc == 0 ? 0 : -1;
}

// The manager.

SchedulerRegistrationManager::SchedulerRegistrationManager() : registration_lock(1, 0, SEM_DEFAULT) {
  registrations.notOwner();
  registrations.donotLocate();
}

SchedulerRegistrationManager::~SchedulerRegistrationManager() { destroySchedulerRegistrations(); }

// A registration with the same id is removed first, so an id occurs once and the newcomer goes to
// the end of the list.
void SchedulerRegistrationManager::addSchedulerRegistration(SchedulerRegistration* r) {
  if (r == nullptr) return;
  removeSchedulerRegistration(r->schedulerId());
  registrations.insert_last(r);
  noteCount();
}

// The pointer comes without a reference of its own, so it must not be used after the registration
// has left the list.
SchedulerRegistration* SchedulerRegistrationManager::getSchedulerRegistration(const string& id) {
  UiList<SchedulerRegistration>::cursor_t c = nullptr;
  for (SchedulerRegistration* r = registrations.next(c); r != nullptr; r = registrations.next(c))
    if (r->schedulerId() == id) return r;
  return nullptr;
}

// Empties the list from the front into a second one, leaves out the first match, and moves the
// rest back in their old order. Removing b from a, b, c leaves a, c.
bool SchedulerRegistrationManager::removeSchedulerRegistration(const string& id) {
  ContextList<SchedulerRegistration> keep;
  keep.notOwner();
  keep.donotLocate();
  bool removed = false;
  while (registrations.size() > 0) {
    SchedulerRegistration* r = registrations.delete_first();  // the list's reference comes with it
    if (r == nullptr) continue;
    if (!removed && r->schedulerId() == id) {
      removed = true;
      r->rel_ref("SchedulerRegistrationManager");
      continue;
    }
    // Added to the new list before the old list's reference is dropped, so the registration is not
    // without a holder in between.
    keep.insert_last(r);
    r->rel_ref("SchedulerRegistrationManager");
  }
  registrations.transfer(keep);
  noteCount();
  return removed;
}

// The old registrations go first, then those of the given list are added in order. The list must
// not be the manager's own, which is emptied before it would be read.
void SchedulerRegistrationManager::replaceSchedulerRegistrations(ContextList<SchedulerRegistration>& list) {
  destroySchedulerRegistrations();
  UiList<SchedulerRegistration>::cursor_t c = nullptr;
  for (SchedulerRegistration* r = list.next(c); r != nullptr; r = list.next(c)) registrations.insert_last(r);
  noteCount();
}

void SchedulerRegistrationManager::destroySchedulerRegistrations() {
  registrations.clearList();
  noteCount();
}

// Publishes the count and a fresh delivery list, so it must follow every change to registrations;
// without it events would still go to the former set.
void SchedulerRegistrationManager::noteCount() {
  known_count.store(registrations.size(), std::memory_order_relaxed);
  // A new list is built each time, because other threads may be walking the published one.
  Delivery* list = new Delivery;
  UiList<SchedulerRegistration>::cursor_t c = nullptr;
  for (SchedulerRegistration* r = registrations.next(c); r != nullptr; r = registrations.next(c)) {
    // These references keep a removed registration alive for threads that still deliver from an
    // older list. The deleter below gives them back when the last user drops it.
    r->get_ref("SchedulerRegistrationManager delivery");
    list->push_back(r);
  }
  std::shared_ptr<const Delivery> made(list, [](const Delivery* d) {
    for (SchedulerRegistration* r : *d) r->rel_ref("SchedulerRegistrationManager delivery");
    delete d;
  });
  // Declared outside the locked block, because dropping the former list can destroy registrations
  // and close their queues, which should not happen under delivery_lock.
  std::shared_ptr<const Delivery> old;
  {
    std::lock_guard<std::mutex> hold(delivery_lock);
    old.swap(delivery);
    delivery = made;
  }
  // 'old' is released here, outside the lock.
}

// The lock covers just the copying of the pointer. The caller then walks its list without a lock,
// and must allow for null.
std::shared_ptr<const SchedulerRegistrationManager::Delivery> SchedulerRegistrationManager::current() const {
  std::lock_guard<std::mutex> hold(delivery_lock);
  return delivery;
}

void SchedulerRegistrationManager::queueEvent(RmEvent* event) {
  if (event == nullptr) return;
  // Held across the hand-out: the event is freed below when no
  // registration took a reference of its own.
  event->get_ref(__PRETTY_FUNCTION__);
  const string& target = event->schedulerId();
  int queued = 0;
  std::shared_ptr<const Delivery> regs = current();
  if (regs) {
    for (SchedulerRegistration* r : *regs) {
      // An event that names a scheduler goes to that one only; an empty id means all of them.
      if (target.length() > 0 && r->schedulerId() != target) continue;
      if (r->queueEvent(event, this) == 0) ++queued;
    }
  }
  dprintfx(D_DAEMON, "%s: %s queued for %d scheduler%s.\n", __PRETTY_FUNCTION__,
           mvr_event_type_name(event->eventType()), queued, queued == 1 ? "" : "s");
  event->rel_ref(__PRETTY_FUNCTION__);
}

// Tells whether every open queue got room within the time. False does not stop events from being
// queued; the decision is the caller's.
bool SchedulerRegistrationManager::waitForEventRoom(int timeout_ms) {
  std::shared_ptr<const Delivery> regs = current();
  if (!regs) return true;
  // One deadline for all queues together: with 100 ms, a first queue that takes 70 leaves at most
  // 30 for the others. A negative timeout counts as 0.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  bool room = true;
  for (SchedulerRegistration* r : *regs) {
    MachineQueue* q = r->eventQueue();
    if (q == nullptr) continue;
    long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // The loop goes on after a full queue and with no time left, so each open queue is still
    // asked, with a wait of 0.
    if (!q->waitForRoom(kEventBacklog, kEventStallMs, left > 0 ? static_cast<int>(left) : 0)) room = false;
    q->rel_ref("SchedulerRegistration::eventQueue");
  }
  return room;
}

// Starts the draining of all open queues and waits until they are done. Returns 0 when all
// finished in time, else -1.
int SchedulerRegistrationManager::drainEventQueues(int timeout_ms) {
  // The queues are listed under the lock and waited for without it, so
  // that the senders' own work never waits on the lock meanwhile.
  std::vector<MachineQueue*> queues;
  registration_lock.p();
  UiList<SchedulerRegistration>::cursor_t c = nullptr;
  for (SchedulerRegistration* r = registrations.next(c); r != nullptr; r = registrations.next(c)) {
    MachineQueue* q = r->eventQueue();
    if (q == nullptr) continue;
    // Every queue is told to drain before the first wait, so they empty side by side within the
    // one timeout.
    q->drain();
    queues.push_back(q);
  }
  registration_lock.v();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  int rc = 0;
  for (MachineQueue* q : queues) {
    long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // After the first queue that fails, the rest are no longer waited for, but the loop still runs
    // on to give back each reference. If the second of three times out, the third is only
    // released.
    if (rc == 0 && q->waitDrained(left > 0 ? static_cast<int>(left) : 0) != 0) rc = -1;
    q->rel_ref("SchedulerRegistration::eventQueue");
  }
  return rc;
}
