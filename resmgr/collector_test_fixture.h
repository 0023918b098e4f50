// What the unit tests of the machine model and the collector transactions
// share: a daemon object with a hand-built cluster, machines of the current
// configuration, the events raised (caught by the event sink instead of
// going to registered schedulers), report buffers written with the real
// encoders, and inbound transactions run by their command driver on one
// end of a socket pair while the test plays the peer on the other.
// Test code only; not part of the daemon's library (a header).
#ifndef MORV_RESMGR_COLLECTOR_TEST_FIXTURE_H
#define MORV_RESMGR_COLLECTOR_TEST_FIXTURE_H

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "lib/config/mv_cluster.h"
#include "lib/config/mv_machine_group.h"
#include "lib/config/mv_region.h"
#include "lib/fwork/command_driver.h"
#include "lib/job/rm_event.h"
#include "lib/sdo/mv_stream.h"
#include "lib/thread/thread.h"
#include "lib/util/ras.h"
#include "resmgr/resmgr_daemon.h"
#include "resmgr/resmgr_machine.h"

namespace collector_test {

// The events raised since the fixture started, each held with a reference.
// A machine's local queue raises them on its own thread: take raisedLock().
inline std::mutex& raisedLock() {
  static std::mutex lock;
  return lock;
}
inline std::vector<RmEvent*>& raised() {
  static std::vector<RmEvent*> events;
  return events;
}
inline void catchEvent(RmEvent* e) {
  e->get_ref("collector_test");
  std::lock_guard<std::mutex> hold(raisedLock());
  raised().push_back(e);
}

// A transaction that only carries a word, to stand as the thread's
// current transaction.
class WordTransaction : public OutboundTransAction {
 public:
  explicit WordTransaction(RouteFlag_t w)
      : OutboundTransAction(static_cast<int>(routeFlagNumber(w)), SockStream) {
    origin(routeFlagOrigin(w));
    destination(routeFlagDestination(w));
  }
  void do_command() override {}
};

// Sets the calling thread's current transaction for a scope.
class AsCurrent {
 public:
  explicit AsCurrent(TransAction* tx) : previous(Thread::txPtr(tx)) {}
  ~AsCurrent() { Thread::txPtr(previous); }

 private:
  void* previous;
};

// Writes records into a new malloc buffer.
inline datum* makeBuffer(const std::function<bool(MvStream&)>& write) {
  datum* d = new datum;
  MvStream s(*d, XDR_ENCODE);
  s.encode();
  bool ok = write(s);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(xdrbuf_flush(s));
  return d;
}

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon = new ResMgrDaemon();
    ++MvConfig::global_config_count;
    cluster = new MvCluster();
    cluster->get_ref("collector_test");
    MvConfig::this_cluster = cluster;
    char tmpl[] = "/tmp/collector_test_XXXXXX";
    dir = mkdtemp(tmpl);
    ras = new RASModule((dir + "/RM.RAS").c_str(), 10, 1000, "/usr/bin/mvrasmrg", "python", "w");
    RASModule::setDefRASModule(ras);
    daemon->_job_key_set_manager.spoolDirectory(string(dir.c_str()));
    resd_event_sink = &catchEvent;
    clearEvents();
    NetRecordStream::timeout_interval = 30;  // a missing answer fails a read instead of hanging
  }
  void TearDown() override {
    clearEvents();
    resd_event_sink = nullptr;
    MvConfig::this_cluster = nullptr;
    cluster->rel_ref("collector_test");
    MvMachine::clear_machines();
    delete daemon;
    std::string cmd = "rm -rf " + dir;
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
  }

  void clearEvents() {
    std::lock_guard<std::mutex> hold(raisedLock());
    for (RmEvent* e : raised()) e->rel_ref("collector_test");
    raised().clear();
  }
  // The kinds of the events raised so far, in order.
  std::vector<int> eventKinds() {
    std::vector<int> kinds;
    std::lock_guard<std::mutex> hold(raisedLock());
    for (RmEvent* e : raised()) kinds.push_back(e->eventType());
    return kinds;
  }

  // A machine of the current configuration with the given state bits. The
  // table keeps it; the pointer stays valid for the test.
  ResMgrMachine* machine(const char* name, unsigned bits = 0, const char* region = "") {
    MvMachine* m = MvMachine::get_machine(name, "", "collector_test");
    ResMgrMachine* r = dynamic_cast<ResMgrMachine*>(m);
    EXPECT_NE(r, nullptr);
    r->set_config_count(MvConfig::global_config_count);
    r->resd_state = bits;
    r->set_region(region);
    m->rel_ref("collector_test");
    return r;
  }
  MvRegion* region(const char* name, std::vector<const char*> managers) {
    MvRegion* r = new MvRegion();
    r->init(name);
    Vector<string> list;
    for (const char* m : managers) list.insert(string(m));
    r->set_region_mgr_list(list);
    cluster->addRegion(r);
    return r;
  }

  int rasCount(const char* id) {
    ras->flush();
    std::ifstream in(dir + "/RM.RAS");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    int n = 0;
    for (size_t p = text.find(id); p != std::string::npos; p = text.find(id, p + 1)) ++n;
    return n;
  }

  // Runs inbound transaction T from 'peer': 'request' writes the body
  // (the record is ended for it), the driver runs T with the stream word
  // 'word', and the peer's end is handed back for reading the answer (its
  // writing half closed, so a missing answer reads as the end of stream).
  template <class T>
  std::unique_ptr<MvStream> run(Machine* peer, const std::function<bool(MvStream&)>& request,
                                RouteFlag_t word = 0, int* result = nullptr) {
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    std::unique_ptr<MvStream> client(new MvStream(fds[0], NetRecordStream::SocketStream));
    client->setOwnsFd(1);
    client->encode();
    EXPECT_TRUE(request(*client));
    EXPECT_TRUE(client->endofrecord(TRUE));
    shutdown(fds[0], SHUT_WR);
    {
      MvStream server(fds[1], NetRecordStream::SocketStream);
      server.setOwnsFd(1);
      server.setRouteFlag(word);
      server.decode();
      int rc = CommandDriver<T>::run(server, peer, daemon);
      if (result != nullptr) *result = rc;
    }
    client->decode();
    return client;
  }

  // Reads one int of an answer; false when there is none.
  static bool readInt(MvStream& s, int& v) { return s.route(v) != 0; }

  ResMgrDaemon* daemon = nullptr;
  MvCluster* cluster = nullptr;
  RASModule* ras = nullptr;
  std::string dir;
};

}  // namespace collector_test

#endif  // MORV_RESMGR_COLLECTOR_TEST_FIXTURE_H
