#include "commands/mvrstatus/standard_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands/mvrstatus/machine_listings.h"
#include "lib/config/mv_cluster.h"
#include "lib/config/mv_machine.h"
#include "commands/mvrstatus/status_main.h"
#include "commands/mvrstatus/status_testing.h"

namespace mvrstatus {
namespace {

using cmdutil_testing::CapturedOutput;

struct Machine {
  const char* name;
  const char* arch;
  int jobq;
};

// The short record of machine 'm' at place 'i', as the creator leaves it.
struct Record : status_testing::ShortRecord {
  Record(const Machine& m, int i)
      : ShortRecord(m.name, i % 3 == 0 ? "Drained" : "Avail", i % 2 == 0 ? "Idle" : "Running", m.jobq, i % 7,
                    0.37 * i, i * 11, m.arch, "Linux") {}
};

class StandardLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    W_option = T_option = 0;
    ShortFormat_wide = 0;
  }
  void TearDown() override { ShortFormat_wide = 0; }
  CapturedOutput out_;
};

// The standard table as the listing prints it: sorted, flags and widths
// set from the records, the header, then the lines; with 'lines' made by
// the other thread from the records in their order of arrival.
std::string listing(CapturedOutput& out, std::vector<MACH_STATUS_SHORT*> records, bool made_ahead,
                    bool* merged = nullptr, bool* printed_ahead = nullptr) {
  out.clear();
  ShortFormat_wide = 0;
  init_default_disp_recs();
  std::unique_ptr<StandardLines> lines;
  if (made_ahead) {
    lines.reset(new StandardLines(nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(lines->start());
    for (MACH_STATUS_SHORT* r : records) lines->add(r);
    lines->finish();
  }
  const int n = static_cast<int>(records.size());
  records.push_back(nullptr);
  bool was_merged = lines != nullptr && lines->sorted(records.data(), n);
  if (!was_merged) qsort(records.data(), static_cast<size_t>(n), sizeof records[0], Name_Comp);
  Set_ShortFormat_Flags(records.data(), n);
  init_default_disp_recs();
  holdLines();
  if (n > 0) DisplayShortFormat(SHOW_HEADER, nullptr);
  bool ahead = lines != nullptr && lines->print(records.data(), n);
  if (!ahead) {
    for (int i = 0; i < n; i++) DisplayShortFormat(SHOW_INFO, records[i]);
  }
  releaseLines();
  if (merged != nullptr) *merged = was_merged;
  if (printed_ahead != nullptr) *printed_ahead = ahead;
  return out.text();
}

TEST_F(StandardLinesTest, LinesMadeAheadAreTheListingsLines) {
  // Names for a few thousand machines, in the orders a reply may bring
  // them: in the listing's order, in runs of it (the machines of each group
  // in order), in more runs than are merged, and with a count that widens
  // its columns after the lines were made.
  std::vector<std::string> names;
  for (int i = 0; i < 3000; i++) names.push_back("node" + std::to_string(10000 + i));
  struct Case {
    const char* what;
    int runs;       // the reply's order: every runs-th name, then the next...
    bool reversed;  // the names from the last
    int wide_at;    // the record with a queue of five digits, or -1
    bool merged, printed_ahead;
  } cases[] = {
      {"in order", 1, false, -1, true, true},
      {"five runs", 5, false, -1, true, true},
      {"more runs than merged", 1, true, -1, false, true},
      {"a wide count", 3, false, 1700, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Machine> order;
    for (int r = 0; r < c.runs; r++) {
      for (size_t i = static_cast<size_t>(r); i < names.size(); i += static_cast<size_t>(c.runs)) {
        // The first machine of each run has no architecture: it sorts first.
        order.push_back({names[i].c_str(), i < static_cast<size_t>(c.runs) ? "" : "x86_64", 0});
      }
    }
    if (c.reversed) order.assign(order.rbegin(), order.rend());
    if (c.wide_at >= 0) order[static_cast<size_t>(c.wide_at)].jobq = 12345;
    std::vector<std::unique_ptr<Record>> held;
    std::vector<MACH_STATUS_SHORT*> records;
    for (size_t i = 0; i < order.size(); i++) {
      held.emplace_back(new Record(order[i], static_cast<int>(i)));
      records.push_back(&held.back()->s);
    }
    std::string want = listing(out_, records, false);
    bool merged = false, printed_ahead = false;
    std::string got = listing(out_, records, true, &merged, &printed_ahead);
    EXPECT_EQ(want, got);
    EXPECT_EQ(c.merged, merged);
    EXPECT_EQ(c.printed_ahead, printed_ahead);
    EXPECT_EQ(static_cast<std::ptrdiff_t>(names.size() + 1), std::count(got.begin(), got.end(), '\n'));
  }
}

TEST_F(StandardLinesTest, SummaryCountedAheadIsTheSummary) {
  // Rows made and counted on the other thread from the records, against
  // rows made first and counted from each machine: configured machines
  // reported, absent and submit-only, one reported but not configured,
  // architectures and systems of several kinds, none at all among them.
  ResourceManager = "rm1";
  setActiveResd("rm1");
  MvCluster cluster;
  const char* configured[] = {"rm1", "a1", "a2", "b1.cl.net", "s1", "gone"};
  for (const char* n : configured) cluster.get_machine_list()->insert(string(n));
  cluster.get_submit_only_machine_list()->insert(string("s1"));
  const struct {
    const char* name;
    const char* arch;
    const char* opsys;
    int jobs, running;
  } reported[] = {{"rm1", "", "", 0, 0},           {"a1", "x86_64", "Linux", 3, 1}, {"b1", "ppc64", "AIX", 2, 2},
                  {"extra", "x86_64", "Linux", 1, 0}, {"a2", "x86_64", "", 4, 0}};
  std::vector<std::unique_ptr<MvMachine>> machines;
  std::vector<std::unique_ptr<MACH_STATUS_SHORT>> records;
  for (const auto& r : reported) {
    machines.emplace_back(new MvMachine(string(r.name)));
    MvMachine* m = machines.back().get();
    m->set_architecture(string(r.arch));
    m->set_opsys(string(r.opsys));
    m->set_schedd_totaljobs(r.jobs);
    m->set_startd_running(r.running);
    records.emplace_back(new MACH_STATUS_SHORT());
    CreateMachStatusShort(m, records.back().get(), string());
  }
  std::string summaries[2];
  for (int ahead = 0; ahead <= 1; ahead++) {
    SCOPED_TRACE(ahead);
    out_.clear();
    MACH_STATUS_SUMMARY** summary = nullptr;
    ARCH_OPSYS_SUMMARY** ao = nullptr;
    Vector<string> non_admin(0, 5);
    if (ahead) {
      StandardLines lines(&cluster, &summary, &ao, &non_admin);
      ASSERT_TRUE(lines.start());
      for (auto& r : records) lines.add(r.get());
      lines.finish();
      EXPECT_FALSE(lines.countFailed());
    } else {
      summary = CreateMachStatusSummary(&cluster);
      for (size_t i = 0; i < records.size(); i++) {
        UpdateMachStatusSummary(records[i].get(), summary, non_admin);
        ASSERT_EQ(0, AppendToArchOpsysSummary(machines[i].get(), &ao));
      }
    }
    string cluster_name;
    DisplaySummary(summary, ao, non_admin, cluster_name, &cluster);
    FreeSummaries(summary, ao);
    summaries[ahead] = out_.text();
  }
  EXPECT_EQ(summaries[0], summaries[1]);
  EXPECT_NE(std::string::npos, summaries[1].find("x86_64/Linux                2 machines"));
  EXPECT_NE(std::string::npos, summaries[1].find("extra"));
  for (auto& r : records) FreeMachStatusShort(r.get());
}

TEST_F(StandardLinesTest, NoRecordsPrintNothing) {
  EXPECT_EQ("", listing(out_, {}, true));
}

}  // namespace
}  // namespace mvrstatus
