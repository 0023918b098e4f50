/*
 * Checks the version line against the values the build passes in, then its spacing, and last that
 * the printed form equals the returned one.
 */
#include "lib/api/common/version.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(VersionTest, LineCarriesTheBuildValues) {
  EXPECT_STREQ(EXPECT_RELEASE, morvRelease());
  EXPECT_STREQ(EXPECT_BUILD_LEVEL, morvBuildLevel());
  EXPECT_STREQ(EXPECT_BUILD_DATE, morvBuildDate());
  // Looks for the word inside the text, since the rest of the system's name varies.
  EXPECT_NE(std::string::npos, std::string(morvBuildOs()).find("Linux"));
}

// The nine letters of "mvrstatus" get seven blanks, while the seventeen of "Morv_configurator"
// pass the width uncut; one more blank follows either.
TEST(VersionTest, NamePaddedToSixteenAndFieldsTwoBlanksApart) {
  struct Case {
    const char* program;
    const char* name_field;  // the name as the line shows it
  } cases[] = {
      {"mvrstatus", "mvrstatus       "},
      {"Morv_configurator", "Morv_configurator"},  // longer names are not cut
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    std::string want = std::string(c.name_field) + " " + morvRelease() + "  " + morvBuildLevel() +
                       "  " + morvBuildDate() + "  " + morvBuildOs() + "  234\n";
    EXPECT_EQ(want, std::string(versionLine(c.program).c_str()));
  }
}

}  // namespace

#include <cstdio>

#include "lib/util/printer.h"

namespace {

TEST(VersionTest, PrintedThroughTheDefaultPrinter) {
  FILE* out = tmpfile();
  ASSERT_NE(nullptr, out);
  Printer* p = new Printer(new PrinterToFile(out, "capture"), D_ALWAYS);
  Printer* old = Printer::getDefPrinter();
  Printer::setDefPrinter(p);
  printVersionLine("mvrqueue");
  // Put back before the checks below, so that a failing one cannot leave the capture printer in
  // place for later tests.
  Printer::setDefPrinter(old);
  fflush(out);
  // The file is read from its start through the same handle it was written with.
  rewind(out);
  char buf[512] = {};
  ASSERT_NE(nullptr, fgets(buf, sizeof buf, out));
  EXPECT_STREQ(versionLine("mvrqueue").c_str(), buf);
  fclose(out);
}

}  // namespace
