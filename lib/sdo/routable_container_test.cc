/*
 * Checks the wire form of a vector of text pairs and what a decode does to the container. Records
 * are encoded into memory, then compared as hex or read back through a decoding stream.
 */
#include "lib/sdo/routable_container.h"

#include <gtest/gtest.h>

#include "lib/sdo/test_objects.h"

namespace {

typedef std::pair<string, string> Pair;
typedef RoutableContainer<std::vector<Pair>, Pair> PairVector;

TEST(RoutableContainer, EmptyPairVectorIsOnlyTheCount) {
  PairVector v;
  std::string bytes = memoryRecord([&](MvStream& s) { return v.route(s); });
  // The first 4 bytes are the record mark, so the comparison starts after them.
  EXPECT_EQ("00000000", toHex(bytes.substr(4)));
}

TEST(RoutableContainer, ReceivedPairsGoInFrontInOrder) {
  PairVector sent;
  sent.push_back(Pair("a", "1"));
  sent.push_back(Pair("b", "2"));
  std::string bytes = memoryRecord([&](MvStream& s) { return sent.route(s); });
  // Count 2, then four texts, each a length and its byte zero-padded to 4: "a" gives 00000001
  // 61000000.
  EXPECT_EQ(compact("00000002 00000001 61000000 00000001 31000000 00000001 62000000 00000001 "
                    "32000000"),
            toHex(bytes.substr(4)));
  PairVector got;
  got.push_back(Pair("old", "0"));
  datum in;
  in.dptr = const_cast<char*>(bytes.data());
  in.dsize = static_cast<int>(bytes.size());
  MvStream r(in, XDR_DECODE);
  ASSERT_TRUE(got.route(r));
  ASSERT_EQ(3u, got.size());
  EXPECT_STREQ("a", got[0].first.c_str());
  EXPECT_STREQ("b", got[1].first.c_str());
  EXPECT_STREQ("old", got[2].first.c_str());
}

TEST(RoutableContainer, BadCountsFailAndLeaveTheContainer) {
  // Count -1, a count above MV_MAX_ARRAY_COUNT, and two promised pairs that end after the first
  // text.
  for (const char* hex : {"ffffffff", "7fffffff", "00000002 00000001 61000000"}) {
    SCOPED_TRACE(hex);
    PairVector got;
    got.push_back(Pair("old", "0"));
    std::string rec = asRecord(fromHex(hex));
    datum in;
    in.dptr = const_cast<char*>(rec.data());
    in.dsize = static_cast<int>(rec.size());
    MvStream r(in, XDR_DECODE);
    EXPECT_FALSE(got.route(r));
    EXPECT_EQ(1u, got.size());
  }
}

TEST(RoutableContainer, BaseNeverRoutes) {
  RoutableContainerBase<std::vector<string>, string> v;
  MvStream s;
  EXPECT_EQ(0, v.route(s));
}

}  // namespace
