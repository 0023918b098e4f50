/*
 * Checks the platform helpers mostly through tables: each row gives an input and the expected
 * result, and a trace names the row that failed. Parsed identifiers are heap records, so the
 * parser test frees what it gets. The tests that touch process-wide state either compute the
 * expected value from it, as with the local domain, or put it back afterwards, as with MyName.
 */
#include "commands/cmdutil_platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "commands/cmdutil_testing.h"
#include "lib/util/mvstring.h"

namespace {

// The rows cover the split between host and numbers, the int limits and the host rules. In the
// rejected rows the cluster, proc and host columns are not looked at.
TEST(ConvertToProcIdTest, ReadsTheIdentifierForms) {
  struct Case {
    const char* text;
    bool valid;
    int cluster;
    int proc;
    const char* host;  // null: none
  } cases[] = {
      {"h.5", true, 5, -1, "h"},
      {"h.5.0", true, 5, 0, "h"},
      {"sched1.cl.net.42", true, 42, -1, "sched1.cl.net"},
      {"sched1.cl.net.42.7", true, 42, 7, "sched1.cl.net"},
      {"node-1_a.12.3", true, 12, 3, "node-1_a"},
      {"1.2.3", true, 2, 3, "1"},  // a numeric last label belongs to the numbers
      {"12", true, 12, -1, nullptr},
      {"12.3", true, 12, 3, nullptr},
      {"h.2147483647.2147483647", true, 2147483647, 2147483647, "h"},
      {"h.007.00", true, 7, 0, "h"},
      {"h.x.5", true, 5, -1, "h.x"},  // a label that is no number is part of the host
      // Not identifiers.
      {"", false, 0, 0, nullptr},
      {"h", false, 0, 0, nullptr},
      {"h.", false, 0, 0, nullptr},
      {".5", false, 0, 0, nullptr},
      {"h..5", false, 0, 0, nullptr},
      {"a..b.5", false, 0, 0, nullptr},
      {"h.5.", false, 0, 0, nullptr},
      {"h.5.x", false, 0, 0, nullptr},
      {"h.0", false, 0, 0, nullptr},  // job numbers start at 1
      {"0.1", false, 0, 0, nullptr},
      {"h.-5", false, 0, 0, nullptr},
      {"h.+5", false, 0, 0, nullptr},
      {"h.5.-1", false, 0, 0, nullptr},
      {"h.2147483648", false, 0, 0, nullptr},  // beyond int
      {"h.5.99999999999999999999", false, 0, 0, nullptr},
      {"-h.5", false, 0, 0, nullptr},
      {"@@h.5", false, 0, 0, nullptr},
      {"h@x.5", false, 0, 0, nullptr},
      {"my host.5", false, 0, 0, nullptr},
      {"h\t.5", false, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "\"" << c.text << "\"");
    PROC_ID* id = ConvertToProcId(c.text);
    // An assertion rather than an expectation: past this line id is null exactly when the row is
    // invalid, so the skip below cannot hide a wrong rejection.
    ASSERT_EQ(c.valid, id != nullptr);
    if (id == nullptr) continue;
    EXPECT_EQ(c.cluster, id->cluster);
    EXPECT_EQ(c.proc, id->proc);
    if (c.host == nullptr) {
      EXPECT_EQ(nullptr, id->from_host);
    } else {
      ASSERT_NE(nullptr, id->from_host);
      EXPECT_STREQ(c.host, id->from_host);
    }
    // from_host goes first because the pointer to it lives in the record; free accepts the null of
    // a row without a host.
    free(id->from_host);
    free(id);
  }
  EXPECT_EQ(nullptr, ConvertToProcId(nullptr));
}

// The check is by byte value, so control characters and a "%n" pass, while both bytes of a UTF-8
// e-acute are refused.
TEST(VerifyStringTest, AcceptsOnlyAscii) {
  struct Case {
    const char* text;
    int rc;
  } cases[] = {
      {"", 0},       {"plain words 123 -x %n", 0}, {"\x01\x1f\x7f", 0}, {"caf\xc3\xa9", 1}, {"\x80", 1},
      {"ok\xff", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(c.rc, nls_verify_string("tcmd", c.text));
  }
  // Null stands outside the table because the trace there builds a std::string from the text.
  EXPECT_EQ(0, nls_verify_string("tcmd", nullptr));
}

TEST(HostNameTest, CompletesShortNamesWithTheDomain) {
  struct Case {
    const char* name;
    const char* domain;
    const char* expect;
  } cases[] = {
      {"node1", "cl.net", "node1.cl.net"}, {"node1.other.net", "cl.net", "node1.other.net"},
      {"node1.", "cl.net", "node1."},      {"node1", "", "node1"},
      {"node1", nullptr, "node1"},         {"", "cl.net", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " in " << (c.domain ? c.domain : "(null)"));
    string name(c.name);
    completeHostName(name, c.domain);
    EXPECT_STREQ(c.expect, name.c_str());
  }
}

// The domain depends on the machine running the test, so the expected name is built from
// localDomain(), with the bare "node1" for an unknown domain.
TEST(HostNameTest, AdjustUsesTheLocalDomain) {
  const char* domain = localDomain();
  ASSERT_NE(nullptr, domain);
  EXPECT_EQ(std::string::npos, std::string(domain).find(' '));
  string name("node1");
  adjustHostName(name);
  EXPECT_STREQ(domain[0] != '\0' ? (std::string("node1.") + domain).c_str() : "node1", name.c_str());
  string full("node1.cl.net");
  adjustHostName(full);
  EXPECT_STREQ("node1.cl.net", full.c_str());
}

TEST(ProgramNameTest, MessagesUseMyNameOnceSet) {
  // MyName is shared by the whole process. The checks below are expectations, which do not leave
  // the test early, so the restore at the end is reached.
  const char* saved = MyName;
  MyName = nullptr;
  EXPECT_STREQ(dprintf_command(), cmdutil_program_name());
  MyName = "mvrstatus";
  EXPECT_STREQ("mvrstatus", cmdutil_program_name());
  MyName = saved;
}

TEST(StrtokTest, CutsAtTheFirstDelimiterAfterText) {
  // A writable array, because the tokenizer stores a terminator in it. The leading "@@" is skipped
  // and the "@" after "h.5" is overwritten, so 'word' then reads as "@@h.5".
  char word[] = "@@h.5@x@y";
  char* save = nullptr;
  char* tok = strtok_rx(word, "@", &save);
  EXPECT_STREQ("h.5", tok);
  EXPECT_STREQ("@@h.5", word);
}

}  // namespace
