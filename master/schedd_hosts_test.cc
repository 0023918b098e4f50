/*
 * Checks the public-schedd rotation, the growth of the timer's interval and the handling of the
 * resource manager's reply. The list tests feed ActiveScheddList directly and compare comma-joined
 * names. The timer tests call IntervalAction by hand, so no real time has to pass. The reply test
 * runs a real transaction over a socket pair, with a second thread playing the resource manager,
 * and then looks at what the list holds.
 */
#include "master/schedd_hosts.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/sdo/element.h"
#include "lib/sdo/mv_stream.h"

namespace {

// List order follows the order of the pairs, which matters because the rotation walks the list by
// position.
std::vector<ScheddHost> hosts(const std::vector<std::pair<const char*, bool>>& l) {
  std::vector<ScheddHost> out;
  for (const auto& p : l) {
    ScheddHost h;
    h.name = p.first;
    h.public_schedd = p.second;
    out.push_back(h);
  }
  return out;
}

// An empty vector gives "", which is how the cases below write "no schedds".
std::string joined(const std::vector<string>& v) {
  std::string s;
  for (const string& n : v) s += std::string(s.empty() ? "" : ",") + n.c_str();
  return s;
}

// Trace of the first case: the search starts at position 0, finds A and gives "A,C". The next one
// starts at 1, passes over B, finds C and wraps round to give "C,A". The third wraps to A again.
TEST(ActiveScheddListTest, RotationStartsAtTheNextPublicScheddEachTime) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, bool>> list;
    std::vector<const char*> calls;  // the lists of successive calls
  } cases[] = {
      {"A and C public of A, B, C", {{"A", true}, {"B", false}, {"C", true}}, {"A,C", "C,A", "A,C", "C,A"}},
      {"all public", {{"A", true}, {"B", true}, {"C", true}}, {"A,B,C", "B,C,A", "C,A,B", "A,B,C"}},
      {"one public", {{"A", false}, {"B", true}}, {"B", "B"}},
      {"none public", {{"A", false}, {"B", false}}, {"", ""}},
      {"empty", {}, {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ActiveScheddList l;
    l.setActiveSchedds(hosts(c.list));
    for (const char* want : c.calls) EXPECT_EQ(want, joined(l.getActivePublicSchedds()));
  }
}

TEST(ActiveScheddListTest, NoPublicScheddResetsTheCursorAndANewListKeepsIt) {
  ActiveScheddList l;
  l.setActiveSchedds(hosts({{"A", true}, {"B", false}, {"C", true}}));
  EXPECT_EQ("A,C", joined(l.getActivePublicSchedds()));
  EXPECT_EQ("C,A", joined(l.getActivePublicSchedds()));
  // C, the start of the last list, is at position 2.
  EXPECT_EQ(2, l.cursor());
  // The cursor is still 2, beyond the end of this one-entry list, so the search must cope with a
  // cursor out of range.
  l.setActiveSchedds(hosts({{"X", false}}));
  EXPECT_EQ("", joined(l.getActivePublicSchedds()));
  EXPECT_EQ(-1, l.cursor());
  // The next search starts at position 0.
  l.setActiveSchedds(hosts({{"A", true}, {"B", true}}));
  EXPECT_EQ("A,B", joined(l.getActivePublicSchedds()));
  // The full list is not rotated and does not depend on the cursor.
  EXPECT_EQ("A,B", joined(l.getActiveSchedds()));
}

TEST(ScheddHostTimerTest, IntervalDoublesUpToTenMinutes) {
  int ms = 5000;
  std::vector<int> seen;
  // From 5000 the values are 10000, 20000, 40000, 80000, 160000, 320000, and then 600000 where
  // doubling would give 640000.
  for (int i = 0; i < 9; ++i) seen.push_back(ms = nextScheddHostInterval(ms));
  EXPECT_EQ(40000, seen[2]);
  EXPECT_EQ(600000, seen[6]);  // not 640000
  EXPECT_EQ(600000, seen[8]);
  // A period already above the limit is neither doubled nor cut back to it.
  EXPECT_EQ(700000, nextScheddHostInterval(700000));
}

TEST(ScheddHostTimerTest, EachActionQueuesOneRequestAndLengthensTheInterval) {
  // Declared before the timer, because the timer's callback keeps a reference to it.
  std::vector<int> numbers;
  ScheddHostTimer t([&](OutboundTransAction* tx) {
    // The number is read before the reference is dropped, since the request may be gone
    // afterwards.
    numbers.push_back(tx->commandNumber());
    tx->get_ref();
    tx->rel_ref();
  });
  t.update_interval(5000);
  for (int i = 0; i < 3; ++i) t.IntervalAction();
  // Three actions: 5000 to 10000 to 20000 to 40000.
  EXPECT_EQ(40000, t.interval());
  EXPECT_EQ(std::vector<int>({GetActiveScheddsCmd, GetActiveScheddsCmd, GetActiveScheddsCmd}), numbers);
  EXPECT_EQ(1, t.lock_needed());
  t.update_interval(0);
}

// The resource manager's side of 14 on 'out': the names, then an ending
// integer element unless 'broken'.
void answer(MvStream& out, const std::vector<const char*>& names, bool broken) {
  // The request has to be consumed up to its end of record before the stream is turned round for
  // the reply.
  out.decode();
  out.skiprecord();
  out.encode();
  for (const char* n : names) {
    Element* e = Element::allocate_string(n);
    out.route(e);
    e->deallocate();
  }
  if (!broken) {
    Element* end = Element::allocate_int(0);
    out.route(end);
    end->deallocate();
  }
  // A broken reply still ends its record, but without the integer that marks the list as complete.
  out.endofrecord(TRUE);
}

TEST(GetActiveScheddsTest, ReplyReplacesTheListWithTheKnownMachines) {
  struct Case {
    const char* what;
    std::vector<const char*> names;
    bool broken;
    const char* list_after;
  } cases[] = {
      {"known and unknown names", {"n1", "stranger", "n3"}, false, "n1,n3"},
      {"only the ending integer", {}, false, "old"},
      {"only unknown names", {"stranger"}, false, "old"},
      {"a reply cut short", {"n1"}, true, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ActiveScheddList l;
    // Starting from "old" tells a list left alone from one that was emptied.
    l.setActiveSchedds(hosts({{"old", true}}));
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    MvStream a(sv[0], NetRecordStream::SocketStream), b(sv[1], NetRecordStream::SocketStream);
    a.setOwnsFd(1);
    b.setOwnsFd(1);
    // The peer needs its own thread because executeCommand sends the request and takes the reply
    // in one call.
    std::thread peer([&] {
      answer(b, c.names, c.broken);
      // Closing the sending side gives the reader an end of stream instead of a wait for the
      // missing integer.
      if (c.broken) shutdown(sv[1], SHUT_WR);
    });
    auto* tx = new GetActiveScheddsOutboundTransaction(&l, [](const string& n, ScheddHost& h) {
      if (n == "stranger") return false;
      h.name = n;
      h.public_schedd = true;
      return true;
    });
    // The test's own reference keeps the transaction alive until executeCommand has returned.
    tx->get_ref();
    a.encode();
    tx->executeCommand(&a);
    tx->rel_ref();
    peer.join();
    EXPECT_EQ(c.list_after, joined(l.getActiveSchedds()));
  }
}

}  // namespace
