/*
 * Checks the string class through its public calls, comparing contents as C text and storage
 * through memorySize(), which is 0 while the text sits inside the object. Each test builds its own
 * strings, so none depends on another. Lengths around 24 matter, because there the storage moves
 * between the object and the heap.
 */
#include "lib/util/mvstring.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(StringTest, InlineUpTo23CharactersHeapFrom24) {
  string a("12345678901234567890123");  // 23
  EXPECT_EQ(23, a.length());
  EXPECT_EQ(0, a.memorySize());
  string b("123456789012345678901234");  // 24
  EXPECT_EQ(24, b.length());
  EXPECT_EQ(25, b.memorySize());
}

TEST(StringTest, ShrinkingBelow24GivesUpTheHeapBuffer) {
  string s("a text that is much longer than the inline buffer");
  ASSERT_GT(s.memorySize(), 0);
  s = "short";
  EXPECT_EQ(0, s.memorySize());
  EXPECT_STREQ("short", s.c_str());
  string t("  padded text that is long enough for the heap  ");
  // The cut at index 11 leaves 11 characters, so this text goes back inline too.
  t.strtrunc('x');  // 'x' is in "text": cut there
  EXPECT_STREQ("  padded te", t.c_str());
  EXPECT_EQ(0, t.memorySize());
}

TEST(StringTest, NullPlainTextIsEmptyAndComparesSafely) {
  string s(static_cast<const char*>(nullptr));
  EXPECT_EQ(0, s.length());
  const char* none = nullptr;
  EXPECT_TRUE(s == none);
  EXPECT_TRUE(string("x") != none);
  EXPECT_EQ(0, strcmpx(nullptr, ""));
  EXPECT_LT(strcmpx(nullptr, "a"), 0);
}

TEST(StringTest, NumbersAndConcatenation) {
  EXPECT_STREQ("-42", string(-42).c_str());
  // The cast gives 2^64 - 1; a conversion through a signed type would print -1.
  EXPECT_STREQ("18446744073709551615", string(static_cast<uint64_t>(-1)).c_str());
  string s = string("step") + "." + 3;
  s += '!';
  s += string(" more text to cross the inline limit");
  EXPECT_STREQ("step.3! more text to cross the inline limit", s.c_str());
  EXPECT_STREQ("ab", ("a" + string("b")).c_str());
}

TEST(StringTest, FindStripTokenSubstr) {
  string s("node1.cluster.example@host");
  EXPECT_EQ(5, s.find('.'));
  EXPECT_EQ(13, s.find('.', 6));
  EXPECT_LT(s.find('#'), 0);
  EXPECT_EQ(6, s.find("cluster"));
  EXPECT_LT(s.find("absent"), 0);
  string id(s);
  id.strtrunc('@');
  EXPECT_STREQ("node1.cluster.example", id.c_str());

  string p(" \t padded \t");
  p.strip();
  EXPECT_STREQ("padded", p.c_str());

  string head, rest;
  EXPECT_EQ(3, string("key=value=x").token(head, rest, string("=")));
  EXPECT_STREQ("key", head.c_str());
  EXPECT_STREQ("value=x", rest.c_str());
  // Without a separator the whole text becomes the head, and rest, still "value=x" from the call
  // above, is emptied.
  EXPECT_EQ(-1, string("plain").token(head, rest, string("=")));
  EXPECT_STREQ("plain", head.c_str());
  EXPECT_STREQ("", rest.c_str());

  EXPECT_STREQ("clu", substr(s, 6, 3).c_str());
  EXPECT_STREQ("host", substr(s, 22, 100).c_str());
  EXPECT_STREQ("", substr(s, 99, 3).c_str());
}

TEST(StringTest, MarginPrefixesEveryLine) {
  string s("one\ntwo\n");
  s.margin(string("> "));
  EXPECT_STREQ("> one\n> two\n", s.c_str());
}

TEST(StringTest, SelfAppendAndAssignOfOwnPieces) {
  string s("0123456789abcdefghijklmnop");
  // The source is the string's own buffer, so growing from 26 to 52 characters must not lose it
  // before it is copied.
  s += s;
  EXPECT_EQ(52, s.length());
  // Offset 40 is index 14 of the second copy, the 'e'; the 12 characters from there overlap the
  // destination's own storage.
  s = s.c_str() + 40;
  EXPECT_STREQ("efghijklmnop", s.c_str());
}

TEST(StringTest, OrderedContainersUseTheLibraryComparison) {
  std::set<string> names{string("b"), string("a"), string("c")};
  EXPECT_STREQ("a", names.begin()->c_str());
}

}  // namespace
