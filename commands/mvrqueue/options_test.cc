/*
 * Runs command lines through the two argument passes and the selection check in the order the
 * command uses, and compares the exit status, the printed text and the filled CommandLine with
 * fixed expectations. The run helper stops at the first stage that does not return CONTINUE, so a
 * refused line shows which message ends it. Output collects in the fixture between checks, so a
 * loop over cases has to clear it before each run. The remaining tests call the host list
 * splitter, the category parser and the help printers directly.
 */
#include "commands/mvrqueue/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/mvrqueue/mvrqueue_testing.h"

namespace {

using namespace mvrqueue_testing;
using cmdutil_testing::Args;

// The two literals join into one text ending in a single newline. The name in it is tcmd although
// run() passes mvrqueue as word 0, so the messages do not take their name from the arguments.
const char kUsage[] =
    "Usage: tcmd [ -? ] [ -H ] [ -v ] [ -W ] [ -l ] [ -m ] [ -w ] [ -j joblist | joblist ] [ -u userlist ] "
    "[ -h hostlist ] [ -f category_list ] [ -r category_list ] [ -S <total | user | group | class> ]\n";

class OptionsTest : public MvqTest {
 protected:
  // Runs the passes as main does; the status, or CONTINUE.
  int run(const std::vector<std::string>& words, CommandLine* cl) {
    // Word 0 is the command name's place, as in a real argv, so the words under test start at
    // index 1.
    std::vector<std::string> all = {"mvrqueue"};
    all.insert(all.end(), words.begin(), words.end());
    Args args(all);
    int rc = FirstPass(args.argc(), args.argv(), cl);
    if (rc != CONTINUE) return rc;
    // The summary kind has to be stored between the passes: the second pass then meets an -S that
    // is already taken and can refuse the options that clash with it.
    if (cl->S_option) {
      cl->minor_option = cl->summary_kind;
      cl->major_option = QRY_SUMMARY;
    }
    rc = SecondPass(args.argc(), args.argv(), cl);
    if (rc != CONTINUE) return rc;
    return CheckSelection(cl);
  }
};

TEST_F(OptionsTest, UsageText) {
  print_usage();
  EXPECT_EQ(kUsage, text());
}

TEST_F(OptionsTest, RefusedCommandLines) {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string output;
  };
  // The first name is the option being taken when the clash is noticed, the second the one already
  // set. So -f then -l names -l first, while -u and -S give the same text in either order, -S
  // having been taken by the first pass.
  auto clash = [](const char* a, const char* b) {
    return std::string("tcmd: 2512-038 The ") + a + " option and the " + b + " option are not compatible.\n" +
           kUsage;
  };
  // This line follows the specific message for a duplicate or unknown category, stands alone for a
  // word without a percent sign such as jn, and is not followed by the usage text.
  const std::string bad_list = "tcmd: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n";
  // Each row holds the words, the expected status and the whole expected output. The two bad -S
  // rows expect status 0; the others expect 1.
  const Case cases[] = {
      {{"-S", "users"},
       0,
       "tcmd: 2512-417 No valid job summary type was specified. A valid job summary type is required with the -S "
       "option.\n"},
      {{"-S"},
       0,
       "tcmd: 2512-417 No valid job summary type was specified. A valid job summary type is required with the -S "
       "option.\n"},
      {{"-S", "user", "-u", "bob"}, 1, clash("-u", "-S")},
      {{"-u", "bob", "-S", "user"}, 1, clash("-u", "-S")},
      {{"-f", "%jn", "-l"}, 1, clash("-l", "-f")},
      {{"-l", "-f", "%jn"}, 1, clash("-f", "-l")},
      {{"-u", "bob", "-w"}, 1, clash("-w", "-u")},
      {{"-w", "-u", "bob"}, 1, clash("-u", "-w")},
      {{"-m", "-l"}, 1, clash("-l", "-m")},
      {{"-h", "hostA", "host.12.0"},
       1,
       std::string("tcmd: The -h option is compatible with a job list only when the -w option is also specified.\n") +
           kUsage},
      {{"-w", "-h", "hostA", "hostB", "host.12.0"},
       1,
       std::string("tcmd: 2512-279 The -w option only supports a single hostname.\n") + kUsage},
      {{"-w", "-h", "hostA", "host.12"},
       1,
       std::string("tcmd: 2512-278 A step id must be specified when the -w and -h options are specified.\n") + kUsage},
      {{"-w", "-h", "hostA"},
       1,
       std::string("tcmd: 2512-278 A step id must be specified when the -w and -h options are specified.\n") + kUsage},
      {{"-w", "-h", "hostA", "host.12.0", "host.12.1"},
       1,
       std::string("tcmd: 2512-280 The combination of -w and -h only supports a single step id.\n") + kUsage},
      {{"-f", "%jn", "%jn"},
       1,
       "tcmd: 2512-293 A duplicate category associated with -f or -r option has been specified.\n" + bad_list},
      {{"-f", "%xx"}, 1, "tcmd: 2512-296 An invalid category associated with -f or -r option has been specified.\n" + bad_list},
      {{"-r", "%Xu"}, 1, "tcmd: 2512-296 An invalid category associated with -f or -r option has been specified.\n" + bad_list},
      {{"-f", "jn"}, 1, bad_list},
      {{"-u"}, 1, std::string("tcmd: 2512-251 No userlist was specified. A userlist is required with the -u option.\n") + kUsage},
      {{"-h"}, 1, std::string("tcmd: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n") + kUsage},
      {{"host.1.0", "-u", "bob"},
       1,
       std::string("tcmd: 2512-261 The -u option can not be used when a job list has already been specified.\n") + kUsage},
      {{"-u", "bob", "-j", "host.1.0"},
       1,
       "tcmd: 2512-274 A job list can not be specified when a user list has also been specified.\n"},
      {{"host.1.0", "-j", "host.2"}, 1, std::string("tcmd: 2512-273 A job list can be specified only once.\n") + kUsage},
      {{"-x"}, 1, kUsage},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    SCOPED_TRACE(line);
    // The comparison below takes the whole captured text, so output left from the previous row
    // would fail this one.
    out.clear();
    // A new CommandLine per row keeps option flags and lists of one row from causing clashes in
    // the next.
    CommandLine cl;
    EXPECT_EQ(c.status, run(c.words, &cl));
    EXPECT_EQ(c.output, text());
  }
}

