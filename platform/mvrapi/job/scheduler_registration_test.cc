/*
 * Checks that resource manager events raised through a registration manager reach the registered
 * schedulers over loopback sockets, and that the registration list and its record format behave.
 * The delivery tests start a listener on a port the kernel picks, register that port, raise events
 * under the manager's write lock and wait until the listener's thread has recorded them. The
 * recorded vectors are shared between that thread and the test, so the test reads them as copies
 * taken under the listener's lock. Events that no scheduler takes are checked on the test's own
 * thread, through a counter raised by a destructor.
 */
#include "lib/job/scheduler_registration.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/config/mv_machine.h"
#include "lib/fwork/route_flag.h"
#include "lib/job/rm_event.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"
#include "platform/mvrapi/fwork/fwork_stream.h"

namespace {

// An external scheduler on loopback: accepts connections, reads each
// transaction (header word, event element), answers 1, and records what
// arrived.
class TestSchedulerListener {
 public:
  // Binding with port 0 lets the kernel choose a free port, which getsockname then reads back for
  // the tests to register. The socket is listening before the thread starts, so a connection made
  // right after construction waits in the backlog.
  TestSchedulerListener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 8);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    worker = std::thread([this] { run(); });
  }
  ~TestSchedulerListener() {
    // The shutdown makes the blocked accept fail, which ends run(). A worker still inside a
    // connection gets back to accept only when that connection ends, and join waits for it.
    shutdown(fd, SHUT_RDWR);
    close(fd);
    worker.join();
  }

  // Waits until 'n' events arrived or the deadline passed.
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> hold(lock);
    // The count covers everything since construction, and the predicate is tested before sleeping,
    // so events that arrived earlier are not missed. False means the 20 seconds ran out.
    return arrived.wait_for(hold, std::chrono::seconds(20), [&] { return kinds.size() >= n; });
  }
  std::vector<int> receivedKinds() {
    std::lock_guard<std::mutex> hold(lock);
    return kinds;
  }
  std::vector<unsigned> receivedWords() {
    std::lock_guard<std::mutex> hold(lock);
    return words;
  }
  std::vector<std::string> receivedNames() {
    std::lock_guard<std::mutex> hold(lock);
    return names;
  }

  int port = 0;

 private:
  // Serves one connection at a time. The acknowledgement goes out before the event is recorded, so
  // a sender that has its answer proves nothing about the vectors; tests have to go through
  // waitFor.
  void run() {
    for (;;) {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      MvStream s(c, NetRecordStream::SocketStream);
      s.setOwnsFd(1);
      for (;;) {
        s.decode();
        RouteFlag_t w = 0;
        if (!fwork::readHeader(s, &w)) break;
        if ((w & 0xFFFFFF) == 0) break;  // end of transmission
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || e == nullptr) break;
        RmEvent* ev = dynamic_cast<RmEvent*>(e);
        // The rest of the request record is skipped before the stream turns round to encode the
        // answer, so the next pass starts at a fresh header.
        s.skiprecord();
        s.encode();
        int ack = 1;
        s.route(ack);
        s.endofrecord(TRUE);
        // One lock spans the three pushes, so index i means the same event in words, kinds and
        // names. An element that is not an event is recorded as kind -1, one without a string
        // value as an empty name.
        std::lock_guard<std::mutex> hold(lock);
        words.push_back(w);
        kinds.push_back(ev ? ev->eventType() : -1);
        StringRmEvent* str = dynamic_cast<StringRmEvent*>(ev);
        names.push_back(str ? str->value().c_str() : "");
        Element::discard(e);
        arrived.notify_all();
      }
    }
  }

  int fd = -1;
  std::thread worker;
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<int> kinds;
  std::vector<unsigned> words;
  std::vector<std::string> names;
};

// An event that says when it is freed.
int freed_events = 0;
// The count is a plain int read straight after raise(), so the tests using it rely on an unwanted
// event being freed before queueEvent returns.
class CountedEvent : public ResourceManagerUpRmEvent {
 public:
  ~CountedEvent() override { ++freed_events; }
};

class SchedulerRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MvMachine::register_allocators();
    register_rm_event_allocators();
    freed_events = 0;
  }

  SchedulerRegistration* registration(const char* id, const char* host, int port) {
    SchedulerRegistration* r = new SchedulerRegistration();
    r->schedulerId(string(id));
    r->schedulerHostname(string(host));
    r->schedulerPort(port);
    return r;
  }

  // The producer's rule: lock for write, queueEvent, unlock.
  void raise(RmEvent* e) {
    MV_WRITE_LOCK(manager.lock(), SchedulerRegistrationManager::lockName());
    manager.queueEvent(e);
    MV_RELEASE_LOCK(manager.lock(), SchedulerRegistrationManager::lockName());
  }

  SchedulerRegistrationManager manager;
};

TEST_F(SchedulerRegistrationTest, NewRegistrationDefaults) {
  SchedulerRegistration* r = static_cast<SchedulerRegistration*>(SchedulerRegistration::createNew());
  EXPECT_EQ(string(), r->schedulerId());
  EXPECT_EQ(0, r->schedulerPort());
  EXPECT_EQ(0, r->registrationTime());
  EXPECT_EQ(1, r->queueEnabled());
  EXPECT_EQ(MV_SchedulerRegistrationType, r->sub_type());
  Element::discard(r);
}

TEST_F(SchedulerRegistrationTest, EventsReachTheRegisteredSchedulerInOrder) {
  TestSchedulerListener listener;
  manager.addSchedulerRegistration(registration("sched1", "127.0.0.1", listener.port));
  JobMgrUpRmEvent* up = new JobMgrUpRmEvent();
  up->machineName(string("nodeA"));
  raise(up);
  MachineDownRmEvent* down = new MachineDownRmEvent();
  down->machineName(string("nodeB"));
  raise(down);
  // A fatal assertion, because the indexing of kinds[0] and kinds[1] below would run past the
  // vectors if fewer than two events had come.
  ASSERT_TRUE(listener.waitFor(2));
  std::vector<int> kinds = listener.receivedKinds();
  EXPECT_EQ(MVR_JOB_MGR_UP_EVENT, kinds[0]);
  EXPECT_EQ(MVR_MACHINE_DOWN_EVENT, kinds[1]);
  EXPECT_EQ("nodeA", listener.receivedNames()[0]);
  EXPECT_EQ(makeRouteFlag(MV_XactResd, MV_XactAPI, 203), listener.receivedWords()[0]);
}

TEST_F(SchedulerRegistrationTest, SchedulerHostIsFoundInTheMachineTable) {
  TestSchedulerListener listener;
  MvMachine* host = MvMachine::get_machine("schedhost", "127.0.0.1", "test");
  host->set_machine_address("127.0.0.1");
  SchedulerRegistration* r = registration("s", "schedhost", listener.port);
  // Delivery never looks a host up under the lock: an event for a host not
  // looked up at registration is dropped.
  manager.addSchedulerRegistration(r);
  CountedEvent* early = new CountedEvent();
  freed_events = 0;
  raise(early);
  EXPECT_EQ(1, freed_events);
  // The manager holds r itself and not a copy: resolving the address through this pointer is
  // enough for the next event to be delivered.
  EXPECT_EQ(0, r->resolveAddress());  // as the registering side does, before it takes the lock
  raise(new ResourceManagerUpRmEvent());
  ASSERT_TRUE(listener.waitFor(1));
  EXPECT_EQ(2, host->display_ref());  // the lookup gave its reference back
  host->rel_ref("test");
  // Empties the machine table so that "schedhost" does not carry over into later tests.
  MvMachine::clear_machines();
}

TEST_F(SchedulerRegistrationTest, AddressedEventGoesOnlyToItsScheduler) {
  TestSchedulerListener one, two;
  manager.addSchedulerRegistration(registration("one", "127.0.0.1", one.port));
  manager.addSchedulerRegistration(registration("two", "127.0.0.1", two.port));
  ResourceManagerUpRmEvent* e = new ResourceManagerUpRmEvent();
  e->schedulerId(string("two"));
  raise(e);
  raise(new ResourceManagerDownRmEvent());  // for everyone
  // Had the addressed event also gone to "one", its list would begin with the up event and fail
  // the exact comparison below.
  ASSERT_TRUE(two.waitFor(2));
  ASSERT_TRUE(one.waitFor(1));
  EXPECT_EQ(std::vector<int>({MVR_RESOURCE_MGR_UP_EVENT, MVR_RESOURCE_MGR_DOWN_EVENT}), two.receivedKinds());
  EXPECT_EQ(std::vector<int>({MVR_RESOURCE_MGR_DOWN_EVENT}), one.receivedKinds());
}

