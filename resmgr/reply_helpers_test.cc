#include "resmgr/reply_helpers.h"

#include <atomic>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "lib/util/datum.h"

namespace {

struct NoNotes {};

// Runs a reply of 'count' numbers through the helpers into a memory
// stream; at item 'lose' (if any) the helper's own stream can no longer
// give its batch's bytes.
struct Outcome {
  int rc;
  bool lost;
};
Outcome runReply(int count, int lose) {
  static std::atomic<int> in_all{0};
  const reply_helpers::BatchSizes sizes{64, 16, 2, 2, 6};
  datum out_bytes{};
  MvStream out(out_bytes, XDR_ENCODE);
  reply_helpers::BatchedReply<int, NoNotes> reply(out, sizes, in_all);
  for (int i = 0; i < count; ++i) reply.add(i);
  reply.finish();
  int rc = reply.run(
      std::function<void()>(),
      [lose](MvStream& mem, int item, NoNotes&) {
        int v = item;
        if (!mem.route(v)) return 0;
        // The stream stops encoding: its record cannot be taken.
        if (item == lose) mem.decode();
        return 1;
      },
      [](const reply_helpers::BatchedReply<int, NoNotes>::Batch&, const int*) {});
  return {rc, reply.lostBytes()};
}

// A batch whose bytes cannot be kept fails the reply and says so, at the
// first batch, a small one, a later one and the last; a whole reply loses
// nothing.
TEST(BatchedReplyTest, ABatchWhoseBytesAreLostFailsTheReplyAndSaysSo) {
  struct Case {
    int lose;
    int rc;
    bool lost;
  } cases[] = {{-1, 1, false}, {0, 0, true}, {20, 0, true}, {500, 0, true}, {999, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lose);
    Outcome o = runReply(1000, c.lose);
    if (o.rc < 0) GTEST_SKIP() << "no helper thread could be started";
    EXPECT_EQ(c.rc, o.rc);
    EXPECT_EQ(c.lost, o.lost);
  }
}

}  // namespace
