// Keyword lookups over a configuration: names are matched without regard to
// letter case through the keyword table's index, whichever way a caller or
// a file spells them, and a value is found where its stanza, group or
// default gives it.
#include <gtest/gtest.h>

#include <string>

#include "lib/config/config_data.h"
#include "lib/config/config_keyword.h"
#include "lib/config/config_reader.h"

namespace {

// Checks keyword lookup in two steps, first the table functions alone and then values read from a
// small configuration text through ConfigReader and ConfigData. The first test compares row
// pointers, so different spellings must lead to the very same entry and not merely to an equal
// one. The second uses mixed spellings both in the text and in the queries, so each side has to
// ignore letter case.
TEST(ConfigLookupTest, KeywordsAreFoundWhateverTheirLetterCase) {
  const ConfigKeyword* kw = findConfigKeyword("machine_list");
  ASSERT_NE(nullptr, kw);
  const char* spellings[] = {"MACHINE_LIST", "Machine_List", "machine_LIST"};
  for (const char* s : spellings) {
    SCOPED_TRACE(s);
    EXPECT_EQ(kw, findConfigKeyword(s));
  }
  // One letter too few and one character too many: a lookup that accepted prefixes would fail
  // here.
  EXPECT_EQ(nullptr, findConfigKeyword("machine_lis"));
  EXPECT_EQ(nullptr, findConfigKeyword("machine_list_"));
  EXPECT_EQ(nullptr, findConfigKeyword(""));
  EXPECT_EQ(nullptr, findConfigKeyword(nullptr));
  EXPECT_TRUE(configKeywordIsOwn(findConfigKeyword("ADDRESS")));
  EXPECT_FALSE(configKeywordIsOwn(findConfigKeyword("region")));
}

TEST(ConfigLookupTest, ValuesAreFoundThroughStanzaGroupAndDefaultInAnyCase) {
  ConfigReader reader;
  // Each source of a value has its own stanza: n1 and n2 get their region only from g1, and
  // feature stands only in the default machine.
  std::unique_ptr<ConfigData> data = reader.readText(
      "Morv_config",
      "RESOURCE_MGR_LIST = rm1\n"
      "rm1: type = machine\n  ADDRESS = 127.0.0.1\n"
      "n1: type = machine\n  Address = 127.0.0.2\n  Schedd_Runs_Here = true\n"
      "n2: type = machine\n  address = 127.0.0.3\n"
      "default: type = machine\n  feature = plain\n"
      "g1: type = machine_group\n  machine_list = n1 n2\n  REGION = east\n"
      "east: type = region\n  region_mgr_list = n1\n");
  // Stops the test before data is used and prints the reader's first error, if it recorded one.
  ASSERT_NE(nullptr, data) << (reader.errors().empty() ? "" : reader.errors()[0].message.c_str());
  struct Case {
    const char* machine;
    const char* keyword;
    const char* expected;
  } cases[] = {
      {"n1", "address", "127.0.0.2"},  {"n1", "ADDRESS", "127.0.0.2"}, {"rm1", "Address", "127.0.0.1"},
      {"n2", "Region", "east"},        {"n2", "feature", "plain"},     {"n1", "no_such_keyword", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.machine) + " " + c.keyword);
    EXPECT_STREQ(c.expected, data->getString(CFG_MACHINE, c.machine, c.keyword).c_str());
  }
  EXPECT_EQ(1, data->getBool(CFG_MACHINE, "n1", "SCHEDD_RUNS_HERE"));
  // Neither n2, its group nor the default machine gives this keyword, so the answer is the table's
  // default, "false".
  EXPECT_EQ(0, data->getBool(CFG_MACHINE, "n2", "schedd_runs_here"));
  const ConfigStanza* n1 = data->find(CFG_MACHINE, "n1");
  ASSERT_NE(nullptr, n1);
  ASSERT_NE(nullptr, n1->own("aDdReSs"));
  EXPECT_STREQ("127.0.0.2", n1->own("aDdReSs")->text().c_str());
  EXPECT_EQ(nullptr, n1->own("region"));  // the group's, not the stanza's own
}

}  // namespace
