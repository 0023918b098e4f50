// The benchmark report's table: figures checked against their targets, the
// slowdown and the ratios worked out from two rows, and expected figures no
// benchmark printed shown as missing.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// Each test gets its own temporary directory holding the three input files, and table() runs the
// awk script over them. Since every call rewrites all three files, a test may call table() many
// times, and no case sees the input of an earlier one.
class ReportTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/report_table_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the files go first. An unlink of a file that was
    // not written just fails and does no harm.
    for (const char* f : {"/order", "/targets", "/results"}) unlink((dir_ + f).c_str());
    rmdir(dir_.c_str());
  }

  // The table for 'results' (tab-separated RESULT fields after the
  // benchmark's name), the benchmarks in 'order' and the 'targets'.
  std::string table(const std::string& order, const std::string& targets, const std::string& results) {
    write("/order", order);
    write("/targets", targets);
    write("/results", results);
    // The order and targets files reach awk as variables holding their paths, while the results
    // file is its ordinary input. The doubled backslash leaves \t for awk to read as the tab
    // separator.
    std::string cmd = "awk -F'\\t' -v order=" + dir_ + "/order -v targets=" + dir_ + "/targets -f " +
                      MORV_SOURCE_DIR "/bench/report_table.awk " + dir_ + "/results";
    FILE* p = popen(cmd.c_str(), "r");
    // A fatal ASSERT needs a function returning void, so this one carries on after a failed popen
    // and the lines below test p again.
    EXPECT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    for (size_t n; p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // pclose gives the exit status of the command, so a script that ends with an error fails the
    // test even when its output looks right. A failed popen counts as -1 and fails here too.
    EXPECT_EQ(p != nullptr ? pclose(p) : -1, 0);
    return out;
  }

  // The line of 'out' holding 'text' (empty when none).
  static std::string lineWith(const std::string& out, const std::string& text) {
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) return line;
    // An empty line ends with none of the expected words, so a row that is absent fails the
    // endsWith checks instead of passing unnoticed.
    return "";
  }

  static bool endsWith(const std::string& s, const std::string& tail) {
    // The size test comes first because the unsigned subtraction would wrap for a string shorter
    // than the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  }

 private:
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before awk reads it.
  void write(const char* name, const std::string& text) { std::ofstream(dir_ + name) << text; }
  std::string dir_;
};

TEST_F(ReportTableTest, EachFigureIsCheckedAgainstItsTarget) {
  struct Case {
    const char* target;
    const char* result;  // what the row's last column says
  };
  // A target reads benchmark;name pattern;size;measure;comparison;limit, with * for any size. The
  // two rate cases sit exactly on the limit: 160000 passes >= and fails >.
  const Case cases[] = {
      {"b;^listing$;10000;median;<;70", "met"},  // 62.5 ms
      {"b;^listing$;10000;median;<;50", "MISSED"},
      {"b;^listing$;*;rate;>=;160000", "met"},  // 160,000 a second
      {"b;^listing$;*;rate;>;160000", "MISSED"},
      {"b;^listing$;10000;peak;<;30", "MISSED"},    // 40 MB
      {"b;^listing$;10000;threads;<;64", "met"},    // 18
      {"b;^LISTING$;10000;median;<=;62.5", "met"},  // case does not matter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::string out =
        table("b\n", std::string(c.target) + "\n", "b\tlisting\t10000\t62.5\t3.1\t160000\t40960\t18\n");
    std::string row = lineWith(out, "listing");
    EXPECT_TRUE(endsWith(row, std::string("  ") + c.result)) << out;
    EXPECT_NE(row.find("62.5"), std::string::npos) << out;
    EXPECT_NE(row.find("40.0"), std::string::npos) << out;  // kB shown as MB
  }
}

TEST_F(ReportTableTest, ExpectedFigureNoBenchmarkPrintedIsMissing) {
  // Only size 1000 of the first benchmark has a result, and 60000 >= 50000 is met. Size 10000 and
  // the pattern ^other$ have no row, which makes two missing. The target for c is neither listed
  // nor counted, because c is not in the order file.
  std::string out = table("a\nb\n",
                          "a;^updates applied$;1000;rate;>=;50000\n"
                          "a;^updates applied$;10000;rate;>=;50000\n"
                          "b;^other$;*;median;-;-\n"
                          "c;^not run$;*;median;<;1\n",  // a benchmark not in the report
                          "a\tupdates applied\t1000\t-\t-\t60000\t-\t-\n");
  // The two spaces after the name pick the row of the printed figure. The row of a missing figure
  // shows the pattern in parentheses instead, so there the name is followed by $.
  EXPECT_TRUE(endsWith(lineWith(out, "updates applied  "), "met")) << out;
  std::string missing = lineWith(out, "(^updates applied$)");
  EXPECT_NE(missing.find("10000"), std::string::npos) << out;
  EXPECT_TRUE(endsWith(missing, "missing")) << out;
  EXPECT_TRUE(endsWith(lineWith(out, "(^other$)"), "missing")) << out;
  EXPECT_EQ(lineWith(out, "not run"), "") << out;
  EXPECT_NE(out.find("targets: 1 met, 0 missed; 2 expected figures missing"), std::string::npos) << out;
}

