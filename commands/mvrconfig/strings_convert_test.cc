/*
 * Runs strings_convert on word lists and compares the items it returns, both for lists that
 * convert and for lists that must fail. The helper builds the null-terminated array the function
 * expects, copies the result into a vector and frees it, so a table can state the expected items
 * as plain strings. A failure comes back as one marker item. Many expected items end in a blank,
 * because the function adds one after each word.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "commands/mvrconfig/mvrconfig.h"

namespace {

// The items, or {"(null)"} when the conversion fails.
std::vector<std::string> convert(std::vector<std::string> words) {
  // The pointers lead into words, the helper's own copy, which must stay unchanged while argv is
  // in use.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  char** items = mvrconfig::strings_convert(argv.data(), "=");
  if (items == nullptr) return {"(null)"};
  std::vector<std::string> out;
  for (int i = 0; items[i] != nullptr; ++i) {
    out.push_back(items[i]);
    free(items[i]);
  }
  free(items);
  return out;
}

TEST(StringsConvertTest, WordsBecomeKeywordValueItems) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> items;
  } cases[] = {
      {{"max_starters=4", "class=small", "big"}, {"max_starters=4", "class=small big "}},
      {{"x=1", "y"}, {"x=1 y "}},
      {{"a=b=c"}, {"a=", "b=c "}},
      {{"y", "x=1"}, {"(null)"}},
      {{"x", "=", "1"}, {"x = 1 "}},
      {{"=1"}, {"(null)"}},
      {{"k=a!=b"}, {"k=a!=b "}},        // "!=" belongs to the value
      {{"k=a<=b", "j=2"}, {"k=a<=b", "j=2 "}},
      {{"k=a==b=c"}, {"(null)"}},      // a second sign in one value
      {{"solo"}, {"(null)"}},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& w : c.words) name += "[" + w + "]";
    SCOPED_TRACE(name);
    EXPECT_EQ(c.items, convert(c.words));
  }
}

TEST(StringsConvertTest, NothingToConvert) {
  char* none[] = {nullptr};
  EXPECT_EQ(nullptr, mvrconfig::strings_convert(none, "="));
  EXPECT_EQ(nullptr, mvrconfig::strings_convert(nullptr, "="));
  char word[] = "a=1";
  char* one[] = {word, nullptr};
  EXPECT_EQ(nullptr, mvrconfig::strings_convert(one, ":"));  // only "=" is a delimiter
}

}  // namespace
