/*
 * Tests the printers and output objects by sending lines through the logging calls and reading
 * back the log file, the captured standard error or a formatted buffer. The fixture installs a
 * printer over a temporary file as the process default, and a derived fixture adds a message
 * catalogue built with gencat. The default printer is state shared by the whole process, so tests
 * that change it put it back or clear it. Reading a log while its printer is still open works
 * because each line is flushed as it is written. Fatal exits and reference count aborts run in
 * child processes.
 */
#include "lib/util/printer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/util/dprintf.h"
#include "lib/util/mvstring.h"

namespace {

// A file that cannot be opened reads as an empty string, so an expectation of "" holds for a
// missing log as well as for an empty one.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The process id keeps test programs running at the same time apart; the leaf has to be unique
// within one process.
std::string tempPath(const std::string& leaf) {
  return testing::TempDir() + "printer_test." + std::to_string(getpid()) + "." + leaf;
}

// A default printer over a log file that the test reads back.
class PrinterTest : public testing::Test {
 protected:
  // The test's name is the leaf of the log path, so each test gets a log of its own. The new
  // printer starts at count 0; the reference taken here keeps printer_ valid while a test makes
  // another printer the default, and setDefPrinter adds a second one.
  void SetUp() override {
    log_ = tempPath(testing::UnitTest::GetInstance()->current_test_info()->name());
    unlink(log_.c_str());
    printer_ = new Printer(new PrinterToFile(log_.c_str(), "w"), D_ALWAYS);
    printer_->get_ref("test");
    Printer::setDefPrinter(printer_);
  }
  // Clearing the default gives back its reference and leaves the fixture's own as the last, so
  // rel_ref deletes the printer and with it the output it holds.
  void TearDown() override {
    Printer::setDefPrinter(nullptr);
    printer_->rel_ref("test");
    unlink(log_.c_str());
  }
  std::string log() const { return readAll(log_); }

