#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "lib/fwork/machine.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"
#include "master/failover_transactions.h"
#include "master/manager_notifier.h"

namespace {

// A version-recording notice lowers the fan-out's oldest version with the
// peer master's version only once it was sent, and releases its hold
// exactly once, sent or dropped.
TEST(NotifyRecordingOutTest, RecordsOnlyWhenSentAndReleasesItsHoldOnce) {
  const struct {
    const char* what;
    int peer_version;
    bool sent;
    int oldest_after;  // 225 before
  } cases[] = {
      {"sent to a peer at 219", 219, true, 219},
      {"sent to a peer at 231", 231, true, 225},
      {"sent to a peer never heard from", -1, true, 225},
      {"dropped before it was sent", 219, false, 225},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Machine peer(string("p1"), string("127.0.0.1"));
    peer.setLastKnownVersion(c.peer_version);
    auto oldest = std::make_shared<OldestVersion>();
    oldest->lower(225);
    auto sync = std::make_shared<NoticeSync>(1);
    OutboundTransAction* tx = new CMnotifyRESDOut(string("cm1"), &peer, oldest, sync);
    tx->get_ref();
    if (c.sent) {
      datum d = {};
      {
        MvStream w(d, XDR_ENCODE);
        EXPECT_NE(0, tx->executeCommand(&w));
        xdrbuf_flush(w);
      }
      MvStream r(d, XDR_DECODE);
      string name;
      EXPECT_TRUE(r.route(name));
      EXPECT_STREQ("cm1", name.c_str());
      free(d.dptr);
    }
    EXPECT_FALSE(sync->wait(0));  // still held
    tx->rel_ref();
    EXPECT_TRUE(sync->wait(0));
    EXPECT_EQ(c.oldest_after, oldest->get());
  }
}

}  // namespace
