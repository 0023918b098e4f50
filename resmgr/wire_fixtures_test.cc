// The daemon against bytes written by hand from doc/wire-format.md,
// doc/collector-transactions.md and doc/cluster-model.md, not by the
// encoders the stand-ins share with the daemon: a fault of an encoder that
// both sides share cannot pass here. Each word is commented with what the
// pages say it is.

#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/job/job.h"
#include "resmgr/collector_cmds.h"
#include "resmgr/collector_test_fixture.h"
#include "resmgr/scheduler_events.h"
#include "resmgr/startd_info_forward.h"

namespace {

using collector_test::CollectorTest;

// A datum holding one XDR record of 'words': the last-fragment mark, then
// the words big-endian.
datum* recordOf(const std::vector<uint32_t>& words) {
  datum* d = new datum;
  d->dsize = static_cast<int>(4 * (words.size() + 1));
  d->dptr = static_cast<char*>(malloc(static_cast<size_t>(d->dsize)));
  unsigned char* p = reinterpret_cast<unsigned char*>(d->dptr);
  auto put = [&p](uint32_t w) {
    for (int shift = 24; shift >= 0; shift -= 8) *p++ = static_cast<unsigned char>(w >> shift);
  };
  put(0x80000000u | static_cast<uint32_t>(4 * words.size()));
  for (uint32_t w : words) put(w);
  return d;
}

class WireFixturesTest : public CollectorTest {
 protected:
  void TearDown() override {
    MvMachineGroup::clear_machine_groups();
    CollectorTest::TearDown();
  }
};

// 20: a startd's report, the group instance (kind 177) and the machine
// object (kind 6), each an object: kind, items, 0.
TEST_F(WireFixturesTest, StartdReportWrittenByHandIsApplied) {
  ResMgrMachine* m = machine("node1");
  datum* report = recordOf({
      0x000000b1,                                      // kind 177, machine group instance
      0x000065f5, 0x00000037, 0x00000002, 0x67310000,  // item 26101, group name: string "g1"
      0x00000000,                                      // end of object
      0x00000006,                                      // kind 6, machine
      0x000061ab, 0x00000037, 0x00000004, 0x49646c65,  // item 25003, startd state: string "Idle"
      0x000061c0, 0x0000001d, 0x00000008,              // item 25024, cpus: integer 8
      0x00000000,                                      // end of object
  });
  StartdInfoLocalTransaction tx(m, report, daemon);
  tx.do_command();
  EXPECT_NE(0u, m->resd_state & RESD_STARTD_UP);
  EXPECT_EQ(8, m->get_cpus());
  EXPECT_EQ(string("Idle"), m->get_startd_state());
  EXPECT_EQ(MVR_MACHINE_CONFIG_EVENT, eventKinds().empty() ? -1 : eventKinds().front());
}

// 228: a region manager's datum, (text group name, group object)*, then
// the text "END" (plain texts, not string elements).
TEST_F(WireFixturesTest, RegionManagerDatumWrittenByHandIsApplied) {
  MvMachineGroup* g = new MvMachineGroup();
  g->init(string("g1"));
  MvMachineGroup::insert_machine_group(g);
  datum* d = recordOf({
      0x00000002, 0x67310000,                          // text "g1"
      0x000000b0,                                      // kind 176, machine group
      0x00004e21, 0x00000037, 0x00000002, 0x67310000,  // item 20001, name: string "g1"
      0x00006591, 0x0000000e, 0x00000037, 0x00000001,  // item 26001, member names: list of 1 string
      0x00000001, 0x61000000,                          //   "a"
      0x00000000,                                      // end of object
      0x00000003, 0x454e4400,                          // text "END"
  });
  {
    MvStream s(*d, XDR_DECODE);
    s.setRouteFlag(kStartdInfoFromRegMgrWord);
    EXPECT_EQ(1, forwardedstartdInfo(s));
  }
  MvMachineGroup* found = MvMachineGroup::find_machine_group("g1", "test");
  ASSERT_NE(nullptr, found);
  EXPECT_TRUE(found->isMember(string("a")));
  found->rel_ref("test");
  free(d->dptr);
  delete d;
}

// 203: a job manager's event, its object kind, then its items and 0; the
// answer is one int.
TEST_F(WireFixturesTest, JobEventWrittenByHandIsTakenAndAnswered) {
  ResMgrMachine* schedd = machine("schedd1");
  schedd->set_schedd_runs_here(1);
  Job* job = new Job();
  job->id(string("s.5"));
  ASSERT_EQ(0, daemon->addJob(job));
  const struct {
    const char* what;
    std::vector<uint32_t> body;
    int answer;
  } cases[] = {
      {"delete of job s.5",
       {
           0x000000bc,                                      // kind 188, delete-job event
           0x00023669, 0x0000001d, 0x00000001,              // item 145001, event kind: integer 1
           0x0002366b, 0x00000037, 0x00000003, 0x732e3500,  // item 145003, job id: string "s.5"
           0x00000000,                                      // end of object
       },
       0},
      {"machine object kind", {0x00000006, 0x00000000}, -1},
      {"negative item number", {0x000000bc, 0xffffffff}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<MvStream> answer = run<RmdEventInboundTransaction>(schedd, [&c](MvStream& s) {
      bool ok = true;
      for (uint32_t w : c.body) {
        int v = static_cast<int>(w);
        ok = ok && s.route(v);
      }
      return ok;
    });
    int got = 99;
    ASSERT_TRUE(readInt(*answer, got));
    EXPECT_EQ(c.answer, got);
  }
  string key("s.5");
  Job* left = daemon->jobpath.find(&key);
  EXPECT_EQ(nullptr, left);
  if (left != nullptr) left->rel_ref(nullptr);
}

}  // namespace
