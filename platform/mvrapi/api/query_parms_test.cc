/*
 * Checks the request object by sending it through a stream and reading it back, and by offering it
 * items it must refuse. encodeRequest() turns a request into plain bytes and decodeRequest() fills
 * a second request from them, so the tests compare two independent objects. The last test covers
 * who frees an object handed to the parameters.
 */
#include "lib/api/common/query_parms.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"

namespace {

std::string encodeRequest(QueryParms& q) {
  datum out;
  std::string bytes;
  {
    // The stream lives in its own block, so it is flushed and gone before the bytes are copied out
    // and the buffer freed.
    MvStream s(out, XDR_ENCODE);
    Element* e = &q;
    EXPECT_TRUE(s.route(e));
    EXPECT_EQ(1, xdrbuf_flush(s));
  }
  // The length is given because the bytes may contain zeros.
  bytes.assign(static_cast<char*>(out.dptr), out.dsize);
  free(out.dptr);
  return bytes;
}

int decodeRequest(const std::string& bytes, QueryParms* into) {
  datum in;
  // The datum wants a pointer that is not const; the stream is opened for decoding and reads from
  // it. The bytes must outlive the stream.
  in.dptr = const_cast<char*>(bytes.data());
  in.dsize = static_cast<int>(bytes.size());
  MvStream s(in, XDR_DECODE);
  // Since e already points at an object, route_decode fills that one and need not create another,
  // so no allocator is registered in these tests.
  Element* e = into;
  return Element::route_decode(s, e);
}

TEST(QueryParmsTest, FreshRequestIsEmpty) {
  QueryParms q(CMD_FROM_USER);
  EXPECT_EQ(CMD_FROM_USER, q.getType());
  EXPECT_EQ(0, q.getFlag());
  EXPECT_EQ(0, q.getOptions());
  Vector<string>* lists[] = {&q.userList(),  &q.hostList(),        &q.groupList(),
                             &q.classList(), &q.stepList(),        &q.jobList(),
                             &q.procList(),  &q.reservationList(), &q.blockList(),
                             &q.midplaneList(), &q.etagList(),     &q.dataFilter()};
  for (Vector<string>* l : lists) {
    EXPECT_EQ(0, l->size());
    // The increment is checked along with the size: each list starts empty and set to grow by 5.
    EXPECT_EQ(5, l->getIncrement());
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(-1, q.reservedInt(i));
  EXPECT_EQ(0, q.queryEnums().size());
  EXPECT_EQ(5, q.queryEnums().getIncrement());
}

TEST(QueryParmsTest, RequestTravelsWhole) {
  QueryParms sent(CMD_FROM_USER);
  sent.setName("alice");
  sent.setUid(1001);
  sent.setFlag(QUERY_HOST | QUERY_USER);
  sent.hostList().insert("nodeA");
  sent.hostList().insert("grp1");
  sent.userList().insert("alice");
  sent.etagList().insert("tag7");
  // Sent as text and parsed again at the other end, so this also covers the conversion in fetch()
  // and do_insert().
  sent.queryEnums().insert(25001);
  sent.queryEnums().insert(140002);

  QueryParms got(CMD_FROM_USER);
  ASSERT_TRUE(decodeRequest(encodeRequest(sent), &got));
  EXPECT_STREQ("alice", got.getName().c_str());
  EXPECT_EQ(uid_t(1001), got.getUid());
  EXPECT_EQ(QUERY_HOST | QUERY_USER, got.getFlag());
  ASSERT_EQ(2, got.hostList().size());
  // The second entry is compared to show that the order of a list is kept.
  EXPECT_STREQ("grp1", got.hostList()[1].c_str());
  ASSERT_EQ(1, got.etagList().size());
  ASSERT_EQ(2, got.queryEnums().size());
  EXPECT_EQ(140002, got.queryEnums()[1]);
  // Lists without entries are routed too and must arrive empty.
  EXPECT_EQ(0, got.jobList().size());
}

TEST(QueryParmsTest, RequestWithoutHostsLeavesTheHostListEmpty) {
  QueryParms sent(CMD_FROM_USER);
  sent.setFlag(QUERY_ALL);
  QueryParms got(CMD_FROM_USER);
  // A query for everything names no hosts; decoding must not put an entry, such as an empty name,
  // into the list.
  ASSERT_TRUE(decodeRequest(encodeRequest(sent), &got));
  EXPECT_EQ(QUERY_ALL, got.getFlag());
  EXPECT_EQ(0, got.hostList().size());
}

TEST(QueryParmsTest, MalformedItemsAreRefused) {
  struct Case {
    const char* what;
    MV_Specification item;
    Element* value;
  } cases[] = {
      {"flag as text", MV_VarQueryParmsFlag, Element::allocate_string("1")},
      {"host list as number", MV_VarQueryParmsHostList, Element::allocate_int(3)},
      {"data item not a number", MV_VarQueryParmsEnumVector, [] {
         // Reads as 25001 up to the x, so what is tested is that the rest of the word is looked
         // at.
         StringListElement* e = new StringListElement();
         e->values.push_back("25001x");
         return static_cast<Element*>(e);
       }()},
      {"negative data item", MV_VarQueryParmsEnumVector, [] {
         StringListElement* e = new StringListElement();
         // A well-formed number, refused for its sign alone.
         e->values.push_back("-4");
         return static_cast<Element*>(e);
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QueryParms q(CMD_FROM_USER);
    EXPECT_EQ(0, q.insert(c.item, c.value));  // insert frees the element
    // Being refused is not enough: the request must also stay as it was built. Both fields are
    // checked in every case, whichever item was offered.
    EXPECT_EQ(0, q.getFlag());
    EXPECT_EQ(0, q.queryEnums().size());
  }
}

TEST(QueryParmsTest, OwnedObjectGoesWithTheParameters) {
  CmdParms* p = new CmdParms(CMD_FROM_SCHEDD);
  p->setOwnedObject(Element::allocate_string("credential"));
  // The parameters own what they are given, so the test keeps no pointer to either element and
  // frees neither.
  p->setOwnedObject(Element::allocate_string("another"));  // the first is freed
  EXPECT_EQ(CMD_FROM_SCHEDD, p->getType());
  delete p;  // frees the second (leaks show under the sanitizers)
}

}  // namespace
