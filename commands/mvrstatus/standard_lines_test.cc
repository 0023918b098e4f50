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

// A short record as the creator leaves it, texts as malloc copies.
struct Record {
  MACH_STATUS_SHORT s = {};
  explicit Record(const Machine& m, int i) {
    s.name = strdup(m.name);
    s.schedd_state = strdup(i % 3 == 0 ? "Drained" : "Avail");
    s.startd_state = strdup(i % 2 == 0 ? "Idle" : "Running");
    s.schedd_jobq = m.jobq;
    s.jobs_scheduled = i % 7;
    s.load_avg = 0.37 * i;
    s.kbd_idle = i * 11;
    s.arch = strdup(m.arch);
    s.op_sys = strdup("Linux");
    s.startd_avail = 1;
    s.schedd_avail = 1;
  }
  ~Record() { FreeMachStatusShort(&s); }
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

TEST_F(StandardLinesTest, NoRecordsPrintNothing) {
  EXPECT_EQ("", listing(out_, {}, true));
}

}  // namespace
}  // namespace mvrstatus