  std::string log_;
  Printer* printer_ = nullptr;
};

TEST_F(PrinterTest, WritesOnlyEnabledCategories) {
  struct Case {
    DebugFlags_t printer;
    DebugFlags_t call;
    bool written;
  } cases[] = {
      {D_ALWAYS, D_ALWAYS, true},
      {D_ALWAYS, D_LOCK, false},
      {D_ALWAYS | D_LOCK, D_LOCK, true},
      {D_LOCK, D_ALWAYS, true},         // D_ALWAYS needs no flag of its own
      {0x80000000ULL, D_ALWAYS, true},  // the standard-error printers' flags
      {D_ALWAYS, D_CATALOG, false},     // the catalogue mark is no category
      {D_ALWAYS | D_DAEMON, D_LOCK | D_DAEMON, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "printer 0x" << c.printer << " call 0x" << c.call);
    printer_->setPrintFlags(c.printer);
    // Each case needs an empty log. The open stream still refers to the unlinked file, so the
    // output is opened again by name; otherwise the line would go to a file that log() cannot
    // find.
    unlink(log_.c_str());
    ASSERT_EQ(0, printer_->output()->open(const_cast<char*>(log_.c_str())));
    dprintfx(c.call, "line %d\n", 7);
    EXPECT_EQ(c.written ? "line 7\n" : "", log());
    // The filter the callers see must agree with what reached the file. It may return any nonzero
    // value, hence the comparison with 0 before matching it to 1.
    EXPECT_EQ(c.written ? 1 : 0, dprintf_flag_is_set(c.call) != 0);
  }
}

TEST_F(PrinterTest, FlagIsSetSharesABit) {
  printer_->setPrintFlags(0x21);
  EXPECT_TRUE(printer_->flagIsSet(0x20));
  printer_->setPrintFlags(0x1);
  EXPECT_FALSE(printer_->flagIsSet(0x20));
}

TEST_F(PrinterTest, DisabledPrinterWritesNothingUntilEnabledAgain) {
  printer_->setPrintFlags(D_ALWAYS | D_LOCK);
  printer_->disablePrint();
  EXPECT_EQ(0u, printer_->getPrintFlags());
  dprintfx(D_ALWAYS, "hidden\n");
  EXPECT_EQ(0, dprintf_flag_is_set(D_ALWAYS));
  // The argument does not become the new flags here: since the printer was turned off before, the
  // flags saved at that moment, D_LOCK included, come back.
  printer_->enablePrint(1);
  EXPECT_EQ(D_ALWAYS | D_LOCK, printer_->getPrintFlags());
  dprintfx(D_LOCK, "shown\n");
  EXPECT_EQ("shown\n", log());
}

// The logging calls filter on a copy of the default printer's categories:
// it follows a change of the default and of the default's flags, and no
// other printer's.
TEST_F(PrinterTest, FilterFollowsTheDefaultPrinterOnly) {
  Printer* other = new Printer(new PrinterToFile(log_.c_str(), "a"), D_ALWAYS | D_LOCK);
  other->get_ref("test");
  EXPECT_EQ(0, dprintf_flag_is_set(D_LOCK));
  Printer::setDefPrinter(other);
  EXPECT_NE(0, dprintf_flag_is_set(D_LOCK));
  // Changing the flags of the current default must refresh the copy at once, without another
  // setDefPrinter call.
  other->setPrintFlags(D_ALWAYS);
  EXPECT_EQ(0, dprintf_flag_is_set(D_LOCK));
  printer_->setPrintFlags(D_ALWAYS | D_LOCK);  // not the default
  EXPECT_EQ(0, dprintf_flag_is_set(D_LOCK));
  dprintfx(D_LOCK, "dropped\n");
  // Switching back publishes the flags printer_ received while it was not the default, so the
  // D_LOCK line that was dropped a moment ago is now written.
  Printer::setDefPrinter(printer_);
  dprintfx(D_LOCK, "written\n");
  EXPECT_EQ("written\n", log());
  other->rel_ref("test");
}

TEST_F(PrinterTest, PositionalPlaceholdersInBothForms) {
  dprintfx(D_ALWAYS, "%2$s before %1$d\n", 5, "six");
  // With D_CATALOG the set and message number come before the format. No catalogue is open, so the
  // format passed in the call is the text used.
  dprintfx(D_ALWAYS | D_CATALOG, 33, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", "prog", "item", 2003L,
           "fn");
  EXPECT_EQ("six before 5\nprog: Failed to route item (2003) in fn\n", log());

  string buf("old text");
  // The buffer's old text is replaced, not appended to. The arguments are picked by position: the
  // third, "a", comes first and gives "abc".
  dprintfToBuf(buf, D_ALWAYS, "%3$s%2$s%1$s", "c", "b", "a");
  EXPECT_STREQ("abc", buf.c_str());
  dprintfToBuf(buf, D_LOCK | D_CATALOG, 1, 1, "%2$d-%1$s", "x", 9);  // whatever the flags
  EXPECT_STREQ("9-x", buf.c_str());
}

// The messages made without the C library's formatting (plain %s and %d,
// positional or not) are its bytes; the others still go through it.
TEST_F(PrinterTest, PlainMessagesAreTheCLibrarysBytes) {
  // How each format reads its arguments.
  enum Args { TEXT_NUMBER_TEXT, NUMBER_TEXT, LONG, TEXT_TEXT };
  struct Case {
    const char* format;
    Args args;
  } cases[] = {
      {"%1$s", TEXT_NUMBER_TEXT},
      {"no conversion at all, 100%% plain\n", TEXT_NUMBER_TEXT},
      {"  Step Id: %1$s (%2$d)\n", TEXT_NUMBER_TEXT},
      {"%2$s then %1$d, %2$s again %%\n", NUMBER_TEXT},
      {"%s and %d in order", TEXT_NUMBER_TEXT},
      {"%1$s %2$d %3$s %1$s", TEXT_NUMBER_TEXT},
      {"width %1$-10s|", TEXT_NUMBER_TEXT},
      {"long %1$ld", LONG},
      {"%1$s %2$.3s", TEXT_TEXT},
      {"%2$s%1$s", TEXT_TEXT},
  };
  // The text "x%sy" shows that a percent sign inside an argument is copied and not read as another
  // conversion.
  const char* texts[] = {"alpha", "", "x%sy"};
  // The smallest int is written as a subtraction because 2147483648 does not fit in an int. Its
  // magnitude has no positive int counterpart, which a hand-made conversion has to handle.
  const int numbers[] = {0, -2147483647 - 1, 2147483647, 42};
  for (const Case& k : cases) {
    for (const char* t : texts) {
      for (int n : numbers) {
        SCOPED_TRACE(std::string(k.format) + " / " + t + " / " + std::to_string(n));
        char want[256];
        string got;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat"
        switch (k.args) {
          case TEXT_NUMBER_TEXT:
            // The C library's own result is the reference. For "%2$s then %1$d, %2$s again %%"
            // with 42 and "alpha", both sides must give "alpha then 42, alpha again %". Arguments
            // that a format does not use are ignored.
            snprintf(want, sizeof want, k.format, t, n, t);
            dprintfToBuf(got, D_ALWAYS, k.format, t, n, t);
            break;
          case NUMBER_TEXT:
            snprintf(want, sizeof want, k.format, n, t);
            dprintfToBuf(got, D_ALWAYS, k.format, n, t);
            break;
          case LONG:
            snprintf(want, sizeof want, k.format, static_cast<long>(n));
            dprintfToBuf(got, D_ALWAYS, k.format, static_cast<long>(n));
            break;
          case TEXT_TEXT:
            snprintf(want, sizeof want, k.format, t, "second");
            dprintfToBuf(got, D_ALWAYS, k.format, t, "second");
            break;
        }
#pragma GCC diagnostic pop
        EXPECT_STREQ(want, got.c_str());
      }
    }
  }
}

TEST_F(PrinterTest, LongLinesAreWrittenWhole) {
  // With the brackets and the newline the line is 5003 bytes, so formatting into a short fixed
  // buffer would show as a cut line.
  std::string big(5000, 'q');
  dprintfx(D_ALWAYS, "<%s>\n", big.c_str());
  EXPECT_EQ("<" + big + ">\n", log());
}

TEST_F(PrinterTest, PrefixAndProgramName) {
  printer_->setPrefix(" Morv_configurator ");
  dprintfx(D_ALWAYS, "hello\n");
  EXPECT_EQ(" Morv_configurator hello\n", log());
  // A null catalogue name still sets the program name, which dprintf_command() then reports for
  // the default printer.
  printer_->catalog(nullptr, "mvrq", 0);
  EXPECT_STREQ("mvrq", dprintf_command());
  dprintf_set_command("Morv_master");
  EXPECT_STREQ("Morv_master", dprintf_command());
  dprintf_set_command("");
}

TEST_F(PrinterTest, LinesFromManyThreadsStayWhole) {
  const int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop changes t while earlier threads are
    // still running.
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) dprintfx(D_ALWAYS, "thread %d line %d end\n", t, i);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(log());
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    int t, i;
    char tail[8] = {0};
    // Two lines mixed together would break this pattern or the "end" check. %3s stores at most
    // three characters and a terminator, which fits in tail. The count of 4 x 200 = 800 afterwards
    // shows that no line was lost.
    ASSERT_EQ(3, sscanf(line.c_str(), "thread %d line %d %3s", &t, &i, tail)) << line;
    EXPECT_STREQ("end", tail);
    ++count;
  }
  EXPECT_EQ(kThreads * kLines, count);
}

