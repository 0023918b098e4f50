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
  int failed;  // the item the reply said it failed at, or -1
};
Outcome runReply(int count, int lose) {
  static std::atomic<int> in_all{0};
  const reply_helpers::BatchSizes sizes{64, 16, 2, 2, 6};
  datum out_bytes{};
  MvStream out(out_bytes, XDR_ENCODE);
  reply_helpers::BatchedReply<int, NoNotes> reply(out, sizes, in_all);
  for (int i = 0; i < count; ++i) reply.add(i);
  reply.finish();
  int failed = -1;
  int rc = reply.run(
      std::function<void()>(),
      [lose](MvStream& mem, int item, NoNotes&) {
        int v = item;
        if (!mem.route(v)) return 0;
        // The stream stops encoding: its record cannot be taken.
        if (item == lose) mem.decode();
        return 1;
      },
      [&failed](const reply_helpers::BatchedReply<int, NoNotes>::Batch&, const int* at) {
        if (at != nullptr) failed = *at;
      });
  return {rc, reply.lostBytes(), failed};
}

// A batch whose bytes cannot be kept fails the reply and says so, at the
// first batch, a small one, a later one and the last, naming the batch's
// first item, the first not written; a whole reply loses nothing.
TEST(BatchedReplyTest, ABatchWhoseBytesAreLostFailsTheReplyAndSaysSo) {
  struct Case {
    int lose;
    int rc;
    bool lost;
    int failed;
  } cases[] = {{-1, 1, false, -1}, {0, 0, true, 0}, {20, 0, true, 16}, {500, 0, true, 448}, {999, 0, true, 960}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lose);
    Outcome o = runReply(1000, c.lose);
    if (o.rc < 0) GTEST_SKIP() << "no helper thread could be started";
    EXPECT_EQ(c.rc, o.rc);
    EXPECT_EQ(c.lost, o.lost);
    EXPECT_EQ(c.failed, o.failed);
  }
}

}  // namespace