TEST_F(OptionsTest, AcceptedSelections) {
  {
    CommandLine cl;
    // The upper-case word shows that the summary kind is matched without regard to case.
    EXPECT_EQ(CONTINUE, run({"-S", "TOTAL"}, &cl));
    EXPECT_EQ(QRY_TOTAL, cl.minor_option);
    EXPECT_EQ(QRY_SUMMARY, cl.major_option);
  }
  {
    CommandLine cl;
    // Set to 1 first, so that the 0 expected below proves that naming a step cleared it.
    query_all_jobs = 1;
    EXPECT_EQ(CONTINUE, run({"-w", "-h", "hostA", "host.12.0"}, &cl));
    EXPECT_EQ(QRY_WLMSTAT, cl.minor_option);
    EXPECT_EQ(1, cl.hostlist_len);
    // ASSERT ends the test here when the list has another length, before steplist[0] is read.
    ASSERT_EQ(1, cl.steplist_len);
    EXPECT_STREQ("host.12.0", cl.steplist[0]);
    EXPECT_EQ(0, query_all_jobs);
  }
  {
    CommandLine cl;
    query_all_jobs = 1;
    EXPECT_EQ(CONTINUE, run({"-f", "%id", "%st", "%h"}, &cl));
    EXPECT_EQ(QRY_FF, cl.major_option);
    EXPECT_EQ(QRY_REGULAR, cl.minor_option);
    ASSERT_EQ(3, cl.formatlist_len);
    EXPECT_EQ(QRY_STEP_ID, cl.formatlist[0]);
    EXPECT_EQ(QRY_STATUS, cl.formatlist[1]);
    EXPECT_EQ(QRY_HOST_NAME, cl.formatlist[2]);
    // A category list selects columns, not jobs, so the flag set above has to survive.
    EXPECT_EQ(1, query_all_jobs);
  }
  {
    CommandLine cl;
    // The one word list is divided by form: host.12 goes to the job list and host.13.1 to the step
    // list, one entry in each.
    EXPECT_EQ(CONTINUE, run({"-j", "host.12", "host.13.1", "-m"}, &cl));
    EXPECT_EQ(QRY_LONG, cl.major_option);
    EXPECT_EQ(1, cl.m_option);
    EXPECT_EQ(1, cl.joblist_len);
    EXPECT_EQ(1, cl.steplist_len);
  }
  {
    CommandLine cl;
    EXPECT_EQ(CONTINUE, run({}, &cl));
    EXPECT_EQ(QRY_STD, cl.major_option);
    EXPECT_EQ(QRY_REGULAR, cl.minor_option);
    EXPECT_EQ("", text());
  }
}

TEST_F(OptionsTest, HostListEndsAtTheFirstJobIdentifier) {
  struct Case {
    std::vector<std::string> words;
    int end;
  };
  // HostListEnd gets no count, so it finds the end of the words itself; the empty row expects 0.
  // The word 12.0 still counts as a host, because its host part is a number.
  const Case cases[] = {
      {{"hostA", "host.12.0"}, 1}, {{"hostA", "hostB"}, 2},       {{"hostA", "h.cl.net.12", "x"}, 1},
      {{"10.0.0.1"}, 1},           {{"node1", "12.0"}, 2},         {{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    Args args(c.words);
    EXPECT_EQ(c.end, HostListEnd(args.argv()));
  }
}

TEST_F(OptionsTest, LongCategoryListStaysInsideItsTable) {
  std::vector<std::string> words = {"mvrqueue", "-f"};
  for (int i = 0; i < 40; i++) words.push_back("%jn");
  Args args(words);
  char** cursor = args.argv() + 2;
  int codes[MAX_FORMAT_CODES + 1];
  // The extra cell behind the table holds a marker, so a write one past the end shows up as a
  // changed value.
  codes[MAX_FORMAT_CODES] = 12345;
  int count = 0;
  EXPECT_EQ(-1, GetUserFormatList(&cursor, codes, &count));
  EXPECT_EQ(MAX_FORMAT_CODES, count);
  EXPECT_EQ(12345, codes[MAX_FORMAT_CODES]);
  // The cursor has to end on the closing null: the surplus words are consumed too, not left for
  // the option loop to read.
  EXPECT_EQ(nullptr, *cursor);
}

TEST_F(OptionsTest, ExtendedHelpListsTheCategories) {
  print_extended_help();
  std::string t = text();
  EXPECT_EQ(0u, t.find(kUsage));
  EXPECT_NE(std::string::npos, t.find("\nOptions:\n -?  Provides a short usage message.\n\n -H  Provides"));
  EXPECT_NE(std::string::npos, t.find("     %jn    Job Name\n     %sn    Step Name\n"));
  EXPECT_NE(std::string::npos,
            t.find("     %h     Host (First hostname if more than one host allocated to job)\n\n -r category_list\n\n"));
  EXPECT_NE(std::string::npos, t.find("mutually exclusive.\n\n\n -S <total | user | group | class>\n\n"));
  EXPECT_EQ(std::string::npos, t.find("%nw"));
}

}  // namespace