TEST_F(PrinterTest, DefaultPrinterOutlivesItsOwnersReference) {
  Printer* p = new Printer(new PrinterToFile(log_.c_str(), "a"), D_ALWAYS);
  p->get_ref("owner");
  Printer::setDefPrinter(p);
  // One reference belongs to the owner and one to the default printer.
  EXPECT_EQ(2, p->display_ref());
  p->rel_ref("owner");  // still the default: stays alive
  dprintfx(D_ALWAYS, "still here\n");
  // This deletes p, so p must not be used from here on.
  Printer::setDefPrinter(printer_);  // drops the last reference
  EXPECT_EQ("still here\n", log());
}

TEST_F(PrinterTest, OutputCanBeSwitchedToAnotherFile) {
  std::string other = log_ + ".other";
  dprintfx(D_ALWAYS, "first\n");
  // The new output arrives with count 0 and the printer takes its only reference. The old output
  // had no other holder, so the switch also ends its life.
  printer_->setOutput(new PrinterToFile(other.c_str(), "w"));
  dprintfx(D_ALWAYS, "second\n");
  EXPECT_EQ("first\n", log());
  EXPECT_EQ("second\n", readAll(other));
  unlink(other.c_str());
}

TEST_F(PrinterTest, LogBufferKeepsFilteredLinesUntilDumped) {
  EXPECT_EQ(-3, printer_->dumpLogsToFile());  // no buffer
  printer_->setLogBuffer(40, D_LOCK);
  EXPECT_EQ(-4, printer_->dumpLogsToFile());  // empty
  // Categories that are only buffered must pass the callers' filter, or their lines would never
  // reach the buffer.
  EXPECT_NE(0, dprintf_flag_is_set(D_LOCK));  // buffered lines count as enabled
  dprintfx(D_LOCK, "lock line %d\n", 1);
  dprintfx(D_LOCK, "lock line %d\n", 2);
  dprintfx(D_LOCK, "lock line %d\n", 3);
  dprintfx(D_LOCK, "lock line %d\n", 4);  // 4 x 12 bytes: the first is dropped
  dprintfx(D_STREAM, "neither\n");
  dprintfx(D_ALWAYS, "written\n");
  EXPECT_EQ("written\n", log());
  EXPECT_EQ(0, printer_->dumpLogsToFile());
  // Buffered lines land where the dump happens, after "written", although they were logged before
  // it.
  EXPECT_EQ(
      "written\n=== Start of buffered log lines ===\nlock line 2\nlock line 3\nlock line 4\n"
      "=== End of buffered log lines ===\n",
      log());
  EXPECT_EQ(-4, printer_->dumpLogsToFile());
}

