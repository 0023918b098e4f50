/*
 * Checks the machine listings by printing hand-made records and comparing the captured text,
 * mostly character by character. Each test sets the option and width flags, fills in the display
 * records, may run a sizing pass, and then prints the header and record lines into out_. The flags
 * and column tables are state shared with the listing code, so the fixture puts them back around
 * each test. A change of a column width, clamp or separator therefore shows up here as a changed
 * expected string.
 */
#include "commands/mvrstatus/machine_listings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/mvrstatus/status_testing.h"

namespace mvrstatus {
namespace {

using cmdutil_testing::CapturedOutput;

using Record = status_testing::ShortRecord;

// The width and option flags outlive a test, so SetUp clears them before it builds the column
// table; otherwise a wide test could change the columns of the next one.
class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    W_option = T_option = 0;
    ShortFormat_wide = F_FORMAT_load_avg_large = F_FORMAT_virt_mem_64 = F_FORMAT_real_mem_64 =
        F_FORMAT_exe_disk_64 = 0;
    init_default_disp_recs();
  }
  void TearDown() override {
    W_option = T_option = 0;
    ShortFormat_wide = F_FORMAT_load_avg_large = 0;
  }
  CapturedOutput out_;
};

// The name is cut to 25 characters. Queue count 1234567 and idle time 12000 both come out as 9999,
// idle time -4 as 0, and load 150.25 as 150.2, which just fills its five characters.
TEST_F(ListingTest, StandardTableCutsNamesAndClampsValues) {
  Record a("node_with_a_name_of_forty_characters_ab", "Avail", "Idle", 1234567, 12, 150.25, 12000, "x86_64",
           "Linux");
  Record b("b", "Drained", "Running", 3, 0, 2000, -4, "ppc64", "AIX");
  // Without the wide flag the queue count is cut to its 4 characters.
  DisplayShortFormat(SHOW_HEADER, nullptr);
  DisplayShortFormat(SHOW_INFO, &a.s);
  DisplayShortFormat(SHOW_INFO, &b.s);
  EXPECT_EQ(
      "Name                      Schedd InQ  Act Startd LdAvg Idle Arch      OpSys    \n"
      "node_with_a_name_of_forty Avail  9999  12 Idle   150.2 9999 x86_64    Linux    \n"
      "b                         Drned     3   0 Run    2000     0 ppc64     AIX      \n",
      out_.text());
}

