// Processor sets and the processor and module managers: texts, walks,
// routing and the bounds on what a stream may give.
#include "lib/config/mv_cpu_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/config/mv_adapter.h"
#include "lib/config/mv_mcm.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"
#include "testing/decode_written.h"

namespace {

// The adapter kinds and the managers, for the decoder.
[[maybe_unused]] const bool kKindsRegistered = (MvAdapter::register_allocators(), true);

using testing_support::decodeWritten;
using testing_support::roundTrip;

// The cases cover an empty set, single items, a pair written as a range, and a run that crosses
// from 31 to 32 and so would show a mistake at a 32-bit word boundary.
TEST(CpuSetTest, TextListsRanges) {
  const struct {
    int size;
    std::vector<int> set;
    const char* text;
  } cases[] = {
      {0, {}, "<>"},
      {8, {}, "<>"},
      {8, {3}, "<3>"},
      {8, {0, 1, 2, 3, 6}, "<0-3,6>"},
      {8, {0, 2, 4, 5}, "<0,2,4-5>"},
      {40, {30, 31, 32, 33, 39}, "<30-33,39>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    BitVector v = makeCpuSet(c.size);
    for (int cpu : c.set) v.set(cpu);
    EXPECT_EQ(string(c.text), bitVectorText(v));
  }
}

// Only 4 and 5 end up used: 7 is marked and given back, while 9 and -1 are ignored. That leaves 8
// - 2 = 6 free.
TEST(CpuManagerTest, FreeProcessorsAndText) {
  CpuManager m;
  EXPECT_EQ(8, m.setCpuCount(8));
  m.setCpuUsed(4, 1);
  m.setCpuUsed(5, 1);
  m.setCpuUsed(7, 1);
  m.setCpuUsed(7, 0);
  m.setCpuUsed(9, 1);  // not a processor of the machine
  m.setCpuUsed(-1, 1);
  EXPECT_EQ(6, m.availCpuCount());
  EXPECT_EQ(string("<0-3,6-7>"), bitVectorText(m.availCpusBArray()));
  EXPECT_EQ(string("<0-3,6-7> of <0-7>"), string(m));
  // A count outside the range is clamped to the nearer end, and the clamped value is returned.
  EXPECT_EQ(0, m.setCpuCount(-3));
  EXPECT_EQ(kMaxMachineCpus, m.setCpuCount(kMaxMachineCpus + 1));
}

// 70 processors need three words on the stream, and processor 65 is bit 1 of the third (2 * 32 +
// 1), so the partly filled last word is tested too.
TEST(CpuManagerTest, RoutesWithItsKind) {
  CpuManager m;
  m.setCpuCount(70);
  m.setCpuUsed(0, 1);
  m.setCpuUsed(65, 1);
  Element* back = roundTrip(&m);
  ASSERT_NE(nullptr, back);
  // The kind is asserted first because the static_cast below does no check of its own.
  ASSERT_EQ(MV_CpuManagerType, back->sub_type());
  CpuManager* got = static_cast<CpuManager*>(back);
  EXPECT_EQ(70, got->cpuCount());
  EXPECT_EQ(string(m), string(*got));
  Element::discard(back);
}

// Writes the stream by hand, since setCpuCount() would clamp a bad count before encode() could
// send it.
TEST(CpuManagerTest, StreamCountsAreBounded) {
  const struct {
    const char* name;
    int item;
    int count;
    bool ok;
  } cases[] = {
      {"count at the bound", MV_VarCpuManagerCpuCount, kMaxMachineCpus, true},
      {"count past the bound", MV_VarCpuManagerCpuCount, kMaxMachineCpus + 1, false},
      {"negative count", MV_VarCpuManagerCpuCount, -1, false},
      {"used set past the bound", MV_VarCpuManagerUsedCpus, kMaxMachineCpus + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Element* e = decodeWritten([&](MvStream& w) {
      // For the used set the count is the set's size, which is refused before any of its words is
      // read, so none are written.
      int kind = MV_CpuManagerType, item = c.item, count = c.count, end = 0;
      return w.route(kind) && w.route(item) && w.route(count) && w.route(end);
    });
    // One refused item makes the decoding of the whole object give null.
    EXPECT_EQ(c.ok, e != nullptr);
    if (e != nullptr) Element::discard(e);
  }
}

// Processor 9 is not on the first module, and -1, kMaxMachineCpus and the null module must leave
// no trace in the text.
TEST(McmManagerTest, ModulesWalkInOrderAndFormat) {
  McmManager mgr;
  MvMcm* a = new MvMcm(0);
  for (int cpu = 0; cpu < 4; ++cpu) a->addCpu(cpu);
  a->setCpuUsed(1, 1);
  a->setCpuUsed(9, 1);  // not on this module
  a->addAdapter(string("ib0"));
  MvMcm* b = new MvMcm(1);
  for (int cpu = 4; cpu < 8; ++cpu) b->addCpu(cpu);
  b->addCpu(-1);
  b->addCpu(kMaxMachineCpus);
  mgr.addMCM(a);
  mgr.addMCM(b);
  mgr.addMCM(nullptr);

  string text;
  // The same cursor serves each walk below, so getFirstMCM() has to start afresh whatever value it
  // is given.
  int cursor = 0;
  // to_string() adds to the text it is given, so the walk collects both modules with a line break
  // between them. The second module has no adapters and so no "Adapters" part.
  for (MvMcm* m = mgr.getFirstMCM(cursor); m != nullptr; m = mgr.getNextMCM(cursor)) m->to_string(text, 1);
  EXPECT_EQ(string("MCM0: Cpus <0-3>, Available <0,2-3>, Adapters ib0\n"
                   "MCM1: Cpus <4-7>, Available <4-7>"),
            text);
  string plain;
  // With 0 as the last argument the adapters are left out.
  EXPECT_EQ(string("MCM0: Cpus <0-3>, Available <0,2-3>"), a->to_string(plain, 0));

  // The decoded manager must give the same text, which covers processors, used marks, adapters and
  // module order at once.
  Element* back = roundTrip(&mgr);
  ASSERT_NE(nullptr, back);
  ASSERT_EQ(MV_McmManagerType, back->sub_type());
  McmManager* got = static_cast<McmManager*>(back);
  string again;
  for (MvMcm* m = got->getFirstMCM(cursor); m != nullptr; m = got->getNextMCM(cursor)) m->to_string(again, 1);
  EXPECT_EQ(text, again);
  Element::discard(back);

  McmManager empty;
  EXPECT_EQ(nullptr, empty.getFirstMCM(cursor));
}

// Both counts are tried past their bounds, and the module count also below zero; a refusal must
// fail the whole decode.
TEST(McmManagerTest, StreamCountsAreBounded) {
  const struct {
    const char* name;
    int modules;
    int adapters;
    bool ok;
  } cases[] = {
      {"one module", 1, 1, true},
      {"modules past the bound", kMaxMachineMcms + 1, 0, false},
      {"negative modules", -1, 0, false},
      {"adapters past the bound", 1, kMaxMcmAdapters + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Element* e = decodeWritten([&](MvStream& w) {
      int kind = MV_McmManagerType, item = MV_VarMcmManagerModules, n = c.modules, end = 0;
      if (!w.route(kind) || !w.route(item) || !w.route(n)) return 0;
      // A module body is written only for a count of 1; the other counts must be refused before
      // any module is read.
      if (c.modules == 1) {
        // The processor set and the used set have size 0 and therefore no words; the adapter count
        // follows directly.
        int id = 3, cpus = 0, used = 0, adapters = c.adapters;
        if (!w.route(id) || !w.route(cpus) || !w.route(used) || !w.route(adapters)) return 0;
        // As many names are written as the count announces, kMaxMcmAdapters + 1 in the last case,
        // so the refusal cannot come from a stream that ends early.
        for (int i = 0; i < c.adapters && i <= kMaxMcmAdapters; ++i) {
          string name("a");
          if (!w.route(name)) return 0;
        }
      }
      return w.route(end);
    });
    EXPECT_EQ(c.ok, e != nullptr);
    if (e != nullptr) Element::discard(e);
  }
}

}  // namespace