TEST(PrinterDefLogTest, SetDefLogPointsTheDefaultPrinterAtAFile) {
  std::string path = tempPath("deflog");
  // The default printer holds the only reference; the returned pointer is valid just until the
  // default changes below.
  Printer* p = Printer::setDefLog(path.c_str(), D_ALWAYS | D_DAEMON, 0, true);
  EXPECT_EQ(p, Printer::getDefPrinter());
  dprintfx(D_DAEMON, "daemon trace\n");
  dprintfx(D_LOCK, "lock trace\n");
  Printer::setDefPrinter(nullptr);  // releases it
  EXPECT_EQ("daemon trace\n", readAll(path));
  unlink(path.c_str());
}

// ------------------------------------------------------------- catalogue

class CatalogTest : public PrinterTest {
 protected:
  // The doubled backslash puts the two characters \n into the message source, which gencat turns
  // into a newline, while the real newline ends the message entry. When gencat is missing or
  // fails, have_gencat_ stays false and the tests that need the catalogue skip themselves.
  void SetUp() override {
    PrinterTest::SetUp();
    cat_ = tempPath("morv.cat");
    std::string msg = tempPath("morv.msg");
    std::ofstream(msg) << "$set 1\n"
                          "1 %2$s catalogued %1$s\\n\n"
                          "2 %1$d wrong type\\n\n"
                          "$set 33\n"
                          "2 %1$s: route failure of %2$s\\n\n";
    std::string cmd = "gencat " + cat_ + " " + msg + " 2>/dev/null";
    have_gencat_ = system(cmd.c_str()) == 0;
    unlink(msg.c_str());
  }
  void TearDown() override {
    unlink(cat_.c_str());
    PrinterTest::TearDown();
  }
  std::string cat_;
  bool have_gencat_ = false;
};

