/*
 * Exercises the option parser from argument vectors to the options it reports. A helper turns a
 * whole parse into one line of text, so the table of cases can compare results as strings. The
 * other tests drive the parser directly, to look at the list form of a value, the repeated end,
 * two parsers over one vector, and the check of option strings.
 */
#include "lib/api/common/mv_getopt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs a parser over 'args' and describes every option it gives:
// "l" for a flag, "u=stop" for a value, "h[a,b]" for a list, "@[x]" for
// bare words, "u=" for a value option without value.
std::string parse(const char* optstring, std::vector<std::string> args) {
  // The pointers lead into 'args', taken by value, so the parser works on strings that live until
  // this function returns.
  std::vector<char*> argv;
  static char prog[] = "prog";
  argv.push_back(prog);
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  // The closing null is in the vector but not in the count: two arguments give a vector of 4 and
  // an argc of 3.
  MvGetOpt opt(int(argv.size()) - 1, argv.data(), optstring);
  std::string out;
  // next() comes first in each round, since it replaces the value and the words of the option
  // before.
  for (int c; (c = opt.next()) != MvGetOpt::END;) {
    if (!out.empty()) out += " ";
    out += char(c);
    // The value is asked for before the list because list() also gives a value, as one word; the
    // other way round "u=stop" would read "u[stop]".
    if (opt.value() != nullptr) {
      out += std::string("=") + opt.value();
    } else if (char** list = opt.list()) {
      out += "[";
      // The comma goes before each word but the first, so hostA and hostB give "[hostA,hostB]".
      for (char** w = list; *w; ++w) out += (w == list ? "" : ",") + std::string(*w);
      out += "]";
      MvGetOpt::freelist(list);
    }
  }
  return out;
}

// The cases fix where an argument ends. In "-lustop", 'l' is a flag and 'u' takes the rest,
// "stop". In "-f %n %sta nodeA nodeB", the '%' prefix ends the list at nodeA, and the two nodes
// follow as bare words.
TEST(MvGetOptTest, OptionsValuesListsAndBareWords) {
  struct Case {
    const char* what;
    const char* optstring;
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {"flags", "lWa", {"-l", "-W"}, "l W"},
      {"grouped flags", "lWa", {"-lWa"}, "l W a"},
      {"value in next argument", "crdpsvu:D:", {"-u", "stop", "-d"}, "u=stop d"},
      {"value in same argument", "crdpsvu:D:", {"-ustop"}, "u=stop"},
      {"missing value", "crdpsvu:D:", {"-u", "-d"}, "u d"},
      {"value at the end", "crdpsvu:D:", {"-D"}, "D"},
      {"list up to next option", "qiNst:f^h^d^c^a^r^",
       {"-h", "hostA", "hostB", "-d", "MAX_STARTERS"}, "h[hostA,hostB] d[MAX_STARTERS]"},
      {"empty list", "f^h^", {"-h", "-f", "x"}, "h f[x]"},
      {"bare words", "lh^", {"nodeA", "nodeB", "-l", "nodeC"}, "@[nodeA,nodeB] l @[nodeC]"},
      {"prefixed list then bare words", "DdlaRMr!%f!%h^e^WL^T:",
       {"-f", "%n", "%sta", "nodeA", "nodeB"}, "f[%n,%sta] @[nodeA,nodeB]"},
      {"prefixed list attached", "f!%", {"-f%n", "%l"}, "f[%n,%l]"},
      {"unknown letters come back as themselves", "?HvL:",
       {"-l", "-f", "%n", "-v", "-L", "cluster"}, "l f @[%n] v L=cluster"},
      {"question mark", "?Hv", {"-?"}, "?"},
      {"value option in a group takes the rest", "lu:", {"-lustop"}, "l u=stop"},
      {"double dash ends options", "l", {"-l", "--", "-x", "y"}, "l @[-x,y]"},
      {"lone dash is a word", "l", {"-"}, "@[-]"},
      {"colon value also as a one-word list", "S:", {"-S", "total"}, "S=total"},
  };
  for (const Case& c : cases) {
    // Names the failing case in the report, as all cases share one expectation.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.want, parse(c.optstring, c.args));
  }
}

// A ':' option answers list() with its value and a closing null, so a caller can treat it like a
// list option.
TEST(MvGetOptTest, ValueOptionGivesItsValueAsList) {
  char prog[] = "mvrqueue", s[] = "-S", total[] = "total";
  char* argv[] = {prog, s, total, nullptr};
  MvGetOpt opt(3, argv, "?HvS:");
  ASSERT_EQ('S', opt.next());
  char** list = opt.list();
  ASSERT_NE(nullptr, list);
  EXPECT_STREQ("total", list[0]);
  EXPECT_EQ(nullptr, list[1]);
  MvGetOpt::freelist(list);
  EXPECT_EQ(MvGetOpt::END, opt.next());
  EXPECT_EQ(MvGetOpt::END, opt.next());  // stays at the end
}

// The parsing position lives in the parser, not in argv, so a second parser starts afresh. The
// first pass picks out 'v' and passes over the rest. In the second, 'v' is unknown and comes back
// as itself, while 'h' takes nodeA into its list, so no '@' follows "lvh".
TEST(MvGetOptTest, TwoPassesOverOneVector) {
  char prog[] = "mvrstatus", l[] = "-l", v[] = "-v", h[] = "-h", n[] = "nodeA";
  char* argv[] = {prog, l, v, h, n, nullptr};
  std::string first, second;
  {
    MvGetOpt pass(5, argv, "?HvL:");
    for (int c; (c = pass.next()) != MvGetOpt::END;)
      if (c == 'v') first += "v";
  }
  {
    MvGetOpt pass(5, argv, "DdlaRMr!%f!%h^e^WL^T:");
    for (int c; (c = pass.next()) != MvGetOpt::END;) second += char(c);
  }
  EXPECT_EQ("v", first);
  EXPECT_EQ("lvh", second);
}

// "a:a" fails as a repeated letter once the colon is skipped, and ":a" because a kind needs a
// letter before it. The empty string is valid: it declares no options.
TEST(MvGetOptTest, OptionStringCheck) {
  struct Case {
    const char* optstring;
    int valid;
  } cases[] = {
      {"?HvL:", 1}, {"DdlaRMr!%f!%h^e^WL^T:", 1}, {"DX^j^h^u^c^xdsblmr!%f!%wR^WS^", 1},
      {"crdpsvu:D:", 1}, {"", 1}, {"ll", 0}, {"a:a", 0}, {"f!", 0}, {":a", 0}, {"a-", 0},
      {"a@", 0}, {"a b", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.optstring);
    char prog[] = "p";
    char* argv[] = {prog, nullptr};
    MvGetOpt opt(1, argv, c.optstring);
    EXPECT_EQ(c.valid ? 0 : -1, opt.check_valid_optlist());
  }
}

}  // namespace
