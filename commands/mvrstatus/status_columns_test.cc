/*
 * Checks the column table dispRecs, the functions that fill it, the -f/-r category parser and the
 * field formatter. The expected rows are constant arrays, which the fixture compares with dispRecs
 * entry by entry. The table and its flags are process-wide globals, so the fixture zeroes them
 * around each test, and a test has to set a flag before it calls a fill function. Later tests
 * drive the parser with captured output, then compare appendField with print_with_width, which
 * serves as the reference for padding and cutting.
 */
#include "commands/mvrstatus/status_columns.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "commands/cmdutil_testing.h"
#include "commands/mvrstatus/status_common.h"

namespace mvrstatus {
namespace {

using cmdutil_testing::Args;
using cmdutil_testing::CapturedOutput;

// One expected row of dispRecs. A width below zero pads like its absolute value but does not cut
// longer text, so -49 lets a long resource list run on. A number of -1 makes heading() return the
// title without asking the message catalogue.
struct Column {
  DispSpecs spec;
  const char* title;
  int number;
  int width;
};

// The table as the fill functions leave it with no width flag set.
const Column kMachineColumns[] = {
    {DSP_STD_MACHINE_NAME, "Name", 215, 25},
    {DSP_STD_SCHEDD_AVAIL, "Schedd", 216, 6},
    {DSP_STD_JOBS_INQ, "InQ", 217, 4},
    {DSP_STD_JOBS_DISPATCH, "Act", 218, 3},
    {DSP_STD_STARTD_STATE, "Startd", 219, 6},
    {DSP_STD_LOAD_AVERAGE, "LdAvg", 221, 5},
    {DSP_STD_KBDD_IDLE, "Idle", 222, 4},
    {DSP_STD_ARCHITECTURE, "Arch", 223, 9},
    {DSP_STD_OP_SYS, "OpSys", 224, 9},
    {DSP_CR_MACHINE_NAME, "Machine", 227, 30},
    {DSP_CR_CONSUMABLE_RES, "Consumable Resource(Total)", 229, -49},
    {DSP_CAT_MACHINE_NAME, "Name", 56, 25},
    {DSP_CAT_SCHEDD_AVAIL, "ScA", 57, 4},
    {DSP_CAT_STARTD_AVAIL, "StA", 58, 4},
    {DSP_CAT_SCHEDD_STATE, "Schedd", 59, 8},
    {DSP_CAT_STARTD_STATE, "Startd", 60, 8},
    {DSP_CAT_JOBS_INQ, "InQ", 61, 7},
    {DSP_CAT_JOBS_DISPATCH, "Act", 62, 7},
    {DSP_CAT_JOBS_RUNNING, "Run", 63, 7},
    {DSP_CAT_LOAD_AVERAGE, "LdAvg", 64, 7},
    {DSP_CAT_KBDD_IDLE, "Idle", 65, 5},
    {DSP_CAT_OP_SYS, "OpSys", 66, 8},
    {DSP_CAT_ARCHITECTURE, "Arch", 67, 8},
    {DSP_CAT_VIRT_MEMORY, "FreeVMemory", 68, 12},
    {DSP_CAT_REAL_MEMORY, "Memory", 69, 12},
    {DSP_CAT_AVAIL_DISK, "FreeDisk", 70, 12},
    {DSP_CAT_NO_OF_CPUS, "Cpus", 72, 5},
    {DSP_CAT_CUSTOM_METRIC, "CustMetric", 73, 12},
};

// The rows with an empty title and number -1 still get a width, so expectColumns tells them from
// untouched entries, whose title is a null pointer.
const Column kClusterColumns[] = {
    {DSP_CLUSTER_STATE_DOWN, "Down", 255, 10},
    {DSP_CLUSTER_STATE_DRAINED, "Drained", 256, 10},
    {DSP_CLUSTER_STATE_DRAINING, "Draining", 257, 10},
    {DSP_CLUSTER_STATE_FLUSH, "Flush", 258, 10},
    {DSP_CLUSTER_STATE_SUSPEND, "Suspend", 259, 10},
    {DSP_CLUSTER_STATE_ALTERNATE, "Alternate", 293, 10},
    {DSP_CLUSTER_COL1, "", -1, 10},
    {DSP_CLUSTER_COL2, "", -1, 10},
    {DSP_CLUSTER_MACHINE_NAME, "Name", 260, 25},
    {DSP_CLUSTER_SCHEDD_STATE, "", -1, 8},
    {DSP_CLUSTER_STARTD_STATE, "", -1, 8},
    {DSP_CLUSTER_REGION_MANAGER_STATE, "", -1, 8},
};

// The leading blanks in "   Schedd" and "   Startd" are part of the title, since the comparison is
// an exact string match.
const Column kMachineGroupColumns[] = {
    {DSP_MACHINE_GROUP_NAME, "GROUP_NAME", 261, 25},
    {DSP_MACHINE_GROUP_SCHEDD, "   Schedd", 263, 13},
    {DSP_MACHINE_GROUP_INQ, "InQ", 217, 6},
    {DSP_MACHINE_GROUP_ACT, "Act", 218, 6},
    {DSP_MACHINE_GROUP_STARTD, "   Startd", 264, 13},
    {DSP_MACHINE_GROUP_RUN, "Run", 220, 6},
    {DSP_MACHINE_GROUP_NUMBER_OF_MACHINES, "NMachs", 262, 6},
    {DSP_MACHINE_GROUP_COL1, "", -1, 6},
    {DSP_MACHINE_GROUP_COL2, "", -1, 6},
    {DSP_MACHINE_GROUP_COL3, "", -1, 6},
    {DSP_MACHINE_GROUP_COL4, "", -1, 6},
};

// The last two rows use the same indexes and values as the last two of kSuperColumns. Both fill
// functions write these entries, so a change to one has to be made in the other and in both
// arrays.
const Column kAcrossSuperColumns[] = {
    {DSP_SUPER_SEGMENT_NAME, "SuperSegment", 297, 20},
    {DSP_SUPER_SHUFFLE_NAME, "ShuffleExSegment", 298, 20},
    {DSP_SUPER_SECTOR_NAME, "Sector", 299, 20},
    {DSP_SUPER_NUMBER_OF_MACHINES, "NMachs", 300, 6},
    {DSP_SUPER_IDLE, "Idle", 301, 6},
};

const Column kSuperColumns[] = {
    {DSP_SUPER_NODE_NAME, "Supernode", 296, 20},
    {DSP_SUPER_NUMBER_OF_MACHINES, "NMachs", 300, 6},
    {DSP_SUPER_IDLE, "Idle", 301, 6},
};

// Each test starts from the program-start state of the table and flags.
class StatusColumnsTest : public testing::Test {
 protected:
  void SetUp() override { reset(); }
  // Clearing again afterwards keeps a flag such as T_option from leaking into tests outside this
  // fixture that run in the same process.
  void TearDown() override { reset(); }
  static void reset() {
    // Zero bytes give a null title and zero numbers and width, which is the state isZero() looks
    // for.
    memset(dispRecs, 0, sizeof dispRecs);
    T_option = 0;
    ShortFormat_wide = 0;
    F_FORMAT_load_avg_large = 0;
    F_FORMAT_virt_mem_64 = 0;
    F_FORMAT_real_mem_64 = 0;
    F_FORMAT_exe_disk_64 = 0;
  }
  // A filled entry fails this even when its title is "", because the pointer is then not null and
  // the width is not 0.
  static bool isZero(DispSpecs spec) {
    const DISPLAY_RECORD& r = dispRecs[spec];
    return r.title == nullptr && r.title_set_number == 0 && r.title_msg_number == 0 && r.width == 0;
  }
  template <size_t N>
  static void expectColumns(const Column (&columns)[N]) {
    for (const Column& c : columns) {
      SCOPED_TRACE(testing::Message() << "index " << c.spec);
      const DISPLAY_RECORD& r = dispRecs[c.spec];
      // ASSERT leaves this helper at the first missing title, so the remaining rows go unchecked,
      // but the calling test continues. It needs a function that returns void.
      ASSERT_NE(nullptr, r.title);
      EXPECT_STREQ(c.title, r.title);
      EXPECT_EQ(17, r.title_set_number);
      EXPECT_EQ(c.number, r.title_msg_number);
      EXPECT_EQ(c.width, r.width);
    }
  }
  // Indexes that the fill function must not touch.
  static void expectUntouchedBut(const std::vector<int>& filled) {
    // Walks the whole table, including indexes that belong to no expected array, such as
    // DSP_STD_SUPER_NODE while T_option is 0.
    for (int i = 0; i < DSP_LAST_SPEC; i++) {
      bool is_filled = false;
      for (int f : filled) is_filled |= f == i;
      if (!is_filled) {
        EXPECT_TRUE(isZero(static_cast<DispSpecs>(i))) << "index " << i;
      }
    }
  }
  // Turns an expected array into the index list that expectUntouchedBut() takes; N is deduced, so
  // a row added to an array is picked up here too.
  template <size_t N>
  static std::vector<int> indexes(const Column (&columns)[N]) {
    std::vector<int> out;
    for (const Column& c : columns) out.push_back(c.spec);
    return out;
  }
};

TEST_F(StatusColumnsTest, TheTableHasOneEntryPerSpec) {
  // The arrays add up to this size: 28 machine rows and the supernode column make 29, 12 cluster
  // rows reach 41, 11 group rows reach 52, and 6 distinct supernode rows reach 58.
  EXPECT_EQ(58, DSP_LAST_SPEC);
  EXPECT_EQ(9, DSP_STD_SUPER_NODE);
  EXPECT_EQ(29, DSP_CLUSTER_STATE_DOWN);
  EXPECT_EQ(41, DSP_MACHINE_GROUP_NAME);
  EXPECT_EQ(52, DSP_SUPER_NODE_NAME);
  EXPECT_EQ(57, DSP_SUPER_IDLE);
}

TEST_F(StatusColumnsTest, EachFillFunctionFillsItsOwnEntries) {
  struct Case {
    const char* name;
    void (*fill)();
    std::vector<int> filled;
  } cases[] = {
      {"machine", init_default_disp_recs, indexes(kMachineColumns)},
      {"cluster", init_default_cluster_disp_recs, indexes(kClusterColumns)},
      {"machine group", init_default_machine_group_disp_recs, indexes(kMachineGroupColumns)},
      {"across supernode", init_default_across_supernode_disp_recs, indexes(kAcrossSuperColumns)},
      {"supernode", init_default_supernode_disp_recs, indexes(kSuperColumns)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, entries from the previous case would still be filled and would be reported as
    // touched by the current one.
    reset();
    c.fill();
    expectUntouchedBut(c.filled);
  }
  // From here the tables are filled on top of each other, with no reset between them, and each is
  // compared right after its own fill.
  reset();
  init_default_disp_recs();
  expectColumns(kMachineColumns);
  init_default_cluster_disp_recs();
  expectColumns(kClusterColumns);
  init_default_machine_group_disp_recs();
  expectColumns(kMachineGroupColumns);
  init_default_across_supernode_disp_recs();
  expectColumns(kAcrossSuperColumns);
  init_default_supernode_disp_recs();
  expectColumns(kSuperColumns);
}

TEST_F(StatusColumnsTest, SupernodeColumnOnlyWithT) {
  init_default_disp_recs();
  EXPECT_TRUE(isZero(DSP_STD_SUPER_NODE));
  // The flag is read when the table is filled, so setting it has no effect on dispRecs until the
  // second call.
  T_option = 1;
  init_default_disp_recs();
  const DISPLAY_RECORD& r = dispRecs[DSP_STD_SUPER_NODE];
  EXPECT_STREQ("Supenode", r.title);
  EXPECT_EQ(296, r.title_msg_number);
  EXPECT_EQ(3, r.width);
}

TEST_F(StatusColumnsTest, WidthFlagsWidenTheirColumns) {
  struct Case {
    int* flag;
    std::vector<std::pair<DispSpecs, int>> widths;
  } cases[] = {
      {&ShortFormat_wide, {{DSP_STD_JOBS_INQ, 6}, {DSP_STD_JOBS_DISPATCH, 6}}},
      {&F_FORMAT_load_avg_large, {{DSP_CAT_LOAD_AVERAGE, 11}}},
      {&F_FORMAT_virt_mem_64, {{DSP_CAT_VIRT_MEMORY, 20}}},
      {&F_FORMAT_real_mem_64, {{DSP_CAT_REAL_MEMORY, 20}}},
      {&F_FORMAT_exe_disk_64, {{DSP_CAT_AVAIL_DISK, 20}}},
  };
  for (const Case& c : cases) {
    // The position comes from pointer arithmetic on the array, which works because the loop
    // variable is a reference and not a copy.
    SCOPED_TRACE(testing::Message() << "flag #" << (&c - cases));
    // Has to come before the flag is set, since reset() clears the flags as well as the table.
    reset();
    *c.flag = 1;
    init_default_disp_recs();
    for (const Column& col : kMachineColumns) {
      // Columns the case does not list must keep their default width. With ShortFormat_wide, InQ
      // goes from 4 to 6 and Act from 3 to 6, while Name stays at 25.
      int expect = col.width;
      for (const auto& w : c.widths) {
        if (w.first == col.spec) expect = w.second;
      }
      EXPECT_EQ(expect, dispRecs[col.spec].width) << "index " << col.spec;
    }
  }
}

// Valid words give distinct powers of two. The result is 0 for a new category, -1 for an unknown
// word and -2 for one already in the list. An unknown word stays -1 even when the list already
// holds -1, so two bad words are not taken for duplicates.
TEST_F(StatusColumnsTest, CheckUserFormatLooksTheWordUp) {
  struct Case {
    const char* word;
    std::vector<int> specified;
    int rc;
    int code;
  } cases[] = {
      {"n", {}, 0, STATUS_MACHINE_NAME},
      {"sca", {}, 0, 2},
      {"sta", {}, 0, 4},
      {"scs", {}, 0, 8},
      {"sts", {}, 0, 16},
      {"inq", {}, 0, 32},
      {"act", {}, 0, 64},
      {"l", {}, 0, 128},
      {"i", {}, 0, 256},
      {"o", {}, 0, 512},
      {"a", {}, 0, 1024},
      {"v", {}, 0, 4096},
      {"d", {}, 0, 16384},
      {"m", {}, 0, 8192},
      {"cpu", {}, 0, 32768},
      {"cm", {}, 0, 65536},
      {"N", {}, -1, -1},  // case matters
      {"cpux", {}, -1, -1},
      {"", {}, -1, -1},
      {"n", {2, 1}, -2, 1},
      {"n", {2}, 0, 1},
      {"n", {-1, 4}, 0, 1},
      {"bogus", {-1}, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "\"" << c.word << "\" after " << testing::PrintToString(c.specified));
    // A starting value that no case expects, which proves the code is written on failure too: -1
    // for an unknown word, the real code for a duplicate.
    int code = 99;
    EXPECT_EQ(c.rc, CheckUserFormat(c.word, c.specified.data(), static_cast<int>(c.specified.size()), &code));
    EXPECT_EQ(c.code, code);
  }
}

// The count argument bounds the search: with 1 only the 2 is seen and "n" is new, with 2 the 1 is
// found and "n" is a duplicate.
TEST_F(StatusColumnsTest, CheckUserFormatLooksOnlyAtTheFirstCodes) {
  int codes[] = {2, 1};
  int code = 0;
  EXPECT_EQ(0, CheckUserFormat("n", codes, 1, &code));
  EXPECT_EQ(-2, CheckUserFormat("n", codes, 2, &code));
}

const char kInvalid[] =
    "tcmd: 2512-296 An invalid category associated with -f or -r option has been specified.\n";
const char kDuplicate[] =
    "tcmd: 2512-293 A duplicate category associated with -f or -r option has been specified.\n";

// Parsing goes on after a bad word, so one call reports each error and stores -1 in that word's
// place. For "%x %n %n %y" the codes are -1, 1, 1, -1, with three messages. No words at all gives
// -1 without a message, while a first word lacking "%" gives 0 and an empty list.
TEST_F(StatusColumnsTest, GetUserFormatListParsesPercentWords) {
  struct Case {
    std::vector<std::string> words;
    int rc;
    std::vector<int> codes;
    int cursor;
    std::vector<std::string> messages;
  } cases[] = {
      {{"%n", "%sca", "%cpu", "-h", "x"}, 0, {1, 2, 32768}, 3, {}},
      {{"%n", "%sca", "%n"}, -1, {1, 2, 1}, 3, {kDuplicate}},
      {{"%N"}, -1, {-1}, 1, {kInvalid}},
      {{"%cpux", "%cm"}, -1, {-1, 65536}, 2, {kInvalid}},
      {{"%x", "%n", "%n", "%y"}, -1, {-1, 1, 1, -1}, 4, {kInvalid, kDuplicate, kInvalid}},
      {{"n", "%sca"}, 0, {}, 0, {}},  // no "%": the list is over
      {{"%"}, -1, {-1}, 1, {kInvalid}},
      {{}, -1, {}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    CapturedOutput out;
    Args args(c.words);
    char** cursor = args.argv();
    int list[FORMAT_LIST_MAX];
    // The negative start shows that the count is set on each path, even for an empty list. The
    // range built below treats a negative count as 0, so a failure there cannot read outside the
    // array.
    int n = -5;
    EXPECT_EQ(c.rc, GetUserFormatList(&cursor, list, &n));
    EXPECT_EQ(c.codes, std::vector<int>(list, list + (n > 0 ? n : 0)));
    EXPECT_EQ(static_cast<int>(c.codes.size()), n);
    // The cursor must rest on the first word not consumed, here index 3 for "-h", or one past the
    // last word when the list runs to the end.
    EXPECT_EQ(c.cursor, args.at(cursor));
    EXPECT_EQ(c.messages, out.lines());
  }
}

TEST_F(StatusColumnsTest, GetUserFormatListStopsStoringAtItsRoom) {
  // 16 categories, then 20 words more: every word is checked and reported,
  // only the first 32 are stored, and the list is refused.
  const char* words[] = {"n", "sca", "sta", "scs", "sts", "inq", "act", "l",
                         "i", "o",   "a",   "v",   "d",   "m",   "cpu", "cm"};
  std::vector<std::string> args_words;
  for (const char* w : words) args_words.push_back(std::string("%") + w);
  for (int i = 0; i < 20; i++) args_words.push_back("%n");
  args_words.push_back("-W");
  CapturedOutput out;
  Args args(args_words);
  char** cursor = args.argv();
  // One slot more than the parser may use. Of the 36 category words, 16 are distinct and 20 repeat
  // "%n"; the first 16 repeats fill the list to 32 and the last 4 are checked but not stored.
  int list[FORMAT_LIST_MAX + 1];
  list[FORMAT_LIST_MAX] = 12345;  // a guard after the room
  int n = 0;
  EXPECT_EQ(-1, GetUserFormatList(&cursor, list, &n));
  EXPECT_EQ(FORMAT_LIST_MAX, n);
  EXPECT_EQ(12345, list[FORMAT_LIST_MAX]);
  EXPECT_STREQ("-W", *cursor);
  // The count includes the 4 repeats that found no room, so duplicates are still detected once the
  // list is full.
  EXPECT_EQ(20u, out.lines().size());
  for (const std::string& line : out.lines()) EXPECT_EQ(kDuplicate, line);
}

TEST_F(StatusColumnsTest, NewLineAndConfigEntries) {
  CapturedOutput out;
  NewLine();
  DisplayConfigEntryLongFormat("SCHEDD_HOST", "true");
  DisplayConfigEntryLongFormat("key", nullptr);
  DisplayConfigEntryLongFormat(nullptr, "value");
  // A null key or a null value each produce a rule of 79 equal signs in place of an entry.
  std::vector<std::string> expect = {"\n", "SCHEDD_HOST = true\n", std::string(79, '=') + "\n",
                                     std::string(79, '=') + "\n"};
  EXPECT_EQ(expect, out.lines());
}

// A number is its decimal text, padded and cut as a text would be.
TEST_F(StatusColumnsTest, NumberFieldsAreTheirDecimalText) {
  // Supplies the widths under test: 4 for InQ, which cuts -123456, and -49 for the resource
  // column, which pads and keeps the digits whole.
  init_default_disp_recs();
  // The smallest int is written as a subtraction because 2147483648 does not fit an int, so
  // negating it would give a wider type.
  const int values[] = {0, 7, -7, 4096, -123456, 2147483647, -2147483647 - 1};
  for (DispSpecs spec : {DSP_STD_JOBS_INQ, DSP_CR_CONSUMABLE_RES}) {
    for (int adjust : {LEFT_ADJUSTED, RIGHT_ADJUSTED}) {
      for (int v : values) {
        SCOPED_TRACE(std::to_string(v) + " in column " + std::to_string(spec));
        ::string got, want;
        appendField(got, spec, v, adjust);
        // The text overload is the reference here; the next test checks that overload against
        // print_with_width.
        appendField(want, spec, std::to_string(v).c_str(), adjust);
        EXPECT_STREQ(want.c_str(), got.c_str());
      }
    }
  }
}

// A field is what print_with_width makes of its text: padded to the
// column's width, cut to a positive one, either side.
TEST_F(StatusColumnsTest, FieldsAreTheTextsPrintWithWidthMakes) {
  // The widths cover zero and both signs. At 3 "Idle" is cut, at 12 it is padded and the
  // 21-character host name is cut, and at -12 the host name stays whole.
  for (int width : {0, 3, -3, 12, -12}) {
    for (int adjust : {LEFT_ADJUSTED, RIGHT_ADJUSTED}) {
      for (const char* text : {"", "Idle", "node00001.example.com"}) {
        SCOPED_TRACE(std::to_string(width) + " " + std::to_string(adjust) + " '" + text + "'");
        dispRecs[DSP_STD_MACHINE_NAME].width = width;
        ::string got("x|"), want, field;
        // The buffer already holds "x|", so this also shows that the field is added to the end and
        // does not replace what was there.
        appendField(got, DSP_STD_MACHINE_NAME, text, adjust);
        // appendField normally formats through put_with_width into a stack buffer and falls back
        // to this function when that returns null, so the two routes have to agree.
        print_with_width(field, &dispRecs[DSP_STD_MACHINE_NAME], text, adjust);
        want = "x|";
        want += field;
        EXPECT_STREQ(want.c_str(), got.c_str());
      }
    }
  }
}

}  // namespace
}  // namespace mvrstatus