TEST_F(CatalogTest, LooksUpTextsAndFallsBackToDefaults) {
  if (!have_gencat_) GTEST_SKIP() << "gencat not installed";
  struct Case {
    const char* catalogue;  // null: none opened
    int set, number;
    const char* expect;
  } cases[] = {
      {nullptr, 1, 1, "default A B\n"}, {"/nonexistent/morv.cat", 1, 1, "default A B\n"},
      {"", 1, 1, "B catalogued A\n"},  // "" stands for the test's catalogue
      {"", 1, 9, "default A B\n"},     // message missing
      {"", 7, 1, "default A B\n"},     // set missing
      {"", 1, 2, "default A B\n"},     // catalogue text reads other argument types
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.catalogue ? c.catalogue : "(none)") << " " << c.set << "/"
                                    << c.number);
    // A null entry must reach catalog() as a null pointer, so the string built here serves only
    // the other rows. For message 1 of set 1, "%2$s catalogued %1$s" with A and B gives "B
    // catalogued A".
    std::string name = c.catalogue == nullptr ? "" : (*c.catalogue ? c.catalogue : cat_.c_str());
    printer_->catalog(c.catalogue == nullptr ? nullptr : name.c_str(), "prog", 0);
    string buf;
    dprintfToBuf(buf, D_ALWAYS, c.set, c.number, "default %1$s %2$s\n", "A", "B");
    EXPECT_STREQ(c.expect, buf.c_str());
  }
}

TEST_F(CatalogTest, CatalogueTextMayLeaveTrailingArgumentsOut) {
  if (!have_gencat_) GTEST_SKIP() << "gencat not installed";
  printer_->catalog(cat_.c_str(), "prog", 0);
  EXPECT_NE(reinterpret_cast<nl_catd>(-1), printer_->catalog());
  // The catalogue text reads only the first two of the four arguments, with the same types as the
  // default text, so it is accepted and the number and "fn" go unused.
  dprintfx(D_ALWAYS | D_CATALOG, 33, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", "prog", "item", 12L,
           "fn");
  EXPECT_EQ("prog: route failure of item\n", log());
}

// ------------------------------------------------------------ output objects

// A line that counts its own deletion.
struct CountedLine : string {
  explicit CountedLine(const char* s, int* deleted) : string(s), deleted_(deleted) {}
  ~CountedLine() override { ++*deleted_; }
  int* deleted_;
};

