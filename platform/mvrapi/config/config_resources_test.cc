/*
 * Checks the resource keyword parsers first by direct calls and then through ConfigReader, which
 * has to report the same bad values as errors. The direct tests run tables of texts and compare
 * names, amounts in megabytes, enforcement bits and return codes. Refused texts must also leave a
 * message and an untouched output list. The reader test ends with the values a caller sees when a
 * keyword is set, defaulted or absent.
 */
#include "lib/config/config_resources.h"

#include <gtest/gtest.h>

#include <memory>

#include "lib/config/config_reader.h"

namespace {

// Amounts of memory resources are expected in megabytes: "2 gb" is 2 * 1024 = 2048, "3072 kb" is 3
// and "1048576b" is 1. Other names keep the plain number. Names come back spelled as written, even
// where they match in another case.
TEST(ConfigResourcesTest, ResourceListsParseIntoNamesAndAmounts) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, int64_t>> want;  // amount -1: ALL
  } cases[] = {
      {"", {}},
      {"ConsumableCpus(8)", {{"ConsumableCpus", 8}}},
      {"ConsumableCpus(ALL) ConsumableMemory(2 gb)", {{"ConsumableCpus", -1}, {"ConsumableMemory", 2048}}},
      {"consumablememory(1024),Licenses(3)", {{"consumablememory", 1024}, {"Licenses", 3}}},
      {"ConsumableVirtualMemory(3072 kb) ConsumableLargePageMemory(1TB)",
       {{"ConsumableVirtualMemory", 3}, {"ConsumableLargePageMemory", 1 << 20}}},
      {"ConsumableMemory(1048576b)", {{"ConsumableMemory", 1}}},
      {"ConsumableCpus ( all )", {{"ConsumableCpus", -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<ConfigResource> got;
    std::string error;
    ASSERT_EQ(0, parseConfigResources(c.text, &got, &error)) << error;
    // Has to stop the test on a mismatch, since the loop below indexes c.want by the size of
    // 'got'.
    ASSERT_EQ(c.want.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(c.want[i].first, got[i].name);
      EXPECT_EQ(c.want[i].second < 0, got[i].all);
      if (c.want[i].second >= 0) {
        EXPECT_EQ(c.want[i].second, got[i].amount);
      }
    }
  }
}

// The two huge amounts fail at different steps: the twenty nines while the digits are read,
// 9223372036854775807 pb at the shift, because the number itself still fits in 64 bits.
TEST(ConfigResourcesTest, BadResourceListsAreRefused) {
  for (const char* text : {"ConsumableCpus", "ConsumableCpus(", "ConsumableCpus()", "ConsumableCpus(-1)",
                           "ConsumableCpus(4 gb)", "ConsumableMemory(4 xb)", "(4)", "Cpu(1) cpu(2)",
                           "ConsumableMemory(99999999999999999999)", "ConsumableMemory(9223372036854775807 pb)"}) {
    SCOPED_TRACE(text);
    std::vector<ConfigResource> got;
    std::string error;
    EXPECT_EQ(-1, parseConfigResources(text, &got, &error));
    EXPECT_FALSE(error.empty());
    // For "Cpu(1) cpu(2)" this shows that the first entry, though parsed well, is not handed out
    // when the second fails.
    EXPECT_TRUE(got.empty());
  }
}

// Several words add their bits: 0x2 | 0x8 = 0xA and 0x4 | 0x1 = 0x5.
TEST(ConfigResourcesTest, EnforcementAndMemoryBasisWords) {
  struct Case {
    const char* text;
    int rc;
    unsigned bits;
  } cases[] = {
      {"", 0, 0},
      {"ALL", 0, 0xF},
      {"all", 0, 0xF},
      {"true", 0, 0xF},
      {"off", 0, 0},
      {"ConsumableCpus", 0, 0x1},
      {"consumablememory, ConsumableLargePageMemory", 0, 0xA},
      {"ConsumableVirtualMemory ConsumableCpus", 0, 0x5},
      {"ConsumableCpus Licenses", -1, 0},
      {"true ConsumableCpus", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A start value that no row expects, so a success that forgot to store its result would show,
    // even for the empty text.
    unsigned bits = 99;
    std::string error;
    EXPECT_EQ(c.rc, parseEnforcedResources(c.text, &bits, &error));
    // A failed parse does not write 'bits', so there is nothing to compare.
    if (c.rc == 0) {
      EXPECT_EQ(c.bits, bits);
    }
  }
  int total = -1;
  EXPECT_EQ(0, parseMemoryBasis("Total", &total, nullptr));
  EXPECT_EQ(1, total);
  EXPECT_EQ(0, parseMemoryBasis(" REAL ", &total, nullptr));
  EXPECT_EQ(0, total);
  EXPECT_EQ(-1, parseMemoryBasis("virtual", &total, nullptr));
}

TEST(ConfigResourcesTest, TheReaderChecksTheKeywords) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"CONSUMABLE_RESOURCES_ENFORCED = ConsumableCpus ConsumableMemory\n", true},
      {"CONSUMABLE_RESOURCES_ENFORCED = true\n", true},
      {"CONSUMABLE_RESOURCES_ENFORCED = Licenses\n", false},
      {"CONSUMABLE_MEMORY_BASIS = total\n", true},
      {"CONSUMABLE_MEMORY_BASIS = half\n", false},
      {"n1: type = machine\nresources = ConsumableCpus(ALL) ConsumableMemory(4 gb)\n", true},
      {"n1: type = machine\nresources = ConsumableCpus(four)\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new reader for each text, so that errors() speaks of this text alone.
    ConfigReader reader;
    std::unique_ptr<ConfigData> cfg = reader.readText("test.cfg", string(c.text));
    EXPECT_EQ(c.ok, reader.errors().empty());
  }
  ConfigReader reader;
  std::unique_ptr<ConfigData> cfg =
      reader.readText("test.cfg", string("CONSUMABLE_RESOURCES_ENFORCED = ConsumableCpus\n"));
  ASSERT_NE(nullptr, cfg.get());
  EXPECT_EQ(1, cfg->globalBool("CONSUMABLE_RESOURCES_ENFORCED"));  // what the commands test
  EXPECT_EQ(0, cfg->globalInt("CONSUMABLE_MEMORY_BASIS"));         // REAL by default
  // The same reader takes a second text, while 'cfg' stays owned by its own pointer. A text
  // without the keyword must read as not enforced.
  std::unique_ptr<ConfigData> none = reader.readText("test.cfg", string("BIN = /usr/bin\n"));
  ASSERT_NE(nullptr, none.get());
  EXPECT_EQ(0, none->globalBool("CONSUMABLE_RESOURCES_ENFORCED"));
}

}  // namespace