// The cases crowd around 99.99 and 999.9, where p_ndec changes the number of decimals, and add
// negative, huge, infinite and NaN loads. NaN fails each comparison in p_ndec and p_dmax, so it is
// expected as 99999.
TEST_F(ListingTest, LoadColumnIsTheFixedFormatOfItsSize) {
  // The column holds what "%.2f", "%.1f" or "%.0f" (by the value's size)
  // writes of the value held to 0 to 99999, cut to the column's 5.
  const double cases[] = {0,      -0.0,   -3,     0.005,   0.015,  0.125,  1.005,     2.5,      2.675,
                          3.5,    99.98,  99.985, 99.9899, 99.99,  99.995, 100,       150.25,   999.85,
                          999.89, 999.9,  999.95, 1000.5,  2000,   99999,  123456.78, 1e300,    NAN,
                          INFINITY, -INFINITY};
  for (double v : cases) {
    SCOPED_TRACE(v);
    out_.clear();
    Record r("n", "Avail", "Idle", 0, 0, v, 0, "x", "y");
    DisplayShortFormat(SHOW_INFO, &r.s);
    char want[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The format is chosen by the raw value but applied to the clamped one: 123456.78 selects
    // "%.0f" and prints 99999.
    snprintf(want, sizeof want, p_ndec(v), p_dmax(v, 99999.0));
#pragma GCC diagnostic pop
    std::string column = std::string(want).substr(0, 5);
    column.resize(5, ' ');
    // The load column starts at 49, after widths 25, 6, 4, 3 and 6 with a blank behind each. The
    // assertion stops the test before substr could throw on a shorter line.
    ASSERT_GE(out_.text().size(), 54u);
    EXPECT_EQ(column, out_.text().substr(49, 5));
  }
}

TEST_F(ListingTest, HeldLinesAreTheLinesWrittenOneByOne) {
  // Among them a line too long to be put together in place (a long name
  // under -W) and a listing longer than one held piece.
  std::string long_name(3000, 'q');
  Record a(long_name.c_str(), "Avail", "Idle", 1, 2, 0.5, 3, "x86_64", "Linux");
  Record b("b", "Drained", "Down", 3, 0, 2000, -4, "ppc64", "AIX");
  for (int wide = 0; wide <= 1; ++wide) {
    SCOPED_TRACE(wide);
    W_option = wide;
    init_default_disp_recs();
    // Only the sizing pass lets the name column grow to 3000 characters; the narrow round goes
    // without it and expects the name cut at 25.
    if (wide) DisplayShortFormat(SHOW_SIZING, &a.s);
    auto listing = [&] {
      DisplayShortFormat(SHOW_HEADER, nullptr);
      for (int i = 0; i < 200; ++i) {
        DisplayShortFormat(SHOW_INFO, &a.s);
        DisplayShortFormat(SHOW_INFO, &b.s);
      }
    };
    out_.clear();
    listing();
    std::string one_by_one = out_.text();
    out_.clear();
    holdLines();
    listing();
    releaseLines();
    EXPECT_EQ(one_by_one, out_.text());
    // One header and 200 pairs of records make 401 lines, so a smaller count shows that holding
    // has joined lines while the text stayed equal.
    EXPECT_LT(out_.lines().size(), 401u);
    EXPECT_NE(std::string::npos, one_by_one.find(long_name.substr(0, wide ? 3000 : 25) + " Avail"));
  }
}

TEST_F(ListingTest, WideOptionWidensTheNameColumnAndWideFlagTheCounts) {
  // A queue count of 10000 is the smallest that sets the wide flag, since Set_ShortFormat_Flags
  // tests for more than 9999. Both count columns are then six characters wide.
  Record a("a_forty_character_machine_name_xxxxxxxxx", "Avail", "Idle", 10000, 0, 0.5, 1, "x", "y");
  MACH_STATUS_SHORT* records[] = {&a.s, nullptr};
  Set_ShortFormat_Flags(records, 1);
  init_default_disp_recs();
  W_option = 1;
  DisplayShortFormat(SHOW_SIZING, &a.s);
  // The sizing pass only measures and must print nothing.
  EXPECT_EQ("", out_.text());
  DisplayShortFormat(SHOW_HEADER, nullptr);
  DisplayShortFormat(SHOW_INFO, &a.s);
  EXPECT_EQ(
      "Name                                     Schedd InQ    Act    Startd LdAvg Idle Arch      OpSys    \n"
      "a_forty_character_machine_name_xxxxxxxxx Avail   10000      0 Idle   0.50     1 x         y        \n",
      out_.text());
}

TEST_F(ListingTest, TopologyTableHasThreeColumns) {
  T_option = 1;
  init_default_disp_recs();
  Record a("n1", "Avail", "Idle", 0, 0, 0, 0, "x", "y");
  a.s.supernode = 7;
  DisplayShortFormat(SHOW_HEADER, nullptr);
  DisplayShortFormat(SHOW_INFO, &a.s);
  EXPECT_EQ(
      "Name                      Startd Supenode\n"
      "n1                        Idle          7\n",
      out_.text());
}

TEST_F(ListingTest, ChosenColumnsInTheUsersOrder) {
  Record a("n1", "Avail", "Drained", 5, 2, 2000, 3, "x86", "Linux");
  // A negative memory size is expected as -1, not 0, so an unreported value stays distinct from an
  // empty one.
  a.s.virt_mem = -5;
  a.s.cpus = 4;
  MACH_STATUS_SHORT* records[] = {&a.s, nullptr};
  // Load 2000 lies above 999.99 and switches the load column to exponent form, hence 2.00e+03
  // below.
  Set_F_FORMAT_Flags(records, 1);
  init_default_disp_recs();
  int list[] = {STATUS_LOAD_AVERAGE, STATUS_MACHINE_NAME, STATUS_STARTD_STATE, STATUS_VIRT_MEMORY,
                STATUS_NO_OF_CPUS};
  DisplayUser_F_Format(SHOW_HEADER, list, 5, nullptr);
  DisplayUser_F_Format(SHOW_INFO, list, 5, &a.s);
  // A null column list prints no line at all.
  DisplayUser_F_Format(SHOW_INFO, nullptr, 5, &a.s);
  EXPECT_EQ(
      "LdAvg       Name                      Startd   FreeVMemory  Cpus \n"
      "2.00e+03    n1                        Drned    -1           4    \n",
      out_.text());
}

TEST_F(ListingTest, RawListingHasFullStatesAndNoTrailingSeparator) {
  Record a("n1", "Drained", "Draining", 12345678, 7, 150.25, 12000, "x86", "Linux");
  a.s.real_mem = 5000000000LL;
  int list[] = {STATUS_MACHINE_NAME, STATUS_SCHEDD_STATE, STATUS_STARTD_STATE, STATUS_JOBS_INQ,
                STATUS_LOAD_AVERAGE, STATUS_REAL_MEMORY, STATUS_FREE_WINDOWS};
  // The raw listing has no header, so a null record yields no output.
  DisplayUser_R_Format(list, 7, nullptr);
  DisplayUser_R_Format(list, 6, &a.s);
  // The seventh column has an empty value here, so the "!" at the end of the second line separates
  // it from the memory size and is not a trailing separator.
  DisplayUser_R_Format(list, 7, &a.s);
  EXPECT_EQ(
      "n1!Drained!Draining!12345678!150.25!5000000000\n"
      "n1!Drained!Draining!12345678!150.25!5000000000!\n",
      out_.text());
}

TEST_F(ListingTest, MarkedNames) {
  // Narrow names take at most 30 characters with their marks: a 30-character name of a down
  // machine keeps 28 and gets "-#". Wide names are cut at 128 without a "-", and the "#" counts
  // toward that limit when for_resources is set.
  const struct {
    int length;
    int down;
    int wide;
    int for_resources;
    std::string shown;
  } cases[] = {
      {30, 0, 0, 1, std::string(30, 'n')},
      {31, 0, 0, 1, std::string(29, 'n') + "-"},
      {29, 1, 0, 0, std::string(29, 'n') + "#"},
      {30, 1, 0, 0, std::string(28, 'n') + "-#"},
      {40, 1, 1, 0, std::string(40, 'n') + "#"},
      {200, 0, 1, 1, std::string(128, 'n')},
      {200, 1, 1, 1, std::string(127, 'n') + "#"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    Record r(std::string(static_cast<size_t>(c.length), 'n').c_str(), "Avail", c.down ? "Down" : "Idle", 0, 0, 0,
             0, "", "");
    W_option = c.wide;
    EXPECT_EQ(c.shown, std::string(MarkedName(&r.s, c.for_resources).c_str()));
  }
}

TEST_F(ListingTest, ResourceTable) {
  Record a("n1", "Avail", "Down", 0, 0, 0, 0, "", "");
  // The text is a malloc copy, the kind FreeMachStatusShort can release with free.
  a.s.consumable_res = strdup("ConsumableMemory(1,2)");
  DisplayMachineResourceFormat(SHOW_HEADER, nullptr);
  DisplayMachineResourceFormat(SHOW_SEPARATOR, nullptr);
  DisplayMachineResourceFormat(SHOW_INFO, &a.s);
  EXPECT_EQ("Machine                        Consumable Resource(Total)                       \n" +
                std::string(30, '-') + " " + std::string(49, '-') +
                "\n"
                "n1#                            ConsumableMemory(1,2)                            \n",
            out_.text());
}

TEST_F(ListingTest, McmAndAdapterListings) {
  Record a("n1", "Avail", "Idle", 0, 0, 0, 0, "", "");
  // For this listing a null record asks for the header, and a record without module text still
  // prints its name.
  DisplayMCMFormat(nullptr);
  DisplayMCMFormat(&a.s);
  char name[] = "n1", empty[] = "", adapters[] = "eth0(ethernet,eth0,10.0.0.1)\n";
  // An empty adapter list, unlike a null record, prints the name and the "No adapters" line.
  ADAPTER_STATUS_LONG none = {name, empty};
  ADAPTER_STATUS_LONG some = {name, adapters};
  DisplayAdapterLongFormat(nullptr);
  DisplayAdapterLongFormat(&none);
  DisplayAdapterLongFormat(&some);
  EXPECT_EQ(
      "Machine               MCM details \n"
      "--------------------- -------------------------------------------------\n"
      "n1\n"
      "\n" +
          std::string(79, '=') +
          "\n"
          "n1\n"
          "No adapters are available.\n\n"
          "n1\n"
          "eth0(ethernet,eth0,10.0.0.1)\n\n",
      out_.text());
}

TEST_F(ListingTest, LongListingLargePagesAndHeartbeatLines) {
  // All text fields but the name stay null, so the listing must cope with missing texts.
  MACH_STATUS_LONG l = {};
  char name[] = "n1";
  l.name = name;
  l.virt_mem = -1;
  l.large_page_size = 0;
  // With a page size of 0 the ten pages still amount to 0 b, and the size itself is shown as
  // undefined.
  l.large_page_count = 10;
  DisplayLongFormat(&l);
  std::string text = out_.text();
  EXPECT_NE(std::string::npos, text.find("Name                = n1\n"));
  EXPECT_NE(std::string::npos, text.find("VirtualMemory       = 0 kb\n"));
  EXPECT_NE(std::string::npos, text.find("LargePageSize       = undefined\n"));
  EXPECT_NE(std::string::npos, text.find("LargePageMemory     = 0 b\n"));
  EXPECT_EQ(std::string::npos, text.find("AdapterHBInterval"));
  EXPECT_EQ(std::string::npos, text.find("Current Frequency"));
  out_.clear();
  // Heartbeat lines appear only once the values are set; the zeroed record above printed none.
  l.adapter_heartbeat_interval = 5;
  l.adapter_heartbeat_retries = 2;
  DisplayLongFormat(&l);
  EXPECT_NE(std::string::npos, out_.text().find("AdapterHBInterval   = 5\nAdapterHBRetries    = 2\n"));
}

}  // namespace
}  // namespace mvrstatus