TEST(PrinterToFileTest, LineIsFreedAfterWritingAlsoWhenTheWriteFails) {
  std::string path = tempPath("readonly");
  // The file is made beforehand because opening for reading does not create it.
  std::ofstream(path) << "x";
  struct Case {
    const char* mode;
    bool ok;
  } cases[] = {{"a", true}, {"r", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    PrinterToFile* out = new PrinterToFile(path.c_str(), c.mode);
    out->get_ref("test");
    int deleted = 0;
    int rc = out->dprintfx(new CountedLine("some line\n", &deleted));
    EXPECT_EQ(1, deleted);
    if (c.ok) {
      EXPECT_EQ(10, rc);
    } else {
      EXPECT_LT(rc, 0);
    }
    out->rel_ref("test");
  }
  int deleted = 0;
  // Here there is no stream at all, a different failure from a write the stream refuses; the line
  // must be freed on this path too.
  PrinterToFile missing("/nonexistent/dir/log", "a");
  EXPECT_EQ(nullptr, missing.get_fp());
  EXPECT_LT(missing.dprintfx(new CountedLine("lost\n", &deleted)), 0);
  EXPECT_EQ(1, deleted);
  unlink(path.c_str());
}

TEST(PrinterToFileTest, SizeLimitKeepsTheOldLogAsSavedCopy) {
  std::string path = tempPath("limited");
  std::string saved = path + ".old";
  unlink(path.c_str());
  unlink(saved.c_str());
  // Two lines take 28 of the 30 bytes and a third would make 42, so the third and the fifth line
  // each start a new file. The second move replaces the saved copy holding lines one and two,
  // which leaves three and four there and five in the log.
  PrinterToFile out(path.c_str(), "a", 30);
  EXPECT_EQ(saved, out.savedName());
  const char* lines[] = {"line one 0123\n", "line two 0123\n", "line three 01\n", "line four 012\n",
                         "line five 012\n"};
  for (const char* l : lines) EXPECT_EQ(14, out.dprintfx(new string(l)));
  // Each file holds at most two 14-byte lines; nothing is lost from the
  // last two files.
  EXPECT_EQ("line five 012\n", readAll(path));
  EXPECT_EQ("line three 01\nline four 012\n", readAll(saved));
  unlink(path.c_str());
  unlink(saved.c_str());
}

TEST(PrinterToFileTest, NoFollowRefusesASymbolicLink) {
  std::string target = tempPath("target"), link = tempPath("link");
  unlink(link.c_str());
  std::ofstream(target) << "";
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  PrinterToFile refused(link.c_str(), "a", 0, true);
  EXPECT_EQ(nullptr, refused.get_fp());
  // The same link opens without no_follow, which shows that the refusal comes from the flag and
  // not from the path.
  PrinterToFile followed(link.c_str(), "a");
  EXPECT_NE(nullptr, followed.get_fp());
  unlink(link.c_str());
  unlink(target.c_str());
}

TEST(PrinterToFileTest, StandardStreamsAreNamedAndOpen) {
  PrinterToStdout out;
  PrinterToStderr err;
  EXPECT_STREQ("stdout", out.getName());
  EXPECT_STREQ("stderr", err.getName());
  EXPECT_EQ(stdout, out.get_fp());
  EXPECT_EQ(stderr, err.get_fp());
  EXPECT_EQ(0, out.open(nullptr));
  EXPECT_EQ(-1, out.dcopy(const_cast<char*>("/tmp/x")));
}

TEST(PrinterTestNoDefault, WritesAlwaysLinesToStandardError) {
  Printer::setDefPrinter(nullptr);
  // Capturing has to begin before the first line is logged, since text already written to standard
  // error is not collected.
  testing::internal::CaptureStderr();
  dprintfx(D_ALWAYS, "to stderr %s\n", "now");
  dprintfx(D_LOCK, "not this\n");
  EXPECT_EQ("to stderr now\n", testing::internal::GetCapturedStderr());
  EXPECT_NE(0, dprintf_flag_is_set(D_ALWAYS));
  EXPECT_EQ(0, dprintf_flag_is_set(D_LOCK));
}

TEST(MvexceptDeathTest, LogsAndEndsWithCodeOne) {
  Printer::setDefPrinter(nullptr);
  // The child process ends with mvexcept; with no default printer the message goes to standard
  // error, where the pattern is matched.
  EXPECT_EXIT(mvexcept("%s: fatal error %d\n", "prog", 42), testing::ExitedWithCode(1),
              "prog: fatal error 42");
}

TEST(MvexceptDeathTest, WritesToTheDefaultPrintersLog) {
  std::string path = tempPath("fatal");
  unlink(path.c_str());
  EXPECT_EXIT(
      {
        Printer::setDefLog(path.c_str(), D_ALWAYS);
        mvexcept("%1$s: machine %2$s has no super node index\n", "Morv_resource_mgr", "n7");
      },
      testing::ExitedWithCode(1), "");
  EXPECT_EQ("Morv_resource_mgr: machine n7 has no super node index\n", readAll(path));
  unlink(path.c_str());
}

}  // namespace

namespace {

TEST(PrinterRefDeathTest, CountBelowZeroAborts) {
  // A new object has count 0, so releasing it goes to -1 and must abort rather than delete.
  // Printers and output objects keep separate counts, hence one check for each.
  EXPECT_DEATH(
      {
        Printer* p = new Printer(new PrinterToStderr, D_ALWAYS);
        p->rel_ref("never taken");
      },
      "");
  EXPECT_DEATH(
      {
        PrinterToStdout* out = new PrinterToStdout;
        out->rel_ref("never taken");
      },
      "");
}

TEST(PrinterRefTest, LastReleaseGivesBackTheOutput) {
  PrinterToStdout* out = new PrinterToStdout;
  out->get_ref("test");
  Printer* p = new Printer(out, D_ALWAYS);
  EXPECT_EQ(2, out->display_ref());
  EXPECT_EQ(1, p->get_ref("test"));
  // The count goes from 1 to 0, and deleting the printer gives back its reference on the output,
  // whose count falls from 2 to the test's own 1.
  EXPECT_EQ(0, p->rel_ref("test"));  // deletes the printer
  EXPECT_EQ(1, out->display_ref());
  out->rel_ref("test");
}

}  // namespace
