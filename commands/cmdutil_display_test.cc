/*
 * Checks the output-column functions on a DISPLAY_RECORD: storing its fields, formatting text to
 * its width, widening it and drawing a separator. The tables turn on the sign of the width:
 * positive pads and cuts, negative only pads, and 0 does neither. The last test joins the steps in
 * the order a table needs, sizing over the values first and printing afterwards. Buffers that
 * start with old text show that output replaces what was there.
 */
#include <gtest/gtest.h>

#include <string>

#include "commands/cmdutil.h"
#include "lib/util/mvstring.h"

namespace {

DISPLAY_RECORD column(int width) {
  DISPLAY_RECORD rec;
  set_disp_rec(&rec, "Name", 17, 215, width);
  return rec;
}

TEST(DisplayRecordTest, SetStoresTheFourFields) {
  DISPLAY_RECORD rec = column(0);
  // Title, message number and width differ from what column(0) stored, so one of them left
  // unwritten would show.
  set_disp_rec(&rec, "LdAvg", 17, 221, -5);
  EXPECT_STREQ("LdAvg", rec.title);
  EXPECT_EQ(17, rec.title_set_number);
  EXPECT_EQ(221, rec.title_msg_number);
  EXPECT_EQ(-5, rec.width);
}

TEST(DisplayRecordTest, PrintWithWidthPadsAndCuts) {
  // Width 8 on ten characters cuts to 8 and pads nothing; width -12 keeps all ten and adds two
  // spaces, in front when right adjusted.
  struct Case {
    int width;
    int adjust;
    const char* text;
    const char* expect;
  } cases[] = {
      {8, LEFT_ADJUSTED, "abcdefghij", "abcdefgh"},     // cut to the width
      {8, RIGHT_ADJUSTED, "abcdefghij", "abcdefgh"},    // cut keeps the front either way
      {-8, LEFT_ADJUSTED, "abcdefghij", "abcdefghij"},  // never cut
      {-12, RIGHT_ADJUSTED, "abcdefghij", "  abcdefghij"},
      {-12, LEFT_ADJUSTED, "abcdefghij", "abcdefghij  "},
      {12, LEFT_ADJUSTED, "node1", "node1       "},
      {12, RIGHT_ADJUSTED, "node1", "       node1"},
      {0, LEFT_ADJUSTED, "node1", "node1"},  // no width at all
      {0, RIGHT_ADJUSTED, "", ""},
      {3, LEFT_ADJUSTED, "", "   "},
      {5, LEFT_ADJUSTED, "100%", "100% "},  // the value is no format
      {-49, LEFT_ADJUSTED, "ConsumableCpus(4)", "ConsumableCpus(4)                                "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << " adjust " << c.adjust << " text \"" << c.text
                                    << "\"");
    DISPLAY_RECORD rec = column(c.width);
    string buf("old contents");
    print_with_width(buf, &rec, c.text, c.adjust);
    EXPECT_STREQ(c.expect, buf.c_str());
    EXPECT_EQ(c.width, rec.width);  // printing never resizes
  }
}

TEST(DisplayRecordTest, PrintWithWidthTakesNullAsEmpty) {
  DISPLAY_RECORD rec = column(4);
  string buf;
  print_with_width(buf, &rec, nullptr, LEFT_ADJUSTED);
  EXPECT_STREQ("    ", buf.c_str());
}

TEST(DisplayRecordTest, ResizeToTextKeepsTheSign) {
  struct Case {
    int width;
    const char* text;
    int expect;
  } cases[] = {
      {-6, "123456789", -9}, {0, "abc", 3},  // 0 counts as positive
      {6, "123456789", 9},   {6, "abc", 6},  // never narrower
      {-6, "abc", -6},       {4, "", 4},    {0, "", 0}, {4, nullptr, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << " text "
                                    << (c.text != nullptr ? c.text : "(null)"));
    DISPLAY_RECORD rec = column(c.width);
    // c.text has type const char*, which selects the text overload even for the null row, whose
    // length counts as 0.
    resize_disp_rec(&rec, c.text);
    EXPECT_EQ(c.expect, rec.width);
  }
}

TEST(DisplayRecordTest, ResizeToWidthTakesTheLargerMagnitude) {
  // The sign of new_width is dropped and the record keeps its own: 6 with -9 becomes 9, and -6
  // with 9 becomes -9.
  struct Case {
    int width;
    int new_width;
    int expect;
  } cases[] = {
      {-6, 9, -9}, {-6, -9, -9}, {6, -9, 9}, {0, -3, 3}, {10, 4, 10}, {-10, -4, -10}, {5, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << " new " << c.new_width);
    DISPLAY_RECORD rec = column(c.width);
    resize_disp_rec(&rec, c.new_width);
    EXPECT_EQ(c.expect, rec.width);
  }
}

TEST(DisplayRecordTest, SeparatorIsColumnWideAndAtLeastOnce) {
  // The width counts repetitions, not characters: 3 with "ab" gives six characters. Width 0 is
  // raised to one repetition.
  struct Case {
    int width;
    const char* sep;
    const char* expect;
  } cases[] = {
      {0, "-", "-"}, {-5, "-", "-----"}, {5, "=", "====="}, {3, "ab", "ababab"}, {1, "-", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << " sep " << c.sep);
    DISPLAY_RECORD rec = column(c.width);
    string buf("old");
    print_separator(buf, &rec, c.sep);
    EXPECT_STREQ(c.expect, buf.c_str());
  }
}

TEST(DisplayRecordTest, SizingThenPrintingFitsTheWidestValue) {
  // The sizing pass of a table, then its rows: every row gets the width of
  // the widest value and nothing is cut.
  DISPLAY_RECORD rec = column(5);
  const char* values[] = {"n1", "node-with-long-name", "n3"};
  // The width goes 5, 19, 19, as a shorter value leaves it alone. It is positive, so a row printed
  // before this loop ends could be cut.
  for (const char* v : values) resize_disp_rec(&rec, v);
  for (const char* v : values) {
    SCOPED_TRACE(v);
    string buf;
    print_with_width(buf, &rec, v, LEFT_ADJUSTED);
    EXPECT_EQ(19, buf.length());
    EXPECT_EQ(0, std::string(buf.c_str()).find(v));
  }
}

}  // namespace
