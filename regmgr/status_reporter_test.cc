/*
 * Checks that a heartbeat status transaction lists each known machine once, in order of first
 * mention, and that the reporter's sender hands everything waiting to its callback in one batch
 * per post. The first test decodes the transaction's buffer with namesIn against the two machines
 * the fixture registers. The second collects batches under a mutex, because the callback and the
 * test body may run on different threads.
 */
#include "regmgr/status_reporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "lib/config/mv_machine.h"
#include "lib/config/mv_model_load.h"
#include "lib/sdo/mv_stream.h"
#include "testing/eventually.h"

namespace {

// The machine names a 206 buffer lists, in order.
std::vector<std::string> namesIn(const datum& d) {
  // The copy shares d's bytes rather than duplicating them, so the caller's buffer must stay alive
  // until the names are read.
  datum copy;
  copy.dptr = d.dptr;
  copy.dsize = d.dsize;
  MvStream s(copy, XDR_DECODE);
  s.decode();
  int n = 0;
  std::vector<std::string> out;
  if (!s.route(n)) return out;
  for (int i = 0; i < n; ++i) {
    string name;
    Element* e = nullptr;
    if (!s.route(name) || !Element::route_decode(s, e)) break;
    out.push_back(name.c_str());
    // Only the name is wanted; the decoded element is dropped at once so that none piles up over
    // the loop.
    Element::discard(e);
  }
  return out;
}

class StatusReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MvMachine::register_allocators();
    for (const char* n : {"hbA", "hbB"}) {
      MvMachine* m = MvMachine::get_machine(n, "", "test");
      m->rel_ref("test");
    }
  }
  void TearDown() override { mv_unload_model(); }
};

TEST_F(StatusReporterTest, EachMachineOnceInOrderOfFirstMention) {
  StatusChanges changes = {
      {"hbA", "10.0.0.1"}, {"hbA", "10.0.0.2"}, {"nosuch", "10.0.0.9"}, {"hbB", "10.0.0.3"}};
  // The low half of both words is 0x00CE, which is 206; the high half differs with the
  // destination.
  const unsigned words[] = {0xB30000CEu, 0xBC0000CEu};
  const unsigned destinations[] = {MV_XactCM, MV_XactResd};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    SendHeartbeatStatus tx(changes, destinations[i]);
    EXPECT_TRUE(tx.built());
    EXPECT_EQ(words[i], tx.routeFlag());
    EXPECT_EQ((std::vector<std::string>{"hbA", "hbB"}), namesIn(tx.data()));
  }
  SendHeartbeatStatus none({{"nosuch", "10.0.0.9"}}, MV_XactResd);
  EXPECT_TRUE(none.built());
  EXPECT_EQ(0, none.machines());
}

TEST_F(StatusReporterTest, SenderTakesTheWholeQueueOncePerPost) {
  std::mutex mu;
  std::vector<StatusChanges> batches;
  StatusReporter r;
  r.start([&](const StatusChanges& b) {
    std::lock_guard<std::mutex> hold(mu);
    batches.push_back(b);
  });
  r.add("hbA", "10.0.0.1");
  r.add("hbB", "10.0.0.2");
  r.post();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> hold(mu);
    return batches.size() == 1;
  }));
  r.post();  // nothing waits: an empty batch
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> hold(mu);
    return batches.size() == 2;
  }));
  // Stopped first, because the lines below read batches without the mutex.
  r.stop();
  EXPECT_EQ(2u, batches[0].size());
  EXPECT_TRUE(batches[1].empty());
  EXPECT_TRUE(r.pending().empty());
}

}  // namespace