TEST_F(ReportTableTest, SlowdownIsTheRateLostAgainstTheBaselineOfTheSameSize) {
  // The rate lost is (1000 - 950) / 1000 = 5.0% at size 1000 and (1000 - 800) / 1000 = 20.0% at
  // size 50000, against a limit of 10. Both baselines have the same rate, so the row order below
  // tells the sizes apart.
  std::string out = table("q\n", "q;with query;*;slowdown=no query;<=;10\n",
                          "q\tupdates, no query\t1000\t-\t-\t1000\t-\t-\n"
                          "q\tupdates, with query\t1000\t-\t-\t950\t-\t-\n"
                          "q\tupdates, no query\t50000\t-\t-\t1000\t-\t-\n"
                          "q\tupdates, with query\t50000\t-\t-\t800\t-\t-\n");
  std::istringstream in(out);
  std::vector<std::string> rows;
  for (std::string line; std::getline(in, line);)
    if (line.find("with query") != std::string::npos) rows.push_back(line);
  // This must be fatal, since the checks below index both rows.
  ASSERT_EQ(rows.size(), 2u) << out;
  EXPECT_NE(rows[0].find("(5.0%)"), std::string::npos) << out;
  EXPECT_TRUE(endsWith(rows[0], "met")) << out;
  EXPECT_NE(rows[1].find("(20.0%)"), std::string::npos) << out;
  EXPECT_TRUE(endsWith(rows[1], "MISSED")) << out;
}

// A ratio is this row's median, peak or rate over the peer's row of the
// same benchmark and size; a size without the peer's row has none.
TEST_F(ReportTableTest, RatiosDivideByThePeersRowOfTheSameSize) {
  // The expected ratios follow from these rows: medians 20 / 50 = 0.40 and 80 / 100 = 0.80, peaks
  // 2048 / 1024 = 2.00 and 4096 / 8192 = 0.50, rates 900 / 1000 = 0.90. Size 50000 has no peer
  // row, so its target is missing.
  const std::string results =
      "p\tours -L\t1000\t20\t-\t-\t2048\t-\n"
      "p\tpeer show\t1000\t50\t-\t-\t1024\t-\n"
      "p\tours -L\t10000\t80\t-\t-\t4096\t-\n"
      "p\tpeer show\t10000\t100\t-\t-\t8192\t-\n"
      "p\tours -L\t50000\t90\t-\t-\t-\t-\n"
      "p\tours rate\t1000\t-\t-\t900\t-\t-\n"
      "p\tlimit rate\t1000\t-\t-\t1000\t-\t-\n";
  struct Case {
    const char* target;
    const char* size;
    const char* shown;  // the ratio shown, "" for none
    const char* result;
  };
  const Case cases[] = {
      {"p;^ours -L$;*;ratio=^peer show$;<=;0.5", "1000", "(0.40 x)", "met"},
      {"p;^ours -L$;*;ratio=^peer show$;<=;0.5", "10000", "(0.80 x)", "MISSED"},
      {"p;^ours -L$;*;ratio=^peer show$;<=;0.5", "50000", "", "missing"},
      {"p;^ours -L$;*;peakratio=^peer show$;<=;0.8", "1000", "(2.00 x)", "MISSED"},
      {"p;^ours -L$;*;peakratio=^peer show$;<=;0.8", "10000", "(0.50 x)", "met"},
      {"p;^ours rate$;*;rateratio=^limit rate$;>=;0.9", "1000", "(0.90 x)", "met"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " at " + c.size);
    std::string out = table("p\n", std::string(c.target) + "\n", results);
    std::string row;
    std::istringstream in(out);
    // Cuts the plain name out of the target: skipping the three characters "p;^" and stopping
    // before the first $ leaves "ours -L".
    std::string op = std::string(c.target).substr(3, std::string(c.target).find('$') - 3);
    // The spaces around the size keep 1000 from matching inside 10000.
    for (std::string line; std::getline(in, line);)
      if (line.find(op) != std::string::npos && line.find(std::string(" ") + c.size + " ") != std::string::npos)
        row = line;
    // An empty text is found in every string, so the search would prove nothing for the case
    // without a ratio.
    if (*c.shown != '\0') {
      EXPECT_NE(row.find(c.shown), std::string::npos) << out;
    }
    EXPECT_TRUE(endsWith(row, std::string(" ") + c.result)) << out;
  }
}

}  // namespace