TEST_F(SchedulerRegistrationTest, EventNobodyTakesIsFreed) {
  struct Case {
    const char* what;
    bool registered;
    bool enabled;
    const char* host;
    const char* addressee;
  };
  const Case cases[] = {
      {"no registration", false, true, "127.0.0.1", ""},
      {"queue disabled", true, false, "127.0.0.1", ""},
      {"host that cannot be used", true, true, "-oops", ""},
      {"addressed to an unknown scheduler", true, true, "127.0.0.1", "nobody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the "s" of the previous case, which could otherwise take this case's event.
    manager.destroySchedulerRegistrations();
    if (c.registered) {
      SchedulerRegistration* r = registration("s", c.host, 9);
      r->queueEnabled(c.enabled ? 1 : 0);
      manager.addSchedulerRegistration(r);
    }
    freed_events = 0;
    CountedEvent* e = new CountedEvent();
    e->schedulerId(string(c.addressee));
    raise(e);
    // Exactly 1 is expected: 0 would mean the event is still held somewhere, 2 that it was freed
    // twice.
    EXPECT_EQ(1, freed_events);
  }
}

TEST_F(SchedulerRegistrationTest, ListOperations) {
  manager.addSchedulerRegistration(registration("a", "h1", 1));
  manager.addSchedulerRegistration(registration("b", "h2", 2));
  manager.addSchedulerRegistration(registration("a", "h3", 3));  // replaces "a"
  // Three additions leave two entries, because the second "a" took the place of the first; its
  // host h3 shows which one stayed.
  EXPECT_EQ(2, manager.count());
  ASSERT_NE(nullptr, manager.getSchedulerRegistration(string("a")));
  EXPECT_EQ(string("h3"), manager.getSchedulerRegistration(string("a"))->schedulerHostname());
  EXPECT_TRUE(manager.removeSchedulerRegistration(string("b")));
  EXPECT_FALSE(manager.removeSchedulerRegistration(string("b")));
  EXPECT_EQ(1, manager.count());

  ContextList<SchedulerRegistration> fresh;
  fresh.notOwner();
  fresh.insert_last(registration("x", "h", 1));
  fresh.insert_last(registration("y", "h", 2));
  manager.replaceSchedulerRegistrations(fresh);
  // "a" was still registered before the call, so 2 rather than 3 shows that the new list replaces
  // the old one and is not appended.
  EXPECT_EQ(2, manager.count());
  EXPECT_EQ(nullptr, manager.getSchedulerRegistration(string("a")));
  EXPECT_NE(nullptr, manager.getSchedulerRegistration(string("y")));
}

TEST_F(SchedulerRegistrationTest, FastPathRecordRoundTrip) {
  SchedulerRegistration* r = registration("sched9", "host9", 9999);
  r->registrationTime(1700000000L);
  // Keeps r alive through encoding and key matching; the rel_ref at the end gives this reference
  // back.
  r->get_ref("test");
  datum out;
  {
    MvStream w(out, XDR_ENCODE);
    EXPECT_TRUE(r->routeFastPath(w));
    EXPECT_EQ(1, xdrbuf_flush(w));
  }
  SchedulerRegistration back;
  {
    MvStream rd(out, XDR_DECODE);
    EXPECT_TRUE(back.routeFastPath(rd));
  }
  // Freed before the comparisons, so the decoded registration has to hold its own copies of the
  // strings.
  free(out.dptr);
  EXPECT_EQ(string("sched9"), back.schedulerId());
  EXPECT_EQ(string("host9"), back.schedulerHostname());
  EXPECT_EQ(9999, back.schedulerPort());
  EXPECT_EQ(1700000000L, back.registrationTime());
  Element* k = r->key();
  EXPECT_EQ(1, back.matches(k));
  k->deallocate();
  r->rel_ref("test");
}

}  // namespace
